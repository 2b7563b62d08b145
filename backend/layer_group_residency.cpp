// Pre-free and keep-in-SRAM tensors of a layer group, and which tensors are double-buffered.
#include "backend/layer_group.h"
#include "common/report.h"

namespace qxdk {

void LayerGroup::SetPrefreeTensor(const Tensor*) { QXDK_NOT_IMPLEMENTED("LayerGroup::SetPrefreeTensor"); }
void LayerGroup::SetKeepInSramTensor(const Tensor*) { QXDK_NOT_IMPLEMENTED("LayerGroup::SetKeepInSramTensor"); }
void LayerGroup::ResetKeepInSram() { QXDK_NOT_IMPLEMENTED("LayerGroup::ResetKeepInSram"); }
bool LayerGroup::UsePingPong(const Tensor*, const layer_group_choices_t&) const {
  QXDK_NOT_IMPLEMENTED("LayerGroup::UsePingPong");
}
std::set<const Tensor*, TensorIdGreater> GetAlreadyAllocatedTensors(const SramAllocator&) {
  QXDK_NOT_IMPLEMENTED("GetAlreadyAllocatedTensors");
}

}  // namespace qxdk
