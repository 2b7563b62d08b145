// The function-call runner: the batch's function-call and instruction regions, the SRAM fill, the
// name suffix of its directories, the per-call snapshot points and the statistics, on a simulator
// whose calls only record what they were given.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "common/directories.h"
#include "hwmodel/simulator.h"
#include "hwmodel/tqf_records.h"
#include "isa/v31/v31_funccall.h"
#include "march/interface/march_code.h"
#include "testsupport/fake_march_config.h"
#include "testsupport/scoped_temp_dir.h"

namespace qxdk {
namespace {

using ::testing::ExitedWithCode;

// A simulator whose calls record their context and leave one timing record each.
class RecordingSimulator final : public Simulator {
 public:
  // MakeConfig has to be static: it runs for the base class's argument, before any part of this
  // object exists.
  explicit RecordingSimulator(uint32_t march, int32_t core = 0) : Simulator(MakeConfig(march), core) {}

  // Reads the instruction address while the call is running, so a test can check it afterwards
  // without following the funccall pointer in the copied context.
  void RunFunccall(const FunccallRunContext& context) override {
    contexts.push_back(context);
    instruction_addresses.push_back(context.funccall->GetInstructionAddr());
  }

  std::vector<FunccallRunContext> contexts;
  std::vector<uint32_t> instruction_addresses;

 private:
  static std::unique_ptr<MarchConfig> MakeConfig(uint32_t march) {
    auto config = std::make_unique<testing::FakeMarchConfig>(kMarchV31, 8, 1);
    // Overwrites the code the fake was built with, so RefusalsOfTheBatch can hand in an unknown
    // march on an otherwise ordinary configuration.
    config->march = march;
    // Two PEs of two slices make image[1][1] the last slice, which the plain fill check reads.
    config->pe_num = 2;
    config->slice_num = 2;
    config->slice_height = 4;
    return config;
  }
};

MemoryRegion Region(const std::string& name, uint32_t base, uint32_t size, int32_t permission, int32_t kind) {
  MemoryRegion region;
  region.name = name;
  region.base = base;
  region.size = size;
  region.permission = permission;
  region.kind = kind;
  return region;
}

class RunnerTest : public ::testing::Test {
 protected:
  // Region bases in these tests are offsets into memory_, so a region holds the first descriptor
  // when its range covers 0x400.
  static constexpr uint32_t kDescriptorOffset = 0x400;

  // The simulator keeps a bare pointer into memory_, so the vector must not be resized after this.
  // Both members are already constructed when the body runs.
  RunnerTest() : memory_(0x1000, 0) {
    simulator_.tnx_memory_base = memory_.data();
    simulator_.tnx_memory_size = static_cast<uint32_t>(memory_.size());
  }

  // Writes second-generation descriptors for instruction ranges (address, count).
  void PutCalls(const std::vector<std::pair<uint32_t, uint32_t>>& calls) {
    for (size_t i = 0; i < calls.size(); ++i) {
      isa::V31Funccall call;
      call.SetInstructionAddr(calls[i].first);
      call.SetInstructionNum(calls[i].second);
      // Descriptors lie 64 bytes apart. A shorter batch leaves older descriptors behind it in
      // memory, and count_ keeps the runner from reading them.
      call.Encode(memory_.data() + kDescriptorOffset + 64 * i);
    }
    count_ = static_cast<uint32_t>(calls.size());
  }

  // Runs whatever PutCalls wrote last, or an empty batch if it was not called. Regions, recorded
  // contexts and info_ carry over from one Run to the next within a test.
  void Run(bool export_every_call = false) {
    simulator_.RunFunccalls(memory_.data() + kDescriptorOffset, count_, &info_, export_every_call);
  }

