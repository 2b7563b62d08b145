// Tests of the no-operations around the Insts of accelerator function calls.
#include "compiler/funccall_nops.h"

#include <gtest/gtest.h>

#include <memory>
#include <set>
#include <string>
#include <vector>

#include "compiler/compiler.h"
#include "compiler/tests/compiler_test_support.h"
#include "inst/structure_insts.h"

namespace qxdk {
namespace {

// Stands for an Inst of the model. It is itself a NopInst without tensors, so in the results it
// can be told from an added one only by its name.
std::shared_ptr<Inst> Work(const std::string& name) {
  return std::make_shared<NopInst>(name, std::vector<std::shared_ptr<Tensor>>{},
                                   std::vector<std::shared_ptr<Tensor>>{});
}

// Returns the names in call order, so one comparison checks both the positions and the numbering
// of the added Insts.
std::vector<std::string> Names(const FunccallRecord& call) {
  std::vector<std::string> names;
  for (const auto& inst : call.insts) names.push_back(inst->name);
  return names;
}

// With a count of 2, two no-operations go before the first Inst and two after each one, so three
// Insts grow to 2 * (3 + 1) + 3 = 11. The number in the names runs on over calls and segments: the
// last segment starts at 8.
TEST(AddFunccallNopsTest, NopsAroundEveryInstWithNamesCountingAcrossCalls) {
  std::vector<CodegenState> segments(3);
  segments[0].funccalls = {{{Work("I1"), Work("I2"), Work("I3")}, 0}, {{}, 1}};
  segments[1].cpu_operator = 7;  // a CPU segment keeps its calls
  segments[1].funccalls = {{{Work("cpu")}, 0}};
  segments[2].funccalls = {{{Work("J1")}, 0}};
  std::set<int> completed;
  AddFunccallNops(segments, 2, completed);
  EXPECT_EQ(Names(segments[0].funccalls[0]),
            (std::vector<std::string>{"added_nop_0", "added_nop_1", "I1", "added_nop_2", "added_nop_3", "I2",
                                      "added_nop_4", "added_nop_5", "I3", "added_nop_6", "added_nop_7"}));
  // An empty call stays empty; there is no Inst to put anything around.
  EXPECT_TRUE(segments[0].funccalls[1].insts.empty());
  EXPECT_EQ(Names(segments[1].funccalls[0]), (std::vector<std::string>{"cpu"}));
  EXPECT_EQ(Names(segments[2].funccalls[0]),
            (std::vector<std::string>{"added_nop_8", "added_nop_9", "J1", "added_nop_10", "added_nop_11"}));
  EXPECT_EQ(completed, (std::set<int>{50}));
  // Every added Inst is a fresh no-operation without tensors and with its own id.
  std::set<uint64_t> ids;
  for (const auto& inst : segments[0].funccalls[0].insts) {
    EXPECT_EQ(inst->GetType(), NOP);
    EXPECT_EQ(inst->GetInputNumber() + inst->GetOutputNumber(), 0u);
    ids.insert(inst->id);
  }
  // Eleven different ids for eleven Insts, so no added Inst is entered twice.
  EXPECT_EQ(ids.size(), 11u);
}

// A count of 0 leaves the calls alone but still marks stage 50 as done. The 3 already in the set
// must survive, as the stage is added to the record and does not replace it.
TEST(AddFunccallNopsTest, CountZeroOnlyRecordsTheStage) {
  std::vector<CodegenState> segments(1);
  segments[0].funccalls = {{{Work("I1"), Work("I2")}, 0}};
  std::set<int> completed = {3};
  AddFunccallNops(segments, 0, completed);
  EXPECT_EQ(Names(segments[0].funccalls[0]), (std::vector<std::string>{"I1", "I2"}));
  EXPECT_EQ(completed, (std::set<int>{3, 50}));
}

// The step takes its count from the compiler's funccall_nop_count, which starts at 0.
TEST(AddFunccallNopsTest, CodegenStep23RunsItWithTheCompilersCount) {
  std::vector<std::string> log;
  Compiler compiler(testing::OptionsFor(kMarchV31), testing::MakeChain({POOLING}), testing::RecordingSteps(log));
  EXPECT_EQ(compiler.funccall_nop_count, 0u);
  compiler.segments.resize(1);
  compiler.segments[0].funccalls = {{{Work("I1")}, 0}};
  compiler.CodegenStep23();
  EXPECT_EQ(Names(compiler.segments[0].funccalls[0]), (std::vector<std::string>{"I1"}));
  EXPECT_TRUE(compiler.completed_steps.count(kFunccallNopStage));
  compiler.funccall_nop_count = 1;
  // The first run added nothing, so this one again starts from the single Inst I1 and puts one
  // no-operation on each side.
  compiler.CodegenStep23();
  EXPECT_EQ(Names(compiler.segments[0].funccalls[0]), (std::vector<std::string>{"added_nop_0", "I1", "added_nop_1"}));
}

}  // namespace
}  // namespace qxdk
