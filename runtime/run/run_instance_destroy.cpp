// Destroying a run instance (its records waited for, its blocks, input information, heap and
// packed-model references released, the pools aged) and the deep free of the runtime's memory.
#include <cstring>

#include "runtime/base/global_config.h"
#include "runtime/base/growable_array.h"
#include "runtime/base/log.h"
#include "runtime/base/memory_pool.h"
#include "runtime/base/preset_programs.h"
#include "runtime/base/status.h"
#include "runtime/model/code_cache.h"
#include "runtime/model/qxm_load.h"
#include "runtime/model/qxm_table.h"
#include "runtime/run/run_instance_loop.h"

namespace qxdk {

namespace {

#define DESTROY_LOG(...) qxrtLogAtLevel(4, 1, GetStdoutDetail(), __LINE__, __func__, QXRT_SOURCE_TAG, __VA_ARGS__)

void FreeListStorage(QxrtReleaseList* list) {
  if (list->capacity > kQxrtReleaseListInline) g_qxrt_memory_hook.free_hook(list->entries);
  list->entries = list->inline_entries;
  list->capacity = kQxrtReleaseListInline;
}

// Drops the run instance's heap and packed-model references, only those its start took.
int32_t ReduceReferences(uint32_t ri_id, QxrtRunInstance& ri) {
  const uint8_t* record = nullptr;
  if (qxrtInternalGetModelInfoFromHandle(&record, ri.model_handle) != qxrtSuccess) return qxrtSuccess;
  int32_t result = qxrtSuccess;
  if (ri.heap_index != -1) {
    HeapRecord heap{};
    if (ri.heap_index < 0 || !GetHeap(static_cast<uint32_t>(ri.heap_index), &heap)) {
      result = QXRT_TRACED(qxrtErrorForDeveloper);
    } else if (heap.ref_count != 0) {
      DESTROY_LOG("destroy ri[%u], clear heap...\n", ri_id);
      const int32_t status = qxrtInternalReduceHeapRefCnt(static_cast<uint32_t>(ri.heap_index));
      if (status != qxrtSuccess) result = status;
      qxrtInternalClearHeapById();
    }
  }
  if (ri.holds_qxm_reference != 0) {
    const uint32_t slot = HandleSlot(ri.model_handle);
    pthread_mutex_lock(&g_qxrt_qxm_table_mutex);
    QxmSlot* qxm = slot < kQxrtQxmSlotCount ? g_qxrt_qxm_slots[slot].load() : nullptr;
    if (qxm == nullptr) {
      qxrtLogAtLevel(4, 0, GetStdoutDetail(), __LINE__, __func__, QXRT_SOURCE_TAG, "Invalid qxm_id %u. Ignored\n",
                     slot);
    } else if (qxm->ref_count == 0) {
      qxrtLogAtLevel(4, 0, GetStdoutDetail(), __LINE__, __func__, QXRT_SOURCE_TAG, "qxm_id %u has 0 ref_cnt. Ignored\n",
                     slot);
    } else {
      --qxm->ref_count;
    }
    pthread_mutex_unlock(&g_qxrt_qxm_table_mutex);
  }
  return result;
}

}  // namespace
}  // namespace qxdk

using namespace qxdk;

extern "C" int32_t qxrtRiDestroy(uint32_t ri_id) {
  QxrtRunInstance* found = nullptr;
  int32_t status = qxrtInternalGetRiFromId(&found, ri_id);
  if (status != qxrtSuccess) return status;
  QxrtRunInstance& ri = *found;
  pthread_mutex_lock(&g_qxrt_ri_mutexes[ri_id]);
  if (ri.in_use == 0) {
    pthread_mutex_unlock(&g_qxrt_ri_mutexes[ri_id]);
    return QXRT_TRACED(qxrtErrorRiIsNotInUse);
  }
  status = qxrtInternalWaitFcUntilDone(&ri);
  if (status != qxrtSuccess) {
    pthread_mutex_unlock(&g_qxrt_ri_mutexes[ri_id]);
    return status;
  }
  int32_t result = qxrtSuccess;
  auto remember = [&result](int32_t s) {
    if (s != qxrtSuccess && result == qxrtSuccess) result = s;
  };
  ri.pending_funccalls = nullptr;
  ri.pending_funccall_num = 0;
  remember(qxrtInternalArrayRelease(&ri.dynamic_n));
  DESTROY_LOG("destroy ri[%u], release ptr to free at next segment...\n", ri_id);
  remember(qxrtInternalReleaseList(&ri.ptr_to_free_at_next_segment));
  FreeListStorage(&ri.ptr_to_free_at_next_segment);
  DESTROY_LOG("destroy ri[%u], release ptr to free at destroy (%u)....\n", ri_id, ri.ptr_to_free_at_destroy.count);
  remember(qxrtInternalReleaseList(&ri.ptr_to_free_at_destroy));
  FreeListStorage(&ri.ptr_to_free_at_destroy);
  if (ri.model_handle != kQxrtRiNoModel) {
    g_qxrt_memory_hook.free_hook(ri.input_info_storage);
    g_qxrt_memory_hook.free_hook(ri.input_infos);
    remember(ReduceReferences(ri_id, ri));
  }
  if (g_qxrt_global_config.use_memory_pool != 0) {
    DESTROY_LOG("destroy ri[%u], clean memory pool...\n", ri_id);
    qxrtInternalMemListClean(2);
    qxrtInternalMemListClean(1);
  }
  std::memset(static_cast<void*>(&ri), 0, sizeof ri);
  DESTROY_LOG("destroy ri[%u], exit\n", ri_id);
  pthread_mutex_unlock(&g_qxrt_ri_mutexes[ri_id]);
  return QXRT_TRACED(result);
}

extern "C" int32_t qxrtDeepFreeMemory() {
  for (uint32_t id = 0; id < kQxrtRiCount; ++id) {
    pthread_mutex_lock(&g_qxrt_ri_mutexes[id]);
    const bool in_use = g_qxrt_run_instances[id].in_use != 0;
    pthread_mutex_unlock(&g_qxrt_ri_mutexes[id]);
    if (in_use) return QXRT_TRACED(qxrtErrorRiIsInUse);
  }
  if (pthread_mutex_lock(&g_qxrt_qxm_table_mutex) != 0) {
    std::fprintf(GetStderrDetail(), "Lock qxm failed!\n");
    std::fflush(GetStderrDetail());
  }
  for (uint32_t i = 0; i <= g_qxrt_qxm_slot_high && i < kQxrtQxmSlotCount; ++i) {
    if (g_qxrt_qxm_slots[i].load() != nullptr) {
      pthread_mutex_unlock(&g_qxrt_qxm_table_mutex);
      return QXRT_TRACED(qxrtErrorQXMIdIsBusy);
    }
  }
  // The empty and context-switch programs, the done-marker, warm-up and test blocks, the code
  // cache and every heap without a reference; then the pools' free lists, where pooled ones went.
  qxrtInternalFreePresetPrograms();
  qxrtInternalFreeLoadBlocks();
  qxrtInternalDeepFreeCodeCache();
  if (g_qxrt_global_config.use_memory_pool != 0) {
    qxrtInternalDeepCleanMemoryPoolFreeList(2);
    qxrtInternalDeepCleanMemoryPoolFreeList(1);
  }
  pthread_mutex_unlock(&g_qxrt_qxm_table_mutex);
  return qxrtSuccess;
}
