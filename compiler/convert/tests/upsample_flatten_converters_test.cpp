// The nearest-upsampling and flattening converters: the factors of old and new layers, the
// instruction built, the shared tensors and the count messages.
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
    auto in = Feature("x", {1, 4, 4, 8});
    auto out = Feature("y", {1, 16, 20, 8});
    auto layer = MakeLayer<qxir::NearestUpsample>("up", {in}, {out});
    layer->deprecated_factor = c.deprecated_factor;
    layer->factor = c.factor;
    const InstList list = ConvertNearestUpsample(r.converter, *layer);
    ASSERT_EQ(list.size(), 1u) << c.name;
    const auto& inst = dynamic_cast<const CompositeInst&>(*list[0]);
    EXPECT_EQ(inst.name, "up") << c.name;
    EXPECT_EQ(inst.mode, 1) << c.name;  // nearest upsampling
    EXPECT_EQ(inst.factor_h, c.want_h) << c.name;
    EXPECT_EQ(inst.factor_w, c.want_w) << c.name;
    EXPECT_EQ(inst.inputs.at(0), r.converter.tensor_map().at(in)) << c.name;
    EXPECT_EQ(inst.outputs.at(0), r.converter.tensor_map().at(out)) << c.name;
    EXPECT_EQ(inst.GetOutput()->GetTensorType(), kTensorFeature) << c.name;
  }
}

TEST(QuantiFlattenConverterTest, OneFlattenInstructionOnTheSharedTensors) {
  Model r;
  auto in = Feature("x", {1, 4, 4, 8});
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
