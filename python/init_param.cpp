// Model::InitParam: default shifts of the model inputs and layer outputs, then the weights,
// biases, their shifts and the quantisation lists of the layers that carry parameters.
#include "python/init_param.h"

#include <cmath>
#include <cstdlib>
#include <memory>
#include <random>
#include <stdexcept>

#include "common/report.h"
#include "march/interface/march_code.h"
#include "python/argument_checks.h"
#include "python/model.h"
#include "python/model_context.h"
#include "python/module_report.h"
#include "python/tensor_data.h"
#include "qxir/all_layers.h"

namespace qxir_helper {

namespace {

// Fills a model's missing shifts in a first pass over its layers, then draws weights, biases and
// quantisation lists in a second pass that reads those shifts. Nearly all random values come from
// one generator that starts at this state, so the order and number of draws decide what each
// tensor receives. Adding, dropping or swapping a draw changes the samples after it. Zero mode
// takes nothing from this generator.
constexpr std::int64_t kLoadState = 96;
// Shared by all callers in the process and carried from one InitParam call to the next, so a
// second model gets different values from the first.
std::int64_t random_state = kLoadState;

// The prime 2^31 - 1. With a non-zero start the state stays in 1 to 2^31 - 2, and 16807 times the
// state fits easily in 64 bits.
constexpr std::int64_t kModulus = 2147483647;

// With bounds -128 and 127, -3.7 becomes -3 and 300.0 becomes 127. A huge positive sample such as
// 1e12 first becomes -2^31 and so ends at the lower bound, not the upper. NaN fails both
// comparisons and ends there too.
std::int32_t ToClampedInt(double sample, std::int64_t lo, std::int64_t hi) {
  // Truncation toward zero; a sample outside the 32-bit range becomes -2^31.
  std::int64_t v = (sample >= -2147483648.0 && sample < 2147483648.0) ? static_cast<std::int64_t>(sample)
                                                                      : std::int64_t{-2147483647} - 1;
  if (v > hi) v = hi;
  if (v < lo) v = lo;  // the lower bound wins when the two cross
  return static_cast<std::int32_t>(v);
}

// Narrows the requested bound to what a signed number of `bits` bits holds: -16384 with 8 bits
// becomes -128. HighBound does the same from above, so 16383 becomes 127. `bits` must be at least
// 1 for the shift to be defined.
std::int64_t LowBound(std::int64_t lo, int bits) { return std::max(lo, -(std::int64_t{1} << (bits - 1))); }
std::int64_t HighBound(std::int64_t hi, int bits) { return std::min(hi, (std::int64_t{1} << (bits - 1)) - 1); }

// An empty shape counts as one element, and a dimension of 0 makes the count 0.
std::size_t ElementCount(const std::vector<std::uint32_t>& shape) {
  std::size_t n = 1;
  for (std::uint32_t d : shape) n *= d;
  return n;
}

}  // namespace

// Each call advances the generator by exactly two steps. From the load state 96 they are 16807 *
// 96 = 1613472 and then 1347820140. Only the cosine half of the transform is used and the sine
// half is not kept for a later call.
double NormalSample(double mean, double stddev) {
  const std::int64_t a = (16807 * random_state) % kModulus;
  const std::int64_t b = (16807 * a) % kModulus;
  random_state = b;
  // Since a is at least 1, u1 lies in [0, 1) and 1 - u1 in (0, 1], so the logarithm below is
  // finite and the square root gets no negative argument.
  const double u1 = (static_cast<double>(a) - 1.0) / 2147483647.0;
  const double u2 = (static_cast<double>(b) - 1.0) / 2147483647.0;
  const double r = std::sqrt(-2.0 * std::log(1.0 - u1));
  const double c = std::cos(u2 * 6.283185307179586);
  return (c * r) * stddev + mean;
}

std::int64_t InitParamRandomState() { return random_state; }

std::vector<std::int32_t> RandomInt32List(std::size_t n, std::int64_t lo, std::int64_t hi, bool zero, bool same,
                                          double mean, double stddev, int bits) {
  // Returns before any draw, so zero mode leaves the generator where it was. Zeros are returned
  // even when lo is above 0: a range of 20 to 24 still gives 0.
  if (zero) return std::vector<std::int32_t>(n, 0);
  const std::int64_t low = LowBound(lo, bits), high = HighBound(hi, bits);
  // The single sample is drawn even when n is 0, whereas the loop below draws nothing for an empty
  // list.
  if (same) return std::vector<std::int32_t>(n, ToClampedInt(NormalSample(mean, stddev), low, high));
  std::vector<std::int32_t> out;
  out.reserve(n);
  for (std::size_t i = 0; i < n; ++i) out.push_back(ToClampedInt(NormalSample(mean, stddev), low, high));
  return out;
}

// Fixing the width at 8 bits keeps the values within int8 for any lo up to 127, so the narrowing
// copy loses nothing.
std::vector<std::int8_t> RandomInt8List(std::size_t n, std::int64_t lo, std::int64_t hi, bool zero, bool same,
                                        double mean, double stddev) {
  const auto values = RandomInt32List(n, lo, hi, zero, same, mean, stddev, 8);
  return std::vector<std::int8_t>(values.begin(), values.end());
}

std::vector<std::int8_t> RandomInt8Fill(const std::vector<std::uint32_t>& shape, bool zero, double stddev) {
  const std::size_t n = ElementCount(shape);
  std::vector<std::int8_t> out(n, 0);
  if (zero) return out;
  for (std::size_t i = 0; i < n; ++i)
    out[i] = static_cast<std::int8_t>(ToClampedInt(NormalSample(0, stddev), -128, 127));
  return out;
}

std::vector<std::int16_t> RandomInt16Fill(const std::vector<std::uint32_t>& shape, std::int64_t lo, std::int64_t hi,
                                          bool zero, int bits, double stddev) {
  const std::size_t n = ElementCount(shape);
  std::vector<std::int16_t> out(n, 0);
  if (zero) return out;
  // Both the range and the width limit the result: -32768 to 32639 with 16 bits stays as it is.
  const std::int64_t low = LowBound(lo, bits), high = HighBound(hi, bits);
  for (std::size_t i = 0; i < n; ++i)
    out[i] = static_cast<std::int16_t>(ToClampedInt(NormalSample(0, stddev), low, high));
  return out;
}

namespace {

using LayerPtr = std::shared_ptr<qxir::Layer>;
using TensorPtr = std::shared_ptr<qxir::Tensor>;

std::vector<std::int32_t> RandomInt16RangeList(std::size_t n, std::int64_t lo, std::int64_t hi, bool zero, bool same,
                                               double mean, double stddev) {
  return RandomInt32List(n, lo, hi, zero, same, mean, stddev, 16);
}

// Looks at the first character alone, so "1" and "10" both switch grouping on, while an unset or
// empty variable leaves it off. The environment is read again at each call.
bool FusaGrouping() {
  const char* value = std::getenv("FUSA_COMP_EN");
  return value != nullptr && value[0] == '1';
}

// The summand left shifts of the scale-quantised convolutions: one engine for the process.
std::mt19937& SuminEngine() {
  // Kept apart from random_state, so a draw from this engine does not move the sequence of normal
  // samples.
  static std::mt19937 engine;
  return engine;
}

}  // namespace

// Both engines have to go back together: a scale-quantised convolution can draw from each, and
// resetting one alone would reproduce only part of its values.
void RestartRandomEngines() {
  random_state = kLoadState;
  SuminEngine() = std::mt19937();
}

namespace {

// Gives -1 for 0, 0 for 1 and 9 for 576. Callers subtract 6 and take the maximum with 0, so the -1
// does not reach a shift.
int FloorLog2(std::uint64_t v) {
  int r = -1;
  while (v != 0) {
    v >>= 1;
    ++r;
  }
  return r;
}

// Carries the settings of one InitParam run through both passes. It holds the model by reference,
// so the model must outlive it, and it changes the registered tensors and layers rather than the
// model object itself.
class Initializer {
 public:
  Initializer(const Model& model, std::uint32_t march, bool zero) : model_(model), march_(march), zero_(zero) {}

