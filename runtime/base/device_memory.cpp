// Device allocation with its retry through the pools, freeing, copies, CPU views and page
// protection.
#include "runtime/base/device_memory.h"

#include <sys/mman.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "runtime/base/global_config.h"
#include "runtime/base/log.h"
#include "runtime/base/memory_pool.h"
#include "runtime/base/status.h"

namespace qxdk {
namespace {

// The switch is read afresh on each call, so allocation and freeing each follow its value at that
// moment.
bool PoolSwitchOn() { return g_qxrt_global_config.use_memory_pool != 0; }

// One try of an allocation: straight from the driver with the switch off or pool 0, else from
// pool 1 or 2; a pool number above 2 yields nothing.
uint64_t TryDeviceAlloc(uint32_t size, int32_t flag, uint32_t pool) {
  if (!PoolSwitchOn() || pool == 0) return qxrtInternalTimedMemAlloc(size, flag);
  if (pool <= 2) return qxrtInternalTnxMemAllocFromPool(pool, size, flag);
  return 0;
}

// Same choice of source as TryDeviceAlloc, but for cached CPU memory.
uint64_t TryCachedAlloc(uint32_t size, int32_t flag, uint32_t pool) {
  if (!PoolSwitchOn() || pool == 0) return qxrtInternalTimedCpuMemAlloc(size, flag);
  if (pool <= 2) return qxrtInternalTnxCpuMemAllocFromPool(pool, size, flag);
  return 0;
}

// Both lists are emptied whichever pool the failed request named.
void EmptyBothFreeLists() {
  qxrtInternalDeepCleanMemoryPoolFreeList(2);
  qxrtInternalDeepCleanMemoryPoolFreeList(1);
}

// With the switch on, the pools are asked first, by address alone and then by address and kind. A
// block neither of them takes, such as one allocated with pool 0, goes back to the driver. Address
// 0 is ignored.
void FreeBlock(uint64_t address, uint32_t kind) {
  if (address == 0) return;
  const auto free_directly = [&] {
    if (kind == kQxrtMemoryKindDevice) {
      qxrtInternalTimedMemFree(address);
    } else {
      qxrtInternalTimedCpuMemFree(address);
    }
  };
  // With the switch off the pools are not consulted at all.
  if (!PoolSwitchOn()) {
    free_directly();
    return;
  }
  if (qxrtInternalMemFreeFromPoolStrict(address)) return;
  if (qxrtInternalMemFreeFromPoolRelax(address, kind)) return;
  free_directly();
}

int32_t CopyThroughHook(uint64_t destination, uint64_t source, uint32_t size, int32_t direction) {
  // The CPU view is the device memory itself: nothing to copy.
  if (destination == source) return qxrtSuccess;
  // The hook reports failure by any nonzero value, which is turned into the one runtime status
  // here.
  if (g_qxrt_global_config.memcpy_hook(destination, source, size, direction) != 0) {
    QXRT_REPORT_ERROR(qxrtErrorTNXCPUMemcpyFail);
    return qxrtErrorTNXCPUMemcpyFail;
  }
  return qxrtSuccess;
}

}  // namespace

// The range is shrunk inward to whole pages, so bytes that share a page with neighbouring data
// keep their protection. With 4096-byte pages, address 0x1100 and length 0x3000, start is 0x2000,
// 0xF00 bytes are skipped and 0x2100 remain, so two pages (0x2000 bytes) are changed.
int32_t CpuMemoryProtect(void* address, uint64_t length, int protection) {
  const uint64_t page = static_cast<uint64_t>(g_qxrt_page_size);
  const uint64_t begin = reinterpret_cast<uintptr_t>(address);
  const uint64_t start = (begin + page - 1) / page * page;
  // The range ends before the first page boundary. Without this test the unsigned subtraction
  // below would wrap to a huge length.
  if (start - begin > length) return qxrtSuccess;
  const uint64_t whole = (length - (start - begin)) / page * page;
  // A range holding no whole page counts as success, though no protection changed.
  if (whole == 0) return qxrtSuccess;
  void* first = reinterpret_cast<void*>(static_cast<uintptr_t>(start));
  if (mprotect(first, whole, protection) != 0) {
    // errno is saved at once, because the logging calls below may overwrite it.
    const int error_number = errno;
    FILE* stream = GetStderrDetail();
    qxrtInternalWriteLogLine(1, stream, __LINE__, __func__, QXRT_SOURCE_TAG,
                             "mprotect() fails, addr=%p, size=%lu, flag=%d, page_size=%d, errno=%d(%s)\n", first,
                             static_cast<unsigned long>(whole), protection, static_cast<int>(page), error_number,
                             std::strerror(error_number));
    std::fflush(stream);
    return qxrtErrorInvalidAddress;
  }
  return qxrtSuccess;
}

}  // namespace qxdk

