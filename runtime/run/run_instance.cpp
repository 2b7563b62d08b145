// The run-instance table with its slot mutexes, creating and looking up run instances, their
// release lists and dynamic-N values, and the current segment that the CPU-segment binding asks
// for.
#include "runtime/run/run_instance.h"

#include <atomic>
#include <cstring>

#include "runtime/base/byte_reads.h"
#include "runtime/base/current_march.h"
#include "runtime/base/growable_array.h"
#include "runtime/base/log.h"
#include "runtime/base/status.h"
#include "runtime/model/qxm_load.h"
#include "runtime/model/qxm_records.h"
#include "runtime/run/run_instance_services.h"

namespace qxdk {

// A run instance id is the index into this table and into the mutex array.
QxrtRunInstance g_qxrt_run_instances[kQxrtRiCount];
// Kept outside the run instances because qxrtInternalRiInit zeroes a whole instance while it holds
// that slot's mutex.
pthread_mutex_t g_qxrt_ri_mutexes[kQxrtRiCount];

namespace {

// The slot mutexes exist before any run instance can be made.
__attribute__((constructor(106))) void MakeRunInstanceMutexes() {
  // A constructor priority runs this ahead of the library's constructors that have a higher number
  // or none.
  for (pthread_mutex_t& mutex : g_qxrt_ri_mutexes) pthread_mutex_init(&mutex, nullptr);
}

// Serves both release lists; the pointer to member picks which one. The run instance must be in
// use, and the lookup reports its own error before any lock is taken.
int32_t Append(uint32_t ri_id, const QxrtReleaseEntry& entry, QxrtReleaseList QxrtRunInstance::*list_member) {
  QxrtRunInstance* ri = nullptr;
  const int32_t status = qxrtInternalGetRiFromId(&ri, ri_id);
  if (status != qxrtSuccess) return status;
  if (ri == nullptr) {
    QXRT_REPORT_ERROR(qxrtErrorMemoryOverflow);
    return qxrtErrorMemoryOverflow;
  }
  QxrtReleaseList& list = ri->*list_member;
  pthread_mutex_lock(&g_qxrt_ri_mutexes[ri_id]);
  int32_t result = qxrtSuccess;
  if (list.count >= list.capacity) {
    // Doubles in 64 bits so that the result can't wrap; a capacity beyond 32 bits is treated like
    // a failed allocation.
    const uint64_t capacity = uint64_t{list.capacity} * 2;
    auto* grown = static_cast<QxrtReleaseEntry*>(
        capacity > UINT32_MAX ? nullptr : g_qxrt_memory_hook.malloc_hook(capacity * sizeof(QxrtReleaseEntry)));
    if (grown == nullptr) {
      result = qxrtErrorMemoryAllocationFail;
    } else {
      // The entries are copied before the old block is freed. If the allocation failed, the list
      // keeps its old block and contents.
      std::memcpy(grown, list.entries, list.count * sizeof(QxrtReleaseEntry));
      // A capacity above the inline size is the only mark of a heap block. The inline entries are
      // part of the run instance and must never reach the free hook.
      if (list.capacity > kQxrtReleaseListInline) g_qxrt_memory_hook.free_hook(list.entries);
      list.entries = grown;
      list.capacity = static_cast<uint32_t>(capacity);
    }
  }
  if (result == qxrtSuccess) list.entries[list.count++] = entry;
  pthread_mutex_unlock(&g_qxrt_ri_mutexes[ri_id]);
  if (result != qxrtSuccess) QXRT_REPORT_ERROR(result);
  return result;
}

}  // namespace

// Finds the run instance whose array of pending function calls contains the address. ri_id is
// written just when one is found.
bool qxrtInternalFindModelRiOfRecord(const void* record, uint32_t* ri_id) {
  const auto address = reinterpret_cast<uintptr_t>(record);
  for (uint32_t id = 0; id < kQxrtRiCount; ++id) {
    QxrtRunInstance& ri = g_qxrt_run_instances[id];
    // Free slots and instances without a model are passed over before their array is looked at.
    if (__atomic_load_n(&ri.in_use, __ATOMIC_ACQUIRE) == 0 || ri.model_handle == kQxrtRiNoModel) continue;
    const auto first = reinterpret_cast<uintptr_t>(__atomic_load_n(&ri.pending_funccalls, __ATOMIC_ACQUIRE));
    const uint32_t count = __atomic_load_n(&ri.pending_funccall_num, __ATOMIC_ACQUIRE);
    // The test for address < first has to precede the subtraction, which would wrap otherwise. The
    // end is exclusive, and an address in the middle of a record matches too.
    if (first == 0 || address < first || address - first >= uint64_t{count} * sizeof(qxrt_funccall_t)) continue;
    *ri_id = id;
    return true;
  }
  return false;
}

// An id out of range leaves *ri untouched, but for a slot not in use *ri is already set when the
// error returns, so callers must go by the status.
int32_t qxrtInternalGetRiFromId(QxrtRunInstance** ri, uint32_t ri_id) {
  if (ri_id >= kQxrtRiCount) {
    QXRT_REPORT_ERROR(qxrtErrorIllegalRIID);
    return qxrtErrorIllegalRIID;
  }
  *ri = &g_qxrt_run_instances[ri_id];
  if (reinterpret_cast<std::atomic<uint32_t>*>(&g_qxrt_run_instances[ri_id].in_use)->load() == 0) {
    QXRT_REPORT_ERROR(qxrtErrorRiIsNotInUse);
    return qxrtErrorRiIsNotInUse;
  }
  return qxrtSuccess;
}

int32_t qxrtInternalAddRiResource(uint32_t ri_id, const QxrtReleaseEntry& entry) {
  return Append(ri_id, entry, &QxrtRunInstance::ptr_to_free_at_next_segment);
}

int32_t qxrtInternalAddRiResourceUntilDestroy(uint32_t ri_id, const QxrtReleaseEntry& entry) {
  return Append(ri_id, entry, &QxrtRunInstance::ptr_to_free_at_destroy);
}

// A result of -1 is a success and marks an entry that was never set. A stored value below -1 is
// reported as an error, though it has been written to *value by then.
int32_t qxrtInternalGetDynamicN(int32_t* value, const QxrtRunInstance* ri, int32_t index) {
  if (ri == nullptr || value == nullptr || index < 0 || static_cast<uint32_t>(index) >= ri->dynamic_n.count) {
    QXRT_REPORT_ERROR(qxrtErrorForDeveloper);
    return qxrtErrorForDeveloper;
  }
  *value = static_cast<const int32_t*>(ri->dynamic_n.data)[index];
  if (*value < -1) {
    QXRT_REPORT_ERROR(qxrtErrorForDeveloper);
    return qxrtErrorForDeveloper;
  }
  return qxrtSuccess;
}

int32_t qxrtInternalSetDynamicN(QxrtRunInstance* ri, int32_t index, int32_t value) {
  if (ri == nullptr || index < 0 || value < -1) {
    QXRT_REPORT_ERROR(qxrtErrorForDeveloper);
    return qxrtErrorForDeveloper;
  }
  const int32_t unset = -1;
  // Fills the gap with -1 up to and including index: with one entry and index 3, three are
  // appended. If an append fails, those already added stay and read as unset.
  while (ri->dynamic_n.count <= static_cast<uint32_t>(index)) {
    const int32_t status = qxrtInternalArrayAppend(&ri->dynamic_n, &unset);
    if (status != qxrtSuccess) return status;
  }
  static_cast<int32_t*>(ri->dynamic_n.data)[index] = value;
  return qxrtSuccess;
}

}  // namespace qxdk

