// The first generation's reorders by image-resize picking: NHWC_32C to NHCW_8W4C and NCHW_8C to
// NCHW_8W. Both view the input's and the output's SRAM as int8 NHCW_8W4C tensors, in which one
// block of either layout is one block of 8 columns of 4 bytes, and fill each output channel
// block with one ROI resize that takes every n-th column of the source view.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "common/numeric.h"
#include "common/report.h"
#include "inst/inst.h"
#include "inst/roi_insts.h"
#include "inst/tensor.h"
#include "march/q7_lowering_helpers.h"
#include "march/q7_transforms.h"
#include "march/q7q7a_config.h"
#include "runtime/layout/layout_table.h"

namespace qxdk {
namespace {

enum class PickingReorder { k32CTo8W4C, k8CTo8W };

std::vector<std::shared_ptr<Inst>> LowerPickingReorder(const Q7Q7AConfig& march, const Inst& inst,
                                                       PickingReorder kind) {
  const bool from_32c = kind == PickingReorder::k32CTo8W4C;
  if (inst.GetType() != REORDER) QXDK_INTERNAL_ERROR();
  if (inst.GetInputNumber() != 1) FailNotSingleTensor();
  const Tensor& in = *inst.InputAt(0);
  const Tensor& out = *inst.OutputAt();
  if (from_32c) {
    if (in.GetLayout() != LAYOUT_NHWC_32C || out.GetLayout() != LAYOUT_NHCW_8W4C) QXDK_INTERNAL_ERROR();
    if (in.root_offset.c % 32 != 0 || out.root_offset.c % 32 != 0) QXDK_INTERNAL_ERROR();
  } else {
    if (in.GetLayout() != LAYOUT_NCHW_8C || out.GetLayout() != LAYOUT_NCHW_8W) QXDK_INTERNAL_ERROR();
    if (in.GetElementBitSize() != 32) QXDK_INTERNAL_ERROR();
  }
  const Roi roi = inst.GetOutputWrittenRoi();
  const T4<uint32_t> d = roi.size;
  const T4<uint32_t> in_aligned = in.GetAlignedDim();
  const T4<uint32_t> out_aligned = out.GetAlignedDim();

  // NHWC_32C: the E channel blocks of a pixel follow each other, so a row of the source view
  // holds 8 x E columns per input pixel. NCHW_8C: a block of 8 four-byte channels is a view
  // block; the input's rows become the view's channel blocks and its channel blocks its rows.
  const uint32_t batch_c_num = from_32c ? DivExactly(in_aligned.c, 32u) : 0;
  const T4<uint32_t> source_dims =
      from_32c ? T4<uint32_t>(d.n, d.h, 8 * d.w * batch_c_num, 4) : T4<uint32_t>(d.n, 1, 8 * d.w, 4 * d.h);

  std::shared_ptr<Tensor> source = Tensor::CreateDefaultFeature("source_of_reordering_" + in.GetParentOrSelf()->name);
  source->SetDefaultDimVectorMapper(false);
  source->SetRealDim(source_dims);
  // The source and destination views (and so every pick's view of them) read the storage in
  // 8-column, 4-byte blocks.
  SetBlockLayout(*source, LAYOUT_NHCW_8W4C, T4<uint32_t>(1, 1, 8, 4));
  std::shared_ptr<Tensor> dest = source->Clone();
  if (from_32c) dest->DetachFromParent();
  dest->name = "dest_of_reordering_" + out.GetParentOrSelf()->name;
  source->SetAlignedDim(
      from_32c ? T4<uint32_t>(in_aligned.n, in_aligned.h, 8 * batch_c_num * in_aligned.w, 4)
               : T4<uint32_t>(in_aligned.n, DivExactly(in_aligned.c, 8u), 8 * in_aligned.w, 4 * in_aligned.h));
  source->sram_range = in.sram_range;
  dest->SetRealDim(from_32c ? T4<uint32_t>(d.n, d.h, d.w, 4) : T4<uint32_t>(d.n, 1, d.w, 4 * d.h));
  dest->SetAlignedDim(from_32c ? out_aligned
                               : T4<uint32_t>(out_aligned.n, out_aligned.c, out_aligned.w, 4 * out_aligned.h));
  dest->sram_range = out.sram_range;

  // The views must walk the storage exactly as the tensors they stand for do.
  const T4<uint32_t> in_steps = in.GetSramByteSteps(march);
  const T4<uint32_t> out_steps = out.GetSramByteSteps(march);
  const T4<uint32_t> source_steps = source->GetSramByteSteps(march);
  const T4<uint32_t> dest_steps = dest->GetSramByteSteps(march);
  if (from_32c) {
    if (source_steps.h != in_steps.h || dest_steps.h != out_steps.h) QXDK_INTERNAL_ERROR();
  } else {
    if (source_steps.c != in_steps.h || source_steps.h != in_steps.c || source_steps.n != in_steps.n) {
      QXDK_INTERNAL_ERROR();
    }
    if (dest_steps.c != out_steps.h || dest_steps.h != out_steps.c || dest_steps.n != out_steps.n) {
      QXDK_INTERNAL_ERROR();
    }
  }

  const SramPosition in_pos = in.GetSramPositionOfRootCoord(march, roi.coord);
  const SramPosition out_pos = out.GetSramPositionOfRootCoord(march, roi.coord);
  if (from_32c) {
    if (in_steps.c != 1) QXDK_INTERNAL_ERROR("input is NHWC");
    // The pick's column step, 8 x E, has to fit the resizer's step field.
    if (batch_c_num > 23) QXDK_INTERNAL_ERROR("too large batch_c_num, must handle this in SRAM allocation");
  }

  const int32_t result_type = *march.roi_resize_values.begin();
  const uint32_t bits = march.roi_resize_precision_bits;
  const int32_t source_h = static_cast<int32_t>(source_dims.h);
  const int32_t source_w = static_cast<int32_t>(source_dims.w);
  std::vector<std::shared_ptr<Inst>> result;
  for (uint32_t c = 0; c < d.c; c += from_32c ? 4 : 1) {
    const std::string suffix = "_C" + std::to_string(c);
    std::shared_ptr<Tensor> a = source->Clone();
    a->name = source->name + suffix;
    const uint32_t a_offset = from_32c ? c / 32 : c / 8 * in_steps.c;
    a->sram_position = in_pos.Advance(&march, CheckedCast<int32_t>(a_offset), source->sram_range);
    std::shared_ptr<Tensor> b = dest->Clone();
    b->name = dest->name + suffix;
    const uint32_t b_offset = from_32c ? c / 4 * out_steps.c : c * out_steps.c;
    b->sram_position = out_pos.Advance(&march, CheckedCast<int32_t>(b_offset), dest->sram_range);

    const HwPair<int32_t> start{0, static_cast<int32_t>(from_32c ? c / 4 % 8 : c % 8)};
    const HwPair<int32_t> step{1, static_cast<int32_t>(from_32c ? 8 * batch_c_num : 8)};
    std::shared_ptr<RoiResizeInst> pick =
        MakeRoiResizeInstFromParams("pick_" + b->name, a, b, start, {source_h, source_w}, step, {0, 0}, 0, result_type);
    pick->RescaleFixedPointPair(bits, bits);
    pick->SetOutputWrittenRoi(Roi(T4<int32_t>(0, 0, 0, 0), b->GetRealDim()));
    result.push_back(pick);
  }
  return result;
}

}  // namespace

std::vector<std::shared_ptr<Inst>> Q7Q7AConfig::TransformReorderNHWC32CToNHCW8W4C(
    const std::shared_ptr<Inst>& inst) const {
  return LowerPickingReorder(*this, *inst, PickingReorder::k32CTo8W4C);
}

std::vector<std::shared_ptr<Inst>> Q7Q7AConfig::TransformReorderNCHW8CToNCHW8W(
    const std::shared_ptr<Inst>& inst) const {
  return LowerPickingReorder(*this, *inst, PickingReorder::k8CTo8W);
}

}  // namespace qxdk
