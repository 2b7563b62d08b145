// Dilate, Gather, the int8/uint8 conversion, Tile and Gemm: the fields taken from the layer and
// the refusals with their texts and statuses.
#include <gtest/gtest.h>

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

TEST(DilateConverterTest, ElementTypeTextIsExact) {
  Model r;
  auto dilate = MakeLayer<qxir::DilateLayer>("d", {F("a")}, {F("o")});
  dilate->kernel = {3, 5};
  dilate->element_type_ = "uint8";
  const InstList list = ConvertDilate(r.converter, *dilate);
  const auto& inst = dynamic_cast<const DilateInst&>(*list.at(0));
  EXPECT_EQ(inst.element_type, static_cast<uint32_t>(ELEMENT_TYPE_UINT8));
  EXPECT_EQ(inst.dilation, (HwPair<uint32_t>{3, 5}));
  for (const char* text : {"INT8", ""}) {
    dilate->element_type_ = text;
    EXPECT_EXIT(ConvertDilate(r.converter, *dilate), ::testing::ExitedWithCode(2),
                "^ERROR: Invalid dilate element type, the element type should be 'int8' or 'uint8', the default is "
                "'uint8'\n")
        << text;
  }
}

TEST(GatherAndTileConverterTest, FieldsAndDroppedInputs) {
  Model r;
  auto gather = MakeLayer<qxir::GatherLayer>("g", {F("a")}, {F("o")});
  gather->voxel_size = {0.5f};
  gather->coors_range = {1, 2};
  gather->norm_dims = {4};
  gather->norm_range = {-1, 1};
  gather->max_points = 32;
  gather->max_voxel = 900;
  const InstList gathered = ConvertGather(r.converter, *gather);
  const auto& g = dynamic_cast<const GatherInst&>(*gathered.at(0));
  EXPECT_EQ(g.gather_values_a_, std::vector<float>{0.5f});
  EXPECT_EQ(g.gather_values_b_, (std::vector<float>{1, 2}));
  EXPECT_EQ(g.gather_list_d_, std::vector<int32_t>{4});
  EXPECT_EQ(g.norm_range_, (std::vector<float>{-1, 1}));
  EXPECT_EQ(g.gather_param_a_, 32u);
  EXPECT_EQ(g.gather_param_b_, 900u);

  auto tile = MakeLayer<qxir::TileLayer>("t", {F("a"), F("b")}, {Feature("o", {1, 8, 8, 32})});
  const InstList tiled = ConvertTile(r.converter, *tile);
  EXPECT_NE(dynamic_cast<const TileInst*>(tiled.at(0).get()), nullptr);
  EXPECT_EQ(tiled.at(0)->inputs.size(), 1u);

  auto empty = MakeLayer<qxir::TileLayer>("t0", {}, {F("o")});
  EXPECT_EXIT(ConvertTile(r.converter, *empty), ::testing::ExitedWithCode(2), "^ERROR: t0 has 0 inputs, should be 1\n");
  auto two_out = MakeLayer<qxir::TileLayer>("t2", {}, {F("o"), F("p")});
  EXPECT_EXIT(ConvertTile(r.converter, *two_out), ::testing::ExitedWithCode(2),
              "^ERROR: t2 has 2 outputs, should be 1\n");
  auto convert = MakeLayer<qxir::ConvertBetweenInt8AndUint8Layer>("c", {F("a")}, {F("o2")});
  EXPECT_NE(dynamic_cast<const ConvertBetweenInt8AndUint8*>(
                ConvertConvertBetweenInt8AndUint8(r.converter, *convert).at(0).get()),
            nullptr);
}

TEST(GemmConverterTest, SizesAndRefusals) {
  Model r;
  auto gemm = MakeLayer<qxir::GemmLayer>("gemm", {Feature("a", {1, 1, 4, 8}), Feature("b", {1, 1, 8, 16})},
                                         {Feature("o", {1, 1, 4, 16})});
  gemm->alpha_ = 1;
  const InstList list = ConvertGemm(r.converter, *gemm);
  const auto& g = dynamic_cast<const GemmInst&>(*list.at(0));
  EXPECT_EQ(g.gemm_m_, 4u);
  EXPECT_EQ(g.gemm_n_, 16u);
  EXPECT_EQ(g.gemm_k_, 8u);
  gemm->is_transa_ = true;
  EXPECT_DEATH(ConvertGemm(r.converter, *gemm), "internal error: Invalid input shape");
  gemm->is_transa_ = false;
  gemm->alpha_ = 2;
  EXPECT_EXIT(ConvertGemm(r.converter, *gemm), ::testing::ExitedWithCode(1),
              "^unsupported model: Now, GemmLayer only supports alpha is 1, and beta is 0.\n");
  auto two_out = MakeLayer<qxir::GemmLayer>("g2", {F("a"), F("b")}, {F("o"), F("p")});
  EXPECT_EXIT(ConvertGemm(r.converter, *two_out), ::testing::ExitedWithCode(2),
              "^ERROR: g2 has 2 outputs, should be 1\n");
}

}  // namespace
}  // namespace qxdk
