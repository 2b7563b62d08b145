// Test doubles of the accelerator driver's core functions for the run-loop tests: a submission is
// recorded and its last record's interrupt is raised at once.
#include "tools/runner/tests/loop/driver_doubles.h"

#include <atomic>
#include <cstdlib>
#include <mutex>

#include "runtime/base/funccall.h"

namespace qxdk::testing_runner {
namespace {

std::mutex g_mutex;
int32_t g_capacity[2] = {1024, 1024};
std::vector<submittedBatch> g_batches;
std::vector<int32_t> g_raised;

}  // namespace

std::atomic<int> g_power_calls{0};

void setFreeCapacities(int32_t core0, int32_t core1) {
  std::lock_guard<std::mutex> lock(g_mutex);
  g_capacity[0] = core0;
  g_capacity[1] = core1;
}

const std::vector<submittedBatch>& submittedBatches() { return g_batches; }

int clockAndPowerCalls() { return g_power_calls; }

}  // namespace qxdk::testing_runner

using qxdk::testing_runner::g_batches;
using qxdk::testing_runner::g_capacity;
using qxdk::testing_runner::g_mutex;
using qxdk::testing_runner::g_raised;

extern "C" {

int32_t qx_tnx_core_set_fc(const qxrt_funccall_t* records, uint32_t count, uint32_t core_mask, uint32_t) {
  if (count == 0) return -1;
  std::lock_guard<std::mutex> lock(g_mutex);
  qxdk::testing_runner::submittedBatch batch;
  batch.count = count;
  batch.coreMask = core_mask;
  for (uint32_t i = 0; i < count; ++i) batch.interrupts.push_back(records[i].interrupt_number);
  g_batches.push_back(batch);
  g_raised.push_back(static_cast<int32_t>(records[count - 1].interrupt_number));
  return 0;
}

int32_t cnn_core_check_fc_done(uint32_t, int32_t interrupt, int32_t) {
  std::lock_guard<std::mutex> lock(g_mutex);
  for (auto raised = g_raised.begin(); raised != g_raised.end(); ++raised) {
    if (*raised == interrupt) {
      g_raised.erase(raised);
      return interrupt;
    }
  }
  return -1;
}

int32_t qx_tnx_core_wait_fc_done(uint32_t, uint32_t) {
  std::lock_guard<std::mutex> lock(g_mutex);
  if (g_raised.empty()) return -1;
  const int32_t first = g_raised.front();
  g_raised.erase(g_raised.begin());
  return first;
}

int32_t qx_tnx_core_open(uint32_t) { return 0; }

// The camera library: absent from these tests' models, so every call fails.
int qx_camio_init(const char*) { return -1; }
int qx_camio_start(void) { return -1; }
int qx_camio_get_info(int32_t, void*) { return -1; }
int qx_camio_pym_process(void*) { return -1; }
int qx_camio_src_free(void*) { return -1; }
int qx_camio_free(void*) { return -1; }

#ifdef QXDK_TEST_HOST_BUILD
// The emulated DSP's functions, which the host runner binds at link time: no DSP batches here.
int32_t qxDSPRpc(void**, void*, void*, const void*) { return -1; }
int32_t qxDSPWaitTaskDone(void*) { return -1; }
int32_t qxDSPReleaseTask(void*) { return 0; }
#else
// The functions the host takes from its emulated driver's objects (where the free capacity is
// always 1024) and the device build's test driver lacks.
int32_t cnn_core_fc_avl_cap(uint32_t core) {
  std::lock_guard<std::mutex> lock(g_mutex);
  return core < 2 ? g_capacity[core] : -1;
}
// Clock and power calls succeed, except the clock calls of the core QXDK_TEST_FAILING_CLOCK_CORE
// names; each call is counted.
int32_t tnx_set_clk(uint32_t core, uint32_t) {
  ++qxdk::testing_runner::g_power_calls;
  const char* failing = std::getenv("QXDK_TEST_FAILING_CLOCK_CORE");
  return failing != nullptr && std::strtoul(failing, nullptr, 10) == core ? -1 : 0;
}
int32_t tnx_set_power(uint32_t, uint32_t) {
  ++qxdk::testing_runner::g_power_calls;
  return 0;
}
void tnx_mem_cache_flush(uint64_t, uint32_t) {}
// The driver's optional error-handler registration, which the device runners look up by name.
int tnx_register_error_handler_qxdk3_temp(int (*)()) { return 0; }
#endif

}  // extern "C"
