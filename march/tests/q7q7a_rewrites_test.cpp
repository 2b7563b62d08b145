// The first generation's rewrites: element-type casts, slice-fill stages and scale-ReLU
// convolutions.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "inst/all_insts.h"
#include "march/q7q7a_config.h"
#include "march/scale_relu_convs.h"
#include "march/tests/march_test_graph.h"

namespace qxdk {
namespace {

using march_test::MakeFeature;

TEST(ElementTypeCastTest, CopyTakesTheOtherType) {
  const Q7Q7AConfig config(false);
  auto t = MakeFeature("t", {1, 2, 2, 8}, ELEMENT_TYPE_INT8);
  // The tensor has the source type here, so it becomes the input and a new tensor named after it
  // takes the target type.
  std::vector<std::shared_ptr<Inst>> insts = config.CreateElementTypeCast(ELEMENT_TYPE_INT8, ELEMENT_TYPE_INT16, t);
  ASSERT_EQ(insts.size(), 1u);
  auto* cast = dynamic_cast<ElementTypeConversionInst*>(insts[0].get());
  ASSERT_NE(cast, nullptr);
  EXPECT_EQ(cast->name, "cast_t_from_int8_to_int16");
  EXPECT_EQ(cast->inputs.at(0), t);
  EXPECT_EQ(cast->outputs.at(0)->name, "t_int16");
  EXPECT_EQ(cast->outputs.at(0)->GetElementType(), ELEMENT_TYPE_INT16);
  EXPECT_EQ(cast->outputs.at(0)->GetRealDim(), T4<uint32_t>(1, 2, 2, 8));
  EXPECT_EQ(cast->conversion_flag, 1);

  auto u = MakeFeature("u", {1, 2, 2, 8}, ELEMENT_TYPE_INT16);
  // Now the tensor already has the target type, so it is the output and an int8 input is made in
  // front of it. The cast is named after its input, hence cast_u_int8 and not cast_u. The
  // assignment also lets go of the first Inst, so the raw pointer cast must not be used from here
  // on.
  insts = config.CreateElementTypeCast(ELEMENT_TYPE_INT8, ELEMENT_TYPE_INT16, u);
  ASSERT_EQ(insts.size(), 1u);
  EXPECT_EQ(insts[0]->inputs.at(0)->name, "u_int8");
  EXPECT_EQ(insts[0]->inputs.at(0)->GetElementType(), ELEMENT_TYPE_INT8);
  EXPECT_EQ(insts[0]->outputs.at(0), u);
  EXPECT_EQ(insts[0]->name, "cast_u_int8_from_int8_to_int16");
}

TEST(ElementTypeCastTest, Refusals) {
  const Q7Q7AConfig config(false);
  auto t = MakeFeature("t", {1, 2, 2, 8}, ELEMENT_TYPE_INT8);
  EXPECT_DEATH(config.CreateElementTypeCast(ELEMENT_TYPE_INT8, ELEMENT_TYPE_INT8, t),
               "from_element_type and to_element_type should be different when casting types for tensor t");
  // The tensor must have one of the two types, or there is no telling which side of the cast it
  // belongs on.
  EXPECT_DEATH(config.CreateElementTypeCast(ELEMENT_TYPE_INT16, ELEMENT_TYPE_INT32, t),
               "tensor t element type should be one of from/to element types");
}

std::shared_ptr<SliceFillInst> MakeSliceFill(const T4<uint32_t>& in_dims, const T4<uint32_t>& out_dims,
                                             const T4<int32_t>& begin, const T4<int32_t>& end,
                                             const T4<int32_t>& step) {
  // Only the input side varies; the output side starts at 0, ends at the full output dims and
  // steps by 1, so the whole output is written.
  return std::make_shared<SliceFillInst>(
      "sf", std::vector<std::shared_ptr<Tensor>>{MakeFeature("in", in_dims)},
      std::vector<std::shared_ptr<Tensor>>{MakeFeature("out", out_dims)}, begin, end, step, T4<int32_t>(0, 0, 0, 0),
      T4<int32_t>::FromUint64(out_dims.n, out_dims.h, out_dims.w, out_dims.c), T4<int32_t>(1, 1, 1, 1));
}

std::vector<std::string> Names(const std::vector<std::shared_ptr<Inst>>& insts) {
  std::vector<std::string> names;
  // A stage list may hold a null pointer, as when a slice has nothing to do; it gets a placeholder
  // name instead of being dereferenced.
  for (const auto& inst : insts) names.push_back(inst == nullptr ? "<none>" : inst->name);
  return names;
}

void SliceFillStages(const Q7Q7AConfig& config, const char* chip);

TEST(Q7SliceFillTest, Stages) {
  for (const bool velna2 : {false, true}) {
    const Q7Q7AConfig config(velna2);
    SliceFillStages(config, velna2 ? "velna2" : "velna");
  }
}

void SliceFillStages(const Q7Q7AConfig& config, const char* chip) {
  struct Case {
    const char* name;
    T4<uint32_t> in, out;
    T4<int32_t> begin, end, step;
    std::vector<std::string> want;
  };
  // Rows and columns go to an F2 stage and channels to an F0 stage, F2 first when both are needed.
  // Ends are exclusive: begin 2 and end 5 pick channels 2, 3 and 4. A channel step of 0 reads
  // channel 0 again for all 16 outputs. A slice that changes nothing yields one null entry, not an
  // empty list.
  const Case kCases[] = {
      {"rows and columns only", {1, 8, 8, 8}, {1, 4, 4, 8}, {0, 2, 2, 0}, {1, 6, 6, 8}, {1, 1, 1, 1}, {"F2_of_sf"}},
      {"channels 2 to 4 only", {1, 4, 4, 8}, {1, 4, 4, 3}, {0, 0, 0, 2}, {1, 4, 4, 5}, {1, 1, 1, 1}, {"F0_of_sf"}},
      {"one channel repeated", {1, 4, 4, 1}, {1, 4, 4, 16}, {0, 0, 0, 0}, {1, 4, 4, 1}, {1, 1, 1, 0}, {"F0_of_sf"}},
      {"nothing to do", {1, 4, 4, 8}, {1, 4, 4, 8}, {0, 0, 0, 0}, {1, 4, 4, 8}, {1, 1, 1, 1}, {"<none>"}},
      {"rows and some channels",
       {1, 8, 8, 16},
       {1, 4, 4, 4},
       {0, 0, 0, 0},
       {1, 4, 4, 4},
       {1, 1, 1, 1},
       {"F2_of_sf", "F0_of_sf"}},
  };
  for (const Case& c : kCases) {
    auto sf = MakeSliceFill(c.in, c.out, c.begin, c.end, c.step);
    const std::vector<std::shared_ptr<Inst>> result = config.TransformSliceFill(sf);
    EXPECT_EQ(Names(result), c.want) << chip << ": " << c.name;
    for (const auto& inst : result) {
      if (inst == nullptr) continue;
      EXPECT_EQ(inst->original_inst, sf) << chip << ": " << c.name;
      if (auto* stage = dynamic_cast<SliceFillInst*>(inst.get())) {
        EXPECT_EQ(stage->work_mode_, 3) << c.name;
      }
    }
  }
}

TEST(Q7SliceFillTest, ChannelGatherWeights) {
  const Q7Q7AConfig config(false);
  auto picked =
      config.TransformSliceFill(MakeSliceFill({1, 4, 4, 8}, {1, 4, 4, 3}, {0, 0, 0, 2}, {1, 4, 4, 5}, {1, 1, 1, 1}));
  ASSERT_EQ(picked.size(), 1u);
  const Tensor& w = *picked[0]->inputs.at(1);
  EXPECT_EQ(w.name, "W_of_sf");
  EXPECT_EQ(w.GetRealDim(), T4<uint32_t>(3, 1, 1, 8));
  std::vector<int8_t> want(24, 0);
  // The weights are 3 outputs by 8 inputs, and output o takes channel 2 + o: the ones sit at 2, 11
  // and 20. With a bias of 0 the 1 x 1 convolution thus copies the picked channels.
  want[0 * 8 + 2] = want[1 * 8 + 3] = want[2 * 8 + 4] = 1;
  EXPECT_EQ(w.GetData<int8_t>(), want);
  EXPECT_EQ(picked[0]->inputs.at(2)->name, "B_of_sf");
  EXPECT_EQ(picked[0]->inputs.at(2)->GetData<int32_t>(), std::vector<int32_t>(3, 0));

  auto repeated =
      config.TransformSliceFill(MakeSliceFill({1, 4, 4, 1}, {1, 4, 4, 16}, {0, 0, 0, 0}, {1, 4, 4, 1}, {1, 1, 1, 0}));
  ASSERT_EQ(repeated.size(), 1u);
  EXPECT_EQ(repeated[0]->inputs.at(1)->GetData<int8_t>(), std::vector<int8_t>(16, 1));
}

TEST(Q7SliceFillTest, SteppedRowsBecomeRoiResize) {
  for (const bool velna2 : {false, true}) {
    const Q7Q7AConfig config(velna2);
    auto result =
        config.TransformSliceFill(MakeSliceFill({1, 8, 8, 8}, {1, 4, 8, 8}, {0, 0, 0, 0}, {1, 8, 8, 8}, {1, 2, 1, 1}));
    ASSERT_EQ(result.size(), 1u);
    auto* resize = dynamic_cast<RoiResizeInst*>(result[0].get());
    ASSERT_NE(resize, nullptr);
    EXPECT_EQ(resize->name, "F2_of_sf");
    // The step is fixed point with 8 fractional bits: 2 rows are 2 * 256 = 512 and 1 column is
    // 256.
    EXPECT_EQ(resize->step_with_decimal_, (HwPair<int32_t>{512, 256}));
    EXPECT_EQ(resize->step_decimal_bit_num_, (HwPair<int32_t>{8, 8}));
    EXPECT_EQ(resize->resizing_roi_size_, (HwPair<int32_t>{8, 8}));
    EXPECT_EQ(resize->intermediate_result_type_, 1);
  }
}

TEST(Q7SliceFillTest, SetWorkModeAndRefusals) {
  const Q7Q7AConfig config(false);
  auto decided = MakeSliceFill({1, 8, 8, 8}, {1, 4, 4, 8}, {0, 2, 2, 0}, {1, 6, 6, 8}, {1, 1, 1, 1});
  // The same slice gives an F2 stage in the cases above, so the mode set beforehand is what makes
  // the result empty; here the list has no entries at all, not even a null one.
  decided->work_mode_ = 5;
  EXPECT_TRUE(config.TransformSliceFill(decided).empty());
  auto stepped_out = MakeSliceFill({1, 8, 8, 8}, {1, 4, 4, 8}, {0, 2, 2, 0}, {1, 6, 6, 8}, {1, 1, 1, 1});
  stepped_out->output_step_ = {1, 2, 1, 1};
  EXPECT_DEATH(config.TransformSliceFill(stepped_out), "output step must be \\(1,1,1,1\\)");
  auto batches = MakeSliceFill({2, 8, 8, 8}, {1, 4, 4, 8}, {0, 2, 2, 0}, {1, 6, 6, 8}, {1, 1, 1, 1});
  EXPECT_DEATH(config.TransformSliceFill(batches), "not support slice dim n");
}

// The slope of channel c is scales[c] / 2^shifts[c], so both lists need one entry per channel.
std::shared_ptr<ScaleRelu> MakeScaleRelu(const std::vector<int32_t>& scales, const std::vector<int8_t>& shifts) {
  const uint32_t c = static_cast<uint32_t>(scales.size());
  auto in = MakeFeature("x", {1, 2, 2, c});
  auto out = MakeFeature("y", {1, 2, 2, c});
  in->attributes->shift_scale_axes = {3};
  out->attributes->shift_scale_axes = {3};
  in->SetShifts(std::vector<int8_t>(c, 0));
  out->SetShifts(std::vector<int8_t>(c, 0));
  auto relu = std::make_shared<ScaleRelu>("prelu", std::vector<std::shared_ptr<Tensor>>{in},
                                          std::vector<std::shared_ptr<Tensor>>{out});
  relu->scale_values_ = scales;
  relu->scale_shifts_ = shifts;
  return relu;
}

// Returns the whole weight matrix, row by row, and not just its diagonal; index 0 is channel 0's
// factor, and with 8 x 8 weights channel c's is at c * 8 + c.
std::vector<int8_t> DiagonalWeights(const Inst& conv) { return conv.inputs.at(1)->GetData<int8_t>(); }

TEST(Q7ScaleReluTest, Stages) {
  const Q7Q7AConfig config(false);
  struct Case {
    const char* name;
    int32_t scale;
    int8_t shift;
    std::vector<std::string> want;
    int8_t factor;  ///< the scaled convolution's factor
    int8_t factor_shift;
  };
  // Both cases correct x by a ReLU of a scaled x. Slope 0.5: (64 - 128) / 2^7 = -0.5, so x = -8
  // gives ReLU(4) = 4 and -8 + 4 = -4. Slope 1.5: (256 - 384) / 2^8 = -0.5, again 4, but the unit
  // convolution subtracts it: -8 - 4 = -12. Above 0 the ReLU gives 0 and x passes.
  const Case kCases[] = {
      {"slope 0.5", 64, 7, {"scaled_group_conv_a", "unit_group_conv"}, -64, 7},
      {"slope 1.5", 384, 8, {"scaled_group_conv_b", "unit_group_conv"}, -128, 8},
  };
  for (const Case& c : kCases) {
    auto relu = MakeScaleRelu(std::vector<int32_t>(8, c.scale), std::vector<int8_t>(8, c.shift));
    const std::vector<std::shared_ptr<Inst>> result = config.TransformScaleRelu(relu);
    ASSERT_EQ(Names(result), c.want) << c.name;
    EXPECT_EQ(result[0]->inputs.at(1)->GetShifts(), std::vector<int8_t>(8, c.factor_shift)) << c.name;
    EXPECT_EQ(DiagonalWeights(*result[0])[0], c.factor) << c.name;
    EXPECT_TRUE(static_cast<ConvInst&>(*result[0]).has_relu) << c.name;
    EXPECT_EQ(result[1]->outputs.at(0), relu->outputs[0]) << c.name;
    EXPECT_EQ(result[1]->inputs.size(), 4u) << c.name << ": the unit convolution adds its sum-in";
  }
  // Slope 1.5: the unit convolution subtracts from the input.
  auto b_only = config.TransformScaleRelu(MakeScaleRelu(std::vector<int32_t>(8, 384), std::vector<int8_t>(8, 8)));
  EXPECT_EQ(DiagonalWeights(*b_only[1])[0], -1);
  EXPECT_EQ(b_only[1]->inputs.at(3)->name, "x");
}

TEST(Q7ScaleReluTest, BothKindsOfChannels) {
  const Q7Q7AConfig config(false);
  auto relu = MakeScaleRelu({64, 64, 64, 64, 384, 384, 384, 384}, std::vector<int8_t>(8, 7));
  // The slopes become 64 / 2^7 = 0.5 and 384 / 2^8 = 1.5, so half the channels need the first pair
  // of convolutions and half the second.
  relu->scale_shifts_ = {7, 7, 7, 7, 8, 8, 8, 8};
  const auto result = config.TransformScaleRelu(relu);
  EXPECT_EQ(Names(result), (std::vector<std::string>{"scaled_group_conv_a", "unit_group_conv", "scaled_group_conv_b",
                                                     "unit_group_conv"}));
  EXPECT_EQ(result[1]->outputs.at(0)->name, "srelu_f0a_of_x");
  // The second pair works on the first one's result, not on x, so that both corrections end up in
  // a single output.
  EXPECT_EQ(result[3]->inputs.at(3), result[1]->outputs.at(0));
  EXPECT_EQ(result[0]->outputs.at(0)->name, "srelu_fa_of_x");
  EXPECT_EQ(result[2]->outputs.at(0)->name, "srelu_fb_of_x");
}

TEST(Q7ScaleReluTest, GroupsByChannelCount) {
  const Q7Q7AConfig config(false);
  auto sixteen = config.TransformScaleRelu(MakeScaleRelu(std::vector<int32_t>(16, 64), std::vector<int8_t>(16, 7)));
  const auto& conv16 = static_cast<ConvInst&>(*sixteen[0]);
  EXPECT_EQ(conv16.group_number, 2u);
  EXPECT_EQ(conv16.conv_type, GROUP_BY_SW);
  EXPECT_EQ(conv16.inputs.at(1)->GetRealDim(), T4<uint32_t>(16, 1, 1, 8));

  // 12 is no multiple of 8, so there is one plain convolution with the full 12 x 12 weights, zero
  // off the diagonal.
  auto twelve = config.TransformScaleRelu(MakeScaleRelu(std::vector<int32_t>(12, 64), std::vector<int8_t>(12, 7)));
  const auto& conv12 = static_cast<ConvInst&>(*twelve[0]);
  EXPECT_EQ(conv12.group_number, 1u);
  EXPECT_EQ(conv12.conv_type, NORMAL);
  std::vector<int8_t> diagonal(144, 0);
  for (size_t i = 0; i < 12; ++i) diagonal[i * 12 + i] = -64;
  EXPECT_EQ(DiagonalWeights(conv12), diagonal);
  // Rounding bias: half a unit of the output's last place where the factor shifts right.
  EXPECT_EQ(conv12.inputs.at(2)->GetData<int32_t>(), std::vector<int32_t>(12, 1));
  EXPECT_EQ(conv12.inputs.at(2)->GetShifts(), std::vector<int8_t>(12, 1));
}

TEST(Q7ScaleReluTest, ScaleOutOfReach) {
  const Q7Q7AConfig config(false);
  // A slope of 1000 needs 1 - 1000 = -999. The shift is already 0, so the factor cannot be halved
  // into a byte the way one with shift to spare can.
  auto relu = MakeScaleRelu(std::vector<int32_t>(8, 1000), std::vector<int8_t>(8, 0));
  EXPECT_EXIT(config.TransformScaleRelu(relu), ::testing::ExitedWithCode(1),
              "^unsupported model: Layer prelu scale can't be processed\n$");
}

TEST(Q7ScaleReluTest, LostAccuracyWarnsOnce) {
  const Q7Q7AConfig config(false);
  // Runs in a child process whose error output is compared with the pattern. Converting the layer
  // twice must print the warning once; the exit code carries the check of the factor, since a
  // failed expectation in the child would not reach this process. The result -90 / 2^7 = -0.703 is
  // used for the exact -0.706.
  EXPECT_EXIT(
      {
        // 301 - 1024 = -723 halves to -361, -180 and -90 with shift 7; 301 / 2^10 has no byte factor.
        auto relu = MakeScaleRelu(std::vector<int32_t>(8, 301), std::vector<int8_t>(8, 10));
        auto result = config.TransformScaleRelu(relu);
        config.TransformScaleRelu(MakeScaleRelu(std::vector<int32_t>(8, 301), std::vector<int8_t>(8, 10)));
        const bool ok =
            result.size() == 2 && DiagonalWeights(*result[0])[0] == -90 && result[0]->inputs.at(1)->GetShifts()[0] == 7;
        std::exit(ok ? 0 : 9);
      },
      ::testing::ExitedWithCode(0), "^WARNING: Layer prelu lost accuracy\n$");
}

TEST(Q7ScaleReluTest, SlopesBelowOneWithByteFactorsRoundExactly) {
  const Q7Q7AConfig config(false);
  // 300 / 2^10 = 75 / 2^8 and 102 / 2^10 = 51 / 2^9: k - 2^s needs more than a byte, k itself
  // does not. Channels 4 to 7 have slopes of 1 (1024 / 2^10) and above (1500 / 2^10).
  auto make = [] { return MakeScaleRelu({300, 102, 300, 102, 1024, 1500, 1024, 1500}, std::vector<int8_t>(8, 10)); };
  // These slopes go through k itself because the difference is too large: 300 - 1024 = -724 is
  // still -181 at shift 8, while 75 fits.
  auto relu = make();
  const auto result = config.TransformScaleRelu(relu);
  ASSERT_EQ(Names(result), (std::vector<std::string>{"scaled_group_conv_a", "unit_group_conv", "unit_group_conv",
                                                     "scaled_group_conv_b", "unit_group_conv"}));
  auto conv = [&](size_t i) -> const ConvInst& { return static_cast<const ConvInst&>(*result.at(i)); };
  auto diagonal = [&](size_t i) {
    std::vector<int8_t> d;
    const std::vector<int8_t> w = DiagonalWeights(conv(i));
    for (size_t c = 0; c < 8; ++c) d.push_back(w.at(c * 8 + c));
    return d;
  };
  // q: x times the slope, rounded half up by half the output's last place; the other channels copy x.
  EXPECT_EQ(diagonal(0), (std::vector<int8_t>{75, 51, 75, 51, 1, 1, 1, 1}));
  EXPECT_EQ(conv(0).inputs.at(1)->GetShifts(), (std::vector<int8_t>{8, 9, 8, 9, 0, 0, 0, 0}));
  EXPECT_EQ(conv(0).inputs.at(2)->GetData<int32_t>(), (std::vector<int32_t>{1, 1, 1, 1, 0, 0, 0, 0}));
  EXPECT_EQ(conv(0).inputs.at(2)->GetShifts(), (std::vector<int8_t>{1, 1, 1, 1, 0, 0, 0, 0}));
  // No ReLU here, because q must keep its negative values: they are the result for x below 0.
  EXPECT_FALSE(conv(0).has_relu);
  EXPECT_EQ(conv(0).inputs.size(), 3u);
  // ReLU(x - q), then q added back.
  EXPECT_EQ(diagonal(1), std::vector<int8_t>(8, -1));
  // With slope 75 / 2^8 and x = -8, q is -2.34 rounded to -2, ReLU(-8 + 2) is 0 and adding q gives
  // -2. With x = 8, q is 2, ReLU(6) is 6 and the sum is 8 again. Copied channels have q = x, so
  // they pass unchanged.
  EXPECT_TRUE(conv(1).has_relu);
  EXPECT_EQ(conv(1).inputs.at(0), conv(0).outputs.at(0));
  EXPECT_EQ(conv(1).inputs.at(3), relu->inputs[0]);
  EXPECT_EQ(diagonal(2), std::vector<int8_t>(8, 1));
  EXPECT_FALSE(conv(2).has_relu);
  EXPECT_EQ(conv(2).inputs.at(0), conv(1).outputs.at(0));
  EXPECT_EQ(conv(2).inputs.at(3), conv(0).outputs.at(0));
  EXPECT_EQ(conv(2).outputs.at(0)->name, "srelu_f0a_of_x");
  EXPECT_EQ(result[4]->inputs.at(3), conv(2).outputs.at(0));
  EXPECT_EQ(result[4]->outputs.at(0), relu->outputs[0]);
  // Nothing is lost, so nothing is said.
  EXPECT_EXIT(
      {
        config.TransformScaleRelu(make());
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "^$");
}

TEST(Q7ScaleReluTest, SlopesOfZeroAndBelowTakeTheirOwnStage) {
  const Q7Q7AConfig config(false);
  // -0.5, -1, 0, -2, -2.875 (-2944 / 2^10 = -23 / 2^3) and -39.06, which rounds as -39 on every
  // input below 0; channels 6 and 7 are slopes of 0.5 and 1.5.
  auto make = [] { return MakeScaleRelu({-64, -128, 0, -2, -2944, -40000, 64, 384}, {7, 7, 7, 0, 10, 10, 7, 8}); };
  auto relu = make();
  const auto result = config.TransformScaleRelu(relu);
  // The stages for slopes of 0.5 and 1.5 come first; the one for slopes of 0 and below comes last
  // and writes the layer's output.
  ASSERT_EQ(Names(result),
            (std::vector<std::string>{"scaled_group_conv_a", "unit_group_conv", "scaled_group_conv_b",
                                      "unit_group_conv", "unit_group_conv", "unit_group_conv", "scaled_group_conv_n"}));
  auto conv = [&](size_t i) -> const ConvInst& { return static_cast<const ConvInst&>(*result.at(i)); };
  auto diagonal = [&](size_t i) {
    std::vector<int8_t> d;
    const std::vector<int8_t> w = DiagonalWeights(conv(i));
    for (size_t c = 0; c < 8; ++c) d.push_back(w.at(c * 8 + c));
    return d;
  };
  // The two stages leave channels 0 to 5 as they are and write a copy.
  EXPECT_EQ(diagonal(0), (std::vector<int8_t>{0, 0, 0, 0, 0, 0, -64, 0}));
  // A factor of 0 makes the correction 0, so channels 0 to 5 reach z as x.
  EXPECT_EQ(diagonal(2), (std::vector<int8_t>{0, 0, 0, 0, 0, 0, 0, -128}));
  const std::shared_ptr<Tensor> z = conv(3).outputs.at(0);
  EXPECT_EQ(z->name, "srelu_f0b_of_x");
  // t = ReLU(z), m = z - t, then m times the slope, rounded half up, plus t.
  EXPECT_EQ(conv(4).inputs.at(0), z);
  EXPECT_EQ(diagonal(4), std::vector<int8_t>(8, 1));
  // The ReLU splits z into t and m: with slope -0.5, z = -4 gives t = 0, m = -4 and 2 + 0 = 2,
  // while z = 4 gives t = 4, m = 0 and 4.
  EXPECT_TRUE(conv(4).has_relu);
  EXPECT_EQ(conv(5).inputs.at(0), conv(4).outputs.at(0));
  EXPECT_EQ(conv(5).inputs.at(3), z);
  EXPECT_EQ(diagonal(5), std::vector<int8_t>(8, -1));
  EXPECT_FALSE(conv(5).has_relu);
  EXPECT_EQ(conv(6).inputs.at(0), conv(5).outputs.at(0));
  EXPECT_EQ(conv(6).inputs.at(3), conv(4).outputs.at(0));
  EXPECT_EQ(conv(6).outputs.at(0), relu->outputs[0]);
  EXPECT_FALSE(conv(6).has_relu);
  // Channels 6 and 7 were finished by the earlier stages, and the factor 1 gives m + t = z back.
  // For -39.0625 the factor -39 serves: inputs -1, -2 and -3 give 39.06, 78.1 and 117.2, which
  // round to 39, 78 and 117.
  EXPECT_EQ(diagonal(6), (std::vector<int8_t>{-1, -1, 0, -2, -23, -39, 1, 1}));
  EXPECT_EQ(conv(6).inputs.at(1)->GetShifts(), (std::vector<int8_t>{1, 0, 0, 0, 3, 0, 0, 0}));
  // The half goes only where the factor has a shift, channels 0 and 4; whole factors leave nothing
  // to round.
  EXPECT_EQ(conv(6).inputs.at(2)->GetData<int32_t>(), (std::vector<int32_t>{1, 0, 0, 0, 1, 0, 0, 0}));
  // Every factor is exact, so nothing is said.
  EXPECT_EXIT(
      {
        config.TransformScaleRelu(make());
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "^$");

  // Only slopes below 0: their stage reads the input.
  const auto alone = config.TransformScaleRelu(MakeScaleRelu(std::vector<int32_t>(8, -64), std::vector<int8_t>(8, 7)));
  ASSERT_EQ(Names(alone), (std::vector<std::string>{"unit_group_conv", "unit_group_conv", "scaled_group_conv_n"}));
  // One tensor serves as the ReLU's input and as the sum-in of m = x - t, with no other stage in
  // front of them.
  EXPECT_EQ(alone[0]->inputs.at(0), alone[1]->inputs.at(3));
  EXPECT_EQ(alone[0]->inputs.at(0)->name, "x");
}

TEST(Q7ScaleReluTest, NoChannelsGiveNothing) {
  const Q7Q7AConfig config(false);
  // No channels give an empty list, without even a copy from input to output.
  EXPECT_TRUE(config.TransformScaleRelu(MakeScaleRelu({}, {})).empty());
}

}  // namespace
}  // namespace qxdk
