// The segment code cache: lookup from the last hit, recording, and emptying by packed model or
// entirely.
#include "runtime/model/code_cache.h"

#include <pthread.h>

#include "runtime/base/device_memory.h"
#include "runtime/base/global_config.h"
#include "runtime/base/growable_array.h"
#include "runtime/base/log.h"
#include "runtime/base/status.h"
#include "runtime/model/qxm_load.h"

namespace qxdk {
namespace {

// Keeps generated instruction blocks in one growable array that the whole process shares, with a
// running byte total and the index of the last hit. Recording appends an entry, and lookup scans
// for one whose model, segment and size keys match. Entries leave either by packed-model slot or
// all together, and device memory is freed just for those marked as owning their block. One mutex
// guards the array, the total and the hit index, so the helpers that touch them expect the caller
// to hold it.
pthread_mutex_t g_cache_mutex = PTHREAD_MUTEX_INITIALIZER;
bool g_cache_initialised = false;
QxrtGrowableArray g_cache{};
uint32_t g_cache_total = 0;
int64_t g_last_hit = -1;

// Under the mutex: the cache exists.
int32_t EnsureCache() {
  if (g_cache_initialised) return qxrtSuccess;
  const int32_t status = qxrtInternalVectorInit(&g_cache, sizeof(QxrtCodeCacheEntry), 64);
  if (status != qxrtSuccess) return status;
  // Set only after the array exists, so a failed initialisation is tried again on the next call.
  g_cache_initialised = true;
  g_last_hit = -1;
  return qxrtSuccess;
}

QxrtCodeCacheEntry* Entries() { return static_cast<QxrtCodeCacheEntry*>(g_cache.data); }

}  // namespace

int32_t qxrtInternalLookupCodeCache(uint64_t* code, uint32_t* code_size, uint8_t* tag, uint64_t key_model,
                                    uint64_t key_segment, uint32_t key_size) {
  pthread_mutex_lock(&g_cache_mutex);
  *code = 0;
  if (EnsureCache() == qxrtSuccess && g_cache.count != 0) {
    const uint32_t count = g_cache.count;
    // The hit index is used only while it lies inside the array; otherwise the scan starts at 0.
    // With 5 entries and a last hit of 3, the order is 3, 4, 0, 1, 2.
    const uint32_t start = g_last_hit >= 0 && g_last_hit < count ? static_cast<uint32_t>(g_last_hit) : 0;
    for (uint32_t k = 0; k < count; ++k) {
      const uint32_t i = (start + k) % count;
      const QxrtCodeCacheEntry& e = Entries()[i];
      if (e.key_size == key_size && e.key_model == key_model && e.key_segment == key_segment) {
        g_last_hit = i;
        *code = e.code;
        *code_size = e.code_size;
        *tag = e.tag;
        break;
      }
    }
  }
  pthread_mutex_unlock(&g_cache_mutex);
  return qxrtSuccess;
}

int32_t qxrtInternalRecordCodeCache(const QxrtCodeCacheEntry& entry, uint32_t limit) {
  pthread_mutex_lock(&g_cache_mutex);
  int32_t status = EnsureCache();
  // The sum is formed in 64 bits because a 32-bit one could wrap and pass the limit: 4294967000 +
  // 500 would become 204. Uncounted entries skip this check.
  if (status == qxrtSuccess && entry.counted != 0 && uint64_t{g_cache_total} + entry.code_size > limit) {
    status = qxrtErrorMemoryAllocationFail;
  }
  if (status == qxrtSuccess) status = qxrtInternalArrayAppend(&g_cache, &entry);
  // The total grows only after the append has succeeded, so a refused entry leaves it unchanged.
  if (status == qxrtSuccess && entry.counted != 0) {
    g_cache_total += entry.code_size;
    qxrtLogAtLevel(1, 1, GetStdoutDetail(), __LINE__, "qxrtInternalRecordCodeCache", QXRT_SOURCE_TAG,
                   "code cache size increased to %u\n", g_cache_total);
  }
  pthread_mutex_unlock(&g_cache_mutex);
  if (status != qxrtSuccess) QXRT_REPORT_ERROR(status);
  return status;
}

uint32_t qxrtInternalCodeCacheTotal() {
  pthread_mutex_lock(&g_cache_mutex);
  const uint32_t total = g_cache_total;
  pthread_mutex_unlock(&g_cache_mutex);
  return total;
}

void qxrtInternalCleanCodeCacheByQxmId(uint32_t slot) {
  pthread_mutex_lock(&g_cache_mutex);
  if (EnsureCache() == qxrtSuccess) {
    uint32_t kept = 0;
    for (uint32_t i = 0; i < g_cache.count; ++i) {
      const QxrtCodeCacheEntry e = Entries()[i];
      // The cast keeps the low half of the key, so every model of the slot matches: key
      // 0x200000003 (model 2, slot 3) is removed for slot 3.
      if (static_cast<uint32_t>(e.key_model) != slot) {
        // Survivors move down in place; `kept` never exceeds `i`, so no unread entry is
        // overwritten.
        Entries()[kept++] = e;
        continue;
      }
      if (e.owns_code != 0) qxrtInternalDeviceFree(e.code);
      if (e.counted != 0) {
        g_cache_total -= e.code_size;
        qxrtLogAtLevel(1, 1, GetStdoutDetail(), __LINE__, "qxrtInternalCleanCodeCacheByQxmId", QXRT_SOURCE_TAG,
                       "code cache size DEcreased to %u\n", g_cache_total);
      }
    }
    g_cache.count = kept;
    // Compaction shifts indices, so the old hit position no longer names the same entry.
    g_last_hit = -1;
  }
  pthread_mutex_unlock(&g_cache_mutex);
}

void qxrtInternalDeepFreeCodeCache() {
  pthread_mutex_lock(&g_cache_mutex);
  // Tests the flag directly instead of creating a cache merely to release it.
  if (g_cache_initialised) {
    for (uint32_t i = 0; i < g_cache.count; ++i) {
      if (Entries()[i].owns_code != 0) qxrtInternalDeviceFree(Entries()[i].code);
    }
    qxrtInternalArrayRelease(&g_cache);
    g_cache = QxrtGrowableArray{};
    g_cache_initialised = false;
    g_cache_total = 0;
    g_last_hit = -1;
  }
  pthread_mutex_unlock(&g_cache_mutex);
}

void qxrtInternalCodeCacheAdd(uint32_t slot, uint64_t buffer, uint32_t size, bool owned) {
  QxrtCodeCacheEntry entry{};
  entry.key_model = CodeCacheModelKey(slot, 0);
  entry.code = buffer;
  entry.code_size = size;
  entry.owns_code = owned ? 1 : 0;
  entry.counted = entry.owns_code;
  qxrtInternalRecordCodeCache(entry, UINT32_MAX);
}

void qxrtInternalCodeCacheState(uint32_t* entries, uint64_t* total) {
  pthread_mutex_lock(&g_cache_mutex);
  *entries = g_cache_initialised ? g_cache.count : 0;
  *total = g_cache_total;
  pthread_mutex_unlock(&g_cache_mutex);
}

}  // namespace qxdk
