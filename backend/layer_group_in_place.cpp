// In-place tensor groups: tensors that share one SRAM buffer, and the extents that make them agree.
#include "backend/layer_group.h"
#include "common/report.h"

namespace qxdk {

// The phase-2 allocation code takes a null result to mean that the tensor is in no group, and
// otherwise reads the last member as the representative, so a list returned here must not be
// empty.
const LgTensorList* FindInPlaceTensorGroup(const Tensor*, const std::vector<LgTensorList>&) {
  QXDK_NOT_IMPLEMENTED("FindInPlaceTensorGroup");
}
LgTensorList GetInPlaceGroupOrSelf(const Tensor*, const std::vector<LgTensorList>&) {
  QXDK_NOT_IMPLEMENTED("GetInPlaceGroupOrSelf");
}
void LayerGroup::BuildInPlaceGroups() { QXDK_NOT_IMPLEMENTED("LayerGroup::BuildInPlaceGroups"); }
void LayerGroup::UpdateInPlaceTensors(LgPeakMap&) const { QXDK_NOT_IMPLEMENTED("LayerGroup::UpdateInPlaceTensors"); }
void LayerGroup::CheckInPlaceTensors(const LgPeakMap&) const {
  QXDK_NOT_IMPLEMENTED("LayerGroup::CheckInPlaceTensors");
}
// Does not forward to the LayerGroup member, and the peak map is left unchanged.
void Q7LayerGroup::UpdateInPlaceTensors(LgPeakMap&) const {
  QXDK_NOT_IMPLEMENTED("Q7LayerGroup::UpdateInPlaceTensors");
}
void Q7LayerGroup::CheckInPlaceTensors(const LgPeakMap&) const {
  QXDK_NOT_IMPLEMENTED("Q7LayerGroup::CheckInPlaceTensors");
}

}  // namespace qxdk
