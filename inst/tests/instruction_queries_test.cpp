// The per-class instruction queries: output kinds, in-place inputs, SRAM sharing of a shuffle,
// direction and tiling flags, pooling kinds and window, DDR-layer parts, pointwise inputs, layout
// freedom, march support, YUV validation, compute extents and block units.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "inst/all_insts.h"
#include "inst/tests/test_doubles.h"
#include "runtime/layout/layout_table.h"
#include "testsupport/regex_escape.h"

namespace qxdk {
namespace {

using testing::FakeMarchConfig;
using testing::MakeFeature;
using testsupport::RegexEscape;
using Tensors = std::vector<std::shared_ptr<Tensor>>;

// Death tests match their message as a regular expression. Escaping lets messages with characters
// such as a question mark match literally.
std::string InternalError(const std::string& message) { return "internal error: " + RegexEscape(message); }

std::shared_ptr<Tensor> F(const std::string& name, const T4<uint32_t>& dims = {1, 4, 4, 8}) {
  return MakeFeature(name, dims);
}

// An empty list stands for "use the default", so this helper cannot build an inst without inputs
// or outputs. Even Plain<NopInst>() gets one of each.
template <typename Class>
std::shared_ptr<Class> Plain(Tensors ins = {}, Tensors outs = {}) {
  if (ins.empty()) ins = {F("in")};
  if (outs.empty()) outs = {F("out")};
  return MakeInst<Class>("i", ins, outs);
}

FakeMarchConfig March(uint32_t code) { return FakeMarchConfig(code, 16, 1); }

// Everything but the inputs is fixed, so a test that passes a second tensor changes nothing other
// than the presence of a fill source.
std::shared_ptr<SliceFillInst> Slice(Tensors ins = {}) {
  if (ins.empty()) ins = {F("in")};
  return MakeSliceFillInst("s", ins, {F("out")}, T4<int32_t>(0, 0, 0, 0), T4<int32_t>(1, 2, 2, 8),
                           T4<int32_t>(1, 1, 1, 1), T4<int32_t>(0, 0, 0, 0), T4<int32_t>(1, 2, 2, 8),
                           T4<int32_t>(1, 1, 1, 1));
}
std::shared_ptr<PadInst> Pad() { return MakeInst<PadInst>("p", F("in"), F("out")); }

// Kernel and stride are single numbers used for both directions, and padding is zero, so each
// pooling built here is square. An uneven window has to be built by hand.
std::shared_ptr<PoolingInst> Pool(const T4<uint32_t>& in, const T4<uint32_t>& out, uint32_t kernel, uint32_t stride,
                                  int32_t mode = 0) {
  return MakeInst<PoolingInst>("p", F("in", in), F("out", out), HwPair<uint32_t>{kernel, kernel}, HwPair<int32_t>{0, 0},
                               HwPair<uint32_t>{stride, stride}, mode);
}

TEST(OutputKindTest, PerClass) {
  struct Case {
    const char* name;
    std::function<std::shared_ptr<Inst>()> make;
    uint32_t kind;
  };
  // The table holds functions and not instructions, so each row gets new tensors and no output
  // kind leaks from one row to the next.
  const Case kCases[] = {
      {"rescale", [] { return Plain<RescaleInst>(); }, 1},
      {"gemm",
       [] {
         return MakeInst<GemmInst>("g", Tensors{F("a"), F("b")}, Tensors{F("o", {1, 4, 4, 4})}, 1, 0, false, true);
       },
       1},
      {"sum", [] { return Plain<SumInst>(); }, 1},
      {"scale relu", [] { return Plain<ScaleRelu>(); }, 1},
      {"pooling",
       [] {
         return Pool({1, 4, 4, 8}, {1, 2, 2, 8}, 2, 2);
       },
       1},
      {"mean", [] { return MakeInst<MeanInst>("m", 1, F("in"), F("out")); }, 1},
      {"elementwise",
       [] {
         return MakeElementwiseInst("e", ElementwiseInst::ADD, {F("a"), F("b")}, F("o"));
       },
       1},
      {"lut", [] { return MakeInst<LutInst>("l", F("in"), F("out"), nullptr); }, 1},
      {"filter", [] { return MakeFilterInst("f", F("in"), F("out"), false); }, 8},
      {"conv3d", [] { return Plain<Conv3dInst>(); }, 9},
      {"gather elements", [] { return Plain<GatherElementsInst>(); }, 14},
      {"stepwise fit", [] { return Plain<StepwiseFitInst>(); }, 0},
  };
  for (const Case& c : kCases) {
    auto inst = c.make();
    // Neither 5 nor 7 is an expected kind in the table. A result of 5 means the kind was copied
    // from the input, and 7 means it was never written. Both are set after construction, because
    // the Inst constructor itself copies the input kind to root outputs.
    inst->GetInput(0)->attributes->output_kind = 5;  // the default would copy it
    inst->GetOutput(0)->attributes->output_kind = 7;
    inst->SetOutputKind();
    EXPECT_EQ(inst->GetOutput(0)->attributes->output_kind, c.kind) << c.name;
  }
}

TEST(OutputKindTest, SeveralOutputsAndChildren) {
  // Two outputs show that the kind is set on each of them and not just on the first.
  auto rcnn = MakeInst<RCNNPostProcessInst>("r", Tensors{F("boxes")}, Tensors{F("a"), F("b")}, RcnnPostProcessParams{});
  rcnn->SetOutputKind();
  EXPECT_EQ(rcnn->GetOutput(0)->attributes->output_kind, 3u);
  EXPECT_EQ(rcnn->GetOutput(1)->attributes->output_kind, 3u);

  // Outputs already marked by a stable sort (4 and 6) keep their kind.
  auto dpp = MakeInst<DetectionPostProcessInst>("d", Tensors{F("f"), F("t1"), F("t2"), F("t3"), F("t4")},
                                                Tensors{F("a"), F("b"), F("c")}, DetectionPostProcessAttr{});
  dpp->GetOutput(0)->attributes->output_kind = 4;
  dpp->GetOutput(1)->attributes->output_kind = 6;
  // Kind 0 means not marked yet, so this is the one output that SetOutputKind changes, from 0 to
  // 2.
  dpp->GetOutput(2)->attributes->output_kind = 0;
  dpp->SetOutputKind();
  EXPECT_EQ(dpp->GetOutput(0)->attributes->output_kind, 4u);
  EXPECT_EQ(dpp->GetOutput(1)->attributes->output_kind, 6u);
  EXPECT_EQ(dpp->GetOutput(2)->attributes->output_kind, 2u);

  // A child output of a 3-D convolution must already carry the kind through its root.
  auto root = F("root", {1, 8, 4, 8});
  auto child = root->CreateChild(Roi(T4<int32_t>(0, 0, 0, 0), T4<uint32_t>(1, 4, 4, 8)));
  // The child covers rows 0 to 3 of the 8 rows in its root. The convolution does not write a kind
  // through such an output; it checks that kind 9 is already there, and aborts when it is not.
  auto conv3d = Plain<Conv3dInst>({F("in")}, {child});
  EXPECT_DEATH(conv3d->SetOutputKind(), "internal error: \n");
  // Marking the root is enough: the child passes the check through it, and the same inst is then
  // accepted.
  root->SetOutputKind(9);
  conv3d->SetOutputKind();
  EXPECT_EQ(root->attributes->output_kind, 9u);
}

TEST(OutputKindDeathTest, ConstantKindNeedsARootOutput) {
  auto root = F("root", {1, 8, 4, 8});
  auto child = root->CreateChild(Roi(T4<int32_t>(0, 0, 0, 0), T4<uint32_t>(1, 4, 4, 8)));
  // Rescale has a constant kind to write, and that is refused on a child, since a child shows part
  // of a root whose attributes also describe the rest.
  EXPECT_DEATH(Plain<RescaleInst>({F("in")}, {child})->SetOutputKind(),
               InternalError("attributes must be set from root tensors"));
}

// The layouts are written to the tensors after construction. The queries read them from there, so
// the order of these steps does not matter as long as the query comes last.
std::shared_ptr<ReorderInst> Reorder(uint32_t in_layout, uint32_t out_layout) {
  auto r = MakeInst<ReorderInst>("r", F("in"), F("out"));
  r->GetInput(0)->attributes->layout = in_layout;
  r->GetOutput(0)->attributes->layout = out_layout;
  return r;
}

// The result is the index of the input whose memory the output has to take over, or -1 when there
// is no such input.
TEST(InPlaceInputTest, PerClassAndMarch) {
  struct Case {
    const char* name;
    std::function<std::shared_ptr<Inst>()> make;
    uint32_t march;
    int32_t index;
  };
  // A reorder runs in place when three things hold: the march is Q7 or Q7A, one side is the S2D
  // form, and both sides have the same block width. The third and fourth rows each break one of
  // these and give -1.
  const Case kCases[] = {
      {"reorder to S2D on Q7", [] { return Reorder(LAYOUT_NHCW_8W4C, LAYOUT_NHCW_8W4C_S2D); }, kMarchQ7, 0},
      {"reorder from S2D on Q7A", [] { return Reorder(LAYOUT_NHCW_16W16C_S2D, LAYOUT_NHCW_16W16C); }, kMarchQ7A, 0},
      {"reorder to S2D on V31", [] { return Reorder(LAYOUT_NHCW_8W4C, LAYOUT_NHCW_8W4C_S2D); }, kMarchV31, -1},
      {"reorder across block widths", [] { return Reorder(LAYOUT_NHCW_8W4C, LAYOUT_NHCW_16W16C_S2D); }, kMarchQ7, -1},
      {"slice fill with a fill source",
       [] {
         // The output takes over the fill source at index 1, not the sliced input at index 0.
         return Slice({F("in"), F("fill")});
       },
       kMarchV31, 1},
      {"slice fill alone", [] { return Slice(); }, kMarchV31, -1},
      {"pooling",
       [] {
         return Pool({1, 4, 4, 8}, {1, 2, 2, 8}, 2, 2);
       },
       kMarchQ7, -1},
      {"matrix multiply with a summand",
       [] {
         auto m = Plain<MatrixMultiplyInst>({F("a"), F("b"), F("s")}, {F("o")});
         // The summand is announced by this flag; three inputs alone do not say so. On V3S the
         // answer is -1 even with the flag set.
         m->has_sumin_ = true;
         return m;
       },
       kMarchV3S, -1},
  };
  for (const Case& c : kCases) EXPECT_EQ(c.make()->GetMustInPlaceInputIndex(March(c.march)), c.index) << c.name;
}

TEST(InPlaceInputDeathTest, MatrixMultiplySummandOnAnUnknownMarch) {
  FakeMarchConfig unknown = March(kMarchV31);
  // A known configuration is taken and its march code replaced, so the code is the one thing about
  // it that is unknown.
  unknown.march = MakeMarchCode("V9X");
  auto m = Plain<MatrixMultiplyInst>({F("a"), F("b"), F("s")}, {F("o")});
  // The march is not looked at until there is a summand, so an unknown one still gives -1 here.
  // Setting the flag on the same inst makes the same call abort.
  EXPECT_EQ(m->GetMustInPlaceInputIndex(unknown), -1) << "no summand";
  m->has_sumin_ = true;
  EXPECT_DEATH(m->GetMustInPlaceInputIndex(unknown), "not implemented: .*with a summand on an unknown march");
}

TEST(InPlaceInputDeathTest, ReorderInPlaceNeedsOneInputAndOneOutput) {
  // This layout pair qualifies for in-place work on Q7, so the tensor count is checked. The added
  // buffer makes it three instead of two, which aborts.
  auto with_buffer = Reorder(LAYOUT_NHCW_8W4C, LAYOUT_NHCW_8W4C_S2D);
  with_buffer->inputs.push_back(F("buffer"));
  EXPECT_DEATH(with_buffer->GetMustInPlaceInputIndex(March(kMarchQ7)), "GetInputOutputNumber\\(\\) == 2U");
  // No side of this pair is an S2D form, so the answer is -1 before the count matters, and the
  // extra buffer does no harm.
  auto other = Reorder(LAYOUT_NHCW_8W4C, LAYOUT_NHCW_16W16C);
  other->inputs.push_back(F("buffer"));
  EXPECT_EQ(other->GetMustInPlaceInputIndex(March(kMarchQ7)), -1);
}

TEST(ShuffleSharingTest, FirstGenerationAddsItsBufferPairs) {
  Tensors ins;
  for (int i = 0; i < 7; ++i) ins.push_back(F("in" + std::to_string(i)));
  auto shuffle = MakeInst<ShuffleInst>("s", ins[0], F("out"));
  // The constructor takes one input, so the full list is put in afterwards. In the combined index
  // 0 to 6 are then the inputs and 7 is the output.
  shuffle->inputs = ins;
  const FakeMarchConfig q7_march = March(kMarchQ7);
  const FakeMarchConfig v31_march = March(kMarchV31);
  const TensorIndexPairs q7 = shuffle->GetSramSharingPairs(SHARING_SLICES, &q7_march);
  // Each pair is looked up by itself instead of comparing the whole set, so the shuffle may report
  // further pairs without breaking this test. The two pairs ending in 7 let an input share with
  // the output.
  for (const auto& pair : TensorIndexPairs{{3, 5}, {4, 6}, {0, 2}, {0, 7}, {1, 7}}) {
    EXPECT_EQ(q7.count(pair), 1u) << pair.first << ", " << pair.second;
  }
  const TensorIndexPairs v31 = shuffle->GetSramSharingPairs(SHARING_SLICES, &v31_march);
  EXPECT_EQ(v31.count({3, 5}), 0u);
  // The march is the one that gave the pair above; asking for a different sharing category is
  // enough to leave it out.
  EXPECT_EQ(shuffle->GetSramSharingPairs(IN_PLACE, &q7_march).count({3, 5}), 0u) << "category not allowed";
}

TEST(DirectionFlagsTest, SliceFillByWorkMode) {
  struct Case {
    int32_t mode;
    std::array<int32_t, 4> flags;
  };
  // Modes 2 and 3 have flags of their own, while 0 and 7 give the same result. The flags follow
  // the N, H, W, C order, so mode 2 adds the channel direction to the rows and columns of mode 0.
  const Case kCases[] = {{2, {0, 1, 1, 1}}, {3, {0, 0, 0, 0}}, {0, {0, 1, 1, 0}}, {7, {0, 1, 1, 0}}};
  for (const Case& c : kCases) {
    auto s = Slice();
    // The mode is overwritten after construction, so whatever the constructor chose for these
    // arguments plays no part.
    s->work_mode_ = c.mode;
    EXPECT_EQ(s->GetDirectionFlags(), c.flags) << "mode " << c.mode;
  }
  EXPECT_EQ(Pad()->GetDirectionFlags(), (std::array<int32_t, 4>{0, 1, 0, 0})) << "the default";
}

TEST(PoolingQueriesTest, KindsWindowAndBlockUnit) {
  // Four windows of size 2 at stride 2 span 3 * 2 + 2 = 8 rows, one more than the 7 of the input.
  // The query has to report that row as bottom padding, and likewise one column on the right,
  // although the inst was built with zero padding.
  auto avg = Pool({1, 7, 7, 8}, {1, 4, 4, 8}, 2, 2, 1);
  WindowParams w;
  avg->GetWindowParams(w);
  EXPECT_EQ(w.pad_bottom, 1) << "a ceil-mode window past the last row";
  EXPECT_EQ(w.pad_right, 1);
  EXPECT_FALSE(avg->IsGlobalPooling());

  // The 9 by 9 kernel covers the whole input and leaves one row and one column, which makes it
  // global. The output batch of 2 differs from the input batch so that the block unit below shows
  // which one it uses.
  auto global = Pool({1, 9, 9, 8}, {2, 1, 1, 8}, 9, 1, 2);
  EXPECT_TRUE(global->IsGlobalPooling());
  EXPECT_TRUE(global->IsLargeGlobalPooling());
  EXPECT_EQ(global->GetBlockUnit(), (T4<uint32_t>(1, 1, 1, 1))) << "one input";
  // The number of inputs changes two answers for the same pooling: it no longer counts as large,
  // and its block unit in N goes from 1 to the output batch of 2.
  global->inputs = {global->inputs[0], F("a"), F("b"), F("c")};
  EXPECT_FALSE(global->IsLargeGlobalPooling()) << "the four-input form is lowered elsewhere";
  EXPECT_EQ(global->GetBlockUnit(), (T4<uint32_t>(2, 1, 1, 1)));

  // The input is given as INT16 while the output keeps the default type of the helper, so the
  // input type is enough to select this mode.
  auto int16 = MakeInst<PoolingInst>("p", MakeFeature("in", {1, 4, 4, 8}, ELEMENT_TYPE_INT16), F("out"),
                                     HwPair<uint32_t>{2, 2}, HwPair<int32_t>{0, 0}, HwPair<uint32_t>{2, 2}, 0);
  EXPECT_TRUE(int16->IsInt16PoolingMode());
  EXPECT_FALSE(avg->IsInt16PoolingMode());
}

TEST(PoolingQueriesDeathTest, FourInputGlobalPoolingChecks) {
  // A 7 by 7 window is too small for the four-input form, which the 9 by 9 one in the test above
  // may use. The query aborts instead of answering false, because such an inst should not exist.
  auto small = Pool({1, 7, 7, 8}, {1, 1, 1, 8}, 7, 1, 2);
  small->inputs = {small->inputs[0], F("a"), F("b"), F("c")};
  EXPECT_DEATH(small->IsLargeGlobalPooling(), InternalError("this kind of inst must be Q7 large GAP"));
  // The size is now large enough, so the query gets past that check and stops at the element type.
  auto wide = MakeInst<PoolingInst>("p", MakeFeature("in", {1, 9, 9, 8}, ELEMENT_TYPE_INT16), F("out"),
                                    HwPair<uint32_t>{9, 9}, HwPair<int32_t>{0, 0}, HwPair<uint32_t>{1, 1}, 2);
  wide->inputs = {wide->inputs[0], F("a"), F("b"), F("c")};
  EXPECT_DEATH(wide->IsLargeGlobalPooling(), InternalError("Q7 Pooling can only handle INT8"));
}

// A DDR-layer inst joins or cuts one large tensor and one or more small ones. These queries name
// the small side, which depends on the class and, for a view, on whether the output belongs to the
// model.
TEST(DdrLayerQueriesTest, PartsAndModelTensors) {
  auto reshape = MakeInst<ReshapeInst>("r", F("in"), F("out"));
  EXPECT_FALSE(reshape->GetViewMode());
  EXPECT_DEATH(reshape->GetSmallTensors(), InternalError("Do you want to call ddr layer function?"));
  EXPECT_DEATH(reshape->ConfirmDdrLayer(), InternalError("Do you want to call ddr layer function?"));
  // The calls above abort because a reshape is not a DDR layer by default. This flag alone turns
  // the same inst into one.
  reshape->is_ddr_layer_ = true;
  EXPECT_TRUE(reshape->ConfirmDdrLayer());
  EXPECT_EQ(reshape->GetSmallTensors(), std::vector<Tensor*>{reshape->GetInput(0)});
  EXPECT_EQ(reshape->GetSmallTensorOffset(reshape->GetInput(0), 0), (T4<int32_t>(0, 0, 0, 0)));

  // Unlike the reshape, a view change is in view mode from the start and needs no flag before its
  // parts can be asked for.
  auto view = MakeInst<ChangeViewInst>("v", F("in"), F("out"), 3);
  EXPECT_TRUE(view->GetViewMode());
  EXPECT_EQ(view->GetSmallTensors(), std::vector<Tensor*>{view->GetOutput(0)}) << "not a model output: a cut";
  EXPECT_EQ(view->GetSmallTensorOffset(view->GetOutput(0), 0), (T4<int32_t>(0, 0, 0, 0)));
  // An offset exists just for a small tensor. While the output is the small one, asking about the
  // input aborts.
  EXPECT_DEATH(view->GetSmallTensorOffset(view->GetInput(0), 0), "internal error: \n");
  EXPECT_FALSE(view->TouchesModelIo(March(kMarchV31)));
  // Marking the output as a model output swaps the roles: the input becomes the small tensor. The
  // same mark makes the inst touch model tensors on V31, but not on Q7.
  view->GetOutput(0)->SetAsModelOutput();
  EXPECT_EQ(view->GetSmallTensors(), std::vector<Tensor*>{view->GetInput(0)});
  EXPECT_TRUE(view->TouchesModelIo(March(kMarchV31)));
  EXPECT_FALSE(view->TouchesModelIo(March(kMarchQ7))) << "first generation";

  auto concat = MakeConcatSplitInst("c", 3, {F("a"), F("b")}, {F("o")}, {16});
  EXPECT_FALSE(concat->GetViewMode());
  // A concat is not in view mode when built, so the mode is set by hand. Both inputs are then
  // parts of the one output.
  concat->view_mode = 1;
  EXPECT_EQ(concat->GetSmallTensors(), (std::vector<Tensor*>{concat->GetInput(0), concat->GetInput(1)}));
  // A split goes the other way: its input is the large tensor and its output is the part.
  auto yuv = MakeInst<SplitYuvInst>("y", Tensors{F("in", {1, 4, 4, 3})}, Tensors{F("y", {1, 4, 4, 1})});
  EXPECT_TRUE(yuv->GetViewMode());
  EXPECT_EQ(yuv->GetSmallTensors(), std::vector<Tensor*>{yuv->GetOutput(0)});
}

TEST(SmallTensorOffsetTest, YuvSplitPartStartsAtItsPlaneChannel) {
  struct Case {
    const char* name;
    T4<uint32_t> part;
    T4<int32_t> want;
  };
  // The three-channel input holds luma in channel 0 and the two chroma channels after it. A
  // one-channel part thus starts at channel 0 and a two-channel part at channel 1; the other
  // offsets stay zero although chroma has half the rows and columns.
  const Case kCases[] = {{"luma", {1, 4, 4, 1}, {0, 0, 0, 0}}, {"chroma", {1, 2, 2, 2}, {0, 0, 0, 1}}};
  for (const auto& c : kCases) {
    auto split = MakeInst<SplitYuvInst>("s", Tensors{F("in", {1, 4, 4, 3})}, Tensors{F("part", c.part)});
    EXPECT_EQ(split->GetSmallTensorOffset(split->GetOutput(0), 0), c.want) << c.name;
  }
  // Three channels are neither luma nor chroma, so no start can be given for this part.
  auto odd = MakeInst<SplitYuvInst>("s", Tensors{F("in", {1, 4, 4, 3})}, Tensors{F("part", {1, 4, 4, 3})});
  EXPECT_DEATH(odd->GetSmallTensorOffset(odd->GetOutput(0), 0), InternalError("invalid SplitYuv"));
  // The message differs from the one above for the same inst, so the check that the tensor is the
  // output comes before the check of its channels.
  EXPECT_DEATH(odd->GetSmallTensorOffset(odd->GetInput(0), 0), "internal error: \n");
}

TEST(PointwiseTest, PerClassAndInput) {
  // The inputs come in the order feature, weight, bias, sum-in, so the indices used below run from
  // 0 to 3. The kernel size k is the one thing that varies.
  auto conv = [](uint32_t k) {
    return MakeConvInst("c", F("in"), testing::MakeTensorOfKind("w", kTensorWeight, {8, k, k, 8}),
                        testing::MakeTensorOfKind("b", kTensorBias, {1, 1, 1, 8}, ELEMENT_TYPE_INT32), F("sum"),
                        F("out"), {k, k}, {0, 0}, {1, 1}, 1);
  };
  EXPECT_TRUE(conv(1)->IsPointwise(0));
  // A 3 by 3 kernel reads neighbouring positions, so the feature is no longer pointwise. The
  // sum-in at index 3 is added position by position and does not depend on the kernel.
  EXPECT_FALSE(conv(3)->IsPointwise(0));
  EXPECT_FALSE(conv(3)->IsPointwise(1)) << "the weight";
  EXPECT_TRUE(conv(3)->IsPointwise(3)) << "the sum-in";
  EXPECT_TRUE(conv(3)->IsPointwiseStyleInput(3));
  // The second query is narrower. The feature of a 1 by 1 convolution is pointwise, yet it is not
  // a pointwise-style input, which the sum-in is.
  EXPECT_FALSE(conv(1)->IsPointwiseStyleInput(0));

  // The second operand has one row and one column against four of each in the output. One input
  // position serves many output positions, so neither query accepts it.
  auto e = MakeElementwiseInst("e", ElementwiseInst::ADD, {F("a"), F("b", {1, 1, 1, 8})}, F("o"));
  EXPECT_TRUE(e->IsPointwise(0));
  EXPECT_FALSE(e->IsPointwise(1)) << "a broadcast operand";
  EXPECT_FALSE(e->IsPointwiseStyleInput(1));

  EXPECT_TRUE(Plain<ReluX>()->IsPointwiseStyleInput(0));
  EXPECT_TRUE(Plain<ElementTypeConversionInst>()->IsPointwise(0));
  EXPECT_FALSE(Plain<ElementTypeConversionInst>()->IsPointwiseStyleInput(0));
  // Joining along channels leaves N, H and W positions as they are. Joining along axis 1 shifts
  // the rows of the second input, so they no longer line up with the output rows.
  EXPECT_TRUE(MakeConcatSplitInst("c", 3, {F("a"), F("b")}, {F("o")}, {16})->IsPointwise(1));
  EXPECT_FALSE(MakeConcatSplitInst("c", 1, {F("a"), F("b")}, {F("o")}, {8})->IsPointwise(1));
  EXPECT_FALSE(MakeInst<TransposeInst>("t", F("in"), F("out"))->IsPointwise(0)) << "the default";
}

TEST(LayoutFlexibleTest, PerClass) {
  auto transpose = [](std::vector<uint32_t> perm) {
    auto t = MakeInst<TransposeInst>("t", F("in"), F("out"));
    t->perm_ = std::move(perm);
    return t;
  };
  // The first permutation swaps H and W and keeps channels last; the second moves the channels,
  // which ties the inst to its layout. A permutation that does not have four entries aborts
  // instead of giving an answer.
  EXPECT_TRUE(transpose({0, 2, 1, 3})->IsLayoutFlexible());
  EXPECT_FALSE(transpose({0, 1, 3, 2})->IsLayoutFlexible());
  EXPECT_DEATH(transpose({0, 1, 2})->IsLayoutFlexible(),
               InternalError("Transpose nnir inst perm should be 4 dimension"));
  auto pad = MakeInst<PadInst>("p", F("in"), F("out"));
  pad->pad_before_ = {0, 1, 1, 0};
  pad->pad_after_ = {0, 1, 1, 0};
  EXPECT_FALSE(pad->IsLayoutFlexible());
  // The rows and columns are padded in both checks. Two extra channels at the end are the sole
  // change, and they turn the answer from false to true.
  pad->pad_after_[3] = 2;
  EXPECT_TRUE(pad->IsLayoutFlexible());
  struct ViewCase {
    int32_t kind;
    T4<uint32_t> out;
    bool flexible;
  };
  // The input is {1, 4, 4, 8} in each row. Kinds 3, 6 and 8 are flexible at that same shape. Kind
  // 7 depends on the shapes: it is fixed when they are equal and flexible once W and C change.
  // Kind 1 stays fixed even with changed shapes.
  const ViewCase kViews[] = {
      {3, {1, 4, 4, 8}, true},  {6, {1, 4, 4, 8}, true}, {8, {1, 4, 4, 8}, true},
      {7, {1, 4, 4, 8}, false}, {7, {1, 4, 8, 4}, true}, {1, {1, 4, 8, 4}, false},
  };
  for (const ViewCase& c : kViews) {
    EXPECT_EQ(MakeInst<ChangeViewInst>("v", F("in"), F("out", c.out), c.kind)->IsLayoutFlexible(), c.flexible)
        << "kind " << c.kind;
  }
  EXPECT_FALSE(MakeElementwiseInst("e", ElementwiseInst::ADD, {F("a"), F("b")}, F("o"))->IsLayoutFlexible());
}

TEST(MarchSupportTest, PerClassAndMarch) {
  EXPECT_FALSE(Pad()->IsSupportedByMarch(March(kMarchQ7)));
  EXPECT_FALSE(Slice()->IsSupportedByMarch(March(kMarchQ7A)));
  EXPECT_TRUE(Pad()->IsSupportedByMarch(March(kMarchV3E)));
  // For a concat the axis matters as well as the march: channels, axis 3, work even on Q7, while
  // axis 2 is refused on V31.
  EXPECT_TRUE(MakeConcatSplitInst("c", 3, {F("a"), F("b")}, {F("o")}, {16})->IsSupportedByMarch(March(kMarchQ7)));
  EXPECT_FALSE(MakeConcatSplitInst("c", 2, {F("a"), F("b")}, {F("o")}, {8})->IsSupportedByMarch(March(kMarchV31)));
  EXPECT_TRUE(MakeInst<CheckInst>("c", Plain<NopInst>())->IsSupportedByMarch(March(kMarchQ7))) << "the default";
}

TEST(CpuAndComputationTest, PerClass) {
  EXPECT_TRUE(Plain<DppStableSortInst>()->IsCpuOnly());
  EXPECT_TRUE(Plain<HeatMapPostProcessInst>()->IsCpuOnly());
  EXPECT_TRUE(Plain<ChannelMaxPostProcessInst>()->IsCpuOnly());
  EXPECT_TRUE(Plain<SoftmaxDivSumInst>()->IsCpuOnly());
  EXPECT_FALSE(Plain<ReluX>()->IsCpuOnly());
  EXPECT_FALSE(Plain<NopInst>()->HasComputation());
  EXPECT_FALSE(MakeInst<CheckInst>("c", Plain<NopInst>())->HasComputation());
  EXPECT_TRUE(Plain<ReluX>()->HasComputation());
  // A newly built inst with no fitting parameters set counts as an identity.
  EXPECT_TRUE(Plain<StepwiseFitInst>()->IsStepwiseFitIdentity());
}

TEST(YuvValidationTest, QuietAndStrict) {
  struct Case {
    const char* name;
    std::function<std::shared_ptr<Inst>()> make;
    bool valid;
  };
  // The outer function returns another one, so tensors are made when a row runs and not when the
  // table is built. The shapes are captured by copy because the arguments are temporaries that end
  // with the table's initialisation.
  const auto split = [](const T4<uint32_t>& in, const T4<uint32_t>& out) {
    return [in, out] { return std::shared_ptr<Inst>(Plain<SplitYuvInst>({F("in", in)}, {F("out", out)})); };
  };
  // The input tensors are made once with the table and shared by the instructions of that row; the
  // inst and its output are new on each call.
  const auto concat = [](Tensors ins, const T4<uint32_t>& out) {
    return [ins, out] { return std::shared_ptr<Inst>(Plain<ConcatYuvInst>(ins, {F("out", out)})); };
  };
  // A picture of 4 by 6 has a Y plane of the same size with one channel and a UV plane of 2 by 3
  // with two. Five rows cannot be halved for UV, so they are refused even when just the Y plane is
  // wanted. A join of Y alone must give one channel and not three.
  const Case kCases[] = {
      {"split to the Y plane", split({1, 4, 6, 3}, {1, 4, 6, 1}), true},
      {"split to the UV plane", split({1, 4, 6, 3}, {1, 2, 3, 2}), true},
      {"split of odd rows", split({1, 5, 6, 3}, {1, 5, 6, 1}), false},
      {"split of one channel", split({1, 4, 6, 1}, {1, 4, 6, 1}), false},
      {"split to a half Y plane", split({1, 4, 6, 3}, {1, 2, 3, 1}), false},
      {"join of both planes", concat({F("y", {1, 4, 6, 1}), F("uv", {1, 2, 3, 2})}, {1, 4, 6, 3}), true},
      {"join of the Y plane", concat({F("y", {1, 4, 6, 1})}, {1, 4, 6, 1}), true},
      {"join with a full UV plane", concat({F("y", {1, 4, 6, 1}), F("uv", {1, 4, 6, 2})}, {1, 4, 6, 3}), false},
      {"join of a Y plane into three channels", concat({F("y", {1, 4, 6, 1})}, {1, 4, 6, 3}), false},
      {"join of two-channel luma", concat({F("y", {1, 4, 6, 2})}, {1, 4, 6, 1}), false},
  };
  for (const Case& c : kCases) {
    // Both forms have to agree on each row: the quiet one returns false where the strict one
    // aborts. A separate inst is built for each call, so the first check cannot affect the second.
    EXPECT_EQ(c.make()->ValidateQuiet(), c.valid) << c.name;
    if (c.valid) {
      EXPECT_TRUE(c.make()->ValidateStrict()) << c.name;
    } else {
      EXPECT_DEATH(c.make()->ValidateStrict(), "Instruction validation fails") << c.name;
    }
  }
}

TEST(ComputeDimTest, PerClass) {
  // The largest 32-bit value, which some classes report in a direction instead of an extent taken
  // from a tensor.
  constexpr uint32_t kAll = 0xFFFFFFFFu;
  struct Case {
    const char* name;
    std::function<std::shared_ptr<Inst>()> make;
    T4<uint32_t> dims;
  };
  // Most outputs have the shape {2, 3, 5, 7}. The four extents differ, so a result taken from the
  // wrong direction shows up.
  const Case kCases[] = {
      {"default",
       [] {
         return Plain<ReluX>({F("in")}, {F("out", {2, 3, 5, 7})});
       },
       {2, 3, 5, 7}},
      {"composite", [] { return MakeInst<CompositeInst>("c", Tensors{F("in")}, F("out")); }, {kAll, kAll, kAll, kAll}},
      {"dilate",
       [] {
         return MakeInst<DilateInst>("d", F("in"), F("out", {2, 3, 5, 7}), HwPair<uint32_t>{2, 2}, 0u);
       },
       {2, 1, 5, 7}},
      {"warping",
       [] {
         auto w = MakeInst<WarpingInst>("w", F("in"), F("field"), F("out"));
         // The cached extents are returned as they are, although the output here is {1, 4, 4, 8}.
         w->warping_cache_ = {1, 2, 3, 4};
         return w;
       },
       {1, 2, 3, 4}},
      {"shuffle by channel",
       [] {
         auto s = MakeInst<ShuffleInst>("s", F("in"), F("out", {2, 3, 5, 7}));
         s->shuffle_flag_ = false;
         return s;
       },
       {2, 3, 5, 1}},
      {"resize without a step",
       [] {
         return MakeRoiResizeInst("r", F("in"), F("out", {2, 3, 5, 7}), {0, 0}, 0, {8, 8}, 0, 1);
       },
       {2, 3, 5, 7}},
      {"resize with a negative step",
       [] {
         auto r = MakeRoiResizeInst("r", F("in"), F("out", {2, 3, 5, 7}), {0, 0}, 0, {8, 8}, 0, 1);
         // The first step belongs to the rows. Being negative, it cuts the row extent from 3 to 1,
         // while the positive second step leaves the columns at 5.
         r->step_with_decimal_ = {-1, 256};
         return r;
       },
       {2, 1, 5, 7}},
      {"filter by rows",
       [] {
         auto f = MakeFilterInst("f", F("in"), F("out", {2, 3, 5, 7}), false);
         // Without this option the filter keeps its 5 columns, as the next row shows; with it both
         // columns and channels drop to 1.
         f->option_d = 1;
         return f;
       },
       {2, 3, 1, 1}},
      {"filter",
       [] {
         return MakeFilterInst("f", F("in"), F("out", {2, 3, 5, 7}), false);
       },
       {2, 3, 5, 1}},
      {"batch to space",
       [] {
         // The extents come from the input, since the default output is {1, 4, 4, 8}. The batch
         // direction is the one the operation rearranges, and it is reported without a limit.
         return Plain<BatchToSpaceInst>({F("in", {4, 3, 5, 7})});
       },
       {kAll, 3, 5, 1}},
      {"space to batch",
       [] {
         // The mirror image of the row above: here N is kept from the input, and H and W are
         // without a limit.
         return Plain<SpaceToBatchInst>({F("in", {4, 3, 5, 7})});
       },
       {4, kAll, kAll, 1}},
      {"transpose keeping N",
       [] {
         auto t = MakeInst<TransposeInst>("t", F("in"), F("out", {6, 4, 4, 8}));
         t->perm_ = {0, 2, 1, 3};
         return t;
       },
       {6, 4, 4, 8}},
      {"transpose of N and H",
       [] {
         auto t = MakeInst<TransposeInst>("t", F("in", {4, 6, 4, 8}), F("out", {6, 4, 4, 8}));
         t->perm_ = {1, 0, 2, 3};
         // N of the output comes from H of the input, so the block size of the input layout
         // counts. Six rows in blocks of 4 take two blocks, and N is reported as 2 instead of 6.
         t->GetInput(0)->attributes->layout = LAYOUT_NHCW_4H4W8C;  // H block 4
         return t;
       },
       {2, 4, 4, 8}},
  };
  for (const Case& c : kCases) EXPECT_EQ(c.make()->GetComputeDim(), c.dims) << c.name;
}

TEST(BlockUnitTest, PerClass) {
  auto e = MakeElementwiseInst("e", ElementwiseInst::ADD, {F("a"), F("b")}, F("o", {3, 4, 4, 8}));
  EXPECT_EQ(e->GetBlockUnit(), (T4<uint32_t>(1, 1, 1, 1)));
  // In these two modes the unit in N grows from 1 to the whole output batch of 3, so the batch
  // cannot be divided. The mode is switched on the same inst, and its shapes stay as they were.
  for (int32_t mode : {8, 11}) {
    e->mode = mode;
    EXPECT_EQ(e->GetBlockUnit(), (T4<uint32_t>(3, 1, 1, 1))) << "mode " << mode;
  }
  auto fit = Plain<StepwiseFitInst>({F("in")}, {F("out", {5, 4, 4, 8})});
  EXPECT_EQ(fit->GetBlockUnit(), (T4<uint32_t>(1, 1, 1, 1)));
  // Mode 1 has the same effect as the two elementwise modes: the unit becomes the full output
  // batch, here 5.
  fit->fit_mode_ = 1;
  EXPECT_EQ(fit->GetBlockUnit(), (T4<uint32_t>(5, 1, 1, 1)));
}

// Each limit is tested on both sides, since a tile one step too large must set a flag. Marches
// outside Q7 and Q7A get no flags, even with a tile over the limit.
TEST(Q7TilingFlagsTest, PerClassAndMarch) {
  auto fit = Plain<StepwiseFitInst>();
  const Tensor* in = fit->GetInput(0);
  // For the input, 992 channels still pass and 993 set the channel flag. The output gets no flag
  // at 993, so the tensor passed in matters as well as the tile.
  EXPECT_EQ(fit->GetQ7TilingFlags(in, {1, 1, 1, 993}, 0, March(kMarchQ7)), (std::array<int32_t, 4>{0, 0, 0, 1}));
  EXPECT_EQ(fit->GetQ7TilingFlags(in, {1, 1, 1, 992}, 0, March(kMarchQ7)), (std::array<int32_t, 4>{0, 0, 0, 0}));
  EXPECT_EQ(fit->GetQ7TilingFlags(in, {1, 1, 1, 993}, 0, March(kMarchV31)), (std::array<int32_t, 4>{0, 0, 0, 0}));
  EXPECT_EQ(fit->GetQ7TilingFlags(fit->GetOutput(0), {1, 1, 1, 993}, 0, March(kMarchQ7A)),
            (std::array<int32_t, 4>{0, 0, 0, 0}));

  // Going into the 8W4C layout, the limit is on the channels of the input: 224 pass and 225 set
  // the flag.
  auto to_8w4c = Reorder(LAYOUT_NHWC_32C, LAYOUT_NHCW_8W4C);
  EXPECT_EQ(to_8w4c->GetQ7TilingFlags(to_8w4c->GetInput(0), {1, 1, 1, 225}, 0, March(kMarchQ7)),
            (std::array<int32_t, 4>{0, 0, 0, 1}));
  EXPECT_EQ(to_8w4c->GetQ7TilingFlags(to_8w4c->GetInput(0), {1, 1, 1, 224}, 0, March(kMarchQ7)),
            (std::array<int32_t, 4>{0, 0, 0, 0}));
  // Coming out of 8W4C, the limit is on the columns of the output. It works the other way round at
  // the edge: 64 already sets the flag and 63 is the largest size that passes.
  auto from_8w4c = Reorder(LAYOUT_NHCW_8W4C, LAYOUT_NHWC_32C);
  EXPECT_EQ(from_8w4c->GetQ7TilingFlags(from_8w4c->GetOutput(0), {1, 1, 64, 1}, 0, March(kMarchQ7A)),
            (std::array<int32_t, 4>{0, 0, 1, 0}));
  EXPECT_EQ(from_8w4c->GetQ7TilingFlags(from_8w4c->GetOutput(0), {1, 1, 63, 1}, 0, March(kMarchQ7A)),
            (std::array<int32_t, 4>{0, 0, 0, 0}));
  EXPECT_EQ(from_8w4c->GetQ7TilingFlags(from_8w4c->GetOutput(0), {1, 1, 64, 1}, 0, March(kMarchV3S)),
            (std::array<int32_t, 4>{0, 0, 0, 0}));
}

TEST(ReservedQueriesTest, Constants) {
  // Nothing is set on the inst first, so these are the answers of a newly built one.
  auto inst = Plain<ReluX>();
  EXPECT_FALSE(inst->QueryFlagA());
  EXPECT_TRUE(inst->QueryFlagB());
  EXPECT_TRUE(inst->QueryFlagC());
}

}  // namespace
}  // namespace qxdk
