// Shape inference of the rearranging and window instructions, with the members they normalise.
#include <gtest/gtest.h>

#include "inst/all_insts.h"
#include "inst/tests/test_doubles.h"
#include "testsupport/child_process.h"
#include "testsupport/regex_escape.h"

namespace qxdk {
namespace {

using testing::MakeFeature;
using testsupport::RegexEscape;
using Tensors = std::vector<std::shared_ptr<Tensor>>;
using Dims = std::vector<uint32_t>;
using Mapper = std::vector<int32_t>;

// The end is left open, so more text may follow the message. UserError closes with a newline and
// so demands the complete message.
std::string InternalError(const std::string& message) { return "internal error: " + RegexEscape(message); }
std::string UserError(const std::string& message) { return "ERROR: " + RegexEscape(message) + "\n"; }

// Entry i of the mapper names the hardware axis (0 N, 1 H, 2 W, 3 C) of extent i. This allows
// ranks other than four: {0, 1, 2, 3, 3} puts the last two extents on C.
std::shared_ptr<Tensor> Feature(const std::string& name, Mapper mapper, Dims dims) {
  auto t = Tensor::CreateDefaultFeature(name);
  t->SetDimVectorMapper(std::move(mapper));
  t->SetRealDimVector(std::move(dims));
  return t;
}

// Left without extents, so whatever a test reads from it was put there by InferShape.
std::shared_ptr<Tensor> Out() { return Tensor::CreateDefaultFeature("out"); }

template <typename Class>
std::shared_ptr<Class> One(std::shared_ptr<Tensor> in) {
  return MakeInst<Class>("inst", Tensors{std::move(in)}, Tensors{Out()});
}

TEST(RearrangeShapeInferenceTest, BlockMovesAndFlatten) {
  auto to_space = One<BatchToSpaceInst>(MakeFeature("in", {4, 5, 6, 8}));
  to_space->block_h_ = 2;
  to_space->block_w_ = 2;
  to_space->InferShape();
  // The batch shrinks by the block area, 4 / (2 * 2) = 1, while height and width grow to 5 * 2 =
  // 10 and 6 * 2 = 12.
  EXPECT_EQ(to_space->GetOutput()->GetRealDim(), (T4<uint32_t>(1, 10, 12, 8)));
  auto odd = One<BatchToSpaceInst>(MakeFeature("in", {6, 5, 6, 8}));
  odd->block_h_ = 2;
  odd->block_w_ = 2;
  // A batch of 6 is not a multiple of the block area 4.
  EXPECT_DEATH(odd->InferShape(), InternalError("BatchToSpace Input shape not match factor"));
  // A zero block factor is reported, never a division fault.
  auto zero = One<SpaceToBatchInst>(MakeFeature("in", {1, 4, 4, 8}));
  zero->block_h_ = 0;
  zero->block_w_ = 2;
  EXPECT_DEATH(zero->InferShape(), InternalError("rhs of T4 / operation has 0 element. "));

  // A flattening keeps the mapper of its input, so that its readers find one they work on.
  struct FlattenCase {
    const char* name;
    Mapper in_mapper;
    Dims in_dims;
    Mapper mapper;
    Dims dims;
  };
  // N stays apart and the other axes are multiplied into C: 3 * 4 * 5 = 60, with H and W kept as 1
  // where the input has them. An input of N alone gains a C entry of 1, while C alone passes
  // through unchanged.
  const FlattenCase kFlattens[] = {
      {"N, H, W, C", {0, 1, 2, 3}, {2, 3, 4, 5}, {0, 1, 2, 3}, {2, 1, 1, 60}},
      {"H, W, C", {1, 2, 3}, {3, 4, 5}, {1, 2, 3}, {1, 1, 60}},
      {"C alone", {3}, {7}, {3}, {7}},
      {"N alone", {0}, {2}, {0, 3}, {2, 1}},
  };
  for (const FlattenCase& c : kFlattens) {
    auto flatten = One<QuantiFlattenInst>(Feature("in", c.in_mapper, c.in_dims));
    flatten->InferShape();
    EXPECT_EQ(flatten->GetOutput()->attributes->real_dim_mapper, c.mapper) << c.name;
    EXPECT_EQ(flatten->GetOutput()->GetRealDimVector(), c.dims) << c.name;
  }
  auto four = One<QuantiFlattenInst>(MakeFeature("in", {2, 3, 4, 5}));
  four->InferShape();
  EXPECT_EQ(four->GetOutput()->GetRealDim(), (T4<uint32_t>(2, 1, 1, 60)));
  EXPECT_TRUE(four->CheckDimConsistency());

  // Axis 3 covers both extents mapped to C, so 2 and 8 each become 1 and the rank stays five.
  auto mean = MakeInst<MeanInst>("mean", 3, Feature("in", {0, 1, 2, 3, 3}, {1, 4, 4, 2, 8}), Out());
  mean->InferShape();
  EXPECT_EQ(mean->GetOutput()->GetRealDimVector(), (Dims{1, 4, 4, 1, 1}));
}

TEST(RearrangeShapeInferenceTest, TransposeSetPerm) {
  auto transpose = MakeInst<TransposeInst>("t", Feature("in", {1, 2, 3}, {4, 6, 8}), Out());
  transpose->SetPerm({0, 3, 1, 2});
  // SetPerm takes the order over N, H, W, C. This input has no N, so axis 0 drops out and the
  // remaining 3, 1, 2 become positions 2, 0, 1 of the dim vector. Applied to {4, 6, 8} they give
  // {8, 4, 6}.
  EXPECT_EQ(transpose->perm_vector_, (Dims{2, 0, 1}));
  transpose->InferShape();
  EXPECT_EQ(transpose->GetOutput()->GetRealDimVector(), (Dims{8, 4, 6}));
  // Axis 0 is repeated and axis 2 is absent; this is reported as a user error with exit code 2.
  EXPECT_EXIT(transpose->SetPerm({0, 0, 1, 3}), ::testing::ExitedWithCode(2),
              UserError("Permute order of Transpose must be a non-redundant vector of 0~3(correspond to nhwc)."));
  auto five = MakeInst<TransposeInst>("t", Feature("in", {0, 1, 2, 3, 3}, {1, 2, 3, 4, 5}), Out());
  five->SetPerm({0, 3, 1, 2});
  // C owns positions 3 and 4 here, so its single entry in the order expands to both, kept next to
  // each other.
  EXPECT_EQ(five->perm_vector_, (Dims{0, 3, 4, 1, 2}));
}

TEST(RearrangeShapeInferenceTest, ReshapeAndPad) {
  struct Case {
    const char* name;
    int32_t mode;
    T4<uint32_t> want;
  };
  // Mode 0 folds each 2x2 block into channels, 8x8x3 to 4x4x12. Modes 7 and 8 double one axis and
  // keep the rest, so their output has twice the elements of the input.
  const Case kCases[] = {
      {"fold 2x2", 0, {1, 4, 4, 12}}, {"double h", 7, {1, 16, 8, 3}}, {"double w", 8, {1, 8, 16, 3}}};
  for (const Case& c : kCases) {
    auto reshape = MakeReshapeInst("r", MakeFeature("in", {1, 8, 8, 3}), Out());
    reshape->reshape_mode_ = c.mode;
    reshape->InferShape();
    EXPECT_EQ(reshape->GetOutput()->GetRealDim(), c.want) << c.name;
  }
  auto zero = MakeReshapeInst("r", MakeFeature("in", {1, 8, 8, 3}), Out());
  // The mode stays at its default 0, which divides by the factors, so a zero factor reaches the
  // checked T4 division.
  zero->factor_h_ = 0;
  EXPECT_DEATH(zero->InferShape(), InternalError("rhs of T4 / operation has 0 element. "));
  auto never = MakeReshapeInst("r", MakeFeature("in", {1, 8, 8, 4}), Out());
  never->reshape_mode_ = 11;
  EXPECT_EXIT(never->InferShape(), ::testing::ExitedWithCode(2),
              UserError("InferShape in Reshape(WINDOW_PARTITION) Instruction should never be called."));
  // Mode names exist for 0 to 12, so 13 is the first value past the end.
  EXPECT_THROW(GetLayoutConvertModeName(13), std::out_of_range);

  auto pad = MakePadInst("p", MakeFeature("in", {1, 4, 4, 3}), Out());
  pad->pad_before_ = {0, 1, 2, 0};
  pad->pad_after_ = {0, 1, 2, 0};
  pad->InferShape();
  // Each axis grows by its padding on both sides: height 1 + 4 + 1 = 6 and width 2 + 4 + 2 = 8.
  EXPECT_EQ(pad->GetOutput()->GetRealDimVector(), (Dims{1, 6, 8, 3}));
  auto bad_pad = MakePadInst("p", MakeFeature("in", {1, 4, 4, 3}), Out());
  bad_pad->pad_before_ = {0, 1, 2, 0};
  // Five entries against a rank of four; pad_before_ is well formed, so the message is about the
  // pad after.
  bad_pad->pad_after_ = {0, 1, 2, 0, 0};
  EXPECT_EXIT(bad_pad->InferShape(), ::testing::ExitedWithCode(2),
              UserError("pad after dims should equal to output dims"));
}

// Square kernel, no padding and the same stride on both axes, so one number describes both
// directions.
std::shared_ptr<PoolingInst> Pool(const T4<uint32_t>& in, uint32_t kernel, uint32_t stride, int32_t mode) {
  return MakeInst<PoolingInst>("pool", MakeFeature("in", in), Out(), HwPair<uint32_t>{kernel, kernel},
                               HwPair<int32_t>{0, 0}, HwPair<uint32_t>{stride, stride}, mode);
}

TEST(WindowShapeInferenceTest, Pooling) {
  struct Case {
    const char* name;
    bool ceil;
    uint32_t want;
  };
  // (7 - 2) / 2 is 2.5, which gives 2 + 1 = 3 outputs rounded down and 3 + 1 = 4 rounded up.
  const Case kCases[] = {{"floor", false, 3}, {"ceil", true, 4}};
  for (const Case& c : kCases) {
    auto pool = Pool({1, 7, 7, 8}, 2, 2, 0);
    pool->ceil_mode_ = c.ceil;
    pool->InferShape();
    EXPECT_EQ(pool->GetOutput()->GetRealDim(), (T4<uint32_t>(1, c.want, c.want, 8))) << c.name;
  }
  // Mode 2 is the global average. The kernel of 3 is deliberately smaller than the 7x7 input, so
  // inference has to replace it and warn.
  auto global = Pool({1, 7, 7, 8}, 3, 1, 2);
  global->avg_shift_ = 15;
  ::testing::internal::CaptureStderr();
  global->InferShape();
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "WARNING: Global average pooling layer \"pool\" has kernel size of 3x3, but input feature is 7x7, set the "
            "kernel size to feature map size.\n");
  EXPECT_EQ(global->kernel, (HwPair<uint32_t>{7, 7}));
  // 2^15 / 49 is about 668.7, so the multiplier is rounded down. It also shows that the replaced
  // 7x7 kernel is used, not the 3x3 one given.
  EXPECT_EQ(global->avg_multiplier_, 668u);
  EXPECT_EQ(global->GetOutput()->GetRealDim(), (T4<uint32_t>(1, 1, 1, 8)));

