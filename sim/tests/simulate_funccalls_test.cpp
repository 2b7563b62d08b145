// The simulation entry: the per-core cache by march, the binding and reset of a reused simulator,
// the debug record's checks and regions, the log file, and the refusals.
#include "sim/simulate_funccalls.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <iterator>
#include <string>
#include <utility>
#include <vector>

#include "hwmodel/tqf_records.h"
#include "hwmodel/v31_simulator.h"
#include "isa/v31/v31_binst.h"
#include "march/interface/march_code.h"
#include "march/interface/march_config.h"
#include "march/make_march_config.h"
#include "runtime/base/byte_reads.h"
#include "runtime/base/tnx_driver.h"
#include "runtime/model/qxm_load.h"
#include "runtime/model/qxm_records.h"
#include "runtime/model/tests/qxm_fixture.h"
#include "runtime/run/run_instance.h"
#include "runtime/run/run_instance_loop.h"
#include "sim/emulated_driver.h"
#include "sim/emulated_memory.h"
#include "sim/q7q7a_simulator.h"
#include "testsupport/scoped_temp_dir.h"

namespace qxdk {
namespace {

using ::testing::ExitedWithCode;
using ::testing::KilledBySignal;

class SimulateFunccallsTest : public ::testing::Test {
 protected:
  SimulateFunccallsTest() : memory_(0x1000, 0) {
    InstallCachedSimulator(0, nullptr);
    InstallCachedSimulator(1, nullptr);
  }
  ~SimulateFunccallsTest() override {
    InstallCachedSimulator(0, nullptr);
    InstallCachedSimulator(1, nullptr);
  }
  int32_t Simulate(uint32_t march, uint32_t core, qxrt_tnx_execute_debug_info_t* info = nullptr,
                   uint32_t size = 0x1000) {
    return SimulateFunccalls(march, memory_.data(), size, 0, 0, info, core);
  }

