// MarchConfig::GetMaxTensorBlockStep, over the march's own GetTensorBlockSteps.
#include <cstdint>
#include <vector>

#include "common/report.h"
#include "march/interface/march_config.h"

namespace qxdk {

uint64_t MarchConfig::GetMaxTensorBlockStep(const Inst& inst, bool with_direction, uint32_t direction) const {
  const std::vector<uint64_t> steps = GetTensorBlockSteps(inst, with_direction, direction);
  // An Inst has at least one tensor; no step to report would be taken for a real one of 0.
  if (steps.empty()) QXDK_INTERNAL_ERROR("no tensor block steps for the instruction");
  uint64_t largest = steps.front();
  for (uint64_t step : steps) {
    if (step > largest) largest = step;
  }
  return largest;
}

}  // namespace qxdk
