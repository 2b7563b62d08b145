// Common-subexpression elimination.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>

#include "inst/movement_insts.h"
#include "pass/passes.h"
#include "testsupport/pass/pass_test_support.h"

namespace qxdk::testing {
namespace {

// Checks that instructions of the same kind with the same inputs merge into the one listed first,
// whose output then replaces the others for their readers. RunCse makes a single direct run, so
// num_changes_ counts one for each instruction merged away. Several tests add a MoveTensorInst,
// whose output counts as another name for its source as long as the layout is unchanged, so
// instructions can match through it. The rest hold pairs that look alike but must stay, and a last
// one goes through RunPasses.
void RunCse(PassFixture& f) { pass::PassCommonSubExpElimination().Run(*f.pm); }

// Both tensors get use_scale, so the flag itself is equal and only the scale values can keep a
// pair apart.
void SetScales(Tensor& a, float scale_a, Tensor& b, float scale_b) {
  a.attributes->use_scale = true;
  b.attributes->use_scale = true;
  a.SetScale(scale_a);
  b.SetScale(scale_b);
}

TEST(PassCommonSubExpEliminationTest, TwinsAndTriplesMergeIntoTheFirst) {
  for (int copies : {2, 3}) {
    auto x = MakeFeature("x");
    std::vector<std::shared_ptr<Inst>> insts;
    std::vector<std::shared_ptr<Inst>> readers;
    for (int i = 0; i < copies; ++i) {
      // The twins share their kind and their input x and differ only in name and output tensor,
      // neither of which may prevent the merge.
      insts.push_back(MakeTestInst(CONV, "twin" + std::to_string(i), {x}, {MakeFeature("o" + std::to_string(i))}));
    }
    for (int i = 0; i < copies; ++i) {
      // Model outputs keep the readers themselves apart.
      auto r = MakeFeature("r" + std::to_string(i));
      r->SetFeatureType(kFeatureModelOutput);
      readers.push_back(MakeTestInst(POOLING, "reader" + std::to_string(i), {insts[i]->outputs[0]}, {r}));
    }
    auto survivor = insts[0];
    insts.insert(insts.end(), readers.begin(), readers.end());
    PassFixture f(kMarchV31, insts);
    RunCse(f);
    EXPECT_EQ(f.pm->num_changes_, static_cast<uint64_t>(copies - 1));
    // Three copies with three readers make 6 instructions; two merges leave 4. The readers now all
    // take the survivor's output but stay, as each writes its own model output.
    EXPECT_EQ(f.pm->insts_.size(), insts.size() - (copies - 1));
    EXPECT_EQ(f.pm->insts_[0], survivor);
    for (const auto& reader : readers) EXPECT_EQ(reader->inputs[0], survivor->outputs[0]);
    // Fixed point: nothing is left to merge.
    f.pm->num_changes_ = 0;
    RunCse(f);
    EXPECT_EQ(f.pm->num_changes_, 0u);
  }
}

TEST(PassCommonSubExpEliminationTest, MoveOutputsAreAliasesOfTheirSource) {
  // The move is listed first in both rounds. The flag decides whether direct or through comes
  // next, and the earlier of the two is the survivor.
  for (bool move_first : {true, false}) {
    auto x = MakeFeature("x");
    auto moved = MakeFeature("moved");
    auto move = std::make_shared<MoveTensorInst>("move", x, moved);
    auto direct = MakeTestInst(CONV, "direct", {x}, {MakeFeature("a")});
    auto through = MakeTestInst(CONV, "through", {moved}, {MakeFeature("b")});
    auto reader = MakeTestInst(POOLING, "reader", {through->outputs[0]}, {MakeFeature("r")});
    std::vector<std::shared_ptr<Inst>> insts{move, direct, through, reader};
    if (!move_first) insts = {move, through, direct, reader};
    PassFixture f(kMarchV31, insts);
    RunCse(f);
    EXPECT_EQ(f.pm->num_changes_, 1u) << move_first;
    const std::shared_ptr<Inst> survivor = move_first ? direct : std::static_pointer_cast<Inst>(through);
    // When through survives, its input has to change from the move's output to x; when direct
    // survives, it reads x already.
    EXPECT_EQ(survivor->inputs[0], x) << "the survivor reads the move's source";
    // The merge takes one of four instructions. The move stays in the list even though its output
    // no longer has a reader, because this pass does not remove dead instructions.
    EXPECT_EQ(f.pm->insts_.size(), 3u);
  }
}

TEST(PassCommonSubExpEliminationTest, SurvivorKeepsACopyThatGivesItTwoDistinctOperands) {
  // Two instructions, each reading x and a copy of x of its own: they merge, but the survivor
  // reading x in both slots would read one tensor twice.
  auto x = MakeFeature("x");
  std::vector<std::shared_ptr<Inst>> insts;
  std::vector<std::shared_ptr<Tensor>> copies;
  // The list becomes copy0, min0, copy1, min1, so entry 1 is the survivor and entry 3 the twin
  // that goes.
  for (int i = 0; i < 2; ++i) {
    copies.push_back(MakeFeature("x_copy" + std::to_string(i)));
    insts.push_back(std::make_shared<MoveTensorInst>("copy" + std::to_string(i), x, copies.back()));
    insts.push_back(MakeTestInst(ELEMENTWISE, "min" + std::to_string(i), {x, copies.back()},
                                 {MakeFeature("o" + std::to_string(i))}));
  }
  auto reader = MakeTestInst(POOLING, "reader", {insts[3]->outputs[0]}, {MakeFeature("r")});
  insts.push_back(reader);
  const std::shared_ptr<Inst> survivor = insts[1];
  PassFixture f(kMarchV31, insts);
  RunCse(f);
  EXPECT_EQ(f.pm->num_changes_, 1u);
  // With each copy seen as x, both instructions read x twice and therefore match. Only min1 is
  // removed; copy1 stays although its reader is gone.
  EXPECT_EQ(InstNames(f.pm->insts_), (std::vector<std::string>{"copy0", "min0", "copy1", "reader"}));
  // Matching through aliases must not rewrite the operands here. Replacing the copy by x would
  // give the survivor the same tensor in both slots.
  EXPECT_EQ(survivor->inputs, (std::vector<std::shared_ptr<Tensor>>{x, copies[0]}));
  EXPECT_EQ(reader->inputs[0], survivor->outputs[0]);
}

// Merging b into a moves the input of the move from ob to oa. That makes moved another name for
// oa, so through now matches direct and merges as the second change of the same run.
TEST(PassCommonSubExpEliminationTest, MoveOfAMergedOutputFollowsTheSurvivor) {
  auto x = MakeFeature("x");
  auto a = MakeTestInst(CONV, "a", {x}, {MakeFeature("oa")});
  auto b = MakeTestInst(CONV, "b", {x}, {MakeFeature("ob")});
  auto moved = MakeFeature("moved");
  auto move = std::make_shared<MoveTensorInst>("move", b->outputs[0], moved);
  auto direct = MakeTestInst(POOLING, "direct", {a->outputs[0]}, {MakeFeature("d")});
  auto through = MakeTestInst(POOLING, "through", {moved}, {MakeFeature("t")});
  PassFixture f(kMarchV31, {a, b, move, direct, through});
  RunCse(f);
  EXPECT_EQ(move->inputs[0], a->outputs[0]);
  EXPECT_EQ(InstNames(f.pm->insts_), (std::vector<std::string>{"a", "move", "direct"}))
      << "after the first merge the move's output is an alias of a's, so its readers merge too";
  EXPECT_EQ(f.pm->num_changes_, 2u);
}

TEST(PassCommonSubExpEliminationTest, LayoutConvertingMoveIsNoAlias) {
  auto x = MakeFeature("x");
  auto moved = MakeFeature("moved");
  // A differing layout means that the move rearranges data, so its output cannot stand in for x.
  // Then direct and through read different tensors and both stay.
  moved->attributes->layout = x->GetLayout() + 1;
  auto move = std::make_shared<MoveTensorInst>("move", x, moved);
  auto direct = MakeTestInst(CONV, "direct", {x}, {MakeFeature("a")});
  auto through = MakeTestInst(CONV, "through", {moved}, {MakeFeature("b")});
  PassFixture f(kMarchV31, {move, direct, through});
  RunCse(f);
  EXPECT_EQ(f.pm->num_changes_, 0u);
  EXPECT_EQ(through->inputs[0], moved);
}

// The two instructions are identical with identical inputs, so only their outputs can keep them
// apart. Readers of ob would be handed oa, which is why a difference in any listed property has to
// block the merge.
TEST(PassCommonSubExpEliminationTest, PairsThatStay) {
  struct Case {
    const char* name;
    std::function<void(Tensor& a, Tensor& b)> differ;
  };
  // NaN compares unequal even to itself, so two outputs with the same NaN scale never count as
  // equal. The model-output rows cover both positions, since the pair has to stay whichever of the
  // two outputs is exposed.
  const Case kCases[] = {
      {"scales", [](Tensor& a, Tensor& b) { SetScales(a, 1.0f, b, 0.5f); }},
      {"NaN scale", [](Tensor& a, Tensor& b) { SetScales(a, std::nanf(""), b, std::nanf("")); }},
      {"shifts", [](Tensor&, Tensor& b) { b.SetShift(3); }},
      {"layout", [](Tensor&, Tensor& b) { b.attributes->layout += 1; }},
      {"element type", [](Tensor&, Tensor& b) { b.attributes->element_type = ELEMENT_TYPE_INT16; }},
      {"real dims",
       [](Tensor&, Tensor& b) {
         b.SetRealDimVector({1, 4, 4, 8});
       }},
      {"alignment",
       [](Tensor&, Tensor& b) {
         b.attributes->min_loadstore_alignment = {1, 1, 1, 8};
       }},
      {"endianness", [](Tensor&, Tensor& b) { b.attributes->endianness = 1; }},
      {"first is a model output", [](Tensor& a, Tensor&) { a.SetFeatureType(kFeatureModelOutput); }},
      {"second is a model output", [](Tensor&, Tensor& b) { b.SetFeatureType(kFeatureModelOutput); }},
  };
  for (const auto& c : kCases) {
    auto x = MakeFeature("x");
    auto a = MakeTestInst(CONV, "a", {x}, {MakeFeature("oa")});
    auto b = MakeTestInst(CONV, "b", {x}, {MakeFeature("ob")});
    // The change is made on the finished outputs, so nothing but the chosen property differs
    // between the pair.
    c.differ(*a->outputs[0], *b->outputs[0]);
    PassFixture f(kMarchV31, {a, b});
    RunCse(f);
    EXPECT_EQ(f.pm->num_changes_, 0u) << c.name;
    EXPECT_EQ(f.pm->insts_.size(), 2u) << c.name;
  }
}

// Each case builds two instructions that match in kind and inputs but fall outside what the pass
// merges: it wants at least one input and exactly one output, and it leaves moves alone even when
// they copy the same source.
TEST(PassCommonSubExpEliminationTest, InstructionsThatNeverMerge) {
  auto x = MakeFeature("x");
  struct Case {
    const char* name;
    // The argument only makes the names differ. The lambdas hold x by reference, so x has to be
    // declared before the table and outlive it.
    std::function<std::shared_ptr<Inst>(int)> make;
  };
  const Case kCases[] = {
      {"two outputs",
       [&](int i) {
         return MakeTestInst(CONV, "two" + std::to_string(i), {x}, {MakeFeature("p"), MakeFeature("q")});
       }},
      {"no output", [&](int i) { return MakeTestInst(CONV, "none" + std::to_string(i), {x}, {}); }},
      {"no input", [&](int i) { return MakeTestInst(CONV, "source" + std::to_string(i), {}, {MakeFeature("s")}); }},
      {"moves",
       [&](int i) { return std::make_shared<MoveTensorInst>("move" + std::to_string(i), x, MakeFeature("m")); }},
  };
  for (const auto& c : kCases) {
    PassFixture f(kMarchV31, {c.make(0), c.make(1)});
    // The check stays off because the cases include unusual instructions, without inputs or
    // without outputs; only the merge decision matters here.
    f.pm->check_graph_after_each_pass_ = false;
    RunCse(f);
    EXPECT_EQ(f.pm->num_changes_, 0u) << c.name;
    EXPECT_EQ(f.pm->insts_.size(), 2u) << c.name;
  }
}

// Merging would leave the reader with oa in both slots, one tensor read twice, so the pair is kept
// whole and its second input remains ob. The rule matches the one that preserves the survivor's
// copy above.
TEST(PassCommonSubExpEliminationTest, ReaderOfBothOutputsKeepsThePair) {
  auto x = MakeFeature("x");
  auto a = MakeTestInst(CONV, "a", {x}, {MakeFeature("oa")});
  auto b = MakeTestInst(CONV, "b", {x}, {MakeFeature("ob")});
  auto both = MakeTestInst(ELEMENTWISE, "both", {a->outputs[0], b->outputs[0]}, {MakeFeature("sum")});
  PassFixture f(kMarchV31, {a, b, both});
  RunCse(f);
  EXPECT_EQ(f.pm->num_changes_, 0u);
  EXPECT_EQ(both->inputs[1], b->outputs[0]);
}

// The first sweep merges b into a and redirects the reader; a later sweep finds no pair and lets
// the runner stop. A pass that kept reporting changes on a finished graph would never let it end.
TEST(PassCommonSubExpEliminationTest, RunnerReachesAFixedPoint) {
  auto x = MakeFeature("x");
  auto a = MakeTestInst(CONV, "a", {x}, {MakeFeature("oa")});
  auto b = MakeTestInst(CONV, "b", {x}, {MakeFeature("ob")});
  auto out = MakeFeature("out");
  out->SetFeatureType(kFeatureModelOutput);
  auto reader = MakeTestInst(ELEMENTWISE, "reader", {b->outputs[0]}, {out});
  PassFixture f(kMarchV31, {a, b, reader});
  pass::PassList passes{std::make_shared<pass::PassCommonSubExpElimination>()};
  f.pm->RunPasses(pass::kPassRunTwice, passes, nullptr, nullptr);
  EXPECT_EQ(InstNames(f.pm->insts_), (std::vector<std::string>{"a", "reader"}));
}

}  // namespace
}  // namespace qxdk::testing
