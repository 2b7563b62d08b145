// The first-generation analyzer's runs: the pairing of transfers with their Checks, the waits a
// Check is charged, the hardware value sentinels and the DDR costs of loads and stores.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <set>
#include <stdexcept>
#include <vector>

#include "hwmodel/perf_analyzer.h"
#include "hwmodel/q7_perf_analyzer.h"
#include "hwmodel/tqf_records.h"
#include "isa/q7/q7_decoding.h"
#include "isa/q7/q7_instructions.h"
#include "march/interface/march_config.h"
#include "march/make_march_config.h"

namespace qxdk {
namespace {

using namespace isa;

// Builds the Q7 class, so it suits runs on kMarchQ7; the tests on kMarchQ7A build their own
// address word. In a list it stands before its transfer, whose handler takes it from the pending
// settings.
std::shared_ptr<BInst> DdrAddr(uint32_t bytes) {
  // The size field (2) is the transfer's byte count; the address (3) plays no part in the cost.
  auto inst = std::make_shared<Q7SetDdrAddr>();
  inst->SetParam2(bytes);
  inst->SetParam3(0x12345670);
  return inst;
}
// The flags are field indexes, not bit positions in the instruction word. The class is a parameter
// because each chip has its own Check, and an empty list gives a Check that waits for nothing.
template <class T>
std::shared_ptr<T> Check(std::initializer_list<size_t> flags) {
  auto check = std::make_shared<T>();
  for (size_t flag : flags) check->SetFieldValue(flag, 1);
  return check;
}

TEST(Q7PerfRunDeathTest, TransfersPairWithTheirChecks) {
  Q7Q7APerfAnalyzer analyzer(MakeMarchConfig(kMarchQ7));
  auto load = std::make_shared<Q7Load>();
  // A second load may not start while the first is still unchecked. The same holds for load
  // pyramids, which have a message of their own.
  EXPECT_DEATH(analyzer.Run({load, std::make_shared<Q7Load>()}, "", false),
               "internal error: Inst: g is not be checked\\?\n");
  EXPECT_DEATH(analyzer.Run({std::make_shared<Q7LoadPyramid>(), std::make_shared<Q7LoadPyramid>()}, "", false),
               "internal error: Inst: his not be checked\\?\n");
  // The opposite mistake: a Check asks for a store when none is outstanding.
  EXPECT_DEATH(analyzer.Run({Check<Q7Check>({q7_check::kStore})}, "", false),
               "internal error: Is there no store Binst for checking\\?\n");
  // This load has neither an address setting nor a Check, and the run refuses it.
  EXPECT_DEATH(analyzer.Run({load}, "", false), "internal error: \nPlease contact");
  // A setting that no operation takes before the list ends is an error too.
  EXPECT_DEATH(analyzer.Run({DdrAddr(64)}, "", false), "internal error: \nPlease contact");
}

// A Check as the hardware reads it: bit 57 waits for the load, bit 56 for the load pyramid and
// bit 55 for the store; the pairing pass and the analysis read those bits, as the assembler sets them.
TEST(Q7PerfRunTest, CheckWordBitsRetireTheirTransfers) {
  // Builds the raw word with opcode 8 and the given bits, then passes it through the decoder, so
  // the test covers the bit layout as well as the field indexes used elsewhere.
  const auto check_word = [](std::initializer_list<int> bits) {
    uint64_t word = uint64_t{8} << isa::kQ7OpcodeShift;
    for (int bit : bits) word |= uint64_t{1} << bit;
    uint8_t bytes[8];
    // The decoder gets the word with its lowest byte first.
    for (int i = 0; i < 8; ++i) bytes[i] = static_cast<uint8_t>(word >> (8 * i));
    return std::shared_ptr<BInst>(DecodeQ7Inst(bytes));
  };
  Q7Q7APerfAnalyzer analyzer(MakeMarchConfig(kMarchQ7));
  analyzer.Run({DdrAddr(64), std::make_shared<Q7Load>(), check_word({57}), DdrAddr(64), std::make_shared<Q7Store>(),
                check_word({55})},
               "", false);
  // Six instructions give four records, because the two address settings make none. The Checks are
  // therefore records 1 and 3.
  ASSERT_EQ(analyzer.records.size(), 4u);
  EXPECT_EQ(analyzer.records[1]->GetResourceMap().at("to_check"), "load");
  EXPECT_EQ(analyzer.records[3]->GetResourceMap().at("to_check"), "store");
  // Bit 55 looks for a store and must not retire the load pyramid that happens to be outstanding.
  EXPECT_DEATH(analyzer.Run({std::make_shared<Q7LoadPyramid>(), check_word({55})}, "", false),
               "internal error: Is there no store Binst for checking\\?\n");
}

TEST(Q7PerfRunTest, ALoadAndAStoreOutstandingTogetherAreContended) {
  Q7Q7APerfAnalyzer analyzer(MakeMarchConfig(kMarchQ7));
  auto load = std::make_shared<Q7Load>();
  auto store = std::make_shared<Q7Store>();
  auto later = std::make_shared<Q7Load>();
  // The first load and the store overlap because neither is checked before the other starts. The
  // later load begins after both are retired and shares the bus with nothing.
  analyzer.Run({DdrAddr(4096), load, DdrAddr(4096), store, Check<Q7Check>({q7_check::kLoad, q7_check::kStore}),
                DdrAddr(4096), later, Check<Q7Check>({q7_check::kLoad})},
               "", false);
  // Membership is by instruction address, so the later load stays out although it is of the same
  // class as the first.
  EXPECT_EQ(analyzer.concurrent_transfers, (std::set<const BInst*>{load.get(), store.get()}));
  ASSERT_EQ(analyzer.records.size(), 5u);
  const MarchConfig& config = analyzer.march_config();
  // The surcharge depends on the direction: 400 cycles for the load and 300 for the store. The
  // last argument of the estimate is 1 for a load and 0 for a store.
  EXPECT_EQ(analyzer.records[0]->cost, config.EstimateDdrAccessCycles(4096, 1, 1) + 400);
  EXPECT_EQ(analyzer.records[1]->cost, config.EstimateDdrAccessCycles(4096, 1, 0) + 300);
  EXPECT_EQ(analyzer.records[3]->cost, config.EstimateDdrAccessCycles(4096, 1, 1));
  // Issue: load at 4 (after its SetDdrAddr), store at 12; the check at 16 waits for both.
  EXPECT_EQ(analyzer.records[1]->GetFirstOffset(), 12u);
  // Both transfers run on their own from the cycle they were issued, so the Check ends with the
  // later one and not after their sum.
  const uint64_t wait = std::max(analyzer.records[0]->GetFirstAddress(), analyzer.records[1]->GetFirstAddress());
  EXPECT_EQ(analyzer.records[2]->GetFirstOffset(), 16u);
  EXPECT_EQ(analyzer.records[2]->cost, wait - 16);
  EXPECT_EQ(analyzer.records[2]->GetResourceMap().at("to_check"), "load,store");
  // The Check ends at the wait's end, and the address setting before the last load takes 4 cycles
  // more.
  EXPECT_EQ(analyzer.records[3]->GetFirstOffset(), wait + 4);
  EXPECT_TRUE(analyzer.outstanding.empty());
}

TEST(Q7PerfRunTest, ACheckWaitsForWhatItRetires) {
  Q7Q7APerfAnalyzer analyzer(MakeMarchConfig(kMarchQ7A));
  auto load = std::make_shared<Q7ALoad>();
  // The record starts at 0 and ends at 500. A Check issued at 100 therefore has 400 cycles left to
  // wait.
  analyzer.records.push_back(MakeTQFForPerf(load, 500));
  // An outstanding entry pairs the instruction with the index of its record, so the record must be
  // in place first for the Check to find its end.
  analyzer.outstanding.emplace_back(load.get(), 0);
  const std::unique_ptr<TQFBase> check = analyzer.AnalyzeCheck(100, 100, Check<Q7ACheck>({q7_check::kLoad}));
  EXPECT_EQ(check->cost, 400u);
  // The wait is worked out on the second timeline as well; both start at 100 here and give the
  // same 400.
  EXPECT_EQ(check->GetSecondAddress() - check->GetSecondOffset(), 400u);
  EXPECT_EQ(check->GetResourceMap().at("to_check"), "load");
  EXPECT_TRUE(analyzer.outstanding.empty());

  const std::unique_ptr<TQFBase> empty = analyzer.AnalyzeCheck(100, 120, Check<Q7ACheck>({}));
  // With nothing to wait for, the Check still costs 4 cycles on both timelines, although they
  // start at 100 and 120.
  EXPECT_EQ(empty->cost, 4u);
  EXPECT_EQ(empty->second_cost, 4u);
  // The key is present with an empty value, not left out.
  EXPECT_EQ(empty->GetResourceMap(), (TQFResourceMap{{"to_check", ""}}));
}

TEST(Q7PerfRunDeathTest, ACheckMustFindExactlyOneOfEachKind) {
  Q7Q7APerfAnalyzer analyzer(MakeMarchConfig(kMarchQ7A));
  auto first = std::make_shared<Q7AConv>();
  auto second = std::make_shared<Q7AConv>();
  analyzer.records.push_back(MakeTQFForPerf(first, 10));
  analyzer.records.push_back(MakeTQFForPerf(second, 10));
  // The indexes must follow the order in which the records were pushed. The death tests below run
  // in child processes, so both convolutions stay outstanding for each of them.
  analyzer.outstanding = {{first.get(), 0}, {second.get(), 1}};
  // Two of the same unit are ambiguous, so the Check fails instead of picking one.
  EXPECT_DEATH(analyzer.AnalyzeCheck(0, 0, Check<Q7ACheck>({q7_check::kConv})),
               "expect 1 async instruction, but got 2\n");
  EXPECT_DEATH(analyzer.AnalyzeCheck(0, 0, Check<Q7ACheck>({q7_check::kPooling})),
               "expect 1 async instruction, but got 0\n");
  // The second stage cannot be waited for alone; the rule is enforced whatever is outstanding.
  EXPECT_DEATH(analyzer.AnalyzeCheck(0, 0, Check<Q7ACheck>({q7_check::kPostProcessStage2})),
               "pp stage1 must be checked together with Pp stage2\n");
  // The first timeline may not be ahead of the second: 100 and 120 were accepted above, 5 and 4
  // are not.
  EXPECT_DEATH(analyzer.AnalyzeCheck(5, 4, Check<Q7ACheck>({})), "internal error: \nPlease contact");
}

TEST(Q7PerfRunTest, PostProcessStagesFollowTheBlockFlag) {
  Q7Q7APerfAnalyzer analyzer(MakeMarchConfig(kMarchQ7));
  auto last = std::make_shared<Q7PostProcess>();
  auto inner = std::make_shared<Q7PostProcess>();
  analyzer.records.push_back(MakeTQFForPerf(last, 10));
  analyzer.records.push_back(MakeTQFForPerf(inner, 30));
  analyzer.outstanding = {{last.get(), 0}, {inner.get(), 1}};
  // The flag decides which Check fits: a post-process with flag 1 is retired by both stages
  // together, one with flag 0 by the first stage alone.
  analyzer.inst_values[last.get()]["block_last_flag"] = 1;
  analyzer.inst_values[inner.get()]["block_last_flag"] = 0;
  const std::unique_ptr<TQFBase> both =
      analyzer.AnalyzeCheck(0, 0, Check<Q7Check>({q7_check::kPostProcessStage1, q7_check::kPostProcessStage2}));
  EXPECT_EQ(both->GetResourceMap().at("to_check"), "ppstage1and2");
  // The wait is 10, the end of the flagged post-process, and not 30, the end of the other one that
  // is still outstanding.
  EXPECT_EQ(both->cost, 10u);
  const std::unique_ptr<TQFBase> first = analyzer.AnalyzeCheck(0, 0, Check<Q7Check>({q7_check::kPostProcessStage1}));
  EXPECT_EQ(first->GetResourceMap().at("to_check"), "ppstage1");
  // The first Check left the unflagged post-process in place, so this one finds exactly one and
  // waits its 30 cycles.
  EXPECT_EQ(first->cost, 30u);
}

// The Check words the assembler makes name their units in the fields the simulator waits on:
// load 9, load pyramid 8, store 7, conv 4, pooling 3, ROI resize 2, reorder 6, fetch ROI 5.
TEST(Q7PerfRunTest, ChecksRetireTheUnitsOfTheirFields) {
  Q7Q7APerfAnalyzer analyzer(MakeMarchConfig(kMarchQ7A));
  // The chip under test has its own address class, so the shared helper for the Q7 class does not
  // fit here.
  const auto ddr_addr = [] {
    auto word = std::make_shared<Q7ASetDdrAddr>();
    word->SetParam2(64);
    return word;
  };
  const auto check = [](std::initializer_list<size_t> fields) {
    auto word = std::make_shared<Q7ACheck>();
    // All ten fields are written, so the result does not rest on the defaults of a new Check.
    for (size_t field = 0; field < 10; ++field) word->SetFieldValue(field, 0);
    for (size_t field : fields) word->SetFieldValue(field, 1);
    return word;
  };
  // Plain numbers stand in for the named constants, so a change to the constants cannot hide a
  // shift of the fields. With 9 and 7 set, one Check retires the load and the store together.
  analyzer.Run({ddr_addr(), std::make_shared<Q7ALoad>(), ddr_addr(), std::make_shared<Q7AStore>(), check({9, 7}),
                ddr_addr(), std::make_shared<Q7ALoad>(), check({9})},
               "", false);
  ASSERT_EQ(analyzer.records.size(), 5u);
  EXPECT_EQ(analyzer.records[2]->GetResourceMap(), (TQFResourceMap{{"to_check", "load,store"}}));
  EXPECT_EQ(analyzer.records[4]->GetResourceMap(), (TQFResourceMap{{"to_check", "load"}}));
  // The lowest field is the post-process's second stage, which needs the first.
  EXPECT_DEATH(analyzer.AnalyzeCheck(0, 0, check({0})), "pp stage1 must be checked together with Pp stage2");
}

TEST(Q7PerfRunTest, HardwareValueSentinelsAndMeasurements) {
  Q7Q7APerfAnalyzer analyzer(MakeMarchConfig(kMarchQ7));
  // Without any hardware data a request gives 0xFFFFFFFF, whatever the type, and is no error.
  EXPECT_EQ(analyzer.NextHardwareValue(0), 0xFFFFFFFFu);
  analyzer.hw_values[1] = {77};
  analyzer.hw_read_positions[1] = 0;
  // Once data is present, type 12 gives 0xFFFFFFFD: the operation has no counter. This differs
  // from 0xFFFFFFFE, which marks an expected value that was not read.
  EXPECT_EQ(analyzer.NextHardwareValue(12), 0xFFFFFFFDu);
  EXPECT_EQ(analyzer.NextHardwareValue(1), 77u);
  // The call before moved the read position to 1, the end of the list. Running past it is an
  // internal error, as is a type with no list at all.
  EXPECT_DEATH(analyzer.NextHardwareValue(1), "type 1 has 1 hardware performance values, but consuming more\n");
  EXPECT_DEATH(analyzer.NextHardwareValue(4), "no hardware performance values for type 4\n");

  // Two loads and their checks: one group of four words, read from the highest down.
  const BInstList list = {
      DdrAddr(64), std::make_shared<Q7Load>(), Check<Q7Check>({q7_check::kLoad}), std::make_shared<Q7Nop>(),
      DdrAddr(64), std::make_shared<Q7Load>(), Check<Q7Check>({q7_check::kLoad})};
  std::vector<uint8_t> data;
  // From word 3 down come 50 for a load, 9 for a Check, 60 for a load and 7 for a Check, which is
  // the order of the instructions. The three zero words bring the count to seven, one per
  // instruction, and are not read.
  for (uint32_t word : {11u << 28 | 7u, 1u << 28 | 60u, 11u << 28 | 9u, 1u << 28 | 50u, 0u, 0u, 0u}) {
    for (int byte = 0; byte < 4; ++byte) data.push_back(static_cast<uint8_t>(word >> (8 * byte)));
  }
  // Reading the data replaces the 77 stored by hand and resets the read position, so the first
  // load starts at its own first value.
  analyzer.RunQ7(list, data);
  ASSERT_EQ(analyzer.records.size(), 5u);
  // With hardware data the measured value takes the place of the DDR estimate.
  EXPECT_EQ(analyzer.records[0]->cost, 50u);
  EXPECT_EQ(analyzer.records[1]->cost, 9u);
  EXPECT_EQ(analyzer.records[1]->GetInitialAddress(), 9u);
  EXPECT_EQ(analyzer.records[2]->cost, 4u);  // the Nop has no counter
  EXPECT_EQ(analyzer.records[3]->cost, 60u);
  EXPECT_EQ(analyzer.records[4]->cost, 7u);
}

TEST(Q7DdrCostTest, ChunksContentionAndRam) {
  std::unique_ptr<MarchConfig> config = MakeMarchConfig(kMarchQ7A);
  auto store = std::make_shared<Q7AStore>();
  Q7DdrTransfer t;
  t.bytes = 4096;
  const std::unique_ptr<TQFBase> plain = EstimateQ7DdrTransfer(*config, store, t);
  // A transfer with nothing else set is a store in a single run and without contention.
  EXPECT_EQ(plain->cost, config->EstimateDdrAccessCycles(4096, 1, 0));
  EXPECT_EQ(plain->second_quantity, 4096u);
  EXPECT_TRUE(plain->GetResourceMap().empty());
  t.contended = true;
  EXPECT_EQ(EstimateQ7DdrTransfer(*config, store, t)->cost, plain->cost + 300);
  t.is_load = true;
  // Contention is still on from the step before, so the load gets its own estimate plus 400
  // instead of the store's 300.
  EXPECT_EQ(EstimateQ7DdrTransfer(*config, store, t)->cost, config->EstimateDdrAccessCycles(4096, 1, 1) + 400);
  // The byte count, direction and contention stay set, yet the access to RAM costs 4 cycles:
  // neither the DDR estimate nor the surcharge applies.
  t.ram_access = true;
  t.ram_mode = 2;
  config->slice_word = 16;
  const std::unique_ptr<TQFBase> ram = EstimateQ7DdrTransfer(*config, store, t);
  EXPECT_EQ(ram->cost, 4u);
  EXPECT_EQ(ram->GetResourceMap(), (TQFResourceMap{{"accessing_ram", "1"}}));

  // The second revision's chunk field counts 16 bytes.
  Q7Q7APerfAnalyzer analyzer(MakeMarchConfig(kMarchQ7A));
  auto address = std::make_shared<Q7ASetDdrAddr>();
  address->SetParam2(4096);
  analyzer.pending_sets.push_back(address);
  // A field value of 4 means 4 x 16 = 64 bytes per chunk, so the 4096 bytes make 64 chunks of 64.
  store->SetParam5(4);
  const std::unique_ptr<TQFBase> chunked = Q7AStoreDdrCost(analyzer, store);
  EXPECT_EQ(chunked->cost, analyzer.march_config().EstimateDdrAccessCycles(64, 64, 0));
  EXPECT_TRUE(analyzer.pending_sets.empty());
}

TEST(Q7DdrCostTest, ChunksStreamAsOneRun) {
  // Chunks that are no multiple of the 64-byte burst: the transfer's bytes are rounded up to the
  // burst once, as the hardware model times them, not once per chunk.
  struct Case {
    const char* name;
    uint32_t march;
    uint64_t bytes;
    uint64_t chunk_length;
    bool is_load;
    uint64_t want;
  };
  // The wanted figures are whole cycles, with the division rounded down: 4800 / 9 is 533, plus 100
  // gives 633. A store divides by 9 and adds 100, a load divides by 10 and adds 200.
  const Case kCases[] = {
      // 4800 / 9 + 100; per chunk it would be 100 x 64 / 9 + 100 = 811.
      {"store of 100 chunks of 48 bytes", kMarchQ7, 4800, 48, false, 633},
      // 4800 / 10 + 200; per chunk 100 x 64 / 10 + 200 = 840.
      {"load of 100 chunks of 48 bytes", kMarchQ7A, 4800, 48, true, 680},
      // 96 rounded up to 128: 128 / 10 + 200; per chunk 3 x 64 / 10 + 200 = 219.
      {"load of 3 chunks of 32 bytes", kMarchQ7, 96, 32, true, 212},
      // One chunk of the whole transfer: 128 / 9 + 100.
      {"store of one chunk of 100 bytes", kMarchQ7A, 100, 100, false, 114},
  };
  for (const Case& c : kCases) {
    std::unique_ptr<MarchConfig> config = MakeMarchConfig(c.march);
    Q7DdrTransfer t;
    t.bytes = c.bytes;
    t.chunk_length = c.chunk_length;
    t.is_load = c.is_load;
    // A Q7 store is passed for the loads and the other chip as well, since the direction comes
    // from the transfer and the chip from the configuration.
    const std::unique_ptr<TQFBase> record = EstimateQ7DdrTransfer(*config, std::make_shared<Q7Store>(), t);
    EXPECT_EQ(record->cost, c.want) << c.name;
    // The record keeps the bytes asked for, not the rounded ones: 100 stays 100 although 128 are
    // timed.
    EXPECT_EQ(record->second_quantity, c.bytes) << c.name;
  }
}

TEST(Q7DdrCostDeathTest, ChunksMustDivideTheBytes) {
  std::unique_ptr<MarchConfig> config = MakeMarchConfig(kMarchQ7);
  Q7DdrTransfer t;
  t.bytes = 100;
  t.chunk_length = 48;
  // 100 leaves 4 over after two chunks of 48, and a partial last chunk is refused.
  EXPECT_DEATH(EstimateQ7DdrTransfer(*config, std::make_shared<Q7Store>(), t), "100 cannot be divisible by 48");
  // Length 0 means no chunks, so the division check does not get in the way and the RAM mode is
  // what fails. Mode 2 was accepted above; mode 4 throws.
  t.chunk_length = 0;
  t.ram_access = true;
  t.ram_mode = 4;
  EXPECT_THROW(EstimateQ7DdrTransfer(*config, std::make_shared<Q7Store>(), t), std::out_of_range);
}

// Two loads outstanding together, a store, their checks; built twice at other heap addresses.
BInstList HandBuiltSegment(std::vector<std::shared_ptr<BInst>>* padding) {
  BInstList list;
  auto add = [&](std::shared_ptr<BInst> inst) {
    // The Nop goes to the caller's vector and not into the list, so it shifts later allocations
    // without entering the analysis.
    padding->push_back(std::make_shared<Q7ANop>());
    list.push_back(std::move(inst));
  };
  auto address = [](uint32_t bytes) {
    auto inst = std::make_shared<Q7ASetDdrAddr>();
    inst->SetParam2(bytes);
    return inst;
  };
  add(address(4096));
  add(std::make_shared<Q7ALoad>());
  add(address(2048));
  auto pyramid = std::make_shared<Q7ALoadPyramid>();
  // 64 bytes x 32 lines is 2048, the same size as in the address word before it.
  pyramid->SetParam4(64);  // line width
  pyramid->SetParam5(32);  // lines
  add(pyramid);
  // One Check retires both transfers, so they overlap from the pyramid's start and both count as
  // contended.
  add(Check<Q7ACheck>({q7_check::kLoad, q7_check::kLoadPyramid}));
  add(address(1024));
  add(std::make_shared<Q7AStore>());
  add(Check<Q7ACheck>({q7_check::kStore}));
  add(std::make_shared<Q7AReturn>());
  return list;
}

TEST(Q7PerfRunTest, AHandBuiltSegmentGivesTheSameRecordsAtOtherAddresses) {
  // Lives outside the loop, so the Nops of the first build still occupy their memory during the
  // second.
  std::vector<std::shared_ptr<BInst>> padding;
  std::vector<std::vector<uint64_t>> figures;
  for (int build = 0; build < 2; ++build) {
    const BInstList list = HandBuiltSegment(&padding);
    const std::shared_ptr<PerfAnalyzer> analyzer = MakePerfAnalyzer(MakeMarchConfig(kMarchQ7A));
    analyzer->Run(list, "", false);
    // Nine instructions less three address settings: load, pyramid, Check, store, Check and
    // Return.
    ASSERT_EQ(analyzer->records.size(), 6u);
    std::vector<uint64_t> values;
    for (const std::unique_ptr<TQFBase>& record : analyzer->records) {
      // Four figures per record, plus the total added below, are compared between the builds. The
      // contended transfers are kept in a set ordered by pointer, so a result that followed that
      // order could differ here.
      values.insert(values.end(),
                    {record->GetFirstOffset(), record->cost, record->GetSecondAddress(), record->second_quantity});
    }
    const MarchConfig& config = analyzer->march_config();
    // The load's 400 applies although the other transfer is a load pyramid and not a store.
    const uint64_t load = config.EstimateDdrAccessCycles(4096, 1, 1) + 400;  // contended with the pyramid
    EXPECT_EQ(analyzer->records[0]->cost, load);
    EXPECT_EQ(analyzer->records[0]->GetFirstOffset(), 4u);
    // The first check at 12 waits for the later of the load and the pyramid.
    const uint64_t ready = std::max(4 + load, analyzer->records[1]->GetFirstAddress());
    EXPECT_EQ(analyzer->records[2]->GetFirstAddress(), ready);
    const uint64_t store = config.EstimateDdrAccessCycles(1024, 1, 0);
    // The Check ends when both transfers are done, and the address word adds 4 cycles before the
    // store.
    EXPECT_EQ(analyzer->records[3]->GetFirstOffset(), ready + 4);
    EXPECT_EQ(analyzer->records[3]->cost, store);
    EXPECT_EQ(analyzer->records[4]->GetFirstAddress(), ready + 4 + store);  // the store's check
    // The total is the end of the last instruction, not the sum of the record costs, as transfers
    // run beside the instructions that follow them.
    const SegmentPerformance totals = AnalyzeSegmentPerformance(*analyzer);
    EXPECT_EQ(totals.estimated_cycles, ready + 4 + store + 4);  // and the Return's 4
    values.push_back(totals.estimated_cycles);
    figures.push_back(values);
  }
  EXPECT_EQ(figures[0], figures[1]);
}

}  // namespace
}  // namespace qxdk
