// The cuts of the check-instruction step: below the performance counter's cycle limit on the
// second generation, and at check groups on request.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "compiler/tests/funccall_test_support.h"
#include "inst/structure_insts.h"

namespace qxdk {
namespace {

using InstList = std::vector<std::shared_ptr<Inst>>;
using Names = std::vector<std::vector<std::string>>;

// Equal to 2^25. The tests set cycle counts relative to it, so a total lands a few cycles above or
// below the limit.
constexpr uint64_t kLimit = 33554432;

std::shared_ptr<Inst> CheckOf(const std::shared_ptr<Inst>& inst) {
  return std::make_shared<CheckInst>(inst->name + "_check", inst);
}

std::shared_ptr<Inst> Nop(const std::string& name) {
  return std::make_shared<NopInst>(name, std::vector<std::shared_ptr<Tensor>>{},
                                   std::vector<std::shared_ptr<Tensor>>{});
}

// POOLING is the only kind listed as needing a check, so a CONV3D or a nop may stand in a call
// without one.
struct CheckFixture : testing::FunccallFixture {
  explicit CheckFixture(uint32_t code = kMarchV31) : FunccallFixture(code, code == kMarchV31) {
    assembler->checked = {POOLING};
  }
  // One call of `insts` with a resizer region and an estimated time.
  void AddCall(InstList insts) {
    if (compiler.segments.empty()) AddSegment({});
    FunccallRecord call;
    call.insts = std::move(insts);
    // Marker values that show what each piece of a cut call inherits: the first piece alone keeps
    // reads_input_roi, while the time, 77, and the registers are repeated in every piece and not
    // divided.
    call.info.reads_input_roi = 1;
    call.info.estimated_time_us = 77;
    call.registers = {testing::Register(5)};
    compiler.segments[0].funccalls.push_back(std::move(call));
  }
  const std::vector<FunccallRecord>& Calls() { return compiler.segments[0].funccalls; }
};

TEST(AddCheckInstsTest, ACallOverTheCounterLimitIsCutAtTheLastPointWithNothingOutstanding) {
  CheckFixture f;
  f.compiler.pmu_enabled = true;
  auto a = testing::MakeKindInst(POOLING, "a");
  auto b = testing::MakeKindInst(POOLING, "b");
  // a and its check already exceed the limit together, so no cut can bring that piece under it.
  // The cut still falls right after a_check, the last point before b is outstanding.
  f.march->cycles[a->id] = kLimit - 2;
  f.march->cycles[b->id] = kLimit - 2;
  f.AddCall({a, CheckOf(a), b, CheckOf(b)});
  f.compiler.AddCheckInsts();
  EXPECT_EQ(testing::CallNames(f.compiler.segments[0]), (Names{{"a", "a_check"}, {"b", "b_check"}}));
  EXPECT_EQ(f.Calls()[0].info.reads_input_roi, 1);
  EXPECT_EQ(f.Calls()[1].info.reads_input_roi, 0);
  for (const FunccallRecord& call : f.Calls()) {
    EXPECT_EQ(call.info.estimated_time_us, 77u);
    EXPECT_EQ(call.registers.size(), 1u);
  }
  EXPECT_TRUE(f.compiler.completed_steps.contains(51));
}

TEST(AddCheckInstsTest, TheRaisedLimitHoldsForTheRestOfTheStep) {
  CheckFixture f;
  f.compiler.pmu_enabled = true;
  // The first call raises the limit to L + 2. The second reaches L + 1 after the check of d, with
  // a safe point behind the check of c: under the first limit it would be cut there.
  auto a = testing::MakeKindInst(POOLING, "a");
  auto b = testing::MakeKindInst(POOLING, "b");
  f.march->cycles[a->id] = kLimit - 2;
  f.march->cycles[b->id] = kLimit - 2;
  auto c = testing::MakeKindInst(POOLING, "c");
  auto d = testing::MakeKindInst(POOLING, "d");
  f.march->cycles[c->id] = 4;
  // With 4 cycles for a check, the second call counts 4 + 4 + (L - 11) + 4 = L + 1. That is over L
  // but within the raised L + 2, so the call stays whole.
  f.march->cycles[d->id] = kLimit - 11;
  f.AddCall({a, CheckOf(a), b, CheckOf(b)});
  f.AddCall({c, CheckOf(c), d, CheckOf(d), testing::MakeKindInst(CONV3D, "e")});
  f.compiler.AddCheckInsts();
  EXPECT_EQ(testing::CallNames(f.compiler.segments[0]),
            (Names{{"a", "a_check"}, {"b", "b_check"}, {"c", "c_check", "d", "d_check", "e"}}));
}

// The second generation runs with both flags off, the first with pmu_enabled on. Three times the
// limit would otherwise force a cut, and b, which has no check, must not raise an error when the
// step has nothing to do. The empty call is kept, hence two calls.
TEST(AddCheckInstsTest, WithoutEitherFlagOrOnTheFirstGenerationNothingIsCut) {
  for (const uint32_t code : {kMarchV31, kMarchQ7A}) {
    CheckFixture f(code);
    f.compiler.pmu_enabled = code == kMarchQ7A;
    auto a = testing::MakeKindInst(POOLING, "a");
    f.march->cycles[a->id] = 3 * kLimit;
    f.AddCall({a, CheckOf(a), testing::MakeKindInst(POOLING, "b")});
    f.AddCall({});
    f.compiler.AddCheckInsts();
    EXPECT_EQ(f.Calls().size(), 2u);
    EXPECT_TRUE(f.compiler.completed_steps.contains(51));
  }
}

// Runs on the first generation, so this split does not depend on the generation as the cycle limit
// does. A group ends at its check and takes the nop before it along; what follows the last check,
// p and last, forms a final call even though p has no check. The empty second call adds no entry
// to the expected list.
TEST(AddCheckInstsTest, CheckGroupsBecomeCallsOfTheirOwn) {
  CheckFixture f(kMarchQ7A);
  f.compiler.split_at_checks = true;
  auto a = testing::MakeKindInst(POOLING, "a");
  auto b = testing::MakeKindInst(POOLING, "b");
  f.AddCall({a, CheckOf(a), b, Nop("nop"), CheckOf(b), testing::MakeKindInst(POOLING, "p"), Nop("last")});
  f.AddCall({});
  f.compiler.AddCheckInsts();
  EXPECT_EQ(testing::CallNames(f.compiler.segments[0]),
            (Names{{"a", "a_check"}, {"b", "nop", "b_check"}, {"p", "last"}}));
  EXPECT_EQ(f.Calls()[1].info.reads_input_roi, 0);
}

// The check sits in a later call than its instruction. Outstanding instructions do not carry over
// from one call to the next, so the check finds nothing to match.
void CheckAcrossCalls() {
  CheckFixture f;
  f.compiler.split_at_checks = true;
  auto a = testing::MakeKindInst(POOLING, "a");
  f.AddCall({a});
  f.AddCall({CheckOf(a)});
  f.compiler.AddCheckInsts();
}

// Under pmu_enabled a POOLING still unchecked at the end of its call is an error, unlike p in the
// check-group test above.
void NeverChecked() {
  CheckFixture f;
  f.compiler.pmu_enabled = true;
  f.AddCall({testing::MakeKindInst(POOLING, "a")});
  f.compiler.AddCheckInsts();
}

TEST(AddCheckInstsTest, ChecksInTheWrongCallOrMissingAreInternalErrors) {
  // The message is matched as a regular expression, so the question mark is escaped to be taken
  // literally.
  EXPECT_DEATH(CheckAcrossCalls(), "internal error: Inst checked twice\\?");
  EXPECT_DEATH(NeverChecked(), "internal error: Some insts not checked\\?");
}

}  // namespace
}  // namespace qxdk
