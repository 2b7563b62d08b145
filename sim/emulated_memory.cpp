// Look-ups over the emulated device memory: the allocation holding an ion address and the host
// pointer of an ion address.
#include "sim/emulated_memory.h"

#include "runtime/internal_report.h"

namespace qxdk {

namespace {

// Whether [ion - before, ion + after) holds `address`, computed without wrapping: a record near
// address 0 with a large `alloc_before`, or near the top with a large `alloc_after`, must not
// appear to hold addresses on the far side of the address space.
bool Contains(const EmulatedAllocationRecord& record, uint64_t address) {
  if (address >= record.ion_address) return address - record.ion_address < record.alloc_after;
  return record.ion_address - address <= record.alloc_before;
}

}  // namespace

EmulatedAllocationRecord FindAllocationRecord(const EmulatedMemoryState& state, uint32_t ion_address, bool exact) {
  const uint64_t address = ion_address;
  for (const auto& [key, record] : state.allocations) {
    if (record.ion_address != key) QXRT_INTERNAL_ERROR("");
    if (!Contains(record, address)) continue;
    if (exact && address != record.ion_address) break;
    if (record.in_use == 0) QXRT_INTERNAL_ERROR("");
    EmulatedAllocationRecord seen = record;
    seen.in_use = 1;
    seen.ion_address = address;
    // Both shifts keep the allocation's first and last byte where they were.
    if (address >= record.ion_address) {
      const uint64_t ahead = address - record.ion_address;
      seen.alloc_before = record.alloc_before + ahead;
      seen.alloc_after = record.alloc_after - ahead;
    } else {
      const uint64_t behind = record.ion_address - address;
      seen.alloc_before = record.alloc_before - behind;
      seen.alloc_after = record.alloc_after + behind;
    }
    return seen;
  }
  return EmulatedAllocationRecord{};
}

void* IonAddressToCpuAddress(const EmulatedMemoryState& state, uint32_t ion_address) {
  if (state.host_base != nullptr) return state.host_base + ion_address;
  qxrtInternalWarnOnce("trying to create cpu address for ion addr " + std::to_string(ion_address) +
                       ", when core memory info is not initialized.");
  return nullptr;
}

}  // namespace qxdk
