// The model runners' batch submission: the accelerator driver's submission and waits, the DSP
// tasks with their bookkeeping, and the DSP remote-call library of each build.
#include "tools/runner/funccall_batch.h"

#include <dlfcn.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>

#include "tools/runner/runner_check.h"
#include "tools/runner/runner_driver.h"
#include "tools/runner/runner_options.h"
#include "tools/runner/runner_out.h"

#ifdef QXDK_VARIANT_HOST
#include "sim/dsp_rpc.h"
#endif

namespace qxdk {
namespace {

constexpr int32_t kDefaultMaxFcTime = 9999;
constexpr int kSubmissionFailureStatus = 8;
constexpr int kWaitFailureStatus = 9;

std::atomic<bool> wait_done_mode{false};
std::atomic<bool> no_exit_mode{false};

// Guards the first message of a submission, the DSP library, both DSP maps and every DSP send
// and wait; driver submissions and waits run without it.
std::mutex& submissionMutex() {
  static std::mutex mutex;
  return mutex;
}

std::mutex& libraryMutex() {
  static std::mutex mutex;
  return mutex;
}

DspRpcApi& processDspRpcApi() {
  static DspRpcApi api;
  return api;
}

std::string pointerForm(uint64_t value) {
  std::ostringstream text;
  text << "0x" << std::hex << value;
  return text.str();
}

#ifdef QXDK_VARIANT_HOST
// The emulated DSP waits without a time-out.
int32_t hostWaitTaskDone(void* task, int32_t) { return ::qxDSPWaitTaskDone(task); }
#endif

// Binds the DSP functions of this build into `api` when they are not bound yet: 0, or -1 after
// "init dsp rpc apis failed".
int32_t bindDspRpcApi(DspRpcApi& api) {
  std::unique_lock<std::mutex> lock(libraryMutex());
  if (api.qxDSPRpc == nullptr && api.qxDSPWaitTaskDone == nullptr && api.qxDSPReleaseTask == nullptr) {
#if defined(QXDK_VARIANT_HOST)
    api.qxDSPRpc = &::qxDSPRpc;
    api.qxDSPWaitTaskDone = &hostWaitTaskDone;
    api.qxDSPReleaseTask = &::qxDSPReleaseTask;
#elif defined(QXDK_VARIANT_DORAQ_AARCH64)
    loadDspRpcApi(api);
#endif
  }
  if (api.bound()) return 0;
  lock.unlock();
  std::cerr << "init dsp rpc apis failed" << std::endl;
  return -1;
}

[[noreturn]] void submissionFailure(uint32_t core_mask) {
  std::cerr << "cnn_core_set_fc fails "
            << " Core Mask: " << core_mask << std::endl;
  runnerExit(kSubmissionFailureStatus);
}

// Sends the DSP batch of `record` as a new task of `core_mask`; 0, or the failing status. Runs
// under the submission mutex.
int32_t sendDspTask(const qxrt_funccall_t& record, uint32_t core_mask) {
  DspRpcApi& api = processDspRpcApi();
  if (bindDspRpcApi(api) != 0) return -1;
  RunnerOut() << "dsp input/output mem phyaddr = " << std::hex << record.instruction_address << std::dec
              << " size = " << record.instruction_length << std::endl;
  std::list<DspTask>& tasks = dspPendingTasks()[core_mask];
  DspTask& task = tasks.emplace_back();
  task.input.physicalAddress = record.instruction_address;
  task.input.size = record.instruction_length;
  task.output = task.input;
  void* handle = nullptr;
  const int32_t status = api.qxDSPRpc(&handle, &task.input, &task.output, &task.control);
  task.handle = reinterpret_cast<uintptr_t>(handle);
  if (status != 0) {
    tasks.pop_back();
    if (tasks.empty()) dspPendingTasks().erase(core_mask);
    std::cerr << "rmsg send message to dsp failed. return val = " << status << std::endl;
    return status;
  }
  dspTaskInterrupts()[task.handle] = record.interrupt_number;
  RunnerOut() << "register dsp task interrupt map @" << pointerForm(task.handle) << "=" << record.interrupt_number
              << std::endl;
  return 0;
}

void releaseDspTask(DspRpcApi& api, uint64_t handle) {
  const int32_t released = api.qxDSPReleaseTask(reinterpret_cast<void*>(static_cast<uintptr_t>(handle)));
  if (released != 0) std::cerr << "rmsg release task failed. return val = " << released << std::endl;
}

int32_t waitDspTask(DspRpcApi& api, uint64_t handle, int32_t timeout) {
  const int32_t waited = api.qxDSPWaitTaskDone(reinterpret_cast<void*>(static_cast<uintptr_t>(handle)), timeout);
  if (waited != 0) std::cerr << "rmsg receive message from dsp failed. return val = " << waited << std::endl;
  return waited;
}

// Before a wrong wait result ends the process: waits for every DSP task still in flight, so none
// is left running at exit (the host's emulated DSP ends the process on a task never waited for).
void waitForAllDspTasks(int32_t timeout) {
  std::lock_guard<std::mutex> lock(submissionMutex());
  DspRpcApi& api = processDspRpcApi();
  for (auto& [mask, tasks] : dspPendingTasks()) {
    for (const DspTask& task : tasks) {
      if (waitDspTask(api, task.handle, timeout) == 0) releaseDspTask(api, task.handle);
    }
  }
  dspPendingTasks().clear();
}

// Wait-done mode: the mask's first DSP task, or the mask's next interrupt.
int32_t waitDone(uint32_t core_mask, int32_t timeout) {
  int32_t result = 0;
  {
    std::unique_lock<std::mutex> lock(submissionMutex());
    const auto pending = dspPendingTasks().find(core_mask);
    if (pending == dspPendingTasks().end()) {
      lock.unlock();
      result = qx_tnx_core_wait_fc_done(core_mask, static_cast<uint32_t>(timeout));
    } else {
      DspRpcApi& api = processDspRpcApi();
      const uint64_t handle = pending->second.front().handle;
      result = waitDspTask(api, handle, timeout);
      if (result == 0) {
        releaseDspTask(api, handle);
        const auto registered = dspTaskInterrupts().find(handle);
        if (registered == dspTaskInterrupts().end()) {
          runnerFatalText("received interrupt from an un-registered dsp task.");
        }
        result = static_cast<int32_t>(registered->second);
        dspPendingTasks().erase(pending);
      }
    }
  }
  if (result < 0) {
    std::cerr << "cnn_core_wait_fc_done returns unexpected " << result << " with core_mask=" << core_mask << std::endl;
    if (!noExitMode()) {
      waitForAllDspTasks(timeout);
      runnerExit(kWaitFailureStatus);
    }
  }
  return result;
}

// Check mode: the DSP task registered under `interrupt`, or the driver's check for it.
int32_t checkDone(uint32_t core_mask, uint32_t interrupt, int32_t timeout) {
  int32_t result = -1;
  {
    std::unique_lock<std::mutex> lock(submissionMutex());
    const auto pending = dspPendingTasks().find(core_mask);
    if (pending == dspPendingTasks().end()) {
      lock.unlock();
      result = cnn_core_check_fc_done(core_mask, static_cast<int32_t>(interrupt), timeout);
    } else {
      std::list<DspTask>& tasks = pending->second;
      auto chosen = tasks.end();
      for (auto task = tasks.begin(); task != tasks.end(); ++task) {
        const auto registered = dspTaskInterrupts().find(task->handle);
        if (registered == dspTaskInterrupts().end()) {
          runnerFatalText("received an un-registered dsp task @" + pointerForm(task->handle));
        }
        if (registered->second == interrupt) chosen = task;
      }
      // No task of the mask raises this interrupt: a wrong wait result (-1).
      if (chosen != tasks.end()) {
        DspRpcApi& api = processDspRpcApi();
        const uint64_t handle = chosen->handle;
        result = waitDspTask(api, handle, timeout);
        if (result == 0) {
          releaseDspTask(api, handle);
          tasks.erase(chosen);
          if (tasks.empty()) dspPendingTasks().erase(pending);
          dspTaskInterrupts().erase(handle);
          result = static_cast<int32_t>(interrupt);
        }
      }
    }
  }
  if (result != static_cast<int32_t>(interrupt)) {
    std::cerr << "cnn_core_check_fc_done returns unexpected " << result << " with core_mask=" << core_mask
              << ". Expect " << interrupt << std::endl;
    if (!noExitMode()) {
      waitForAllDspTasks(timeout);
      runnerExit(kWaitFailureStatus);
    }
  }
  return result;
}

}  // namespace

DspPendingTasks& dspPendingTasks() {
  static DspPendingTasks tasks;
  return tasks;
}

DspTaskInterrupts& dspTaskInterrupts() {
  static DspTaskInterrupts interrupts;
  return interrupts;
}

void setWaitDoneMode(bool on) { wait_done_mode = on; }
void setNoExitMode(bool on) { no_exit_mode = on; }
bool waitDoneMode() { return wait_done_mode; }
bool noExitMode() { return no_exit_mode; }

int32_t loadDspRpcApi(DspRpcApi& api) {
  // Only an absolute path is taken from the environment: a relative one would run code from
  // wherever the runner was started.
  const char* configured = secure_getenv("QXRT_RPC_LIB_PATH");
  const char* path = configured != nullptr && configured[0] == '/' ? configured : kDspRpcLibraryPath;
  RunnerOut() << "use libqx_arm_rpc.so in " << path << std::endl;
  void* library = dlopen(path, RTLD_LAZY);
  if (library == nullptr) {
    std::cerr << "open dsp rpc lib failed!";
    if (const char* reason = dlerror(); reason != nullptr) std::cerr << " error: " << reason;
    std::cerr << std::endl;
    return -1;
  }
  DspRpcApi found;
  found.library = library;
  found.qxDSPRpc = reinterpret_cast<decltype(found.qxDSPRpc)>(dlsym(library, "qxDSPRpc"));
  found.qxDSPWaitTaskDone = reinterpret_cast<decltype(found.qxDSPWaitTaskDone)>(dlsym(library, "qxDSPWaitTaskDone"));
  found.qxDSPReleaseTask = reinterpret_cast<decltype(found.qxDSPReleaseTask)>(dlsym(library, "qxDSPReleaseTask"));
  if (!found.bound()) {
    // A library without the three functions is of no use; it stays unbound.
    dlclose(library);
    return -1;
  }
  api = found;
  return 0;
}

int32_t submitFunccallBatch(qxrt_funccall_t* records, uint32_t count, uint32_t core_mask, uint32_t interrupt,
                            const cmdOptions* options) {
  const auto start = std::chrono::system_clock::now();
  std::unique_lock<std::mutex> lock(submissionMutex());
  RunnerOut() << "set fc using wrapper" << std::endl;
  const uint32_t core = records[0].core_index;
  if (core != kDspCoreIndex && core != kDspCoreIndexAlternative) {
    lock.unlock();
    const int32_t status = qx_tnx_core_set_fc(records, count, core_mask, 0);
    if (status != 0) {
      std::cerr << "cnn set fc failed. return val = " << status << std::endl;
      submissionFailure(core_mask);
    }
  } else {
    const int32_t status = sendDspTask(records[0], core_mask);
    lock.unlock();
    if (status != 0) submissionFailure(core_mask);
  }

  const int32_t timeout = options != nullptr ? options->maxFcTime : kDefaultMaxFcTime;
  const uint32_t delay_us = options != nullptr ? options->fcSubmitDelayUs : 0;
  const int32_t result = waitDoneMode() ? waitDone(core_mask, timeout) : checkDone(core_mask, interrupt, timeout);
  if (delay_us != 0) {
    const auto elapsed = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now() - start);
    RunnerOut() << "Funccall time = " << elapsed.count() / 1000 << " us, delay time = " << delay_us << " us"
                << std::endl;
    std::this_thread::sleep_for(std::chrono::microseconds(delay_us));
  }
  return result;
}

}  // namespace qxdk
