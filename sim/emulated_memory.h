// The emulated device memory of host builds: its allocation records, its state, and the two
// look-ups over that state (the allocation holding an ion address, and the host pointer of one).
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace qxdk {

/// One allocation of the emulated device memory, keyed by its ion address (a byte offset from
/// the start of the emulated memory). The allocation covers the ion addresses from
/// `ion_address - alloc_before` up to, not including, `ion_address + alloc_after`.
struct EmulatedAllocationRecord {
  /// In the map: the allocation is live. In a look-up result: the look-up found an allocation.
  uint8_t in_use = 0;
  int32_t id = 0;
  int32_t extra_a = 0;
  std::string label;
  uint64_t reserved_before = 0;
  uint64_t alloc_before = 0;
  /// The key again; a record whose copy differs from its key is a corrupted map.
  uint64_t ion_address = 0;
  uint64_t alloc_after = 0;
  uint64_t reserved_after = 0;
  int32_t extra_b = 0;
  /// Return addresses of the allocating call, for the leak report.
  std::vector<uint64_t> call_stack;
};

/// The emulated device memory. Nothing is allocated until the emulated driver creates the
/// memory, so a program that links the emulated hooks but never calls them costs no memory.
struct EmulatedMemoryState {
  /// Host address of the emulated memory's first byte; null until the memory is created.
  uint8_t* host_base = nullptr;
  std::map<uint32_t, EmulatedAllocationRecord> allocations;
  /// Held by the callers of EmulatedFindAllocationRecord while they read `allocations`.
  std::mutex mutex;
};

/// The allocation that contains `ion_address`, seen from that address: `ion_address` becomes the
/// record's ion address and `alloc_before` / `alloc_after` are shifted so that the allocation's
/// boundaries stay the same. With `exact`, only an allocation whose own ion address is
/// `ion_address` is found. Not found: a record with every field zero or empty (`in_use` 0).
/// A record whose ion address differs from its key, or a containing record that is not in use,
/// is an internal error. The caller holds `state.mutex`.
EmulatedAllocationRecord FindAllocationRecord(const EmulatedMemoryState& state, uint32_t ion_address, bool exact);

/// The host pointer of `ion_address`, or null (with a once-per-address warning) while the
/// emulated memory does not exist.
void* IonAddressToCpuAddress(const EmulatedMemoryState& state, uint32_t ion_address);

}  // namespace qxdk
