// The second generation's lowering of region fetches in the two-channel layouts: the fetch is
// made again in the all-W layout of the same order over doubled-width views, where every pair of
// channels is one run along w.
#include <memory>
#include <string>
#include <vector>

#include "common/layout_helpers.h"
#include "common/report.h"
#include "inst/inst.h"
#include "inst/movement_insts.h"
#include "inst/tensor.h"
#include "march/v31_config.h"
#include "march/v31_pseudo_views.h"

namespace qxdk {
namespace {

T4<uint32_t> Doubled(const T4<uint32_t>& dims) { return T4<uint32_t>(dims.n, dims.h, 2 * dims.w, dims.c / 2); }

// A doubled-width view of `tensor` made a child of `root` at `tensor`'s offset converted.
std::shared_ptr<Tensor> MakeDoubledWidthChild(Tensor& tensor, uint32_t layout, const std::shared_ptr<Tensor>& root) {
  std::shared_ptr<Tensor> view = MakeDoubledWidthView(tensor, layout);
  const T4<int32_t>& offset = tensor.root_offset;
  view->parent_tensor = root;
  view->attributes = root->attributes;
  view->root_offset = T4<int32_t>(offset.n, offset.h, 2 * offset.w, offset.c / 2);
  if (view->attributes != view->GetParentOrSelf()->attributes || !view->attributes->IsConsistentWithOwner()) {
    QXDK_INTERNAL_ERROR();
  }
  return view;
}

}  // namespace

std::shared_ptr<Tensor> MakeDoubledWidthView(Tensor& tensor, uint32_t layout) {
  std::shared_ptr<Tensor> view = tensor.Clone();
  view->DetachFromParent();
  view->name = "new_" + tensor.name;
  if (!view->IsRoot()) QXDK_INTERNAL_ERROR("attributes must be set from root tensors");
  TensorAttributes& a = *view->attributes;
  a.layout = layout;
  a.stage_flags[kLayoutDetermined] = true;
  const T4<uint32_t> aligned = Doubled(tensor.GetAlignedDim());
  view->ResetRealDim(Doubled(tensor.GetRealDim()));
  view->SetAlignedDim(aligned);
  a.min_sram_layout_alignment = Doubled(a.min_sram_layout_alignment);
  a.min_loadstore_alignment = Doubled(a.min_loadstore_alignment);
  a.stage_dim_a = Doubled(a.stage_dim_a);
  a.inplace_alignment = Doubled(a.inplace_alignment);
  return view;
}

std::vector<std::shared_ptr<Inst>> V31Config::TransformFetchRoi(const V31Config& config,
                                                                const std::shared_ptr<Inst>& inst) {
  if (inst->GetType() != FETCH_ROI) QXDK_INTERNAL_ERROR("here must be fetchroi ir");
  const std::vector<Roi> rois = inst->InferInputRoisBackward({inst->GetOutputWrittenRoi()});
  const Roi& in_roi = rois.at(0);
  Tensor& in = *inst->inputs.at(0);
  Tensor& out = *inst->outputs.at(0);
  if (config.GetFeatureLayoutSeries(in.GetLayout()) != L_128W_2C) return {inst};

  Tensor& root = *in.GetParentOrSelf();
  const uint32_t layout =
      config.GetLayoutBySeriesAndElementType(L_ALL_W, root.GetElementType(), GetLayoutOrderType(in.GetLayout()));
  const std::shared_ptr<Tensor> view_root = MakeDoubledWidthView(root, layout);
  const std::shared_ptr<Tensor> view_in = MakeDoubledWidthChild(in, layout, view_root);
  const std::shared_ptr<Tensor> view_out = MakeDoubledWidthChild(out, layout, view_root);

  // Both channels of a pair move together: the region's channels must come in whole pairs.
  const T4<int32_t> coord = in_roi.coord.DivExactly(T4<uint32_t>(1, 1, 1, 2));
  const T4<uint32_t> size = in_roi.size.DivExactly(T4<uint32_t>(1, 1, 1, 2));
  const Roi region(T4<int32_t>(coord.n, coord.h, 2 * in_roi.coord.w, coord.c),
                   T4<uint32_t>(size.n, size.h, 2 * in_roi.size.w, size.c));

  std::shared_ptr<FetchRoiInst> fetch = MakeFetchRoiInst("new_" + inst->name, view_in, view_out);
  fetch->SetOutputWrittenRoi(region);
  fetch->SetOriginalInst(inst->original_inst != nullptr ? inst->original_inst.get() : inst.get());
  return {fetch};
}

}  // namespace qxdk
