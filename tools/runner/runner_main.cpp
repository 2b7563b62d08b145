// The body of the model runners' main (qxdk-model-verifier on the host,
// qxdk-run-model-doraq-aarch64 and qxdk-run-model-velna-aarch64 on the device): process-wide
// set-up, the command line, the cores, the packed model, one run loop per model and the combined
// status.
#include "tools/runner/runner_main.h"

#include <dlfcn.h>
#include <sys/resource.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <fstream>
#include <future>
#include <iostream>
#include <iterator>
#include <vector>

#include "runtime/base/log.h"
#include "runtime/base/tnx_driver.h"
#include "runtime/model/qxm_load.h"
#include "runtime/run/run_instance_loop.h"
#include "tools/runner/funccall_batch.h"
#include "tools/runner/run_model.h"
#include "tools/runner/runner_build.h"
#include "tools/runner/runner_check.h"
#include "tools/runner/runner_driver.h"
#include "tools/runner/runner_files.h"
#include "tools/runner/runner_log.h"
#include "tools/runner/runner_options.h"
#include "tools/runner/runner_out.h"

#ifdef QXDK_VARIANT_HOST
#include "sim/emulated_driver.h"
#endif

namespace {

// Carries one runner process from start-up to exit status. runnerMain stores the memory hooks and,
// on the device, raises the priority and registers the error handler; runRunner then reads the
// options, prepares cores and runtime, loads the packed model, runs its models and unloads it. The
// record behind runnerGlobalConfig is the shared state: hooks, pool switch and march must be in it
// before qxrtSetGlobalConfig, which comes before loading. A failed runtime call aborts at
// QXDK_RUNNER_CHECK, while the statuses of the runs are combined and returned.
constexpr const char* kDriverTimeSwitch = "/sys/devices/system/tnx/fc_time_enable";
constexpr size_t kMarchTagSize = 16;

// The driver's error handler.
int onTnxError() {
  std::cerr << "Tnx error handler is called" << std::endl;
  return 0;
}

bool environmentIsOne(const char* name) {
  const char* value = std::getenv(name);
  // Only the exact text "1" switches a mode on; "true" or "01" counts as off, like an unset
  // variable.
  return value != nullptr && std::strcmp(value, "1") == 0;
}

// The march the packed model's tag names ("Q7 ", "Q7A"), or "???"; the second-architecture
// runner leaves it to the runtime.
uint32_t marchOfQxmFile(const char* path) {
  std::ifstream file(path != nullptr ? path : "", std::ios::binary);
  if (!file) {
    std::cerr << "can not open qxm file!" << std::endl;
    return qxdk::marchCode("???");
  }
  // This read happens after load_start is taken, so its CPU time is part of the load time that
  // runRunner prints.
  const std::vector<char> bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  if (qxdk::kSecondArchitectureRunner || bytes.size() < kMarchTagSize) return qxdk::marchCode("???");
  if (std::memcmp(bytes.data(), "#Q7 qxm#########", kMarchTagSize) == 0) return qxdk::marchCode("Q7 ");
  if (std::memcmp(bytes.data(), "#Q7Aqxm#########", kMarchTagSize) == 0) return qxdk::marchCode("Q7A");
  return qxdk::marchCode("???");
}

// Device runners: driver-measured times when one model runs, the driver's switch is set and
// QXDK_MODEL_VERIFIER_USE_DRIVER_FC_TIME asks for them.
void setUpDriverTime(const qxdk::cmdOptions& options) {
  qxdk::setDriverFcTime(!options.disableDriverFcTime && options.modelNames.size() <= 1);
  // The variable's presence is enough, whatever its value, unlike the switches read with
  // environmentIsOne.
  if (std::getenv("QXDK_MODEL_VERIFIER_USE_DRIVER_FC_TIME") == nullptr) {
    qxdk::setDriverFcTime(false);
    return;
  }
  if (!qxdk::driverFcTime()) return;
  qxdk::RunnerOut() << "Try to enable driver fc time" << std::endl;
  // A missing switch file is no error: the function returns with driver timing still on.
  if (!std::ifstream(kDriverTimeSwitch)) return;
  std::ofstream writer(kDriverTimeSwitch);
  if (writer) writer << "1" << std::endl;
  // std::endl has flushed by now, so this one test catches a failed open as well as a refused
  // write.
  if (!writer) {
    std::cerr << "Fail to write " << kDriverTimeSwitch << " when it exists" << std::endl;
    qxdk::runnerExit(1);
  }
}

// --reboot-tnx: clock off, power off, power on, clock on, over cores 0 and 1.
void rebootCores() {
  // Failures are collected, so each step is still tried on both cores before the process ends with
  // status 1.
  bool failed = false;
  for (uint32_t core = 0; core < 2; ++core) {
    if (tnx_set_clk(core, 0) != 0) {
      std::cerr << "Fail to disable clock of core " << core << std::endl;
      failed = true;
    }
  }
  for (uint32_t core = 0; core < 2; ++core) {
    if (tnx_set_power(core, 0) != 0) {
      std::cerr << "Fail to power off core " << core << std::endl;
      failed = true;
    }
  }
  for (uint32_t core = 0; core < 2; ++core) {
    if (tnx_set_power(core, 1) != 0) {
      std::cerr << "Fail to power on core " << core << std::endl;
      failed = true;
    }
  }
  for (uint32_t core = 0; core < 2; ++core) {
    if (tnx_set_clk(core, 1) != 0) {
      std::cerr << "Fail to enable clock of core " << core << std::endl;
      failed = true;
    }
  }
  if (failed) qxdk::runnerExit(1);
  qxdk::RunnerOut() << "Successfully rebooted core " << 0 << std::endl
                    << "Successfully rebooted core " << 1 << std::endl;
}

int runRunner(int argc, char** argv) {
  qxdk::cmdOptions options;
  qxdk::parseCmdOptions(options, argc, argv);
  qxrt_global_config_t& config = qxdk::runnerGlobalConfig();
#ifdef QXDK_VARIANT_HOST
  QXDK_RUNNER_CHECK(qxrtSimMemoryInit(options.memorySize));
#endif
  // This and the march below go into the record before qxrtSetGlobalConfig receives it.
  if (options.disableMemPool) config.use_memory_pool = 0;
  if (environmentIsOne("QXDK_MODEL_VERIFIER_WAIT_FC_DONE")) {
    qxdk::setWaitDoneMode(true);
    qxdk::RunnerOut() << "Use wait_fc_done instead of check_fc_done" << std::endl;
  }
  if (environmentIsOne("QXDK_NO_EXIT_WHEN_WAIT_FC_ERROR")) {
    qxdk::setNoExitMode(true);
    qxdk::RunnerOut() << "No exit when wait fc errors" << std::endl;
  }
  if (!qxdk::kHostTwin) setUpDriverTime(options);
  if (options.rebootTnx) rebootCores();
  qx_tnx_core_open(0);
  qx_tnx_core_open(1);
  QXDK_RUNNER_CHECK(qxrtSetLogLevel());

  // A thread CPU clock: time spent waiting for the disk is not in the printed figure.
  const qxdk::timeStamp load_start = qxdk::readThreadCpuClock();
  config.march = marchOfQxmFile(options.qxmFile);
  QXDK_RUNNER_CHECK(qxrtSetGlobalConfig(&config));
  qxrt_qxm_handle_t qxm = 0;
  QXDK_RUNNER_CHECK(qxrtLoadQXMFromFile(&qxm, options.qxmFile));
  qxdk::RunnerOut() << "[TIME] Load QXM consume: " << qxdk::durationMs(load_start, qxdk::readThreadCpuClock()) << "ms"
                    << std::endl;

  int32_t status = 0;
  const size_t models = options.modelNames.size();
  if (models > 1) {
    std::vector<std::future<int32_t>> runs;
    for (size_t i = 0; i < models; ++i) {
      // std::async copies the options for each thread, while the handle names the one loaded model
      // that all runs share. CompleteAndCheck has made sure that coreMasks holds one entry per
      // model, so the index is in range.
      runs.push_back(std::async(std::launch::async, qxdk::runModel, options, qxm,
                                static_cast<uint32_t>(options.coreMasks[i]), static_cast<uint32_t>(i)));
    }
    // get rethrows a run's exception, so all runs are waited for before the first result is taken.
    for (std::future<int32_t>& run : runs) run.wait();
    // Statuses are joined bit by bit: 57 and 0 give 57, but two different failures blend, as 57
    // and 6 give 63.
    for (std::future<int32_t>& run : runs) status |= run.get();
  } else {
    // Without -c the mask is -1, which becomes 0xFFFFFFFF, any core.
    status = qxdk::runModel(options, qxm, static_cast<uint32_t>(options.coreMasks.at(0)), 0);
  }
  // Comes only after the runs have ended, since they work on this handle.
  QXDK_RUNNER_CHECK(qxrtOffloadQXM(qxm));
  QXDK_RUNNER_CHECK(qxrtDeepFreeMemory());
  return status;
}

}  // namespace