  std::vector<uint8_t> memory_;
};

TEST_F(SimulateFunccallsTest, OneCachedSimulatorPerCoreAndMarch) {
  ASSERT_EQ(Simulate(kMarchQ7, 0), 0);
  const std::shared_ptr<Simulator> first = CachedSimulator(0);
  ASSERT_NE(dynamic_cast<Q7Q7ASimulator*>(first.get()), nullptr);
  EXPECT_EQ(first->tnx_memory_base, memory_.data());
  EXPECT_EQ(first->tnx_memory_size, 0x1000u);
  EXPECT_EQ(first->core_index, 0);
  first->sram_model.image[0][0][0] = 7;
  ASSERT_EQ(Simulate(kMarchQ7, 0), 0);
  EXPECT_EQ(CachedSimulator(0), first);
  EXPECT_EQ(CachedSimulator(1), nullptr);
  // Another march replaces it, and the first march again gets a fresh simulator.
  ASSERT_EQ(Simulate(kMarchV31, 0), 0);
  EXPECT_NE(dynamic_cast<V31Simulator*>(CachedSimulator(0).get()), nullptr);
  ASSERT_EQ(Simulate(kMarchQ7, 0), 0);
  EXPECT_NE(CachedSimulator(0), first);
  EXPECT_EQ(CachedSimulator(0)->sram_model.image[0][0][0], 0);
  ASSERT_EQ(Simulate(kMarchQ7A, 1), 0);
  EXPECT_EQ(CachedSimulator(1)->core_index, 1);
}

// "V3S" simulates with the configuration of "V31" and an SRAM of its own: neither chip reuses the
// other's simulator, whose SRAM has another number of slices.
TEST_F(SimulateFunccallsTest, TheSecondGenerationChipsKeepTheirOwnSimulators) {
  for (const auto& [first, second] :
       {std::pair{kMarchV3S, kMarchV31}, std::pair{kMarchV31, kMarchV3S}, std::pair{kMarchV3S, kMarchV3E}}) {
    SCOPED_TRACE(std::string(MarchDisplayName(first)) + " then " + MarchDisplayName(second));
    ASSERT_EQ(Simulate(first, 0), 0);
    const std::shared_ptr<Simulator> cached = CachedSimulator(0);
    ASSERT_EQ(Simulate(second, 0), 0);
    EXPECT_NE(CachedSimulator(0), cached);
    EXPECT_EQ(CachedSimulator(0)->march_config().requested_march, second);
    EXPECT_EQ(CachedSimulator(0)->march_config().slice_num, MakeMarchConfig(second)->slice_num);
    ASSERT_EQ(Simulate(second, 0), 0);
  }
}

TEST_F(SimulateFunccallsTest, ReuseStartsTheBatchAfresh) {
  ASSERT_EQ(Simulate(kMarchQ7, 0), 0);
  const std::shared_ptr<Simulator> simulator = CachedSimulator(0);
  simulator->first_clock = 5;
  simulator->second_clock = 6;
  simulator->tqf_records.push_back(std::make_unique<TQFForSim>(nullptr));
  simulator->outstanding.emplace_back(nullptr, AccessRecord{});
  simulator->total_inst_count = 9;
  dynamic_cast<Q7Q7ASimulator&>(*simulator).roi_resize_slice = 3;
  ASSERT_EQ(Simulate(kMarchQ7, 0), 0);
  EXPECT_EQ(simulator->total_inst_count, 0u);
  EXPECT_EQ(dynamic_cast<Q7Q7ASimulator&>(*simulator).roi_resize_slice, 0u);
  EXPECT_EQ(simulator->first_clock, 0u);
  EXPECT_EQ(simulator->second_clock, 0u);
  EXPECT_TRUE(simulator->tqf_records.empty());
  EXPECT_TRUE(simulator->outstanding.empty());
  // The binding checks the memory size on reuse too.
  EXPECT_DEATH(Simulate(kMarchQ7, 0, nullptr, 0), "internal error: Simulator tnx_memory_size can not be set as 0.");
}

TEST_F(SimulateFunccallsTest, CallerRegionsReplaceTheDerivedOnes) {
  qxrt_tnx_execute_debug_info_t info = MakeDefaultExecuteDebugInfo();
  const RegionDescriptor regions[] = {
      {1, 0, 4, kParamRegion, "params", "p.img", 0x100, 0x100},
      {0, 0, 6, kOutputRegion, "out", "", 0x200, 0x40},
  };
  info.regions = regions;
  info.region_count = 2;
  info.check_writes = 1;
  ASSERT_EQ(Simulate(kMarchQ7, 0, &info), 0);
  const std::shared_ptr<Simulator> simulator = CachedSimulator(0);
  ASSERT_EQ(simulator->regions.size(), 2u);
  EXPECT_EQ(simulator->regions[0].name, "params");
  EXPECT_EQ(simulator->regions[0].file_name, "p.img");
  EXPECT_EQ(simulator->regions[0].dump, 1);
  EXPECT_EQ(simulator->regions[1].base, 0x200u);
  EXPECT_EQ(simulator->check_writes, 1);
  EXPECT_EQ(simulator->check_reads, 0);
  EXPECT_EQ(simulator->run_instance, nullptr);
  // A record without options: no regions, no checks.
  ASSERT_EQ(Simulate(kMarchQ7, 0), 0);
  EXPECT_TRUE(simulator->regions.empty());
  EXPECT_EQ(simulator->check_writes, 0);
}

TEST_F(SimulateFunccallsTest, LogFileIsOpenedForAppending) {
  ScopedTempDir dir;
  const std::string log = dir.File("sim.log");
  qxrt_tnx_execute_debug_info_t info = MakeDefaultExecuteDebugInfo();
  info.log_file = log.c_str();
  ASSERT_EQ(Simulate(kMarchQ7, 0, &info), 0);
  EXPECT_EQ(ReadTestFile(log), "");
  const std::string missing = dir.File("no/such/dir/sim.log");
  info.log_file = missing.c_str();
  EXPECT_EXIT(Simulate(kMarchQ7, 0, &info), ExitedWithCode(2),
              "^ERROR: Fail to open " + missing + " No such file or directory\n$");
}

TEST_F(SimulateFunccallsTest, RefusedRecordsAndCores) {
  qxrt_tnx_execute_debug_info_t info = MakeDefaultExecuteDebugInfo();
  info.dump_sram = 1;
  info.compare_sram = 1;
  EXPECT_DEATH(Simulate(kMarchQ7, 0, &info), "internal error: should not dumping & comparing SRAM at the same time");
  info.compare_sram = 0;
  EXPECT_DEATH(Simulate(kMarchQ7, 0, &info), "internal error: must have sram records floder");
  EXPECT_DEATH(Simulate(kMarchQ7, 2), "internal error: no simulator slot for core 2");
  EXPECT_EXIT(Simulate(MakeMarchCode("???"), 0), KilledBySignal(SIGABRT),
              "not implemented: .*simulator for unknown march is not implemented");
}

// A run instance of a fixture model, made by hand over device memory from the emulated driver:
// its buffers, inputs and records are what the region table reads.
class RunInstanceRegionsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    InstallCachedSimulator(0, nullptr);
    InstallCachedSimulator(1, nullptr);
    // A DDR input of three samples and a colour image input from the resizer.
    testing_qxm::FixtureFile file;
    testing_qxm::FixtureModel m = testing_qxm::SimpleModel("net");
    m.heap_size = 0x200;
    m.features[0].dims[0] = 3;
    testing_qxm::FixtureFeature image = m.features[0];
    image.name = "image";
    image.dims[0] = 1;
    image.dims[3] = 3;
    image.aligned[3] = 4;
    image.input_source = 1;
    m.features.push_back(image);
    m.inputs = {0, 2};
    file.models = {m};
    const std::vector<uint8_t> bytes = testing_qxm::BuildFixture(file);
    ASSERT_EQ(qxrtLoadQXMFromAddr(&qxm_, bytes.data(), bytes.size()), 0);
    ASSERT_EQ(qxrtGetModelHandle(&ri_.model_handle, qxm_, "net"), 0);
    // Three samples of input 0 (the last at the second one's address, which counts once), and
    // the image.
    for (int i = 0; i < 2; ++i) feature_[i] = Alloc(4 * 4 * 8);
    records_[0].feature_ptr = feature_[0];
    records_[1].feature_ptr = feature_[1];
    records_[2].feature_ptr = feature_[1];
    y_ = Alloc(6 * 16);
    uv_ = Alloc(3 * 16);
    records_[3].input_source = 1;
    records_[3].y_ptr = y_;
    records_[3].uv_ptr = uv_;
    records_[3].img_height = 6;
    records_[3].img_width = 10;
    records_[3].img_stride = 16;
    input_infos_[0] = &records_[0];
    input_infos_[1] = &records_[3];
    ri_.input_infos = input_infos_;
    ri_.ri_config.combined_output_region = Alloc(0x40);
    ri_.ri_config.combined_output_region_size = 0x40;
    ri_.intermediate_region = Alloc(0x80);
    ri_.intermediate_region_size = 0x80;
    ri_.perf_buffer = Alloc(0x10);
    ri_.perf_buffer_size = 0x10;
    ri_.context_switch_buffer = Alloc(0x20);
    ri_.context_switch_buffer_size = 0x20;
    ri_.segment_num = 1;
    ri_.current_segment = 1;
    info_.run_instance = &ri_;
    info_.run_instance_index = 3;
    info_.output_dir = "out";
    info_.stage_index = 2;
  }
  void TearDown() override {
    InstallCachedSimulator(0, nullptr);
    InstallCachedSimulator(1, nullptr);
    for (uint64_t block : blocks_) tnx_mem_free(block);
    EXPECT_EQ(qxrtOffloadQXM(qxm_), 0);
    EXPECT_EQ(qxrtDeepFreeMemory(), 0);
  }
  uint64_t Alloc(uint32_t size) {
    const uint64_t block = tnx_mem_alloc(size, 0);
    blocks_.push_back(block);
    return block;
  }
  // The batch without calls on `core`, over the whole emulated memory.
  int32_t Simulate(uint32_t march, uint32_t core) {
    EmulatedMemoryState& memory = ProcessTnxMemory();
    return SimulateFunccalls(march, memory.host_base, static_cast<uint32_t>(memory.used_end), 0, 0, &info_, core);
  }
  static uint32_t Base(uint64_t address) { return static_cast<uint32_t>(tnx_mem_phyaddr(address)); }

