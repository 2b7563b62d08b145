// The emulated device memory: initialisation, best-fit allocation, release, the fills of fresh
// memory, the look-ups by ion and host address and the conversion to physical addresses.
#include "sim/emulated_memory.h"

#include <execinfo.h>
#include <sys/mman.h>

#include <cerrno>
#include <cinttypes>
#include <cstdlib>
#include <cstring>
#include <limits>

#include "hwmodel/sim_addresses.h"
#include "runtime/base/internal_report.h"
#include "sim/driver_trace.h"

namespace qxdk {

namespace {

// Whether [ion - before, ion + after) holds `address`, computed without wrapping: a record near
// address 0 with a large `alloc_before`, or near the top with a large `alloc_after`, must not
// appear to hold addresses on the far side of the address space.
bool Contains(const EmulatedAllocationRecord& record, uint64_t address) {
  if (address >= record.ion_address) return address - record.ion_address < record.alloc_after;
  return record.ion_address - address <= record.alloc_before;
}

// The usage counters, guarded by their own mutex, always taken after the memory's.
std::mutex& UsageMutex() {
  static std::mutex* const mutex = new std::mutex;
  return *mutex;
}
// Atomic only because tnx_get_cur_memory_usage reads it without the mutex; every change holds it.
std::atomic<uint64_t> g_tnx_cur_memory_usage{0};
uint64_t g_tnx_peak_memory_usage = 0;

// Requests from 2 GiB on do not fit the 32-bit ion addresses once rounded, as out of memory.
constexpr uint64_t kLargestRequest = 0x7fffffffu;
constexpr size_t kBacktraceDepth = 20;

std::string Hex(uint64_t value) {
  char text[32];
  std::snprintf(text, sizeof(text), "%" PRIx64, value);
  return text;
}

uint64_t MaxBlockEnd(const std::map<uint32_t, EmulatedAllocationRecord>& blocks) {
  uint64_t end = 0;
  for (const auto& [key, block] : blocks) end = std::max(end, block.End());
  return end;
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
  DriverWarnOnce("trying to create cpu address for ion addr " + std::to_string(ion_address) +
                 ", when core memory info is not initialized.");
  return nullptr;
}

EmulatedMemoryState& ProcessTnxMemory() {
  static EmulatedMemoryState memory;
  return memory;
}

uint64_t TnxCurrentMemoryUsage() { return g_tnx_cur_memory_usage.load(std::memory_order_relaxed); }
uint64_t TnxPeakMemoryUsage() {
  std::lock_guard<std::mutex> usage(UsageMutex());
  return g_tnx_peak_memory_usage;
}

EmulatedMemoryState::~EmulatedMemoryState() {
  if (initialised.load() == 0) return;
  std::lock_guard<std::recursive_mutex> lock(mutex);
  if (leak_check != 0) RunExitLeakCheck();
  unusable.store(1);
  std::atomic_thread_fence(std::memory_order_seq_cst);
  // The runtime makes the pages of a loaded packed model read-only, and a model may still be
  // loaded at exit (a program that ends without unloading, a child process ending with the
  // models of its parent). The host allocator writes its own records into a buffer it takes
  // back, so every page is made writable again first; when that is refused the buffer is left
  // to the end of the process rather than given back half read-only.
  const bool writable =
      host_base == nullptr || total_size == 0 || mprotect(host_base, total_size, PROT_READ | PROT_WRITE) == 0;
  if (writable) std::free(host_base);
  guard_mode = 0;
  leak_check = 0;
  host_base = nullptr;
  used_end = 0;
  allocations.clear();
  total_size = 0;
}

bool EmulatedMemoryState::EnterUsable(const char* function, bool silent) {
  tnx_internal_init_memory(kDefaultTnxMemorySize);
  if (unusable.load() == 0) return true;
  if (!silent) {
    WriteFirmwareTrace(kTraceAlways, __LINE__, function,
                       std::string(function) + " called when simulated TNX memory is already destructed. Ignore");
  }
  return false;
}

void EmulatedMemoryState::tnx_internal_init_memory(uint64_t size) {
  if (initialised.load() != 0) return;
  std::lock_guard<std::mutex> init(init_mutex_);
  if (host_base != nullptr) return;
  // Ion addresses and block keys are 32-bit: a larger memory would wrap them.
  if (size >= (uint64_t{1} << 32)) QXRT_INTERNAL_ERROR("Ion memory size must be below 4 GiB");
  if (size % kTnxPageSize != 0) QXRT_INTERNAL_ERROR("Ion memory size is not aligned to 4K");
  errno = 0;
  void* buffer = std::aligned_alloc(kTnxPageSize, size);
  if (buffer == nullptr && size != 0) {
    QXRT_INTERNAL_ERROR("Fail to allocate memory with size " + std::to_string(size) + " : " + std::strerror(errno));
  }
  if (buffer == nullptr || reinterpret_cast<uintptr_t>(buffer) % kTnxPageSize != 0) {
    QXRT_INTERNAL_ERROR("Allocated memory is not 4K aligned");
  }
  host_base = static_cast<uint8_t*>(buffer);
  used_end = 0;
  total_size = size;
  const char* disable_asan = std::getenv("QXDK_DISABLE_TNX_ASAN");
  if (guard_mode != 0 && disable_asan != nullptr && std::strcmp(disable_asan, "1") == 0) {
    DriverWarnOnce("Will not enable tnx asan because QXDK_DISABLE_TNX_ASAN is set to 1");
    guard_mode = 0;
  }
  const char* disable_lsan = std::getenv("QXDK_DISABLE_TNX_LSAN");
  if (leak_check != 0 && disable_lsan != nullptr && std::strcmp(disable_lsan, "1") == 0) {
    DriverWarnOnce("Will not enable tnx lsan because QXDK_DISABLE_TNX_LSAN is set to 1");
    leak_check = 0;
  }
  initialised.store(1);
  std::atomic_thread_fence(std::memory_order_seq_cst);
  unusable.store(0);
  std::atomic_thread_fence(std::memory_order_seq_cst);
}

uint32_t EmulatedMemoryState::tnx_internal_alloc_ion_address(uint32_t size, uint32_t kind, const std::string& label,
                                                             uint32_t flags, uint64_t fixed_ion) {
  if (size == 0) return kNoIonAddress;
  if (!EnterUsable(__func__)) return kNoIonAddress;
  std::lock_guard<std::recursive_mutex> lock(mutex);
  std::lock_guard<std::mutex> usage(UsageMutex());
  if (size > kLargestRequest) return kNoIonAddress;

  const uint64_t rounded = (uint64_t{size} + kTnxPageSize - 1) / kTnxPageSize * kTnxPageSize;
  const uint64_t lead = guard_mode != 0 ? kTnxPageSize : 0;
  const uint64_t reserved_after = rounded - size + lead;
  const uint64_t span = lead + size + reserved_after;
  if ((size + reserved_after) % kTnxPageSize != 0 || span % kTnxPageSize != 0) QXRT_INTERNAL_ERROR("");

  const uint64_t used_end_before = used_end;
  uint64_t start = 0;
  if (fixed_ion != kNoIonAddress) {
    // A fixed place: the block's range may not meet a live block.
    if (fixed_ion < lead) return kNoIonAddress;
    start = fixed_ion - lead;
    for (const auto& [key, block] : allocations) {
      if (start < block.End() && block.Start() < start + span) return kNoIonAddress;
    }
    used_end = std::max(used_end, start + span);
  } else {
    // Best fit over the gap before the first block and the gaps between neighbours; the
    // smallest gap that holds the span wins, the lowest among equal ones. Past the last block
    // the memory grows at used_end.
    bool chosen = false;
    uint64_t best_gap = std::numeric_limits<uint64_t>::max();
    uint64_t previous_end = 0;
    bool first = true;
    for (const auto& [key, block] : allocations) {
      if (block.ion_address != key) QXRT_INTERNAL_ERROR("");
      const uint64_t block_start = block.Start();
      if (!first && block_start < previous_end) QXRT_INTERNAL_ERROR("pseudo firmware internal error.");
      const uint64_t gap = block_start - previous_end;
      if (gap >= span && gap < best_gap) {
        best_gap = gap;
        start = previous_end;
        chosen = true;
      }
      previous_end = block.End();
      first = false;
    }
    if (!chosen) {
      start = used_end;
      used_end += span;
    }
  }

  const uint64_t ion = start + lead;
  if (ion % kTnxPageSize != 0) QXRT_INTERNAL_ERROR("");
  if (ion + size + reserved_after > total_size) {
    used_end = used_end_before;
    return kNoIonAddress;
  }
  const uint64_t end = ion + size + reserved_after;
  if (end > initialised_end) {
    const uint64_t from = std::max(start, initialised_end);
    tnx_internal_init_memory_by_init_data(host_base + from, end - from);
    initialised_end = end;
    if (total_size < initialised_end) QXRT_INTERNAL_ERROR("");
  }
  if (!init_pattern.empty()) tnx_internal_init_memory_by_init_data(host_base + ion, size);

  EmulatedAllocationRecord block;
  block.in_use = 1;
  block.id = next_id++;
  block.kind = kind;
  block.label = label;
  block.reserved_before = lead;
  block.alloc_before = 0;
  block.ion_address = ion;
  block.alloc_after = size;
  block.reserved_after = reserved_after;
  block.flags = flags;
  if (guard_mode != 0 || leak_check != 0) {
    void* frames[kBacktraceDepth];
    const int depth = backtrace(frames, static_cast<int>(kBacktraceDepth));
    for (int i = 0; i < depth; ++i) block.call_stack.push_back(reinterpret_cast<uintptr_t>(frames[i]));
  }
  const uint32_t key = static_cast<uint32_t>(ion);
  if (allocations.count(key) != 0) {
    QXRT_INTERNAL_ERROR("block start = " + std::to_string(ion) + " already exist in record\n");
  }
  allocations.emplace(key, std::move(block));
  used_end = MaxBlockEnd(allocations);

  const uint64_t usage_now = g_tnx_cur_memory_usage.load() + span;
  g_tnx_cur_memory_usage.store(usage_now);
  if (usage_now > g_tnx_peak_memory_usage) {
    g_tnx_peak_memory_usage = usage_now;
    QXDK_FIRMWARE_TRACE(kTraceVerbose, "total memory usage reach new peak: " + std::to_string(g_tnx_peak_memory_usage));
  }
  QXDK_FIRMWARE_TRACE(kTraceVerbose, "allocate ion_address: " + std::to_string(ion));
  return key;
}

void EmulatedMemoryState::tnx_internal_free_block(const EmulatedAllocationRecord& view) {
  if (!EnterUsable(__func__)) return;
  std::lock_guard<std::recursive_mutex> lock(mutex);
  std::lock_guard<std::mutex> usage(UsageMutex());
  if (view.in_use == 0) QXRT_INTERNAL_ERROR("");
  const auto found = allocations.find(static_cast<uint32_t>(view.ion_address));
  if (view.ion_address > std::numeric_limits<uint32_t>::max() || found == allocations.end()) {
    QXRT_INTERNAL_ERROR("Ion addr " + std::to_string(view.ion_address) + " does not exist in allocated mem");
  }
  allocations.erase(found);
  used_end = MaxBlockEnd(allocations);
  const uint64_t usage_now = g_tnx_cur_memory_usage.load();
  if (usage_now < view.Span()) QXRT_INTERNAL_ERROR("tnx free size exceeded living tnx and cpu mem size!");
  g_tnx_cur_memory_usage.store(usage_now - view.Span());
}

void EmulatedMemoryState::tnx_internal_init_memory_by_init_data(uint8_t* p, uint64_t length) {
  if (!EnterUsable(__func__)) return;
  std::lock_guard<std::recursive_mutex> lock(mutex);
  if (init_pattern.empty()) {
    std::memset(p, 0, length);
    return;
  }
  // The host address indexes the pattern; the buffer is 4096-aligned, so for a pattern length
  // that divides 4096 this is the ion address's place in the pattern.
  const uint64_t pattern_length = init_pattern.size();
  for (uint64_t i = 0; i < length; ++i) {
    p[i] = init_pattern[(reinterpret_cast<uintptr_t>(p) + i) % pattern_length];
  }
  init_pattern_used = 1;
}

namespace {

// The look-up of a host address for both forms; `cpu_form` chooses the error text's number form.
EmulatedAllocationRecord BlockByHostAddress(EmulatedMemoryState& state, uint64_t address, bool exact, bool cpu_form) {
  const uint64_t base = reinterpret_cast<uintptr_t>(state.host_base);
  if (state.host_base == nullptr || address < base || address - base >= state.total_size) {
    // Device addresses of the device's own driver carry 0xDAD in their top 12 bits.
    if ((address >> 52) == 0xDAD) {
      QXRT_INTERNAL_ERROR("Device addr " + (cpu_form ? "0x" + Hex(address) : std::to_string(address)) +
                          " is used as host addr");
    }
    return EmulatedAllocationRecord{};
  }
  return FindAllocationRecord(state, static_cast<uint32_t>(address - base), exact);
}

}  // namespace

EmulatedAllocationRecord EmulatedMemoryState::GetBlockByTnxAddr(uint64_t address, bool exact) {
  if (!EnterUsable(__func__)) return EmulatedAllocationRecord{};
  std::lock_guard<std::recursive_mutex> lock(mutex);
  return BlockByHostAddress(*this, address, exact, false);
}

EmulatedAllocationRecord EmulatedMemoryState::GetBlockByCpuAddr(uint64_t address, bool exact) {
  if (!EnterUsable(__func__)) return EmulatedAllocationRecord{};
  std::lock_guard<std::recursive_mutex> lock(mutex);
  return BlockByHostAddress(*this, address, exact, true);
}

uint64_t EmulatedMemoryState::tnx_vaddr_to_paddr(uint64_t address) {
  if (address == 0) return 0;
  if (!EnterUsable(__func__)) return 0;
  std::lock_guard<std::recursive_mutex> lock(mutex);
  const EmulatedAllocationRecord view = GetBlockByTnxAddr(address, false);
  if (view.in_use == 0) {
    QXRT_INTERNAL_ERROR("convert tnx vaddr to paddr failed. " + std::to_string(address) +
                        " is not a valid tnx address.");
  }
  // The full base: a base of 4 GiB or more does not wrap into a small address.
  const uint64_t base = GetSimDdrBase();
  if (base > 0xffffffffu || view.ion_address + base > 0xffffffffu) QXRT_INTERNAL_ERROR("32-bit address overflow.");
  return view.ion_address + base;
}

}  // namespace qxdk
