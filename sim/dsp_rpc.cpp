// The emulated DSP remote calls: the task table, one thread per task running qxrtXtensaForward,
// and the wait that joins it and hands back the executor's status.
#include "sim/dsp_rpc.h"

#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <thread>

#include "runtime/run/xtensa_executor.h"

namespace {

constexpr int32_t kRunCommand = 66;
constexpr uintptr_t kFirstHandle = 255;

// One task: its thread, and the result area the executor's status is kept in.
struct DspTask {
  std::thread worker;
  int32_t status = -1;
  int32_t value = 0;
  uint8_t reserved[72] = {};
};

struct DspTaskTable {
  std::mutex mutex;
  std::map<uintptr_t, DspTask> tasks;
  uintptr_t next_handle = kFirstHandle;
};

DspTaskTable& Table() {
  static DspTaskTable table;
  return table;
}

int32_t ReadInt(const void* record, size_t offset) {
  int32_t value = 0;
  std::memcpy(&value, static_cast<const uint8_t*>(record) + offset, sizeof(value));
  return value;
}

}  // namespace

extern "C" {

int32_t qxDSPRpc(void** task, void* data, void*, const void* control) {
  if (task == nullptr) {
    std::fprintf(stderr, "dsp_rpc task is null\n");
    return -1;
  }
  if (control == nullptr) {
    std::fprintf(stderr, "dsp_rpc ctrl param is null\n");
    return -1;
  }
  DspTaskTable& table = Table();
  std::lock_guard<std::mutex> lock(table.mutex);
  const uintptr_t handle = table.next_handle++;
  *task = reinterpret_cast<void*>(handle);
  DspTask& entry = table.tasks[handle];
  // Handles are never reused, so a running worker here is a broken table.
  if (entry.worker.joinable()) std::terminate();
  entry.status = -1;
  entry.value = ReadInt(control, 8);
  std::memset(entry.reserved, 0, sizeof(entry.reserved));
  const int32_t command = ReadInt(control, 4);
  if (command != kRunCommand) {
    std::fprintf(stderr, "dsp_rpc cmd is unsuppoted: %d", command);
    std::fflush(stderr);
    return -1;
  }
  // The entry's address stays put: std::map does not move its elements.
  entry.worker = std::thread([&entry, data] { entry.status = qxrtXtensaForward(static_cast<qxrt_dsp_task_t*>(data)); });
  return 0;
}

int32_t qxDSPWaitTaskDone(void* task) {
  const auto handle = reinterpret_cast<uintptr_t>(task);
  DspTaskTable& table = Table();
  std::thread worker;
  {
    std::lock_guard<std::mutex> lock(table.mutex);
    const auto entry = table.tasks.find(handle);
    if (entry == table.tasks.end()) {
      std::fprintf(stderr, "dsp waiting task is not set yet.\n");
      return -1;
    }
    worker = std::move(entry->second.worker);
  }
  // Outside the mutex: other tasks start and end meanwhile.
  if (worker.joinable()) worker.join();
  std::lock_guard<std::mutex> lock(table.mutex);
  const auto entry = table.tasks.find(handle);
  // Another wait for the same handle collected it meanwhile.
  if (entry == table.tasks.end()) return -1;
  const int32_t status = entry->second.status;
  table.tasks.erase(entry);
  return status;
}

int32_t qxDSPReleaseTask(void*) { return 0; }

}  // extern "C"
