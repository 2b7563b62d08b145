// The simulation entry: the per-core cache by march, the binding and reset of a reused simulator,
// the debug record's checks and regions, the log file, and the refusals.
#include "sim/simulate_funccalls.h"

#include <gtest/gtest.h>

#include <csignal>
#include <vector>

#include "hwmodel/tqf_records.h"
#include "hwmodel/v31_simulator.h"
#include "march/interface/march_code.h"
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

TEST_F(SimulateFunccallsTest, ReuseStartsTheBatchAfresh) {
  ASSERT_EQ(Simulate(kMarchQ7, 0), 0);
  const std::shared_ptr<Simulator> simulator = CachedSimulator(0);
  simulator->first_clock = 5;
  simulator->second_clock = 6;
  simulator->tqf_records.push_back(std::make_unique<TQFForSim>(nullptr));
  simulator->outstanding.emplace_back(nullptr, AccessRecord{});
  simulator->total_inst_count = 9;
  ASSERT_EQ(Simulate(kMarchQ7, 0), 0);
  EXPECT_EQ(simulator->total_inst_count, 0u);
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
  // The regions of a run instance, and with caller regions its segment counters, need the
  // runtime's run-instance record.
  const int run_instance = 0;
  info = MakeDefaultExecuteDebugInfo();
  info.run_instance = &run_instance;
  EXPECT_EXIT(Simulate(kMarchQ7, 0, &info), KilledBySignal(SIGABRT), "not implemented: .*qxrt_ri_record_t\n");
  const RegionDescriptor region{0, 0, 6, kOutputRegion, "out", "", 0x200, 0x40};
  info.regions = &region;
  info.region_count = 1;
  EXPECT_EXIT(Simulate(kMarchQ7, 0, &info), KilledBySignal(SIGABRT),
              "not implemented: .*qxrt_ri_record_t segment counters");
}

}  // namespace
}  // namespace qxdk
