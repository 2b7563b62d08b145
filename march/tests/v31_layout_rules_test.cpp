// Second-generation conditional layouts and layout order combinations.
#include <gtest/gtest.h>

#include <csignal>
#include <set>
#include <vector>

#include "common/layout_helpers.h"
#include "inst/conv_insts.h"
#include "inst/movement_insts.h"
#include "inst/view_insts.h"
#include "march/interface/march_config.h"
#include "march/make_march_config.h"
#include "march/tests/march_test_graph.h"
#include "march/v31_config.h"

namespace qxdk {
namespace {

using ::qxdk::march_test::ConvShape;
using ::qxdk::march_test::KindInst;
using ::qxdk::march_test::MakeConv;
using ::qxdk::march_test::MakeFeature;
using ::qxdk::march_test::MakeTensor;
using ::testing::KilledBySignal;
using Layouts = std::set<uint32_t>;
using Tensors = std::vector<std::shared_ptr<Tensor>>;

// Merges the groups that FindEquivalentLayouts returns into one set, so overlaps collapse. An
// empty set stays empty, which the narrow sumin case below relies on.
Layouts Widened(const Layouts& layouts) {
  Layouts wide;
  for (uint32_t l : layouts) {
    for (uint32_t e : FindEquivalentLayouts(l)) wide.insert(e);
  }
  return wide;
}

TEST(V31ConditionalLayoutsTest, ConvolutionPairsAndSumin) {
  const V31Config doraq(kMarchV31);
  auto conv = MakeConv({});
  conv->conv_type = ConvKind::NORMAL;
  const Tensor* feature = conv->inputs[0].get();
  const Tensor* weight = conv->inputs[1].get();
  // The weight is listed with an empty set, so it takes part without a layout of its own. The keys
  // are raw pointers, so the convolution must outlive both maps.
  TensorLayoutMap fixed{{feature, {LAYOUT_NHCW_2H16W8C}}, {weight, {}}};
  const TensorLayoutMap got = doraq.GetConditionalLayouts(*conv, fixed);
  EXPECT_EQ(got.at(weight), Widened({LAYOUT_NCWH_32N4C, LAYOUT_NCWH_16N8C, LAYOUT_NCWH_32N8C}));
  // The expected set is itself widened, so a LAYOUT_NUM from FindEquivalentLayouts could sit on
  // both sides of the equality above unnoticed; this loop rules it out.
  for (uint32_t l : got.at(weight)) EXPECT_NE(l, LAYOUT_NUM);

  ConvShape stride2;
  stride2.stride = {2, 2};
  stride2.output = {1, 4, 4, 16};
  auto strided = MakeConv(stride2);
  strided->conv_type = ConvKind::NORMAL;
  TensorLayoutMap strided_fixed{{strided->inputs[0].get(), {LAYOUT_NHCW_2H16W8C}}, {strided->inputs[1].get(), {}}};
  // With a stride of 2 on both axes the weight must be missing from the result, which is not the
  // same as being present with an empty set.
  EXPECT_EQ(doraq.GetConditionalLayouts(*strided, strided_fixed).count(strided->inputs[1].get()), 0u);

  ConvShape with_sumin;
  with_sumin.sumin_type = ELEMENT_TYPE_INT8;
  // The output elements are twice as wide as the int8 sumin, and the expected output layout has 4C
  // where the sumin has 8C: 4 x 2 bytes equals 8 x 1.
  with_sumin.output_type = ELEMENT_TYPE_INT16;
  auto resnet = MakeConv(with_sumin);
  resnet->conv_type = ConvKind::NORMAL;
  const Tensor* sumin = resnet->GetSuminInput();
  const Tensor* output = resnet->outputs[0].get();
  TensorLayoutMap resnet_fixed{
      {resnet->inputs[0].get(), {}}, {resnet->inputs[1].get(), {}}, {sumin, {LAYOUT_NHCW_2H16W8C}}, {output, {}}};
  EXPECT_EQ(doraq.GetConditionalLayouts(*resnet, resnet_fixed).at(output), Widened({LAYOUT_NHCW_2H16W4C}));
}

// The input layout is the same in each case and only the sumin varies. A 2H16W8C sumin against the
// 2H32W4C input leaves the output an entry with no layout in it.
TEST(V31ConditionalLayoutsTest, DepthwiseOfAWideInputWritesAWideOutputWhateverItsSumin) {
  const V31Config doraq(kMarchV31);
  struct Case {
    const char* name;
    int32_t sumin_type;
    // Ignored when there is no sumin, because the loop adds this entry only if the convolution has
    // that input.
    uint32_t sumin_layout;
    Layouts output;  // before widening
  };
  const Case kCases[] = {
      {"no sumin", -1, LAYOUT_NUM, {LAYOUT_NHCW_2H32W4C}},
      {"a narrow sumin", ELEMENT_TYPE_INT8, LAYOUT_NHCW_2H16W8C, {}},
      {"a wide sumin", ELEMENT_TYPE_INT8, LAYOUT_NHCW_2H32W4C, {LAYOUT_NHCW_2H32W4C}},
  };
  for (const Case& c : kCases) {
    ConvShape shape;
    shape.group = 16;
    shape.sumin_type = c.sumin_type;
    auto conv = MakeConv(shape);
    conv->conv_type = ConvKind::DEPTHWISE;
    const Tensor* output = conv->outputs[0].get();
    TensorLayoutMap fixed{{conv->inputs[0].get(), {LAYOUT_NHCW_2H32W4C}}, {conv->inputs[1].get(), {}}, {output, {}}};
    if (const Tensor* sumin = conv->GetSuminInput(); sumin != nullptr) fixed[sumin] = {c.sumin_layout};
    const TensorLayoutMap got = doraq.GetConditionalLayouts(*conv, fixed);
    // Tells a missing entry from the empty set that one case expects, and stops before at() would
    // throw on a missing key.
    ASSERT_EQ(got.count(output), 1u) << c.name;
    EXPECT_EQ(got.at(output), Widened(c.output)) << c.name;
  }
}

TEST(V31ConditionalLayoutsTest, ReorderAndChangeView) {
  const V31Config doraq(kMarchV31);
  auto reorder = MakeReorderInst("r", MakeFeature("a", {1, 4, 4, 8}), MakeFeature("b", {1, 4, 4, 8}));
  TensorLayoutMap both{{reorder->inputs[0].get(), {LAYOUT_NHCW_256W}}, {reorder->outputs[0].get(), {LAYOUT_NHWC_256C}}};
  const TensorLayoutMap got = doraq.GetConditionalLayouts(*reorder, both);
  EXPECT_EQ(got.count(reorder->inputs[0].get()), 0u);
  EXPECT_EQ(got.at(reorder->outputs[0].get()), Widened({LAYOUT_NHCW_2H16W8C}));
  // The call aborts in a child process, so the test carries on afterwards. The text is a regular
  // expression, hence the escaped question mark.
  EXPECT_EXIT(doraq.GetConditionalLayouts(*reorder, {}), KilledBySignal(SIGABRT),
              "neither of reorder input and output has existing layout requirements\\?");

  auto view = std::make_shared<ChangeViewInst>("v", MakeFeature("i", {1, 4, 4, 8}), MakeFeature("o", {1, 4, 8, 4}), 3);
  TensorLayoutMap view_fixed{{view->inputs[0].get(), {LAYOUT_NHWC_256C}}, {view->outputs[0].get(), {}}};
  const TensorLayoutMap swapped = doraq.GetConditionalLayouts(*view, view_fixed);
  // The view trades w and c (4 x 8 becomes 8 x 4), so a 256C input leads to a 256W output. Only
  // membership is checked; other layouts may be in the set too.
  EXPECT_EQ(swapped.at(view->outputs[0].get()).count(LAYOUT_NHCW_256W), 1u);
  auto other =
      std::make_shared<ChangeViewInst>("v1", MakeFeature("i", {1, 4, 4, 8}), MakeFeature("o", {1, 4, 4, 8}), 1);
  // Unlike the reorder above, a view given no fixed layouts returns an empty map instead of
  // aborting.
  EXPECT_TRUE(doraq.GetConditionalLayouts(*other, {}).empty());
}

TEST(V31OrderCombinationsTest, FixedMatrixMultiplyLayouts) {
  struct Case {
    const char* name;
    uint32_t code;
    uint32_t first, second;
  };
  const Case kCases[] = {
      {"doraq", kMarchV31, 191, 202},
      {"doraq-e", kMarchV3E, 249, 199},
      {"doraq-k317-03 as doraq", kMarchV3S, 191, 202},
  };
  for (const auto& c : kCases) {
    const auto march = MakeMarchConfig(c.code);
    const auto& v31 = dynamic_cast<const V31Config&>(*march);
    auto scale = MakeTensor("scale", kTensorLiteral, {1, 1, 1, 8}, ELEMENT_TYPE_INT64);
    auto matmul = std::make_shared<KindInst>(
        MATRIX_MULTIPLY,
        Tensors{MakeFeature("a", {1, 4, 4, 8}), MakeFeature("b", {1, 4, 4, 8}), MakeFeature("c", {1, 4, 4, 8}), scale},
        Tensors{MakeFeature("o", {1, 4, 4, 8})});
    const auto combinations = v31.GetValidOrderCombinations(*matmul);
    // One combination is expected, in operand order: the three features, the scale, then the
    // output. The second and third features share a layout.
    const std::set<std::vector<uint32_t>, LCCompare> want{
        {c.first, c.second, c.second, LAYOUT_NCHW_8N, v31.GetLayoutBySeries(V31Config::L_2H_16W_8C, 8)}};
    EXPECT_EQ(combinations, want) << c.name;
  }
}

TEST(V31OrderCombinationsTest, ConvolutionFeaturesInCnhwAndEmptyRules) {
  const V31Config doraq(kMarchV31);
  auto conv = MakeConv({});
  for (const auto& t : conv->inputs) t->attributes->stage_flags[kLayoutDetermined] = true;
  conv->inputs[0]->attributes->layout = LAYOUT_NHCW_2H16W8C;
  conv->inputs[1]->attributes->layout = LAYOUT_NCWH_32N4C;
  conv->inputs[2]->attributes->layout = LAYOUT_NCHW_8N4C;
  conv->outputs[0]->attributes->layout = LAYOUT_NHCW_2H16W8C;
  conv->outputs[0]->attributes->stage_flags[kLayoutDetermined] = true;
  const auto combinations = doraq.GetValidOrderCombinations(*conv);
  // The determined layouts come back with the input and output features changed from NHCW to CNHW,
  // while the other two inputs keep theirs.
  const std::set<std::vector<uint32_t>, LCCompare> want{
      {LAYOUT_CNHW_2H16W8C, LAYOUT_NCWH_32N4C, LAYOUT_NCHW_8N4C, LAYOUT_CNHW_2H16W8C}};
  EXPECT_EQ(combinations, want);
  // Only the flag is cleared and the layout value stays, so the abort shows that the flag is what
  // counts.
  conv->outputs[0]->attributes->stage_flags[kLayoutDetermined] = false;
  EXPECT_EXIT(doraq.GetValidOrderCombinations(*conv), KilledBySignal(SIGABRT),
              "layout should be set when determine order");
  auto pooling = std::make_shared<KindInst>(POOLING, Tensors{MakeFeature("a", {1, 4, 4, 8})},
                                            Tensors{MakeFeature("b", {1, 4, 4, 8})});
  EXPECT_TRUE(doraq.GetValidOrderCombinations(*pooling).empty());
}

}  // namespace
}  // namespace qxdk
