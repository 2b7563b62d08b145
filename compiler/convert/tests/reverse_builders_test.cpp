// The reverse builders of convolution and input instructions, and the graph-dump text of an
// output tensor.
#include <gtest/gtest.h>

#include "compiler/convert/convert_ir.h"
#include "compiler/convert/layer_converters.h"
#include "compiler/convert/tests/layer_fixtures.h"
#include "inst/output_tensor_description.h"

namespace qxdk {
namespace {

using namespace testing_layers;

TEST(ReverseBuildersTest, FusedConvolutionComesBackAsConvolutionAndRelu) {
  auto x = Feature("x", {1, 8, 8, 16});
  auto y = Feature("y", {1, 8, 8, 16});
  auto t = Feature("t", {1, 8, 8, 16});
  const Layers layers = {Conv("c1", x, y), Relu("r", y, t)};
  const auto insts = ConvertQxirModel(layers);
  ASSERT_EQ(insts.size(), 1u);
  ConvertIR back(insts);
  back.BuildMaps();
  const auto rebuilt = ConvertConvBack(back, dynamic_cast<const ConvInst&>(*insts[0]));
  ASSERT_EQ(rebuilt.size(), 2u);
  EXPECT_EQ(rebuilt[0]->name, "c1");
  EXPECT_EQ(rebuilt[0]->GetLayerType(), qxir::Layer::Convolution);
  EXPECT_EQ(rebuilt[0]->input_tensors.size(), 4u);
  EXPECT_EQ(rebuilt[0]->input_tensors[3], nullptr);
  EXPECT_EQ(rebuilt[0]->output_tensors[0]->name, "t_without_relu");
  EXPECT_EQ(rebuilt[1]->name, "c1_relu");
  EXPECT_EQ(rebuilt[1]->input_tensors[0], rebuilt[0]->output_tensors[0]);
  EXPECT_EQ(rebuilt[1]->output_tensors[0]->name, "t");
  EXPECT_EQ(rebuilt[0]->input_tensors[0]->shape, x->shape);

  insts[0]->inputs.resize(2);
  EXPECT_EXIT(ConvertConvBack(back, dynamic_cast<const ConvInst&>(*insts[0])), ::testing::ExitedWithCode(2),
              "ERROR: c1 has 2 inputs, should larger or equal to 3\n");
}

TEST(ReverseBuildersTest, InputInstructionBecomesQuantiInputLayer) {
  auto x = Feature("x", {1, 8, 8, 16});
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
  EXPECT_EQ(DescribeOutputTensor(*inst, false), "out=1x8x8x12\\nNHWC_NATIVE, int8");
  out->extra_alignment = T4<uint32_t>(0, 0, 0, 4);
  EXPECT_EQ(DescribeOutputTensor(*inst, false), "out=1x8x8x12 (1x8x8x16)\\nNHWC_NATIVE, int8");
  EXPECT_EQ(DescribeOutputTensor(*inst, true), "out=1x8x8x12\\nNHWC_NATIVE, int8");
  inst->outputs.push_back(in);
  EXPECT_EQ(DescribeOutputTensor(*inst, false), "");
}

}  // namespace
}  // namespace qxdk
