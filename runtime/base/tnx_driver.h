// The accelerator driver's device-memory functions as the runtime calls them. On the device they
// come from the driver library; on the host and in the compiler from the emulated driver (sim/).
#pragma once

#include <cstdint>

extern "C" {

/// Allocates `size` bytes of device memory; the device address, 0 on failure.
uint64_t tnx_mem_alloc(uint32_t size, int32_t flags);
/// Allocates `size` bytes of CPU-mapped device memory; its CPU address, 0 on failure.
uint64_t tnx_cpumem_alloc(uint32_t size, int32_t cacheable);
/// Frees device memory from tnx_mem_alloc.
void tnx_mem_free(uint64_t address);
/// Frees CPU-mapped memory from tnx_cpumem_alloc.
void tnx_cpumem_free(uint64_t address);
/// Copies `size` bytes; `direction` 0 when the destination is device memory, 1 when the source is.
int32_t tnx_memcpy(uint64_t destination, uint64_t source, uint32_t size, int32_t direction);

}  // extern "C"
