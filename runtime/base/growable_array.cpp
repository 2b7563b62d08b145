// The growable array's check, release, append and seal, its creation in host or device memory,
// reserving and appending in place.
#include "runtime/base/growable_array.h"

#include <cstring>

#include "runtime/base/device_memory.h"
#include "runtime/base/log.h"
#include "runtime/base/status.h"

namespace qxdk {
namespace {

void FreeStorage(const QxrtGrowableArray& array) {
  if (array.device_storage != 0) {
    qxrtInternalCachedFree(reinterpret_cast<uintptr_t>(array.data));
  } else {
    g_qxrt_memory_hook.free_hook(array.data);
  }
}

// Moves the live elements into new storage of `capacity` elements of the same kind of memory.
// False, with the array unchanged, when none can be had; byte counts are 32-bit and never wrap.
bool Regrow(QxrtGrowableArray& array, uint64_t capacity) {
  const uint64_t bytes = capacity * array.element_size;
  if (capacity > UINT32_MAX || bytes > UINT32_MAX) return false;
  void* storage = nullptr;
  if (array.device_storage != 0) {
    uint64_t address = 0;
    if (qxrt_tnx_cpumem_alloc_wrapper(&address, static_cast<uint32_t>(bytes), array.cacheable, array.pool_kind) !=
        qxrtSuccess) {
      return false;
    }
    storage = reinterpret_cast<void*>(static_cast<uintptr_t>(address));
  } else {
    storage = g_qxrt_memory_hook.malloc_hook(bytes);
    if (storage == nullptr) return false;
  }
  if (array.data != nullptr) {
    std::memcpy(storage, array.data, static_cast<size_t>(array.count) * array.element_size);
    FreeStorage(array);
  }
  array.data = storage;
  array.capacity = static_cast<uint32_t>(capacity);
  return true;
}

}  // namespace
}  // namespace qxdk

