// Scatter, OnnxGather, GatherElements and TopKElements: the tensors that reach the instruction,
// the shapes and flags it takes, and the refusals of missing tensors.
#include <gtest/gtest.h>

#include <functional>

#include "compiler/convert/layer_converters.h"
#include "compiler/convert/tests/layer_fixtures.h"

namespace qxdk {
namespace {

using namespace testing_layers;

// Checks how index layers become instructions, one hand-built layer at a time. The first test
// follows tensors and fields into the instruction, the second looks at the shift an index tensor
// ends up with, and the third at the refusals when a tensor is missing. Layers are passed straight
// to the converter functions, so the list in Model stays empty and serves only to construct the
// converter.
struct Model {
  Layers layers;
  ConvertQXIR converter{layers};
};

LayerTensor F(const std::string& name) { return Feature(name, {1, 8, 8, 16}); }

TEST(IndexConvertersTest, TensorsReachingTheInstruction) {
  Model r;
  auto scatter = MakeLayer<qxir::ScatterLayer>("s", {F("a"), F("b"), F("c")}, {F("o")});
  EXPECT_EQ(ConvertScatter(r.converter, *scatter).at(0)->inputs.size(), 3u);
  // It also has fewer inputs than the scatter above, but the refusal is about the outputs.
  auto scatter2 = MakeLayer<qxir::ScatterLayer>("s2", {F("a")}, {F("o"), F("p")});
  EXPECT_EXIT(ConvertScatter(r.converter, *scatter2), ::testing::ExitedWithCode(2),
              "^ERROR: s2 has 2 outputs, should be 1\n");

  // Taking 3 indices along axis 1 of {2, 5, 7} replaces the 5, which gives {2, 3, 7}.
  auto gather =
      MakeLayer<qxir::OnnxGatherLayer>("g", {Feature("d", {2, 5, 7}), Feature("i", {3})}, {Feature("go", {2, 3, 7})});
  gather->axis_ = 1;
  const InstList gathered = ConvertOnnxGather(r.converter, *gather);
  const auto& g = dynamic_cast<const OnnxGatherInst&>(*gathered.at(0));
  // Despite its name, indices_ holds the shape of the data; the shape of the index tensor is in
  // gather_shape_.
  EXPECT_EQ(g.indices_, (std::vector<uint32_t>{2, 5, 7}));
  EXPECT_EQ(g.gather_shape_, std::vector<uint32_t>{3});
  EXPECT_EQ(g.axis_, 1u);
  EXPECT_EQ(g.gather_param_a_, 3u);
  EXPECT_EQ(g.gather_param_b_, 1u);

  // The third input and the second output are surplus and are dropped without a refusal, unlike
  // the second output of a scatter.
  auto elements = MakeLayer<qxir::GatherElementsLayer>("e", {F("a"), F("b"), F("c")}, {F("o"), F("p")});
  elements->axis_ = 2;
  const InstList picked = ConvertGatherElements(r.converter, *elements);
  const auto& e = dynamic_cast<const GatherElementsInst&>(*picked.at(0));
  EXPECT_EQ(e.inputs.size(), 2u);
  EXPECT_EQ(e.outputs.size(), 1u);
  EXPECT_EQ(e.axis_, 2u);

  // The slot for the second output is null and index is off, so a single output must reach the
  // instruction.
  auto topk = MakeLayer<qxir::TopKElementsLayer>("k", {F("a")}, {Feature("v", {1, 8, 8, 4}), nullptr});
  topk->k = 4;
  topk->dim = 3;
  topk->largest = false;
  topk->sorted = true;
  topk->index = false;
  const InstList top = ConvertTopKElements(r.converter, *topk);
  const auto& t = dynamic_cast<const TopKInst&>(*top.at(0));
  EXPECT_EQ(t.outputs.size(), 1u);
  EXPECT_EQ(t.k_, 4u);
  EXPECT_EQ(t.axis_, 3u);
  EXPECT_FALSE(t.largest_);
  EXPECT_TRUE(t.sorted_);
  EXPECT_TRUE(t.topk_flag_);
}

// Index inputs hold plain integers: one given without a shift reads them with a shift of 0, and a
// shift the model gives stays.
TEST(IndexConvertersTest, IndicesWithoutAShiftTakeShiftZero) {
  struct Case {
    const char* name;
    // Chooses between the OnnxGather and the GatherElements converter.
    bool onnx;
    std::vector<int8_t> given;
    std::vector<int8_t> want;
  };
  const Case kCases[] = {
      {"gather, no shift", true, {}, {0}},
      {"gather, a shift", true, {2}, {2}},
      {"gather elements, no shift", false, {}, {0}},
  };
  for (const Case& c : kCases) {
    Model r;
    // Built directly instead of with F, to get integer elements and a shift list that the case
    // controls, including an empty one.
    auto indices = std::make_shared<qxir::Tensor>("i", std::vector<uint32_t>{1, 8, 8, 16}, qxir::Tensor::INT32);
    indices->shift.assign(c.given.begin(), c.given.end());
    // Declared outside the branches because the tensor reference below needs the instructions to
    // stay alive.
    InstList made;
    if (c.onnx) {
      auto gather = MakeLayer<qxir::OnnxGatherLayer>("g", {F("d"), indices}, {F("o")});
      gather->axis_ = 3;
      made = ConvertOnnxGather(r.converter, *gather);
    } else {
      auto elements = MakeLayer<qxir::GatherElementsLayer>("e", {F("d"), indices}, {F("o")});
      elements->axis_ = 3;
      made = ConvertGatherElements(r.converter, *elements);
    }
    const Tensor& converted = *made.at(0)->inputs.at(1);
    EXPECT_EQ(converted.attributes->shifts, c.want) << c.name;
    // Tensors made by F carry a shift of 3; a 0 here would mean that the default for indices had
    // reached the data input as well.
    EXPECT_EQ(made.at(0)->inputs.at(0)->attributes->shifts, std::vector<int8_t>{3})
        << c.name << ": the data keeps its own";
  }
}

TEST(IndexConvertersTest, MissingTensors) {
  struct Case {
    const char* name;
    // The layer is made inside the function, so under EXPECT_EXIT it is both built and converted
    // in the child process.
    std::function<void(ConvertQXIR&)> convert;
    const char* message;
  };
  const Case kCases[] = {
      {"gather one input",
       [](ConvertQXIR& c) { ConvertOnnxGather(c, *MakeLayer<qxir::OnnxGatherLayer>("g", {F("a")}, {F("o")})); },
       "^ERROR: g has 1 inputs, should be 2\n"},
      {"gather no output",
       [](ConvertQXIR& c) {
         // Both inputs are present, so the input count passes and the missing output is what gets
         // reported.
         ConvertOnnxGather(c, *MakeLayer<qxir::OnnxGatherLayer>("g", {F("a"), F("b")}, {}));
       },
       "^ERROR: g has 0 outputs, should be 1\n"},
      {"elements one input",
       [](ConvertQXIR& c) { ConvertGatherElements(c, *MakeLayer<qxir::GatherElementsLayer>("e", {F("a")}, {F("o")})); },
       "^ERROR: e has 1 inputs, should be 2\n"},
      {"elements no output",
       [](ConvertQXIR& c) {
         ConvertGatherElements(c, *MakeLayer<qxir::GatherElementsLayer>("e", {F("a"), F("b")}, {}));
       },
       "^ERROR: e has 0 outputs, should be 1\n"},
      {"top-k no input",
       [](ConvertQXIR& c) { ConvertTopKElements(c, *MakeLayer<qxir::TopKElementsLayer>("k", {}, {F("o")})); },
       "^ERROR: k has 0 inputs, should be 1\n"},
  };
  for (const auto& c : kCases) {
    Model r;
    EXPECT_EXIT(c.convert(r.converter), ::testing::ExitedWithCode(2), c.message) << c.name;
  }
}

}  // namespace
}  // namespace qxdk
