// Operations of the runtime's growable array (QxrtGrowableArray): the consistency check, release,
// appending one element, and sealing an array whose storage is cached device memory.
#pragma once

#include <cstdint>

#include "runtime/global_config.h"

extern "C" {

/// 0 when `array` is consistent, else 57 with the error trace: a null array, borrowed storage that
/// is not sealed, a count above the capacity, storage with element size 0, or no storage with a
/// non-zero count or capacity.
int32_t qxrtInternalArrayCheck(const qxdk::QxrtGrowableArray* array);

/// Frees the storage unless it is borrowed (cached device storage goes back through the pools,
/// host storage through the host free hook) and clears the data pointer, element size, count and
/// capacity. 57 for a null array, or one without storage but with a count or capacity.
int32_t qxrtInternalArrayRelease(qxdk::QxrtGrowableArray* array);

/// Copies one element of the array's element size to its end. A full array first grows to twice
/// its capacity (1 when it has none), or when that cannot be had by one element; new storage comes
/// from the same kind of memory, and the live elements are copied into it. 57 for an inconsistent
/// or sealed array, 7 when no storage can be had (nothing is appended).
int32_t qxrtInternalArrayAppend(qxdk::QxrtGrowableArray* array, const void* element);

/// Hands a device-storage array to the device: marks it sealed and borrowed (its storage now
/// belongs to whoever takes the address) and stores the storage address in `*out` (0 for an empty
/// array). The check's status for an inconsistent array, 57 for host storage, 45 from the copy.
int32_t qxrtInternalSealDeviceArray(uint64_t* out, qxdk::QxrtGrowableArray* array);

}  // extern "C"
