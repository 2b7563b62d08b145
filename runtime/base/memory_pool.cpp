// The timed driver calls, the usage tracker and the two memory pools.
#include "runtime/base/memory_pool.h"

#include <time.h>

#include <cstdio>

#include "runtime/base/internal_report.h"
#include "runtime/base/log.h"

namespace qxdk {

QxrtMemoryUsageTracker g_qxrt_memory_usage = {{}, 0, 0, 0, 0, 0, 0, PTHREAD_MUTEX_INITIALIZER};

QxrtMemoryPoolRecord* qxrtInternalMemoryPool(uint32_t pool) {
  if (pool == 1 || pool == 2) return &g_qxrt_memory_pools[pool - 1];
  return nullptr;
}

namespace {

constexpr uint64_t kUsageAlignment = 4096;

uint64_t AlignedSize(uint64_t size) { return (size + kUsageAlignment - 1) / kUsageAlignment * kUsageAlignment; }

// A line that is printed whatever the log level, on the runtime's error stream.
#define QXRT_POOL_ERROR(function, ...)                                                             \
  do {                                                                                             \
    FILE* qxrt_stream_ = GetStderrDetail();                                                        \
    qxrtInternalWriteLogLine(1, qxrt_stream_, __LINE__, (function), QXRT_SOURCE_TAG, __VA_ARGS__); \
    std::fflush(qxrt_stream_);                                                                     \
  } while (0)

// Times one driver call when the threshold is set; a call at or below the threshold is quiet.
class DriverCallTimer {
 public:
  DriverCallTimer() : threshold_us_(g_qxrt_tnx_mem_time_threshold_us) {
    if (threshold_us_ != 0) clock_gettime(CLOCK_MONOTONIC, &start_);
  }
  /// The call's duration in microseconds when it exceeded the threshold, else a negative value.
  double ExceededMicroseconds() const {
    if (threshold_us_ == 0) return -1;
    timespec end{};
    clock_gettime(CLOCK_MONOTONIC, &end);
    const double us =
        static_cast<double>(end.tv_sec - start_.tv_sec) * 1e6 + static_cast<double>(end.tv_nsec - start_.tv_nsec) / 1e3;
    return us > static_cast<double>(threshold_us_) ? us : -1;
  }
  unsigned long threshold() const { return static_cast<unsigned long>(threshold_us_); }

