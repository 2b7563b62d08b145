// The emulated driver's device-memory functions over the process's simulated memory: the ones the
// runtime installs as its default device-memory hooks, the physical-address conversions, the
// memory's size and leak-check switches, and their qx_ aliases.
#include <cinttypes>
#include <cstdlib>
#include <cstring>

#include "hwmodel/sim_addresses.h"
#include "runtime/base/internal_report.h"
#include "sim/driver_trace.h"
#include "sim/emulated_driver.h"
#include "sim/emulated_memory.h"

namespace {

using qxdk::EmulatedAllocationRecord;
using qxdk::EmulatedMemoryState;
using qxdk::kNoIonAddress;
using qxdk::ProcessTnxMemory;

std::string Hex(uint64_t value) {
  char text[32];
  std::snprintf(text, sizeof(text), "%" PRIx64, value);
  return text;
}

std::string PointerText(uint64_t value) { return "0x" + Hex(value); }

// The flags tnx_mem_alloc knows.
constexpr uint32_t kKnownAllocFlags = 0x1u | 0x10000u | 0x20000u;

bool IsSetToOne(const char* variable) {
  const char* value = std::getenv(variable);
  return value != nullptr && std::strcmp(value, "1") == 0;
}

}  // namespace

extern "C" {

int32_t qxrtSimMemoryInit(uint64_t size) {
  ProcessTnxMemory().tnx_internal_init_memory(size);
  return 0;
}

uint64_t tnx_mem_alloc(uint32_t size, int32_t flags) {
  if ((static_cast<uint32_t>(flags) & ~kKnownAllocFlags) != 0) {
    QXRT_INTERNAL_ERROR(std::string("tnx_mem_alloc") + " flag is illegal.");
  }
  EmulatedMemoryState& memory = ProcessTnxMemory();
  if (!memory.EnterUsable(__func__)) return 0;
  std::lock_guard<std::recursive_mutex> lock(memory.mutex);
  const uint32_t ion =
      memory.tnx_internal_alloc_ion_address(size, qxdk::kTnxMemKindDevice, "", static_cast<uint32_t>(flags));
  if (ion == kNoIonAddress) return 0;
  const uint64_t result = reinterpret_cast<uintptr_t>(memory.host_base) + ion;
  QXDK_FIRMWARE_TRACE(qxdk::kTraceSizes, "tnx_mem_alloc " + std::to_string(size) + ", addr  = " + PointerText(result) +
                                             ", ion addr = " + std::to_string(ion));
  return result;
}

uint64_t tnx_cpumem_alloc(uint32_t size, int32_t cacheable) {
  if (static_cast<uint32_t>(cacheable) > 1) QXRT_INTERNAL_ERROR(std::string("tnx_cpumem_alloc") + " flag is illegal.");
  EmulatedMemoryState& memory = ProcessTnxMemory();
  if (!memory.EnterUsable(__func__)) return 0;
  std::lock_guard<std::recursive_mutex> lock(memory.mutex);
  const uint32_t ion =
      memory.tnx_internal_alloc_ion_address(size, qxdk::kTnxMemKindCpu, "", static_cast<uint32_t>(cacheable));
  if (ion == kNoIonAddress) return 0;
  const uint64_t result = reinterpret_cast<uintptr_t>(qxdk::IonAddressToCpuAddress(memory, ion));
  QXDK_FIRMWARE_TRACE(qxdk::kTraceSizes, "tnx_cpumem_alloc " + std::to_string(size) + ", addr  = " +
                                             PointerText(result) + ", ion addr = " + std::to_string(ion));
  return result;
}

void tnx_mem_free(uint64_t address) {
  if (address == 0) return;
  EmulatedMemoryState& memory = ProcessTnxMemory();
  if (!memory.EnterUsable(__func__, true)) return;
  std::lock_guard<std::recursive_mutex> lock(memory.mutex);
  const EmulatedAllocationRecord view = memory.GetBlockByTnxAddr(address, true);
  QXDK_FIRMWARE_TRACE(qxdk::kTraceVerbose,
                      "tnx_mem_free ptr: " + Hex(address) + ", ion_address: " + std::to_string(view.ion_address));
  if (view.in_use == 0) QXRT_INTERNAL_ERROR("0x" + Hex(address) + " is not a valid tnx_addr_t");
  if (memory.allocations.count(static_cast<uint32_t>(view.ion_address)) == 0) {
    QXRT_INTERNAL_ERROR("TnxAddress " + std::to_string(address) + " is not allocated or already freed");
  }
  memory.tnx_internal_free_block(view);
}

void tnx_cpumem_free(uint64_t address) {
  if (address == 0) return;
  EmulatedMemoryState& memory = ProcessTnxMemory();
  if (!memory.EnterUsable(__func__, true)) return;
  std::lock_guard<std::recursive_mutex> lock(memory.mutex);
  const EmulatedAllocationRecord view = memory.GetBlockByCpuAddr(address, true);
  QXDK_FIRMWARE_TRACE(qxdk::kTraceVerbose, "tnx_cpumem_free ion_address: " + std::to_string(view.ion_address));
  if (view.in_use == 0) {
    QXRT_INTERNAL_ERROR("0x" + Hex(address) + " cannot be tnx_cpumem_free. Wrong address or already freed?");
  }
  memory.tnx_internal_free_block(view);
}

int32_t tnx_memcpy(uint64_t destination, uint64_t source, uint32_t size, int32_t direction) {
  if (static_cast<uint32_t>(direction) > 1) QXRT_INTERNAL_ERROR("tnx_memcpy direction is illegal.");
  if (destination == 0) QXRT_INTERNAL_ERROR("Dest addr of tnx_memcpy() is nullptr!?");
  if (source == 0) QXRT_INTERNAL_ERROR("source addr of tnx_memcpy() is nullptr!?");
  EmulatedMemoryState& memory = ProcessTnxMemory();
  if (!memory.EnterUsable(__func__)) return 0;
  std::lock_guard<std::recursive_mutex> lock(memory.mutex);
  // In 64 bits: ranges near the top of the address space do not wrap into a false answer.
  const uint64_t length = size;
  if (source < destination + length && destination < source + length) {
    QXRT_INTERNAL_ERROR("memory address overlap in tnx_memcpy");
  }
  // Both directions copy host memory; neither address has to lie in the simulated memory.
  std::memcpy(reinterpret_cast<void*>(static_cast<uintptr_t>(destination)),
              reinterpret_cast<const void*>(static_cast<uintptr_t>(source)), size);
  return 0;
}

uint64_t tnx_mem_phyaddr(uint64_t address) { return ProcessTnxMemory().tnx_vaddr_to_paddr(address); }

uint32_t tnx_internal_cpumem_phyaddr(uint64_t address) {
  if (address == 0) return 0;
  EmulatedMemoryState& memory = ProcessTnxMemory();
  if (!memory.EnterUsable(__func__)) return 0;
  std::lock_guard<std::recursive_mutex> lock(memory.mutex);
  const EmulatedAllocationRecord view = memory.GetBlockByCpuAddr(address, false);
  if (view.in_use == 0) QXRT_INTERNAL_ERROR("");
  const uint64_t base = qxdk::GetSimDdrBase();
  if (base > 0xffffffffu || view.ion_address + base > 0xffffffffu) QXRT_INTERNAL_ERROR("32-bit address overflow.");
  return static_cast<uint32_t>(view.ion_address + base);
}

uint64_t tnx_get_cur_memory_usage(void) { return qxdk::TnxCurrentMemoryUsage(); }

uint64_t qx_tnx_mem_alloc(uint32_t size, int32_t flags) { return tnx_mem_alloc(size, flags); }
uint64_t qx_tnx_cpumem_alloc(uint32_t size, int32_t cacheable) { return tnx_cpumem_alloc(size, cacheable); }
void qx_tnx_mem_free(uint64_t address) { tnx_mem_free(address); }
void qx_tnx_cpumem_free(uint64_t address) { tnx_cpumem_free(address); }
int32_t qx_tnx_memcpy(uint64_t destination, uint64_t source, uint32_t size, int32_t direction) {
  return tnx_memcpy(destination, source, size, direction);
}
uint64_t qx_tnx_mem_phyaddr(uint64_t address) { return tnx_mem_phyaddr(address); }

void tnx_internal_enable_lsan(void) {
  EmulatedMemoryState& memory = ProcessTnxMemory();
  if (!memory.EnterUsable(__func__)) return;
  if (IsSetToOne("QXDK_DISABLE_TNX_LSAN")) {
    qxdk::DriverWarnOnce("Will not enable tnx lsan because QXDK_DISABLE_TNX_LSAN is set to 1");
    return;
  }
  std::lock_guard<std::recursive_mutex> lock(memory.mutex);
  memory.leak_check = 1;
}

void tnx_internal_disable_lsan(void) {
  EmulatedMemoryState& memory = ProcessTnxMemory();
  if (!memory.EnterUsable(__func__)) return;
  std::lock_guard<std::recursive_mutex> lock(memory.mutex);
  memory.leak_check = 0;
}

int32_t tnx_internal_is_lsan_enabled(void) { return ProcessTnxMemory().leak_check; }

int32_t tnx_internal_do_recoverable_leak_check(void) {
  EmulatedMemoryState& memory = ProcessTnxMemory();
  if (!memory.EnterUsable(__func__)) return 0;
  std::lock_guard<std::recursive_mutex> lock(memory.mutex);
  return memory.CheckLeakAndReport();
}

#ifdef QXDK_SIM_PROGRAM_BUILD

void tnx_internal_enable_asan(void) {
  EmulatedMemoryState& memory = ProcessTnxMemory();
  if (!memory.EnterUsable(__func__)) return;
  if (IsSetToOne("QXDK_DISABLE_TNX_ASAN")) {
    qxdk::DriverWarnOnce("Will not enable tnx asan because QXDK_DISABLE_TNX_ASAN is set to 1");
    return;
  }
  std::lock_guard<std::recursive_mutex> lock(memory.mutex);
  memory.guard_mode = 1;
  qxdk::DriverWarnOnce(
      "Cannot fully enable address sanitizer for TNX memory because firware is not compiled with sanitizer. But will "
      "allocate extra memory as if sanitizer exists");
}

void tnx_internal_disable_asan(void) {
  EmulatedMemoryState& memory = ProcessTnxMemory();
  if (!memory.EnterUsable(__func__)) return;
  std::lock_guard<std::recursive_mutex> lock(memory.mutex);
  memory.guard_mode = 0;
}

void tnx_internal_set_init_ddr_data(const uint8_t* data, uint32_t length) {
  EmulatedMemoryState& memory = ProcessTnxMemory();
  if (!memory.EnterUsable(__func__)) return;
  std::lock_guard<std::recursive_mutex> lock(memory.mutex);
  memory.init_pattern.assign(data, data + length);
  memory.init_pattern_set = 1;
}

uint64_t tnx_internal_mem_alloc_at_physical_address(uint32_t size, uint64_t physical_address, int32_t flags) {
  EmulatedMemoryState& memory = ProcessTnxMemory();
  if (!memory.EnterUsable(__func__)) return 0;
  std::lock_guard<std::recursive_mutex> lock(memory.mutex);
  const uint64_t base = qxdk::GetSimDdrBase();
  if (physical_address < base) QXRT_INTERNAL_ERROR("physical addr is below DDR_BASE");
  if ((static_cast<uint32_t>(flags) & ~kKnownAllocFlags) != 0) {
    QXRT_INTERNAL_ERROR(std::string("tnx_mem_alloc") + " flag is illegal.");
  }
  const uint64_t wanted = physical_address - base;
  if (wanted >= kNoIonAddress) return 0;
  const uint32_t ion =
      memory.tnx_internal_alloc_ion_address(size, qxdk::kTnxMemKindDevice, "", static_cast<uint32_t>(flags), wanted);
  if (ion == kNoIonAddress) return 0;
  if (ion != wanted) QXRT_INTERNAL_ERROR("");
  return reinterpret_cast<uintptr_t>(memory.host_base) + ion;
}

#endif  // QXDK_SIM_PROGRAM_BUILD

}  // extern "C"
