// The first generation's reorder from NHCW_8W4C to NHWC_32C. A source one 8-column block wide
// (the input itself, or the buffer into which the input's 8-column blocks are first moved one
// above the other along C) is viewed as 8-column, 4-byte blocks laid side by side, one per
// 4-channel block; each output column is then gathered by one ROI resize that takes one column
// of every such block.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "common/numeric.h"
#include "common/report.h"
#include "inst/inst.h"
#include "inst/movement_insts.h"
#include "inst/roi_insts.h"
#include "inst/tensor.h"
#include "march/q7_lowering_helpers.h"
#include "march/q7q7a_config.h"
#include "runtime/layout/layout_table.h"

namespace qxdk {

std::vector<std::shared_ptr<Inst>> Q7Q7AConfig::TransformReorderNHCW8W4CToNHWC32C(
    const std::shared_ptr<Inst>& inst) const {
  if (inst->GetType() != REORDER) FailAssertion("inst->IsReorder()", QXDK_SOURCE_ID, __LINE__);
  const Tensor& in = *inst->InputAt(0);
  const Tensor& out = *inst->OutputAt();
  if (in.GetLayout() != LAYOUT_NHCW_8W4C || out.GetLayout() != LAYOUT_NHWC_32C) {
    QXDK_INTERNAL_ERROR("only 8W4C -> 32C reordering can come here");
  }
  const Roi roi = inst->GetOutputWrittenRoi();
  const Roi in_roi = inst->InferInputRoisBackward({roi}).at(0);
  const Roi& out_roi = roi;
  if (out.root_offset.c % 32 != 0) QXDK_INTERNAL_ERROR("output coord must be 32C aligned because of its layout");
  if (in.root_offset.c % 32 != 0) QXDK_INTERNAL_ERROR("input coord must be 32C aligned because output is so");
  const uint64_t w_blocks = AlignCeil(in_roi.size.w, 8u) / 8;
  const uint32_t c_blocks = AlignCeil(in_roi.size.c, 4u) / 4;
  const T4<uint32_t> in_aligned = in.GetAlignedDim();

  std::vector<std::shared_ptr<Inst>> result;
  std::shared_ptr<Tensor> work;
  T4<int32_t> work_coord;
  if (in_aligned.w > 8) {
    if (inst->GetInputNumber() != 2) QXDK_INTERNAL_ERROR("one input, one buffer");
    // The buffer holds the input's 8-column blocks one after another along C.
    std::shared_ptr<Tensor> column = inst->inputs[1]->Clone();
    column->DetachFromParent();
    column->name = "NHWC_of_" + inst->name;
    const T4<uint32_t> column_dims(in_roi.size.n, in_roi.size.h, 8, CheckedCast<uint32_t>(4 * w_blocks * c_blocks));
    column->SetRealDim(column_dims);
    column->SetAlignedDim(column_dims);

    std::shared_ptr<Tensor> from = inst->inputs[0]->Clone();
    from->DetachFromParent();
    from->ResetFeatureType();
    from->SetRealDim(T4<uint32_t>(in_roi.size.n, in_roi.size.h, 8, in_roi.size.c));
    from->SetAlignedDim(in_aligned);
    std::shared_ptr<Tensor> to = column->Clone();
    to->DetachFromParent();
    to->ResetFeatureType();
    if (from->GetRealDimVector().empty()) ReportMissingDimVectorMapper();
    to->SetRealDim(from->GetRealDim());
    to->SetAlignedDim(column_dims);

    for (uint64_t b = 0; b < w_blocks; ++b) {
      const std::string block = "BW" + std::to_string(b);
      std::shared_ptr<Tensor> from_block = from->Clone();
      from_block->name = block + from->name;
      from_block->sram_position = in.GetSramPositionOfRootCoord(
          *this, T4<int32_t>::FromInt64(in_roi.coord.n, in_roi.coord.h, in_roi.coord.w + 8 * static_cast<int64_t>(b),
                                        in_roi.coord.c));
      std::shared_ptr<Tensor> to_block = to->Clone();
      to_block->name = block + to->name;
      to_block->sram_position =
          column->GetSramPositionOfRootCoord(*this, T4<int32_t>::FromInt64(0, 0, 0, 4 * int64_t{c_blocks} * b));
      result.push_back(MakeMoveTensorInst("MOVE_" + block + "_of_" + inst->name, from_block, to_block));
    }
    work = column;
    work_coord = T4<int32_t>(0, 0, 0, 0);
  } else {
    if (inst->GetInputNumber() != 2) QXDK_INTERNAL_ERROR("one input, one buffer no-used");
    work = inst->inputs[0]->Clone();
    work_coord = in_roi.coord;
  }
  const T4<uint32_t> work_aligned = work->GetAlignedDim();
  if (work_aligned.w != 8) QXDK_INTERNAL_ERROR("we need aligned w = 8 to use the roiresize with step w is 8 pixel");

  // The source view lays the work tensor's 4-channel blocks side by side along W; its C, of
  // 4 x (number of 8-column blocks), keeps the work tensor's rows as long as they are.
  const uint32_t fold = CheckedCast<uint32_t>(4 * w_blocks);
  std::shared_ptr<Tensor> source = Tensor::CreateDefaultFeature("FROM_" + work->name);
  source->SetDefaultDimVectorMapper(false);
  source->SetRealDim(T4<uint32_t>(in_roi.size.n, in_roi.size.h, 8 * c_blocks, 4));
  SetBlockLayout(*source, LAYOUT_NHCW_8W4C, T4<uint32_t>(1, 1, 8, 4));
  source->SetAlignedDim(T4<uint32_t>(in_roi.size.n, in_roi.size.h, AlignCeil(work_aligned.c, fold) / fold * 8, fold));
  source->sram_range = work->sram_range;

  std::shared_ptr<Tensor> dest = source->Clone();
  dest->DetachFromParent();
  dest->name = "TO_" + out.GetParentOrSelf()->name;
  const T4<uint32_t> out_aligned = out.GetAlignedDim();
  dest->SetRealDim(T4<uint32_t>(in_roi.size.n, in_roi.size.h, c_blocks, 4));
  dest->SetAlignedDim(T4<uint32_t>(out_aligned.n, out_aligned.h,
                                   CheckedCast<uint32_t>(uint64_t{out_aligned.w} * DivExactly(out_aligned.c, 4u)), 4));
  dest->sram_range = out.sram_range;

  if (source->GetSramByteSteps(*this).h != work->GetSramByteSteps(*this).h ||
      dest->GetSramByteSteps(*this).h != out.GetSramByteSteps(*this).h) {
    QXDK_INTERNAL_ERROR("h stride must be the same");
  }

  const int32_t result_type = *roi_resize_values.begin();
  const uint32_t bits = roi_resize_precision_bits;
  const HwPair<int32_t> size{static_cast<int32_t>(source->GetRealDim().h),
                             static_cast<int32_t>(source->GetRealDim().w)};
  for (uint32_t i = 0; i < out_roi.size.w; ++i) {
    const std::string suffix = "_W" + std::to_string(i);
    std::shared_ptr<Tensor> from_column = source->Clone();
    from_column->name = source->name + suffix;
    from_column->sram_position = work->GetSramPositionOfRootCoord(
        *this,
        T4<int32_t>::FromInt64(work_coord.n, work_coord.h, work_coord.w, work_coord.c + int64_t{i / 8} * 4 * c_blocks));
    std::shared_ptr<Tensor> to_column = dest->Clone();
    to_column->name = dest->name + suffix;
    to_column->sram_position = out.GetSramPositionOfRootCoord(
        *this, T4<int32_t>::FromInt64(out_roi.coord.n, out_roi.coord.h, int64_t{out_roi.coord.w} + i, out_roi.coord.c));
    std::shared_ptr<RoiResizeInst> pick =
        MakeRoiResizeInstFromParams("pick_" + to_column->name, from_column, to_column, {0, static_cast<int32_t>(i % 8)},
                                    size, {1, 8}, {0, 0}, 0, result_type);
    pick->RescaleFixedPointPair(bits, bits);
    pick->SetOutputWrittenRoi(Roi(T4<int32_t>(0, 0, 0, 0), to_column->GetRealDim()));
    result.push_back(pick);
  }
  return result;
}

}  // namespace qxdk
