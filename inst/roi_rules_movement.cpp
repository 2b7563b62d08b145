// ROI inference of the data-movement and view instructions: loads, stores and the structural
// Insts, BroadcastInst, TileInst, FoldInst, ConcatSplitInst and ConcatYuvInst.
#include <vector>

#include "common/layout_helpers.h"
#include "common/numeric.h"
#include "common/report.h"
#include "inst/movement_insts.h"
#include "inst/roi_inference.h"
#include "inst/shape_insts.h"
#include "inst/structure_insts.h"
#include "inst/view_insts.h"

namespace qxdk {

std::vector<Roi> LoadInst::InferMathRoiBackward(const std::vector<Roi>& output_rois, const RoiInferOptions&) const {
  // A load has no inputs: its SRAM-side tensor is its only output.
  if (output_rois.size() != 1) QXDK_INTERNAL_ERROR();
  return {output_rois[0]};
}

// A store's ROIs come from InferInputRoisBackward; nops and checks have none.
std::vector<Roi> StoreInst::InferMathRoiBackward(const std::vector<Roi>&, const RoiInferOptions&) const {
  QXDK_UNREACHABLE("should not come here");
}
std::vector<Roi> NopInst::InferMathRoiBackward(const std::vector<Roi>&, const RoiInferOptions&) const {
  QXDK_UNREACHABLE("should not come here");
}
std::vector<Roi> CheckInst::InferMathRoiBackward(const std::vector<Roi>&, const RoiInferOptions&) const {
  QXDK_UNREACHABLE("should not come here");
}

std::vector<Roi> BroadcastInst::InferMathRoiBackward(const std::vector<Roi>& output_rois,
                                                     const RoiInferOptions&) const {
  if (output_rois.size() != 1) QXDK_INTERNAL_ERROR();
  return {output_rois[0], output_rois[0]};
}

std::vector<Roi> TileInst::InferMathRoiBackward(const std::vector<Roi>& output_rois, const RoiInferOptions&) const {
  if (output_rois.size() != 1) QXDK_INTERNAL_ERROR();
  return {WholeTensorRoi(*GetInput(0)), output_rois[0]};
}

std::vector<Roi> FoldInst::InferMathRoiBackward(const std::vector<Roi>& output_rois, const RoiInferOptions&) const {
  if (output_rois.size() != GetOutputNumber()) QXDK_INTERNAL_ERROR("Invalid number of output ROI");
  // Each output position gathers a 2x2 block of input positions; four output channels come from
  // one input channel.
  const Roi& o = output_rois.at(0);
  const int32_t c_end = AlignCeil<int32_t>(o.coord.c + static_cast<int32_t>(o.size.c), 4);
  const int32_t channels = c_end / 4 - o.coord.c / 4;
  QXDK_ASSERT(channels >= 0);
  const Roi in(T4<int32_t>(o.coord.n, 2 * o.coord.h, 2 * o.coord.w, o.coord.c / 4),
               T4<uint32_t>(o.size.n, 2 * o.size.h, 2 * o.size.w, static_cast<uint32_t>(channels)));
  return {in, o};
}

std::vector<Roi> ConcatSplitInst::InferMathRoiBackward(const std::vector<Roi>& output_rois,
                                                       const RoiInferOptions&) const {
  if (output_rois.size() != 1) QXDK_INTERNAL_ERROR("Here, concat and split can only be one output");
  const Roi& o = output_rois[0];
  std::vector<Roi> rois;
  if (GetOutputNumber() >= 2 || GetViewMode()) {
    if (!(GetOutputWrittenRoi() == WholeTensorRoi(*GetOutput(0)))) QXDK_INTERNAL_ERROR("Must before sram allocation");
    for (uint32_t i = 0; i < GetInputOutputNumber(); ++i) {
      const Tensor* t = GetInputOutput(i);
      if (!t->IsRoot()) QXDK_INTERNAL_ERROR("The tensor must be root before the sram allocation");
      rois.push_back(WholeTensorRoi(*t));
    }
    return rois;
  }
  const uint32_t axis = static_cast<uint32_t>(direction);
  uint32_t parts = GetInputNumber();
  if (extra_inputs_mode == 1) {
    if (GetInputNumber() < 4) QXDK_INTERNAL_ERROR();
    parts -= 2;
  }
  const T4<uint32_t> out_dim = GetOutput(0)->GetParentOrSelf()->GetRealDim();
  T4<int32_t> offset(0, 0, 0, 0);
  for (uint32_t i = 0; i < parts; ++i) {
    const T4<uint32_t> r = inputs[i]->GetParentOrSelf()->GetRealDim();
    if (!T4<uint32_t>::EqualExceptDirection(r, axis, out_dim)) {
      QXDK_INTERNAL_ERROR(
          "For concat instruction, expect the concat direction, the other dimension of input and output must be same");
    }
    Roi part = Roi(offset, r).Intersect(o);
    part.coord = part.coord - offset;
    rois.push_back(part);
    const uint32_t step = aligned_parts ? inputs[i]->GetAlignmentDim().dim(axis) : 1;
    offset.dim(axis) = AlignCeil<int32_t>(offset.dim(axis) + static_cast<int32_t>(r.dim(axis)), step);
  }
  if (extra_inputs_mode == 1) {
    for (uint32_t i = parts; i < GetInputNumber(); ++i) {
      (void)inputs[i]->GetAlignmentDim();
      const uint32_t block_w = inputs[0]->GetAlignmentDim().w;
      rois.emplace_back(T4<int32_t>(o.coord.n, o.coord.h, 0, o.coord.c),
                        T4<uint32_t>(o.size.n, o.size.h, 2 * block_w, o.size.c));
    }
  }
  rois.push_back(o);
  return rois;
}

std::vector<Roi> ConcatYuvInst::InferMathRoiBackward(const std::vector<Roi>& output_rois,
                                                     const RoiInferOptions&) const {
  if (output_rois.size() != 1) QXDK_INTERNAL_ERROR("Invalid number of output ROI");
  const Roi& o = output_rois[0];
  if (GetInputNumber() == 1) return {o, o};
  // The chroma plane has half the rows and columns of the luma plane.
  const int64_t h0 = o.coord.h / 2;
  const int64_t w0 = o.coord.w / 2;
  const T4<int32_t> end = T4<int32_t>::FromInt64(
      o.coord.n + static_cast<int64_t>(o.size.n), (o.coord.h + static_cast<int64_t>(o.size.h) + 1) / 2,
      (o.coord.w + static_cast<int64_t>(o.size.w) + 1) / 2, o.coord.c + static_cast<int64_t>(o.size.c));
  const T4<int32_t> start(o.coord.n, static_cast<int32_t>(h0), static_cast<int32_t>(w0), o.coord.c);
  return {o, Roi(start, (end - start).ToUnsigned()), o};
}

}  // namespace qxdk
