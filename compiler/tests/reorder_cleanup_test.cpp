// Batch-order moves of model inputs and outputs, and the clean-up of reorders that change nothing.
#include "compiler/reorder_cleanup.h"

#include <gtest/gtest.h>

#include "compiler/tests/compiler_test_support.h"
#include "inst/movement_insts.h"
#include "march/q7q7a_config.h"
#include "march/v31_config.h"

namespace qxdk {
namespace {

using testing::MakeFeature;

// The default of 1 x 4 x 4 x 16 has a single batch; the batch-move tests pass larger shapes, since
// one batch is left alone.
std::shared_ptr<Tensor> Laid(const std::string& name, uint32_t layout, const T4<uint32_t>& dims = {1, 4, 4, 16}) {
  auto t = MakeFeature(name, dims);
  t->attributes->layout = layout;
  return t;
}

std::shared_ptr<Inst> Kind(int32_t type, const std::string& name, std::shared_ptr<Tensor> in,
                           std::shared_ptr<Tensor> out) {
  return std::make_shared<testing::KindInst>(type, name, std::vector<std::shared_ptr<Tensor>>{std::move(in)},
                                             std::vector<std::shared_ptr<Tensor>>{std::move(out)});
}

// Comparing names in list order catches an instruction that was added, dropped or put in the wrong
// place with a single check.
std::vector<std::string> Names(const std::vector<std::shared_ptr<Inst>>& insts) {
  std::vector<std::string> names;
  for (const auto& inst : insts) names.push_back(inst->name);
  return names;
}

// The model input itself changes to the NHWC order, and a copy named `moved_x` keeps the CNHW
// layout that the readers were set up for. The move goes before the first reader, and both readers
// are switched to the copy.
TEST(BatchMovesTest, BatchedModelInputTakesTheNhwcOrder) {
  auto x = Laid("x", LAYOUT_CNHW_2H16W16C, {2, 4, 16, 16});
  x->SetFeatureType(kFeatureModelInput);
  auto a = Kind(ELEMENTWISE, "a", x, MakeFeature("a_out"));
  auto b = Kind(ELEMENTWISE, "b", x, MakeFeature("b_out"));
  std::vector<std::shared_ptr<Inst>> insts = {a, b};
  InsertModelIoBatchMoves(insts);
  ASSERT_EQ(Names(insts), (std::vector<std::string>{"move_x_to_NHWC", "a", "b"}));
  EXPECT_EQ(x->GetLayout(), LAYOUT_NHWC_2H16W16C);
  // The new layout is also marked as determined.
  EXPECT_TRUE(x->attributes->stage_flags[kLayoutDetermined]);
  const std::shared_ptr<Tensor> moved = insts[0]->outputs.at(0);
  EXPECT_EQ(insts[0]->inputs.at(0), x);
  EXPECT_EQ(moved->name, "moved_x");
  EXPECT_EQ(moved->GetLayout(), LAYOUT_CNHW_2H16W16C);
  // The copy must not count as a second model input, so it loses both the feature type and the
  // input index, which becomes -1.
  EXPECT_FALSE(moved->IsModelInput());
  EXPECT_EQ(moved->GetInputIndex(), -1);
  EXPECT_EQ(a->inputs[0], moved);
  EXPECT_EQ(b->inputs[0], moved) << "the tensor is converted once";
  // With two readers of the input, the move is attributed to the first one.
  EXPECT_EQ(insts[0]->original_inst, a);
}

// The mirror image of the input case: `y` stays the model output, the writer now writes `moved_y`,
// and the move fills `y` from it. The reader that follows takes `moved_y` too, so it does not
// depend on the converted tensor.
TEST(BatchMovesTest, BatchedModelOutputIsMovedAfterItsWriter) {
  auto y = Laid("y", LAYOUT_CNHW_2H16W16C, {2, 4, 16, 16});
  y->SetFeatureType(kFeatureModelOutput);
  auto a = Kind(ELEMENTWISE, "a", MakeFeature("x"), y);
  auto reader = Kind(ELEMENTWISE, "reader", y, MakeFeature("r_out"));
  std::vector<std::shared_ptr<Inst>> insts = {a, reader};
  InsertModelIoBatchMoves(insts);
  ASSERT_EQ(Names(insts), (std::vector<std::string>{"a", "move_y_to_NHWC", "reader"}));
  const std::shared_ptr<Tensor> moved = a->outputs.at(0);
  EXPECT_EQ(moved->name, "moved_y");
  EXPECT_EQ(insts[1]->inputs.at(0), moved);
  EXPECT_EQ(insts[1]->outputs.at(0), y);
  EXPECT_EQ(reader->inputs[0], moved);
  EXPECT_TRUE(y->IsModelOutput());
}

// With one batch the place of N in the order makes no difference, and NCHW and NHCW already have N
// outermost even with 4 batches. In each case neither the list nor the layout may change.
TEST(BatchMovesTest, SingleBatchAndNOutermostLayoutsStay) {
  struct Case {
    const char* name;
    uint32_t layout;
    uint32_t n;
  };
  const Case kCases[] = {
      {"one batch", LAYOUT_CNHW_2H16W16C, 1}, {"NCHW", LAYOUT_NCHW_NATIVE, 4}, {"NHCW", LAYOUT_NHCW_8W4C, 4}};
  for (const Case& c : kCases) {
    auto x = Laid("x", c.layout, {c.n, 4, 16, 16});
    x->SetFeatureType(kFeatureModelInput);
    std::vector<std::shared_ptr<Inst>> insts = {Kind(ELEMENTWISE, "a", x, MakeFeature("a_out"))};
    InsertModelIoBatchMoves(insts);
    EXPECT_EQ(insts.size(), 1u) << c.name;
    EXPECT_EQ(x->GetLayout(), c.layout) << c.name;
  }
}

// Two batches in a layout whose outermost dimension is H would need a move, but this block shape
// has no NHWC counterpart, so the pass aborts instead of picking another block.
TEST(BatchMovesDeathTest, NoNhwcVariant) {
  auto x = Laid("x", LAYOUT_HCNW_4H4W8C, {2, 4, 16, 16});
  x->SetFeatureType(kFeatureModelInput);
  std::vector<std::shared_ptr<Inst>> insts = {Kind(ELEMENTWISE, "a", x, MakeFeature("a_out"))};
  EXPECT_DEATH(InsertModelIoBatchMoves(insts), "no this order variant");
}

// Source and target share a layout, so the reorder is removed and its reader is linked straight to
// `o`. Without that relinking the reader would read `t`, which nothing writes any more.
TEST(ReorderCleanupTest, SameLayoutReorderVanishes) {
  auto o = Laid("o", LAYOUT_NHCW_8W4C);
  auto t = Laid("t", LAYOUT_NHCW_8W4C);
  auto reorder = MakeReorderInst("r", o, t);
  auto reader = Kind(ELEMENTWISE, "reader", t, MakeFeature("out"));
  std::vector<std::shared_ptr<Inst>> insts = {reorder, reader};
  Q7Q7AConfig march(true);
  SubpassDeleteStupidReorder(insts, march);
  EXPECT_EQ(Names(insts), std::vector<std::string>{"reader"});
  EXPECT_EQ(reader->inputs[0], o);
}

// Here the target is a model output and has to be written even though no instruction reads it. The
// reorder therefore turns into a plain move that keeps its name and both tensors.
TEST(ReorderCleanupTest, DroppedReorderStillWritesItsModelOutput) {
  auto o = Laid("o", LAYOUT_NHCW_8W4C);
  auto t = Laid("t", LAYOUT_NHCW_8W4C);
  t->SetFeatureType(kFeatureModelOutput);
  std::vector<std::shared_ptr<Inst>> insts = {MakeReorderInst("r", o, t)};
  Q7Q7AConfig march(true);
  SubpassDeleteStupidReorder(insts, march);
  ASSERT_EQ(insts.size(), 1u);
  EXPECT_EQ(insts[0]->GetType(), MOVE_TENSOR);
  EXPECT_EQ(insts[0]->name, "r");
  EXPECT_EQ(insts[0]->inputs.at(0), o);
  EXPECT_EQ(insts[0]->outputs.at(0), t);
}

// The two layouts have the same 2H16W16C block and differ only in the order of the blocks.
// V31Config turns such a reorder into a move, while Q7Q7AConfig keeps it as a REORDER; the
// instruction count and the name stay the same in both.
TEST(ReorderCleanupTest, SameBlockBecomesAMoveOnTheSecondGenerationOnly) {
  struct Case {
    const char* name;
    bool second_generation;
  };
  for (const Case& c : {Case{"second generation", true}, Case{"first generation", false}}) {
    auto o = Laid("o", LAYOUT_NHWC_2H16W16C);
    auto t = Laid("t", LAYOUT_CNHW_2H16W16C);
    auto reader = Kind(ELEMENTWISE, "reader", t, MakeFeature("out"));
    std::vector<std::shared_ptr<Inst>> insts = {MakeReorderInst("r", o, t), reader};
    // The two configurations are different classes, so the choice is held through a pointer to
    // their base.
    std::unique_ptr<MarchConfig> march;
    if (c.second_generation) {
      march = std::make_unique<V31Config>(kMarchV31);
    } else {
      march = std::make_unique<Q7Q7AConfig>(true);
    }
    SubpassDeleteStupidReorder(insts, *march);
    ASSERT_EQ(insts.size(), 2u) << c.name;
    EXPECT_EQ(insts[0]->GetType(), c.second_generation ? MOVE_TENSOR : REORDER) << c.name;
    EXPECT_EQ(insts[0]->name, "r") << c.name;
  }
}

// `back` has the layout that `a` had before the detour through `b`, so "again" is dropped and the
// reader takes `a`. The first reorder stays in the list, although the reader no longer depends on
// it.
TEST(ReorderCleanupTest, ThereAndBackCollapses) {
  auto a = Laid("a", LAYOUT_NHCW_8W4C);
  auto b = Laid("b", LAYOUT_NCHW_NATIVE);
  auto back = Laid("back", LAYOUT_NHCW_8W4C);
  auto there = MakeReorderInst("there", a, b);
  auto again = MakeReorderInst("again", b, back);
  auto reader = Kind(ELEMENTWISE, "reader", back, MakeFeature("out"));
  std::vector<std::shared_ptr<Inst>> insts = {there, again, reader};
  Q7Q7AConfig march(true);
  SubpassDeleteStupidReorder(insts, march);
  EXPECT_EQ(Names(insts), (std::vector<std::string>{"there", "reader"}));
  EXPECT_EQ(reader->inputs[0], a);
  // The search starts at `b` and follows "there" back to its source: `a` has the wanted layout and
  // is returned. No tensor on that path is in LAYOUT_NHWC_NATIVE, so the second search gives null.
  EXPECT_EQ(FindTensorInLayoutThroughReorders({there}, *b, LAYOUT_NHCW_8W4C), a);
  EXPECT_EQ(FindTensorInLayoutThroughReorders({there}, *b, LAYOUT_NHWC_NATIVE), nullptr);
}

// Dropping "again" leaves `y` without a writer, so `a` takes over its role: the model output type,
// the name and output index 2. The producer then writes the model output directly, with no move
// left behind, unlike the single reorder into an output above.
TEST(ReorderCleanupTest, CollapsedModelOutputIsTakenOverByTheEarlierTensor) {
  auto a = Laid("a", LAYOUT_NHCW_8W4C);
  auto b = Laid("b", LAYOUT_NCHW_NATIVE);
  auto y = Laid("y", LAYOUT_NHCW_8W4C);
  y->SetFeatureType(kFeatureModelOutput);
  // An index other than 0 shows that the value is really carried over to `a`.
  y->SetOutputIndex(2);
  auto producer = Kind(ELEMENTWISE, "producer", MakeFeature("x"), a);
  std::vector<std::shared_ptr<Inst>> insts = {producer, MakeReorderInst("there", a, b), MakeReorderInst("again", b, y)};
  Q7Q7AConfig march(true);
  SubpassDeleteStupidReorder(insts, march);
  EXPECT_EQ(Names(insts), (std::vector<std::string>{"producer", "there"}));
  EXPECT_TRUE(a->IsModelOutput());
  EXPECT_EQ(a->name, "y");
  EXPECT_EQ(a->GetOutputIndex(), 2);
}

}  // namespace
}  // namespace qxdk
