// Device memory as the runtime's other parts ask for it: allocation with its retry through the
// memory pools, freeing, copies between CPU views and device memory, the CPU view of a device
// range, and the page protection of CPU memory.
#pragma once

#include <cstdint>

extern "C" {

/// `size` bytes of device memory with `flag` into `*out`: straight from the driver with the pool
/// switch off or pool 0, else from pool 1 or 2. When that fails with the switch on (a pool number
/// above 2 always fails), the free lists of both pools are emptied and the same is tried once
/// more. Status 0, or 46 with the three-line error trace; `*out` is written only on success.
int32_t qxrtInternalDeviceMalloc(uint64_t* out, uint32_t size, int32_t flag, uint32_t pool);

/// The cached twin of qxrtInternalDeviceMalloc: a CPU-visible address of cached device memory,
/// status 47 in place of 46. After a failed retry `*out` is set to 0.
int32_t qxrt_tnx_cpumem_alloc_wrapper(uint64_t* out, uint32_t size, int32_t flag, uint32_t pool);

/// Frees a device block: with the pool switch on it goes to the free list of the pool that handed
/// it out, otherwise (or when no pool knows it) back to the driver. Address 0 does nothing.
void qxrtInternalDeviceFree(uint64_t address);
/// The same for a cached block.
void qxrtInternalCachedFree(uint64_t address);

/// Copies `size` bytes of the CPU view `source` to device memory through the memory-copy hook;
/// nothing when both are the same memory. Status 0, or 45 with the error trace.
int32_t qxrtInternalCopyToDevice(uint64_t destination, const void* source, uint32_t size);
/// Copies `size` bytes of device memory into the CPU view `destination` (direction 1).
int32_t qxrtInternalCopyFromDevice(void* destination, uint64_t source, uint32_t size);

/// The CPU view of a device range: the device address itself, since the device memory that the
/// hooks hand out is CPU-addressable. Size, offset and access (1 read, 2 write) say what the caller
/// touches and do not change the result. A null device address gives status 57, a null view and
/// the one-line error trace.
int32_t qxrtInternalMapTnxMemoryToCpu(void** out, uint64_t size, uint64_t offset, int32_t access, uint64_t device);

}  // extern "C"

namespace qxdk {

/// Applies mprotect `protection` to the whole pages inside [address, address + length); nothing
/// (status 0) when they are none. A refused mprotect is reported and gives status 40.
int32_t CpuMemoryProtect(void* address, uint64_t length, int protection);

}  // namespace qxdk
