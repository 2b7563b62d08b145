// The roles of the tensors of a layer group: inputs, outputs, internal tensors, pointwise
// chains, the kept input and the keep candidate, conflicts, fixed tensors and first users.
#include "backend/layer_group.h"
#include "common/report.h"

namespace qxdk {

void LayerGroup::PrepareTensors(const std::vector<std::shared_ptr<Inst>>&) {
  QXDK_NOT_IMPLEMENTED("LayerGroup::PrepareTensors");
}
void LayerGroup::ClassifyTensors(const std::vector<std::shared_ptr<Inst>>&) {
  QXDK_NOT_IMPLEMENTED("LayerGroup::ClassifyTensors");
}
void LayerGroup::BuildConflicts() { QXDK_NOT_IMPLEMENTED("LayerGroup::BuildConflicts"); }
bool LayerGroup::IsGroupTensor(const Tensor*, const layer_group_choices_t&) const {
  QXDK_NOT_IMPLEMENTED("LayerGroup::IsGroupTensor");
}

}  // namespace qxdk
