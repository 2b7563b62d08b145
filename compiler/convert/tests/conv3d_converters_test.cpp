// Conv3d alone and with a fused ReLU: the depth-first triples, the dummy bias, the derived fields,
// the quantisation record and the refusals.
#include <gtest/gtest.h>

#include <functional>

#include "compiler/convert/layer_converters.h"
#include "compiler/convert/tests/layer_fixtures.h"

namespace qxdk {
namespace {

using namespace testing_layers;

// `layers` has to be declared before `converter`, which is constructed from it, since members are
// initialised in declaration order. A new Model also means a new tensor cache.
struct Model {
  Layers layers;
  ConvertQXIR converter{layers};
};

// Feature N, H, W, D, C = 1, 8, 8, 4, 8; 16 kernels of 3 x 3 x 1 over 8 channels.
std::shared_ptr<qxir::Conv3dLayer> Conv3d(const std::string& name) {
  // The inputs are the feature, the weight and two empty slots. The empty third slot is what makes
  // the converter supply a dummy bias.
  auto layer = MakeLayer<qxir::Conv3dLayer>(
      name, {Feature(name + "_in", {1, 8, 8, 4, 8}), Weight(name + "_w", {16, 3, 3, 1, 8}), nullptr, nullptr},
      {Feature(name + "_out", {1, 8, 8, 2, 16})});
  // The layer lists run H, W, D, while the instruction is checked depth first. The depth entry
  // differs from the other two in each list, so an unchanged order would show.
  layer->kernel_ = {3, 3, 1};
  layer->stride_ = {1, 1, 2};
  layer->padding_ = {1, 1, 0};
  // Three different values, so this is the list that also reveals H and W being swapped.
  layer->dilation_ = {1, 2, 3};
  layer->group_number_ = 1;
  layer->enable_rounding = true;
  return layer;
}

TEST(Conv3dConverterTest, FieldsDummyBiasAndRecord) {
  Model r;
  auto layer = Conv3d("c3");
  const InstList list = ConvertConv3d(r.converter, *layer);
  const auto& conv = dynamic_cast<const Conv3dInst&>(*list.at(0));
  // Read as D, W, H: the layer's {3, 3, 1} has to arrive as 1, 3, 3.
  EXPECT_EQ((std::vector<uint32_t>{conv.kernel_d_, conv.kernel_w_, conv.kernel_h_}), (std::vector<uint32_t>{1, 3, 3}));
  EXPECT_EQ((std::vector<uint32_t>{conv.stride_d_, conv.stride_w_, conv.stride_h_}), (std::vector<uint32_t>{2, 1, 1}));
  EXPECT_EQ((std::vector<uint32_t>{conv.pad_d_, conv.pad_w_, conv.pad_h_}), (std::vector<uint32_t>{0, 1, 1}));
  EXPECT_EQ((std::vector<uint32_t>{conv.dilation_d_, conv.dilation_w_, conv.dilation_h_}),
            (std::vector<uint32_t>{3, 2, 1}));
  EXPECT_EQ(conv.conv3d_params_, (std::array<uint32_t, 5>{1, 1, 4, 8, 16}));
  EXPECT_TRUE(conv.conv3d_flag_a_);
  EXPECT_FALSE(conv.conv3d_flag_b_);
  // Three inputs although the layer has four slots: the dummy bias fills the third, and the empty
  // fourth adds nothing. The ASSERT stops the test before inputs[2] is read from a shorter list.
  ASSERT_EQ(conv.inputs.size(), 3u);
  const Tensor& bias = *conv.inputs[2];
  EXPECT_EQ(bias.name, "c3_bias_dummy");
  EXPECT_TRUE(bias.IsBias());
  // One zero for each of the 16 kernels; the bias shifts in the record have the same length.
  EXPECT_EQ(bias.GetData<int32_t>(), std::vector<int32_t>(16, 0));
  ASSERT_NE(conv.sq_param, nullptr);
  EXPECT_EQ(conv.sq_param->bias_left_shift, std::vector<int8_t>(16, 0));

  // The ReLU reads the convolution's own output tensor, as a fused pair does. The second
  // conversion uses the same converter and so meets tensors that are already in its cache.
  auto relu_out = Feature("relu_out", {1, 8, 8, 2, 16});
  auto relu = Relu("relu", layer->output_tensors.front(), relu_out);
  const InstList fused = ConvertConv3d(r.converter, *layer, relu.get());
  const auto& f = dynamic_cast<const Conv3dInst&>(*fused.at(0));
  // False without the ReLU above and true with it, while the instruction now writes the ReLU's
  // output instead of the convolution's.
  EXPECT_TRUE(f.conv3d_flag_b_);
  EXPECT_EQ(f.outputs.at(0)->name, "relu_out");
}

TEST(Conv3dConverterTest, Refusals) {
  // Each case changes one thing in a valid layer, so the expected message can come only from the
  // check under test.
  struct Case {
    const char* name;
    std::function<void(qxir::Conv3dLayer&)> change;
    int status;  // 0: an internal error
    const char* message;
  };
  const Case kCases[] = {
      {"three inputs", [](qxir::Conv3dLayer& l) { l.input_tensors.pop_back(); }, 2,
       "^ERROR: cv has 3 inputs, should no less than 2 inputs\n"},
      {"no weight", [](qxir::Conv3dLayer& l) { l.input_tensors[1] = nullptr; }, 2,
       "^ERROR: cv feature and weight cannot null\n"},
      {"four-dimensional weight",
       [](qxir::Conv3dLayer& l) {
         // The depth dim is dropped, which leaves a weight of rank 4.
         l.input_tensors[1] = Weight("w4", {16, 3, 3, 8});
       },
       0, "internal error: Conv3d weight feature should be 5 dimension."},
      {"two outputs",
       [](qxir::Conv3dLayer& l) {
         // The extra output has a valid shape, so only the count is wrong.
         l.output_tensors.push_back(Feature("p", {1, 8, 8, 2, 16}));
       },
       2, "^ERROR: cv has 2 outputs\n"},
      {"empty output", [](qxir::Conv3dLayer& l) { l.output_tensors = {nullptr}; }, 2,
       "^ERROR: cv has invalid output\n"},
      {"short stride",
       [](qxir::Conv3dLayer& l) {
         l.stride_ = {1, 1};
       },
       2, "^ERROR: cv has invalid stride_\n"},
      {"short padding", [](qxir::Conv3dLayer& l) { l.padding_ = {1}; }, 2, "^ERROR: cv has invalid padding_\n"},
      {"short kernel", [](qxir::Conv3dLayer& l) { l.kernel_ = {}; }, 2, "^ERROR: cv has invalid kernel_\n"},
      {"depth kernel 0",
       [](qxir::Conv3dLayer& l) {
         // The length is right and the value is not: this ends as an internal error, whereas a
         // list that is too short is reported as an invalid layer item with exit code 2.
         l.kernel_ = {3, 3, 0};
       },
       0, "internal error: cv:Invalid kernel"},
      {"short dilation",
       [](qxir::Conv3dLayer& l) {
         l.dilation_ = {1, 1};
       },
       2, "^ERROR: cv has invalid dilation_\n"},
  };
  for (const auto& c : kCases) {
    // Model and layer are rebuilt for every case, because `change` edits the layer in place.
    Model r;
    auto layer = Conv3d("cv");
    c.change(*layer);
    // A user error must end with the exact exit code 2. For an internal error EXPECT_DEATH accepts
    // any abnormal end and checks only the text. Both run the conversion in a child process, so
    // the loop goes on.
    if (c.status == 0) {
      EXPECT_DEATH(ConvertConv3d(r.converter, *layer), c.message) << c.name;
    } else {
      EXPECT_EXIT(ConvertConv3d(r.converter, *layer), ::testing::ExitedWithCode(c.status), c.message) << c.name;
    }
  }
  Model r;
  auto layer = Conv3d("cv");
  // The convolution is valid here and the fused ReLU has one output too many, so the message has
  // to name `rl` and not `cv`.
  auto relu = MakeLayer<qxir::ReluLayer>("rl", {layer->output_tensors.front()}, {Feature("a", {1}), Feature("b", {1})});
  EXPECT_EXIT(ConvertConv3d(r.converter, *layer, relu.get()), ::testing::ExitedWithCode(2),
              "^ERROR: rl has 2 outputs\n");
}

}  // namespace
}  // namespace qxdk
