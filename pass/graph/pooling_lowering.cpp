// The pooling rewrites of the lowering passes: the four pooling callbacks' bodies and the peeling
// of padding-only outputs, the average multiplier, the one-wide max pooling rewrite, the stencil
// search and the realisation of a chosen stencil chain.
#include "pass/graph/pooling_lowering.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <future>
#include <memory>
#include <numeric>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "common/report.h"
#include "inst/movement_insts.h"
#include "inst/roi_insts.h"
#include "inst/shape_insts.h"
#include "inst/view_insts.h"
#include "inst/window_records.h"
#include "march/interface/support_rules.h"
#include "pass/graph/lowering_services.h"
#include "pass/graph/pooling_callbacks.h"
#include "pass/graph/pooling_native.h"
#include "pass/graph/pooling_transform.h"

namespace qxdk::pass {

namespace {

using InstList = std::vector<std::shared_ptr<Inst>>;
using Stencils = std::vector<WindowParams>;

enum : int32_t { kMaxPooling = 0 };
constexpr int32_t kMaxPoolingPadValue = -128;

PoolingInst& AsPooling(Inst& inst) {
  auto* pooling = dynamic_cast<PoolingInst*>(&inst);
  if (pooling == nullptr) FailNotPoolingInst();
  return *pooling;
}

bool IsSecondGeneration(uint32_t march) { return march == kMarchV31 || march == kMarchV3E || march == kMarchV3S; }
bool IsFirstGeneration(uint32_t march) { return march == kMarchQ7 || march == kMarchQ7A; }

const T4<uint32_t>& Dims(const Tensor& tensor) {
  if (tensor.GetParentOrSelf()->attributes->real_dim_mapper.empty()) FailRealDimNotSetInLoweringPasses();
  return tensor.GetRealDim();
}

WindowParams StencilOf(const PoolingInst& pooling) {
  Dims(*pooling.inputs.at(0));
  Dims(*pooling.outputs.at(0));
  WindowParams w;
  pooling.GetWindowParams(w);
  return w;
}

// A new root copy of `source` with its own attributes, a new name and extent, and no model role.
std::shared_ptr<Tensor> DetachedClone(Tensor& source, std::string name, const T4<uint32_t>& dims) {
  std::shared_ptr<Tensor> copy = source.Clone();
  copy->DetachFromParent();
  copy->name = std::move(name);
  copy->SetRealDim(dims);
  copy->ResetFeatureType();
  // Only model inputs come from the resizer or the pyramid.
  copy->SetInputSource(kInputFromDdr);
  return copy;
}

uint32_t Unsigned(int64_t value) {
  QXDK_CHECK(value >= 0 && value <= UINT32_MAX, "invalid pooling size ", value);
  return static_cast<uint32_t>(value);
}

void LinkToOrigin(const InstList& made, Inst& source) {
  Inst* origin = OriginOf(source);
  for (const auto& inst : made) {
    if (inst.get() != &source && inst->original_inst == nullptr) inst->SetOriginalInst(origin);
  }
}

int32_t SmallestResizeType(const MarchConfig& march) {
  QXDK_CHECK(!march.roi_resize_values.empty(), "the march has no resize intermediate result type");
  return *march.roi_resize_values.begin();
}

[[noreturn]] void FailAssertionText(const char* text, int line) { FailAssertion(text, QXDK_SOURCE_ID, line); }

// The internal errors that the search and the realisation share.
[[noreturn]] void FailUpscaleRatio() { QXDK_INTERNAL_ERROR("Upscaling ration is not integral number."); }
[[noreturn]] void FailUpscaledSize() {
  QXDK_INTERNAL_ERROR("Size after upscale should be greater than original size.");
}
[[noreturn]] void FailPostCropSize() {
  QXDK_INTERNAL_ERROR("Size after PostCrop should be greater than original size.");
}
[[noreturn]] void FailUnsupportedUnitKernel() { QXDK_INTERNAL_ERROR(); }

// The pooling's output rows (or columns) computed from padding `p` alone.
int64_t PaddingOnlyOutputs(int64_t p, int64_t k, int64_t s) {
  QXDK_CHECK(s > 0, "pooling stride of 0");
  return p < k ? 0 : (p - k) / s + 1;
}

struct Ratios {
  int32_t h;
  int32_t w;
};

// The stride ratio of `b` over `a`, which must be integral.
Ratios StrideRatios(const WindowParams& a, const WindowParams& b) {
  QXDK_CHECK(a.stride_h > 0 && a.stride_w > 0, "pooling stride of 0");
  const Ratios r{b.stride_h / a.stride_h, b.stride_w / a.stride_w};
  if (b.stride_h != r.h * a.stride_h || b.stride_w != r.w * a.stride_w) FailUpscaleRatio();
  return r;
}

}  // namespace

void FailRealDimNotSetInLoweringPasses() { QXDK_INTERNAL_ERROR("should SetRealDimVectorAndMapper first"); }

// ---- Padding-only outputs ----

void PeelPoolingPaddingOutputs(PassManager& pm) {
  const InstList old = pm.insts_;
  InstList result;
  result.reserve(old.size());
  for (size_t index = 0; index < old.size(); ++index) {
    const std::shared_ptr<Inst>& inst = old[index];
    if (inst->GetType() != POOLING || inst->IsInt16PoolingMode()) {
      result.push_back(inst);
      continue;
    }
    PoolingInst& pooling = AsPooling(*inst);
    const WindowParams s = StencilOf(pooling);
    const int64_t top = PaddingOnlyOutputs(s.pad_top, s.kernel_h, s.stride_h);
    const int64_t bottom = PaddingOnlyOutputs(s.pad_bottom, s.kernel_h, s.stride_h);
    const int64_t left = PaddingOnlyOutputs(s.pad_left, s.kernel_w, s.stride_w);
    const int64_t right = PaddingOnlyOutputs(s.pad_right, s.kernel_w, s.stride_w);
    if (top == 0 && bottom == 0 && left == 0 && right == 0) {
      result.push_back(inst);
      continue;
    }
    if (pooling.IsGlobalPooling()) QXDK_INTERNAL_ERROR("invalid global average pooling.");
    if (top > 0) {
      if (pooling.padding[0] < top * s.stride_h) QXDK_INTERNAL_ERROR("invliad top padding of pooling.");
      pooling.padding[0] -= static_cast<int32_t>(top * s.stride_h);
    }
    if (left > 0) {
      if (pooling.padding[1] < left * s.stride_w) QXDK_INTERNAL_ERROR("invliad top padding of pooling.");
      pooling.padding[1] -= static_cast<int32_t>(left * s.stride_w);
    }
    const std::shared_ptr<Tensor> o = pooling.outputs.at(0);
    const T4<uint32_t> former = Dims(*o);
    // The clone keeps the output's role, attributes and name; the pooling's own output shrinks.
    std::shared_ptr<Tensor> t = o->Clone();
    t->DetachFromParent();
    t->name = o->name;
    o->SetRealDim({former.n, Unsigned(former.h - top - bottom), Unsigned(former.w - left - right), former.c});
    o->name += "_before_pad";
    result.push_back(inst);
    auto pad = MakeConstantPad("pad_" + o->name, o, t, pooling.pooling_mode_ == kMaxPooling ? kMaxPoolingPadValue : 0,
                               {0, top, left, 0}, {0, bottom, right, 0});
    pad->SetOriginalInst(OriginOf(pooling));
    result.push_back(pad);
    for (size_t later = index; later < old.size(); ++later) old[later]->ReplaceInput(o.get(), t);
    o->ResetFeatureType();
    ++pm.num_changes_;
  }
  pm.insts_ = std::move(result);
}

// ---- Padding the pooling unit cannot take ----

InstList LegalizePoolingPadding(PassManager& pm, const std::shared_ptr<Inst>& inst) {
  PoolingInst& pooling = AsPooling(*inst);
  const std::shared_ptr<Tensor> in = pooling.inputs.at(0);
  const T4<uint32_t> id = Dims(*in);
  const T4<uint32_t> od = Dims(*pooling.outputs.at(0));
  const int64_t top = pooling.padding[0];
  const int64_t left = pooling.padding[1];
  const int64_t bottom = int64_t{pooling.kernel[0]} + (int64_t{od.h} - 1) * pooling.stride[0] - int64_t{id.h} - top;
  const int64_t right = int64_t{pooling.kernel[1]} + (int64_t{od.w} - 1) * pooling.stride[1] - int64_t{id.w} - left;
  if (top <= 1 && left <= 1 && bottom <= 1 && right <= 1) return {inst};
  const int64_t bottom_plus = std::max<int64_t>(bottom, 0);
  const int64_t right_plus = std::max<int64_t>(right, 0);
  const int64_t m = std::min<int64_t>(left, 1);

  std::array<int64_t, 4> before{};
  std::array<int64_t, 4> after{};
  int64_t new_top = top;
  const uint32_t march = pm.march_config_->march;
  if (IsFirstGeneration(march)) {
    if (pooling.pooling_mode_ != kMaxPooling) return {inst};
    before = {0, top, left - m, 0};
    after = {0, bottom_plus, m >= right_plus ? 0 : right_plus - m, 0};
    new_top = 0;
  } else if (IsSecondGeneration(march)) {
    before = {0, top > 1 ? top - 1 : 0, left - m, 0};
    after = {0, std::max<int64_t>(bottom_plus, 1) - 1, std::max<int64_t>(right_plus, 1) - 1, 0};
    if (top > 1) new_top = 1;
  } else {
    QXDK_NOT_IMPLEMENTED(
        "For different target, the supported hardware pooling paddings(l/r/t/b) are different, should add target "
        "dependent code here.");
  }

  const T4<uint32_t> padded{id.n, Unsigned(id.h + before[1] + after[1]), Unsigned(id.w + before[2] + after[2]), id.c};
  std::shared_ptr<Tensor> p = DetachedClone(*in, "padded_" + in->name, padded);
  auto pad = MakeConstantPad("pad_" + in->name, in, p, 0, before, after);
  if (pooling.pooling_mode_ == kMaxPooling) {
    if (pooling.pooling_option_a_ != 0) {
      pad->pad_mode_ = 1;
    } else {
      pad->pad_value_ = kMaxPoolingPadValue;
    }
  }
  pad->SetOriginalInst(OriginOf(pooling));
  pooling.ReplaceInput(in.get(), p);
  pooling.padding = {static_cast<int32_t>(new_top), static_cast<int32_t>(m)};
  ++pm.num_changes_;
  return {pad, inst};
}

// ---- Average multiplier ----

std::pair<float, float> ComputeAvgPoolingMultiplier(const std::shared_ptr<Inst>& inst, int32_t& shift,
                                                    uint32_t& multiplier) {
  PoolingInst& pooling = AsPooling(*inst);
  const uint32_t kh = pooling.kernel[0];
  const uint32_t kw = pooling.kernel[1];
  const float r = 1.0f / static_cast<float>(kh * kw);
  shift = static_cast<int32_t>(pooling.avg_shift_);
  auto scaled = [r](int32_t bits) { return std::ldexp(1.0f, bits) * r; };
  uint32_t q = static_cast<uint32_t>(scaled(shift));
  multiplier = q;
  if (q <= 127) return {scaled(shift), r};
  int32_t k = 1;
  while ((q >> k) > 127) ++k;
  const int32_t n = shift - k;
  const bool loses_bits = (q & ((1u << k) - 1)) != 0;
  if (loses_bits || static_cast<uint32_t>(n) <= 1) {
    RefuseByRule(SupportRuleId::kFirstGenerationPoolingAverageMultiplier, "Layer: ", inst->name, ", pooling kernel(",
                 kh, "x", kw, "), ", "padding, (", pooling.padding[0], "x", pooling.padding[1], ") not supported.");
  }
  pooling.avg_shift_ = static_cast<uint32_t>(n);
  shift = n;
  q = static_cast<uint32_t>(scaled(n));
  multiplier = q;
  if (q > 127) {
    QXDK_INTERNAL_ERROR(
        "Global average pooling convert to depthwise convolution, the qscale value should be less than or equal to "
        "127");
  }
  return {scaled(n), r};
}

// ---- One-wide max pooling ----

InstList& DecomposeMaxPooling1xN(InstList& result, const WindowParams& stencil, Tensor* input,
                                 const std::shared_ptr<Tensor>& output, const std::string& name,
                                 const MarchConfig& march) {
  result.clear();
  WindowParams w = stencil;
  if ((w.kernel_h == 1) == (w.kernel_w == 1)) QXDK_INTERNAL_ERROR("The max pooling kernel is not 1xn");
  const int64_t top = std::max(w.pad_top, 0);
  const int64_t left = std::max(w.pad_left, 0);
  const int64_t bottom = std::max(w.pad_bottom, 0);
  const int64_t right = std::max(w.pad_right, 0);
  std::shared_ptr<Tensor> x = input->shared_from_this();
  // The upscaling is named after where the pooling's input comes from, padded or not.
  const int32_t input_source = x->attributes->input_source;
  if (top > 0 || left > 0 || bottom > 0 || right > 0) {
    const T4<uint32_t> d = Dims(*x);
    std::shared_ptr<Tensor> p =
        DetachedClone(*x, "Padded_" + x->name, {d.n, Unsigned(d.h + top + bottom), Unsigned(d.w + left + right), d.c});
    result.push_back(
        MakeConstantPad("pad_" + x->name, x, p, kMaxPoolingPadValue, {0, top, left, 0}, {0, bottom, right, 0}));
    w.pad_top = w.pad_left = w.pad_bottom = w.pad_right = 0;
    x = p;
  }
  int32_t hs = 1;
  int32_t ws = 1;
  if (w.kernel_h == 1 && w.pad_top == 0) {
    hs = 2;
  } else if (w.kernel_w == 1 && w.pad_left == 0) {
    ws = 2;
  } else {
    QXDK_INTERNAL_ERROR(name, ": as max pooling if the kernel size is 1, the padding should be 0. But this pooling ",
                        "kernel is [", w.kernel_h, "x", w.kernel_w, "], and the padding is [", w.pad_top, "x",
                        w.pad_left, "], it is invalid.");
  }
  const T4<uint32_t> d = Dims(*x);
  std::shared_ptr<Tensor> u = x->Clone();
  u->DetachFromParent();
  u->SetPaddingValue({4, 0, 0, 0, 0, 0, 0, 0});
  u->name = "upscale_" + x->name;
  u->SetRealDim({d.n, hs * d.h, ws * d.w, d.c});
  u->ResetFeatureType();
  u->SetInputSource(kInputFromDdr);
  u->SetTensorType(kTensorFeature);
  if (IsFirstGeneration(march.march)) {
    auto reshape = MakeReshapeInst("reshape_" + x->name + "_for_1xn_pooling", x, u);
    reshape->reshape_mode_ = w.kernel_h == 1 ? 7 : 8;
    result.push_back(reshape);
  } else if (IsSecondGeneration(march.march)) {
    const char* source = nullptr;
    switch (input_source) {
      case kInputFromDdr:
        source = "DDR";
        break;
      case kInputFromResizer:
        source = "RESIZER";
        break;
      case kInputFromPyramid:
        source = "PYRAMID";
        break;
      default:
        ReportErrorAndExit("Input source type error.");
    }
    auto composite = std::make_shared<CompositeInst>(std::string("Upsample_nearest_") + source,
                                                     std::vector<std::shared_ptr<Tensor>>{x}, u);
    composite->mode = 1;
    composite->factor_h = hs;
    composite->factor_w = ws;
    result.push_back(composite);
  } else {
    RefuseByRule(SupportRuleId::kOneDimensionalMaxPooling, "Max Pool1D");
  }
  result.push_back(std::make_shared<PoolingInst>(
      name, u, output, HwPair<uint32_t>{Unsigned(int64_t{hs} * w.kernel_h), Unsigned(int64_t{ws} * w.kernel_w)},
      HwPair<int32_t>{hs * w.pad_top, ws * w.pad_left},
      HwPair<uint32_t>{Unsigned(int64_t{hs} * w.stride_h), Unsigned(int64_t{ws} * w.stride_w)}, kMaxPooling));
  return result;
}

// ---- One-wide kernels and large strides: the pooling callbacks ----

InstList LowerOneWidePooling(PassManager& pm, const std::shared_ptr<Inst>& inst) {
  PoolingInst& pooling = AsPooling(*inst);
  if (pooling.kernel[0] != 1 && pooling.kernel[1] != 1) return {inst};
  const std::shared_ptr<Tensor> x = pooling.inputs.at(0);
  const std::shared_ptr<Tensor> y = pooling.outputs.at(0);
  const MarchConfig& march = *pm.march_config_;
  if (pooling.kernel[0] != 1 || pooling.kernel[1] != 1) {
    if (pooling.pooling_mode_ != kMaxPooling) return {inst};
    InstList result;
    DecomposeMaxPooling1xN(result, StencilOf(pooling), x.get(), y, "transform_max_pool1d_" + pooling.name, march);
    LinkToOrigin(result, pooling);
    return result;
  }

  // A 1x1 window that requantises is no copy: its element goes through the scale and shifts of
  // its record, as a depthwise convolution of weight 1 computes it; nor, on the first generation,
  // is a global window of one pixel into int32 or float32, which that convolution writes where a
  // resize or a copy writes int8 alone. A global window of one pixel has no stride.
  const uint32_t out_type = y->GetElementType();
  const bool wide_global = IsFirstGeneration(march.march) && pooling.IsGlobalPooling() &&
                           (out_type == ELEMENT_TYPE_INT32 || out_type == ELEMENT_TYPE_FLOAT32);
  if (pooling.sq_param != nullptr || wide_global) {
    if (pooling.IsGlobalPooling()) pooling.stride = {1, 1};
    InstList result;
    ConvertToAveragingDepthwise(pm, pooling, inst, result);
    return result;
  }

  if (pooling.padding[0] == 0 && pooling.padding[1] == 0 && pooling.stride[0] == 1 && pooling.stride[1] == 1) {
    QXDK_WARN(pooling.name,
              "The model has a 1x1 pooling, which is a useless layer, compiler will delete this layer, recommended to "
              "delete this layer when create the model.");
    // A source that other layers read keeps the layout their reads gave it, which a model output
    // may not have: the output is then a copy of it, as it is of a model tensor.
    const bool read_elsewhere = std::any_of(pm.insts_.begin(), pm.insts_.end(), [&](const auto& other) {
      return other != inst && std::any_of(other->inputs.begin(), other->inputs.end(),
                                          [&](const auto& in) { return in.get() == x.get(); });
    });
    for (const auto& other : pm.insts_) other->ReplaceInput(y.get(), x);
    InstList result;
    if (x->IsModelInput() || x->IsModelOutput() || read_elsewhere) {
      if (y->IsModelOutput()) result.push_back(MakeMoveTensorInst("COPY_as_" + pooling.name, x, y));
    } else if (y->IsModelOutput()) {
      x->name = y->name;
      x->SetAsModelOutput();
      if (y->GetOutputIndex() != -1) x->SetOutputIndex(y->GetOutputIndex());
    }
    LinkToOrigin(result, pooling);
    ++pm.num_changes_;
    return result;
  }

  const T4<uint32_t> xd = Dims(*x);
  const T4<uint32_t> yd = Dims(*y);
  const int64_t sh = pooling.stride[0];
  const int64_t sw = pooling.stride[1];
  const int64_t needed_h = (int64_t{yd.h} - 1) * sh + 1;
  const int64_t needed_w = (int64_t{yd.w} - 1) * sw + 1;
  const int64_t top = pooling.padding[0];
  const int64_t left = pooling.padding[1];
  if (top < 0 || left < 0) QXDK_INTERNAL_ERROR("Only support non-negative padding");
  InstList result;
  std::shared_ptr<Tensor> source = x;
  const bool unit_stride = sh == 1 && sw == 1;
  if (top > 0 || left > 0 || xd.h < needed_h || xd.w < needed_w) {
    std::shared_ptr<Tensor> target = y;
    if (!unit_stride) {
      target = x->Clone();
      target->DetachFromParent();
      target->name = "Output_of_padded_" + x->name;
      target->SetDefaultDimVectorMapper(true);
      target->SetRealDim({yd.n, Unsigned(needed_h), Unsigned(needed_w), yd.c});
      target->ResetFeatureType();
    }
    result.push_back(MakeConstantPad(
        "pad_" + x->name, x, target, pooling.pooling_mode_ == kMaxPooling ? kMaxPoolingPadValue : 0, {0, top, left, 0},
        {0, std::max<int64_t>(needed_h - top - xd.h, 0), std::max<int64_t>(needed_w - left - xd.w, 0), 0}));
    source = target;
  }
  if (unit_stride) {
    // Only padding is left to do here: the pad writes the output itself.
  } else if (sh <= 255 && sw <= 255) {
    const uint32_t f = march.roi_resize_precision_bits;
    const int64_t largest = (int64_t{1} << (march.roi_resize_step_bits + march.roi_resize_precision_bits)) - 1;
    const int64_t step_h = sh << f;
    const int64_t step_w = sw << f;
    if (step_h > largest || step_w > largest) QXDK_INTERNAL_ERROR("invalid step of roiresize.");
    result.push_back(std::make_shared<RoiResizeInst>(
        "roiresize_to_replace_1x1_pooling", source, y, HwPair<int32_t>{0, 0},
        HwPair<int32_t>{static_cast<int32_t>(yd.h), static_cast<int32_t>(yd.w)},
        HwPair<int32_t>{static_cast<int32_t>(step_h), static_cast<int32_t>(step_w)},
        HwPair<int32_t>{static_cast<int32_t>(f), static_cast<int32_t>(f)}, 1, SmallestResizeType(march)));
  } else {
    // The slice reads the padded source when there is one, so that its window covers the padding.
    const T4<uint32_t> sd = Dims(*source);
    result.push_back(MakeSliceFillInst("slice_to_replace_1x1_pooling", {source}, {y}, {0, 0, 0, 0},
                                       {static_cast<int32_t>(sd.n), static_cast<int32_t>(sd.h),
                                        static_cast<int32_t>(sd.w), static_cast<int32_t>(sd.c)},
                                       {1, static_cast<int32_t>(sh), static_cast<int32_t>(sw), 1}, {0, 0, 0, 0},
                                       {static_cast<int32_t>(yd.n), static_cast<int32_t>(yd.h),
                                        static_cast<int32_t>(yd.w), static_cast<int32_t>(yd.c)},
                                       {1, 1, 1, 1}));
  }
  LinkToOrigin(result, pooling);
  ++pm.num_changes_;
  return result;
}

InstList ReduceLargePoolingStride(PassManager& pm, const std::shared_ptr<Inst>& inst) {
  PoolingInst& pooling = AsPooling(*inst);
  const std::shared_ptr<Tensor> y = pooling.outputs.at(0);
  const T4<uint32_t> yd = Dims(*y);
  if (pooling.pooling_mode_ != kMaxPooling || (pooling.stride[0] <= 2 && pooling.stride[1] <= 2) ||
      (yd.h == 1 && yd.w == 1)) {
    return {inst};
  }
  const WindowParams s = StencilOf(pooling);
  const int32_t g[2] = {std::gcd(s.kernel_h, s.stride_h), std::gcd(s.kernel_w, s.stride_w)};
  if (g[0] <= 0 || g[1] <= 0) QXDK_INTERNAL_ERROR(pooling.name, ", stride is less than 1, it is invalid");
  auto power_of_two = [](int32_t v) { return (v & (v - 1)) == 0; };
  const uint32_t new_stride[2] = {power_of_two(g[0]) ? static_cast<uint32_t>(g[0]) : 1u,
                                  power_of_two(g[1]) ? static_cast<uint32_t>(g[1]) : 1u};
  if (new_stride[0] == pooling.stride[0] && new_stride[1] == pooling.stride[1]) return {inst};
  ++pm.num_changes_;

  const int32_t in[2] = {s.input_h, s.input_w};
  const int32_t kernel[2] = {s.kernel_h, s.kernel_w};
  const int32_t before[2] = {s.pad_top, s.pad_left};
  const int32_t after[2] = {s.pad_bottom, s.pad_right};
  const int32_t out[2] = {s.output_h, s.output_w};
  int64_t intermediate[2];
  int32_t fetch[2];
  for (int i = 0; i < 2; ++i) {
    const int64_t ratio = pooling.stride[i] / new_stride[i];
    const int64_t padded_input_size = int64_t{in[i]} + before[i] + after[i];
    if (!(padded_input_size >= kernel[i])) FailAssertionText("padded_input_size >= kernel.dim(i)", __LINE__);
    intermediate[i] = (padded_input_size - kernel[i]) / new_stride[i] + 1;
    intermediate[i] = std::max<int64_t>(intermediate[i], (int64_t{out[i]} - 1) * ratio + 1);
    fetch[i] = intermediate[i] == 1 ? 1 : static_cast<int32_t>(ratio);
  }
  std::shared_ptr<Tensor> m = DetachedClone(*y, "Input_" + y->name + "_modified_stride",
                                            {yd.n, Unsigned(intermediate[0]), Unsigned(intermediate[1]), yd.c});
  const MarchConfig& march = *pm.march_config_;
  auto fetch_data = std::make_shared<RoiResizeInst>(
      pooling.name + "_fetch_data", m, y, HwPair<int32_t>{0, 0},
      HwPair<int32_t>{static_cast<int32_t>(intermediate[0]), static_cast<int32_t>(intermediate[1])},
      HwPair<int32_t>{fetch[0], fetch[1]}, HwPair<int32_t>{0, 0}, 0, SmallestResizeType(march));
  const uint32_t f = march.roi_resize_precision_bits;
  if (!fetch_data->RescaleFixedPointPair(f, f)) QXDK_INTERNAL_ERROR("invalid step of roiresize.");
  // The first generation's layer groups cut the windows' map into regions its resizer reads: a
  // tile of it wider than 4088 columns would hold a channel step past the 9 bits of its field.
  if (IsFirstGeneration(march.march)) m->attributes->limit_input_size = true;
  fetch_data->SetOriginalInst(OriginOf(pooling));
  pooling.stride = {new_stride[0], new_stride[1]};
  pooling.ReplaceOutput(y.get(), m);
  return {inst, fetch_data};
}

// ---- Stencil search ----

int32_t PoolingCandidateCost(const MarchConfig& march, const WindowParams& s, const WindowParams& q) {
  const Ratios r = StrideRatios(s, q);
  if (q.input_h < int64_t{r.h} * s.input_h || q.input_w < int64_t{r.w} * s.input_w) FailUpscaledSize();
  if (q.output_h < s.output_h || q.output_w < s.output_w) FailPostCropSize();
  const bool upscaled = r.h != 1 || r.w != 1;
  int32_t cost = 0;
  if (upscaled) cost = s.kernel_h == 1 ? 2 : s.kernel_w == 1 ? 3 : 1;
  if (q.input_w != int64_t{r.w} * s.input_w) cost = upscaled ? cost + 1 : 2;
  if (q.input_h != int64_t{r.h} * s.input_h) ++cost;
  if (q.output_h != s.output_h || q.output_w != s.output_w) ++cost;
  if (!march.pooling_config.allow_unequal_stride && q.stride_h != q.stride_w) ++cost;
  return cost + 1;
}

std::pair<int32_t, WindowParams> FindCheapestPoolingCandidate(const MarchConfig& march, const WindowParams& s) {
  std::pair<int32_t, WindowParams> best{kNoPoolingRealisation, WindowParams{}};
  for (const WindowParams& q : EnumerateWindowCandidates(s)) {
    if (!march.IsSupportedPoolingWindowExt(q)) continue;
    const int32_t cost = PoolingCandidateCost(march, s, q);
    if (cost < best.first) best = {cost, q};
  }
  return best;
}

// The narrowest window whose search starts threads. Below it the search takes well under a
// millisecond, less than starting the threads would cost.
constexpr uint32_t kMinSideForTasks = 11;

// The number of tasks running on threads of their own, shared by the whole search.
struct PoolingTransformer::TaskBudget {
  explicit TaskBudget(uint32_t limit) : limit(limit) {}
  // Takes one slot when one is free.
  bool TryTake() {
    uint32_t now = running.load();
    while (now < limit) {
      if (running.compare_exchange_weak(now, now + 1)) return true;
    }
    return false;
  }
  void Give() { running.fetch_sub(1); }

