// Copy insertion: repeated input slots, concat and split operands (CPU-written join operands and
// first-generation upsampled maps joined in width off their blocks among them), and region-proposal
// inputs.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "inst/detection_insts.h"
#include "inst/movement_insts.h"
#include "inst/view_insts.h"
#include "pass/passes.h"
#include "testsupport/pass/pass_test_support.h"

namespace qxdk::testing {
namespace {

using Tensors = std::vector<std::shared_ptr<Tensor>>;

// Checks where the pass puts move instructions so that an operand or output gets a tensor of its
// own, and where it must leave the graph alone. Most tests run the pass once directly, check the
// change count, the order of the instructions and the rewired slots, and then run it again through
// the runner here, which has to settle on the result. ExpectCopy checks the move and its two ends,
// and ExpectCopyTensor the new tensor. The last tests cover graphs that the pass refuses instead
// of repairing.
void RunToFixedPoint(PassFixture& f) {
  pass::PassList passes;
  passes.push_back(std::make_shared<pass::PassInsertCopyLayers>());
  f.pm->RunPasses(pass::kPassRunTwice, passes, nullptr, nullptr);
}

// The copy `inst` must be: a move named `name` from `from` to a detached, role-free copy `to`.
void ExpectCopy(const Inst& inst, const std::string& name, const Tensor* from, const Tensor* to) {
  // Both ends are compared by pointer. Callers pass the rewired slot of the concat, split or other
  // instruction as `to`, which proves that the move really feeds it or is fed by it.
  EXPECT_EQ(inst.GetType(), MOVE_TENSOR) << name;
  EXPECT_EQ(inst.name, name);
  EXPECT_EQ(inst.InputAt(0), from) << name;
  EXPECT_EQ(inst.OutputAt(0), to) << name;
}

// The role must not travel with the copy: a copied model input or output would otherwise give the
// model a second one. Separate attributes let the copy be laid out without touching the source.
void ExpectCopyTensor(const Tensor& copy, const Tensor& of) {
  EXPECT_EQ(copy.name, of.name + "_copy");
  EXPECT_TRUE(copy.IsRoot());
  EXPECT_EQ(copy.GetFeatureType(), kFeatureNormal);
  EXPECT_NE(copy.attributes, of.attributes);
}

TEST(PassInsertCopyLayersTest, RepeatedInputSlotsGetPrivateCopies) {
  auto a = MakeFeature("A");
  auto add = MakeTestInst(ELEMENTWISE, "add", {a, a, a}, {MakeFeature("sum")});
  PassFixture f(kMarchV31, {add});
  pass::PassInsertCopyLayers().Run(*f.pm);
  // Three slots hold A; the first keeps it, so two copies are needed.
  EXPECT_EQ(f.pm->num_changes_, 2u);
  ASSERT_EQ(InstNames(f.pm->insts_), (std::vector<std::string>{"copy_A", "copy_A", "add"}));
  EXPECT_EQ(add->InputAt(0), a.get());
  ExpectCopy(*f.pm->insts_[0], "copy_A", a.get(), add->InputAt(1));
  ExpectCopy(*f.pm->insts_[1], "copy_A", a.get(), add->InputAt(2));
  // One copy shared by both slots would just move the repetition to another tensor.
  EXPECT_NE(add->InputAt(1), add->InputAt(2));
  ExpectCopyTensor(*add->InputAt(1), *a);
  ExpectCopyTensor(*add->InputAt(2), *a);
  // An inserted move points back to the instruction it was made for.
  EXPECT_EQ(f.pm->insts_[0]->original_inst, add);
  RunToFixedPoint(f);
}

TEST(PassInsertCopyLayersTest, LeavesRepeatsOffTheAcceleratorOrOutsideSram) {
  auto a = MakeFeature("A");
  // The repeat sits on a CPU operator here and on an accelerator operator below, whose operand is
  // marked as not needing SRAM; either condition is enough to leave the repeat.
  auto cpu = MakeTestInst(SOFTMAX_DIV_SUM, "cpu", {a, a}, {MakeFeature("q")});
  auto b = MakeFeature("B");
  b->attributes->is_sram_needed = false;
  auto add = MakeTestInst(ELEMENTWISE, "add", {b, b}, {MakeFeature("sum")});
  PassFixture f(kMarchQ7, {cpu, add});
  pass::PassInsertCopyLayers().Run(*f.pm);
  EXPECT_EQ(f.pm->num_changes_, 0u);
  EXPECT_EQ(InstNames(f.pm->insts_), (std::vector<std::string>{"cpu", "add"}));
}

// Joins along C to 32 channels, so the operands have to add up to that.
std::shared_ptr<ConcatSplitInst> Concat(const std::string& name, Tensors ins, std::shared_ptr<Tensor> out) {
  return MakeConcatSplitInst(name, 3, std::move(ins), {std::move(out)}, {32});
}

std::shared_ptr<ConcatSplitInst> Split(const std::string& name, std::shared_ptr<Tensor> in, Tensors outs) {
  // Every output of these splits has 8 channels; the count is taken before the vector is moved
  // away.
  std::vector<int32_t> sizes(outs.size(), 8);
  return MakeConcatSplitInst(name, 3, {std::move(in)}, std::move(outs), sizes);
}

// No slot repeats here: being a model input is reason enough for a copy in front of a concat.
TEST(PassInsertCopyLayersTest, ConcatOfModelInputsCopiesEach) {
  auto x = MakeFeature("X");
  auto y = MakeFeature("Y");
  x->SetFeatureType(kFeatureModelInput);
  y->SetFeatureType(kFeatureModelInput);
  auto concat = Concat("cat", {x, y}, MakeFeature("xy", {1, 4, 4, 32}));
  PassFixture f(kMarchV31, {concat});
  pass::PassInsertCopyLayers().Run(*f.pm);
  EXPECT_EQ(f.pm->num_changes_, 2u);
  // The moves stand before the concat, in the order of its slots.
  ASSERT_EQ(InstNames(f.pm->insts_), (std::vector<std::string>{"copy_X", "copy_Y", "cat"}));
  ExpectCopy(*f.pm->insts_[0], "copy_X", x.get(), concat->InputAt(0));
  ExpectCopy(*f.pm->insts_[1], "copy_Y", y.get(), concat->InputAt(1));
  ExpectCopyTensor(*concat->InputAt(0), *x);
  EXPECT_TRUE(x->IsModelInput()) << "the model input keeps its role";
  RunToFixedPoint(f);
}

TEST(PassInsertCopyLayersTest, SplitOfAModelInputCopiesOnlyOffDdr) {
  struct Case {
    const char* name;
    int32_t source;
    uint64_t changes;
  };
  // The same split of the same model input differs just in where the input comes from: read from
  // DDR it is used directly, from the resizer it is copied.
  const Case kCases[] = {{"from DDR", kInputFromDdr, 0}, {"from the resizer", kInputFromResizer, 1}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto x = MakeFeature("X");
    x->SetFeatureType(kFeatureModelInput);
    x->SetInputSource(c.source);
    auto split = Split("s", x, {MakeFeature("part", {1, 4, 4, 8})});
    PassFixture f(kMarchQ7, {split});
    pass::PassInsertCopyLayers().Run(*f.pm);
    EXPECT_EQ(f.pm->num_changes_, c.changes);
    EXPECT_EQ(f.pm->insts_.size(), 1 + c.changes);
    // True on both sides when nothing was copied, false on both when the split reads a copy.
    EXPECT_EQ(split->InputAt(0) == x.get(), c.changes == 0);
  }
}

TEST(PassInsertCopyLayersTest, ASplitWritingAModelOutputWritesACopyFirst) {
  auto o = MakeFeature("O", {1, 4, 4, 8});
  o->SetAsModelOutput();
  auto first = MakeFeature("first", {1, 4, 4, 8});
  auto split = Split("s", MakeFeature("in"), {first, o});
  // Order matters on the output side: the split has to write the copy before the move fills the
  // real output, so the move stands behind the split, unlike the input copies, which go in front
  // of their reader.
  PassFixture f(kMarchV31, {split});
  pass::PassInsertCopyLayers().Run(*f.pm);
  EXPECT_EQ(f.pm->num_changes_, 1u);
  ASSERT_EQ(InstNames(f.pm->insts_), (std::vector<std::string>{"s", "copy_O"}));
  // The other output has no role and keeps its tensor.
  EXPECT_EQ(split->OutputAt(0), first.get());
  ExpectCopyTensor(*split->OutputAt(1), *o);
  ExpectCopy(*f.pm->insts_[1], "copy_O", split->OutputAt(1), o.get());
  // The role stays on the original tensor, which the move now writes.
  EXPECT_TRUE(o->IsModelOutput());
  RunToFixedPoint(f);
}

TEST(PassInsertCopyLayersTest, TensorsTakenByAnEarlierConcatOrSplit) {
  struct Case {
    const char* name;
    size_t second_outputs;
    uint64_t changes;
  };
  // Both splits read T, and the first one takes it. A second split with a single output may still
  // share it, while one with two outputs needs a copy.
  const Case kCases[] = {{"second split with one output", 1, 0}, {"second split with two outputs", 2, 1}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto t = MakeFeature("T");
    auto s1 = Split("s1", t, {MakeFeature("a", {1, 4, 4, 8}), MakeFeature("b", {1, 4, 4, 8})});
    Tensors outs;
    for (size_t i = 0; i < c.second_outputs; ++i) outs.push_back(MakeFeature("c" + std::to_string(i), {1, 4, 4, 8}));
    auto s2 = Split("s2", t, outs);
    PassFixture f(kMarchV31, {s1, s2});
    pass::PassInsertCopyLayers().Run(*f.pm);
    EXPECT_EQ(f.pm->num_changes_, c.changes);
    if (c.changes == 0) {
      EXPECT_EQ(InstNames(f.pm->insts_), (std::vector<std::string>{"s1", "s2"}));
      continue;
    }
    // The copy goes directly before the second split, and the first goes on reading T itself.
    ASSERT_EQ(InstNames(f.pm->insts_), (std::vector<std::string>{"s1", "copy_T", "s2"}));
    ExpectCopy(*f.pm->insts_[1], "copy_T", t.get(), s2->InputAt(0));
    RunToFixedPoint(f);
  }

  // A literal already taken is copied into the join without an instruction; the change counts.
  auto lit = Tensor::CreateLiteral<ELEMENT_TYPE_INT8>("L");
  lit->SetDefaultDimVectorMapper(false);
  lit->SetRealDimVector({1, 4, 4, 16});
  // The first concat in the list takes the literal, and the second has to give way.
  auto first = Concat("cat1", {lit, MakeFeature("u")}, MakeFeature("o1", {1, 4, 4, 32}));
  auto second = Concat("cat2", {lit, MakeFeature("v")}, MakeFeature("o2", {1, 4, 4, 32}));
  PassFixture g(kMarchV31, {first, second});
  pass::PassInsertCopyLayers().Run(*g.pm);
  EXPECT_EQ(g.pm->num_changes_, 1u);
  // A constant can be duplicated when the graph is built, so no move has to run for it.
  EXPECT_EQ(InstNames(g.pm->insts_), (std::vector<std::string>{"cat1", "cat2"}));
  EXPECT_EQ(first->InputAt(0), lit.get());
  ExpectCopyTensor(*second->InputAt(0), *lit);
}

TEST(PassInsertCopyLayersTest, AJoinTakesACopyOfWhatTheCpuWrites) {
  // The CPU writes a whole map of its output's aligned extent, so a join keeps it apart; a split
  // only reads it, and what the accelerator writes joins in place.
  auto a = MakeFeature("A", {1, 4, 4, 16});
  auto q = MakeFeature("Q", {1, 4, 4, 16});
  auto r = MakeFeature("R", {1, 4, 4, 16});
  // Q and R come from the same kind of CPU operator, so what separates them is their reader: a
  // concat for one, a split for the other.
  auto cpu_q = MakeTestInst(SOFTMAX_DIV_SUM, "cpu_q", {a}, {q});
  auto cpu_r = MakeTestInst(SOFTMAX_DIV_SUM, "cpu_r", {a}, {r});
  auto add = MakeTestInst(ELEMENTWISE, "add", {MakeFeature("B", {1, 4, 4, 16})}, {MakeFeature("S", {1, 4, 4, 16})});
  auto cat = Concat("cat", {add->outputs[0], q}, MakeFeature("SQ", {1, 4, 4, 32}));
  auto split = Split("s", r, {MakeFeature("r1", {1, 4, 4, 8}), MakeFeature("r2", {1, 4, 4, 8})});
  PassFixture f(kMarchQ7, {cpu_q, cpu_r, add, cat, split});
  pass::PassInsertCopyLayers().Run(*f.pm);
  EXPECT_EQ(f.pm->num_changes_, 1u);
  // The copy of Q stands directly before the concat, not behind the operator that writes Q.
  ASSERT_EQ(InstNames(f.pm->insts_), (std::vector<std::string>{"cpu_q", "cpu_r", "add", "copy_Q", "cat", "s"}));
  EXPECT_EQ(cat->InputAt(0), add->OutputAt(0));
  ExpectCopy(*f.pm->insts_[3], "copy_Q", q.get(), cat->InputAt(1));
  ExpectCopyTensor(*cat->InputAt(1), *q);
  EXPECT_EQ(split->InputAt(0), r.get());
  RunToFixedPoint(f);
}

// A first-generation upsampling fills whole 16-column blocks of its output: joined in width, its map
// gets a copy of its own unless it starts on a block and ends on one or at the join's end. The
// other operand is an elementwise output, which needs no copy.
TEST(PassInsertCopyLayersTest, FirstGenerationUpsampledMapsJoinedInWidthOffTheirBlocksAreCopied) {
  // The widths are those of the two operands in concat order; the flag says which of them the
  // tested writer produces.
  struct Case {
    const char* name;
    uint32_t march;
    int32_t axis;
    int32_t writer;  // of the first or the second operand, as `upsampled_first` says
    bool upsampled_first;
    uint32_t first_w;
    uint32_t second_w;
    bool copied;
  };
  // Columns in the join decide. 24 then 24, upsampled first: it ends at 24, neither a multiple of
  // 16 nor the end at 48, so it is copied. 20 then 12, upsampled second: it ends at the join's end
  // but starts at 20, so it is copied too. 16 then 32 fills exactly one block, and 32 then 8
  // starts on a block and ends with the join, so both stay. The last three cases change the axis,
  // the writer and the march, any of which lifts the rule.
  const Case kCases[] = {
      {"velna, 24 upsampled columns then 24", kMarchQ7, 2, COMPOSITE, true, 24, 24, true},
      {"velna2, 8 upsampled columns then 8", kMarchQ7A, 2, COMPOSITE, true, 8, 8, true},
      {"velna, 24 columns then 24 upsampled", kMarchQ7, 2, COMPOSITE, false, 24, 24, true},
      {"velna, 20 columns then 12 upsampled", kMarchQ7, 2, COMPOSITE, false, 20, 12, true},
      {"velna, 16 upsampled columns then 32", kMarchQ7, 2, COMPOSITE, true, 16, 32, false},
      {"velna, 32 columns then 8 upsampled to the end", kMarchQ7, 2, COMPOSITE, false, 32, 8, false},
      {"velna, upsampled map joined in height", kMarchQ7, 1, COMPOSITE, true, 24, 24, false},
      {"velna, a 24-column elementwise output then 24", kMarchQ7, 2, ELEMENTWISE, true, 24, 24, false},
      {"doraq, 24 upsampled columns then 24", kMarchV31, 2, COMPOSITE, true, 24, 24, false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    // Sorts the widths by writer instead of by position, so that the graph below is built the same
    // way for both operand orders.
    const uint32_t written_w = c.upsampled_first ? c.first_w : c.second_w;
    const uint32_t other_w = c.upsampled_first ? c.second_w : c.first_w;
    // The input is half as wide as the output, so the instruction doubles the width.
    auto writer = MakeTestInst(c.writer, "up", {MakeFeature("X", {1, 3, written_w / 2, 4})},
                               {MakeFeature("U", {1, 3, written_w, 4})});
    auto add = MakeTestInst(ELEMENTWISE, "add", {MakeFeature("B", {1, 3, other_w, 4})},
                            {MakeFeature("S", {1, 3, other_w, 4})});
    const std::shared_ptr<Tensor>& u = writer->outputs[0];
    const std::shared_ptr<Tensor>& other = add->outputs[0];
    const bool width = c.axis == 2;
    // Joined in height, the heights add up, 3 + 3 = 6, and the width stays at 24, which both
    // operands of that case have.
    const T4<uint32_t> joined = width ? T4<uint32_t>{1, 3, c.first_w + c.second_w, 4} : T4<uint32_t>{1, 6, 24, 4};
    auto cat = MakeConcatSplitInst("cat", c.axis, c.upsampled_first ? Tensors{u, other} : Tensors{other, u},
                                   {MakeFeature("J", joined)}, {static_cast<int32_t>(width ? joined.w : joined.h)});
    PassFixture f(c.march, {writer, add, cat});
    pass::PassInsertCopyLayers().Run(*f.pm);
    EXPECT_EQ(f.pm->num_changes_, c.copied ? 1u : 0u);
    // Position of the tested map in the concat; the other slot is 1 - slot and must keep its
    // tensor in all cases.
    const size_t slot = c.upsampled_first ? 0 : 1;
    EXPECT_EQ(cat->InputAt(1 - slot), other.get());
    if (c.copied) {
      ASSERT_EQ(InstNames(f.pm->insts_), (std::vector<std::string>{"up", "add", "copy_U", "cat"}));
      ExpectCopy(*f.pm->insts_[2], "copy_U", u.get(), cat->InputAt(slot));
      ExpectCopyTensor(*cat->InputAt(slot), *u);
      EXPECT_EQ(f.pm->insts_[2]->original_inst, cat);
    } else {
      EXPECT_EQ(InstNames(f.pm->insts_), (std::vector<std::string>{"up", "add", "cat"}));
      EXPECT_EQ(cat->InputAt(slot), u.get());
    }
    RunToFixedPoint(f);
  }
}

// Copies can free a shared input, but these outputs are already claimed: in the first graph two
// concats write the same tensor, in the second a split writes a model input. The pass stops with
// an internal error instead of rewiring them.
TEST(PassInsertCopyLayersTest, RefusesTakenConcatAndSplitOutputs) {
  auto shared = MakeFeature("shared", {1, 4, 4, 32});
  auto c1 = Concat("c1", {MakeFeature("a"), MakeFeature("b")}, shared);
  auto c2 = Concat("c2", {MakeFeature("d"), MakeFeature("e")}, shared);
  PassFixture f(kMarchV31, {c1, c2});
  EXPECT_DEATH(pass::PassInsertCopyLayers().Run(*f.pm), "internal error: \n");

  auto in = MakeFeature("in", {1, 4, 4, 8});
  in->SetFeatureType(kFeatureModelInput);
  auto s = Split("s", MakeFeature("x"), {in});
  PassFixture g(kMarchV31, {s});
  EXPECT_DEATH(pass::PassInsertCopyLayers().Run(*g.pm), "internal error: \n");
}

// Boxes, scores and deltas are passed in that order by the test below, so scores is the second
// input.
std::shared_ptr<RCNNPostProcessInst> Rpp(const std::string& name, Tensors ins) {
  RcnnPostProcessParams p;
  p.max_box_num = 100;
  return std::make_shared<RCNNPostProcessInst>(
      name, std::move(ins), Tensors{MakeFeature(name + "_boxes"), MakeFeature(name + "_classes")}, p);
}

// On kMarchV31 and kMarchV3E an input of this operator must belong to it alone; a second reader or
// the model output role ends the run. No copy is tried as a way out.
TEST(PassInsertCopyLayersTest, SecondGenerationRefusesSharedRegionProposalInputs) {
  struct Case {
    const char* name;
    uint32_t march;
    bool model_output;
    bool other_reader;
    bool refused;
  };
  // The third case shows that private inputs pass on the same march, the fourth that kMarchQ7A
  // accepts the sharing that kMarchV31 refuses.
  const Case kCases[] = {
      {"doraq, scores read elsewhere", kMarchV31, false, true, true},
      {"doraq-e, scores a model output", kMarchV3E, true, false, true},
      {"doraq, private scores", kMarchV31, false, false, false},
      {"velna2, scores read elsewhere", kMarchQ7A, false, true, false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto scores = MakeFeature("scores");
    if (c.model_output) scores->SetAsModelOutput();
    auto rpp = Rpp("rpp1", {MakeFeature("boxes"), scores, MakeFeature("deltas")});
    std::vector<std::shared_ptr<Inst>> insts{rpp};
    if (c.other_reader) {
      Tensors read{scores};
      Tensors written{MakeFeature("z")};
      insts.push_back(MakeTestInst(ELEMENTWISE, "reader", read, written));
    }
    PassFixture f(c.march, insts);
    if (c.refused) {
      // Ends with code 2 and a message to the user, unlike the internal errors above. The message
      // counts inputs from one, so scores is 2 of 3.
      EXPECT_EXIT(pass::PassInsertCopyLayers().Run(*f.pm), ::testing::ExitedWithCode(2),
                  "ERROR: rpp rpp1 input 2/3 is model output or used by other layer, this is not supported\n");
    } else {
      pass::PassInsertCopyLayers().Run(*f.pm);
      // Accepted means untouched: the shared scores of the kMarchQ7A case get no copy either.
      EXPECT_EQ(f.pm->num_changes_, 0u);
    }
  }
}

}  // namespace
}  // namespace qxdk::testing
