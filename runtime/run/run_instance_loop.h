// The inference loop of a run instance: start, continue and destroy, preemption and the deep free
// of the runtime's memory, with the two dispatch tables of the segments that do not run on the
// accelerator.
#pragma once

#include <cstdint>

#include "runtime/base/funccall.h"
#include "runtime/run/run_instance.h"

extern "C" {

/// Starts run instance `ri_id` of `model_handle` with one record per input and returns the records
/// of its first device segment.
int32_t qxrtRiStart(qxrt_funccall_t** funccalls, uint32_t* funccall_num, uint64_t model_handle,
                    const qxrt_ri_input_info_t* input_infos, const qxrt_ri_config_t* ri_config, uint32_t ri_id,
                    uint32_t interrupt_number);
/// The same with `batch_nums[i]` records per input i (a batch).
int32_t qxrtRiBatchStart(qxrt_funccall_t** funccalls, uint32_t* funccall_num, uint64_t model_handle,
                         const qxrt_ri_input_info_t* const* input_infos, const uint32_t* batch_nums,
                         const qxrt_ri_config_t* ri_config, uint32_t ri_id, uint32_t interrupt_number);
/// Runs what lies between device segments and returns the records of the next one (none when the
/// run instance is done).
int32_t qxrtRiContinue(qxrt_funccall_t** records, uint32_t* record_num, uint32_t ri_id, uint32_t interrupt_number);
/// Waits for the run instance's records, releases everything it holds and frees its slot.
int32_t qxrtRiDestroy(uint32_t ri_id);
/// Makes the records of a one-core model preemptible: a new array of record_num + 2 records, a
/// context-switch record first and last, and a context and heap buffer for the run instance.
int32_t qxrtRiEnablePreemption(qxrt_funccall_t** records, uint32_t* record_num, uint32_t ri_id);
/// Returns the pooled and process-wide device memory to the driver: 49 while a run instance
/// exists, 2 while a packed model is loaded (nothing is freed then).
int32_t qxrtDeepFreeMemory();

}  // extern "C"

namespace qxdk {

/// The driver's query whether submitted records still run (looked up by name when the library
/// loads; null when the process has none, which means nothing runs). Tests may replace it.
typedef int32_t (*QxrtFcRunningFn)(const qxrt_funccall_t* records, uint32_t count, uint32_t flags);
extern QxrtFcRunningFn g_qxrt_fc_running;

/// The CPU operator of a CPU segment and the generator of a segment whose device instructions are
/// made at run time, by segment type 0 to 20. A null entry is refused with 57.
typedef int32_t (*QxrtCpuOperatorFn)(uint32_t ri_id, const uint8_t* segment);
typedef int32_t (*QxrtJitGeneratorFn)(qxrt_funccall_t** records, uint32_t* count, uint32_t ri_id,
                                      const uint8_t* segment);
extern QxrtCpuOperatorFn g_qxrt_cpu_operators[21];
extern QxrtJitGeneratorFn g_qxrt_jit_generators[21];

/// The records of one model-input resize segment for `n` samples of batch `batch`, into `records`.
int32_t qxrtInternalGenResizeInputFc(qxrt_funccall_t* records, uint32_t* count, uint32_t ri_id, const uint8_t* segment,
                                     int32_t n, uint32_t batch);

/// Bytes of device memory a preempted model's context takes on `march`.
uint64_t qxrtInternalContextSize(uint32_t march);

/// Waits (1000 times 500 microseconds at most) while the run instance's last records run: 0, or
/// 49 with the warning when they still run.
int32_t qxrtInternalWaitFcUntilDone(QxrtRunInstance* ri);
/// Releases every block of a release list by its kind and empties it; the first unknown kind is
/// returned as 43 (the others are still released).
int32_t qxrtInternalReleaseList(QxrtReleaseList* list);
/// The continue step; with `finish` the records are also completed (the start completes them
/// itself).
int32_t qxrtRiContinueInternal(qxrt_funccall_t** records, uint32_t* record_num, uint32_t ri_id,
                               uint32_t interrupt_number, bool finish);

}  // namespace qxdk