  // Only the height is too small: 1 + 1 + 1 = 3 rows for a kernel of 5, while the 8 columns easily
  // hold a kernel of 2.
  auto tall = MakeInst<PoolingInst>("pool", MakeFeature("in", {1, 1, 8, 8}), Out(), HwPair<uint32_t>{5, 2},
                                    HwPair<int32_t>{1, 0}, HwPair<uint32_t>{1, 1}, 0);
  EXPECT_EXIT(tall->InferShape(), ::testing::ExitedWithCode(2),
              UserError("pool kernel 5x2 is larger than its padded input 3x8"));
  EXPECT_DEATH(Pool({1, 8, 8, 8}, 2, 0, 0)->InferShape(), InternalError("Invalid stride, the stride can't be 0."));
}

TEST(WindowShapeInferenceTest, Conv3dStrides) {
  auto conv = MakeInst<Conv3dInst>(
      "c3",
      Tensors{Feature("in", {0, 1, 2, 3}, {1, 8, 8, 4}), testing::MakeTensorOfKind("w", kTensorWeight, {8, 3, 3, 4})},
      Tensors{Out()});
  conv->kernel_h_ = conv->kernel_w_ = conv->kernel_d_ = 1;
  conv->stride_h_ = 1;
  // Only the width stride is zero, so the check has to look beyond the first stride.
  conv->stride_w_ = 0;
  conv->stride_d_ = 1;
  EXPECT_DEATH(conv->InferShape(), InternalError("Invalid stride, the stride can't be 0."));
}

TEST(WindowShapeInferenceTest, RoiResizeRoiAlignAndWarping) {
  auto resize = MakeRoiResizeInst("resize", MakeFeature("in", {1, 10, 8, 4}), Out(), {0, 0}, 0, {0, 0}, 0, 0);
  resize->ratio_h_ = 0.25f;
  resize->ratio_w_ = 1.0f;
  resize->InferShape();
  // The zero ROI size given at construction is resolved to the full 10x8 input and written back to
  // the member.
  EXPECT_EQ(resize->resizing_roi_size_, (HwPair<int32_t>{10, 8}));
  // 10 * 0.25 = 2.5 becomes 3 rows, so the scaled extent is not truncated.
  EXPECT_EQ(resize->GetOutput()->GetRealDim(), (T4<uint32_t>(1, 3, 8, 4)));
  resize->ratio_h_ = 0.0f;
  // A ratio of exactly zero is refused with the same message as a negative one.
  EXPECT_DEATH(resize->InferShape(), InternalError("not support negative ratio now"));

  RoiAlignAttr attr;
  attr.output_shape = {7, 7};
  auto align = MakeRoiAlignInst("align", {MakeFeature("fm", {1, 16, 16, 32}), MakeFeature("rois", {1, 1, 100, 4})},
                                {Out()}, attr);
  align->InferShape();
  // The box count comes from the 100 entries of the "rois" input, and the output has one batch
  // entry per box, with the channels of the feature map.
  EXPECT_EQ(align->attr_.box_count, 100);
  EXPECT_EQ(align->GetOutput()->GetRealDim(), (T4<uint32_t>(100, 7, 7, 32)));

  auto warp = MakeWarpingInst("warp", MakeFeature("in", {1, 4, 4, 8}), MakeFeature("mv", {1, 1, 1, 2}), Out());
  warp->warping_mode_ = 3;
  warp->InferShape();
  // Height and width follow the "mv" input, 1x1, and the channels follow the feature.
  EXPECT_EQ(warp->GetOutput()->GetRealDim(), (T4<uint32_t>(1, 1, 1, 8)));
  auto dconv = MakeWarpingInst("warp", MakeFeature("in", {1, 4, 4, 8}), MakeFeature("mv", {1, 4, 4, 3}), Out());
  dconv->warping_mode_ = 1;
  // This error carries no text, so the pattern expects the newline straight after the prefix.
  EXPECT_DEATH(dconv->InferShape(), "internal error: \n");
}

// Only the end varies; the other vectors are -1 on each axis.
std::shared_ptr<SliceFillInst> Slice(const T4<int32_t>& end) {
  const T4<int32_t> all(-1, -1, -1, -1);
  return MakeSliceFillInst("slice", {MakeFeature("in", {1, 8, 8, 4})}, {Out()}, all, end, all, all, all, all);
}

TEST(WindowShapeInferenceTest, SliceEndsAreResolvedAndClamped) {
  auto whole = Slice({-1, -1, -1, -1});
  whole->InferShape();
  EXPECT_EQ(whole->GetOutput()->GetRealDim(), (T4<uint32_t>(1, 8, 8, 4)));
  // Inference writes the resolved end back, so -1 on each axis becomes the input extent.
  EXPECT_EQ(whole->output_end_, (T4<int32_t>(1, 8, 8, 4)));

  // An end past the input on one axis only is clamped there, with one warning however often the
  // slice is inferred; a fresh process sees the first warning.
  const ChildResult child = RunInChild([] {
    for (int i = 0; i < 2; ++i) {
      auto slice = Slice({1, 12, 8, 4});
      slice->InferShape();
      // A separate exit code carries a wrong shape back to the parent, because a failed
      // expectation recorded in the child would not reach the parent's results.
      if (!(slice->GetOutput()->GetRealDim() == T4<uint32_t>(1, 8, 8, 4))) std::_Exit(3);
    }
  });
  EXPECT_EQ(child.exit_code, 0) << child.output;
  EXPECT_EQ(child.output, "WARNING: slice op: slice slice end point(1x12x8x4) exceed input tensor dim(1x8x8x4).\n");

  // Only -1 stands for an open end. A channel end of 0 is taken literally, leaving nothing between
  // start 0 and end 0.
  EXPECT_EXIT(Slice({1, 8, 8, 0})->InferShape(), ::testing::ExitedWithCode(2),
              UserError("slice op: slice slice start(0x0x0x0) larger than end(1x8x8x0)?"));
}

}  // namespace
}  // namespace qxdk
