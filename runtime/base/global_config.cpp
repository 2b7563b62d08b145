// The runtime's process-wide records, the start-up steps that make them ready before main, and
// the setters of the configuration and the host-memory hooks.
#include "runtime/base/global_config.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "runtime/base/log.h"
#include "runtime/base/status.h"
#include "runtime/base/tnx_driver.h"

namespace qxdk {

qxrt_global_config_t g_qxrt_global_config = {kQxrtMarchUnknown, nullptr, nullptr, nullptr, nullptr, nullptr, 1, 64};
qxrt_memory_hook_t g_qxrt_memory_hook = {};
uint64_t g_qxrt_tnx_mem_time_threshold_us = 0;
bool g_qxrt_configured_once = false;
bool g_qxrt_heap_cacheable = false;
bool g_qxrt_memory_protect = true;
uint32_t g_qxrt_code_cache_size = 0;
long g_qxrt_page_size = 0;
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
    if (pool.initialised) continue;
    pool.initialised = 1;
    pool.in_use_top = -1;
    pool.free_top = -1;
    pthread_mutex_init(&pool.mutex, nullptr);
  }
}

void InitHeapRecordList() {
  pthread_rwlock_init(&g_qxrt_heap_records.lock, nullptr);
  g_qxrt_heap_records.records = QxrtGrowableArray{};
  g_qxrt_heap_records.records.element_size = kQxrtHeapRecordSize;
}

void CheckSystemPageSize() {
  g_qxrt_page_size = sysconf(_SC_PAGESIZE);
  if (g_qxrt_page_size == -1) {
    std::fprintf(stderr, "Fail to get system page size: %s", std::strerror(errno));
    std::fflush(stderr);
    std::abort();
  }
}

void InitHostMemoryHooks() {
  qxrt_memory_hook_t& hook = g_qxrt_memory_hook;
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

// Guard the two setters; static, so they exist before any start-up step.
pthread_mutex_t g_config_mutex = PTHREAD_MUTEX_INITIALIZER;
pthread_mutex_t g_host_hook_mutex = PTHREAD_MUTEX_INITIALIZER;

// A failure to lock is reported and the call goes on without the lock.
bool qxrtInternalLockGlobalConfig() {
  if (pthread_mutex_lock(&g_config_mutex) == 0) return true;
  FILE* stream = GetStderrDetail();
  qxrtInternalWriteLogLine(1, stream, __LINE__, __func__, QXRT_SOURCE_TAG, "pthread lock global config failed!\n");
  std::fflush(stream);
  return false;
}

void qxrtInternalUnlockGlobalConfig(bool locked) {
  if (!locked) return;
  if (pthread_mutex_unlock(&g_config_mutex) == 0) return;
  FILE* stream = GetStderrDetail();
  qxrtInternalWriteLogLine(1, stream, __LINE__, __func__, QXRT_SOURCE_TAG, "unlock global config failed!\n");
  std::fflush(stream);
}

bool VariableEquals(const char* name, const char* text) {
  const char* value = std::getenv(name);
  return value != nullptr && std::strcmp(value, text) == 0;
}

// QXRT_CODE_CACHE_SIZE in KiB. A value that is no number, is negative or whose bytes do not fit
// in 32 bits is reported and leaves the size as it was, rather than wrapping to a smaller cache.
void ReadCodeCacheSize() {
  static constexpr const char* kVariable = "QXRT_CODE_CACHE_SIZE";
  const char* text = std::getenv(kVariable);
  if (text == nullptr) return;
  errno = 0;
  const long long kib = std::strtoll(text, nullptr, 10);
  if (errno != 0 || kib < 0 || kib > static_cast<long long>(UINT32_MAX / 1024)) {
    FILE* stream = GetStderrDetail();
    qxrtInternalWriteLogLine(1, stream, __LINE__, "qxrtSetGlobalConfig", QXRT_SOURCE_TAG, "Invalid value to %s\n",
                             kVariable);
    std::fflush(stream);
    return;
  }
  g_qxrt_code_cache_size = static_cast<uint32_t>(kib) * 1024u;
}

}  // namespace
}  // namespace qxdk

extern "C" int32_t qxrtSetGlobalConfig(const qxrt_global_config_t* config) {
  using namespace qxdk;
  if (config == nullptr) {
    QXRT_REPORT_ERROR(qxrtErrorMemoryOverflow);
    return qxrtErrorMemoryOverflow;
  }
  const bool locked = qxrtInternalLockGlobalConfig();
  qxrt_global_config_t& current = g_qxrt_global_config;
  if (g_qxrt_configured_once && config->use_memory_pool != current.use_memory_pool) {
    qxrtInternalUnlockGlobalConfig(locked);
    QXRT_REPORT_ERROR(qxrtErrorInvalidConfig);
    return qxrtErrorInvalidConfig;
  }
  // The march belongs to the loader; the caller's is never taken.
  current.device_alloc = config->device_alloc;
  current.cached_alloc = config->cached_alloc;
  current.device_free = config->device_free;
  current.cached_free = config->cached_free;
  current.memcpy_hook = config->memcpy_hook;
  current.use_memory_pool = config->use_memory_pool;
  current.pool_age_limit = config->pool_age_limit;
  InitGlobalConfigMemoryApiFromNullptr();
  g_qxrt_heap_cacheable = VariableEquals("QXRT_HEAP_CACHEABLE", "true");
  g_qxrt_memory_protect = !VariableEquals("QXRT_MEMORY_PROTECT", "false");
  ReadCodeCacheSize();
  g_qxrt_configured_once = true;
  qxrtInternalUnlockGlobalConfig(locked);
  return qxrtSuccess;
}

extern "C" int32_t qxrtSetGlobalMemoryHook(const qxrt_memory_hook_t* hook) {
  using namespace qxdk;
  if (hook == nullptr) {
    QXRT_REPORT_ERROR_TRACE(qxrtErrorMemoryOverflow);
    return qxrtErrorMemoryOverflow;
  }
  pthread_mutex_lock(&g_host_hook_mutex);
  g_qxrt_memory_hook = *hook;
  InitHostMemoryHooks();
  pthread_mutex_unlock(&g_host_hook_mutex);
  return qxrtSuccess;
}
