// The march-independent and first-generation checker managers; their whole-model checks are
// not built yet.
#include "checker/q7q7a_checker_manager.h"

#include "common/report.h"

namespace qxdk::checker {

int32_t QxirCheckerManager::Check(const std::vector<std::shared_ptr<qxir::Layer>>&) {
  QXDK_NOT_IMPLEMENTED("QxirCheckerManager::Check");
}
void QxirCheckerManager::PrintRestrictions() { QXDK_NOT_IMPLEMENTED("QxirCheckerManager::PrintRestrictions"); }

Q7Q7ACheckerManager::Q7Q7ACheckerManager(std::vector<std::string> input_sources_value, bool variant_value)
    : input_sources(std::move(input_sources_value)), variant(variant_value) {}

int32_t Q7Q7ACheckerManager::Check(const std::vector<std::shared_ptr<qxir::Layer>>&) {
  QXDK_NOT_IMPLEMENTED("Q7Q7ACheckerManager::Check");
}
void Q7Q7ACheckerManager::PrintRestrictions() { QXDK_NOT_IMPLEMENTED("Q7Q7ACheckerManager::PrintRestrictions"); }

bool CheckInputOutputNumber(const qxir::Layer& layer, CheckerManager& manager, uint32_t expected_inputs,
                            uint32_t expected_outputs) {
  const size_t inputs = layer.input_tensors.size();
  const size_t outputs = layer.output_tensors.size();
  if (inputs == expected_inputs && outputs == expected_outputs) return true;
  manager.AddErrorMessage(
      FormatToString(layer.name, " layer, number of input should be: ", expected_inputs,
                     ", number of output should be: ", expected_outputs, ". But the number of input is: ", inputs,
                     ", and the number of output is: ", outputs),
      layer.name);
  return false;
}

}  // namespace qxdk::checker
