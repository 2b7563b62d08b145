// The emulated device memory of host builds: its allocation records, the process-wide memory with
// its best-fit allocator, releases, look-ups and address conversions, and its leak report.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace qxdk {

/// One allocation of the emulated device memory, keyed by its ion address (a byte offset from
/// the start of the emulated memory). The allocation covers the ion addresses from
/// `ion_address - alloc_before` up to, not including, `ion_address + alloc_after`; the guard and
/// rounding bytes around it (`reserved_before`, `reserved_after`) belong to no allocation.
struct EmulatedAllocationRecord {
  /// In the map: the allocation is live. In a look-up result: the look-up found an allocation.
  uint8_t in_use = 0;
  uint32_t id = 0;
  /// kTnxMemKindDevice or kTnxMemKindCpu.
  uint32_t kind = 0;
  std::string label;
  uint64_t reserved_before = 0;
  uint64_t alloc_before = 0;
  /// The key again; a record whose copy differs from its key is a corrupted map.
  uint64_t ion_address = 0;
  uint64_t alloc_after = 0;
  uint64_t reserved_after = 0;
  /// The flags given at allocation, kept as they were.
  uint32_t flags = 0;
  /// Return addresses of the allocating call, for the leak report.
  std::vector<uint64_t> call_stack;

  /// Guard, rounding and user bytes together: what the allocation takes from the memory.
  uint64_t Span() const { return reserved_before + alloc_before + alloc_after + reserved_after; }
  /// First ion address the allocation occupies, guard bytes included.
  uint64_t Start() const { return ion_address - alloc_before - reserved_before; }
  /// One past the last ion address the allocation occupies, rounding and guard bytes included.
  uint64_t End() const { return ion_address + alloc_after + reserved_after; }
};

/// Kinds of allocation: from tnx_mem_alloc and from tnx_cpumem_alloc.
inline constexpr uint32_t kTnxMemKindDevice = 1;
inline constexpr uint32_t kTnxMemKindCpu = 2;
/// The ion address that says "no block".
inline constexpr uint32_t kNoIonAddress = 0xffffffffu;
/// The size the memory takes when nothing chose one before its first use (1 GiB).
inline constexpr uint64_t kDefaultTnxMemorySize = 0x40000000u;
/// Bytes of a guard zone, and the granule of every allocation.
inline constexpr uint64_t kTnxPageSize = 4096;

/// The emulated device memory: one host buffer, 4096-byte aligned, handed out in blocks. The
/// process has one (ProcessTnxMemory), made on first use and destroyed by the exit handlers; other
/// objects of the type only hold records for the look-ups. Nothing is allocated until the memory
/// is first used, so a program that links the emulated driver but never calls it costs no memory.
///
/// The operations of the driver interface (the `tnx_internal_...` members) start with the entry
/// guard: they initialise the memory with the default size when needed, and once the memory is
/// destroyed they do nothing but a trace. Then they hold `mutex`.
struct EmulatedMemoryState {
  EmulatedMemoryState() = default;
  /// Runs the exit-time leak check when it is on, then releases the host buffer. Calls that come
  /// later (from other objects being destroyed) take the "already destructed" path.
  ~EmulatedMemoryState();
  EmulatedMemoryState(const EmulatedMemoryState&) = delete;
  EmulatedMemoryState& operator=(const EmulatedMemoryState&) = delete;

  /// Set once the host buffer exists; stays set after destruction.
  std::atomic<uint8_t> initialised{0};
  /// 1 until initialisation and again after destruction.
  std::atomic<uint8_t> unusable{1};
  /// Guards everything below; recursive, as the operations call each other.
  std::recursive_mutex mutex;
  uint32_t next_id = 0;
  /// Host address of the emulated memory's first byte; null until the memory is created.
  uint8_t* host_base = nullptr;
  /// Highest end (ion address) over the live allocations; 0 when there are none.
  uint64_t used_end = 0;
  std::map<uint32_t, EmulatedAllocationRecord> allocations;
  /// Every byte below this ion address has been filled once; never moves back.
  uint64_t initialised_end = 0;
  uint64_t total_size = 0;
  std::vector<uint8_t> init_pattern;
  uint8_t init_pattern_set = 0;
  uint8_t init_pattern_used = 0;
  /// Allocations carry 4096-byte guard zones (only the simulator program's build turns it on).
  uint8_t guard_mode = 0;
  /// The exit-time leak check is on.
  uint8_t leak_check = 0;

  /// Creates the host buffer of `size` bytes unless the memory is initialised already.
  void tnx_internal_init_memory(uint64_t size);
  /// Places a block of `size` bytes by best fit (or, with `fixed_ion` other than kNoIonAddress,
  /// at that ion address when nothing live is there); its ion address, kNoIonAddress when it
  /// does not fit.
  uint32_t tnx_internal_alloc_ion_address(uint32_t size, uint32_t kind, const std::string& label, uint32_t flags,
                                          uint64_t fixed_ion = kNoIonAddress);
  /// Releases the block that `view` (a look-up result) describes.
  void tnx_internal_free_block(const EmulatedAllocationRecord& view);
  /// Fills `length` bytes at host address `p` with the init pattern, or with zeros without one.
  void tnx_internal_init_memory_by_init_data(uint8_t* p, uint64_t length);
  /// Look-ups by host address (the device and the CPU forms differ only in their error text).
  EmulatedAllocationRecord GetBlockByTnxAddr(uint64_t address, bool exact);
  EmulatedAllocationRecord GetBlockByCpuAddr(uint64_t address, bool exact);
  /// The physical address of a host address inside a block: ion address plus the DDR base.
  uint64_t tnx_vaddr_to_paddr(uint64_t address);

  /// With live blocks: "TNX Memory Leak detected" on standard error, the memory report, 1.
  /// Without: 0.
  int CheckLeakAndReport();
  /// The memory report: the host base and one line per live block on standard output, the
  /// stored return addresses on standard error.
  void PrintAllocatedMemInfo();

  /// The entry guard: initialises the memory when needed; false (after the trace naming
  /// `function`, unless `silent`) once the memory is destroyed.
  bool EnterUsable(const char* function, bool silent = false);

 private:
  /// The exit-time decision from LSAN_OPTIONS; may end the process.
  void RunExitLeakCheck();
  /// The init mutex: initialisation only.
  std::mutex init_mutex_;
};

/// The process's emulated device memory, made on first use.
EmulatedMemoryState& ProcessTnxMemory();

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

/// The usage counters of the process's memory (spans of the live blocks, and their peak).
uint64_t TnxCurrentMemoryUsage();
uint64_t TnxPeakMemoryUsage();

}  // namespace qxdk
