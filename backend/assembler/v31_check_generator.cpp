// The check word of a CHECK Inst: it waits for the unit of every Inst the check names.
#include <map>
#include <utility>

#include "backend/assembler/v31_assembler.h"
#include "backend/assembler/v31_generators.h"
#include "common/report.h"
#include "inst/structure_insts.h"
#include "march/v31_config.h"

namespace qxdk::v31 {
namespace {

using isa::V31Check;
using Setter = void (*)(V31Check&, bool);
using Getter = bool (*)(const V31Check&);

/// The wait flag of each unit a check can wait for (module selector 1 to 7).
const std::map<uint32_t, std::pair<Setter, Getter>>& GetWaitFlags() {
  // Lambdas without captures convert to plain function pointers, so the entries need no state. The
  // getter lets WaitFor notice a flag that is already set and lets assemble_check write back the
  // flags it did not touch.
  static const std::map<uint32_t, std::pair<Setter, Getter>> setters_and_getters = {
      {1, {[](V31Check& c, bool v) { c.SetWaitConvA(v); }, [](const V31Check& c) { return c.GetWaitConvA(); }}},
      {2, {[](V31Check& c, bool v) { c.SetWaitEltwise(v); }, [](const V31Check& c) { return c.GetWaitEltwise(); }}},
      {3, {[](V31Check& c, bool v) { c.SetWaitTransform(v); }, [](const V31Check& c) { return c.GetWaitTransform(); }}},
      {4, {[](V31Check& c, bool v) { c.SetWaitDsu(v); }, [](const V31Check& c) { return c.GetWaitDsu(); }}},
      {5, {[](V31Check& c, bool v) { c.SetWaitLoad(v); }, [](const V31Check& c) { return c.GetWaitLoad(); }}},
      {6, {[](V31Check& c, bool v) { c.SetWaitStore(v); }, [](const V31Check& c) { return c.GetWaitStore(); }}},
      {7, {[](V31Check& c, bool v) { c.SetWaitConvB(v); }, [](const V31Check& c) { return c.GetWaitConvB(); }}},
  };
  return setters_and_getters;
}

// Adds one unit to the check; a unit without an entry stops at the assertion before at() is
// reached.
void WaitFor(V31Check& check, uint32_t module) {
  const auto& setters_and_getters = GetWaitFlags();
  QXDK_ASSERT(setters_and_getters.count(module));
  const auto& [set, get] = setters_and_getters.at(module);
  // A unit may be named once per check. A bundle sets flags 1 and 7, so a further convolution on
  // unit 1 in the same check stops here.
  if (get(check)) QXDK_INTERNAL_ERROR("the module is checked twice");
  set(check, true);
}

}  // namespace

// Makes a complete check for one unit, with all seven wait flags written. For CONV_A, flag 1 is
// true and flags 2 to 7 are false. assemble_conv puts it between the lookup-table pass and the
// convolution.
std::shared_ptr<V31Check> MakeWaitCheck(isa::module_selector_t module) {
  auto check = std::make_shared<V31Check>();
  check->SetGo(true);
  for (const auto& [unit, accessors] : GetWaitFlags()) accessors.first(*check, unit == static_cast<uint32_t>(module));
  check->SetExtTnx(false);
  check->SetState0(false);
  check->SetState1(false);
  check->SetCheckCount(0);
  return check;
}

isa::V31BInstList assemble_check(const V31Config& config, const Inst& inst, const RegisterIndexMap&) {
  const auto* check_inst = dynamic_cast<const CheckInst*>(&inst);
  QXDK_ASSERT(check_inst);
  auto check = std::make_shared<V31Check>();
  check->SetGo(true);
  for (const std::shared_ptr<Inst>& checkee : check_inst->checked_insts) {
    // A bundle occupies both convolution units, which one module number could not express in the
    // wait table, so it sets two flags and skips the lookup below.
    if (checkee->GetType() == BUNDLE) {
      const int32_t mode = static_cast<const BundleInst&>(*checkee).bundle_mode_;
      if (mode != 0 && mode != 1) QXDK_UNREACHABLE("invalid bundle type.");
      WaitFor(*check, 1);
      WaitFor(*check, 7);
      continue;
    }
    const uint32_t module = config.GetTnxModule(*checkee);
    // Tested before WaitFor so that a march with one convolution unit gets this message, not the
    // assertion on a missing table entry.
    if (config.conv_config.module_num < 2 && (module == 7 || module == 9)) QXDK_INTERNAL_ERROR("CONV_B disabled");
    WaitFor(*check, module);
  }
  // Every flag not waited for is set to 0, and so are the further fields.
  for (const auto& [module, accessors] : GetWaitFlags()) accessors.first(*check, accessors.second(*check));
  check->SetExtTnx(false);
  check->SetState0(false);
  check->SetState1(false);
  check->SetCheckCount(0);
  // As the sole word it is also the last, and it already carries the `go` that FinishAssembly
  // requires of a check.
  return {check};
}

}  // namespace qxdk::v31
