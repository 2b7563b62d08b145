// The runtime's process-wide configuration: device-memory hooks, host-memory hooks, the timing
// threshold of the device-memory functions, the settings read from the environment, the
// memory-pool records and the heap record list, with the start-up step that gives them their
// defaults and the two setters of the configuration and the host-memory hooks.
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
  uint64_t reserved[8];  ///< kept with the record, not used
};

/// Takes the five device-memory functions (a null one becomes the driver's), the pool switch and
/// the age limit from `config`, never its march, then reads QXRT_TIME_US_TNX_MEM,
/// QXRT_HEAP_CACHEABLE, QXRT_MEMORY_PROTECT and QXRT_CODE_CACHE_SIZE. The pool switch is chosen
/// once per process: a later call that changes it gives status 44 and applies nothing. A null
/// record gives status 8. Returns 0 otherwise.
int32_t qxrtSetGlobalConfig(const qxrt_global_config_t* config);

/// Takes all twelve words of `hook`; each null function becomes the platform's (malloc, free,
/// calloc, realloc). A null record gives status 8 with the three-line error trace. Returns 0.
int32_t qxrtSetGlobalMemoryHook(const qxrt_memory_hook_t* hook);

}  // extern "C"

namespace qxdk {

// These records have no member initialisers on purpose: their process-wide instances must be
// zero-initialised at load time, not constructed after the start-up step has filled them.

/// Memory kinds of the pools and the usage tracker.
inline constexpr uint32_t kQxrtMemoryKindDevice = 1;  ///< device alloc and device free; a device address
inline constexpr uint32_t kQxrtMemoryKindCached = 2;  ///< cached alloc and cached free; a CPU address
/// Entries of each list of a memory pool.
inline constexpr int32_t kQxrtPoolListEntries = 4096;

/// One block of a memory pool.
struct QxrtPoolEntry {
  uint64_t address;
  uint32_t kind;  ///< kQxrtMemoryKindDevice or kQxrtMemoryKindCached
  uint32_t size;  ///< the size asked for when the block was handed out
  int32_t flag;   ///< the allocation flag, handed to the driver unchanged
  uint32_t age;   ///< clean-up sweeps survived on the free list
};

/// One of the runtime's two device-memory pools: number 1 reuses blocks of exactly the size
/// asked for, number 2 blocks of at least that size and below one and a half times it. Both lists
/// are stacks whose entries fill the indexes 0 to their top without gaps.
struct QxrtMemoryPoolRecord {
  uint8_t initialised;
  QxrtPoolEntry in_use[kQxrtPoolListEntries];   ///< blocks handed out
  int32_t in_use_top;                           ///< index of the last entry; -1: empty
  QxrtPoolEntry to_free[kQxrtPoolListEntries];  ///< blocks given back, kept for reuse
  int32_t free_top;                             ///< index of the last entry; -1: empty
  pthread_mutex_t mutex;                        ///< guards both lists
};

/// A growable array whose first word is its element size. Its storage lives in host memory (the
/// host-memory hooks) or, with `device_storage`, in cached device memory from the memory pools.
struct QxrtGrowableArray {
  uint32_t element_size;
  uint32_t count;
  uint32_t capacity;
  void* data;              ///< null while there is no storage
  int32_t cacheable;       ///< allocation flag of device storage
  uint32_t pool_kind;      ///< pool of device storage (0: none, 1 or 2)
  uint8_t device_storage;  ///< the storage is cached device memory
  uint8_t sealed;          ///< handed to the device: no element may be added
  uint8_t borrowed;        ///< the storage belongs to someone else and is never freed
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
/// during static initialisation, before the runtime's stream redirection. Readers take no lock:
/// applications configure the runtime before they load models.
extern qxrt_global_config_t g_qxrt_global_config;
extern qxrt_memory_hook_t g_qxrt_memory_hook;
/// Microseconds above which a device-memory call is reported; 0: the calls are not timed.
extern uint64_t g_qxrt_tnx_mem_time_threshold_us;
/// Set by the first successful qxrtSetGlobalConfig; the pool switch is fixed from then on.
extern bool g_qxrt_configured_once;
/// QXRT_HEAP_CACHEABLE is "true": the loader allocates its heaps with the cacheable flag.
extern bool g_qxrt_heap_cacheable;
/// Cleared by QXRT_MEMORY_PROTECT "false": regions of loaded packed models stay writable.
extern bool g_qxrt_memory_protect;
/// Bytes of the run instances' code cache (QXRT_CODE_CACHE_SIZE KiB); 0: no cache.
extern uint32_t g_qxrt_code_cache_size;
/// The system page size, read once at start-up.
extern long g_qxrt_page_size;
/// Pool 1 is g_qxrt_memory_pools[0], pool 2 g_qxrt_memory_pools[1].
extern QxrtMemoryPoolRecord g_qxrt_memory_pools[2];
extern QxrtHeapRecordList g_qxrt_heap_records;

/// Gives every unset device-memory hook the driver's function of its role and reads the timing
/// threshold from QXRT_TIME_US_TNX_MEM (an invalid value is reported and leaves it unchanged).
void InitGlobalConfigMemoryApiFromNullptr();

}  // namespace qxdk