 private:
  uint64_t threshold_us_;
  timespec start_{};
};

// The list that `list` names, with its top index; null when it is none of the four.
int32_t* TopOfList(QxrtPoolEntry* list, bool* is_in_use) {
  for (QxrtMemoryPoolRecord& pool : g_qxrt_memory_pools) {
    if (list == pool.in_use) {
      *is_in_use = true;
      return &pool.in_use_top;
    }
    if (list == pool.to_free) {
      *is_in_use = false;
      return &pool.free_top;
    }
  }
  return nullptr;
}

// Gives a pooled block back to the driver by its kind.
void FreeEntryByKind(const QxrtPoolEntry& entry, const char* function) {
  if (entry.kind == kQxrtMemoryKindDevice) {
    if (entry.address != 0) qxrtInternalTimedMemFree(entry.address);
  } else if (entry.kind == kQxrtMemoryKindCached) {
    if (entry.address != 0) qxrtInternalTimedCpuMemFree(entry.address);
  } else {
    QXRT_POOL_ERROR(function, "unexpected memory type to free!\n");
  }
}

uint64_t TimedAllocOfKind(uint32_t kind, uint32_t size, int32_t flag) {
  return kind == kQxrtMemoryKindDevice ? qxrtInternalTimedMemAlloc(size, flag)
                                       : qxrtInternalTimedCpuMemAlloc(size, flag);
}

void TimedFreeOfKind(uint32_t kind, uint64_t address) {
  if (kind == kQxrtMemoryKindDevice) {
    qxrtInternalTimedMemFree(address);
  } else {
    qxrtInternalTimedCpuMemFree(address);
  }
}

bool LockPool(QxrtMemoryPoolRecord& pool, const char* function) {
  if (pthread_mutex_lock(&pool.mutex) == 0) return true;
  QXRT_POOL_ERROR(function, "pthread lock mem pool failed\n");
  return false;
}

bool UnlockPool(QxrtMemoryPoolRecord& pool, const char* function) {
  if (pthread_mutex_unlock(&pool.mutex) == 0) return true;
  QXRT_POOL_ERROR(function, "pthread unlock mem pool failed\n");
  return false;
}

// Pool 1 serves a request with a block of exactly its size, pool 2 with one of at least its size
// and below one and a half times it (computed in 64 bits, so that no request wraps).
bool BlockFits(uint32_t pool, uint32_t block_size, uint32_t request) {
  if (pool == 1) return block_size == request;
  return block_size >= request && block_size < static_cast<uint64_t>(request) * 3 / 2;
}

uint64_t AllocFromPool(uint32_t pool_number, uint32_t size, int32_t flag, uint32_t kind, const char* function) {
  QxrtMemoryPoolRecord* pool = qxrtInternalMemoryPool(pool_number);
  if (pool == nullptr) return 0;
  if (!LockPool(*pool, function)) return 0;
  uint64_t address = 0;
  int32_t found = -1;
  for (int32_t i = pool->free_top; i >= 0; --i) {
    const QxrtPoolEntry& entry = pool->to_free[i];
    if (entry.kind == kind && entry.flag == flag && BlockFits(pool_number, entry.size, size)) {
      found = i;
      break;
    }
  }
  if (found >= 0) {
    // Entered on the in-use list before it leaves the free list: with the in-use list full the
    // block stays pooled instead of being lost.
    const uint64_t block = pool->to_free[found].address;
    if (qxrtInternalAddToPoolList(pool->in_use, size, flag, block, kind) != nullptr) {
      qxrtInternalDeleteFromPoolList(pool->to_free, found);
      address = block;
    }
  } else {
    const uint64_t block = TimedAllocOfKind(kind, size, flag);
    if (block != 0) {
      if (qxrtInternalAddToPoolList(pool->in_use, size, flag, block, kind) != nullptr) {
        address = block;
      } else {
        // No pool could track it, so it goes back now rather than leak.
        TimedFreeOfKind(kind, block);
      }
    }
  }
  if (!UnlockPool(*pool, function)) return 0;
  return address;
}

// Moves the block at `address` from the pool's in-use list to its free list; true when the pool
// held it. A pool that cannot be locked holds nothing.
bool MoveToFreeList(QxrtMemoryPoolRecord& pool, uint64_t address, const char* function) {
  if (!LockPool(pool, function)) return false;
  bool moved = false;
  for (int32_t i = pool.in_use_top; i >= 0; --i) {
    if (pool.in_use[i].address != address) continue;
    const QxrtPoolEntry entry = pool.in_use[i];
    qxrtInternalDeleteFromPoolList(pool.in_use, i);
    qxrtInternalAddToPoolList(pool.to_free, entry.size, entry.flag, entry.address, entry.kind);
    moved = true;
    break;
  }
  // Once moved, the block belongs to the free list even when the unlock fails.
  UnlockPool(pool, function);
  return moved;
}

}  // namespace
}  // namespace qxdk

