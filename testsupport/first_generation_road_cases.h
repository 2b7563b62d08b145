// Small models that once stopped the first generation's compile, were refused or aborted on the
// simulator, or gave wrong values: each row builds its layer-IR model with its input values and the
// output values computed here from the layers' definitions (plain loops over the input, weights
// and bias), and names the marches, levels and options it is compiled with.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "qxir/layer.h"
#include "qxir/tensor.h"

namespace qxdk::road {

/// An NHWC map of integers, the value a layer computes.
struct Values {
  uint32_t n = 1, h = 0, w = 0, c = 0;
  std::vector<int32_t> data;  // n-major, then h, w, c

  Values() = default;
  Values(uint32_t n_value, uint32_t h_value, uint32_t w_value, uint32_t c_value)
      : n(n_value), h(h_value), w(w_value), c(c_value), data(size_t{n_value} * h_value * w_value * c_value) {}
  int32_t& at(uint32_t in, uint32_t ih, uint32_t iw, uint32_t ic) {
    return data[((size_t{in} * h + ih) * w + iw) * c + ic];
  }
  int32_t at(uint32_t in, uint32_t ih, uint32_t iw, uint32_t ic) const {
    return data[((size_t{in} * h + ih) * w + iw) * c + ic];
  }
};

/// One model input: its tensor and the values the run feeds it, as the NHWC bytes of its file.
struct RoadInput {
  std::shared_ptr<qxir::Tensor> tensor;
  Values values;
  std::string Bytes() const;  // little-endian elements of the tensor's type
};

/// One model output: the feature's name and the values its layers define.
struct RoadOutput {
  std::string feature;
  Values expected;
  // A float32 output's values, in `expected`'s order, which its float dump holds (`expected`
  // then gives the shape alone: the integers of its integer dump are at a shift of the compile's
  // choosing); empty for the others.
  std::vector<double> real;
};

struct RoadModel {
  std::vector<std::shared_ptr<qxir::Layer>> layers;
  std::vector<RoadInput> inputs;    // in the model's input order
  std::vector<RoadOutput> outputs;  // in the model's output order
  // The warning a compile writes for a layer the march computes only approximately, where the
  // outputs hold the approximation; empty when every layer is exact, and no compile then warns so.
  std::string approximation_warning;
};

struct RoadCase {
  const char* name;
  std::function<RoadModel()> build;
  std::vector<const char*> marches;
  std::vector<const char*> levels;   // "-O0", "-O3"
  std::vector<std::string> options;  // further qxdk-cc options
  // When not empty, the compile ends with this user-facing message instead of a packed model.
  std::string stop;
};

/// A case prints as its name in a test's parameters.
inline void PrintTo(const RoadCase& c, std::ostream* os) { *os << c.name; }

/// Every case of the first generation's road, smallest models first.
const std::vector<RoadCase>& FirstGenerationRoadCases();

// ---- Model pieces and the loops that define their values ----

/// Deterministic small integers in [low, high] for weights, biases and inputs.
std::vector<int32_t> SmallIntegers(size_t count, int32_t low, int32_t high, uint32_t seed);

/// A feature tensor with one shift.
std::shared_ptr<qxir::Tensor> Feature(const std::string& name, std::vector<uint32_t> shape, int shift,
                                      qxir::Tensor::element_type_t type = qxir::Tensor::INT8);

/// A model input of the given NHWC shape with pseudo-random values of its element type.
RoadInput Input(const std::string& name, uint32_t h, uint32_t w, uint32_t c, int shift, uint32_t seed,
                qxir::Tensor::element_type_t type = qxir::Tensor::INT8);

/// Saturates to the range of an element type.
int32_t Saturate(int64_t value, qxir::Tensor::element_type_t type);

struct ConvGeometry {
  uint32_t kernel_h = 3, kernel_w = 3;
  int32_t stride = 1;
  int32_t pad = 1;
  int32_t dilation = 1;
  uint32_t groups = 1;
  bool rounding = false;
  bool relu = false;
  bool int32_output = false;  // the accumulator sum kept as int32 instead of the input's type
};

/// A tensor of the model with the values its layers define.
struct Produced {
  std::shared_ptr<qxir::Tensor> tensor;
  Values values;
  int Shift() const { return tensor->shift.at(0); }
};
Produced Of(const RoadInput& input);

/// A convolution of `in` into `filters` channels with made-up weights and biases, appended to
/// `model` (with `relu`, a ReLU layer behind it). The weights have shift `weight_shift`, the bias the
/// accumulator's shift (input + weight), the output `out_shift`.
Produced Convolution(RoadModel& model, const std::string& name, const Produced& in, uint32_t filters,
                     const ConvGeometry& g, int weight_shift, int out_shift, uint32_t seed);

struct PoolGeometry {
  uint32_t kernel = 3;
  int32_t stride = 1;
  int32_t pad = 1;
  bool ceil = false;  // the output extent rounded up: the last windows run past the padded input
};

/// A max pooling of `in`, appended to `model`: the largest value of each window, the padding
/// (and with `ceil` what lies past it) taking no part; the output keeps the input's shift.
Produced MaxPooling(RoadModel& model, const std::string& name, const Produced& in, const PoolGeometry& g);

/// The concatenation of `parts` (of one shift) along `axis` (1 H, 2 W, 3 C), appended to `model`.
Produced Concatenation(RoadModel& model, const std::string& name, const std::vector<Produced>& parts, uint32_t axis);

/// The element-wise sum of `a` and `b` (of one shape and one shift), truncated to the output's
/// type, appended to `model`.
Produced Add(RoadModel& model, const std::string& name, const Produced& a, const Produced& b);

/// A PAD of `in` (H and W before and after): the added elements hold `value`, or with `edge` the
/// nearest element of the input.
Produced Pad(RoadModel& model, const std::string& name, const Produced& in, uint32_t top, uint32_t left,
             uint32_t bottom, uint32_t right, int32_t value, bool edge = false);

/// Marks `produced` as a model output checked against its values.
void Output(RoadModel& model, const Produced& produced);

}  // namespace qxdk::road
