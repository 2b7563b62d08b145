// The simulation entry: the debug record's checks, the log file, the batch's regions, the
// per-core simulator cache with its creation and binding, and the run of the batch.
#include "sim/simulate_funccalls.h"

#include <cerrno>
#include <cstring>
#include <ctime>
#include <fstream>
#include <mutex>
#include <string>

#include "common/report.h"
#include "common/tqf_base.h"
#include "hwmodel/v31_simulator.h"
#include "march/interface/march_code.h"
#include "march/interface/march_config.h"
#include "march/make_march_config.h"
#include "sim/q7q7a_simulator.h"

namespace qxdk {
namespace {

constexpr uint32_t kCacheSlots = 2;

struct CacheSlot {
  std::shared_ptr<Simulator> simulator;
  std::mutex mutex;
};

// The two slots; the simulators are released by the exit handlers.
CacheSlot& Slot(uint32_t core) {
  static CacheSlot slots[kCacheSlots];
  if (core >= kCacheSlots) QXDK_INTERNAL_ERROR("no simulator slot for core ", core);
  return slots[core];
}

void Bind(Simulator& simulator, uint8_t* memory_base, uint32_t memory_size, uint8_t check_reads, uint8_t check_writes,
          const std::vector<MemoryRegion>& regions, uint8_t export_every_call, const void* run_instance) {
  if (memory_size == 0) QXDK_INTERNAL_ERROR("Simulator tnx_memory_size can not be set as 0.");
  simulator.tnx_memory_base = memory_base;
  simulator.tnx_memory_size = memory_size;
  simulator.check_reads = check_reads;
  simulator.check_writes = check_writes;
  simulator.regions = regions;
  simulator.CheckMemoryRegions();
  simulator.export_every_call = export_every_call;
  simulator.run_instance = run_instance;
}

// What a reused simulator forgets between batches: the clocks, the timing records, the
// instructions of the previous batch still waiting, the recorded SRAM units and access records of
// the last instruction, and the count of instructions run by earlier calls.
void ResetForBatch(Simulator& simulator) {
  simulator.first_clock = 0;
  simulator.second_clock = 0;
  simulator.tqf_records.clear();
  simulator.pending_settings.clear();
  simulator.outstanding.clear();
  simulator.sram_write_records.clear();
  simulator.sram_read_records.clear();
  simulator.access_recorders.clear();
  simulator.total_inst_count = 0;
}

// The log file every batch that names one opens; the first one opened stays open to the end.
void OpenLogFile(const char* path) {
  static std::mutex* const mutex = new std::mutex;
  static std::ofstream* log = nullptr;
  auto file = std::make_unique<std::ofstream>(path, std::ios::app);
  if (!file->is_open()) {
    const int error = errno;
    const char* text = error != 0 ? std::strerror(error) : "Unknown error";
    ReportErrorAndExit("Fail to open ", path, " ", text);
  }
  {
    std::lock_guard<std::mutex> lock(*mutex);
    if (log == nullptr) log = file.release();
  }
  timespec pause{0, 200000000};
  while (nanosleep(&pause, &pause) != 0 && errno == EINTR) {
  }
}

// The regions of a run instance: its outputs, intermediate region, heaps, PMU and context
// buffers, check-done slots, parameters and inputs. They read the runtime's run-instance record,
// which is not readable here yet.
void AppendRunInstanceRegions(const qxrt_tnx_execute_debug_info_t&, uint32_t, uint32_t, std::vector<MemoryRegion>*) {
  QXDK_NOT_IMPLEMENTED("qxrt_ri_record_t");
}

}  // namespace

std::shared_ptr<Simulator> CreateSimulator(uint32_t march, int32_t core, uint8_t* memory_base, uint32_t memory_size,
                                           uint8_t check_reads, uint8_t check_writes,
                                           const std::vector<MemoryRegion>& regions, uint8_t export_every_call,
                                           const void* run_instance) {
  std::shared_ptr<Simulator> simulator;
  if (march == kMarchQ7 || march == kMarchQ7A) {
    simulator = std::make_shared<Q7Q7ASimulator>(MakeMarchConfig(march), core);
  } else if (march == kMarchV31 || march == kMarchV3E || march == kMarchV3S) {
    simulator = std::make_shared<V31Simulator>(MakeMarchConfig(march), core);
  } else {
    QXDK_NOT_IMPLEMENTED((std::string("simulator for ") + MarchDisplayName(march) + " is not implemented").c_str());
  }
  Bind(*simulator, memory_base, memory_size, check_reads, check_writes, regions, export_every_call, run_instance);
  return simulator;
}

void InstallCachedSimulator(uint32_t core, std::shared_ptr<Simulator> simulator) {
  CacheSlot& slot = Slot(core);
  std::lock_guard<std::mutex> lock(slot.mutex);
  slot.simulator = std::move(simulator);
}

std::shared_ptr<Simulator> CachedSimulator(uint32_t core) {
  CacheSlot& slot = Slot(core);
  std::lock_guard<std::mutex> lock(slot.mutex);
  return slot.simulator;
}

int32_t SimulateFunccalls(uint32_t march, uint8_t* memory_base, uint32_t memory_size, uint32_t descriptor_address,
                          uint32_t descriptor_count, qxrt_tnx_execute_debug_info_t* debug_info, uint32_t core) {
  if (core >= kCacheSlots) QXDK_INTERNAL_ERROR("no simulator slot for core ", core);
  // 1. The debug record, or one without options.
  qxrt_tnx_execute_debug_info_t default_info = MakeDefaultExecuteDebugInfo();
  qxrt_tnx_execute_debug_info_t& info = debug_info != nullptr ? *debug_info : default_info;
  if (debug_info != nullptr) {
    if (info.dump_sram != 0 && info.compare_sram != 0) {
      QXDK_INTERNAL_ERROR("should not dumping & comparing SRAM at the same time");
    }
    if ((info.dump_sram != 0 || info.compare_sram != 0) && info.sram_record_folder == nullptr) {
      QXDK_INTERNAL_ERROR("must have sram records floder");
    }
  }
  // 2. The log file.
  if (info.log_file != nullptr) OpenLogFile(info.log_file);
  // 3, 4. The flags and the regions.
  uint8_t check_reads = info.check_reads;
  uint8_t check_writes = info.check_writes;
  std::vector<MemoryRegion> regions;
  if (info.regions != nullptr) {
    for (uint32_t i = 0; i < info.region_count; ++i) regions.push_back(RegionFromDescriptor(info.regions[i]));
  } else if (info.run_instance != nullptr) {
    AppendRunInstanceRegions(info, march, core, &regions);
    check_reads = 1;
    check_writes = 1;
  }

  // 5. The cached simulator of the core, reused when it is of the march.
  CacheSlot& slot = Slot(core);
  std::shared_ptr<Simulator> simulator;
  {
    std::lock_guard<std::mutex> lock(slot.mutex);
    if (slot.simulator != nullptr && slot.simulator->march_config().march == march) {
      simulator = slot.simulator;
      Bind(*simulator, memory_base, memory_size, check_reads, check_writes, regions, info.export_every_call,
           info.run_instance);
      ResetForBatch(*simulator);
    } else {
      simulator = CreateSimulator(march, static_cast<int32_t>(core), memory_base, memory_size, check_reads,
                                  check_writes, regions, info.export_every_call, info.run_instance);
      slot.simulator = simulator;
    }
  }

  // 6. The batch, with no lock held.
  simulator->RunFunccalls(memory_base + descriptor_address, descriptor_count, &info, info.export_every_call != 0);
  return 0;
}

}  // namespace qxdk
