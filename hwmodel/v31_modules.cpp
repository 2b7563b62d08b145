// The V31Module family's shared operations: the ids and kinds, the check state, the access
// records, block shapes and the SRAM sharing keys. Latching, starting, repeat counts and the
// units' timing records are in hwmodel/v31_unit_hooks.cpp; the computing units' operations and
// their records are not built yet.
#include "hwmodel/v31_modules.h"

#include <algorithm>

#include "common/layout_helpers.h"
#include "common/report.h"
#include "common/tqf_base.h"
#include "hwmodel/simulator.h"
#include "isa/binst.h"
#include "march/interface/march_config.h"
#include "runtime/base/element_type.h"

namespace qxdk {

// Supplies the defaults of the unit base class and the keys by which SRAM streams are declared as
// sharing. A unit's records are created by name, and StreamKey turns such a name into a key that
// is distinct across units. AllowStreamOverlap keeps pairs in the calling unit, while
// RegisterStreamPair keeps them in the owner. The operations that use the owner need it set first.
V31Module::~V31Module() = default;

void V31Module::Execute() { QXDK_NOT_IMPLEMENTED("V31Module::Execute"); }

std::unique_ptr<TQFBase> V31Module::CreateTQF(bool, const isa::Funccall*, uint64_t, uint64_t,
                                              std::shared_ptr<const BInst>) {
  QXDK_NOT_IMPLEMENTED("V31Module::CreateTQF");
}

// Has a body rather than being pure virtual, so units without a DDR side need not define it.
void V31Module::AccessMemory(std::vector<std::unique_ptr<TQFBase>>*, uint64_t, uint64_t, const isa::Funccall*,
                             const V31WaitedUnits&, uint32_t) {
  QXDK_UNREACHABLE("Reaching abstract function");
}

std::string V31Module::StreamKey(const std::string& name) const { return std::to_string(GetModuleId()) + name; }

// Both orders are stored, so a lookup succeeds whichever record comes first: "load" of unit 5 with
// "fin" of unit 1 gives ("5load", "1fin") and its reverse. Only this unit's set changes, not that
// of `other`, and repeating a pair adds nothing.
void V31Module::AllowStreamOverlap(const std::string& name, const V31Module& other, const std::string& other_name) {
  const std::string key = StreamKey(name);
  const std::string other_key = other.StreamKey(other_name);
  sharing_pairs.emplace(key, other_key);
  sharing_pairs.emplace(other_key, key);
}

void V31Module::RegisterStreamPair(const std::string& first, const std::string& second) {
  QXDK_CHECK(owner != nullptr, "");
  const std::string first_key = StreamKey(first);
  const std::string second_key = StreamKey(second);
  owner->stream_pairs.emplace(first_key, second_key);
  owner->stream_pairs.emplace(second_key, first_key);
}

bool V31CheckModule::IsCheckPassed() const {
  const bool any_flag = check.GetWaitConvA() || check.GetWaitEltwise() || check.GetWaitTransform() ||
                        check.GetWaitDsu() || check.GetWaitLoad() || check.GetWaitStore() || check.GetWaitConvB() ||
                        check.GetExtTnx() || check.GetState0() || check.GetState1();
  // A non-zero count keeps the check waiting even when no flag is set.
  return !any_flag && check.GetCheckCount() == 0;
}

void V31ComputingModule::AddSramAccessRecords(const std::vector<std::string>& names, bool is_read) {
  QXDK_CHECK(owner != nullptr, "");
  for (const std::string& name : names) {
    // A record already present is kept with its contents and its direction; `is_read` then has no
    // effect.
    if (sram_access_records.count(name) == 0) {
      sram_access_records.emplace(name, SramAccessResult(owner->march_config(), is_read));
    }
  }
}

T4<uint32_t> V31ComputingModule::GetBlockShape(uint32_t series, uint32_t element_type) const {
  QXDK_CHECK(owner != nullptr, "");
  uint32_t bits = 0;
  // Element types above 17 skip the size query, so the layout is looked up with 0 bits.
  if (element_type <= 17) qxrtGetElementBitSize(&bits, element_type);
  return GetLayoutBlockShape(owner->march_config().GetLayoutBySeries(series, bits));
}

// Mode 3 makes GetRepeatCount return 1 for any positive count, so a count of 4 still runs the
// store once.
bool V31StoreModule::CountsRepeats() const { return store.GetStoreMode() != isa::store_mode_t::MODE_3; }

}  // namespace qxdk
