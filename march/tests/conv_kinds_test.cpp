// Convolution kinds: the classification on both generations, the stored kind and the
// fully-connected output mark, the first generation's fully-connected and large-weight limits,
// and the channel alignments that depend on the kind.
#include <gtest/gtest.h>

#include <memory>

#include "march/make_march_config.h"
#include "march/tests/march_test_graph.h"
#include "march/v31_config.h"

namespace qxdk {
namespace {

using march_test::ConvShape;
using march_test::MakeConv;
using march_test::MakeTensor;

// A 3x3 depthwise-shaped convolution: one channel per group.
ConvShape Depthwise() {
  ConvShape s;
  // 16 groups over 16 channels. The tests start from this shape and change what they need.
  s.group = 16;
  return s;
}

// Most shapes differ from a depthwise or fully-connected one in a single respect, so a changed
// kind points to the condition behind it.
TEST(ConvKindTest, ClassificationOnBothGenerations) {
  ConvShape one_by_one = Depthwise();
  one_by_one.kernel = {1, 1};
  // A 1x1 kernel needs no padding to keep the height and width.
  one_by_one.padding = {0, 0};
  ConvShape with_sumin = Depthwise();
  with_sumin.sumin_type = ELEMENT_TYPE_INT8;
  ConvShape fc;
  // The input is as large as the 4x4 kernel and there is no padding, so the kernel has one
  // position and the output is 1x1.
  fc.input = {1, 4, 4, 16};
  fc.output = {1, 1, 1, 8};
  fc.kernel = {4, 4};
  fc.padding = {0, 0};
  ConvShape fc_padded = fc;
  fc_padded.padding = {1, 0};
  // Together with the stride 1 shape below, this shows that an int32 output alone does not decide
  // on doraq: it keeps depthwise at stride 1 and gives it up at stride 2. Velna refuses both.
  ConvShape wide_stride2 = Depthwise();
  wide_stride2.output = {1, 4, 4, 16};
  wide_stride2.stride = {2, 2};
  wide_stride2.output_type = ELEMENT_TYPE_INT32;
  ConvShape wide_stride1 = Depthwise();
  wide_stride1.output_type = ELEMENT_TYPE_INT32;
  ConvShape grouped;
  // 16 channels in 4 groups leave 4 a group, too many for depthwise.
  grouped.group = 4;

  // The two flags come from the caller and can only rule a kind out: a refused depthwise falls
  // back to GROUP_BY_SW, a refused fully connected to NORMAL.
  struct Case {
    const char* name;
    ConvShape shape;
    bool allow_depthwise;
    bool allow_fc;
    ConvKind want_velna;
    ConvKind want_doraq;
  };
  // The generations disagree in three rows: int8 sum-in, input the kernel's size, and int32
  // depthwise at stride 1.
  const Case kCases[] = {
      {"one group", ConvShape{}, true, true, ConvKind::NORMAL, ConvKind::NORMAL},
      {"depthwise 3x3", Depthwise(), true, true, ConvKind::DEPTHWISE, ConvKind::DEPTHWISE},
      {"depthwise not allowed", Depthwise(), false, true, ConvKind::GROUP_BY_SW, ConvKind::GROUP_BY_SW},
      {"1x1 one channel per group", one_by_one, true, true, ConvKind::GROUP_BY_SW, ConvKind::GROUP_BY_SW},
      {"depthwise with int8 sum-in", with_sumin, true, true, ConvKind::GROUP_BY_SW, ConvKind::DEPTHWISE},
      {"input the kernel's size", fc, true, true, ConvKind::FULLY_CONNECTED, ConvKind::NORMAL},
      {"fully connected not allowed", fc, true, false, ConvKind::NORMAL, ConvKind::NORMAL},
      {"fully connected with top padding", fc_padded, true, true, ConvKind::NORMAL, ConvKind::NORMAL},
      {"stride 2 int32 depthwise", wide_stride2, true, true, ConvKind::GROUP_BY_SW, ConvKind::GROUP_BY_SW},
      {"stride 1 int32 depthwise", wide_stride1, true, true, ConvKind::GROUP_BY_SW, ConvKind::DEPTHWISE},
      {"four channels per group", grouped, true, true, ConvKind::GROUP_BY_SW, ConvKind::GROUP_BY_SW},
  };
  std::unique_ptr<MarchConfig> velna = MakeMarchConfig(kMarchQ7);
  std::unique_ptr<MarchConfig> doraq = MakeMarchConfig(kMarchV31);
  for (const Case& c : kCases) {
    auto conv = MakeConv(c.shape);
    EXPECT_EQ(velna->GetConvKind(*conv, c.allow_depthwise, c.allow_fc), c.want_velna) << c.name;
    EXPECT_EQ(doraq->GetConvKind(*conv, c.allow_depthwise, c.allow_fc), c.want_doraq) << c.name;
  }
}

// The kind is kept on the convolution and the mark on its output tensor, so both outlive the call.
// Classifying again therefore has to clear the mark, not just set it when needed.
TEST(ConvKindTest, SetConvKindStoresKindAndMarksOutput) {
  std::unique_ptr<MarchConfig> velna = MakeMarchConfig(kMarchQ7);
  ConvShape fc;
  fc.input = {1, 4, 4, 16};
  fc.output = {1, 1, 1, 8};
  fc.kernel = {4, 4};
  fc.padding = {0, 0};
  auto conv = MakeConv(fc);
  velna->SetConvKind(*conv, true, true);
  EXPECT_EQ(conv->conv_type, FULLY_CONNECTED);
  EXPECT_EQ(conv->GetConvTypeName(), "FULLY_CONNECTED");
  EXPECT_TRUE(conv->GetOutput()->attributes->is_fc_output);
  // Classified again without the fully-connected mode, the mark goes.
  velna->SetConvKind(*conv, true, false);
  EXPECT_EQ(conv->conv_type, NORMAL);
  EXPECT_FALSE(conv->GetOutput()->attributes->is_fc_output);
}

// The bound on the weight looks at H x W x C, not at N. On velna 16 x 16 x 64 = 16384 passes for
// int8 and 16 x 16 x 65 = 16640 does not, though it does for int32.
TEST(ConvKindTest, FirstGenerationFullyConnectedLimits) {
  struct Case {
    const char* name;
    uint32_t march;
    T4<uint32_t> weight;  // (N, H, W, C)
    uint32_t output_type;
    bool want;
  };
  // Height, width and channels also have limits of their own: a 1 x 32 x 1 weight has just 32
  // elements and is still refused, and 16385 channels fail where 16384 pass.
  const Case kCases[] = {
      {"velna 16x16x64 int8", kMarchQ7, {8, 16, 16, 64}, ELEMENT_TYPE_INT8, true},
      {"velna 16x16x65 int8", kMarchQ7, {8, 16, 16, 65}, ELEMENT_TYPE_INT8, false},
      {"velna 16x16x65 int32", kMarchQ7, {8, 16, 16, 65}, ELEMENT_TYPE_INT32, true},
      {"velna2 16x16x65 int8", kMarchQ7A, {8, 16, 16, 65}, ELEMENT_TYPE_INT8, true},
      {"velna2 16x16x129 int8", kMarchQ7A, {8, 16, 16, 129}, ELEMENT_TYPE_INT8, false},
      {"velna2 16x16x129 int32", kMarchQ7A, {8, 16, 16, 129}, ELEMENT_TYPE_INT32, true},
      {"width 32", kMarchQ7A, {8, 1, 32, 1}, ELEMENT_TYPE_INT32, false},
      {"height 32", kMarchQ7A, {8, 32, 1, 1}, ELEMENT_TYPE_INT32, false},
      {"channels above 16384", kMarchQ7A, {8, 1, 1, 16385}, ELEMENT_TYPE_INT32, false},
      {"channels 16384", kMarchQ7A, {8, 1, 1, 16384}, ELEMENT_TYPE_INT32, true},
  };
  for (const Case& c : kCases) {
    std::unique_ptr<MarchConfig> config = MakeMarchConfig(c.march);
    ConvShape s;
    // Input height, width and channels equal the weight's, which gives the fully-connected shape
    // in every row and leaves the limits alone to decide.
    s.input = {1, c.weight.h, c.weight.w, c.weight.c};
    s.output = {1, 1, 1, c.weight.n};
    s.kernel = {c.weight.h, c.weight.w};
    s.padding = {0, 0};
    s.output_type = c.output_type;
    EXPECT_EQ(config->SupportsFullyConnected(*MakeConv(s)), c.want) << c.name;
  }
  // The second generation has no fully-connected mode.
  EXPECT_FALSE(MakeMarchConfig(kMarchV31)->SupportsFullyConnected(*MakeConv(ConvShape{})));
}

// Both bounds are inclusive: 2048 channels are not yet large, and neither is 16 x 16 x 128 = 32768
// elements.
TEST(ConvKindTest, FirstGenerationLargeWeight) {
  struct Case {
    const char* name;
    T4<uint32_t> weight;
    bool want;
  };
  const Case kCases[] = {
      {"2048 channels", {8, 1, 1, 2048}, false},
      {"2049 channels", {8, 1, 1, 2049}, true},
      {"32768 elements", {8, 16, 16, 128}, false},
      {"32769 elements", {8, 3, 1, 10923}, true},
  };
  std::unique_ptr<MarchConfig> velna = MakeMarchConfig(kMarchQ7);
  std::unique_ptr<MarchConfig> doraq = MakeMarchConfig(kMarchV31);
  for (const Case& c : kCases) {
    ConvShape s;
    s.input = {1, 8, 8, c.weight.c};
    s.output = {1, 8, 8, c.weight.n};
    s.kernel = {c.weight.h, c.weight.w};
    auto conv = MakeConv(s);
    EXPECT_EQ(velna->HasLargeWeight(*conv), c.want) << c.name;
    // The same weights are never large on the second generation.
    EXPECT_FALSE(doraq->HasLargeWeight(*conv)) << c.name;
  }
  // The second input must be a weight or an SRAM buffer.
  auto conv = MakeConv(ConvShape{});
  // Puts a feature tensor in the weight's place, which the query treats as an internal error
  // instead of answering false.
  conv->inputs[1] = MakeTensor("f", kTensorFeature, {8, 3, 3, 16});
  EXPECT_DEATH(velna->HasLargeWeight(*conv), "internal error");
}

// For int8 on the first generation the alignment is 4 times the fewest 4-channel blocks whose
// count times the kernel area reaches a bound, 2 on velna and 3 on velna2. A 3x3 kernel gets there
// with one block, a 1x1 needs two or three.
TEST(ConvKindTest, ChannelAlignments) {
  ConvShape k3;
  ConvShape k1;
  k1.kernel = {1, 1};
  k1.padding = {0, 0};
  ConvShape k1_int32 = k1;
  k1_int32.output_type = ELEMENT_TYPE_INT32;
  ConvShape k1_sumin = k1;
  k1_sumin.sumin_type = ELEMENT_TYPE_INT8;
  ConvShape fc;
  fc.input = {1, 3, 3, 16};
  fc.output = {1, 1, 1, 8};
  fc.padding = {0, 0};
  struct Case {
    const char* name;
    uint32_t march;
    ConvShape shape;
    ConvKind kind;
    uint32_t want;
  };
  // Fully connected counts elements instead: one block gives 3 x 3 x 4 = 36, below 64, and two
  // give 72, so the alignment is 8. Int32 output and sum-in raise it to 32 and 16 for the 1x1
  // kernel.
  const Case kCases[] = {
      {"velna 3x3 int8", kMarchQ7, k3, ConvKind::NORMAL, 4},       // 1 x 9 >= 2
      {"velna2 1x1 int8", kMarchQ7A, k1, ConvKind::NORMAL, 12},    // 3 x 1 >= 3
      {"velna 1x1 int8", kMarchQ7, k1, ConvKind::GROUP_BY_SW, 8},  // 2 x 1 >= 2
      {"velna 1x1 int32", kMarchQ7, k1_int32, ConvKind::NORMAL, 32},
      {"velna2 1x1 sum-in", kMarchQ7A, k1_sumin, ConvKind::NORMAL, 16},
      {"velna fully connected 3x3", kMarchQ7, fc, ConvKind::FULLY_CONNECTED, 8},  // 2 x 3 x 3 x 4 >= 64
      {"velna depthwise", kMarchQ7, k3, ConvKind::DEPTHWISE, 1},
      {"doraq any", kMarchV31, k1_int32, ConvKind::NORMAL, 1},
  };
  for (const Case& c : kCases) {
    auto conv = MakeConv(c.shape);
    // The kind is written directly because the alignment depends on the stored one. This also lets
    // a row pair a shape with a kind that classification would not give it.
    conv->conv_type = c.kind;
    EXPECT_EQ(MakeMarchConfig(c.march)->GetConvChannelAlignment(*conv), c.want) << c.name;
  }
}

// The shape s is changed step by step and each check sees all the changes before it, so the order
// of these lines matters. The last checks on velna still use int4 input and stride {1, 2}.
TEST(ConvKindTest, GroupConvChannelAlignments) {
  std::unique_ptr<MarchConfig> doraq = MakeMarchConfig(kMarchV31);
  std::unique_ptr<MarchConfig> velna = MakeMarchConfig(kMarchQ7);
  ConvShape s;
  s.group = 4;
  EXPECT_EQ(doraq->GetGroupConvInputChannelAlignment(*MakeConv(s)), 4u);
  // Going from int8 to int4 doubles the input alignment from 4 to 8 channels.
  s.input_type = ELEMENT_TYPE_INT4;
  EXPECT_EQ(doraq->GetGroupConvInputChannelAlignment(*MakeConv(s)), 8u);
  EXPECT_EQ(doraq->GetGroupConvOutputChannelAlignment(*MakeConv(s)), 8u);
  // Stride 2 on one axis is enough to raise the output alignment from 8 to 16.
  s.stride = {1, 2};
  s.output = {1, 8, 4, 16};
  EXPECT_EQ(doraq->GetGroupConvOutputChannelAlignment(*MakeConv(s)), 16u);
  // The first generation takes the normal rule, at least 4: 1x1 int32 needs 8 channels per 4.
  ConvShape k1;
  k1.kernel = {1, 1};
  k1.padding = {0, 0};
  k1.group = 4;
  k1.output_type = ELEMENT_TYPE_INT32;
  EXPECT_EQ(velna->GetGroupConvInputChannelAlignment(*MakeConv(k1)), 32u);
  // The 3x3 kernel of s is satisfied by a single 4-channel block, so the minimum of 4 applies.
  EXPECT_EQ(velna->GetGroupConvInputChannelAlignment(*MakeConv(s)), 4u);
  // Output channels per group: eights on the first generation, whatever the stride.
  EXPECT_EQ(velna->GetGroupConvOutputChannelAlignment(*MakeConv(s)), 8u);
}

// A first-generation group is a convolution of its own, which reads whole 4-channel blocks and at
// least the channels its kernel needs (12 for a 1 x 1 kernel on velna2, 8 on velna, 32 for an int32
// output): groups that wide already take 4, narrower ones the cover, up to which they are merged.
TEST(ConvKindTest, FirstGenerationGroupsPastTheirCoverTakeWholeBlocks) {
  struct Case {
    const char* name;
    uint32_t march;
    uint32_t channels;  // input and output
    uint32_t group;
    uint32_t output_type;
    uint32_t want;
  };
  // A group has channels / group channels. With 96 / 12 = 8, velna has reached its cover of 8 and
  // takes 4, while velna2 is short of 12 and takes 12. Width alone is not enough: 56 / 4 = 14 is
  // past 12 but not a whole number of 4-channel blocks, so it takes the cover as well.
  const Case kCases[] = {
      {"velna2, 16 channels a group", kMarchQ7A, 96, 6, ELEMENT_TYPE_INT8, 4},
      {"velna2, 20 channels a group", kMarchQ7A, 80, 4, ELEMENT_TYPE_INT8, 4},
      {"velna2, 12 channels a group", kMarchQ7A, 48, 4, ELEMENT_TYPE_INT8, 4},
      {"velna2, 8 channels a group", kMarchQ7A, 96, 12, ELEMENT_TYPE_INT8, 12},
      {"velna2, 14 channels a group", kMarchQ7A, 56, 4, ELEMENT_TYPE_INT8, 12},
      {"velna, 8 channels a group", kMarchQ7, 96, 12, ELEMENT_TYPE_INT8, 4},
      {"velna, 4 channels a group", kMarchQ7, 96, 24, ELEMENT_TYPE_INT8, 8},
      {"velna, 16 channels a group into int32", kMarchQ7, 96, 6, ELEMENT_TYPE_INT32, 32},
      {"velna, 32 channels a group into int32", kMarchQ7, 96, 3, ELEMENT_TYPE_INT32, 4},
  };
  for (const Case& c : kCases) {
    ConvShape k1;
    k1.kernel = {1, 1};
    k1.padding = {0, 0};
    // Input and output get the same channel count, so both divide evenly by the group count in
    // every row.
    k1.input = {1, 8, 8, c.channels};
    k1.output = {1, 8, 8, c.channels};
    k1.group = c.group;
    k1.output_type = c.output_type;
    EXPECT_EQ(MakeMarchConfig(c.march)->GetGroupConvInputChannelAlignment(*MakeConv(k1)), c.want) << c.name;
  }
}

}  // namespace
}  // namespace qxdk