  RecordingSimulator simulator_{kMarchV31};
  std::vector<uint8_t> memory_;
  qxrt_tnx_execute_debug_info_t info_ = MakeDefaultExecuteDebugInfo();
  uint32_t count_ = 0;
};

TEST_F(RunnerTest, ZeroCallsRunNothingAndWriteZeroStatistics) {
  // Starts every word at a nonzero value, so a 0 afterwards proves that the runner wrote it and a
  // 77 that it did not.
  for (uint64_t& word : info_.statistics) word = 77;
  // Without a caller's function-call region no region is added.
  Run();
  EXPECT_TRUE(simulator_.regions.empty());
  simulator_.regions = {Region("calls", kDescriptorOffset, 0x100, 4, kFunccallRegion)};
  Run();
  EXPECT_TRUE(simulator_.contexts.empty());
  for (uint32_t word : {0u, 1u, 2u, 3u, 4u, 5u, 6u, 7u, 8u, 9u}) EXPECT_EQ(info_.statistics[word], 0u) << word;
  // The extra cycles of the configuration (1) in microseconds at 600 MHz round to 0; the words
  // the runner does not own keep their values.
  EXPECT_EQ(info_.statistics[kStatExtraMicroseconds], 0u);
  EXPECT_EQ(info_.statistics[kStatTotalCycles], 77u);
  EXPECT_EQ(info_.statistics[kStatExtraCycles], 77u);
}

TEST_F(RunnerTest, DescriptorsNeedTheFirstReadableRegionToHoldCalls) {
  PutCalls({{0, 2}});
  // The output region comes first and also holds the descriptor.
  simulator_.regions = {Region("out", 0x300, 0x200, 6, kOutputRegion),
                        Region("calls", 0x500, 0x100, 4, kFunccallRegion)};
  // The descriptor at 0x400 lies in the output region, 0x300 to 0x500, and that region's kind
  // decides the refusal. The exit happens in a child process, so this fixture records no context
  // from it.
  EXPECT_EXIT(Run(), ExitedWithCode(2), "^ERROR: Funccall access invalid memory region\n$");
  // The region is exactly one descriptor long, 0x400 to 0x440, so a call that ends at the region's
  // end is still inside it.
  simulator_.regions = {Region("calls", 0x400, 0x40, 4, kFunccallRegion)};
  Run();
  ASSERT_EQ(simulator_.contexts.size(), 1u);
  // The caller's region holds the call: the runner adds none.
  EXPECT_EQ(simulator_.regions.size(), 1u);
}

TEST_F(RunnerTest, OwnFunccallRegionIsTemporary) {
  PutCalls({{0, 2}, {16, 2}});
  Run();
  ASSERT_EQ(simulator_.regions.size(), 1u);
  const MemoryRegion& region = simulator_.regions[0];
  EXPECT_EQ(region.name, "funccall region");
  EXPECT_EQ(region.kind, kFunccallRegion);
  EXPECT_EQ(region.permission, 5);
  EXPECT_EQ(region.base, kDescriptorOffset);
  // Two descriptors of 64 bytes.
  EXPECT_EQ(region.size, 128u);
  EXPECT_EQ(region.temporary, 1);
  EXPECT_EQ(simulator_.instruction_addresses, (std::vector<uint32_t>{0, 16}));
  // After the batch no call is current: the pointer is cleared and the index goes back to its
  // all-ones value.
  EXPECT_EQ(simulator_.current_funccall, nullptr);
  EXPECT_EQ(simulator_.current_funccall_index, 0xFFFFFFFFu);
  // The next batch replaces it.
  Run();
  // The temporary region of the first batch is dropped before a new one is added; otherwise the
  // list would grow by one region with each batch.
  EXPECT_EQ(simulator_.regions.size(), 1u);
}

// Addresses are in bytes and an instruction takes 8. Calls {0, 8} and {64, 8} cover 0 to 64 and 64
// to 128: they touch but stay two regions. With 10 instructions the first reaches 80, overlaps the
// second, and both become 0 to 128, whichever call comes first.
TEST_F(RunnerTest, SnapshotInstructionRegionsMergeOnlyOverlaps) {
  struct Case {
    std::vector<std::pair<uint32_t, uint32_t>> calls;
    std::vector<std::pair<uint32_t, uint32_t>> regions;  // base, size
  };
  const Case cases[] = {
      {{{0, 8}, {64, 8}}, {{0, 64}, {64, 64}}},
      {{{0, 10}, {64, 8}}, {{0, 128}}},
      {{{64, 8}, {0, 10}}, {{0, 128}}},
  };
  info_.snapshot = 1;
  info_.output_dir = "out";
  info_.stage_index = 2;
  for (const Case& c : cases) {
    PutCalls(c.calls);
    // Starts each case from the caller's region alone, so the instruction regions of the case
    // before are not counted again.
    simulator_.regions = {Region("calls", 0x400, 0x100, 4, kFunccallRegion)};
    Run();
    ASSERT_EQ(simulator_.regions.size(), 1 + c.regions.size());
    for (size_t k = 0; k < c.regions.size(); ++k) {
      const MemoryRegion& region = simulator_.regions[1 + k];
      // The first region carries no number in its name or file name; numbering starts with 1 at
      // the second.
      EXPECT_EQ(region.name, k == 0 ? "inst region" : "inst region " + std::to_string(k));
      EXPECT_EQ(region.file_name, k == 0 ? "out/inst_region_stage2.img" : "out/inst_region1_stage2.img");
      EXPECT_EQ(region.base, c.regions[k].first);
      EXPECT_EQ(region.size, c.regions[k].second);
      EXPECT_EQ(region.kind, kInstRegion);
      // A sum of 3 checks in one step that all three flags are 1.
      EXPECT_EQ(region.dump + region.compare + region.temporary, 3);
    }
  }
  // Without caller regions no instruction region is made.
  simulator_.regions.clear();
  Run();
  // The one region left is the function-call region that the runner adds for itself.
  EXPECT_EQ(simulator_.regions.size(), 1u);
}

TEST_F(RunnerTest, RandomFillMatchesTheMersenneTwister) {
  info_.random_fill = 1;
  // Only the low 32 bits of the fill value seed the generator: 0x100000005 gives the seed 5. The
  // batch has no calls, so the fill does not depend on one.
  info_.sram_fill_value = 0x100000005;
  Run();
  std::mt19937 reference(5);
  // One generator runs through all PEs and slices in this order without being seeded again, so a
  // change of the loop order would change the stored words.
  for (const auto& pe : simulator_.sram_model.image) {
    for (const auto& slice : pe) {
      for (size_t at = 0; at < 32; at += 8) {
        // The first draw is the high half. It needs its own statement, because C++ does not fix
        // which operand of the addition below would be evaluated first.
        const uint64_t high = reference();
        const uint64_t word = (high << 32) + reference();
        uint64_t stored = 0;
        std::memcpy(&stored, slice.data() + at, 8);
        EXPECT_EQ(stored, word);
      }
    }
  }
  // A plain fill value repeats the whole word; 0 without the random flag leaves the SRAM alone.
  info_.random_fill = 0;
  info_.sram_fill_value = 0x0102030405060708;
  Run();
  uint64_t stored = 0;
  // The last 8-byte word of the last slice shows that the fill reaches the end.
  std::memcpy(&stored, simulator_.sram_model.image[1][1].data() + 24, 8);
  EXPECT_EQ(stored, 0x0102030405060708u);
  info_.sram_fill_value = 0;
  Run();
  std::memcpy(&stored, simulator_.sram_model.image[1][1].data() + 24, 8);
  EXPECT_EQ(stored, 0x0102030405060708u);
}

TEST_F(RunnerTest, SuffixNamesTheDirectoriesItCreates) {
  ScopedTempDir dir;
  const std::string records = dir.File("records");
  // info_ keeps only the pointer, so records has to outlive the runs below.
  info_.sram_record_folder = records.c_str();
  info_.stage_index = 2;
  RecordingSimulator core1(kMarchV31, 1);
  core1.tnx_memory_base = memory_.data();
  core1.tnx_memory_size = 0x1000;
  core1.RunFunccalls(memory_.data(), 0, &info_, false);
  EXPECT_EQ(core1.sram_record_dir, records + "_stage2_core1");
  EXPECT_TRUE(IsDirectory(records + "_stage2_core1"));
  info_.stage_index = 0;
  Run();
  // Stage 0 on core 0 adds nothing to the name, and a folder that was not requested leaves its
  // directory empty.
  EXPECT_EQ(simulator_.sram_record_dir, records);
  EXPECT_EQ(simulator_.second_dump_dir, "");
}

// The five calls are identical, so only their index can explain a difference between contexts. The
// snapshot starts at instruction 10 of call 3: earlier calls get -1 and call 4 gets 0, its first
// instruction. The export point reaches call 1 alone.
TEST_F(RunnerTest, PerCallSnapshotAndExportPoints) {
  PutCalls({{0, 2}, {0, 2}, {0, 2}, {0, 2}, {0, 2}});
  info_.snapshot_start_call = 3;
  info_.snapshot_start_inst = 10;
  info_.snapshot_export_call = 1;
  info_.snapshot_export_inst = 6;
  const uint32_t table[] = {0, 0x40, 0, 0, 0x80};
  info_.first_call_addresses = table;
  Run();
  ASSERT_EQ(simulator_.contexts.size(), 5u);
  const int32_t starts[] = {-1, -1, -1, 10, 0};
  for (size_t i = 0; i < 5; ++i) {
    const FunccallRunContext& context = simulator_.contexts[i];
    EXPECT_EQ(context.snapshot_start_inst_for_call, starts[i]) << i;
    EXPECT_EQ(context.funccall_index, i);
    EXPECT_EQ(context.sram_dump_inst, -1);
    EXPECT_EQ(context.snapshot_export_call, i == 1 ? 1 : -1);
    EXPECT_EQ(context.snapshot_export_inst, i == 1 ? 6 : -1);
    // A table entry of 0 means no address for that call; any other entry is an offset added to the
    // start of memory, such as 0x40 for call 1.
    EXPECT_EQ(context.first_address, table[i] == 0 ? 0 : reinterpret_cast<uintptr_t>(memory_.data()) + table[i]);
    EXPECT_EQ(context.second_address, 0u);
    EXPECT_EQ(context.output_dir, ".");
  }
  // The recorder appends, so without this the loop below would also see the contexts of the first
  // run.
  simulator_.contexts.clear();
  // Exporting every call replaces the single export call: each context now has 1 where only call 1
  // had it before.
  Run(true);
  for (const FunccallRunContext& context : simulator_.contexts) {
    EXPECT_EQ(context.snapshot_export_call, 1);
    EXPECT_EQ(context.export_every_call, 1);
  }
}

// The records are put in place before an empty batch, so the statistics come from them alone.
// Bytes are split by direction and by the ddr flag.
TEST_F(RunnerTest, StatisticsSumTheTimingRecords) {
  const auto add = [&](uint64_t first_offset, uint64_t cost, uint64_t second_value, bool read, bool ddr, uint64_t a,
                       uint64_t b, bool flag4) {
    auto record = std::make_unique<TQFForSim>(nullptr);
    record->SetFirstOffset(first_offset);
    record->SetBases(cost, second_value);
    if (a != 0 || b != 0) record->AddAccess(a, b, read, ddr, false);
    if (flag4) record->SetFlag4();
    simulator_.tqf_records.push_back(std::move(record));
  };
  add(0, 100, 3, true, true, 10, 20, false);
  add(50, 1150, 4, true, false, 5, 0, true);
  add(0, 7, 0, false, true, 30, 40, false);
  add(0, 7, 0, false, false, 1, 0, false);
  Run();
  EXPECT_EQ(info_.statistics[kStatReadLogicalBytes], 10u);
  EXPECT_EQ(info_.statistics[kStatReadDdrBytes], 20u);
  EXPECT_EQ(info_.statistics[kStatReadPlainBytes], 5u);
  EXPECT_EQ(info_.statistics[kStatWriteLogicalBytes], 30u);
  EXPECT_EQ(info_.statistics[kStatWriteDdrBytes], 40u);
  EXPECT_EQ(info_.statistics[kStatWritePlainBytes], 1u);
  EXPECT_EQ(info_.statistics[kStatSecondBaseSum], 7u);
  // The latest end of a record, not a sum: 50 + 1150 = 1200, while the first record ends at 100
  // and the others at 7.
  EXPECT_EQ(info_.statistics[kStatCycles], 1200u);
  // Only the flagged record counts, with its cost of 1150 and without its offset of 50.
  EXPECT_EQ(info_.statistics[kStatFlag4Sum], 1150u);
  // 1200 cycles at 600 MHz.
  EXPECT_EQ(info_.statistics[kStatMicroseconds], 2u);
}

TEST_F(RunnerTest, RefusalsOfTheBatch) {
  RecordingSimulator other(MakeMarchCode("ZZZ"));
  other.tnx_memory_base = memory_.data();
  other.tnx_memory_size = 0x1000;
  EXPECT_EXIT(other.RunFunccalls(memory_.data(), 1, &info_, false), ExitedWithCode(2),
              "^ERROR: unrecognized MARCH unknown march\n$");
  // The two flags exclude each other, and the check applies even though this batch holds no calls.
  info_.dump_sram = 1;
  info_.compare_sram = 1;
  EXPECT_DEATH(Run(), "internal error: should not dumping & comparing SRAM at the same time");
}

}  // namespace
}  // namespace qxdk
