// The model builder of the compile-road fuzz target; the byte layout and the rules it keeps are
// in compile_road_model.h.
#include "fuzz/compile_road_model.h"

#include <algorithm>
#include <cstdint>
#include <numeric>
#include <string>
#include <utility>

#include "qxir/all_layers.h"

namespace qxdk::fuzz {
namespace {

using qxir::Tensor;
using TensorPtr = std::shared_ptr<Tensor>;
using TensorList = std::vector<TensorPtr>;
using Shape = std::vector<std::uint32_t>;

constexpr const char* kMarches[] = {"velna", "velna2", "doraq", "doraq-e", "doraq-k317-03"};
constexpr std::uint32_t kChannels[] = {1, 2, 3, 4, 8, 16, 32, 64};
// The table parameters of an int16 lookup table: the kind, then 427 values (the last three are
// the symmetry mode, the round mode and the saturation, each 0 here).
constexpr std::size_t kInt16TableLength = 428;
constexpr std::int16_t kInt16TableKind = 2;

struct Record {
  std::uint8_t kind = 0;
  std::uint8_t operands = 0;
  std::uint8_t p = 0;
  std::uint8_t q = 0;
};

class Builder {
 public:
  Builder(std::size_t march, bool scale_form) : march_(march), scale_form_(scale_form) {}

  bool SecondGeneration() const { return march_ >= 2; }

  // A new feature of `shape`: in the shift form with `shift`, in the scale form with shift 0 and
  // `scale`.
  TensorPtr Feature(const Shape& shape, std::int32_t shift, float scale, Tensor::element_type_t type = Tensor::INT8) {
    auto t = std::make_shared<Tensor>("t" + std::to_string(tensor_count_++), shape, type);
    if (scale_form_) {
      t->shift = {0};
      t->scale = {scale};
    } else {
      t->shift = {shift};
    }
    return t;
  }
  // A new feature quantised like `like`, of its element type.
  TensorPtr FeatureLike(const TensorPtr& like, const Shape& shape) {
    return Feature(shape, Shift(*like), Scale(*like), like->element_type);
  }

  static std::int32_t Shift(const Tensor& t) { return t.shift.empty() ? 0 : t.shift.front(); }
  static float Scale(const Tensor& t) { return t.scale.empty() ? 1.0f : t.scale.front(); }
  // A scale of the scale form: 1/64 .. 32/64.
  static float ScaleFrom(std::uint8_t bits) { return static_cast<float>(1 + (bits & 31)) / 64.0f; }

  void AddModelInput(const TensorPtr& t) { open_.push_back(t); }

  // The first operand: counted back from the newest open tensor.
  TensorPtr First(const Record& r) const { return open_[open_.size() - 1 - (r.operands & 7) % open_.size()]; }

  // The second operand of a two-input kind: a new model input of a's shape (operands bit 6), which
  // takes its own shift or scale from q unless `same_quantisation`, or an open tensor that `fits`
  // (a itself when no other fits).
  template <typename Fits>
  TensorPtr Second(const Record& r, const TensorPtr& a, Fits fits, bool same_quantisation = false) {
    if (forced_second_ != nullptr) return forced_second_;
    if ((r.operands & 0x40) != 0 || !constant_shape_.empty()) {
      const bool constant = !constant_shape_.empty();
      TensorPtr b = FeatureLike(a, constant ? constant_shape_ : a->shape);
      if (!same_quantisation && scale_form_) b->scale = {ScaleFrom(r.q >> 3)};
      if (!same_quantisation && !scale_form_) b->shift = {static_cast<std::int32_t>(r.q >> 5)};
      if (constant && !constant_input_) {
        // A constant operand: its values are the model's, and no later layer reads it.
        b->name = "c" + b->name;
        std::vector<int> values(ElementCount(b->shape));
        for (std::size_t i = 0; i < values.size(); ++i) values[i] = static_cast<int>((i * 53 + r.q) % 201) - 100;
        if (b->element_type == Tensor::INT16) {
          const std::vector<std::int16_t> data(values.begin(), values.end());
          b->SetData(data.data(), data.size());
        } else if (b->element_type == Tensor::INT32) {
          // Beside a convolution's int32 output: four bytes an element, as its type holds.
          const std::vector<std::int32_t> data(values.begin(), values.end());
          b->SetData(data.data(), data.size());
        } else if (b->element_type == Tensor::UINT8) {
          std::vector<std::uint8_t> data(values.size());
          for (std::size_t i = 0; i < values.size(); ++i) data[i] = static_cast<std::uint8_t>(values[i] + 100);
          b->SetData(data.data(), data.size());
        } else {
          const std::vector<std::int8_t> data(values.begin(), values.end());
          b->SetData(data.data(), data.size());
        }
        return b;
      }
      open_.push_back(b);
      return b;
    }
    TensorList candidates;
    for (const TensorPtr& t : open_) {
      if (fits(*t)) candidates.push_back(t);
    }
    if (candidates.empty()) return a;
    return candidates[((r.operands >> 3) & 7) % candidates.size()];
  }

  static std::size_t ElementCount(const Shape& shape) {
    std::size_t n = 1;
    for (const std::uint32_t e : shape) n *= e;
    return n;
  }

  void Add(std::shared_ptr<qxir::Layer> layer, bool outputs_open = true) {
    if (outputs_open) {
      for (const TensorPtr& t : layer->output_tensors) open_.push_back(t);
    }
    layers_.push_back(std::move(layer));
  }

  std::string Name(const char* kind) const { return kind + std::to_string(layers_.size()); }

  void Build(CompileRoadKind kind, const Record& r);

  // Every feature that no layer reads becomes a model output.
  std::vector<std::shared_ptr<qxir::Layer>> Finish() {
    for (const auto& layer : layers_) {
      for (const TensorPtr& t : layer->output_tensors) {
        if (!IsRead(*t)) t->is_model_output = true;
      }
    }
    return std::move(layers_);
  }

 private:
  bool IsRead(const Tensor& t) const {
    for (const auto& layer : layers_) {
      for (const TensorPtr& in : layer->input_tensors) {
        if (in.get() == &t) return true;
      }
    }
    return false;
  }

  void Convolution(const Record& r, const TensorPtr& a);
  void Pooling(const Record& r, const TensorPtr& a, bool max);
  void GlobalPooling(const Record& r, const TensorPtr& a);
  void Rectifier(const Record& r, const TensorPtr& a, bool bounded);
  void AddOrSubtract(const Record& r, const TensorPtr& a, bool subtract);
  void Multiply(const Record& r, const TensorPtr& a);
  void Concat(const Record& r, const TensorPtr& a);
  void Split(const Record& r, const TensorPtr& a);
  void Softmax(const Record& r, const TensorPtr& a);
  void ReduceMax(const Record& r, const TensorPtr& a);
  void NearestUpsample(const Record& r, const TensorPtr& a);
  void Mean(const Record& r, const TensorPtr& a);
  void ConvertInt8Uint8(const TensorPtr& a);
  struct ConvForm;
  void ConvolutionOf(const Record& r, const TensorPtr& a, const ConvForm& form);
  void GroupedConvolution(const Record& r, const TensorPtr& a);
  void ConvolutionSumin(const Record& r, const TensorPtr& a);
  void WideConvolution(const Record& r, const TensorPtr& a);
  void Deconvolution(const Record& r, const TensorPtr& a);
  void ConstantOperand(const Record& r, const TensorPtr& a);
  void MaxMin(const Record& r, const TensorPtr& a);
  void ConcatThree(const Record& r, const TensorPtr& a);
  void Slice(const Record& r, const TensorPtr& a);
  void Pad(const Record& r, const TensorPtr& a);
  void Transpose(const Record& r, const TensorPtr& a);
  void Reshape(const Record& r, const TensorPtr& a);
  void FullyConnected(const Record& r, const TensorPtr& a);
  void UpsampleConcat(const Record& r, const TensorPtr& a);
  void DepthwiseResidual(const Record& r, const TensorPtr& a);
  void OutputReadOn(const Record& r, const TensorPtr& a);

