// The second generation's encoded detection post-process table and its decoder.
#include <gtest/gtest.h>

#include <memory>
#include <numeric>
#include <vector>

#include "inst/detection_insts.h"
#include "march/tests/march_test_graph.h"
#include "march/v31_config.h"

namespace qxdk {
namespace {

using march_test::MakeFeature;
using march_test::MakeTensor;

std::shared_ptr<Tensor> MakeTable(const char* name, uint32_t count, int32_t first) {
  auto t = MakeTensor(name, kTensorLiteral, {1, 1, 1, count}, ELEMENT_TYPE_INT32);
  std::vector<int32_t> values(count);
  std::iota(values.begin(), values.end(), first);
  t->SetData(std::move(values));
  return t;
}

std::shared_ptr<DetectionPostProcessInst> MakeDpp(uint32_t anchors, uint32_t exps, DetectionPostProcessAttr attr = {}) {
  auto feature = MakeFeature("f", {1, 4, 4, 16});
  auto out = MakeFeature("boxes", {1, 1, 1, 64});
  return std::make_shared<DetectionPostProcessInst>(
      "dpp",
      std::vector<std::shared_ptr<Tensor>>{feature, MakeTable("anchors", anchors, 1000), MakeTable("exps", exps, 7)},
      std::vector<std::shared_ptr<Tensor>>{out}, std::move(attr));
}

class V31DppTableTest : public ::testing::TestWithParam<uint32_t> {};

TEST_P(V31DppTableTest, TableLayout) {
  const V31Config config(GetParam());
  DetectionPostProcessAttr attr;
  attr.box_filter_threshold = -5;
  auto dpp = MakeDpp(100, 50, attr);
  const std::shared_ptr<Tensor> feature = dpp->inputs[0];
  config.EncodeDppTable(*dpp);
  ASSERT_EQ(dpp->inputs.size(), 2u);
  EXPECT_EQ(dpp->inputs[0], feature);
  EXPECT_EQ(dpp->flag_d, 1);
  const Tensor& table = *dpp->inputs[1];
  EXPECT_EQ(table.name, "dpp_encoded_table");
  EXPECT_EQ(table.GetElementType(), ELEMENT_TYPE_UINT16);
  EXPECT_EQ(table.GetRealDimVector(), std::vector<uint32_t>{912});
  const std::vector<uint16_t>& e = table.GetData<uint16_t>();
  ASSERT_EQ(e.size(), 912u);
  for (uint32_t k = 0; k < 912; ++k) {
    uint16_t want = 0;
    if (k < 100) want = static_cast<uint16_t>(1000 + k);
    if (k >= 512 && k < 562) want = static_cast<uint16_t>(7 + k - 512);
    if (k >= 768 && k < 896) want = 64507;
    ASSERT_EQ(e[k], want) << "entry " << k;
  }
  // The decoder gives back both parts.
  const auto parts = config.DecodeDppTable(e, {1, 1, 1, 100}, {1, 2, 1, 25}, nullptr, nullptr);
  EXPECT_EQ(parts.first.values, MakeTable("a", 100, 1000)->GetData<int32_t>());
  EXPECT_EQ(parts.first.dims, T4<uint32_t>(1, 1, 1, 100));
  EXPECT_EQ(parts.second.values, MakeTable("e", 50, 7)->GetData<int32_t>());
  EXPECT_EQ(parts.second.dims, T4<uint32_t>(1, 2, 1, 25));
  EXPECT_DEATH(config.DecodeDppTable(std::vector<uint16_t>(911), {1, 1, 1, 4}, {1, 1, 1, 4}, nullptr, nullptr),
               "internal error");
  EXPECT_DEATH(config.DecodeDppTable(e, {1, 1, 1, 516}, {1, 1, 1, 4}, nullptr, nullptr), "internal error")
      << "516 / 4 is above 128";
}

INSTANTIATE_TEST_SUITE_P(SecondGeneration, V31DppTableTest, ::testing::Values(kMarchV31, kMarchV3E, kMarchV3S));

TEST(V31DppTableLimitsTest, PerClassThresholds) {
  const V31Config config(kMarchV31);
  DetectionPostProcessAttr attr;
  attr.box_filter_threshold = 0;
  attr.class_threshold_indexes = {3, 3};
  attr.class_threshold_values = {10, 20};
  auto dpp = MakeDpp(4, 4, attr);
  config.EncodeDppTable(*dpp);
  const std::vector<uint16_t>& e = dpp->inputs.back()->GetData<uint16_t>();
  EXPECT_EQ(e[769], 20 << 8) << "class 3 is the high byte of entry 769; the later pair wins";
}

TEST(V31DppTableLimitsTest, Sizes) {
  const V31Config config(kMarchV31);
  auto full = MakeDpp(512, 256);
  config.EncodeDppTable(*full);
  const std::vector<uint16_t>& e = full->inputs.back()->GetData<uint16_t>();
  EXPECT_EQ(e[511], static_cast<uint16_t>(1000 + 511));
  EXPECT_EQ(e[767], static_cast<uint16_t>(7 + 255));
  EXPECT_DEATH(config.EncodeDppTable(*MakeDpp(513, 4)), "internal error");
  EXPECT_DEATH(config.EncodeDppTable(*MakeDpp(4, 257)), "internal error");
  EXPECT_DEATH(config.EncodeDppTable(*full), "internal error") << "a second call";
}

TEST(V31DppTableLimitsTest, Refusals) {
  const V31Config config(kMarchV31);
  DetectionPostProcessAttr wide;
  wide.box_filter_threshold = 128;
  EXPECT_DEATH(config.EncodeDppTable(*MakeDpp(4, 4, wide)), "narrowed");
  DetectionPostProcessAttr low;
  low.class_threshold_indexes = {1};
  low.class_threshold_values = {-129};
  EXPECT_DEATH(config.EncodeDppTable(*MakeDpp(4, 4, low)), "narrowed");
  DetectionPostProcessAttr unpaired;
  unpaired.class_threshold_indexes = {1};
  EXPECT_THROW(config.EncodeDppTable(*MakeDpp(4, 4, unpaired)), std::out_of_range);

  auto image_info = MakeDpp(4, 4);
  image_info->attributes.image_size_fixed = false;
  const size_t inputs = image_info->inputs.size();
  EXPECT_DEATH(config.EncodeDppTable(*image_info), "not implemented: .*Dpp im_info for V31");
  EXPECT_EQ(image_info->inputs.size(), inputs);
}

}  // namespace
}  // namespace qxdk
