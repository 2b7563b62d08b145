// Second-generation layout candidates of three-dimensional convolutions, correlations and
// warpings, and the conditional layouts of three-dimensional convolutions.
#include <gtest/gtest.h>

#include <memory>
#include <set>
#include <stdexcept>
#include <vector>

#include "common/layout_helpers.h"
#include "inst/conv_insts.h"
#include "inst/roi_insts.h"
#include "march/interface/march_config.h"
#include "march/make_march_config.h"
#include "march/tests/march_test_graph.h"
#include "march/v31_config.h"

namespace qxdk {
namespace {

using ::qxdk::march_test::ConvShape;
using ::qxdk::march_test::MakeConv;
using ::qxdk::march_test::MakeFeature;
using ::qxdk::march_test::MakeTensor;
using Layouts = std::set<uint32_t>;
using Tensors = std::vector<std::shared_ptr<Tensor>>;

struct MarchRow {
  const char* name;
  uint32_t code;
};
const MarchRow kSecondGeneration[] = {{"doraq", kMarchV31}, {"doraq-e", kMarchV3E}, {"doraq-k317-03", kMarchV3S}};

// For instructions whose candidates are queried with both trailing arguments empty. The warping
// table calls the config directly because it passes the instruction in the last one.
TensorLayoutMap Candidates(const MarchConfig& march, const Inst& inst) {
  return march.GetCandidateLayouts(inst, 0, {}, {});
}

// Sets the encoded flag by hand, since the candidate query for a three-dimensional convolution
// dies on a bias without it.
std::shared_ptr<Tensor> EncodedBias(uint32_t channels, uint32_t element_type) {
  auto bias = MakeTensor("b", kTensorBias, {1, 1, 1, channels}, element_type);
  bias->attributes->stage_flags[kEncoded] = true;
  return bias;
}

// A 3x3 (x3 in depth) convolution of 16 to 16 channels on an 8x8 plane, padded by 1.
std::shared_ptr<Conv3dInst> MakeConv3d(uint32_t stride_h, uint32_t stride_w, uint32_t bias_type = ELEMENT_TYPE_INT32,
                                       bool with_sumin = false) {
  // The tests address the inputs by position: 0 feature, 1 weight, 2 bias and, when requested, 3
  // sum-in.
  Tensors inputs{MakeFeature("in", {1, 8, 8, 16}), MakeTensor("w", kTensorWeight, {16, 3, 3, 16}),
                 EncodedBias(16, bias_type)};
  if (with_sumin) inputs.push_back(MakeFeature("sumin", {1, 8, 8, 16}));
  auto conv = std::make_shared<Conv3dInst>("conv3d", inputs, Tensors{MakeFeature("out", {1, 8, 8, 16})});
  conv->kernel_d_ = 3;
  conv->kernel_h_ = 3;
  conv->kernel_w_ = 3;
  conv->pad_d_ = 1;
  conv->pad_h_ = 1;
  conv->pad_w_ = 1;
  conv->stride_d_ = 1;
  conv->stride_h_ = stride_h;
  conv->stride_w_ = stride_w;
  return conv;
}

// Uses a plane convolution as the reference, so the feature, weight and output sets need not be
// spelled out for each march.
TEST(SecondGenerationConv3dCandidatesTest, PlaneRuleOfTheConvolution) {
  for (const auto& row : kSecondGeneration) {
    const auto config = MakeMarchConfig(row.code);
    // GetLayoutBySeries belongs to V31Config, hence the cast. The pointer is only borrowed; config
    // owns the object and must stay in scope while it is used.
    const auto& march = dynamic_cast<const V31Config*>(config.get());
    // The same plane convolution as a CONV: its feature, weight and output candidates come from
    // the same option combinations.
    auto conv = MakeConv(ConvShape{});
    conv->conv_type = ConvKind::NORMAL;
    conv->inputs[2]->attributes->stage_flags[kEncoded] = true;
    // Dense weights: the plane convolution tries no sparse combination either.
    conv->inputs[1]->SetData(std::vector<int8_t>(16 * 3 * 3 * 16, 1));
    const TensorLayoutMap plane = Candidates(*march, *conv);
    auto conv3d = MakeConv3d(1, 1);
    const TensorLayoutMap got = Candidates(*march, *conv3d);
    // One entry for each of the three inputs and one for the output.
    EXPECT_EQ(got.size(), 4u) << row.name;
    for (uint32_t i = 0; i < 2; ++i) {
      // Without this check, two empty sets would pass the comparison below.
      EXPECT_FALSE(got.at(conv3d->inputs[i].get()).empty()) << row.name << ": input " << i;
      EXPECT_EQ(got.at(conv3d->inputs[i].get()), plane.at(conv->inputs[i].get())) << row.name << ": input " << i;
    }
    EXPECT_EQ(got.at(conv3d->outputs[0].get()), plane.at(conv->outputs[0].get())) << row.name;
    EXPECT_EQ(got.at(conv3d->inputs[2].get()), Layouts{LAYOUT_NCHW_8N4C}) << row.name;
    // Feature input and output only take the two plane series.
    const Layouts plane_series{march->GetLayoutBySeries(V31Config::L_2H_16W_8C, 8),
                               march->GetLayoutBySeries(V31Config::L_2H_32W_4C, 8)};
    for (uint32_t layout : got.at(conv3d->outputs[0].get())) {
      EXPECT_EQ(plane_series.count(layout), 1u) << row.name << ": layout " << layout;
    }
  }
}

// Two variations at once: the sum-in must offer the same set as the output, and a 64-bit bias
// moves from the 8N4C layout of the 32-bit one to 8N.
TEST(SecondGenerationConv3dCandidatesTest, SuminCopiesTheOutputAndInt64BiasTakesEightN) {
  for (const auto& row : kSecondGeneration) {
    const auto config = MakeMarchConfig(row.code);
    const auto& march = dynamic_cast<const V31Config*>(config.get());
    auto conv3d = MakeConv3d(1, 1, ELEMENT_TYPE_INT64, true);
    const TensorLayoutMap got = Candidates(*march, *conv3d);
    EXPECT_EQ(got.at(conv3d->inputs[3].get()), got.at(conv3d->outputs[0].get())) << row.name;
    EXPECT_EQ(got.at(conv3d->inputs[2].get()), Layouts{LAYOUT_NCHW_8N}) << row.name;
  }
}

TEST(SecondGenerationConv3dCandidatesDeathTest, BadStrideOrBias) {
  const V31Config doraq(kMarchV31);
  // Height stride 2 with width stride 1: each is allowed by itself, but the two must be equal.
  auto unequal = MakeConv3d(2, 1);
  EXPECT_DEATH(Candidates(doraq, *unequal), "stride must be 1x1 or 2x2 when determining conv layout");
  auto plain_bias = MakeConv3d(1, 1);
  plain_bias->inputs[2]->attributes->stage_flags[kEncoded] = false;
  // The parentheses are escaped because the text is matched as a regular expression.
  EXPECT_DEATH(Candidates(doraq, *plain_bias), "bias->IsEncoded\\(\\)");
}

// The output's 81 channels follow from the displacement: 4 steps either way in steps of 1 give 9
// positions per axis, and 9 * 9 = 81. Change the two together.
std::shared_ptr<CorrelationInst> MakeCorrelation(int32_t kernel_size, int32_t stride1) {
  CorrelationParams params;
  params.kernel_size = kernel_size;
  params.max_displacement = 4;
  params.stride1 = stride1;
  params.stride2 = 1;
  return std::make_shared<CorrelationInst>("corr", MakeFeature("a", {1, 8, 8, 16}), MakeFeature("b", {1, 8, 8, 16}),
                                           MakeFeature("out", {1, 8, 8, 81}), params);
}

TEST(SecondGenerationCorrelationCandidatesTest, FeatureSeriesByKernelAndStride) {
  struct Case {
    const char* name;
    int32_t kernel_size;
    int32_t stride1;
    uint32_t series;
    uint32_t doraq_layout;  ///< the 8-bit layout of that series on doraq
  };
  // With kernel 1 the stride picks the series: 2, 3 and 1 each give a different one. Kernel 3 with
  // stride 2 takes the all-W series, so the stride rule does not carry over to that kernel.
  const Case kCases[] = {
      {"kernel 1, stride 2", 1, 2, V31Config::L_2H_16W_8C, LAYOUT_NHCW_2H16W8C},
      {"kernel 1, stride 3", 1, 3, V31Config::L_ALL_C, LAYOUT_NHWC_256C},
      {"kernel 1, stride 1", 1, 1, V31Config::L_ALL_W, LAYOUT_NHCW_256W},
      {"kernel 3, stride 2", 3, 2, V31Config::L_ALL_W, LAYOUT_NHCW_256W},
  };
  for (const auto& row : kSecondGeneration) {
    const auto config = MakeMarchConfig(row.code);
    const auto& march = dynamic_cast<const V31Config*>(config.get());
    for (const auto& c : kCases) {
      auto corr = MakeCorrelation(c.kernel_size, c.stride1);
      const TensorLayoutMap got = Candidates(*march, *corr);
      const Layouts want{march->GetLayoutBySeries(c.series, 8)};
      EXPECT_EQ(got.at(corr->inputs[0].get()), want) << row.name << ": " << c.name;
      EXPECT_EQ(got.at(corr->inputs[1].get()), want) << row.name << ": " << c.name;
      EXPECT_EQ(got.at(corr->outputs[0].get()), Layouts{march->GetLayoutBySeries(V31Config::L_ALL_W, 8)})
          << row.name << ": " << c.name;
      // The expected set comes from the same series lookup that the config offers, so on doraq it
      // is also pinned to a literal layout.
      if (row.code == kMarchV31) {
        EXPECT_EQ(want, Layouts{c.doraq_layout}) << c.name;
      }
    }
  }
}

// Inputs after the first two follow no kernel or stride rule; their only candidate is the layout
// recorded for them in tensor_values.
TEST(SecondGenerationCorrelationCandidatesTest, SplitInputsKeepTheirRecordedLayouts) {
  const V31Config doraq(kMarchV31);
  auto corr = MakeCorrelation(1, 2);
  auto buffer = MakeFeature("buffer", {1, 8, 8, 16});
  auto factor = MakeFeature("factor", {1, 1, 1, 16}, ELEMENT_TYPE_INT16);
  corr->inputs.push_back(buffer);
  corr->inputs.push_back(factor);
  corr->tensor_values[buffer] = LAYOUT_NHCW_256W;
  corr->tensor_values[factor] = doraq.GetLayoutBySeries(V31Config::L_ALL_C, 16);
  const TensorLayoutMap got = Candidates(doraq, *corr);
  EXPECT_EQ(got.at(buffer.get()), Layouts{LAYOUT_NHCW_256W});
  EXPECT_EQ(got.at(factor.get()), Layouts{doraq.GetLayoutBySeries(V31Config::L_ALL_C, 16)});
  EXPECT_EQ(got.at(corr->inputs[0].get()), Layouts{LAYOUT_NHCW_2H16W8C});

  // An input with no recorded layout is a lookup failure, not a silent default.
  auto unrecorded = MakeCorrelation(1, 2);
  unrecorded->inputs.push_back(MakeFeature("buffer", {1, 8, 8, 16}));
  EXPECT_THROW(Candidates(doraq, *unrecorded), std::out_of_range);
}

// Output and feature share their dimensions, and the second input has the same plane with 2
// channels.
std::shared_ptr<WarpingInst> MakeWarping(const T4<uint32_t>& dims, uint32_t stride_h = 1, uint32_t stride_w = 1) {
  auto warp = std::make_shared<WarpingInst>("warp", MakeFeature("f", dims),
                                            MakeFeature("mv", {dims.n, dims.h, dims.w, 2}), MakeFeature("out", dims));
  warp->stride_h_ = stride_h;
  warp->stride_w_ = stride_w;
  return warp;
}

TEST(SecondGenerationWarpingCandidatesTest, FeatureAndOutputSeries) {
  const uint32_t x = V31Config::L_2H_2W_64C;
  const uint32_t y = V31Config::L_2H_32W_4C;
  for (const auto& row : kSecondGeneration) {
    const auto config = MakeMarchConfig(row.code);
    const auto& march = dynamic_cast<const V31Config*>(config.get());
    // The casts make the arithmetic signed and 64 bits wide. With 256 slices or fewer the result
    // is zero or negative, where unsigned subtraction could wrap to a huge size.
    const int64_t sram_bytes =
        static_cast<int64_t>(march->slice_height) * march->slice_word * (static_cast<int64_t>(march->slice_num) - 256);
    // Rows of 64 x 64 int8 elements: the largest even row count that still fits, and two more.
    // doraq-e has no more than 256 slices: no feature is small enough for the cost comparison.
    const bool no_room = sram_bytes <= 0;
    // Two rows of 64 x 64 bytes are 8192 bytes. Divisibility by that makes the row count below
    // even and lets the largest case fill the space exactly.
    ASSERT_EQ(sram_bytes % 8192, 0) << row.name;
    const uint32_t fitting_rows = no_room ? 2 : static_cast<uint32_t>(sram_bytes / 4096);
    struct Case {
      const char* name;
      std::shared_ptr<WarpingInst> warp;
      std::set<uint32_t> series;
    };
    // Channel counts set the series: 4 gives only y, 5 to 47 are tested at both ends and give
    // both, and 48 gives only x. Unequal strides or a feature two rows too large give y even with
    // 64 channels.
    const Case kCases[] = {
        {"unequal strides", MakeWarping({1, 8, 8, 64}, 1, 2), {y}},
        {"4 channels", MakeWarping({1, 8, 8, 4}), {y}},
        {"larger than the SRAM", MakeWarping({1, fitting_rows + 2, 64, 64}), {y}},
        {"as large as the SRAM, 64 channels", MakeWarping({1, fitting_rows, 64, 64}), {x}},
        {"48 channels", MakeWarping({1, 8, 8, 48}), {x}},
        {"47 channels", MakeWarping({1, 8, 8, 47}), {x, y}},
        {"5 channels", MakeWarping({1, 8, 8, 5}), {x, y}},
    };
    for (const auto& c : kCases) {
      const TensorLayoutMap got = march->GetCandidateLayouts(*c.warp, 0, {}, {c.warp});
      Layouts want;
      // When there is no room, the series in the table no longer apply and each case must yield y
      // alone.
      for (uint32_t s : no_room ? std::set<uint32_t>{y} : c.series) want.insert(march->GetLayoutBySeries(s, 8));
      EXPECT_EQ(got.at(c.warp->inputs[0].get()), want) << row.name << ": " << c.name;
      EXPECT_EQ(got.at(c.warp->outputs[0].get()), want) << row.name << ": " << c.name;
      EXPECT_EQ(got.at(c.warp->inputs[1].get()), Layouts{march->GetLayoutBySeries(V31Config::L_2H_16W_8C, 8)})
          << row.name << ": " << c.name;
    }
  }
}

TEST(SecondGenerationWarpingCandidatesDeathTest, FeatureWithoutRealDims) {
  const V31Config doraq(kMarchV31);
  // Only the feature is created without dimensions; the other two tensors are complete, so the
  // failure comes from the feature.
  auto warp = std::make_shared<WarpingInst>("warp", Tensor::Create("f", kTensorFeature, ELEMENT_TYPE_INT8),
                                            MakeFeature("mv", {1, 8, 8, 2}), MakeFeature("out", {1, 8, 8, 16}));
  EXPECT_DEATH(Candidates(doraq, *warp), "should SetRealDimVectorAndMapper first");
}

// Replaces each layout by the set of its equivalents, the form in which conditional layouts are
// expected back. An empty input gives an empty set.
Layouts Widened(const Layouts& layouts) {
  Layouts wide;
  for (uint32_t l : layouts) {
    for (uint32_t e : FindEquivalentLayouts(l)) wide.insert(e);
  }
  return wide;
}

TEST(V31ConditionalLayoutsTest, Conv3dPairsAndSumin) {
  const V31Config doraq(kMarchV31);
  auto conv = MakeConv3d(1, 1);
  const Tensor* feature = conv->inputs[0].get();
  const Tensor* weight = conv->inputs[1].get();
  // The filled set is the choice already made; the empty one marks the tensor whose layouts are
  // being asked for.
  const TensorLayoutMap fixed{{feature, {LAYOUT_NHCW_2H16W8C}}, {weight, {}}};
  EXPECT_EQ(doraq.GetConditionalLayouts(*conv, fixed).at(weight),
            Widened({LAYOUT_NCWH_32N4C, LAYOUT_NCWH_16N8C, LAYOUT_NCWH_32N8C}));
  // The weight's choice constrains the feature the other way.
  const TensorLayoutMap from_weight{{feature, {}}, {weight, {LAYOUT_NCWH_16N8C}}};
  EXPECT_EQ(doraq.GetConditionalLayouts(*conv, from_weight).at(feature), Widened({LAYOUT_NHCW_2H16W8C}));

  // A W stride of 2 leaves the weight unconstrained.
  auto strided = MakeConv3d(2, 2);
  const TensorLayoutMap strided_fixed{{strided->inputs[0].get(), {LAYOUT_NHCW_2H16W8C}},
                                      {strided->inputs[1].get(), {}}};
  // No constraint shows as a missing entry, not as an empty set.
  EXPECT_EQ(doraq.GetConditionalLayouts(*strided, strided_fixed).count(strided->inputs[1].get()), 0u);

  // The sum-in's series, at the int16 output's width.
  auto with_sumin = MakeConv3d(1, 1, ELEMENT_TYPE_INT32, true);
  // Swaps in a 16-bit output while the sum-in stays as built, so the two differ in element width.
  with_sumin->outputs[0] = MakeFeature("out16", {1, 8, 8, 16}, ELEMENT_TYPE_INT16);
  const Tensor* sumin = with_sumin->inputs[3].get();
  const Tensor* output = with_sumin->outputs[0].get();
  const TensorLayoutMap sumin_fixed{{with_sumin->inputs[0].get(), {}},
                                    {with_sumin->inputs[1].get(), {}},
                                    {sumin, {LAYOUT_NHCW_2H16W8C}},
                                    {output, {}}};
  // The block keeps its size in bytes: 2 * 16 * 8 elements of one byte and 2 * 16 * 4 elements of
  // two bytes are both 256. The channel extent is therefore halved.
  EXPECT_EQ(doraq.GetConditionalLayouts(*with_sumin, sumin_fixed).at(output), Widened({LAYOUT_NHCW_2H16W4C}));
}

}  // namespace
}  // namespace qxdk
