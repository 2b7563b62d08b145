// The model runners' submission of one batch of function-call records: to the accelerator
// driver, or as a task of the DSP remote-call interface when the batch's first record names a DSP
// core, and the wait for its interrupt.
#pragma once

#include <cstddef>
#include <cstdint>
#include <list>
#include <map>
#include <mutex>

#include "runtime/base/funccall.h"

namespace qxdk {

struct cmdOptions;

/// The core indices the runtime writes into the records of a DSP segment.
inline constexpr uint32_t kDspCoreIndex = 0xFFFF02;
inline constexpr uint32_t kDspCoreIndexAlternative = 0xFFFF03;

/// One buffer as the DSP remote-call interface receives it.
struct DspBufferDescriptor {
  uint64_t physicalAddress = 0;
  uint64_t reserved = 0;
  uint32_t size = 0;
  uint32_t padding = 0;
};
static_assert(sizeof(DspBufferDescriptor) == 24);

/// The control record of a DSP task: command 66 with value 1 runs the task.
struct DspControl {
  uint32_t reserved = 0;
  int32_t command = 66;
  int32_t value = 1;
};
static_assert(sizeof(DspControl) == 12);

/// One DSP batch in flight; the remote-call interface receives pointers into it.
struct DspTask {
  uint64_t handle = 0;  ///< written by qxDSPRpc
  DspBufferDescriptor input;
  DspBufferDescriptor output;
  DspControl control;
};
static_assert(offsetof(DspTask, input) == 8 && offsetof(DspTask, output) == 32 && offsetof(DspTask, control) == 56);

/// The DSP tasks in flight of each core mask, in submission order (a list, so that a task's
/// address stays put while the interface holds it).
using DspPendingTasks = std::map<uint32_t, std::list<DspTask>>;
/// The interrupt number of the record that created each task, by task handle.
using DspTaskInterrupts = std::map<uint64_t, uint32_t>;

/// The three functions of the DSP remote-call library, all null until bound.
struct DspRpcApi {
  void* library = nullptr;
  int32_t (*qxDSPRpc)(void** task, void* input, void* output, const void* control) = nullptr;
  int32_t (*qxDSPWaitTaskDone)(void* task, int32_t timeout) = nullptr;
  int32_t (*qxDSPReleaseTask)(void* task) = nullptr;
  bool bound() const { return qxDSPRpc != nullptr && qxDSPWaitTaskDone != nullptr && qxDSPReleaseTask != nullptr; }
};

/// The library the device runner loads the DSP functions from when QXRT_RPC_LIB_PATH does not
/// name one by an absolute path.
inline constexpr const char* kDspRpcLibraryPath = "/lib/libqx_arm_rpc.so";

/// Opens the DSP remote-call library and looks up its three functions into `api`: the library is
/// QXRT_RPC_LIB_PATH when that is an absolute path (read with secure_getenv, so a privileged
/// process ignores it), else /lib/libqx_arm_rpc.so ("use libqx_arm_rpc.so in <path>" first). A
/// library that does not open ("open dsp rpc lib failed! error: <reason>") or lacks one of the
/// functions leaves `api` unbound and gives -1; else 0.
int32_t loadDspRpcApi(DspRpcApi& api);

/// The process-wide switches main sets before any model runs: wait for the next interrupt of the
/// mask (QXDK_MODEL_VERIFIER_WAIT_FC_DONE=1) instead of checking for the batch's own, and go on
/// after a wrong wait result (QXDK_NO_EXIT_WHEN_WAIT_FC_ERROR=1).
void setWaitDoneMode(bool on);
void setNoExitMode(bool on);
bool waitDoneMode();
bool noExitMode();

/// Submits the `count` records from `records` on the cores of `core_mask` and waits until the
/// batch has raised `interrupt` (options null: time-out 9999, no delay). A batch whose first record
/// has a DSP core index becomes a DSP task (host: the emulated DSP; doraq device: the library of
/// loadDspRpcApi; velna device: "init dsp rpc apis failed", exit 8). A failed submission ends the
/// process with status 8, a wrong wait result with 9 unless no-exit mode is on. Returns the wait
/// result. With --dev-fc-submit-delay-us D > 0 it then prints "Funccall time = <t> us, delay time
/// = D us" and sleeps D microseconds.
int32_t submitFunccallBatch(qxrt_funccall_t* records, uint32_t count, uint32_t core_mask, uint32_t interrupt,
                            const cmdOptions* options);

/// The process-wide DSP bookkeeping, for tests.
DspPendingTasks& dspPendingTasks();
DspTaskInterrupts& dspTaskInterrupts();

}  // namespace qxdk
