// Split lowering, the scale-quantisation broadcast and the order of tensors by group.
#include <gtest/gtest.h>

#include "inst/conv_insts.h"
#include "inst/shape_insts.h"
#include "inst/view_insts.h"
#include "pass/graph/group_root.h"
#include "pass/passes.h"
#include "testsupport/pass/pass_test_support.h"

namespace qxdk::testing {
namespace {

using pass::PassList;

// Runs graph passes over small hand-built instruction lists and checks what each leaves behind:
// the new list, the change count and the links back to the source instruction. Splits with several
// outputs are first cut into single-output ones, the form the slice-fill lowering demands. The
// other two groups cover requantisation lists, widened in place inside a record that convolutions
// may share, and the ordering of tensors through a parent table. Where a pass is rerun, the change
// count is reset first or the runner's repeated sweep is used, since a settled graph must give no
// further changes.
std::shared_ptr<ConcatSplitInst> MakeSplit(const std::string& name, int32_t axis, std::shared_ptr<Tensor> in,
                                           std::vector<std::shared_ptr<Tensor>> outs) {
  std::vector<int32_t> sizes;
  // Taking the sizes from the outputs keeps the two lists in step: heights 4, 6 and 2 along axis 1
  // give {4, 6, 2}. This has to happen before the outputs are moved into the instruction below.
  for (const auto& out : outs) sizes.push_back(static_cast<int32_t>(out->GetRealDim().dim(axis)));
  return MakeConcatSplitInst(name, axis, {std::move(in)}, std::move(outs), std::move(sizes));
}

// The pass once more under the runner's fixed-point sweep: it must settle.
void RunToFixedPoint(PassFixture& f, std::shared_ptr<pass::Pass> p) {
  // Nothing is asserted here; judging whether the pass settles is left to the runner. Callers come
  // here after their own checks, with a graph the pass has already changed.
  PassList passes{std::move(p)};
  f.pm->RunPasses(pass::kPassRunTwice, passes, nullptr, nullptr);
}

TEST(PassFormatSplitTest, CutsAMultiOutputSplitIntoOnePerOutputInPlace) {
  auto in = MakeFeature("in", {1, 12, 8, 16});
  std::vector<std::shared_ptr<Tensor>> outs = {MakeFeature("o0", {1, 4, 8, 16}), MakeFeature("o1", {1, 6, 8, 16}),
                                               MakeFeature("o2", {1, 2, 8, 16})};
  auto before = MakeTestInst(ELEMENTWISE, "before", {MakeFeature("x")}, {in});
  auto split = MakeSplit("split", 1, in, outs);
  auto one = MakeSplit("one", 1, in, {MakeFeature("single", {1, 3, 8, 16})});
  // A running sum would give 0 for a lone output, so 7 shows at once if the pass overwrites it.
  one->fixed_offset = 7;
  auto concat = MakeConcatSplitInst("cat", 1, {outs[0], outs[1]}, {MakeFeature("cat_out", {1, 10, 8, 16})}, {10});
  PassFixture f(kMarchV31, std::vector<std::shared_ptr<Inst>>{before, split, one, concat});

  pass::PassFormatSplit().Run(*f.pm);

  // One change for each new part, not one for each split: the list grows from 4 to 6 because one
  // instruction gives way to three.
  EXPECT_EQ(f.pm->num_changes_, 3u);
  ASSERT_EQ(f.pm->insts_.size(), 6u);
  EXPECT_EQ(f.pm->insts_[0], before);
  // Each part begins where the previous outputs end along the axis: 0, then 0 + 4, then 4 + 6 =
  // 10. The last part's 2 rows reach the input's height of 12.
  const int32_t kBegins[] = {0, 4, 10};
  for (uint32_t i = 0; i < 3; ++i) {
    auto* part = dynamic_cast<ConcatSplitInst*>(f.pm->insts_[1 + i].get());
    ASSERT_NE(part, nullptr) << i;
    EXPECT_NE(part, split.get());
    EXPECT_EQ(part->fixed_offset, kBegins[i]) << i;
    ASSERT_EQ(part->GetOutputNumber(), 1u);
    EXPECT_EQ(part->OutputAt(0), outs[i].get()) << i;
    EXPECT_EQ(part->InputAt(0), in.get());
    EXPECT_EQ(part->direction, 1);
    // The replaced split stays reachable through its parts, so later stages can trace them to
    // their source.
    EXPECT_EQ(part->original_inst, split);
  }
  // A single-output split keeps whatever begin it has; a concat keeps its place.
  EXPECT_EQ(f.pm->insts_[4], one);
  EXPECT_EQ(one->fixed_offset, 7);
  EXPECT_EQ(f.pm->insts_[5], concat);

  f.pm->num_changes_ = 0;
  pass::PassFormatSplit().Run(*f.pm);
  EXPECT_EQ(f.pm->num_changes_, 0u);
  RunToFixedPoint(f, std::make_shared<pass::PassFormatSplit>());
}

TEST(PassFormatSplitTest, RefusesABadDirection) {
  auto in = MakeFeature("in", {1, 12, 8, 16});
  auto split = MakeSplit("split", 1, in, {MakeFeature("a", {1, 6, 8, 16}), MakeFeature("b", {1, 6, 8, 16})});
  // Set after construction because the helper itself reads the outputs' extent along the axis.
  // Four is the first value past the axes 0 to 3, and two outputs make sure the pass has something
  // to cut.
  split->direction = 4;
  PassFixture f(kMarchV31, {split});
  EXPECT_DEATH(pass::PassFormatSplit().Run(*f.pm), "invalid index for direction 4");
}

// One row of the work-mode table: march, cut axis and layout go in, the expected mode comes out.
// Both first-generation rows expect 3 whatever the layout; on the second generation only the
// channel cut with a W block expects 5, the others 6.
struct SliceCase {
  const char* name;
  uint32_t march;
  int32_t axis;
  uint32_t layout;
  int32_t want_mode;
};

TEST(PassTransformSplitInstTest, MakesASliceFillOfTheOutputsPart) {
  const SliceCase kCases[] = {
      {"H on doraq", kMarchV31, 1, LAYOUT_NHWC_NATIVE, 6},   {"N on doraq-e", kMarchV3E, 0, LAYOUT_NHWC_NATIVE, 6},
      {"W on doraq", kMarchV31, 2, LAYOUT_NHWC_NATIVE, 6},   {"C with a W block", kMarchV31, 3, LAYOUT_NCHW_8W, 5},
      {"C with a C block", kMarchV3E, 3, LAYOUT_NHCW_8C, 6}, {"H on velna", kMarchQ7, 1, LAYOUT_NHWC_NATIVE, 3},
      {"C on velna2", kMarchQ7A, 3, LAYOUT_NCHW_8W, 3},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    // The batch is 8 only when it is the axis being cut, so that halving it leaves 4 rather than
    // 0.
    T4<uint32_t> in_dim(c.axis == 0 ? 8 : 1, 16, 8, 32);
    T4<uint32_t> out_dim = in_dim;
    out_dim.dim(c.axis) = in_dim.dim(c.axis) / 2;
    auto in = MakeFeature("in", in_dim);
    auto out = MakeFeature("out", out_dim);
    in->attributes->layout = c.layout;
    out->attributes->layout = c.layout;
    auto split = MakeSplit("split", c.axis, in, {out});
    // Together with the halved extent this stays inside the input on each axis tried: for W, 4 + 4
    // = 8 just reaches the end, while for H, 4 + 8 = 12 stops short of 16.
    split->fixed_offset = 4;
    // The split is itself a clone: the slice fill must point at the first Inst.
    auto clone = split->Clone();
    PassFixture f(c.march, {clone});

    pass::PassTransformSplitInst().Run(*f.pm);

    EXPECT_EQ(f.pm->num_changes_, 1u);
    ASSERT_EQ(f.pm->insts_.size(), 1u);
    auto* slice = dynamic_cast<SliceFillInst*>(f.pm->insts_[0].get());
    ASSERT_NE(slice, nullptr);
    EXPECT_EQ(slice->name, "slice_in_split");
    T4<int32_t> want_begin(0, 0, 0, 0);
    want_begin.dim(c.axis) = 4;
    EXPECT_EQ(slice->begin_, want_begin);
    // The end is the input's full extent, not begin plus output size. For the H cut it stays 16
    // although the slice needs rows 4 to 11 only; the output range carries the real size.
    EXPECT_EQ(slice->end_, T4<int32_t>(static_cast<int32_t>(in_dim.n), 16, 8, 32));
    EXPECT_EQ(slice->step_, T4<int32_t>(1, 1, 1, 1));
    EXPECT_EQ(slice->output_begin_, T4<int32_t>(0, 0, 0, 0));
    EXPECT_EQ(slice->output_end_, T4<int32_t>(static_cast<int32_t>(out_dim.n), static_cast<int32_t>(out_dim.h),
                                              static_cast<int32_t>(out_dim.w), static_cast<int32_t>(out_dim.c)));
    EXPECT_EQ(slice->output_step_, T4<int32_t>(1, 1, 1, 1));
    EXPECT_EQ(slice->work_mode_, c.want_mode);
    // The link skips the clone that was in the list and goes to the instruction it was cloned
    // from, so chains of copies don't build up.
    EXPECT_EQ(slice->original_inst, split);
    EXPECT_EQ(slice->InputAt(0), in.get());
    EXPECT_EQ(slice->OutputAt(0), out.get());
    RunToFixedPoint(f, std::make_shared<pass::PassTransformSplitInst>());
  }
}

TEST(PassTransformSplitInstTest, LeavesViewsAndConcatsAndRefusesManyOutputs) {
  auto in = MakeFeature("in", {1, 16, 8, 32});
  auto view = MakeSplit("view", 1, in, {MakeFeature("v", {1, 8, 8, 32})});
  // Only the view mode sets this split apart from one the pass would turn into a slice fill.
  view->view_mode = 1;
  auto concat = MakeConcatSplitInst("cat", 1, {in, in}, {MakeFeature("cat_out", {1, 32, 8, 32})}, {32});
  PassFixture f(kMarchV31, std::vector<std::shared_ptr<Inst>>{view, concat});
  pass::PassTransformSplitInst().Run(*f.pm);
  EXPECT_EQ(f.pm->num_changes_, 0u);
  EXPECT_EQ(f.pm->insts_[0], view);
  EXPECT_EQ(f.pm->insts_[1], concat);

  // Two outputs stop this pass, so a split like this has to go through PassFormatSplit first.
  auto split = MakeSplit("split", 1, in, {MakeFeature("a", {1, 8, 8, 32}), MakeFeature("b", {1, 8, 8, 32})});
  PassFixture g(kMarchV31, {split});
  EXPECT_DEATH(pass::PassTransformSplitInst().Run(*g.pm),
               "Here, split input number should be 1 and output number should be 1\\.");

  auto out = MakeFeature("o", {1, 8, 8, 32});
  // Only the output gets the new layout; the input keeps the one it was created with, so the two
  // disagree.
  out->attributes->layout = LAYOUT_NCHW_8W;
  PassFixture h(kMarchV31, {MakeSplit("split", 1, in, {out})});
  EXPECT_DEATH(pass::PassTransformSplitInst().Run(*h.pm), "split input&output should have same layout except order");
}

// A scale-quantised convolution whose output has `channels` channels and dim vector `vector`.
std::shared_ptr<ConvInst> MakeSquantiConv(const std::string& name, std::vector<uint32_t> vector) {
  auto in = MakeFeature(name + "_in", {1, 8, 8, 16});
  auto weight = Tensor::CreateWeight(name + "_w", ELEMENT_TYPE_INT8);
  weight->SetDefaultDimVectorMapper(false);
  weight->SetRealDimVector({64, 1, 1, 16});
  auto out = Tensor::CreateFeature(name + "_out", ELEMENT_TYPE_INT8);
  std::vector<int32_t> mapper = {0, 1, 2, 3};
  while (mapper.size() < vector.size()) mapper.push_back(3);
  // The mapper needs one entry per vector entry, so it is built from the vector's length before
  // that vector is moved away.
  out->SetDimVectorMapper(std::move(mapper));
  out->SetRealDimVector(std::move(vector));
  auto conv = MakeConvInst(name, in, weight, nullptr, nullptr, out, {1, 1}, {1, 1}, {1, 1}, 1);
  conv->sq_param = std::make_shared<kernel::SQuantiParam>();
  return conv;
}

TEST(PassBroadcastSquantiParamTest, WidensEachVectorToTheChannels) {
  auto conv = MakeSquantiConv("conv", {1, 8, 8, 16, 4});
  // The expected lengths below all rest on this 64.
  ASSERT_EQ(conv->OutputAt()->GetRealDim().c, 64u);
  kernel::SQuantiParam& p = *conv->sq_param;
  // Three lengths are tried: a single entry is repeated 64 times, four entries (the inner block)
  // are tiled 16 times, and a list of 64 is already complete.
  p.accu_right_shift = {3};
  p.output_scale = {1, 2, 3, 4};
  p.output_right_shift = {5, 5, 5, 5};
  std::vector<int32_t> per_channel(64, 9);
  // One odd value makes the list uneven, so a pass that rebuilt it from its first entry would be
  // noticed.
  per_channel[1] = 10;
  p.input_scale = per_channel;
  PassFixture f(kMarchV31, {conv});

  pass::PassBroadcastSquantiParam().Run(*f.pm);

  // Only the three short lists count as changes; the complete list and the empty ones are left
  // alone.
  EXPECT_EQ(f.pm->num_changes_, 3u);
  EXPECT_EQ(p.accu_right_shift, std::vector<int8_t>(64, 3));
  ASSERT_EQ(p.output_scale.size(), 64u);
  // Tiling repeats the block in order instead of stretching each entry: channel 5 gets 5 % 4 + 1 =
  // 2.
  for (uint32_t i = 0; i < 64; ++i) EXPECT_EQ(p.output_scale[i], static_cast<int32_t>(i % 4 + 1)) << i;
  EXPECT_EQ(p.output_right_shift, std::vector<int8_t>(64, 5));
  EXPECT_EQ(p.input_scale, per_channel);
  EXPECT_TRUE(p.sumin_scale.empty());

  // A second Inst sharing the record finds it widened.
  auto other = MakeSquantiConv("other", {1, 8, 8, 16, 4});
  // Widening writes into the shared record itself, so a second visit sees lists of 64 and must not
  // widen them again.
  other->sq_param = conv->sq_param;
  f.pm->insts_.push_back(other);
  f.pm->num_changes_ = 0;
  pass::PassBroadcastSquantiParam().Run(*f.pm);
  EXPECT_EQ(f.pm->num_changes_, 0u);
  RunToFixedPoint(f, std::make_shared<pass::PassBroadcastSquantiParam>());
}

TEST(PassBroadcastSquantiParamTest, RefusesALengthThatFitsNoRule) {
  struct Case {
    const char* name;
    std::vector<uint32_t> vector;
  };
  // Three entries match neither 1 nor 64 in both rows, nor the inner block of 4 in the first. The
  // second row covers an inner size that equals the channel count.
  const Case kCases[] = {{"inner 4", {1, 8, 8, 16, 4}}, {"inner is the channels", {1, 8, 8, 64}}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto conv = MakeSquantiConv("conv", c.vector);
    conv->sq_param->sumin_left_shift = {1, 2, 3};
    PassFixture f(kMarchQ7A, {conv});
    // This is a reported exit with status 1, not an abort, and the message names both the layer
    // and the offending list.
    EXPECT_EXIT(pass::PassBroadcastSquantiParam().Run(*f.pm), ::testing::ExitedWithCode(1),
                "unsupported model: layer \"conv\": sumin_left_shift holds 3 entries where the output has [0-9]+ "
                "channels: a requantisation list holds one entry, or one per output channel");
  }
}

TEST(SortTensorsByGroupRootTest, OrdersByTheRepresentatives) {
  auto in1 = MakeFeature("in1");
  in1->SetFeatureType(kFeatureModelInput);
  // The indices run against the order of creation, so the expected order can only come from the
  // index.
  in1->attributes->input_index = 1;
  auto in0 = MakeFeature("in0");
  in0->SetFeatureType(kFeatureModelInput);
  in0->attributes->input_index = 0;
  auto early = MakeFeature("early");
  auto late = MakeFeature("late");
  auto a = MakeFeature("a");
  auto b = MakeFeature("b");
  auto c = MakeFeature("c");
  auto d = MakeFeature("d");
  pass::TensorParentTable parents;
  // A representative is its own parent, which is where the walk along the links ends.
  for (Tensor* root : {in1.get(), in0.get(), early.get(), late.get()}) parents[root] = root;
  parents[a.get()] = late.get();
  parents[b.get()] = in1.get();
  parents[c.get()] = a.get();  // two links to its representative
  parents[d.get()] = early.get();

  std::vector<Tensor*> tensors = {c.get(), a.get(), d.get(), b.get(), in0.get()};
  pass::SortTensorsByGroupRoot(tensors, parents);
  // Model inputs lead by input index: in0, then b through in1. Next comes d through early, then c
  // and a, which both end at late and keep the order they had in the list.
  const std::vector<Tensor*> want = {in0.get(), b.get(), d.get(), c.get(), a.get()};
  EXPECT_EQ(tensors, want);

  std::vector<Tensor*> empty;
  pass::SortTensorsByGroupRoot(empty, parents);
  std::vector<Tensor*> one = {MakeFeature("stranger").get()};
  pass::SortTensorsByGroupRoot(one, parents);
  EXPECT_EQ(one.size(), 1u);

  auto stranger = MakeFeature("stranger");
  // The second tensor has no entry in the parent table, so no representative can be found for it.
  std::vector<Tensor*> with_stranger = {a.get(), stranger.get()};
  EXPECT_DEATH(pass::SortTensorsByGroupRoot(with_stranger, parents), "internal error");
}

}  // namespace
}  // namespace qxdk::testing
