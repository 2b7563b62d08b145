// The first-generation RoiResize generator: the SRAM placement of input and output, the input and
// output regions and the resize with its fixed-point start phase and steps, every hardware limit
// checked on the way.
#include <algorithm>
#include <memory>

#include "backend/assembler/q7_generator_support.h"
#include "backend/assembler/q7_generators.h"
#include "common/layout_helpers.h"
#include "common/numeric.h"
#include "inst/in_place_input.h"
#include "inst/roi_insts.h"
#include "march/q7q7a_config.h"
#include "march/sram_spans.h"

namespace qxdk {
namespace {

// The source position of output pixel `o` along one axis, `bits` fractional bits.
uint32_t SourcePosition(int32_t o, int32_t step, int32_t coord, int32_t group, int32_t calibrated, int32_t bits) {
  if (group < 1) return static_cast<uint32_t>(step) * static_cast<uint32_t>(o) + static_cast<uint32_t>(coord);
  // Whole groups of `group` pixels advance by the 16-fraction-bit step, the pixels inside a group
  // by the step of `bits` fraction bits.
  const uint32_t s = static_cast<uint32_t>(16 - bits);
  const uint32_t value =
      (static_cast<uint32_t>(coord) << s) + static_cast<uint32_t>(o % group) * (static_cast<uint32_t>(step) << s) +
      static_cast<uint32_t>(group) * static_cast<uint32_t>(o / group) * static_cast<uint32_t>(calibrated);
  return value >> s;
}

template <typename F>
BInstList AssembleRoiResize(const Q7Q7AConfig* march_ptr, const RoiResizeInst* inst) {
  if (inst == nullptr) QXDK_INTERNAL_ERROR();
  if (FindInPlaceInput(*inst) != nullptr) QXDK_INTERNAL_ERROR();
  const Q7Q7AConfig& march = *march_ptr;
  auto fa = std::make_shared<typename F::SetFeatureAddr>();
  auto fs = std::make_shared<typename F::SetFeature>();
  auto so = std::make_shared<typename F::SetOutput>();
  auto rr = std::make_shared<typename F::RoiResize>();

  const Roi out_roi = inst->GetOutputWrittenRoi();
  const std::vector<Roi> rois = inst->InferInputRoisBackward({out_roi});

  // The input region, from the 8-column block of its first column.
  const Tensor& in = *inst->GetInput(0);
  const qxrt_layout_info_t& in_info = q7_generators::LayoutInfoOrDie(in.GetLayout(), QXDK_SOURCE_ID, __LINE__);
  if (in_info.id != LAYOUT_NHCW_8W4C) {
    QXDK_INTERNAL_ERROR("RoiResize input layout only support NHCW_8W4C, but ", in_info.name);
  }
  Roi r = q7_generators::ClipToTensor(in, rois.at(0));
  const uint32_t k = static_cast<uint32_t>(r.coord.w) % 8;
  r.coord.w -= static_cast<int32_t>(k);
  r.size.w += k;
  const T4<uint32_t> block = GetLayoutBlockShape(LAYOUT_NHCW_8W4C);
  if (!in.GetMinAlignment().IsAligned(block)) FailTensorAlignmentDim(in);
  if (!r.coord.IsAligned(block)) QXDK_INTERNAL_ERROR();
  if (F::kRoiResizeMaxWidth != 0 && r.size.w > F::kRoiResizeMaxWidth) {
    QXDK_INTERNAL_ERROR("should be split in PassSplitLargeOutputRoiSize");
  }
  const T4<uint32_t> steps_in = in.GetSramByteSteps(march);
  const q7_generators::SramAddressGroup in_group = q7_generators::GetSramAddressGroup(
      march, in, GetTouchedSramRange(march, *inst, in), r.coord, QXDK_SOURCE_ID, __LINE__);
  fa->SetParam6(in_group.base);
  fa->SetParam3(in_group.last_slice);
  fa->SetParam7(in_group.row);
  fa->SetParam1(in_group.slice);
  const uint32_t channel_groups_m1 = AlignCeil<uint32_t>(r.size.c, 4) / 4 - 1;
  fs->SetParam4(channel_groups_m1);
  fs->SetParam3(r.size.w - 1);
  fs->SetParam2(r.size.h - 1);
  if (steps_in.c > 511) {
    if (channel_groups_m1 != 0) QXDK_INTERNAL_ERROR("if C stride is larger than 512, the batch c must be 1");
    fs->SetParam0(0);
  } else {
    fs->SetParam0(steps_in.c);
  }
  fs->SetParam1(steps_in.h);

  // The output region, as written.
  const Tensor& out = *inst->GetOutput();
  const Roi& ro_parent = rois.back();
  const int32_t oy = ro_parent.coord.h;
  const int32_t ox = ro_parent.coord.w;
  const Roi ro = q7_generators::ClipToTensor(out, ro_parent);
  const T4<uint32_t> out_block = q7_generators::CheckedLayoutBlock(out);
  if (!ro.coord.IsAligned(out_block)) QXDK_INTERNAL_ERROR();
  const T4<uint32_t> steps_out = out.GetSramByteSteps(march);
  const q7_generators::SramAddressGroup out_group = q7_generators::GetSramAddressGroup(
      march, out, GetTouchedSramRange(march, *inst, out), ro.coord, QXDK_SOURCE_ID, __LINE__);
  fa->SetParam4(out_group.base);
  fa->SetParam2(out_group.last_slice);
  fa->SetParam5(out_group.row);
  fa->SetParam0(out_group.slice);
  if (out.GetLayout() != LAYOUT_NHCW_8W4C && out.GetLayout() != LAYOUT_NHCW_16W16C) QXDK_INTERNAL_ERROR();
  so->SetParam9(ro.size.w - 1);
  so->SetParam8(ro.size.h - 1);
  if (steps_out.c >= 512) {
    if (channel_groups_m1 != 0) QXDK_INTERNAL_ERROR("if C stride is larger than 512, the batch c must be 1");
    so->SetParam7(0);
  } else {
    so->SetParam7(steps_out.c);
  }
  so->SetParam6(steps_out.h);
  so->SetParam0(0);
  so->SetParam1(0);
  so->SetParam2(1);
  so->SetParam3(0);
  so->SetParam4(0);
  so->SetParam5(out.GetLayout() == LAYOUT_NHCW_16W16C ? 2 : 0);

  // The fixed-point start phase and steps.
  const int32_t bits = inst->step_decimal_bit_num_[1];
  const int32_t march_bits = static_cast<int32_t>(march.roi_resize_precision_bits);
  if (inst->step_decimal_bit_num_[0] != march_bits || inst->step_decimal_bit_num_[1] != march_bits) {
    QXDK_INTERNAL_ERROR();
  }
  rr->SetParam4(static_cast<uint32_t>(inst->step_with_decimal_[0]));
  rr->SetParam3(static_cast<uint32_t>(inst->step_with_decimal_[1]));
  if (oy < 0 || ox < 0) QXDK_INTERNAL_ERROR("The output coordinates should not be negative.");
  const int32_t group = inst->calibrate_step_block_size_;
  if (group >= 1 && (inst->step_with_16bit_decimal_[0] == -1 || inst->step_with_16bit_decimal_[1] == -1)) {
    QXDK_INTERNAL_ERROR("Calibration step is not set.");
  }
  const uint32_t sy = SourcePosition(oy, inst->step_with_decimal_[0], inst->resizing_roi_coord_with_decimal_[0], group,
                                     inst->step_with_16bit_decimal_[0], bits);
  const uint32_t sx = SourcePosition(ox, inst->step_with_decimal_[1], inst->resizing_roi_coord_with_decimal_[1], group,
                                     inst->step_with_16bit_decimal_[1], bits);
  const uint32_t fraction = (uint32_t{1} << bits) - 1;
  rr->SetParam2(sy & fraction);
  rr->SetParam1((sx & fraction) + 256 * k);
  if (inst->pad_mode_ > 1) QXDK_INTERNAL_ERROR("not support pad mode ", inst->pad_mode_);
  rr->SetParam0(GetRoiResizePadBit(*inst));
  if (inst->intermediate_result_type_ != 1) QXDK_INTERNAL_ERROR("roiresize only support interpolate twice");
  if constexpr (F::kSecondRevision) {
    if (march.march == kMarchQ7A && !CheckQ7ARoiResizeWorkaround(fs.get(), so.get(), rr.get())) {
      q7_generators::ReportInternalErrorAndExit(QXDK_SOURCE_ID, __LINE__, "Invalid instruction");
    }
  }
  const uint64_t reach = (uint64_t{so->GetParam9()} + 4) * rr->GetParam3() + rr->GetParam1();
  if (reach > 524287) q7_generators::ReportInternalErrorAndExit(QXDK_SOURCE_ID, __LINE__, "Invalid instruction");
  return {fa, fs, so, rr};
}

}  // namespace

uint32_t GetRoiResizePadBit(const RoiResizeInst& inst) {
  if (inst.pad_mode_ == 1) return 1;
  if (inst.pad_mode_ == 0) {
    if (inst.padding_value_ != 0 || inst.padding_value_uv_ != 0) QXDK_INTERNAL_ERROR();
    return 0;
  }
  QXDK_UNREACHABLE("not support other pad mode");
}

bool CheckQ7ARoiResizeWorkaround(const BInst* set_feature, const BInst* set_output, const BInst* roi_resize) {
  const auto& fs = dynamic_cast<const isa::Q7ASetFeature&>(*set_feature);
  const auto& so = dynamic_cast<const isa::Q7ASetOutput&>(*set_output);
  const auto& rr = dynamic_cast<const isa::Q7ARoiResize&>(*roi_resize);
  if (fs.GetFeatureBatchCM1() == 0 && so.GetParam9() < (so.GetParam5() == 0 ? 8u : 16u)) return true;
  const uint32_t step_w = rr.GetParam3();
  if (step_w == 0) return true;
  const uint32_t w_in = fs.GetParam3() + 1;
  const uint32_t w_out = so.GetParam9() + 1;
  const uint32_t x0 = rr.GetParam1();
  // The output columns whose source lies inside the input.
  const uint32_t d = (256 * w_in - x0 + step_w - 1) / step_w;
  return d >= w_out || d < w_out - ((w_out - 1) % 4) || x0 + step_w * std::min(d, 3u) <= 1791;
}

BInstList AssembleRoiResizeQ7(const Q7Q7AConfig* march, const RoiResizeInst* inst) {
  return AssembleRoiResize<Q7Family>(march, inst);
}
BInstList AssembleRoiResizeQ7A(const Q7Q7AConfig* march, const RoiResizeInst* inst) {
  return AssembleRoiResize<Q7AFamily>(march, inst);
}

}  // namespace qxdk
