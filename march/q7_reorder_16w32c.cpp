// The first generation's reorder to NHCW_16W32C: one SRAM fetch per 16-channel block into its
// half of a 32-channel block, then one in-place reorder of the output's storage.
#include "march/q7_reorder_16w32c.h"

#include <string>
#include <vector>

#include "common/numeric.h"
#include "common/report.h"
#include "common/sram_range.h"
#include "inst/inst.h"
#include "inst/movement_insts.h"
#include "inst/tensor.h"
#include "march/q7_transforms.h"
#include "march/q7q7a_config.h"
#include "runtime/layout/layout_table.h"

namespace qxdk {
namespace {

const std::string& RootName(const Tensor& tensor) { return tensor.GetParentOrSelf()->name; }

// The layout record of a root: the layout, its four alignment vectors and the layout-set flag.
void SetLayoutRecord(Tensor& tensor, uint32_t layout, const T4<uint32_t>& sram_layout, const T4<uint32_t>& loadstore,
                     const T4<uint32_t>& inplace, const T4<uint32_t>& stage) {
  if (!tensor.IsRoot()) QXDK_INTERNAL_ERROR("attributes must be set from root tensors");
  TensorAttributes& a = *tensor.attributes;
  a.layout = layout;
  a.min_sram_layout_alignment = sram_layout;
  a.min_loadstore_alignment = loadstore;
  a.inplace_alignment = inplace;
  a.stage_dim_a = stage;
  a.stage_flags[kLayoutDetermined] = true;
}

// The channels of a view that lays the W x C elements of each row of `aligned` out in one column
// `width` pixels wide.
uint32_t ChannelsOfColumnView(const T4<uint32_t>& aligned, uint32_t width) {
  return CheckedCast<uint32_t>(DivExactly<uint64_t>(uint64_t{aligned.w} * aligned.c, width));
}

}  // namespace

std::shared_ptr<Tensor> MakeReorderPseudoTensor(const std::shared_ptr<Tensor>& tensor, uint32_t layout) {
  std::shared_ptr<Tensor> pseudo = tensor->Clone();
  pseudo->DetachFromParent();
  pseudo->name = "pseudo_tensor_of_" + tensor->name;
  if (!pseudo->IsRoot()) QXDK_INTERNAL_ERROR("attributes must be set from root tensors");
  pseudo->ResetFeatureType();
  pseudo->ResetReducedAlignment();
  SetLayoutRecord(*pseudo, layout, {1, 1, 16, 16}, {1, 1, 32, 16}, {1, 1, 32, 16}, {1, 1, 32, 16});
  // Two 16-channel halves of a 32-channel block lie side by side as two 16-pixel blocks.
  const T4<uint32_t> aligned = tensor->GetAlignedDim();
  const T4<uint32_t> dims(aligned.n, aligned.h, CheckedCast<uint32_t>(uint64_t{2} * aligned.w), aligned.c >> 1);
  pseudo->ResetRealDim(dims);
  pseudo->SetAlignedDim(dims);
  return pseudo;
}

Roi PseudoReorderRegion(const Tensor& out, const Roi& roi) {
  Roi region = out.RoiFromParent(roi);
  region.coord.w = CheckedCast<int32_t>(int64_t{2} * region.coord.w);
  region.size.w = CheckedCast<uint32_t>(uint64_t{2} * AlignCeil(region.size.w, 16));
  region.coord.c = region.coord.c / 2;
  region.size.c = AlignCeil(region.size.c, 32) / 32 * 16;
  return region;
}

std::vector<std::shared_ptr<Inst>> Q7Q7AConfig::TransformReorderToNHCW16W32C(const std::shared_ptr<Inst>& inst) const {
  if (inst->GetType() != REORDER) QXDK_INTERNAL_ERROR();
  if (inst->GetInputNumber() != 1) FailNotSingleTensor();
  const std::shared_ptr<Tensor> in = inst->inputs[0];
  const std::shared_ptr<Tensor> out = inst->OutputAt()->shared_from_this();
  if (in->GetLayout() != LAYOUT_NHCW_16W16C) QXDK_INTERNAL_ERROR();
  if (out->GetLayout() != LAYOUT_NHCW_16W32C) QXDK_INTERNAL_ERROR();
  const Roi roi = inst->GetOutputWrittenRoi();
  if (in->root_offset.c % 16 != 0) QXDK_INTERNAL_ERROR();
  if (out->root_offset.c % 32 != 0) QXDK_INTERNAL_ERROR();

  // S views the input's storage as one 16-pixel column per row whose 16-channel blocks are the
  // input's blocks in storage order; D views the output's storage the same way, two blocks per
  // 32-channel block.
  const T4<uint32_t> in_aligned = in->GetAlignedDim();
  const T4<uint32_t> out_aligned = out->GetAlignedDim();
  std::shared_ptr<Tensor> source = Tensor::CreateDefaultFeature("source_of_reordering_" + RootName(*in));
  source->SetDefaultDimVectorMapper(false);
  source->SetRealDim({roi.size.n, roi.size.h, 16, AlignCeil(roi.size.w, 16)});
  SetLayoutRecord(*source, LAYOUT_NHCW_16W16C, {1, 1, 16, 16}, {1, 1, 16, 16}, {1, 1, 16, 16}, {1, 1, 16, 16});
  std::shared_ptr<Tensor> dest = source->Clone();
  dest->name = "dest_of_reordering_" + RootName(*out);
  source->SetAlignedDim({in_aligned.n, in_aligned.h, 16, ChannelsOfColumnView(in_aligned, 16)});
  source->sram_range = in->sram_range;
  dest->SetAlignedDim({out_aligned.n, out_aligned.h, 32, ChannelsOfColumnView(out_aligned, 32)});
  dest->sram_range = out->sram_range;

  const SramPosition in_pos = in->GetSramPositionOfRootCoord(*this, roi.coord);
  const SramPosition out_pos = out->GetSramPositionOfRootCoord(*this, roi.coord);
  const uint32_t in_step_c = in->GetSramByteSteps(*this).c;
  const uint32_t out_step_c = out->GetSramByteSteps(*this).c;

  std::vector<std::shared_ptr<Inst>> result;
  const uint32_t groups = AlignCeil(roi.size.c, 16) / 16;
  for (uint32_t i = 0; i < groups; ++i) {
    const std::string suffix = "_C" + std::to_string(16 * i);
    std::shared_ptr<Tensor> a = source->Clone();
    a->name = source->name + suffix;
    std::shared_ptr<Tensor> b = dest->Clone();
    b->name = dest->name + suffix;
    a->sram_position = in_pos.Advance(this, CheckedCast<int32_t>(uint64_t{i} * in_step_c), source->sram_range);
    // Even blocks go to the first row of a 32-channel block, odd ones to its second.
    b->sram_position =
        out_pos.Advance(this, CheckedCast<int32_t>(uint64_t{i / 2} * out_step_c + i % 2), dest->sram_range);
    std::shared_ptr<FetchRoiInst> fetch = MakeFetchRoiInst("move_" + a->name, a, b);
    if (b->attributes->real_dim_vector.empty()) ReportMissingDimVectorMapper();
    fetch->SetOutputWrittenRoi(Roi(T4<int32_t>(0, 0, 0, 0), b->GetRealDim()));
    result.push_back(fetch);
  }

  std::shared_ptr<Tensor> s2d = MakeReorderPseudoTensor(out, LAYOUT_NHCW_16W16C_S2D);
  std::shared_ptr<Tensor> plain = MakeReorderPseudoTensor(out, LAYOUT_NHCW_16W16C);
  std::shared_ptr<ReorderInst> reorder = MakeReorderInst("reorder_" + s2d->name, s2d, plain);
  reorder->SetOutputWrittenRoi(PseudoReorderRegion(*out, roi));
  result.push_back(reorder);
  return result;
}

}  // namespace qxdk
