// Removal of useless views, and the shared readers, pruning and matchers of the view passes.
#include <gtest/gtest.h>

#include "inst/shape_insts.h"
#include "pass/legalize/view_services.h"
#include "pass/lowering/inst_factories.h"
#include "pass/passes.h"
#include "pass/views/view_matchers.h"
#include "testsupport/pass/pass_test_support.h"
#include "testsupport/regex_escape.h"

namespace qxdk::testing {
namespace {

// Builds small instruction lists by hand, runs the view removal, the use lookups, the pruning or a
// matcher on them, and compares the results by tensor and instruction identity. A fixture takes
// the march and the list; a pass then edits that list and rewires the shared instruction objects,
// so the local handles show the result afterwards. The removal cases vary one condition at a time
// around a mode 7 or mode 8 view that can be joined. The lookups and matchers need no fixture and
// are called directly on lists or single instructions.
std::string InternalError(const std::string& message) { return "internal error: " + testsupport::RegexEscape(message); }

// The mapper pairs each entry of dims with one of the axes 0 to 3, so both vectors need the same
// length. The region is touched only when it differs from the normal one, and a model output also
// gets output index 0.
std::shared_ptr<Tensor> Ranked(const std::string& name, std::vector<uint32_t> dims, std::vector<int32_t> mapper,
                               int32_t region = kFeatureNormal) {
  auto t = Tensor::CreateFeature(name, ELEMENT_TYPE_INT8);
  t->SetDimVectorMapper(std::move(mapper));
  t->SetRealDimVector(std::move(dims));
  if (region != kFeatureNormal) t->SetFeatureType(region);
  if (region == kFeatureModelOutput) t->SetOutputIndex(0);
  return t;
}

std::shared_ptr<Tensor> Four(const std::string& name, int32_t region = kFeatureNormal) {
  return Ranked(name, {1, 4, 4, 8}, {0, 1, 2, 3}, region);
}
// Holds the same 128 elements as the four-axis helper: the last two dims, 2 and 4, both map to
// axis 3 and multiply to its 8. A view between the two shapes therefore changes the rank but not
// the data.
std::shared_ptr<Tensor> Five(const std::string& name, int32_t region = kFeatureNormal) {
  return Ranked(name, {1, 4, 4, 2, 4}, {0, 1, 2, 3, 3}, region);
}

void RunRemoval(PassFixture& f) { pass::PassRemoveUselessViewInst().Run(*f.pm); }

// Joining keeps y, the view's output, and drops x. The producer must then write y, and so must the
// other reader of x be moved to y; otherwise the sibling would read a tensor that no instruction
// defines.
TEST(PassRemoveUselessViewInstTest, JoinsTowardsTheOutput) {
  auto x = Four("x");
  auto y = Four("y");
  auto producer = MakeTestInst(CONV, "producer", {MakeFeature("in")}, {x});
  auto view = MakeChangeViewInst("view", x, y, 7);
  auto reader = MakeTestInst(CONV, "reader", {y}, {MakeFeature("z")});
  auto sibling = MakeTestInst(CONV, "sibling", {x}, {MakeFeature("w")});
  PassFixture f(kMarchV31, {producer, view, reader, sibling});
  RunRemoval(f);
  EXPECT_EQ(InstNames(f.pm->insts_), (std::vector<std::string>{"producer", "reader", "sibling"}));
  EXPECT_EQ(producer->outputs[0], y);
  EXPECT_EQ(reader->inputs[0], y);
  EXPECT_EQ(sibling->inputs[0], y);
  EXPECT_EQ(f.pm->num_changes_, 0u) << "a removal is not counted";
}

// Here the join goes the other way: x survives and the reader is moved onto it. With quanti false,
// x is a model input; with quanti true, x is an ordinary tensor whose definer is a QUANTI_INPUT,
// so the definer alone has to turn the direction.
TEST(PassRemoveUselessViewInstTest, JoinsTowardsAModelInputOrQuantiInput) {
  for (bool quanti : {false, true}) {
    auto x = Four("x", quanti ? kFeatureNormal : kFeatureModelInput);
    auto y = Five("y");
    auto view = MakeChangeViewInst("view", x, y, 8);
    auto reader = MakeTestInst(CONV, "reader", {y}, {MakeFeature("z")});
    std::vector<std::shared_ptr<Inst>> insts{view, reader};
    // The defining instruction goes in front of the view, keeping definitions ahead of their
    // readers. The list is then three long instead of two, which is why the expected size is taken
    // relative to insts.
    if (quanti) insts.insert(insts.begin(), MakeTestInst(QUANTI_INPUT, "quanti", {MakeFeature("raw")}, {x}));
    PassFixture f(kMarchV3E, insts);
    RunRemoval(f);
    EXPECT_EQ(f.pm->insts_.back(), reader);
    EXPECT_EQ(f.pm->insts_.size(), insts.size() - 1);
    EXPECT_EQ(reader->inputs[0], x) << "quanti " << quanti;
    // The kept tensor takes over the shape of the dropped one: x starts as {1, 4, 4, 8} and ends
    // with the five dims of y. The mapper has to move along with the dims, or its length would no
    // longer match them.
    EXPECT_EQ(x->attributes->real_dim_vector, (std::vector<uint32_t>{1, 4, 4, 2, 4})) << "the longer dim vector";
    EXPECT_EQ(x->attributes->real_dim_mapper, (std::vector<int32_t>{0, 1, 2, 3, 3}));
  }
}

// Each row pairs a producer with one view and expects both to remain, with the producer still
// writing x. Checking the output tensor as well catches a run that keeps the view but rewires
// around it.
TEST(PassRemoveUselessViewInstTest, ViewsThatStay) {
  struct Case {
    const char* name;
    uint32_t march;
    int32_t mode;
    int32_t in_region;
    int32_t out_region;
    std::vector<uint32_t> out_dims;
  };
  // Built in a lambda so that the table can stay const although the mode rows are appended by a
  // loop. The row with differing dims keeps four axes and 128 elements, 4 * 8 on both sides, so an
  // equal element count is not enough for a join.
  const std::vector<Case> kCases = [] {
    std::vector<Case> cases = {
        {"first generation", kMarchQ7, 7, kFeatureNormal, kFeatureNormal, {1, 4, 4, 8}},
        {"Q7A", kMarchQ7A, 7, kFeatureNormal, kFeatureNormal, {1, 4, 4, 8}},
        {"output is a model output", kMarchV31, 7, kFeatureNormal, kFeatureModelOutput, {1, 4, 4, 8}},
        {"input is a model output", kMarchV31, 9, kFeatureModelOutput, kFeatureNormal, {1, 4, 4, 8}},
        // Joined, the model input would be the model output: the view copies it.
        {"model input into a model output", kMarchV31, 7, kFeatureModelInput, kFeatureModelOutput, {1, 4, 4, 8}},
        {"real dims differ", kMarchV31, 7, kFeatureNormal, kFeatureNormal, {1, 4, 8, 4}},
    };
    // These rows use the march, regions and shapes that allow a join with mode 7, so the mode is
    // the only thing left to keep the view.
    for (int32_t mode = 0; mode <= 6; ++mode) {
      cases.push_back({"mode 0 to 6", kMarchV31, mode, kFeatureNormal, kFeatureNormal, {1, 4, 4, 8}});
    }
    return cases;
  }();
  for (const auto& c : kCases) {
    auto x = Four("x", c.in_region);
    auto y = Ranked("y", c.out_dims, {0, 1, 2, 3}, c.out_region);
    auto producer = MakeTestInst(CONV, "producer", {MakeFeature("in")}, {x});
    auto view = MakeChangeViewInst("view", x, y, c.mode);
    PassFixture f(c.march, {producer, view});
    RunRemoval(f);
    EXPECT_EQ(InstNames(f.pm->insts_), (std::vector<std::string>{"producer", "view"})) << c.name;
    EXPECT_EQ(producer->outputs[0], x) << c.name;
  }
}

// The view joins a five-axis x to a four-axis y. Whether it can go depends on the instructions
// that use the four-axis side: with a convolution reading y all four instructions stay, with an
// elementwise reader the view goes and three are left.
TEST(PassRemoveUselessViewInstTest, BridgeBetweenFourAndMoreAxesStays) {
  for (bool short_side_reshapes : {true, false}) {
    auto x = Five("x");
    auto y = Four("y");
    auto producer = MakeTestInst(CONV, "producer", {MakeFeature("in")}, {x});
    auto view = MakeChangeViewInst("view", x, y, 7);
    // Elementwise instructions keep their shape; the test instruction does not.
    auto preserving = MakeElementwiseInst("add", ElementwiseInst::ADD, {x, x}, Five("sum"));
    // Both branches must yield one type for the conditional expression, hence the explicit
    // shared_ptr of Inst around the first.
    auto reader = short_side_reshapes ? std::shared_ptr<Inst>(MakeTestInst(CONV, "reader", {y}, {MakeFeature("z")}))
                                      : MakeElementwiseInst("reader", ElementwiseInst::ADD, {y, y}, Four("z"));
    PassFixture f(kMarchV31, {producer, view, preserving, reader});
    RunRemoval(f);
    EXPECT_EQ(f.pm->insts_.size(), short_side_reshapes ? 4u : 3u) << short_side_reshapes;
    // After the join the five-axis x is gone, so the add that read x has to read the four-axis y,
    // although it was built with five-axis tensors.
    if (!short_side_reshapes) {
      EXPECT_EQ(producer->outputs[0], y);
      EXPECT_EQ(preserving->inputs[0], y);
    }
  }
}

TEST(PassRemoveUselessViewInstDeathTest, RegionErrors) {
  {
    // Both a and b write x, so the definer of the view's input is ambiguous and the removal dies
    // instead of picking one. The shapes and mode match a removable view, which leaves the second
    // definer as the reason for the stop.
    auto x = Four("x");
    auto view = MakeChangeViewInst("view", x, Four("y"), 7);
    PassFixture f(kMarchV31, {MakeTestInst(CONV, "a", {MakeFeature("p")}, {x}),
                              MakeTestInst(CONV, "b", {MakeFeature("q")}, {x}), view});
    f.pm->check_graph_after_each_pass_ = false;
    EXPECT_DEATH(RunRemoval(f), InternalError("tensor has at most 1 definer"));
  }
  {
    // This tensor is created without dims or a mapper, so the removal dies when it needs the shape
    // of the view's input.
    auto x = Tensor::CreateFeature("x", ELEMENT_TYPE_INT8);
    auto view = MakeChangeViewInst("view", x, Four("y"), 7);
    PassFixture f(kMarchV31, {view});
    EXPECT_DEATH(RunRemoval(f), InternalError("should SetRealDimVectorAndMapper first"));
  }
}

// Instruction a reads t twice but is listed once, and b is left out because it writes t without
// reading it.
TEST(CollectUsersOfTensorTest, EachReaderOnceInOrderSkippingEmptyEntries) {
  auto t = MakeFeature("t");
  auto a = MakeTestInst(CONV, "a", {t, t}, {MakeFeature("a_out")});
  auto b = MakeTestInst(CONV, "b", {MakeFeature("other")}, {t});
  auto c = MakeTestInst(CONV, "c", {MakeFeature("other2"), t}, {MakeFeature("c_out")});
  const pass::InstList insts{a, nullptr, b, c};
  EXPECT_EQ(pass::CollectUsersOfTensor(insts.begin(), insts.end(), t.get()), (pass::InstList{a, c}));
  // The walk covers just the given range: starting one later skips a and begins on the empty
  // entry, which must be stepped over.
  EXPECT_EQ(pass::CollectUsersOfTensor(insts.begin() + 1, insts.end(), t.get()), (pass::InstList{c}));
}

// The index answers as the list walks do, and follows rewiring once told: a stale entry (c no
// longer reads t) is never answered.
TEST(TensorUseIndexTest, AnswersAsTheWalksAndFollowsRewiring) {
  auto t = MakeFeature("t");
  auto u = MakeFeature("u");
  auto a = MakeTestInst(CONV, "a", {t, t}, {MakeFeature("a_out")});
  auto b = MakeTestInst(CONV, "b", {MakeFeature("other")}, {t});
  auto c = MakeTestInst(CONV, "c", {MakeFeature("other2"), t}, {MakeFeature("c_out")});
  const pass::InstList insts{a, nullptr, b, c};
  // Positions are indices into the list with empty entries counted, so c is at 3 although it is
  // the third instruction. The same numbers are what NoteUses takes after a rewiring.
  pass::TensorUseIndex uses(insts);
  EXPECT_EQ(uses.Readers(t.get()), (pass::InstList{a, c}));
  EXPECT_EQ(uses.ReaderPositions(t.get()), (std::vector<size_t>{0, 3}));
  EXPECT_EQ(uses.Definers(t.get()), (pass::InstList{b}));
  EXPECT_TRUE(uses.Readers(u.get()).empty());

  c->ReplaceInput(t.get(), u);
  uses.NoteUses(3);
  b->ReplaceOutput(t.get(), u);
  uses.NoteUses(2);
  // Here a is rewired without a note. Its old entry under t must already be filtered out by
  // looking at the current inputs, while a lookup under u can rely on finding a only after
  // NoteUses(0).
  a->ReplaceInput(t.get(), u);
  EXPECT_EQ(uses.Readers(t.get()), (pass::InstList{}));  // a's change is not noted yet
  uses.NoteUses(0);
  // The readers come back in list order, a before c, although c was noted first.
  EXPECT_EQ(uses.Readers(u.get()), (pass::InstList{a, c}));
  EXPECT_EQ(uses.Definers(u.get()), (pass::InstList{b}));
  EXPECT_TRUE(uses.Definers(t.get()).empty());
  // The two tensors must be inputs of one and the same instruction: c reads other2 and u, while t
  // has no reader left to share with u.
  EXPECT_TRUE(uses.SomeInstReadsBoth(u.get(), c->inputs[0].get()));
  EXPECT_FALSE(uses.SomeInstReadsBoth(t.get(), u.get()));
}

// The instruction named dead reads a needed tensor, but nothing leads from its own output to a
// model output, so it goes. The producer stays because last reads mid.
TEST(PruneToModelOutputsTest, KeepsWhatTheOutputsNeed) {
  auto in = MakeFeature("in");
  auto mid = MakeFeature("mid");
  auto out = MakeFeature("out");
  out->SetFeatureType(kFeatureModelOutput);
  auto producer = MakeTestInst(CONV, "producer", {in}, {mid});
  auto dead = MakeTestInst(CONV, "dead", {mid}, {MakeFeature("unused")});
  auto last = MakeTestInst(CONV, "last", {mid}, {out});
  PassFixture f(kMarchV31, {producer, dead, last});
  pass::PruneToModelOutputs(*f.pm);
  EXPECT_EQ(InstNames(f.pm->insts_), (std::vector<std::string>{"producer", "last"}));
  // Without a model output nothing is needed, and the whole list is emptied rather than kept.
  PassFixture none(kMarchV31, {MakeTestInst(CONV, "x", {in}, {mid})});
  pass::PruneToModelOutputs(*none.pm);
  EXPECT_TRUE(none.pm->insts_.empty());
}

TEST(ViewMatchersTest, ShapeRulesOfReinterpretingViews) {
  using Matcher = bool (*)(const std::shared_ptr<Inst>&);
  struct Case {
    const char* name;
    Matcher matcher;
    T4<uint32_t> in;
    T4<uint32_t> out;
  };
  // Shapes are in N, H, W, C order and each row keeps its element count. In the first, N * H = 2 *
  // 3 gives 6 and W = 8 splits into 2 * 4. In IsViewRegroupNHWFoldWC, 2 * 6 = 12 is regrouped as 3
  // * 2 * 2 while W * C = 4 * 5 gives 20.
  const Case kCases[] = {
      {"IsViewFoldNHSplitW", pass::IsViewFoldNHSplitW, {2, 3, 8, 5}, {6, 2, 4, 5}},
      {"IsViewShiftNIntoHFoldHW", pass::IsViewShiftNIntoHFoldHW, {2, 3, 4, 5}, {1, 2, 12, 5}},
      {"IsViewShiftHIntoWFoldWC", pass::IsViewShiftHIntoWFoldWC, {2, 3, 4, 5}, {2, 1, 3, 20}},
      {"IsViewFoldHWSplitC", pass::IsViewFoldHWSplitC, {2, 3, 4, 6}, {2, 12, 2, 3}},
      {"IsViewSplitHFoldWC", pass::IsViewSplitHFoldWC, {2, 6, 4, 5}, {2, 2, 3, 20}},
      {"IsViewRegroupNHWFoldWC", pass::IsViewRegroupNHWFoldWC, {2, 6, 4, 5}, {3, 2, 2, 20}},
      {"IsViewRegroupWC", pass::IsViewRegroupWC, {2, 3, 4, 6}, {2, 3, 8, 3}},
      {"IsViewRegroupNH", pass::IsViewRegroupNH, {2, 6, 4, 5}, {4, 3, 4, 5}},
      {"IsViewRegroupHW", pass::IsViewRegroupHW, {2, 6, 4, 5}, {2, 3, 8, 5}},
  };
  const std::vector<Matcher> all = [&] {
    std::vector<Matcher> m;
    for (const auto& c : kCases) m.push_back(c.matcher);
    return m;
  }();
  for (const auto& c : kCases) {
    auto in = MakeFeature("in", c.in);
    auto out = MakeFeature("out", c.out);
    EXPECT_TRUE(c.matcher(MakeChangeViewInst("v", in, out, 7))) << c.name;
    // The same shapes with another mode must be refused, so a matcher has to look at the mode and
    // not just the dims.
    EXPECT_FALSE(c.matcher(MakeChangeViewInst("v", in, out, 8))) << c.name << ": mode 8";
    EXPECT_FALSE(c.matcher(MakeTestInst(CONV, "conv", {in}, {out}))) << c.name << ": not a view";
    EXPECT_FALSE(c.matcher(MakeChangeViewInst("v", in, MakeFeature("other", {7, 7, 7, 7}), 7))) << c.name;
  }
}

TEST(ViewMatchersTest, TransposePermutations) {
  using Matcher = bool (*)(const std::shared_ptr<Inst>&);
  struct Case {
    Matcher matcher;
    std::vector<uint32_t> perm;
  };
  const Case kCases[] = {{pass::IsTransposePerm0312, {0, 3, 1, 2}},
                         {pass::IsTransposePerm0231, {0, 2, 3, 1}},
                         {pass::IsTransposePerm0132, {0, 1, 3, 2}},
                         {pass::IsTransposePerm0213, {0, 2, 1, 3}}};
  for (const auto& c : kCases) {
    // Running each matcher over all four permutations shows that it accepts its own and refuses
    // the other three. This matters for {0, 3, 1, 2} and {0, 2, 3, 1}, which are inverses and easy
    // to swap.
    for (const auto& other : kCases) {
      auto t = MakeTransposeInst("t", MakeFeature("in"), MakeFeature("out"));
      t->SetPerm(other.perm);
      EXPECT_EQ(c.matcher(t), c.perm == other.perm) << ::testing::PrintToString(other.perm);
    }
    EXPECT_FALSE(c.matcher(MakeTestInst(CONV, "conv", {MakeFeature("a")}, {MakeFeature("b")})));
    // A transpose whose permutation was never set is an internal error, whereas an instruction of
    // another type simply gives false.
    auto unset = MakeTransposeInst("t", MakeFeature("in"), MakeFeature("out"));
    EXPECT_DEATH(c.matcher(unset), InternalError("SetPermVector or SetPerm first"));
  }
}

}  // namespace
}  // namespace qxdk::testing
