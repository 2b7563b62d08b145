// The run of one packed model on the host simulator: runtime set-up, load, inputs, the segment
// loop through the emulated driver, the latency, bandwidth and memory report, the output dumps,
// the comparison callback and the release.
#include <sys/time.h>
#include <unistd.h>

#include <bit>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <vector>

#include "common/report.h"
#include "common/runtime_status.h"
#include "hwmodel/execute_debug_info.h"
#include "runtime/base/byte_reads.h"
#include "runtime/base/current_march.h"
#include "runtime/base/global_config.h"
#include "runtime/base/log.h"
#include "runtime/base/tnx_driver.h"
#include "runtime/layout/feature_data.h"
#include "runtime/model/qxm_load.h"
#include "runtime/model/qxm_records.h"
#include "runtime/run/run_instance.h"
#include "runtime/run/run_instance_loop.h"
#include "sim/emulated_cores.h"
#include "sim/emulated_memory.h"
#include "tools/common/funccall_submit.h"
#include "tools/runner/model_inputs.h"
#include "tools/sim/run_inputs.h"
#include "tools/sim/sim_options.h"
#include "tools/sim/sim_perf_summary.h"
#include "tools/sim/simulator_main.h"

namespace qxdk {

namespace {

// Runs one model of a packed file, from runtime set-up to release, and reports what the run cost.
// RunFromQxm loads the model, has PrepareRunInputs place the input files in device memory and
// starts one run instance under the id below. Runtime and emulated driver then take turns: each
// pass submits a stage's calls, waits for them and asks the runtime to continue, which yields the
// next calls. One debug record, refilled for each stage, tells the driver about them. Dump and
// comparison need the live instance, so the release comes after them.
constexpr uint32_t kRunInstance = 1;

int64_t NowMicroseconds() {
  timeval now{};
  gettimeofday(&now, nullptr);
  // Widened before the multiplication, so the product is formed in 64 bits whatever the width of
  // tv_sec.
  return static_cast<int64_t>(now.tv_sec) * 1000000 + now.tv_usec;
}

// The limits belong to the larger unit: 1023 prints as bytes, 1024 as 1.000 KB, 1536 as 1.500 KB
// and 1048576 as 1.000 MB.
void PrintPeakMemory(uint32_t peak) {
  std::printf("* Tnx side memory usage peak value: ");
  if (peak < 1024) {
    std::printf("%u Bytes\n", peak);
  } else if (peak < 1048576) {
    std::printf("%.3f KB\n", peak / 1024.0);
  } else {
    std::printf("%.3f MB\n", peak / 1048576.0);
  }
}

// The model record's figures for the summary: texts, checksums, core and PE counts, OPs.
void FillModelFigures(qxrt_model_handle_t model, SimRunRecord* record) {
  const uint8_t* r = nullptr;
  QXDK_CHECK_RUNTIME_STATUS(qxrtInternalGetModelInfoFromHandle(&r, model));
  // The stored offset counts from the start of the record, not from the field that holds it: a
  // value of 200 gives r + 200.
  const auto text = [r](size_t field) { return reinterpret_cast<const char*>(r + RdI32(r + field)); };
  record->compiling_options = text(offsetof(ModelRecord, options_offset));
  record->model_name = text(offsetof(ModelRecord, name_offset));
  record->model_json_name = text(offsetof(ModelRecord, model_file_offset));
  record->model_json_crc = Rd32(r + offsetof(ModelRecord, model_file_crc));
  record->model_param_name = text(offsetof(ModelRecord, param_file_offset));
  record->model_param_crc = Rd32(r + offsetof(ModelRecord, param_file_crc));
  record->core_number = r[offsetof(ModelRecord, core_count)];
  record->pe_number = r[offsetof(ModelRecord, pe_count)];
  record->effective_ops = Rd64(r + offsetof(ModelRecord, op_count));
  record->second_model_figure = Rd64(r + offsetof(ModelRecord, op_count_aux));
}

// Whether a segment type is a check segment in the march's segment classes.
bool IsCheckSegment(uint32_t march, uint32_t type) {
  if (march == QXRT_MARCH_Q7 || march == QXRT_MARCH_Q7A) return type == 4;
  if (march == QXRT_MARCH_V31 || march == QXRT_MARCH_V3E || march == QXRT_MARCH_V3S) return type == 4 || type == 14;
  // On other marches no type is a check segment, so the flag rests on dynamic calls alone.
  return false;
}

// The per-function-call flag of the run instance's calls: set when one of its segments is a check
// segment or holds a dynamic function call.
uint8_t FunccallFlag(const QxrtRunInstance& ri, uint32_t march) {
  // Walks all segments of the instance, not just those of the current stage, and stops at the
  // first match.
  for (uint32_t s = 0; s < ri.segment_num; ++s) {
    const uint8_t* segment = ri.segment_infos + s * sizeof(SegmentInfo);
    if (IsCheckSegment(march, Rd32(segment + offsetof(SegmentInfo, operator_type)))) return 1;
    // Unlike the model record's texts, this offset counts from the segment's own record, so it
    // must be added to `segment`.
    const uint8_t* calls = segment + RdI32(segment + offsetof(SegmentInfo, funccalls_offset));
    const uint32_t count = Rd32(segment + offsetof(SegmentInfo, funccall_count));
    for (uint32_t c = 0; c < count; ++c) {
      if (calls[c * sizeof(FunccallInfo) + offsetof(FunccallInfo, is_dynamic)] != 0) return 1;
    }
  }
  return 0;
}

// Whether one of a segment's records is an initialisation call.
bool HasInitialisationCall(const qxrt_funccall_t* funccalls, uint32_t count) {
  for (uint32_t i = 0; i < count; ++i) {
    if (funccalls[i].is_init_funccall != 0) return true;
  }
  return false;
}

}  // namespace

// With one segment the latency is the device time alone and the split is not printed. Otherwise
// 5000 us on the device and 1200 us on the CPU give a latency of 6200 us, followed by both parts.
void PrintRunReport(const RunStatistics& statistics, bool one_segment, uint64_t cpu_us, uint32_t peak_memory,
                    uint32_t input_bytes, uint32_t output_bytes) {
  const uint64_t device_us = statistics.device_run_microseconds;
  // Compressed transfers enter with the bytes actually moved, so the totals describe bus traffic
  // and not the size of the unpacked data.
  const uint64_t read = statistics.load_compressed_moved_bytes + statistics.load_uncompressed_bytes;
  const uint64_t write = statistics.store_compressed_moved_bytes + statistics.store_uncompressed_bytes;
  std::printf("[info] Simulation done.\n");
  std::printf("\n****************************************************\n");
  std::printf("                     Latency Info                   \n");
  std::printf("* Estimated model latency: %zu us\n", static_cast<size_t>(device_us + (one_segment ? 0 : cpu_us)));
  if (!one_segment) {
    std::printf("* Estimated Tnx time     : %zu us\n", static_cast<size_t>(device_us));
    std::printf("* Estimated Cpu time (measured at host, inaccurate)    : %zu us\n", static_cast<size_t>(cpu_us));
  }
  std::printf("\n                  DDR Bandwidth Info                \n");
  std::printf("* Total DDR bandwidth: %zu bytes\n", static_cast<size_t>(read + write));
  std::printf("* Tnx read           : %zu bytes\n", static_cast<size_t>(read));
  std::printf("* Tnx write          : %zu bytes\n", static_cast<size_t>(write));
  std::printf("\n                  Memory Usage Info                 \n");
  PrintPeakMemory(peak_memory);
  std::printf("* Input memory                    : %u Bytes\n", input_bytes);
  std::printf("* Output memory                   : %u Bytes\n", output_bytes);
  std::printf("\n");
  std::fflush(stdout);
}

// Returns the comparison's result, or 0 without a callback. `record` is both input (user shapes,
// output directory, duplicate count) and output (model figures, counters), and it must outlive the
// callback.
int RunFromQxm(const char* qxm_path, const char* model_name, uint32_t core_mask, const InputFileRecord* inputs,
               uint32_t input_count, SimRunRecord* record, OutputCompareCallback compare) {
  qxrt_global_config_t config{};
  // The runtime gets the same driver allocators that this function and the input preparation call
  // directly, so all of them draw on one emulated memory. This has to be in place before the model
  // is loaded.
  config.device_alloc = tnx_mem_alloc;
  config.cached_alloc = tnx_cpumem_alloc;
  config.device_free = tnx_mem_free;
  config.cached_free = tnx_cpumem_free;
  config.memcpy_hook = tnx_memcpy;
  config.use_memory_pool = 1;
  config.pool_age_limit = 64;
  QXDK_CHECK_RUNTIME_STATUS(qxrtSetGlobalConfig(&config));
  QXDK_CHECK_RUNTIME_STATUS(qxrtSetLogLevel());

  qxrt_qxm_handle_t qxm = 0;
  {
    // The file's bytes live just for this block. Everything after it reaches the model through the
    // handle, so no pointer into `bytes` may be kept.
    const std::vector<uint8_t> bytes = ReadWholeFile(qxm_path, {});
    QXDK_CHECK_RUNTIME_STATUS(qxrtVerifyQXM(bytes.data()));
    QXDK_CHECK_RUNTIME_STATUS(qxrtLoadQXMFromAddr(&qxm, bytes.data(), bytes.size()));
  }
  qxrt_model_handle_t model = 0;
  QXDK_CHECK_RUNTIME_STATUS(qxrtGetModelHandle(&model, qxm, model_name));
  uint32_t input_number = 0;
  QXDK_CHECK_RUNTIME_STATUS(qxrtGetInputFeatureNumber(&input_number, model));
  uint8_t cores = 0;
  QXDK_CHECK_RUNTIME_STATUS(qxrtGetModelCoreNumber(&cores, model));
  QXDK_ASSERT(input_number > 0U);
  // Compares the number of set bits, not the mask: 0x3 selects two cores and draws the warning for
  // a one-core model. The run goes on either way.
  if (static_cast<uint32_t>(std::popcount(core_mask)) != cores) {
    char time_stamp[kQxrtTimeStampSize];
    qxrtInternalFormatTime(time_stamp);
    std::fprintf(GetStderrDetail(), "%s %d %d [QXRT WARN] (LINE %d in %s from %s) option '--cord-id' ignored",
                 time_stamp, static_cast<int>(getpid()), static_cast<int>(gettid()), __LINE__, "RunFromQxm",
                 QXDK_SOURCE_ID);
    std::fflush(GetStderrDetail());
  }
  FillModelFigures(model, record);
  // A starting value that PrepareRunInputs raises to the largest batch among the inputs, so it
  // must be set before that call.
  record->frames_per_run = 1;

  // Owns the entries that first_entries points to. The start call, the stage restores and the
  // final release all use those pointers, so it has to live as long as the function.
  PreparedInputs prepared;
  PrepareRunInputs(model, core_mask, inputs, input_count, record, prepared);

  uint32_t output_bytes = 0;
  QXDK_CHECK_RUNTIME_STATUS(qxrtGetOutputFeatureTotalSize(&output_bytes, model));
  // The core mask travels in the upper half of the allocation flags: mask 0x1 becomes 0x10000.
  const uint64_t output_region = tnx_mem_alloc(output_bytes, static_cast<int32_t>(core_mask << 16));
  if (output_region == 0) {
    qxrtInternalWriteLogLine(1, nullptr, __LINE__, "RunFromQxm", QXDK_SOURCE_ID,
                             "Fail to alloc memory for TNX output region\n");
    CheckRuntimeStatus(57, QXDK_SOURCE_ID, __LINE__);
  }
  qxrt_ri_config_t ri_config{};
  ri_config.config_tag = kQxrtRiConfigTag;
  // The outputs go into this one region. It stays the property of this function, which frees it
  // after the instance is gone.
  ri_config.combined_output_region = output_region;
  ri_config.combined_output_region_size = output_bytes;
  uint8_t one_segment = 0;
  QXDK_CHECK_RUNTIME_STATUS(qxrtIsOneSegmentModel(&one_segment, model));

  uint32_t stages = 0;
  QXDK_CHECK_RUNTIME_STATUS(qxrtGetModelStageNumber(&stages, model));
  if (stages == 0) QXDK_INTERNAL_ERROR("");
  uint32_t cpu_stages = 0;
  // Counts the stages with CPU work; two or more switch on the saving and restoring of inputs
  // below.
  for (uint32_t stage = 0; stage < stages; ++stage) {
    uint8_t involves = 0;
    QXDK_CHECK_RUNTIME_STATUS(qxrtIsModelStageInvolveCpu(&involves, model, stage));
    cpu_stages += involves ? 1 : 0;
  }
  // The run's records: one per model input when no input has a batch, else the files' own.
  const bool batched = prepared.largest_aligned_n != 1;
  std::vector<qxrt_ri_input_info_t> entries(input_number);
  // Reorders from file order to model input order: if the first file is for input 1, its entry
  // lands in entries[1]. If several files name one input, the last one stays.
  for (uint32_t f = 0; f < input_count; ++f) entries[inputs[f].input_index] = *prepared.first_entries[f];
  std::vector<const qxrt_ri_input_info_t*> stage_records = prepared.first_entries;
  std::vector<uint32_t> stage_batches = prepared.frame_counts;
  if (!batched) {
    stage_records.clear();
    // These pointers lead into `entries`, which must not grow or shrink from here on.
    for (const qxrt_ri_input_info_t& entry : entries) stage_records.push_back(&entry);
    stage_batches.clear();
  }
  // A model whose CPU work spans several stages: every input is saved once, and each such stage
  // sees only the part of each input it needs (the rest zero).
  const bool staged = cpu_stages >= 2;
  savedInputMap stage_inputs;
  if (staged) {
    // Saved before the first restore, because a restore leaves zeros in the parts its stage does
    // not need and a later stage may need them.
    saveStageInputs(stage_inputs, stage_records);
    restoreStageInputs(stage_inputs, model, 0, stage_records, stage_batches);
  }

  qxrt_funccall_t* funccalls = nullptr;
  uint32_t count = 0;
  // The two starts take different forms: the plain one an array of entries in model input order,
  // the batch one pointers and frame counts in file order.
  if (!batched) {
    QXDK_CHECK_RUNTIME_STATUS(qxrtRiStart(&funccalls, &count, model, entries.data(), &ri_config, kRunInstance, 0));
  } else {
    QXDK_CHECK_RUNTIME_STATUS(qxrtRiBatchStart(&funccalls, &count, model, prepared.first_entries.data(),
                                               prepared.frame_counts.data(), &ri_config, kRunInstance, 0));
  }
  QxrtRunInstance* ri = nullptr;
  QXDK_CHECK_RUNTIME_STATUS(qxrtInternalGetRiFromId(&ri, kRunInstance));
  bool done = false;
  QXDK_CHECK_RUNTIME_STATUS(qxrtRiIsDone(&done, kRunInstance));

  // The record the simulator runs every segment's calls with: the run's output directory, the
  // stage and the per-call flags; the driver sums the statistics it brings back.
  qxrt_tnx_execute_debug_info_t run_record = MakeDefaultExecuteDebugInfo();
  run_record.output_dir = record->output_dir;
  // The model's own core number, which can differ from the number of bits in core_mask.
  run_record.count = cores;
  std::vector<uint8_t> call_flags;
  uint64_t cpu_us = 0;
  // A count of zero ends the loop as well as `done` does. If the start yields no calls, the body
  // is skipped and the report still follows.
  for (uint32_t stage = 0; count != 0; ++stage) {
    std::printf("[info] Generate %u function calls, send to execution ...\n", count);
    std::fflush(stdout);
    // The number of calls changes from stage to stage, and assign may move the storage; that is
    // why first_call_bytes is set again on each pass.
    call_flags.assign(count, FunccallFlag(*ri, qxrtInternalGetCurrentMarch()));
    // The simulator derives the memory regions of the segment's calls from the run instance and
    // checks every access against them.
    run_record.run_instance = ri;
    run_record.run_instance_index = kRunInstance;
    run_record.stage_index = stage;
    run_record.first_call_bytes = call_flags.data();
    run_record.context_flag1 = HasInitialisationCall(funccalls, count) ? 1 : 0;
    InstallDriverDebugRecords(&run_record);
    // Duplicates come on top of the normal submission: a setting of 2 submits the same calls three
    // times, with the note printed once, before the second.
    const uint32_t times = 1 + record->duplicate_fc_times;
    for (uint32_t time = 0; time < times; ++time) {
      if (time == 1) {
        std::printf("NOTE: Stage %u, duplicate funccalls by %u times\n", stage, record->duplicate_fc_times);
        std::fflush(stdout);
      }
      const int32_t result = SubmitFunccalls(funccalls, count, core_mask);
      // The driver's refusal, printed by the submission, ends the run with its status.
      if (result != 0) RaiseUserError("", "", result);
      // Waiting inside the loop keeps repeats from overlapping and guarantees that the stage has
      // finished before the runtime is asked whether the run is done.
      cnn_wait_for_all_interrupts();
    }
    std::printf("[info] %u function calls execution done.\n", count);
    std::fflush(stdout);
    // Adds the stage's calls once, however often they were repeated: 10 calls submitted three
    // times count as 10.
    record->executed_funccalls += count;
    QXDK_CHECK_RUNTIME_STATUS(qxrtRiIsDone(&done, kRunInstance));
    QXDK_CHECK_RUNTIME_STATUS(qxrtInternalGetRiFromId(&ri, kRunInstance));
    if (done) break;
    // The next stage's CPU work runs inside qxrtRiContinue, so its inputs must be restored before
    // that call. Doing it ahead of the clock reading also keeps the copying out of the CPU time.
    if (staged && stage + 1 < stages) {
      uint8_t involves = 0;
      QXDK_CHECK_RUNTIME_STATUS(qxrtIsModelStageInvolveCpu(&involves, model, stage + 1));
      if (involves != 0) restoreStageInputs(stage_inputs, model, stage + 1, stage_records, stage_batches);
    }
    const int64_t start = NowMicroseconds();
    QXDK_CHECK_RUNTIME_STATUS(qxrtRiContinue(&funccalls, &count, kRunInstance, 0));
    cpu_us += static_cast<uint64_t>(NowMicroseconds() - start);
  }

  WritePerfSummary(record);
  PrintRunReport(record->statistics, one_segment != 0, cpu_us, static_cast<uint32_t>(TnxPeakMemoryUsage()),
                 static_cast<uint32_t>(prepared.input_bytes), output_bytes);
  // The dump looks the outputs up by instance id, so it has to come before qxrtRiDestroy; the same
  // holds for a callback that reads them.
  QXDK_CHECK_RUNTIME_STATUS(qxrtDumpModelOutputToFile(record->output_dir, nullptr, kRunInstance));
  // Kept until the end, so that a result of 1 still passes through the whole release.
  const int result = compare != nullptr ? compare(record) : 0;

  qxrtRiDestroy(kRunInstance);
  QXDK_CHECK_RUNTIME_STATUS(qxrtOffloadQXM(qxm));
  // Frees through the first entry of each file alone. Entries for later frames hold addresses
  // inside the same allocation and must not be freed themselves.
  for (const qxrt_ri_input_info_t* entry : prepared.first_entries) {
    // Memory inputs set feature_ptr, image inputs y_ptr and, with a UV plane, uv_ptr. Unused
    // addresses are zero and are skipped.
    if (entry->feature_ptr != 0) tnx_mem_free(entry->feature_ptr);
    if (entry->y_ptr != 0) tnx_mem_free(entry->y_ptr);
    if (entry->uv_ptr != 0) tnx_mem_free(entry->uv_ptr);
  }
  tnx_mem_free(output_region);
  releaseStageInputs(stage_inputs);
  QXDK_CHECK_RUNTIME_STATUS(qxrtDeepFreeMemory());
  return result;
}

}  // namespace qxdk