  std::size_t march_;
  bool scale_form_;
  std::size_t tensor_count_ = 0;
  TensorList open_;
  // While not empty, the second operand of a two-input kind is a constant of this shape, or a new
  // model input of it when constant_input_.
  Shape constant_shape_;
  bool constant_input_ = false;
  // While set, the second operand of a two-input kind is this tensor.
  TensorPtr forced_second_;
  std::vector<std::shared_ptr<qxir::Layer>> layers_;
};

// Per-channel requantisation values of a scaled kind, C entries each, varied by the channel.
qxir::ScaleVector Scales(std::uint32_t c, std::uint8_t seed, std::int32_t limit) {
  qxir::ScaleVector v(c);
  for (std::uint32_t i = 0; i < c; ++i) v[i] = 1 + static_cast<std::int32_t>((seed + 13 * i) % limit);
  return v;
}
qxir::ShiftVector Shifts(std::uint32_t c, std::int32_t value) {
  return qxir::ShiftVector(c, static_cast<std::int8_t>(value));
}

// UNSET, FLOOR, ROUND or CEIL; the first generation rounds or truncates only, so CEIL becomes FLOOR there.
// On velna the rounding bias of a scaled element-wise layer, 2^(r - 1 + a) / s for the output
// right shift r, the accumulator right shift a and the output scale s, is a bias of the int8
// field: each scale is raised until the bias fits.
void FitRoundingBias(qxir::ScaleVector& scales, std::int32_t accu_shift, std::int32_t output_shift) {
  if (output_shift <= 0) return;
  const std::int32_t half = 1 << (output_shift - 1 + accu_shift);
  const std::int32_t least = (half + 126) / 127;
  for (std::int32_t& s : scales) s = std::max(s, least);
}

qxir::round_mode_t RoundMode(std::uint8_t bits, bool first_generation) {
  const auto mode = static_cast<qxir::round_mode_t>(bits & 3);
  return first_generation && mode == qxir::round_mode_t::CEIL ? qxir::round_mode_t::FLOOR : mode;
}

// One spatial extent of a window: kernel k (at most the padded input), padding and stride.
struct Window {
  std::uint32_t kernel = 1;
  std::uint32_t pad = 0;
  std::uint32_t stride = 1;
  std::uint32_t out = 1;
};
Window MakeWindow(std::uint32_t in, std::uint32_t kernel, std::uint32_t pad, std::uint32_t stride) {
  Window w;
  w.pad = std::min(pad, kernel / 2);
  if (w.pad >= kernel) w.pad = 0;
  w.kernel = std::min(kernel, in + 2 * w.pad);
  w.pad = std::min(w.pad, w.kernel / 2);
  if (w.kernel == 1) w.pad = 0;
  w.stride = stride;
  w.out = (in + 2 * w.pad - w.kernel) / w.stride + 1;
  return w;
}

// Convolution / SConvolution. p: bits 0-1 kernel {1, 3, 5, the whole input (fully connected)},
// bit 2 stride 2, bit 3 padding of half the kernel, bit 4 depthwise, bit 5 no bias, bits 6-7 the
// weight shift (shift form) or the record's bias left and accumulator right shifts. q: bits 0-2
// the output channels (not depthwise), bits 3-5 the output and bias shift, bits 6-7 the bias
// magnitude {31, 155, 3999, 31000} (large biases do not fit the first generation's bias field).
// operands bit 7: rounding.
void Builder::Convolution(const Record& r, const TensorPtr& a) {
  const std::uint32_t h = a->shape[1];
  const std::uint32_t w = a->shape[2];
  const std::uint32_t c = a->shape[3];
  const bool full = (r.p & 3) == 3;
  const std::uint32_t k = full ? 0 : std::uint32_t{1} + 2 * (r.p & 3);
  const bool depthwise = (r.p & 0x10) != 0;
  const bool with_bias = (r.p & 0x20) == 0;
  Window wh = full ? Window{h, 0, 1, 1} : MakeWindow(h, k, (r.p & 8) != 0 ? k / 2 : 0, (r.p & 4) != 0 ? 2 : 1);
  Window ww = full ? Window{w, 0, 1, 1} : MakeWindow(w, k, (r.p & 8) != 0 ? k / 2 : 0, (r.p & 4) != 0 ? 2 : 1);
  const std::uint32_t kernels = depthwise ? c : kChannels[r.q & 7];
  const std::uint32_t weight_c = depthwise ? 1 : c;

  const std::string name = Name("conv");
  auto weight = std::make_shared<Tensor>(name + "_w", Shape{kernels, wh.kernel, ww.kernel, weight_c});
  std::vector<std::int8_t> values(static_cast<std::size_t>(kernels) * wh.kernel * ww.kernel * weight_c);
  for (std::size_t i = 0; i < values.size(); ++i) values[i] = static_cast<std::int8_t>((i * 29 + r.q) % 15) - 7;
  weight->SetData(values.data(), values.size());
  const std::int32_t in_shift = Shift(*a);
  const std::int32_t weight_shift = (r.p >> 6) & 3;
  weight->shift = {scale_form_ ? 0 : weight_shift};
  const std::int32_t limit = in_shift + weight->shift.front();
  TensorPtr bias;
  if (with_bias) {
    bias = std::make_shared<Tensor>(name + "_b", Shape{kernels}, Tensor::INT32);
    std::vector<std::int32_t> b(kernels);
    constexpr std::int32_t kMagnitude[] = {1, 5, 129, 1000};
    for (std::uint32_t i = 0; i < kernels; ++i) {
      b[i] = (static_cast<std::int32_t>((i * 37 + r.p) % 63) - 31) * kMagnitude[r.q >> 6];
    }
    bias->SetData(b.data(), b.size());
    bias->shift = {scale_form_ ? 0 : std::min(limit, static_cast<std::int32_t>((r.q >> 3) & 7))};
  }
  TensorPtr out =
      Feature({1, wh.out, ww.out, kernels}, std::min(limit, static_cast<std::int32_t>((r.q >> 3) & 7)), ScaleFrom(r.q));
  const TensorList inputs{a, weight, bias, nullptr};
  const qxir::SpatialPair stride{static_cast<std::int32_t>(wh.stride), static_cast<std::int32_t>(ww.stride)};
  const qxir::SpatialPair padding{static_cast<std::int32_t>(wh.pad), static_cast<std::int32_t>(ww.pad)};
  if (scale_form_) {
    auto conv = std::make_shared<qxir::SConvolutionLayer>(name, inputs, TensorList{out});
    conv->stride = stride;
    conv->padding = padding;
    conv->bias_left_shift = Shifts(kernels, (r.p >> 6) & 3);
    conv->output_scale = Scales(kernels, r.q, 127);
    conv->accu_right_shift = Shifts(kernels, (r.p >> 6) & 3);
    conv->output_right_shift = Shifts(kernels, 4 + ((r.q >> 3) & 7));
    conv->enable_rounding = (r.operands & 0x80) != 0;
    Add(conv);
  } else {
    auto conv = std::make_shared<qxir::ConvolutionLayer>(name, inputs, TensorList{out}, stride, padding);
    conv->enable_rounding = (r.operands & 0x80) != 0;
    Add(conv);
  }
}

// MaxPooling, AveragePooling / SAveragePooling. p: bits 0-1 kernel {2, 3, 5, 1}, bits 2-3 stride
// {1, 2, 3, the kernel}, bits 4-5 padding {0, 1, 2, half the kernel} (at most half the kernel),
// bit 6 a one-wide kernel (kernel x 1). q: the scaled record's values.
void Builder::Pooling(const Record& r, const TensorPtr& a, bool max) {
  constexpr std::uint32_t kKernels[] = {2, 3, 5, 1};
  const std::uint32_t k = kKernels[r.p & 3];
  const std::uint32_t stride_bits = (r.p >> 2) & 3;
  const std::uint32_t stride = stride_bits == 3 ? k : stride_bits + 1;
  const std::uint32_t pad_bits = (r.p >> 4) & 3;
  const std::uint32_t pad = pad_bits == 3 ? k / 2 : pad_bits;
  Window wh = MakeWindow(a->shape[1], k, pad, stride);
  Window ww = (r.p & 0x40) != 0 ? MakeWindow(a->shape[2], 1, 0, 1) : MakeWindow(a->shape[2], k, pad, stride);
  // A scaled average whose window covers the whole input converts to a global average, which
  // takes no padding.
  if (!max && scale_form_ && wh.kernel == a->shape[1] && ww.kernel == a->shape[2]) {
    wh = MakeWindow(a->shape[1], wh.kernel, 0, wh.stride);
    ww = MakeWindow(a->shape[2], ww.kernel, 0, ww.stride);
  }
  const std::uint32_t c = a->shape[3];
  TensorPtr out = FeatureLike(a, {1, wh.out, ww.out, c});
  const qxir::SpatialPair kernel{static_cast<std::int32_t>(wh.kernel), static_cast<std::int32_t>(ww.kernel)};
  const qxir::SpatialPair strides{static_cast<std::int32_t>(wh.stride), static_cast<std::int32_t>(ww.stride)};
  const qxir::SpatialPair padding{static_cast<std::int32_t>(wh.pad), static_cast<std::int32_t>(ww.pad)};
  if (max) {
    auto pool = std::make_shared<qxir::MaxPoolingLayer>(Name("maxpool"), TensorList{a}, TensorList{out});
    pool->kernel = kernel;
    pool->stride = strides;
    pool->padding = padding;
    Add(pool);
  } else if (scale_form_) {
    out->scale = {ScaleFrom(r.q)};
    auto pool = std::make_shared<qxir::SAvgPoolingLayer>(Name("avgpool"), TensorList{a}, TensorList{out});
    pool->kernel = kernel;
    pool->stride = strides;
    pool->padding = padding;
    // One value for every channel: a window over the whole input is a global average.
    pool->output_scale = qxir::ScaleVector(c, 1 + r.q % 127);
    pool->accu_right_shift = Shifts(c, r.q >> 6);
    pool->output_right_shift = Shifts(c, 4 + ((r.q >> 3) & 7));
    Add(pool);
  } else {
    auto pool = std::make_shared<qxir::AvgPoolingLayer>(Name("avgpool"), TensorList{a}, TensorList{out});
    pool->kernel = kernel;
    pool->stride = strides;
    pool->padding = padding;
    Add(pool);
  }
}

// GlobalMaxPooling (p bit 0), else GlobalAveragePooling / SGlobalAveragePooling. q: the scaled
// record's values.
void Builder::GlobalPooling(const Record& r, const TensorPtr& a) {
  const std::uint32_t c = a->shape[3];
  TensorPtr out = FeatureLike(a, {1, 1, 1, c});
  if ((r.p & 1) != 0) {
    Add(std::make_shared<qxir::GlobalMaxPoolingLayer>(Name("globalmax"), TensorList{a}, TensorList{out}));
  } else if (scale_form_) {
    out->scale = {ScaleFrom(r.q)};
    auto pool = std::make_shared<qxir::SGlobalAvgPoolingLayer>(Name("globalavg"), TensorList{a}, TensorList{out});
    // One value for every channel: the lowering takes the global average's values from its lists.
    pool->output_scale = qxir::ScaleVector(c, 1 + r.q % 127);
    pool->accu_right_shift = Shifts(c, r.q >> 6);
    pool->output_right_shift = Shifts(c, 4 + ((r.q >> 3) & 7));
    pool->enable_rounding = (r.p & 2) != 0;
    Add(pool);
  } else {
    Add(std::make_shared<qxir::GlobalAvgPoolingLayer>(Name("globalavg"), TensorList{a}, TensorList{out}));
  }
}

// Relu, or ReLUX with the bound 127.
void Builder::Rectifier(const Record&, const TensorPtr& a, bool bounded) {
  TensorPtr out = FeatureLike(a, a->shape);
  if (bounded) {
    auto relu = std::make_shared<qxir::ReluX>(Name("relux"), TensorList{a}, TensorList{out});
    relu->x = 127;
    Add(relu);
  } else {
    Add(std::make_shared<qxir::ReluLayer>(Name("relu"), TensorList{a}, TensorList{out}));
  }
}

// ElementwiseAdd / ElementwiseSub, or SELEMENTWISE_ADD / SELEMENTWISE_SUB. p: bits 0-1 the round
// mode, bit 2 enable_rounding, bit 3 the input factor as a scale (scaled kinds), bits 4-6 the
// input left shift or scale, bit 7 a negative sum-in left shift. q: bits 0-4 the output shift
// (shift form, at most either input's) or scale, bits 5-7 the sum-in left shift.
void Builder::AddOrSubtract(const Record& r, const TensorPtr& a, bool subtract) {
  TensorPtr b = Second(r, a, [&](const Tensor& t) { return t.shape == a->shape; });
  const std::int32_t limit = std::min(Shift(*a), Shift(*b));
  TensorPtr out = Feature(a->shape, std::min(limit, static_cast<std::int32_t>(r.q & 7)), ScaleFrom(r.q));
  const std::string name = Name(subtract ? "sub" : "add");
  const TensorList inputs{a, b};
  if (scale_form_) {
    const std::uint32_t c = a->shape[3];
    const bool first_generation = !SecondGeneration();
    const auto set = [&](auto& layer) {
      const std::int32_t accu_shift = r.q & 3;
      const std::int32_t output_shift = 4 + ((r.q >> 2) & 3);
      layer.output_scale = Scales(c, r.q, 127);
      layer.accu_right_shift = Shifts(c, accu_shift);
      layer.output_right_shift = Shifts(c, output_shift);
      const std::int32_t factor = (r.p >> 4) & 7;
      if ((r.p & 8) != 0) {
        // An even factor f gives the power of two 2^f, an odd one scales that vary by channel.
        layer.input_scale = (factor & 1) == 0
                                ? qxir::ScaleVector(c, 1 << factor)
                                : Scales(c, static_cast<std::uint8_t>(factor * 17), first_generation ? 127 : 32767);
      } else {
        layer.input_left_shift = Shifts(c, std::min(factor, 6));
      }
      layer.sumin_scale = Scales(c, r.q >> 1, first_generation ? 127 : 32767);
      // A positive sum-in left shift is taken from the right shifts: it may not exceed them.
      std::int32_t sumin_shift = std::min((r.q >> 5) & 7, accu_shift + output_shift);
      if ((r.p & 0x80) != 0 && march_ != 1) sumin_shift = -sumin_shift;
      layer.sumin_left_shift = Shifts(c, sumin_shift);
      layer.enable_rounding = (r.p & 4) != 0;
      layer.round_mode = RoundMode(r.p, !SecondGeneration());
      if (march_ == 0 &&
          qxir::EffectiveRoundMode(layer.round_mode, layer.enable_rounding) == qxir::round_mode_t::ROUND) {
        FitRoundingBias(layer.output_scale, accu_shift, output_shift);
      }
    };
    if (subtract) {
      auto layer = std::make_shared<qxir::SElementwiseSub>(name, inputs, TensorList{out});
      set(*layer);
      Add(layer);
    } else {
      auto layer = std::make_shared<qxir::SElementwiseAdd>(name, inputs, TensorList{out});
      set(*layer);
      Add(layer);
    }
  } else if (subtract) {
    auto layer = std::make_shared<qxir::ElementwiseSub>(name, inputs, TensorList{out});
    layer->enable_rounding = (r.p & 4) != 0;
    layer->round_mode = RoundMode(r.p, !SecondGeneration());
    Add(layer);
  } else {
    auto layer = std::make_shared<qxir::ElementwiseAdd>(name, inputs, TensorList{out});
    layer->enable_rounding = (r.p & 4) != 0;
    layer->round_mode = RoundMode(r.p, !SecondGeneration());
    Add(layer);
  }
}

// ElementwiseMul / SELEMENTWISE_MUL. p: bits 0-1 the round mode, bit 2 enable_rounding. q: bits
// 0-3 the output shift (shift form, at most the sum of the input shifts) or scale and the scaled
// record's values.
void Builder::Multiply(const Record& r, const TensorPtr& a) {
  TensorPtr b = Second(r, a, [&](const Tensor& t) { return t.shape == a->shape; });
  const std::int32_t limit = Shift(*a) + Shift(*b);
  TensorPtr out = Feature(a->shape, std::min(limit, static_cast<std::int32_t>(r.q & 15)), ScaleFrom(r.q));
  const std::string name = Name("mul");
  if (scale_form_) {
    const std::uint32_t c = a->shape[3];
    auto layer = std::make_shared<qxir::SElementwiseMul>(name, TensorList{a, b}, TensorList{out});
    const std::int32_t accu_shift = (r.q >> 4) & 3;
    const std::int32_t output_shift = 4 + ((r.q >> 6) & 3);
    layer->output_scale = Scales(c, r.q, 127);
    layer->accu_right_shift = Shifts(c, accu_shift);
    layer->output_right_shift = Shifts(c, output_shift);
    layer->enable_rounding = (r.p & 4) != 0;
    layer->round_mode = RoundMode(r.p, !SecondGeneration());
    if (march_ == 0 &&
        qxir::EffectiveRoundMode(layer->round_mode, layer->enable_rounding) == qxir::round_mode_t::ROUND) {
      FitRoundingBias(layer->output_scale, accu_shift, output_shift);
    }
    Add(layer);
  } else {
    auto layer = std::make_shared<qxir::ElementwiseMul>(name, TensorList{a, b}, TensorList{out});
    layer->enable_rounding = (r.p & 4) != 0;
    layer->round_mode = RoundMode(r.p, !SecondGeneration());
    Add(layer);
  }
}

// Concat of two features along p % 3 + 1 (H, W or C): the second operand shares the other
// extents and the quantisation of the first.
void Builder::Concat(const Record& r, const TensorPtr& a) {
  const std::size_t axis = 1 + r.p % 3;
  TensorPtr b = Second(
      r, a,
      [&](const Tensor& t) {
        for (std::size_t i = 0; i < 4; ++i) {
          if (i != axis && t.shape[i] != a->shape[i]) return false;
        }
        return t.shift == a->shift && t.scale == a->scale;
      },
      true);
  Shape shape = a->shape;
  shape[axis] += b->shape[axis];
  TensorPtr out = FeatureLike(a, shape);
  Add(std::make_shared<qxir::ConcatLayer>(Name("concat"), TensorList{a, b}, TensorList{out}));
}

// Split into two along the first of C, H, W (from p % 3) that has two or more; the first part
// takes 1 + q % (extent - 1). A 1x1x1 feature goes through a Relu instead.
void Builder::Split(const Record& r, const TensorPtr& a) {
  constexpr std::size_t kAxes[] = {3, 1, 2};
  for (std::size_t i = 0; i < 3; ++i) {
    const std::size_t axis = kAxes[(r.p + i) % 3];
    const std::uint32_t extent = a->shape[axis];
    if (extent < 2) continue;
    Shape first = a->shape;
    Shape second = a->shape;
    first[axis] = 1 + r.q % (extent - 1);
    second[axis] = extent - first[axis];
    TensorPtr x = FeatureLike(a, first);
    TensorPtr y = FeatureLike(a, second);
    Add(std::make_shared<qxir::SplitLayer>(Name("split"), TensorList{a}, TensorList{x, y}));
    return;
  }
  Rectifier(r, a, false);
}

// Softmax over C, its output a model output. First generation: one input, output shift q & 7. Second
// generation (scale form only; in the shift form a Relu instead): the input, an exponent table and a
// reciprocal table, preserving the shape, with the division's record from q; p bits 0-2 the middle
// right shift, bits 3-4 the round mode.
void Builder::Softmax(const Record& r, const TensorPtr& a) {
  if (SecondGeneration() && !scale_form_) return Rectifier(r, a, false);
  TensorPtr out = Feature(a->shape, r.q & 7, ScaleFrom(r.q));
  const std::string name = Name("softmax");
  TensorList inputs{a};
  if (SecondGeneration()) {
    for (const char* table : {"_exp", "_reciprocal"}) {
      auto t = std::make_shared<Tensor>(name + table, Shape{1, 1, 1, kInt16TableLength}, Tensor::INT16);
      std::vector<std::int16_t> values(kInt16TableLength, 0);
      values[0] = kInt16TableKind;
      t->SetData(values.data(), values.size());
      inputs.push_back(t);
    }
  }
  auto softmax = std::make_shared<qxir::SoftmaxLayer>(name, inputs, TensorList{out});
  softmax->preserve_shape = true;
  if (SecondGeneration()) {
    const std::uint32_t c = a->shape[3];
    softmax->output_scale = Scales(c, r.q, 127);
    softmax->accu_right_shift = Shifts(c, r.q & 3);
    softmax->output_right_shift = Shifts(c, 4 + ((r.q >> 2) & 3));
    softmax->middle_right_shift = static_cast<std::int8_t>(r.p & 7);
    softmax->round_mode = RoundMode(r.p >> 3, false);
  }
  Add(softmax, false);
}

// ReduceMax over H, W or C (p % 3), keeping the value.
void Builder::ReduceMax(const Record& r, const TensorPtr& a) {
  const std::uint32_t axis = 1 + r.p % 3;
  Shape shape = a->shape;
  shape[axis] = 1;
  TensorPtr out = FeatureLike(a, shape);
  auto layer = std::make_shared<qxir::ReduceMaxLayer>(Name("reducemax"), TensorList{a}, TensorList{out});
  layer->reduce_axis = axis;
  Add(layer);
}

// NearestUpsample by (1 + p % 3, 1 + (p / 3) % 3), (2, 2) in place of (1, 1).
void Builder::NearestUpsample(const Record& r, const TensorPtr& a) {
  std::uint32_t fh = 1 + r.p % 3;
  std::uint32_t fw = 1 + (r.p / 3) % 3;
  if (fh == 1 && fw == 1) fh = fw = 2;
  TensorPtr out = FeatureLike(a, {1, a->shape[1] * fh, a->shape[2] * fw, a->shape[3]});
  auto layer = std::make_shared<qxir::NearestUpsample>(Name("upsample"), TensorList{a}, TensorList{out});
  layer->factor = {fh, fw};
  Add(layer);
}

// MEAN / SMEAN over H, W or C (p % 3); q: the scaled record's values.
void Builder::Mean(const Record& r, const TensorPtr& a) {
  const std::int32_t dim = 1 + r.p % 3;
  Shape shape = a->shape;
  shape[dim] = 1;
  TensorPtr out = FeatureLike(a, shape);
  if (scale_form_) {
    out->scale = {ScaleFrom(r.q)};
    const std::uint32_t c = shape[3];
    auto layer = std::make_shared<qxir::SMeanLayer>(Name("mean"), TensorList{a}, TensorList{out});
    layer->dim = dim;
    layer->output_scale = Scales(c, r.q, 127);
    layer->accu_right_shift = Shifts(c, r.q >> 6);
    layer->output_right_shift = Shifts(c, 4 + ((r.q >> 3) & 7));
    Add(layer);
  } else {
    auto layer = std::make_shared<qxir::MeanLayer>(Name("mean"), TensorList{a}, TensorList{out});
    layer->dim = dim;
    Add(layer);
  }
}

// CONVERT_BETWEEN_INT8_AND_UINT8: int8 tensors both, one of them read as unsigned.
void Builder::ConvertInt8Uint8(const TensorPtr& a) {
  TensorPtr out = FeatureLike(a, a->shape);
  Add(std::make_shared<qxir::ConvertBetweenInt8AndUint8Layer>(Name("convert"), TensorList{a}, TensorList{out}));
}

// The form of a convolution the later kinds build: its windows, dilation, filters, groups and
// sum-in, the rest from the record as for the plain kind.
struct Builder::ConvForm {
  Window wh;
  Window ww;
  qxir::SpatialPair dilation{1, 1};
  std::uint32_t kernels = 1;
  std::uint32_t groups = 1;
  std::int32_t weight_shift = 0;
  bool with_bias = true;
  TensorPtr sumin;
  Tensor::element_type_t out_type = Tensor::INT8;
};

// One spatial extent of a window of kernel k dilated by d (the padding half the dilated window
// when `pad`): with a dilation the window does not fit, undilated; with a kernel that still does
// not fit, the kernel the padded input takes.
Window DilatedWindow(std::uint32_t in, std::uint32_t k, std::uint32_t& d, bool pad, std::uint32_t stride) {
  for (const std::uint32_t dilation : {d, 1u}) {
    const std::uint32_t extent = (k - 1) * dilation + 1;
    const std::uint32_t p = pad && k > 1 ? extent / 2 : 0;
    if (extent <= in + 2 * p) {
      d = dilation;
      return Window{k, p, stride, (in + 2 * p - extent) / stride + 1};
    }
  }
  d = 1;
  return MakeWindow(in, k, pad ? k / 2 : 0, stride);
}

// The convolution or scaled convolution of `form`: weight values, bias and quantisation from the
// record as the plain kind takes them (q bits 3-5 the output and bias shift, bits 6-7 the bias
// magnitude; operands bit 7 rounding).
void Builder::ConvolutionOf(const Record& r, const TensorPtr& a, const ConvForm& form) {
  const std::uint32_t c = a->shape[3];
  const std::uint32_t kernels = form.kernels;
  const std::uint32_t weight_c = c / form.groups;
  const std::string name = Name("conv");
  auto weight = std::make_shared<Tensor>(name + "_w", Shape{kernels, form.wh.kernel, form.ww.kernel, weight_c});
  std::vector<std::int8_t> values(static_cast<std::size_t>(kernels) * form.wh.kernel * form.ww.kernel * weight_c);
  for (std::size_t i = 0; i < values.size(); ++i) values[i] = static_cast<std::int8_t>((i * 31 + r.q) % 15) - 7;
  weight->SetData(values.data(), values.size());
  weight->shift = {scale_form_ ? 0 : form.weight_shift};
  const std::int32_t limit = Shift(*a) + weight->shift.front();
  const std::int32_t out_shift = std::min(limit, static_cast<std::int32_t>((r.q >> 3) & 7));
  TensorPtr bias;
  if (form.with_bias) {
    bias = std::make_shared<Tensor>(name + "_b", Shape{kernels}, Tensor::INT32);
    std::vector<std::int32_t> b(kernels);
    constexpr std::int32_t kMagnitude[] = {1, 5, 129, 1000};
    for (std::uint32_t i = 0; i < kernels; ++i) {
      b[i] = (static_cast<std::int32_t>((i * 41 + r.p) % 63) - 31) * kMagnitude[r.q >> 6];
    }
    bias->SetData(b.data(), b.size());
    bias->shift = {scale_form_ ? 0 : out_shift};
  }
  TensorPtr out = Feature({1, form.wh.out, form.ww.out, kernels}, out_shift, ScaleFrom(r.q), form.out_type);
  const TensorList inputs{a, weight, bias, form.sumin};
  const qxir::SpatialPair stride{static_cast<std::int32_t>(form.wh.stride), static_cast<std::int32_t>(form.ww.stride)};
  const qxir::SpatialPair padding{static_cast<std::int32_t>(form.wh.pad), static_cast<std::int32_t>(form.ww.pad)};
  if (scale_form_) {
    auto conv = std::make_shared<qxir::SConvolutionLayer>(name, inputs, TensorList{out});
    conv->stride = stride;
    conv->padding = padding;
    conv->dilation = form.dilation;
    conv->bias_left_shift = Shifts(kernels, (r.p >> 6) & 3);
    conv->output_scale = Scales(kernels, r.q, 127);
    conv->accu_right_shift = Shifts(kernels, (r.p >> 6) & 3);
    conv->output_right_shift = Shifts(kernels, 4 + ((r.q >> 3) & 7));
    if (form.sumin != nullptr) {
      conv->sumin_scale = Scales(kernels, r.p, 127);
      conv->sumin_left_shift = Shifts(kernels, r.q & 3);
    }
    conv->enable_rounding = (r.operands & 0x80) != 0;
    Add(conv);
  } else {
    auto conv = std::make_shared<qxir::ConvolutionLayer>(name, inputs, TensorList{out}, stride, padding);
    conv->dilation = form.dilation;
    conv->enable_rounding = (r.operands & 0x80) != 0;
    Add(conv);
  }
}

// Convolution / SConvolution in groups, or dilated. p: bits 0-1 kernel {1, 3, 5, 3}, bit 2 stride
// 2, bit 3 padding of half the dilated window, bits 4-5 groups {2, 4, 8, 3} (1 when they do not
// divide the input channels), bit 6 dilation 2, bit 7 weight shift 1. q: bits 0-2 the filters
// {1, 2, 3, 4, 8, 16, 32, 64} raised to a multiple of the groups, and as for the plain kind.
void Builder::GroupedConvolution(const Record& r, const TensorPtr& a) {
  constexpr std::uint32_t kKernels[] = {1, 3, 5, 3};
  constexpr std::uint32_t kGroups[] = {2, 4, 8, 3};
  const std::uint32_t c = a->shape[3];
  ConvForm form;
  form.groups = kGroups[(r.p >> 4) & 3];
  if (c % form.groups != 0) form.groups = 1;
  form.kernels = (kChannels[r.q & 7] + form.groups - 1) / form.groups * form.groups;
  const std::uint32_t k = kKernels[r.p & 3];
  const std::uint32_t stride = (r.p & 4) != 0 ? 2 : 1;
  std::uint32_t dh = (r.p & 0x40) != 0 ? 2 : 1;
  std::uint32_t dw = dh;
  form.wh = DilatedWindow(a->shape[1], k, dh, (r.p & 8) != 0, stride);
  form.ww = DilatedWindow(a->shape[2], k, dw, (r.p & 8) != 0, stride);
  form.dilation = {static_cast<std::int32_t>(dh), static_cast<std::int32_t>(dw)};
  form.weight_shift = (r.p >> 7) & 1;
  ConvolutionOf(r, a, form);
}

// Convolution / SConvolution of stride 1 and "same" padding whose sum-in is an open tensor of the
// input's height and width (a skip connection) or a new model input (operands bit 6); its
// filters are the sum-in's channels. p: bit 0 kernel 3 (else 1), bit 1 no bias, bits 2-3 the
// weight shift, bits 6-7 the scaled record's shifts. q as for the plain kind, bits 0-1 the scaled
// sum-in left shift.
void Builder::ConvolutionSumin(const Record& r, const TensorPtr& a) {
  const std::uint32_t h = a->shape[1];
  const std::uint32_t w = a->shape[2];
  ConvForm form;
  form.sumin = Second(r, a, [&](const Tensor& t) { return t.shape[1] == h && t.shape[2] == w; });
  form.kernels = form.sumin->shape[3];
  const std::uint32_t k = (r.p & 1) != 0 ? 3 : 1;
  form.wh = MakeWindow(h, k, k / 2, 1);
  form.ww = MakeWindow(w, k, k / 2, 1);
  if (form.wh.out != h || form.ww.out != w) {
    form.wh = MakeWindow(h, 1, 0, 1);
    form.ww = MakeWindow(w, 1, 0, 1);
  }
  form.with_bias = (r.p & 2) == 0;
  form.weight_shift = (r.p >> 2) & 3;
  // A flat vector (up to 96 Ki channels) summed into one as long would take billions of weights:
  // past 16 Mi the filters are grouped by the channel count the input and the sum-in share, then
  // the kernel is 1 x 1, and last the sum-in goes and 8 filters remain.
  constexpr std::uint64_t kMaxWeights = std::uint64_t{1} << 24;
  const std::uint32_t c = a->shape[3];
  const auto weights = [&] {
    return static_cast<std::uint64_t>(form.kernels) * form.wh.kernel * form.ww.kernel * (c / form.groups);
  };
  if (weights() > kMaxWeights) form.groups = std::gcd(c, form.kernels);
  if (weights() > kMaxWeights) {
    form.wh = MakeWindow(h, 1, 0, 1);
    form.ww = MakeWindow(w, 1, 0, 1);
  }
  if (weights() > kMaxWeights) {
    form.sumin = nullptr;
    form.kernels = 8;
    form.groups = 1;
  }
  ConvolutionOf(r, a, form);
}

// Convolution / SConvolution writing int16 or, with p bit 4, int32 values, which later kinds read as
// they read any feature. p: bits 0-1 kernel {1, 3, 5, 3}, bit 2 stride 2, bit 3 padding of half
// the kernel, bit 5 no bias, bits 6-7 the weight shift. q as for the plain kind.
void Builder::WideConvolution(const Record& r, const TensorPtr& a) {
  constexpr std::uint32_t kKernels[] = {1, 3, 5, 3};
  const std::uint32_t k = kKernels[r.p & 3];
  const std::uint32_t stride = (r.p & 4) != 0 ? 2 : 1;
  ConvForm form;
  form.kernels = kChannels[r.q & 7];
  form.wh = MakeWindow(a->shape[1], k, (r.p & 8) != 0 ? k / 2 : 0, stride);
  form.ww = MakeWindow(a->shape[2], k, (r.p & 8) != 0 ? k / 2 : 0, stride);
  form.with_bias = (r.p & 0x20) == 0;
  form.weight_shift = (r.p >> 6) & 3;
  form.out_type = (r.p & 0x10) != 0 ? Tensor::INT32 : Tensor::INT16;
  ConvolutionOf(r, a, form);
}

// Deconvolution / SDeconvolution. p: bits 0-1 kernel {2, 3, 4, 1}, bit 2 stride 1 (else 2), bit 3
// padding 1 (below the kernel), bit 4 depthwise, bit 5 no bias, bits 6-7 the weight shift (shift
// form) or the record's bias left and accumulator right shifts. q as for the convolution (bits
// 0-2 the filters unless depthwise). operands bit 7: rounding.
void Builder::Deconvolution(const Record& r, const TensorPtr& a) {
  constexpr std::uint32_t kKernels[] = {2, 3, 4, 1};
  const std::uint32_t c = a->shape[3];
  const std::uint32_t k = kKernels[r.p & 3];
  const std::uint32_t stride = (r.p & 4) != 0 ? 1 : 2;
  const auto extent = [&](std::uint32_t in, std::uint32_t pad) { return (in - 1) * stride + k - 2 * pad; };
  const auto pad_of = [&](std::uint32_t in) -> std::uint32_t {
    return (r.p & 8) != 0 && k > 1 && (in - 1) * stride + k > 2 ? 1 : 0;
  };
  const std::uint32_t pad_h = pad_of(a->shape[1]);
  const std::uint32_t pad_w = pad_of(a->shape[2]);
  const bool depthwise = (r.p & 0x10) != 0;
  const std::uint32_t filters = depthwise ? c : kChannels[r.q & 7];
  const std::uint32_t groups = depthwise ? c : 1;
  const std::string name = Name("deconv");
  auto weight = std::make_shared<Tensor>(name + "_w", Shape{c, k, k, filters / groups});
  std::vector<std::int8_t> values(static_cast<std::size_t>(c) * k * k * (filters / groups));
  for (std::size_t i = 0; i < values.size(); ++i) values[i] = static_cast<std::int8_t>((i * 23 + r.q) % 15) - 7;
  weight->SetData(values.data(), values.size());
  weight->shift = {scale_form_ ? 0 : (r.p >> 6) & 3};
  const std::int32_t limit = Shift(*a) + weight->shift.front();
  const std::int32_t out_shift = std::min(limit, static_cast<std::int32_t>((r.q >> 3) & 7));
  TensorPtr bias;
  if ((r.p & 0x20) == 0) {
    bias = std::make_shared<Tensor>(name + "_b", Shape{filters}, Tensor::INT32);
    std::vector<std::int32_t> b(filters);
    constexpr std::int32_t kMagnitude[] = {1, 5, 129, 1000};
    for (std::uint32_t i = 0; i < filters; ++i) {
      b[i] = (static_cast<std::int32_t>((i * 37 + r.p) % 63) - 31) * kMagnitude[r.q >> 6];
    }
    bias->SetData(b.data(), b.size());
    bias->shift = {scale_form_ ? 0 : out_shift};
  }
  TensorPtr out =
      Feature({1, extent(a->shape[1], pad_h), extent(a->shape[2], pad_w), filters}, out_shift, ScaleFrom(r.q));
  const TensorList inputs{a, weight, bias, nullptr};
  const qxir::SpatialPair strides{static_cast<std::int32_t>(stride), static_cast<std::int32_t>(stride)};
  const qxir::SpatialPair padding{static_cast<std::int32_t>(pad_h), static_cast<std::int32_t>(pad_w)};
  if (scale_form_) {
    auto deconv = std::make_shared<qxir::SDeconvolutionLayer>(name, inputs, TensorList{out});
    deconv->stride = strides;
    deconv->padding = padding;
    deconv->dilation = {1, 1};
    deconv->bias_left_shift = Shifts(filters, (r.p >> 6) & 3);
    deconv->output_scale = Scales(filters, r.q, 127);
    deconv->accu_right_shift = Shifts(filters, (r.p >> 6) & 3);
    deconv->output_right_shift = Shifts(filters, 4 + ((r.q >> 3) & 7));
    deconv->enable_rounding = (r.operands & 0x80) != 0;
    Add(deconv);
  } else {
    auto deconv = std::make_shared<qxir::DeconvolutionLayer>(name, inputs, TensorList{out}, strides, padding,
                                                             qxir::SpatialPair{0, 0});
    deconv->enable_rounding = (r.operands & 0x80) != 0;
    Add(deconv);
  }
}

// An addition, subtraction, multiplication, maximum or minimum (operands bits 3-4, the minimum
// when also q bit 0) whose second operand is a constant of the first one's shape, of one value
// per channel (1 x 1 x 1 x C, operands bit 5) or of one per pixel (H x W x 1, bit 6 without bit 5);
// with operands bit 7, a new model input of that shape instead. p and q as for the kind it is.
void Builder::ConstantOperand(const Record& r, const TensorPtr& a) {
  constant_shape_ = a->shape;
  if ((r.operands & 0x20) != 0) {
    constant_shape_ = {1, 1, 1, a->shape[3]};
  } else if ((r.operands & 0x40) != 0) {
    constant_shape_ = {1, a->shape[1], a->shape[2], 1};
  }
  constant_input_ = (r.operands & 0x80) != 0;
  switch ((r.operands >> 3) & 3) {
    case 0:
      AddOrSubtract(r, a, false);
      break;
    case 1:
      AddOrSubtract(r, a, true);
      break;
    case 2:
      Multiply(r, a);
      break;
    default:
      MaxMin(Record{r.kind, r.operands, static_cast<std::uint8_t>(r.q & 1), r.q}, a);
      break;
  }
  constant_shape_.clear();
}

// ELEMENTWISE_MAX (p bit 0 clear) or ELEMENTWISE_MIN of two features of one shape and one
// quantisation.
void Builder::MaxMin(const Record& r, const TensorPtr& a) {
  TensorPtr b = Second(
      r, a, [&](const Tensor& t) { return t.shape == a->shape && t.shift == a->shift && t.scale == a->scale; }, true);
  TensorPtr out = FeatureLike(a, a->shape);
  if ((r.p & 1) == 0) {
    Add(std::make_shared<qxir::ElementwiseMax>(Name("max"), TensorList{a, b}, TensorList{out}));
  } else {
    Add(std::make_shared<qxir::ElementwiseMin>(Name("min"), TensorList{a, b}, TensorList{out}));
  }
}

// Concat of three features along p % 3 + 1 (H, W or C): the second operand as for the two-input
// concatenation, the third chosen by q as the operands byte chooses the second.
void Builder::ConcatThree(const Record& r, const TensorPtr& a) {
  const std::size_t axis = 1 + r.p % 3;
  const auto fits = [&](const Tensor& t) {
    for (std::size_t i = 0; i < 4; ++i) {
      if (i != axis && t.shape[i] != a->shape[i]) return false;
    }
    return t.shift == a->shift && t.scale == a->scale;
  };
  TensorPtr b = Second(r, a, fits, true);
  TensorPtr c = Second(Record{r.kind, r.q, r.p, r.q}, a, fits, true);
  Shape shape = a->shape;
  shape[axis] += b->shape[axis] + c->shape[axis];
  TensorPtr out = FeatureLike(a, shape);
  Add(std::make_shared<qxir::ConcatLayer>(Name("concat"), TensorList{a, b, c}, TensorList{out}));
}

// Slice along the first of C, H, W (from p % 3) that has two or more: from q % extent, step 2 with
// p bit 2, to an end q >> 4 further on (at least one past the beginning, at most the extent). A
// 1x1x1 feature goes through a Relu instead.
void Builder::Slice(const Record& r, const TensorPtr& a) {
  constexpr std::size_t kAxes[] = {3, 1, 2};
  for (std::size_t i = 0; i < 3; ++i) {
    const std::size_t axis = kAxes[(r.p + i) % 3];
    const std::uint32_t extent = a->shape[axis];
    if (extent < 2) continue;
    const std::uint32_t step = (r.p & 4) != 0 ? 2 : 1;
    const std::uint32_t begin = r.q % extent;
    const std::uint32_t end = begin + 1 + (r.q >> 4) % (extent - begin);
    Shape shape = a->shape;
    shape[axis] = (end - begin + step - 1) / step;
    TensorPtr out = FeatureLike(a, shape);
    auto layer = std::make_shared<qxir::SliceLayer>(Name("slice"), TensorList{a}, TensorList{out});
    layer->begin = {0, 0, 0, 0};
    layer->end = a->shape;
    layer->step = {1, 1, 1, 1};
    layer->begin[axis] = begin;
    layer->end[axis] = end;
    layer->step[axis] = step;
    Add(layer);
    return;
  }
  Rectifier(r, a, false);
}

// PAD of H and W: p bits 0-1 and 2-3 before and after along H, bits 4-5 and 6-7 along W (one after
// along H when all are 0); with operands bit 7, also 1 + (operands >> 3) % 4 channels after. q bit
// 7: the border repeated, else the constant (q & 127) - 64.
void Builder::Pad(const Record& r, const TensorPtr& a) {
  auto layer = std::make_shared<qxir::PadLayer>(Name("pad"), TensorList{a}, TensorList{});
  layer->pad_before = {0, static_cast<std::uint32_t>(r.p & 3), static_cast<std::uint32_t>((r.p >> 4) & 3), 0};
  layer->pad_after = {0, static_cast<std::uint32_t>((r.p >> 2) & 3), static_cast<std::uint32_t>(r.p >> 6), 0};
  if (r.p == 0) layer->pad_after[1] = 1;
  if ((r.operands & 0x80) != 0) layer->pad_after[3] = 1 + ((r.operands >> 3) & 3);
  if ((r.q & 0x80) != 0) {
    layer->mode = qxir::PadLayer::EDGE;
  } else {
    layer->constant_value = static_cast<std::int32_t>(r.q & 127) - 64;
  }
  Shape shape = a->shape;
  for (std::size_t i = 0; i < 4; ++i) shape[i] += layer->pad_before[i] + layer->pad_after[i];
  layer->output_tensors = {FeatureLike(a, shape)};
  Add(layer);
}

// Transpose exchanging H and W, W and C or H and C (p % 3).
void Builder::Transpose(const Record& r, const TensorPtr& a) {
  static const std::vector<std::uint32_t> kPerms[] = {{0, 2, 1, 3}, {0, 1, 3, 2}, {0, 3, 2, 1}};
  const std::vector<std::uint32_t>& perm = kPerms[r.p % 3];
  Shape shape(4);
  for (std::size_t i = 0; i < 4; ++i) shape[i] = a->shape[perm[i]];
  TensorPtr out = FeatureLike(a, shape);
  auto layer = std::make_shared<qxir::TransposeLayer>(Name("transpose"), TensorList{a}, TensorList{out});
  layer->perm = perm;
  Add(layer);
}

// The reshape that reinterprets the elements in their order as [1, 1, 1, H * W * C] (p % 3 == 0,
// a flattening), [1, H * W, 1, C] (1) or [1, 1, H * W, C] (2).
void Builder::Reshape(const Record& r, const TensorPtr& a) {
  const std::uint32_t hw = a->shape[1] * a->shape[2];
  const std::uint32_t c = a->shape[3];
  const Shape shapes[] = {{1, 1, 1, hw * c}, {1, hw, 1, c}, {1, 1, hw, c}};
  const Shape& shape = shapes[r.p % 3];
  TensorPtr out = FeatureLike(a, shape);
  auto layer = std::make_shared<qxir::ReshapeLayer>(Name("reshape"), TensorList{a}, TensorList{out});
  layer->mode = 3;
  layer->output_shape = shape;
  Add(layer);
}

// A fully connected layer: the matrix product of the feature's rows of C values and a constant
// of [1, 1, C, filters], filters {1, 2, 3, 4, 8, 16, 32, 64}[q & 7], its values and shift from p
// (bits 6-7 the shift), the output shift from q bits 3-5. In the scale form the whole-input
// convolution instead.
void Builder::FullyConnected(const Record& r, const TensorPtr& a) {
  if (scale_form_) return Convolution(Record{r.kind, r.operands, static_cast<std::uint8_t>(r.p | 3), r.q}, a);
  const std::uint32_t c = a->shape[3];
  const std::uint32_t n = kChannels[r.q & 7];
  const std::string name = Name("fc");
  // The constant takes the feature's type, int8 beside an int32 feature (its values below are
  // written as 8-bit ones there).
  auto b = std::make_shared<Tensor>(name + "_literal", Shape{1, 1, c, n},
                                    a->element_type == Tensor::INT32 ? Tensor::INT8 : a->element_type);
  const std::size_t count = static_cast<std::size_t>(c) * n;
  if (a->element_type == Tensor::INT16) {
    std::vector<std::int16_t> values(count);
    for (std::size_t i = 0; i < count; ++i) values[i] = static_cast<std::int16_t>((i * 37 + r.p) % 15) - 7;
    b->SetData(values.data(), values.size());
  } else {
    std::vector<std::int8_t> values(count);
    for (std::size_t i = 0; i < count; ++i) values[i] = static_cast<std::int8_t>((i * 37 + r.p) % 15) - 7;
    b->SetData(values.data(), values.size());
  }
  b->shift = {(r.p >> 6) & 3};
  const std::int32_t limit = Shift(*a) + b->shift.front();
  TensorPtr out = Feature({1, a->shape[1], a->shape[2], n}, std::min(limit, static_cast<std::int32_t>((r.q >> 3) & 7)),
                          ScaleFrom(r.q));
  auto layer = std::make_shared<qxir::GemmLayer>(name, TensorList{a, b}, TensorList{out});
  layer->alpha_ = 1;
  layer->beta_ = 0;
  Add(layer);
}

// NearestUpsample by 2 x 2, then its join along C with the second operand of the upsampled
// height and width and its quantisation (operands as for the concatenation: a new model input
// with bit 6).
void Builder::UpsampleConcat(const Record& r, const TensorPtr& a) {
  NearestUpsample(Record{r.kind, r.operands, 0, r.q}, a);
  const TensorPtr u = open_.back();
  TensorPtr b = Second(
      r, u,
      [&](const Tensor& t) {
        return &t != u.get() && t.shape[1] == u->shape[1] && t.shape[2] == u->shape[2] && t.shift == u->shift &&
               t.scale == u->scale && t.element_type == u->element_type;
      },
      true);
  Shape shape = u->shape;
  shape[3] += b->shape[3];
  TensorPtr out = FeatureLike(u, shape);
  Add(std::make_shared<qxir::ConcatLayer>(Name("concat"), TensorList{u, b}, TensorList{out}));
}

// A depthwise 3 x 3 convolution of stride 1 and padding 1, and the addition of its input to its
// output (a residual connection); p and q as for the convolution, then the addition.
void Builder::DepthwiseResidual(const Record& r, const TensorPtr& a) {
  ConvForm form;
  form.groups = a->shape[3];
  form.kernels = a->shape[3];
  form.wh = MakeWindow(a->shape[1], 3, 1, 1);
  form.ww = MakeWindow(a->shape[2], 3, 1, 1);
  form.weight_shift = (r.p >> 6) & 1;
  form.out_type = a->element_type == Tensor::INT16 ? Tensor::INT16 : Tensor::INT8;
  ConvolutionOf(r, a, form);
  const TensorPtr d = open_.back();
  forced_second_ = a;
  AddOrSubtract(r, d, false);
  forced_second_ = nullptr;
}

// A ReLU (p bit 0 clear) or a convolution whose output is a model output that later layers read.
void Builder::OutputReadOn(const Record& r, const TensorPtr& a) {
  if ((r.p & 1) == 0) {
    Rectifier(r, a, false);
  } else {
    Convolution(r, a);
  }
  open_.back()->is_model_output = true;
}

void Builder::Build(CompileRoadKind kind, const Record& r) {
  const TensorPtr a = First(r);
  switch (kind) {
    case CompileRoadKind::kConvolution:
      return Convolution(r, a);
    case CompileRoadKind::kMaxPooling:
      return Pooling(r, a, true);
    case CompileRoadKind::kAveragePooling:
      return Pooling(r, a, false);
    case CompileRoadKind::kGlobalPooling:
      return GlobalPooling(r, a);
    case CompileRoadKind::kRelu:
      return Rectifier(r, a, false);
    case CompileRoadKind::kReluX:
      return Rectifier(r, a, true);
    case CompileRoadKind::kAdd:
      return AddOrSubtract(r, a, false);
    case CompileRoadKind::kSubtract:
      return AddOrSubtract(r, a, true);
    case CompileRoadKind::kMultiply:
      return Multiply(r, a);
    case CompileRoadKind::kConcat:
      return Concat(r, a);
    case CompileRoadKind::kSplit:
      return Split(r, a);
    case CompileRoadKind::kSoftmax:
      return Softmax(r, a);
    case CompileRoadKind::kReduceMax:
      return ReduceMax(r, a);
    case CompileRoadKind::kNearestUpsample:
      return NearestUpsample(r, a);
    case CompileRoadKind::kMean:
      return Mean(r, a);
    case CompileRoadKind::kConvertInt8Uint8:
      // The first generation has no conversion between int8 and uint8: a Relu takes its place.
      if (!SecondGeneration() || a->element_type != Tensor::INT8) return Rectifier(r, a, false);
      return ConvertInt8Uint8(a);
    case CompileRoadKind::kGroupedConvolution:
      return GroupedConvolution(r, a);
    case CompileRoadKind::kConvolutionSumin:
      return ConvolutionSumin(r, a);
    case CompileRoadKind::kWideConvolution:
      return WideConvolution(r, a);
    case CompileRoadKind::kDeconvolution:
      return Deconvolution(r, a);
    case CompileRoadKind::kConstantOperand:
      return ConstantOperand(r, a);
    case CompileRoadKind::kMaxMin:
      return MaxMin(r, a);
    case CompileRoadKind::kConcatThree:
      return ConcatThree(r, a);
    case CompileRoadKind::kSlice:
      return Slice(r, a);
    case CompileRoadKind::kPad:
      return Pad(r, a);
    case CompileRoadKind::kTranspose:
      return Transpose(r, a);
    case CompileRoadKind::kReshape:
      return Reshape(r, a);
    case CompileRoadKind::kFullyConnected:
      return FullyConnected(r, a);
    case CompileRoadKind::kUpsampleConcat:
      return UpsampleConcat(r, a);
    case CompileRoadKind::kDepthwiseResidual:
      return DepthwiseResidual(r, a);
    case CompileRoadKind::kOutputReadOn:
      return OutputReadOn(r, a);
    case CompileRoadKind::kCount:
      break;
  }
}

}  // namespace

CompileRoadModel BuildCompileRoadModel(const std::uint8_t* data, std::size_t size) {
  const auto at = [&](std::size_t i) -> std::uint8_t { return i < size ? data[i] : 0; };
  const std::size_t march = at(0) % 5;
  const bool scale_form = (at(1) & 1) != 0;
  const bool quanti_input = (at(1) & 2) != 0;
  const std::size_t kinds = (at(1) & 0x80) == 0   ? kCompileRoadFirstKindCount
                            : (at(4) & 0x80) == 0 ? kCompileRoadWiderKindCount
                                                  : kCompileRoadKindCount;
  const std::size_t header = (at(1) & 0x80) != 0 ? kCompileRoadWiderHeaderBytes : kCompileRoadHeaderBytes;
  Builder builder(march, scale_form);

  const bool wider = (at(1) & 0x80) != 0;
  Shape shape{1, 1u + (at(2) & 15), 1u + (at(2) >> 4), kChannels[at(3) & 7]};
  if (wider) {
    // Larger maps and channel counts that are no power of two, within 96 Ki elements.
    constexpr std::uint32_t kWiderChannels[] = {0, 5, 17, 24, 40, 96, 136, 256};
    if (const std::uint32_t c = kWiderChannels[(at(4) >> 2) & 7]; c != 0) shape[3] = c;
    std::uint32_t factor = 1 + (at(4) & 3);
    while (factor > 1 && shape[1] * shape[2] * factor * factor * shape[3] > 96 * 1024) --factor;
    shape[1] *= factor;
    shape[2] *= factor;
  }
  constexpr Tensor::element_type_t kInputTypes[] = {Tensor::INT8, Tensor::INT8, Tensor::UINT8, Tensor::INT16};
  const Tensor::element_type_t type = wider ? kInputTypes[(at(1) >> 5) & 3] : Tensor::INT8;
  TensorPtr input = builder.Feature(shape, (at(1) >> 2) & 7, Builder::ScaleFrom(at(3) >> 3), type);
  if (!quanti_input) {
    builder.AddModelInput(input);
  } else {
    TensorPtr quantised = builder.FeatureLike(input, shape);
    builder.Add(std::make_shared<qxir::QuantiInputLayer>("quanti_input", TensorList{input}, TensorList{quantised}));
  }

  const std::size_t body = size > header ? size - header : 0;
  const std::size_t records =
      std::clamp<std::size_t>((body + kCompileRoadRecordBytes - 1) / kCompileRoadRecordBytes, 1, kCompileRoadMaxLayers);
  for (std::size_t i = 0; i < records; ++i) {
    const std::size_t base = header + i * kCompileRoadRecordBytes;
    const Record r{at(base), at(base + 1), at(base + 2), at(base + 3)};
    builder.Build(static_cast<CompileRoadKind>(r.kind % kinds), r);
  }
  return {kMarches[march], builder.Finish()};
}

}  // namespace qxdk::fuzz
