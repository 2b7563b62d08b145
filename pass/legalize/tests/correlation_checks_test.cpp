// Tests of the correlation check: each failed test adds its message, in order, and nothing else
// changes.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "inst/conv_insts.h"
#include "pass/lowering/tests/correlation_fixture.h"
#include "pass/passes.h"
#include "testsupport/pass/pass_test_support.h"

namespace qxdk::testing {
namespace {

// Runs the correlation check on hand-made correlations and compares the messages it leaves in the
// pass manager's error list. Each table row edits a default CorrelationSetup, MakeCorrelation
// turns it into an instruction, and CheckErrors runs the pass on a second-generation march, makes
// sure the instruction names and the change count are untouched, and returns the messages. Type
// errors on the first generation take another path: they end the process, so that test runs the
// pass itself and expects an exit.
std::vector<std::string> CheckErrors(std::vector<std::shared_ptr<Inst>> insts) {
  PassFixture f(kMarchV31, std::move(insts));
  const auto before = InstNames(f.pm->insts_);
  pass::PassCheckCorrelation pass;
  pass.Run(*f.pm);
  EXPECT_EQ(InstNames(f.pm->insts_), before);
  EXPECT_EQ(f.pm->num_changes_, 0u);
  return f.pm->errors_;
}

TEST(PassCheckCorrelationTest, CollectsOneMessagePerFailedTestInOrder) {
  // The height message comes before the width message when both sides are too short.
  const std::string h_short =
      "Correlation corr input shape.h(32) with pad_size(4) is not enough to support max_displacement(20) with "
      "stride2(2)";
  const std::string w_short =
      "Correlation corr input shape.w(32) with pad_size(4) is not enough to support max_displacement(20) with "
      "stride2(2)";
  struct Case {
    const char* name;
    std::function<void(CorrelationSetup&)> edit;
    std::vector<std::string> want;
  };
  // The span is 2 * (max_displacement / stride2) * stride2 + 1 with whole-number division, so 20
  // over stride 2 gives 41. Each padded side must reach it: 32 + 2 * 20 = 72 does, 32 + 2 * 4 = 40
  // does not. A stride2 of 0 gives its own message and no span message, as the division has no
  // meaning then.
  const Case kCases[] = {
      {"span 41 within 72", [](CorrelationSetup&) {}, {}},
      {"pad 4 leaves 40 for span 41", [](CorrelationSetup& s) { s.params.pad_size = 4; }, {h_short, w_short}},
      {"pad 4 on a tall input misses only w",
       [](CorrelationSetup& s) {
         s.params.pad_size = 4;
         // A height of 33 gives 33 + 8 = 41, just enough for the span, while the width stays at 40
         // and fails, so equality counts as enough.
         s.in1 = s.in2 = {1, 33, 32, 64};
       },
       {w_short}},
      {"displacement 3 over stride 2 spans 5",
       [](CorrelationSetup& s) {
         // The division drops the remainder: 3 / 2 = 1, so the span is 2 * 1 * 2 + 1 = 5 and not
         // 7. With no padding the width 5 passes and the height 4 fails.
         s.params = {3, 3, 1, 2, 0, 1};
         s.in1 = s.in2 = {1, 4, 5, 8};
       },
       {"Correlation corr input shape.h(4) with pad_size(0) is not enough to support max_displacement(3) with "
        "stride2(2)"}},
      {"stride2 0 alone",
       [](CorrelationSetup& s) { s.params.stride2 = 0; },
       {"Correlation corr stride2 should > 0, but get 0"}},
      {"kernel and stride1 0",
       [](CorrelationSetup& s) {
         // Zero is even too, but a kernel size of 0 gives only the "should > 0" message and not
         // the one about odd sizes.
         s.params.kernel_size = 0;
         s.params.stride1 = 0;
       },
       {"Correlation corr kernel_size should > 0, but get 0", "Correlation corr stride1 should > 0, but get 0"}},
      {"even kernel",
       [](CorrelationSetup& s) { s.params.kernel_size = 4; },
       {"Correlation corr kernel_size should be odd, but get 4"}},
      {"batch, then input1",
       [](CorrelationSetup& s) {
         // Two unrelated faults in one setup fix the order of their messages: batch first, then
         // the type of input1.
         s.out.n = 2;
         s.in1_type = ELEMENT_TYPE_INT16;
       },
       {"Currently correlation corr not support batch mode", "Correlation corr input1 element type should be int8"}},
      {"int16 output",
       [](CorrelationSetup& s) { s.out_type = ELEMENT_TYPE_INT16; },
       {"Correlation corr output element type should be int8"}},
      {"shapes differ",
       [](CorrelationSetup& s) {
         // Both widths are still long enough for the span, so the difference in shape is the
         // single fault.
         s.in2 = {1, 32, 30, 64};
       },
       {"Correlation corr input1 and input2 shape should be same, but get (" +
        T4<uint32_t>{1, 32, 32, 64}.ToShapeString() + " vs " + T4<uint32_t>{1, 32, 30, 64}.ToShapeString() + ")"}},
      {"stage 2 skipped",
       [](CorrelationSetup& s) {
         // A correlation of stage 2 is passed over as a whole: the zero stride2 and the batch of 2
         // would otherwise give a message each.
         s.stage = 2;
         s.params.stride2 = 0;
         s.out.n = 2;
       },
       {}},
  };
  for (const Case& c : kCases) {
    // A fresh setup for each row keeps one row's edits out of the next.
    CorrelationSetup s;
    c.edit(s);
    EXPECT_EQ(CheckErrors({MakeCorrelation(s)}), c.want) << c.name;
  }
}

// The first generation's correlation reads and writes int8 alone: another type is refused by rule,
// naming the layer and the feature (once collected as one of the check's unnamed messages).
TEST(PassCheckCorrelationTest, TheFirstGenerationRefusesATypeOtherThanInt8ByRule) {
  struct Case {
    const char* name;
    std::function<void(CorrelationSetup&)> edit;
    const char* want;  // null: accepted
  };
  // The patterns start with ^, so the refusal must be the first thing written to the error stream.
  const Case kCases[] = {
      {"int8 throughout", [](CorrelationSetup&) {}, nullptr},
      {"int16 input", [](CorrelationSetup& s) { s.in1_type = ELEMENT_TYPE_INT16; },
       "^unsupported model: layer \"corr\": a correlation of the int16 feature \"corr_a\" is not supported on the "
       "first generation, whose correlation reads and writes int8 values alone\n"},
      {"int32 output", [](CorrelationSetup& s) { s.out_type = ELEMENT_TYPE_INT32; },
       "^unsupported model: layer \"corr\": a correlation into the int32 feature \"corr_out\" is not supported on "
       "the first generation, whose correlation reads and writes int8 values alone\n"},
  };
  for (const Case& c : kCases) {
    CorrelationSetup s;
    c.edit(s);
    PassFixture f(kMarchQ7A, {MakeCorrelation(s)});
    pass::PassCheckCorrelation pass;
    // An accepted setup runs in the test process, where the error list can be read. A refused one
    // ends the process, so it runs in the child that EXPECT_EXIT starts.
    if (c.want == nullptr) {
      pass.Run(*f.pm);
      EXPECT_TRUE(f.pm->errors_.empty()) << c.name;
    } else {
      EXPECT_EXIT(pass.Run(*f.pm), ::testing::ExitedWithCode(1), c.want) << c.name;
    }
  }
}

TEST(PassCheckCorrelationTest, OneInputSkipsTheTestsThatReadBothInputs) {
  CorrelationSetup s;
  s.params.stride1 = 0;
  auto corr = MakeCorrelation(s);
  // Dropping the second input leaves nothing to compare shapes or types with. The check still goes
  // on to the parameters, so the stride1 message follows the one about the input count.
  corr->inputs.resize(1);
  EXPECT_EQ(CheckErrors({corr}), (std::vector<std::string>{"Correlation corr should have 2 inputs, but get 1",
                                                           "Correlation corr stride1 should > 0, but get 0"}));
}

TEST(PassCheckCorrelationTest, EveryCorrelationOfTheListIsChecked) {
  CorrelationSetup bad;
  bad.params.stride1 = 0;
  // The valid correlation y between two bad ones adds nothing, and the error in x does not stop
  // the walk before z.
  EXPECT_EQ(
      CheckErrors({MakeCorrelation(bad, "x"), MakeCorrelation(CorrelationSetup{}, "y"), MakeCorrelation(bad, "z")}),
      (std::vector<std::string>{"Correlation x stride1 should > 0, but get 0",
                                "Correlation z stride1 should > 0, but get 0"}));
}

// ---- Lowering ----

}  // namespace
}  // namespace qxdk::testing
