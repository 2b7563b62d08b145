// The pass runner: sweeps to a fixed point, list reordering, duplicate runs, error reports, the
// performance re-estimate guard and the graph check after each pass run.
#include "pass/pass_manager.h"

#include <gtest/gtest.h>

#include "testsupport/pass/pass_test_support.h"
#include "testsupport/regex_escape.h"

namespace qxdk::testing {
namespace {

using pass::PassList;

// A one-Inst graph: the runner only needs something to run over.
std::vector<std::shared_ptr<Inst>> OneInstGraph(const T4<uint32_t>& dims = {1, 224, 224, 3}) {
  // Nothing in this graph writes the feature, so it is typed as a model input.
  auto in = MakeFeature("in", dims);
  in->SetFeatureType(kFeatureModelInput);
  return {MakeTestInst(CONV, "conv", {in}, {MakeFeature("out", dims)})};
}

// The empty body leaves both the change and the postponement counter alone, so a list of such
// passes ends after one sweep. The tests read its run count to see whether the runner reached it.
std::shared_ptr<ScriptedPass> Quiet(const std::string& name = "Quiet") {
  return std::make_shared<ScriptedPass>(name, [](pass::PassManager&, int) {});
}

// Both entries are expected to run equally often, because a change in one pass makes the runner
// sweep the whole list again and not just that pass.
TEST(RunPassesTest, SweepsUntilNothingChanges) {
  struct Case {
    const char* name;
    std::function<void(pass::PassManager&, int)> body;
    uint32_t flags;
    int want_runs_of_each;
  };
  // The run argument counts from zero. With run < 2 ? 3 : 0 the pass reports three changes in
  // sweeps one and two and none in sweep three, which is the one that ends the loop. The size of
  // the count does not matter, only whether it is zero.
  const Case kCases[] = {
      {"quiet list: one sweep", [](pass::PassManager&, int) {}, 0, 1},
      {"one change on the first run: two sweeps", [](pass::PassManager& pm, int run) { pm.num_changes_ += run == 0; },
       0, 2},
      {"three changes on the first two runs: three sweeps",
       [](pass::PassManager& pm, int run) { pm.num_changes_ += run < 2 ? 3 : 0; }, 0, 3},
      {"one postponement on the first run: two sweeps",
       [](pass::PassManager& pm, int run) { pm.num_postponed_changes_ += run == 0; }, 0, 2},
      {"dump bits without the execute switch behave as not given", [](pass::PassManager&, int) {}, 0x40 | 0x80 | 0x100,
       1},
      {"re-estimate bit without a summary list is cleared",
       [](pass::PassManager& pm, int run) { pm.num_changes_ += run == 0; }, 0x200, 2},
  };
  for (const Case& c : kCases) {
    // A new fixture for each case starts num_runs_ from zero, so the total below belongs to this
    // case alone.
    PassFixture f(kMarchV31, OneInstGraph());
    auto changing = std::make_shared<ScriptedPass>("Changing", c.body);
    auto quiet = Quiet();
    PassList passes{quiet, changing};
    f.pm->RunPasses(c.flags, passes, nullptr, nullptr);
    EXPECT_EQ(changing->runs, c.want_runs_of_each) << c.name;
    EXPECT_EQ(quiet->runs, c.want_runs_of_each) << c.name;
    // num_runs_ counts single pass runs, not sweeps: two entries over three sweeps give 6.
    EXPECT_EQ(f.pm->num_runs_, static_cast<uint64_t>(2 * c.want_runs_of_each)) << c.name;
  }
}

// The three bits are the ones that reverse, shuffle and double the list in the tests below. With
// no instructions the runner must return before it touches the caller's list, so neither the order
// nor the length may differ.
TEST(RunPassesTest, EmptyInstListRunsNothingAndKeepsTheList) {
  PassFixture f(kMarchV31);
  auto a = Quiet("A");
  auto b = Quiet("B");
  PassList passes{a, b};
  f.pm->RunPasses(0x8 | 0x10 | 0x20, passes, nullptr, nullptr);
  EXPECT_EQ(passes, (PassList{a, b}));
  EXPECT_EQ(a->runs + b->runs, 0);
  EXPECT_EQ(f.pm->num_runs_, 0u);
}

// The pass postpones on every run, so no sweep is ever quiet and only the sweep limit ends the
// loop. The list has one entry, which makes its run count equal to the number of sweeps.
TEST(RunPassesTest, LastingPostponementExhaustsTheBudget) {
  PassFixture f(kMarchV31, OneInstGraph());
  auto postponing =
      std::make_shared<ScriptedPass>("Postponing", [](pass::PassManager& pm, int) { ++pm.num_postponed_changes_; });
  PassList passes{postponing};
  // Turning the fatal report into an exception keeps the process alive, so the run count can still
  // be read after the runner gave up.
  ScopedUserErrorsAsExceptions as_exceptions;
  try {
    f.pm->RunPasses(0, passes, nullptr, nullptr);
    FAIL() << "the runner returned";
  } catch (const UserError& e) {
    EXPECT_EQ(e.text(), "ERROR: passes may have infinite loop, check pass logs");
    EXPECT_EQ(e.status(), 2);
  }
  // 1002 sweeps, not 1001: the last one still postponed.
  EXPECT_EQ(postponing->runs, 1002);
}

// The same endless list without the exception scope: here the runner has to end the process
// itself. The pattern is anchored at both ends, so any further text on stderr fails the test.
TEST(RunPassesTest, LastingPostponementEndsWithStatusTwo) {
  PassFixture f(kMarchV31, OneInstGraph());
  PassList passes{
      std::make_shared<ScriptedPass>("Postponing", [](pass::PassManager& pm, int) { ++pm.num_postponed_changes_; })};
  EXPECT_EXIT(f.pm->RunPasses(0, passes, nullptr, nullptr), ::testing::ExitedWithCode(2),
              "^ERROR: passes may have infinite loop, check pass logs\n$");
}

// Errors are collected while the pass runs and reported once it has returned, so the calls after
// the first one still count. The text and the number of one call join into a single line, "first
// 1", and each recorded error takes a line of its own.
TEST(RunPassesTest, PassErrorsStopTheListAfterThePass) {
  PassFixture f(kMarchV31, OneInstGraph());
  auto failing = std::make_shared<ScriptedPass>("Failing ", [](pass::PassManager& pm, int) {
    pm.AddError("first ", 1);
    pm.AddError("");  // an empty text records nothing
    pm.AddError(std::string("second"));
  });
  auto later = Quiet("Later");
  PassList passes{failing, later};
  {
    // The inner block ends the exception mode before the EXPECT_EXIT below, which needs the runner
    // to exit for real.
    ScopedUserErrorsAsExceptions as_exceptions;
    try {
      f.pm->RunPasses(0, passes, nullptr, nullptr);
      FAIL() << "the runner returned";
    } catch (const UserError& e) {
      // The name's own trailing blank and the separator: two blanks before "has".
      EXPECT_EQ(e.text(), "ERROR: Failing  has 2 error(s):\nfirst 1\nsecond\n");
    }
  }
  EXPECT_EQ(later->runs, 0);
  // The text holds parentheses, so it is escaped before it serves as a pattern. The printed form
  // ends with one more line break than the exception's text.
  EXPECT_EXIT(f.pm->RunPasses(0, passes, nullptr, nullptr), ::testing::ExitedWithCode(2),
              "^" + testsupport::RegexEscape("ERROR: Failing  has 2 error(s):\nfirst 1\nsecond\n\n") + "$");
}

// Bit 0x20 turns the single entry into two neighbouring runs of one object. The pass counts a
// change on every run, so the second of the pair trips the check.
TEST(RunPassesTest, RepeatedObjectMustNotChangeOnItsSecondRun) {
  PassFixture f(kMarchV31, OneInstGraph());
  PassList passes{std::make_shared<ScriptedPass>("Always", [](pass::PassManager& pm, int) { ++pm.num_changes_; })};
  EXPECT_DEATH(f.pm->RunPasses(0x20, passes, nullptr, nullptr), "the second run of same pass should change nothing");
}

TEST(RunPassesTest, RepeatedObjectMustPostponeTheSameCount) {
  PassFixture f(kMarchV31, OneInstGraph());
  // Two consecutive entries of one object, without bit 0x20.
  auto growing = std::make_shared<ScriptedPass>(
      "Growing", [](pass::PassManager& pm, int run) { pm.num_postponed_changes_ += static_cast<uint64_t>(run); });
  PassList passes{growing, growing};
  EXPECT_DEATH(f.pm->RunPasses(0, passes, nullptr, nullptr),
               "the second time of run should postpone same number of changes");
}

// The copies must stand next to each other, a a b b and not a b a b, since the repeat check
// compares neighbouring runs. The change of b falls on its run 0 and the repeat, run 1, counts
// none, so the check holds. The list is doubled once, not once per sweep.
TEST(RunPassesTest, RunTwiceDoublesEveryEntry) {
  PassFixture f(kMarchV31, OneInstGraph());
  auto a = Quiet("A");
  auto b = std::make_shared<ScriptedPass>("B", [](pass::PassManager& pm, int run) { pm.num_changes_ += run == 0; });
  PassList passes{a, b};
  f.pm->RunPasses(0x20, passes, nullptr, nullptr);
  EXPECT_EQ(passes, (PassList{a, a, b, b}));
  EXPECT_EQ(b->runs, 4);  // two sweeps of two runs each
}

TEST(RunPassesTest, ReverseAndShuffleReorderTheCallersList) {
  std::vector<std::shared_ptr<ScriptedPass>> objects;
  PassList original;
  for (int i = 0; i < 8; ++i) {
    objects.push_back(Quiet("P" + std::to_string(i)));
    original.push_back(objects.back());
  }
  // Each call works on a copy of the original order and on a newly built graph, so the results of
  // separate calls can be compared with each other.
  auto run = [&](uint32_t flags, uint32_t seed, const T4<uint32_t>& dims) {
    PassFixture f(kMarchV31, OneInstGraph(dims));
    f.options.pass_shuffle_seed = seed;
    PassList passes = original;
    f.pm->RunPasses(flags, passes, nullptr, nullptr);
    return passes;
  };
  EXPECT_EQ(run(0x8, 0, {1, 224, 224, 3}), PassList(original.rbegin(), original.rend()));

  const PassList shuffled = run(0x10, 0, {1, 224, 224, 3});
  // A shuffle may neither lose nor repeat an entry. Eight entries have 40320 orders, which makes
  // it unlikely that the different inputs below give the same order by chance.
  EXPECT_TRUE(std::is_permutation(shuffled.begin(), shuffled.end(), original.begin()));
  EXPECT_EQ(run(0x10, 0, {1, 224, 224, 3}), shuffled) << "same model and seed, same order";
  EXPECT_NE(run(0x10, 1, {1, 224, 224, 3}), shuffled) << "the seed setting takes part";
  EXPECT_NE(run(0x10, 0, {1, 112, 112, 3}), shuffled) << "the model's shape takes part";

  // A list of one entry has nothing to shuffle and must come back as it was.
  PassFixture f(kMarchV31, OneInstGraph());
  PassList one{objects[0]};
  f.pm->RunPasses(0x10, one, nullptr, nullptr);
  EXPECT_EQ(one, PassList{objects[0]});
}

// The summary list is given but empty, unlike the null list that merely clears the bit in the
// sweep test. The estimate is asked for only once a pass has counted a change, which this pass
// does on its first run.
TEST(RunPassesTest, ReestimateNeedsTheOriginalEstimate) {
  PassFixture f(kMarchV31, OneInstGraph());
  PassList passes{
      std::make_shared<ScriptedPass>("Once", [](pass::PassManager& pm, int run) { pm.num_changes_ += run == 0; })};
  PerfSummaryList empty;
  EXPECT_DEATH(f.pm->RunPasses(0x200, passes, nullptr, &empty),
               "original model perf should already exist at this time");
  // A pass that changes nothing needs no estimate.
  PassList quiet{Quiet()};
  // The death test above ran in a child process, so this fixture is still unused and can serve
  // again.
  f.pm->RunPasses(0x200, quiet, nullptr, &empty);
  EXPECT_TRUE(empty.summaries.empty());
}

// Each case breaks the instruction list in another way and expects the message to name the pass
// responsible. The bodies run in the child process of their death test, so the list here stays in
// order and the cases do not build on each other.
TEST(RunPassesTest, GraphCheckNamesThePassThatBrokeTheOrder) {
  auto in = MakeFeature("in");
  in->SetFeatureType(kFeatureModelInput);
  auto mid = MakeFeature("mid");
  auto writer = MakeTestInst(CONV, "writer", {in}, {mid});
  auto reader = MakeTestInst(CONV, "reader", {mid}, {MakeFeature("out")});
  PassFixture f(kMarchV31, {writer, reader});
  PassList swap{std::make_shared<ScriptedPass>(
      "PassSwapping", [](pass::PassManager& pm, int) { std::swap(pm.insts_[0], pm.insts_[1]); })};
  // After the swap the reader stands before the writer of mid. The message must name the pass, the
  // reading instruction and the tensor, in that order.
  EXPECT_DEATH(f.pm->RunPasses(0, swap, nullptr, nullptr), "PassSwapping.*reader.*F[0-9]+\\(mid\\)");
  PassList duplicate{std::make_shared<ScriptedPass>(
      "PassDuplicating", [](pass::PassManager& pm, int) { pm.insts_.push_back(pm.insts_[0]); })};
  EXPECT_DEATH(f.pm->RunPasses(0, duplicate, nullptr, nullptr), "PassDuplicating.*writer");
  PassList null_inst{
      std::make_shared<ScriptedPass>("PassNulling", [](pass::PassManager& pm, int) { pm.insts_.push_back(nullptr); })};
  EXPECT_DEATH(f.pm->RunPasses(0, null_inst, nullptr, nullptr), "PassNulling.*null");
}

// The runner notes the last root of every model input index: a pass that puts another tensor in
// an input's place, or that leaves out the input's one reader, leaves the input noted.
TEST(RunPassesTest, NotesEveryModelInputReadOrNot) {
  auto a = MakeFeature("a", {1, 4, 4, 3});
  auto b = MakeFeature("b", {1, 4, 4, 3});
  a->SetFeatureType(kFeatureModelInput);
  b->SetFeatureType(kFeatureModelInput);
  a->SetInputIndex(0);
  b->SetInputIndex(1);
  auto out = MakeFeature("out", {1, 4, 4, 3});
  std::vector<std::shared_ptr<Inst>> insts{MakeTestInst(CONV, "conv_a", {a}, {out}),
                                           MakeTestInst(CONV, "conv_b", {b}, {MakeFeature("side", {1, 4, 4, 3})})};
  PassFixture f(kMarchV31, std::move(insts));
  // The inputs are noted as soon as the manager is built, before any pass has run.
  EXPECT_EQ(f.pm->model_inputs_, (std::map<int32_t, std::shared_ptr<Tensor>>{{0, a}, {1, b}}));
  auto a2 = MakeFeature("a2", {1, 4, 4, 3});
  auto rewrite = std::make_shared<ScriptedPass>("Rewrite", [&](pass::PassManager& pm, int run) {
    // Without this return the pass would count a change in every sweep and the loop would never
    // become quiet.
    if (run != 0) return;
    // The old tensor gives up its input type before the new one takes index 0, so that one tensor
    // alone stands for that index.
    a->ResetFeatureType();
    a2->SetFeatureType(kFeatureModelInput);
    a2->SetInputIndex(0);
    // The new list drops conv_b, the one reader of b, while b itself keeps its input type and
    // index.
    pm.insts_ = {MakeTestInst(CONV, "conv_a2", {a2}, {out})};
    ++pm.num_changes_;
  });
  PassList passes{rewrite};
  f.pm->RunPasses(0, passes, nullptr, nullptr);
  EXPECT_EQ(f.pm->model_inputs_, (std::map<int32_t, std::shared_ptr<Tensor>>{{0, a2}, {1, b}}));
}

}  // namespace
}  // namespace qxdk::testing
