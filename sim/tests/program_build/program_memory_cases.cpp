// The memory cases of the simulator program's build (guard mode, the init pattern, allocation at a
// physical address), one per run: the case named by the first argument prints what it saw.
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "sim/emulated_driver.h"
#include "sim/emulated_memory.h"

namespace {

uint64_t Base() { return reinterpret_cast<uintptr_t>(qxdk::ProcessTnxMemory().host_base); }

// A 1-byte block between two guard zones: ion 4096, 12288 bytes of usage; a guard byte does not
// convert to a physical address.
int GuardMode() {
  qxrtSimMemoryInit(65536);
  tnx_internal_enable_asan();
  const uint64_t a = tnx_mem_alloc(1, 0);
  std::printf("first=%" PRIu64 " usage=%" PRIu64, a - Base(), tnx_get_cur_memory_usage());
  const uint64_t b = tnx_mem_alloc(1, 0);
  std::printf(" second=%" PRIu64 " usage=%" PRIu64 " phys=%" PRIu64 "\n", b - Base(), tnx_get_cur_memory_usage(),
              tnx_mem_phyaddr(a));
  tnx_mem_free(a);
  std::printf("after free usage=%" PRIu64 "\n", tnx_get_cur_memory_usage());
  tnx_internal_disable_asan();
  const uint64_t c = tnx_mem_alloc(1, 0);
  std::printf("unguarded=%" PRIu64 " usage=%" PRIu64 "\n", c - Base(), tnx_get_cur_memory_usage());
  std::fflush(stdout);
  tnx_mem_phyaddr(b + 4096);
  return 0;
}

int GuardModeDisabled() {
  setenv("QXDK_DISABLE_TNX_ASAN", "1", 1);
  qxrtSimMemoryInit(65536);
  tnx_internal_enable_asan();
  const uint64_t a = tnx_mem_alloc(1, 0);
  std::printf("first=%" PRIu64 " usage=%" PRIu64 "\n", a - Base(), tnx_get_cur_memory_usage());
  return 0;
}

// Fresh memory and every new block take the pattern, indexed by the host address.
int InitPattern() {
  qxrtSimMemoryInit(65536);
  const uint8_t pattern[] = {1, 2, 3, 4};
  tnx_internal_set_init_ddr_data(pattern, 4);
  auto* a = reinterpret_cast<uint8_t*>(tnx_mem_alloc(8, 0));
  std::printf("block=%u %u %u %u %u rounding=%u\n", a[0], a[1], a[2], a[5], a[7], a[4095]);
  std::memset(a, 9, 8);
  tnx_mem_free(a == nullptr ? 0 : reinterpret_cast<uintptr_t>(a));
  auto* b = reinterpret_cast<uint8_t*>(tnx_mem_alloc(8, 0));
  std::printf("again=%u %u used=%u\n", b[0], b[6], qxdk::ProcessTnxMemory().init_pattern_used);
  return 0;
}

// A block at physical 0x80000000 overflows once the DDR base is 0x80000000 as well.
int PhysicalOverflow() {
  qxrtSimMemoryInit(0x80002000u);
  const uint64_t a = tnx_internal_mem_alloc_at_physical_address(4096, 0x80000000u, 0);
  std::printf("ion=%" PRIx64 " phys=%" PRIx64 "\n", a - Base(), tnx_mem_phyaddr(a + 16));
  const uint64_t clash = tnx_internal_mem_alloc_at_physical_address(4096, 0x80000000u, 0);
  std::printf("clash=%" PRIu64 "\n", clash);
  std::fflush(stdout);
  setenv("QXDK_SIM_DDR_BASE", "80000000", 1);
  tnx_mem_phyaddr(a + 16);
  return 0;
}

int BelowDdrBase() {
  setenv("QXDK_SIM_DDR_BASE", "0x10000", 1);
  qxrtSimMemoryInit(65536);
  tnx_internal_mem_alloc_at_physical_address(4096, 0x8000, 0);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) return 64;
  const std::string name = argv[1];
  if (name == "guard_mode") return GuardMode();
  if (name == "guard_mode_disabled") return GuardModeDisabled();
  if (name == "init_pattern") return InitPattern();
  if (name == "physical_overflow") return PhysicalOverflow();
  if (name == "below_ddr_base") return BelowDdrBase();
  return 65;
}
