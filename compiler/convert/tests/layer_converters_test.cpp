// The per-layer converters: element-wise modes and counts, activation bounds, reshape modes, the
// rois role, and the convolution family with its dummy bias, groups, regrouped deconvolution
// weights and scale-quantisation records.
#include "compiler/convert/layer_converters.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "compiler/convert/tests/layer_fixtures.h"

namespace qxdk {
namespace {

using namespace testing_layers;

// Pairs a layer list with a converter built on it. The list is declared first because members are
// initialised in declaration order and the converter is constructed from it. The rois test assigns
// the list after construction and expects BuildMaps to see the new layers, so the converter has to
// keep reading this very list. Tests that hand one layer straight to a converter function leave
// the list empty and build no maps.
struct Model {
  Layers layers;
  ConvertQXIR converter{layers};
};

// The default int8 feature of 1 x 8 x 8 x 16, or 1024 elements, with the shift 3 that Feature
// sets. Each call makes a new tensor, so two calls with one name are not connected; a test that
// needs two layers to share a tensor keeps the pointer.
LayerTensor F(const std::string& name) { return Feature(name, {1, 8, 8, 16}); }

// Converts one layer per rule and compares three numbers of the resulting instruction: the mode,
// the rounding held in `param` and the saturation held in `flag`.
TEST(ElementwiseConverterTest, ModesRoundingAndSaturation) {
  Model r;
  auto mul = MakeLayer<qxir::ElementwiseMul>("mul", {F("a"), F("b")}, {F("o1")});
  mul->round_mode = qxir::round_mode_t::CEIL;
  auto div = MakeLayer<qxir::ElementwiseDiv>("div", {F("a"), F("b")}, {F("o2")});
  // The round mode stays unset here. The flag alone has to turn the rounding into 1, where an
  // explicit CEIL gives 2 and neither of them gives 0.
  div->enable_rounding = true;
  auto abs = MakeLayer<qxir::ElementwiseAbs>("abs", {F("a")}, {F("o3")});
  // The other rows expect a saturated output without asking for one, so this row is what shows
  // that the layer's setting reaches the instruction.
  abs->saturated_output = false;
  // Five inputs select mode 38 instead of the two-input add's mode 0. Three inputs fit neither
  // form and are refused in the death test below.
  auto add5 = MakeLayer<qxir::ElementwiseAdd>("add5", {F("a"), F("b"), F("c"), F("d"), F("e")}, {F("o4")});
  add5->round_mode = qxir::round_mode_t::CEIL;
  auto less = MakeLayer<qxir::ElementwiseLess>("less", {F("a"), F("b")}, {F("o5")});
  // One converted layer with the values its first instruction must carry.
  struct Case {
    const char* name;
    InstList insts;
    int32_t mode, rounding;
    uint8_t saturated;
  };
  // The conversions run while this table is being initialised, before the first comparison. A
  // converter that refuses its layer ends the process here, so a table like this suits only layers
  // that must convert.
  const Case kCases[] = {
      {"mul ceil", ConvertElementwiseMul(r.converter, *mul), 1, 2, 1},
      {"div unset with rounding", ConvertElementwiseDiv(r.converter, *div), 3, 1, 1},
      {"abs unsaturated", ConvertElementwiseAbs(r.converter, *abs), 28, 0, 0},
      {"five-input add", ConvertElementwiseAdd(r.converter, *add5), 38, 2, 1},
      {"comparison", ConvertElementwiseLess(r.converter, *less), 24, 0, 1},
  };
  for (const auto& c : kCases) {
    // `at` throws on an empty list and the reference cast throws on another instruction class, so
    // a wrong result fails the test instead of reading a foreign object.
    const auto& inst = dynamic_cast<const ElementwiseInst&>(*c.insts.at(0));
    EXPECT_EQ(inst.mode, c.mode) << c.name;
    EXPECT_EQ(inst.param, c.rounding) << c.name;
    EXPECT_EQ(inst.flag, c.saturated) << c.name;
  }
}

// EXPECT_EXIT runs its statement in a child process and matches the exit code and the error output
// there. The parent goes on after each refusal, which is why one Model serves the whole test.
TEST(ElementwiseConverterDeathTest, CountAndRoundModeMessages) {
  Model r;
  // A comparison takes exactly two inputs. The message ends with the instruction mode, 24, the
  // same number the table above expects for a converted `less`.
  auto less = MakeLayer<qxir::ElementwiseLess>("l", {F("a"), F("b"), F("c")}, {F("o")});
  EXPECT_EXIT(ConvertElementwiseLess(r.converter, *less), ::testing::ExitedWithCode(2),
              "ERROR: l has 3 inputs, should be 2 for type 24\n");
  // The array shift is refused for having one input too many: it takes a single tensor, so its
  // amount does not come from a second one.
  auto shift = MakeLayer<qxir::ElementwiseArithShift>("s", {F("a"), F("b")}, {F("o")});
  EXPECT_EXIT(ConvertElementwiseArithShift(r.converter, *shift), ::testing::ExitedWithCode(2),
              "ERROR: s has 2 inputs, should be 1 for type 35\n");
  // An add of three inputs is measured against the two-input form, so the message names type 0 and
  // not the five-input mode 38.
  auto add = MakeLayer<qxir::ElementwiseAdd>("a3", {F("a"), F("b"), F("c")}, {F("o")});
  EXPECT_EXIT(ConvertElementwiseAdd(r.converter, *add), ::testing::ExitedWithCode(2),
              "ERROR: a3 has 3 inputs, should be 2 for type 0\n");
  // The input count is right here, so that the output count is what stops the conversion.
  auto two_out = MakeLayer<qxir::ElementwiseSub>("sub", {F("a"), F("b")}, {F("o"), F("p")});
  EXPECT_EXIT(ConvertElementwiseSub(r.converter, *two_out), ::testing::ExitedWithCode(2),
              "ERROR: sub has 2 outputs, should be 1\n");
  auto mul = MakeLayer<qxir::ElementwiseMul>("m", {F("a"), F("b")}, {F("o")});
  // The cast forces a mode the converter does not map. Input and output counts are valid, which
  // leaves the round mode as the reason for the exit.
  mul->round_mode = static_cast<qxir::round_mode_t>(4);
  EXPECT_EXIT(ConvertElementwiseMul(r.converter, *mul), ::testing::ExitedWithCode(2),
              "ERROR: cannot handle qxir round mode 4\n");
}

// The upper bound of a plain ReLU follows its input type: 127 and 32767 are the largest int8 and
// int16 values, while uint8 gives 6 and not its type's maximum of 255.
TEST(ActivationConverterTest, ReluBoundsByInputType) {
  struct Case {
    qxir::Tensor::element_type_t type;
    uint32_t bound;
  };
  const Case kCases[] = {{qxir::Tensor::INT8, 127}, {qxir::Tensor::INT16, 32767}, {qxir::Tensor::UINT8, 6}};
  for (const auto& c : kCases) {
    Model r;
    auto relu = Relu("r", Feature("x", {1, 4}, c.type), Feature("y", {1, 4}, c.type));
    // Input and output have the same type in each row, so a row does not tell which of the two
    // tensors the bound is read from.
    EXPECT_EQ(dynamic_cast<const ReluX&>(*ConvertRelu(r.converter, *relu).at(0)).relu_max_, c.bound) << c.type;
  }
  Model r;
  // SPRelu reads a second tensor beside its feature, so a layer with the feature alone is refused.
  auto sp = MakeLayer<qxir::SPRelu>("sp", {F("a")}, {F("o")});
  EXPECT_EXIT(ConvertSPRelu(r.converter, *sp), ::testing::ExitedWithCode(2), "ERROR: sp has 1 inputs, should be 2\n");
}

// Walks the layer modes 0 to 6 and checks the instruction mode each becomes. The two numberings
// differ: layer mode 3 becomes 9, for example, and layer mode 6 becomes 1.
TEST(ReshapeConverterTest, LayerModesMapToInstructionModes) {
  // Indexed by the layer mode. The loop bound below must stay equal to the number of entries.
  const int32_t kWant[] = {0, 2, 4, 9, 11, 12, 1};
  for (int32_t mode = 0; mode < 7; ++mode) {
    Model r;
    // The output keeps the element count of the input: 8 * 8 * 16 and 4 * 4 * 64 are both 1024. It
    // also fits the factor of 2 x 2, as 8 / 2 is 4 and 16 * 2 * 2 is 64.
    auto layer = MakeLayer<qxir::ReshapeLayer>("rs", {F("a")}, {Feature("o", {1, 4, 4, 64})});
    layer->mode = mode;
    layer->factor = {2, 2};
    const InstList list = ConvertReshape(r.converter, *layer);
    const auto& inst = dynamic_cast<const ReshapeInst&>(*list.at(0));
    EXPECT_EQ(inst.reshape_mode_, kWant[mode]) << "mode " << mode;
    // For mode 3 the instruction must also carry the target shape, which equals the shape of the
    // layer's output tensor.
    if (mode == 3) {
      EXPECT_EQ(inst.reshape_shape_, T4<uint32_t>(1, 4, 4, 64));
    }
  }
  Model r;
  auto bad = MakeLayer<qxir::ReshapeLayer>("rs", {F("a")}, {F("o")});
  // The first value past the mapped range 0 to 6.
  bad->mode = 7;
  EXPECT_EXIT(ConvertReshape(r.converter, *bad), ::testing::ExitedWithCode(2), "ERROR: Unsupported Reshape mode!\n");
}

// A quantise-input layer has to look at who reads its output: boxes for a ROIAlign get a dimension
// mapping of their own. That needs the whole model, so this test fills the layer list and builds
// the maps before converting.
TEST(QuantiInputConverterTest, RoisOfARoiAlignAreBoxes) {
  // This one pointer is both the output of `in` and the second input of `align`; the shared tensor
  // is what joins the two layers.
  auto rois = Feature("rois", {1, 10, 4});
  auto in = MakeLayer<qxir::QuantiInputLayer>("in", {Feature("raw", {1, 10, 4})}, {rois});
  auto align = MakeLayer<qxir::ROIAlignLayer>("align", {F("feat"), rois}, {F("o")});
  {
    Model r;
    r.layers = {in, align};
    // Must follow the assignment of the layers, since the maps answer which layers read a tensor.
    r.converter.BuildMaps();
    const auto inst = ConvertQuantiInput(r.converter, *in).at(0);
    // One entry for each of the three dimensions of 1 x 10 x 4. Position 1 is left out, so the box
    // count lands on 2 and the box values on 3.
    EXPECT_EQ(inst->GetOutput()->attributes->real_dim_mapper, (std::vector<int32_t>{0, 2, 3}));
  }
  Model r;
  // A second reader of the same tensor makes its role ambiguous: the ROIAlign wants boxes, the
  // ReLU an ordinary feature. The conversion stops instead of choosing one.
  r.layers = {in, align, Relu("r", rois, F("o2"))};
  r.converter.BuildMaps();
  // The question mark belongs to the message and is escaped because the expected text is a regular
  // expression.
  EXPECT_EXIT(ConvertQuantiInput(r.converter, *in), ::testing::ExitedWithCode(2),
              "ERROR: rois tensor rois used by more than 1 layer\\?\n");
}

// Covers what the convolution converter derives from shapes: the bias it makes up when the layer
// has none, the kernel size, and the group number, which is feature channels divided by weight
// channels. The refusals after that are the shapes for which this division or its result makes no
// sense.
TEST(ConvConverterTest, DummyBiasGroupsAndFusedOutput) {
  Model r;
  // 32 kernels over 16 channels match the 32 output channels and form a single group. The fixture
  // leaves the bias entry null.
  auto conv = Conv("c", F("x"), Feature("y", {1, 8, 8, 32}), 16, 32);
  const InstList list = ConvertConvolution(r.converter, *conv);
  const auto& inst = dynamic_cast<const ConvInst&>(*list.at(0));
  const Tensor& bias = *inst.GetInput(2);
  EXPECT_EQ(bias.name, "c_bias_dummy");
  EXPECT_EQ(bias.attributes->real_dim_mapper, std::vector<int32_t>{0});
  // The made-up bias has one zero per output channel, 32 here, so adding it changes nothing.
  EXPECT_EQ(bias.GetData<int32_t>(), std::vector<int32_t>(32, 0));
  EXPECT_TRUE(bias.attributes->per_channel_quanti);
  EXPECT_EQ(inst.kernel, (std::array<uint32_t, 2>{3, 3}));

  Model g;
  // 64 feature channels over 16 weight channels give 4 groups, and the 16 outputs divide evenly
  // into 4 per group.
  auto grouped = Conv("g", Feature("x", {1, 8, 8, 64}), F("y"), 16, 16);
  EXPECT_EQ(dynamic_cast<const ConvInst&>(*ConvertConvolution(g.converter, *grouped).at(0)).group_number, 4u);
  Model bad;
  // 64 divided by 24 leaves a remainder of 16, so no whole group number exists.
  auto wrong = Conv("w", Feature("x", {1, 8, 8, 64}), F("y"), 24, 16);
  EXPECT_EXIT(ConvertConvolution(bad.converter, *wrong), ::testing::ExitedWithCode(2),
              "ERROR: infer group number error. feature channel is 64 weight channel is 24\n");
  // 64 feature channels over 16 weight channels make 4 groups, which cannot share 30 outputs.
  Model uneven;
  // 30 outputs over 4 groups leave a remainder of 2.
  auto odd = Conv("u", Feature("x", {1, 8, 8, 64}), Feature("y", {1, 8, 8, 30}), 16, 30);
  EXPECT_EXIT(ConvertConvolution(uneven.converter, *odd), ::testing::ExitedWithCode(2),
              "ERROR: layer \"u\": its 30 output channels are no multiple of its group number 4 \\(64 feature "
              "channels over 16 weight channels\\)\n");
  Model zero;
  // The weight channel is the divisor of the group number, so zero is refused with a message of
  // its own.
  auto none = Conv("z", F("x"), F("y"), 0, 16);
  EXPECT_EXIT(ConvertConvolution(zero.converter, *none), ::testing::ExitedWithCode(2),
              "ERROR: z has weight channel 0\n");
  Model three;
  auto short_list = Conv("t", F("x"), F("y"));
  // Removes a null entry. The count includes null entries, so a layer without a bias must still
  // keep the empty places in its list of four.
  short_list->input_tensors.pop_back();
  EXPECT_EXIT(ConvertConvolution(three.converter, *short_list), ::testing::ExitedWithCode(2),
              "ERROR: t has 3 inputs, should be 4\n");
}

// The number of output channels, 10, is the first dimension of the weight. The record's bias
// shifts are filled with one zero for each of them, and an output scale that the layer does not
// give stays empty.
TEST(ConvConverterTest, SLinearRecordTakesKFromTheLayerWeight) {
  Model r;
  auto lin =
      MakeLayer<qxir::SLinear>("fc", {Feature("x", {1, 1, 1, 64}), Weight("w", {10, 1, 1, 64}), nullptr, nullptr},
                               {Feature("y", {1, 1, 1, 10})});
  lin->output_right_shift_ = {3};
  const InstList list = ConvertSLinear(r.converter, *lin);
  const auto& inst = dynamic_cast<const ConvInst&>(*list.at(0));
  EXPECT_EQ(inst.sq_param->bias_left_shift, std::vector<int8_t>(10, 0));
  EXPECT_TRUE(inst.sq_param->output_scale.empty());
  Model e;
  // No output shift is set on this layer either, so the expected message also fixes the order: the
  // weight's shape is checked before the record.
  auto empty = MakeLayer<qxir::SLinear>("fc", {Feature("x", {1, 1, 1, 64}), Feature("w", {}), nullptr, nullptr},
                                        {Feature("y", {1, 1, 1, 10})});
  EXPECT_EXIT(ConvertSLinear(e.converter, *empty), ::testing::ExitedWithCode(2),
              "ERROR: fc weight shape shouldn't be empty\n");
}

// The record of a scale-quantised fully connected layer defines its values or the converter says
// what it lacks, naming the layer: an output shift always, and into at most 16 bits the accumulator
// shift and the output scale of a scale stage together or neither. The output the model gives no
// shift takes 0; one with a shift keeps it.
TEST(ConvConverterTest, SLinearRecordDefinesItsValuesOrItsLackIsNamed) {
  // One combination of output type and record values, with either the refusal or the shift
  // expected of the converted output.
  struct Case {
    const char* name;
    qxir::Tensor::element_type_t type;
    std::vector<int32_t> scale;
    // Copied to the layer's accumulator shift and output shift. An empty list means that the model
    // does not give the value.
    std::vector<int8_t> accu, out;
    std::vector<int32_t> output_shift;  // the output tensor's own
    const char* error;                  // null: converted
    int want_shift = 0;                 // the converted output's first shift
  };
  // The same scale without an accumulator shift converts into int32 and is refused into int8. In
  // the row "empty into int8" the output tensor has its own shift 5, which does not stand in for
  // the missing output shift of the layer.
  const Case kCases[] = {
      {"full record, no output shift", qxir::Tensor::INT8, {20000}, {1}, {3}, {}, nullptr, 0},
      {"no scale stage into int8", qxir::Tensor::INT8, {}, {}, {3}, {}, nullptr, 0},
      {"into int32 with its shift", qxir::Tensor::INT32, {}, {}, {3}, {5}, nullptr, 5},
      {"into int32, scale alone", qxir::Tensor::INT32, {20000}, {}, {3}, {}, nullptr, 0},
      {"empty into int32",
       qxir::Tensor::INT32,
       {},
       {},
       {},
       {},
       "ERROR: layer \"fc\": output_right_shift_ is empty: a scale-quantised layer shifts its sums right by it into "
       "its output \\(one entry, or one per output channel\\)\n"},
      {"empty into int8", qxir::Tensor::INT8, {}, {}, {}, {5}, "output_right_shift_ is empty"},
      {"scale alone into int8",
       qxir::Tensor::INT8,
       {20000},
       {},
       {3},
       {},
       "ERROR: layer \"fc\": accu_right_shift_ is empty while output_scale_ is given: the scale stage of its int8 "
       "output is not defined\n"},
      {"accumulator shift alone into int8",
       qxir::Tensor::INT8,
       {},
       {1},
       {3},
       {},
       "output_scale_ is empty while accu_right_shift_ is given"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    Model r;
    // Built directly because Feature would bring a shift of 3, and the rows need control over
    // whether the output has one at all.
    auto y = std::make_shared<qxir::Tensor>("y", std::vector<uint32_t>{1, 1, 1, 10}, c.type);
    y->shift = c.output_shift;
    auto lin = MakeLayer<qxir::SLinear>(
        "fc", {Feature("x", {1, 1, 1, 16}), Weight("w", {10, 1, 1, 16}), nullptr, nullptr}, {y});
    lin->output_scale_ = c.scale;
    lin->accu_right_shift_ = c.accu;
    lin->output_right_shift_ = c.out;
    if (c.error != nullptr) {
      EXPECT_EXIT(ConvertSLinear(r.converter, *lin), ::testing::ExitedWithCode(2), c.error);
      // The refusal ended only the child process. Converting the layer again below would end the
      // test itself.
      continue;
    }
    const InstList list = ConvertSLinear(r.converter, *lin);
    const std::vector<int8_t> shifts = list.at(0)->GetOutput()->GetShifts();
    // Has to be an ASSERT, because `front` on an empty vector is undefined.
    ASSERT_FALSE(shifts.empty());
    EXPECT_EQ(shifts.front(), c.want_shift);
  }
}

// The weight lists its input channels first and the output channels of one group last. With 4
// outputs and 2 per group there are 2 groups, and the converter turns 8 x 3 x 3 x 2 into 4 x 3 x 3
// x 4: the first dimension is divided by the groups and the last multiplied. Both shapes hold 144
// values.
TEST(ConvConverterTest, DeconvolutionRegroupsACopyAndFusedTakesTheReluName) {
  Model r;
  auto weight = Weight("w", {8, 3, 3, 2});
  auto out = Feature("y", {1, 16, 16, 4});
  auto deconv = MakeLayer<qxir::DeconvolutionLayer>("d", {Feature("x", {1, 8, 8, 4}), weight, nullptr, nullptr}, {out});
  // Reads the very tensor the deconvolution writes. Passed along as the fused layer, it gives the
  // instruction its name and its output "z".
  auto relu = Relu("d_relu", out, Feature("z", {1, 16, 16, 4}));
  const InstList list = ConvertDeconvolution(r.converter, *deconv, relu.get());
  const auto& inst = dynamic_cast<const DeconvInst&>(*list.at(0));
  EXPECT_EQ(inst.name, "d_relu");
  EXPECT_EQ(inst.GetInput(1)->attributes->real_dim_vector, (std::vector<uint32_t>{4, 3, 3, 4}));
  // The regrouping must work on a copy; the model's own weight keeps its shape.
  EXPECT_EQ(weight->shape, (std::vector<uint32_t>{8, 3, 3, 2}));
  // The made-up bias is still named after the deconvolution, although the instruction carries the
  // ReLU's name.
  EXPECT_EQ(inst.GetInput(2)->name, "d_bias_dummy");
  // The fixture's weight has a single shift, which covers all channels.
  EXPECT_FALSE(inst.GetInput(1)->attributes->per_channel_quanti);
  EXPECT_EQ(inst.GetOutput()->name, "z");

  Model n;
  auto no_shift = Weight("w", {8, 3, 3, 2});
  // An empty shift list is not read as zero but refused.
  no_shift->shift.clear();
  auto plain = MakeLayer<qxir::DeconvolutionLayer>("d", {Feature("x", {1, 8, 8, 4}), no_shift, nullptr, nullptr},
                                                   {Feature("y", {1, 16, 16, 4})});
  EXPECT_EXIT(ConvertDeconvolution(n.converter, *plain), ::testing::ExitedWithCode(2),
              "ERROR: d weight has no shift\n");

  // Two groups of 2 output channels: the regrouped weight's shifts are one per output channel;
  // one per channel of a group names none of them.
  Model per_output;
  auto by_output = Weight("w", {8, 3, 3, 2});
  // One shift for each of the 4 output channels; they must come through the regrouping in the same
  // order.
  by_output->shift = {1, 2, 3, 4};
  auto grouped = MakeLayer<qxir::DeconvolutionLayer>("d", {Feature("x", {1, 8, 8, 4}), by_output, nullptr, nullptr},
                                                     {Feature("y", {1, 16, 16, 4})});
  const InstList shifted = ConvertDeconvolution(per_output.converter, *grouped);
  EXPECT_EQ(shifted.at(0)->GetInput(1)->GetShifts(), (std::vector<int8_t>{1, 2, 3, 4}));
  Model per_group_channel;
  auto by_group_channel = Weight("w", {8, 3, 3, 2});
  // Two shifts are neither a single one nor one per output channel. The expectation for this layer
  // is the last one of the test.
  by_group_channel->shift = {1, 2};
  auto wrong = MakeLayer<qxir::DeconvolutionLayer>(
      "d", {Feature("x", {1, 8, 8, 4}), by_group_channel, nullptr, nullptr}, {Feature("y", {1, 16, 16, 4})});
  // 7 input channels cannot be shared by the 2 groups of 2 output channels each.
  Model uneven;
  // 7 divided by 2 groups leaves 1, so the first dimension cannot be split.
  auto seven = Weight("w", {7, 3, 3, 2});
  auto odd = MakeLayer<qxir::DeconvolutionLayer>("d", {Feature("x", {1, 8, 8, 7}), seven, nullptr, nullptr},
                                                 {Feature("y", {1, 16, 16, 4})});
  EXPECT_EXIT(ConvertDeconvolution(uneven.converter, *odd), ::testing::ExitedWithCode(2),
              "ERROR: layer \"d\": weight w holds 7 input channels, no multiple of its 2 groups \\(4 output "
              "channels over 2 per group\\)\n");
  EXPECT_EXIT(ConvertDeconvolution(per_group_channel.converter, *wrong), ::testing::ExitedWithCode(2),
              "ERROR: layer \"d\": weight w has 2 shifts for 4 output channels \\(one shift, or one per output "
              "channel\\)\n");
}

// Builds the instruction directly, without a converter. Three inputs and one output give four
// mappers; a fourth input must add a fifth without moving the bias's place.
TEST(Conv3dMappersTest, SuminAddsAMapper) {
  auto f = [] {
    auto t = Tensor::CreateDefaultFeature("f");
    return t;
  };
  auto conv3d = std::make_shared<Conv3dInst>(
      "c3",
      std::vector<std::shared_ptr<Tensor>>{f(), Tensor::CreateWeight<ELEMENT_TYPE_INT8>("w"),
                                           Tensor::CreateBias<ELEMENT_TYPE_INT32>("b")},
      std::vector<std::shared_ptr<Tensor>>{f()});
  EXPECT_EQ(conv3d->GetPreferredDimVectorMappers().size(), 4u);
  // The input is appended after construction, so the mappers have to be worked out from the
  // current inputs on each call.
  conv3d->inputs.push_back(f());
  const auto mappers = conv3d->GetPreferredDimVectorMappers();
  // An ASSERT, since the lines after it index into the list.
  ASSERT_EQ(mappers.size(), 5u);
  EXPECT_EQ(mappers[2], std::vector<int32_t>{0});
  // Index 3 is the place of the appended input. Its mapper has five entries, the last two of which
  // share position 3.
  EXPECT_EQ(mappers[3], (std::vector<int32_t>{0, 1, 2, 3, 3}));
}

// Shapes a layer cannot take are refused by the layer's name before any instruction is built.
TEST(ShapeRefusalConverterTest, LayersRefuseShapesTheyCannotTakeByName) {
  // A one-level pyramid that halves 64 x 96 to 32 x 48. Only the channel count varies, so it alone
  // decides whether the layer converts.
  auto pyramid = [](const std::string& name, uint32_t channels) {
    auto l = MakeLayer<qxir::OpticalPyramidLayer>(name, {Feature(name + "_in", {1, 64, 96, channels})},
                                                  {Feature(name + "_out", {1, 32, 48, channels})});
    l->scalar_outputs_ = {1};
    l->pyramid_level_ = 1;
    l->scalar_element_type_ = "uint8";
    l->gradient_element_type_ = "int8";
    return l;
  };
  // A pyramid of `levels` levels of a 64 x `width` grey image with the scalar output of `level`.
  auto odd = [](const std::string& name, uint32_t width, int32_t levels, int32_t level) {
    uint32_t w = width, h = 64;
    // Halves both sides once per level and rounds up, so that the output shape fits even for odd
    // widths: from 100 the widths are 50, 25 and 13. Level 0 keeps the image size.
    for (int32_t l = 0; l < level; ++l) w = (w + 1) / 2, h = (h + 1) / 2;
    auto l = MakeLayer<qxir::OpticalPyramidLayer>(name, {Feature(name + "_in", {1, 64, width, 1})},
                                                  {Feature(name + "_out", {1, h, w, 1})});
    l->scalar_outputs_ = {level};
    // May be larger than the level that is output. With 3 levels and the output at level 2, the
    // odd width 25 is reached but not halved on the way to that output, so the layer converts.
    l->pyramid_level_ = levels;
    l->scalar_element_type_ = "int8";
    l->gradient_element_type_ = "int16";
    return l;
  };
  auto to_space = [](const std::string& name, uint32_t batches, uint32_t fh, uint32_t fw) {
    // 6 batches in blocks of 1 x 3 become 2 batches of 4 x 12. For 1 or 3 batches in blocks of 2 x
    // 2 the integer division gives an output of 0 batches; those rows expect the refusal to speak
    // of the input.
    auto l = MakeLayer<qxir::BatchToSpaceLayer>(name, {Feature(name + "_in", {batches, 4, 4, 16})},
                                                {Feature(name + "_out", {batches / (fh * fw), 4 * fh, 4 * fw, 16})});
    l->factor = {fh, fw};
    return l;
  };
  // Only the shape of the box list varies. The refused shapes {1, 1, 8, 6} and {48} both hold 48
  // values, so the number of dimensions is what sets them apart.
  auto align = [](const std::string& name, std::vector<uint32_t> boxes) {
    return MakeLayer<qxir::ROIAlignLayer>(name, {F(name + "_feature"), Feature(name + "_boxes", std::move(boxes))},
                                          {Feature(name + "_out", {8, 7, 7, 16})});
  };
  struct Case {
    const char* name;
    // Builds and converts the layer when called, not when the table is made. This lets EXPECT_EXIT
    // run a refusing conversion in its child process.
    std::function<InstList(ConvertQXIR&)> convert;
    const char* refusal;  // nullptr: converted
  };
  const Case kCases[] = {
      {"batch-to-space of 4 batches by 2 x 2",
       [&](ConvertQXIR& c) { return ConvertBatchToSpace(c, *to_space("b4", 4, 2, 2)); }, nullptr},
      {"batch-to-space of 6 batches by 1 x 3",
       [&](ConvertQXIR& c) { return ConvertBatchToSpace(c, *to_space("b6", 6, 1, 3)); }, nullptr},
      {"batch-to-space of 1 batch by 2 x 2",
       [&](ConvertQXIR& c) { return ConvertBatchToSpace(c, *to_space("b1", 1, 2, 2)); },
       "^unsupported model: layer \"b1\": an input of 1 batch is not supported: a batch-to-space in blocks "
       "of 2 x 2 takes a multiple of 4 batches\n"},
      {"batch-to-space of 3 batches by 2 x 2",
       [&](ConvertQXIR& c) { return ConvertBatchToSpace(c, *to_space("b3", 3, 2, 2)); },
       "layer \"b3\": an input of 3 batches is not supported"},
      {"pyramid of a grey image", [&](ConvertQXIR& c) { return ConvertOpticalPyramid(c, *pyramid("p1", 1)); }, nullptr},
      {"pyramid of a folded grey image", [&](ConvertQXIR& c) { return ConvertOpticalPyramid(c, *pyramid("p4", 4)); },
       nullptr},
      {"pyramid of 16 channels", [&](ConvertQXIR& c) { return ConvertOpticalPyramid(c, *pyramid("p16", 16)); },
       "^unsupported model: layer \"p16\": an optical pyramid of an input \"p16_in\" of 16 channels is not "
       "supported: it reads a grey image of 1 channel, or of 4 with the width folded into the channels\n"},
      // Widths 100, 50, 25: the third level is scaled down from an odd width.
      {"pyramid of even widths up to its output",
       [&](ConvertQXIR& c) { return ConvertOpticalPyramid(c, *odd("e2", 100, 3, 2)); }, nullptr},
      {"pyramid of an odd width above its output",
       [&](ConvertQXIR& c) { return ConvertOpticalPyramid(c, *odd("e1", 25, 3, 0)); }, nullptr},
      {"pyramid of an odd width below its output",
       [&](ConvertQXIR& c) { return ConvertOpticalPyramid(c, *odd("o3", 100, 3, 3)); },
       "^unsupported model: layer \"o3\": level 3 of the optical pyramid is scaled down from a width of 25, "
       "which is not supported: each level halves an even width\n"},
      {"pyramid of an odd image width", [&](ConvertQXIR& c) { return ConvertOpticalPyramid(c, *odd("o1", 95, 1, 1)); },
       "layer \"o1\": level 1 of the optical pyramid is scaled down from a width of 95"},
      {"boxes of 4 dimensions",
       [&](ConvertQXIR& c) {
         return ConvertROIAlign(c, *align("r4", {1, 1, 8, 6}));
       },
       "^unsupported model: layer \"r4\": a box list \"r4_boxes\" of 4 dimensions is not supported: "
       "ROIAlign reads its boxes as \\(boxes, 6\\) or \\(1, boxes, 6\\)\n"},
      {"boxes of 1 dimension", [&](ConvertQXIR& c) { return ConvertROIAlign(c, *align("r1", {48})); },
       "layer \"r1\": a box list \"r1_boxes\" of 1 dimensions is not supported"},
  };
  for (const Case& c : kCases) {
    Model r;
    if (c.refusal == nullptr) {
      // Each accepted layer becomes exactly one instruction.
      EXPECT_EQ(c.convert(r.converter).size(), 1u) << c.name;
    } else {
      // Unsupported models leave with exit code 1, unlike the malformed layers of the tests above,
      // which leave with 2.
      EXPECT_EXIT(c.convert(r.converter), ::testing::ExitedWithCode(1), c.refusal) << c.name;
    }
  }
}

}  // namespace
}  // namespace qxdk
