// The emulated driver's cores: the completion queues, the interrupt registry and number pool,
// the submission with its per-core step and descriptor encoding, the core workers, the waits and
// the drain.
#include "sim/emulated_cores.h"

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <list>
#include <memory>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>

#include "common/report.h"
#include "hwmodel/sim_addresses.h"
#include "march/interface/march_code.h"
#include "runtime/base/log.h"
#include "runtime/base/status.h"
#include "runtime/base/tnx_driver.h"
#include "runtime/run/run_instance.h"
#include "sim/device_funccall.h"
#include "sim/driver_trace.h"
#include "sim/emulated_driver.h"
#include "sim/emulated_memory.h"
#include "sim/simulate_funccalls.h"

namespace qxdk {
namespace {

// Messages "reported" to the user appear at every log level of 0 and above.
constexpr int32_t kTraceReported = -1;

constexpr uint32_t kAnyCoreMask = 0xFFFFFFFFu;
constexpr uint32_t kNoCore = 0xFFFFFFFFu;
constexpr uint32_t kQueueCount = 4;
constexpr uint32_t kLargestInterrupt = 4095;
constexpr size_t kRecordBytes = 1080;

// ---- The process-wide objects ----

// A posted interrupt number and whether its submission failed.
struct Completion {
  uint32_t number = 0;
  bool failed = false;
};

struct CompletionQueues {
  ~CompletionQueues() {
    shut_down.store(1, std::memory_order_seq_cst);
    for (auto& condition : conditions) condition.notify_all();
  }
  std::list<Completion> queues[kQueueCount];
  std::mutex mutexes[kQueueCount];
  std::condition_variable conditions[kQueueCount];
  std::atomic<uint8_t> shut_down{0};
};

struct InterruptRegistry {
  ~InterruptRegistry() { shut_down.store(1, std::memory_order_seq_cst); }
  std::mutex lock;
  std::map<uint32_t, uint32_t> mask_code_of;
  std::map<uint32_t, int32_t> pending_cores_of;
  /// The interrupt numbers in flight one of whose cores failed.
  std::set<uint32_t> failed;
  std::atomic<uint8_t> shut_down{0};
};

struct InterruptNumberPool {
  ~InterruptNumberPool() { shut_down.store(1, std::memory_order_seq_cst); }
  std::mutex lock;
  std::set<int32_t> reserved;
  std::atomic<uint8_t> shut_down{0};
};

CompletionQueues& Queues() {
  static CompletionQueues queues;
  return queues;
}
InterruptRegistry& Registry() {
  static InterruptRegistry registry;
  return registry;
}
InterruptNumberPool& Pool() {
  static InterruptNumberPool pool;
  return pool;
}

bool IsShutDown(const std::atomic<uint8_t>& flag) { return flag.load(std::memory_order_seq_cst) != 0; }

// ---- Masks and records ----

// 1 to 4, or 0 for an invalid mask.
uint32_t MaskCode(uint32_t mask) {
  if (mask == kAnyCoreMask) return 4;
  return mask & 3u;
}

uint32_t MaskOfCode(uint32_t code) { return code == 4 ? kAnyCoreMask : code; }

template <typename T>
T ReadField(const uint8_t* record, size_t offset) {
  T value;
  std::memcpy(&value, record + offset, sizeof(T));
  return value;
}

template <typename T>
void WriteField(uint8_t* out, size_t offset, T value) {
  std::memcpy(out + offset, &value, sizeof(T));
}

const uint8_t* Record(const void* records, int32_t index) {
  return static_cast<const uint8_t*>(records) + kRecordBytes * static_cast<size_t>(index);
}
uint32_t CoreOf(const void* records, int32_t index) { return ReadField<uint32_t>(Record(records, index), 32); }
uint32_t InterruptOf(const void* records, int32_t index) { return ReadField<uint32_t>(Record(records, index), 28); }

std::string PointerText(const void* pointer) {
  char text[32];
  std::snprintf(text, sizeof(text), "0x%" PRIxPTR, reinterpret_cast<uintptr_t>(pointer));
  return text;
}

// ---- Completion ----

// One core's part of submission `number` ends (`failed` when it did not run): the last part
// unregisters the number, frees it in the pool and posts it to the queue of its mask.
void CompleteCoreShare(uint32_t number, bool failed) {
  InterruptRegistry& registry = Registry();
  if (IsShutDown(registry.shut_down)) return;
  uint32_t mask_code = 0;
  bool any_failed = false;
  {
    std::lock_guard<std::mutex> lock(registry.lock);
    const auto pending = registry.pending_cores_of.find(number);
    if (pending == registry.pending_cores_of.end()) QXDK_INTERNAL_ERROR("");
    if (failed) registry.failed.insert(number);
    if (--pending->second > 0) return;
    mask_code = registry.mask_code_of.at(number);
    any_failed = registry.failed.erase(number) != 0;
    registry.pending_cores_of.erase(pending);
    registry.mask_code_of.erase(number);
  }
  InterruptNumberPool& pool = Pool();
  if (!IsShutDown(pool.shut_down)) {
    std::lock_guard<std::mutex> lock(pool.lock);
    pool.reserved.erase(static_cast<int32_t>(number));
  }
  CompletionQueues& queues = Queues();
  if (IsShutDown(queues.shut_down)) return;
  const uint32_t queue = mask_code - 1;
  if (queue >= kQueueCount) throw std::out_of_range("completion queue");
  {
    std::lock_guard<std::mutex> lock(queues.mutexes[queue]);
    queues.queues[queue].push_back({number, any_failed});
    QXDK_FIRMWARE_TRACE(kTraceVerbose, "irq fc done queue push interrupt num " + std::to_string(number) + " @core " +
                                           std::to_string(queue) + "\n");
  }
  queues.conditions[queue].notify_one();
}

// Frees the core's descriptor block and the core, and wakes one submission waiting for it.
void ReleaseCore(SimulationControl& control, uint32_t core) {
  {
    std::lock_guard<std::mutex> lock(control.core_lock[core]);
    tnx_mem_free(control.core_busy[core]);
    control.core_busy[core] = 0;
  }
  control.core_free[core].notify_one();
}

// The worker of one core and submission. A user error that ends the simulation (a fetch outside
// the instructions, say) is kept for the submission, which raises it on its own thread once it has
// joined its workers: a process ending from a worker would do so under the submission's feet.
// The last argument, when set, is the record `debug` points to, kept alive for the worker.
void shellTnxExecute(uint32_t number, uint32_t core, uint32_t march, uint8_t* host_base, uint32_t memory_size,
                     uint32_t descriptor_address, uint32_t descriptor_count, qxrt_tnx_execute_debug_info_t* debug,
                     std::shared_ptr<qxrt_tnx_execute_debug_info_t> /*derived record*/) {
  int32_t result = 0;
  SetThreadUserErrorHandler(&ThrowUserError);
  try {
    result = SimulateFunccalls(march, host_base, memory_size, descriptor_address, descriptor_count, debug, core);
  } catch (const UserError& error) {
    SimulationControl& control = ProcessSimulationControl();
    std::lock_guard<std::mutex> lock(control.stopped_lock);
    control.stopped.emplace(number, StoppedSimulation{error.text(), error.status()});
    result = -1;
  }
  SetThreadUserErrorHandler(nullptr);
  SimulationControl& control = ProcessSimulationControl();
  if (IsShutDown(control.shut_down)) return;
  ReleaseCore(control, core);
  CompleteCoreShare(number, result != 0);
}

// ---- Descriptors ----

void WriteRegisterWord(uint8_t* out, uint32_t index, uint32_t word) {
  static constexpr size_t kOffsets[] = {56, 52, 48, 44, 4, 0};
  WriteField<uint32_t>(out, kOffsets[index], word);
}

// Without a debug record installed, the records a run instance of a model returned run with the
// regions of that run instance, every access checked against them, as qxdk-sim runs them; null
// for records of no such run instance (a program's own, a resize call's), which run unchecked.
std::shared_ptr<qxrt_tnx_execute_debug_info_t> RunInstanceRecordOf(const void* records) {
  uint32_t ri_id = 0;
  if (!qxrtInternalFindModelRiOfRecord(records, &ri_id)) return nullptr;
  auto record = std::make_shared<qxrt_tnx_execute_debug_info_t>(MakeDefaultExecuteDebugInfo());
  record->run_instance = &g_qxrt_run_instances[ri_id];
  record->run_instance_index = ri_id;
  return record;
}

bool IsFirstGeneration(uint32_t march) { return march == kMarchQ7 || march == kMarchQ7A; }
bool IsSecondGeneration(uint32_t march) { return march == kMarchV31 || march == kMarchV3E || march == kMarchV3S; }

}  // namespace

void EncodeQ7DeviceFunccall(const uint8_t* record, uint32_t core, uint64_t (*phys)(uint64_t), uint8_t* out) {
  std::memset(out, 0, 64);
  WriteField<uint32_t>(out, 60, static_cast<uint32_t>(phys(ReadField<uint64_t>(record, 16))));
  WriteField<uint32_t>(out, 40, ReadField<uint32_t>(record, 24));
  WriteField<uint16_t>(out, 30, static_cast<uint16_t>(ReadField<uint32_t>(record, 28)));
  const bool has_heap_register = record[113] != 0;
  const uint32_t heap_register = ReadField<uint32_t>(record, 104);
  if (has_heap_register && heap_register >= 6) {
    std::fflush(stdout);
    std::fprintf(stderr, "Assertion `register_index < 6' failed.\n");
    std::abort();
  }
  for (uint32_t i = 0; i < 6; ++i) {
    const uint64_t value = ReadField<uint64_t>(record, 40 + 8 * i);
    if (has_heap_register && i == heap_register) {
      // The heap register holds an offset from the heap base of the record's core.
      const uint64_t heap_base = ReadField<uint64_t>(record, core == 0 ? 88 : 96);
      WriteRegisterWord(out, i, static_cast<uint32_t>(value) + static_cast<uint32_t>(phys(heap_base)));
    } else {
      WriteRegisterWord(out, i, static_cast<uint32_t>(phys(value)));
    }
  }
  if (record[114] != 0) QXDK_INTERNAL_ERROR("ram not implemented");
  const uint8_t descriptor_flag = record[112] != 0 ? kQ7DescriptorFlag : 0;
  const uint64_t y = ReadField<uint64_t>(record, 120);
  const uint64_t uv = ReadField<uint64_t>(record, 128);
  if (y == 0 && uv == 0) {
    out[8] = static_cast<uint8_t>(kQ7DescriptorNoResizer | descriptor_flag);
    return;
  }
  const uint16_t height = ReadField<uint16_t>(record, 136);
  const uint16_t width = ReadField<uint16_t>(record, 138);
  const uint16_t stride = ReadField<uint16_t>(record, 140);
  const int16_t top = ReadField<int16_t>(record, 142);
  const int16_t bottom = ReadField<int16_t>(record, 144);
  const int16_t left = ReadField<int16_t>(record, 146);
  const int16_t right = ReadField<int16_t>(record, 148);
  const uint64_t y_start = ClampedPlaneBlockAddress(y, height, width, top, left, stride, true);
  const uint64_t uv_start = ClampedPlaneBlockAddress(uv, height, width, top, left, stride, false);
  WriteField<uint32_t>(out, 36, static_cast<uint32_t>(phys(y_start)));
  WriteField<uint32_t>(out, 32, static_cast<uint32_t>(phys(uv_start)));
  uint8_t flags = uv != 0 ? kQ7DescriptorUvPresent : 0;
  WriteField<uint16_t>(out, 26, static_cast<uint16_t>(height - 1));
  WriteField<uint16_t>(out, 28, static_cast<uint16_t>(width - 1));
  WriteField<uint16_t>(out, 24, stride);
  if (top % 2 != 0 || left % 2 != 0) {
    std::fflush(stdout);
    std::fprintf(stderr, "ERROR! TNX RESIZER ROI t%d l%d r%d b%d IS ILLEGAL.\n", top, left, right, bottom);
    std::fflush(stderr);
    std::abort();
  }
  WriteField<int16_t>(out, 20, top);
  WriteField<int16_t>(out, 22, left);
  if (record[150] != 0 && qxrtInternalGetLogLevel() > kTraceSizes) {
    WriteFirmwareTrace(kTraceSizes, __LINE__, "cnn_core_set_fc_inner",
                       "the ROI top is not integral (" + std::to_string(record[150]) +
                           "/256 more), comparison with predictor will fail");
  }
  if (record[151] != 0 && qxrtInternalGetLogLevel() > kTraceSizes) {
    WriteFirmwareTrace(kTraceSizes, __LINE__, "cnn_core_set_fc_inner",
                       "the ROI left is not integral (" + std::to_string(record[151]) +
                           "/256 more), comparison with predictor will fail");
  }
  WriteField<int16_t>(out, 16, bottom);
  WriteField<int16_t>(out, 18, right);
  WriteField<uint16_t>(out, 12, ReadField<uint16_t>(record, 152));
  WriteField<uint16_t>(out, 14, ReadField<uint16_t>(record, 154));
  flags |= static_cast<uint8_t>(record[156] & kQ7DescriptorNearestPadding);
  out[10] = static_cast<uint8_t>(ReadField<uint16_t>(record, 158) - 1);
  out[11] = static_cast<uint8_t>(ReadField<uint16_t>(record, 160) - 1);
  out[8] = static_cast<uint8_t>(flags | descriptor_flag);
}

bool EncodeV31DeviceFunccall(const uint8_t* record, uint32_t core, uint64_t (*phys)(uint64_t), uint8_t* out) {
  std::memset(out, 0, 64);
  V31DeviceFunccall descriptor{};
  descriptor.instruction_address = static_cast<uint32_t>(phys(ReadField<uint64_t>(record, 16)));
  descriptor.instruction_length = ReadField<uint32_t>(record, 24);
  descriptor.interrupt_number = ReadField<uint32_t>(record, 28);
  const uint32_t snapshot = ReadField<uint32_t>(record, 204);
  if (snapshot > V31DeviceFunccall::kLargestSnapshotIndex) QXDK_INTERNAL_ERROR("numeric overflow");
  descriptor.snapshot_and_perf = snapshot;
  if ((record[201] & 1u) != 0) descriptor.snapshot_and_perf |= V31DeviceFunccall::kPerfEndBit;
  if (record[200] != 0) descriptor.snapshot_and_perf |= V31DeviceFunccall::kPerfEnabledBit;
  const uint64_t heap_base = ReadField<uint64_t>(record, core == 0 ? 184 : 192);
  for (uint32_t i = 0; i < V31DeviceFunccall::kRegisterCount; ++i) {
    const int32_t type = ReadField<int32_t>(record, 136 + 4 * i);
    const uint64_t value = ReadField<uint64_t>(record, 40 + 8 * i);
    if (EncodeV31RegisterWord(type, value, heap_base, phys, &descriptor.registers[i]) ==
        RegisterWordStatus::kNotImplemented) {
      return false;
    }
  }
  std::memcpy(out, &descriptor, sizeof(descriptor));
  return true;
}

SimulationControl::~SimulationControl() {
  shut_down.store(1, std::memory_order_seq_cst);
  for (auto& condition : core_free) condition.notify_all();
}

SimulationControl& ProcessSimulationControl() {
  static SimulationControl control;
  return control;
}

void InstallDriverDebugRecords(const qxrt_tnx_execute_debug_info_t* record) {
  SimulationControl& control = ProcessSimulationControl();
  std::lock_guard<std::mutex> lock(control.reset_lock);
  control.debug_template = record;
  control.debug_records.resize(2, *record);
  control.debug_addresses_a.resize(2);
  control.debug_addresses_b.resize(2);
  control.call_attributes.resize(2);
}

}  // namespace qxdk

