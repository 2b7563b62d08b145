// Moves for in-place inputs read later.
#include <gtest/gtest.h>

#include "inst/movement_insts.h"
#include "inst/shape_insts.h"
#include "pass/passes.h"
#include "testsupport/pass/pass_test_support.h"

namespace qxdk::testing {
namespace {

using Tensors = std::vector<std::shared_ptr<Tensor>>;

// An Inst that overwrites its input `in_place` with its output.
class InPlaceInst : public TestInst {
 public:
  // The base gets the type ELEMENTWISE, so what sets this Inst apart from a plain test Inst is the
  // index it reports. The name and both tensor lists are taken by value and moved on to the base.
  InPlaceInst(std::string name, Tensors in, Tensors out, int32_t in_place)
      : TestInst(ELEMENTWISE, std::move(name), std::move(in), std::move(out)), in_place_(in_place) {}
  // Cloning as InPlaceInst keeps the in-place override working on the clone. The first test relies
  // on this, since it puts a clone, not the original, into the list.
  std::shared_ptr<Inst> Clone() const override { return CloneAs<InPlaceInst>(); }
  // The answer is the same for each march. An index of 0 or more names the input that is
  // overwritten; -1 says that no input is.
  int32_t GetMustInPlaceInputIndex(const MarchConfig&) const override { return in_place_; }

