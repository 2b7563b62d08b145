// The model builder of the compile-road fuzz target; the byte layout and the rules it keeps are
// in compile_road_model.h.
#include "fuzz/compile_road_model.h"

#include <algorithm>
#include <cstdint>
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
  TensorPtr Feature(const Shape& shape, std::int32_t shift, float scale) {
    auto t = std::make_shared<Tensor>("t" + std::to_string(tensor_count_++), shape, Tensor::INT8);
    if (scale_form_) {
      t->shift = {0};
      t->scale = {scale};
    } else {
      t->shift = {shift};
    }
    return t;
  }
  // A new feature quantised like `like`.
  TensorPtr FeatureLike(const TensorPtr& like, const Shape& shape) {
    return Feature(shape, Shift(*like), Scale(*like));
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
    if ((r.operands & 0x40) != 0) {
      TensorPtr b = FeatureLike(a, a->shape);
      if (!same_quantisation && scale_form_) b->scale = {ScaleFrom(r.q >> 3)};
      if (!same_quantisation && !scale_form_) b->shift = {static_cast<std::int32_t>(r.q >> 5)};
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

  std::size_t march_;
  bool scale_form_;
  std::size_t tensor_count_ = 0;
  TensorList open_;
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
      if (!SecondGeneration()) return Rectifier(r, a, false);
      return ConvertInt8Uint8(a);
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
  Builder builder(march, scale_form);

  const Shape shape{1, 1u + (at(2) & 15), 1u + (at(2) >> 4), kChannels[at(3) & 7]};
  TensorPtr input = builder.Feature(shape, (at(1) >> 2) & 7, Builder::ScaleFrom(at(3) >> 3));
  if (!quanti_input) {
    builder.AddModelInput(input);
  } else {
    TensorPtr quantised = builder.FeatureLike(input, shape);
    builder.Add(std::make_shared<qxir::QuantiInputLayer>("quanti_input", TensorList{input}, TensorList{quantised}));
  }

  const std::size_t body = size > kCompileRoadHeaderBytes ? size - kCompileRoadHeaderBytes : 0;
  const std::size_t records =
      std::clamp<std::size_t>((body + kCompileRoadRecordBytes - 1) / kCompileRoadRecordBytes, 1, kCompileRoadMaxLayers);
  for (std::size_t i = 0; i < records; ++i) {
    const std::size_t base = kCompileRoadHeaderBytes + i * kCompileRoadRecordBytes;
    const Record r{at(base), at(base + 1), at(base + 2), at(base + 3)};
    builder.Build(static_cast<CompileRoadKind>(r.kind % kCompileRoadKindCount), r);
  }
  return {kMarches[march], builder.Finish()};
}

}  // namespace qxdk::fuzz
