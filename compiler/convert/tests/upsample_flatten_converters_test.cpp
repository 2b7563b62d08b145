// The nearest-upsampling and flattening converters: the factors of old and new layers, the
// instruction built, the shared tensors and the count messages.
#include <gtest/gtest.h>

#include "compiler/convert/layer_converters.h"
#include "compiler/convert/tests/layer_fixtures.h"

namespace qxdk {
namespace {

using namespace testing_layers;

// The members are initialised in declaration order, so `layers` has to stay above `converter`,
// whose initialiser takes it.
struct Model {
  Layers layers;
  ConvertQXIR converter{layers};
};

// Both cases use the same 4 x 4 input and 16 x 20 output, a shape that fits only the factors 4 and
// 5. The old layer must still give 3 and 3, so the factors have to come from the layer's fields
// and not from the ratio of the shapes.
TEST(NearestUpsampleConverterTest, FactorsFromTheOldByteOrTheNewPair) {
  struct Case {
    const char* name;
    uint8_t deprecated_factor;
    std::pair<uint32_t, uint32_t> factor;
    int32_t want_h, want_w;
  };
  const Case kCases[] = {
      {"old layer: the byte for both, whatever the pair holds", 3, {4, 5}, 3, 3},
      {"new layer: the pair in order", 255, {4, 5}, 4, 5},
  };
  for (const auto& c : kCases) {
    Model r;
    // More than one pixel, so the layer stays a single composite; a 1 x 1 map would become tiles
    // and fail the size check below.
    auto in = Feature("x", {1, 4, 4, 8});
    auto out = Feature("y", {1, 16, 20, 8});
    auto layer = MakeLayer<qxir::NearestUpsample>("up", {in}, {out});
    layer->deprecated_factor = c.deprecated_factor;
    layer->factor = c.factor;
    const InstList list = ConvertNearestUpsample(r.converter, *layer);
    ASSERT_EQ(list.size(), 1u) << c.name;
    // A cast to a reference throws std::bad_cast on another Inst type, so a wrong type fails the
    // test here without a check of its own.
    const auto& inst = dynamic_cast<const CompositeInst&>(*list[0]);
    EXPECT_EQ(inst.name, "up") << c.name;
    EXPECT_EQ(inst.mode, 1) << c.name;  // nearest upsampling
    EXPECT_EQ(inst.factor_h, c.want_h) << c.name;
    EXPECT_EQ(inst.factor_w, c.want_w) << c.name;
    // Comparing the pointers asks for the very tensor the converter registered for the layer
    // tensor, not an equal copy. The lookup has to follow the conversion, since `at` throws for a
    // tensor that is not in the map.
    EXPECT_EQ(inst.inputs.at(0), r.converter.tensor_map().at(in)) << c.name;
    EXPECT_EQ(inst.outputs.at(0), r.converter.tensor_map().at(out)) << c.name;
    EXPECT_EQ(inst.GetOutput()->GetTensorType(), kTensorFeature) << c.name;
  }
}

// A single pixel becomes the tiles along the axes it grows along, H first, the rows between them
// quantised as the output; a map of more pixels keeps its composite.
TEST(NearestUpsampleConverterTest, ASinglePixelIsTiled) {
  // The expected dims grow tile by tile: {1, 1, 1, 8} by 14 x 14 is first {1, 14, 1, 8}, then {1,
  // 14, 14, 8}. An axis with factor 1 gets no tile, so 1 x 5 needs one tile and 1 x 1 none.
  struct Case {
    const char* name;
    std::vector<uint32_t> in;
    std::pair<uint32_t, uint32_t> factor;
    std::vector<std::vector<uint32_t>> want_tiles;  // each tile's output dims; none: the composite
  };
  const Case kCases[] = {
      {"1 x 1 by 14 x 14: rows, then columns", {1, 1, 1, 8}, {14, 14}, {{1, 14, 1, 8}, {1, 14, 14, 8}}},
      {"1 x 1 by 1 x 5: columns alone", {1, 1, 1, 8}, {1, 5}, {{1, 1, 5, 8}}},
      {"1 x 1 by 3 x 1: rows alone", {2, 1, 1, 8}, {3, 1}, {{2, 3, 1, 8}}},
      {"1 x 1 by 1 x 1: the composite", {1, 1, 1, 8}, {1, 1}, {}},
      {"1 x 2 by 14 x 1: the composite", {1, 1, 2, 8}, {14, 1}, {}},
  };
  for (const auto& c : kCases) {
    Model r;
    auto in = Feature("x", c.in);
    // One shift for the whole tensor; the converted tensors are expected to hold it once for each
    // of the 8 channels.
    in->shift = {3};
    auto out = Feature("y", {c.in[0], c.in[1] * c.factor.first, c.in[2] * c.factor.second, c.in[3]});
    out->shift = {3};
    // Marks the layer's output so that the loop below can tell the last tile's output from the
    // tensors between tiles, which must not become model outputs.
    out->is_model_output = true;
    auto layer = MakeLayer<qxir::NearestUpsample>("up", {in}, {out});
    layer->factor = c.factor;
    const InstList list = ConvertNearestUpsample(r.converter, *layer);
    // No expected tiles stands for one composite; the tile checks below would compare the list
    // with a size of 0.
    if (c.want_tiles.empty()) {
      ASSERT_EQ(list.size(), 1u) << c.name;
      EXPECT_NE(dynamic_cast<const CompositeInst*>(list[0].get()), nullptr) << c.name;
      continue;
    }
    ASSERT_EQ(list.size(), c.want_tiles.size()) << c.name;
    // The chain starts and ends on the layer's own shared tensors; the loop checks the links
    // between.
    EXPECT_EQ(list.front()->inputs.at(0), r.converter.tensor_map().at(in)) << c.name;
    EXPECT_EQ(list.back()->outputs.at(0), r.converter.tensor_map().at(out)) << c.name;
    EXPECT_EQ(list.back()->name, "up") << c.name;
    for (size_t i = 0; i < list.size(); ++i) {
      ASSERT_NE(dynamic_cast<const TileInst*>(list[i].get()), nullptr) << c.name;
      // Every tile answers for the user's upsampling in a refusal.
      EXPECT_EQ(list[i]->GetLayerName(), "up") << c.name << ", tile " << i;
      const Tensor& y = *list[i]->outputs.at(0);
      EXPECT_EQ(y.attributes->real_dim_vector, c.want_tiles[i]) << c.name << ", tile " << i;
      EXPECT_EQ(y.GetShifts(), std::vector<int8_t>(8, 3)) << c.name << ", tile " << i;
      EXPECT_EQ(y.GetFeatureType() == kFeatureModelOutput, i + 1 == list.size()) << c.name << ", tile " << i;
      // Each later tile must read the very tensor the tile before it writes.
      if (i > 0) {
        EXPECT_EQ(list[i]->inputs.at(0), list[i - 1]->outputs.at(0)) << c.name << ", tile " << i;
      }
    }
  }
}

TEST(QuantiFlattenConverterTest, OneFlattenInstructionOnTheSharedTensors) {
  Model r;
  auto in = Feature("x", {1, 4, 4, 8});
  // The 4 x 4 x 8 elements of the input all land in C: 4 * 4 * 8 = 128.
  auto out = Feature("y", {1, 1, 1, 128});
  auto layer = MakeLayer<qxir::QuantiFlatten>("flat", {in}, {out});
  const InstList list = ConvertQuantiFlatten(r.converter, *layer);
  ASSERT_EQ(list.size(), 1u);
  ASSERT_NE(dynamic_cast<const QuantiFlattenInst*>(list[0].get()), nullptr);
  EXPECT_EQ(list[0]->name, "flat");
  EXPECT_EQ(list[0]->inputs.at(0), r.converter.tensor_map().at(in));
  EXPECT_EQ(list[0]->outputs.at(0), r.converter.tensor_map().at(out));
  EXPECT_EQ(list[0]->GetOutput()->attributes->real_dim_vector, (std::vector<uint32_t>{1, 1, 1, 128}));
}

// With two inputs and two outputs both counts are wrong, and the expected message names the
// inputs, which fixes the order of the checks. Both converters must give the same messages.
TEST(UpsampleFlattenConverterDeathTest, CountsInputsFirst) {
  struct Case {
    const char* name;
    size_t inputs, outputs;
    const char* want;
  };
  const Case kCases[] = {
      {"two inputs and two outputs", 2, 2, "ERROR: L has 2 inputs, should be 1\n"},
      {"no input", 0, 1, "ERROR: L has 0 inputs, should be 1\n"},
      {"two outputs", 1, 2, "ERROR: L has 2 outputs, should be 1\n"},
  };
  for (const auto& c : kCases) {
    LayerTensors ins, outs;
    for (size_t i = 0; i < c.inputs; ++i) ins.push_back(Feature("i" + std::to_string(i), {1, 4, 4, 8}));
    for (size_t i = 0; i < c.outputs; ++i) outs.push_back(Feature("o" + std::to_string(i), {1, 8, 8, 8}));
    {
      Model r;
      auto up = MakeLayer<qxir::NearestUpsample>("L", ins, outs);
      // The conversion runs in a child process, so its exit with code 2 leaves this loop running
      // for the other cases.
      EXPECT_EXIT(ConvertNearestUpsample(r.converter, *up), ::testing::ExitedWithCode(2), c.want) << c.name;
    }
    {
      Model r;
      auto flat = MakeLayer<qxir::QuantiFlatten>("L", ins, outs);
      EXPECT_EXIT(ConvertQuantiFlatten(r.converter, *flat), ::testing::ExitedWithCode(2), c.want) << c.name;
    }
  }
}

}  // namespace
}  // namespace qxdk
