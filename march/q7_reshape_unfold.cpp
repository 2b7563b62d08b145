// The first generation's reshape layout unfold (FROM_1x1x4C_TO_1x4xC_interleaved): an NHCW_8W4C
// input and an NCHW_32W output hold the same bytes in the same order once every 32-column run of
// an output row is read as one block of 8 columns of 4 channels. Two views of one shape describe
// the input's and the output's storage in such blocks, and one region fetch per output channel
// (or per output row) copies the blocks across.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "common/numeric.h"
#include "common/report.h"
#include "common/t4.h"
#include "inst/inst.h"
#include "inst/movement_insts.h"
#include "inst/tensor.h"
#include "inst/view_insts.h"
#include "march/q7_lowering_helpers.h"
#include "march/q7_transforms.h"
#include "march/q7q7a_config.h"
#include "runtime/layout/layout_table.h"

namespace qxdk {
namespace {

using InstList = std::vector<std::shared_ptr<Inst>>;

}  // namespace

InstList Q7Q7AConfig::TransformReshapeUnfold(const std::shared_ptr<Inst>& inst) const {
  const auto* reshape = dynamic_cast<const ReshapeInst*>(inst.get());
  if (reshape == nullptr) QXDK_INTERNAL_ERROR();
  if (reshape->factor_h_ != 4) QXDK_INTERNAL_ERROR();
  if (reshape->GetInputNumber() != 1) FailNotSingleTensor();
  Tensor& in = *reshape->InputAt(0);
  Tensor& out = *reshape->OutputAt();
  if (in.GetLayout() != LAYOUT_NHCW_8W4C) QXDK_INTERNAL_ERROR();
  if (out.GetLayout() != LAYOUT_NCHW_32W) QXDK_INTERNAL_ERROR();

  // With at least as many rows as channels one fetch moves one output channel (all its rows);
  // otherwise one fetch moves one output row (all its channels).
  const Roi out_roi = reshape->GetOutputWrittenRoi();
  const bool per_channel = out_roi.size.h >= out_roi.size.c;
  const T4<uint32_t> runs = out_roi.size.DivCeil(T4<uint32_t>(1, 1, 32, 1));

  std::shared_ptr<Tensor> source =
      Tensor::CreateDefaultFeature("source_of_reshape_CONVERT_LAYOUT_UNFOLD_" + in.GetParentOrSelf()->name);
  source->SetDefaultDimVectorMapper(false);
  source->SetRealDim(T4<uint32_t>(runs.n, per_channel ? runs.h : runs.c, 8 * runs.w, 4));
  // The views read the storage in the input's blocks of 8 columns of 4 channels.
  SetBlockLayout(*source, LAYOUT_NHCW_8W4C, in.GetAlignmentDim());

  const T4<uint32_t> out_runs = out.GetAlignedDim().DivExactly(T4<uint32_t>(1, 1, 32, 1));
  const T4<uint32_t> in_aligned = in.GetAlignedDim();
  T4<uint32_t> dest_aligned;
  if (per_channel) {
    source->SetAlignedDim(in_aligned);
    dest_aligned = T4<uint32_t>(out_runs.n, out_runs.h * out_runs.c, 8 * out_runs.w, 4);
  } else {
    // The view's rows are the input's channel blocks and, on the output side, the output's
    // channels; the view's channels stand for the output's rows.
    const T4<uint32_t> blocks = in_aligned.DivExactly(T4<uint32_t>(1, 1, 8, 4));
    source->SetAlignedDim(T4<uint32_t>(blocks.n, blocks.h * blocks.c, 8 * blocks.w, 4));
    dest_aligned = T4<uint32_t>(out_runs.n, out_runs.c, 8 * out_runs.w, 4 * out_runs.h);
  }
  std::shared_ptr<Tensor> dest = source->Clone();
  dest->name = "dest_of_reshape_CONVERT_LAYOUT_UNFOLD_" + out.GetParentOrSelf()->name;
  source->sram_range = in.sram_range;
  dest->SetAlignedDim(dest_aligned);
  dest->sram_range = out.sram_range;

  // A view whose batch stride differs from the storage it stands for would move the wrong bytes.
  const T4<uint32_t> in_steps = in.GetSramByteSteps(*this);
  const T4<uint32_t> out_steps = out.GetSramByteSteps(*this);
  if (in_steps.n != source->GetSramByteSteps(*this).n) QXDK_INTERNAL_ERROR();
  if (out_steps.n != dest->GetSramByteSteps(*this).n) QXDK_INTERNAL_ERROR();

  InstList result;
  const std::vector<Roi> rois = reshape->InferInputRoisBackward({out_roi});
  const SramPosition in_start = in.GetSramPositionOfRootCoord(*this, rois.at(0).coord);
  const SramPosition out_start = out.GetSramPositionOfRootCoord(*this, out_roi.coord);
  Inst* original = reshape->original_inst != nullptr ? reshape->original_inst.get() : inst.get();

  // One fetch per slab: slab i lies `i` input steps and `i` output steps from the starts.
  const auto MoveUnfoldSlabs = [&](uint32_t count, uint32_t in_step, uint32_t out_step) {
    for (uint32_t i = 0; i < count; ++i) {
      const std::string suffix = "_H_W_C" + std::to_string(i);
      std::shared_ptr<Tensor> from = source->Clone();
      from->name = source->name + suffix;
      from->sram_position =
          in_start.Advance(this, CheckedCast<int32_t>(static_cast<uint64_t>(i) * in_step), source->sram_range);
      std::shared_ptr<Tensor> to = dest->Clone();
      to->name = dest->name + suffix;
      to->sram_position =
          out_start.Advance(this, CheckedCast<int32_t>(static_cast<uint64_t>(i) * out_step), dest->sram_range);
      auto move = MakeFetchRoiInst("move_" + from->name, from, to);
      move->SetOutputWrittenRoi(Roi(T4<int32_t>(0, 0, 0, 0), to->GetRealDim()));
      move->SetOriginalInst(original);
      result.push_back(move);
    }
  };
  if (per_channel) {
    MoveUnfoldSlabs(out_roi.size.c, in_steps.c, out_steps.c);
  } else {
    MoveUnfoldSlabs(out_roi.size.h, in_steps.h, out_steps.h);
  }
  return result;
}

}  // namespace qxdk