  const uint32_t limit;
  std::atomic<uint32_t> running{0};
};

PoolingTransformer::PoolingTransformer(const MarchConfig& march, int32_t max_async_tasks)
    : march_(march),
      budget_(std::make_unique<TaskBudget>(max_async_tasks >= 0 ? static_cast<uint32_t>(max_async_tasks)
                                                                : std::max(1u, std::thread::hardware_concurrency()))) {}

PoolingTransformer::~PoolingTransformer() = default;

std::pair<int32_t, Stencils> PoolingTransformer::Transform(const WindowParams& stencil) const {
  return TransformAt(stencil, 0);
}

std::pair<int32_t, Stencils> PoolingTransformer::TransformWithTimes(const WindowParams& stencil, uint32_t times) const {
  return TransformWithTimesAt(stencil, times, 0);
}

std::pair<int32_t, Stencils> PoolingTransformer::TransformAt(const WindowParams& s, uint32_t depth) const {
  if (march_.IsSupportedPoolingWindowExt(s)) return {1, {s}};
  if (s.kernel_h == 1 && s.kernel_w == 1) FailUnsupportedUnitKernel();
  const std::pair<int32_t, WindowParams> candidate = FindCheapestPoolingCandidate(march_, s);
  if (candidate.first < kNoPoolingRealisation) return {candidate.first, {candidate.second}};
  std::pair<int32_t, Stencils> best{kNoPoolingRealisation, {WindowParams{}}};
  if (depth >= kMaxSplitDepth) return best;

  // One task per split count; a task without a free slot runs deferred when its result is taken.
  // The results are taken in split-count order, so the winner never depends on thread timing.
  // Only the outermost search starts threads, and it keeps the first split count for itself: the
  // searches of the pieces are too small to pay for a thread of their own. So is the whole search
  // of a window narrower than kMinSideForTasks (well under a millisecond), which runs inline.
  const uint32_t largest = static_cast<uint32_t>(std::max(s.kernel_h, s.kernel_w));
  const bool use_threads = depth == 0 && largest >= kMinSideForTasks;
  std::vector<std::future<std::pair<int32_t, Stencils>>> tasks;
  for (uint32_t t = 2; t <= largest; ++t) {
    if (use_threads && t > 2 && budget_->TryTake()) {
      tasks.push_back(std::async(std::launch::async, [this, s, t, depth] {
        struct Slot {
          TaskBudget& budget;
          ~Slot() { budget.Give(); }
        } slot{*budget_};
        return TransformWithTimesAt(s, t, depth);
      }));
    } else {
      tasks.push_back(
          std::async(std::launch::deferred, [this, s, t, depth] { return TransformWithTimesAt(s, t, depth); }));
    }
  }
  for (auto& task : tasks) {
    std::pair<int32_t, Stencils> split = task.get();
    if (split.first < best.first) best = std::move(split);
  }
  return best;
}

namespace {

using AxisPiece = PoolingAxisPiece;

AxisPiece AxisOf(const WindowParams& w, int axis) {
  return axis == 0 ? AxisPiece{w.input_h, w.output_h, w.kernel_h, w.stride_h, w.pad_top, w.pad_bottom}
                   : AxisPiece{w.input_w, w.output_w, w.kernel_w, w.stride_w, w.pad_left, w.pad_right};
}

void SetAxis(WindowParams& w, int axis, const AxisPiece& p) {
  auto narrow = [](int64_t v) { return static_cast<int32_t>(v); };
  if (axis == 0) {
    w.input_h = narrow(p.in);
    w.output_h = narrow(p.out);
    w.kernel_h = narrow(p.kernel);
    w.stride_h = narrow(p.stride);
    w.pad_top = narrow(p.before);
    w.pad_bottom = narrow(p.after);
  } else {
    w.input_w = narrow(p.in);
    w.output_w = narrow(p.out);
    w.kernel_w = narrow(p.kernel);
    w.stride_w = narrow(p.stride);
    w.pad_left = narrow(p.before);
    w.pad_right = narrow(p.after);
  }
}

// Whether the chain maps the windows of the first and the last output back onto the stencil's.
bool KeepsReceptiveField(const std::vector<AxisPiece>& chain, const AxisPiece& axis) {
  auto back = [&chain](int64_t a, int64_t b) {
    for (size_t i = chain.size(); i-- > 0;) {
      const AxisPiece& p = chain[i];
      a = a * p.stride - p.before;
      b = b * p.stride - p.before + p.kernel - 1;
    }
    return std::pair<int64_t, int64_t>{a, b};
  };
  const int64_t first = (axis.out - 1) * axis.stride - axis.before;
  return back(0, 0) == std::pair<int64_t, int64_t>{-axis.before, axis.kernel - axis.before - 1} &&
         back(axis.out - 1, axis.out - 1) == std::pair<int64_t, int64_t>{first, first + axis.kernel - 1};
}

// Fills the sizes of an accepted chain forward and trims the padding after backwards; false when
// the chain cannot produce the stencil's output.
bool FillChainSizes(std::vector<AxisPiece>& chain, const AxisPiece& axis) {
  int64_t in = axis.in;
  for (AxisPiece& p : chain) {
    p.in = in;
    // Every piece first pads after its input by its kernel less one, so that it computes every
    // window holding one of its inputs, also those that run into the padding after: a window
    // padded on both sides needs them. The trimming below cuts each piece down to the padding
    // after that the outputs kept then need. A padded input smaller than its kernel only rejects
    // this chain: the search goes on.
    p.after = p.kernel - 1;
    const int64_t padded_input_size = p.before + p.in + p.after;
    if (padded_input_size < p.kernel) return false;
    p.out = (padded_input_size - p.kernel) / p.stride + 1;
    in = p.out;
  }
  if (chain.back().out < axis.out) return false;
  chain.back().out = axis.out;
  for (size_t i = chain.size(); i-- > 0;) {
    AxisPiece& p = chain[i];
    p.after = (p.out - 1) * p.stride + p.kernel - p.in - p.before;
    if (p.after < 0 && i > 0) {
      p.in += p.after;
      p.after = 0;
      chain[i - 1].out = p.in;
    }
  }
  return true;
}

std::vector<std::vector<AxisPiece>> AxisChains(const AxisPiece& axis, uint32_t times) {
  std::vector<std::vector<AxisPiece>> chains = PoolingAxisChainShapes(axis, times);
  std::erase_if(chains, [&axis](std::vector<AxisPiece>& chain) { return !FillChainSizes(chain, axis); });
  return chains;
}

// Whether pieces whose strides multiply to `product` can make the outputs of `axis`: the
// stencil's stride, or any one where the axis has a single output, whose window alone the chain
// keeps. Strides of 2 there let each piece double the window, as a maximum over a whole row
// needs, where unit strides widen it by a column or two a piece.
bool StridesFit(const AxisPiece& axis, int64_t product) { return product == axis.stride || axis.out == 1; }

// The second generation pools a long window in a few pieces of the stencil's stride already,
// which its code at -O0 runs faster than the halving chain: there a chain keeps that stride.
void KeepStencilStride(std::vector<std::vector<AxisPiece>>& chains, const AxisPiece& axis) {
  std::erase_if(chains, [&axis](const std::vector<AxisPiece>& chain) {
    int64_t product = 1;
    for (const AxisPiece& p : chain) product *= p.stride;
    return product != axis.stride;
  });
}

}  // namespace

std::vector<std::vector<PoolingAxisPiece>> PoolingAxisChainShapes(const PoolingAxisPiece& axis, uint32_t times) {
  std::vector<std::vector<AxisPiece>> chains;
  auto take = [&](std::vector<AxisPiece> chain) {
    for (const AxisPiece& p : chain) {
      if (p.kernel < p.stride || p.before > p.kernel / 2) return;
    }
    if (KeepsReceptiveField(chain, axis)) chains.push_back(std::move(chain));
  };
  if (times <= 2) {
    // Short chains try every sequence, rising ones too.
    const auto strides = EnumerateStageSequences(times, {1, 2});
    const auto kernels = EnumerateStageSequences(times, {1, 2, 3});
    const auto paddings = EnumerateStageSequences(times, {0, 1});
    for (const auto& ss : strides) {
      int64_t product = 1;
      for (int32_t v : ss) product *= v;
      if (!StridesFit(axis, product)) continue;
      for (const auto& ks : kernels) {
        for (const auto& ps : paddings) {
          std::vector<AxisPiece> chain(times);
          for (uint32_t i = 0; i < times; ++i) {
            chain[i].stride = ss[i];
            chain[i].kernel = ks[i];
            chain[i].before = ps[i];
          }
          take(std::move(chain));
        }
      }
    }
    return chains;
  }
  // Longer chains take non-increasing sequences only, each one given by how often it holds each
  // value, in the order of the stage enumeration: most of the smallest value first, then most of
  // the next. Output 0 of the chain sees the window [-sum(b_i w_i), sum((k_i - 1 - b_i) w_i)] of
  // the input, w_i being the product of the strides before piece i; with the strides' product
  // equal to the stencil's stride the last output follows. So a chain keeps the receptive field
  // exactly when sum((k_i - 1) w_i) is the kernel less one and sum(b_i w_i) the padding before,
  // which the prefix sums of the w_i answer for a whole run of equal values at once; only the
  // chains that pass are built and checked piece by piece.
  const uint32_t t = times;
  for (uint32_t twos = 0; twos <= t && twos < 62; ++twos) {
    if (!StridesFit(axis, int64_t{1} << twos)) continue;
    std::vector<int64_t> reach(t + 1, 0);
    int64_t weight = 1;
    for (uint32_t i = 0; i < t; ++i) {
      reach[i + 1] = reach[i] + weight;
      if (i < twos) weight *= 2;
    }
    for (uint32_t ones = t + 1; ones-- > 0;) {
      for (uint32_t kernel_twos = t - ones + 1; kernel_twos-- > 0;) {
        const uint32_t threes = t - ones - kernel_twos;
        const int64_t widening = 2 * reach[threes] + reach[threes + kernel_twos] - reach[threes];
        if (widening != axis.kernel - 1) continue;
        for (uint32_t padded = 0; padded <= t; ++padded) {
          if (reach[padded] != axis.before) continue;
          std::vector<AxisPiece> chain(t);
          for (uint32_t i = 0; i < t; ++i) {
            chain[i].stride = i < twos ? 2 : 1;
            chain[i].kernel = i < threes ? 3 : i < threes + kernel_twos ? 2 : 1;
            chain[i].before = i < padded ? 1 : 0;
          }
          take(std::move(chain));
        }
      }
    }
  }
  return chains;
}

std::pair<int32_t, Stencils> PoolingTransformer::TransformWithTimesAt(const WindowParams& s, uint32_t times,
                                                                      uint32_t depth) const {
  if (!(times >= 2U)) FailAssertionText("times >= 2U", __LINE__);
  if (!(s.kernel_h >= s.stride_h)) FailAssertionText("kernel.dim(0U) >= stride.dim(0U)", __LINE__);
  if (!(s.kernel_w >= s.stride_w)) FailAssertionText("kernel.dim(1U) >= stride.dim(1U)", __LINE__);
  auto h_chains = AxisChains(AxisOf(s, 0), times);
  auto w_chains = AxisChains(AxisOf(s, 1), times);
  if (!IsFirstGeneration(march_.march)) {
    KeepStencilStride(h_chains, AxisOf(s, 0));
    KeepStencilStride(w_chains, AxisOf(s, 1));
  }
  std::pair<int32_t, Stencils> best{kNoPoolingRealisation, {}};
  for (const auto& hc : h_chains) {
    for (const auto& wc : w_chains) {
      Stencils pieces(times);
      for (uint32_t i = 0; i < times; ++i) {
        SetAxis(pieces[i], 0, hc[i]);
        SetAxis(pieces[i], 1, wc[i]);
      }
      if (AnyWindowHasUnitKernelSide(pieces)) continue;
      int64_t cost = 0;
      for (const WindowParams& piece : pieces) {
        cost += TransformAt(piece, depth + 1).first;
        if (cost >= best.first) break;
      }
      if (cost < best.first) best = {static_cast<int32_t>(cost), std::move(pieces)};
    }
  }
  return best;
}

// ---- Stencil realisation ----

InstList& DecomposePoolingByStencils(InstList& result, const PoolingTransformer& transformer, PoolingInst& pooling,
                                     const Stencils& stencils, const MarchConfig& march) {
  if (pooling.inputs.size() != 1) FailInputCountNotOne();
  QXDK_CHECK(pooling.outputs.size() == 1, "pooling ", pooling.name, " without exactly one output");
  const size_t first = result.size();
  const std::shared_ptr<Tensor>& in = pooling.inputs[0];
  const std::shared_ptr<Tensor>& out = pooling.outputs[0];
  if (stencils.size() == 1) {
    RealizePoolingStencil(result, transformer, in.get(), out, pooling.name, march, StencilOf(pooling), stencils[0]);
  } else if (stencils.size() >= 2) {
    const size_t n = stencils.size();
    const T4<uint32_t> od = Dims(*out);
    for (size_t i = 0; i < n; ++i) {
      const WindowParams& piece = stencils[i];
      const std::string name = pooling.name + "_part" + std::to_string(i) + "/" + std::to_string(n);
      Tensor* piece_in = i == 0 ? in.get() : result.back()->outputs.at(0).get();
      std::shared_ptr<Tensor> piece_out = out;
      if (i + 1 < n) {
        piece_out = DetachedClone(*piece_in, "middle_output_of_" + name,
                                  {od.n, Unsigned(piece.output_h), Unsigned(piece.output_w), od.c});
      }
      if (march.IsSupportedPoolingWindowExt(piece)) {
        RealizePoolingStencil(result, transformer, piece_in, piece_out, name, march, piece, piece);
        continue;
      }
      if (piece.kernel_h == 1 && piece.kernel_w == 1) FailUnsupportedUnitKernel();
      const std::pair<int32_t, WindowParams> candidate = FindCheapestPoolingCandidate(march, piece);
      if (candidate.first < kNoPoolingRealisation) {
        RealizePoolingStencil(result, transformer, piece_in, piece_out, name, march, piece, candidate.second);
      } else {
        result.push_back(std::make_shared<PoolingInst>(
            name, piece_in->shared_from_this(), piece_out,
            HwPair<uint32_t>{Unsigned(piece.kernel_h), Unsigned(piece.kernel_w)},
            HwPair<int32_t>{piece.pad_top, piece.pad_left},
            HwPair<uint32_t>{Unsigned(piece.stride_h), Unsigned(piece.stride_w)}, kMaxPooling));
      }
    }
  }
  LinkToOrigin(InstList(result.begin() + static_cast<std::ptrdiff_t>(first), result.end()), pooling);
  return result;
}

InstList& RealizePoolingStencil(InstList& result, const PoolingTransformer&, Tensor* input,
                                const std::shared_ptr<Tensor>& output, const std::string& name,
                                const MarchConfig& march, WindowParams a, WindowParams b) {
  if (a.kernel_h == 1 || a.kernel_w == 1) {
    InstList one_wide;
    DecomposeMaxPooling1xN(one_wide, a, input, output, name, march);
    result.insert(result.end(), one_wide.begin(), one_wide.end());
    return result;
  }
  const Ratios r = StrideRatios(a, b);
  const int64_t top = b.input_h - int64_t{r.h} * a.input_h;
  const int64_t left = b.input_w - int64_t{r.w} * a.input_w;
  if (top < 0 || left < 0) FailUpscaledSize();
  const int64_t crop_h = int64_t{b.output_h} - a.output_h;
  const int64_t crop_w = int64_t{b.output_w} - a.output_w;
  if (crop_h < 0 || crop_w < 0) FailPostCropSize();

  HwPair<uint32_t> stride{Unsigned(b.stride_h), Unsigned(b.stride_w)};
  T4<uint32_t> pooled{0, Unsigned(b.output_h), Unsigned(b.output_w), 0};
  bool extract = false;
  if (!march.pooling_config.allow_unequal_stride && b.stride_h != b.stride_w) {
    if (std::max(b.stride_h, b.stride_w) != 2) {
      QXDK_INTERNAL_ERROR("For Max Pooling, the stride should be 1 or 2, but is ", b.stride_h, "x", b.stride_w);
    }
    if (b.stride_h == 2) {
      stride[0] = 1;
      pooled.h *= 2;
    } else {
      stride[1] = 1;
      pooled.w *= 2;
    }
    extract = true;
  }

  std::shared_ptr<Tensor> x = input->shared_from_this();
  const T4<uint32_t> id = Dims(*x);
  const std::string extra_in = MakePadSuffix(Unsigned(top), Unsigned(left));
  if (r.h != 1 || r.w != 1 || top != 0 || left != 0) {
    const T4<uint32_t> vd{id.n, Unsigned(b.input_h), Unsigned(b.input_w), id.c};
    if (r.h == 1 && r.w == 1) {
      std::shared_ptr<Tensor> v = DetachedClone(*x, "padded_" + x->name + extra_in, vd);
      auto pad = MakeConstantPad("pad_" + x->name + extra_in + "_before_pooling", x, v, 0, {0, top, left, 0},
                                 {0, int64_t{vd.h} - id.h - top, int64_t{vd.w} - id.w - left, 0});
      pad->pad_mode_ = 1;
      result.push_back(pad);
      x = v;
    } else {
      const std::string upscaled_name =
          "upscaled_" + x->name + (top != 0 || left != 0 ? "_and_pad_" + extra_in : std::string());
      std::shared_ptr<Tensor> v = DetachedClone(*x, upscaled_name, vd);
      const auto f = static_cast<int32_t>(march.roi_resize_precision_bits);
      const HwPair<int32_t> step{(1 << f) / r.h, (1 << f) / r.w};
      std::shared_ptr<Tensor> source = x;
      if (IsFirstGeneration(march.march)) {
        // The first generation's resizer blends a row it samples past the input's last one with
        // the value 0 and takes 0 for a column past the last one, which can exceed every value of
        // the window. Where the pooling reads such a row or column, it reads the padding of the
        // window: the input gets rows and columns of the padding value of a maximum first.
        const int64_t unit = int64_t{1} << f;
        const int64_t read_h =
            std::min<int64_t>((int64_t{pooled.h} - 1) * stride[0] - b.pad_top + b.kernel_h - 1, int64_t{vd.h} - 1);
        const int64_t read_w =
            std::min<int64_t>((int64_t{pooled.w} - 1) * stride[1] - b.pad_left + b.kernel_w - 1, int64_t{vd.w} - 1);
        const int64_t last_h = (read_h - top) * step[0];
        const int64_t last_w = (read_w - left) * step[1];
        const int64_t rows = std::max<int64_t>((last_h + unit - 1) / unit - (int64_t{id.h} - 1), 0);
        const int64_t columns = std::max<int64_t>(last_w / unit - (int64_t{id.w} - 1), 0);
        if (rows > 0 || columns > 0) {
          std::shared_ptr<Tensor> p =
              DetachedClone(*x, "end_padded_" + x->name + extra_in,
                            {id.n, Unsigned(int64_t{id.h} + rows), Unsigned(int64_t{id.w} + columns), id.c});
          result.push_back(MakeConstantPad("pad_end_of_" + x->name + extra_in + "_before_pooling", x, p,
                                           kMaxPoolingPadValue, {0, 0, 0, 0}, {0, rows, columns, 0}));
          source = p;
        }
      }
      result.push_back(std::make_shared<RoiResizeInst>(
          "upscale_" + x->name + "_before_pooling" + extra_in, source, v,
          HwPair<int32_t>{static_cast<int32_t>(-top * step[0]), static_cast<int32_t>(-left * step[1])},
          HwPair<int32_t>{static_cast<int32_t>(vd.h), static_cast<int32_t>(vd.w)}, step, HwPair<int32_t>{f, f}, 1,
          SmallestResizeType(march)));
      x = v;
    }
  }

  const bool crop = crop_h != 0 || crop_w != 0;
  const T4<uint32_t> fd = Dims(*output);
  const std::string extra_out = MakePadSuffix(Unsigned(crop_h), Unsigned(crop_w));
  std::shared_ptr<Tensor> w = output;
  if (crop || extract) {
    w = DetachedClone(*output, "padded_" + output->name + extra_out, {fd.n, pooled.h, pooled.w, fd.c});
  }
  result.push_back(std::make_shared<PoolingInst>("modified_" + name, x, w,
                                                 HwPair<uint32_t>{Unsigned(b.kernel_h), Unsigned(b.kernel_w)},
                                                 HwPair<int32_t>{b.pad_top, b.pad_left}, stride, kMaxPooling));
  std::shared_ptr<Tensor> source = w;
  if (extract) {
    std::shared_ptr<Tensor> z = output;
    if (crop) {
      z = DetachedClone(*output, "after_extract_" + output->name + extra_out,
                        {fd.n, Unsigned(b.output_h), Unsigned(b.output_w), fd.c});
    }
    auto extraction = std::make_shared<RoiResizeInst>(
        w->name + "_extract_data", w, z, HwPair<int32_t>{0, 0},
        HwPair<int32_t>{static_cast<int32_t>(fd.h), static_cast<int32_t>(fd.w)},
        HwPair<int32_t>{b.stride_h / static_cast<int32_t>(stride[0]), b.stride_w / static_cast<int32_t>(stride[1])},
        HwPair<int32_t>{0, 0}, 0, SmallestResizeType(march));
    const uint32_t f = march.roi_resize_precision_bits;
    if (!extraction->RescaleFixedPointPair(f, f)) QXDK_INTERNAL_ERROR("invalid step of roiresize.");
    result.push_back(extraction);
    source = z;
  }
  if (crop) {
    const T4<uint32_t> sd = Dims(*source);
    auto slice = MakeSliceFillInst("slice_" + source->name + "_after_pooling", {source}, {output},
                                   {0, static_cast<int32_t>(crop_h), static_cast<int32_t>(crop_w), 0},
                                   {static_cast<int32_t>(sd.n), static_cast<int32_t>(sd.h), static_cast<int32_t>(sd.w),
                                    static_cast<int32_t>(sd.c)},
                                   {1, 1, 1, 1}, {0, 0, 0, 0},
                                   {static_cast<int32_t>(fd.n), static_cast<int32_t>(fd.h), static_cast<int32_t>(fd.w),
                                    static_cast<int32_t>(fd.c)},
                                   {1, 1, 1, 1});
    slice->work_mode_ = 3;
    result.push_back(slice);
  }
  return result;
}

}  // namespace qxdk::pass
