// The flags of a layer group and its preparation; the instruction predicates the flags read.
#include "backend/layer_group.h"
#include "common/report.h"

namespace qxdk {

// The instructions are not looked at: an empty list and a full one both go straight to the macro.
void LayerGroup::ComputeFlags(const std::vector<std::shared_ptr<Inst>>&) {
  QXDK_NOT_IMPLEMENTED("LayerGroup::ComputeFlags");
}
void LayerGroup::Prepare(const std::vector<std::shared_ptr<Inst>>&) { QXDK_NOT_IMPLEMENTED("LayerGroup::Prepare"); }
// This override does not call LayerGroup::Prepare; the text passed to the macro tells which of the
// two was reached.
void Q7LayerGroup::Prepare(const std::vector<std::shared_ptr<Inst>>&) { QXDK_NOT_IMPLEMENTED("Q7LayerGroup::Prepare"); }
void Q7LayerGroup::MarkTensorFields() { QXDK_NOT_IMPLEMENTED("Q7LayerGroup::MarkTensorFields"); }
LayerGroup::status_t LayerGroup::GetPrepareStatus() const { QXDK_NOT_IMPLEMENTED("LayerGroup::GetPrepareStatus"); }
bool HasDisjointWindows(const Inst&) { QXDK_NOT_IMPLEMENTED("HasDisjointWindows"); }
std::shared_ptr<Tensor> GetDppSelectedOutput(const DetectionPostProcessInst&) {
  QXDK_NOT_IMPLEMENTED("GetDppSelectedOutput");
}

}  // namespace qxdk
