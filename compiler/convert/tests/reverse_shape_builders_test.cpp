// The reverse builders of flatten, channel-sum, polynomial, clamp, upsample, slice, concat-split and
// min-max instructions: the layers they make, their count checks and the forms they refuse.
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "compiler/convert/convert_ir.h"
#include "compiler/convert/tests/layer_fixtures.h"

namespace qxdk {
namespace {

using namespace testing_layers;

using Tensors = std::vector<std::shared_ptr<Tensor>>;

// The default dims hold 4 * 4 * 8 = 128 values per batch entry, which the flatten test relies on
// for its {1, 1, 1, 128} output. Tests that check counts alone take the default, so their tensors
// need not form a meaningful operation.
std::shared_ptr<Tensor> InstFeature(const std::string& name, std::vector<uint32_t> dims = {1, 4, 4, 8}) {
  auto t = Tensor::Create(name, kTensorFeature, ELEMENT_TYPE_INT8);
  t->SetDefaultDimVectorMapper(false);
  t->SetRealDimVector(std::move(dims));
  return t;
}

// Names run from prefix + "0" upwards, so the tensors of one list stay distinct. A count of 0
// gives an empty list, which is how the cases with no input or no output are made.
Tensors InstFeatures(const std::string& prefix, size_t count) {
  Tensors tensors;
  for (size_t i = 0; i < count; ++i) tensors.push_back(InstFeature(prefix + std::to_string(i)));
  return tensors;
}

// A converter over `inst` alone; the builders of this file look at no neighbour.
struct Back {
  // Members are initialised in the order they are declared, so `insts` has to stay above
  // `converter`, which is built from it. The parameter is a copy of the caller's pointer and is
  // moved from here; the test's own pointer stays valid and is what it dereferences for the
  // builder call.
  explicit Back(std::shared_ptr<Inst> inst) : insts{std::move(inst)}, converter(insts) {}
  std::vector<std::shared_ptr<Inst>> insts;
  ConvertIR converter;
};

// The cast is to a reference, so a layer of another type throws std::bad_cast and fails the test
// instead of letting it read wrong fields. The result refers into the layer, so the caller has to
// keep the returned layer list alive while using it.
template <typename LayerT>
const LayerT& As(const std::shared_ptr<qxir::Layer>& layer) {
  return dynamic_cast<const LayerT&>(*layer);
}

// The layer's tensors are the converted tensors of the instruction, in order.
void ExpectTensorsOf(ConvertIR& converter, const Inst& inst, const qxir::Layer& layer) {
  // The sizes have to match before the loops below index the layer's lists by the instruction's
  // counts. A failed ASSERT leaves this helper but not the test that called it.
  ASSERT_EQ(layer.input_tensors.size(), inst.inputs.size()) << layer.name;
  ASSERT_EQ(layer.output_tensors.size(), inst.outputs.size()) << layer.name;
  for (size_t i = 0; i < inst.inputs.size(); ++i) {
    // This compares the tensor pointers, not their contents. It holds because converting the same
    // instruction tensor again with the same converter hands back the same object, so the
    // converter passed in has to be the one that built the layer.
    EXPECT_EQ(layer.input_tensors[i], ConvertTensorBack(converter, inst.inputs[i], FEATURE))
        << layer.name << " in " << i;
  }
  for (size_t i = 0; i < inst.outputs.size(); ++i) {
    EXPECT_EQ(layer.output_tensors[i], ConvertTensorBack(converter, inst.outputs[i], FEATURE))
        << layer.name << " out " << i;
  }
}

// ---- Quanti-flatten and channel-sum ----

TEST(ReverseShapeBuildersTest, FlattenAndChannelSumBecomeTheirLayers) {
  // Flattening {1, 4, 4, 8} gives 4 * 4 * 8 = 128 channels, the shape checked on the converted
  // output below.
  auto flatten = MakeQuantiFlattenInst("flat", InstFeature("x"), InstFeature("y", {1, 1, 1, 128}));
  Back f(flatten);
  const auto flat_layers = f.converter.BuildQuantiFlatten(*flatten);
  ASSERT_EQ(flat_layers.size(), 1u);
  EXPECT_EQ(flat_layers[0]->name, "flat");
  EXPECT_EQ(flat_layers[0]->GetLayerType(), qxir::Layer::QuantiFlatten);
  ExpectTensorsOf(f.converter, *flatten, *flat_layers[0]);
  EXPECT_EQ(flat_layers[0]->output_tensors[0]->shape, (std::vector<uint32_t>{1, 1, 1, 128}));

  auto sum = MakeChannelSumInst("csum", InstFeature("x"), InstFeature("y", {1, 4, 4, 1}));
  Back s(sum);
  const auto sum_layers = s.converter.BuildChannelSum(*sum);
  ASSERT_EQ(sum_layers.size(), 1u);
  EXPECT_EQ(sum_layers[0]->name, "csum");
  EXPECT_EQ(sum_layers[0]->GetLayerType(), qxir::Layer::ChannelSum);
  ExpectTensorsOf(s.converter, *sum, *sum_layers[0]);
}

TEST(ReverseShapeBuildersDeathTest, FlattenAndChannelSumTakeOneInputAndOneOutput) {
  struct Case {
    // `want` is the message after the instruction's name; the name is put in front at each check,
    // so one table serves both the flatten and the channel-sum builder.
    size_t inputs, outputs;
    const char* want;
  };
  const Case kCases[] = {
      {1, 2, " has 2 outputs, should be 1\n"},
      {2, 1, " has 2 inputs, should be 1\n"},
      {2, 0, " has 2 inputs, should be 1\n"},  // inputs first
  };
  for (const auto& c : kCases) {
    // The instruction is constructed from tensor lists because the Make helper takes a single
    // input and output. The channel-sum below is made valid first and then has its lists replaced.
    auto flatten =
        std::make_shared<QuantiFlattenInst>("flat", InstFeatures("i", c.inputs), InstFeatures("o", c.outputs));
    Back f(flatten);
    // The builder runs in a child process, so its exit does not stop the loop. Count errors are
    // told apart by exit code 2 together with their text, while the EXPECT_DEATH checks for
    // internal errors accept any abnormal end with a matching message.
    EXPECT_EXIT(f.converter.BuildQuantiFlatten(*flatten), ::testing::ExitedWithCode(2),
                std::string("ERROR: flat") + c.want);
    auto sum = MakeChannelSumInst("csum", InstFeature("x"), InstFeature("y"));
    sum->inputs = InstFeatures("i", c.inputs);
    sum->outputs = InstFeatures("o", c.outputs);
    Back s(sum);
    EXPECT_EXIT(s.converter.BuildChannelSum(*sum), ::testing::ExitedWithCode(2), std::string("ERROR: csum") + c.want);
  }
}

// ---- Linear polynomial ----

TEST(ReverseShapeBuildersTest, LinearPolynomialTakesFeatureWeightAndBatchBias) {
  // A batch of 2 makes the bias conversion visible: {2, 1, 1, 1} must come back as the
  // one-dimensional {2}, while the feature and the weight keep all four dims.
  auto x = InstFeature("x", {2, 4, 4, 8});
  auto weight = InstFeature("w", {2, 4, 4, 8});
  auto bias = InstFeature("b", {2, 1, 1, 1});
  auto y = InstFeature("y", {2, 4, 4, 8});
  auto inst = std::make_shared<LinearPolynomial>("poly", Tensors{x, weight, bias}, Tensors{y}, 16, true);
  Back b(inst);
  const auto layers = b.converter.BuildLinearPolynomial(*inst);
  ASSERT_EQ(layers.size(), 1u);
  const auto& poly = As<qxir::LinearPolynomial>(layers[0]);
  EXPECT_EQ(poly.name, "poly");
  EXPECT_EQ(poly.precision, 16u);
  EXPECT_TRUE(poly.per_channel_mode);
  // Shapes are compared here instead of calling ExpectTensorsOf, because that helper converts
  // every tensor as FEATURE and the bias comes back in a different form.
  ASSERT_EQ(poly.input_tensors.size(), 3u);
  EXPECT_EQ(poly.input_tensors[0]->shape, (std::vector<uint32_t>{2, 4, 4, 8}));
  EXPECT_EQ(poly.input_tensors[1]->shape, (std::vector<uint32_t>{2, 4, 4, 8}));
  EXPECT_EQ(poly.input_tensors[2]->shape, (std::vector<uint32_t>{2}));
  EXPECT_EQ(poly.output_tensors[0]->shape, (std::vector<uint32_t>{2, 4, 4, 8}));

  // Both settings differ from the first instruction, 8 for 16 and false for true, so a builder
  // that fixed either value would fail one half of the test.
  auto plain = std::make_shared<LinearPolynomial>("plain", InstFeatures("p", 3), Tensors{InstFeature("q")}, 8, false);
  // InstFeatures gives the third input the default {1, 4, 4, 8}, which is refused as a bias, so it
  // is replaced by a tensor with one value for its single batch entry.
  plain->inputs[2] = InstFeature("pb", {1, 1, 1, 1});
  Back p(plain);
  const auto plain_layers = p.converter.BuildLinearPolynomial(*plain);
  const auto& plain_layer = As<qxir::LinearPolynomial>(plain_layers.at(0));
  EXPECT_EQ(plain_layer.precision, 8u);
  EXPECT_FALSE(plain_layer.per_channel_mode);
}

TEST(ReverseShapeBuildersDeathTest, LinearPolynomialCounts) {
  // The count comes before any conversion: a null second input would end the run otherwise.
  auto two = std::make_shared<LinearPolynomial>("poly", Tensors{InstFeature("x"), nullptr}, Tensors{InstFeature("y")},
                                                8, false);
  Back b2(two);
  EXPECT_EXIT(b2.converter.BuildLinearPolynomial(*two), ::testing::ExitedWithCode(2),
              "ERROR: poly has 2 inputs, should be 3\n");

  auto two_outs = std::make_shared<LinearPolynomial>("poly", InstFeatures("i", 3), InstFeatures("o", 2), 8, false);
  Back bo(two_outs);
  EXPECT_EXIT(bo.converter.BuildLinearPolynomial(*two_outs), ::testing::ExitedWithCode(2),
              "ERROR: poly has 2 outputs, should be 1\n");

  // The bias is one value per batch entry: a bias with channels does not convert.
  auto wide_bias = std::make_shared<LinearPolynomial>("poly", InstFeatures("i", 3), InstFeatures("o", 1), 8, false);
  // The counts are right here, 3 inputs and 1 output, so the builder gets past them to the
  // conversion. The bias is i2 with its default {1, 4, 4, 8}, whose dims after the batch are not
  // 1.
  Back bw(wide_bias);
  EXPECT_DEATH(bw.converter.BuildLinearPolynomial(*wide_bias),
               "internal error: this dim not be used to convert, it can only be 1");
}

// ---- Clamp ----

TEST(ReverseShapeBuildersTest, ClampCarriesBothBounds) {
  struct Case {
    int32_t min, max;
  };
  // The second pair shows that two equal zero bounds are carried as they are, not taken as unset.
  // The third has a lower bound far outside the int8 range, so narrowing on the way to the layer
  // would show.
  const Case kCases[] = {{-128, 127}, {0, 0}, {std::numeric_limits<int32_t>::min(), 6}};
  for (const auto& c : kCases) {
    auto inst = std::make_shared<ClampInst>("clamp", Tensors{InstFeature("x")}, Tensors{InstFeature("y")});
    inst->clamp_min_ = c.min;
    inst->clamp_max_ = c.max;
    Back b(inst);
    const auto layers = b.converter.BuildClamp(*inst);
    ASSERT_EQ(layers.size(), 1u);
    const auto& clamp = As<qxir::ClampLayer>(layers[0]);
    EXPECT_EQ(clamp.min_, c.min) << c.min << ", " << c.max;
    EXPECT_EQ(clamp.max_, c.max) << c.min << ", " << c.max;
    ExpectTensorsOf(b.converter, *inst, clamp);
  }
}

TEST(ReverseShapeBuildersDeathTest, ClampTakesOneInputAndOneOutput) {
  auto two_ins = std::make_shared<ClampInst>("clamp", InstFeatures("i", 2), InstFeatures("o", 1));
  Back bi(two_ins);
  EXPECT_EXIT(bi.converter.BuildClamp(*two_ins), ::testing::ExitedWithCode(2),
              "ERROR: clamp has 2 inputs, should be 1\n");
  auto no_out = std::make_shared<ClampInst>("clamp", InstFeatures("i", 1), Tensors{});
  Back bo(no_out);
  EXPECT_EXIT(bo.converter.BuildClamp(*no_out), ::testing::ExitedWithCode(2),
              "ERROR: clamp has 0 outputs, should be 1\n");
}

// ---- Composite ----

std::shared_ptr<CompositeInst> Upsample(int32_t factor_h, int32_t factor_w) {
  // The output is fixed at {1, 8, 12, 8}, which is the input scaled by 2 and 3. Other factors do
  // not change it, so an instruction made with (2, 2) or (2, -1) has shapes that disagree with its
  // factors; those are used for refusals. Mode 1 is the one that converts to a layer.
  auto inst =
      std::make_shared<CompositeInst>("up", InstFeature("x", {1, 4, 4, 8}), InstFeature("y", {1, 4 * 2, 4 * 3, 8}));
  inst->mode = 1;
  inst->factor_h = factor_h;
  inst->factor_w = factor_w;
  return inst;
}

TEST(ReverseShapeBuildersTest, NearestUpsampleTakesBothFactors) {
  auto inst = Upsample(2, 3);
  Back b(inst);
  const auto layers = b.converter.BuildComposite(*inst);
  ASSERT_EQ(layers.size(), 1u);
  const auto& up = As<qxir::NearestUpsample>(layers[0]);
  EXPECT_EQ(up.name, "up");
  // The two factors differ, so swapping height and width would fail. `deprecated_factor` receives
  // neither of them and is expected to be 255.
  EXPECT_EQ(up.factor, (std::pair<uint32_t, uint32_t>{2, 3}));
  EXPECT_EQ(up.deprecated_factor, 255);
  ExpectTensorsOf(b.converter, *inst, up);
}

TEST(ReverseShapeBuildersDeathTest, OnlyTheNearestUpsampleCompositeHasALayer) {
  // Apart from the mode, this instruction has one input, one output and positive factors, so the
  // mode is what gets it refused.
  auto interleave = Upsample(2, 2);
  interleave->mode = 0;
  Back b0(interleave);
  EXPECT_DEATH(b0.converter.BuildComposite(*interleave), "internal error: \nPlease contact QXDK team");

  // The kind is checked before the counts.
  auto four = std::make_shared<CompositeInst>("mix", InstFeatures("i", 4), InstFeature("y"));
  // If the counts were checked first, four inputs would give a count error like the one below, and
  // the internal error text would not match.
  Back b4(four);
  EXPECT_DEATH(b4.converter.BuildComposite(*four), "internal error: \nPlease contact QXDK team");

  // The mode is valid here, so the builder reaches the input count and reports it with exit code
  // 2.
  auto two = Upsample(2, 2);
  two->inputs.push_back(InstFeature("x2"));
  Back b2(two);
  EXPECT_EXIT(b2.converter.BuildComposite(*two), ::testing::ExitedWithCode(2), "ERROR: up has 2 inputs, should be 1\n");

  // A negative factor would wrap to a huge one.
  auto negative = Upsample(2, -1);
  // The layer stores its factors as uint32_t, where -1 would become 4294967295.
  Back bn(negative);
  EXPECT_DEATH(bn.converter.BuildComposite(*negative), "internal error: \nPlease contact QXDK team");
}

// ---- Slice-fill ----

struct SliceFillForm {
  // The defaults describe a fill that covers the whole {1, 4, 2, 8} output with step 1, which is
  // the form that converts. Each refused case overrides just what it needs through designated
  // initialisers, which have to follow the order of these fields.
  T4<int32_t> fill_begin{0, 0, 0, 0};
  T4<int32_t> fill_end{1, 4, 2, 8};  // the output's real dims
  T4<int32_t> fill_step{1, 1, 1, 1};
  size_t inputs = 1, outputs = 1;
};

// The source box fits the output shape. Along the second dim, 1 to 8 in steps of 2 picks 1, 3, 5
// and 7, giving 4. Along the third, -1 stands for the input's end at 4, so steps of 2 pick 0 and
// 2, giving 2. The other dims are taken whole, hence {1, 4, 2, 8}.
std::shared_ptr<SliceFillInst> SliceFill(const SliceFillForm& form) {
  Tensors ins = {InstFeature("x", {1, 8, 4, 8})};
  // Inputs after the first exist to make the count wrong, so their default shape does not matter.
  for (size_t i = 1; i < form.inputs; ++i) ins.push_back(InstFeature("x" + std::to_string(i)));
  Tensors outs;
  for (size_t i = 0; i < form.outputs; ++i) outs.push_back(InstFeature("y" + std::to_string(i), {1, 4, 2, 8}));
  return std::make_shared<SliceFillInst>("slice", ins, outs, T4<int32_t>{0, 1, 0, 0}, T4<int32_t>{1, 8, -1, 8},
                                         T4<int32_t>{1, 2, 2, 1}, form.fill_begin, form.fill_end, form.fill_step);
}

TEST(ReverseShapeBuildersTest, WholeOutputSliceFillBecomesASliceOfItsSourceBox) {
  auto inst = SliceFill({});
  Back b(inst);
  const auto layers = b.converter.BuildSliceFill(*inst);
  ASSERT_EQ(layers.size(), 1u);
  const auto& slice = As<qxir::SliceLayer>(layers[0]);
  EXPECT_EQ(slice.name, "slice");
  EXPECT_EQ(slice.begin, (std::vector<uint32_t>{0, 1, 0, 0}));
  // The -1 of "up to the input's end" keeps its bit pattern; the forward conversion reads it as -1.
  EXPECT_EQ(slice.end, (std::vector<uint32_t>{1, 8, 0xFFFFFFFFu, 8}));
  EXPECT_EQ(slice.step, (std::vector<uint32_t>{1, 2, 2, 1}));
  ExpectTensorsOf(b.converter, *inst, slice);
}

TEST(ReverseShapeBuildersDeathTest, SliceFillAcceptsOnlyAFillOfTheWholeOutput) {
  struct Case {
    const char* name;
    SliceFillForm form;
  };
  // Each of the first four cases breaks the fill in one place, either in a bound or in the step. A
  // wrong output count also ends in the internal error, not in a count message, unlike a wrong
  // input count. In the last case both the fill and the input count are bad, and the internal
  // error shows which check comes first.
  const Case kCases[] = {
      {"fill begins inside the output", {.fill_begin = {0, 1, 0, 0}}},
      {"fill ends short of the output", {.fill_end = {1, 4, 1, 8}}},
      {"fill ends past the output", {.fill_end = {1, 4, 2, 16}}},
      {"fill step 2 along w", {.fill_step = {1, 1, 2, 1}}},
      {"two outputs", {.outputs = 2}},
      {"no output", {.outputs = 0}},
      {"two inputs and a bad fill step", {.fill_step = {1, 1, 2, 1}, .inputs = 2}},  // the fill first
  };
  for (const auto& c : kCases) {
    auto inst = SliceFill(c.form);
    Back b(inst);
    EXPECT_DEATH(b.converter.BuildSliceFill(*inst), "internal error: \nPlease contact QXDK team") << c.name;
  }
  // The fill keeps its whole-output defaults, so it passes and the input count is what gets
  // reported.
  auto two_inputs = SliceFill({.inputs = 2});
  Back b2(two_inputs);
  EXPECT_EXIT(b2.converter.BuildSliceFill(*two_inputs), ::testing::ExitedWithCode(2),
              "ERROR: slice has 2 inputs, should be 1\n");
}

// ---- Concat-split ----

std::shared_ptr<ConcatSplitInst> ConcatSplit(size_t inputs, size_t outputs) {
  // The last argument has one entry per output, each 8, the last dim of the default shape. A split
  // into 2 or 4 such outputs does not add up to its input's 8, so tests using this helper cover
  // the choice of layer and the counts, not the shapes.
  return std::make_shared<ConcatSplitInst>("cs", 3, InstFeatures("i", inputs), InstFeatures("o", outputs),
                                           std::vector<int32_t>(outputs, 8));
}

TEST(ReverseShapeBuildersTest, ConcatSplitChoosesByItsInputCount) {
  struct Case {
    size_t inputs, outputs;
    qxir::Layer::layer_type_t want;
  };
  // One input means a split, and more than one means a concat.
  const Case kCases[] = {
      {3, 1, qxir::Layer::Concat},
      {2, 1, qxir::Layer::Concat},
      {1, 2, qxir::Layer::Split},
      {1, 4, qxir::Layer::Split},
  };
  for (const auto& c : kCases) {
    auto inst = ConcatSplit(c.inputs, c.outputs);
    Back b(inst);
    const auto layers = b.converter.BuildConcatSplit(*inst);
    ASSERT_EQ(layers.size(), 1u);
    EXPECT_EQ(layers[0]->GetLayerType(), c.want) << c.inputs << " in, " << c.outputs << " out";
    EXPECT_EQ(layers[0]->name, "cs");
    ExpectTensorsOf(b.converter, *inst, *layers[0]);
  }
}

TEST(ReverseShapeBuildersDeathTest, ConcatSplitCounts) {
  struct Case {
    size_t inputs, outputs;
    const char* want;
  };
  // The input count picks the branch, and the branch sets the rule for outputs: one input is a
  // split and needs more than one output, while two or three inputs are a concat and need exactly
  // one.
  const Case kCases[] = {
      {1, 1, "ERROR: cs has 1 outputs, should greater than 1\n"},
      {2, 2, "ERROR: cs has 2 outputs, should be 1\n"},
      {3, 3, "ERROR: cs has 3 outputs, should be 1\n"},
  };
  for (const auto& c : kCases) {
    auto inst = ConcatSplit(c.inputs, c.outputs);
    Back b(inst);
    EXPECT_EXIT(b.converter.BuildConcatSplit(*inst), ::testing::ExitedWithCode(2), c.want)
        << c.inputs << " in, " << c.outputs << " out";
  }
  // Without inputs or outputs there is nothing to convert: an internal error.
  for (const auto& [inputs, outputs] : {std::pair<size_t, size_t>{0, 1}, {2, 0}}) {
    // Two inputs and no output would otherwise be a concat with a wrong output count, so the
    // internal error shows that empty lists are refused before the "should be 1" message can be
    // reached.
    auto inst = ConcatSplit(inputs, outputs);
    Back b(inst);
    EXPECT_DEATH(b.converter.BuildConcatSplit(*inst), "internal error: \nPlease contact QXDK team")
        << inputs << " in, " << outputs << " out";
  }
  // The tensors convert before the counts are looked at.
  auto null_output = ConcatSplit(1, 1);
  // One input and one output would also fail the split's count, as in the first case of the table
  // above. Getting the nullptr message instead proves the order. The linear polynomial builder
  // works the other way round and counts first.
  null_output->outputs[0] = nullptr;
  Back bn(null_output);
  EXPECT_EXIT(bn.converter.BuildConcatSplit(*null_output), ::testing::ExitedWithCode(2),
              "ERROR: converting a nullptr of Tensor, that should not be nullptr in cs\n");
}

// ---- Min-max ----

TEST(ReverseShapeBuildersTest, MinMaxChoosesByItsMode) {
  struct Case {
    int32_t mode;
    size_t inputs;
    qxir::Layer::layer_type_t want;
  };
  // Mode 0 is the minimum and mode 1 the maximum. The last case shows that more than two inputs
  // stay in one layer.
  const Case kCases[] = {
      {0, 2, qxir::Layer::ELEMENTWISE_MIN},
      {1, 2, qxir::Layer::ELEMENTWISE_MAX},
      {1, 3, qxir::Layer::ELEMENTWISE_MAX},
  };
  for (const auto& c : kCases) {
    auto inst = std::make_shared<MinMaxInst>("mm", InstFeatures("i", c.inputs), InstFeatures("o", 1), c.mode);
    Back b(inst);
    const auto layers = b.converter.BuildMinMax(*inst);
    ASSERT_EQ(layers.size(), 1u);
    EXPECT_EQ(layers[0]->GetLayerType(), c.want) << "mode " << c.mode << ", " << c.inputs << " inputs";
    ExpectTensorsOf(b.converter, *inst, *layers[0]);
  }
}

TEST(ReverseShapeBuildersDeathTest, MinMaxCountsAndModes) {
  auto one = std::make_shared<MinMaxInst>("mm", InstFeatures("i", 2), InstFeatures("o", 1), 1);
  // The input is removed after construction, so the builder has to count the list as it stands
  // when it is called.
  one->inputs.pop_back();
  Back b1(one);
  EXPECT_EXIT(b1.converter.BuildMinMax(*one), ::testing::ExitedWithCode(2),
              "ERROR: mm has 1 inputs, should more than 1\n");

  // This one uses mode 0 and the one above mode 1, so between them the count checks are exercised
  // for both layer kinds.
  auto two_outs = std::make_shared<MinMaxInst>("mm", InstFeatures("i", 2), InstFeatures("o", 2), 0);
  Back b2(two_outs);
  EXPECT_EXIT(b2.converter.BuildMinMax(*two_outs), ::testing::ExitedWithCode(2),
              "ERROR: mm has 2 outputs, should be 1\n");

  // These are the nearest values on either side of the valid 0 and 1. The counts are correct, so
  // the mode alone causes the failure.
  for (int32_t mode : {2, -1}) {
    auto inst = std::make_shared<MinMaxInst>("mm", InstFeatures("i", 2), InstFeatures("o", 1), mode);
    Back b(inst);
    EXPECT_DEATH(b.converter.BuildMinMax(*inst), "unreachable code: .*: unknown mode") << mode;
  }
}

// ---- Whole graphs ----

TEST(ReverseShapeBuildersTest, AGraphOfTheseKindsComesBackInOrderWithSharedTensors) {
  // The tensors chain the instructions: raw goes to x, the slice halves 8 by 4 to 4 by 2 in s, the
  // upsample by 2 and 3 gives 8 by 6 in u, the clamp gives c, the maximum of u and c gives m, and
  // the split cuts the 8 channels of m into 4 and 4.
  auto raw = InstFeature("raw", {1, 8, 4, 8});
  auto x = InstFeature("x", {1, 8, 4, 8});
  auto s = InstFeature("s", {1, 4, 2, 8});
  auto u = InstFeature("u", {1, 8, 6, 8});
  auto c = InstFeature("c", {1, 8, 6, 8});
  auto m = InstFeature("m", {1, 8, 6, 8});
  auto p0 = InstFeature("p0", {1, 8, 6, 4});
  auto p1 = InstFeature("p1", {1, 8, 6, 4});
  auto up = std::make_shared<CompositeInst>("up", s, u);
  up->mode = 1;
  // `factor_h` is not set, so it keeps its default, which the factor check at the end of this test
  // expects to be 2.
  up->factor_w = 3;
  auto clamp = std::make_shared<ClampInst>("clamp", Tensors{u}, Tensors{c});
  clamp->clamp_min_ = -8;
  clamp->clamp_max_ = 8;
  // Every instruction comes after the ones that produce its inputs. The checks below match layers
  // to this list by index, so its order is also the expected order of the result.
  const std::vector<std::shared_ptr<Inst>> insts = {
      std::make_shared<QuantiInputInst>("in", Tensors{raw}, Tensors{x}),
      std::make_shared<SliceFillInst>("slice", Tensors{x}, Tensors{s}, T4<int32_t>{0, 0, 0, 0}, T4<int32_t>{1, 8, 4, 8},
                                      T4<int32_t>{1, 2, 2, 1}, T4<int32_t>{0, 0, 0, 0}, T4<int32_t>{1, 4, 2, 8},
                                      T4<int32_t>{1, 1, 1, 1}),
      up,
      clamp,
      std::make_shared<MinMaxInst>("max", Tensors{u, c}, Tensors{m}, 1),
      std::make_shared<ConcatSplitInst>("split", 3, Tensors{m}, Tensors{p0, p1}, std::vector<int32_t>{4, 4}),
  };
  // One converter handles the whole list, which is what lets a tensor used by several instructions
  // come back as one object.
  ConvertIR back(insts);
  const auto layers = back.Convert();
  const std::vector<qxir::Layer::layer_type_t> want = {qxir::Layer::QuantiInput,     qxir::Layer::Slice,
                                                       qxir::Layer::NearestUpsample, qxir::Layer::Clamp,
                                                       qxir::Layer::ELEMENTWISE_MAX, qxir::Layer::Split};
  // The later checks index up to layer 5, so a wrong count has to stop the test here.
  ASSERT_EQ(layers.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(layers[i]->GetLayerType(), want[i]) << i;
    EXPECT_EQ(layers[i]->name, insts[i]->name);
  }
  // These compare pointers: each consumer must hold the very tensor its producer outputs, not an
  // equal copy, or the layers would no longer be linked into a graph.
  EXPECT_EQ(layers[1]->input_tensors[0], layers[0]->output_tensors[0]);
  EXPECT_EQ(layers[2]->input_tensors[0], layers[1]->output_tensors[0]);
  EXPECT_EQ(layers[3]->input_tensors[0], layers[2]->output_tensors[0]);
  // u feeds both the clamp and the maximum, so both layers must point to the upsample's single
  // output tensor.
  EXPECT_EQ(layers[4]->input_tensors[0], layers[2]->output_tensors[0]);
  EXPECT_EQ(layers[4]->input_tensors[1], layers[3]->output_tensors[0]);
  EXPECT_EQ(layers[5]->input_tensors[0], layers[4]->output_tensors[0]);
  EXPECT_EQ(As<qxir::NearestUpsample>(layers[2]).factor, (std::pair<uint32_t, uint32_t>{2, 3}));
  EXPECT_EQ(As<qxir::SliceLayer>(layers[1]).step, (std::vector<uint32_t>{1, 2, 2, 1}));
  // The second output is checked because it shows that the split's outputs after the first are
  // converted too, with their own 4 channels.
  EXPECT_EQ(layers[5]->output_tensors[1]->shape, (std::vector<uint32_t>{1, 8, 6, 4}));
}

}  // namespace
}  // namespace qxdk
