// The convolution family beyond the first cases: the SConvolution record without bias shifts,
// the deconvolution weight shifts from the layer weight, and the order of the SDeconvolution
// checks against the Deconvolution ones.
#include <gtest/gtest.h>

#include "compiler/convert/layer_converters.h"
#include "compiler/convert/tests/layer_fixtures.h"

namespace qxdk {
namespace {

using namespace testing_layers;

// The converter is constructed from `layers`, so the order of these two members matters.
struct Model {
  Layers layers;
  ConvertQXIR converter{layers};
};

TEST(SConvolutionConverterTest, RecordTakesTheLayerListsAndZeroBiasShiftsPerKernel) {
  struct Case {
    const char* name;
    std::vector<int8_t> bias_left_shift;
    std::vector<int8_t> want_bias_left_shift;
  };
  // The layer has 32 kernels. An empty list is replaced by 32 zeros, while a given list is taken
  // over as it is, even with only two entries.
  const Case kCases[] = {
      {"empty list: one zero per kernel", {}, std::vector<int8_t>(32, 0)},
      {"given list kept", {1, 2}, {1, 2}},
  };
  for (const auto& c : kCases) {
    Model r;
    auto layer = MakeLayer<qxir::SConvolutionLayer>(
        "sc", {Feature("x", {1, 8, 8, 16}), Weight("w", {32, 3, 3, 16}), nullptr, nullptr},
        {Feature("y", {1, 8, 8, 32})});
    layer->stride = {1, 1};
    layer->padding = {1, 1};
    layer->bias_left_shift = c.bias_left_shift;
    // The three values differ from each other, so a record with two of its fields exchanged would
    // fail.
    layer->output_scale = {77};
    layer->accu_right_shift = {4};
    layer->output_right_shift = {5};
    layer->enable_rounding = true;
    const InstList list = ConvertSConvolution(r.converter, *layer);
    // The cast to a reference throws when the instruction is of another kind, so the test cannot
    // go on with a wrong object.
    const auto& inst = dynamic_cast<const ConvInst&>(*list.at(0));
    // Stops the test here when there is no record, because the next line dereferences it.
    ASSERT_NE(inst.sq_param, nullptr) << c.name;
    const kernel::SQuantiParam& q = *inst.sq_param;
    EXPECT_EQ(q.bias_left_shift, c.want_bias_left_shift) << c.name;
    EXPECT_EQ(q.output_scale, std::vector<int32_t>{77}) << c.name;
    EXPECT_EQ(q.accu_right_shift, std::vector<int8_t>{4}) << c.name;
    EXPECT_EQ(q.output_right_shift, std::vector<int8_t>{5}) << c.name;
    // The layer sets nothing for these four lists, and they have to stay empty rather than be
    // filled with zeros like the bias shifts.
    EXPECT_TRUE(q.sumin_left_shift.empty()) << c.name;
    EXPECT_TRUE(q.sumin_scale.empty()) << c.name;
    EXPECT_TRUE(q.input_scale.empty()) << c.name;
    EXPECT_TRUE(q.input_left_shift.empty()) << c.name;
    // The weight is expected to count as per-channel quantised in both cases, independent of the
    // bias shifts.
    EXPECT_TRUE(inst.GetInput(1)->attributes->per_channel_quanti) << c.name;
    // The layer's bias slot is null, so input 2 is the dummy, named after the layer.
    EXPECT_EQ(inst.GetInput(2)->name, "sc_bias_dummy") << c.name;
  }
}

TEST(DeconvolutionConverterTest, WeightShiftsComeFromTheLayerWeight) {
  struct Case {
    const char* name;
    std::vector<int32_t> shifts;
    std::vector<int8_t> want;
    bool vector_quantised;
  };
  // The number of shifts and the flag are independent: three equal shifts are kept as three, but
  // only unequal ones mark the weight as quantised per channel.
  const Case kCases[] = {
      {"one shift", {3}, {3}, false},
      {"three shifts, not all equal", {3, 4, 3}, {3, 4, 3}, true},
      {"three equal shifts", {3, 3, 3}, {3, 3, 3}, false},
  };
  // The weight (2, 3, 3, 3) for three output channels regroups into (3, 3, 3, 2): three kernels,
  // one shift each.
  for (const auto& c : kCases) {
    // A new converter for each case, so that no weight converted earlier is found in the cache.
    Model r;
    auto weight = Weight("w", {2, 3, 3, 3});
    weight->shift = c.shifts;
    auto layer = MakeLayer<qxir::DeconvolutionLayer>("d", {Feature("x", {1, 8, 8, 2}), weight, nullptr, nullptr},
                                                     {Feature("y", {1, 16, 16, 3})});
    const InstList list = ConvertDeconvolution(r.converter, *layer);
    // Input 1 is the weight after regrouping; its shifts must still be those that were set on the
    // layer tensor.
    const Tensor& w = *dynamic_cast<const DeconvInst&>(*list.at(0)).GetInput(1);
    EXPECT_EQ(w.attributes->shifts, c.want) << c.name;
    EXPECT_EQ(w.attributes->per_channel_quanti, c.vector_quantised) << c.name;
  }
  Model r;
  auto weight = Weight("w", {2, 3, 3, 3});
  // 200 lies outside -128 to 127 and sits between two valid shifts, so the test passes only if
  // entries after the first are checked too. The error is the user's: exit code 2, with the name
  // of the weight tensor.
  weight->shift = {3, 200, 3};
  auto layer = MakeLayer<qxir::DeconvolutionLayer>("d", {Feature("x", {1, 8, 8, 2}), weight, nullptr, nullptr},
                                                   {Feature("y", {1, 16, 16, 3})});
  EXPECT_EXIT(ConvertDeconvolution(r.converter, *layer), ::testing::ExitedWithCode(2),
              "ERROR: shift 200 of tensor w does not fit int8\n");
}

// A weight of three dimensions together with a fused ReLU of two outputs breaks two checks: the
// deconvolution reports its weight first, the scale-quantised deconvolution the ReLU first.
TEST(DeconvolutionConverterDeathTest, CheckOrderDiffersBetweenTheTwoKinds) {
  // Serves as the output of both deconvolutions and as the input of the ReLU, so the fused pair is
  // connected properly and only the two intended errors remain.
  auto out = Feature("y", {1, 16, 16, 4});
  auto relu = Relu("r", out, Feature("z", {1, 16, 16, 4}));
  // The first of the two errors: a fused ReLU may have one output only.
  relu->output_tensors.push_back(Feature("z2", {1, 16, 16, 4}));
  // Both layers share these inputs, with the three-dimensional weight as the second error, so a
  // different message can come only from the order of the checks.
  const LayerTensors ins = {Feature("x", {1, 8, 8, 4}), Weight("w", {8, 3, 3}), nullptr, nullptr};
  auto deconv = MakeLayer<qxir::DeconvolutionLayer>("d", ins, {out});
  auto sdeconv = MakeLayer<qxir::SDeconvolutionLayer>("sd", ins, {out});
  const char* const kWeightText = "internal error: Only support 4-dimensional tensors for DeconvRelu!";
  const char* const kReluText = "internal error: qx_relu should either be empty or has 1 output and the shape is 4\\.";
  {
    Model r;
    EXPECT_DEATH(ConvertDeconvolution(r.converter, *deconv, relu.get()), kWeightText);
  }
  {
    Model r;
    EXPECT_DEATH(ConvertSDeconvolution(r.converter, *sdeconv, relu.get()), kReluText);
  }
  // Without the ReLU both stop at the weight; with a 4-D weight and a 3-D output, at the output.
  {
    Model r;
    EXPECT_DEATH(ConvertSDeconvolution(r.converter, *sdeconv), kWeightText);
  }
  {
    Model r;
    // The weight has four dims again and the output only three. The expected text is the same as
    // for a wrong weight, because one message covers both tensors.
    auto flat_out = MakeLayer<qxir::SDeconvolutionLayer>(
        "sd", {Feature("x", {1, 8, 8, 4}), Weight("w", {8, 3, 3, 2}), nullptr, nullptr}, {Feature("y", {16, 16, 4})});
    EXPECT_DEATH(ConvertSDeconvolution(r.converter, *flat_out), kWeightText);
  }
  // The counts come before every one of these checks.
  {
    Model r;
    // With the third input as the last one the count is wrong too, and the weight and ReLU errors
    // are still present. The count must win, and it is a user error with exit code 2 instead of an
    // internal one.
    auto three = MakeLayer<qxir::SDeconvolutionLayer>("sd", {ins[0], ins[1], nullptr}, {out});
    EXPECT_EXIT(ConvertSDeconvolution(r.converter, *three, relu.get()), ::testing::ExitedWithCode(2),
                "ERROR: sd has 3 inputs, should be 4\n");
  }
}

TEST(SDeconvolutionConverterTest, RegroupsAndAttachesItsRecord) {
  Model r;
  // With 4 input and 4 output channels this weight of 8 x 3 x 3 x 2 = 144 elements regroups to {4,
  // 3, 3, 4}, which is again 144.
  auto weight = Weight("w", {8, 3, 3, 2});
  auto out = Feature("y", {1, 16, 16, 4});
  auto layer =
      MakeLayer<qxir::SDeconvolutionLayer>("sd", {Feature("x", {1, 8, 8, 4}), weight, nullptr, nullptr}, {out});
  layer->output_scale = {9};
  layer->accu_right_shift = {1};
  layer->output_right_shift = {2};
  // Reads `out` and writes `z`, so the fused instruction must end in `z`.
  auto relu = Relu("sd_relu", out, Feature("z", {1, 16, 16, 4}));
  const InstList list = ConvertSDeconvolution(r.converter, *layer, relu.get());
  const auto& inst = dynamic_cast<const DeconvInst&>(*list.at(0));
  EXPECT_EQ(inst.name, "sd");  // only the plain deconvolution takes its ReLU's name
  EXPECT_EQ(inst.GetInput(1)->attributes->real_dim_vector, (std::vector<uint32_t>{4, 3, 3, 4}));
  // The layer gives no bias shifts, so the record must hold zeros, and their number shows whether
  // the kernels were counted before or after regrouping: 8 or 4.
  ASSERT_NE(inst.sq_param, nullptr);
  EXPECT_EQ(inst.sq_param->bias_left_shift, std::vector<int8_t>(4, 0));  // K is the regrouped N
  EXPECT_EQ(inst.sq_param->output_scale, std::vector<int32_t>{9});
  EXPECT_EQ(inst.GetOutput()->name, "z");
}

}  // namespace
}  // namespace qxdk
