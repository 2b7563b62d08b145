// The second-generation correlation lowering.
#include <algorithm>
#include <array>
#include <cstdint>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "common/report.h"
#include "inst/conv_insts.h"
#include "inst/elementwise_insts.h"
#include "inst/shape_insts.h"
#include "march/interface/support_rules.h"
#include "march/v31_config.h"
#include "pass/lowering/correlation_buffer.h"
#include "pass/lowering/correlation_lowering.h"
#include "pass/lowering/tensor_copies.h"
#include "pass/passes.h"

namespace qxdk::pass {

namespace {

// The lowering stage that the lowering sets on a correlation it has lowered.
constexpr int32_t kLoweredStage = 2;

// Replaces each pending correlation with a chain: a pad or cut of the first input, a pad of the
// second, the int16 correlation itself, a strided slice when its stride is above 1, and a product
// with a constant factor that writes the original output. LowerCorrelations rebuilds the
// instruction list in order; LowerOne appends to it and alters the correlation in place. The
// averaging factor is worked out first, from the original inputs, and its result shift is then
// given to the int16 tensors between correlation and product.
T4<int32_t> ToSigned(const T4<uint32_t>& d) {
  return {static_cast<int32_t>(d.n), static_cast<int32_t>(d.h), static_cast<int32_t>(d.w), static_cast<int32_t>(d.c)};
}

int8_t FirstShift(const Tensor& tensor) {
  const std::vector<int8_t> shifts = tensor.GetShifts();
  if (shifts.empty()) QXDK_INTERNAL_ERROR("correlation input " + tensor.name + " has no right shift");
  return shifts[0];
}

// Counts how often v can be halved before it reaches 0, so 144 gives 7. Both 0 and 1 give 0.
uint32_t FloorLog2(uint64_t v) {
  uint32_t r = 0;
  while (v >>= 1) ++r;
  return r;
}

// The averaging factor: its int16 value and right shift; fixes the right shift of the
// correlation's int16 result as well.
struct AverageFactor {
  int16_t value = 0;
  int8_t shift = 0;
  int8_t result_shift = 0;
};

// A quantisation record takes precedence: its first scale and shift are used as they stand, with
// result shift 0. Without one, the factor approximates 1 / S, where S is channels times the kernel
// area.
AverageFactor ComputeAverageFactor(const CorrelationInst& corr, const Tensor& f1, const Tensor& f2, uint32_t channels) {
  AverageFactor f;
  if (corr.sq_param != nullptr) {
    const auto& q = *corr.sq_param;
    if (q.output_scale.empty() || q.output_right_shift.empty()) {
      QXDK_INTERNAL_ERROR("correlation " + corr.name + " has an empty quantisation record");
    }
    const int32_t scale = q.output_scale[0];
    // Cutting the scale to 16 bits would multiply by another number.
    if (scale < std::numeric_limits<int16_t>::min() || scale > std::numeric_limits<int16_t>::max()) {
      RefuseByRule(SupportRuleId::kCorrelationOutputScale, "Layer \"", corr.name, "\" (CORRELATION): output scale ",
                   scale, " does not fit int16");
    }
    f.value = static_cast<int16_t>(scale);
    f.shift = q.output_right_shift[0];
    f.result_shift = 0;
    return f;
  }
  // Widened before multiplying, so the product is formed in 64 bits. 16 channels with a 3x3 kernel
  // give S = 144.
  const uint64_t s = static_cast<uint64_t>(channels) * corr.kernel_size * corr.kernel_size;
  // 2^i / S rounded half up, for the largest i whose value still fits int16.
  for (uint32_t i = 0; i <= 63; ++i) {
    // For S = 144, i = 22 gives 29127 and i = 23 would give 58254, so the loop ends with value
    // 29127 and shift 22. Values do not shrink as i grows, so the first one that is too large ends
    // the search.
    const uint64_t v = ((uint64_t{1} << i) + s / 2) / s;
    if (v > 32767) break;
    f.value = static_cast<int16_t>(v);
    f.shift = static_cast<int8_t>(i);
  }
  const int8_t s1 = FirstShift(f1);
  const int8_t s2 = FirstShift(f2);
  // Multiplying two fixed-point values adds their shifts; otherwise the larger of the two is
  // taken. With shifts 5 and 5, a multiplying correlation and S = 144, the result shift is 10 - 7
  // = 3.
  const int32_t sum = corr.is_multiply ? s1 + s2 : std::max(s1, s2);
  f.result_shift = static_cast<int8_t>(static_cast<uint8_t>(sum - static_cast<int32_t>(FloorLog2(s))));
  return f;
}

// An int16 root copy of `source` named `name` with `dims`, holding the shift `shift` unless it is
// -128 (then it keeps the source's shifts).
std::shared_ptr<Tensor> Int16ResultCopy(Tensor& source, const std::string& name, const T4<uint32_t>& dims,
                                        int8_t shift) {
  std::shared_ptr<Tensor> t = source.Clone();
  t->DetachFromParent();
  t->name = name;
  t->SetRealDim(dims);
  t->ResetFeatureType();
  t->attributes->per_channel_quanti = false;
  t->attributes->element_type = ELEMENT_TYPE_INT16;
  if (shift != -128) t->SetShift(shift);
  return t;
}

// Uses the same slot map as AddCorrelationBuffer, under number 1, so it does not collide with
// buffers 2 to 5. Unlike those, it takes the element type from the tensor it is given.
void AttachFirstBuffer(CorrelationInst& corr, const V31Config& march, std::shared_ptr<Tensor> buffer) {
  constexpr uint8_t kRole = 1;
  // Must come before the moves below, which leave the pointer empty.
  corr.tensor_values[buffer] = march.GetLayoutBySeriesAndElementType(4, buffer->GetElementType(), 1);
  auto slot = corr.aux_slot_map.find(kRole);
  if (slot != corr.aux_slot_map.end()) {
    corr.inputs.at(slot->second) = std::move(buffer);
    return;
  }
  if (corr.inputs.size() > 255) QXDK_INTERNAL_ERROR();
  corr.aux_slot_map[kRole] = static_cast<uint8_t>(corr.inputs.size());
  corr.inputs.push_back(std::move(buffer));
}

void LowerOne(const V31Config& march, const std::shared_ptr<CorrelationInst>& r,
              std::vector<std::shared_ptr<Inst>>& out) {
  CorrelationInst& corr = *r;
  // These pointers keep the original tensors at hand: the correlation's own inputs and output are
  // replaced below, while the pads, the slice and the final product still refer to the originals.
  std::shared_ptr<Tensor> f1 = corr.inputs.at(0);
  std::shared_ptr<Tensor> f2 = corr.inputs.at(1);
  std::shared_ptr<Tensor> f0 = corr.outputs.at(0);
  const uint32_t k = corr.kernel_size;
  const uint32_t m = corr.max_displacement;
  const uint32_t s1 = corr.stride1;
  const uint32_t u = static_cast<uint32_t>(corr.pad_size);
  if (k % 2 == 0) QXDK_INTERNAL_ERROR("correlation kernel size error.");
  const T4<uint32_t> dims = f1->GetRealDim();
  if (f2->GetRealDim() != dims) QXDK_INTERNAL_ERROR("correlation two inputs shape NOT same.");
  const T4<uint32_t> odims = f0->GetRealDim();
  const auto [n, h, w, c] = std::array<uint32_t, 4>{dims.n, dims.h, dims.w, dims.c};

  const AverageFactor af = ComputeAverageFactor(corr, *f1, *f2, c);
  auto factor = Tensor::Create("FACTOR_" + f0->name, kTensorLiteral, ELEMENT_TYPE_INT16);
  factor->SetDefaultDimVectorMapper(false);
  factor->SetRealDim({1, 1, 1, 1});
  factor->attributes->per_channel_quanti = false;
  factor->SetData<int16_t>({af.value});
  factor->SetShift(af.shift);

  // The first input changes by u - m on each side. With height 32 and m = 4, u = 6 pads it to 36
  // and u = 1 cuts it to 26; equal values leave it alone. As the second input grows by u on each
  // side, it always ends up 2 * m taller and wider than the first.
  if (m < u) {
    const uint32_t d = u - m;
    auto p1 = CopyWithRealDim(*f1, "PAD", {n, h + 2 * d, w + 2 * d, c});
    auto pad = MakePadInst("PAD_" + f1->name, f1, p1);
    pad->pad_before_ = {0, d, d, 0};
    pad->pad_after_ = {0, d, d, 0};
    pad->SetOriginalInst(&corr);
    out.push_back(pad);
    corr.SetFirstInput(p1);
  } else if (m > u) {
    const uint32_t d = m - u;
    // Keeps the unsigned subtraction below from reaching zero or wrapping.
    if (2 * d >= h || 2 * d >= w) QXDK_INTERNAL_ERROR("correlation " + corr.name + " input too small to cut");
    auto cut = CopyWithRealDim(*f1, "SLICE", {n, h - 2 * d, w - 2 * d, c});
    const auto di = static_cast<int32_t>(d);
    const T4<int32_t> in_dims = ToSigned(dims);
    // The end positions are exclusive: height 32 with d = 3 reads rows 3 to 28, which is 26 rows.
    auto slice = MakeSliceFillInst("SLICE_" + f1->name, {f1}, {cut}, {0, di, di, 0},
                                   {in_dims.n, in_dims.h - di, in_dims.w - di, in_dims.c}, {1, 1, 1, 1}, {0, 0, 0, 0},
                                   {in_dims.n, in_dims.h - 2 * di, in_dims.w - 2 * di, in_dims.c}, {1, 1, 1, 1});
    slice->SetOriginalInst(&corr);
    out.push_back(slice);
    corr.SetFirstInput(cut);
  }
  T4<uint32_t> read_dims = dims;
  if (u != 0) {
    read_dims = {n, h + 2 * u, w + 2 * u, c};
    auto p2 = CopyWithRealDim(*f2, "PAD", read_dims);
    auto pad = MakePadInst("PAD_" + f2->name, f2, p2);
    pad->pad_before_ = {0, u, u, 0};
    pad->pad_after_ = {0, u, u, 0};
    pad->SetOriginalInst(&corr);
    out.push_back(pad);
    corr.SetSecondInput(p2);
  }
  // Sized like the second input as the correlation now reads it, padding included, and with that
  // input's element type.
  auto buffer1 = Tensor::CreateFeature(corr.name + "_BUFFER_1", f2->GetElementType());
  buffer1->SetDefaultDimVectorMapper(false);
  buffer1->SetRealDim(read_dims);
  buffer1->SetShift(0);
  AttachFirstBuffer(corr, march, buffer1);
  if (k != 1) {
    // Distance from the first to the last position visited at the original stride: 10 output rows
    // at stride 2 span 18. With k = 3 the buffers are then 21 rows high (2 and 5) or 19 (3 and 4),
    // and buffer 4 has 9 channels.
    const uint32_t bh = (odims.h - 1) * s1;
    const uint32_t bw = (odims.w - 1) * s1;
    T4<uint32_t> b2 = {1, bh + k, bw + k, 1};
    T4<uint32_t> b3 = {1, bh + 1, bw + 1, 1};
    T4<uint32_t> b4 = {1, bh + 1, bw + 1, k * k};
    T4<uint32_t> b5 = {1, bh + k, bw + k, 1};
    // One series per call means AddCorrelationBuffer keeps these dims without rounding them to a
    // layout block.
    AddCorrelationBuffer(corr, march, 2, b2, {4});
    AddCorrelationBuffer(corr, march, 3, b3, {0});
    AddCorrelationBuffer(corr, march, 4, b4, {4});
    AddCorrelationBuffer(corr, march, 5, b5, {0});
  }
  // The buffers are read in the regions of the second form's extra list: the shifted image's, and
  // for kernels above 1 the four windows of the later steps.
  corr.extra_aux_rois = true;
  auto t = Int16ResultCopy(*f0, "BEFOREAVG_" + f0->name, odims, af.result_shift);
  corr.SetOutput(t);
  // The list holds a pointer, so the stride and output changes below still reach this entry.
  // Adding it here puts it ahead of the slice that reads its result.
  out.push_back(r);
  if (s1 > 1) {
    corr.stride1 = 1;
    // At stride 1 the correlation also computes the positions the stride skipped: 10 rows at
    // stride 2 become 19, from which the slice takes rows 0, 2, up to 18. Both tensors carry the
    // same shift.
    const T4<uint32_t> wide = {odims.n, (odims.h - 1) * s1 + 1, (odims.w - 1) * s1 + 1, odims.c};
    auto b = Int16ResultCopy(*t, "BEFORESLICE_" + t->name, wide, af.result_shift);
    const T4<int32_t> wi = ToSigned(wide);
    const T4<int32_t> oi = ToSigned(odims);
    const auto si = static_cast<int32_t>(s1);
    auto slice = std::make_shared<SliceFillInst>(
        "SLICE_MEDIUM_OUTPUT", std::vector<std::shared_ptr<Tensor>>{b}, std::vector<std::shared_ptr<Tensor>>{t},
        T4<int32_t>{0, 0, 0, 0}, wi, T4<int32_t>{1, si, si, 1}, T4<int32_t>{0, 0, 0, 0}, oi, T4<int32_t>{1, 1, 1, 1});
    slice->SetOriginalInst(&corr);
    corr.SetOutput(b);
    out.push_back(slice);
  }
  auto avg = MakeElementwiseInst("AVG_" + f0->name, ElementwiseInst::MUL, {t, factor}, f0);
  // The scale-quantised average rounds half up; the plain one rounds down.
  if (corr.sq_param != nullptr) avg->param = 1;
  avg->SetOriginalInst(&corr);
  out.push_back(avg);
}

}  // namespace

// The reference cast throws for a march of another class, so a caller has to check the family
// first, as Run does.
void LowerCorrelations(PassManager& pm) {
  const auto& march = dynamic_cast<const V31Config&>(*pm.march_config_);
  std::vector<std::shared_ptr<Inst>> lowered;
  lowered.reserve(pm.insts_.size());
  for (const auto& inst : pm.insts_) {
    auto corr = inst->GetType() == CORRELATION ? std::dynamic_pointer_cast<CorrelationInst>(inst) : nullptr;
    if (corr == nullptr || corr->mode == kLoweredStage) {
      lowered.push_back(inst);
      continue;
    }
    ++pm.num_changes_;
    // Marks the correlation as done, so a later run passes it through unchanged.
    corr->mode = kLoweredStage;
    LowerOne(march, corr, lowered);
  }
  // Swapped in only after the loop, which is still walking the old list.
  pm.insts_ = std::move(lowered);
}

void PassPreProcessCorrelation::Run(PassManager& pm) {
  if (pm.march_config_->IsV31Family()) LowerCorrelations(pm);
}

}  // namespace qxdk::pass
