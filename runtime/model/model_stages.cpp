// The model stages a load leaves in its slot: per model the stage index of every segment, the
// stage count, and the estimated latency of each core's accelerator function calls.
#include "runtime/base/byte_reads.h"
#include "runtime/base/log.h"
#include "runtime/base/status.h"
#include "runtime/model/qxm_load.h"
#include "runtime/model/qxm_load_steps.h"
#include "runtime/model/qxm_records.h"

namespace qxdk::qxm_load {

// Builds the stage array of one slot in two phases: lookup, allocation and publication run under
// the table mutex, then the per-model fill runs without it.
int32_t ComputeStages(uint32_t slot_index, uint32_t model_count) {
  pthread_mutex_lock(&g_qxrt_qxm_table_mutex);
  QxmSlot* slot = SlotAt(slot_index);
  // The null test comes first because the second reads through the slot. A slot that already has
  // its stages is refused, so an existing array is never overwritten.
  if (slot == nullptr || slot->model_stages != nullptr) {
    pthread_mutex_unlock(&g_qxrt_qxm_table_mutex);
    const int32_t status = slot == nullptr ? qxrtErrorIllegalQXMHandle : qxrtErrorForDeveloper;
    QXRT_REPORT_ERROR(status);
    return status;
  }
  auto* stages = static_cast<ModelStageRecord*>(CpuCalloc(model_count, sizeof(ModelStageRecord)));
  if (stages == nullptr) {
    pthread_mutex_unlock(&g_qxrt_qxm_table_mutex);
    QXRT_REPORT_ERROR(qxrtErrorMemoryAllocationFail);
    return qxrtErrorMemoryAllocationFail;
  }
  // Once stored, a second call for this slot fails above. The error returns below leave the array
  // in the slot.
  slot->model_stages = stages;
  pthread_mutex_unlock(&g_qxrt_qxm_table_mutex);
  for (uint32_t j = 0; j < model_count; ++j) {
    const uint8_t* record = nullptr;
    int32_t status = qxrtInternalGetModelInfoFromHandle(&record, MakeModelHandle(slot_index, j));
    if (status != qxrtSuccess) return status;
    const uint32_t segment_count = Rd32(record + offsetof(ModelRecord, segment_count));
    // With no segments, the index segment_count - 1 below would wrap to 0xFFFFFFFF.
    if (segment_count == 0) {
      QXRT_REPORT_ERROR(qxrtErrorForDeveloper);
      return qxrtErrorForDeveloper;
    }
    status = qxrtInternalGetModelSegmentStages(&stages[j].segment_stages, record);
    if (status != qxrtSuccess) return status;
    // Relies on the last segment having the highest stage index: stages 0, 0, 1, 2 give a count of
    // 3.
    stages[j].stage_count = stages[j].segment_stages[segment_count - 1] + 1;
    const uint8_t* segments = record + RdI32(record + offsetof(ModelRecord, segments_offset));
    for (uint32_t core = 0; core < 2; ++core) {
      uint32_t latency = 0;
      // A core the model does not use keeps latency 0.
      if (core < record[offsetof(ModelRecord, core_count)]) {
        for (uint32_t s = 0; s < segment_count; ++s) {
          const uint8_t* segment = segments + s * sizeof(SegmentInfo);
          // Only accelerator segments (type 0) count towards the latency; CPU segments add
          // nothing.
          if (Rd32(segment + offsetof(SegmentInfo, operator_type)) != 0) continue;
          // This offset counts from the segment entry, while segments_offset counts from the
          // record.
          const uint8_t* calls = segment + RdI32(segment + offsetof(SegmentInfo, funccalls_offset));
          for (uint32_t c = 0; c < Rd32(segment + offsetof(SegmentInfo, funccall_count)); ++c) {
            const uint8_t* call = calls + c * sizeof(FunccallInfo);
            // Calls of 300 and 200 us on core 0 and 250 us on core 1 give 500 and 250.
            if (call[offsetof(FunccallInfo, core_index)] == core) {
              latency += Rd32(call + offsetof(FunccallInfo, estimated_time_us));
            }
          }
        }
      }
      stages[j].latency_us[core] = latency;
    }
  }
  return qxrtSuccess;
}

// The count must not exceed the entries of the array. Inner arrays go first, since their pointers
// live in the outer one.
void FreeStages(ModelStageRecord* stages, uint32_t count) {
  if (stages == nullptr) return;
  for (uint32_t i = 0; i < count; ++i) CpuFree(stages[i].segment_stages);
  CpuFree(stages);
}

}  // namespace qxdk::qxm_load
