// The reverse converter's dispatch: one state per row of the builder table, the search over whole
// instruction graphs, shared layer tensors and the graphs it cannot convert.
#include "compiler/convert/convert_ir.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "compiler/convert/tests/layer_fixtures.h"

namespace qxdk {
namespace {

using namespace testing_layers;

std::shared_ptr<Tensor> InstFeature(const std::string& name, std::vector<uint32_t> dims) {
  auto t = Tensor::Create(name, kTensorFeature, ELEMENT_TYPE_INT8);
  t->SetDefaultDimVectorMapper(false);
  t->SetRealDimVector(std::move(dims));
  return t;
}

// The class each row of the builder table casts to is the class of its kind in the instruction
// kinds table, and no kind has two rows.
TEST(ConvertIRTest, BuilderRowsNameTheClassOfTheirKind) {
  std::map<int, std::string> kind_classes;
#define QXDK_INST_KIND(id, name, cls) kind_classes[id] = #cls;
#include "inst/inst_kinds.def"
  std::vector<int> kinds;
#define QXDK_REVERSE_BUILDER(kind, cls, call)                   \
  EXPECT_EQ(kind_classes[kind], #cls) << GetInstTypeName(kind); \
  kinds.push_back(kind);
#include "compiler/convert/reverse_builders.def"
  EXPECT_EQ(kinds.size(), 39u);
  std::sort(kinds.begin(), kinds.end());
  EXPECT_EQ(std::adjacent_find(kinds.begin(), kinds.end()), kinds.end());
}

TEST(ConvertIRTest, EveryRowReachesTheEmitterAndOnlyTheKindsOwnIsAState) {
  auto x = InstFeature("x", {1, 4, 4, 8});
  auto y = InstFeature("y", {1, 4, 4, 8});
  std::vector<std::shared_ptr<Inst>> insts = {
      std::make_shared<QuantiInputInst>("in", std::vector<std::shared_ptr<Tensor>>{x},
                                        std::vector<std::shared_ptr<Tensor>>{y}),
      MakeLoadInst("load", y)};
  ConvertIR converter(insts);
  converter.BuildMaps();
  auto root = std::make_shared<ConvertIR::Node>();
  root->cost = 700;

  std::vector<ConvertIR::NodePtr> offered;
  const ConvertIR::PushFn emit = [&](ConvertIR::NodePtr state) { offered.push_back(std::move(state)); };
  converter.ConvertNode(0, root, emit);
  ASSERT_EQ(offered.size(), 39u);
  EXPECT_EQ(std::count(offered.begin(), offered.end(), nullptr), 38);
  const ConvertIR::NodePtr& state = offered.front();  // the input row comes first
  ASSERT_NE(state, nullptr);
  EXPECT_EQ(state->cost, 800u);
  EXPECT_EQ(state->position, 0u);
  EXPECT_EQ(state->parent, root);
  EXPECT_EQ(state->covered, (std::unordered_set<const Inst*>{insts[0].get()}));
  ASSERT_EQ(state->produced.size(), 1u);
  EXPECT_EQ(state->produced[0]->GetLayerType(), qxir::Layer::QuantiInput);

  // A kind without layer IR is offered nothing.
  offered.clear();
  converter.ConvertNode(1, root, emit);
  ASSERT_EQ(offered.size(), 39u);
  EXPECT_EQ(std::count(offered.begin(), offered.end(), nullptr), 39);

  EXPECT_THROW(converter.ConvertNode(1, root, ConvertIR::PushFn()), std::bad_function_call);
}

TEST(ConvertIRTest, GraphsComeBackInListOrderWithSharedTensors) {
  EXPECT_TRUE(ConvertIR(std::vector<std::shared_ptr<Inst>>{}).Convert().empty());

  auto raw = Feature("raw", {1, 8, 8, 16});
  auto x = Feature("x", {1, 8, 8, 16});
  auto y = Feature("y", {1, 8, 8, 16});
  auto z = Feature("z", {1, 8, 8, 16});
  z->is_model_output = true;
  const auto insts =
      ConvertQxirModel({MakeLayer<qxir::QuantiInputLayer>("in", {raw}, {x}), Conv("c1", x, y), Conv("c2", y, z)});
  ConvertIR back(insts);
  const auto layers = back.Convert();
  ASSERT_EQ(layers.size(), 3u);
  EXPECT_EQ(layers[1]->input_tensors[0], layers[0]->output_tensors[0]);
  EXPECT_EQ(layers[2]->input_tensors[0], layers[1]->output_tensors[0]);
  // The first conversion of a tensor decides its shape: asked again as a channel vector, the
  // feature between the convolutions is the four-dimensional tensor made first.
  EXPECT_EQ(ConvertTensorBack(back, insts[1]->outputs[0], CHANNEL_VECTOR), layers[1]->output_tensors[0]);
  EXPECT_EQ(layers[1]->output_tensors[0]->shape, (std::vector<uint32_t>{1, 8, 8, 16}));
  EXPECT_TRUE(layers[2]->output_tensors[0]->is_model_output);
  EXPECT_FALSE(layers[0]->input_tensors[0]->is_model_output);
}

TEST(ConvertIRDeathTest, AKindWithoutLayerIrBreaksTheConversion) {
  auto x = InstFeature("x", {1, 4, 4, 8});
  const std::vector<std::shared_ptr<Inst>> insts = {MakeLoadInst("load_x", x)};
  EXPECT_EXIT(ConvertIR(insts).Convert(), ::testing::ExitedWithCode(2),
              "ERROR: parsing qx layers is broken by layer\\[0\\] load_x\n");
}

}  // namespace
}  // namespace qxdk