namespace qxdk {

int runnerMain(int argc, char** argv) {
  qxrt_global_config_t& config = qxdk::runnerGlobalConfig();
  config.device_alloc = tnx_mem_alloc;
  config.cached_alloc = tnx_cpumem_alloc;
  config.device_free = tnx_mem_free;
  config.cached_free = tnx_cpumem_free;
  config.memcpy_hook = tnx_memcpy;
  if (!qxdk::kHostTwin) {
    // -20 is the highest priority and usually needs privileges; a refusal is reported and the run
    // goes on.
    const int result = setpriority(PRIO_PROCESS, 0, -20);
    if (result != 0) {
      std::cerr << "setpriority() fails with return code " << result << " " << std::strerror(errno) << std::endl;
    }
    using errorHandlerRegistration = int (*)(int (*)());
    // Looked up at run time, so a driver library without this symbol just skips the registration
    // instead of failing to link.
    if (void* found = dlsym(RTLD_DEFAULT, "tnx_register_error_handler_qxdk3_temp"); found != nullptr) {
      reinterpret_cast<errorHandlerRegistration>(found)(onTnxError);
      qxdk::RunnerOut() << "Tnx error handler registered" << std::endl;
    }
  }
  try {
    return runRunner(argc, argv);
  } catch (const std::exception& error) {
    std::cerr << error.what() << std::endl;
    return 255;
  }
}

}  // namespace qxdk
