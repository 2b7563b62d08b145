// The driver of the runtime's device test programs: the five device-memory functions over the
// process's own memory, standing in for the driver library that device programs link. Device
// memory here is CPU memory, so a device address is the CPU address of the same bytes.
#include <cstdlib>
#include <cstring>

#include "runtime/base/tnx_driver.h"

namespace {
// Device blocks start on the 64-byte boundary that the accelerator's transfers expect.
constexpr size_t kDeviceAlignment = 64;

uint64_t AlignedBlock(uint32_t size) {
  void* block = nullptr;
  if (posix_memalign(&block, kDeviceAlignment, size == 0 ? 1 : size) != 0) return 0;
  std::memset(block, 0, size);
  return reinterpret_cast<uintptr_t>(block);
}

void* Pointer(uint64_t address) { return reinterpret_cast<void*>(static_cast<uintptr_t>(address)); }
}  // namespace

extern "C" {

uint64_t tnx_mem_alloc(uint32_t size, int32_t) { return AlignedBlock(size); }
uint64_t tnx_cpumem_alloc(uint32_t size, int32_t) { return AlignedBlock(size); }
void tnx_mem_free(uint64_t address) { std::free(Pointer(address)); }
void tnx_cpumem_free(uint64_t address) { std::free(Pointer(address)); }

int32_t tnx_memcpy(uint64_t destination, uint64_t source, uint32_t size, int32_t) {
  if (size != 0 && (destination == 0 || source == 0)) return -1;
  std::memmove(Pointer(destination), Pointer(source), size);
  return 0;
}

}  // extern "C"
