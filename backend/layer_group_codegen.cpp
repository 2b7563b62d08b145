// The builders of group code generation and the per-core SRAM bookkeeping.
#include "backend/layer_group_codegen.h"

#include "common/report.h"

namespace qxdk {

// Nothing in the body reads the parameters, so they stay unnamed. The region and the map are left
// untouched before control reaches the macro.
void LayerGroup::RecordSramRoi(const TryAllocationResult&, const Tensor*, Roi&, const std::string&, LgRoiMap&) const {
  QXDK_NOT_IMPLEMENTED("LayerGroup::RecordSramRoi");
}

// No return follows the macro although a tensor is promised, so the macro must not hand control
// back: running off the end of a non-void function is undefined behaviour.
std::shared_ptr<Tensor> LayerGroup::CreateKeptInSramTensor(const Tensor*, const std::string&) const {
  QXDK_NOT_IMPLEMENTED("LayerGroup::CreateKeptInSramTensor");
}

std::vector<std::shared_ptr<Inst>> LayerGroup::CreatePrefreeStores() const {
  QXDK_NOT_IMPLEMENTED("LayerGroup::CreatePrefreeStores");
}

std::vector<std::shared_ptr<Inst>> LayerGroup::GenerateSlideWindowLoad(const Tensor*, const Roi&, SlideWindowState&) {
  QXDK_NOT_IMPLEMENTED("LayerGroup::GenerateSlideWindowLoad");
}

void LayerGroup::GenerateSlideWindowStore(const Inst&, const Roi&, const std::string&, const T4<uint32_t>&,
                                          const T4<uint32_t>&, SlideWindowState&) {
  QXDK_NOT_IMPLEMENTED("LayerGroup::GenerateSlideWindowStore");
}

int32_t LayerGroup::GenerateSlideWindowTileCode(const std::vector<std::pair<const Tensor*, Roi>>&, SlideWindowState&) {
  QXDK_NOT_IMPLEMENTED("LayerGroup::GenerateSlideWindowTileCode");
}

}  // namespace qxdk
