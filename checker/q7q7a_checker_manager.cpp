// The first-generation checker manager; its whole-model check and listing are not built yet.
#include "checker/checker_manager.h"
#include "common/report.h"

namespace qxdk::checker {

int32_t Q7Q7ACheckerManager::Check(const LayerList&) { QXDK_NOT_IMPLEMENTED("Q7Q7ACheckerManager::Check"); }
void Q7Q7ACheckerManager::PrintRestrictions() { QXDK_NOT_IMPLEMENTED("Q7Q7ACheckerManager::PrintRestrictions"); }
void Q7Q7ACheckerManager::CheckConvLayers(const LayerList&) {
  QXDK_NOT_IMPLEMENTED("Q7Q7ACheckerManager::CheckConvLayers");
}
void Q7Q7ACheckerManager::CheckModelInputs(const LayerList&) {
  QXDK_NOT_IMPLEMENTED("Q7Q7ACheckerManager::CheckModelInputs");
}

}  // namespace qxdk::checker
