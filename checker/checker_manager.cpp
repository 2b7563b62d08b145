// The message store of the checker managers; the whole-model checks are not built yet.
#include "checker/checker_manager.h"

#include "common/report.h"

namespace qxdk::checker {

bool CheckerManager::AddErrorMessage(const std::string& message, const std::string& layer_name) {
  if (message.empty()) return false;
  layer_messages[layer_name].push_back(message);
  return true;
}

V31CheckerManager::V31CheckerManager(std::vector<std::string> input_sources_value,
                                     std::vector<std::string> input_names_value, bool check_quanti_param_value,
                                     bool is_v3e_value)
    : input_sources(std::move(input_sources_value)),
      input_names(std::move(input_names_value)),
      is_v3e(is_v3e_value),
      check_quanti_param(check_quanti_param_value) {}

int32_t V31CheckerManager::Check(const std::vector<std::shared_ptr<qxir::Layer>>&) {
  QXDK_NOT_IMPLEMENTED("V31CheckerManager::Check");
}

void V31CheckerManager::PrintRestrictions() { QXDK_NOT_IMPLEMENTED("V31CheckerManager::PrintRestrictions"); }

}  // namespace qxdk::checker
