// The runtime's process-wide configuration: device-memory hooks, host-memory hooks, the timing
// threshold of the device-memory functions, the memory-pool records and the heap record list,
// with the start-up step that gives them their defaults.
#pragma once

#include <pthread.h>

#include <cstddef>
#include <cstdint>

extern "C" {

typedef uint64_t (*qxrt_device_alloc_t)(uint32_t size, int32_t flag);
typedef void (*qxrt_device_free_t)(uint64_t address);
typedef int32_t (*qxrt_device_memcpy_t)(uint64_t destination, uint64_t source, uint32_t size, int32_t direction);

/// The runtime's configuration record. A null hook is unset.
struct qxrt_global_config_t {
  uint32_t march;                    ///< three characters packed little-endian; "???" until known
  qxrt_device_alloc_t device_alloc;  ///< default tnx_mem_alloc
  qxrt_device_alloc_t cached_alloc;  ///< default tnx_cpumem_alloc
  qxrt_device_free_t device_free;    ///< default tnx_mem_free
  qxrt_device_free_t cached_free;    ///< default tnx_cpumem_free
  qxrt_device_memcpy_t memcpy_hook;  ///< default tnx_memcpy
  uint8_t use_memory_pool;           ///< 1: freed device memory is kept in the pools
  uint32_t pool_age_limit;           ///< clean-up sweeps a free pool block may survive
};

/// The runtime's host-memory functions. A null entry is unset.
struct qxrt_memory_hook_t {
  void* (*malloc_hook)(size_t size);
  void (*free_hook)(void* block);
  void* (*calloc_hook)(size_t count, size_t size);
  void* (*realloc_hook)(void* block, size_t size);
  uint64_t reserved[8];
};

}  // extern "C"

namespace qxdk {

// These records have no member initialisers on purpose: their process-wide instances must be
// zero-initialised at load time, not constructed after the start-up step has filled them.

/// One of the runtime's two device-memory pools (the lists themselves belong to the pools).
struct QxrtMemoryPoolRecord {
  uint8_t initialised;
  int32_t in_use_top;  ///< -1: empty
  int32_t free_top;    ///< -1: empty
  pthread_mutex_t mutex;
};

/// A growable array whose first word is its element size.
struct QxrtGrowableArray {
  uint32_t element_size;
  uint32_t count;
  uint32_t capacity;
  void* data;
  uint8_t flags[2];
};

/// The record list of run-time heaps: 32-byte heap records under a read-write lock.
struct QxrtHeapRecordList {
  pthread_rwlock_t lock;
  QxrtGrowableArray records;
};

inline constexpr uint32_t kQxrtMarchUnknown = 0x3F3F3F;  // "???"
inline constexpr uint32_t kQxrtHeapRecordSize = 32;
inline constexpr const char* kTimeUsTnxMemVariable = "QXRT_TIME_US_TNX_MEM";

/// The process-wide records. They are ready before main: the start-up step of this module runs
/// during static initialisation, before the runtime's stream redirection.
extern qxrt_global_config_t g_qxrt_global_config;
extern qxrt_memory_hook_t g_qxrt_memory_hook;
/// Microseconds above which a device-memory call is reported; 0: the calls are not timed.
extern uint64_t g_qxrt_tnx_mem_time_threshold_us;
extern QxrtMemoryPoolRecord g_qxrt_memory_pools[2];
extern QxrtHeapRecordList g_qxrt_heap_records;

/// Gives every unset device-memory hook the driver's function of its role and reads the timing
/// threshold from QXRT_TIME_US_TNX_MEM (an invalid value is reported and leaves it unchanged).
void InitGlobalConfigMemoryApiFromNullptr();

}  // namespace qxdk