 private:
  int32_t in_place_;
};

// With the default index 0 the first input is the overwritten one, so the order of `in` matters:
// {part, lone} overwrites part and merely reads lone.
std::shared_ptr<InPlaceInst> MakeInPlace(const std::string& name, Tensors in, Tensors out, int32_t in_place = 0) {
  return std::make_shared<InPlaceInst>(name, std::move(in), std::move(out), in_place);
}

// Drives the pass through the pass manager in kPassRunTwice mode instead of calling Run directly.
// The tests call it on a list the pass has already rewritten, where it should find nothing left to
// do.
void RunToFixedPoint(PassFixture& f, std::shared_ptr<pass::Pass> p) {
  pass::PassList passes{std::move(p)};
  f.pm->RunPasses(pass::kPassRunTwice, passes, nullptr, nullptr);
}

const Roi kUnset = Inst::UnsetRoi();

// The list holds one in-place Inst that overwrites t and two Insts that read t after it. One copy,
// made before the overwrite, must serve both readers.
TEST(PassAddMoveForInplaceTensorTest, CopiesTheInputForEveryLaterReader) {
  auto x = MakeFeature("x", {1, 6, 4, 16});
  auto t = MakeFeature("t", {1, 6, 4, 16});
  // Set on t but not expected on the copy. This is how the checks below tell fresh attributes from
  // attributes that are shared with t or cloned from it.
  t->SetReducedAlignment(LAYOUT_NHWC_NATIVE);
  auto producer = MakeTestInst(CONV, "producer", {x}, {t});
  // This Inst never enters the list. It exists so that its clone has an origin, which the move's
  // original_inst is compared with later.
  auto origin = MakeInPlace("origin", {t, x}, {MakeFeature("unused")});
  auto in_place = std::static_pointer_cast<InPlaceInst>(origin->Clone());
  // The clone needs a real output of its own in place of the one it took from its origin.
  in_place->outputs = {MakeFeature("y", {1, 6, 4, 16})};
  auto reader = MakeTestInst(POOLING, "reader", {t}, {MakeFeature("r")});
  // t is read at positions 0 and 2 with x between them, so replacing just the first match, or
  // replacing by position, would show up.
  auto twice = MakeTestInst(ELEMENTWISE, "twice", {t, x, t}, {MakeFeature("s")});
  PassFixture f(kMarchV31, {producer, in_place, reader, twice});

  pass::PassAddMoveForInplaceTensor().Run(*f.pm);

  EXPECT_EQ(f.pm->num_changes_, 1u);
  // The clone keeps the name "origin", so that entry is `in_place`. The move has to sit after the
  // producer, when t holds its data, and before the in-place Inst, which destroys it.
  EXPECT_EQ(InstNames(f.pm->insts_), (std::vector<std::string>{"producer", "copy_t", "origin", "reader", "twice"}));
  auto* move = dynamic_cast<MoveTensorInst*>(f.pm->insts_[1].get());
  ASSERT_NE(move, nullptr);
  ASSERT_EQ(move->inputs, Tensors{t});
  ASSERT_EQ(move->GetOutputNumber(), 1u);
  const std::shared_ptr<Tensor> copy = move->outputs[0];
  EXPECT_EQ(copy->name, "t_copy");
  EXPECT_TRUE(copy->IsRoot());
  // Separate attributes matter because a later change to one tensor's layout or DDR links must not
  // reach the other.
  EXPECT_NE(copy->attributes, t->attributes);
  EXPECT_NE(copy->id, t->id);
  EXPECT_EQ(copy->GetRealDim(), T4<uint32_t>(1, 6, 4, 16));
  EXPECT_FALSE(copy->attributes->reduced_alignment_set);
  EXPECT_TRUE(t->attributes->reduced_alignment_set);
  EXPECT_EQ(move->original_inst, origin) << "the in-place Inst's own origin";
  // The region starts at 0 and has the full size 1x6x4x16, so the move is recorded as writing the
  // whole copy.
  EXPECT_EQ(move->written_roi, Roi(T4<int32_t>(0, 0, 0, 0), T4<uint32_t>(1, 6, 4, 16)));
  // The in-place Inst keeps the original; the later readers read the copy at every position.
  EXPECT_EQ(in_place->inputs, (Tensors{t, x}));
  EXPECT_EQ(reader->inputs, Tensors{copy});
  EXPECT_EQ(twice->inputs, (Tensors{copy, x, copy}));

  // The counter adds up over runs, so it is cleared to let the second run be judged alone. By now
  // the later readers use the copy and t has no reader after the in-place Inst, so the list stays
  // at 5 Insts.
  f.pm->num_changes_ = 0;
  pass::PassAddMoveForInplaceTensor().Run(*f.pm);
  EXPECT_EQ(f.pm->num_changes_, 0u);
  EXPECT_EQ(f.pm->insts_.size(), 5u);
  RunToFixedPoint(f, std::make_shared<pass::PassAddMoveForInplaceTensor>());
}

TEST(PassAddMoveForInplaceTensorTest, ModelInputCopyIsAnOrdinaryFeatureLinkedToItsInst) {
  // t is also read after the slice, but it is the slice's input 0, which is not the overwritten
  // one. It is there to show that a later reader alone does not cause a copy.
  auto t = MakeFeature("in", {1, 2, 2, 16});
  t->SetFeatureType(kFeatureModelInput);
  t->SetInputIndex(0);
  // A slice fill with a fill source overwrites that source (its input 1).
  auto source = MakeFeature("fill", {1, 2, 2, 16});
  auto fill = MakeTestInst(CONV, "fill_source", {MakeFeature("z")}, {source});
  auto slice = MakeSliceFillInst("slice", {t, source}, {MakeFeature("sliced", {1, 2, 2, 16})}, {0, 0, 0, 0},
                                 {1, 2, 2, 16}, {1, 1, 1, 1}, {0, 0, 0, 0}, {1, 2, 2, 16}, {1, 1, 1, 1});
  // The inputs are in the opposite order to the slice's, so position 0 must become the copy while
  // position 1 stays t.
  auto later = MakeTestInst(POOLING, "later", {source, t}, {MakeFeature("p")});
  PassFixture f(kMarchQ7A, {fill, slice, later});

  pass::PassAddMoveForInplaceTensor().Run(*f.pm);

  EXPECT_EQ(f.pm->num_changes_, 1u);
  EXPECT_EQ(InstNames(f.pm->insts_), (std::vector<std::string>{"fill_source", "copy_fill", "slice", "later"}));
  // The slice was built directly and not cloned, so it has no origin and is itself recorded as the
  // move's origin.
  EXPECT_EQ(f.pm->insts_[1]->original_inst, slice);
  EXPECT_EQ(later->inputs[0]->name, "fill_copy");
  EXPECT_EQ(later->inputs[1], t) << "only the in-place input is copied";

  // A model input copied keeps none of its role.
  auto model_in = MakeFeature("m", {1, 2, 2, 16});
  model_in->SetFeatureType(kFeatureModelInput);
  // Index 1 differs from the -1 expected on the copy, so a role carried over from the model input
  // would be noticed.
  model_in->SetInputIndex(1);
  auto x = MakeInPlace("x", {model_in}, {MakeFeature("xo")});
  auto r = MakeTestInst(POOLING, "r", {model_in}, {MakeFeature("ro")});
  PassFixture g(kMarchV31, {x, r});
  pass::PassAddMoveForInplaceTensor().Run(*g.pm);
  // Nothing in this list produces the model input, so the move becomes the first Inst: move, x, r.
  ASSERT_EQ(g.pm->insts_.size(), 3u);
  const Tensor* copy = g.pm->insts_[0]->OutputAt(0);
  EXPECT_EQ(copy->GetFeatureType(), kFeatureNormal);
  EXPECT_EQ(copy->GetInputIndex(), -1);
  EXPECT_TRUE(model_in->IsModelInput());
  EXPECT_EQ(g.pm->insts_[0]->original_inst, x) << "an Inst without origin is the origin";
}

// Each Inst here rules out one false trigger: a reader before the overwrite, a second read by the
// in-place Inst itself, a later Inst that reads another tensor, and an Inst that reports no
// in-place input.
TEST(PassAddMoveForInplaceTensorTest, NoMoveWithoutALaterReader) {
  auto x = MakeFeature("x");
  auto t = MakeFeature("t");
  auto producer = MakeTestInst(CONV, "producer", {x}, {t});
  auto earlier = MakeTestInst(POOLING, "earlier", {t}, {MakeFeature("e")});
  // t is both the overwritten input 0 and the plain input 1. A read by the same Inst does not
  // count as a later one, so both positions must keep t.
  auto in_place = MakeInPlace("in_place", {t, t}, {MakeFeature("y")});
  auto unrelated = MakeTestInst(POOLING, "unrelated", {x}, {MakeFeature("u")});
  // Index -1 means nothing is overwritten, so x needs no copy although after_none reads it later.
  auto none = MakeInPlace("none", {x}, {MakeFeature("n")}, -1);
  auto after_none = MakeTestInst(POOLING, "after_none", {x}, {MakeFeature("a")});
  PassFixture f(kMarchV31, {producer, earlier, in_place, unrelated, none, after_none});
  pass::PassAddMoveForInplaceTensor().Run(*f.pm);
  EXPECT_EQ(f.pm->num_changes_, 0u);
  EXPECT_EQ(f.pm->insts_.size(), 6u);
  EXPECT_EQ(in_place->inputs, (Tensors{t, t}));
}

TEST(PassAddMoveForInplaceTensorTest, TwoInPlaceInstsInARow) {
  struct Case {
    const char* name;
    bool read_after_second;
    std::vector<std::string> want;
  };
  // In the first case, copying t for `first` redirects `second` and `reader` to t_copy. Now
  // `second` overwrites t_copy while `reader` still needs it, so a second move is added. Without
  // the reader nothing follows `second`, and one move is enough.
  const Case kCases[] = {
      {"read after both", true, {"p", "copy_t", "first", "copy_t_copy", "second", "reader"}},
      {"read by the second only", false, {"p", "copy_t", "first", "second"}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto t = MakeFeature("t");
    auto p = MakeTestInst(CONV, "p", {MakeFeature("x")}, {t});
    auto first = MakeInPlace("first", {t}, {MakeFeature("a")});
    auto second = MakeInPlace("second", {t}, {MakeFeature("b")});
    std::vector<std::shared_ptr<Inst>> insts = {p, first, second};
    // Built in both cases but listed in one. In the other case it still holds t as an input, which
    // must not count, because the pass goes by the Insts in the list.
    auto reader = MakeTestInst(POOLING, "reader", {t}, {MakeFeature("r")});
    if (c.read_after_second) insts.push_back(reader);
    PassFixture f(kMarchV31, insts);

    pass::PassAddMoveForInplaceTensor().Run(*f.pm);

    EXPECT_EQ(InstNames(f.pm->insts_), c.want);
    // Each change adds one Inst: 6 - 4 = 2 moves with the reader and 4 - 3 = 1 without it.
    EXPECT_EQ(f.pm->num_changes_, c.want.size() - insts.size());
    const std::shared_ptr<Tensor> copy = f.pm->insts_[1]->outputs[0];
    EXPECT_EQ(first->inputs, Tensors{t});
    EXPECT_EQ(second->inputs, Tensors{copy}) << "the second reads the first copy";
    if (c.read_after_second) {
      EXPECT_EQ(f.pm->insts_[3]->inputs, Tensors{copy});
      EXPECT_EQ(reader->inputs[0]->name, "t_copy_copy");
      EXPECT_EQ(reader->inputs[0], f.pm->insts_[3]->outputs[0]);
    }
    RunToFixedPoint(f, std::make_shared<pass::PassAddMoveForInplaceTensor>());
  }
}

TEST(PassAddMoveForInplaceTensorTest, TheCopyTakesOverTheDdrLinks) {
  auto t = MakeFeature("t");
  auto s1 = MakeFeature("s1");
  auto s2 = MakeFeature("s2");
  // Both tensors use t's DDR. Once t is overwritten its memory no longer holds the shared content,
  // so the links have to follow the copy.
  ASSERT_TRUE(s1->ShareDdrWith(*t));
  ASSERT_TRUE(s2->ShareDdrWith(*t));
  auto p = MakeTestInst(CONV, "p", {MakeFeature("x")}, {t});
  auto q = MakeTestInst(CONV, "q", {t}, {s1});
  auto in_place = MakeInPlace("in_place", {t}, {MakeFeature("y")});
  auto reader = MakeTestInst(POOLING, "reader", {t, s1}, {s2});
  PassFixture f(kMarchV31, {p, q, in_place, reader});

  pass::PassAddMoveForInplaceTensor().Run(*f.pm);

  ASSERT_EQ(f.pm->num_changes_, 1u);
  // The list is now p, q, copy_t, in_place, reader, which puts the move at index 2.
  const std::shared_ptr<Tensor> copy = f.pm->insts_[2]->outputs[0];
  EXPECT_EQ(copy->name, "t_copy");
  EXPECT_FALSE(t->HasDdrSharers());
  ASSERT_EQ(copy->attributes->ddr_sharers.size(), 2u);
  // The sharers must arrive in their old order, s1 before s2, and not just as the same set.
  EXPECT_EQ(*copy->attributes->ddr_sharers.begin(), s1);
  EXPECT_EQ(*(copy->attributes->ddr_sharers.begin() + 1), s2);
  EXPECT_EQ(s1->attributes->ddr_share_target.lock(), copy);
  EXPECT_EQ(s2->attributes->ddr_share_target.lock(), copy);
  EXPECT_FALSE(copy->SharesDdr());

  // A copy of a tensor that uses another's DDR uses it too, when that tensor is in the list.
  auto whole = MakeFeature("whole");
  auto part = MakeFeature("part");
  auto outside = MakeFeature("outside");
  auto lone = MakeFeature("lone");
  ASSERT_TRUE(part->ShareDdrWith(*whole));
  // `outside` is an input or output of no Inst below, unlike `whole`, which both convolutions
  // read. That difference decides whether a copy inherits the link.
  ASSERT_TRUE(lone->ShareDdrWith(*outside));
  auto g_p = MakeTestInst(CONV, "p", {whole}, {part});
  auto g_l = MakeTestInst(CONV, "l", {whole}, {lone});
  // Overwrites part and only reads lone, so lone's copy is not due until the next Inst, which
  // overwrites lone. This gives copy_part before x and copy_lone before y.
  auto g_x = MakeInPlace("x", {part, lone}, {MakeFeature("y")});
  auto g_y = MakeInPlace("y", {lone}, {MakeFeature("z")});
  auto g_r = MakeTestInst(POOLING, "r", {part, lone}, {MakeFeature("w")});
  PassFixture g(kMarchV31, {g_p, g_l, g_x, g_y, g_r});
  pass::PassAddMoveForInplaceTensor().Run(*g.pm);
  EXPECT_EQ(InstNames(g.pm->insts_), (std::vector<std::string>{"p", "l", "copy_part", "x", "copy_lone", "y", "r"}));
  const std::shared_ptr<Tensor> part_copy = g.pm->insts_[2]->outputs[0];
  const std::shared_ptr<Tensor> lone_copy = g.pm->insts_[4]->outputs[0];
  EXPECT_EQ(part_copy->attributes->ddr_share_target.lock(), whole);
  EXPECT_TRUE(whole->attributes->ddr_sharers.contains(part_copy.get()));
  EXPECT_EQ(part->attributes->ddr_share_target.lock(), whole) << "the original keeps its link";
  EXPECT_FALSE(lone_copy->SharesDdr()) << "the target is in no Inst of the list";
}

TEST(PassAddMoveForInplaceTensorTest, FailuresLeaveTheGraphAlone) {
  auto t = MakeFeature("t");
  auto stray = MakeFeature("stray");
  // The sharer is in no Inst of the list, yet its link would have to move to the copy. The pass
  // stops with an internal error in this case.
  ASSERT_TRUE(stray->ShareDdrWith(*t));
  auto p = MakeTestInst(CONV, "p", {MakeFeature("x")}, {t});
  auto in_place = MakeInPlace("in_place", {t}, {MakeFeature("y")});
  auto reader = MakeTestInst(POOLING, "reader", {t}, {MakeFeature("r")});
  PassFixture f(kMarchV31, {p, in_place, reader});
  EXPECT_DEATH(pass::PassAddMoveForInplaceTensor().Run(*f.pm), "internal error: \nPlease contact QXDK team");

  // No real dimensions are set on this tensor. The later reader r forces a copy, and the pass dies
  // on the missing dimensions when it makes one.
  auto bare = Tensor::CreateDefaultFeature("bare");
  auto x = MakeInPlace("x", {bare}, {MakeFeature("y")});
  auto r = MakeTestInst(POOLING, "r", {bare}, {MakeFeature("z")});
  PassFixture g(kMarchV31, {x, r});
  EXPECT_DEATH(pass::PassAddMoveForInplaceTensor().Run(*g.pm), "should SetRealDimVectorAndMapper first");
}

}  // namespace
}  // namespace qxdk::testing