extern "C" {

using namespace qxdk;

int32_t qxrtInternalArrayCheck(const QxrtGrowableArray* array) {
  const bool consistent = array != nullptr && !(array->borrowed != 0 && array->sealed == 0) &&
                          array->count <= array->capacity && !(array->data != nullptr && array->element_size == 0) &&
                          !(array->data == nullptr && (array->count != 0 || array->capacity != 0));
  if (!consistent) {
    QXRT_REPORT_ERROR(qxrtErrorForDeveloper);
    return qxrtErrorForDeveloper;
  }
  return qxrtSuccess;
}

int32_t qxrtInternalArrayRelease(QxrtGrowableArray* array) {
  if (array == nullptr) {
    QXRT_REPORT_ERROR(qxrtErrorForDeveloper);
    return qxrtErrorForDeveloper;
  }
  if (array->data == nullptr) {
    if (array->count == 0 && array->capacity == 0) return qxrtSuccess;
    QXRT_REPORT_ERROR(qxrtErrorForDeveloper);
    return qxrtErrorForDeveloper;
  }
  if (array->borrowed == 0) FreeStorage(*array);
  array->data = nullptr;
  array->element_size = 0;
  array->count = 0;
  array->capacity = 0;
  return qxrtSuccess;
}

int32_t qxrtInternalArrayAppend(QxrtGrowableArray* array, const void* element) {
  const int32_t status = qxrtInternalArrayCheck(array);
  if (status != qxrtSuccess) return status;
  if (array->sealed != 0) {
    QXRT_REPORT_ERROR(qxrtErrorForDeveloper);
    return qxrtErrorForDeveloper;
  }
  if (array->count == array->capacity) {
    const uint64_t doubled = array->capacity == 0 ? 1 : static_cast<uint64_t>(array->capacity) * 2;
    if (!Regrow(*array, doubled) && !Regrow(*array, static_cast<uint64_t>(array->capacity) + 1)) {
      QXRT_REPORT_ERROR(qxrtErrorMemoryAllocationFail);
      return qxrtErrorMemoryAllocationFail;
    }
  }
  std::memcpy(static_cast<uint8_t*>(array->data) + static_cast<size_t>(array->count) * array->element_size, element,
              array->element_size);
  array->count += 1;
  return qxrtSuccess;
}

int32_t qxrtInternalSealDeviceArray(uint64_t* out, QxrtGrowableArray* array) {
  const int32_t status = qxrtInternalArrayCheck(array);
  if (status != qxrtSuccess) return status;
  if (array->device_storage == 0) {
    QXRT_REPORT_ERROR(qxrtErrorForDeveloper);
    return qxrtErrorForDeveloper;
  }
  array->borrowed = 1;
  array->sealed = 1;
  if (array->count != 0) {
    // The storage is cached device memory itself, so this copy onto itself does nothing.
    const int32_t copied = qxrtInternalCopyToDevice(reinterpret_cast<uintptr_t>(array->data), array->data,
                                                    array->count * array->element_size);
    if (copied != qxrtSuccess) return copied;
  }
  *out = reinterpret_cast<uintptr_t>(array->data);
  return qxrtSuccess;
}

int32_t qxrtInternalVectorInit(QxrtGrowableArray* array, uint32_t element_size, uint32_t capacity) {
  if (array == nullptr) {
    QXRT_REPORT_ERROR_TRACE(qxrtErrorForDeveloper);
    return qxrtErrorForDeveloper;
  }
  *array = QxrtGrowableArray{};
  array->element_size = element_size;
  if (capacity == 0) return qxrtSuccess;
  const uint64_t bytes = uint64_t{element_size} * capacity;
  void* storage = bytes > UINT32_MAX ? nullptr : g_qxrt_memory_hook.malloc_hook(bytes);
  if (storage == nullptr) {
    QXRT_REPORT_ERROR_TRACE(qxrtErrorMemoryAllocationFail);
    return qxrtErrorMemoryAllocationFail;
  }
  array->data = storage;
  array->capacity = capacity;
  return qxrtSuccess;
}

int32_t qxrtInternalVectorInitOnDevice(QxrtGrowableArray* array, uint32_t element_size, uint32_t capacity,
                                       int32_t cacheable) {
  if (array == nullptr || element_size == 0) {
    QXRT_REPORT_ERROR_TRACE(qxrtErrorForDeveloper);
    return qxrtErrorForDeveloper;
  }
  *array = QxrtGrowableArray{};
  array->element_size = element_size;
  array->cacheable = cacheable;
  array->pool_kind = 2;
  array->device_storage = 1;
  if (capacity == 0) return qxrtSuccess;
  const uint64_t bytes = uint64_t{element_size} * capacity;
  uint64_t address = 0;
  if (bytes > UINT32_MAX ||
      qxrt_tnx_cpumem_alloc_wrapper(&address, static_cast<uint32_t>(bytes), cacheable, 2) != qxrtSuccess ||
      address == 0) {
    QXRT_REPORT_ERROR_TRACE(qxrtErrorMemoryAllocationFail);
    return qxrtErrorMemoryAllocationFail;
  }
  array->data = reinterpret_cast<void*>(static_cast<uintptr_t>(address));
  array->capacity = capacity;
  return qxrtSuccess;
}

int32_t qxrtInternalVectorReserve(QxrtGrowableArray* array, uint32_t n) {
  const int32_t status = qxrtInternalArrayCheck(array);
  if (status != qxrtSuccess) return status;
  if (array->sealed != 0) {
    QXRT_REPORT_ERROR(qxrtErrorForDeveloper);
    return qxrtErrorForDeveloper;
  }
  if (n < array->count) array->count = n;
  if (array->capacity >= n) return qxrtSuccess;
  if (!Regrow(*array, n)) {
    QXRT_REPORT_ERROR(qxrtErrorMemoryAllocationFail);
    return qxrtErrorMemoryAllocationFail;
  }
  return qxrtSuccess;
}

int32_t qxrtInternalVectorAppendN(void** out, QxrtGrowableArray* array, uint32_t n) {
  const int32_t status = qxrtInternalArrayCheck(array);
  if (status != qxrtSuccess) return status;
  if (array->sealed != 0 || out == nullptr) {
    QXRT_REPORT_ERROR(qxrtErrorForDeveloper);
    return qxrtErrorForDeveloper;
  }
  const uint64_t needed = uint64_t{array->count} + n;
  if (needed > array->capacity) {
    const uint64_t doubled = uint64_t{array->capacity} * 2;
    const bool grown = doubled < needed ? Regrow(*array, needed) : (Regrow(*array, doubled) || Regrow(*array, needed));
    if (!grown) {
      QXRT_REPORT_ERROR(qxrtErrorMemoryAllocationFail);
      return qxrtErrorMemoryAllocationFail;
    }
  }
  if (array->count >= array->capacity) {
    QXRT_REPORT_ERROR(qxrtErrorForDeveloper);
    return qxrtErrorForDeveloper;
  }
  *out = static_cast<uint8_t*>(array->data) + static_cast<size_t>(array->count) * array->element_size;
  array->count += n;
  return qxrtSuccess;
}

int32_t qxrtInternalVectorAppendOne(void** out, QxrtGrowableArray* array) {
  const int32_t status = qxrtInternalArrayCheck(array);
  if (status != qxrtSuccess) return status;
  if (array->sealed != 0 || out == nullptr) {
    QXRT_REPORT_ERROR(qxrtErrorForDeveloper);
    return qxrtErrorForDeveloper;
  }
  if (array->count == array->capacity) {
    const uint64_t doubled = array->capacity == 0 ? 1 : static_cast<uint64_t>(array->capacity) * 2;
    if (!Regrow(*array, doubled) && !Regrow(*array, static_cast<uint64_t>(array->capacity) + 1)) {
      QXRT_REPORT_ERROR(qxrtErrorMemoryAllocationFail);
      return qxrtErrorMemoryAllocationFail;
    }
  }
  if (array->count >= array->capacity) {
    QXRT_REPORT_ERROR(qxrtErrorForDeveloper);
    return qxrtErrorForDeveloper;
  }
  *out = static_cast<uint8_t*>(array->data) + static_cast<size_t>(array->count) * array->element_size;
  array->count += 1;
  return qxrtSuccess;
}

}  // extern "C"
