// The aborts, makers and interval test shared by the second-generation unit models.
#include "hwmodel/v31_unit_support.h"

#include "common/report.h"

namespace qxdk {

void AbortWithMessage(const std::string& message) { AbortOnInstructionError(message.c_str()); }

void AbortInstructionError() { AbortWithMessage("Instruction error detected"); }

std::shared_ptr<isa::V31Eltwise> MakeV31Eltwise() { return std::make_shared<isa::V31Eltwise>(); }

// This word gets its unset mode through a tag constructor, while the other two makers rely on the
// default one.
std::shared_ptr<isa::V31Transform> MakeV31Transform() {
  return std::make_shared<isa::V31Transform>(isa::V31Transform::UnsetMode{});
}

std::shared_ptr<isa::V31Store> MakeV31Store() { return std::make_shared<isa::V31Store>(); }

// Stops at the first hit. An empty `first` skips the loop and gives false.
bool AnySramIntervalOverlaps(const std::vector<SramInterval>& first, const std::vector<SramInterval>& second) {
  for (const SramInterval& interval : first) {
    if (interval.OverlapsAny(second)) return true;
  }
  return false;
}

}  // namespace qxdk