  qxrt_qxm_handle_t qxm_ = 0;
  QxrtRunInstance ri_{};
  qxrt_ri_input_info_t records_[4] = {};
  qxrt_ri_input_info_t* input_infos_[2] = {};
  uint64_t feature_[2] = {};
  uint64_t y_ = 0;
  uint64_t uv_ = 0;
  std::vector<uint64_t> blocks_;
  qxrt_tnx_execute_debug_info_t info_ = MakeDefaultExecuteDebugInfo();
};

TEST_F(RunInstanceRegionsTest, RegionsInTheTableOrderWithBothChecks) {
  // An export point marks the outputs, the intermediate, PMU and check-done regions for dumping.
  info_.snapshot_export_inst = 5;
  ASSERT_EQ(Simulate(kMarchV31, 1), 0);
  const std::shared_ptr<Simulator> simulator = CachedSimulator(1);
  EXPECT_EQ(simulator->check_reads, 1);
  EXPECT_EQ(simulator->check_writes, 1);
  EXPECT_EQ(simulator->run_instance, &ri_);

  HeapRecord heap{};
  ASSERT_EQ(HeapCount(), 1u);
  ASSERT_TRUE(GetHeap(0, &heap));
  const QxrtLoadBlocks blocks = qxrtInternalGetLoadBlocks();
  const uint8_t* record = nullptr;
  ASSERT_EQ(qxrtInternalGetModelInfoFromHandle(&record, ri_.model_handle), 0);
  const uint64_t params =
      qxrtInternalParamAddressToDevice(record + RdI32(record + offsetof(ModelRecord, param_offset)), &ri_.model_handle);
  // Run instance 3 on core 1: check-done slot 2 x 3 + 1 of 64 bytes.
  const uint64_t slot = (2 * 3 + 1) * 64;
  const struct {
    const char* name;
    int32_t kind;
    int32_t permission;
    uint8_t dump;
    uint32_t base;
    uint32_t size;
    const char* file;
  } kRegions[] = {
      {"output region", kOutputRegion, 6, 1, Base(ri_.ri_config.combined_output_region), 0x40,
       "out/output_region_stage2_core1.img"},
      {"intermediate region", kIntermediateRegion, 6, 1, Base(ri_.intermediate_region), 0x80,
       "out/output_intermediate_region_stage2_core1.img"},
      {"heap region", kHeapRegion, 6, 0, Base(heap.core1), heap.size, ""},
      {"pmu region", kPmuRegion, 2, 1, Base(ri_.perf_buffer), 0x10, "out/output_pmu_stage2_core1.img"},
      {"context region", kContextRegion, 6, 0, Base(ri_.context_switch_buffer), 0x20, ""},
      {"check done region input", kCheckDoneRegion, 4, 1, Base(blocks.uninitialised_buffer + slot), 64,
       "out/output_check_tnx_done_input_stage2_core1.img"},
      {"check done region output", kCheckDoneRegion, 6, 1, Base(blocks.ff_buffer + slot), 64,
       "out/output_check_tnx_done_stage2_core1.img"},
      {"param region", kParamRegion, 4, 0, Base(params), 512, ""},
      {"input region 0 batch0 feature_ptr", kInputRegion, 4, 0, Base(feature_[0]), 4 * 4 * 8, ""},
      {"input region 0 batch1 feature_ptr", kInputRegion, 4, 0, Base(feature_[1]), 4 * 4 * 8, ""},
      // The image: its Y plane of 6 lines of 16 bytes, the interleaved chroma of 3 lines.
      {"input region 1 batch index 0 y_ptr", kInputRegion, 4, 0, Base(y_), 6 * 16, ""},
      {"input region 1 batch index 0 uv_ptr", kInputRegion, 4, 0, Base(uv_), 3 * 8 * 2, ""},
  };
  ASSERT_EQ(simulator->regions.size(), std::size(kRegions));
  for (size_t i = 0; i < std::size(kRegions); ++i) {
    const MemoryRegion& got = simulator->regions[i];
    EXPECT_EQ(got.name, kRegions[i].name) << i;
    EXPECT_EQ(got.kind, kRegions[i].kind) << got.name;
    EXPECT_EQ(got.permission, kRegions[i].permission) << got.name;
    EXPECT_EQ(got.dump, kRegions[i].dump) << got.name;
    EXPECT_EQ(got.compare, 0) << got.name;
    EXPECT_EQ(got.temporary, 0) << got.name;
    EXPECT_EQ(got.base, kRegions[i].base) << got.name;
    EXPECT_EQ(got.size, kRegions[i].size) << got.name;
    EXPECT_EQ(got.file_name, kRegions[i].file) << got.name;
  }

  // Every access is checked against them: a read must lie in one readable region, a write in a
  // writable one.
  isa::V31Load load;
  const uint32_t param_base = Base(params);
  simulator->CheckMemoryReadAccess(&load, param_base, 512);
  simulator->CheckMemoryWriteAccess(&load, Base(ri_.intermediate_region), 0x80, 0, true);
  EXPECT_EXIT(simulator->CheckMemoryReadAccess(&load, param_base + 256, 257), KilledBySignal(SIGABRT),
              "^Instruction error detected\n$");
  EXPECT_EXIT(simulator->CheckMemoryWriteAccess(&load, param_base, 4, 0, true), KilledBySignal(SIGABRT),
              "^Instruction error detected\n$");
  EXPECT_EXIT(simulator->CheckMemoryReadAccess(&load, Base(ri_.perf_buffer), 4), KilledBySignal(SIGABRT),
              "^Instruction error detected\n$");
}