  void Run();

 private:
  void FirstPass(const LayerPtr& layer);
  void UnifyConcatShift(const LayerPtr& layer);
  void SecondPass(const LayerPtr& layer);
  void FillConvolution(const LayerPtr& layer);
  void FillDeconvolution(const LayerPtr& layer);
  template <class L>
  void FillSConvolution(L& layer, std::vector<std::int8_t>& bias_left_shift, std::vector<std::int32_t>& output_scale,
                        std::vector<std::int8_t>& accu_right_shift, std::vector<std::int8_t>& output_right_shift,
                        std::vector<std::int8_t>& sumin_left_shift, std::vector<std::int32_t>& sumin_scale);
  void FillLinearPolynomial(const LayerPtr& layer);

  // The checked accessors of the fills: the layer's weight, its first output and s0.
  TensorPtr Input(const qxir::Layer& layer, std::size_t index) const;
  TensorPtr FirstOutput(const qxir::Layer& layer) const;
  std::int32_t S0(const qxir::Layer& layer) const;
  std::uint32_t Cout(const qxir::Layer& layer) const;

  const Model& model_;
  // Matters to the SELEMENTWISE_ADD and SELEMENTWISE_SUB fills alone; the other fills do not
  // depend on it.
  std::uint32_t march_;
  // True for mode "zero". Values from the random list and fill helpers then become 0, but
  // constants that are assigned directly, such as the coefficient shifts 7 and 13, stay the same
  // in both modes.
  bool zero_;
};

TensorPtr Initializer::Input(const qxir::Layer& layer, std::size_t index) const {
  QXPY_CHECK(index < layer.input_tensors.size() && layer.input_tensors[index], layer.name, ": input ", index,
             " is absent");
  return layer.input_tensors[index];
}

TensorPtr Initializer::FirstOutput(const qxir::Layer& layer) const {
  QXPY_CHECK(!layer.output_tensors.empty() && layer.output_tensors[0], layer.name, ": output 0 is absent");
  return layer.output_tensors[0];
}

// Reads the first entry of the shift list of input 0, on which the weight and bias shifts are
// based. The first pass must have run, since it is what gives a shift to tensors that came without
// one.
std::int32_t Initializer::S0(const qxir::Layer& layer) const {
  const TensorPtr in = Input(layer, 0);
  QXPY_CHECK(!in->shift.empty(), layer.name, ": input 0 has no shift");
  return in->shift[0];
}

// Gives the length of the per-channel quantisation lists, taken from dimension 3 of the first
// output.
std::uint32_t Initializer::Cout(const qxir::Layer& layer) const {
  const TensorPtr out = FirstOutput(layer);
  QXPY_CHECK(out->shape.size() >= 4, layer.name, ": output 0 is not 4-dimensional");
  return out->shape[3];
}

void Initializer::Run() {
  const std::int32_t d4 = SQuantiScope() ? 0 : 4;
  for (const auto& name : model_.input_tensor_names) {
    // Names that resolve to no tensor are skipped, and a shift that is already present is kept.
    const TensorPtr tensor = LookupTensorByName(name);
    if (tensor && tensor->shift.empty()) tensor->shift = {d4};
  }
  // The layers are taken in the order of layer_names because many copy the shift of input 0 to
  // their outputs: a producer has to come before its consumers for that shift to exist.
  for (const auto& name : model_.layer_names) FirstPass(LookupLayerByName(name));
  // Starts only after the whole first pass, because a later concat may still overwrite the shift
  // of an earlier layer's output, and the fills here derive weight shifts from it.
  for (const auto& name : model_.layer_names) SecondPass(LookupLayerByName(name));
}

// A plain sum or difference of a feature and a constant given without a shift (the reduce-min
// composition's -1, say) counts the constant in the feature's units: the constant and, when it has
// none, the result take the feature's shift, as they would for an integer operation. The compile
// needs a shift on every operand.
void QuantiseConstantLikeOperand(const qxir::Layer& layer) {
  if (layer.input_tensors.size() != 2 || layer.output_tensors.empty() || !layer.output_tensors[0]) return;
  const TensorPtr& a = layer.input_tensors[0];
  const TensorPtr& b = layer.input_tensors[1];
  if (!a || !b) return;
  const auto shiftless_constant = [](const qxir::Tensor& t) { return !t.data.empty() && t.shift.empty(); };
  // When `a` does not qualify, `b` is taken on trust and tested two lines below. If both are
  // constants without a shift, `a` is chosen, its partner has no shift to lend and the function
  // returns with nothing changed.
  const TensorPtr& constant = shiftless_constant(*a) ? a : b;
  const TensorPtr& operand = constant == a ? b : a;
  if (!shiftless_constant(*constant) || operand->shift.empty()) return;
  constant->shift = operand->shift;
  const TensorPtr& out = layer.output_tensors[0];
  if (out->shift.empty()) out->shift = operand->shift;
}

// Gives shifts to outputs that have none, by layer type: a fixed default, the shift of input 0, or
// one shift unified over a concat. Types without a rule end in an error.
void Initializer::FirstPass(const LayerPtr& layer) {
  if (!layer) return;
  using L = qxir::Layer;
  const std::int32_t d4 = SQuantiScope() ? 0 : 4;
  const std::int32_t d6 = SQuantiScope() ? 0 : 6;
  const auto type = layer->GetLayerType();
  auto set_first_output = [&](std::int32_t value) {
    const TensorPtr out = FirstOutput(*layer);
    if (out->shift.empty()) out->shift = {value};
  };
  // Has to run before the switch. With a feature shift of {6}, the result gets {6} here and
  // set_first_output then leaves it alone; the other way round it would already hold the default.
  if (type == L::ElementwiseAdd || type == L::ElementwiseSub) QuantiseConstantLikeOperand(*layer);
  switch (static_cast<int>(type)) {
    case L::QuantiInput:
    case L::Convolution:
    case L::LayerNorm:
    case L::ElementwiseMul:
    case L::ElementwiseAdd:
    case L::Warping:
    case L::ElementwiseSub:
    case L::ElementwiseDiv:
    case L::SElementwiseDiv:
    case L::Deconvolution:
    case L::SConvolution:
    case L::ScaleRelu:
    case L::SDeconvolution:
    case L::SELEMENTWISE_ADD:
    case L::SQuantiInput:
    case L::CORRELATION:
    case L::SCORRELATION:
    case L::SELEMENTWISE_MUL:
    case L::STEPWISE_FIT:
    case L::RESCALE:
    case L::GEMM:
    case L::SGemm:
    case L::Conv3D:
    case L::SELEMENTWISE_SUB:
      return set_first_output(d4);
    case L::Softmax:
      return set_first_output(d6);
    case L::Concat:
      return UnifyConcatShift(layer);
    case L::TopK:
      for (const auto& out : layer->output_tensors) {
        // Input 0 is asked for only when an output lacks a shift, so a layer whose outputs all
        // have one passes without that check.
        if (out && out->shift.empty()) out->shift = Input(*layer, 0)->shift;
      }
      return;
    case L::Unknown:
    case L::ElementwiseMulAdd:
    case L::DetectionPostProcess:
    case L::RCNNPostProcess:
    case L::LookupTable:
    case L::QuantiFlatten:
    case L::TnxConvolution:
    case L::TnxDeconvolution:
    case L::SLinear:
    case L::ReLUX:
    case L::SLookupTable:
    case L::DetectionDecode:
    case L::Topk:
    case L::NMS:
    case L::SPRelu:
    case L::SpaceToBatch:
    case L::BatchToSpace:
      qxdk::ReportErrorAndExit("init param of layer type \"", qxir::LayerTypeName(type), "\" has not yet supported");
    default:
      // Types numbered above 96 are refused unless a case above has taken them. The remaining ones
      // pass the shift of input 0 on to their outputs.
      if (type > 96) {
        qxdk::ReportErrorAndExit("init param of layer type \"", qxir::LayerTypeName(type), "\" has not yet supported");
      }
      for (const auto& out : layer->output_tensors) {
        if (out && out->shift.empty()) out->shift = Input(*layer, 0)->shift;
      }
  }
}

// The first input that has a shift becomes the reference and the others must match its first
// entry. Its whole list then goes to all inputs and outputs, replacing what they held, unlike the
// other rules of this pass, which fill empty shifts only. Inputs with shifts {}, {5} and {5} all
// end with {5}, as does the output.
void Initializer::UnifyConcatShift(const LayerPtr& layer) {
  const auto& ins = layer->input_tensors;
  if (ins.empty()) throw std::out_of_range(layer->name + ": concat without inputs");
  TensorPtr reference;
  for (const auto& in : ins) {
    if (!in || in->shift.empty()) continue;
    if (!reference) {
      reference = in;
    } else {
      QXPY_CHECK(in->shift[0] == reference->shift[0], "concat tensor has different shift");
    }
  }
  // No input has a shift, so input 0 supplies the list. In the SQuanti scope it is left empty, and
  // that empty list is what spreads to the other tensors.
  if (!reference) {
    reference = Input(*layer, 0);
    if (!SQuantiScope()) reference->shift = {4};
  }
  const std::vector<std::int32_t> shift = reference->shift;
  for (const auto& in : ins) {
    if (in) in->shift = shift;
  }
  for (const auto& out : layer->output_tensors) {
    if (out) out->shift = shift;
  }
}

// The fan-in and the filter count of a 4-dimensional weight.
struct WeightDims {
  std::uint32_t f, k1, k2, k3;
};

WeightDims Dims(const qxir::Layer& layer, const qxir::Tensor& weight) {
  QXPY_CHECK(weight.shape.size() >= 4, layer.name, ": weight \"", weight.name, "\" has fewer than 4 dimensions");
  const WeightDims d{weight.shape[0], weight.shape[1], weight.shape[2], weight.shape[3]};
  // The first factor is widened so that the product is computed in 64 bits. A non-zero fan-in lets
  // the fills take its logarithm.
  QXPY_CHECK(std::uint64_t{d.k1} * d.k2 * d.k3 != 0, layer.name, ": weight \"", weight.name, "\" has fan-in 0");
  return d;
}

void StoreInt8(qxir::Tensor& tensor, const std::vector<std::int8_t>& values) {
  tensor.SetData<std::int8_t>(values.data(), values.size());
}
void StoreInt16(qxir::Tensor& tensor, const std::vector<std::int16_t>& values) {
  tensor.SetData<std::int16_t>(values.data(), values.size());
}
void StoreInt32(qxir::Tensor& tensor, const std::vector<std::int32_t>& values) {
  tensor.SetData<std::int32_t>(values.data(), values.size());
}

// Repeats `value` once per filter of a group of 16 (the last group the rest).
template <class T, class Draw>
std::vector<T> Grouped(std::uint32_t filters, std::size_t per_filter, Draw draw) {
  std::vector<T> out;
  out.reserve(std::size_t{filters} * per_filter);
  // With 40 filters the groups are 16, 16 and 8, so `draw` is called three times and its results
  // are repeated 16, 16 and 8 times.
  for (std::uint32_t start = 0; start < filters; start += 16) {
    const std::uint32_t count = std::min<std::uint32_t>(16, filters - start);
    const std::vector<T> values = draw();
    for (std::uint32_t i = 0; i < count; ++i) out.insert(out.end(), values.begin(), values.end());
  }
  return out;
}

// Writes the weight, its shifts and the optional bias in that order, which fixes the samples each
// receives. The weight must be int8 or int16, and input 0 must already have a shift.
void Initializer::FillConvolution(const LayerPtr& layer) {
  const TensorPtr weight = Input(*layer, 1);
  const WeightDims d = Dims(*layer, *weight);
  const std::int32_t s0 = S0(*layer);
  if (weight->element_type == qxir::Tensor::INT8) {
    if (FusaGrouping()) {
      // One draw covers a single filter, k1 * k2 * k3 values, so all filters of a group hold
      // identical weights and the total size matches the ungrouped fill.
      StoreInt8(*weight, Grouped<std::int8_t>(d.f, 0, [&] {
        return RandomInt8Fill({1, d.k1, d.k2, d.k3}, zero_, 8.0);
      }));
    } else {
      StoreInt8(*weight, RandomInt8Fill(weight->shape, zero_, 8.0));
    }
  } else if (weight->element_type == qxir::Tensor::INT16) {
    StoreInt16(*weight, RandomInt16Fill(weight->shape, -32768, 32639, zero_, 16, 2048.0));
  } else {
    qxdk::ReportErrorAndExit("conv weight only support int8 or int16.");
  }
  // Larger fan-ins get larger shifts. With s0 = 4 and a fan-in of 3 * 3 * 64 = 576, the logarithm
  // is 9, so e = 4 + 3 = 7 and the shifts fall in 7 to 13 around 10. Up to a fan-in of 127 the
  // added term is 0.
  const std::int32_t e = s0 + std::max(0, FloorLog2(std::uint64_t{d.k1} * d.k2 * d.k3) - 6);
  weight->shift = RandomInt32List(d.f, e, e + 6, zero_, false, e + 3, 1.0, 8);
  const bool grouped = FusaGrouping();
  // In random mode the per-filter shifts above have already advanced the generator when the
  // grouped ones are drawn, so removing that first list would change the values of later tensors.
  if (grouped) {
    weight->shift =
        Grouped<std::int32_t>(d.f, 0, [&] { return RandomInt32List(1, e, e + 6, zero_, false, e + 3, 1.0, 8); });
  }
  // The bias is optional and may be missing from the list or be a null entry.
  if (layer->input_tensors.size() > 2 && layer->input_tensors[2]) {
    const TensorPtr bias = layer->input_tensors[2];
    StoreInt32(*bias, RandomInt32List(d.f, -128, 127, zero_, false, 0, 8.0, 8));
    // The bias shift follows the filter count instead of the fan-in: 256 filters with s0 = 4 give
    // g = 4 + (8 - 6) = 6 and shifts from 6 to 12.
    const std::int32_t g = s0 + std::max(0, FloorLog2(d.f) - 6);
    bias->shift = RandomInt32List(d.f, g, g + 6, zero_, false, g + 3, 1.0, 8);
    if (grouped) {
      std::vector<std::int32_t> shifts, values;
      for (std::uint32_t start = 0; start < d.f; start += 16) {
        const std::uint32_t count = std::min<std::uint32_t>(16, d.f - start);
        // The shift is drawn before the value within each group, and this order is part of the
        // sample sequence. Lists of length 1 are asked for, so reading element 0 is valid.
        const std::int32_t shift = RandomInt32List(1, g, g + 6, zero_, false, g + 3, 1.0, 8)[0];
        const std::int32_t value = RandomInt32List(1, -128, 127, zero_, false, 0, 8.0, 8)[0];
        shifts.insert(shifts.end(), count, shift);
        values.insert(values.end(), count, value);
      }
      StoreInt32(*bias, values);
      bias->shift = shifts;
    }
  }
}

// Follows the same plan as the convolution, but does not consult FUSA_COMP_EN, so filters are
// drawn one by one in any case.
void Initializer::FillDeconvolution(const LayerPtr& layer) {
  const TensorPtr weight = Input(*layer, 1);
  const WeightDims d = Dims(*layer, *weight);
  const std::int32_t s0 = S0(*layer);
  if (weight->element_type == qxir::Tensor::INT8) {
    StoreInt8(*weight, RandomInt8Fill(weight->shape, zero_, 8.0));
  } else if (weight->element_type == qxir::Tensor::INT16) {
    StoreInt16(*weight, RandomInt16Fill(weight->shape, -32768, 32639, zero_, 16, 2048.0));
  } else {
    qxdk::ReportErrorAndExit("deconv weight only support int8 or int16.");
  }
  const std::int32_t e = s0 + std::max(0, FloorLog2(std::uint64_t{d.k1} * d.k2 * d.k3) - 6);
  // The weight has one shift per entry of its last dimension here, whereas a convolution has one
  // per entry of dimension 0.
  weight->shift = RandomInt32List(d.k3, e, e + 6, zero_, false, e + 3, 1.0, 8);
  if (layer->input_tensors.size() > 2 && layer->input_tensors[2]) {
    // One value and one shift per element of the bias tensor, whatever the weight's layout.
    const TensorPtr bias = layer->input_tensors[2];
    const std::uint32_t n = ShapeSize(bias->shape);
    StoreInt32(*bias, RandomInt32List(n, -128, 127, zero_, false, 0, 8.0, 8));
    // For a bias with no elements the logarithm is -1, the maximum brings the term to 0 and both
    // lists are empty.
    const std::int32_t g = s0 + std::max(0, FloorLog2(n) - 6);
    bias->shift = RandomInt32List(n, g, g + 6, zero_, false, g + 3, 1.0, 8);
  }
}

// Serves SConvolutionLayer and Conv3dLayer, whose lists have different member names; that is why
// they arrive as references, which must belong to `layer` for the result to reach it. Weight and
// bias shifts are set to 0 and the scaling goes into these lists, with one entry per filter.
template <class L>
void Initializer::FillSConvolution(L& layer, std::vector<std::int8_t>& bias_left_shift,
                                   std::vector<std::int32_t>& output_scale, std::vector<std::int8_t>& accu_right_shift,
                                   std::vector<std::int8_t>& output_right_shift,
                                   std::vector<std::int8_t>& sumin_left_shift, std::vector<std::int32_t>& sumin_scale) {
  const TensorPtr weight = Input(layer, 1);
  QXPY_CHECK(!weight->shape.empty(), layer.name, ": weight \"", weight->name, "\" has no dimensions");
  const std::uint32_t f = weight->shape[0];
  StoreInt8(*weight, RandomInt8Fill(weight->shape, zero_, 8.0));
  weight->shift.assign(f, 0);
  if (layer.input_tensors.size() > 2 && layer.input_tensors[2]) {
    const TensorPtr bias = layer.input_tensors[2];
    StoreInt32(*bias, RandomInt16RangeList(f, -16384, 16383, zero_, false, 0, 1024.0));
    bias->shift.assign(f, 0);
    bias_left_shift = RandomInt8List(f, 0, 8, zero_, false, 1.0, 1.0);
  }
  // An int32 output gets only zero right shifts, and its output_scale and accu_right_shift keep
  // what they held.
  if (FirstOutput(layer)->element_type == qxir::Tensor::INT32) {
    output_right_shift.assign(f, 0);
  } else {
    output_scale = RandomInt16RangeList(f, 16384, 32767, zero_, false, 24576.0, 8192.0);
    accu_right_shift = RandomInt8List(f, 0, 8, zero_, false, 0, 1.0);
    output_right_shift = RandomInt8List(f, 20, 24, zero_, false, 21.0, 2.0);
  }
  // Input 3 is the optional summand; without it the two sumin lists are not touched.
  if (layer.input_tensors.size() > 3 && layer.input_tensors[3]) {
    if (layer.input_tensors[3]->element_type == qxir::Tensor::INT32) {
      // The remainder 0, 1 or 2 becomes -1, 0 or 1, so all filters share a left shift of -8, 0 or
      // 8. The cast to int comes before the subtraction because the engine returns an unsigned
      // number, which would wrap below 0. This draw does not depend on zero_.
      const int v = static_cast<int>(SuminEngine()() % 3) - 1;
      sumin_left_shift.assign(f, static_cast<std::int8_t>(v * 8));
    } else {
      sumin_left_shift = RandomInt8List(f, 0, 2, zero_, false, 0, 1.0);
    }
    sumin_scale = RandomInt16RangeList(f, 16, 16383, zero_, false, 256.0, 1024.0);
  }
}

// The static_cast relies on the caller having checked the layer type. The first dimension of the
// coefficients gives the number of shifts for both coefficients and offsets, and the number of
// offset values.
void Initializer::FillLinearPolynomial(const LayerPtr& layer) {
  auto& poly = static_cast<qxir::LinearPolynomial&>(*layer);
  const TensorPtr coefficients = Input(poly, 1);
  QXPY_CHECK(!coefficients->shape.empty(), layer->name, ": input 1 has no dimensions");
  const std::uint32_t n = coefficients->shape[0];
  if (poly.precision == 8) {
    StoreInt8(*coefficients, RandomInt8Fill(coefficients->shape, zero_, 32.0));
    coefficients->shift.assign(n, 7);
  } else {
    StoreInt16(*coefficients, RandomInt16Fill(coefficients->shape, -4096, 4095, zero_, 8, 4096.0));
    coefficients->shift.assign(n, 13);
  }
  if (poly.input_tensors.size() > 2 && poly.input_tensors[2]) {
    const TensorPtr offsets = poly.input_tensors[2];
    StoreInt32(*offsets, RandomInt32List(n, -128, 127, zero_, false, 0, 32.0, 8));
    offsets->shift = RandomInt32List(n, 4, 8, zero_, false, 7.0, 2.0, 8);
  }
}

// Passes `same` as true, so a list holds one sample repeated over all channels. In random mode the
// three lists cost three samples whatever cout is.
template <class L>
void FillOutputQuantisation(L& layer, std::uint32_t cout, bool zero, bool int32_output) {
  if (int32_output) {
    layer.output_right_shift.assign(cout, 0);
    return;
  }
  layer.output_scale = RandomInt16RangeList(cout, 16384, 32767, zero, true, 24576.0, 8192.0);
  layer.accu_right_shift = RandomInt8List(cout, 0, 8, zero, true, 0, 1.0);
  layer.output_right_shift = RandomInt8List(cout, 20, 24, zero, true, 21.0, 2.0);
}

// Close to FillOutputQuantisation, but accu_right_shift is drawn with a deviation of 2.0 instead
// of 1.0, so calling that helper here would change the values.
template <class L>
void FillSElementwiseAddSub(L& layer, std::uint32_t cout, bool zero, bool int32_output, std::uint32_t march) {
  if (int32_output) {
    layer.output_right_shift.assign(cout, 0);
  } else {
    layer.output_scale = RandomInt16RangeList(cout, 16384, 32767, zero, true, 24576.0, 8192.0);
    layer.accu_right_shift = RandomInt8List(cout, 0, 8, zero, true, 0, 2.0);
    layer.output_right_shift = RandomInt8List(cout, 20, 24, zero, true, 21.0, 2.0);
  }
  const bool second_generation = march == qxdk::kMarchV31 || march == qxdk::kMarchV3E || march == qxdk::kMarchV3S;
  // For the second generation the range is 0 to 0 and the shift is therefore 0. The sample is
  // still drawn, so sumin_scale and later tensors get the same values as on other marches.
  layer.sumin_left_shift = RandomInt8List(cout, 0, second_generation ? 0 : 2, zero, true, 0, 1.0);
  layer.sumin_scale = RandomInt16RangeList(cout, 32, 1024, zero, true, 128.0, 64.0);
  // One of the two input lists is written, depending on the march, with a constant that holds in
  // zero mode too.
  if (march == qxdk::kMarchQ7A) {
    layer.input_scale.assign(cout, 127);
  } else {
    layer.input_left_shift.assign(cout, 6);
  }
}

// Chooses the fill by layer type. Each static_cast is valid only because GetLayerType has named
// the matching class, so a new case must pair the two correctly.
void Initializer::SecondPass(const LayerPtr& layer) {
  if (!layer) return;
  using L = qxir::Layer;
  switch (layer->GetLayerType()) {
    case L::Convolution:
      return FillConvolution(layer);
    case L::Deconvolution:
      return FillDeconvolution(layer);
    case L::SConvolution: {
      auto& c = static_cast<qxir::SConvolutionLayer&>(*layer);
      return FillSConvolution(c, c.bias_left_shift, c.output_scale, c.accu_right_shift, c.output_right_shift,
                              c.sumin_left_shift, c.sumin_scale);
    }
    case L::Conv3D: {
      auto& c = static_cast<qxir::Conv3dLayer&>(*layer);
      return FillSConvolution(c, c.bias_left_shift_, c.output_scale_, c.accu_right_shift_, c.output_right_shift_,
                              c.sumin_left_shift_, c.sumin_scale_);
    }
    case L::LinearPolynomial:
      return FillLinearPolynomial(layer);
    case L::SELEMENTWISE_ADD:
      return FillSElementwiseAddSub(static_cast<qxir::SElementwiseAdd&>(*layer), Cout(*layer), zero_,
                                    FirstOutput(*layer)->element_type == qxir::Tensor::INT32, march_);
    case L::SELEMENTWISE_SUB:
      return FillSElementwiseAddSub(static_cast<qxir::SElementwiseSub&>(*layer), Cout(*layer), zero_,
                                    FirstOutput(*layer)->element_type == qxir::Tensor::INT32, march_);
    case L::SElementwiseDiv:
      return FillOutputQuantisation(static_cast<qxir::SElementwiseDiv&>(*layer), Cout(*layer), zero_,
                                    FirstOutput(*layer)->element_type == qxir::Tensor::INT32);
    case L::SELEMENTWISE_MUL:
      return FillOutputQuantisation(static_cast<qxir::SElementwiseMul&>(*layer), Cout(*layer), zero_,
                                    FirstOutput(*layer)->element_type == qxir::Tensor::INT32);
    case L::SAveragePooling:
      return FillOutputQuantisation(static_cast<qxir::SAvgPoolingLayer&>(*layer), Cout(*layer), zero_,
                                    FirstOutput(*layer)->element_type == qxir::Tensor::INT32);
    case L::SGlobalAveragePooling:
      return FillOutputQuantisation(static_cast<qxir::SGlobalAvgPoolingLayer&>(*layer), Cout(*layer), zero_,
                                    FirstOutput(*layer)->element_type == qxir::Tensor::INT32);
    // Lists that are already filled are kept and draw nothing, so a preset list also shifts which
    // samples the following layers get.
    case L::SSum: {
      auto& s = static_cast<qxir::SSumLayer&>(*layer);
      const std::uint32_t cout = Cout(s);
      if (s.output_scale.empty())
        s.output_scale = RandomInt16RangeList(cout, 16384, 32767, zero_, true, 24576.0, 8192.0);
      if (s.accu_right_shift.empty()) s.accu_right_shift = RandomInt8List(cout, 0, 8, zero_, true, 0, 1.0);
      if (s.output_right_shift.empty()) s.output_right_shift = RandomInt8List(cout, 20, 24, zero_, true, 21.0, 2.0);
      return;
    }
    // Draws a separate sample per channel, unlike the elementwise and pooling fills, and writes no
    // accu_right_shift.
    case L::RESCALE: {
      auto& r = static_cast<qxir::Rescale&>(*layer);
      const std::uint32_t cout = Cout(r);
      r.output_scale = RandomInt16RangeList(cout, 16384, 32767, zero_, false, 24576.0, 8192.0);
      r.output_right_shift = RandomInt8List(cout, 14, 20, zero_, false, 15.0, 2.0);
      return;
    }
    // Other types carry no parameters filled here; the shifts from the first pass are all they
    // receive.
    default:
      return;
  }
}

}  // namespace

// Both arguments are checked before a tensor is touched. The engines are not reset here, so equal
// calls in one process give different random values unless RestartRandomEngines runs between them.
void Model::InitParam(const std::string& march, const std::string& mode) {
  QXPY_CHECK(mode == "zero" || mode == "rand", "init param of qxir model only support \"zero\" and \"rand\" mode");
  // A misspelt march would pass for the first generation and fill the model for the wrong chip.
  const std::uint32_t code = MarchArgument("Model.InitParam", "march", march);
  Initializer(*this, code, mode == "zero").Run();
}

}  // namespace qxir_helper
