// The simulation entry: the debug record's checks, the log file, the batch's regions, the
// per-core simulator cache with its creation and binding, and the run of the batch.
#include "sim/simulate_funccalls.h"

#include <cerrno>
#include <cstring>
#include <ctime>
#include <fstream>
#include <mutex>
#include <set>
#include <string>

#include "common/report.h"
#include "common/tqf_base.h"
#include "hwmodel/v31_simulator.h"
#include "march/interface/march_code.h"
#include "march/interface/march_config.h"
#include "march/make_march_config.h"
#include "runtime/base/byte_reads.h"
#include "runtime/base/log.h"
#include "runtime/base/status.h"
#include "runtime/model/qxm_load.h"
#include "runtime/model/qxm_records.h"
#include "runtime/run/run_instance.h"
#include "sim/emulated_driver.h"
#include "sim/q7q7a_simulator.h"

namespace qxdk {
namespace {

constexpr uint32_t kCacheSlots = 2;
// One core's check-done slot of one run instance in each of the runtime's check-done buffers.
constexpr uint32_t kCheckDoneSlotBytes = 64;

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
// the last instruction, the count of instructions run by earlier calls, and on the first
// generation the slice of the last ROI-resize output: no resize write is pending once a batch has
// ended, so a new batch checks its first resize as a fresh simulator would, and a model run twice
// in one process is not refused the second time.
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
  if (auto* q7 = dynamic_cast<Q7Q7ASimulator*>(&simulator)) q7->roi_resize_slice = 0;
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

// Ends the process with the runtime's fatal report when a runtime query fails.
void CheckQuery(int32_t status, int line) {
  if (status != qxrtSuccess) RuntimeFatalCheck(static_cast<uint32_t>(status), QXDK_SOURCE_ID, line);
}
#define QXDK_CHECK_QUERY(status) CheckQuery((status), __LINE__)

// The physical address of a host address in simulated memory, as the region's base; null is 0.
uint32_t RegionBase(uint64_t host_address) { return static_cast<uint32_t>(tnx_mem_phyaddr(host_address)); }

MemoryRegion DerivedRegion(std::string name, int32_t kind, int32_t permission, uint8_t dump, uint64_t host_address,
                           uint32_t size, std::string file_name) {
  MemoryRegion region;
  region.dump = dump;
  region.permission = permission;
  region.kind = kind;
  region.name = std::move(name);
  region.file_name = std::move(file_name);
  region.base = RegionBase(host_address);
  region.size = size;
  return region;
}

// The regions of the model's inputs: per input and batch element the Y plane, the UV plane of a
// colour image and the feature data, each address once.
int32_t AppendInputRegions(const QxrtRunInstance& ri, uint32_t march, std::vector<MemoryRegion>* regions) {
  if (ri.input_infos == nullptr) return qxrtSuccess;
  const bool first_generation = march == kMarchQ7 || march == kMarchQ7A;
  if (!first_generation && march != kMarchV31 && march != kMarchV3E && march != kMarchV3S) {
    qxrtInternalReportErrorTrace(qxrtErrorIllegalMARCH, QXDK_SOURCE_ID, __LINE__);
    return qxrtErrorIllegalMARCH;
  }
  uint32_t input_count = 0;
  QXDK_CHECK_QUERY(qxrtGetInputFeatureNumber(&input_count, ri.model_handle));
  const qxrt_feature_handle_t* inputs = nullptr;
  if (input_count != 0) QXDK_CHECK_QUERY(qxrtGetInputFeatureHandles(&inputs, ri.model_handle));
  std::set<uint64_t> taken{0};
  for (uint32_t p = 0; p < input_count; ++p) {
    uint32_t aligned[4] = {};
    uint32_t valid[4] = {};
    uint32_t total = 0;
    QXDK_CHECK_QUERY(qxrtGetFeatureAlignedDimension(aligned, inputs[p]));
    QXDK_CHECK_QUERY(qxrtGetFeatureValidDimension(valid, inputs[p]));
    QXDK_CHECK_QUERY(qxrtGetFeatureAlignedTotalByteSize(&total, inputs[p]));
    const qxrt_ri_input_info_t* records = ri.input_infos[p];
    if (records == nullptr) continue;
    const std::string input = "input region " + std::to_string(p);
    for (uint32_t n = 0; n < aligned[0]; ++n) {
      const qxrt_ri_input_info_t& record = records[n];
      // A stride of 0 stands for the width.
      const uint64_t stride = record.img_stride != 0 ? record.img_stride : record.img_width;
      const uint64_t height = record.img_height;
      const std::string batch = std::to_string(n);
      // An empty range holds nothing to read and takes no address: a record whose image fields
      // are 0 and whose planes point at its feature data still gets its feature region.
      const auto add = [&](uint64_t address, uint64_t size, const std::string& name) {
        if (size == 0 || !taken.insert(address).second) return;
        regions->push_back(DerivedRegion(name, kInputRegion, kRegionRead, 0, address, static_cast<uint32_t>(size), ""));
      };
      add(record.y_ptr, stride * height, input + " batch index " + batch + " y_ptr");
      if (valid[3] > 1)
        add(record.uv_ptr, (height + 1) / 2 * ((stride + 1) / 2) * 2, input + " batch index " + batch + " uv_ptr");
      add(record.feature_ptr, first_generation ? uint64_t{aligned[1]} * aligned[2] * aligned[3] : total / aligned[0],
          first_generation ? input + " batch index" + batch + " feature_ptr"
                           : input + " batch" + batch + " feature_ptr");
    }
  }
  return qxrtSuccess;
}

// The regions of a run instance, in this order: its outputs, intermediate region, heaps, PMU and
// context buffers, check-done slots, parameters and inputs. 0, or the status of a march whose
// inputs it cannot size (then the list is incomplete).
int32_t AppendRunInstanceRegions(const qxrt_tnx_execute_debug_info_t& info, uint32_t march, uint32_t core,
                                 std::vector<MemoryRegion>* regions) {
  const auto& ri = *static_cast<const QxrtRunInstance*>(info.run_instance);
  const std::string dir = std::string(info.output_dir != nullptr ? info.output_dir : "") + "/";
  std::string suffix;
  if (info.stage_index != 0) suffix += "_stage" + std::to_string(info.stage_index);
  if (core != 0) suffix += "_core" + std::to_string(core);
  const uint8_t dump = info.snapshot_export_call != -1 || info.snapshot_export_inst != -1 ? 1 : 0;
  const int32_t read_write = kRegionRead | kRegionWrite;
  const auto file = [&](const std::string& stem) { return dir + stem + suffix + ".img"; };

  const qxrt_ri_config_t& config = ri.ri_config;
  if (config.combined_output_region_size != 0) {
    regions->push_back(DerivedRegion("output region", kOutputRegion, read_write, dump, config.combined_output_region,
                                     config.combined_output_region_size, file("output_region")));
  } else if (config.separate_output_regions != nullptr) {
    uint32_t output_count = 0;
    QXDK_CHECK_QUERY(qxrtGetOutputFeatureNumber(&output_count, ri.model_handle));
    for (uint32_t i = 0; i < output_count; ++i) {
      const qxrt_ri_output_region_t& output = config.separate_output_regions[i];
      // An output without a region of its own has none to check against.
      if (output.address == 0 || output.size == 0) continue;
      const std::string index = std::to_string(i);
      regions->push_back(DerivedRegion("separate output region " + index, kOutputRegion, read_write, dump,
                                       output.address, output.size, file("output_region" + index)));
    }
  }
  if (ri.intermediate_region_size != 0) {
    regions->push_back(DerivedRegion("intermediate region", kIntermediateRegion, read_write, dump,
                                     ri.intermediate_region, ri.intermediate_region_size,
                                     file("output_intermediate_region")));
  }
  const uint32_t heap_count = HeapCount();
  for (uint32_t k = 0; k < heap_count; ++k) {
    HeapRecord heap{};
    if (!GetHeap(k, &heap) || heap.size == 0) continue;
    regions->push_back(DerivedRegion(k == 0 ? std::string("heap region") : "heap region " + std::to_string(k),
                                     kHeapRegion, read_write, 0, core == 0 ? heap.core0 : heap.core1, heap.size, ""));
  }
  if (ri.perf_buffer != 0 && ri.perf_buffer_size != 0) {
    regions->push_back(DerivedRegion("pmu region", kPmuRegion, kRegionWrite, dump, ri.perf_buffer, ri.perf_buffer_size,
                                     file("output_pmu")));
  }
  if (ri.context_switch_buffer_size != 0) {
    regions->push_back(DerivedRegion("context region", kContextRegion, read_write, 0, ri.context_switch_buffer,
                                     ri.context_switch_buffer_size, ""));
  }
  const QxrtLoadBlocks blocks = qxrtInternalGetLoadBlocks();
  const uint64_t slot = (2 * uint64_t{info.run_instance_index} + core) * kCheckDoneSlotBytes;
  if (blocks.uninitialised_buffer != 0) {
    regions->push_back(DerivedRegion("check done region input", kCheckDoneRegion, kRegionRead, dump,
                                     blocks.uninitialised_buffer + slot, kCheckDoneSlotBytes,
                                     file("output_check_tnx_done_input")));
  }
  if (blocks.ff_buffer != 0) {
    regions->push_back(DerivedRegion("check done region output", kCheckDoneRegion, read_write, dump,
                                     blocks.ff_buffer + slot, kCheckDoneSlotBytes, file("output_check_tnx_done")));
  }
  const uint8_t* record = nullptr;
  QXDK_CHECK_QUERY(qxrtInternalGetModelInfoFromHandle(&record, ri.model_handle));
  const uint32_t param_size = Rd32(record + offsetof(ModelRecord, param_size));
  if (param_size != 0) {
    const uint64_t params = qxrtInternalParamAddressToDevice(
        record + RdI32(record + offsetof(ModelRecord, param_offset)), &ri.model_handle);
    regions->push_back(DerivedRegion("param region", kParamRegion, kRegionRead, 0, params, param_size, ""));
  }
  return AppendInputRegions(ri, march, regions);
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
    const int32_t status = AppendRunInstanceRegions(info, march, core, &regions);
    if (status != qxrtSuccess) return status;
    check_reads = 1;
    check_writes = 1;
  }

  // 5. The cached simulator of the core, reused when it is of the march. "V3S" simulates with the
  // configuration of "V31" and its own SRAM: the chip code the configuration was made for decides.
  CacheSlot& slot = Slot(core);
  std::shared_ptr<Simulator> simulator;
  {
    std::lock_guard<std::mutex> lock(slot.mutex);
    if (slot.simulator != nullptr && slot.simulator->march_config().requested_march == march) {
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