extern "C" {

using namespace qxdk;

uint64_t qxrtInternalTimedMemAlloc(uint32_t size, int32_t flag) {
  const DriverCallTimer timer;
  const uint64_t address = g_qxrt_global_config.device_alloc(size, flag);
  const double us = timer.ExceededMicroseconds();
  if (us >= 0) {
    std::printf("The time of tnx_mem_alloc() is above the threshold %lu us: time=%.3fus, size=%d, flag=%d, addr=%lu\n",
                timer.threshold(), us, static_cast<int>(size), static_cast<int>(flag),
                static_cast<unsigned long>(address));
  }
  alloc_tnx_mem_usage(address, size);
  return address;
}

uint64_t qxrtInternalTimedCpuMemAlloc(uint32_t size, int32_t flag) {
  const DriverCallTimer timer;
  const uint64_t address = g_qxrt_global_config.cached_alloc(size, flag);
  const double us = timer.ExceededMicroseconds();
  if (us >= 0) {
    std::printf(
        "The time of tnx_cpumem_alloc() is above the threshold %lu us: time=%.3fus, size=%d, flag=%d, addr=%lu\n",
        timer.threshold(), us, static_cast<int>(size), static_cast<int>(flag), static_cast<unsigned long>(address));
  }
  alloc_tnx_mem_usage(address, size);
  return address;
}

void qxrtInternalTimedMemFree(uint64_t address) {
  const DriverCallTimer timer;
  g_qxrt_global_config.device_free(address);
  const double us = timer.ExceededMicroseconds();
  if (us >= 0) {
    std::printf("The time of tnx_mem_free() is above the threshold %lu us: time=%.3fus, addr=%lu\n", timer.threshold(),
                us, static_cast<unsigned long>(address));
  }
  if (address != 0) free_tnx_mem_usage(address);
}

void qxrtInternalTimedCpuMemFree(uint64_t address) {
  const DriverCallTimer timer;
  g_qxrt_global_config.cached_free(address);
  const double us = timer.ExceededMicroseconds();
  if (us >= 0) {
    std::printf("The time of tnx_cpumem_free() is above the threshold %lu us: time=%.3fus, addr=%lu\n",
                timer.threshold(), us, static_cast<unsigned long>(address));
  }
  if (address != 0) free_tnx_mem_usage(address);
}

void alloc_tnx_mem_usage(uint64_t address, uint32_t size) {
  QxrtMemoryUsageTracker& usage = g_qxrt_memory_usage;
  pthread_mutex_lock(&usage.mutex);
  if (address == 0 || size == 0) {
    QXRT_POOL_ERROR(__func__,
                    "qxrt memory allocation fails, this memory allocation: %d, current total usage: %lu, max total "
                    "usage: %lu\n",
                    static_cast<int>(size), static_cast<unsigned long>(usage.total),
                    static_cast<unsigned long>(usage.max_total));
    pthread_mutex_unlock(&usage.mutex);
    return;
  }
  QxrtMemoryUsageRecord* record = nullptr;
  for (QxrtMemoryUsageRecord& r : usage.records) {
    if (r.address == 0) {
      record = &r;
      break;
    }
  }
  if (record == nullptr) {
    QXRT_POOL_ERROR(__func__, "Memory usage tracker number overflows\n");
    pthread_mutex_unlock(&usage.mutex);
    return;
  }
  const uint64_t aligned = AlignedSize(size);
  usage.count += 1;
  usage.total += size;
  usage.aligned_total += aligned;
  FILE* out = GetStdoutDetail();
  bool new_high = false;
  if (usage.total > usage.max_total) {
    usage.max_total = usage.total;
    new_high = true;
    qxrtLogAtLevel(1, 0, out, __LINE__, __func__, QXRT_SOURCE_TAG,
                   "QXRT TNX memory usage reaches new high: %lu. this allocation: %lu\n",
                   static_cast<unsigned long>(usage.total), static_cast<unsigned long>(size));
  }
  if (usage.aligned_total > usage.max_aligned_total) {
    usage.max_aligned_total = usage.aligned_total;
    new_high = true;
    qxrtLogAtLevel(1, 0, out, __LINE__, __func__, QXRT_SOURCE_TAG,
                   "QXRT TNX memory aligned usage reaches new high: %lu. this allocation: %lu\n",
                   static_cast<unsigned long>(usage.aligned_total), static_cast<unsigned long>(aligned));
  }
  if (usage.count > usage.max_count) {
    usage.max_count = usage.count;
    new_high = true;
    qxrtLogAtLevel(1, 0, out, __LINE__, __func__, QXRT_SOURCE_TAG, "QXRT TNX memory num reaches new high: %lu\n",
                   static_cast<unsigned long>(usage.count));
  }
  record->address = address;
  record->size = size;
  if (new_high) {
    qxrtLogAtLevel(2, 0, out, __LINE__, __func__, QXRT_SOURCE_TAG, "Current allocations:\n");
    for (const QxrtMemoryUsageRecord& r : usage.records) {
      if (r.address == 0) continue;
      qxrtLogAtLevel(2, 0, out, __LINE__, __func__, QXRT_SOURCE_TAG, "memory usage: addr=%lu, size=%lu\n",
                     static_cast<unsigned long>(r.address), static_cast<unsigned long>(r.size));
    }
    std::fflush(out);
  }
  pthread_mutex_unlock(&usage.mutex);
}

void free_tnx_mem_usage(uint64_t address) {
  QxrtMemoryUsageTracker& usage = g_qxrt_memory_usage;
  pthread_mutex_lock(&usage.mutex);
  QxrtMemoryUsageRecord* record = nullptr;
  for (QxrtMemoryUsageRecord& r : usage.records) {
    if (r.address == address) {
      record = &r;
      break;
    }
  }
  if (address == 0 || record == nullptr) {
    QXRT_POOL_ERROR(__func__, "To be freed tnx address %p not found in record. Bad address!?\n",
                    reinterpret_cast<void*>(static_cast<uintptr_t>(address)));
    pthread_mutex_unlock(&usage.mutex);
    return;
  }
  if (record->size > usage.total) {
    QXRT_POOL_ERROR(__func__,
                    "Memory to be free ptr=%lu, size=%lu is greater than current total tnx mem usage: %lu, BUG?\n",
                    static_cast<unsigned long>(address), static_cast<unsigned long>(record->size),
                    static_cast<unsigned long>(usage.total));
  }
  // The totals stop at zero: after a reported inconsistency they must not wrap to huge values.
  const uint64_t aligned = AlignedSize(record->size);
  usage.aligned_total = usage.aligned_total > aligned ? usage.aligned_total - aligned : 0;
  usage.total = usage.total > record->size ? usage.total - record->size : 0;
  if (usage.count == 0) {
    QXRT_POOL_ERROR(__func__, "Free tnx memory when current tnx mem num is 0, BUG?\n");
  } else {
    usage.count -= 1;
  }
  *record = QxrtMemoryUsageRecord{};
  pthread_mutex_unlock(&usage.mutex);
}

QxrtPoolEntry* qxrtInternalAddToPoolList(QxrtPoolEntry* list, uint32_t size, int32_t flag, uint64_t address,
                                         uint32_t kind) {
  bool is_in_use = false;
  int32_t* top = TopOfList(list, &is_in_use);
  if (top == nullptr) {
    QXRT_POOL_ERROR(__func__, "List pointer is not either in-use nor to-free from cpu or tnx\n");
    return nullptr;
  }
  if (*top < kQxrtPoolListEntries - 1) {
    *top += 1;
  } else if (is_in_use) {
    QXRT_POOL_ERROR(__func__, "List in-use full\n");
    return nullptr;
  } else {
    // A full free list makes room by giving its top block back to the driver.
    FreeEntryByKind(list[*top], __func__);
  }
  list[*top] = QxrtPoolEntry{address, kind, size, flag, 0};
  return &list[*top];
}

uint64_t qxrtInternalDeleteFromPoolList(QxrtPoolEntry* list, int32_t index) {
  bool is_in_use = false;
  int32_t* top = TopOfList(list, &is_in_use);
  if (top == nullptr) {
    QXRT_POOL_ERROR(__func__, "List pointer is not either in-use nor to-free from cpu or tnx\n");
    return 0;
  }
  if (*top < 0) {
    QXRT_POOL_ERROR(__func__, "Trying to delete from empty list\n");
    return 0;
  }
  QXRT_CHECK(index >= 0 && index <= *top,
             "pool list index " + std::to_string(index) + " is beyond the last index " + std::to_string(*top));
  const uint64_t address = list[index].address;
  list[index] = list[*top];
  list[*top] = QxrtPoolEntry{};
  *top -= 1;
  return address;
}

uint64_t qxrtInternalTnxMemAllocFromPool(uint32_t pool, uint32_t size, int32_t flag) {
  return AllocFromPool(pool, size, flag, kQxrtMemoryKindDevice, __func__);
}

uint64_t qxrtInternalTnxCpuMemAllocFromPool(uint32_t pool, uint32_t size, int32_t flag) {
  return AllocFromPool(pool, size, flag, kQxrtMemoryKindCached, __func__);
}

bool qxrtInternalMemFreeFromPoolStrict(uint64_t address) {
  return MoveToFreeList(g_qxrt_memory_pools[0], address, __func__);
}

bool qxrtInternalMemFreeFromPoolRelax(uint64_t address, uint32_t) {
  // Entries of either kind match the address; the kind only says how a miss will be freed.
  return MoveToFreeList(g_qxrt_memory_pools[1], address, __func__);
}

void qxrtInternalMemListClean(uint32_t pool_number) {
  QxrtMemoryPoolRecord* pool = qxrtInternalMemoryPool(pool_number);
  if (pool == nullptr) return;
  if (!LockPool(*pool, __func__)) return;
  const uint32_t age_limit = g_qxrt_global_config.pool_age_limit;
  int32_t expired[kQxrtPoolListEntries];
  int32_t expired_count = 0;
  for (int32_t i = 0; i <= pool->free_top; ++i) {
    pool->to_free[i].age += 1;
    if (pool->to_free[i].age > age_limit) expired[expired_count++] = i;
  }
  // From the highest index down: a removal moves the top entry into the freed place, which keeps
  // every lower collected index pointing at its own entry.
  for (int32_t k = expired_count - 1; k >= 0; --k) {
    FreeEntryByKind(pool->to_free[expired[k]], __func__);
    qxrtInternalDeleteFromPoolList(pool->to_free, expired[k]);
  }
  UnlockPool(*pool, __func__);
}

void qxrtInternalDeepCleanMemoryPoolFreeList(uint32_t pool_number) {
  QxrtMemoryPoolRecord* pool = qxrtInternalMemoryPool(pool_number);
  if (pool == nullptr) return;
  if (!LockPool(*pool, __func__)) return;
  for (int32_t i = 0; i <= pool->free_top; ++i) {
    FreeEntryByKind(pool->to_free[i], __func__);
    pool->to_free[i] = QxrtPoolEntry{};
  }
  pool->free_top = -1;
  UnlockPool(*pool, __func__);
}

}  // extern "C"
