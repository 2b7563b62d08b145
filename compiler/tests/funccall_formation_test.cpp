// The cut of accelerator segments into function calls: core switches, resizer loads, register
// budgets with the performance counter, the time budget, and the bytes written into the entries.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "compiler/tests/funccall_test_support.h"
#include "inst/movement_insts.h"

namespace qxdk {
namespace {

using testing::CallNames;
using testing::EntryBytes;
using testing::ReadAt;
using testing::Register;
using InstList = std::vector<std::shared_ptr<Inst>>;
using Names = std::vector<std::vector<std::string>>;

// Builds one POOLING Inst per entry of `cores` and gives the Inst at each position the core listed
// there, so a test spells out its core switches as a plain list. MakeChain names the Insts i0, i1
// and so on, which is what the expected call lists refer to.
InstList OnCores(const std::vector<uint8_t>& cores) {
  std::vector<int32_t> kinds(cores.size(), POOLING);
  InstList insts = testing::MakeChain(kinds);
  for (size_t i = 0; i < insts.size(); ++i) insts[i]->core_id = cores[i];
  return insts;
}

// Makes a load that reads from the resizer, with `written` as its output region and core 0 already
// set. The region and the input index are what the tests vary; the tensor shape and the extra
// alignment of 32 on the third axis are fixed here, and a test that needs another alignment
// overwrites it afterwards.
std::shared_ptr<Inst> ResizerLoad(const std::string& name, const Roi& written, int32_t input_index = 3) {
  auto tensor = testing::MakeFeature(name + "_t", {2, 64, 64, 4});
  tensor->SetInputSource(kInputFromResizer);
  tensor->SetFeatureType(kFeatureModelInput);
  tensor->SetInputIndex(input_index);
  tensor->extra_alignment = {0, 0, 32, 0};
  auto load = MakeLoadInst(name, tensor);
  load->SetOutputWrittenRoi(written, Inst::UnsetRoi());
  load->core_id = 0;
  return load;
}

// A call holds Insts of a single core, so each change of core along the segment starts a new call.
// Core 2 is past the valid indices 0 and 1 and ends the compile.
TEST(AssignFunccallsTest, CoreSwitchesCutTheSegmentAndAThirdCoreIsRefused) {
  {
    testing::FunccallFixture f;
    f.AddSegment(OnCores({0, 0, 0}));
    // A nonzero cpu_operator makes this a CPU segment, which must come out without calls.
    f.AddSegment({testing::MakeKindInst(SOFTMAX_OUTPUT, "cpu")}, 3);
    f.compiler.AssignFunccalls();
    // The reference is taken only after both segments are added, because AddSegment pushes into a
    // vector and may move the earlier elements.
    const CodegenState& s = f.compiler.segments[0];
    EXPECT_EQ(CallNames(s), (Names{{"i0", "i1", "i2"}}));
    // Byte 24 of an entry holds the core of its call.
    EXPECT_EQ(ReadAt<uint8_t>(EntryBytes(s.funccalls[0]), 24), 0);
    EXPECT_TRUE(f.compiler.segments[1].funccalls.empty());
    EXPECT_TRUE(f.compiler.completed_steps.contains(26));
  }
  {
    testing::FunccallFixture f;
    // Going back to core 0 does not rejoin the first call: the order of the Insts is kept, so 0 0
    // 1 1 0 gives three calls and not two.
    CodegenState& s = f.AddSegment(OnCores({0, 0, 1, 1, 0}));
    f.compiler.AssignFunccalls();
    EXPECT_EQ(CallNames(s), (Names{{"i0", "i1"}, {"i2", "i3"}, {"i4"}}));
    EXPECT_EQ(ReadAt<uint8_t>(EntryBytes(s.funccalls[1]), 24), 1);
    EXPECT_EQ(ReadAt<uint8_t>(EntryBytes(s.funccalls[2]), 24), 0);
  }
  EXPECT_DEATH(
      {
        testing::FunccallFixture f;
        f.AddSegment(OnCores({0, 2}));
        f.compiler.AssignFunccalls();
      },
      "internal error: invalid core index: 2 \\(max: 2\\)");
}

// An entry has room for one resizer region, so a call can hold one resizer load. All three Insts
// share core 0, which leaves the second load as the only reason for the cut; the pooling between
// the loads stays with the first.
TEST(AssignFunccallsTest, ASecondResizerLoadOpensACallAndTheFirstFillsTheResizerFields) {
  testing::FunccallFixture f;
  InstList insts{ResizerLoad("r0", Roi({1, 4, 16, 0}, {1, 20, 32, 4})), testing::MakeKindInst(POOLING, "p"),
                 ResizerLoad("r1", Roi({0, 40, 0, 0}, {1, 8, 64, 4}), 5)};
  // Only the pooling needs its core set here; ResizerLoad sets it for the loads.
  insts[1]->core_id = 0;
  CodegenState& s = f.AddSegment(insts);
  f.compiler.AssignFunccalls();
  // An ASSERT, since the reads below index both calls.
  ASSERT_EQ(CallNames(s), (Names{{"r0", "p"}, {"r1"}}));
  const std::vector<uint8_t> first = EntryBytes(s.funccalls[0]);
  EXPECT_EQ(ReadAt<uint16_t>(first, 26), 1);
  EXPECT_EQ(ReadAt<int32_t>(first, 28), 3);
  EXPECT_EQ(ReadAt<uint32_t>(first, 32), 16u);        // left: the W coordinate
  EXPECT_EQ(ReadAt<uint32_t>(first, 36), 4u);         // top: the H coordinate
  EXPECT_EQ(ReadAt<uint32_t>(first, 40), 16u + 96u);  // right: left plus the aligned width
  EXPECT_EQ(ReadAt<uint32_t>(first, 44), 4u + 20u);   // bottom: top plus the larger height
  EXPECT_EQ(ReadAt<uint8_t>(first, 1206), 1);         // the batch index
  const std::vector<uint8_t> second = EntryBytes(s.funccalls[1]);
  EXPECT_EQ(ReadAt<int32_t>(second, 28), 5);
  // The second region starts at H 40 and is 8 high, so its bottom is 48, independent of the region
  // of the first call.
  EXPECT_EQ(ReadAt<uint32_t>(second, 44), 40u + 8u);
  EXPECT_EQ(ReadAt<uint8_t>(second, 1206), 0);
}

// Kept in a function of its own because the commas of the brace list below would split the
// argument of the EXPECT_DEATH macro.
void FormNarrowResizerRegion() {
  testing::FunccallFixture f;
  auto load = ResizerLoad("r0", Roi({0, 0, 0, 0}, {1, 8, 8, 4}));
  // With 8 in place of 32 the checked width becomes 72, which is 64 + 8 and leaves a remainder of
  // 8 when divided by 32.
  load->outputs[0]->extra_alignment = {0, 0, 8, 0};
  f.AddSegment({load});
  f.compiler.AssignFunccalls();
}

TEST(AssignFunccallsTest, AResizerRegionTooNarrowForTheAlignmentIsAnInternalError) {
  EXPECT_DEATH(FormNarrowResizerRegion(), "internal error: resizer roi w: 72 should align to 32");
}

// Eleven Insts, each needing a register of its own.
InstList NeedingRegisters(testing::FunccallFixture& f, size_t count) {
  // One core for all Insts, so that no core switch adds cuts to those of the register budget.
  InstList insts = OnCores(std::vector<uint8_t>(count, 0));
  // The values 1, 2, 3 and so on are distinct, so each Inst adds exactly one register to its call
  // and the size of a call equals the number of registers it uses.
  for (size_t i = 0; i < count; ++i) f.march->registers[insts[i]->id] = {Register(static_cast<uint32_t>(i + 1))};
  return insts;
}

// The fixture gives the second generation 12 registers and the first 6. Without the counter, 23
// Insts split into 10 (two kept free), 12 and 1, and 7 Insts into 6 and 1. The counter fits into
// the two free registers of the second generation, so its first call still takes 10, while the
// first generation gives up one register in each call and splits 7 into 5 and 2.
TEST(AssignFunccallsTest, RegisterBudgetsOfBothGenerationsAndThePerformanceCounter) {
  struct Case {
    const char* name;
    bool second_generation;
    bool pmu;
    size_t count;
    std::vector<size_t> call_sizes;
  } cases[] = {
      {"second generation: the first call keeps two registers free", true, false, 23, {10, 12, 1}},
      {"second generation with the counter", true, true, 11, {10, 1}},
      {"first generation", false, false, 7, {6, 1}},
      {"first generation with the counter", false, true, 7, {5, 2}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::FunccallFixture f(c.second_generation ? kMarchV31 : kMarchQ7A, c.second_generation);
    f.compiler.pmu_enabled = c.pmu;
    CodegenState& s = f.AddSegment(NeedingRegisters(f, c.count));
    f.compiler.AssignFunccalls();
    std::vector<size_t> sizes;
    for (const FunccallRecord& call : s.funccalls) sizes.push_back(call.insts.size());
    // The sizes are asserted because the code below reads the first call and, with the counter,
    // also the second.
    ASSERT_EQ(sizes, c.call_sizes);
    // Register k of every call sits at byte 52 + 36 k, in set order.
    const std::vector<uint8_t> first = EntryBytes(s.funccalls[0]);
    // A register's type comes first and its first value 4 bytes later. For k = 2 the type is at
    // byte 124 and the value at 128 is 3.
    for (size_t k = 0; k < c.call_sizes[0]; ++k) {
      EXPECT_EQ(ReadAt<uint32_t>(first, 52 + 36 * k), 1u);
      EXPECT_EQ(ReadAt<uint32_t>(first, 52 + 36 * k + 4), k + 1);
    }
    // The counter is placed from the end of the table: the last index is 11 on the second
    // generation and 5 on the first.
    const uint32_t last = f.march->register_num - 1;
    if (!c.pmu) continue;
    EXPECT_EQ(ReadAt<uint32_t>(first, 52 + 36 * last), 15u);
    const std::vector<uint8_t> second = EntryBytes(s.funccalls[1]);
    if (c.second_generation) {
      // The second generation uses the last two registers for the counter, and in the first call
      // only; the last register of the second call stays at type 0. The first generation repeats
      // its single one in every call checked here.
      EXPECT_EQ(ReadAt<uint32_t>(first, 52 + 36 * (last - 1)), 17u);
      EXPECT_EQ(ReadAt<uint32_t>(second, 52 + 36 * last), 0u);
    } else {
      EXPECT_EQ(ReadAt<uint32_t>(second, 52 + 36 * last), 15u);
    }
  }
}

// The run without the repeated Inst must pass, which ties the failure of the other run to the
// repetition alone.
TEST(AssignFunccallsTest, AnInstListedTwiceInItsSegmentIsAnInternalError) {
  const auto form = [](bool twice) {
    testing::FunccallFixture f;
    InstList insts = OnCores({0, 0, 0});
    // Pushes the same pointer again, so both entries are one Inst with one id and not two Insts
    // that look alike.
    if (twice) insts.push_back(insts[1]);
    f.AddSegment(insts);
    f.compiler.AssignFunccalls();
    EXPECT_EQ(CallNames(f.compiler.segments[0]), (Names{{"i0", "i1", "i2"}}));
  };
  form(false);
  EXPECT_DEATH(form(true), "internal error: duplicate instruction in segment\\?");
}

// With the middle Inst on core 0 the range fits into one call. On core 1 a cut would be needed
// inside the range, where none is allowed, so the compile stops.
TEST(AssignFunccallsTest, ACriticalRangeOverTwoCoresStopsTheCompileAtItsCoreSwitch) {
  const auto form = [](uint8_t middle_core) {
    testing::FunccallFixture f;
    InstList insts = OnCores({0, middle_core, 0});
    // The two detection post-processes of core 0 form one range around the middle Inst.
    insts[0] = testing::MakeKindInst(DETECTION_POST_PROCESS, "dpp0");
    insts[2] = testing::MakeKindInst(DETECTION_POST_PROCESS, "dpp1");
    // The replacements do not come from OnCores, so their core has to be set again.
    insts[0]->core_id = 0;
    insts[2]->core_id = 0;
    f.AddSegment(insts);
    f.compiler.AssignFunccalls();
    EXPECT_EQ(CallNames(f.compiler.segments[0]), (Names{{"dpp0", "i1", "dpp1"}}));
  };
  form(0);
  EXPECT_DEATH(form(1), "internal error: Current implementation requires all in each critical range on the same core");
}

// The three Insts ask for six registers in total, but only two differ. The call keeps them as a
// set, so a register shared by several Insts counts once against the budget.
TEST(AssignFunccallsTest, RegistersRepeatedAcrossInstsAreSetOnce) {
  testing::FunccallFixture f;
  InstList insts = OnCores({0, 0, 0});
  for (const auto& inst : insts) f.march->registers[inst->id] = {Register(7), Register(9)};
  CodegenState& s = f.AddSegment(insts);
  f.compiler.AssignFunccalls();
  ASSERT_EQ(s.funccalls.size(), 1u);
  EXPECT_EQ(s.funccalls[0].registers.size(), 2u);
  // Index 2 is the first entry after the two registers in use and must still have type 0.
  EXPECT_EQ(s.funccalls[0].info.registers[2].type, 0u);
}

// With a budget of B microseconds at f MHz a call is full once it holds B f + f / 2 cycles.
TEST(AssignFunccallsTest, TheTimeBudgetCutsAtTheRoundedMicrosecondAndNeverInsideACriticalRange) {
  // The budget of 1'000'000 ns is 1000 microseconds, so at 600 MHz the limit is 1000 * 600 + 300 =
  // 600'300 cycles. With 600'300 the first Inst fills the call and the next one opens another.
  // With 600'299 the limit is reached only by the last Inst, which costs the default 1 cycle, and
  // nothing follows it to be cut off.
  for (const uint64_t cycles : {uint64_t{600'299}, uint64_t{600'300}}) {
    SCOPED_TRACE(cycles);
    testing::FunccallFixture f;
    f.compiler.options.max_time_per_fc_ns = 1'000'000;
    InstList insts = OnCores({0, 0, 0});
    f.march->cycles[insts[0]->id] = cycles;
    // Must be 0, as an Inst without an entry costs 1 cycle and would bring 600'299 up to the limit
    // before the third Inst.
    f.march->cycles[insts[1]->id] = 0;
    CodegenState& s = f.AddSegment(insts);
    f.compiler.AssignFunccalls();
    EXPECT_EQ(s.funccalls.size(), cycles == 600'300 ? 2u : 1u);
  }
  {
    // Load and store cycles are counted apart from the others: the larger of the two decides.
    testing::FunccallFixture f;
    f.compiler.options.max_time_per_fc_ns = 1'000'000;
    auto load = MakeLoadInst("load", testing::MakeFeature("x"));
    load->core_id = 0;
    InstList insts{load, OnCores({0})[0], OnCores({0})[0]};
    // Added together the two would make 800'000 cycles and exceed the limit of 600'300; counted
    // apart, neither side reaches it.
    f.march->cycles[insts[0]->id] = 400'000;
    f.march->cycles[insts[1]->id] = 400'000;
    CodegenState& s = f.AddSegment(insts);
    f.compiler.AssignFunccalls();
    EXPECT_EQ(s.funccalls.size(), 1u);
  }
  {
    // Two detection post-processes on one core form a critical range: no cut between them.
    testing::FunccallFixture f;
    f.compiler.options.max_time_per_fc_ns = 1'000'000;
    InstList insts = testing::MakeChain({DETECTION_POST_PROCESS, POOLING, DETECTION_POST_PROCESS, POOLING});
    for (const auto& inst : insts) {
      inst->core_id = 0;
      // Each Inst alone is over the limit of 600'300, so the call is full after i0. The cut has to
      // wait until the range closes at i2, and i3 then starts the second call.
      f.march->cycles[inst->id] = 700'000;
    }
    CodegenState& s = f.AddSegment(insts);
    f.compiler.AssignFunccalls();
    EXPECT_EQ(CallNames(s), (Names{{"i0", "i1", "i2"}, {"i3"}}));
  }
  {
    // An explicit 0 is no budget at all.
    testing::FunccallFixture f;
    f.compiler.options.max_time_per_fc_ns = ~uint64_t{0};
    InstList insts = OnCores({0, 0});
    // About 166'666 microseconds at 600 MHz, far more than the budget used in the blocks above.
    f.march->cycles[insts[0]->id] = 100'000'000;
    CodegenState& s = f.AddSegment(insts);
    f.compiler.AssignFunccalls();
    EXPECT_EQ(s.funccalls.size(), 1u);
  }
}

// Puts both loads between the two detection post-processes that bound a critical range. The second
// load needs a new call, which the range forbids. The function keeps the commas of the brace lists
// out of the EXPECT_EXIT argument.
void FormResizerLoadsInsideACriticalRange() {
  testing::FunccallFixture f;
  InstList chain = testing::MakeChain({DETECTION_POST_PROCESS, DETECTION_POST_PROCESS});
  InstList insts{chain[0], ResizerLoad("r0", Roi({0, 0, 0, 0}, {1, 8, 64, 4})),
                 ResizerLoad("r1", Roi({0, 8, 0, 0}, {1, 8, 64, 4})), chain[1]};
  // All on one core, so that the run does not end earlier with the error for a range over two
  // cores.
  for (const auto& inst : insts) inst->core_id = 0;
  f.AddSegment(insts);
  f.compiler.AssignFunccalls();
}

TEST(AssignFunccallsTest, ASecondResizerLoadInsideACriticalRangeStopsWithStatusTwo) {
  // EXPECT_EXIT pins the exit status to 2, where EXPECT_DEATH would accept any failing end with a
  // matching message.
  EXPECT_EXIT(FormResizerLoadsInsideACriticalRange(), ::testing::ExitedWithCode(2),
              "internal error: Unexpected resizer\n");
}

}  // namespace
}  // namespace qxdk
