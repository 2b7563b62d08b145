// A helper program of the runtime tests: prints what the "V3S" SRAM setting of this process
// (QXDK_V313_SRAM_CFG, read once) makes of the context-switch words, the hardware parameters and
// the march facts.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "runtime/base/global_config.h"
#include "runtime/base/march_facts.h"
#include "runtime/base/preset_programs.h"

namespace {
uint64_t HostAlloc(uint32_t size, int32_t) { return reinterpret_cast<uintptr_t>(std::calloc(1, size)); }
void HostFree(uint64_t address) { std::free(reinterpret_cast<void*>(static_cast<uintptr_t>(address))); }
}  // namespace

int main() {
  const uint32_t v3s = 'V' | '3' << 8 | 'S' << 16;
  qxdk::g_qxrt_global_config.device_alloc = HostAlloc;
  qxdk::g_qxrt_global_config.device_free = HostFree;
  if (qxdk::qxrtInternalInitContextSwitchInsts(v3s) != 0) return 1;
  qxdk::QxrtContextSwitchPrograms programs;
  if (!qxdk::qxrtInternalGetContextSwitchPrograms(&programs)) return 1;
  const uint32_t count = programs.first_count + programs.second_count;
  uint64_t words[32];
  std::memcpy(words, reinterpret_cast<const void*>(static_cast<uintptr_t>(programs.first_address)), 8 * count);
  for (uint32_t i = 0; i < count; ++i) std::printf("word %016llx\n", static_cast<unsigned long long>(words[i]));
  const qxdk::QxrtV31HardwareParams* params = qxdk::qxrtInternalGetV31HardwareParams(v3s);
  for (uint32_t word : params->words) std::printf("param %u\n", word);
  const qxdk::RuntimeMarchFacts facts = qxdk::QueryRuntimeMarchFacts(v3s);
  std::printf("geometry %ux%u\n", facts.slice_height, facts.slice_num);
  qxdk::qxrtInternalFreePresetPrograms();
  return 0;
}
