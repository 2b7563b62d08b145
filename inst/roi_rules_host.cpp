// ROI inference of the copy, encoding, sort, detection, pyramid and host-side instructions:
// FetchRoiInst, MoveTensorInst, RleInst, CpuCopyFillInst, DppStableSortInst,
// DetectionPostProcessInst, OpticalPyramidInst, FoldArgmaxResultInst, SplitYuvInst, and the
// forward rule of QuantiInputInst.
#include <vector>

#include "common/report.h"
#include "inst/detection_insts.h"
#include "inst/movement_insts.h"
#include "inst/roi_inference.h"
#include "inst/roi_insts.h"
#include "inst/shape_insts.h"
#include "inst/structure_insts.h"
#include "inst/view_insts.h"

namespace qxdk {

std::vector<Roi> FetchRoiInst::InferMathRoiBackward(const std::vector<Roi>& output_rois, const RoiInferOptions&) const {
  if (output_rois.size() != GetOutputNumber()) QXDK_INTERNAL_ERROR("Invalid number of output ROI");
  // Both sides are regions of one root: the same root coordinates.
  if (GetInput()->GetParentOrSelf() != GetOutput()->GetParentOrSelf()) {
    QXDK_INTERNAL_ERROR("FetchROI input/output must have the same root");
  }
  return {output_rois[0], output_rois[0]};
}

std::vector<Roi> MoveTensorInst::InferMathRoiBackward(const std::vector<Roi>& output_rois,
                                                      const RoiInferOptions&) const {
  if (output_rois.size() != 1) QXDK_INTERNAL_ERROR();
  const Tensor* in = GetInput();
  const Tensor* out = GetOutput();
  if (in->GetParentOrSelf()->GetRealDim() == out->GetParentOrSelf()->GetRealDim()) {
    return {output_rois[0], output_rois[0]};
  }
  // Views of one shape in roots of different shapes (a concatenation's part moved into its
  // output): the region moves with the views' places in their roots.
  if (in->GetParent() == nullptr || out->GetParent() == nullptr || !(in->GetRealDim() == out->GetRealDim())) {
    QXDK_INTERNAL_ERROR();
  }
  Roi from = output_rois[0];
  from.coord = from.coord - out->root_offset + in->root_offset;
  return {from, output_rois[0]};
}

std::vector<Roi> RleInst::InferMathRoiBackward(const std::vector<Roi>& output_rois, const RoiInferOptions&) const {
  if (output_rois.size() != GetOutputNumber()) QXDK_INTERNAL_ERROR("Invalid number of output ROI");
  return {WholeTensorRoi(*GetInput()), output_rois.at(0)};
}

std::vector<Roi> CpuCopyFillInst::InferMathRoiBackward(const std::vector<Roi>& output_rois,
                                                       const RoiInferOptions&) const {
  const Roi& o = output_rois.at(0);
  return {Roi(src_coord, copy_size), o, o};
}

std::vector<Roi> DppStableSortInst::InferMathRoiBackward(const std::vector<Roi>& output_rois,
                                                         const RoiInferOptions&) const {
  if (output_rois.size() != 1) QXDK_INTERNAL_ERROR();
  if (GetInputNumber() != 2) QXDK_INTERNAL_ERROR();
  // A sort reads every result of the batches it writes.
  const Roi& o = output_rois[0];
  std::vector<Roi> rois;
  for (uint32_t i = 0; i < 2; ++i) {
    const T4<uint32_t> r = GetInput(i)->GetParentOrSelf()->GetRealDim();
    rois.emplace_back(T4<int32_t>(o.coord.n, 0, 0, 0), T4<uint32_t>(o.size.n, r.h, r.w, r.c));
  }
  rois.push_back(o);
  return rois;
}

std::vector<Roi> DetectionPostProcessInst::InferMathRoiBackward(const std::vector<Roi>& output_rois,
                                                                const RoiInferOptions&) const {
  if (output_rois.size() != 1) QXDK_INTERNAL_ERROR();
  const Roi& o = output_rois[0];
  const size_t features = GetFeatureInputs().size();
  std::vector<Roi> rois;
  for (uint32_t k = 0; k < GetInputNumber(); ++k) {
    const T4<uint32_t> r = GetInput(k)->GetParentOrSelf()->GetRealDim();
    if (k >= features) {
      rois.push_back(WholeRootRoi(*GetInput(k)));
      continue;
    }
    const Roi& g = input_regions.at(k);
    const bool past_h = static_cast<int64_t>(g.coord.h) + g.size.h > r.h;
    const bool past_w = static_cast<int64_t>(g.coord.w) + g.size.w > r.w;
    if (past_h || past_w) {
      rois.emplace_back(T4<int32_t>(o.coord.n, 0, 0, 0), T4<uint32_t>(o.size.n, r.h, r.w, r.c));
    } else {
      rois.emplace_back(T4<int32_t>(o.coord.n, g.coord.h, g.coord.w, 0),
                        T4<uint32_t>(o.size.n, g.size.h, g.size.w, r.c));
    }
  }
  if (output_rois.size() != 1) QXDK_INTERNAL_ERROR();
  rois.push_back(o);
  return rois;
}

std::vector<Roi> OpticalPyramidInst::InferMathRoiBackward(const std::vector<Roi>&, const RoiInferOptions&) const {
  // The pyramid is built whole: every level needs the whole image.
  std::vector<Roi> rois;
  for (const auto& input : inputs) rois.push_back(WholeTensorRoi(*input));
  for (const auto& output : outputs) rois.push_back(WholeTensorRoi(*output));
  return rois;
}

std::vector<Roi> OpticalPyramidInst::InferMathRoiForward(const std::vector<Roi>&, const RoiInferOptions&) const {
  std::vector<Roi> rois;
  for (const auto& output : outputs) rois.push_back(WholeTensorRoi(*output));
  return rois;
}

std::vector<Roi> FoldArgmaxResultInst::InferMathRoiBackward(const std::vector<Roi>& output_rois,
                                                            const RoiInferOptions&) const {
  const Roi& o = output_rois.at(0);
  if (o.coord.c != 0) QXDK_INTERNAL_ERROR("coord.c should be 0");
  Roi in;
  // The pairing of columns follows the whole result's width, not the tile's: the last tile of an
  // odd width holds one column, folded into the first half of four channels.
  if (GetInput(0)->GetParentOrSelf()->GetRealDim().w < 2) {
    if (o.size.c != 2) QXDK_INTERNAL_ERROR("size.c should be 2");
    if (o.coord.w != 0) QXDK_INTERNAL_ERROR("coord.w should be 0");
    in = Roi(T4<int32_t>(o.coord.n, o.coord.h, o.coord.w, 0), o.size);
  } else {
    // Two index and value pairs per output column: each input column holds one pair.
    if (o.size.c != 4) QXDK_INTERNAL_ERROR("size.c should be 4");
    in = Roi(T4<int32_t>(o.coord.n, o.coord.h, 2 * o.coord.w, 0), T4<uint32_t>(o.size.n, o.size.h, 2 * o.size.w, 2));
  }
  return {in, o};
}

std::vector<Roi> SplitYuvInst::InferMathRoiBackward(const std::vector<Roi>&, const RoiInferOptions&) const {
  QXDK_NOT_IMPLEMENTED("backward ROI inference of SplitYuvInst");
}

std::vector<Roi> QuantiInputInst::InferMathRoiForward(const std::vector<Roi>& input_rois,
                                                      const RoiInferOptions&) const {
  if (input_rois.size() != 1) QXDK_INTERNAL_ERROR();
  const Roi& in = input_rois[0];
  if (!(in.Intersect(WholeRootRoi(*GetInput(0))) == in)) QXDK_INTERNAL_ERROR();
  return {in};
}

}  // namespace qxdk