extern "C" {

using namespace qxdk;

// `out` is written only on success, so callers must go by the status. With the switch on, a failed
// request gets exactly one more try after both free lists are emptied; this covers pool 0 too,
// whose tries go to the driver.
int32_t qxrtInternalDeviceMalloc(uint64_t* out, uint32_t size, int32_t flag, uint32_t pool) {
  uint64_t address = TryDeviceAlloc(size, flag, pool);
  if (address == 0) {
    // With the switch off no pool takes part, so the failure is final at once.
    if (!PoolSwitchOn()) {
      QXRT_REPORT_ERROR_TRACE(qxrtErrorTNXMemAllocFail);
      return qxrtErrorTNXMemAllocFail;
    }
    qxrtLogAtLevel(1, 1, GetStdoutDetail(), __LINE__, __func__, QXRT_SOURCE_TAG,
                   "tnx mem alloc from pool FAILED, try to deep free mem pool.");
    EmptyBothFreeLists();
    address = TryDeviceAlloc(size, flag, pool);
    if (address == 0) {
      QXRT_REPORT_ERROR_TRACE(qxrtErrorTNXMemAllocFail);
      return qxrtErrorTNXMemAllocFail;
    }
  }
  *out = address;
  return qxrtSuccess;
}

// Follows the same steps as qxrtInternalDeviceMalloc, except that a failed retry also sets `out`
// to 0.
int32_t qxrt_tnx_cpumem_alloc_wrapper(uint64_t* out, uint32_t size, int32_t flag, uint32_t pool) {
  uint64_t address = TryCachedAlloc(size, flag, pool);
  if (address == 0) {
    if (!PoolSwitchOn()) {
      QXRT_REPORT_ERROR_TRACE(qxrtErrorTNXCPUMemAllocFail);
      return qxrtErrorTNXCPUMemAllocFail;
    }
    qxrtLogAtLevel(1, 1, GetStdoutDetail(), __LINE__, __func__, QXRT_SOURCE_TAG,
                   "tnx cpumem alloc from pool FAILED, try to deep free mem pool.");
    EmptyBothFreeLists();
    address = TryCachedAlloc(size, flag, pool);
    if (address == 0) {
      *out = 0;
      QXRT_REPORT_ERROR_TRACE(qxrtErrorTNXCPUMemAllocFail);
      return qxrtErrorTNXCPUMemAllocFail;
    }
  }
  *out = address;
  return qxrtSuccess;
}

// The kind passed on matters for the second pool look-up and for the choice of driver call.
void qxrtInternalDeviceFree(uint64_t address) { FreeBlock(address, kQxrtMemoryKindDevice); }

void qxrtInternalCachedFree(uint64_t address) { FreeBlock(address, kQxrtMemoryKindCached); }

// Direction 0 means host to device; qxrtInternalCopyFromDevice passes 1 for the way back.
int32_t qxrtInternalCopyToDevice(uint64_t destination, const void* source, uint32_t size) {
  return CopyThroughHook(destination, reinterpret_cast<uintptr_t>(source), size, 0);
}

int32_t qxrtInternalCopyFromDevice(void* destination, uint64_t source, uint32_t size) {
  return CopyThroughHook(reinterpret_cast<uintptr_t>(destination), source, size, 1);
}

// No mapping is created: the device address itself is returned as the CPU pointer, and the unnamed
// parameters are ignored. A copy between a block and this view therefore has equal addresses,
// which CopyThroughHook skips.
int32_t qxrtInternalMapTnxMemoryToCpu(void** out, uint64_t, uint64_t, int32_t, uint64_t device) {
  if (device == 0) {
    *out = nullptr;
    QXRT_REPORT_ERROR(qxrtErrorForDeveloper);
    return qxrtErrorForDeveloper;
  }
  *out = reinterpret_cast<void*>(static_cast<uintptr_t>(device));
  return qxrtSuccess;
}

}  // extern "C"
