// The model runners' run loop: model choice, output region, inputs, runs of batched function
// calls with the stability check and the dump, and the timing summary.
#include "tools/runner/run_model.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <utility>
#include <vector>

#include "runtime/base/log.h"
#include "runtime/base/status.h"
#include "runtime/layout/feature_data.h"
#include "runtime/run/run_instance.h"
#include "runtime/run/run_instance_loop.h"
#include "tools/runner/camera_input.h"
#include "tools/runner/funccall_batch.h"
#include "tools/runner/model_inputs.h"
#include "tools/runner/runner_build.h"
#include "tools/runner/runner_check.h"
#include "tools/runner/runner_driver.h"
#include "tools/runner/runner_files.h"
#include "tools/runner/runner_log.h"
#include "tools/runner/runner_out.h"

namespace qxdk {
namespace {

// Stored in config_tag of every run-instance configuration that runModelWithId builds.
constexpr uint32_t kRiConfigVersion = 20210301;
constexpr uint32_t kAnyCore = 0xFFFFFFFF;
// Returned by runModelWithId when one batch takes longer than fcTimeoutThreshold.
constexpr int32_t kBatchTimeoutStatus = 57;  // qxrtErrorForDeveloper
// Four coordinates followed by four sizes, the same shape as stageRoi. The buffers in
// stageRoiDiffers must hold this many words, because the region query writes straight into them.
constexpr int kStageRoiWords = 8;

// Source of run-instance ids for runModel. The atomic increment gives concurrent callers different
// ids, and so different interrupt numbers.
std::atomic<uint32_t> run_instance_counter{0};
// Process-wide, not per model: once runModelWithId clears it for one architecture, it stays
// cleared for later models unless setDriverFcTime turns it on again.
std::atomic<bool> driver_fc_time{true};

// Milliseconds of a clock interval, as the summary prints them.
double cpuMsSince(const timeStamp& start) { return durationMs(start, readThreadCpuClock()); }

// One timing series in milliseconds, with one value per completed run. An empty series yields 0
// for the mean and the deviation instead of dividing by zero.
struct timeSeries {
  std::vector<double> values;
  double sum() const {
    double total = 0;
    for (double value : values) total += value;
    return total;
  }
  double mean() const { return values.empty() ? 0 : sum() / static_cast<double>(values.size()); }
  // Population deviation: the squares are divided by the number of values, not by one less. For 2
  // and 4 the mean is 3, the squares add up to 2, and the result is sqrt(2 / 2) = 1. A single run
  // gives 0.
  double standardDeviation() const {
    if (values.empty()) return 0;
    const double average = mean();
    double squares = 0;
    for (double value : values) squares += (value - average) * (value - average);
    return std::sqrt(squares / static_cast<double>(values.size()));
  }
};

// The device buffers and records one runModel call holds.
struct modelRunState {
  // Device address, 0 until allocated. The struct has no destructor, so each path that returns
  // must call releaseDeviceBuffers.
  uint64_t outputRegion = 0;
  modelInputTables inputs;
};

// Releases the output region, the input buffers and the camera results, in the order made.
void releaseDeviceBuffers(const modelRunState& state) {
  // The state is const and keeps its addresses after the release, so this may run only once per
  // state. The hooks must be the ones that made the buffers.
  const qxrt_global_config_t& hooks = runnerGlobalConfig();
  hooks.device_free(state.outputRegion);
  for (uint64_t buffer : state.inputs.buffersToFree) hooks.device_free(buffer);
  releaseCameraResults(state.inputs.cameraResults);
}

// Whether some input's required region at `stage` differs from its region at the stage before.
bool stageRoiDiffers(qxrt_model_handle_t model, uint32_t stage, const qxrt_feature_handle_t* inputs,
                     uint32_t input_count) {
  // Needs stage >= 1, since stage - 1 is unsigned and would wrap at 0. The answer is true at the
  // first input that differs; a model without inputs gives false.
  for (uint32_t i = 0; i < input_count; ++i) {
    int32_t previous[kStageRoiWords] = {};
    int32_t current[kStageRoiWords] = {};
    QXDK_RUNNER_CHECK(qxrtGetModelStageRequiredInputRoi(previous, model, stage - 1, inputs[i]));
    QXDK_RUNNER_CHECK(qxrtGetModelStageRequiredInputRoi(current, model, stage, inputs[i]));
    // A bytewise comparison is exact here because both arrays are plain 32-bit integers without
    // padding.
    if (std::memcmp(previous, current, sizeof(current)) != 0) return true;
  }
  return false;
}

// Syncs every open descriptor from 1 below the process's open-file limit.
void syncOpenDescriptors() {
  // If the limit can't be read, nothing is synced; the call is best effort and reports no error.
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return;
  // An unlimited table is walked up to 2^20 descriptors, the kernel's default ceiling.
  const rlim_t end = std::min<rlim_t>(limit.rlim_cur, rlim_t{1} << 20);
  for (rlim_t fd = 1; fd < end; ++fd) {
    // F_GETFD fails on a number that is not open, which makes it a cheap probe. The result of
    // fsync is ignored because pipes and terminals can't be synced and return an error.
    if (fcntl(static_cast<int>(fd), F_GETFD) != -1) fsync(static_cast<int>(fd));
  }
}

// The lower bound of 1 also protects the caller, which casts the result to unsigned: a capacity of
// -1 would turn into 4294967295 and no longer limit the batch. A batch of 0 would never reduce the
// remaining count.
int32_t freeCapacity(uint32_t core) {
  // A core that reports no room still gets a batch of one record, so the loop goes on.
  return std::max(cnn_core_fc_avl_cap(core), 1);
}

}  // namespace

// One configuration shared by the whole process, handed out by mutable reference. Its pointers
// start as null and runModelWithId calls the hooks without testing them, so they must be filled in
// before the first model runs.
qxrt_global_config_t& runnerGlobalConfig() {
  static qxrt_global_config_t config = {marchCode("???"), nullptr, nullptr, nullptr, nullptr, nullptr, 1, 64};
  return config;
}

bool driverFcTime() { return driver_fc_time; }
void setDriverFcTime(bool on) { driver_fc_time = on; }

// Model 0 named "net" in run 2 gives "0_net_run2".
std::string runName(uint32_t model_index, const std::string& model_name, uint32_t run) {
  return std::to_string(model_index) + "_" + model_name + "_run" + std::to_string(run);
}

// Takes the next free id and hands everything on. The options are taken by value, so they can be
// moved rather than copied a second time.
int32_t runModel(cmdOptions options, qxrt_qxm_handle_t qxm, uint32_t core_mask, uint32_t model_index) {
  return runModelWithId(std::move(options), qxm, core_mask, model_index, run_instance_counter.fetch_add(1));
}

// The caller chooses ri_id and must keep it distinct from that of any run instance alive at the
// same time. All runs of this call reuse it in turn: each destroys its instance before the next
// one starts. Wrong command-line input ends the process, while a slow batch or a failed continue
// comes back as a nonzero status after clean-up.
int32_t runModelWithId(cmdOptions options, qxrt_qxm_handle_t qxm, uint32_t core_mask, uint32_t model_index,
                       uint32_t ri_id) {
  const timeStamp pre_run_start = readThreadCpuClock();
  const int log_level = runnerLogLevel();
  const qxrt_global_config_t& hooks = runnerGlobalConfig();
  const std::string model_prefix = "[MODEL " + std::to_string(model_index) + "]";

  // Model choice.
  std::string model_name;
  const bool named = !options.modelNames.empty();
  // The name list and the core-mask list are both indexed by model_index, so both must reach that
  // far before the name is read.
  if (named) {
    if (model_index >= options.modelNames.size()) {
      std::cerr << "Too few model names " << options.modelNames.size() << std::endl;
      runnerExit(1);
    }
    if (model_index >= options.coreMasks.size()) {
      std::cerr << "Number of core masks is too few: " << options.coreMasks.size() << std::endl;
      runnerExit(2);
    }
    model_name = options.modelNames[model_index];
  } else if (model_index != 0) {
    std::cerr << "Bad model_idx_in_arg" << std::endl;
  }
  // A mask of 0 means no choice was made, so models alternate between the two cores: an even index
  // gives mask 1 (core 0), an odd index gives mask 2 (core 1).
  if (core_mask == 0) core_mask = 1u << (model_index & 1u);

  const char* const* names = nullptr;
  uint32_t model_count = 0;
  QXDK_RUNNER_CHECK(qxrtGetModelNamesInQXM(&names, qxm));
  QXDK_RUNNER_CHECK(qxrtGetModelNumberInQXM(&model_count, qxm));
  if (named) {
    bool found = false;
    for (uint32_t i = 0; i < model_count && !found; ++i) found = model_name == names[i];
    if (!found) {
      RunnerOut() << "models in your qxm:" << std::endl;
      for (uint32_t i = 0; i < model_count; ++i) RunnerOut() << names[i] << std::endl;
      std::cerr << "qxm [" << (options.qxmFile != nullptr ? options.qxmFile : "") << "] does not contain model ["
                << model_name << "]!" << std::endl;
      runnerExit(3);
    }
  } else {
    // Without a given name the choice is only unambiguous for a file with a single model.
    if (model_count > 1) {
      std::cerr << "ERROR: Must specify model name when more than one model in qxm" << std::endl;
      runnerExit(1);
    }
    if (model_count == 1) model_name = names[0];
  }

  qxrt_model_handle_t model = 0;
  uint32_t input_count = 0;
  const qxrt_feature_handle_t* inputs = nullptr;
  uint8_t core_number = 0;
  uint32_t output_size = 0;
  uint32_t march = marchCode("???");
  QXDK_RUNNER_CHECK(qxrtGetModelHandle(&model, qxm, model_name.c_str()));
  QXDK_RUNNER_CHECK(qxrtGetInputFeatureNumber(&input_count, model));
  QXDK_RUNNER_CHECK(qxrtGetInputFeatureHandles(&inputs, model));
  QXDK_RUNNER_CHECK(qxrtGetModelCoreNumber(&core_number, model));
  QXDK_RUNNER_CHECK(qxrtGetOutputFeatureTotalSize(&output_size, model));
  QXDK_RUNNER_CHECK(qxrtGetModelMarch(&march, model));
  // Driver function-call time is kept only for the architectures listed for this build. The flag
  // is only ever cleared here, never set.
  if (kSecondArchitectureRunner) {
    if (march != marchCode("V31") && march != marchCode("V3S")) setDriverFcTime(false);
  } else if (march != marchCode("Q7 ") && march != marchCode("Q7A")) {
    setDriverFcTime(false);
  }
  if (options.camioConfig != nullptr) {
    if (!kHasCameraPath) {
      std::cerr << "using camio in model verifier is only supported on velna march, please dump data from camio to "
                   "feed in model verifier."
                << std::endl;
      runnerExit(1);
    }
    // Needs the model handle, and comes before setupModelInputs, which collects the results of the
    // camera inputs.
    setUpCamera(options.camioConfig, model);
  }

  // Output region, cleared.
  modelRunState state;
  // An address of 0 from either allocation hook counts as failure and is fatal.
  state.outputRegion = hooks.device_alloc(output_size, 0x30001);
  if (state.outputRegion == 0) runnerFatalStatus(qxrtErrorMemoryAllocationFail, QXRT_SOURCE_TAG, __LINE__);
  RunnerOut() << "output tnx address: " << reinterpret_cast<void*>(static_cast<uintptr_t>(state.outputRegion))
              << std::endl;
  {
    // The output region is a device address, so it is not written directly: a cached buffer of the
    // same size is zeroed, copied over with the memcpy hook and freed at once.
    const uint64_t zeros = hooks.cached_alloc(output_size, 0);
    if (zeros == 0) runnerFatalStatus(qxrtErrorMemoryAllocationFail, QXRT_SOURCE_TAG, __LINE__);
    std::memset(reinterpret_cast<void*>(static_cast<uintptr_t>(zeros)), 0, output_size);
    hooks.memcpy_hook(state.outputRegion, zeros, output_size, 0);
    hooks.cached_free(zeros);
  }

  RunnerOut() << std::endl
              << "========= Model Input Info =========" << std::endl
              << "Model name: [" << model_name << "]" << std::endl
              << "input number: " << input_count << std::endl
              << "output region size " << output_size << std::endl;

  if (!options.randomInput) {
    // A model index beyond the list counts as zero files, which passes only for a model without
    // inputs. Random input skips the check because no files are read for it.
    const size_t given = model_index < options.inputFiles.size() ? options.inputFiles[model_index].size() : 0;
    if (given != input_count) {
      std::cerr << "Incorrect number of inputs provided for " << model_name << " Expect " << input_count << " Actual "
                << given << std::endl;
      runnerExit(6);
    }
  }
  setupModelInputs(state.inputs, options, model_index, model_name, inputs, input_count, hooks);

  // Run-instance set-up.
  qxrt_ri_config_t config{};
  config.config_tag = kRiConfigVersion;
  config.combined_output_region = state.outputRegion;
  config.combined_output_region_size = output_size;
  RunnerOut() << "[TIME] Pre-run consumed time(Done only once): " << cpuMsSince(pre_run_start) << "ms" << std::endl;
  // Derived from the id, so each run instance has its own number, and id 0 uses interrupt 1. The
  // same number goes to the start, the batches and the continue calls.
  const uint32_t interrupt = ri_id + 1;
  const bool empty_runs = options.emptyEveryOtherInput && options.devTimes != 1;
  // With empty runs each real run is followed by an empty one: devTimes 3 gives 6 runs, of which
  // 0, 2 and 4 are real. A devTimes of 0 gives 0, which the run loop takes as no limit.
  const uint32_t run_count = static_cast<uint32_t>(options.devTimes) * (empty_runs ? 2u : 1u);

  uint32_t stage_count = 0;
  uint32_t changing_stages = 0;
  QXDK_RUNNER_CHECK(qxrtGetModelStageNumber(&stage_count, model));
  for (uint32_t stage = 0; stage < stage_count; ++stage) {
    // Stage 0 always counts and is tested first, which keeps stageRoiDiffers from being called
    // with stage 0. A total of 2 or more therefore means that some later stage needs a different
    // region, and only then are input copies kept.
    if (stage == 0 || stageRoiDiffers(model, stage, inputs, input_count)) ++changing_stages;
  }
  const bool stage_views = changing_stages >= 2;

  timeSeries total_times;
  timeSeries plain_times;
  timeSeries cpu_times;
  uint32_t* previous_crcs = nullptr;
  savedInputMap saved;
  // The two early returns leave nothing behind: run instance, buffers and copies are released.
  auto give_up = [&](int32_t status) {
    qxrtRiDestroy(ri_id);
    if (stage_views) releaseStageInputs(saved);
    std::free(previous_crcs);
    releaseDeviceBuffers(state);
    return status;
  };

  for (uint32_t run = 0; run_count == 0 || run < run_count; ++run) {
    const std::string run_prefix = model_prefix + "[RUN " + std::to_string(run) + "]";
    if (log_level != 0)
      RunnerOut() << std::endl << "========= Generating First Batch of Funcalls =========" << std::endl;
    const timeStamp run_start = readThreadCpuClock();
    const bool empty_run = empty_runs && run % 2 == 1;
    std::vector<qxrt_ri_input_info_t>& set = empty_run ? state.inputs.emptyRecords : state.inputs.records;
    std::vector<const qxrt_ri_input_info_t*> record_pointers(input_count);
    // Each pointer marks the first of an input's consecutive records. With batch counts 1, 2 and 1
    // the first indices are 0, 1 and 3. The pointers go into the vector's storage, so the tables
    // must not grow during the run.
    for (uint32_t i = 0; i < input_count; ++i) record_pointers[i] = &set[state.inputs.firstRecordIndex[i]];
    if (stage_views) saveStageInputs(saved, record_pointers);

    qxrt_funccall_t* records = nullptr;
    uint32_t n = 0;
    QXDK_RUNNER_CHECK(qxrtRiBatchStart(&records, &n, model, record_pointers.data(), state.inputs.batchCounts.data(),
                                       &config, ri_id, interrupt));
    if (log_level != 0) {
      RunnerOut() << run_prefix << "[TIME] qxrtRiStart consume " << cpuMsSince(run_start) << "ms" << std::endl;
    }

    double run_plain = 0;
    uint32_t base = 0;
    // One pass per group of function calls. qxrtRiBatchStart sets the first n, qxrtRiContinue
    // replaces it, and n == 0 ends the run.
    for (uint32_t segment = 0; n != 0; ++segment) {
      if (log_level != 0) RunnerOut() << run_prefix << "[INFO] Generate " << n << " FUNCCALLs." << std::endl;
      double segment_plain = 0;
      // Repeats the same records. The times of all repeats are added up, so the plain time
      // reported for a run grows with devFcTimes.
      for (int32_t repeat = 0; repeat < options.devFcTimes; ++repeat) {
        uint32_t remaining = n;
        uint32_t position = 0;
        while (remaining >= 1) {
          const bool on_qemu = !kHostTwin && std::getenv("RUN_ON_QEMU") != nullptr;
          uint32_t batch = remaining;
          // Batches are cut to the smaller free capacity of the two cores; under QEMU everything
          // left goes in one batch. With 10 records and steady capacities of 4 and 6, the batches
          // are 4, 4 and 2, at positions 0, 4 and 8.
          if (!on_qemu) {
            batch =
                std::min({remaining, static_cast<uint32_t>(freeCapacity(0)), static_cast<uint32_t>(freeCapacity(1))});
          }
          // Only the last record of a batch is given the interrupt number, the one
          // submitFunccallBatch also receives. In the batches 4, 4 and 2 these are records 3, 7
          // and 9.
          records[position + batch - 1].interrupt_number = interrupt;
          const timeStamp batch_start = readMonotonicClock();
          uint32_t batch_mask = core_mask;
          // True for every batch of a group that had to be split, because each is then smaller
          // than n. A group that fits in one batch keeps the caller's mask.
          if (n > batch) {
            if (core_number == 2) {
              batch_mask = 3;
            } else if (core_number == 1) {
              const bool core0 = (core_mask & 1u) != 0;
              const bool core1 = (core_mask & 2u) != 0;
              const int32_t capacity0 = core0 ? std::max(cnn_core_fc_avl_cap(0), 0) : 0;
              // A single-core model goes to the core with more room, and a tie goes to core 0.
              // With both cores allowed, capacities 5 and 8 give mask 2, while 5 and 5 give mask
              // 1.
              batch_mask = core1 && cnn_core_fc_avl_cap(1) > capacity0 ? 2 : 1;
            } else {
              std::cerr << "Not implemented for more than " << static_cast<uint32_t>(core_number) << " cores"
                        << std::endl;
              runnerExit(1);
            }
          }
          if (log_level >= 2) {
            // Numbers count across the whole run: base holds the records of earlier groups,
            // position those of earlier batches in this one.
            runnerLogLine(__LINE__, "runModel", QXRT_SOURCE_TAG, "Will Run Fc %u ~ %u\n", base + position,
                          base + position + batch - 1);
            for (uint32_t i = 0; i < batch; ++i) {
              runnerLogLine(__LINE__, "runModel", QXRT_SOURCE_TAG, "Instruction Number of Fc %u: %u\n",
                            base + position + i, records[position + i].instruction_length);
            }
          }
          submitFunccallBatch(&records[position], batch, batch_mask, interrupt, &options);
          const double batch_ms = durationMs(batch_start, readMonotonicClock());
          segment_plain += batch_ms;
          if (log_level >= 2) runnerLogLine(__LINE__, "runModel", QXRT_SOURCE_TAG, "This FC Time: %.4f\n", batch_ms);
          if (on_qemu) {
            RunnerOut() << "TNX running this fc takes " << batch_ms << "ms" << std::endl;
          } else if (!kHostTwin && batch_ms > static_cast<double>(options.fcTimeoutThreshold)) {
            std::cerr << "It takes too much time to wait funccall to be done. Already waited for " << batch_ms
                      << std::endl;
            return give_up(kBatchTimeoutStatus);
          }
          position += batch;
          remaining -= batch;
        }
        if (log_level != 0 && options.devFcTimes >= 2) {
          RunnerOut() << "fc " << base << " ~ " << base + n - 1 << " run " << repeat << " done" << std::endl;
        }
      }
      // Must come before qxrtRiContinue, which overwrites n with the size of the next group.
      base += n;
      if (log_level != 0) {
        RunnerOut() << run_prefix << "[TIME] fc consume: " << segment_plain << "ms" << std::endl
                    << std::endl
                    << "========= Continue Ri =========" << std::endl;
      }
      run_plain += segment_plain;
      const timeStamp continue_start = readThreadCpuClock();
      // The group index serves as the stage number. The next stage's view has to be in the input
      // buffers before qxrtRiContinue moves on, and it is rewritten only if a region changed. The
      // time this takes is part of the printed qxrtRiContinue figure.
      if (stage_views && segment + 1 < stage_count && stageRoiDiffers(model, segment + 1, inputs, input_count)) {
        restoreStageInputs(saved, model, segment + 1, record_pointers, state.inputs.batchCounts);
      }
      const int32_t continued = qxrtRiContinue(&records, &n, ri_id, interrupt);
      // Unlike the calls under QXDK_RUNNER_CHECK, a failure here is reported and returned to the
      // caller after clean-up.
      if (continued != 0) {
        runnerReportStatus(static_cast<uint32_t>(continued), QXRT_SOURCE_TAG, __LINE__);
        return give_up(continued);
      }
      if (log_level != 0) {
        RunnerOut() << run_prefix << "[TIME] qxrtRiContinue consume: " << cpuMsSince(continue_start) << "ms"
                    << std::endl;
      }
    }

    uint32_t output_count = 0;
    const qxrt_feature_handle_t* outputs = nullptr;
    QXDK_RUNNER_CHECK(qxrtGetOutputFeatureNumber(&output_count, model));
    QXDK_RUNNER_CHECK(qxrtGetOutputFeatureHandles(&outputs, model));
    const timeStamp output_start = readThreadCpuClock();
    // Empty runs are left out because their inputs differ, so their outputs can't be expected to
    // match. With empty runs on, run 2 is compared with run 0.
    if (options.checkConsistency && !empty_run) {
      // The first checked run has nothing to compare with and names no dump.
      const std::string name = runName(model_index, model_name, run);
      uint32_t* crcs = nullptr;
      const int32_t checked = qxrtGetOutputCrcAndVerify(&crcs, static_cast<int32_t>(ri_id), previous_crcs,
                                                        static_cast<int32_t>(output_count),
                                                        previous_crcs != nullptr ? name.c_str() : nullptr);
      std::free(previous_crcs);
      // The new CRCs become the reference even after a mismatch, so with keepGoing each run is
      // compared with the checked run before it, not with the first. The array is owned here and
      // released with std::free.
      previous_crcs = crcs;
      if (checked != 0) {
        RunnerOut() << run_prefix << " Output stable check FAILED" << std::endl;
        if (!options.keepGoing) runnerFatalStatus(static_cast<uint32_t>(checked), QXRT_SOURCE_TAG, __LINE__);
      } else {
        RunnerOut() << run_prefix << " Output stable check PASS" << std::endl;
      }
    }
    // Run 0 is never an empty run, so the dump shows the outputs of the real inputs. It must come
    // before qxrtRiDestroy, as it reads the outputs through the run-instance id.
    if (run == 0 && !options.noDumpOutput) {
      if (log_level != 0) RunnerOut() << std::endl << "========= Dump Model Output =========" << std::endl;
      QXDK_RUNNER_CHECK(qxrtDumpModelOutputToFile(options.outputPath, nullptr, static_cast<int32_t>(ri_id)));
      syncOpenDescriptors();
    }
    const double output_ms = cpuMsSince(output_start);
    const timeStamp destroy_start = readThreadCpuClock();
    QXDK_RUNNER_CHECK(qxrtRiDestroy(ri_id));
    if (log_level != 0) {
      RunnerOut() << run_prefix << "[TIME] qxrtRiDestroy consume: " << cpuMsSince(destroy_start) << "ms" << std::endl;
    }
    // The check and the dump are tool work, so their time is taken out. If the thread used 12 ms,
    // 5 of them on output, and the function calls took 20 ms, the CPU time is 7 ms and the total
    // 27 ms.
    const double cpu_ms = cpuMsSince(run_start) - output_ms;
    plain_times.values.push_back(run_plain);
    cpu_times.values.push_back(cpu_ms);
    total_times.values.push_back(cpu_ms + run_plain);
    RunnerOut() << run_prefix << "[TIME] Model-run consumed time: " << cpu_ms + run_plain << "ms" << std::endl;
    if (stage_views) releaseStageInputs(saved);
  }
  std::free(previous_crcs);

  // Summary.
  const size_t runs = total_times.values.size();
  // Each completed run adds one value to all three series, so unequal lengths mean the averages
  // below would not describe the same runs.
  if (plain_times.values.size() != runs || cpu_times.values.size() != runs) {
    runnerFatalStatus(qxrtErrorForDeveloper, QXRT_SOURCE_TAG, __LINE__);
  }
  RunnerOut() << model_prefix << "[TIME] Model run consumed total time: " << total_times.sum() << "ms" << std::endl;
  if (runs != 0) {
    // Rates come from the mean in milliseconds: 25 ms gives 1000 / 25 = 40 FPS.
    RunnerOut() << model_prefix << "[TIME] Average time for each model executions(" << runs
                << "runs): " << total_times.mean() << "ms (FPS=" << 1000 / total_times.mean() << ")" << std::endl;
    RunnerOut() << model_prefix << "[TIME] Average plain funccall times for each model executions(" << runs
                << "runs): " << plain_times.mean() << "ms (FPS=" << 1000 / plain_times.mean() << ")" << std::endl;
    RunnerOut() << model_prefix << "[TIME] Average CPU Time for each model executions(" << runs
                << "runs): " << cpu_times.mean() << "ms" << std::endl;
    if (!kHostTwin && driverFcTime()) {
      RunnerOut() << "Time is measured by driver fc time" << std::endl;
      RunnerOut() << model_prefix << "[TIME] Average funccall CPU overhead for each model executions(" << runs
                  << "runs): " << 0 << "ms" << std::endl;
    }
    RunnerOut() << model_prefix << "[TIME] StdDev of time for model executions(" << runs
                << "runs): " << total_times.standardDeviation() << "ms" << std::endl;
    RunnerOut() << model_prefix << "[TIME] StdDev of plain funccall times for model executions(" << runs
                << "runs): " << plain_times.standardDeviation() << "ms" << std::endl;
    RunnerOut() << model_prefix << "[TIME] StdDev of CPU Time for model executions(" << runs
                << "runs): " << cpu_times.standardDeviation() << "ms" << std::endl;
  }

  // The output region and the inputs serve all runs, so they are released only after the last one.
  // With keepGoing, failed stability checks are printed but do not change the returned 0.
  releaseDeviceBuffers(state);
  return 0;
}

}  // namespace qxdk
