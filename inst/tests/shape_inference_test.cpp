// Shape inference of the element-wise, copy, channel, post-process and convolution-like
// instructions, and the refusal of windows that do not fit and of zero strides.
#include <gtest/gtest.h>

#include "inst/all_insts.h"
#include "inst/tests/test_doubles.h"
#include "testsupport/regex_escape.h"

namespace qxdk {
namespace {

using testing::MakeFeature;
using testing::MakeTensorOfKind;
using testsupport::RegexEscape;
using Tensors = std::vector<std::shared_ptr<Tensor>>;
using Dims = std::vector<uint32_t>;
using Mapper = std::vector<int32_t>;

// EXPECT_DEATH and EXPECT_EXIT take a regular expression, so the message is escaped: the "?" of
// "channel_max?" or the "." after "element" would otherwise act as operators. Nothing is required
// after the message, so text may follow it.
std::string InternalError(const std::string& message) { return "internal error: " + RegexEscape(message); }
// The closing newline is part of the pattern, so a user error has to end right after the expected
// text. The tests pair it with exit code 2.
std::string UserError(const std::string& message) { return "ERROR: " + RegexEscape(message) + "\n"; }

// A feature with its own mapper and dim vector.
std::shared_ptr<Tensor> Feature(const std::string& name, Mapper mapper, Dims dims,
                                uint32_t element_type = ELEMENT_TYPE_INT8) {
  // Entry i of the mapper names the axis of dims[i]: 0 is N, 1 is H, 2 is W and 3 is C. Several
  // entries may name one axis, whose extent is then their product, and an axis without an entry
  // counts as 1.
  auto t = Tensor::CreateFeature(name, element_type);
  t->SetDimVectorMapper(std::move(mapper));
  t->SetRealDimVector(std::move(dims));
  return t;
}

// The output starts without a mapper or dimensions, so what a test reads from it after InferShape
// was written by InferShape.
std::shared_ptr<Tensor> Out() { return Tensor::CreateDefaultFeature("out"); }

// The output has two channels however many C entries the input has. With one C entry the input's
// mapper still fits and is kept; with two it can't describe a single C extent, so the output falls
// back to {0, 1, 2, 3}.
TEST(ShapeInferenceTest, ChannelMaxKeepsOrDropsTheMapper) {
  struct Case {
    const char* name;
    Mapper mapper;
    Dims dims;
    Mapper want_mapper;
    Dims want_dims;
  };
  const Case kCases[] = {
      {"one C entry keeps the mapper", {0, 1, 2, 3}, {1, 4, 6, 8}, {0, 1, 2, 3}, {1, 4, 6, 2}},
      {"two C entries take the default mapper", {0, 1, 2, 3, 3}, {1, 4, 6, 2, 4}, {0, 1, 2, 3}, {1, 4, 6, 2}},
  };
  for (const Case& c : kCases) {
    auto inst = MakeChannelMaxInst("max", Feature("in", c.mapper, c.dims), Out());
    inst->InferShape();
    EXPECT_EQ(inst->GetOutput()->attributes->real_dim_mapper, c.want_mapper) << c.name;
    EXPECT_EQ(inst->GetOutput()->GetRealDimVector(), c.want_dims) << c.name;
    // The group size is the whole C extent, not the last entry: the second case folds 2 and 4 into
    // 8.
    EXPECT_EQ(inst->channel_per_group, 8u) << c.name;
  }
  // An N, H, W mapper leaves no channel axis to take the maximum over, which is an internal error
  // and not a C extent of 1.
  auto unmapped_c = MakeChannelMaxInst("max", Feature("in", {0, 1, 2}, {1, 4, 6}), Out());
  EXPECT_DEATH(unmapped_c->InferShape(), InternalError("no dim is mapped to C but is doing channel_max?"));
}

// With equal mappers, broadcasting works entry by entry and an extent of 1 gives way to the other
// input's: {1, 8, 1, 16} with {4, 8, 5, 1} gives {4, 8, 5, 16}.
TEST(ShapeInferenceTest, ElementwiseBroadcastsOverEqualMappers) {
  auto same =
      MakeElementwiseInst("add", ElementwiseInst::ADD,
                          {Feature("a", {0, 1, 2, 3}, {1, 8, 1, 16}), Feature("b", {0, 1, 2, 3}, {4, 8, 5, 1})}, Out());
  same->InferShape();
  EXPECT_EQ(same->GetOutput()->GetRealDimVector(), (Dims{4, 8, 5, 16}));

  // Here the entries don't line up, so the inputs are compared as N, H, W, C extents. The second
  // input reads as 1x8x5x16, the only stretched axis is W (1 to 5), and the output takes the
  // default mapper.
  auto differ =
      MakeElementwiseInst("add", ElementwiseInst::ADD,
                          {Feature("a", {0, 1, 2, 3}, {1, 8, 1, 16}), Feature("b", {1, 2, 3}, {8, 5, 16})}, Out());
  differ->InferShape();
  EXPECT_EQ(differ->GetOutput()->attributes->real_dim_mapper, (Mapper{0, 1, 2, 3}));
  EXPECT_EQ(differ->GetOutput()->GetRealDim(), (T4<uint32_t>(1, 8, 5, 16)));
}

// The output adds as many channels as fit in eight bytes of the element type: 3 + 8 / 2 = 7 for
// int16 and 3 + 8 / 1 = 11 for int8.
TEST(ShapeInferenceTest, FilterWidensTheChannelsByEightBytes) {
  struct Case {
    const char* name;
    uint32_t element_type;
    uint32_t channels;
  };
  const Case kCases[] = {{"int16", ELEMENT_TYPE_INT16, 7}, {"int8", ELEMENT_TYPE_INT8, 11}};
  for (const Case& c : kCases) {
    auto filter = MakeFilterInst("filter", MakeFeature("in", {1, 4, 4, 3}, c.element_type), Out(), false);
    filter->anchor_dim = 3;
    filter->filter_channel_num = 5;
    filter->InferShape();
    EXPECT_EQ(filter->GetOutput()->GetRealDim(), (T4<uint32_t>(1, 4, 4, c.channels))) << c.name;
    // Unlike the output's channel count, this value doesn't depend on the element type.
    EXPECT_EQ(filter->channel_end, 4) << c.name;
  }
  // An anchor dim of 4 against 3 input channels doesn't divide evenly. This is reported as an
  // unsupported model with exit code 1, whereas user errors exit with 2.
  auto bad = MakeFilterInst("filter", MakeFeature("in", {1, 4, 4, 3}), Out(), false);
  bad->anchor_dim = 4;
  EXPECT_EXIT(bad->InferShape(), ::testing::ExitedWithCode(1),
              "unsupported model: " +
                  RegexEscape("Filter operator only supports anchor dim be divisible by the channel of input dim in a "
                              "feature map.") +
                  "\n");
}

// The four inputs are tiled two by two, which doubles the rows and columns and keeps the channels:
// 1x4x6x8 becomes 1x8x12x8.
TEST(ShapeInferenceTest, CompositeAndChannelPostProcess) {
  Tensors ins;
  for (int i = 0; i < 4; ++i) ins.push_back(MakeFeature("in" + std::to_string(i), {1, 4, 6, 8}));
  auto composite = MakeInst<CompositeInst>("composite", ins, Out());
  composite->InferShape();
  EXPECT_EQ(composite->GetOutput()->GetRealDim(), (T4<uint32_t>(1, 8, 12, 8)));
  // Only the channel count of one input differs, which is enough to refuse the set.
  ins[2] = MakeFeature("odd", {1, 4, 6, 4});
  EXPECT_DEATH(MakeInst<CompositeInst>("composite", ins, Out())->InferShape(),
               InternalError("The 4 inputs should have the same shape"));

  auto post =
      MakeInst<ChannelMaxPostProcessInst>("post", Tensors{Feature("in", {0, 1, 2, 3}, {1, 10, 4, 8})}, Tensors{Out()});
  // The height is divided with rounding down, 10 / 4 = 2, and the 8 channels become 2.
  post->height_divisor = 4;
  post->InferShape();
  EXPECT_EQ(post->GetOutput()->GetRealDimVector(), (Dims{1, 2, 4, 2}));
  // The zero is caught by the element check of the T4 division, hence a message that speaks of T4
  // and not of the layer.
  post->height_divisor = 0;
  EXPECT_DEATH(post->InferShape(), InternalError("rhs of T4 / operation has 0 element. "));
}

// The batch of 2 comes from the first input, as the other two have batch 1, and the 100 boxes come
// from the attribute. The output has no H entry: its boxes lie along W.
TEST(ShapeInferenceTest, DetectionOutputsKeepBatchThenBoxes) {
  Tensors ins{Feature("in", {0, 1, 2, 3}, {2, 9, 9, 64}), MakeFeature("anchors", {1, 1, 1, 4}),
              MakeFeature("priors", {1, 1, 1, 4})};
  DetectionPostProcessAttr attr;
  attr.nms_output_bbox_num = 100;
  auto detection = MakeInst<DetectionPostProcessInst>("det", ins, Tensors{Out()}, attr);
  detection->InferShape();
  EXPECT_EQ(detection->GetOutput()->attributes->real_dim_mapper, (Mapper{0, 2, 3}));
  EXPECT_EQ(detection->GetOutput()->GetRealDimVector(), (Dims{2, 100, 6}));
}

TEST(ShapeInferenceTest, CopyExtentClipsToTheSource) {
  auto root = MakeFeature("root", {1, 8, 8, 4});
  // The view covers rows 2 to 7 of the root, while src_coord below is given in the root's
  // coordinates.
  auto source = root->CreateChild(Roi({0, 2, 0, 0}, {1, 6, 8, 4}));
  auto make = [&](const T4<uint32_t>& out_dims) {
    auto copy = MakeInst<CpuCopyFillInst>("copy", Tensors{source, MakeFeature("dst", out_dims)},
                                          Tensors{MakeFeature("out", out_dims)});
    copy->src_coord = T4<int32_t>(0, 0, 0, 0);  // two rows above the view
    copy->dst_coord = T4<int32_t>(0, 0, 0, 0);
    copy->copy_size = T4<uint32_t>(1, 4, 8, 4);
    return copy;
  };
  // The copy asks for rows 0 to 3, of which the view holds rows 2 and 3, so the row extent shrinks
  // from 4 to 2. The other axes lie fully inside the view and stay as they are.
  EXPECT_EQ(make({1, 8, 8, 4})->GetCopyExtent(), (T4<uint32_t>(1, 2, 8, 4)));
  // A destination of one row can't take the two rows that remain. The pattern expects an internal
  // error with an empty message.
  EXPECT_DEATH(make({1, 1, 8, 4})->GetCopyExtent(), "internal error: \n");
}

TEST(ShapeInferenceTest, OpticalPyramidLevelsFromTheLevelTable) {
  auto pyramid = MakeInst<OpticalPyramidInst>("pyramid", Tensors{MakeFeature("grey", {1, 9, 15, 1})},
                                              Tensors{Out(), Out(), Out()});
  pyramid->pyramid_level = 2;
  // The table is indexed by level, level 0 being the input. Each step halves rows and columns
  // rounding up: 9, 5, 3 and 15, 8, 4.
  pyramid->level_dims = {{1, 9, 15, 1}, {1, 5, 8, 1}, {1, 3, 4, 1}};
  pyramid->scalar_output_levels = {1, 2};
  pyramid->grad_output_levels = {2};
  // These maps go from a level to an output number: scalar levels 1 and 2 fill outputs 0 and 1,
  // and the gradient of level 2 fills output 2. Outputs 1 and 2 therefore share the extents of
  // level 2.
  pyramid->scalar_output_index = {{1, 0}, {2, 1}};
  pyramid->grad_output_index = {{2, 2}};
  pyramid->InferShape();
  EXPECT_EQ(pyramid->GetOutput(0)->GetRealDim(), (T4<uint32_t>(1, 5, 8, 1)));
  EXPECT_EQ(pyramid->GetOutput(1)->GetRealDim(), (T4<uint32_t>(1, 3, 4, 1)));
  EXPECT_EQ(pyramid->GetOutput(2)->GetRealDim(), (T4<uint32_t>(1, 3, 4, 1)));
  // The level lists now account for two of the three outputs, and InferShape stops with an empty
  // internal error.
  pyramid->grad_output_levels = {};
  EXPECT_DEATH(pyramid->InferShape(), "internal error: \n");
}

TEST(ShapeInferenceTest, RefusedShapes) {
  auto split_max = MakeInst<SplitChannelMaxOutInst>(
      "split",
      Tensors{Feature("in", {1, 2, 3}, {4, 6, 8}), MakeFeature("b", {1, 1, 1, 1}), MakeFeature("c", {1, 1, 1, 1})},
      Tensors{Out()});
  // The rule concerns the length of the dim vector: {4, 6, 8} is refused although its mapper gives
  // valid H, W and C extents.
  EXPECT_DEATH(split_max->InferShape(), "internal error: Layer split input dim vector should have at least 4 entries");
  // The missing weight and bias are a user error that names the layer and the number of inputs
  // found.
  auto poly = MakeInst<LinearPolynomial>("poly", Tensors{MakeFeature("in", {1, 4, 4, 3})}, Tensors{Out()}, 8, false);
  EXPECT_EXIT(poly->InferShape(), ::testing::ExitedWithCode(2),
              UserError("Layer poly should have 3 inputs (feature, weight, bias), but get 1"));
  // A tile ends in the internal error on any call to InferShape here, so empty tensor lists are
  // enough to reach it.
  EXPECT_DEATH(MakeInst<TileInst>("tile", Tensors{}, Tensors{})->InferShape(), InternalError("should not come here!"));
}

// Weight and bias arrive without dimensions and are shaped from output_channel_num, so that field
// has to be set before InferShape. The weight's last entry is the input's channel count, 3, in
// channel mode and 1 otherwise; the bias has one entry per output channel.
TEST(ShapeInferenceTest, LinearPolynomialShapesItsParameters) {
  struct Case {
    const char* name;
    bool channel_mode;
    Dims weight;
  };
  const Case kCases[] = {{"per channel", true, {5, 1, 1, 3}}, {"shared", false, {5, 1, 1, 1}}};
  for (const Case& c : kCases) {
    auto poly = MakeInst<LinearPolynomial>(
        "poly",
        Tensors{MakeFeature("in", {1, 4, 4, 3}), Tensor::CreateWeight("w", ELEMENT_TYPE_INT8),
                Tensor::CreateBias("b", ELEMENT_TYPE_INT32)},
        Tensors{Out()}, 8, c.channel_mode);
    poly->output_channel_num = 5;
    poly->InferShape();
    EXPECT_EQ(poly->GetInput(1)->GetRealDimVector(), c.weight) << c.name;
    EXPECT_EQ(poly->GetInput(2)->GetRealDimVector(), (Dims{5})) << c.name;
    EXPECT_EQ(poly->GetOutput()->GetRealDim(), (T4<uint32_t>(1, 4, 4, 5))) << c.name;
  }
}

// ---- Convolution-like instructions ----

std::shared_ptr<ConvInst> Conv(std::shared_ptr<Tensor> feature, uint32_t filters, uint32_t kernel, uint32_t stride,
                               int32_t pad, uint32_t group = 1) {
  // Each filter sees the channels of one group only, so the weight's last extent is c / group. The
  // division rounds down, so `group` should divide the channel count.
  const uint32_t c = feature->GetRealDim().c;
  return MakeConvInst("conv", feature, MakeTensorOfKind("w", kTensorWeight, {filters, kernel, kernel, c / group}),
                      MakeTensorOfKind("b", kTensorBias, {filters, 1, 1, 1}, ELEMENT_TYPE_INT32), nullptr, Out(),
                      {kernel, kernel}, {pad, pad}, {stride, stride}, group);
}

// An extent is (input + both pads - window) / stride + 1, rounding the division down. Dilation 1
// has a window of 3: (224 + 2 - 3) / 2 + 1 = 112. Dilation 2 spreads the kernel over 2 * 2 + 1 = 5
// rows: (224 + 2 - 5) / 2 + 1 = 111.
TEST(ConvShapeInferenceTest, OutputExtents) {
  struct Case {
    const char* name;
    uint32_t dilation;
    T4<uint32_t> want;
  };
  const Case kCases[] = {{"dilation 1", 1, {1, 112, 112, 64}}, {"dilation 2", 2, {1, 111, 111, 64}}};
  for (const Case& c : kCases) {
    auto conv = Conv(MakeFeature("in", {1, 224, 224, 3}), 64, 3, 2, 1);
    conv->dilation = {c.dilation, c.dilation};
    conv->InferShape();
    EXPECT_EQ(conv->GetOutput()->GetRealDim(), c.want) << c.name;
  }
}

TEST(ConvShapeInferenceTest, UnshapedWeightTakesTheFilterCount) {
  auto make = [](uint32_t channels) {
    // The filter count is stored negated in the first extent, which as uint32_t wraps to a huge
    // number. InferShape has to turn it back into 64 and replace the placeholder channel extent
    // with 32 / 2 = 16.
    auto weight = MakeTensorOfKind("w", kTensorWeight, {static_cast<uint32_t>(-64), 3, 3, 1});
    return MakeConvInst("conv", MakeFeature("in", {1, 8, 8, channels}), weight,
                        Tensor::CreateBias("b", ELEMENT_TYPE_INT32), nullptr, Out(), {3, 3}, {1, 1}, {1, 1}, 2);
  };
  auto conv = make(32);
  conv->InferShape();
  EXPECT_EQ(conv->GetInput(1)->GetRealDimVector(), (Dims{64, 3, 3, 16}));
  EXPECT_EQ(conv->GetInput(2)->GetRealDimVector(), (Dims{64}));
  EXPECT_EQ(conv->GetOutput()->GetRealDim(), (T4<uint32_t>(1, 8, 8, 64)));
  // The input channels per group are kept on the instruction too and agree with the weight's last
  // extent.
  EXPECT_EQ(conv->group_input_channel, 16u);
  // 31 channels can't be shared evenly by two groups, so the input is refused instead of being
  // rounded down to 15 per group.
  EXPECT_EXIT(make(31)->InferShape(), ::testing::ExitedWithCode(2),
              UserError("conv input feature is 1x8x8x31, but group number is 2"));
}

TEST(ConvShapeInferenceTest, UserErrors) {
  // The two H entries would fold to 2 * 8 = 16 rows, but a window can't slide over a folded axis,
  // so a convolution wants exactly one entry for each of H, W and C.
  auto two_h = Conv(Feature("in", {0, 1, 1, 2, 3}, {1, 2, 8, 16, 3}), 8, 3, 1, 1);
  EXPECT_EXIT(two_h->InferShape(), ::testing::ExitedWithCode(2),
              UserError("0 or multiple dimensions are mapped to H, W, or C"));

  // A 3x3 kernel with pad 1 and stride 1 keeps 8x8, so a 4x4 sum input can't be added to the
  // result. No broadcasting is attempted.
  auto sumin = MakeConvInst("conv", MakeFeature("in", {1, 8, 8, 3}), MakeTensorOfKind("w", kTensorWeight, {8, 3, 3, 3}),
                            MakeTensorOfKind("b", kTensorBias, {8, 1, 1, 1}, ELEMENT_TYPE_INT32),
                            MakeFeature("s", {1, 4, 4, 8}), Out(), {3, 3}, {1, 1}, {1, 1}, 1);
  sumin->GetOutput()->name = "o";
  EXPECT_EXIT(sumin->InferShape(), ::testing::ExitedWithCode(2),
              UserError("output \"o\" dimension (1x8x8x8) is different from sumin \"s\" dimension (1x4x4x8), please "
                        "check the model input dimension"));

  // A window larger than its padded input would wrap the output to about 4 billion rows.
  auto tall = MakeConvInst("conv", MakeFeature("in", {1, 1, 8, 3}), MakeTensorOfKind("w", kTensorWeight, {8, 5, 3, 3}),
                           MakeTensorOfKind("b", kTensorBias, {8, 1, 1, 1}, ELEMENT_TYPE_INT32), nullptr, Out(), {5, 3},
                           {1, 1}, {1, 1}, 1);
  // Only the height is at fault: 1 + 2 = 3 padded rows are fewer than the kernel's 5, while the
  // width of 8 + 2 = 10 takes the kernel's 3.
  EXPECT_EXIT(tall->InferShape(), ::testing::ExitedWithCode(2),
              UserError("conv kernel 5x3 is larger than its padded input 3x10"));
  // A zero stride would be a division by zero in the extent, so it is refused as an internal error
  // before any shape is produced.
  auto zero_stride = Conv(MakeFeature("in", {1, 8, 8, 3}), 8, 3, 0, 1);
  EXPECT_DEATH(zero_stride->InferShape(), InternalError("Invalid stride, the stride can't be 0."));
}

// A deconvolution runs the convolution formula backwards: (8 - 1) * 2 - 2 * 1 + 4 = 16 rows and
// columns. Its weight is still stored with the output channels first and the input channels last.
TEST(ConvShapeInferenceTest, DeconvolutionAndCorrelation) {
  auto deconv =
      MakeInst<DeconvInst>("deconv", MakeFeature("in", {1, 8, 8, 16}), Tensor::CreateWeight("w", ELEMENT_TYPE_INT8),
                           Tensor::CreateBias("b", ELEMENT_TYPE_INT32), nullptr, Out(), HwPair<uint32_t>{4, 4},
                           HwPair<int32_t>{1, 1}, HwPair<int32_t>{0, 0}, HwPair<uint32_t>{2, 2}, 8u, 1u, false);
  deconv->InferShape();
  EXPECT_EQ(deconv->GetOutput()->GetRealDim(), (T4<uint32_t>(1, 16, 16, 8)));
  EXPECT_EQ(deconv->GetInput(1)->GetRealDimVector(), (Dims{8, 4, 4, 16}));

  // A displacement of d gives (2d + 1) squared output channels, 9 * 9 = 81 for 4, and the padding
  // of 4 on each side keeps the 32 rows. With a displacement of 20 the search spans 41 rows, more
  // than the 32 unpadded ones, and H is reported first.
  struct Case {
    const char* name;
    CorrelationParams params;
    const char* error;  // null: 1x32x32x81
  };
  const Case kCases[] = {
      {"displacement 4", {1, 4, 1, 1, 4, 0}, nullptr},
      {"padding too small", {1, 20, 2, 1, 0, 0}, "Correlation (corr) infer shape error (h-dim)"},
  };
  for (const Case& c : kCases) {
    auto corr = MakeInst<CorrelationInst>("corr", MakeFeature("a", {1, 32, 32, 64}), MakeFeature("b", {1, 32, 32, 64}),
                                          Out(), c.params);
    if (c.error == nullptr) {
      corr->InferShape();
      EXPECT_EQ(corr->GetOutput()->GetRealDim(), (T4<uint32_t>(1, 32, 32, 81))) << c.name;
    } else {
      EXPECT_EXIT(corr->InferShape(), ::testing::ExitedWithCode(2), UserError(c.error)) << c.name;
    }
  }
  // The parameters are rebuilt on each turn, so exactly one stride is zero at a time and both are
  // shown to be checked.
  for (int which = 0; which < 2; ++which) {
    CorrelationParams params{1, 4, 1, 1, 4, 0};
    (which == 0 ? params.stride1 : params.stride2) = 0;
    auto corr = MakeInst<CorrelationInst>("corr", MakeFeature("a", {1, 8, 8, 4}), MakeFeature("b", {1, 8, 8, 4}), Out(),
                                          params);
    EXPECT_DEATH(corr->InferShape(), InternalError("Invalid stride, the stride can't be 0.")) << which;
  }
}

}  // namespace
}  // namespace qxdk
