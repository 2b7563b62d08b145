// PassSplitDilatedConv and its rewrites.
#include "pass/lowering/dilated_conv_split.h"

#include <algorithm>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "common/numeric.h"
#include "common/report.h"
#include "inst/roi_insts.h"
#include "inst/shape_insts.h"
#include "inst/tensor.h"
#include "inst/view_insts.h"
#include "march/interface/legality_march_facts.h"
#include "march/interface/support_rules.h"
#include "pass/graph/lowering_services.h"
#include "pass/lowering/conv_kernel_part.h"
#include "pass/passes.h"

namespace qxdk::pass {

namespace {

using InstList = std::vector<std::shared_ptr<Inst>>;

const T4<uint32_t>& Dims(const Tensor& tensor) {
  if (tensor.GetParentOrSelf()->attributes->real_dim_mapper.empty()) {
    QXDK_INTERNAL_ERROR("should SetRealDimVectorAndMapper first");
  }
  return tensor.GetRealDim();
}

std::string PhaseSuffix(uint32_t i, uint32_t j) { return "_seg_h" + std::to_string(i) + "_w" + std::to_string(j); }

T4<int32_t> Signed(const T4<uint32_t>& d) {
  return {static_cast<int32_t>(d.n), static_cast<int32_t>(d.h), static_cast<int32_t>(d.w), static_cast<int32_t>(d.c)};
}

std::shared_ptr<Tensor> PhaseTensor(const std::string& name, const Tensor& mapper_of, const T4<uint32_t>& dims,
                                    const Tensor& shifts_of, uint32_t element_type) {
  auto t = Tensor::CreateFeature(name, element_type);
  if (!t->IsRoot()) QXDK_INTERNAL_ERROR("attributes must be set from root tensors");
  t->SetDimVectorMapper(mapper_of.GetParentOrSelf()->attributes->real_dim_mapper);
  t->SetRealDim(dims);
  t->SetShifts(shifts_of.GetShifts());
  return t;
}

// A strided sampling as an integer-step resize, re-expressed at the march's step bits.
std::shared_ptr<RoiResizeInst> StridedSlice(const MarchConfig& march, const std::string& name,
                                            const std::shared_ptr<Tensor>& in, const std::shared_ptr<Tensor>& out,
                                            const HwPair<int32_t>& origin, const HwPair<int32_t>& step) {
  const T4<uint32_t> d = Dims(*in);
  QXDK_CHECK(!march.roi_resize_values.empty(), "the march has no resize intermediate result type");
  auto slice = std::make_shared<RoiResizeInst>(name, in, out, origin,
                                               HwPair<int32_t>{static_cast<int32_t>(d.h), static_cast<int32_t>(d.w)},
                                               step, HwPair<int32_t>{0, 0}, 0, *march.roi_resize_values.begin());
  const uint32_t bits = march.roi_resize_precision_bits;
  if (!slice->RescaleFixedPointPair(bits, bits)) QXDK_INTERNAL_ERROR("invalid step of roiresize.");
  return slice;
}

void CopyConvOptions(const ConvInst& from, ConvInst& to) {
  to.has_relu = from.has_relu;
  to.enable_rounding = from.enable_rounding;
  if (from.sq_param != nullptr) {
    to.SetSQuantiParam(*from.sq_param);
    to.UnshareSQuantiParam();
  }
}

// A detached clone with a new name and no model role; its batch mark must be the one the batch
// fixing left.
std::shared_ptr<Tensor> CloneForSpaceToBatch(Tensor& source, std::string name, const T4<uint32_t>& dims) {
  std::shared_ptr<Tensor> t = source.Clone();
  t->DetachFromParent();
  t->name = std::move(name);
  t->ResetFeatureType();
  t->SetInputSource(kInputFromDdr);
  if (!t->IsRoot()) QXDK_INTERNAL_ERROR("attributes must be set from root tensors");
  if (t->attributes->batch_mark != -2) QXDK_INTERNAL_ERROR();
  t->SetRealDim(dims);
  return t;
}

uint32_t CeilDiv(uint32_t a, uint32_t b) { return (a + b - 1) / b; }

}  // namespace

namespace {

// How one axis of a dilated convolution runs on the first generation: `phases` output phases,
// each reading every `step`-th input row (column), and what is left of the dilation spread into
// the kernel as `residual` - 1 zero rows (columns) between its taps.
struct AxisSplit {
  uint32_t step = 1;
  uint32_t phases = 1;
  uint32_t residual = 1;
};

// The phases of an axis come from the power of 2 in the dilation over the stride: the composite
// that joins them builds 1 x 2 and 2 x 2 neighbourhoods only, factors of 2 level by level.
AxisSplit SplitAxis(uint32_t kernel, uint32_t stride, uint32_t dilation) {
  // Along a kernel side of 1 the dilation has no effect: that axis samples at the stride alone.
  if (kernel == 1) return {stride, 1, 1};
  const uint32_t rate = dilation / stride;
  const uint32_t phases = rate & (~rate + 1);
  return {stride * phases, phases, dilation / (stride * phases)};
}

// The kernel spread by `eh` x `ew`: tap (r, q) moves to (r x eh, q x ew), zeros between.
std::shared_ptr<Tensor> SpreadKernel(const ConvInst& conv, const Tensor& weight, uint32_t eh, uint32_t ew) {
  const T4<uint32_t> wd = Dims(weight);
  if (weight.GetElementType() != ELEMENT_TYPE_INT8) QXDK_INTERNAL_ERROR("dilated conv only supports int8 weights");
  const uint32_t kh = (wd.h - 1) * eh + 1;
  const uint32_t kw = (wd.w - 1) * ew + 1;
  const std::vector<int8_t>& old = weight.GetData<int8_t>();
  std::vector<int8_t> data(static_cast<size_t>(wd.n) * kh * kw * wd.c, 0);
  for (uint32_t o = 0; o < wd.n; ++o) {
    for (uint32_t r = 0; r < wd.h; ++r) {
      for (uint32_t q = 0; q < wd.w; ++q) {
        for (uint32_t ch = 0; ch < wd.c; ++ch) {
          data[((static_cast<size_t>(o) * kh + r * eh) * kw + q * ew) * wd.c + ch] =
              old.at(((static_cast<size_t>(o) * wd.h + r) * wd.w + q) * wd.c + ch);
        }
      }
    }
  }
  auto spread = Tensor::Create(conv.name + "_spread_weight", kTensorWeight, ELEMENT_TYPE_INT8);
  if (!spread->IsRoot()) QXDK_INTERNAL_ERROR("attributes must be set from root tensors");
  spread->SetData(std::move(data));
  spread->attributes->per_channel_quanti = weight.GetParentOrSelf()->attributes->per_channel_quanti;
  spread->SetDefaultDimVectorMapper(false);
  spread->SetRealDim({wd.n, kh, kw, wd.c});
  spread->SetShifts(weight.GetShifts());
  return spread;
}

}  // namespace

namespace {

// Whether rows first, first + step, .., first + (count - 1) x step meet rows 0 .. extent - 1.
bool Meets(int64_t first, uint32_t count, uint32_t step, uint32_t extent) {
  return first + int64_t{count - 1} * step >= 0 && first < int64_t{extent};
}

// A dilation whose spread kernel the convolution unit cannot take, on the first generation: every
// tap of the kernel reads the input at its own offset, stepped by the stride, into a tensor of the
// output's rows and columns; the taps are joined along the channels, and a 1 x 1 convolution whose
// weight holds each filter's tap values where its group's channels of that tap lie, zeros
// elsewhere, sums the same products as the dilated convolution. A tap that reads only padding
// adds nothing and is left out.
InstList GatherDilatedTaps(const MarchConfig& march, ConvInst& conv) {
  const std::shared_ptr<Tensor> x = conv.inputs.at(0);
  const Tensor& weight = *conv.inputs.at(1);
  const std::shared_ptr<Tensor> bias = conv.inputs.at(2);
  const std::shared_ptr<Tensor> z = conv.inputs.size() >= 4 ? conv.inputs[3] : nullptr;
  const std::shared_ptr<Tensor> y = conv.outputs.at(0);
  if (weight.GetElementType() != ELEMENT_TYPE_INT8) QXDK_INTERNAL_ERROR("dilated conv only supports int8 weights");
  const T4<uint32_t> xd = Dims(*x);
  const T4<uint32_t> yd = Dims(*y);
  const T4<uint32_t> wd = Dims(weight);
  const uint32_t groups = conv.GetGroupNumber();
  if (groups == 0 || xd.c % groups != 0 || wd.n % groups != 0 || wd.c * groups != xd.c) QXDK_INTERNAL_ERROR();
  const uint32_t per_group_out = wd.n / groups;
  struct Tap {
    uint32_t r, q;
  };
  std::vector<Tap> taps;
  for (uint32_t r = 0; r < wd.h; ++r) {
    const int64_t row = int64_t{r} * conv.dilation[0] - conv.padding[0];
    if (!Meets(row, yd.h, conv.stride[0], xd.h)) continue;
    for (uint32_t q = 0; q < wd.w; ++q) {
      const int64_t column = int64_t{q} * conv.dilation[1] - conv.padding[1];
      if (Meets(column, yd.w, conv.stride[1], xd.w)) taps.push_back({r, q});
    }
  }
  // With every tap in the padding the output is the bias alone: one tap keeps the road.
  if (taps.empty()) taps.push_back({0, 0});

  InstList result;
  std::vector<std::shared_ptr<Tensor>> parts;
  for (const Tap& tap : taps) {
    const std::string suffix = "_tap_h" + std::to_string(tap.r) + "_w" + std::to_string(tap.q);
    auto t = PhaseTensor(x->name + suffix, *x, {xd.n, yd.h, yd.w, xd.c}, *x, ELEMENT_TYPE_INT8);
    result.push_back(StridedSlice(march, "strided_slice_" + x->name + suffix, x, t,
                                  {static_cast<int32_t>(tap.r * conv.dilation[0]) - conv.padding[0],
                                   static_cast<int32_t>(tap.q * conv.dilation[1]) - conv.padding[1]},
                                  {static_cast<int32_t>(conv.stride[0]), static_cast<int32_t>(conv.stride[1])}));
    parts.push_back(t);
  }
  const auto count = static_cast<uint32_t>(parts.size());
  const uint32_t largest = MaxChannelsPerGroup(march);
  if (static_cast<uint64_t>(xd.c) * count > largest && (yd.h != 1 || yd.w != 1)) {
    RefuseByRule(SupportRuleId::kDilatedTapChannels, "layer \"", OriginOf(conv)->name, "\": a dilated kernel of ", wd.h,
                 " x ", wd.w, " reads ", count, " taps of ", xd.c, " channels, ", static_cast<uint64_t>(xd.c) * count,
                 " channels in all, above the ", largest, " that a convolution of ", MarchDisplayName(march.march),
                 " reads");
  }
  std::shared_ptr<Tensor> gathered = parts[0];
  if (count > 1) {
    gathered = Tensor::CreateFeature(x->name + "_taps", ELEMENT_TYPE_INT8);
    if (!gathered->IsRoot()) QXDK_INTERNAL_ERROR("attributes must be set from root tensors");
    gathered->SetDimVectorMapper(x->GetParentOrSelf()->attributes->real_dim_mapper);
    gathered->SetRealDim({xd.n, yd.h, yd.w, xd.c * count});
    // Shifts along the channels repeat tap by tap.
    const std::vector<int8_t> own = x->GetShifts();
    std::vector<int8_t> shifts = own;
    if (gathered->GetShiftScaleSize() == own.size() * count) {
      for (uint32_t k = 1; k < count; ++k) shifts.insert(shifts.end(), own.begin(), own.end());
    }
    gathered->SetShifts(std::move(shifts));
    result.push_back(MakeConcatSplitInst("concat_" + x->name + "_taps", 3, parts, {gathered}, {0}));
  }

  const std::vector<int8_t>& old = weight.GetData<int8_t>();
  const size_t width = static_cast<size_t>(xd.c) * count;
  std::vector<int8_t> data(static_cast<size_t>(wd.n) * width, 0);
  for (uint32_t o = 0; o < wd.n; ++o) {
    const uint32_t first = o / per_group_out * wd.c;
    for (uint32_t k = 0; k < count; ++k) {
      for (uint32_t ch = 0; ch < wd.c; ++ch) {
        data[o * width + static_cast<size_t>(k) * xd.c + first + ch] =
            old.at(((static_cast<size_t>(o) * wd.h + taps[k].r) * wd.w + taps[k].q) * wd.c + ch);
      }
    }
  }
  auto dense = Tensor::Create(conv.name + "_taps_weight", kTensorWeight, ELEMENT_TYPE_INT8);
  if (!dense->IsRoot()) QXDK_INTERNAL_ERROR("attributes must be set from root tensors");
  dense->SetData(std::move(data));
  dense->attributes->per_channel_quanti = weight.GetParentOrSelf()->attributes->per_channel_quanti;
  dense->SetDefaultDimVectorMapper(false);
  dense->SetRealDim({wd.n, 1, 1, static_cast<uint32_t>(width)});
  dense->SetShifts(weight.GetShifts());

  auto sum = MakeConvInst(conv.name + "_taps", gathered, dense, bias, z, y, {1, 1}, {0, 0}, {1, 1}, 1);
  sum->dilation = {1, 1};
  CopyConvOptions(conv, *sum);
  result.push_back(sum);
  return result;
}

}  // namespace

namespace {

// How the first generation runs a dilated convolution: by phases with the kernel spread by what
// they leave of the dilation, or, when that kernel is larger than the unit takes (or would need a
// stride rewrite with a sumin), by its taps gathered along the channels.
struct PhasePlan {
  bool unphased = false;
  bool gathered = false;
  AxisSplit h;
  AxisSplit w;
  uint32_t spread_h = 1;
  uint32_t spread_w = 1;
};

PhasePlan PlanPhases(const MarchConfig& march, const ConvInst& conv) {
  const uint32_t kh = conv.kernel[0];
  const uint32_t kw = conv.kernel[1];
  const uint32_t sh = conv.stride[0];
  const uint32_t sw = conv.stride[1];
  if (sh == 0 || sw == 0) QXDK_INTERNAL_ERROR("dilation rate must be divisible by stride");
  PhasePlan plan;
  // A dilation that the stride does not divide has no phases: its whole dilation goes into the
  // kernel, which then runs with the convolution's own stride and padding.
  plan.unphased = (kh != 1 && conv.dilation[0] % sh != 0) || (kw != 1 && conv.dilation[1] % sw != 0);
  plan.h = plan.unphased ? AxisSplit{1, 1, kh == 1 ? 1 : conv.dilation[0]} : SplitAxis(kh, sh, conv.dilation[0]);
  plan.w = plan.unphased ? AxisSplit{1, 1, kw == 1 ? 1 : conv.dilation[1]} : SplitAxis(kw, sw, conv.dilation[1]);
  // The composite joins no more row phases than column phases (2 x 1 is no neighbourhood it
  // builds): the rest of the rows' dilation goes into the kernel.
  if (plan.h.phases > plan.w.phases) {
    plan.h = {sh * plan.w.phases, plan.w.phases, conv.dilation[0] / (sh * plan.w.phases)};
  }
  plan.spread_h = (kh - 1) * plan.h.residual + 1;
  plan.spread_w = (kw - 1) * plan.w.residual + 1;
  const auto largest = static_cast<uint32_t>(march.max_split_kernel_size);
  // A spread kernel run at a stride above 2 would go through the stride rewrite, which cannot
  // carry a sumin on this generation; the gathered taps read the input at any stride.
  const bool sumin = conv.inputs.size() >= 4 && conv.inputs[3] != nullptr;
  plan.gathered = plan.spread_h > largest || plan.spread_w > largest || (plan.unphased && sumin && (sh > 2 || sw > 2));
  return plan;
}

}  // namespace

HwPair<uint32_t> FirstGenerationDilatedKernel(const MarchConfig& march, const ConvInst& conv) {
  const PhasePlan plan = PlanPhases(march, conv);
  if (plan.gathered) return {0, 0};
  return {plan.spread_h, plan.spread_w};
}

InstList SplitDilatedConvByPhases(const MarchConfig& march, ConvInst& conv) {
  const std::shared_ptr<Tensor> x = conv.inputs.at(0);
  const std::shared_ptr<Tensor> bias = conv.inputs.at(2);
  const std::shared_ptr<Tensor> z = conv.inputs.size() >= 4 ? conv.inputs[3] : nullptr;
  const std::shared_ptr<Tensor> y = conv.outputs.at(0);
  Dims(*y->GetParentOrSelf());
  if (y->GetElementType() != ELEMENT_TYPE_INT8) QXDK_INTERNAL_ERROR("dilated conv only supports int8 output");
  const uint32_t sh = conv.stride[0];
  const uint32_t sw = conv.stride[1];
  const PhasePlan plan = PlanPhases(march, conv);
  if (plan.gathered) return GatherDilatedTaps(march, conv);
  const bool unphased = plan.unphased;
  const AxisSplit h = plan.h;
  const AxisSplit w = plan.w;
  const uint32_t spread_h = plan.spread_h;
  const uint32_t spread_w = plan.spread_w;
  const std::shared_ptr<Tensor> weight = h.residual == 1 && w.residual == 1
                                             ? conv.inputs.at(1)
                                             : SpreadKernel(conv, *conv.inputs.at(1), h.residual, w.residual);
  InstList result;
  // Without phases and stride the spread kernel runs on the input as it is, padding and all, when
  // the padding stays within half the spread kernel, as the unit's does.
  const bool padding_within = conv.padding[0] >= 0 && conv.padding[1] >= 0 &&
                              static_cast<uint32_t>(conv.padding[0]) <= (spread_h - 1) / 2 &&
                              static_cast<uint32_t>(conv.padding[1]) <= (spread_w - 1) / 2;
  if (unphased || (h.phases == 1 && w.phases == 1 && sh == 1 && sw == 1 && padding_within)) {
    auto spread = MakeConvInst(conv.name + "_spread", x, weight, bias, z, y, {spread_h, spread_w}, conv.padding,
                               conv.stride, conv.GetGroupNumber());
    spread->dilation = {1, 1};
    CopyConvOptions(conv, *spread);
    result.push_back(spread);
    return result;
  }
  const T4<uint32_t> xd = Dims(*x);
  const T4<uint32_t> yd = Dims(*y);
  const int32_t ph = conv.padding[0];
  const int32_t pw = conv.padding[1];
  const uint32_t hs = (h.phases - 1 + yd.h) / h.phases;
  const uint32_t ws = (w.phases - 1 + yd.w) / w.phases;
  const bool single = h.phases == 1 && w.phases == 1;
  std::vector<std::shared_ptr<Tensor>> segments;
  for (uint32_t i = 0; i < h.step; i += sh) {
    for (uint32_t j = 0; j < w.step; j += sw) {
      const std::string suffix = PhaseSuffix(i, j);
      auto t =
          PhaseTensor(x->name + suffix, *x, {xd.n, spread_h - 1 + hs, spread_w - 1 + ws, xd.c}, *x, ELEMENT_TYPE_INT8);
      result.push_back(StridedSlice(march, "strided_slice_" + x->name + suffix, x, t,
                                    {static_cast<int32_t>(i) - ph, static_cast<int32_t>(j) - pw},
                                    {static_cast<int32_t>(h.step), static_cast<int32_t>(w.step)}));
      std::shared_ptr<Tensor> segment = y;
      std::shared_ptr<Tensor> sumin = z;
      if (!single) {
        segment = PhaseTensor(conv.name + suffix, *x, {yd.n, hs, ws, yd.c}, *y, y->GetElementType());
        if (z != nullptr) {
          const T4<uint32_t> zd = Dims(*z);
          sumin = PhaseTensor(z->name + suffix, *z, {zd.n, hs, ws, zd.c}, *z, ELEMENT_TYPE_INT8);
          // The sumin is indexed in output units: phase (i, j) writes the outputs from
          // (i / sh, j / sw) on, one of every phase count.
          result.push_back(StridedSlice(march, "strided_slice_" + z->name + suffix, z, sumin,
                                        {static_cast<int32_t>(i / sh), static_cast<int32_t>(j / sw)},
                                        {static_cast<int32_t>(h.phases), static_cast<int32_t>(w.phases)}));
        }
      }
      auto phase = MakeConvInst(conv.name + suffix, t, weight, bias, sumin, segment, {spread_h, spread_w}, {0, 0},
                                {1, 1}, conv.GetGroupNumber());
      phase->dilation = {1, 1};
      CopyConvOptions(conv, *phase);
      result.push_back(phase);
      segments.push_back(segment);
    }
  }
  if (!single) {
    auto joint = std::make_shared<CompositeInst>("joint_" + y->name + "_segs", segments, y);
    joint->mode = 0;
    joint->factor_h = static_cast<int32_t>(h.phases);
    joint->factor_w = static_cast<int32_t>(w.phases);
    result.push_back(joint);
  }
  return result;
}

namespace {

// The channels of one part of a fold of `channels` channels whose smallest tile takes `bytes`:
// the parts hold `kFoldChannelBlock` channels or a multiple, and each fits in `sram_bytes`.
constexpr uint32_t kFoldChannelBlock = 128;

uint32_t FoldChannelPart(uint64_t bytes, uint32_t channels, uint64_t sram_bytes) {
  if (sram_bytes == 0 || bytes <= sram_bytes || channels <= kFoldChannelBlock) return channels;
  const uint64_t parts = (bytes + sram_bytes - 1) / sram_bytes;
  const auto part = static_cast<uint32_t>((channels + parts - 1) / parts);
  return std::min(channels, AlignCeil(part, kFoldChannelBlock));
}

}  // namespace

InstList SplitDilatedConvBySpaceToBatch(ConvInst& conv, uint64_t sram_bytes) {
  const std::shared_ptr<Tensor> x = conv.inputs.at(0);
  const std::shared_ptr<Tensor> weight = conv.inputs.at(1);
  const std::shared_ptr<Tensor> bias = conv.inputs.at(2);
  const std::shared_ptr<Tensor> z = conv.inputs.size() >= 4 ? conv.inputs[3] : nullptr;
  const std::shared_ptr<Tensor> y = conv.outputs.at(0);
  Dims(*y->GetParentOrSelf());
  if (x->GetElementType() != ELEMENT_TYPE_INT8)
    QXDK_INTERNAL_ERROR(conv.name, ": dilated conv only supports int8 input");
  if (y->GetElementType() != ELEMENT_TYPE_INT8) {
    QXDK_INTERNAL_ERROR(conv.name, ": dilated conv only supports int8 output");
  }
  const uint32_t kh = conv.kernel[0];
  const uint32_t kw = conv.kernel[1];
  const uint32_t sh = conv.stride[0];
  const uint32_t sw = conv.stride[1];
  const uint32_t dh = conv.dilation[0];
  const uint32_t dw = conv.dilation[1];
  if (sh == 0 || sw == 0 || dh % sh != 0 || dw % sw != 0)
    QXDK_INTERNAL_ERROR("dilation rate must be divisible by stride");
  const T4<uint32_t> xd = Dims(*x);
  const T4<uint32_t> yd = Dims(*y);
  if (sh != 1 || sw != 1) QXDK_INTERNAL_ERROR("dilated conv not support stride larger than 1");
  if (conv.padding[0] < 0 || conv.padding[1] < 0) QXDK_INTERNAL_ERROR("beginning padding size must be non-negative");
  if (x->GetParentOrSelf()->attributes->batch_mark != -2 || y->GetParentOrSelf()->attributes->batch_mark != -2) {
    QXDK_INTERNAL_ERROR();
  }
  const auto ph = static_cast<uint32_t>(conv.padding[0]);
  const auto pw = static_cast<uint32_t>(conv.padding[1]);
  const bool explicit_padding = ph % dh != 0 || pw % dw != 0;
  const uint32_t hp = explicit_padding ? AlignCeil(xd.h + ph, dh) : AlignCeil(xd.h, dh);
  const uint32_t wp = explicit_padding ? AlignCeil(xd.w + pw, dw) : AlignCeil(xd.w, dw);
  InstList result;

  std::shared_ptr<Tensor> p = x;
  if (xd.h % dh != 0 || xd.w % dw != 0 || explicit_padding) {
    p = CloneForSpaceToBatch(*x, x->name + "_padded", {xd.n, hp, wp, xd.c});
    auto pad = MakePadInst("pad_" + x->name, x, p);
    const uint32_t top = explicit_padding ? ph : 0;
    const uint32_t left = explicit_padding ? pw : 0;
    pad->pad_before_ = {0, top, left, 0};
    pad->pad_after_ = {0, hp - xd.h - top, wp - xd.w - left, 0};
    result.push_back(pad);
  }
  const T4<uint32_t> folded_dims{dh * dw * xd.n, hp / dh, wp / dw, xd.c};
  std::shared_ptr<Tensor> s = CloneForSpaceToBatch(*p, p->name + "_s2bed", folded_dims);
  // The smallest tile the layer-group search makes of the fold: two blocks of dh input rows (the
  // rows of one folded row and of the next) by one block of dw columns, and the folded rows of
  // both over every block position.
  const uint64_t tile_per_channel = uint64_t{std::min(2 * dh, hp)} * dw + uint64_t{dh} * dw * std::min(2u, hp / dh);
  const uint64_t fold_bytes = tile_per_channel * xd.n * xd.c * x->GetElementByteSize();
  const uint32_t part = FoldChannelPart(fold_bytes, xd.c, sram_bytes);
  if (part == xd.c) {
    auto s2b = std::make_shared<SpaceToBatchInst>("s2b_transform_" + p->name, p, s);
    s2b->block_h_ = dh;
    s2b->block_w_ = dw;
    result.push_back(s2b);
  } else {
    // Cut along C, fold each part, join the folded parts along C.
    std::vector<int32_t> sizes;
    for (uint32_t c0 = 0; c0 < xd.c; c0 += part) sizes.push_back(static_cast<int32_t>(std::min(part, xd.c - c0)));
    auto cut = std::make_shared<ConcatSplitInst>("split_" + p->name, 3, p, sizes);
    result.push_back(cut);
    const std::vector<int8_t> shifts = p->GetShifts();
    std::vector<std::shared_ptr<Tensor>> folded_parts;
    uint32_t c0 = 0;
    for (size_t i = 0; i < sizes.size(); ++i) {
      const std::shared_ptr<Tensor>& piece = cut->outputs.at(i);
      const auto k = static_cast<uint32_t>(sizes[i]);
      piece->SetRealDim({xd.n, hp, wp, k});
      // Shifts per channel follow their channels into the part.
      if (shifts.size() == xd.c) piece->SetShifts({shifts.begin() + c0, shifts.begin() + c0 + k});
      c0 += k;
      std::shared_ptr<Tensor> folded =
          CloneForSpaceToBatch(*piece, piece->name + "_s2bed", {folded_dims.n, folded_dims.h, folded_dims.w, k});
      auto s2b = std::make_shared<SpaceToBatchInst>("s2b_transform_" + piece->name, piece, folded);
      s2b->block_h_ = dh;
      s2b->block_w_ = dw;
      result.push_back(s2b);
      folded_parts.push_back(folded);
    }
    result.push_back(
        MakeConcatSplitInst("concat_" + s->name, 3, folded_parts, {s}, {static_cast<int32_t>(folded_dims.c)}));
  }

  const uint32_t ah = (dh + (yd.h - xd.h - 1) + dh * (kh - 1) - ph) / dh;
  const uint32_t aw = (dw + (yd.w - xd.w - 1) + dw * (kw - 1) - pw) / dw;
  const uint32_t oh = explicit_padding ? ah + 1 - kh + hp / dh : ah + 1 - kh + CeilDiv(ph, dh) + hp / dh;
  const uint32_t ow = explicit_padding ? aw + 1 - kw + wp / dw : aw + 1 - kw + CeilDiv(pw, dw) + wp / dw;
  std::shared_ptr<Tensor> o = CloneForSpaceToBatch(*y, conv.name + "_output_s2bed", {dh * dw * yd.n, oh, ow, yd.c});

  std::shared_ptr<Tensor> zs;
  if (z != nullptr) {
    const T4<uint32_t> zd = Dims(*z);
    std::shared_ptr<Tensor> zp = z;
    if (explicit_padding || zd.h != oh * dh || zd.w != ow * dw) {
      zp = CloneForSpaceToBatch(*z, z->name + "_padded", {zd.n, oh * dh, ow * dw, zd.c});
      auto pad = MakePadInst("pad_" + z->name, z, zp);
      pad->pad_before_ = {0, 0, 0, 0};
      pad->pad_after_ = {0, oh * dh - zd.h, ow * dw - zd.w, 0};
      result.push_back(pad);
    }
    zs = CloneForSpaceToBatch(*zp, zp->name + "_s2bed", {dh * dw * zd.n, oh, ow, zd.c});
    auto zs2b = std::make_shared<SpaceToBatchInst>("s2b_transform_" + z->name, zp, zs);
    zs2b->block_h_ = dh;
    zs2b->block_w_ = dw;
    result.push_back(zs2b);
  }

  const HwPair<int32_t> padding =
      explicit_padding ? HwPair<int32_t>{0, 0}
                       : HwPair<int32_t>{static_cast<int32_t>(CeilDiv(ph, dh)), static_cast<int32_t>(CeilDiv(pw, dw))};
  auto folded = MakeConvInst(conv.name + "_s2b_transformed", s, weight, bias, zs, o, {kh, kw}, padding, {1, 1},
                             conv.GetGroupNumber());
  CopyConvOptions(conv, *folded);
  result.push_back(folded);

  const T4<uint32_t> od = Dims(*o);
  std::shared_ptr<Tensor> target = y;
  const bool crop = oh * dh != yd.h || ow * dw != yd.w;
  if (crop) target = CloneForSpaceToBatch(*y, conv.name + "_output_padded", {od.n / (dh * dw), oh * dh, ow * dw, od.c});
  auto b2s = std::make_shared<BatchToSpaceInst>("b2s_transform_" + o->name, o, target);
  b2s->block_h_ = dh;
  b2s->block_w_ = dw;
  result.push_back(b2s);
  if (crop) {
    result.push_back(MakeSliceFillInst("crop_" + target->name, {target}, {y}, {0, 0, 0, 0}, Signed(yd), {1, 1, 1, 1},
                                       {0, 0, 0, 0}, Signed(yd), {1, 1, 1, 1}));
  }
  return result;
}

namespace {

// The input rows (columns) that a tap at `offset` reads for `out` outputs of stride 1 within an
// input of `extent`: the first one and how many.
struct TapReach {
  int64_t first = 0;
  uint32_t count = 0;
};

TapReach ReachOf(int64_t offset, uint32_t out, uint32_t extent) {
  const int64_t first = std::max<int64_t>(offset, 0);
  const int64_t end = std::min<int64_t>(offset + out, extent);
  return {first, end > first ? static_cast<uint32_t>(end - first) : 0};
}

struct DilatedTap {
  uint32_t r = 0;
  uint32_t q = 0;
  TapReach rows;
  TapReach columns;
  int64_t offset_h = 0;
  int64_t offset_w = 0;
};

// The taps of `conv` that read the input, in kernel order.
std::vector<DilatedTap> ReachingTaps(const ConvInst& conv, const T4<uint32_t>& xd, const T4<uint32_t>& yd) {
  std::vector<DilatedTap> taps;
  for (uint32_t r = 0; r < conv.kernel[0]; ++r) {
    const int64_t oh = int64_t{r} * conv.dilation[0] - conv.padding[0];
    const TapReach rows = ReachOf(oh, yd.h, xd.h);
    if (rows.count == 0) continue;
    for (uint32_t q = 0; q < conv.kernel[1]; ++q) {
      const int64_t ow = int64_t{q} * conv.dilation[1] - conv.padding[1];
      const TapReach columns = ReachOf(ow, yd.w, xd.w);
      if (columns.count != 0) taps.push_back({r, q, rows, columns, oh, ow});
    }
  }
  return taps;
}

// A plain copy of a window of `from` into a tensor of its own, as the slices in front of the pieces
// of a cut kernel.
std::shared_ptr<SliceFillInst> WindowCopy(const std::shared_ptr<Tensor>& from, const std::shared_ptr<Tensor>& to,
                                          const T4<int32_t>& begin) {
  const T4<int32_t> extent = Signed(Dims(*to));
  const T4<int32_t> unit(1, 1, 1, 1);
  auto slice = std::make_shared<SliceFillInst>("slice_" + to->name, std::vector<std::shared_ptr<Tensor>>{from},
                                               std::vector<std::shared_ptr<Tensor>>{to}, begin, begin + extent, unit,
                                               T4<int32_t>(0, 0, 0, 0), extent, unit);
  slice->work_mode_ = 6;
  return slice;
}

// The bias of `conv` with every entry 0, for the parts of a kernel that add into a partial sum.
std::shared_ptr<Tensor> ZeroBiasOf(ConvInst& conv) {
  Tensor& bias = *conv.GetBiasInputStrict();
  std::shared_ptr<Tensor> zero_bias = bias.Clone();
  zero_bias->DetachFromParent();
  zero_bias->name = bias.name + "_allzero";
  zero_bias->SetData(std::vector<int32_t>(bias.GetData<int32_t>().size(), 0));
  return zero_bias;
}

// The 1 x 1 part of `conv` for the tap at `tap` of its kernel, reading `input`, which holds the
// window of the input that tap reads for the part's outputs.
std::shared_ptr<ConvInst> MakeTapPart(const ConvInst& conv, const Roi& tap, const std::shared_ptr<Tensor>& input,
                                      std::shared_ptr<Tensor>& weight_slot, const std::shared_ptr<Tensor>& partial_sum,
                                      Tensor& zero_bias, bool first, bool last) {
  std::shared_ptr<ConvInst> part = MakeConvKernelPart(KernelPartKind::kDilatedTap, conv, tap, input, 0, weight_slot,
                                                      partial_sum, zero_bias, first, last);
  part->ClearOriginalInst();
  part->kernel = {1, 1};
  part->dilation = {1, 1};
  part->padding = {0, 0};
  return part;
}

// Whether `conv` has stride 1, odd kernel sides and the padding that keeps its map's size with
// the kernel centred on each output.
bool KeepsSizeCentred(const ConvInst& conv, const T4<uint32_t>& xd, const T4<uint32_t>& yd) {
  return conv.stride == HwPair<uint32_t>{1, 1} && conv.kernel[0] % 2 == 1 && conv.kernel[1] % 2 == 1 &&
         int64_t{conv.padding[0]} == int64_t{conv.kernel[0] / 2} * conv.dilation[0] &&
         int64_t{conv.padding[1]} == int64_t{conv.kernel[1] / 2} * conv.dilation[1] && xd.n == yd.n && xd.h == yd.h &&
         xd.w == yd.w;
}

// The widest folds for which the taps and the row fold are faster than space-to-batch (see
// ChooseDilatedConvForm).
constexpr uint32_t kNarrowFoldColumns = 3;
constexpr uint32_t kRowFoldColumns = 6;

// The products a march's convolution modules compute together in the cycle its DDR moves a byte,
// from which the products the bands leave out weigh less against the windows they copy than the
// row fold: doraq and doraq-k317-03 compute 1,092, doraq-e 273.
constexpr uint64_t kManyProductsPerDdrByte = 512;

bool ComputesManyProductsPerDdrByte(const MarchConfig& march) {
  const uint64_t products = uint64_t{march.macs_per_cycle} * std::max(1u, march.conv_config.module_num);
  return products >= kManyProductsPerDdrByte * std::max<uint64_t>(1, march.ddr_bytes_per_cycle);
}

}  // namespace

DilatedConvForm ChooseDilatedConvForm(const ConvInst& conv, const MarchConfig& march) {
  const std::shared_ptr<Tensor>& x = conv.inputs.at(0);
  const std::shared_ptr<Tensor>& y = conv.outputs.at(0);
  const bool has_bias = conv.inputs.size() >= 3 && conv.inputs[2] != nullptr && conv.inputs[2]->IsBias();
  if (conv.stride != HwPair<uint32_t>{1, 1} || conv.padding[0] < 0 || conv.padding[1] < 0 || !has_bias ||
      conv.GetGroupNumber() != 1 || x->GetElementType() != ELEMENT_TYPE_INT8 ||
      y->GetElementType() != ELEMENT_TYPE_INT8 || conv.dilation[0] == 0 || conv.dilation[1] == 0) {
    return DilatedConvForm::kSpaceToBatch;
  }
  const T4<uint32_t> xd = Dims(*x);
  const T4<uint32_t> yd = Dims(*y);
  // The fold's width as space-to-batch makes it (with the explicit padding when it pads).
  const uint32_t dw = conv.dilation[1];
  const auto pw = static_cast<uint32_t>(conv.padding[1]);
  const bool explicit_padding = conv.padding[0] % conv.dilation[0] != 0 || pw % dw != 0;
  const uint32_t fold_width = (explicit_padding ? AlignCeil(xd.w + pw, dw) : AlignCeil(xd.w, dw)) / dw;
  if (fold_width > kRowFoldColumns || ReachingTaps(conv, xd, yd).empty()) return DilatedConvForm::kSpaceToBatch;
  // The partial sums are 32-bit: the taps' products must not reach past them, as they do not in
  // the one accumulator of the dilated convolution.
  const T4<uint32_t> wd = Dims(*conv.inputs.at(1));
  if (uint64_t{wd.c} * conv.kernel[0] * conv.kernel[1] * 128 * 128 > uint64_t{INT32_MAX}) {
    return DilatedConvForm::kSpaceToBatch;
  }
  // The row fold keeps the map's width, so its convolutions fill the unit's columns as the
  // undilated convolution would, and it copies windows of the input per kernel column where the
  // taps copy and pad them per tap: on DeepLab's 33 x 33 map of 2,048 channels at dilation 12 it
  // moves 24 MB where the taps move 69 MB.
  const bool row_fold = KeepsSizeCentred(conv, xd, yd) && conv.GetSuminInput() == nullptr;
  // The bands compute each tap only where it reads the input, and more slices than the taps do
  // (one per tap and region): on DeepLab's 33 x 33 map they were faster than the taps at dilation
  // 18, where they leave out 60% of the taps' products, and slower at dilation 12, 43%. Against
  // the row fold, which computes products with padding along H alone, they were slower on every
  // march where they compute 46% to 49% of the taps' products and faster at 16%; at DeepLab's
  // dilation 18, 40%, faster on doraq-e and slower on doraq and doraq-k317-03 (DeepLab-v3 at -O3
  // ran in 57,841 us instead of 56,311 on doraq-e with the row fold there, and in 23,770 us
  // instead of 24,594 on doraq and 29,566 instead of 30,403 on doraq-k317-03), so against the row
  // fold they are taken up to 45% where the march computes few products per DDR byte and up to a
  // quarter where it computes many.
  if (fold_width <= kNarrowFoldColumns) {
    const uint64_t taps_products = ReachingTaps(conv, xd, yd).size() * yd.h * yd.w;
    const uint64_t band_products = DilatedConvBandProducts(conv);
    const bool against_row_fold = ComputesManyProductsPerDdrByte(march) ? 4 * band_products <= taps_products
                                                                        : 20 * band_products <= 9 * taps_products;
    if (band_products != 0 && (row_fold ? against_row_fold : 2 * band_products <= taps_products)) {
      return DilatedConvForm::kBands;
    }
  }
  if (row_fold) return DilatedConvForm::kRowFold;
  return fold_width <= kNarrowFoldColumns ? DilatedConvForm::kTaps : DilatedConvForm::kSpaceToBatch;
}

InstList SplitDilatedConvByTaps(ConvInst& conv) {
  const std::shared_ptr<Tensor> x = conv.inputs.at(0);
  const std::shared_ptr<Tensor> y = conv.outputs.at(0);
  const T4<uint32_t> xd = Dims(*x);
  const T4<uint32_t> yd = Dims(*y);
  const T4<uint32_t> wd = Dims(*conv.GetWeightInputStrict());
  const std::vector<DilatedTap> taps = ReachingTaps(conv, xd, yd);
  if (taps.empty()) QXDK_INTERNAL_ERROR(conv.name, ": no tap of the dilated kernel reads the input");
  const std::shared_ptr<Tensor> zero_bias = ZeroBiasOf(conv);

  InstList result;
  std::shared_ptr<Tensor> partial_sum;
  for (size_t k = 0; k < taps.size(); ++k) {
    const DilatedTap& tap = taps[k];
    const std::string suffix = "_tap_input_h" + std::to_string(tap.r) + "_w" + std::to_string(tap.q);
    // The window of the input the tap reaches, and around it the zeros of the padding it reaches,
    // so that the tap reads a map of the output's size with no padding of its own: a 1 x 1 kernel
    // takes no top or left padding.
    std::shared_ptr<Tensor> input = x;
    if (tap.rows.first != 0 || tap.columns.first != 0 || tap.rows.count != xd.h || tap.columns.count != xd.w) {
      const T4<uint32_t> size{xd.n, tap.rows.count, tap.columns.count, xd.c};
      input = CloneForSpaceToBatch(*x, conv.name + suffix, size);
      result.push_back(WindowCopy(
          x, input, T4<int32_t>(0, static_cast<int32_t>(tap.rows.first), static_cast<int32_t>(tap.columns.first), 0)));
    }
    const auto top = static_cast<uint32_t>(tap.rows.first - tap.offset_h);
    const auto left = static_cast<uint32_t>(tap.columns.first - tap.offset_w);
    const uint32_t bottom = yd.h - top - tap.rows.count;
    const uint32_t right = yd.w - left - tap.columns.count;
    if (top != 0 || left != 0 || bottom != 0 || right != 0) {
      std::shared_ptr<Tensor> padded =
          CloneForSpaceToBatch(*input, conv.name + suffix + "_padded", {xd.n, yd.h, yd.w, xd.c});
      auto pad = MakePadInst("pad_" + padded->name, input, padded);
      pad->pad_before_ = {0, top, left, 0};
      pad->pad_after_ = {0, bottom, right, 0};
      result.push_back(pad);
      input = padded;
    }
    std::shared_ptr<Tensor> weight_slot;
    const Roi region(T4<int32_t>::FromUint64(0, tap.r, tap.q, 0), T4<uint32_t>(wd.n, 1, 1, wd.c));
    std::shared_ptr<ConvInst> part =
        MakeTapPart(conv, region, input, weight_slot, partial_sum, *zero_bias, k == 0, k + 1 == taps.size());
    partial_sum = part->outputs.at(0);
    result.push_back(part);
  }
  return result;
}

namespace {

// A band of output rows (columns) [begin, end) and the kernel rows (columns) whose taps read
// the input for every output of it.
struct TapBand {
  uint32_t begin = 0;
  uint32_t end = 0;
  std::vector<uint32_t> taps;
};

// The bands of one axis of a stride-1 convolution: the outputs cut wherever a tap starts or stops
// reaching the input, so that within a band every tap reads the input for all outputs or none.
std::vector<TapBand> TapBandsOf(uint32_t kernel, uint32_t dilation, int32_t padding, uint32_t out, uint32_t extent) {
  struct Reach {
    int64_t first, end;
  };
  std::vector<Reach> reach(kernel);
  std::vector<int64_t> cuts{0, out};
  for (uint32_t k = 0; k < kernel; ++k) {
    const int64_t offset = int64_t{k} * dilation - padding;
    reach[k] = {std::clamp<int64_t>(-offset, 0, out), std::clamp<int64_t>(int64_t{extent} - offset, 0, out)};
    if (reach[k].first < reach[k].end) {
      cuts.push_back(reach[k].first);
      cuts.push_back(reach[k].end);
    }
  }
  std::sort(cuts.begin(), cuts.end());
  cuts.erase(std::unique(cuts.begin(), cuts.end()), cuts.end());
  std::vector<TapBand> bands;
  for (size_t i = 0; i + 1 < cuts.size(); ++i) {
    TapBand band{static_cast<uint32_t>(cuts[i]), static_cast<uint32_t>(cuts[i + 1]), {}};
    for (uint32_t k = 0; k < kernel; ++k) {
      if (reach[k].first <= cuts[i] && cuts[i + 1] <= reach[k].end) band.taps.push_back(k);
    }
    bands.push_back(std::move(band));
  }
  return bands;
}

bool EveryBandReached(const std::vector<TapBand>& bands) {
  return std::all_of(bands.begin(), bands.end(), [](const TapBand& b) { return !b.taps.empty(); });
}

struct KernelTap {
  uint32_t r = 0;
  uint32_t q = 0;
};

// Filter by filter, the weights of each of `taps` one after another, as (filters, 1, 1, taps x C).
template <typename T>
std::vector<T> GatherTapWeights(const std::vector<T>& data, const T4<uint32_t>& wd,
                                const std::vector<KernelTap>& taps) {
  std::vector<T> gathered;
  gathered.reserve(static_cast<size_t>(wd.n) * taps.size() * wd.c);
  for (uint32_t o = 0; o < wd.n; ++o) {
    for (const KernelTap& tap : taps) {
      const size_t first = ((static_cast<size_t>(o) * wd.h + tap.r) * wd.w + tap.q) * wd.c;
      gathered.insert(gathered.end(), data.begin() + static_cast<std::ptrdiff_t>(first),
                      data.begin() + static_cast<std::ptrdiff_t>(first + wd.c));
    }
  }
  return gathered;
}

// The weight of `conv` at `taps`, joined along C in their order, as a root of its own.
std::shared_ptr<Tensor> GatheredTapWeight(const ConvInst& conv, const std::vector<KernelTap>& taps,
                                          const std::string& suffix) {
  Tensor& weight = *conv.GetWeightInputStrict();
  const T4<uint32_t> wd = weight.GetRealDim();
  return DetachedWeightOf(weight, weight.name + suffix + "_taps",
                          {wd.n, 1, 1, static_cast<uint32_t>(wd.c * taps.size())},
                          [&](const auto& data) { return GatherTapWeights(data, wd, taps); });
}

}  // namespace

uint64_t DilatedConvBandProducts(const ConvInst& conv) {
  const T4<uint32_t> xd = Dims(*conv.inputs.at(0));
  const T4<uint32_t> yd = Dims(*conv.outputs.at(0));
  const std::vector<TapBand> rows = TapBandsOf(conv.kernel[0], conv.dilation[0], conv.padding[0], yd.h, xd.h);
  const std::vector<TapBand> columns = TapBandsOf(conv.kernel[1], conv.dilation[1], conv.padding[1], yd.w, xd.w);
  if (!EveryBandReached(rows) || !EveryBandReached(columns)) return 0;
  // Each region computes each of its taps once per output: the sums over the bands multiply.
  const auto along = [](const std::vector<TapBand>& bands) {
    uint64_t sum = 0;
    for (const TapBand& b : bands) sum += uint64_t{b.end - b.begin} * b.taps.size();
    return sum;
  };
  return along(rows) * along(columns);
}

InstList SplitDilatedConvByBands(ConvInst& conv, uint32_t gathered_channels) {
  const std::shared_ptr<Tensor> x = conv.inputs.at(0);
  const std::shared_ptr<Tensor> y = conv.outputs.at(0);
  const std::shared_ptr<Tensor> z = conv.inputs.size() >= 4 ? conv.inputs[3] : nullptr;
  const T4<uint32_t> xd = Dims(*x);
  const T4<uint32_t> yd = Dims(*y);
  const T4<uint32_t> wd = Dims(*conv.GetWeightInputStrict());
  const std::vector<TapBand> rows = TapBandsOf(conv.kernel[0], conv.dilation[0], conv.padding[0], yd.h, xd.h);
  const std::vector<TapBand> columns = TapBandsOf(conv.kernel[1], conv.dilation[1], conv.padding[1], yd.w, xd.w);
  if (!EveryBandReached(rows) || !EveryBandReached(columns)) {
    QXDK_INTERNAL_ERROR(conv.name, ": an output band of the dilated kernel reads no input");
  }
  const std::shared_ptr<Tensor> zero_bias = ZeroBiasOf(conv);
  const bool whole = rows.size() == 1 && columns.size() == 1;

  // One region per row band and column band, each the convolution of its own output with the taps
  // that reach it: no tap reads padding, so no copy of the input takes zeros.
  struct Region {
    std::string suffix;
    const TapBand* row = nullptr;
    const TapBand* column = nullptr;
    std::shared_ptr<ConvInst> conv;  // conv over the region, the template of its parts
    std::shared_ptr<Tensor> partial_sum;
    size_t taps_left = 0;
  };
  InstList result;
  std::vector<Region> regions;
  for (const TapBand& row : rows) {
    for (const TapBand& column : columns) {
      Region region;
      region.suffix = "_band_h" + std::to_string(row.begin) + "_w" + std::to_string(column.begin);
      region.row = &row;
      region.column = &column;
      const T4<uint32_t> dims{yd.n, row.end - row.begin, column.end - column.begin, yd.c};
      std::shared_ptr<Tensor> out = whole ? y : CloneForSpaceToBatch(*y, conv.name + region.suffix, dims);
      std::shared_ptr<Tensor> sumin = z;
      if (z != nullptr && !whole) {
        const T4<uint32_t> zd = Dims(*z);
        sumin = CloneForSpaceToBatch(*z, z->name + region.suffix, {zd.n, dims.h, dims.w, zd.c});
        result.push_back(WindowCopy(
            z, sumin, T4<int32_t>(0, static_cast<int32_t>(row.begin), static_cast<int32_t>(column.begin), 0)));
      }
      region.conv = std::dynamic_pointer_cast<ConvInst>(conv.Clone());
      if (region.conv == nullptr) QXDK_INTERNAL_ERROR();
      region.conv->name = conv.name + (whole ? "" : region.suffix);
      region.conv->inputs = {x, conv.inputs.at(1), conv.inputs.at(2)};
      if (sumin != nullptr) region.conv->inputs.push_back(sumin);
      region.conv->outputs = {out};
      region.taps_left = row.taps.size() * column.taps.size();
      regions.push_back(std::move(region));
    }
  }

  // The regions whose taps are gathered: each tap's window of the input, the windows joined along
  // C in kernel order, one convolution over them that writes the region's output.
  for (Region& region : regions) {
    if (region.taps_left < 2 || uint64_t{xd.c} * region.taps_left > gathered_channels) continue;
    std::vector<KernelTap> taps;
    std::vector<std::shared_ptr<Tensor>> windows;
    const T4<uint32_t> window{xd.n, region.row->end - region.row->begin, region.column->end - region.column->begin,
                              xd.c};
    for (const uint32_t r : region.row->taps) {
      for (const uint32_t q : region.column->taps) {
        const int64_t top = int64_t{region.row->begin} + int64_t{r} * conv.dilation[0] - conv.padding[0];
        const int64_t left = int64_t{region.column->begin} + int64_t{q} * conv.dilation[1] - conv.padding[1];
        std::shared_ptr<Tensor> input = x;
        if (top != 0 || left != 0 || window != xd) {
          input = CloneForSpaceToBatch(
              *x, conv.name + region.suffix + "_tap_input_h" + std::to_string(r) + "_w" + std::to_string(q), window);
          result.push_back(
              WindowCopy(x, input, T4<int32_t>(0, static_cast<int32_t>(top), static_cast<int32_t>(left), 0)));
        }
        taps.push_back({r, q});
        windows.push_back(input);
      }
    }
    const auto count = static_cast<uint32_t>(taps.size());
    std::shared_ptr<Tensor> joined =
        CloneForSpaceToBatch(*x, conv.name + region.suffix + "_tap_inputs", {xd.n, window.h, window.w, xd.c * count});
    // Shifts per channel follow their channels into each tap's place.
    const std::vector<int8_t> shifts = x->GetParentOrSelf()->GetShifts();
    if (shifts.size() == xd.c) {
      std::vector<int8_t> repeated;
      for (uint32_t k = 0; k < count; ++k) repeated.insert(repeated.end(), shifts.begin(), shifts.end());
      joined->SetShifts(std::move(repeated));
    }
    result.push_back(
        MakeConcatSplitInst("concat_" + joined->name, 3, windows, {joined}, {static_cast<int32_t>(xd.c * count)}));
    ConvInst& gathered = *region.conv;
    gathered.inputs.at(0) = joined;
    gathered.inputs.at(1) = GatheredTapWeight(conv, taps, region.suffix);
    gathered.kernel = {1, 1};
    gathered.dilation = {1, 1};
    gathered.padding = {0, 0};
    gathered.ClearOriginalInst();
    result.push_back(region.conv);
    region.taps_left = 0;
  }

  // Tap by tap, the tap's part of every region it reaches: the parts of one tap share its weights.
  for (uint32_t r = 0; r < conv.kernel[0]; ++r) {
    for (uint32_t q = 0; q < conv.kernel[1]; ++q) {
      std::shared_ptr<Tensor> weight_slot;
      const Roi kroi(T4<int32_t>::FromUint64(0, r, q, 0), T4<uint32_t>(wd.n, 1, 1, wd.c));
      for (Region& region : regions) {
        if (region.taps_left == 0) continue;
        const std::vector<uint32_t>& rt = region.row->taps;
        const std::vector<uint32_t>& ct = region.column->taps;
        if (std::find(rt.begin(), rt.end(), r) == rt.end() || std::find(ct.begin(), ct.end(), q) == ct.end()) continue;
        const int64_t top = int64_t{region.row->begin} + int64_t{r} * conv.dilation[0] - conv.padding[0];
        const int64_t left = int64_t{region.column->begin} + int64_t{q} * conv.dilation[1] - conv.padding[1];
        const T4<uint32_t> window{xd.n, region.row->end - region.row->begin, region.column->end - region.column->begin,
                                  xd.c};
        std::shared_ptr<Tensor> input = x;
        if (top != 0 || left != 0 || window != xd) {
          input = CloneForSpaceToBatch(
              *x, conv.name + region.suffix + "_tap_input_h" + std::to_string(r) + "_w" + std::to_string(q), window);
          result.push_back(
              WindowCopy(x, input, T4<int32_t>(0, static_cast<int32_t>(top), static_cast<int32_t>(left), 0)));
        }
        const bool first = region.partial_sum == nullptr;
        const bool last = --region.taps_left == 0;
        std::shared_ptr<ConvInst> part =
            MakeTapPart(*region.conv, kroi, input, weight_slot, region.partial_sum, *zero_bias, first, last);
        region.partial_sum = part->outputs.at(0);
        result.push_back(part);
      }
    }
  }
  if (whole) return result;

  // The regions joined along W within each row band, the bands along H.
  std::vector<std::shared_ptr<Tensor>> bands;
  for (size_t i = 0; i < rows.size(); ++i) {
    std::vector<std::shared_ptr<Tensor>> parts;
    for (size_t j = 0; j < columns.size(); ++j) parts.push_back(regions[i * columns.size() + j].conv->outputs.at(0));
    if (parts.size() == 1 && rows.size() > 1) {
      bands.push_back(parts[0]);
      continue;
    }
    std::shared_ptr<Tensor> band = rows.size() == 1
                                       ? y
                                       : CloneForSpaceToBatch(*y, conv.name + "_band_h" + std::to_string(rows[i].begin),
                                                              {yd.n, rows[i].end - rows[i].begin, yd.w, yd.c});
    result.push_back(
        MakeConcatSplitInst("concat_" + band->name + "_w", 2, parts, {band}, {static_cast<int32_t>(yd.w)}));
    bands.push_back(band);
  }
  if (rows.size() > 1) {
    result.push_back(MakeConcatSplitInst("concat_" + y->name + "_h", 1, bands, {y}, {static_cast<int32_t>(yd.h)}));
  }
  return result;
}

uint32_t RowFoldChannelPart(const ConvInst& conv, uint64_t sram_bytes) {
  const T4<uint32_t> xd = Dims(*conv.inputs.at(0));
  const T4<uint32_t> wd = Dims(*conv.GetWeightInputStrict());
  const uint32_t dh = std::max(1u, conv.dilation[0]);
  // The fold holds every padded row of every column; the kernel's weights of the same channels.
  const uint64_t fold_bytes = uint64_t{xd.n} * AlignCeil(xd.h, dh) * xd.w * xd.c;
  const uint64_t weight_bytes = uint64_t{wd.n} * wd.h * wd.w * wd.c;
  // On DeepLab-v3's rate 6 (a fold of 2.4 MB and weights of 4.7 MB) parts of 1,024 channels ran
  // it in 50,163 us instead of 51,786 on doraq-e, 26,083 instead of 27,233 on doraq-k317-03 and
  // 21,658 instead of 21,766 on doraq, parts of 512 in 50,980, 28,034 and 22,896; with twice the
  // convolutions in each band's chain the -O3 search of doraq and doraq-k317-03, whose SRAM holds
  // more than half of fold and weights, took 37% to 85% longer, and that of doraq-e no longer.
  return FoldChannelPart(fold_bytes + weight_bytes, xd.c, 2 * sram_bytes);
}

InstList SplitDilatedConvByRowFold(ConvInst& conv, uint32_t channel_part) {
  const std::shared_ptr<Tensor> x = conv.inputs.at(0);
  const std::shared_ptr<Tensor> y = conv.outputs.at(0);
  const T4<uint32_t> xd = Dims(*x);
  const T4<uint32_t> yd = Dims(*y);
  const T4<uint32_t> wd = Dims(*conv.GetWeightInputStrict());
  const uint32_t kh = conv.kernel[0];
  const uint32_t kw = conv.kernel[1];
  const uint32_t dh = conv.dilation[0];
  const uint32_t dw = conv.dilation[1];
  if (!KeepsSizeCentred(conv, xd, yd) || conv.GetSuminInput() != nullptr) {
    QXDK_INTERNAL_ERROR(conv.name, ": the row fold takes a centred dilated kernel of stride 1 without a sumin");
  }
  if (x->GetParentOrSelf()->attributes->batch_mark != -2 || y->GetParentOrSelf()->attributes->batch_mark != -2) {
    QXDK_INTERNAL_ERROR();
  }
  InstList result;
  // The rows padded with zeros to whole blocks of dh, then folded: phase f of the rows becomes
  // image f of the batch, every column kept. Undilated rows need no fold.
  const bool fold = dh > 1;
  const uint32_t hp = AlignCeil(xd.h, dh);
  std::shared_ptr<Tensor> p = x;
  if (hp != xd.h) {
    p = CloneForSpaceToBatch(*x, x->name + "_padded_rows", {xd.n, hp, xd.w, xd.c});
    auto pad = MakePadInst("pad_" + p->name, x, p);
    pad->pad_before_ = {0, 0, 0, 0};
    pad->pad_after_ = {0, hp - xd.h, 0, 0};
    result.push_back(pad);
  }
  const T4<uint32_t> folded_dims{dh * xd.n, hp / dh, xd.w, xd.c};
  std::shared_ptr<Tensor> s = p;
  if (fold) {
    s = CloneForSpaceToBatch(*p, p->name + "_row_folded", folded_dims);
    auto s2b = std::make_shared<SpaceToBatchInst>("s2b_transform_" + p->name, p, s);
    s2b->block_h_ = dh;
    s2b->block_w_ = 1;
    result.push_back(s2b);
  }

  // The folded convolution, undilated along H, in bands of output columns cut wherever a kernel
  // column starts or stops reaching the input: in each band every column of the kernel that
  // reaches it is a (kh x 1) part over the window of the fold it reads there, so that no copy of
  // the input is padded and no product of a column with padding is computed. The parts are emitted
  // column by column, those of one column sharing its weight slice; the bands are joined along W.
  const std::vector<TapBand> bands = TapBandsOf(kw, dw, conv.padding[1], yd.w, xd.w);
  if (!EveryBandReached(bands)) QXDK_INTERNAL_ERROR(conv.name, ": an output band of the dilated kernel reads no input");
  std::shared_ptr<Tensor> o =
      fold ? CloneForSpaceToBatch(*y, conv.name + "_output_row_folded", {dh * yd.n, hp / dh, yd.w, yd.c}) : y;
  const auto top = static_cast<int32_t>(static_cast<uint32_t>(conv.padding[0]) / dh);
  const std::shared_ptr<Tensor> zero_bias = ZeroBiasOf(conv);
  struct Region {
    const TapBand* band = nullptr;
    std::shared_ptr<ConvInst> conv;  // the folded convolution over the band, the template of its parts
    std::shared_ptr<Tensor> partial_sum;
    size_t columns_left = 0;
  };
  std::vector<Region> regions;
  for (const TapBand& band : bands) {
    Region region;
    region.band = &band;
    region.conv = std::dynamic_pointer_cast<ConvInst>(conv.Clone());
    if (region.conv == nullptr) QXDK_INTERNAL_ERROR();
    region.conv->name = conv.name + (bands.size() == 1 ? "" : "_band_w" + std::to_string(band.begin));
    region.conv->inputs = {s, conv.inputs.at(1), conv.inputs.at(2)};
    region.conv->outputs = {
        bands.size() == 1
            ? o
            : CloneForSpaceToBatch(*o, region.conv->name, {folded_dims.n, folded_dims.h, band.end - band.begin, yd.c})};
    region.columns_left = band.taps.size();
    regions.push_back(std::move(region));
  }
  // The input channels part by part: the parts of a band chain through its partial sum over every
  // channel part and kernel column, so that a part's windows of the fold and its weights are read
  // together while the partial sum, of the output's channels alone, passes between the parts.
  const uint32_t per_part = channel_part == 0 || channel_part >= xd.c ? xd.c : channel_part;
  for (Region& region : regions) region.columns_left *= CeilDiv(xd.c, per_part);
  for (uint32_t c0 = 0; c0 < xd.c; c0 += per_part) {
    const uint32_t cc = std::min(per_part, xd.c - c0);
    for (uint32_t q = 0; q < kw; ++q) {
      std::shared_ptr<Tensor> weight_slot;
      const Roi kroi(T4<int32_t>::FromUint64(0, 0, q, c0), T4<uint32_t>(wd.n, kh, 1, cc));
      for (Region& region : regions) {
        const std::vector<uint32_t>& columns = region.band->taps;
        if (std::find(columns.begin(), columns.end(), q) == columns.end()) continue;
        const int64_t left = int64_t{region.band->begin} + int64_t{q} * dw - conv.padding[1];
        const uint32_t width = region.band->end - region.band->begin;
        std::shared_ptr<Tensor> input = s;
        if (left != 0 || width != xd.w || cc != xd.c) {
          input = CloneForSpaceToBatch(
              *s,
              region.conv->name + "_column_input_w" + std::to_string(q) + (cc != xd.c ? "_c" + std::to_string(c0) : ""),
              {folded_dims.n, folded_dims.h, width, cc});
          if (cc != xd.c) {
            const std::vector<int8_t> shifts = s->GetParentOrSelf()->GetShifts();
            if (shifts.size() == xd.c) input->SetShifts({shifts.begin() + c0, shifts.begin() + c0 + cc});
          }
          result.push_back(
              WindowCopy(s, input, T4<int32_t>(0, 0, static_cast<int32_t>(left), static_cast<int32_t>(c0))));
        }
        const bool first = region.partial_sum == nullptr;
        const bool last = --region.columns_left == 0;
        std::shared_ptr<ConvInst> part = MakeConvKernelPart(KernelPartKind::kDilatedTap, *region.conv, kroi, input, 0,
                                                            weight_slot, region.partial_sum, *zero_bias, first, last);
        part->ClearOriginalInst();
        part->kernel = {kh, 1};
        part->dilation = {1, 1};
        part->padding = {top, 0};
        region.partial_sum = part->outputs.at(0);
        result.push_back(part);
      }
    }
  }
  if (bands.size() > 1) {
    std::vector<std::shared_ptr<Tensor>> parts;
    for (const Region& region : regions) parts.push_back(region.conv->outputs.at(0));
    result.push_back(MakeConcatSplitInst("concat_" + o->name + "_w", 2, parts, {o}, {static_cast<int32_t>(yd.w)}));
  }

  if (!fold) return result;
  // The phases back in their rows, and the rows of the whole blocks cut to the output's.
  std::shared_ptr<Tensor> target = y;
  if (hp != yd.h) target = CloneForSpaceToBatch(*y, conv.name + "_output_padded_rows", {yd.n, hp, yd.w, yd.c});
  auto b2s = std::make_shared<BatchToSpaceInst>("b2s_transform_" + o->name, o, target);
  b2s->block_h_ = dh;
  b2s->block_w_ = 1;
  result.push_back(b2s);
  if (target != y) {
    result.push_back(MakeSliceFillInst("crop_" + target->name, {target}, {y}, {0, 0, 0, 0}, Signed(yd), {1, 1, 1, 1},
                                       {0, 0, 0, 0}, Signed(yd), {1, 1, 1, 1}));
  }
  return result;
}

void PassSplitDilatedConv::Run(PassManager& pm) {
  InstList result;
  result.reserve(pm.insts_.size());
  const uint32_t march = pm.march_config_->march;
  const bool second = march == kMarchV31 || march == kMarchV3E || march == kMarchV3S;
  for (const auto& inst : pm.insts_) {
    auto* conv = inst->GetType() == CONV ? dynamic_cast<ConvInst*>(inst.get()) : nullptr;
    if (conv == nullptr || conv->dilation == HwPair<uint32_t>{1, 1}) {
      result.push_back(inst);
      continue;
    }
    if (conv->kernel == HwPair<uint32_t>{1, 1}) {
      conv->dilation = {1, 1};
      result.push_back(inst);
      continue;
    }
    ++pm.num_changes_;
    InstList split;
    if (!second) {
      split = SplitDilatedConvByPhases(*pm.march_config_, *conv);
    } else if (const DilatedConvForm form = ChooseDilatedConvForm(*conv, *pm.march_config_);
               form == DilatedConvForm::kTaps) {
      split = SplitDilatedConvByTaps(*conv);
    } else if (form == DilatedConvForm::kBands) {
      split = SplitDilatedConvByBands(*conv, kGatheredTapChannels);
    } else if (form == DilatedConvForm::kRowFold) {
      // Each convolution of -O0 runs alone, reading and writing DDR: there the parts' longer chains
      // cost more than the reloads they save (DeepLab-v3 on doraq-e took 126,119 us instead of
      // 125,415). The parts are taken at -O3 alone, the level where they were measured faster.
      const uint32_t part =
          pm.compiler_options_->opt_level >= 3 ? RowFoldChannelPart(*conv, pm.march_config_->GetSramByteSize()) : 0;
      split = SplitDilatedConvByRowFold(*conv, part);
    } else {
      split = SplitDilatedConvBySpaceToBatch(*conv, pm.march_config_->GetSramByteSize());
    }
    if (split.empty()) {
      RefuseByRule(SupportRuleId::kDilatedConvSplitForm, "unsupported dilated conv ir ", conv->name, ": ", " kernel (",
                   conv->kernel[0], "x", conv->kernel[1], ") ", " stride (", conv->stride[0], "x", conv->stride[1],
                   ") ", " padding (", conv->padding[0], "x", conv->padding[1], ")", " dilation (", conv->dilation[0],
                   "x", conv->dilation[1], ")");
    }
    for (const auto& made : split) {
      made->SetOriginalInst(OriginOf(*conv));
      result.push_back(made);
    }
  }
  pm.insts_ = std::move(result);
}

}  // namespace qxdk::pass
