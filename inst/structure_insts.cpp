// Construction of the structural instructions.
#include "inst/structure_insts.h"

#include "common/numeric.h"
#include "common/report.h"

namespace qxdk {

// Ties the structural instruction classes to their type codes and builds the two that wrap other
// instructions: a check stores its target in a set, a bundle concatenates its members' tensors.
QXDK_DEFINE_INST_CLASS_BASICS(NopInst, NOP)
QXDK_DEFINE_INST_CLASS_BASICS(QuantiInputInst, QUANTI_INPUT)

CheckInst::CheckInst(std::string name, std::shared_ptr<Inst> checked) : Inst(std::move(name), {}, {}) {
  checked_insts.insert(std::move(checked));
}

QXDK_DEFINE_INST_CLASS_BASICS(CheckInst, CHECK)

BundleInst::BundleInst(std::string name, std::vector<std::shared_ptr<Inst>> insts, int32_t mode)
    : Inst(std::move(name), {}, {}), bundle_mode_(mode) {
  for (const auto& inner : insts) {
    if (inner->GetType() == BUNDLE) QXDK_INTERNAL_ERROR("not support nested bundle inst now.");
    // Repeats are kept: members with inputs {a, b} and {b} give {a, b, b}. The lists are copied
    // here, so later changes to a member's lists do not reach the bundle.
    inputs.insert(inputs.end(), inner->inputs.begin(), inner->inputs.end());
    outputs.insert(outputs.end(), inner->outputs.begin(), inner->outputs.end());
  }
  inner_insts = std::move(insts);
}

QXDK_DEFINE_INST_CLASS_BASICS(BundleInst, BUNDLE)

uint32_t BundleInst::GetInstNumber() const { return CheckedCast<uint32_t>(inner_insts.size()); }

}  // namespace qxdk
