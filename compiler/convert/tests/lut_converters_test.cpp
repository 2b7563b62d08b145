// The table-driven kinds: the table records copied into LutInst, the attribute checks that come
// before the counts, and the stepwise-fit table checks in their order.
#include <gtest/gtest.h>

#include <limits>

#include "common/lut_attr.h"
#include "compiler/convert/layer_converters.h"
#include "compiler/convert/tests/layer_fixtures.h"

namespace qxdk {
namespace {

using namespace testing_layers;

struct Model {
  Layers layers;
  ConvertQXIR converter{layers};
};

LayerTensor F(const std::string& name) { return Feature(name, {1, 8, 8, 16}); }

TEST(LutConverterTest, TableRecordsAndAttributes) {
  Model r;
  auto lut = MakeLayer<qxir::LutLayer>("lut", {F("a")}, {F("o")});
  lut->attr.dense_table = {1, 2, 3};
  lut->attr.symmetry_k = -1;
  lut->attr.use_float_min_max = true;
  const InstList luts = ConvertLut(r.converter, *lut);
  const auto& l = dynamic_cast<const LutInst&>(*luts.at(0));
  EXPECT_EQ(l.params.dense_table, (std::vector<int32_t>{1, 2, 3}));
  EXPECT_EQ(l.params.share_table, 0);
  EXPECT_EQ(l.params.use_float_min_max, 1);
  EXPECT_EQ(l.lut_attr, nullptr);

  auto lut2 = MakeLayer<qxir::Lut2Layer>("lut2", {F("a")}, {F("o2")});
  lut2->attr.round_mode = qxir::round_mode_t::CEIL;
  lut2->attr.symmetry_mode = qxir::symmetry_mode_t::ORIGIN_SYMMETRIC;
  lut2->attr.tables[5][63] = -7;
  lut2->attr.enable_saturate = true;
  const InstList lut2s = ConvertLut2(r.converter, *lut2);
  const auto* attr =
      dynamic_cast<const lut::LutAttrV31ForInt16*>(dynamic_cast<const LutInst&>(*lut2s.at(0)).lut_attr.get());
  ASSERT_NE(attr, nullptr);
  EXPECT_EQ(attr->round_mode, 2);
  EXPECT_EQ(attr->symmetry_mode, 2);
  EXPECT_EQ(attr->tables[5][63], -7);
  EXPECT_TRUE(attr->enable_saturate);

  auto fast = MakeLayer<qxir::LutFastLayer>("fast", {F("a")}, {F("o3")});
  fast->attr.mapping_shift = qxir::LutFastLayerAttr::ELEVEN;
  fast->attr.params_list[1] = 9;
  const InstList fasts = ConvertLutFast(r.converter, *fast);
  const auto* conv_lut =
      dynamic_cast<const lut::LutAttrV31ConvLut*>(dynamic_cast<const LutInst&>(*fasts.at(0)).lut_attr.get());
  ASSERT_NE(conv_lut, nullptr);
  EXPECT_EQ(conv_lut->mapping_shift, 11);
  EXPECT_EQ(conv_lut->params_list[1], 9);
}

TEST(LutConverterDeathTest, Lut2AttributesComeBeforeTheCounts) {
  Model r;
  auto lut2 = MakeLayer<qxir::Lut2Layer>("lut2", {F("a"), F("b")}, {F("o")});
  lut2->attr.round_mode = qxir::round_mode_t::UNSET;
  EXPECT_EXIT(ConvertLut2(r.converter, *lut2), ::testing::ExitedWithCode(2),
              "^ERROR: cannot handle qxir round mode 0\n");
  lut2->attr.symmetry_mode = static_cast<qxir::symmetry_mode_t>(5);
  lut2->attr.round_mode = static_cast<qxir::round_mode_t>(7);
  EXPECT_EXIT(ConvertLut2(r.converter, *lut2), ::testing::ExitedWithCode(2),
              "^ERROR: cannot handle qxir symmetry mode 5\n");
  lut2->attr.symmetry_mode = qxir::symmetry_mode_t::NONE;
  lut2->attr.round_mode = qxir::round_mode_t::FLOOR;
  EXPECT_EXIT(ConvertLut2(r.converter, *lut2), ::testing::ExitedWithCode(2),
              "^ERROR: lut2 has 2 inputs, should be 1\n");
}

std::vector<int32_t> Increasing(size_t n, int32_t first) {
  std::vector<int32_t> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = first + static_cast<int32_t>(i);
  return v;
}

TEST(StepwiseFitConverterTest, TablesAndTheirChecks) {
  Model r;
  auto fit = MakeLayer<qxir::StepwiseFit>("fit", {F("a")}, {F("o")});
  fit->output_table.assign(256, 1);
  for (const auto& bounds : {std::vector<int32_t>{}, Increasing(255, -100)}) {
    fit->boundary_table = bounds;
    const InstList list = ConvertStepwiseFit(r.converter, *fit);
    const auto& inst = dynamic_cast<const StepwiseFitInst&>(*list.at(0));
    EXPECT_EQ(inst.boundary_table_, bounds) << bounds.size();
    EXPECT_EQ(inst.stepwise_values_.size(), 256u);
  }
  std::vector<int32_t> equal = Increasing(255, 0);
  equal[10] = equal[9];
  std::vector<int32_t> lowest = Increasing(255, std::numeric_limits<int32_t>::min());
  struct Case {
    const char* name;
    std::vector<int32_t> bounds;
    size_t outputs;
    const char* message;
  };
  const Case kCases[] = {
      {"equal neighbours", equal, 256, "boundary table is not strictly increasing\\.\n"},
      {"lowest first entry", lowest, 256, "boundary table is not strictly increasing\\.\n"},
      {"254 boundaries", Increasing(254, 0), 256, "boundary table length illegal. should be 255-element, but 254\n"},
      {"255 outputs", Increasing(255, 0), 255, "output table length illegal. should be 256-element, but 255\n"},
      {"both wrong: the boundaries first", Increasing(3, 0), 255, "boundary table length illegal"},
  };
  for (const auto& c : kCases) {
    fit->boundary_table = c.bounds;
    fit->output_table.assign(c.outputs, 0);
    EXPECT_EXIT(ConvertStepwiseFit(r.converter, *fit), ::testing::ExitedWithCode(2),
                std::string("^ERROR: stepwise fit layer ") + c.message)
        << c.name;
  }
}

}  // namespace
}  // namespace qxdk
