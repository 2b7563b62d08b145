// Layout candidates by Inst type on both generations, conditional layouts, the valid combinations
// built from them and the reorders each generation performs in one step.
#include <gtest/gtest.h>

#include <csignal>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "common/detection_post_process_attr.h"
#include "common/layout_helpers.h"
#include "inst/conv_insts.h"
#include "inst/detection_insts.h"
#include "inst/elementwise_insts.h"
#include "inst/movement_insts.h"
#include "inst/pool_insts.h"
#include "inst/view_insts.h"
#include "march/make_march_config.h"
#include "march/q7q7a_config.h"
#include "march/tests/march_test_graph.h"
#include "march/v31_config.h"

namespace qxdk {
namespace {

using ::qxdk::march_test::ConvShape;
using ::qxdk::march_test::KindInst;
using ::qxdk::march_test::MakeConv;
using ::qxdk::march_test::MakeFeature;
using ::qxdk::march_test::MakeTensor;
using ::testing::ExitedWithCode;
using ::testing::KilledBySignal;
using Layouts = std::set<uint32_t>;
using Tensors = std::vector<std::shared_ptr<Tensor>>;

// These are the 8W4C and 16W16C blocks, each with its S2D form. It is the full set expected for an
// unrestricted convolution output. The tight cases keep only the 8W4C half, so adding a layout
// here changes the expectation of every test that uses the set.
const Layouts kGroupA{LAYOUT_NHCW_8W4C, LAYOUT_NHCW_8W4C_S2D, LAYOUT_NHCW_16W16C, LAYOUT_NHCW_16W16C_S2D};

// The code selects the configuration through MakeMarchConfig. The name only labels failure
// messages, so a failed expectation tells which row of the loop it came from.
struct MarchRow {
  const char* name;
  uint32_t code;
};
// Tests that loop over these rows go through the factory. Others construct Q7Q7AConfig directly,
// with false standing for velna and true for velna2.
const MarchRow kFirstGeneration[] = {{"velna", kMarchQ7}, {"velna2", kMarchQ7A}};
const MarchRow kSecondGeneration[] = {{"doraq", kMarchV31}, {"doraq-e", kMarchV3E}, {"doraq-k317-03", kMarchV3S}};

// A concatenation along C; its output is made for it.
std::shared_ptr<ConcatSplitInst> Concat(const char* name, int32_t axis, const Tensors& inputs) {
  // Dimensions are listed as N, H, W, C, so the axis 3 that every caller passes is C.
  return std::make_shared<ConcatSplitInst>(name, axis, inputs);
}

// The last three arguments are left at zero and empty, so the answer depends on the instruction
// and the march alone. The result is keyed by raw tensor pointers, so the instruction has to stay
// alive as long as the map is looked up.
TensorLayoutMap Candidates(const MarchConfig& march, const Inst& inst) {
  return march.GetCandidateLayouts(inst, 0, {}, {});
}

// The kind is overwritten after MakeConv has built the tensors from the shape. Nothing here adapts
// the shape to the kind, so a depthwise or grouped caller has to set the group and the channel
// counts itself.
std::shared_ptr<ConvInst> Conv(ConvKind kind, ConvShape shape) {
  auto conv = MakeConv(shape);
  conv->conv_type = kind;
  return conv;
}

// Each case gives the one layout expected for the feature and the weight, and the set expected for
// the output. The inputs are read by position: 0 is the feature, 1 the weight and 2 the bias.
TEST(FirstGenerationCandidatesTest, Convolutions) {
  ConvShape stride2;
  stride2.stride = {2, 2};
  stride2.output = {1, 4, 4, 16};
  // 48 channels in 2 groups give 24 per group, which is not a multiple of 16. The case built from
  // this shape expects the 16W16C layouts to be gone from the output.
  ConvShape grouped;
  grouped.input = {1, 8, 8, 48};
  grouped.output = {1, 8, 8, 48};
  grouped.group = 2;  // 24 output channels per group
  ConvShape depthwise;
  depthwise.group = 16;
  struct Case {
    const char* name;
    std::shared_ptr<ConvInst> conv;
    Layouts feature, weight, output;
  };
  for (const auto& row : kFirstGeneration) {
    const auto march = MakeMarchConfig(row.code);
    // On velna 1280 input channels take 2 + 10 slices of S2D input and weight blocks, plus 1 + 64
    // for the bias and output blocks: 161 > 160 slices; 1152 channels take 2 + 9: 153. Velna2's
    // slices have twice the rows: 2560 and 2304 channels.
    const uint32_t scale = row.code == kMarchQ7A ? 2 : 1;
    // In the count above, the 2 + 10 input and weight blocks are eight slices each: 12 * 8 + 1 +
    // 64 = 161, one over the limit. With 1152 channels it is 11 * 8 + 65 = 153. Doubling the
    // channels on velna2 keeps both counts the same there, so one set of expectations serves both
    // rows.
    ConvShape wide;
    wide.input = {1, 8, 8, 1280 * scale};
    ConvShape narrower = wide;
    narrower.input = {1, 8, 8, 1152 * scale};
    // The table is built inside the loop because the channel counts of two of its cases depend on
    // the march. Those two differ only in their input channels, so the change in the output set
    // comes from the slice count.
    const Case kCases[] = {
        {"normal, W stride 1", Conv(ConvKind::NORMAL, {}), {LAYOUT_NHCW_8W4C}, {LAYOUT_NCHW_8N4C}, kGroupA},
        {"normal, W stride 2", Conv(ConvKind::NORMAL, stride2), {LAYOUT_NHCW_8W4C_S2D}, {LAYOUT_NCHW_8N4C}, kGroupA},
        {"161 slices is tight",
         Conv(ConvKind::NORMAL, wide),
         {LAYOUT_NHCW_8W4C},
         {LAYOUT_NCHW_8N4C},
         {LAYOUT_NHCW_8W4C, LAYOUT_NHCW_8W4C_S2D}},
        {"153 slices fit", Conv(ConvKind::NORMAL, narrower), {LAYOUT_NHCW_8W4C}, {LAYOUT_NCHW_8N4C}, kGroupA},
        {"24 channels per group is tight",
         Conv(ConvKind::GROUP_BY_SW, grouped),
         {LAYOUT_NHCW_8W4C},
         {LAYOUT_NCHW_8N4C},
         {LAYOUT_NHCW_8W4C, LAYOUT_NHCW_8W4C_S2D}},
        {"fully connected",
         Conv(ConvKind::FULLY_CONNECTED, {}),
         {LAYOUT_NHWC_32C},
         {LAYOUT_NHWC_8N32C},
         {LAYOUT_NHWC_32C}},
        {"depthwise",
         Conv(ConvKind::DEPTHWISE, depthwise),
         {LAYOUT_NHCW_16W16C},
         {LAYOUT_NCHW_16N},
         {LAYOUT_NHCW_8W4C}},
    };
    // One call answers for all tensors of the convolution, so the four checks below read the same
    // map. The lookups use at(), which throws if a tensor has no entry instead of comparing
    // against an empty set.
    for (const auto& c : kCases) {
      const TensorLayoutMap got = Candidates(*march, *c.conv);
      EXPECT_EQ(got.at(c.conv->inputs[0].get()), c.feature) << row.name << ": " << c.name;
      EXPECT_EQ(got.at(c.conv->inputs[1].get()), c.weight) << row.name << ": " << c.name;
      // The bias layout is the same for every kind of convolution in the table, which is why it is
      // written here and is not a field of the case.
      EXPECT_EQ(got.at(c.conv->inputs[2].get()), Layouts{LAYOUT_NHWC_4N}) << row.name << ": " << c.name;
      EXPECT_EQ(got.at(c.conv->outputs[0].get()), c.output) << row.name << ": " << c.name;
    }
  }
}

// Two independent rules are checked on one convolution: the sum input is offered the whole output
// group, while reduced alignment narrows the output itself to plain 16W16C, without the S2D form.
TEST(FirstGenerationCandidatesTest, SuminOutputAndReducedAlignment) {
  const Q7Q7AConfig velna(false);
  ConvShape shape;
  // Giving the sum input a type is what makes the convolution have one. GetSuminInput below is
  // used as a key of the map and needs that tensor.
  shape.sumin_type = ELEMENT_TYPE_INT8;
  auto conv = Conv(ConvKind::NORMAL, shape);
  // The flag sits on the output tensor, not on the convolution, and has to be set before the
  // candidates are asked for.
  conv->outputs[0]->attributes->reduced_alignment_set = true;
  const TensorLayoutMap got = Candidates(velna, *conv);
  EXPECT_EQ(got.at(conv->GetSuminInput()), kGroupA);
  EXPECT_EQ(got.at(conv->outputs[0].get()), Layouts{LAYOUT_NHCW_16W16C});
}

// EXPECT_EXIT runs its statement in a child process, so an exit or abort there does not end the
// test run, and the pattern is matched against the child's error output. A refused model exits
// with code 1 and a message for the user, while the float32 move aborts as an internal error.
TEST(FirstGenerationCandidatesDeathTest, UnsupportedOutputs) {
  const Q7Q7AConfig velna2(true);
  ConvShape depthwise;
  depthwise.group = 16;
  depthwise.output_type = ELEMENT_TYPE_INT32;
  auto conv = Conv(ConvKind::DEPTHWISE, depthwise);
  EXPECT_EXIT(Candidates(velna2, *conv), ExitedWithCode(1),
              "^unsupported model: dws conv only supports int8 output\n$");
  auto move =
      MakeMoveTensorInst("move", MakeFeature("a", {1, 4, 4, 8}), MakeFeature("b", {1, 4, 4, 8}, ELEMENT_TYPE_FLOAT32));
  EXPECT_EXIT(Candidates(velna2, *move), KilledBySignal(SIGABRT), "internal error");
  // A pooling that reads or writes other values than int8, named by the layer it comes from.
  for (const auto& [in, out] :
       {std::pair{ELEMENT_TYPE_INT16, ELEMENT_TYPE_INT16}, std::pair{ELEMENT_TYPE_INT16, ELEMENT_TYPE_INT8},
        std::pair{ELEMENT_TYPE_INT8, ELEMENT_TYPE_INT16}}) {
    // The pooling carries its own name, pool_part, but the message has to say pool, the name of
    // the original instruction set below. One int16 side is enough for the refusal: the three type
    // pairs cover both sides, the input alone and the output alone, and share one message.
    auto pool = std::make_shared<PoolingInst>("pool_part", MakeFeature("x", {1, 8, 8, 4}, in),
                                              MakeFeature("y", {1, 4, 4, 4}, out), HwPair<uint32_t>{2, 2},
                                              HwPair<int32_t>{0, 0}, HwPair<uint32_t>{2, 2}, 0);
    auto layer = MakeMoveTensorInst("pool", MakeFeature("a", {1, 8, 8, 4}), MakeFeature("b", {1, 8, 8, 4}));
    pool->SetOriginalInst(layer.get());
    EXPECT_EXIT(Candidates(velna2, *pool), ExitedWithCode(1),
                "^unsupported model: layer \"pool\": a pooling of int16 values is not supported on the first "
                "generation, whose poolings read and write int8 values only\n$");
  }
}

// A refusal of an instruction a pass made from the user's layer names that layer.
TEST(FirstGenerationCandidatesDeathTest, RefusalsNameTheLayerAnInstructionWasMadeFrom) {
  // Both instructions have names that differ from the layer they are attached to. The first check
  // in the loop wants the layer's name, and the second, after the source is cleared, wants the
  // instruction's own.
  const Q7Q7AConfig velna(false);
  auto layer = std::make_shared<KindInst>(TILE, Tensors{MakeFeature("in", {1, 4, 4, 8})},
                                          Tensors{MakeFeature("out", {1, 4, 8, 8})});
  // KindInst takes no name in its constructor, so the name is set afterwards. Without this the
  // message would carry the default, which is the "inst" expected in the TILE case of the next
  // test.
  layer->name = "user_layer";
  auto join = Concat(
      "CS_user_layer", 3,
      Tensors{MakeFeature("x", {1, 4, 4, 8}, ELEMENT_TYPE_INT16), MakeFeature("y", {1, 4, 4, 8}, ELEMENT_TYPE_INT16)});
  // The input keeps the default element type and only the output is int16, so this refusal comes
  // from the output side.
  auto split = std::make_shared<PoolingInst>("user_layer_split_0", MakeFeature("p", {1, 8, 8, 16}),
                                             MakeFeature("q", {1, 4, 4, 16}, ELEMENT_TYPE_INT16),
                                             HwPair<uint32_t>{2, 2}, HwPair<int32_t>{0, 0}, HwPair<uint32_t>{2, 2}, 1);
  struct Case {
    const char* name;
    std::shared_ptr<Inst> inst;
    const char* refusal;
  };
  const Case kCases[] = {
      {"join of 16-bit parts", join,
       "^unsupported model: layer \"user_layer\": a concatenation or split of 16-bit elements is not supported on "
       "the first generation\n$"},
      {"pooling of int16 output", split,
       "^unsupported model: layer \"user_layer\": a pooling of int16 values is not supported on the first "
       "generation, whose poolings read and write int8 values only\n$"},
  };
  for (const Case& c : kCases) {
    // The layer outlives the loop, so the pointer given here stays valid for every case.
    c.inst->SetOriginalInst(layer.get());
    EXPECT_EXIT(Candidates(velna, *c.inst), ExitedWithCode(1), c.refusal) << c.name;
    // Without a source, the instruction is the user's layer.
    c.inst->ClearOriginalInst();
    // The pattern is just the instruction's own name, without anchors. It still tells the two
    // outcomes apart: "CS_user_layer" and "user_layer_split_0" contain "user_layer", but a message
    // that named only the layer would contain neither of them.
    EXPECT_EXIT(Candidates(velna, *c.inst), ExitedWithCode(1), c.inst->name) << c.name;
  }
}

// What the first generation lays out no form for is refused by a rule, the layer named: the
// scale-quantised division by its own, any other kind or operation by the rule of what no rule names.
TEST(FirstGenerationCandidatesDeathTest, WhatHasNoLayoutIsRefusedByARule) {
  const Q7Q7AConfig velna2(true);
  // The operand count is asked from ElementwiseInst for each mode, so the same lambda serves modes
  // with different numbers of inputs. The operands are named in0, in1 and so on, and all have the
  // shape of the output.
  const auto elementwise = [](const char* name, int32_t mode) -> std::shared_ptr<Inst> {
    Tensors operands;
    for (uint32_t i = 0; i < ElementwiseInst::GetExpectedInputNumber(mode, false); ++i) {
      operands.push_back(MakeFeature("in" + std::to_string(i), {1, 4, 4, 8}));
    }
    return MakeElementwiseInst(name, mode, operands, MakeFeature("o", {1, 4, 4, 8}));
  };
  // The case holds a function that makes the instruction, not the instruction itself, so each one
  // is built only when its own check runs.
  struct Case {
    const char* name;
    std::function<std::shared_ptr<Inst>()> make;
    const char* refusal;
  };
  const Case kCases[] = {
      {"scale-quantised division", [&] { return elementwise("div", ElementwiseInst::S_DIV); },
       "^unsupported model: layer \"div\": an elementwise scale-quantised division is not supported on the first "
       "generation\n$"},
      {"scale-quantised addition left to the layout", [&] { return elementwise("add", ElementwiseInst::S_ADD); },
       "^unsupported model: layer \"add\": an elementwise scale-quantised addition is not supported on the first "
       "generation, which lays out no form of it\n$"},
      {"a kind with no layout",
       [] {
         return std::make_shared<KindInst>(TILE, Tensors{MakeFeature("in", {1, 4, 4, 8})},
                                           Tensors{MakeFeature("out", {1, 4, 8, 8})});
       },
       "^unsupported model: layer \"inst\": TILE is not supported on the first generation, which lays out no form "
       "of it\n$"},
  };
  // The call to make() is part of the statement under test and therefore runs in the child
  // process. The temporary shared pointer lives until the end of that full expression, which keeps
  // the instruction alive while Candidates reads it.
  for (const Case& c : kCases) EXPECT_EXIT(Candidates(velna2, *c.make()), ExitedWithCode(1), c.refusal) << c.name;
}

// The matrix multiply's operands, scratch and product are blocks of 8 columns by 4 channels; its
// bias holds 32-bit words, which such a block cannot, and takes the bias layout alone.
TEST(FirstGenerationCandidatesTest, MatrixMultiply) {
  for (const auto& row : kFirstGeneration) {
    const auto march = MakeMarchConfig(row.code);
    auto bias = MakeTensor("bias", kTensorBias, {5, 1, 1, 1}, ELEMENT_TYPE_INT32);
    // The operands are 7 rows and 5 rows of 9 channels, and the product has 7 columns by 5
    // channels, one value for each pair of rows. The bias has 5 words, one for each channel of the
    // product.
    const Tensors inputs{MakeFeature("a", {1, 1, 7, 9}), MakeFeature("b", {1, 1, 5, 9}),
                         MakeTensor("scratch", kTensorSramBuffer, {1, 1, 8, 9}), bias};
    const KindInst mm(MATRIX_MULTIPLY, inputs, {MakeFeature("y", {1, 1, 7, 5})});
    const TensorLayoutMap got = Candidates(*march, mm);
    // The first three inputs are the two operands and the scratch. The bias at index 3 is left out
    // on purpose and checked on its own below, against a different layout.
    for (size_t i = 0; i < 3; ++i) {
      EXPECT_EQ(got.at(inputs[i].get()), Layouts{LAYOUT_NHCW_8W4C}) << row.name << ": " << inputs[i]->name;
    }
    EXPECT_EQ(got.at(bias.get()), Layouts{LAYOUT_NHWC_4N}) << row.name;
    EXPECT_EQ(got.at(mm.outputs[0].get()), Layouts{LAYOUT_NHCW_8W4C}) << row.name;
  }
}

// The one view the first generation lays out reads 32W2C blocks as 16W2C; a view that exchanges
// two axes has no form on it and names the layer it stands for.
TEST(FirstGenerationCandidatesTest, ReinterpretingViewReads32W2CAs16W2C) {
  for (const MarchRow& m : kFirstGeneration) {
    const std::unique_ptr<MarchConfig> march = MakeMarchConfig(m.code);
    // Both shapes hold the same 64 elements per row, 32 * 2 on the input and 16 * 4 on the output,
    // so the view can give the same data a new shape. The last argument, 0, selects the
    // reinterpreting kind; the next test covers kinds 1 to 6.
    auto view =
        std::make_shared<ChangeViewInst>("v", MakeFeature("a", {1, 4, 32, 2}), MakeFeature("b", {1, 4, 16, 4}), 0);
    const TensorLayoutMap got = Candidates(*march, *view);
    EXPECT_EQ(got.at(view->inputs[0].get()), Layouts{LAYOUT_NHWC_32W2C}) << m.name;
    EXPECT_EQ(got.at(view->outputs[0].get()), Layouts{LAYOUT_NHWC_16W2C}) << m.name;
  }
}

TEST(FirstGenerationCandidatesDeathTest, ViewsThatExchangeTwoAxes) {
  // Each kind is paired with the words its message uses for the two axes, so a swapped entry in
  // the rule's own naming fails on the exact kind.
  const std::pair<int32_t, const char*> kKinds[] = {{1, "H and C"}, {2, "H and W"}, {3, "W and C"},
                                                    {4, "N and H"}, {5, "N and W"}, {6, "N and C"}};
  // The layer has no tensors because only its name matters here: the message has to say transpose
  // and not v.
  auto layer = std::make_shared<KindInst>(TRANSPOSE, Tensors{}, Tensors{});
  layer->name = "transpose";
  for (const MarchRow& m : kFirstGeneration) {
    const std::unique_ptr<MarchConfig> march = MakeMarchConfig(m.code);
    for (const auto& [kind, axes] : kKinds) {
      // All six kinds use the same pair of shapes, so the kind is the only thing that can make the
      // messages differ.
      auto view =
          std::make_shared<ChangeViewInst>("v", MakeFeature("a", {1, 4, 4, 8}), MakeFeature("b", {1, 4, 4, 8}), kind);
      view->SetOriginalInst(layer.get());
      EXPECT_EXIT(Candidates(*march, *view), ExitedWithCode(1),
                  std::string("^unsupported model: layer \"transpose\": a transpose that exchanges ") + axes +
                      " is not supported on the first generation\n$")
          << m.name << " kind " << kind;
    }
  }
}

// Candidates are given per tensor, so both sides of the 32-bit reorder list the same two layouts,
// including pairs that would change nothing. Such pairs are removed later, when
// GetValidLayoutCombinations builds the combinations.
TEST(FirstGenerationCandidatesTest, ReorderAndConcat) {
  const Q7Q7AConfig velna(false);
  auto reorder32 = MakeReorderInst("r", MakeFeature("a", {1, 4, 4, 8}, ELEMENT_TYPE_INT32),
                                   MakeFeature("b", {1, 4, 4, 8}, ELEMENT_TYPE_INT32));
  const TensorLayoutMap r = Candidates(velna, *reorder32);
  EXPECT_EQ(r.at(reorder32->inputs[0].get()), (Layouts{LAYOUT_NCHW_8C, LAYOUT_NCHW_8W}));
  EXPECT_EQ(r.at(reorder32->outputs[0].get()), (Layouts{LAYOUT_NCHW_8C, LAYOUT_NCHW_8W}));

  auto concat = Concat("c", 3, Tensors{MakeFeature("x", {1, 4, 4, 8}), MakeFeature("y", {1, 4, 4, 8})});
  // The loop checks the inputs and the output alike. The map returned by Candidates is bound to
  // the loop's range and lives until the loop ends.
  for (const auto& [tensor, layouts] : Candidates(velna, *concat)) {
    EXPECT_EQ(layouts, (Layouts{LAYOUT_NHWC_NATIVE, LAYOUT_NHCW_8W4C})) << tensor->name;
  }
}

TEST(FirstGenerationCandidatesTest, CpuMultiplyAddTakesAnInt32AccumulatorAsWords) {
  // The accumulator a convolution wrote as 32-bit words, scaled and rounded on the CPU: only the
  // one layout of such words; the other operands and the output keep the CPU's whole group.
  const Q7Q7AConfig velna2(true);
  auto accumulator = MakeFeature("acc", {1, 4, 4, 8}, ELEMENT_TYPE_INT32);
  // The accumulator has to be input 0; the five operands appended after it bring the total to six.
  // Only the accumulator is int32, which is what limits it to the single layout expected below.
  Tensors inputs{accumulator};
  for (const char* name : {"scale", "half", "first", "half_shift", "last"})
    inputs.push_back(MakeFeature(name, {1, 1, 1, 8}));
  auto mul_add = MakeElementwiseInst("m", ElementwiseInst::MUL_ADD_WITH_SHIFTS, inputs, MakeFeature("o", {1, 4, 4, 8}));
  const TensorLayoutMap c = Candidates(velna2, *mul_add);
  EXPECT_EQ(c.at(accumulator.get()), (Layouts{LAYOUT_NCHW_8C}));
  // Membership of one layout is tested here, not the whole set, so the CPU's group can grow
  // without touching this test. Input 1, the scale, stands for the other operands.
  EXPECT_EQ(c.at(mul_add->inputs[1].get()).count(LAYOUT_NHCW_8W4C), 1U);
  EXPECT_EQ(c.at(mul_add->outputs[0].get()).count(LAYOUT_NHCW_8W4C), 1U);
}

TEST(FirstGenerationCandidatesTest, DetectionBlockAfterTheFirstReadsTheEarlierResult) {
  // A block that is not the first (the chain of a model's second map, or a later tile of one map)
  // reads the earlier blocks' result between its feature and the encoded table, with a fixed
  // image size as with one that the table takes at run time.
  for (const auto& row : kFirstGeneration) {
    const auto march = MakeMarchConfig(row.code);
    for (const bool fixed : {true, false}) {
      auto feature = MakeFeature("f", {1, 3, 4, 8});
      // The earlier result has the same shape and element type as the output, as it would when one
      // block feeds the next.
      auto earlier = MakeFeature("earlier", {1, 1, 4096, 8}, ELEMENT_TYPE_INT16);
      auto table = MakeTensor("table", kTensorLiteralFeature, {1, 1, 1, 520}, ELEMENT_TYPE_UINT16);
      auto out = MakeFeature("out", {1, 1, 4096, 8}, ELEMENT_TYPE_INT16);
      DetectionPostProcessAttr attributes;
      attributes.image_size_fixed = fixed;
      auto dpp =
          std::make_shared<DetectionPostProcessInst>("dpp", Tensors{feature, earlier, table}, Tensors{out}, attributes);
      // The flags decide how the inputs are read by position: because this block is not the first,
      // input 1 is the earlier result and the table moves to input 2. They are set after
      // construction and must be in place before the candidates are asked for.
      dpp->flag_a = 0;  // not the first block
      dpp->flag_d = 1;  // the table is encoded
      const TensorLayoutMap got = Candidates(*march, *dpp);
      const std::string what = std::string(row.name) + (fixed ? ", fixed image size" : ", image size at run time");
      EXPECT_EQ(got.at(feature.get()), Layouts{LAYOUT_NHCW_8W4C}) << what;
      EXPECT_EQ(got.at(earlier.get()), Layouts{LAYOUT_NHCW_8W4C}) << what;
      EXPECT_EQ(got.at(table.get()), Layouts{LAYOUT_NHWC_32C}) << what;
      // The result is written in 4W8C blocks, while the earlier result above is read in 8W4C
      // blocks. The two layouts differ although the tensors look alike, so a chain cannot assume
      // that one block's output layout is the next one's input layout.
      EXPECT_EQ(got.at(out.get()), Layouts{LAYOUT_NHWC_4W8C}) << what;
    }
  }
}

// The layout expected for a literal input depends on the march and on the element size, whereas
// the output stays in the native form throughout.
TEST(SecondGenerationCandidatesTest, DetectionPostProcessInputsByElementSize) {
  struct Case {
    const char* name;
    uint32_t code;
    uint32_t element_type;
    uint32_t want;
  };
  // The channels per block shrink as elements grow, so the block keeps its size in bytes: 256 * 1,
  // 128 * 2 and 64 * 4 are all 256 bytes on doraq, and 128 * 1, 64 * 2 and 32 * 4 are all 128
  // bytes on doraq-e.
  const Case kCases[] = {
      {"doraq, 1 byte", kMarchV31, ELEMENT_TYPE_INT8, LAYOUT_NHCW_256C},
      {"doraq-e, 1 byte", kMarchV3E, ELEMENT_TYPE_INT8, LAYOUT_NHCW_128C},
      {"doraq-k317-03, 1 byte", kMarchV3S, ELEMENT_TYPE_INT8, LAYOUT_NHCW_256C},
      {"doraq, 2 bytes", kMarchV31, ELEMENT_TYPE_INT16, LAYOUT_NHWC_128C},
      {"doraq-e, 2 bytes", kMarchV3E, ELEMENT_TYPE_INT16, LAYOUT_NHCW_64C},
      {"doraq, 4 bytes", kMarchV31, ELEMENT_TYPE_INT32, LAYOUT_NHWC_64C},
      {"doraq-e, 4 bytes", kMarchV3E, ELEMENT_TYPE_INT32, LAYOUT_NHCW_32C},
  };
  for (const auto& c : kCases) {
    const auto march = MakeMarchConfig(c.code);
    // Literal features (kind 5) keep the layout the rule names; a kind-0 feature is turned into
    // the NHWC form of its channel-only block.
    auto input = MakeTensor("in", kTensorLiteralFeature, {1, 4, 4, 8}, c.element_type);
    auto feature = MakeFeature("f", {1, 4, 4, 8}, c.element_type);
    auto table_a = MakeTensor("ta", kTensorLiteralFeature, {1, 1, 1, 8}, c.element_type);
    auto table_b = MakeTensor("tb", kTensorLiteralFeature, {1, 1, 1, 8}, c.element_type);
    auto out = MakeFeature("out", {1, 1, 100, 8});
    // The literal input and the ordinary feature have the same shape and element type and sit in
    // one instruction. Any difference between their expected layouts therefore comes from the
    // tensor kind alone.
    auto dpp = std::make_shared<DetectionPostProcessInst>("dpp", Tensors{input, feature, table_a, table_b},
                                                          Tensors{out}, DetectionPostProcessAttr{});
    const TensorLayoutMap got = Candidates(*march, *dpp);
    EXPECT_EQ(got.at(input.get()), Layouts{c.want}) << c.name;
    EXPECT_EQ(got.at(feature.get()), Layouts{FindNhwcVariant(c.want)}) << c.name;
    EXPECT_EQ(got.at(out.get()), Layouts{LAYOUT_NHWC_NATIVE}) << c.name;
  }
}

// The rules name series of layouts, and a series becomes a concrete layout only once the march and
// the element width are known. Three instructions are used: an 8-bit reorder, a 32-bit shift word
// and an operation done on the CPU.
TEST(SecondGenerationCandidatesTest, SeriesBecomeLayoutsAtTheTensorsWidth) {
  for (const auto& row : kSecondGeneration) {
    const auto march = MakeMarchConfig(row.code);
    // doraq-k317-03 carries the doraq march code and answers as doraq.
    const bool doraq_e = row.code == kMarchV3E;

    auto reorder = MakeReorderInst("r", MakeFeature("a", {1, 4, 4, 8}), MakeFeature("b", {1, 4, 4, 8}));
    // The 8-bit layouts of series 0, 1, 2, 3, 4 and 6.
    const Layouts all_8bit = doraq_e ? Layouts{249, 192, 252, 213, 205, 226} : Layouts{191, 195, 196, 212, 204, 225};
    EXPECT_EQ(Candidates(*march, *reorder).at(reorder->inputs[0].get()), all_8bit) << row.name;

    // The shift is a 32-bit tensor, so its layouts come from the same kind of series at another
    // width than the 8-bit feature beside it. The encoded flag is set before the instruction is
    // built from it.
    auto shift = MakeFeature("shift", {1, 1, 1, 8}, ELEMENT_TYPE_INT32);
    shift->attributes->stage_flags[kEncoded] = true;
    auto eltwise =
        // Mode 41 takes one feature and, encoded, its shift word.
        MakeElementwiseInst("e", 41, Tensors{MakeFeature("x", {1, 4, 4, 8}), shift}, MakeFeature("o", {1, 4, 4, 8}));
    // Each layout listed holds one block of the march in 4-byte elements. On doraq 2 * 16 * 2 and
    // 8 * 8 are both 64 elements, or 256 bytes; on doraq-e 2 * 8 * 2 and 4 * 8 are both 32
    // elements, or 128 bytes.
    const Layouts shift_layouts =
        doraq_e ? Layouts{LAYOUT_NHCW_2H8W2C, LAYOUT_NHCW_4W8C} : Layouts{LAYOUT_NHCW_2H16W2C, LAYOUT_NHCW_8W8C};
    EXPECT_EQ(Candidates(*march, *eltwise).at(shift.get()), shift_layouts) << row.name;

    // Work on the CPU: every feature series and NHWC_NATIVE.
    auto softmax = std::make_shared<KindInst>(SOFTMAX_OUTPUT, Tensors{MakeFeature("s", {1, 4, 4, 8})},
                                              Tensors{MakeFeature("so", {1, 4, 4, 8})});
    // The set is a copy of the one expected for the reorder plus the native layout, so the two
    // expectations cannot drift apart: six series layouts and one more.
    Layouts native_and_all = all_8bit;
    native_and_all.insert(LAYOUT_NHWC_NATIVE);
    EXPECT_EQ(Candidates(*march, *softmax).at(softmax->inputs[0].get()), native_and_all) << row.name;
  }
}

// The DSU writes a global average in the all-channel blocks only. With the pooling series offered
// as well, the output could be placed in 2H x 16W x 8C blocks, where channels 8 and up of the one
// output pixel would be read back from the next pixel's place.
TEST(SecondGenerationCandidatesTest, GlobalAverageOutputOnlyInAllChannelBlocks) {
  struct Case {
    const char* name;
    uint32_t code;
    uint32_t input, output;
  };
  const Case kCases[] = {
      {"doraq", kMarchV31, 191, LAYOUT_NHWC_256C},
      {"doraq-e", kMarchV3E, 249, LAYOUT_NHWC_128C},
      {"doraq-k317-03", kMarchV3S, 191, LAYOUT_NHWC_256C},
  };
  for (const Case& c : kCases) {
    const auto march = MakeMarchConfig(c.code);
    // Ten channels are the point of this shape: they do not fit a block of 8 channels, so channels
    // 8 and 9 of the single output pixel are the ones that would be misplaced. With 8 or fewer the
    // wrong layout would do no harm.
    auto x = MakeFeature("x", {1, 16, 16, 10});
    auto y = MakeFeature("y", {1, 1, 1, 10});
    // The window covers the whole 16 x 16 input without padding, so there is one position: (16 -
    // 16) / 1 + 1 = 1 in each direction.
    auto gap = std::make_shared<PoolingInst>("gap", x, y, HwPair<uint32_t>{16, 16}, HwPair<int32_t>{0, 0},
                                             HwPair<uint32_t>{1, 1}, 2);
    const TensorLayoutMap got = Candidates(*march, *gap);
    EXPECT_EQ(got.at(x.get()), Layouts{c.input}) << c.name;
    EXPECT_EQ(got.at(y.get()), Layouts{c.output}) << c.name;
  }
}

// The int16 max pooling copies single rows of each channel out of its input and into its output
// and buffers: every one of its tensors in the one-row blocks alone, never the pooling's own.
TEST(SecondGenerationCandidatesTest, Int16MaxPoolingOnlyInOneRowBlocks) {
  for (const auto& row : kSecondGeneration) {
    const auto march = MakeMarchConfig(row.code);
    // The series is looked up at 16 bits, the width of the tensors below. The cast is to a
    // reference, so a configuration of another class throws std::bad_cast here and does not yield
    // a null pointer.
    const uint32_t all_w = dynamic_cast<const V31Config&>(*march).GetLayoutBySeries(V31Config::L_ALL_W, 16);
    auto x = MakeFeature("x", {1, 8, 9, 5}, ELEMENT_TYPE_INT16);
    auto y = MakeFeature("y", {1, 7, 8, 5}, ELEMENT_TYPE_INT16);
    // A 2 x 2 window with stride 1 and no padding turns 8 x 9 into 7 x 8, which matches the output
    // shape above.
    auto pool = std::make_shared<PoolingInst>("pool", x, y, HwPair<uint32_t>{2, 2}, HwPair<int32_t>{0, 0},
                                              HwPair<uint32_t>{1, 1}, 0);
    // The two scratch buffers are added to the inputs after construction. The loop below walks the
    // instruction's own tensor list, so they are checked only because they are pushed here.
    for (const char* name : {"BUFFER_1", "BUFFER_2"}) {
      auto buffer = MakeFeature(name, {1, 8, 9, 2}, ELEMENT_TYPE_INT16);
      buffer->SetTensorType(kTensorSramBuffer);
      pool->inputs.push_back(buffer);
    }
    const TensorLayoutMap got = Candidates(*march, *pool);
    // The walk goes over three inputs and one output, four tensors in all, and holds each of them
    // to the same single layout.
    for (uint32_t i = 0; i < pool->GetInputOutputNumber(); ++i) {
      const Tensor* t = pool->GetInputOutput(i);
      EXPECT_EQ(got.at(t), Layouts{all_w}) << row.name << " " << t->name;
    }
  }
}

TEST(SecondGenerationCandidatesTest, ConcatAlongChannels) {
  const V31Config doraq(kMarchV31);
  // Parts of 8 channels end exactly where a block of 8 channels ends, so the output can use the
  // 2H16W8C layout. In the next line the second part would start at channel 4, inside such a
  // block, and the output is expected in 256W blocks instead.
  auto aligned = Concat("c", 3, Tensors{MakeFeature("x", {1, 4, 4, 8}), MakeFeature("y", {1, 4, 4, 8})});
  auto unaligned = Concat("c", 3, Tensors{MakeFeature("x", {1, 4, 4, 4}), MakeFeature("y", {1, 4, 4, 4})});
  EXPECT_EQ(Candidates(doraq, *aligned).at(aligned->outputs[0].get()), Layouts{LAYOUT_NHCW_2H16W8C});
  EXPECT_EQ(Candidates(doraq, *unaligned).at(unaligned->outputs[0].get()), Layouts{LAYOUT_NHCW_256W});
}

TEST(SecondGenerationCandidatesTest, ReshapeOnlyInItsTwoModes) {
  const V31Config doraq(kMarchV31);
  // One expected set serves both modes and both sides, because the all-channel series is looked up
  // once at the 8-bit width of the tensors.
  const Layouts all_c{doraq.GetLayoutBySeries(V31Config::L_ALL_C, 8)};
  for (int32_t mode : {11, 12}) {
    auto reshape = MakeReshapeInst("r", MakeFeature("a", {1, 4, 4, 8}), MakeFeature("b", {1, 4, 8, 4}));
    reshape->reshape_mode_ = mode;
    const TensorLayoutMap got = Candidates(doraq, *reshape);
    EXPECT_EQ(got.at(reshape->inputs[0].get()), all_c) << mode;
    EXPECT_EQ(got.at(reshape->outputs[0].get()), all_c) << mode;
  }
  auto other = MakeReshapeInst("r", MakeFeature("a", {1, 4, 4, 8}), MakeFeature("b", {1, 4, 8, 4}));
  other->reshape_mode_ = 3;
  // A mode other than 11 or 12 aborts and is not reported as an unsupported model. The source
  // position in the message is matched by a loose pattern, so moving code around does not break
  // the test.
  EXPECT_EXIT(Candidates(doraq, *other), KilledBySignal(SIGABRT),
              "not implemented: file=[0-9a-f]+:[0-9]+: reshape, maybe should be transform to other IRs\n");
}

// Legality has a direction: 16W16C to 16W32C and 8C to 8W are legal, but their reverses are listed
// as illegal. A reorder from a layout to itself is illegal too, as is going from 8W4C to 16W16C in
// one step.
TEST(LegalReorderTest, FirstGenerationPairs) {
  const std::vector<std::pair<uint32_t, uint32_t>> legal{
      {LAYOUT_NHCW_8W4C, LAYOUT_NHCW_8W4C_S2D},     {LAYOUT_NHCW_8W4C_S2D, LAYOUT_NHCW_8W4C},
      {LAYOUT_NHCW_16W16C, LAYOUT_NHCW_16W16C_S2D}, {LAYOUT_NHCW_16W16C_S2D, LAYOUT_NHCW_16W16C},
      {LAYOUT_NHCW_16W16C, LAYOUT_NHCW_16W32C},     {LAYOUT_NHCW_8W4C, LAYOUT_NHWC_32C},
      {LAYOUT_NHWC_32C, LAYOUT_NHCW_8W4C},          {LAYOUT_NCHW_8C, LAYOUT_NCHW_8W}};
  const std::vector<std::pair<uint32_t, uint32_t>> illegal{{LAYOUT_NHCW_8W4C, LAYOUT_NHCW_8W4C},
                                                           {LAYOUT_NHCW_16W32C, LAYOUT_NHCW_16W16C},
                                                           {LAYOUT_NCHW_8W, LAYOUT_NCHW_8C},
                                                           {LAYOUT_NHCW_8W4C, LAYOUT_NHCW_16W16C}};
  for (const auto& row : kFirstGeneration) {
    const auto march = MakeMarchConfig(row.code);
    // The layouts are given to the tensors themselves, because IsLegalReorder takes only the
    // instruction and has to find both ends there.
    for (const auto& [from, to] : legal) {
      EXPECT_TRUE(march->IsLegalReorder(*MakeReorderInst("r", MakeFeature("a", {1, 4, 8, 8}, ELEMENT_TYPE_INT8, from),
                                                         MakeFeature("b", {1, 4, 8, 8}, ELEMENT_TYPE_INT8, to))))
          << row.name << " " << from << " -> " << to;
    }
    for (const auto& [from, to] : illegal) {
      EXPECT_FALSE(march->IsLegalReorder(*MakeReorderInst("r", MakeFeature("a", {1, 4, 8, 8}, ELEMENT_TYPE_INT8, from),
                                                          MakeFeature("b", {1, 4, 8, 8}, ELEMENT_TYPE_INT8, to))))
          << row.name << " " << from << " -> " << to;
    }
  }
}

TEST(LegalReorderTest, SecondGenerationSeriesRule) {
  for (const auto& row : kSecondGeneration) {
    const auto march = MakeMarchConfig(row.code);
    // The concrete class is needed for GetLayoutBySeries, which turns each series into the layout
    // of the march under test. This way the same three checks hold for all rows without listing
    // layouts per march.
    const auto& v31 = dynamic_cast<const V31Config&>(*march);
    const uint32_t two_row = v31.GetLayoutBySeries(V31Config::L_2H_16W_8C, 8);
    const uint32_t all_w = v31.GetLayoutBySeries(V31Config::L_ALL_W, 8);
    const uint32_t all_c = v31.GetLayoutBySeries(V31Config::L_ALL_C, 8);
    const auto reorder = [](uint32_t from, uint32_t to) {
      return MakeReorderInst("r", MakeFeature("a", {1, 4, 8, 8}, ELEMENT_TYPE_INT8, from),
                             MakeFeature("b", {1, 4, 8, 8}, ELEMENT_TYPE_INT8, to));
    };
    // Both legal reorders have the two-row series at one end. Going from all-W straight to all-C
    // has it at neither end and is refused as a single step.
    EXPECT_TRUE(march->IsLegalReorder(*reorder(two_row, all_w))) << row.name;
    EXPECT_TRUE(march->IsLegalReorder(*reorder(all_c, two_row))) << row.name;
    EXPECT_FALSE(march->IsLegalReorder(*reorder(all_w, all_c))) << row.name;
  }
}

// All tensors of a concatenation must end up in one layout. The first half offers a layout that
// everybody shares; the second gives the two inputs nothing in common and checks the fallback.
TEST(ConditionalLayoutsTest, FirstGenerationConcatSharesOneLayout) {
  const Q7Q7AConfig velna(false);
  auto a = MakeFeature("a", {1, 4, 4, 8});
  auto b = MakeFeature("b", {1, 4, 4, 8});
  auto concat = Concat("c", 3, Tensors{a, b});
  const Tensor* out = concat->outputs[0].get();
  // Only 8W4C appears in all three sets, so it wins even though the first input also offers the
  // native layout.
  TensorLayoutMap chosen{
      {a.get(), {LAYOUT_NHWC_NATIVE, LAYOUT_NHCW_8W4C}}, {b.get(), {LAYOUT_NHCW_8W4C}}, {out, {LAYOUT_NHCW_8W4C}}};
  for (const auto& [tensor, layouts] : velna.GetConditionalLayouts(*concat, chosen)) {
    EXPECT_EQ(layouts, Layouts{LAYOUT_NHCW_8W4C}) << "common layout, " << tensor->name;
  }
  // The inputs now have one layout each, and they differ. The native layout, the lower value, is
  // chosen for all three tensors, including b, which did not offer it.
  chosen = {
      {a.get(), {LAYOUT_NHWC_NATIVE}}, {b.get(), {LAYOUT_NHCW_8W4C}}, {out, {LAYOUT_NHWC_NATIVE, LAYOUT_NHCW_8W4C}}};
  const TensorLayoutMap fallback = velna.GetConditionalLayouts(*concat, chosen);
  // Two inputs and one output make three entries. The size is asserted first so that the loop
  // below cannot pass on a map with missing entries.
  ASSERT_EQ(fallback.size(), 3u);
  for (const auto& [tensor, layouts] : fallback) {
    EXPECT_EQ(layouts, Layouts{LAYOUT_NHWC_NATIVE}) << "one input each: the lower value, " << tensor->name;
  }
}

TEST(ValidLayoutCombinationsTest, ConcatKeepsOnlyAllEqualCombinations) {
  for (const auto& row : kFirstGeneration) {
    const auto march = MakeMarchConfig(row.code);
    auto concat =
        Concat("c", 3,
               Tensors{MakeFeature("a", {1, 4, 4, 8}), MakeFeature("b", {1, 4, 4, 8}), MakeFeature("d", {1, 4, 4, 8})});
    const auto combinations = march->GetValidLayoutCombinations(*concat, {});
    // Each vector has four entries, for three inputs and one output. With two candidates for each
    // tensor there are 2^4 = 16 possible combinations, and only the two where all entries agree
    // remain. The set names LCCompare because two sets can be compared only if their types,
    // comparator included, are the same.
    const std::set<std::vector<uint32_t>, LCCompare> want{std::vector<uint32_t>(4, LAYOUT_NHWC_NATIVE),
                                                          std::vector<uint32_t>(4, LAYOUT_NHCW_8W4C)};
    EXPECT_EQ(combinations, want) << row.name;
  }
}

TEST(ValidLayoutCombinationsTest, ReorderDropsSameBlockPairs) {
  const Q7Q7AConfig velna(false);
  auto reorder = MakeReorderInst("r", MakeFeature("a", {1, 4, 4, 8}, ELEMENT_TYPE_INT32),
                                 MakeFeature("b", {1, 4, 4, 8}, ELEMENT_TYPE_INT32));
  const auto combinations = velna.GetValidLayoutCombinations(*reorder, {});
  // Two candidates on each side give four pairs, and the two that keep the layout unchanged are
  // dropped. Both directions remain, although FirstGenerationPairs has 8W to 8C as illegal: a
  // valid combination is not yet a reorder that one step can perform.
  const std::set<std::vector<uint32_t>, LCCompare> want{{LAYOUT_NCHW_8C, LAYOUT_NCHW_8W},
                                                        {LAYOUT_NCHW_8W, LAYOUT_NCHW_8C}};
  EXPECT_EQ(combinations, want);
}

TEST(CountSramSlicesTest, WholeBlocksOfSlices) {
  struct Case {
    const char* name;
    bool second_revision;
    uint32_t layout;
    T4<uint32_t> dims;
    uint32_t want;
  };
  // In 8N4C, 16 * 4 * 4 * 128 = 32768 bytes fill eight slices exactly. One more channel needs a
  // second group of eight, so the count goes from 8 to 16 and not to 9. On velna2 the same eight
  // slices hold 16 * 4 * 4 * 256 = 65536 bytes. The 16W16C case takes a whole group of 64 slices
  // for just 256 elements.
  const Case kCases[] = {
      {"one word block, one slice", false, LAYOUT_NHWC_4N, {16, 1, 1, 1}, 1},
      {"64-word blocks", false, LAYOUT_NHCW_16W16C, {1, 1, 16, 16}, 64},
      {"8-word blocks, exactly 32768 bytes", false, LAYOUT_NCHW_8N4C, {16, 4, 4, 128}, 8},
      {"one byte more", false, LAYOUT_NCHW_8N4C, {16, 4, 4, 129}, 16},
      {"velna2 has twice the rows", true, LAYOUT_NCHW_8N4C, {16, 4, 4, 256}, 8},
  };
  for (const auto& c : kCases) {
    // A configuration is built for each case because the revision, which sets the rows in a slice,
    // is a constructor argument. The count itself takes only the layout and the dimensions,
    // without an element type.
    EXPECT_EQ(Q7Q7AConfig(c.second_revision).CountSramSlices(c.layout, c.dims), c.want) << c.name;
  }
}

}  // namespace
}  // namespace qxdk
