// Batch source ids: the groups of tensors whose N varies together.
#include "pass/graph/batch_groups.h"

#include <gtest/gtest.h>

#include "inst/conv_insts.h"
#include "inst/detection_insts.h"
#include "inst/elementwise_insts.h"
#include "inst/pool_insts.h"
#include "inst/roi_insts.h"
#include "inst/shape_insts.h"
#include "inst/view_insts.h"
#include "pass/passes.h"
#include "testsupport/pass/pass_test_support.h"

namespace qxdk::testing {
namespace {

using Tensors = std::vector<std::shared_ptr<Tensor>>;
using Insts = std::vector<std::shared_ptr<Inst>>;

// Callers have already run the pass once directly, so this repeats it through the pass manager's
// own list, under kPassRunTwice, on ids that are already settled. The pass therefore has to accept
// its own result as input.
void RunToFixedPoint(PassFixture& f) {
  pass::PassList passes{std::make_shared<pass::PassInitializeDynamicNSourceFeatureId>()};
  f.pm->RunPasses(pass::kPassRunTwice, passes, nullptr, nullptr);
}

// The index is stored on the tensor but does not order the group ids:
// GroupsAreNumberedInOrderOfFirstAppearance gives c_in index 2 and still expects id 0 for it.
std::shared_ptr<Tensor> ModelInput(const std::string& name, const T4<uint32_t>& dims, int32_t index) {
  auto t = MakeFeature(name, dims);
  t->SetFeatureType(kFeatureModelInput);
  t->SetInputIndex(index);
  return t;
}

// The expectations read three ranges from this mark: -1 is a tensor that got no id, such as a
// weight, -2 is a tensor whose N is fixed, and 0 upwards is the number of a group whose N varies
// together.
int32_t Id(const std::shared_ptr<Tensor>& t) { return t->attributes->batch_mark; }

// The weight and bias extents follow from the C of the two features, so a caller chooses just
// those: 3 channels in and 16 out give a 16x1x1x3 weight and 16 bias values.
std::shared_ptr<ConvInst> MakeConv(const std::string& name, std::shared_ptr<Tensor> in, std::shared_ptr<Tensor> out,
                                   uint32_t dilation_h = 1) {
  auto weight = Tensor::CreateWeight(name + "_w", ELEMENT_TYPE_INT8);
  weight->SetDefaultDimVectorMapper(false);
  weight->SetRealDimVector({out->GetRealDim().c, 1, 1, in->GetRealDim().c});
  auto bias = Tensor::CreateBias(name + "_b", ELEMENT_TYPE_INT32);
  bias->SetDefaultDimVectorMapper(false);
  bias->SetRealDimVector({1, 1, 1, out->GetRealDim().c});
  auto conv = MakeConvInst(name, std::move(in), weight, bias, nullptr, std::move(out), {1, 1}, {0, 0}, {1, 1}, 1);
  // With a 1x1 kernel a dilation of 2 does not change which values are read, so the dilated case
  // below shows that the attribute by itself is enough to fix N.
  conv->dilation = {dilation_h, 1};
  return conv;
}

// A constant input with an extent but no data. The detection instructions are built with such
// inputs beside their features, and the expectations look at the features' ids.
std::shared_ptr<Tensor> Literal(const std::string& name) {
  auto t = Tensor::CreateLiteral(name, ELEMENT_TYPE_INT8);
  t->SetDefaultDimVectorMapper(false);
  t->SetRealDimVector({1, 1, 1, 64});
  return t;
}

// Three convolutions in a row link four features, so one decision about the model input has to
// reach the last output. A model input with N = 4 opens group 0, while N = 1 cannot vary and puts
// the whole chain at -2.
TEST(PassInitializeDynamicNSourceFeatureIdTest, AChainTakesTheGroupOfItsInput) {
  struct Case {
    const char* name;
    uint32_t n;
    int32_t want;
  };
  const Case kCases[] = {{"N = 4", 4, 0}, {"N = 1", 1, -2}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto in = ModelInput("in", {c.n, 32, 32, 3}, 0);
    Tensors features = {in};
    Insts insts;
    // Convolution i reads features[i] and writes features[i + 1], so each output is the next one's
    // input and the chain has no gaps.
    for (int i = 0; i < 3; ++i) {
      features.push_back(MakeFeature("c" + std::to_string(i), {c.n, 32, 32, 16}));
      insts.push_back(MakeConv("conv" + std::to_string(i), features[i], features[i + 1]));
    }
    PassFixture f(kMarchV31, insts);

    pass::PassInitializeDynamicNSourceFeatureId().Run(*f.pm);

    for (const auto& t : features) EXPECT_EQ(Id(t), c.want) << t->name;
    EXPECT_EQ(insts[0]->inputs[1]->attributes->batch_mark, -1) << "weights get no id";
    // One change per feature: the input and three outputs make 4, for the fixed chain as well as
    // for the varying one. Weights and biases add nothing to the count.
    EXPECT_EQ(f.pm->num_changes_, 4u);
    EXPECT_FALSE(f.options.batch_mixing_found);
    // The counter is cleared so that it shows the second run alone. Ids that are already right
    // must not count as changes, or a pass list that repeats while something changes would not
    // settle.
    f.pm->num_changes_ = 0;
    pass::PassInitializeDynamicNSourceFeatureId().Run(*f.pm);
    EXPECT_EQ(f.pm->num_changes_, 0u);
    RunToFixedPoint(f);
  }
}

// Two things are separated here: ids follow the order in which the instructions reach the inputs,
// and an elementwise instruction merges the groups of its operands. c_in is reached first and gets
// 0. a_in and b_in would be two groups, but the addition joins them, so both chains and the sum
// share id 1 and no id 2 appears.
TEST(PassInitializeDynamicNSourceFeatureIdTest, GroupsAreNumberedInOrderOfFirstAppearance) {
  auto c_in = ModelInput("c_in", {2, 8, 8, 16}, 2);
  auto a_in = ModelInput("a_in", {4, 8, 8, 16}, 1);
  auto b_in = ModelInput("b_in", {4, 8, 8, 16}, 0);
  auto c1 = MakeFeature("c1", {2, 8, 8, 16});
  auto a1 = MakeFeature("a1", {4, 8, 8, 16});
  auto b1 = MakeFeature("b1", {4, 8, 8, 16});
  auto sum = MakeFeature("sum", {4, 8, 8, 16});
  auto tail = MakeFeature("tail", {4, 8, 8, 16});
  Insts insts = {MakeTestInst(POOLING, "pc", {c_in}, {c1}), MakeTestInst(POOLING, "pa", {a_in}, {a1}),
                 MakeTestInst(POOLING, "pb", {b_in}, {b1}),
                 MakeElementwiseInst("add", ElementwiseInst::ADD, {a1, b1}, sum),
                 MakeTestInst(POOLING, "tail", {sum}, {tail})};
  PassFixture f(kMarchV3E, insts);

  pass::PassInitializeDynamicNSourceFeatureId().Run(*f.pm);

  EXPECT_EQ(Id(c_in), 0);
  EXPECT_EQ(Id(c1), 0);
  for (const auto& t : {a_in, a1, b_in, b1, sum, tail}) EXPECT_EQ(Id(t), 1) << t->name;
  // Three inputs, three pooled features, the sum and the tail make 8, one change each. The tensors
  // of b's chain are thus not counted once under an id of their own and again after the merge.
  EXPECT_EQ(f.pm->num_changes_, 8u);
  EXPECT_FALSE(f.options.batch_mixing_found);
  RunToFixedPoint(f);
}

// What one Inst between a batched model input and a pooling does to the ids.
struct OneInstCase {
  const char* name;
  std::function<std::shared_ptr<Inst>(std::shared_ptr<Tensor> in, std::shared_ptr<Tensor> out)> make;
  T4<uint32_t> out_dims;
  // The id expected on the input, the output and the pooling's output alike, because the
  // instruction under test either keeps the three in one varying group or fixes all of them.
  int32_t want;
  // Expected value of batch_mixing_found. It is independent of the id: a transpose that moves N
  // fixes the group without raising the flag, and a filter raises the flag while the group stays
  // at 0.
  bool want_flag;
};

// The permutation has to be set after construction, since the pass stops on a transpose without
// one, as the Failures test shows. Entry 0 names the input axis that becomes N, so {1, 0, 2, 3}
// turns 2x4x4x16 into 4x2x4x16.
std::shared_ptr<Inst> Transpose(std::shared_ptr<Tensor> in, std::shared_ptr<Tensor> out, std::vector<uint32_t> perm) {
  auto transpose = MakeTransposeInst("transpose", std::move(in), std::move(out));
  transpose->perm_ = std::move(perm);
  return transpose;
}

// Each case starts from a 2x4x4x16 model input, which would be group 0 if nothing interfered.
// Equal N on both sides is not enough to stay there: both gathers and the dilated convolution keep
// the extent and are still expected at -2, so a new case needs its instruction's rule and not just
// its shapes.
TEST(PassInitializeDynamicNSourceFeatureIdTest, InstsThatMoveDataAcrossNFixIt) {
  const T4<uint32_t> kSame(2, 4, 4, 16);
  // Extents are worked out from the input. Concatenating it with itself gives N = 2 + 2 = 4 or C =
  // 16 + 16 = 32, and space to batch with H and W halved gives N = 2 * 2 * 2 = 8. The reshapes
  // keep the 512 values.
  const OneInstCase kCases[] = {
      {"concat along N",
       [](auto in, auto out) {
         return MakeConcatSplitInst("cat", 0, {in, in}, {out}, {4});
       },
       {4, 4, 4, 16},
       -2,
       true},
      {"concat along C",
       [](auto in, auto out) {
         return MakeConcatSplitInst("cat", 3, {in, in}, {out}, {32});
       },
       {2, 4, 4, 32},
       0,
       false},
      {"sum along N",
       [](auto in, auto out) {
         auto sum = MakeInst<SumInst>("sum", Tensors{in}, Tensors{out});
         sum->reduce_direction = 0;
         return sum;
       },
       {1, 4, 4, 16},
       -2,
       true},
      {"sum along H",
       [](auto in, auto out) {
         auto sum = MakeInst<SumInst>("sum", Tensors{in}, Tensors{out});
         sum->reduce_direction = 1;
         return sum;
       },
       {2, 1, 4, 16},
       0,
       false},
      {"transpose moving N",
       [](auto in, auto out) {
         return Transpose(in, out, {1, 0, 2, 3});
       },
       {4, 2, 4, 16},
       -2,
       false},
      {"transpose keeping N",
       [](auto in, auto out) {
         return Transpose(in, out, {0, 2, 1, 3});
       },
       kSame, 0, false},
      {"dilated convolution", [](auto in, auto out) { return MakeConv("conv", in, out, 2); }, kSame, -2, false},
      {"plain convolution", [](auto in, auto out) { return MakeConv("conv", in, out); }, kSame, 0, false},
      {"space to batch",
       [](auto in, auto out) { return MakeTestInst(SPACE_TO_BATCH, "s2b", {in}, {out}); },
       {8, 2, 2, 16},
       -2,
       false},
      {"batch to space",
       [](auto in, auto out) { return MakeTestInst(BATCH_TO_SPACE, "b2s", {in}, {out}); },
       {1, 8, 4, 16},
       -2,
       false},
      {"gather", [](auto in, auto out) { return MakeTestInst(ONNX_GATHER, "gather", {in}, {out}); }, kSame, -2, false},
      {"gather elements", [](auto in, auto out) { return MakeTestInst(GATHER_ELEMENTS, "gather", {in}, {out}); }, kSame,
       -2, false},
      {"reshape keeping N",
       [](auto in, auto out) { return MakeReshapeInst("reshape", in, out); },
       {2, 16, 4, 4},
       0,
       false},
      {"reshape changing N",
       [](auto in, auto out) { return MakeReshapeInst("reshape", in, out); },
       {1, 8, 4, 16},
       -2,
       false},
      {"change view changing N",
       [](auto in, auto out) { return MakeTestInst(CHANGE_VIEW, "view", {in}, {out}); },
       {4, 2, 4, 16},
       -2,
       false},
      {"filter", [](auto in, auto out) { return MakeFilterInst("filter", in, out, false); }, kSame, 0, true},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto in = ModelInput("in", kSame, 0);
    auto out = MakeFeature("out", c.out_dims);
    auto tail = MakeFeature("tail", c.out_dims);
    std::shared_ptr<Inst> inst = c.make(in, out);
    // The pooling behind the instruction reads its output, so the case also shows that the
    // decision travels on to later readers.
    PassFixture f(kMarchQ7A, {inst, MakeTestInst(POOLING, "tail", {out}, {tail})});

    pass::PassInitializeDynamicNSourceFeatureId().Run(*f.pm);

    // The fixing instruction comes after the input, so its effect must also run backwards to a
    // tensor that was seen earlier.
    EXPECT_EQ(Id(in), c.want) << "the whole group of the input follows";
    EXPECT_EQ(Id(out), c.want);
    EXPECT_EQ(Id(tail), c.want);
    EXPECT_EQ(f.options.batch_mixing_found, c.want_flag);
    if (c.want == -2 && !c.want_flag && inst->GetType() == CONV) {
      EXPECT_EQ(inst->inputs[1]->attributes->batch_mark, -1) << "a weight takes no id, fixed or not";
    }
    RunToFixedPoint(f);
  }
}

// The four variants are two producers, each with and without a ROI align reading the boxes: 0 and
// 1 use the detection post-process, 2 and 3 the second stage. The number of boxes does not follow
// the model's batch, so the outputs leave group 0. They open group 1 if a ROI align reads them and
// are fixed otherwise.
TEST(PassInitializeDynamicNSourceFeatureIdTest, ADetectionFeedingARoiAlignStartsAGroup) {
  for (int variant = 0; variant < 4; ++variant) {
    const bool second_stage = variant >= 2;
    const bool read_by_roi_align = variant % 2 == 0;
    SCOPED_TRACE(second_stage ? "second detection stage" : "detection post-process");
    SCOPED_TRACE(read_by_roi_align ? "read by a ROI align" : "not read by a ROI align");
    auto in = ModelInput("in", {2, 8, 8, 16}, 0);
    auto features = MakeFeature("features", {2, 8, 8, 16});
    auto dets = MakeFeature("dets", {1, 1, 100, 8});
    auto scores = MakeFeature("scores", {1, 1, 100, 1});
    auto pooled = MakeFeature("pooled", {100, 7, 7, 16});
    auto tail = MakeFeature("tail", {100, 7, 7, 16});
    std::shared_ptr<Inst> dpp;
    if (second_stage) {
      dpp = MakeTestInst(RCNN_POST_PROCESS, "rcnn", {features, Literal("deltas")}, {dets, scores});
    } else {
      dpp = MakeInst<DetectionPostProcessInst>("dpp", Tensors{features, Literal("anchors"), Literal("table")},
                                               Tensors{dets, scores}, DetectionPostProcessAttr{});
    }
    Insts insts = {MakeTestInst(POOLING, "pool", {in}, {features}), dpp};
    if (read_by_roi_align) {
      // The ROI align reads both groups at once, features at 0 and dets at 1. Its output goes with
      // the boxes, having one N per box: 100 here.
      insts.push_back(MakeInst<RoiAlignInst>("roi_align", Tensors{features, dets}, Tensors{pooled}, RoiAlignAttr{}));
      insts.push_back(MakeTestInst(POOLING, "tail", {pooled}, {tail}));
    }
    PassFixture f(kMarchV31, insts);

    pass::PassInitializeDynamicNSourceFeatureId().Run(*f.pm);

    EXPECT_EQ(Id(in), 0);
    EXPECT_EQ(Id(features), 0);
    const int32_t want = read_by_roi_align ? 1 : -2;
    EXPECT_EQ(Id(dets), want);
    // No instruction reads the scores, yet they share the id of dets, so one reader of one output
    // decides for both outputs of the detection.
    EXPECT_EQ(Id(scores), want);
    if (read_by_roi_align) {
      EXPECT_EQ(Id(pooled), 1);
      EXPECT_EQ(Id(tail), 1);
    }
    // The flag is expected in all four variants, whether or not a ROI align follows.
    EXPECT_TRUE(f.options.batch_mixing_found);
    RunToFixedPoint(f);
  }
}

// Both inputs have N = 1, which fixes the image features at -2. The boxes are exempt because a ROI
// align reads them, so they open group 0, and the pooled output and its sorted copy follow the
// boxes rather than the image.
TEST(PassInitializeDynamicNSourceFeatureIdTest, RoisOfAFixedGroupStartAGroupOfTheirOwn) {
  auto in = ModelInput("in", {1, 8, 8, 16}, 0);
  auto rois = ModelInput("rois", {1, 1, 100, 4}, 1);
  auto pooled = MakeFeature("pooled", {100, 7, 7, 16});
  auto sorted = MakeFeature("sorted", {100, 7, 7, 16});
  Insts insts = {MakeInst<RoiAlignInst>("roi_align", Tensors{in, rois}, Tensors{pooled}, RoiAlignAttr{}),
                 MakeTestInst(DPP_STABLE_SORT, "sort", {pooled}, {sorted})};
  PassFixture f(kMarchV3E, insts);
  pass::PassInitializeDynamicNSourceFeatureId().Run(*f.pm);
  EXPECT_EQ(Id(in), -2);
  EXPECT_EQ(Id(rois), 0);
  EXPECT_EQ(Id(pooled), 0);
  EXPECT_EQ(Id(sorted), 0);
  RunToFixedPoint(f);
}

// The inputs have different N, 2 and 3, and share a reader that writes nothing. Their groups must
// stay apart, so sharing a reader is not what joins two tensors.
TEST(PassInitializeDynamicNSourceFeatureIdTest, AnInstWithoutOutputsJoinsNothing) {
  auto a = ModelInput("a", {2, 8, 8, 16}, 0);
  auto b = ModelInput("b", {3, 8, 8, 16}, 1);
  PassFixture f(kMarchV31, {MakeTestInst(POOLING, "sink", {a, b}, {})});
  pass::PassInitializeDynamicNSourceFeatureId().Run(*f.pm);
  EXPECT_EQ(Id(a), 0);
  EXPECT_EQ(Id(b), 1);
}

// The scratch buffers that a lowering attaches to a correlation or a second-generation filter are
// written by no instruction: they take their instruction's group, where any other feature input
// without a writer is a fault (below).
TEST(PassInitializeDynamicNSourceFeatureIdTest, ScratchInputsTakeTheirInstructionsGroup) {
  for (const int32_t type : {CORRELATION, FILTER}) {
    auto in = ModelInput("in", {2, 8, 8, 16}, 0);
    auto scratch = MakeFeature("scratch", {1, 1, 1, 1});
    auto out = MakeFeature("out", {2, 8, 8, 1});
    PassFixture f(kMarchV31, {MakeTestInst(type, "user", {in, scratch}, {out})});
    pass::PassInitializeDynamicNSourceFeatureId().Run(*f.pm);
    EXPECT_EQ(Id(scratch), 0) << type;
    EXPECT_EQ(Id(out), 0) << type;

    // The same shape of graph with N = 1: the scratch buffer now follows its instruction into the
    // fixed group. Its own extent is 1x1x1x1 both times, so the extent does not decide.
    auto single = ModelInput("single", {1, 8, 8, 16}, 0);
    auto fixed_scratch = MakeFeature("fixed_scratch", {1, 1, 1, 1});
    PassFixture g(kMarchV31, {MakeTestInst(type, "user", {single, fixed_scratch}, {MakeFeature("o")})});
    pass::PassInitializeDynamicNSourceFeatureId().Run(*g.pm);
    EXPECT_EQ(Id(fixed_scratch), -2) << type;
  }
}

// EXPECT_DEATH runs its statement in a child process, so the model input can be used again in the
// later graphs without carrying ids over from the earlier ones.
TEST(PassInitializeDynamicNSourceFeatureIdTest, Failures) {
  auto in = ModelInput("in", {2, 8, 8, 16}, 0);
  // This feature is neither written by an instruction nor marked as a model input, so there is no
  // group it could take.
  auto stray = MakeFeature("stray");
  PassFixture f(kMarchV31, {MakeTestInst(POOLING, "pool", {in, stray}, {MakeFeature("o")})});
  EXPECT_DEATH(pass::PassInitializeDynamicNSourceFeatureId().Run(*f.pm), "internal error: \nPlease contact");

  auto root = MakeFeature("root", {2, 8, 8, 16});
  // The child covers half of the root's H and is written directly, while no instruction writes the
  // root. The id of a child has to come from its root, which has none here.
  auto child = root->CreateChild(Roi({0, 0, 0, 0}, {2, 4, 8, 16}));
  PassFixture g(kMarchV31, {MakeTestInst(POOLING, "pool", {in}, {child}),
                            MakeTestInst(POOLING, "next", {child}, {MakeFeature("o")})});
  EXPECT_DEATH(pass::PassInitializeDynamicNSourceFeatureId().Run(*g.pm), "dynamic n index should be set from root");

  PassFixture h(kMarchV31, {MakeTransposeInst("transpose", in, MakeFeature("t", {2, 8, 8, 16}))});
  EXPECT_DEATH(pass::PassInitializeDynamicNSourceFeatureId().Run(*h.pm), "SetPermVector or SetPerm first");
}

// The table maps a tensor to its parent, and a tensor that is its own parent represents its group.
// The steps build on each other: the first argument pair's left group is hung under the right
// one's representative, until everything ends in the fixed group.
TEST(UniteNGroupsTest, JoinsRepresentativesAndGuardsTheFixedGroup) {
  auto fixed = MakeFeature("fix_n_helper");
  auto a = MakeFeature("a");
  auto b = MakeFeature("b");
  auto c = MakeFeature("c");
  auto loose = MakeFeature("loose");
  pass::TensorParentTable parents;
  parents[fixed.get()] = fixed.get();
  parents[a.get()] = a.get();
  // b hangs under a, so a call that names b has to find a first and move that.
  parents[b.get()] = a.get();
  parents[c.get()] = c.get();

  pass::UniteNGroups(parents, fixed.get(), b.get(), c.get());
  EXPECT_EQ(parents[a.get()], c.get()) << "b's representative moves, not b";
  EXPECT_EQ(parents[b.get()], a.get());
  pass::UniteNGroups(parents, fixed.get(), loose.get(), b.get());
  EXPECT_EQ(parents[loose.get()], c.get()) << "a tensor without a group joins directly";
  pass::UniteNGroups(parents, fixed.get(), c.get(), fixed.get());
  // The search has to follow the whole path b, a, c, fixed, because the earlier unions moved
  // representatives and left b's own entry pointing at a.
  EXPECT_EQ(pass::FindGroupRoot(parents, b.get()), fixed.get());

  // a has reached the fixed group through c by now, and a member of that group may not be put
  // under another tensor.
  EXPECT_DEATH(pass::UniteNGroups(parents, fixed.get(), a.get(), c.get()), "Assigning N to tensor with fixed N\\?");
  // The fixed helper must stay its own parent. Giving it another one breaks that rule, and the
  // next union has to stop.
  parents[fixed.get()] = a.get();
  EXPECT_DEATH(pass::UniteNGroups(parents, fixed.get(), loose.get(), c.get()), "internal error: \nPlease contact");
}

}  // namespace
}  // namespace qxdk::testing
