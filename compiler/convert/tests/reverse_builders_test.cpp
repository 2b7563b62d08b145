// The reverse builders of convolution and input instructions, and the graph-dump text of an
// output tensor.
#include <gtest/gtest.h>

#include "compiler/convert/candidate_factories.h"
#include "compiler/convert/convert_ir.h"
#include "compiler/convert/layer_converters.h"
#include "compiler/convert/tests/layer_fixtures.h"
#include "inst/output_tensor_description.h"
#include "runtime/layout/layout_table.h"

namespace qxdk {
namespace {

using namespace testing_layers;

TEST(ReverseBuildersTest, FusedConvolutionComesBackAsConvolutionAndRelu) {
  auto x = Feature("x", {1, 8, 8, 16});
  auto y = Feature("y", {1, 8, 8, 16});
  auto t = Feature("t", {1, 8, 8, 16});
  const Layers layers = {Conv("c1", x, y), Relu("r", y, t)};
  // The forward conversion fuses the pair into a single ConvInst named c1 that writes t, so the
  // names r and y are not available when going back.
  const auto insts = ConvertQxirModel(layers);
  ASSERT_EQ(insts.size(), 1u);
  ConvertIR back(insts);
  // The builder is called directly here and not through Convert, so the maps are built by hand
  // first.
  back.BuildMaps();
  const auto rebuilt = ConvertConvBack(back, dynamic_cast<const ConvInst&>(*insts[0]));
  ASSERT_EQ(rebuilt.size(), 2u);
  EXPECT_EQ(rebuilt[0]->name, "c1");
  EXPECT_EQ(rebuilt[0]->GetLayerType(), qxir::Layer::Convolution);
  EXPECT_EQ(rebuilt[0]->input_tensors.size(), 4u);
  // The list has four slots even though the last is empty, so code that walks the inputs has to
  // expect a null.
  EXPECT_EQ(rebuilt[0]->input_tensors[3], nullptr);
  // The tensor between the two layers is made anew and named after the final output, t, with a
  // suffix. It does not get back its earlier name y.
  EXPECT_EQ(rebuilt[0]->output_tensors[0]->name, "t_without_relu");
  // The ReLU's name is likewise derived, from the convolution's name c1.
  EXPECT_EQ(rebuilt[1]->name, "c1_relu");
  EXPECT_EQ(rebuilt[1]->input_tensors[0], rebuilt[0]->output_tensors[0]);
  EXPECT_EQ(rebuilt[1]->output_tensors[0]->name, "t");
  EXPECT_EQ(rebuilt[0]->input_tensors[0]->shape, x->shape);

  // Two inputs is one below the minimum of three. The list is cut in the parent process, so the
  // instruction stays short for anything added after this.
  insts[0]->inputs.resize(2);
  EXPECT_EXIT(ConvertConvBack(back, dynamic_cast<const ConvInst&>(*insts[0])), ::testing::ExitedWithCode(2),
              "ERROR: c1 has 2 inputs, should larger or equal to 3\n");
}

// Comparing the names as one list checks count and order together and prints the whole list on a
// mismatch.
std::vector<std::string> LayerNames(const std::vector<std::shared_ptr<qxir::Layer>>& layers) {
  std::vector<std::string> names;
  for (const auto& layer : layers) names.push_back(layer->name);
  return names;
}

TEST(ReverseBuildersTest, ConvAndReluLayersRoundTripThroughTheReverseSearch) {
  auto raw = Feature("raw", {1, 8, 8, 16});
  auto x = Feature("x", {1, 8, 8, 16});
  auto y = Feature("y", {1, 8, 8, 16});
  auto t = Feature("t", {1, 8, 8, 16});
  auto u = Feature("u", {1, 8, 8, 16});
  const Layers layers = {MakeLayer<qxir::QuantiInputLayer>("in", {raw}, {x}), Conv("c1", x, y), Relu("r1", y, t),
                         Conv("c2", t, u)};
  const auto insts = ConvertQxirModel(layers);
  ASSERT_EQ(insts.size(), 3u);  // the input, c1 with its ReLU fused, c2

  // Here the whole conversion runs, so the maps are not built by hand as they are in the tests
  // that call a single builder.
  ConvertIR back(insts);
  const auto rebuilt = back.Convert();
  EXPECT_EQ(LayerNames(rebuilt), (std::vector<std::string>{"in", "c1", "c1_relu", "c2"}));
  const std::vector<qxir::Layer::layer_type_t> want_types = {qxir::Layer::QuantiInput, qxir::Layer::Convolution,
                                                             qxir::Layer::Relu, qxir::Layer::Convolution};
  // Has to be ASSERT: the loop indexes both lists, and the checks after it use fixed positions up
  // to 3.
  ASSERT_EQ(rebuilt.size(), want_types.size());
  for (size_t i = 0; i < rebuilt.size(); ++i) EXPECT_EQ(rebuilt[i]->GetLayerType(), want_types[i]) << rebuilt[i]->name;

  // One layer tensor per instruction tensor: every reader holds its writer's tensor.
  EXPECT_EQ(rebuilt[1]->input_tensors[0], rebuilt[0]->output_tensors[0]);
  EXPECT_EQ(rebuilt[1]->output_tensors[0]->name, "t_without_relu");
  EXPECT_EQ(rebuilt[2]->input_tensors[0], rebuilt[1]->output_tensors[0]);
  EXPECT_EQ(rebuilt[2]->output_tensors[0]->name, "t");
  EXPECT_EQ(rebuilt[3]->input_tensors[0], rebuilt[2]->output_tensors[0]);
  EXPECT_EQ(rebuilt[3]->output_tensors[0]->name, "u");
  // Shapes, element types and weights come back as the layers had them.
  for (const auto& [layer, original] : {std::pair{rebuilt[1], layers[1]}, std::pair{rebuilt[3], layers[3]}}) {
    EXPECT_EQ(layer->input_tensors[0]->shape, original->input_tensors[0]->shape) << layer->name;
    EXPECT_EQ(layer->input_tensors[1]->shape, original->input_tensors[1]->shape) << layer->name;
    EXPECT_EQ(layer->input_tensors[1]->data, original->input_tensors[1]->data) << layer->name;
    EXPECT_EQ(layer->input_tensors[1]->element_type, qxir::Tensor::INT8) << layer->name;
    // The bias comes back with one dimension, holding one entry for each of the 16 output
    // channels.
    EXPECT_EQ(layer->input_tensors[2]->shape, std::vector<uint32_t>{16}) << layer->name;  // the dummy bias
    // For c1 this compares t_without_relu with y, so the renamed tensor must still have the shape
    // of the one it replaces.
    EXPECT_EQ(layer->output_tensors[0]->shape, original->output_tensors[0]->shape) << layer->name;
  }
  const auto& conv = dynamic_cast<const qxir::ConvolutionLayer&>(*rebuilt[1]);
  EXPECT_EQ(conv.stride, (qxir::SpatialPair{1, 1}));
  EXPECT_EQ(conv.padding, (qxir::SpatialPair{1, 1}));
}

TEST(ReverseBuildersTest, InputInstructionBecomesQuantiInputLayer) {
  auto x = Feature("x", {1, 8, 8, 16});
  // The same tensor is used as input and output, to show that it is not turned into two layer
  // tensors.
  const auto insts = ConvertQxirModel({MakeLayer<qxir::QuantiInputLayer>("in", {x}, {x})});
  ConvertIR back(insts);
  back.BuildMaps();
  const auto layers = ConvertQuantiInputBack(back, dynamic_cast<const QuantiInputInst&>(*insts[0]));
  ASSERT_EQ(layers.size(), 1u);
  EXPECT_EQ(layers[0]->GetLayerType(), qxir::Layer::QuantiInput);
  EXPECT_EQ(layers[0]->input_tensors[0], layers[0]->output_tensors[0]);  // one tensor, one layer tensor
}

TEST(DescribeOutputTensorTest, ExtentLayoutAndType) {
  auto in = Tensor::CreateDefaultFeature("in");
  auto out = Tensor::CreateDefaultFeature("out");
  out->SetDefaultDimVectorMapper(false);
  out->SetRealDimVector({1, 8, 8, 12});
  auto inst =
      std::make_shared<ReluX>("r", std::vector<std::shared_ptr<Tensor>>{in}, std::vector<std::shared_ptr<Tensor>>{out});
  // The expected text holds a backslash followed by the letter n, not a real line break.
  EXPECT_EQ(DescribeOutputTensor(*inst, false), "out=1x8x8x12\\nNHWC_NATIVE, int8");
  // Adds 4 to the last dimension, 12 + 4 = 16. The padded extent is shown in brackets only when it
  // differs from the plain one and the flag passed below is false.
  out->extra_alignment = T4<uint32_t>(0, 0, 0, 4);
  EXPECT_EQ(DescribeOutputTensor(*inst, false), "out=1x8x8x12 (1x8x8x16)\\nNHWC_NATIVE, int8");
  EXPECT_EQ(DescribeOutputTensor(*inst, true), "out=1x8x8x12\\nNHWC_NATIVE, int8");
  // With more than one output there is no single tensor to describe, and the text is empty.
  inst->outputs.push_back(in);
  EXPECT_EQ(DescribeOutputTensor(*inst, false), "");
}

TEST(DescribeOutputTensorTest, DdrLayoutAndEndianness) {
  struct Case {
    const char* name;
    uint32_t element_type;
    int32_t endianness;
    // Either flag alone is enough to bring the DDR layout into the text.
    bool native_layout_pending, reduced_alignment_set;
    std::string want;
  };
  // Endianness 0 prints as little and 1 as big, but only for elements wider than one byte: the
  // int8 rows have no such suffix whichever value they carry.
  const Case kCases[] = {
      {"int8, no DDR layout", ELEMENT_TYPE_INT8, 1, false, false, "out=1x8x8x16\\nNHWC_NATIVE, int8"},
      {"int16 little endian", ELEMENT_TYPE_INT16, 0, false, false, "out=1x8x8x16\\nNHWC_NATIVE, int16, little endian"},
      {"int16 big endian", ELEMENT_TYPE_INT16, 1, false, false, "out=1x8x8x16\\nNHWC_NATIVE, int16, big endian"},
      {"float32 big endian", ELEMENT_TYPE_FLOAT32, 1, false, false, "out=1x8x8x16\\nNHWC_NATIVE, float32, big endian"},
      {"reduced alignment in DDR", ELEMENT_TYPE_INT8, 0, false, true,
       "out=1x8x8x16\\nNHWC_NATIVE (NCHW_NATIVE in DDR), int8"},
      {"native layout pending", ELEMENT_TYPE_UINT16, 0, true, false,
       "out=1x8x8x16\\nNHWC_NATIVE (NCHW_NATIVE in DDR), uint16, little endian"},
  };
  for (const auto& c : kCases) {
    auto out = Tensor::CreateFeature("out", c.element_type);
    out->SetDefaultDimVectorMapper(false);
    out->SetRealDimVector({1, 8, 8, 16});
    out->SetEndianness(c.endianness);
    out->attributes->native_layout_pending = c.native_layout_pending;
    out->attributes->reduced_alignment_set = c.reduced_alignment_set;
    // Set in all cases, including those that expect no DDR layout, so the flags and not this value
    // decide whether it is printed.
    out->attributes->reduced_alignment_layout = LAYOUT_NCHW_NATIVE;
    const ReluX inst("r", {Tensor::CreateDefaultFeature("in")}, {out});
    EXPECT_EQ(DescribeOutputTensor(inst, false), c.want) << c.name;
  }
}

}  // namespace
}  // namespace qxdk