TEST_F(RunInstanceRegionsTest, SeparateOutputsFirstGenerationNamesAndUnknownMarches) {
  // No combined region: one region per output that has one.
  qxrt_ri_output_region_t outputs[1] = {{Alloc(0x30), 0x30, 0, 0}};
  ri_.ri_config.combined_output_region = 0;
  ri_.ri_config.combined_output_region_size = 0;
  ri_.ri_config.separate_output_regions = outputs;
  ri_.perf_buffer = 0;
  info_.stage_index = 0;
  info_.output_dir = nullptr;
  ASSERT_EQ(Simulate(kMarchQ7A, 0), 0);
  const std::vector<MemoryRegion>& regions = CachedSimulator(0)->regions;
  ASSERT_FALSE(regions.empty());
  EXPECT_EQ(regions[0].name, "separate output region 0");
  EXPECT_EQ(regions[0].base, Base(outputs[0].address));
  EXPECT_EQ(regions[0].size, 0x30u);
  EXPECT_EQ(regions[0].dump, 0);
  // Without an output directory the file names start at "/".
  EXPECT_EQ(regions[0].file_name, "/output_region0.img");
  std::vector<std::string> names;
  for (const MemoryRegion& region : regions) names.push_back(region.name);
  EXPECT_EQ(std::count(names.begin(), names.end(), "pmu region"), 0);
  // The first generation's feature regions: aligned H x W x C bytes, "batch index" and the
  // sample number without a blank.
  const auto feature = std::find(names.begin(), names.end(), "input region 0 batch index0 feature_ptr");
  ASSERT_NE(feature, names.end());
  EXPECT_EQ(regions[feature - names.begin()].size, 4u * 4 * 8);

  // A march whose inputs cannot be sized: the runtime's report and its status, no batch run.
  testing::internal::CaptureStderr();
  EXPECT_EQ(Simulate(MakeMarchCode("???"), 0), 11);
  EXPECT_NE(testing::internal::GetCapturedStderr().find("qxrtErrorIllegalMARCH"), std::string::npos);
}