using qxdk::ProcessSimulationControl;
using qxdk::SimulationControl;

extern "C" {

int32_t cnn_core_set_fc_inner(const void* records, int32_t count, uint32_t core) {
  using namespace qxdk;
  if (count < 1) QXDK_INTERNAL_ERROR("");
  // 2. At most one change of core index, and at most one interrupt number per core.
  int32_t switches = 0;
  std::map<uint32_t, int32_t> interrupts_per_core;
  for (int32_t i = 0; i < count; ++i) {
    if (i > 0 && CoreOf(records, i) != CoreOf(records, i - 1) && ++switches > 1) {
      ReportErrorAndExit("tnx functioncall is not sorted properly. core switch occurs more than 1 time.");
    }
    if (InterruptOf(records, i) != 0 && ++interrupts_per_core[CoreOf(records, i)] > 1) {
      ReportErrorAndExit("tnx functioncall interrupt is not configured properly.");
    }
  }
  // 3.
  if (ReadField<uint64_t>(Record(records, 0), 0) != 2) {
    QXDK_INTERNAL_ERROR("Function call ABI version does not match! Please re-compile your model.");
  }
  // 4.
  SimulationControl& control = ProcessSimulationControl();
  if (IsShutDown(control.shut_down)) return -1;
  const uint32_t march = ReadField<uint32_t>(Record(records, 0), 8);
  {
    std::lock_guard<std::mutex> lock(control.march_lock);
    control.march = march;
  }
  // 5. The records of a core stand together.
  std::set<uint32_t> seen{CoreOf(records, 0)};
  for (int32_t i = 1; i < count; ++i) {
    const uint32_t next = CoreOf(records, i);
    if (next != CoreOf(records, i - 1) && !seen.insert(next).second) {
      ReportErrorAndExit("funccalls must not have interleaved core indexes");
    }
  }
  // 6, 7. The core's call attributes and debug record, when installed.
  if (control.call_attributes.size() > core) {
    std::vector<uint8_t>& attributes = control.call_attributes[core];
    attributes.resize(static_cast<size_t>(count));
    for (int32_t i = 0; i < count; ++i) attributes[static_cast<size_t>(i)] = Record(records, i)[12];
  }
  qxrt_tnx_execute_debug_info_t* debug = control.debug_records.size() > core ? &control.debug_records[core] : nullptr;
  const std::shared_ptr<qxrt_tnx_execute_debug_info_t> run_record =
      debug == nullptr ? RunInstanceRecordOf(records) : nullptr;
  std::vector<uint32_t>* addresses_a =
      control.debug_addresses_a.size() > core ? &control.debug_addresses_a[core] : nullptr;
  std::vector<uint32_t>* addresses_b =
      control.debug_addresses_b.size() > core ? &control.debug_addresses_b[core] : nullptr;
  // 8.
  EmulatedMemoryState& memory = ProcessTnxMemory();
  memory.tnx_internal_init_memory(kDefaultTnxMemorySize);
  // 9. Every record names core 0 or 1 and an instruction address in simulated memory; this
  // core's records carry one interrupt number I at most.
  uint32_t interrupt = 0;
  for (int32_t i = 0; i < count; ++i) {
    const uint32_t record_core = CoreOf(records, i);
    if (record_core > 1) QXDK_INTERNAL_ERROR("");
    {
      std::lock_guard<std::recursive_mutex> lock(memory.mutex);
      if (memory.GetBlockByTnxAddr(ReadField<uint64_t>(Record(records, i), 16), false).in_use == 0) {
        QXDK_INTERNAL_ERROR("");
      }
    }
    const uint32_t number = InterruptOf(records, i);
    if (record_core == core && number != 0) {
      if (interrupt != 0 && interrupt != number) QXDK_INTERNAL_ERROR("");
      interrupt = number;
    }
  }
  // From here a failure counts as this core's completion of I, so that I is posted (failed).
  const auto fail = [interrupt](int32_t result) {
    CompleteCoreShare(interrupt, true);
    return result;
  };

  // 10. The descriptors of this core's records.
  std::vector<uint8_t> descriptors;
  uint32_t descriptor_count = 0;
  const bool first_generation = IsFirstGeneration(march);
  if (!first_generation && !IsSecondGeneration(march)) {
    DriverWarnOnce(std::string("generating funccalls for ") + MarchDisplayName(march) + " is not implemented");
  } else {
    for (int32_t i = 0; i < count; ++i) {
      if (CoreOf(records, i) != core) continue;
      const uint8_t* record = Record(records, i);
      uint8_t descriptor[64];
      if (first_generation) {
        // The first generation's descriptor holds every register as a device address: a register
        // value that is none (a literal, say) cannot be encoded, and the submission fails.
        const bool has_heap_register = record[113] != 0;
        const uint32_t heap_register = ReadField<uint32_t>(record, 104);
        for (uint32_t r = 0; r < 6; ++r) {
          const uint64_t value = ReadField<uint64_t>(record, 40 + 8 * r);
          if (value == 0 || (has_heap_register && r == heap_register)) continue;
          std::lock_guard<std::recursive_mutex> lock(memory.mutex);
          if (memory.GetBlockByTnxAddr(value, false).in_use == 0) return fail(qxrtErrorInvalidAddress);
        }
        EncodeQ7DeviceFunccall(record, core, &tnx_mem_phyaddr, descriptor);
      } else if (!EncodeV31DeviceFunccall(record, core, &tnx_mem_phyaddr, descriptor)) {
        return fail(qxrtErrorFunctionNotImplemented);
      }
      descriptors.insert(descriptors.end(), descriptor, descriptor + 64);
      ++descriptor_count;
      if (addresses_a != nullptr) {
        addresses_a->push_back(static_cast<uint32_t>(tnx_mem_phyaddr(ReadField<uint64_t>(record, 1064))));
      }
      if (addresses_b != nullptr) {
        addresses_b->push_back(static_cast<uint32_t>(tnx_mem_phyaddr(ReadField<uint64_t>(record, 1072))));
      }
    }
  }
  // 11. The descriptor block, moved to device memory with one copy.
  const auto size = static_cast<uint32_t>(descriptors.size());
  const uint64_t staging = size != 0 ? tnx_cpumem_alloc(size, 1) : 0;
  if (staging == 0) {
    DriverWarnOnce("alloc " + std::to_string(size) + " for tnx fc failed.");
    return fail(-1);
  }
  std::memcpy(reinterpret_cast<void*>(static_cast<uintptr_t>(staging)), descriptors.data(), size);
  const uint64_t block = tnx_mem_alloc(size, 0);
  if (block == 0) {
    tnx_cpumem_free(staging);
    DriverWarnOnce("alloc " + std::to_string(size) + " for tnx fc failed.");
    return fail(-1);
  }
  tnx_memcpy(block, staging, size, 0);
  tnx_cpumem_free(staging);
  // 12. The core's per-call tables join its debug record.
  if (debug != nullptr) {
    std::lock_guard<std::mutex> lock(control.reset_lock);
    debug->second_call_bytes = control.call_attributes.size() > core ? control.call_attributes[core].data() : nullptr;
    debug->first_call_addresses = addresses_a != nullptr && !addresses_a->empty() ? addresses_a->data() : nullptr;
    debug->second_call_addresses = addresses_b != nullptr && !addresses_b->empty() ? addresses_b->data() : nullptr;
  }
  // 13. Host address = simulator host base + physical address.
  const auto descriptor_address = static_cast<uint32_t>(tnx_mem_phyaddr(block));
  uint8_t* simulator_base = nullptr;
  uint32_t simulator_size = 0;
  {
    std::lock_guard<std::recursive_mutex> lock(memory.mutex);
    const uint32_t ddr_base = GetSimDdrBase32();
    simulator_base = reinterpret_cast<uint8_t*>(reinterpret_cast<uintptr_t>(memory.host_base) - ddr_base);
    simulator_size = static_cast<uint32_t>(memory.used_end + ddr_base);
  }
  // 14. The core, once it is free.
  if (core >= 2) throw std::out_of_range("core index");
  std::unique_lock<std::mutex> core_lock(control.core_lock[core]);
  control.core_free[core].wait(core_lock,
                               [&] { return IsShutDown(control.shut_down) || control.core_busy[core] == 0; });
  if (IsShutDown(control.shut_down)) {
    core_lock.unlock();
    tnx_mem_free(block);
    return fail(-1);
  }
  // 15, 16. The worker; the submission joins it, or in the serial snapshot mode this call.
  control.core_busy[core] = block;
  std::thread worker(&shellTnxExecute, interrupt, core, march, simulator_base, simulator_size, descriptor_address,
                     descriptor_count, run_record != nullptr ? run_record.get() : debug, run_record);
  if (debug != nullptr && debug->snapshot != 0) {
    if (control.core_busy[1 - core] != 0 && control.snapshot_warned.exchange(1) == 0) {
      DriverWarnOnce("When snapshot multi core models, two cores are run in serial instead of parallel");
    }
    core_lock.unlock();
    worker.join();
  } else {
    std::lock_guard<std::mutex> workers_lock(control.workers_lock);
    control.workers.emplace(static_cast<int32_t>(interrupt), std::move(worker));
    core_lock.unlock();
  }
  return 0;
}

int32_t cnn_core_set_fc(const void* records, int32_t count, uint32_t core_mask, uint64_t) {
  using namespace qxdk;
  const uint32_t mask_code = MaskCode(core_mask);
  if (mask_code == 0) {
    QXDK_FIRMWARE_TRACE(kTraceReported, "set fc core mask invalid!");
    return -1;
  }
  if (count < 1) return -1;
  // 3. The submission's number is the last record's; the records' cores follow the mask.
  const uint32_t number = InterruptOf(records, count - 1);
  std::set<uint32_t> cores;
  for (int32_t i = 0; i < count; ++i) {
    auto* record = const_cast<uint8_t*>(Record(records, i));
    uint32_t record_core = ReadField<uint32_t>(record, 32);
    if (mask_code == 1) {
      record_core = 0;
    } else if (mask_code == 2) {
      record_core = 1;
    } else if (record_core > 1) {
      record_core = kNoCore;
    }
    WriteField<uint32_t>(record, 32, record_core);
    cores.insert(record_core);
  }
  QXDK_FIRMWARE_TRACE(kTraceVerbose,
                      "set " + std::to_string(count) + " function call(s) to core_mask " + std::to_string(mask_code));
  // 5. Registration.
  InterruptRegistry& registry = Registry();
  if (IsShutDown(registry.shut_down)) return -1;
  {
    std::lock_guard<std::mutex> lock(registry.lock);
    if (registry.mask_code_of.count(number) != 0) {
      QXDK_FIRMWARE_TRACE(kTraceReported,
                          "The interrupt number has been used, please choose another number from 1 to 4095.");
      return -2;
    }
    registry.pending_cores_of[number] = static_cast<int32_t>(cores.size());
    registry.mask_code_of[number] = mask_code;
  }
  // 6. Each core's part, in ascending core order.
  int32_t result = 0;
  for (uint32_t core : cores) {
    QXDK_FIRMWARE_TRACE(kTraceVerbose,
                        "set qxrt_fc_buffer: " + PointerText(records) + " to core " + std::to_string(core));
    result |= cnn_core_set_fc_inner(records, count, core);
  }
  // 7. The workers of the submission.
  SimulationControl& control = ProcessSimulationControl();
  {
    std::lock_guard<std::mutex> lock(control.workers_lock);
    const auto [first, last] = control.workers.equal_range(static_cast<int32_t>(number));
    for (auto it = first; it != last; ++it) {
      if (!it->second.joinable()) QXDK_INTERNAL_ERROR("");
      it->second.join();
    }
    control.workers.erase(first, last);
  }
  std::optional<StoppedSimulation> stopped;
  {
    std::lock_guard<std::mutex> lock(control.stopped_lock);
    const auto it = control.stopped.find(number);
    if (it != control.stopped.end()) stopped = it->second;
    control.stopped.erase(number);
  }
  if (stopped.has_value()) {
    // The submission ends here: nobody is to collect its interrupt.
    CompletionQueues& queues = Queues();
    if (!IsShutDown(queues.shut_down)) {
      for (uint32_t q = 0; q < kQueueCount; ++q) {
        std::lock_guard<std::mutex> lock(queues.mutexes[q]);
        queues.queues[q].remove_if([number](const Completion& c) { return c.number == number; });
      }
    }
    RaiseUserError("", stopped->text, stopped->status);
  }
  return result;
}

int32_t cnn_core_set_fc_group(const void* records, int32_t count, uint32_t core_mask, uint32_t) {
  return cnn_core_set_fc(records, count, core_mask, 0);
}
int32_t qx_tnx_core_set_fc_group(const void* records, int32_t count, uint32_t core_mask, uint32_t group) {
  return cnn_core_set_fc_group(records, count, core_mask, group);
}
int32_t qx_tnx_core_set_fc(const qxrt_funccall_t* records, uint32_t count, uint32_t core_mask, uint32_t flags) {
  return cnn_core_set_fc(records, static_cast<int32_t>(count), core_mask, flags);
}
int32_t qx_tnx_core_set_fc_prio(const void* records, int32_t count, uint32_t core_mask) {
  return cnn_core_set_fc(records, count, core_mask, 0);
}

int32_t cnn_core_fc_avl_id(uint32_t) {
  qxdk::InterruptNumberPool& pool = qxdk::Pool();
  if (qxdk::IsShutDown(pool.shut_down)) return -1;
  std::lock_guard<std::mutex> lock(pool.lock);
  int32_t candidate = 1;
  while (pool.reserved.count(candidate) != 0) ++candidate;
  if (candidate > static_cast<int32_t>(qxdk::kLargestInterrupt)) return -1;
  pool.reserved.insert(candidate);
  return candidate;
}
int32_t qx_tnx_core_fc_avl_id(uint32_t ignored) { return cnn_core_fc_avl_id(ignored); }

int32_t cnn_core_check_fc_done(uint32_t core_mask, int32_t interrupt, int32_t timeout) {
  using namespace qxdk;
  if (timeout == 0) return -1;
  if (interrupt == 0) {
    QXDK_FIRMWARE_TRACE(
        kTraceReported,
        "check_fc_done api should not be called with interrupt 0. 0 means no interrupt will be raised.");
    return -1;
  }
  const uint32_t mask_code = MaskCode(core_mask);
  if (mask_code == 0) {
    QXDK_FIRMWARE_TRACE(kTraceReported, "wait fc done core mask invalid!");
    return -1;
  }
  CompletionQueues& queues = Queues();
  if (IsShutDown(queues.shut_down)) return -1;
  const uint32_t queue = mask_code - 1;
  std::unique_lock<std::mutex> lock(queues.mutexes[queue]);
  QXDK_FIRMWARE_TRACE(kTraceVerbose, "Waiting for the fc done with core_mask " + std::to_string(mask_code));
  const auto number = static_cast<uint32_t>(interrupt);
  for (;;) {
    if (IsShutDown(queues.shut_down)) return -1;
    std::list<Completion>& entries = queues.queues[queue];
    for (auto it = entries.begin(); it != entries.end(); ++it) {
      if (it->number != number) continue;
      const bool failed = it->failed;
      entries.erase(it);
      return failed ? -1 : interrupt;
    }
    queues.conditions[queue].wait(lock);
  }
}
int32_t qx_tnx_core_check_fc_done(uint32_t core_mask, int32_t interrupt, int32_t timeout) {
  return cnn_core_check_fc_done(core_mask, interrupt, timeout);
}

int32_t cnn_core_wait_fc_done(uint32_t core_mask, int32_t block) {
  using namespace qxdk;
  if (block == 0) return -1;
  const uint32_t mask_code = MaskCode(core_mask);
  if (mask_code == 0) {
    QXDK_FIRMWARE_TRACE(kTraceReported, "wait fc done core mask invalid!");
    return -1;
  }
  CompletionQueues& queues = Queues();
  if (IsShutDown(queues.shut_down)) return -1;
  const uint32_t queue = mask_code - 1;
  std::unique_lock<std::mutex> lock(queues.mutexes[queue]);
  QXDK_FIRMWARE_TRACE(kTraceVerbose, "Waiting for the fc done with core_mask " + std::to_string(mask_code));
  queues.conditions[queue].wait(lock, [&] { return IsShutDown(queues.shut_down) || !queues.queues[queue].empty(); });
  if (IsShutDown(queues.shut_down)) return -1;
  const Completion front = queues.queues[queue].front();
  queues.queues[queue].pop_front();
  QXDK_FIRMWARE_TRACE(kTraceVerbose, "The fc done. Interrupt number is " + std::to_string(front.number));
  return front.failed ? -1 : static_cast<int32_t>(front.number);
}
int32_t qx_tnx_core_wait_fc_done(uint32_t core_mask, uint32_t timeout) {
  return cnn_core_wait_fc_done(core_mask, static_cast<int32_t>(timeout));
}

void cnn_wait_for_all_interrupts(void) {
  using namespace qxdk;
  SimulationControl& control = ProcessSimulationControl();
  if (IsShutDown(control.shut_down)) return;
  std::lock_guard<std::mutex> reset(control.reset_lock);
  InterruptRegistry& registry = Registry();
  if (IsShutDown(registry.shut_down)) return;
  std::map<uint32_t, uint32_t> in_flight;
  {
    std::lock_guard<std::mutex> lock(registry.lock);
    in_flight = registry.mask_code_of;
  }
  std::vector<std::thread> waits;
  for (const auto& [number, mask_code] : in_flight) {
    waits.emplace_back([number = number, mask = MaskOfCode(mask_code)] {
      cnn_core_check_fc_done(mask, static_cast<int32_t>(number), 9999);
    });
  }
  for (std::thread& wait : waits) wait.join();
  for (uint64_t& busy : control.core_busy) {
    if (busy != 0) tnx_mem_free(busy);
  }
  control.debug_template = nullptr;
  std::lock_guard<std::mutex> stats(control.stats_lock);
  if (!control.debug_records.empty()) {
    uint64_t largest_cycles = 0, largest_time = 0;
    const qxrt_tnx_execute_debug_info_t* extra = nullptr;
    for (const qxrt_tnx_execute_debug_info_t& record : control.debug_records) {
      for (uint32_t word = 0; word <= kStatFlag4Sum; ++word) control.totals[word] += record.statistics[word];
      double total = 0, add = 0;
      std::memcpy(&total, &control.totals[kStatDouble], sizeof(double));
      std::memcpy(&add, &record.statistics[kStatDouble], sizeof(double));
      total += add;
      std::memcpy(&control.totals[kStatDouble], &total, sizeof(double));
      largest_cycles = std::max(largest_cycles, record.statistics[kStatCycles]);
      largest_time = std::max(largest_time, record.statistics[kStatMicroseconds]);
      if (record.statistics[kStatExtraCycles] != 0 && record.count > 1) extra = &record;
    }
    // The segment takes as long as its slowest core, plus the extra cycles of a multi-core model.
    control.totals[kStatTotalCycles] += largest_cycles + (extra != nullptr ? extra->statistics[kStatExtraCycles] : 0);
    control.totals[kStatTotalMicroseconds] +=
        largest_time + (extra != nullptr ? extra->statistics[kStatExtraMicroseconds] : 0);
  }
  control.debug_records.clear();
  control.debug_addresses_a.clear();
  control.debug_addresses_b.clear();
  control.call_attributes.clear();
  control.core_busy[0] = 0;
  control.core_busy[1] = 0;
}

int32_t cnn_core_open(uint32_t core) {
  std::printf("core[%u] open!\n", core);
  std::fflush(stdout);
  return 0;
}
int32_t qx_tnx_core_open(uint32_t core) { return cnn_core_open(core); }
int32_t cnn_core_num(uint32_t) { return 2; }
int32_t qx_tnx_core_num(uint32_t ignored) { return cnn_core_num(ignored); }

}  // extern "C"
