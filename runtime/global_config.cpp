// The runtime's process-wide records and the start-up steps that make them ready before main.
#include "runtime/global_config.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "runtime/log.h"
#include "runtime/tnx_driver.h"

namespace qxdk {

// Holds the process-wide settings, memory hooks, pools and heap records, and fills them in from a
// constructor function before main. A null function pointer means that no choice was made: the
// start-up steps put the driver's or the C library's function there and keep one that is already
// set. An environment variable can also turn on a time threshold for the driver's memory calls.
qxrt_global_config_t g_qxrt_global_config = {kQxrtMarchUnknown, nullptr, nullptr, nullptr, nullptr, nullptr, 1, 64};
qxrt_memory_hook_t g_qxrt_memory_hook = {};
uint64_t g_qxrt_tnx_mem_time_threshold_us = 0;
// Start-up code with a priority runs before ordinary dynamic initialisers, so these globals must
// stay constant-initialised; otherwise their own initialisers would run later and wipe what
// start-up stored.
QxrtMemoryPoolRecord g_qxrt_memory_pools[2];
QxrtHeapRecordList g_qxrt_heap_records;

void InitGlobalConfigMemoryApiFromNullptr() {
  qxrt_global_config_t& config = g_qxrt_global_config;
  if (config.device_alloc == nullptr) config.device_alloc = tnx_mem_alloc;
  if (config.cached_alloc == nullptr) config.cached_alloc = tnx_cpumem_alloc;
  if (config.device_free == nullptr) config.device_free = tnx_mem_free;
  if (config.cached_free == nullptr) config.cached_free = tnx_cpumem_free;
  if (config.memcpy_hook == nullptr) config.memcpy_hook = tnx_memcpy;

  const char* text = std::getenv(kTimeUsTnxMemVariable);
  if (text == nullptr) return;
  errno = 0;
  // Base 0 accepts decimal, 0x and octal forms: "0x10" is 16 and "010" is 8. An out-of-range value
  // shows only through errno, hence the reset above.
  const long long value = std::strtoll(text, nullptr, 0);
  if (errno != 0 || value < 0) {
    FILE* stream = GetStderrDetail();
    qxrtInternalWriteLogLine(1, stream, __LINE__, __func__, QXRT_SOURCE_TAG, "Invalid value to %s\n",
                             kTimeUsTnxMemVariable);
    std::fflush(stream);
    return;
  }
  qxrtLogAtLevel(1, 1, GetStdoutDetail(), __LINE__, __func__, QXRT_SOURCE_TAG,
                 "Will hook tnx_mem_alloc/tnxcpu_mem_alloc/tnx_mem_free/tnxcpu_mem_free() for timing. Will warn "
                 "if any of them takes more than %lu us\n",
                 static_cast<unsigned long>(value));
  g_qxrt_tnx_mem_time_threshold_us = static_cast<uint64_t>(value);
}

namespace {

void InitMemoryPoolRecords() {
  for (QxrtMemoryPoolRecord& pool : g_qxrt_memory_pools) {
    // Initialising a mutex a second time is undefined, so a pool that is ready is passed over.
    if (pool.initialised) continue;
    pool.initialised = 1;
    pool.in_use_top = -1;
    pool.free_top = -1;
    pthread_mutex_init(&pool.mutex, nullptr);
  }
}

void InitHeapRecordList() {
  pthread_rwlock_init(&g_qxrt_heap_records.lock, nullptr);
  // The reset must come first, since it would clear the element size set next.
  g_qxrt_heap_records.records = QxrtGrowableArray{};
  g_qxrt_heap_records.records.element_size = kQxrtHeapRecordSize;
}

void CheckSystemPageSize() {
  if (sysconf(_SC_PAGESIZE) == -1) {
    std::fprintf(stderr, "Fail to get system page size: %s", std::strerror(errno));
    std::fflush(stderr);
    std::abort();
  }
}

void InitHostMemoryHooks() {
  qxrt_memory_hook_t& hook = g_qxrt_memory_hook;
  // Each slot is filled on its own, so whoever replaces malloc_hook must replace free_hook and
  // realloc_hook to match.
  if (hook.malloc_hook == nullptr) hook.malloc_hook = std::malloc;
  if (hook.free_hook == nullptr) hook.free_hook = std::free;
  if (hook.calloc_hook == nullptr) hook.calloc_hook = std::calloc;
  if (hook.realloc_hook == nullptr) hook.realloc_hook = std::realloc;
}

// Runs before the stream redirection's own start-up step (priority 110), so that a bad timing
// threshold is reported on the standard error stream, and before any thread exists.
__attribute__((constructor(105))) void RuntimeStartupDefaults() {
  InitGlobalConfigMemoryApiFromNullptr();
  InitMemoryPoolRecords();
  InitHeapRecordList();
  CheckSystemPageSize();
  qxrtInternalRedirectStdStreams();
  InitHostMemoryHooks();
}

}  // namespace
}  // namespace qxdk
