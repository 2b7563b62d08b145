// The order of each function call's Insts with their checks, the windows handed to the slot
// scheduler around the magic output, and the estimated run time written into the entries.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "compiler/codegen/funccall_steps.h"
#include "compiler/tests/funccall_test_support.h"
#include "inst/conv_insts.h"
#include "inst/structure_insts.h"

namespace qxdk {
namespace {

using InstList = std::vector<std::shared_ptr<Inst>>;

// Makes a convolution with a 1 x 1 kernel and 16 output channels, with an INT32 bias of matching
// length. It is put on core 1 so that a check Inst left on core 0 would be noticed.
std::shared_ptr<ConvInst> Conv(const std::string& name) {
  auto weight = Tensor::CreateWeight(name + "_w", ELEMENT_TYPE_INT8);
  weight->SetDefaultDimVectorMapper(false);
  weight->SetRealDimVector({16, 1, 1, 16});
  auto bias = Tensor::CreateBias(name + "_b", ELEMENT_TYPE_INT32);
  bias->SetDefaultDimVectorMapper(false);
  bias->SetRealDimVector({1, 1, 1, 16});
  auto conv = MakeConvInst(name, testing::MakeFeature(name + "_in"), weight, bias, nullptr,
                           testing::MakeFeature(name + "_out"), {1, 1}, {0, 0}, {1, 1}, 1);
  conv->core_id = 1;
  return conv;
}

// Used for the finished calls and also for the windows handed to the scheduler.
std::vector<std::string> Names(const InstList& insts) {
  std::vector<std::string> names;
  for (const auto& inst : insts) names.push_back(inst->name);
  return names;
}

// A fixture whose segment holds one function call of `insts`, formed already.
struct ScheduleFixture : testing::FunccallFixture {
  // Sets up by hand what AssignFunccalls would leave behind: one call with all Insts of the
  // segment, and step 26 recorded. The Insts are copied into the segment first and moved into the
  // call afterwards; the other order would leave the segment empty.
  explicit ScheduleFixture(InstList insts) {
    CodegenState& segment = AddSegment(insts);
    segment.funccalls.emplace_back();
    segment.funccalls[0].insts = std::move(insts);
    compiler.completed_steps.insert(26);
  }
  FunccallRecord& Call() { return compiler.segments[0].funccalls[0]; }
};

// Checks are made for the kinds listed in the assembler's `checked`, so the no-operation gets
// none. Each check directly follows its Inst and takes over its core.
TEST(ScheduleInstsTest, WithoutSchedulingEachCheckableInstIsFollowedByItsCheck) {
  auto conv = Conv("conv");
  // Starts from CONV_B so that the change to CONV_A made by the step is visible.
  conv->conv_selector = CONV_B;
  auto pool = testing::MakeKindInst(POOLING, "pool");
  pool->core_id = 1;
  auto nop =
      std::make_shared<NopInst>("nop", std::vector<std::shared_ptr<Tensor>>{}, std::vector<std::shared_ptr<Tensor>>{});
  ScheduleFixture f({conv, pool, nop});
  f.assembler->checked = {CONV, POOLING};
  f.march->cycles[conv->id] = 500;
  f.march->cycles[pool->id] = 400;
  // Set explicitly, since an Inst without an entry costs 1 cycle.
  f.march->cycles[nop->id] = 0;
  f.compiler.ScheduleInsts();
  const InstList& insts = f.Call().insts;
  EXPECT_EQ(Names(insts), (std::vector<std::string>{"conv", "conv_check", "pool", "pool_check", "nop"}));
  EXPECT_EQ(insts[1]->core_id, 1);
  EXPECT_EQ(insts[3]->core_id, 1);
  EXPECT_EQ(conv->conv_selector, CONV_A);
  EXPECT_EQ(f.Call().info.estimated_time_us, 900u / 600u);
  EXPECT_TRUE(f.compiler.completed_steps.contains(21));
}

// At 600 MHz a microsecond is 600 cycles, so 599 gives 0, 600 gives 1 and 1799 gives 2. The
// estimate and the worst estimate receive the same value.
TEST(ScheduleInstsTest, TheEstimateIsTruncatedToWholeMicroseconds) {
  for (const uint64_t cycles : {uint64_t{599}, uint64_t{600}, uint64_t{1799}}) {
    SCOPED_TRACE(cycles);
    auto pool = testing::MakeKindInst(POOLING, "pool");
    ScheduleFixture f({pool});
    f.march->cycles[pool->id] = cycles;
    f.compiler.ScheduleInsts();
    EXPECT_EQ(f.Call().info.estimated_time_us, cycles / 600);
    EXPECT_EQ(f.Call().info_extend.worst_estimated_time_us, cycles / 600);
  }
}

// The Inst that writes the magic output must keep its place, so the call is split around it and
// the scheduler can reorder only within the parts before and after.
TEST(ScheduleInstsTest, WithSchedulingTheMagicOutputIsAWindowOfItsOwn) {
  InstList insts;
  for (const char* name : {"i0", "i1", "i2", "i3", "i4"}) insts.push_back(testing::MakeKindInst(POOLING, name));
  // Role 3 is what marks the output of i2 as the magic output.
  insts[2]->outputs[0]->attributes->special_ddr_role = 3;
  ScheduleFixture f(insts);
  f.compiler.options.detailed_optimizations[kInstSched].enabled = 1;
  std::vector<std::vector<std::string>> windows;
  ScheduleFunccallInsts(f.compiler, [&](InstList window) {
    windows.push_back(Names(window));
    ScheduleResult result;
    // Three windows of 400 cycles make 1200, which is 2 microseconds. Truncating each window by
    // itself would give 0, so the cycles have to be added up first.
    result.cycles = 400;
    // Scheduled in reverse, to show that the result's order is the one kept.
    result.insts.assign(window.rbegin(), window.rend());
    return result;
  });
  EXPECT_EQ(windows, (std::vector<std::vector<std::string>>{{"i0", "i1"}, {"i2"}, {"i3", "i4"}}));
  EXPECT_EQ(Names(f.Call().insts), (std::vector<std::string>{"i1", "i0", "i2", "i4", "i3"}));
  EXPECT_EQ(f.Call().info.estimated_time_us, 1200u / 600u);
}

// The scheduler must not be called with an empty window; the call keeps an estimate of 0.
TEST(ScheduleInstsTest, WithSchedulingAnEmptyCallTakesNoTime) {
  ScheduleFixture f({});
  f.compiler.options.detailed_optimizations[kInstSched].enabled = 1;
  bool called = false;
  ScheduleFunccallInsts(f.compiler, [&](InstList) {
    called = true;
    // Only satisfies the return type, as the test expects this never to run.
    return ScheduleResult{};
  });
  EXPECT_FALSE(called);
  EXPECT_TRUE(f.Call().insts.empty());
  EXPECT_EQ(f.Call().info.estimated_time_us, 0u);
}

// Uses the plain fixture, without the formed call and the recorded step 26 that ScheduleFixture
// provides.
void ScheduleBeforeFunccalls() {
  testing::FunccallFixture f;
  f.compiler.ScheduleInsts();
}

TEST(ScheduleInstsTest, SchedulingBeforeTheFunccallsAreFormedIsAnInternalError) {
  EXPECT_DEATH(ScheduleBeforeFunccalls(), "internal error: must schedule within a FUNCCALL");
}

}  // namespace
}  // namespace qxdk
