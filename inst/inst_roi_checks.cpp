// The count-checked wrapper of backward region inference.
#include "common/report.h"
#include "inst/inst.h"

namespace qxdk {

std::vector<Roi> Inst::InferAllRoisBackward(const std::vector<Roi>& output_rois, const RoiInferOptions& options) const {
  if (output_rois.size() != outputs.size()) QXDK_INTERNAL_ERROR("invalid number of output ROIs");
  std::vector<Roi> rois = InferMathRoiBackward(output_rois, options);
  // The inference has to answer for the inputs and the outputs together: two inputs and one output
  // need three regions, and any other size is an internal error.
  if (rois.size() != inputs.size() + outputs.size()) QXDK_INTERNAL_ERROR("invalid number of input and output ROIs");
  return rois;
}

}  // namespace qxdk
