// Operations of the runtime's growable array (QxrtGrowableArray): the consistency check, release,
// appending one element, and sealing an array whose storage is cached device memory; creating it
// in host or device memory, reserving room and appending elements to be written in place (a code
// buffer is such an array of 8-byte instruction words in cached device memory).
#pragma once

#include <cstdint>

#include "runtime/base/global_config.h"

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

/// Makes `array` a host-memory array of `element_size`-byte elements with room for `capacity`
/// (no storage for 0). A failed allocation leaves it empty (element size kept) and gives 7 with
/// the three-line trace.
int32_t qxrtInternalVectorInit(qxdk::QxrtGrowableArray* array, uint32_t element_size, uint32_t capacity);

/// The same in cached device memory from pool 2 with `cacheable` as the allocation flag. Element
/// size 0 gives 57; a failed allocation leaves no storage (the other fields as on success) and
/// gives 7; both with the three-line trace.
int32_t qxrtInternalVectorInitOnDevice(qxdk::QxrtGrowableArray* array, uint32_t element_size, uint32_t capacity,
                                       int32_t cacheable);

/// Room for `n` elements: a count above `n` is cut to it; a smaller capacity moves the live
/// elements into new storage of `n` elements of the same kind of memory (7 when none can be had,
/// the array unchanged). 57 for an inconsistent or sealed array.
int32_t qxrtInternalVectorReserve(qxdk::QxrtGrowableArray* array, uint32_t n);

/// Adds `n` elements that the caller writes and stores the address of the first in `*out`. A full
/// array grows to twice its capacity, or to exactly what is needed when that is more or cannot be
/// had. 57 for an inconsistent or sealed array, or when no room results (so 0 elements on a full
/// array); the status of the failed growth otherwise.
int32_t qxrtInternalVectorAppendN(void** out, qxdk::QxrtGrowableArray* array, uint32_t n);

/// Adds one element that the caller writes through `*out` (growing as qxrtInternalArrayAppend).
/// 57 for an inconsistent or sealed array or when no room results.
int32_t qxrtInternalVectorAppendOne(void** out, qxdk::QxrtGrowableArray* array);

}  // extern "C"

namespace qxdk {
/// The growable array under the name the run instances' code uses for it.
using qxrt_vector_t = QxrtGrowableArray;
}  // namespace qxdk