// A range of no bytes adds no region and takes no address: a record whose planes point at its
// feature data and whose image fields are 0 keeps its feature region; a PMU buffer of no bytes has
// none either.
TEST_F(RunInstanceRegionsTest, EmptyRangesAddNoRegion) {
  records_[0].y_ptr = feature_[0];
  records_[0].uv_ptr = feature_[0];
  ri_.perf_buffer_size = 0;
  ASSERT_EQ(Simulate(kMarchV31, 0), 0);
  std::vector<std::string> names;
  for (const MemoryRegion& region : CachedSimulator(0)->regions) names.push_back(region.name);
  EXPECT_NE(std::find(names.begin(), names.end(), "input region 0 batch0 feature_ptr"), names.end());
  EXPECT_EQ(std::find(names.begin(), names.end(), "input region 0 batch index 0 y_ptr"), names.end());
  EXPECT_EQ(std::find(names.begin(), names.end(), "input region 0 batch index 0 uv_ptr"), names.end());
  EXPECT_EQ(std::find(names.begin(), names.end(), "pmu region"), names.end());
}

// The extra cycles of the configuration join the statistics while the run instance has segments
// left to run.
TEST_F(RunInstanceRegionsTest, ExtraCyclesWhileSegmentsRemain) {
  for (const auto& [current, written] : {std::pair{1u, false}, std::pair{0u, true}}) {
    ri_.current_segment = current;
    info_.statistics[kStatExtraCycles] = 77;
    ASSERT_EQ(Simulate(kMarchV31, 0), 0);
    const uint64_t extra = CachedSimulator(0)->march_config().aux_u64_b;
    EXPECT_EQ(info_.statistics[kStatExtraCycles], written ? extra : 77u) << current;
  }
}

}  // namespace
}  // namespace qxdk
