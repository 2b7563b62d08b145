// The layer under every device-memory allocation and free of the runtime: the driver calls with
// their optional timing, the usage tracker of live driver blocks, and the two memory pools that
// keep freed blocks for reuse (pool 1 by exact size, pool 2 by near size).
#pragma once

#include <pthread.h>

#include <cstdint>

#include "runtime/base/global_config.h"

namespace qxdk {

inline constexpr uint32_t kQxrtMemoryUsageRecords = 4096;

/// One live driver block; address 0 marks a free record.
struct QxrtMemoryUsageRecord {
  uint64_t address;
  uint64_t size;
};

/// Every block the driver handed out and did not take back, with the totals and their highs.
/// Pooled reuse does not change it: it sees driver allocations and driver frees only.
struct QxrtMemoryUsageTracker {
  QxrtMemoryUsageRecord records[kQxrtMemoryUsageRecords];
  uint64_t total;          ///< bytes held
  uint64_t aligned_total;  ///< bytes held with each block rounded up to 4096
  uint64_t count;          ///< blocks held
  uint64_t max_total;
  uint64_t max_aligned_total;
  uint64_t max_count;
  pthread_mutex_t mutex;  ///< taken inside a pool's mutex, never the other way round
};

extern QxrtMemoryUsageTracker g_qxrt_memory_usage;

/// Pool number 1 or 2 to its record; null for any other number.
QxrtMemoryPoolRecord* qxrtInternalMemoryPool(uint32_t pool);

}  // namespace qxdk

extern "C" {

/// The configuration's device alloc, timed against the threshold when it is set ("The time of
/// tnx_mem_alloc() is above the threshold ..." on standard output), then recorded in the usage
/// tracker. The device address, or 0.
uint64_t qxrtInternalTimedMemAlloc(uint32_t size, int32_t flag);
/// The same with the cached alloc; the block's CPU address, or 0.
uint64_t qxrtInternalTimedCpuMemAlloc(uint32_t size, int32_t flag);
/// The configuration's device free, timed like the allocation; a non-zero address then leaves the
/// usage tracker.
void qxrtInternalTimedMemFree(uint64_t address);
/// The same with the cached free.
void qxrtInternalTimedCpuMemFree(uint64_t address);

/// Records a driver block. Address or size 0 (a failed allocation) prints the allocation-failure
/// line instead; a full table prints "Memory usage tracker number overflows". New highs of the
/// total, the page-rounded total and the count are logged at level 1, followed at level 2 by the
/// list of live blocks.
void alloc_tnx_mem_usage(uint64_t address, uint32_t size);
/// Forgets a driver block, reporting an unknown address and totals that would go below zero.
void free_tnx_mem_usage(uint64_t address);

/// Pushes (address, size, flag, kind) with age 0 on one of the four pool lists (`list` is the
/// entries of an in-use or a free list); the caller holds the pool's mutex. A full free list first
/// frees the block of its top entry and takes its place; a full in-use list refuses. The new
/// entry, or null.
qxdk::QxrtPoolEntry* qxrtInternalAddToPoolList(qxdk::QxrtPoolEntry* list, uint32_t size, int32_t flag, uint64_t address,
                                               uint32_t kind);
/// Removes entry `index` of one of the four pool lists by moving the top entry into its place;
/// the caller holds the pool's mutex. The removed block's address, or 0 for an empty list or a
/// pointer that is no pool list.
uint64_t qxrtInternalDeleteFromPoolList(qxdk::QxrtPoolEntry* list, int32_t index);

/// A device block of `size` bytes with `flag` from pool 1 or 2: a matching free block when there
/// is one, else a new driver block; either is entered on the pool's in-use list. 0 when none can
/// be had, and at once for any other pool number.
uint64_t qxrtInternalTnxMemAllocFromPool(uint32_t pool, uint32_t size, int32_t flag);
/// The same for cached blocks.
uint64_t qxrtInternalTnxCpuMemAllocFromPool(uint32_t pool, uint32_t size, int32_t flag);

/// Moves the block at `address` (of either kind) from pool 1's in-use list to its free list.
/// True when pool 1 held it.
bool qxrtInternalMemFreeFromPoolStrict(uint64_t address);
/// The same for pool 2.
bool qxrtInternalMemFreeFromPoolRelax(uint64_t address, uint32_t kind);

/// One clean-up sweep of a pool's free list: every entry ages by one, and entries older than the
/// configuration's age limit go back to the driver.
void qxrtInternalMemListClean(uint32_t pool);
/// Gives every block of a pool's free list back to the driver and empties the list.
void qxrtInternalDeepCleanMemoryPoolFreeList(uint32_t pool);

}  // extern "C"