using namespace qxdk;

extern "C" int32_t qxrtInternalRiInit(uint32_t ri_id, uint64_t model_handle) {
  if (ri_id >= kQxrtRiCount) {
    QXRT_REPORT_ERROR(qxrtErrorIllegalRIID);
    return qxrtErrorIllegalRIID;
  }
  QxrtRunInstance& ri = g_qxrt_run_instances[ri_id];
  auto* in_use = reinterpret_cast<std::atomic<uint32_t>*>(&ri.in_use);
  // A quick refusal without the lock. It decides nothing when two threads race for a free slot;
  // the second test under the mutex does.
  if (in_use->load() != 0) return qxrtErrorRiIsInUse;
  pthread_mutex_lock(&g_qxrt_ri_mutexes[ri_id]);
  if (in_use->load() != 0) {
    qxrtInternalWriteLogLine(1, GetStderrDetail(), __LINE__, "qxrtInternalRiInit", QXRT_SOURCE_TAG,
                             "RI %u is still alive, cannot create new RI of the same id", ri_id);
    std::fflush(GetStderrDetail());
    pthread_mutex_unlock(&g_qxrt_ri_mutexes[ri_id]);
    return qxrtErrorRiIsInUse;
  }
  // Clears whatever the slot held without releasing it, so a former user's resources must be gone
  // by the time in_use is 0.
  std::memset(static_cast<void*>(&ri), 0, sizeof ri);
  // The status is looked at after the handle and heap index are set, so a failure here still
  // leaves heap_index at -1. The slot stays free, as in_use is still 0.
  const int32_t status = qxrtInternalVectorInit(&ri.dynamic_n, sizeof(int32_t), 32);
  ri.model_handle = model_handle;
  // -1: the run instance holds no heap reference, so a destroy after a failed start drops none.
  ri.heap_index = -1;
  if (status != qxrtSuccess) {
    pthread_mutex_unlock(&g_qxrt_ri_mutexes[ri_id]);
    return status;
  }
  qxrtLogAtLevel(3, 1, GetStdoutDetail(), __LINE__, "qxrtInternalRiInit", QXRT_SOURCE_TAG, "set ri[%u] in use.\n",
                 ri_id);
  // Both lists start on the entries inside the instance. These pointers refer to the instance
  // itself, so it can't be copied byte for byte to another place.
  for (QxrtReleaseList* list : {&ri.ptr_to_free_at_next_segment, &ri.ptr_to_free_at_destroy}) {
    list->entries = list->inline_entries;
    list->capacity = kQxrtReleaseListInline;
    list->count = 0;
  }
  std::atomic_thread_fence(std::memory_order_seq_cst);
  // Must be the last write: a thread that loads 1 from in_use then sees the lists, handle and heap
  // index complete.
  in_use->store(1, std::memory_order_seq_cst);
  pthread_mutex_unlock(&g_qxrt_ri_mutexes[ri_id]);
  return qxrtSuccess;
}

extern "C" int32_t qxrtInternalRiGetCurrentSegment(const uint8_t** segment, uint32_t ri_id) {
  QxrtRunInstance* ri = nullptr;
  const int32_t status = qxrtInternalGetRiFromId(&ri, ri_id);
  if (status != qxrtSuccess) return status;
  if (segment == nullptr) {
    QXRT_REPORT_ERROR(qxrtErrorMemoryOverflow);
    return qxrtErrorMemoryOverflow;
  }
  // The index counts from 0, so a current segment equal to segment_num is already past the last
  // one and is refused. *segment is written on success alone.
  if (ri->current_segment >= ri->segment_num || ri->segment_infos == nullptr) {
    QXRT_REPORT_ERROR(qxrtErrorForDeveloper);
    return qxrtErrorForDeveloper;
  }
  *segment = ri->segment_infos + uint64_t{ri->current_segment} * sizeof(SegmentInfo);
  return qxrtSuccess;
}
