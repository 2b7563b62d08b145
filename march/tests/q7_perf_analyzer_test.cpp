// The first-generation performance analyzer on both chips' configurations: the hardware
// performance data reader, the counter types, the taking of setting instructions and the
// operation handlers.
#include "hwmodel/q7_perf_analyzer.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "hwmodel/tqf_records.h"
#include "isa/q7/q7_cost_records.h"
#include "isa/q7/q7_instructions.h"
#include "march/interface/march_config.h"
#include "march/make_march_config.h"

namespace qxdk {
namespace {

using ::testing::ExitedWithCode;

// Wraps the new configuration in a shared pointer to const, so a test can read it through an
// analyzer but cannot change it there.
std::shared_ptr<const MarchConfig> Config(uint32_t march) { return MakeMarchConfig(march); }

// Little-endian words.
std::vector<uint8_t> Bytes(const std::vector<uint32_t>& words) {
  std::vector<uint8_t> bytes;
  for (uint32_t word : words) {
    // The lowest byte goes first: Counter(1, 20) is 0x10000014 and becomes 14 00 00 10.
    for (int byte = 0; byte < 4; ++byte) bytes.push_back(static_cast<uint8_t>(word >> (8 * byte)));
  }
  return bytes;
}
// The type takes the top four bits and the value the 28 below, so Counter(11, 50) is 0xB0000032.
// Nothing is masked: a value of 2^28 or more would spill into the type.
uint32_t Counter(uint32_t type, uint32_t value) { return type << 28 | value; }

template <class T>
std::shared_ptr<T> Make() {
  return std::make_shared<T>();
}

TEST(Q7HwCounterTypeTest, OpcodesToCounterTypes) {
  // The mapping is not one to one, as opcodes 41 and 1 both give 12. Type 12 is no counter that
  // the data may hold: the reader refuses it as corrupted. Types 9 and 10 are missing here because
  // the reader derives them from the post-process instructions, as tested below.
  const std::pair<uint32_t, uint32_t> kTypes[] = {{37, 0}, {32, 1}, {33, 2}, {35, 3}, {34, 4},  {38, 5},
                                                  {7, 6},  {36, 7}, {40, 8}, {8, 11}, {41, 12}, {1, 12}};
  for (const auto& [opcode, type] : kTypes) EXPECT_EQ(GetQ7HwCounterType(opcode), type) << opcode;
}

TEST(Q7HwPerfDataTest, ValuesByCounterTypeFromTheHighestWordOfEachGroup) {
  Q7Q7APerfAnalyzer analyzer(Config(kMarchQ7));
  // Six instructions with a counter (two loads, a conv, a store, two checks) and a setting one.
  const BInstList insts = {Make<isa::Q7Load>(),  Make<isa::Q7SetFeature>(), Make<isa::Q7Conv>(), Make<isa::Q7Load>(),
                           Make<isa::Q7Store>(), Make<isa::Q7Check>(),      Make<isa::Q7Check>()};
  // Only the first group of four is read, word 3 first.
  const std::vector<uint32_t> words = {Counter(1, 10),  Counter(0, 20),  Counter(4, 30), Counter(1, 40),
                                       Counter(11, 50), Counter(11, 60), Counter(0, 70)};
  // There must be one word per instruction, setting instructions included: seven words pass for
  // seven instructions although six have a counter. Six expected values make one whole group of
  // four, so words 4 to 6 are not read.
  EXPECT_EQ(analyzer.ReadHwPerfData(insts, Bytes(words)), 0);
  // Words 3 down to 0 give type 1 = 40, type 4 = 30, type 0 = 20 and type 1 = 10, hence 40 before
  // 10. The two Checks expect type 11, whose words lie outside the group, so both slots are filled
  // with 0xFFFFFFFE.
  const std::map<uint32_t, std::vector<uint32_t>> want = {
      {0, {20}}, {1, {40, 10}}, {4, {30}}, {11, {0xFFFFFFFE, 0xFFFFFFFE}}};
  EXPECT_EQ(analyzer.hw_values, want);
  // A read position starts at 0 for each expected type, even for type 11, which holds just
  // sentinels.
  EXPECT_EQ(analyzer.hw_read_positions, (std::map<uint32_t, size_t>{{0, 0}, {1, 0}, {4, 0}, {11, 0}}));
  // An empty file keeps nothing.
  EXPECT_EQ(analyzer.ReadHwPerfData(insts, {}), 0);
  // Reading replaces what the previous call stored; the values above must not leak into a later
  // run.
  EXPECT_TRUE(analyzer.hw_values.empty());
  // Instructions without a counter read nothing.
  const BInstList settings = {Make<isa::Q7SetFeature>()};
  // The word's type bits are 15, which matches no counter in the table above. It passes because no
  // value is expected, so no group is read and the word is not examined.
  EXPECT_EQ(analyzer.ReadHwPerfData(settings, Bytes({0xFFFFFFFF})), 0);
  EXPECT_TRUE(analyzer.hw_values.empty());
}

TEST(Q7HwPerfDataTest, PostProcessCountsTheLastBlockToo) {
  Q7Q7APerfAnalyzer analyzer(Config(kMarchQ7A));
  auto last = Make<isa::Q7ASetPostProcessBlock>();
  last->SetBlockLastFlag(1);
  const BInstList insts = {Make<isa::Q7ASetPostProcessBlock>(), Make<isa::Q7APostProcess>(), last,
                           Make<isa::Q7APostProcess>()};
  // With a third post-process: 3 values of type 9 and 2 of type 10, one group read.
  BInstList five = insts;
  // The extra post-process brings no block setting of its own, yet it raises both expected counts
  // by one: type 9 from 2 to 3 and type 10 from 1 to 2.
  five.push_back(Make<isa::Q7APostProcess>());
  // Word 3 carries type 0, for which this list expects no value. EXPECT_EXIT runs the call in a
  // child process, so the analyzer here stays as it was. The expected text is a regular
  // expression, hence the escaped parentheses.
  EXPECT_EXIT(analyzer.ReadHwPerfData(five, Bytes({Counter(9, 1), Counter(10, 2), Counter(9, 3), Counter(0, 0), 0})),
              ExitedWithCode(2),
              "ERROR: hardware performance counter type 0 has more values than expected \\(1 > 0\\)\n");
  // Words 2, 1 and 0 are all type 10, one more than the two expected.
  EXPECT_EXIT(analyzer.ReadHwPerfData(five, Bytes({Counter(10, 1), Counter(10, 2), Counter(10, 3), Counter(9, 4), 0})),
              ExitedWithCode(2),
              "ERROR: hardware performance counter type 10 has more values than expected \\(3 > 2\\)\n");
  EXPECT_EQ(analyzer.ReadHwPerfData(five, Bytes({Counter(9, 1), Counter(10, 2), Counter(9, 3), Counter(10, 4), 7})), 0);
  // Type 9 finds 3 in word 2 and 1 in word 0. Its third expected value has no word in the group
  // and becomes the sentinel.
  EXPECT_EQ(analyzer.hw_values.at(9), (std::vector<uint32_t>{3, 1, 0xFFFFFFFE}));
  EXPECT_EQ(analyzer.hw_values.at(10), (std::vector<uint32_t>{4, 2}));
  // 3 values expected: none is read (fewer than a group), all are the sentinel.
  EXPECT_EQ(analyzer.ReadHwPerfData(insts, Bytes({1, 2, 3, 4})), 0);
  EXPECT_EQ(analyzer.hw_values.at(9), (std::vector<uint32_t>{0xFFFFFFFE, 0xFFFFFFFE}));
  EXPECT_EQ(analyzer.hw_values.at(10), (std::vector<uint32_t>{0xFFFFFFFE}));
}

// Bad input data ends the process with code 2 and an ERROR line, unlike the internal errors that
// the handler tests below expect.
TEST(Q7HwPerfDataTest, InconsistentDataIsAUserError) {
  Q7Q7APerfAnalyzer analyzer(Config(kMarchQ7));
  const BInstList insts = {Make<isa::Q7Load>(), Make<isa::Q7Load>(), Make<isa::Q7Load>(), Make<isa::Q7Load>()};
  // Ten bytes hold two whole words, which would not match four instructions either; the message
  // shows that the byte size is checked before the count.
  EXPECT_EXIT(analyzer.ReadHwPerfData(insts, std::vector<uint8_t>(10)), ExitedWithCode(2),
              "ERROR: hardware performance data size should bee a multiple of 4, but 10\n");
  EXPECT_EXIT(analyzer.ReadHwPerfData(insts, Bytes({1, 2, 3, 4, 5})), ExitedWithCode(2),
              "ERROR: hardware performance data has 5 values, but 4 instructions\n");
  // Words 3 and 2 are type 0, which four loads do not expect. The report still names type 12 in
  // word 1, so the types of the group are checked before the counts are compared.
  EXPECT_EXIT(analyzer.ReadHwPerfData(insts, Bytes({Counter(1, 0), Counter(12, 5), 0, 0})), ExitedWithCode(2),
              "ERROR: hardware performance data is corrupted: bad counter type 12\n");
  Q7Q7APerfAnalyzer other(Config(kMarchV31));
  const BInstList block = {Make<isa::Q7SetPostProcessBlock>()};
  // One word for one instruction is a valid count, so the march is the reason for the refusal.
  EXPECT_EXIT(other.ReadHwPerfData(block, Bytes({0})), ExitedWithCode(2), "ERROR: invaild march\n");
}

TEST(Q7PerfHandlersTest, TakingSettingInstructions) {
  std::vector<std::shared_ptr<const BInst>> pending = {Make<isa::Q7SetDdrAddr>(), Make<isa::Q7SetFeature>(),
                                                       Make<isa::Q7SetDdrAddr>()};
  const auto first = pending[0];
  // Removes every address setting from the list, however many there are, and returns them in their
  // original order. The feature setting between them stays behind.
  const auto taken = TakeQ7SetDdrAddrs(&pending);
  ASSERT_EQ(taken.size(), 2u);
  EXPECT_EQ(taken[0], first);
  ASSERT_EQ(pending.size(), 1u);
  // The single-setting functions demand exactly one match and remove it; none or several is an
  // internal error.
  EXPECT_EQ(TakeQ7SetFeature(&pending)->GetOpcode(), 3u);
  EXPECT_TRUE(pending.empty());
  EXPECT_DEATH(TakeQ7SetOutput(&pending), "expect 1 set_xx instruction, but got 0");
  pending = {Make<isa::Q7ASetConvAddr>(), Make<isa::Q7ASetFeature>(), Make<isa::Q7ASetFeature>()};
  // The death test runs in a child process, so the list still holds both feature settings for the
  // next check.
  EXPECT_DEATH(TakeQ7ASetFeature(&pending), "expect 1 set_xx instruction, but got 2");
  // The other chip's classes are not taken.
  EXPECT_DEATH(TakeQ7SetFeature(&pending), "expect 1 set_xx instruction, but got 0");
}

TEST(Q7PerfHandlersTest, ConvTakesItsFourSettingsOnce) {
  Q7Q7APerfAnalyzer analyzer(Config(kMarchQ7));
  const Q7PerfHandler conv = GetQ7PerfHandlers().at(37);
  auto feature = Make<isa::Q7SetFeature>();
  auto output = Make<isa::Q7SetOutput>();
  output->SetParam8(3);
  auto inst = Make<isa::Q7Conv>();
  inst->SetParam7(16);
  auto reorder_setting = Make<isa::Q7SetFeature>();
  // The handler picks its settings by class, so their order in the list is not tied to the order
  // in which it takes them.
  analyzer.pending_sets = {Make<isa::Q7SetFeatureAddr>(), Make<isa::Q7SetConvAddr>(), feature, output};
  const std::unique_ptr<TQFBase> record = conv(analyzer, inst);
  // The reference cost uses the feature and output settings; the two address settings are required
  // and taken but do not enter it.
  const TQFBase want = GetConvBInstPerformance(analyzer.march_config(), *inst, *feature, *output);
  EXPECT_EQ(record->cost, want.cost);
  EXPECT_EQ(record->first_quantity, want.first_quantity);
  EXPECT_TRUE(record->IsKindOne());
  // The record starts at zero, so its initial address equals the cost.
  EXPECT_EQ(record->GetInitialAddress(), want.cost);
  EXPECT_EQ(record->GetInstInfo(), inst.get());
  EXPECT_TRUE(analyzer.pending_sets.empty());
  // A setting that the operation does not take stays, and a second one then fails the next Conv.
  analyzer.pending_sets = {reorder_setting};
  (void)GetQ7PerfHandlers().at(35)(analyzer, Make<isa::Q7Reorder>());
  EXPECT_EQ(analyzer.pending_sets.size(), 1u);
  // Completes the set with one of each kind, so the feature setting left over from the reorder is
  // the only duplicate.
  analyzer.pending_sets.push_back(Make<isa::Q7SetFeature>());
  analyzer.pending_sets.push_back(Make<isa::Q7SetFeatureAddr>());
  analyzer.pending_sets.push_back(Make<isa::Q7SetConvAddr>());
  analyzer.pending_sets.push_back(Make<isa::Q7SetOutput>());
  EXPECT_DEATH(conv(analyzer, inst), "expect 1 set_xx instruction, but got 2");
  // Here the feature address is the one missing setting.
  analyzer.pending_sets = {Make<isa::Q7SetConvAddr>(), Make<isa::Q7SetFeature>(), Make<isa::Q7SetOutput>()};
  EXPECT_DEATH(conv(analyzer, inst), "expect 1 set_xx instruction, but got 0");
}

TEST(Q7PerfHandlersTest, LoadPyramidBytesAndOverlap) {
  for (uint32_t march : {kMarchQ7, kMarchQ7A}) {
    Q7Q7APerfAnalyzer analyzer(Config(march));
    const Q7PerfHandler handler = (march == kMarchQ7 ? GetQ7PerfHandlers() : GetQ7APerfHandlers()).at(33);
    struct Case {
      bool chroma;
      bool overlapping;
      uint64_t bytes;
      uint64_t run;
    };
    // Without chroma, 64 bytes x 10 lines = 640. Chroma adds half to each run: 96 x 10 = 960. The
    // third case differs from the second only by the 300 cycles for overlapping.
    const Case kCases[] = {{false, false, 640, 64}, {true, false, 960, 96}, {true, true, 960, 96}};
    for (const Case& c : kCases) {
      std::shared_ptr<isa::Q7FamilyBInst> load;
      if (march == kMarchQ7) {
        auto q7 = Make<isa::Q7LoadPyramid>();
        q7->SetParam4(64);
        q7->SetParam5(10);
        q7->SetParam6(c.chroma ? 1 : 0);
        load = q7;
        // This chip's load pyramid takes three address settings, while the other chip's handler
        // runs with none pending.
        analyzer.pending_sets = {Make<isa::Q7SetDdrAddr>(), Make<isa::Q7SetDdrAddr>(), Make<isa::Q7SetDdrAddr>()};
      } else {
        auto q7a = Make<isa::Q7ALoadPyramid>();
        q7a->SetParam4(64);
        q7a->SetParam5(10);
        q7a->SetParam6(c.chroma ? 1 : 0);
        load = q7a;
        analyzer.pending_sets.clear();
      }
      // The set holds raw instruction pointers, so the previous case's load must go before the
      // next one is built.
      analyzer.concurrent_transfers.clear();
      if (c.overlapping) analyzer.concurrent_transfers.insert(load.get());
      const std::unique_ptr<TQFBase> record = handler(analyzer, load);
      EXPECT_EQ(record->second_quantity, c.bytes);
      EXPECT_EQ(record->cost,
                analyzer.march_config().EstimateDdrAccessCycles(c.run, 10, 2) + (c.overlapping ? 300 : 0));
      EXPECT_TRUE(analyzer.pending_sets.empty());
    }
  }
  // No lines: a refusal, not a division by zero.
  Q7Q7APerfAnalyzer analyzer(Config(kMarchQ7A));
  auto empty = Make<isa::Q7ALoadPyramid>();
  empty->SetParam4(64);
  empty->SetParam5(0);
  EXPECT_DEATH(GetQ7APerfHandlers().at(33)(analyzer, empty), "internal error: a load pyramid without lines\n");
}

TEST(Q7PerfHandlersTest, PostProcessRecordsItsBlockAndWorstCase) {
  Q7Q7APerfAnalyzer analyzer(Config(kMarchQ7A));
  const Q7PerfHandler handler = GetQ7APerfHandlers().at(41);
  auto block = Make<isa::Q7ASetPostProcessBlock>();
  block->SetBlockLastFlag(1);
  auto params = Make<isa::Q7ASetPostProcessParam>();
  auto post = Make<isa::Q7APostProcess>();
  analyzer.pending_sets = {block, params};
  // The handler writes the block flag into an entry that must already exist for the instruction,
  // and throws without it.
  EXPECT_THROW(handler(analyzer, post), std::out_of_range);
  // The list is filled again because the throwing call may already have taken the settings.
  analyzer.pending_sets = {block, params};
  // Indexing creates the empty entry that the handler then fills.
  analyzer.inst_values[post.get()];
  const std::unique_ptr<TQFBase> record = handler(analyzer, post);
  EXPECT_EQ(analyzer.inst_values.at(post.get()).at("block_last_flag"), 1u);
  EXPECT_EQ(record->cost, 40000u + 3);
  EXPECT_EQ(record->second_cost, 4386294u + 3);
  // Another class under the opcode is refused.
  analyzer.pending_sets = {block, params};
  // Both post-process classes share opcode 41, so the class itself has to be checked.
  EXPECT_DEATH(handler(analyzer, Make<isa::Q7PostProcess>()), "internal error");
  // The handlers of both chips cover the same ten operations.
  for (const auto* table : {&GetQ7PerfHandlers(), &GetQ7APerfHandlers()}) {
    std::vector<uint32_t> opcodes;
    for (const auto& [opcode, handler_of] : *table) opcodes.push_back(opcode);
    // The list also fixes ascending iteration order. Opcode 8, the Check, has no handler, as its
    // cost depends on the transfers and operations it waits for.
    EXPECT_EQ(opcodes, (std::vector<uint32_t>{7, 32, 33, 34, 35, 36, 37, 38, 40, 41}));
  }
}

TEST(Q7PerfHandlersTest, RemainingOperationsUseTheirCostRecords) {
  Q7Q7APerfAnalyzer analyzer(Config(kMarchQ7));
  const auto& handlers = GetQ7PerfHandlers();
  auto fetch = Make<isa::Q7FetchResizedImage>();
  fetch->SetParam3(8);
  EXPECT_EQ(handlers.at(7)(analyzer, fetch)->cost, 2u);
  analyzer.pending_sets = {Make<isa::Q7SetFeatureAddr>(), Make<isa::Q7SetFetchRoi>()};
  EXPECT_EQ(handlers.at(36)(analyzer, Make<isa::Q7FetchRoi>())->cost, 24u);
  auto feature = Make<isa::Q7SetFeature>();
  // The same feature setting serves the pooling and the ROI resize; taking it removes it from the
  // list but leaves the object usable.
  analyzer.pending_sets = {Make<isa::Q7SetFeatureAddr>(), feature};
  auto pooling = Make<isa::Q7Pooling>();
  EXPECT_EQ(handlers.at(38)(analyzer, pooling)->cost,
            MakeQ7PoolingTqf(analyzer.march_config(), *pooling, *feature).cost);
  auto output = Make<isa::Q7SetOutput>();
  analyzer.pending_sets = {Make<isa::Q7SetFeatureAddr>(), feature, output};
  EXPECT_EQ(handlers.at(40)(analyzer, Make<isa::Q7RoiResize>())->cost,
            MakeQ7RoiResizeTqf(analyzer.march_config(), *feature, *output).cost);
  EXPECT_TRUE(analyzer.pending_sets.empty());
}

}  // namespace
}  // namespace qxdk
