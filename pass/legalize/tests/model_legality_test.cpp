// Tests of the model legality check: interface size, resizer and pyramid inputs, the small
// per-kind checks done in place, and the switches each stage hands to the per-kind checks.
#include "pass/legalize/model_legality.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "common/lut_attr.h"
#include "inst/conv_insts.h"
#include "inst/detection_insts.h"
#include "inst/elementwise_insts.h"
#include "inst/lut_insts.h"
#include "inst/matrix_insts.h"
#include "inst/output_tensor_description.h"
#include "inst/pool_insts.h"
#include "inst/roi_insts.h"
#include "inst/shape_insts.h"
#include "inst/view_insts.h"
#include "march/interface/support_rules.h"
#include "testsupport/pass/pass_test_support.h"
#include "testsupport/regex_escape.h"

namespace qxdk::testing {
namespace {

using Tensors = std::vector<std::shared_ptr<Tensor>>;

// Checks that record what they were handed and accept everything.
struct RecordingChecks {
  // The lambdas capture this, so the object must stay where it was built: a copy's table would
  // still append to the log of the first object. Each entry adds a word followed by a space, which
  // makes the log show which kinds were checked and in what order.
  RecordingChecks() {
    // The two switches are written as digits in the order they are passed, f32 and then kernel, so
    // conv(10) means the first is on and the second off.
    table.convolution = [this](const MarchConfig&, const CompilerOptions&, const Inst&, bool f32, bool kernel) {
      log += "conv(" + Flags(f32, kernel) + ") ";
    };
    table.pooling = [this](const MarchConfig&, const Inst&) { log += "pool "; };
    table.roi_resize = [this](const MarchConfig&, const Inst&) { log += "roi_resize "; };
    table.detection_post_process = [this](const MarchConfig&, const Inst&) { log += "dpp "; };
    table.channel_max = [this](const MarchConfig&, const Inst&) { log += "channel_max "; };
    table.warping = [this](const MarchConfig&, const Inst&) { log += "warping "; };
    table.lut = [this](const MarchConfig&, const Inst&) { log += "lut "; };
    // The concatenation check takes no march or options, only the instruction and two switches,
    // and these are logged as a pair of digits as for the convolution.
    table.concat_split = [this](const Inst&, bool a, bool b) { log += "concat(" + Flags(a, b) + ") "; };
    table.elementwise = [this](const Inst&) { log += "elementwise "; };
    table.quanti_flatten = [this](const Inst&) { log += "flatten "; };
    table.gemm = [this](const Inst&) { log += "gemm "; };
  }
  static std::string Flags(bool a) { return a ? "1" : "0"; }
  static std::string Flags(bool a, bool b) { return Flags(a) + Flags(b); }

  // Tests pass this table to CheckModelLegality in place of the default one. As no entry refuses
  // anything, a refusal seen with it comes from the model check itself.
  pass::ModelLegalityChecks table;
  std::string log;
};

// A model input gets input index 0 here. A model with a second input must set that one's index to
// 1 afterwards, as the tests with two operands do; tensors of other regions keep the index they
// were made with.
std::shared_ptr<Tensor> Io(const std::string& name, int32_t region, const T4<uint32_t>& dims,
                           uint32_t type = ELEMENT_TYPE_INT8) {
  auto t = MakeFeature(name, dims, type);
  t->attributes->region = region;
  if (region == kFeatureModelInput) t->attributes->input_index = 0;
  return t;
}

// Returning normally means the model was accepted. A refusal ends the process, so refused models
// are run inside EXPECT_EXIT, which executes the call in a child process. The stage defaults to 1;
// tests of rules about the model as given pass 0, because some rules hold at one stage and not at
// the other.
void Check(uint32_t march, std::vector<std::shared_ptr<Inst>> insts, int stage = 1) {
  PassFixture f(march, std::move(insts));
  RecordingChecks checks;
  pass::CheckModelLegality(*f.pm, stage, checks.table);
}

// A plain move carries the tensors whose attributes are under test, so no rule about a particular
// layer gets in the way.
std::shared_ptr<Inst> Move(Tensors ins, Tensors outs) {
  return MakeTestInst(MOVE_TENSOR, "move", std::move(ins), std::move(outs));
}

// The sizes of inputs and outputs are added together. 1073741822 bytes in and 1 out make
// 1073741823, which is 2^30 - 1 and passes; one more output byte reaches 2^30 and is refused, so
// the limit itself is already too large.
TEST(CheckModelLegalityTest, InterfaceOfOneGibibyteLessOneBytePasses) {
  Check(kMarchQ7, {Move({Io("in", kFeatureModelInput, {1, 1, 1, 1073741822})}, {Io("out", 2, {1, 1, 1, 1})})});
  EXPECT_EXIT(
      Check(kMarchQ7, {Move({Io("in", kFeatureModelInput, {1, 1, 1, 1073741822})}, {Io("out", 2, {1, 1, 1, 2})})}),
      ::testing::ExitedWithCode(1),
      "unsupported model: model input output tensor size 1073741824 can not be larger than 1GB");
}

// Only the input source sets this apart from an ordinary move. The output is a single byte, so the
// size limit of the interface plays no part.
std::shared_ptr<Inst> ResizerModel(const T4<uint32_t>& dims, uint32_t type = ELEMENT_TYPE_INT8) {
  auto in = Io("img", kFeatureModelInput, dims, type);
  in->attributes->input_source = kInputFromResizer;
  return Move({in}, {Io("out", kFeatureModelOutput, {1, 1, 1, 1})});
}

// Each refused shape shows which limit is reported. 200 x 300 also exceeds the area of 18432, but
// the message names W, and 300 x 200 names H, so the sides are judged before the area. 256 x 256
// is within both sides and fails by its area of 65536. 100 x 100 is 10000 and passes, leaving the
// channel count of 4 as the last reason.
TEST(CheckModelLegalityTest, ResizerInputsOfTheFirstGenerationAreLimited) {
  Check(kMarchQ7, {ResizerModel({1, 100, 100, 1})});
  EXPECT_EXIT(Check(kMarchQ7, {ResizerModel({1, 200, 300, 3})}), ::testing::ExitedWithCode(1),
              "unsupported model: resizer output \"img\"'s W should be at most 256, but 300");
  EXPECT_EXIT(Check(kMarchQ7A, {ResizerModel({1, 300, 200, 3})}), ::testing::ExitedWithCode(1),
              "unsupported model: resizer output \"img\"'s H should be at most 256, but 300");
  EXPECT_EXIT(Check(kMarchQ7A, {ResizerModel({1, 256, 256, 3})}), ::testing::ExitedWithCode(1),
              "unsupported model: resizer output \"img\"'s area be at most 18432, but 256x256");
  EXPECT_EXIT(Check(kMarchQ7, {ResizerModel({1, 100, 100, 4})}), ::testing::ExitedWithCode(1),
              "unsupported model: resizer output \"img\"'s C should be 1 or 3, but 4");
}

// The shapes that the first generation refuses by side or area pass here. The type rule leaves
// with exit code 2 and an ERROR prefix, unlike the limits, which leave with code 1 and the words
// unsupported model; a test that expects the wrong code fails even when the text matches.
TEST(CheckModelLegalityTest, ResizerInputsOfTheSecondGenerationHaveNoLimitsButMustBeInt8) {
  for (uint32_t march : {kMarchV31, kMarchV3E}) {
    Check(march, {ResizerModel({1, 200, 300, 3})});
    Check(march, {ResizerModel({1, 256, 256, 3})});
    Check(march, {ResizerModel({1, 100, 100, 1})});
  }
  EXPECT_EXIT(Check(kMarchV31, {ResizerModel({1, 100, 100, 3}, ELEMENT_TYPE_INT16)}), ::testing::ExitedWithCode(2),
              "ERROR: Only int8 is supported when input_source is resizer");
  // The pyramid source has the same type rule in its own words. The image has one channel and is
  // small, so its int16 type is what gets it refused.
  auto pyramid = Io("img", kFeatureModelInput, {1, 8, 16, 1}, ELEMENT_TYPE_INT16);
  pyramid->attributes->input_source = kInputFromPyramid;
  EXPECT_EXIT(Check(kMarchV31, {Move({pyramid}, {Io("out", 2, {1, 1, 1, 1})})}), ::testing::ExitedWithCode(2),
              "ERROR: Only int8 is supported when input_source is Pyramid");
}

// The first generation's pyramid load reads a grey or an NV12 image: a pyramid input of other
// channel counts (a folded pyramid's image of four pixels an element) is refused by name; the
// second generation's model check judges its own.
TEST(CheckModelLegalityTest, FirstGenerationPyramidInputsOfOneOrThreeChannels) {
  // The channel count is the one thing that varies, so the image's height, width and type cannot
  // be the reason for a refusal.
  auto model = [](uint32_t channels) {
    auto image = Io("img", kFeatureModelInput, {1, 8, 16, channels});
    image->attributes->input_source = kInputFromPyramid;
    return Move({image}, {Io("out", 2, {1, 1, 1, 1})});
  };
  for (uint32_t march : {kMarchQ7, kMarchQ7A}) {
    Check(march, {model(1)});
    Check(march, {model(3)});
    // Two and four lie on either side of the accepted three, which shows that the rule is a choice
    // of 1 or 3 and not an upper bound.
    for (uint32_t channels : {2u, 4u}) {
      EXPECT_EXIT(Check(march, {model(channels)}), ::testing::ExitedWithCode(1),
                  "^unsupported model: model input \"img\"'s C should be 1 or 3 when input_source is Pyramid, but it "
                  "is " +
                      std::to_string(channels) +
                      " \\(the first generation's pyramid load reads a grey or NV12 image\\)\n$");
    }
  }
  Check(kMarchV31, {model(4)});
}

// Input and output have the same type, because a difference between them is refused by another
// rule. The constant is set on the instruction after construction.
std::shared_ptr<Inst> Pad(uint32_t type, int32_t value) {
  auto pad = std::make_shared<PadInst>("pad", Io("in", kFeatureModelInput, {1, 2, 2, 4}, type),
                                       Io("out", kFeatureModelOutput, {1, 4, 4, 4}, type));
  pad->pad_value_ = value;
  return pad;
}

TEST(CheckModelLegalityTest, PadConstantMustFitTheOutputType) {
  struct Case {
    const char* name;
    uint32_t type;
    int32_t value;
    // The text holds the escaped brackets of the range because it becomes part of a regular
    // expression.
    const char* range;  // null: passes
  };
  // Values are tried on both sides of the limits: int8 takes -128 and not -129, int4 takes 7 and
  // not 8. The float32 value 16777217 is 2^24 + 1, the first positive integer that a float32
  // cannot hold exactly. Any int32 constant fits an int32 output, down to the smallest one.
  const Case kCases[] = {
      {"int8 -128", ELEMENT_TYPE_INT8, -128, nullptr},
      {"int8 -129", ELEMENT_TYPE_INT8, -129, "\\[-128,127\\]"},
      {"int4 7", ELEMENT_TYPE_INT4, 7, nullptr},
      {"int4 8", ELEMENT_TYPE_INT4, 8, "\\[-8,7\\]"},
      {"uint8 256", ELEMENT_TYPE_UINT8, 256, "\\[0,255\\]"},
      {"int16 40000", ELEMENT_TYPE_INT16, 40000, "\\[-32768,32767\\]"},
      {"float32 16777217", ELEMENT_TYPE_FLOAT32, 16777217, "\\[0,2147483647\\]"},
      {"float32 -3", ELEMENT_TYPE_FLOAT32, -3, nullptr},
      {"int32 any", ELEMENT_TYPE_INT32, -2147483647 - 1, nullptr},
  };
  for (const Case& c : kCases) {
    if (c.range == nullptr) {
      Check(kMarchV31, {Pad(c.type, c.value)});
      continue;
    }
    EXPECT_EXIT(Check(kMarchV31, {Pad(c.type, c.value)}), ::testing::ExitedWithCode(2),
                "ERROR: Layer \"pad\" \\(PAD_TENSOR\\): invalid pad constant value " + std::to_string(c.value) +
                    ", which should be in range " + c.range + "\\.")
        << c.name;
  }
  // Edge padding takes no constant.
  auto edge = Pad(ELEMENT_TYPE_INT8, 1000);
  // The value 1000 would not fit int8, so this model passes only because the edge mode skips the
  // range check.
  std::static_pointer_cast<PadInst>(edge)->pad_mode_ = 1;
  Check(kMarchQ7, {edge});
  EXPECT_EXIT(Check(kMarchQ7, {std::make_shared<PadInst>("pad", Io("in", 1, {1, 2, 2, 4}),
                                                         Io("out", 2, {1, 4, 4, 4}, ELEMENT_TYPE_INT16))}),
              ::testing::ExitedWithCode(2),
              "ERROR: Layer \"pad\" \\(PAD_TENSOR\\): input type must be same with output's\\.");
}

TEST(CheckModelLegalityTest, FirstGenerationRefusesSixteenBitDataMovementsByName) {
  // what is the layer's description inside the refusal, article included, so each kind must be
  // reported in its own words.
  struct Case {
    int32_t type;
    const char* what;
  };
  const Case kCases[] = {{PAD_TENSOR, "a padding"},      {SLICE_FILL, "a slice"},      {TILE, "a tile"},
                         {SHUFFLE, "a channel shuffle"}, {SCALE_RELU, "a scale ReLU"}, {TRANSPOSE, "a transpose"}};
  // The layers are bare instructions with a type number and one input and output. They have no
  // attributes of their own kind, so the rule must decide from the instruction's type and its
  // tensors alone.
  auto layer = [](int32_t type, uint32_t element_type) {
    return MakeTestInst(type, "layer", {Io("x", kFeatureModelInput, {1, 4, 4, 4}, element_type)},
                        {Io("y", kFeatureModelOutput, {1, 4, 4, 4}, element_type)});
  };
  for (const Case& c : kCases) {
    for (const uint32_t march : {kMarchQ7, kMarchQ7A}) {
      // The stage is 0 here. The same tile of int16 values passes at stage 1 below, so moving this
      // rule to the later stage would break both expectations.
      EXPECT_EXIT(Check(march, {layer(c.type, ELEMENT_TYPE_INT16)}, 0), ::testing::ExitedWithCode(1),
                  std::string("unsupported model: layer \"layer\": ") + c.what +
                      " of the int16 feature \"x\" is not supported on the first generation, which runs it on "
                      "8-bit elements only")
          << c.what;
    }
  }
  // The model as given only: lowered instructions of 16 bits are the second stage's.
  Check(kMarchQ7, {layer(TILE, ELEMENT_TYPE_INT16)}, 1);
  // An int8 tile passes at the same stage, which ties the refusal to the element type and not to
  // the tile.
  Check(kMarchQ7, {layer(TILE, ELEMENT_TYPE_INT8)}, 0);
  Check(kMarchV31, {layer(TILE, ELEMENT_TYPE_INT16)}, 0);
}

TEST(CheckModelLegalityTest, FirstGenerationRefusesAnInt32SliceInStepsOverChannelsByName) {
  // The refusal each case ends in on the first generation ("" where it passes): a step over C of
  // 32-bit elements and a cut of their channels at a step of 1, each in its own words of the rule of
  // 32-bit channel slices; a slice of all the channels, or of 8-bit ones, passes.
  const std::string kStep =
      " over C of the int32 feature \"x\" is not supported on the first generation, which slices "
      "32-bit elements in whole blocks of 8 channels";
  const std::string kCut =
      "unsupported model: layer \"slice\": a slice of the int32 feature \"x\" that keeps 4 of its "
      "8 channels is not supported on the first generation, which picks channels by a 1 x 1 "
      "convolution of 8-bit elements";
  // kept is the channel count of the output, out of 8 in the input. With a step of 1 or -1 over C
  // and 4 kept, the slice cuts channels; with 8 kept it takes them all and only rows and columns
  // may be stepped over.
  struct Case {
    T4<int32_t> step;
    uint32_t element_type;
    uint32_t kept;
    std::string refusal;
  };
  const Case kCases[] = {
      {{1, 1, 1, 2}, ELEMENT_TYPE_INT32, 4, "unsupported model: layer \"slice\": a slice in steps of 2" + kStep},
      {{1, 1, 1, 3}, ELEMENT_TYPE_INT32, 4, "unsupported model: layer \"slice\": a slice in steps of 3" + kStep},
      {{1, 1, 1, 1}, ELEMENT_TYPE_INT32, 4, kCut},
      {{1, 1, 1, -1}, ELEMENT_TYPE_INT32, 4, kCut},
      {{1, 1, 1, 1}, ELEMENT_TYPE_INT32, 8, ""},
      {{1, 2, 2, 1}, ELEMENT_TYPE_INT32, 8, ""},
      {{1, 1, 1, 2}, ELEMENT_TYPE_INT8, 4, ""}};
  for (const Case& c : kCases) {
    // A new slice is made for each check from the current case. The output range begins at 0 and
    // ends at the kept channels in steps of 1, so the selection of channels lies wholly in c.step
    // and c.kept.
    auto slice = [&c] {
      return std::make_shared<SliceFillInst>(
          "slice", Tensors{Io("x", kFeatureModelInput, {1, 4, 4, 8}, c.element_type)},
          Tensors{Io("y", kFeatureModelOutput, {1, 4, 4, c.kept}, c.element_type)}, T4<int32_t>{0, 0, 0, 0},
          T4<int32_t>{1, 4, 4, 8}, c.step, T4<int32_t>{0, 0, 0, 0}, T4<int32_t>{1, 4, 4, static_cast<int32_t>(c.kept)},
          T4<int32_t>{1, 1, 1, 1});
    };
    for (const uint32_t march : {kMarchQ7, kMarchQ7A}) {
      // An empty refusal marks an accepted case. It must be tested for, since an empty regular
      // expression would match any output and say nothing about the reason.
      if (!c.refusal.empty()) {
        EXPECT_EXIT(Check(march, {slice()}, 0), ::testing::ExitedWithCode(1), c.refusal) << c.step.c;
      } else {
        Check(march, {slice()}, 0);
      }
    }
    Check(kMarchV31, {slice()}, 0);
  }
}

TEST(CheckModelLegalityTest, FirstGenerationRefusesATwoStepShuffleOfMoreChannelsThanATileByName) {
  // The order is either a full reversal or i ^ 4, which swaps the two halves of each group of 8
  // channels: 0 with 4 and 3 with 7. Two different orders show that the rule looks at the number
  // of channels and not at the permutation.
  auto shuffle = [](uint32_t channels, bool reversed) {
    std::vector<int32_t> order(channels);
    for (uint32_t i = 0; i < channels; ++i) order[i] = static_cast<int32_t>(reversed ? channels - 1 - i : i ^ 4);
    return std::make_shared<ShuffleInst>("shuffle", Io("x", kFeatureModelInput, {1, 2, 2, channels}),
                                         Io("y", kFeatureModelOutput, {1, 2, 2, channels}), order);
  };
  struct Case {
    uint32_t channels;
    bool reversed;
    bool refused;
  };
  // Up to 152 channels, and at 160, the permutation convolution costs less than the spread
  // buffers; from 153 to 159 and from 161 on the two steps are chosen, whatever the order, and
  // they take all the channels in one tile of at most 2048.
  const Case kCases[] = {{8, true, false},    {152, true, false},  {153, true, false},  {160, true, false},
                         {168, true, false},  {232, false, false}, {256, true, false},  {1000, false, false},
                         {2048, true, false}, {2049, true, true},  {2049, false, true}, {4000, true, true}};
  // Accepted counts reach up to 2048 and refused ones start at 2049. The second generation gets
  // the same shuffles and must accept them all, as the limit belongs to the first generation's
  // convolution steps.
  for (const Case& c : kCases) {
    for (const uint32_t march : {kMarchQ7, kMarchQ7A}) {
      if (c.refused) {
        EXPECT_EXIT(Check(march, {shuffle(c.channels, c.reversed)}, 0), ::testing::ExitedWithCode(1),
                    "unsupported model: layer \"shuffle\": a channel shuffle of " + std::to_string(c.channels) +
                        " channels is not supported on the first generation, which runs a shuffle of this many "
                        "channels in two convolution steps over all its channels at once, at most 2048")
            << c.channels;
      } else {
        Check(march, {shuffle(c.channels, c.reversed)}, 0);
      }
    }
    Check(kMarchV31, {shuffle(c.channels, c.reversed)}, 0);
  }
}

TEST(CheckModelLegalityTest, SecondGenerationRefusesAnAbsoluteValueOfUint8ByName) {
  // Input and output share the type, and the mode is a parameter so that a uint8 operation of
  // another kind can go through the same path and pass.
  auto abs = [](int32_t mode, uint32_t type) {
    return MakeElementwiseInst("abs", mode, {Io("x", kFeatureModelInput, {1, 4, 4, 4}, type)},
                               Io("y", kFeatureModelOutput, {1, 4, 4, 4}, type));
  };
  EXPECT_EXIT(Check(kMarchV31, {abs(ElementwiseInst::ABS, ELEMENT_TYPE_UINT8)}, 0), ::testing::ExitedWithCode(1),
              "unsupported model: layer \"abs\": an elementwise absolute value of the uint8 feature \"x\" is not "
              "supported on the second generation, whose elementwise unit reads int4, int8 and int16 elements");
  Check(kMarchV31, {abs(ElementwiseInst::ABS, ELEMENT_TYPE_INT8)}, 0);
  Check(kMarchV31, {abs(ElementwiseInst::ABS, ELEMENT_TYPE_INT16)}, 0);
  // The other elementwise kinds are the layer checks' to refuse.
  Check(kMarchV31, {abs(ElementwiseInst::LOGICAL_SHIFT, ELEMENT_TYPE_UINT8)}, 0);
}

// No elementwise unit divides: a plain division is refused by its rule on every march, while a
// multiplication of the same operands is kept.
TEST(CheckModelLegalityTest, APlainDivisionIsRefusedByItsRuleOnEveryMarch) {
  // Both operands have the same shape and type, and b gets input index 1 because the maker of
  // tensors gives 0 to each model input. Only the mode differs between the refused division and
  // the accepted multiplication.
  auto eltwise = [](int32_t mode) {
    auto b = Io("b", kFeatureModelInput, {1, 4, 4, 4});
    b->attributes->input_index = 1;
    return MakeElementwiseInst("div", mode, {Io("a", kFeatureModelInput, {1, 4, 4, 4}), b},
                               Io("y", kFeatureModelOutput, {1, 4, 4, 4}));
  };
  struct Case {
    uint32_t march;
    const char* message;
  };
  const Case kCases[] = {
      {kMarchQ7,
       "unsupported model: layer \"div\": an elementwise division is not supported on the first "
       "generation, whose elementwise unit has no division\n"},
      {kMarchQ7A,
       "unsupported model: layer \"div\": an elementwise division is not supported on the first "
       "generation, whose elementwise unit has no division\n"},
      {kMarchV31,
       "unsupported model: layer \"div\": an elementwise division is not supported on the second "
       "generation, whose elementwise unit has no division \\(a scale-quantised division multiplies by "
       "its reciprocal table\\)\n"},
  };
  // The stage is 0, where the layer is still as the user gave it. The multiplication is built by
  // the same lambda and carries the same name, so the mode alone explains the different outcome.
  for (const Case& c : kCases) {
    EXPECT_EXIT(Check(c.march, {eltwise(ElementwiseInst::DIV)}, 0), ::testing::ExitedWithCode(1), c.message) << c.march;
    Check(c.march, {eltwise(ElementwiseInst::MUL)}, 0);
  }
  // The rule can be found again from the text of a refusal, even without its prefix and end. The
  // pointer is asserted first because the next line dereferences it.
  const SupportRule* rule = RuleOfRefusal("layer \"div\": an elementwise division is not supported on the second");
  ASSERT_NE(rule, nullptr);
  EXPECT_EQ(rule->id, SupportRuleId::kElementwiseDivision);
}

// The first generation's adds, subtractions and products write int8 or int16 values, on the units
// and on the CPU alike; an int32 result of the user's layer is refused by its name.
TEST(CheckModelLegalityTest, FirstGenerationRefusesAnInt32ElementwiseResultByName) {
  // The mode selects the operation and what holds the words the refusal must use for it, so a
  // scale-quantised product is told apart from a plain one.
  struct Case {
    int32_t mode;
    const char* what;
  };
  const Case kCases[] = {{ElementwiseInst::ADD, "an elementwise addition"},
                         {ElementwiseInst::SUB, "an elementwise subtraction"},
                         {ElementwiseInst::MUL, "an elementwise multiplication"},
                         {ElementwiseInst::S_MUL, "an elementwise scale-quantised multiplication"}};
  // The second operand has one channel against 8 in the first, at the same height and width. It is
  // no operand of one position, so the separate rule about such factors does not apply to these
  // products.
  auto layer = [](int32_t mode, uint32_t in_type, uint32_t out_type) {
    auto b = Io("b", kFeatureModelInput, {1, 4, 4, 1}, in_type);
    b->attributes->input_index = 1;
    return MakeElementwiseInst("user_layer", mode, {Io("a", kFeatureModelInput, {1, 4, 4, 8}, in_type), b},
                               Io("y", kFeatureModelOutput, {1, 4, 4, 8}, out_type));
  };
  for (const Case& c : kCases) {
    for (const uint32_t in_type : {ELEMENT_TYPE_INT8, ELEMENT_TYPE_INT16}) {
      for (const uint32_t march : {kMarchQ7, kMarchQ7A}) {
        // The pattern is anchored at both ends, so nothing else may be printed before or after the
        // refusal. An int16 input with an int32 output is refused in the same words, which name
        // the output and not the operands.
        EXPECT_EXIT(Check(march, {layer(c.mode, in_type, ELEMENT_TYPE_INT32)}, 0), ::testing::ExitedWithCode(1),
                    std::string("^unsupported model: layer \"user_layer\": ") + c.what +
                        " writing the int32 output \"y\" is not supported on the first generation, whose "
                        "elementwise unit and CPU multiply-add write int8 or int16 values\n$")
            << c.what;
      }
      // The 8- and 16-bit results pass, and the second generation writes int32 results.
      Check(kMarchQ7, {layer(c.mode, in_type, ELEMENT_TYPE_INT16)}, 0);
      // Each march is given one of the two narrow output types, with both input types in turn.
      Check(kMarchQ7A, {layer(c.mode, in_type, ELEMENT_TYPE_INT8)}, 0);
      Check(kMarchV31, {layer(c.mode, in_type, ELEMENT_TYPE_INT32)}, 0);
    }
    // The lowered instructions' int32 accumulators are the second stage's, which passes them.
    Check(kMarchQ7, {layer(c.mode, ELEMENT_TYPE_INT8, ELEMENT_TYPE_INT32)}, 1);
  }
}

// The first generation's additions, subtractions and multiplications read int4, int8 and int16
// operands: any other, a map or a constant, first operand or second, is refused by name before a
// lowering reads its values.
TEST(CheckModelLegalityTest, FirstGenerationRefusesElementwiseOperandsOfOtherTypesByName) {
  // index is the position of the operand that gets the type under test, and name is how the
  // refusal must call it. constant turns that operand into a literal, to show that the rule does
  // not spare constants.
  struct Case {
    int32_t mode;
    uint32_t type;
    bool constant;
    size_t index;
    const char* name;
  };
  const Case kCases[] = {
      {ElementwiseInst::ADD, ELEMENT_TYPE_INT32, false, 1, "b"},
      {ElementwiseInst::ADD, ELEMENT_TYPE_INT32, true, 1, "b"},
      {ElementwiseInst::SUB, ELEMENT_TYPE_INT32, false, 0, "a"},
      {ElementwiseInst::MUL, ELEMENT_TYPE_INT32, false, 1, "b"},
      {ElementwiseInst::S_ADD, ELEMENT_TYPE_INT32, true, 1, "b"},
      {ElementwiseInst::ADD, ELEMENT_TYPE_FLOAT32, true, 1, "b"},
      {ElementwiseInst::SUB, ELEMENT_TYPE_UINT16, true, 1, "b"},
  };
  // The type is a separate argument, so the same case can be built once with its refused type and
  // once with int16. Everything but the operand under test stays int8.
  auto layer = [](const Case& c, uint32_t type) {
    std::array<std::shared_ptr<Tensor>, 2> ins = {Io("a", kFeatureModelInput, {1, 4, 4, 8}),
                                                  Io("b", kFeatureModelInput, {1, 4, 4, 8})};
    ins[1]->attributes->input_index = 1;
    // The operand under test replaces one of the two int8 tensors. The new tensor starts again
    // with input index 0, so its index is set to its position; otherwise a replaced second operand
    // would share an index with the first.
    ins[c.index] = Io(c.name, kFeatureModelInput, {1, 4, 4, 8}, type);
    ins[c.index]->attributes->input_index = static_cast<int32_t>(c.index);
    if (c.constant) ins[c.index]->SetTensorType(kTensorLiteral);
    return MakeElementwiseInst("user_layer", c.mode, {ins[0], ins[1]},
                               Io("y", kFeatureModelOutput, {1, 4, 4, 8}, ELEMENT_TYPE_INT8));
  };
  for (const Case& c : kCases) {
    // The trace names the type and the operand, because the accepted calls below report nothing of
    // their own about which case they belong to.
    SCOPED_TRACE(std::string(GetElementTypeName(c.type)) + " operand " + c.name);
    for (const uint32_t march : {kMarchQ7, kMarchQ7A}) {
      EXPECT_EXIT(Check(march, {layer(c, c.type)}, 0), ::testing::ExitedWithCode(1),
                  std::string("^unsupported model: layer \"user_layer\": unsupport element-wise input types: the ") +
                      GetElementTypeName(c.type) + " operand \"" + c.name +
                      "\" is not supported on the first generation, whose elementwise unit and CPU multiply-add read "
                      "int4, int8 and int16 operands\n$");
      // An operand of 16 bits or fewer passes.
      Check(march, {layer(c, ELEMENT_TYPE_INT16)}, 0);
    }
    // The second generation's model check judges its operands; the lowered instructions' int32
    // accumulators are the second stage's, which passes them.
    Check(kMarchV31, {layer(c, c.type)}, 0);
    // At stage 1 even the refused types pass, so the rule must not be applied to what the lowering
    // makes.
    Check(kMarchQ7, {layer(c, c.type)}, 1);
  }
}

TEST(CheckModelLegalityTest, FirstGenerationMultipliesByAnOperandOfOnePositionInInt8Only) {
  // The dimensions of both operands are given because either may be the factor of one position.
  // refused depends on three types together: the feature's, the factor's and the output's.
  struct Case {
    const char* name;
    T4<uint32_t> a_dims;
    uint32_t a_type;
    T4<uint32_t> b_dims;
    uint32_t b_type;
    bool b_constant;
    uint32_t out_type;
    bool refused;
  };
  const uint32_t i8 = ELEMENT_TYPE_INT8;
  const uint32_t i16 = ELEMENT_TYPE_INT16;
  // A factor of one position by a larger map passes when all three types are int8, and a single
  // int16 among them is enough for a refusal. Two operands of one position are no such product,
  // nor is a map of one channel with the full height and width, so these pass with int16 values.
  const Case kCases[] = {
      {"a factor per channel, int16 output", {1, 6, 6, 8}, i8, {1, 1, 1, 8}, i8, false, i16, true},
      {"a factor per channel, int16 operands", {1, 6, 6, 8}, i16, {1, 1, 1, 8}, i16, false, i8, true},
      {"the factor given first", {1, 1, 1, 8}, i8, {1, 6, 6, 8}, i8, false, i16, true},
      {"one channel of one position", {1, 2, 2, 1}, i16, {1, 1, 1, 1}, i16, false, i8, true},
      {"a constant scalar by an int16 map", {1, 6, 6, 8}, i16, {1, 1, 1, 1}, i8, true, i16, true},
      {"a factor per channel, all int8", {1, 6, 6, 8}, i8, {1, 1, 1, 8}, i8, false, i8, false},
      {"two operands of one position", {1, 1, 1, 3}, i8, {1, 1, 1, 3}, i8, false, i16, false},
      {"two maps of one shape", {1, 6, 6, 8}, i16, {1, 6, 6, 8}, i16, false, i8, false},
      {"a map of one channel", {1, 6, 6, 8}, i16, {1, 6, 6, 1}, i16, false, i16, false},
  };
  // The scale-quantised product takes the same depthwise form (velna takes no scale-quantised layer).
  const std::pair<int32_t, std::vector<uint32_t>> kModes[] = {{ElementwiseInst::MUL, {kMarchQ7, kMarchQ7A}},
                                                              {ElementwiseInst::S_MUL, {kMarchQ7A}}};
  for (const auto& [mode, marches] : kModes) {
    for (const Case& c : kCases) {
      auto layer = [&] {
        auto b = Io("b", kFeatureModelInput, c.b_dims, c.b_type);
        b->attributes->input_index = 1;
        if (c.b_constant) b->SetTensorType(kTensorLiteral);
        // The output takes the shape of the operand with more positions. For a factor given first
        // that is b, as 1 x 1 is less than 6 x 6; at equal counts it is a.
        const T4<uint32_t> out_dims = c.a_dims.h * c.a_dims.w >= c.b_dims.h * c.b_dims.w ? c.a_dims : c.b_dims;
        return MakeElementwiseInst("user_layer", mode, {Io("a", kFeatureModelInput, c.a_dims, c.a_type), b},
                                   Io("y", kFeatureModelOutput, out_dims, c.out_type));
      };
      // The refusal names the feature before the factor, whatever their order in the layer. If b
      // has one position it is the factor; otherwise a is, and the names and types in the expected
      // text change places.
      const bool b_is_factor = c.b_dims.h == 1 && c.b_dims.w == 1;
      const std::string feature = b_is_factor ? "a" : "b";
      const std::string factor = b_is_factor ? "b" : "a";
      const uint32_t feature_type = b_is_factor ? c.a_type : c.b_type;
      const uint32_t factor_type = b_is_factor ? c.b_type : c.a_type;
      // The marches come with the mode, because the scale-quantised product is tried on velna2
      // alone while the plain one runs on both.
      for (const uint32_t march : marches) {
        if (!c.refused) {
          Check(march, {layer()}, 0);
          continue;
        }
        EXPECT_EXIT(Check(march, {layer()}, 0), ::testing::ExitedWithCode(1),
                    "^unsupported model: layer \"user_layer\": an elementwise multiplication of the " +
                        std::string(GetElementTypeName(feature_type)) + " feature \"" + feature + "\" by the " +
                        GetElementTypeName(factor_type) + " operand \"" + factor + "\" of one position, writing the " +
                        GetElementTypeName(c.out_type) +
                        " output \"y\", is not supported on the first generation, which multiplies by an operand of "
                        "one position as a depthwise convolution of int8 values\n$")
            << c.name << " (mode " << mode << ")";
      }
      // The second generation's elementwise unit broadcasts the operand.
      if (mode == ElementwiseInst::MUL) Check(kMarchV31, {layer()}, 0);
    }
  }
}

// Without the tables the softmax has one input, and with them three: the map, the exponents and
// the reciprocals. The number of inputs matters, as each generation has rules about the form it
// takes.
std::shared_ptr<SoftmaxOutputInst> Softmax(uint32_t output_type = ELEMENT_TYPE_INT8, bool tables = true) {
  Tensors inputs = {Io("in", kFeatureModelInput, {1, 1, 1, 10})};
  if (tables) inputs.insert(inputs.end(), {MakeFeature("exp"), MakeFeature("recip")});
  return std::make_shared<SoftmaxOutputInst>("softmax", inputs,
                                             Tensors{Io("out", kFeatureModelOutput, {1, 1, 1, 10}, output_type)});
}

// The softmax from the helper has no scale-quantisation record. That is the reason for this
// refusal, since the next test adds a record and the same int8 output passes.
TEST(CheckModelLegalityTest, SoftmaxOutputOfTheSecondGenerationMustBeScaleQuantised) {
  EXPECT_EXIT(Check(kMarchV31, {Softmax()}), ::testing::ExitedWithCode(1),
              "unsupported model: Softmax layer should be choose quantitative method by scale in doraq\\.");
}

// The second generation's softmax of three inputs works in 16-bit exponents and divides into int8
// or int16: another type is refused by rule (an int32 output was once an internal error of its
// lowering).
TEST(CheckModelLegalityTest, SecondGenerationSoftmaxReadsAndWritesInt8OrInt16) {
  // An empty record is enough to count as scale-quantised. It is set first so that the check gets
  // past the rule about the quantisation method and judges the output type.
  const auto scaled = [](uint32_t output_type) {
    auto softmax = Softmax(output_type);
    softmax->SetSQuantiParam({});
    softmax->preserve_shape_ = true;
    return softmax;
  };
  for (const uint32_t type : {ELEMENT_TYPE_INT8, ELEMENT_TYPE_INT16}) Check(kMarchV31, {scaled(type)}, 0);
  // The refused type is checked at the default stage 1, while the accepted types above are checked
  // at stage 0.
  EXPECT_EXIT(Check(kMarchV31, {scaled(ELEMENT_TYPE_INT32)}), ::testing::ExitedWithCode(1),
              "^unsupported model: layer \"softmax\": a softmax into the int32 feature \"out\" is not supported on "
              "the second generation, whose softmax of three inputs reads and writes int8 or int16 values alone\n");
}

// The first generation's softmax sums table values on the accelerator and divides on the CPU into
// float32, from its own exponent table of 256 entries (or one derived from the input's shift).
TEST(CheckModelLegalityTest, FirstGenerationSoftmaxWritesFloat32FromItsOwnExponentTable) {
  // The table may be absent or hold 256 entries, and both forms pass with a float32 output and no
  // table inputs.
  for (uint32_t march : {kMarchQ7, kMarchQ7A}) {
    Check(march, {Softmax(ELEMENT_TYPE_FLOAT32, false)}, 0);
    auto given = Softmax(ELEMENT_TYPE_FLOAT32, false);
    given->exp_table_.assign(256, 1);
    Check(march, {given}, 0);
  }
  // One entry is neither of the accepted sizes. The rest of the layer is the accepted form, so the
  // refusal can only be about the table.
  auto short_table = Softmax(ELEMENT_TYPE_FLOAT32, false);
  short_table->exp_table_ = {0};
  // The softmaxes are built once and each differs from the accepted form in one respect, which
  // keeps the order of the rules from deciding which message appears.
  const struct {
    const char* name;
    std::shared_ptr<Inst> softmax;
    const char* message;
  } kRefusals[] = {
      {"int8 output", Softmax(ELEMENT_TYPE_INT8, false),
       "^unsupported model: layer \"softmax\": the first generation's softmax divides on the CPU into float32 "
       "probabilities, but its output \"out\" is int8\n$"},
      {"table inputs", Softmax(ELEMENT_TYPE_FLOAT32, true),
       "^unsupported model: layer \"softmax\": the exponent and reciprocal tables given as inputs are looked up by "
       "the second generation's units; the first generation's softmax takes its exponent table from exp_table\n$"},
      {"one table value", short_table,
       "^unsupported model: layer \"softmax\": exp_table holds 1 values, but the first generation's exponent table "
       "has 256, one per distance 0 to 255 below a position's maximum \\(an empty exp_table is derived from the "
       "input's shift\\)\n$"},
  };
  for (const auto& r : kRefusals) {
    EXPECT_EXIT(Check(kMarchQ7A, {r.softmax}, 0), ::testing::ExitedWithCode(1), r.message) << r.name;
  }
}

// An int16 input goes to the CPU whole, which divides its real values in floating point: the
// exponent table form and the maximum-only output are int8 forms there. A float32 input takes the
// same floating-point form.
TEST(CheckModelLegalityTest, FirstGenerationSoftmaxOfAnInt16InputTakesNeitherATableNorTheMaximumOnly) {
  // The three switches are independent: a table of 256 entries, the maximum-only output and the
  // input type. The table has the length that an int8 input accepts, so its size is no reason for
  // a refusal.
  auto wide = [](bool table, bool max_only, uint32_t type = ELEMENT_TYPE_INT16) {
    auto softmax = std::make_shared<SoftmaxOutputInst>(
        "softmax", Tensors{Io("in", kFeatureModelInput, {1, 1, 1, 10}, type)},
        Tensors{Io("out", kFeatureModelOutput, {1, 1, 1, 10}, ELEMENT_TYPE_FLOAT32)});
    if (table) softmax->exp_table_.assign(256, 1);
    softmax->max_value_only_ = max_only ? 1 : 0;
    return softmax;
  };
  // The plain form passes for int16 and for float32 inputs. The table is tried with int16, and the
  // maximum-only switch with both types, where the message changes only in the name of the type.
  for (uint32_t march : {kMarchQ7, kMarchQ7A}) {
    Check(march, {wide(false, false)}, 0);
    EXPECT_EXIT(Check(march, {wide(true, false)}, 0), ::testing::ExitedWithCode(1),
                "^unsupported model: layer \"softmax\": the input \"in\" is int16 and exp_table is given, but the "
                "first generation's CPU looks the exponent table up for int8 and int32 inputs only \\(leave "
                "exp_table empty for an int16 input\\)\n$");
    EXPECT_EXIT(Check(march, {wide(false, true)}, 0), ::testing::ExitedWithCode(1),
                "^unsupported model: layer \"softmax\": max_value_only is set, but the first generation's softmax of "
                "an int16 input divides on the CPU in floating point and writes every probability \\(clear "
                "max_value_only, or give an int8 input\\)\n$");
    Check(march, {wide(false, false, ELEMENT_TYPE_FLOAT32)}, 0);
    EXPECT_EXIT(Check(march, {wide(false, true, ELEMENT_TYPE_FLOAT32)}, 0), ::testing::ExitedWithCode(1),
                "^unsupported model: layer \"softmax\": max_value_only is set, but the first generation's softmax of "
                "a float32 input divides on the CPU in floating point and writes every probability \\(clear "
                "max_value_only, or give an int8 input\\)\n$");
  }
  // An int8 input keeps both.
  auto narrow = Softmax(ELEMENT_TYPE_FLOAT32, false);
  // The table and the switch are set together, so an int8 input must accept the combination and
  // not just each one alone.
  narrow->exp_table_.assign(256, 1);
  narrow->max_value_only_ = 1;
  Check(kMarchQ7A, {narrow}, 0);
}

// A lookup table of `in` to `out` with the record `attr` (none: built from its piecewise
// parameters), its table built already when `encoded`.
std::shared_ptr<LutInst> Lut(uint32_t in, uint32_t out, std::shared_ptr<lut::LutAttrForTnx> attr, bool encoded) {
  // The record is moved into the instruction. A null record stands for a table that is still to be
  // built from piecewise parameters, and the check must handle it before it asks for the record's
  // form.
  auto lut = std::make_shared<LutInst>("lut", Io("x", kFeatureModelInput, {1, 2, 2, 8}, in),
                                       Io("y", kFeatureModelOutput, {1, 2, 2, 8}, out), std::move(attr));
  // A built table appears as a further input of the instruction and is marked as encoded. That
  // input is how the check can tell a table that has already been built from one that is still to
  // be fused or built.
  if (encoded) {
    auto table = Tensor::CreateLiteral("lut_lut", ELEMENT_TYPE_INT16);
    table->SetEncoded();
    lut->inputs.push_back(table);
  }
  return lut;
}

// Which unit runs a table, and on which element types; the piecewise ranges are the per-kind
// check's.
// A fast table whose polynomials and mapping shift by the given bits.
std::shared_ptr<lut::LutAttrV31ConvLut> FastTable(int32_t left, int32_t mapping, int32_t right) {
  // A new record's left shift is 0, which the check refuses. A table meant to be accepted must
  // therefore get all three shifts from here, each of them 3, 7, 11 or 15.
  auto attr = lut::LutAttrV31ConvLut::Create();
  attr->left_ploy_shift = left;
  attr->mapping_shift = mapping;
  attr->right_ploy_shift = right;
  return attr;
}

TEST(CheckModelLegalityTest, LookupTablesNeedTheUnitOfTheirForm) {
  // The common start of every refusal is escaped for a regular expression and anchored, so each
  // case adds only its reason.
  const std::string prefix = "^unsupported model: Layer \"lut\" \\(LUT\\): ";
  // Each case fixes the march, the types and the form of the table. The unfused fast table still
  // has the shifts of a new record, but it must be reported as unfused, so that reason has to be
  // found before the shifts are judged. The first generation's piecewise table is accepted here
  // because the recording check for its range refuses nothing.
  const struct {
    const char* name;
    uint32_t march;
    std::shared_ptr<LutInst> lut;
    std::string message;  // empty: accepted
  } kCases[] = {
      {"zoned table on velna", kMarchQ7,
       Lut(ELEMENT_TYPE_INT16, ELEMENT_TYPE_INT16, lut::LutAttrV31ForInt16::Create(), false),
       prefix + "This architecture does not support Lut operator\n$"},
      {"fast table on velna2", kMarchQ7A,
       Lut(ELEMENT_TYPE_INT16, ELEMENT_TYPE_INT16, lut::LutAttrV31ConvLut::Create(), false),
       prefix + "This architecture does not support Lut operator\n$"},
      {"piecewise table on velna: the range check's", kMarchQ7,
       Lut(ELEMENT_TYPE_INT8, ELEMENT_TYPE_INT8, nullptr, false), ""},
      {"zoned table", kMarchV31, Lut(ELEMENT_TYPE_INT16, ELEMENT_TYPE_INT8, lut::LutAttrV31ForInt16::Create(), true),
       ""},
      {"zoned table of int8", kMarchV3E,
       Lut(ELEMENT_TYPE_INT8, ELEMENT_TYPE_INT8, lut::LutAttrV31ForInt16::Create(), true),
       prefix + "a zoned table \\(Lut2\\) looks int16 values up into int8 or int16 values, not int8 to int8\n$"},
      {"byte table of int16", kMarchV31,
       Lut(ELEMENT_TYPE_INT16, ELEMENT_TYPE_INT8, lut::LutAttrV31ForInt8::Create(), true),
       prefix + "a byte table looks int8 values up into int8 values, not int16 to int8\n$"},
      {"fast table before fusing", kMarchV3S, Lut(ELEMENT_TYPE_INT16, ELEMENT_TYPE_INT16, FastTable(3, 7, 15), false),
       ""},
      {"fast table of every shift", kMarchV31, Lut(ELEMENT_TYPE_INT16, ELEMENT_TYPE_INT16, FastTable(11, 15, 3), false),
       ""},
      {"fast table of a new record's shifts", kMarchV31,
       Lut(ELEMENT_TYPE_INT16, ELEMENT_TYPE_INT16, lut::LutAttrV31ConvLut::Create(), false),
       prefix + "a fast lookup table \\(LutFast\\) with left_ploy_shift 0 is not supported: its shifts are 3, 7, 11 "
                "or 15\n$"},
      {"fast table of a mapping shift of 8", kMarchV3E,
       Lut(ELEMENT_TYPE_INT16, ELEMENT_TYPE_INT16, FastTable(3, 8, 3), false),
       prefix + "a fast lookup table \\(LutFast\\) with mapping_shift 8 is not supported: its shifts are 3, 7, 11 "
                "or 15\n$"},
      {"fast table of a right shift of 16", kMarchV31,
       Lut(ELEMENT_TYPE_INT16, ELEMENT_TYPE_INT16, FastTable(7, 7, 16), false),
       prefix + "a fast lookup table \\(LutFast\\) with right_ploy_shift 16 is not supported: its shifts are 3, 7, "
                "11 or 15\n$"},
      {"fast table left unfused", kMarchV3S,
       Lut(ELEMENT_TYPE_INT16, ELEMENT_TYPE_INT16, lut::LutAttrV31ConvLut::Create(), true),
       prefix + "a fast lookup table \\(LutFast\\) runs only fused into the convolution that writes its input, and "
                "its input is not the int16 output of a convolution\n$"},
      {"piecewise table of int8", kMarchV31, Lut(ELEMENT_TYPE_INT8, ELEMENT_TYPE_INT8, nullptr, false), ""},
      {"piecewise table of int16", kMarchV31, Lut(ELEMENT_TYPE_INT16, ELEMENT_TYPE_INT16, nullptr, false),
       prefix + "a lookup table given by its piecewise parameters is built for int8 values into int8 values alone, "
                "not int16 to int16 \\(a Lut2 layer describes a table of int16 values\\)\n$"},
      {"piecewise table of int8 into int16", kMarchV3E, Lut(ELEMENT_TYPE_INT8, ELEMENT_TYPE_INT16, nullptr, false),
       prefix + "a lookup table given by its piecewise parameters is built for int8 values into int8 values alone, "
                "not int8 to int16 \\(a Lut2 layer describes a table of int16 values\\)\n$"},
  };
  for (const auto& c : kCases) {
    if (c.message.empty()) {
      // The instructions were made with the case table and are shared with it, so the check must
      // leave them as they are.
      Check(c.march, {c.lut}, 0);
    } else {
      EXPECT_EXIT(Check(c.march, {c.lut}, 0), ::testing::ExitedWithCode(1), c.message) << c.name;
    }
  }
}

// The batch of 2 in the input is what makes this a batched layer. The bare instruction has no box
// list or attributes, so this rule must be reached without reading them.
TEST(CheckModelLegalityTest, RoiAlignInBatchModeIsUnsupported) {
  auto roi = MakeTestInst(ROI_ALIGN, "roi", {Io("in", kFeatureModelInput, {2, 8, 8, 4})}, {Io("out", 2, {2, 2, 2, 4})});
  EXPECT_EXIT(Check(kMarchV31, {roi}), ::testing::ExitedWithCode(1),
              "unsupported model: Layer \"roi\" \\(ROI_ALIGN\\): ROIAlign operator does not support batch mode");
}

// Each generation lowers one form of the optical pyramid; the other is refused by its rule rather
// than reaching the lowering's internal error.
TEST(CheckModelLegalityTest, OpticalPyramidOfTheFormItsGenerationLowers) {
  // The message quotes a phrase in parentheses at its end. The parentheses are escaped here
  // because the text is used directly as a regular expression.
  const char* kNative =
      "unsupported model: Layer \"pyr\" \\(OPTICAL_PYRAMID\\): an optical pyramid of the native form is not "
      "supported on the first generation, whose pyramid takes four pixels of a row in the channels \\(only "
      "V31Family support the InputMode::NATIVE\\)";
  const char* kFolded =
      "unsupported model: Layer \"pyr\" \\(OPTICAL_PYRAMID\\): an optical pyramid of the folded form is not "
      "supported on the second generation, whose pyramid takes one pixel per element \\(V31Family not support "
      "the InputMode::FOLD_W_TO_C_4\\)";
  const char* kChannels =
      "unsupported model: Layer \"pyr\" \\(OPTICAL_PYRAMID\\): an image of 4 channels is not supported by the "
      "native form of the optical pyramid, which reads one pixel per element \\(pyr:for NATIVE input_mode, input "
      "channel num should be 1.\\)";
  const char* kGradients =
      "unsupported model: Layer \"pyr\" \\(OPTICAL_PYRAMID\\): gradients of type int8 are not supported by the "
      "native form of the optical pyramid \\(InputMode::NATIVE only support int16 for gradient\\)";
  // folded is stored as the layer's fold_channels, and channels goes with it: 4 for the folded
  // form and 1 for the native one. The case of the native form with 4 channels breaks that pairing
  // on purpose.
  struct Case {
    const char* name;
    uint32_t march;
    int32_t folded;
    uint32_t channels;
    const char* gradients;
    const char* message;  // null: accepted
  };
  // The form is judged against the generation first. The remaining rules, on channels and gradient
  // type, concern the native form where it is supported; int8 gradients pass with the folded form
  // on velna and are refused with the native form on doraq.
  const Case kCases[] = {
      {"native on velna", kMarchQ7, 0, 1, "int16", kNative},
      {"native on velna2", kMarchQ7A, 0, 1, "int16", kNative},
      {"folded on doraq", kMarchV31, 1, 4, "int16", kFolded},
      {"folded on doraq-k317-03", kMarchV3S, 1, 4, "int16", kFolded},
      {"native on doraq-e", kMarchV3E, 0, 1, "int16", nullptr},
      {"folded on velna", kMarchQ7, 1, 4, "int8", nullptr},
      {"native of 4 channels on doraq", kMarchV31, 0, 4, "int16", kChannels},
      {"native of int8 gradients on doraq", kMarchV31, 0, 1, "int8", kGradients},
  };
  for (const Case& c : kCases) {
    // One scaled level and no gradient level are asked for, with one output to match. The gradient
    // type is still given, and the native form is refused for int8 gradients although no gradient
    // output is requested.
    auto pyramid =
        std::make_shared<OpticalPyramidInst>("pyr", Tensors{Io("in", kFeatureModelInput, {1, 8, 12, c.channels})},
                                             Tensors{Io("level1", 2, {1, 4, 6, c.channels})}, std::vector<int32_t>{1},
                                             std::vector<int32_t>{}, 1, 0, 4, "int8", c.gradients);
    // The constructor takes no argument for the form, so it is set here before the check reads it.
    pyramid->fold_channels = c.folded;
    if (c.message == nullptr) {
      Check(c.march, {pyramid}, 0);
    } else {
      EXPECT_EXIT(Check(c.march, {pyramid}, 0), ::testing::ExitedWithCode(1), c.message) << c.name;
    }
  }
}

// A detection post-process of two feature maps takes an entry per feature map in each of its
// per-level lists, and exactly one class count per feature map.
// The folded form mirrors a level's border from blocks of 8 groups of four pixels: a level it
// scales down or takes the gradients of must be 8 groups wide at least; the highest level is
// neither, and the constant border takes any width.
TEST(CheckModelLegalityTest, MirroredFoldedPyramidLevelsHoldABlockOfEightGroups) {
  // scalars and grads list the levels to output. Level 1 has half the input's width, so an input
  // of 16 groups gives 8, one of 14 gives 7 and one of 12 gives 6.
  struct Case {
    const char* name;
    uint32_t width;  // groups of four pixels
    std::vector<int32_t> scalars;
    std::vector<int32_t> grads;
    int32_t border;       // 2 mirrored, 4 constant
    const char* refusal;  // null: accepted
  };
  // Asking for level 2 makes level 1 a source that is scaled down, so it needs 8 groups. Asking
  // for level 1 alone leaves it the highest level, and 7 groups pass. Its gradients bring the
  // limit back, as the gradient case of 7 groups shows.
  const Case kCases[] = {
      {"level 1 of 8 groups scaled down", 16, {2}, {}, 2, nullptr},
      {"level 1 of 6 groups scaled down",
       12,
       {2},
       {},
       2,
       "^unsupported model: Layer \"pyr\" \\(OPTICAL_PYRAMID\\): level 1 of the folded optical pyramid is 6 groups "
       "of four pixels wide, but its mirrored border is built from blocks of 8 groups \\(give a level of at least "
       "32 pixels, or the constant border\\)\n$"},
      {"the highest level of 7 groups", 14, {1}, {}, 2, nullptr},
      {"gradients of a level of 8 groups", 16, {}, {1}, 2, nullptr},
      {"gradients of a level of 7 groups", 14, {}, {1}, 2, "level 1 of the folded optical pyramid is 7 groups"},
      {"level 1 of 6 groups, constant border", 12, {2}, {}, 4, nullptr},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    // The instruction needs one output for each requested scaled level and each requested gradient
    // level, so the list grows with the two vectors.
    Tensors outs;
    for (size_t i = 0; i < c.scalars.size() + c.grads.size(); ++i)
      outs.push_back(Io("out" + std::to_string(i), 2, {1, 4, 4, 4}));
    auto pyramid =
        std::make_shared<OpticalPyramidInst>("pyr", Tensors{Io("in", kFeatureModelInput, {1, 16, c.width, 4})}, outs,
                                             c.scalars, c.grads, 2, 0, c.border, "int8", "int8");
    pyramid->fold_channels = 1;
    if (c.refusal == nullptr) {
      Check(kMarchQ7A, {pyramid}, 0);
    } else {
      // One expected text is only the middle of the message and the other is anchored. Both work
      // because the pattern may match anywhere in the output.
      EXPECT_EXIT(Check(kMarchQ7A, {pyramid}, 0), ::testing::ExitedWithCode(1), c.refusal);
    }
  }
}

TEST(CheckModelLegalityTest, DetectionListsCoverEveryFeatureMap) {
  using Attr = DetectionPostProcessAttr;
  // The lambda starts from attributes that are valid for two feature maps and lets the caller
  // break a single list. Any refusal can then be traced to that one change.
  const auto dpp = [](const std::function<void(Attr&)>& change) {
    Attr a;
    a.use_clipping_list = {0, 0};
    a.anchor_start_addr = {0, 1};
    a.class_num_list = {11, 11};
    a.class_offset_list = {0, 0};
    a.feature_stride_h = {8, 16};
    a.feature_stride_w = {8, 16};
    a.num_anchors = {1, 1};
    // An empty function means no change. The test is needed because calling an empty std::function
    // throws.
    if (change) change(a);
    // Two feature maps come first, then the anchors and the exponent table. The number of feature
    // maps, against which the lists are measured, is 2 although there are 4 inputs.
    const Tensors ins{Io("p3", kFeatureModelInput, {1, 32, 32, 16}), MakeFeature("p4", {1, 16, 16, 16}),
                      MakeFeature("anchors", {1, 1, 2, 4}, ELEMENT_TYPE_INT32),
                      MakeFeature("exp", {1, 1, 1, 256}, ELEMENT_TYPE_INT32)};
    return std::make_shared<DetectionPostProcessInst>("boxes", ins, Tensors{Io("out", 2, {1, 1, 100, 6})}, a);
  };
  // The unchanged attributes must pass on all four marches, otherwise the refusals below would
  // prove nothing about the changed list.
  for (const uint32_t march : {kMarchQ7, kMarchQ7A, kMarchV31, kMarchV3E}) Check(march, {dpp(nullptr)}, 0);
  // The two block-size lists keep their five default entries; longer lists than the feature maps
  // are read up to the last feature map.
  Check(kMarchV31, {dpp([](Attr& a) { a.num_anchors = {1, 1, 1}; })}, 0);
  struct Case {
    const char* name;
    std::function<void(Attr&)> change;
    const char* refusal;
  };
  const std::string prefix = "^unsupported model: layer \"boxes\": its list ";
  // A list that is too short is refused in each case, and the class counts are also refused when
  // there are too many. The text changes between 1 entry and 0 or 3 entries. Some cases give only
  // the start of the message, which is enough for the pattern.
  const Case kCases[] = {
      {"one class count", [](Attr& a) { a.class_num_list = {11}; },
       "class_num_list holds 1 entry for 2 feature maps: a detection post-process takes one class count per "
       "feature map\n"},
      {"three class counts",
       [](Attr& a) {
         a.class_num_list = {11, 11, 11};
       },
       "class_num_list holds 3 entries for 2 feature maps: a detection post-process takes one class count per "
       "feature map\n"},
      {"one anchor count", [](Attr& a) { a.num_anchors = {1}; }, "num_anchors holds 1 entry for 2 feature maps"},
      {"one class offset", [](Attr& a) { a.class_offset_list = {0}; },
       "class_offset_list holds 1 entry for 2 feature maps: a detection post-process takes an entry for each "
       "feature map\n"},
      {"no anchor start", [](Attr& a) { a.anchor_start_addr.clear(); },
       "anchor_start_addr holds 0 entries for 2 feature maps"},
      {"one vertical stride", [](Attr& a) { a.feature_stride_h = {8}; }, "feature_stride_h holds 1 entry"},
      {"one horizontal stride", [](Attr& a) { a.feature_stride_w = {8}; }, "feature_stride_w holds 1 entry"},
      {"one clipping flag", [](Attr& a) { a.use_clipping_list = {0}; }, "use_clipping_list holds 1 entry"},
      {"one block height", [](Attr& a) { a.__h_block_size_list__ = {-1}; }, "__h_block_size_list__ holds 1 entry"},
      {"one block width", [](Attr& a) { a.__w_block_size_list__ = {-1}; }, "__w_block_size_list__ holds 1 entry"},
  };
  for (const Case& c : kCases) {
    // One march of each generation is tried, since the rule about list lengths does not depend on
    // the march.
    for (const uint32_t march : {kMarchQ7A, kMarchV31}) {
      EXPECT_EXIT(Check(march, {dpp(c.change)}, 0), ::testing::ExitedWithCode(1), prefix + c.refusal) << c.name;
    }
  }
}

// The first generation's detection post-process starts its blocks at multiples of 8 columns: a
// narrower block width that does not cover its map is refused by the layer's name there.
TEST(CheckModelLegalityTest, FirstGenerationDetectionBlocksStartAtGroupsOfEightColumns) {
  // The attributes are those of a valid layer for two maps of 32 and 16 columns. The block widths
  // are the single thing a case changes, one for each map.
  const auto dpp = [](std::vector<int32_t> widths) {
    DetectionPostProcessAttr a;
    a.use_clipping_list = {0, 0};
    a.anchor_start_addr = {0, 1};
    a.class_num_list = {11, 11};
    a.class_offset_list = {0, 0};
    a.feature_stride_h = {8, 16};
    a.feature_stride_w = {8, 16};
    a.num_anchors = {1, 1};
    a.__w_block_size_list__ = std::move(widths);
    const Tensors ins{Io("p3", kFeatureModelInput, {1, 32, 32, 16}), MakeFeature("p4", {1, 16, 16, 16}),
                      MakeFeature("anchors", {1, 1, 2, 4}, ELEMENT_TYPE_INT32),
                      MakeFeature("exp", {1, 1, 1, 256}, ELEMENT_TYPE_INT32)};
    return std::make_shared<DetectionPostProcessInst>("boxes", ins, Tensors{Io("out", 2, {1, 1, 100, 6})}, a);
  };
  struct Case {
    const char* name;
    std::vector<int32_t> widths;
    const char* refusal;  // "" when accepted
  };
  // Blocks start at multiples of their width. A width of 4 puts the second block at column 4, and
  // 12 puts it at column 12 of a map of 16, and neither is a multiple of 8. A width of 20 is no
  // multiple of 8 either, but it covers the 16 columns, so the one block starts at 0.
  const Case kCases[] = {
      {"whole maps", {-1, -1}, ""},
      {"blocks of 8 and 16 columns", {8, 16}, ""},
      {"a block wider than its map", {16, 20}, ""},
      {"blocks of 4 columns",
       {4, -1},
       "its blocks of 4 columns over the 32 columns of feature map 0 \\(\"p3\"\\) are not supported on the first "
       "generation, whose detection post-process starts each block at a multiple of 8 columns\n"},
      {"blocks of 12 columns on the second map",
       {-1, 12},
       "its blocks of 12 columns over the 16 columns of feature map 1 \\(\"p4\"\\)"},
  };
  for (const Case& c : kCases) {
    for (const uint32_t march : {kMarchQ7, kMarchQ7A}) {
      // Both the layer and the pattern depend on the case, and the accepted ones are recognised by
      // the empty text since a C string is stored here and not a null pointer.
      if (std::string(c.refusal).empty()) {
        Check(march, {dpp(c.widths)}, 0);
      } else {
        EXPECT_EXIT(Check(march, {dpp(c.widths)}, 0), ::testing::ExitedWithCode(1),
                    std::string("^unsupported model: layer \"boxes\": ") + c.refusal)
            << c.name;
      }
    }
  }
  // The second generation does not cut its detection post-process into blocks.
  Check(kMarchV31, {dpp({4, 12})}, 0);
}

// The R-CNN post-process reads its proposals from a detection post-process's box list: a model
// input in that place is refused by the layer's name on every march.
TEST(CheckModelLegalityTest, RcnnBoxesComeFromADetectionPostProcess) {
  // The proposals are either a model input or an internal tensor, with the same shape and type in
  // both forms. The accepted form has no writer in the list either, so the check goes by the
  // tensor being a model input.
  const auto rcnn = [](bool model_input) {
    auto proposals = model_input ? Io("proposals", kFeatureModelInput, {1, 1, 16, 6}, ELEMENT_TYPE_INT16)
                                 : MakeFeature("proposals", {1, 1, 16, 6}, ELEMENT_TYPE_INT16);
    // The scores already have input index 0, so the proposals take 1 when they are a model input
    // too.
    if (model_input) proposals->attributes->input_index = 1;
    Tensors ins{proposals, Io("scores", kFeatureModelInput, {16, 1, 1, 2}, ELEMENT_TYPE_FLOAT32),
                MakeFeature("deltas", {16, 1, 1, 8}, ELEMENT_TYPE_FLOAT32)};
    return std::make_shared<RCNNPostProcessInst>(
        "refine", ins,
        Tensors{Io("out0", 2, {1, 1, 8, 6}, ELEMENT_TYPE_INT16), Io("out1", 2, {1, 1, 8, 6}, ELEMENT_TYPE_FLOAT32)},
        RcnnPostProcessParams{});
  };
  // The box list and the march vary, and the accepted and the refused form are tried on each
  // march, so the rule does not belong to one generation.
  for (const uint32_t march : {kMarchQ7, kMarchQ7A, kMarchV31, kMarchV3E}) {
    Check(march, {rcnn(false)});
    EXPECT_EXIT(Check(march, {rcnn(true)}), ::testing::ExitedWithCode(1),
                "^unsupported model: layer \"refine\": its box list \"proposals\" is a model input, but an R-CNN "
                "post-process reads the box list that a detection post-process writes\n");
  }
}

// A convolution rectifies int8 values on every march; the second generation clips int16 ones with
// its element-wise maximum and minimum, and the first writes no int16 values at all.
TEST(CheckModelLegalityTest, ReluInputsOfTheTypesTheMarchesRectify) {
  // Input and output have the same type. No clipping value is set, as the rule looks at the type
  // and not at the bound.
  auto relu = [](uint32_t type) {
    return MakeTestInst(RELU_X, "relu", {Io("x", kFeatureModelInput, {1, 4, 4, 8}, type)},
                        {Io("y", kFeatureModelOutput, {1, 4, 4, 8}, type)});
  };
  for (uint32_t march : {kMarchQ7, kMarchQ7A, kMarchV31, kMarchV3E}) Check(march, {relu(ELEMENT_TYPE_INT8)}, 0);
  for (uint32_t march : {kMarchV31, kMarchV3E}) Check(march, {relu(ELEMENT_TYPE_INT16)}, 0);
  for (uint32_t march : {kMarchQ7, kMarchQ7A}) {
    EXPECT_EXIT(Check(march, {relu(ELEMENT_TYPE_INT16)}, 0), ::testing::ExitedWithCode(1),
                "^unsupported model: layer \"relu\": an int16 ReLU is not supported on the first generation, which "
                "rectifies int8 values only\n$");
    // The int32 refusal differs by generation in its advice: here the input must be int8, while
    // the second generation also offers int16. The text has to follow the march.
    EXPECT_EXIT(Check(march, {relu(ELEMENT_TYPE_INT32)}, 0), ::testing::ExitedWithCode(1),
                "^unsupported model: layer \"relu\": a ReLU of int32 values is not supported; its input must be "
                "int8\n$");
    // The first generation holds no uint8 feature of any layer.
    EXPECT_EXIT(Check(march, {relu(ELEMENT_TYPE_UINT8)}, 0), ::testing::ExitedWithCode(1),
                "^unsupported model: layer \"relu\": the uint8 feature \"x\" is not supported on the first "
                "generation, whose units read and write signed features\n$");
  }
  EXPECT_EXIT(Check(kMarchV31, {relu(ELEMENT_TYPE_INT32)}, 0), ::testing::ExitedWithCode(1),
              "^unsupported model: layer \"relu\": a ReLU of int32 values is not supported; its input must be int8 "
              "or int16\n$");
}

// The first generation's rescale is an output stage that scales and shifts narrowed values only.
TEST(CheckModelLegalityTest, FirstGenerationRescalesIntoNarrowValuesOnly) {
  // The input is int8 in every case and the output type is the parameter, because the rule is
  // about what a rescale writes and not about what it reads.
  auto rescale = [](uint32_t type) {
    return MakeTestInst(RESCALE, "rescale", {Io("x", kFeatureModelInput, {1, 8, 8, 16})},
                        {Io("y", kFeatureModelOutput, {1, 8, 8, 16}, type)});
  };
  for (uint32_t march : {kMarchQ7, kMarchQ7A}) {
    // Both narrow types are accepted before the int32 output is refused, which puts the limit
    // between 16 and 32 bits.
    for (uint32_t type : {ELEMENT_TYPE_INT8, ELEMENT_TYPE_INT16}) Check(march, {rescale(type)}, 0);
    EXPECT_EXIT(Check(march, {rescale(ELEMENT_TYPE_INT32)}, 0), ::testing::ExitedWithCode(1),
                "^unsupported model: layer \"rescale\": a rescale into int32 values is not supported on the first "
                "generation, which writes rescaled values as int8 or int16 only\n$");
  }
}

// Precisions 8 and 14 have a lowering into convolutions; any other is refused naming the layer.
TEST(CheckModelLegalityTest, LinearPolynomialsOfPrecision8Or14Only) {
  // The weights follow the precision: int8 for 8 and int16 for anything else. The refused
  // precisions 16 and 12 thus come with int16 weights, the same type as the accepted 14, so the
  // precision itself is what is judged.
  auto poly = [](uint32_t precision) {
    const uint32_t weight_type = precision == 8 ? ELEMENT_TYPE_INT8 : ELEMENT_TYPE_INT16;
    return std::make_shared<LinearPolynomial>(
        "poly",
        Tensors{Io("x", kFeatureModelInput, {1, 3, 5, 4}), MakeFeature("w", {2, 1, 1, 4}, weight_type),
                MakeFeature("b", {1, 1, 1, 2}, ELEMENT_TYPE_INT32)},
        Tensors{Io("y", kFeatureModelOutput, {1, 3, 5, 2})}, precision, false);
  };
  for (uint32_t march : {kMarchQ7, kMarchV31}) {
    Check(march, {poly(8)}, 0);
    Check(march, {poly(14)}, 0);
    // 16 lies above the accepted 14 and 12 below it, so the check must compare with the two
    // allowed values and not with a range.
    for (uint32_t precision : {16u, 12u}) {
      EXPECT_EXIT(Check(march, {poly(precision)}, 0), ::testing::ExitedWithCode(1),
                  "^unsupported model: layer \"poly\": a linear polynomial of precision " + std::to_string(precision) +
                      " is not supported; its weights are int8 values \\(precision 8\\) or int16 values within "
                      "14 bits \\(precision 14\\)\n$");
    }
  }
}

TEST(CheckModelLegalityTest, FirstGenerationStepwiseFitsReadInt8OrInt32AndWriteInt8) {
  // Input and output types are chosen separately because the input may be wider than the output:
  // int32 into int8 is an accepted pair.
  auto fit = [](uint32_t in, uint32_t out) {
    return std::make_shared<StepwiseFitInst>("fit", Tensors{Io("x", kFeatureModelInput, {1, 3, 5, 4}, in)},
                                             Tensors{Io("y", kFeatureModelOutput, {1, 3, 5, 4}, out)});
  };
  for (uint32_t march : {kMarchQ7, kMarchQ7A}) {
    Check(march, {fit(ELEMENT_TYPE_INT8, ELEMENT_TYPE_INT8)}, 0);
    Check(march, {fit(ELEMENT_TYPE_INT32, ELEMENT_TYPE_INT8)}, 0);
    // An int16 input is refused although int8 and int32 pass, so the accepted types are a list and
    // not a limit on the width.
    EXPECT_EXIT(Check(march, {fit(ELEMENT_TYPE_INT16, ELEMENT_TYPE_INT8)}, 0), ::testing::ExitedWithCode(1),
                "^unsupported model: layer \"fit\": a stepwise fit of int16 values is not supported on the first "
                "generation; its input must be int8 or int32\n$");
    // Here the input is valid and the output is not, which makes the check report the output in
    // words of its own.
    EXPECT_EXIT(Check(march, {fit(ELEMENT_TYPE_INT8, ELEMENT_TYPE_INT16)}, 0), ::testing::ExitedWithCode(1),
                "^unsupported model: layer \"fit\": a stepwise fit writing int16 values is not supported on the "
                "first generation; its output must be int8\n$");
  }
}

TEST(CheckModelLegalityTest, ChannelMaxIndicesFitTheOutputType) {
  // The range of indices depends on channels and class_offset together, and it matters only if
  // return_choice keeps the index.
  struct Case {
    uint32_t channels;
    uint32_t type;
    int32_t return_choice;
    int32_t class_offset;
    const char* refusal;  // empty: accepted
  };
  // The largest index is class_offset + channels - 1. With 128 channels that is 127, which an int8
  // holds, and with 129 it is 128, which it does not. Ten channels from an offset of 118 end at
  // 127 and pass, while an offset of 119 ends at 128. 136 channels pass when only the value is
  // kept, and 300 pass with an int16 output.
  const Case kCases[] = {
      {128, ELEMENT_TYPE_INT8, ChannelMaxInst::INDEX_ONLY, 0, ""},
      {129, ELEMENT_TYPE_INT8, ChannelMaxInst::INDEX_ONLY, 0,
       "0 to 128 do not fit its int8 output \"y\", whose "
       "values are -128 to 127"},
      {136, ELEMENT_TYPE_INT8, ChannelMaxInst::VALUE_ONLY, 0, ""},
      {300, ELEMENT_TYPE_INT16, ChannelMaxInst::INDEX_ONLY, 0, ""},
      {10, ELEMENT_TYPE_INT8, ChannelMaxInst::INDEX_ONLY, 118, ""},
      {10, ELEMENT_TYPE_INT8, ChannelMaxInst::INDEX_ONLY, 119,
       "119 to 128 do not fit its int8 output \"y\", whose "
       "values are -128 to 127"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.channels);
    // The output has the input's element type, as both are made from c.type.
    auto max = std::make_shared<ChannelMaxInst>("cmax", Io("x", kFeatureModelInput, {1, 3, 5, c.channels}, c.type),
                                                Io("y", kFeatureModelOutput, {1, 3, 5, 1}, c.type));
    max->return_choice = c.return_choice;
    max->class_offset = c.class_offset;
    if (std::string(c.refusal).empty()) {
      Check(kMarchV31, {max}, 0);
    } else {
      EXPECT_EXIT(Check(kMarchV31, {max}, 0), ::testing::ExitedWithCode(1),
                  std::string("^unsupported model: layer \"cmax\": the channel max keeps the index of the maximum, "
                              "but its indices ") +
                      c.refusal + "\n$");
    }
  }
}

// The first generation writes each group of a grouped channel max as rows of their own, which its
// CPU post-processes read and nothing else gathers into the layer's channels.
TEST(CheckModelLegalityTest, FirstGenerationRefusesAGroupedChannelMaxOfTheModelByName) {
  struct Case {
    // The reader decides whether groups are allowed, so each case names its type. NOP never
    // becomes an instruction here; it stands for having no reader.
    const char* name;
    uint32_t march;
    uint32_t groups;
    uint32_t reader;  // the type of the Inst that reads the result; NOP: a model output
    bool refused;
  };
  const Case kCases[] = {
      {"one group into a model output", kMarchQ7, 1, NOP, false},
      {"two groups into a model output", kMarchQ7, 2, NOP, true},
      {"three groups read by a convolution", kMarchQ7A, 3, CONV, true},
      {"groups merged on the CPU", kMarchQ7, 4, CHANNEL_MAX_POST_PROCESS, false},
      {"groups of a heat map", kMarchQ7A, 4, HEATMAP_POST_PROCESS, false},
      {"two groups on the second generation", kMarchV31, 2, NOP, false},
  };
  for (const Case& c : kCases) {
    // Without a reader, y must be a model output. With one, y is an internal tensor and the reader
    // writes the model output instead.
    const bool model_output = c.reader == NOP;
    const std::shared_ptr<Tensor> y = model_output ? Io("y", kFeatureModelOutput, {1, 3, 5, 2 * c.groups})
                                                   : MakeFeature("y", {1, 3, 5, 2 * c.groups});
    // The input has 6 channels and the output 2 for each group, so the shapes stay consistent as
    // the number of groups changes.
    auto max = std::make_shared<ChannelMaxInst>("cmax", Io("x", kFeatureModelInput, {1, 3, 5, 6 * c.groups}), y);
    max->group_number = c.groups;
    std::vector<std::shared_ptr<Inst>> insts(1, max);
    if (!model_output) {
      std::vector<std::shared_ptr<Tensor>> read(1, y);
      std::vector<std::shared_ptr<Tensor>> written(1, Io("z", kFeatureModelOutput, {1, 3, 5, 2}));
      // The reader is a bare instruction appended after the channel max. The check can only learn
      // about it by looking up who reads y, and then by its type.
      insts.push_back(MakeTestInst(c.reader, "reader", std::move(read), std::move(written)));
    }
    if (!c.refused) {
      Check(c.march, insts, 0);
      continue;
    }
    // The three-group case has a convolution as reader and is refused in the same words as a model
    // output, so being read by another layer is not enough to pass.
    EXPECT_EXIT(Check(c.march, insts, 0), ::testing::ExitedWithCode(1),
                "^unsupported model: layer \"cmax\": a channel max of " + std::to_string(c.groups) +
                    " groups is not supported on the first generation, whose unit writes the results of each group as "
                    "rows of their own, which none of its instructions gathers into the layer's channels\n$")
        << c.name;
  }
}

// A value-only channel max of the first generation folds its index and value pairs within one
// slice group: one block row for every 32 columns of every row of the map.
TEST(CheckModelLegalityTest, FirstGenerationRefusesAValueOnlyChannelMaxOverTooManyBlocksByName) {
  // h and w decide the number of blocks and the march decides the limit; a return_choice other
  // than the value alone takes the layer out of the rule.
  struct Case {
    uint32_t march;
    uint32_t h, w;
    int32_t return_choice;
    const char* refusal;  // empty: accepted
  };
  // The count is h times w / 32 rounded up. 112 x 112 gives 112 x 4 = 448, and 224 x 224 gives 224
  // x 7 = 1568, above velna's 1024 but within velna2's 2048. 300 x 224 gives 2100 and exceeds
  // both. 1024 x 32 is exactly the limit and passes, while one more row is refused.
  const Case kCases[] = {
      {kMarchQ7, 112, 112, ChannelMaxInst::VALUE_ONLY, ""},
      {kMarchQ7, 1024, 32, ChannelMaxInst::VALUE_ONLY, ""},
      {kMarchQ7, 1025, 32, ChannelMaxInst::VALUE_ONLY,
       "1 x 1025 x 32 is not supported on the first generation, "
       "which folds its index and value pairs within 1024 blocks "
       "of 32 columns; the map has 1025"},
      {kMarchQ7, 224, 224, ChannelMaxInst::VALUE_ONLY,
       "1 x 224 x 224 is not supported on the first generation, "
       "which folds its index and value pairs within 1024 blocks "
       "of 32 columns; the map has 1568"},
      {kMarchQ7, 224, 224, ChannelMaxInst::INDEX_AND_VALUE, ""},
      {kMarchQ7A, 224, 224, ChannelMaxInst::VALUE_ONLY, ""},
      {kMarchQ7A, 300, 224, ChannelMaxInst::VALUE_ONLY,
       "1 x 300 x 224 is not supported on the first generation, "
       "which folds its index and value pairs within 2048 blocks "
       "of 32 columns; the map has 2100"},
      {kMarchV31, 300, 224, ChannelMaxInst::VALUE_ONLY, ""},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(std::to_string(c.march) + " " + std::to_string(c.h) + "x" + std::to_string(c.w));
    // The map keeps 8 channels in every case, so its size is not counted by channels.
    auto max = std::make_shared<ChannelMaxInst>("cmax", Io("x", kFeatureModelInput, {1, c.h, c.w, 8}),
                                                Io("y", kFeatureModelOutput, {1, c.h, c.w, 1}));
    max->return_choice = c.return_choice;
    if (std::string(c.refusal).empty()) {
      Check(c.march, {max}, 0);
    } else {
      EXPECT_EXIT(Check(c.march, {max}, 0), ::testing::ExitedWithCode(1),
                  std::string("^unsupported model: layer \"cmax\": a channel max of the value alone over a map of ") +
                      c.refusal + "\n$");
    }
  }
}

TEST(CheckModelLegalityTest, FirstGenerationPoolingsOfInt8ValuesOnly) {
  // Types of input and output are separate arguments, since an int16 value on either side is
  // enough for a refusal.
  auto pool = [](uint32_t in, uint32_t out, uint32_t mode) {
    return std::make_shared<PoolingInst>("pool", Io("x", kFeatureModelInput, {1, 8, 8, 4}, in),
                                         Io("y", kFeatureModelOutput, {1, 4, 4, 4}, out), HwPair<uint32_t>{2, 2},
                                         HwPair<int32_t>{1, 1}, HwPair<uint32_t>{2, 2}, mode);
  };
  for (uint32_t march : {kMarchQ7, kMarchQ7A}) {
    Check(march, {pool(ELEMENT_TYPE_INT8, ELEMENT_TYPE_INT8, 0)}, 0);
    // All three pairs with an int16 side get the same message, which speaks of int16 values and
    // does not say whether the input or the output is meant.
    for (const auto& [in, out] :
         {std::pair{ELEMENT_TYPE_INT16, ELEMENT_TYPE_INT16}, std::pair{ELEMENT_TYPE_INT8, ELEMENT_TYPE_INT16},
          std::pair{ELEMENT_TYPE_INT16, ELEMENT_TYPE_INT8}}) {
      EXPECT_EXIT(Check(march, {pool(in, out, 0)}, 0), ::testing::ExitedWithCode(1),
                  "^unsupported model: layer \"pool\": a pooling of int16 values is not supported on the first "
                  "generation, whose poolings read and write int8 values only\n$");
    }
    // After the passes the poolings are the compile's own.
    Check(march, {pool(ELEMENT_TYPE_INT16, ELEMENT_TYPE_INT16, 0)}, 1);
  }
  Check(kMarchV31, {pool(ELEMENT_TYPE_INT16, ELEMENT_TYPE_INT16, 0)}, 0);
}

// The first generation's heat map spreads each window over channels by a convolution that pads
// with zeros: a boundary padding is refused where a window reaches beyond the map, and is the
// constant padding where none does; the second generation's model check judges its own.
TEST(CheckModelLegalityTest, FirstGenerationRefusesAPaddedHeatMapWithTheBoundaryPaddingByName) {
  // A padding along a single axis is enough to reach beyond the map, so the two paddings are
  // separate fields.
  struct Case {
    const char* name;
    uint32_t march;
    int32_t pad_h, pad_w;
    int32_t pad_mode;  // 0 constant, 1 the border value repeated
    bool refused;
  };
  // The boundary mode alone is harmless: it passes when both paddings are 0. The constant mode
  // passes with padding. Only both together, on the first generation, are refused.
  const Case kCases[] = {
      {"boundary, padded", kMarchQ7A, 1, 1, 1, true},
      {"boundary, padded along W alone on velna", kMarchQ7, 0, 1, 1, true},
      {"boundary, unpadded", kMarchQ7A, 0, 0, 1, false},
      {"constant, padded", kMarchQ7A, 1, 1, 0, false},
      {"boundary, padded on doraq", kMarchV31, 1, 1, 1, false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    auto pool = std::make_shared<PoolingInst>("pool", Io("x", kFeatureModelInput, {1, 7, 9, 4}),
                                              Io("y", kFeatureModelOutput, {1, 4, 5, 4}), HwPair<uint32_t>{3, 3},
                                              HwPair<int32_t>{c.pad_h, c.pad_w}, HwPair<uint32_t>{2, 2}, 0);
    // Every case sets pooling_flag_b_, and the expected refusal speaks of a heat-map max pooling,
    // so this flag must be on for the rule to be reached. pooling_option_a_ carries the padding
    // mode of the case.
    pool->pooling_flag_b_ = true;
    pool->pooling_option_a_ = c.pad_mode;
    if (!c.refused) {
      Check(c.march, {pool}, 0);
      continue;
    }
    EXPECT_EXIT(Check(c.march, {pool}, 0), ::testing::ExitedWithCode(1),
                "^unsupported model: Layer \"pool\" \\(POOLING\\): the boundary padding \\(" + std::to_string(c.pad_h) +
                    ", " + std::to_string(c.pad_w) +
                    "\\) is not supported, as a heat-map max pooling pads with zeros on the first generation \\(give "
                    "the constant padding, or no padding\\)\n$");
  }
}

// A global average reading or writing int16 values has no form on the first generation, whether
// its map is one position (a copy), fits one depthwise convolution or needs the fully connected
// form: one of int16 values by the rule of its input's type, one of int8 values into int16 by the
// rule of its int16 output, which names that output; its int32 sum is a convolution's output and
// passes.
TEST(CheckModelLegalityTest, FirstGenerationGlobalAveragesOfInt16ValuesAreRefusedByName) {
  // The kernel is the whole map without padding and the output is one position, which makes the
  // pooling a global one. The shift of 9 keeps the average multiplier above 0 for the sides used
  // here: at 14 x 14 it is 512 / 196, truncated to 2.
  auto gap = [](uint32_t side, uint32_t in, uint32_t out) {
    auto pooling = std::make_shared<PoolingInst>(
        "gap", Io("x", kFeatureModelInput, {1, side, side, 16}, in), Io("y", kFeatureModelOutput, {1, 1, 1, 16}, out),
        HwPair<uint32_t>{side, side}, HwPair<int32_t>{0, 0}, HwPair<uint32_t>{1, 1}, 2);
    pooling->avg_shift_ = 9;
    return pooling;
  };
  for (uint32_t march : {kMarchQ7, kMarchQ7A}) {
    for (uint32_t side : {1u, 5u, 14u}) {
      Check(march, {gap(side, ELEMENT_TYPE_INT8, ELEMENT_TYPE_INT8)}, 0);
      Check(march, {gap(side, ELEMENT_TYPE_INT8, ELEMENT_TYPE_INT32)}, 0);
      // An int16 input gets the input rule's message even when the output is int16 as well, so the
      // input is judged before the output.
      for (const auto& [in, out] :
           {std::pair{ELEMENT_TYPE_INT16, ELEMENT_TYPE_INT16}, std::pair{ELEMENT_TYPE_INT16, ELEMENT_TYPE_INT8}}) {
        EXPECT_EXIT(Check(march, {gap(side, in, out)}, 0), ::testing::ExitedWithCode(1),
                    "^unsupported model: layer \"gap\": a global average pooling of int16 values \\(input \"x\"\\) "
                    "is not supported on the first generation, whose global averages read int8 values alone: give "
                    "the input the type int8\n$")
            << side;
      }
      // With an int8 input the output rule is reached, and its advice offers int8 or int32, the
      // two types that pass above.
      EXPECT_EXIT(Check(march, {gap(side, ELEMENT_TYPE_INT8, ELEMENT_TYPE_INT16)}, 0), ::testing::ExitedWithCode(1),
                  "^unsupported model: layer \"gap\": a global average pooling of int8 values into the int16 output "
                  "\"y\" is not supported on the first generation, whose global average writes no int16 values: "
                  "give the output the type int8 or int32\n$")
          << side;
    }
  }
  Check(kMarchV31, {gap(1, ELEMENT_TYPE_INT16, ELEMENT_TYPE_INT16)}, 0);
}

// The first generation averages int8 values alone; over at most 7 x 7 into int8, int32 or float32
// results (above 7 x 7 the fully connected form's rules judge the output). The model check names
// the layer where the compile once stopped in the layout choice or in its first estimate.
TEST(CheckModelLegalityTest, FirstGenerationGlobalAveragesOfOtherTypesAreRefusedByName) {
  // Height and width are separate so that maps on both sides of 7 x 7 can be made, including those
  // with only one long side.
  auto gap = [](uint32_t h, uint32_t w, uint32_t in, uint32_t out) {
    auto pooling = std::make_shared<PoolingInst>(
        "gap", Io("x", kFeatureModelInput, {1, h, w, 5}, in), Io("y", kFeatureModelOutput, {1, 1, 1, 5}, out),
        HwPair<uint32_t>{h, w}, HwPair<int32_t>{0, 0}, HwPair<uint32_t>{1, 1}, 2);
    pooling->avg_shift_ = 9;
    return pooling;
  };
  // This ending is shared by the refusals of an output type. It begins after the type's name,
  // because each case supplies the layer's size and the type with the matching article.
  const std::string output_rule =
      " output \\(\"y\"\\) is not supported on the first generation, which averages a map of at most 7 x 7 into "
      "int8, int32 or float32 results \\(a scale-quantised one into int8 or int32\\): give the output one of "
      "those types \\(int8 for the average itself\\)\n$";
  const std::string input_rule =
      " values \\(input \"x\"\\) is not supported on the first generation, whose global averages read int8 values "
      "alone: give the input the type int8\n$";
  struct Case {
    const char* name;
    uint32_t h, w, in, out;
    std::string refusal;  // empty: the check takes it
  };
  // The output rule covers a map only while both sides are at most 7, so 7 x 8 with a uint16
  // output passes here. The input rule holds at every size, as the int4 map of 14 x 14 shows. An
  // int8 map of 14 x 14 into int4 passes for the same reason as 7 x 8.
  const Case cases[] = {
      {"int8 into float32 over 7 x 7", 7, 7, ELEMENT_TYPE_INT8, ELEMENT_TYPE_FLOAT32, ""},
      {"int8 into float32 over one pixel", 1, 1, ELEMENT_TYPE_INT8, ELEMENT_TYPE_FLOAT32, ""},
      {"int8 into int32 over 3 x 5", 3, 5, ELEMENT_TYPE_INT8, ELEMENT_TYPE_INT32, ""},
      // Above 7 x 7 the fully connected form's rules refuse these later.
      {"int8 into uint16 over 7 x 8", 7, 8, ELEMENT_TYPE_INT8, ELEMENT_TYPE_UINT16, ""},
      {"int8 into int4 over 14 x 14", 14, 14, ELEMENT_TYPE_INT8, ELEMENT_TYPE_INT4, ""},
      {"int8 into uint16 over 7 x 7", 7, 7, ELEMENT_TYPE_INT8, ELEMENT_TYPE_UINT16,
       "a global average pooling over 7 x 7 positions with a uint16" + output_rule},
      {"int8 into int4 over 1 x 7", 1, 7, ELEMENT_TYPE_INT8, ELEMENT_TYPE_INT4,
       "a global average pooling over 1 x 7 positions with an int4" + output_rule},
      {"int8 into uint32 over 2 x 2", 2, 2, ELEMENT_TYPE_INT8, ELEMENT_TYPE_UINT32,
       "a global average pooling over 2 x 2 positions with a uint32" + output_rule},
      {"int4 into int8 over 14 x 14", 14, 14, ELEMENT_TYPE_INT4, ELEMENT_TYPE_INT8,
       "a global average pooling of int4" + input_rule},
      {"float32 into float32 over 3 x 3", 3, 3, ELEMENT_TYPE_FLOAT32, ELEMENT_TYPE_FLOAT32,
       "a global average pooling of float32" + input_rule},
      {"int32 into int8 over 7 x 7", 7, 7, ELEMENT_TYPE_INT32, ELEMENT_TYPE_INT8,
       "a global average pooling of int32" + input_rule},
  };
  for (uint32_t march : {kMarchQ7, kMarchQ7A}) {
    for (const Case& c : cases) {
      if (c.refusal.empty()) {
        Check(march, {gap(c.h, c.w, c.in, c.out)}, 0);
        continue;
      }
      EXPECT_EXIT(Check(march, {gap(c.h, c.w, c.in, c.out)}, 0), ::testing::ExitedWithCode(1),
                  "^unsupported model: layer \"gap\": " + c.refusal)
          << c.name;
    }
  }
  // A scale-quantised average requantises into int8 or int32 alone.
  auto scaled = [&](uint32_t out) {
    // Adding an empty scale record to the same pooling narrows the accepted outputs: float32
    // passes for a plain average over 7 x 7 and is refused here.
    auto pooling = gap(7, 7, ELEMENT_TYPE_INT8, out);
    pooling->SetSQuantiParam(kernel::SQuantiParam{});
    return pooling;
  };
  for (uint32_t march : {kMarchQ7, kMarchQ7A}) {
    Check(march, {scaled(ELEMENT_TYPE_INT32)}, 0);
    EXPECT_EXIT(Check(march, {scaled(ELEMENT_TYPE_FLOAT32)}, 0), ::testing::ExitedWithCode(1),
                "^unsupported model: layer \"gap\": a global average pooling over 7 x 7 positions with a float32" +
                    output_rule);
  }
  // The second generation's own checks judge its types.
  Check(kMarchV31, {gap(7, 7, ELEMENT_TYPE_INT8, ELEMENT_TYPE_UINT16)}, 0);
}

// A global average above 7 x 7 is one fully connected convolution on the first generation, over
// at most 8 positions for each row of a slice: 8192 on velna, 16384 on velna2, each row of the
// map counted in whole groups of 8 columns, and its rows at most 4088 columns wide, or 4080 for a
// map of more than 4 channels, whose reordered rows are whole groups of 16 columns.
TEST(CheckModelLegalityTest, FirstGenerationRefusesAGlobalAverageOverTooLargeAMapByName) {
  // The channel count comes last with a default of 5, so most cases can leave it out. It matters
  // because a map of more than 4 channels has a tighter limit on its width.
  struct Case {
    uint32_t march;
    uint32_t h, w;
    const char* refusal;  // empty: accepted
    uint32_t c = 5;
  };
  // Rows are first rounded up to groups of 8 columns: 88 x 90 counts as 88 x 96 = 8448 and is
  // above 8192, though 88 x 90 alone is 7920. The width limit follows the channels: with 3
  // channels 4088 columns pass, while 4081 columns of 5 channels round up to 4096 in groups of 16
  // and exceed 4080. A map of 4072 columns rounds to exactly 4080 and passes.
  const Case kCases[] = {
      {kMarchQ7, 7, 7, ""},
      {kMarchQ7, 88, 88, ""},
      {kMarchQ7, 92, 88, ""},
      {kMarchQ7, 1, 1100, ""},
      {kMarchQ7, 96, 96,
       "96 x 96 positions is not supported on VELNA, which averages a map above 7 x 7 in one "
       "fully connected convolution of at most 8192 positions, its rows rounded up to whole "
       "groups of 8 columns; the map has 9216"},
      {kMarchQ7, 88, 90,
       "88 x 90 positions is not supported on VELNA, which averages a map above 7 x 7 in one "
       "fully connected convolution of at most 8192 positions, its rows rounded up to whole "
       "groups of 8 columns; the map has 8448"},
      {kMarchQ7A, 128, 128, ""},
      {kMarchQ7A, 130, 128,
       "130 x 128 positions is not supported on VELNA2, which averages a map above 7 x 7 in "
       "one fully connected convolution of at most 16384 positions, its rows rounded up to "
       "whole groups of 8 columns; the map has 16640"},
      {kMarchQ7A, 224, 224,
       "224 x 224 positions is not supported on VELNA2, which averages a map above 7 x 7 in "
       "one fully connected convolution of at most 16384 positions, its rows rounded up to "
       "whole groups of 8 columns; the map has 50176"},
      {kMarchV31, 224, 224, ""},
      // The map's one fetch counts its rows' groups of 8 columns in 9 bits: at most 4088 columns.
      {kMarchQ7, 1, 4088, "", 3},
      {kMarchQ7A, 2, 4088, "", 4},
      {kMarchQ7, 1, 4089,
       "1 x 4089 positions is not supported on VELNA, which averages a map above 7 x 7 by a "
       "convolution that reads the map in rows of at most 4088 columns, rounded up to whole groups of 8; the "
       "map's rows are 4096"},
      {kMarchQ7A, 1, 4160,
       "1 x 4160 positions is not supported on VELNA2, which averages a map above 7 x 7 by a "
       "convolution that reads the map in rows of at most 4088 columns, rounded up to whole groups of 8; the "
       "map's rows are 4160"},
      {kMarchV31, 1, 4160, ""},
      // More than 4 channels: the fetch moves 4 of them at a time from rows in whole groups of 16
      // columns, at most 4080.
      {kMarchQ7, 1, 4072, "", 16},
      {kMarchQ7, 1, 4080, "", 56},
      {kMarchQ7A, 4, 4080, "", 96},
      {kMarchQ7, 1, 4081,
       "1 x 4081 positions of 5 channels is not supported on VELNA, which moves a map of more than 4 channels "
       "to its averaging convolution 4 channels at a time, from rows of at most 4080 columns in whole groups of "
       "16; the map's rows are 4096"},
      {kMarchQ7A, 2, 4088,
       "2 x 4088 positions of 16 channels is not supported on VELNA2, which moves a map of more than 4 channels "
       "to its averaging convolution 4 channels at a time, from rows of at most 4080 columns in whole groups of "
       "16; the map's rows are 4096",
       16},
      {kMarchV31, 1, 4088, "", 16},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(std::to_string(c.march) + " " + std::to_string(c.h) + "x" + std::to_string(c.w) + "x" +
                 std::to_string(c.c));
    // Kernel and map have the same height and width, so each case is a global average whatever its
    // shape.
    auto gap = std::make_shared<PoolingInst>("gap", Io("x", kFeatureModelInput, {1, c.h, c.w, c.c}),
                                             Io("y", kFeatureModelOutput, {1, 1, 1, c.c}), HwPair<uint32_t>{c.h, c.w},
                                             HwPair<int32_t>{0, 0}, HwPair<uint32_t>{1, 1}, 2);
    gap->avg_shift_ = 16;  // every map here keeps an average multiplier above 0
    if (std::string(c.refusal).empty()) {
      Check(c.march, {gap}, 0);
    } else {
      EXPECT_EXIT(Check(c.march, {gap}, 0), ::testing::ExitedWithCode(1),
                  std::string("^unsupported model: layer \"gap\": a global average pooling over ") + c.refusal + "\n$");
    }
  }
}

// The first generation resizes each box to a grid of the output doubled for every pooling pass, at
// most 2048 columns: the passes are num_pooling, or max_num_pooling where they are chosen per box
// (num_pooling -1); the second generation pools otherwise.
TEST(CheckModelLegalityTest, FirstGenerationRefusesARoiAlignGridWiderThanItsResizeByName) {
  // num_pooling is the fixed number of passes. When it is -1 the check takes max_num_pooling as
  // the number of passes in the worst case.
  struct Case {
    const char* name;
    uint32_t march;
    int32_t width, num_pooling, max_num_pooling;
    const char* refusal;  // empty: accepted
  };
  // The grid is the width times 2 for each pass. 1024 at one pass and 512 at two both give 2048
  // and pass; 1025 gives 2050 and 513 gives 2052, which are refused. A most of 0 means no
  // doubling, so 2048 columns still pass. The refusal prints the layer's own width, not the
  // doubled one.
  const Case kCases[] = {
      {"2048 at no pass", kMarchQ7A, 2048, 0, 0, ""},
      {"1024 at one pass", kMarchQ7A, 1024, 1, 1, ""},
      {"1025 at one pass", kMarchQ7A, 1025, 1, 1, "1025 columns after 1 pooling passes"},
      {"2048 at one pass on velna", kMarchQ7, 2048, 1, 1, "2048 columns after 1 pooling passes"},
      {"512 at two passes chosen per box", kMarchQ7A, 512, -1, 2, ""},
      {"513 at two passes chosen per box", kMarchQ7A, 513, -1, 2, "513 columns after 2 pooling passes"},
      {"2048 at passes chosen per box without a most", kMarchQ7A, 2048, -1, 0, ""},
      {"2048 at one pass on doraq", kMarchV31, 2048, 1, 1, ""},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    RoiAlignAttr attr;
    // The output has one row, so only the width can exceed the limit.
    attr.output_shape = {1, c.width};
    attr.num_pooling = c.num_pooling;
    attr.max_num_pooling = c.max_num_pooling;
    auto rois = MakeFeature("rois", {1, 1, 1, 6}, ELEMENT_TYPE_INT16);
    auto align = std::make_shared<RoiAlignInst>(
        "align", std::vector<std::shared_ptr<Tensor>>{Io("x", kFeatureModelInput, {1, 8, 8, 16}), rois},
        std::vector<std::shared_ptr<Tensor>>{Io("y", kFeatureModelOutput, {1, 1, static_cast<uint32_t>(c.width), 16})},
        attr);
    if (std::string(c.refusal).empty()) {
      Check(c.march, {align}, 0);
    } else {
      // Only part of the message is matched, without its start, because the layer's name and kind
      // are not what this test is about.
      EXPECT_EXIT(Check(c.march, {align}, 0), ::testing::ExitedWithCode(1),
                  std::string("a ROI align into ") + c.refusal +
                      " is not supported on the first generation, which resizes each box to a grid of at most 2048 "
                      "columns");
    }
  }
}

// The first generation's run time samples a box with zeros or the border beyond the map: the
// nearest padding is refused by the model check's own words, FPN resize or not.
TEST(CheckModelLegalityTest, FirstGenerationRefusesARoiAlignWithTheNearestPaddingByName) {
  // fpn chooses between the two forms of the layer, as the nearest padding must be refused for
  // both in the same words.
  struct Case {
    const char* name;
    uint32_t march;
    int32_t padding_mode;  // 0 shrink, 1 zero, 2 nearest, 3 border
    bool fpn;
    bool refused;
  };
  const Case kCases[] = {
      {"nearest", kMarchQ7A, 2, false, true},
      {"nearest FPN resize on velna", kMarchQ7, 2, true, true},
      {"zero", kMarchQ7A, 1, false, false},
      {"border", kMarchQ7A, 3, false, false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    RoiAlignAttr attr;
    attr.output_shape = {2, 2};
    attr.padding_mode = c.padding_mode;
    // The FPN form has rules of its own about the box form and the step shift. Legacy boxes and a
    // shift of 8 satisfy them, so the padding mode is the one thing left to refuse.
    if (c.fpn) {
      attr.roi_flags = RoiAlignAttr::kLegacyRoi;
      attr.is_fpn_roiresize = 1;
      attr.step_shift = 8;
    }
    auto rois = MakeFeature("rois", {1, 1, 1, 6}, ELEMENT_TYPE_INT16);
    auto align = std::make_shared<RoiAlignInst>(
        "align", std::vector<std::shared_ptr<Tensor>>{Io("x", kFeatureModelInput, {1, 8, 8, 16}), rois},
        std::vector<std::shared_ptr<Tensor>>{Io("y", kFeatureModelOutput, {1, 2, 2, 16})}, attr);
    // Zero and border padding must pass with the very attributes that fail for the nearest mode.
    if (!c.refused) {
      Check(c.march, {align}, 0);
      continue;
    }
    EXPECT_EXIT(Check(c.march, {align}, 0), ::testing::ExitedWithCode(1),
                "^unsupported model: Layer \"align\" \\(ROI_ALIGN\\): Unsupported padding mode\\. Nearest padding "
                "mode is not supported in this march\\.\n$");
  }
}

// The first generation prepares the boxes of an FPN ROI resize from legacy int16 corners into a
// step of 0 to 16 fraction bits; it resizes with its own light interpolation in 8 bits whatever
// the layer asks, so neither is refused. The second generation's model check judges its own.
TEST(CheckModelLegalityTest, FirstGenerationRefusesAnFpnResizeItPreparesNoBoxesForByName) {
  // step_shift is a plain int so that a case can hold -1 and 17, the values just outside 0 to 16.
  struct Case {
    const char* name;
    uint32_t march;
    int step_shift;
    bool legacy, light;
    const char* refusal;  // empty: accepted
  };
  const char* const kLegacy =
      "an FPN ROI resize of boxes not in the legacy corner form (legacy_roi false) is not supported on the first "
      "generation: only legacy roi mode is supported on current march (legacy_roi in attribute must be True)";
  // Both ends of the range, 0 and 16, pass, and so does full interpolation. On doraq a shift of 17
  // with non-legacy boxes passes, although each of the two is refused on the first generation.
  const Case kCases[] = {
      {"the march's own form", kMarchQ7A, 8, true, true, ""},
      {"16 fraction bits, full interpolation", kMarchQ7A, 16, true, false, ""},
      {"no fraction bits on velna", kMarchQ7, 0, true, false, ""},
      {"17 fraction bits", kMarchQ7A, 17, true, false,
       "an FPN ROI resize at step_shift 17 is not supported: the first generation holds 0 to 16 fraction bits in the "
       "step of an FPN ROI resize"},
      {"a negative step shift on velna", kMarchQ7, -1, true, true,
       "an FPN ROI resize at step_shift -1 is not supported: the first generation holds 0 to 16 fraction bits in the "
       "step of an FPN ROI resize"},
      {"boxes of another form", kMarchQ7A, 8, false, true, kLegacy},
      {"17 fraction bits on doraq", kMarchV31, 17, false, true, ""},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    RoiAlignAttr attr;
    attr.output_shape = {3, 4};
    attr.is_fpn_roiresize = 1;
    // The conversion turns -1 into the byte 255. The matching case expects the refusal to print
    // -1, so the check must read the byte back as a signed number.
    attr.step_shift = static_cast<uint8_t>(c.step_shift);
    attr.roi_flags = c.legacy ? RoiAlignAttr::kLegacyRoi : 0;
    attr.light_inter_linear = c.light ? 1 : 0;
    auto rois = MakeFeature("rois", {1, 1, 5, 6}, ELEMENT_TYPE_INT16);
    auto align = std::make_shared<RoiAlignInst>(
        "resize", std::vector<std::shared_ptr<Tensor>>{Io("x", kFeatureModelInput, {1, 9, 13, 8}), rois},
        std::vector<std::shared_ptr<Tensor>>{Io("y", kFeatureModelOutput, {5, 3, 4, 8})}, attr);
    if (std::string(c.refusal).empty()) {
      Check(c.march, {align}, 0);
    } else {
      // The refusals contain parentheses as plain text, so the message is escaped as a whole and
      // the anchors are added outside the escaped part.
      EXPECT_EXIT(
          Check(c.march, {align}, 0), ::testing::ExitedWithCode(1),
          "^" + testsupport::RegexEscape(std::string("unsupported model: Layer \"resize\" (ROI_ALIGN): ") + c.refusal) +
              "\n$");
    }
  }
}

// The run time reads every box of a ROI align as four int16 corners: a list of another element
// type is refused by name on every march, but for the integer list of a detection post-process,
// which holds such corners whatever its type says; an FPN ROI resize prepares boxes of its own forms.
TEST(CheckModelLegalityTest, RoiAlignOfBoxesOtherThanInt16IsRefusedByName) {
  // post_processed says whether a detection post-process writes the box list, and row is the
  // number of values for each box; the FPN form cares about the row and the plain form does not.
  struct Case {
    const char* name;
    uint32_t element_type;
    bool fpn;
    bool post_processed;
    uint32_t row;         // values a box takes in the list
    const char* refusal;  // empty: accepted
  };
  // An int32 list passes only if a detection post-process writes it, and a float32 list is refused
  // even then. For an FPN resize float32 is accepted in rows of 4 but not of 6, while int16 boxes
  // pass in rows of 6.
  const Case kCases[] = {
      {"int16 corners", ELEMENT_TYPE_INT16, false, false, 6, ""},
      {"float32 corners", ELEMENT_TYPE_FLOAT32, false, false, 6,
       "a box list \"rois\" of float32 elements is not supported: ROIAlign reads each box as four int16 corners in "
       "quarter pixels"},
      {"int32 corners", ELEMENT_TYPE_INT32, false, false, 6,
       "a box list \"rois\" of int32 elements is not supported: ROIAlign reads each box as four int16 corners in "
       "quarter pixels"},
      {"int32 list of a detection post-process", ELEMENT_TYPE_INT32, false, true, 6, ""},
      {"float32 list of a detection post-process", ELEMENT_TYPE_FLOAT32, false, true, 6,
       "a box list \"rois\" of float32 elements is not supported: ROIAlign reads each box as four int16 corners in "
       "quarter pixels"},
      {"float32 boxes of an FPN resize", ELEMENT_TYPE_FLOAT32, true, false, 4, ""},
      {"float32 boxes of an FPN resize in rows of 6", ELEMENT_TYPE_FLOAT32, true, false, 6,
       "an FPN ROI resize of float32 boxes in rows of 6 values is not supported: its run time reads the box list in "
       "entries of 4 floats"},
      {"int16 boxes of an FPN resize in rows of 6", ELEMENT_TYPE_INT16, true, false, 6, ""},
  };
  for (const Case& c : kCases) {
    for (uint32_t march : {kMarchQ7, kMarchV31}) {
      SCOPED_TRACE(std::string(c.name) + " on " + std::to_string(march));
      RoiAlignAttr attr;
      attr.output_shape = {2, 2};
      // Legacy boxes and a step shift of 16 are set for every case. They keep the rules about the
      // FPN form on the first generation from refusing a case before its box type is judged.
      attr.is_fpn_roiresize = c.fpn ? 1 : 0;
      attr.roi_flags = RoiAlignAttr::kLegacyRoi;
      attr.step_shift = 16;
      auto rois = MakeFeature("rois", {1, 1, 5, c.row}, c.element_type);
      auto align = std::make_shared<RoiAlignInst>(
          "align", std::vector<std::shared_ptr<Tensor>>{Io("x", kFeatureModelInput, {1, 8, 10, 8}), rois},
          std::vector<std::shared_ptr<Tensor>>{Io("y", kFeatureModelOutput, {5, 2, 2, 8})}, attr);
      std::vector<std::shared_ptr<Inst>> insts{align};
      // The writer must output the same tensor object that the ROI align reads, because the check
      // finds it through that link. It goes to the front of the list, ahead of its reader.
      if (c.post_processed) {
        DetectionPostProcessAttr a;
        a.use_clipping_list = {0};
        a.anchor_start_addr = {0};
        a.class_num_list = {11};
        a.class_offset_list = {0};
        a.feature_stride_h = {8};
        a.feature_stride_w = {8};
        a.num_anchors = {1};
        const Tensors ins{MakeFeature("p3", {1, 32, 32, 16}), MakeFeature("anchors", {1, 1, 1, 4}, ELEMENT_TYPE_INT32),
                          MakeFeature("exp", {1, 1, 1, 256}, ELEMENT_TYPE_INT32)};
        insts.insert(insts.begin(), std::make_shared<DetectionPostProcessInst>("proposal", ins, Tensors{rois}, a));
      }
      if (std::string(c.refusal).empty()) {
        Check(march, insts, 0);
      } else {
        EXPECT_EXIT(
            Check(march, insts, 0), ::testing::ExitedWithCode(1),
            "^" +
                testsupport::RegexEscape(std::string("unsupported model: Layer \"align\" (ROI_ALIGN): ") + c.refusal) +
                "\n$");
      }
    }
  }
}

// The first generation's averaging convolution has no step that shifts the sum: a global average
// with a sum shift is refused there by name; the second generation's pooling units take it.
TEST(CheckModelLegalityTest, FirstGenerationRefusesAGlobalAverageSumShiftByName) {
  // The sum shift is stored in pooling_option_b_. The refusal calls it sum_right_shift, the name
  // the user knows.
  const auto gap = [](uint32_t sum_shift) {
    auto pooling = std::make_shared<PoolingInst>("gap", Io("x", kFeatureModelInput, {1, 7, 7, 5}),
                                                 Io("y", kFeatureModelOutput, {1, 1, 1, 5}), HwPair<uint32_t>{7, 7},
                                                 HwPair<int32_t>{0, 0}, HwPair<uint32_t>{1, 1}, 2);
    pooling->avg_shift_ = 12;
    pooling->pooling_option_b_ = sum_shift;
    return pooling;
  };
  for (uint32_t march : {kMarchQ7, kMarchQ7A}) {
    // A shift of 0 is the accepted form, so a layer that leaves the value at 0 is not affected by
    // the rule.
    Check(march, {gap(0)}, 0);
    EXPECT_EXIT(Check(march, {gap(2)}, 0), ::testing::ExitedWithCode(1),
                "^unsupported model: layer \"gap\": a global average pooling with sum_right_shift 2 is not supported "
                "on the first generation, whose averaging convolution multiplies the unshifted sum\n$")
        << march;
  }
  Check(kMarchV31, {gap(2)}, 0);
}

// A plain global average multiplies each window sum by trunc(2^shift / (H x W)): from 2^shift + 1
// positions up that is 0 and every output 0, on every march. An int32 output is the sum itself,
// and a scale-quantised average requantises without the multiplier.
TEST(CheckModelLegalityTest, GlobalAverageWhoseMultiplierIsZeroIsRefusedByName) {
  // The multiplier depends on h x w and shift, and out decides whether it is used at all.
  struct Case {
    const char* name;
    uint32_t h, w, shift;
    uint32_t out;
    const char* refusal;  // empty: accepted
  };
  // At shift 9 the numerator is 512. 22 x 22 is 484 positions and gives 1, 512 x 1 also gives 1,
  // and 23 x 23 is 529 and gives 0. For 64 x 64 the next sufficient shift is 12, as 2^12 is
  // exactly 4096; for 529 positions it is 10, as 2^10 is 1024.
  const Case kCases[] = {
      {"22 x 22 at shift 9", 22, 22, 9, ELEMENT_TYPE_INT8, ""},
      {"512 x 1 at shift 9", 512, 1, 9, ELEMENT_TYPE_INT8, ""},
      {"23 x 23 at shift 9", 23, 23, 9, ELEMENT_TYPE_INT8,
       "a global average pooling over 23 x 23 positions at result right shift 9 is not supported: its average "
       "multiplier trunc\\(2\\^9 / \\(23 x 23\\)\\) is 0, as for every window above 512 positions \\(square windows "
       "from 23 x 23 up\\), so every output would be 0; a result right shift of at least 10 keeps it above 0"},
      {"64 x 64 at shift 9", 64, 64, 9, ELEMENT_TYPE_INT8,
       "a global average pooling over 64 x 64 positions at result right shift 9 is not supported: its average "
       "multiplier trunc\\(2\\^9 / \\(64 x 64\\)\\) is 0, as for every window above 512 positions \\(square windows "
       "from 23 x 23 up\\), so every output would be 0; a result right shift of at least 12 keeps it above 0"},
      {"64 x 64 at shift 12", 64, 64, 12, ELEMENT_TYPE_INT8, ""},
      {"64 x 64 to int32 at shift 9", 64, 64, 9, ELEMENT_TYPE_INT32, ""},
  };
  for (const Case& c : kCases) {
    for (uint32_t march : {kMarchQ7, kMarchQ7A, kMarchV31}) {
      // The first generation's int32 form stops at 7 x 7 on its own rule.
      if (c.out == ELEMENT_TYPE_INT32 && march != kMarchV31) continue;
      SCOPED_TRACE(std::string(c.name) + " on " + std::to_string(march));
      // None of the maps exceeds the first generation's limit on positions, 4096 being the
      // largest, so a refusal here comes from the multiplier.
      auto gap = std::make_shared<PoolingInst>(
          "gap", Io("x", kFeatureModelInput, {1, c.h, c.w, 5}), Io("y", kFeatureModelOutput, {1, 1, 1, 5}, c.out),
          HwPair<uint32_t>{c.h, c.w}, HwPair<int32_t>{0, 0}, HwPair<uint32_t>{1, 1}, 2);
      gap->avg_shift_ = c.shift;
      if (std::string(c.refusal).empty()) {
        Check(march, {gap}, 0);
      } else {
        EXPECT_EXIT(Check(march, {gap}, 0), ::testing::ExitedWithCode(1),
                    std::string("^unsupported model: layer \"gap\": ") + c.refusal + "\n$");
      }
    }
  }
}

TEST(CheckModelLegalityTest, FirstGenerationDeconvolutionsWriteInt8Only) {
  // The deconvolution has only its feature as input. The output type must be judged without
  // reading a weight.
  const auto deconv = [](uint32_t type) {
    return MakeTestInst(DECONV, "up", {Io("in", kFeatureModelInput, {1, 4, 4, 4})}, {Io("out", 2, {1, 8, 8, 3}, type)});
  };
  // These checks run at the default stage 1 and the message carries the layer's name and kind.
  for (const uint32_t march : {kMarchQ7, kMarchQ7A}) {
    Check(march, {deconv(ELEMENT_TYPE_INT8)});
    EXPECT_EXIT(Check(march, {deconv(ELEMENT_TYPE_INT32)}), ::testing::ExitedWithCode(1),
                "unsupported model: Layer \"up\" \\(DECONV\\): a deconvolution output of type int32 is not "
                "supported on the first generation, which writes int8 deconvolution outputs only");
  }
  // The second generation's own checker judges the output type.
  Check(kMarchV31, {deconv(ELEMENT_TYPE_INT32)});
}

// Its phase convolutions cut no 16-bit operand into bytes on the first generation, and lay out no
// wider feature: an int16 feature or weight ended the compile in that cut's not-implemented
// report, an int32 feature in the layout's internal error.
TEST(CheckModelLegalityTest, FirstGenerationDeconvolutionsTakeInt8Operands) {
  // The feature and the weight are typed separately, and the output stays int8 so that the rule
  // about outputs is satisfied.
  const auto deconv = [](uint32_t feature, uint32_t weight) {
    return MakeTestInst(DECONV, "up",
                        {Io("in", kFeatureModelInput, {1, 4, 4, 4}, feature), MakeFeature("w", {4, 2, 2, 3}, weight)},
                        {Io("out", 2, {1, 8, 8, 3})});
  };
  struct Case {
    uint32_t feature;
    uint32_t weight;
    const char* refusal;  // null: passes
  };
  // If both operands are int16 the feature is named, so the feature is judged before the weight. A
  // layer that fails in both must be corrected and checked again to see the second reason.
  const Case kCases[] = {
      {ELEMENT_TYPE_INT8, ELEMENT_TYPE_INT8, nullptr},
      {ELEMENT_TYPE_INT16, ELEMENT_TYPE_INT8, "the int16 feature \"in\""},
      {ELEMENT_TYPE_INT8, ELEMENT_TYPE_INT16, "the int16 weight \"w\""},
      {ELEMENT_TYPE_INT16, ELEMENT_TYPE_INT16, "the int16 feature \"in\""},
      {ELEMENT_TYPE_INT32, ELEMENT_TYPE_INT8, "the int32 feature \"in\""},
  };
  for (const Case& c : kCases) {
    for (const uint32_t march : {kMarchQ7, kMarchQ7A}) {
      if (c.refusal == nullptr) {
        Check(march, {deconv(c.feature, c.weight)});
        continue;
      }
      EXPECT_EXIT(Check(march, {deconv(c.feature, c.weight)}), ::testing::ExitedWithCode(1),
                  std::string("unsupported model: Layer \"up\" \\(DECONV\\): ") + c.refusal +
                      " is not supported on the first generation, which runs a deconvolution as convolutions of "
                      "int8 features and weights");
    }
    // The second generation's own checker judges the operand types.
    Check(kMarchV31, {deconv(c.feature, c.weight)});
  }
}

// A convolution over an 11 x 13 map of 4 channels (or `channels`) into 5 filters, padded to keep
// the map's size at stride 1, as the model gives it.
struct ConvForm {
  // The kernel has no default and must be given; the other fields describe the plainest
  // convolution, so a case lists only what it needs up to the last field it changes.
  HwPair<uint32_t> kernel;
  HwPair<uint32_t> stride = {1, 1};
  HwPair<uint32_t> dilation = {1, 1};
  uint32_t out_type = ELEMENT_TYPE_INT8;
  // A sumin is added only if this is set. Its type is held separately because an int32 sumin has
  // rules that an int8 one does not.
  bool sumin = false;
  uint32_t sumin_type = ELEMENT_TYPE_INT8;
  uint32_t channels = 4;
  std::vector<int8_t> in_shifts = {0};  // one for each input channel, or one for all
};

// All shifts and values are set so that the default checks find complete tensors: weights of 1, a
// bias of 0 and shifts of 0 for each of the 5 filters. Whatever is then refused must come from the
// form the caller described.
std::shared_ptr<ConvInst> GivenConv(const ConvForm& form) {
  const HwPair<uint32_t>& k = form.kernel;
  auto weight = Tensor::CreateWeight("conv_weight", ELEMENT_TYPE_INT8);
  weight->SetDefaultDimVectorMapper(false);
  weight->SetRealDimVector({5, k[0], k[1], form.channels});
  weight->SetData(std::vector<int8_t>(static_cast<size_t>(5) * k[0] * k[1] * form.channels, 1));
  weight->SetShifts(std::vector<int8_t>(5, 0));
  auto bias = Tensor::CreateBias("conv_bias", ELEMENT_TYPE_INT32);
  bias->SetDimVectorMapper({0});
  bias->SetRealDimVector({5});
  bias->SetData(std::vector<int32_t>(5, 0));
  bias->SetShifts(std::vector<int8_t>(5, 0));
  auto x = Io("x", kFeatureModelInput, {1, 11, 13, form.channels});
  // One shift is set for the whole tensor, while a longer list is laid along the channels and
  // needs the axis to be named first.
  if (form.in_shifts.size() == 1) {
    x->SetShift(form.in_shifts.front());
  } else {
    x->attributes->shift_scale_axes = {3};
    x->SetShifts(form.in_shifts);
    // The search finds the first pair of neighbours that differ. {0, 0, 0, 1} therefore counts as
    // quantised by channel and {3, 3, 3, 3} does not, although both are given as lists.
    x->attributes->per_channel_quanti =
        std::adjacent_find(form.in_shifts.begin(), form.in_shifts.end(), std::not_equal_to<>()) != form.in_shifts.end();
  }
  // Half of the kernel's spread goes on each side. A kernel of 3 at dilation 2 gets a padding of
  // 2, and one of 4 at dilation 2 gets 3; the division drops the remainder for an even kernel
  // without dilation.
  const HwPair<int32_t> pad{static_cast<int32_t>((k[0] - 1) * form.dilation[0] / 2),
                            static_cast<int32_t>((k[1] - 1) * form.dilation[1] / 2)};
  // This is the usual output size of a dilated, strided convolution. A 3 x 3 kernel at stride 3
  // has a padding of 1, which gives (11 + 2 - 2 - 1) / 3 + 1 = 4 rows and (13 + 2 - 2 - 1) / 3 + 1
  // = 5 columns.
  const T4<uint32_t> out{
      1, (11 + 2 * static_cast<uint32_t>(pad[0]) - (k[0] - 1) * form.dilation[0] - 1) / form.stride[0] + 1,
      (13 + 2 * static_cast<uint32_t>(pad[1]) - (k[1] - 1) * form.dilation[1] - 1) / form.stride[1] + 1, 5};
  auto y = Io("conv_out", kFeatureModelOutput, out, form.out_type);
  y->SetShifts(std::vector<int8_t>(5, 0));
  std::shared_ptr<Tensor> s;
  // The sumin has the shape of the output because it is added to it value by value. It is a second
  // model input, so its index is 1, and when there is none the pointer stays null and is passed on
  // as it is.
  if (form.sumin) {
    s = Io("s", kFeatureModelInput, out, form.sumin_type);
    s->attributes->input_index = 1;
    s->SetShift(0);
  }
  auto conv = MakeConvInst("conv", x, weight, bias, s, y, k, pad, form.stride, 1);
  // The dilation is set after construction, yet the padding and the output shape above were
  // already computed with it. Changing it later would make the three disagree.
  conv->dilation = form.dilation;
  return conv;
}

// No table is passed, so the default per-kind checks run. The stage is 0, as the convolutions come
// in the form the user gives them. Unlike Check, this can therefore also end in a refusal by a
// layer's own checker.
void CheckAsGiven(uint32_t march, const std::shared_ptr<Inst>& inst) {
  PassFixture f(march, {inst});
  pass::CheckModelLegality(*f.pm, 0);
}

TEST(CheckModelLegalityTest, FirstGenerationRefusesTheConvolutionFormsItHasNoUnitsFor) {
  const std::string dilated_int32 =
      "a dilated convolution writing the int32 output \"conv_out\" is not supported on the first generation, "
      "which runs a dilated kernel as convolutions of int8 outputs only";
  const std::string sumin_stride =
      " is not supported on the first generation, which runs a stride above 2 as a denser convolution that adds "
      "no sumin";
  // The refusal is a regular expression that goes into the pattern unescaped, which lets one text
  // accept the name of either march.
  struct Case {
    const char* name;
    ConvForm form;
    std::string refusal;  // empty: passes
  };
  // A spread kernel has (k - 1) x d + 1 entries on a side, 7 for a kernel of 3 spread by 3. At 7 x
  // 7 a filter has 49 weights for each input channel: 640 channels give 31360 and pass, 672 give
  // 32928 and are above 32767. 668 channels give 32732 and 669 give 32781, on either side of the
  // same limit. A 1 x 1 kernel has nothing to spread, so its dilation does not matter.
  const Case kCases[] = {
      {"3 x 3 dilated by 2 into int32", {{3, 3}, {1, 1}, {2, 2}, ELEMENT_TYPE_INT32}, dilated_int32},
      {"7 x 1 dilated by 2 x 1 into int32", {{7, 1}, {1, 1}, {2, 1}, ELEMENT_TYPE_INT32}, dilated_int32},
      {"3 x 3 dilated by 2 into int8", {{3, 3}, {1, 1}, {2, 2}}, ""},
      {"3 x 3 undilated into int32", {{3, 3}, {1, 1}, {1, 1}, ELEMENT_TYPE_INT32}, ""},
      {"1 x 1 dilated by 2 into int32", {{1, 1}, {1, 1}, {2, 2}, ELEMENT_TYPE_INT32}, ""},
      {"3 x 3 of stride 3 with a sumin",
       {{3, 3}, {3, 3}, {1, 1}, ELEMENT_TYPE_INT8, true},
       "a sumin with a stride of 3 x 3" + sumin_stride},
      {"3 x 1 of stride 1 x 3 with a sumin",
       {{3, 1}, {1, 3}, {1, 1}, ELEMENT_TYPE_INT8, true},
       "a sumin with a stride of 1 x 3" + sumin_stride},
      {"3 x 3 of stride 2 with a sumin", {{3, 3}, {2, 2}, {1, 1}, ELEMENT_TYPE_INT8, true}, ""},
      {"1 x 1 of stride 3 with a sumin", {{1, 1}, {3, 3}, {1, 1}, ELEMENT_TYPE_INT8, true}, ""},
      {"3 x 3 dilated by 3 of stride 3 with a sumin", {{3, 3}, {3, 3}, {3, 3}, ELEMENT_TYPE_INT8, true}, ""},
      {"3 x 3 of stride 3 without a sumin", {{3, 3}, {3, 3}}, ""},
      // The accumulator adds every input channel at one shift.
      {"1 x 1 of an input whose shifts differ by channel",
       {{1, 1}, {1, 1}, {1, 1}, ELEMENT_TYPE_INT8, false, ELEMENT_TYPE_INT8, 4, {3, 4, 5, 3}},
       "the input \"x\" has shifts that differ by channel, but the first generation's convolution takes one input "
       "shift"},
      {"3 x 3 of an input whose shifts differ in its last channel",
       {{3, 3}, {1, 1}, {1, 1}, ELEMENT_TYPE_INT8, false, ELEMENT_TYPE_INT8, 4, {0, 0, 0, 1}},
       "the input \"x\" has shifts that differ by channel, but the first generation's convolution takes one input "
       "shift"},
      {"1 x 1 of an input of equal shifts by channel",
       {{1, 1}, {1, 1}, {1, 1}, ELEMENT_TYPE_INT8, false, ELEMENT_TYPE_INT8, 4, {3, 3, 3, 3}},
       ""},
      // Dilation 6 runs as 2 phases of a kernel spread by 3 to 7 x 7: 49 x 2048 weights a filter.
      {"3 x 3 dilated by 6 over 2048 channels",
       {{3, 3}, {1, 1}, {6, 6}, ELEMENT_TYPE_INT8, false, ELEMENT_TYPE_INT8, 2048},
       "a dilated kernel of 3 x 3 at a dilation of 6 x 6 runs on the first generation as a kernel of 7 x 7 over "
       "2048 input channels, 100352 weights of each filter, above the 32767 that a convolution of (VELNA|VELNA2) "
       "takes"},
      {"3 x 3 dilated by 6 over 640 channels",
       {{3, 3}, {1, 1}, {6, 6}, ELEMENT_TYPE_INT8, false, ELEMENT_TYPE_INT8, 640},
       ""},
      {"3 x 3 dilated by 6 over 672 channels",
       {{3, 3}, {1, 1}, {6, 6}, ELEMENT_TYPE_INT8, false, ELEMENT_TYPE_INT8, 672},
       "a dilated kernel of 3 x 3 at a dilation of 6 x 6 runs on the first generation as a kernel of 7 x 7 over "
       "672 input channels, 32928 weights of each filter, above the 32767 that a convolution of (VELNA|VELNA2) "
       "takes"},
      // Two row phases over one column phase leave the rows' dilation in the kernel: 4 x 7 at a
      // dilation of 2 and a stride of 1 x 2 runs as 7 x 7, 49 weights of each of 668 or 669 channels.
      {"4 x 7 dilated by 2 at a stride of 1 x 2 over 668 channels",
       {{4, 7}, {1, 2}, {2, 2}, ELEMENT_TYPE_INT8, false, ELEMENT_TYPE_INT8, 668},
       ""},
      {"4 x 7 dilated by 2 at a stride of 1 x 2 over 669 channels",
       {{4, 7}, {1, 2}, {2, 2}, ELEMENT_TYPE_INT8, false, ELEMENT_TYPE_INT8, 669},
       "a dilated kernel of 4 x 7 at a dilation of 2 x 2 runs on the first generation as a kernel of 7 x 7 over "
       "669 input channels, 32781 weights of each filter, above the 32767 that a convolution of (VELNA|VELNA2) "
       "takes"},
      // Dilation 2 leaves nothing in the kernel: 9 x 2048 weights a filter.
      {"3 x 3 dilated by 2 over 2048 channels",
       {{3, 3}, {1, 1}, {2, 2}, ELEMENT_TYPE_INT8, false, ELEMENT_TYPE_INT8, 2048},
       ""},
  };
  // The convolution is built anew for each call, on both first-generation marches, since no case
  // depends on which of the two it is.
  for (const Case& c : kCases) {
    for (const uint32_t march : {kMarchQ7, kMarchQ7A}) {
      if (c.refusal.empty()) {
        CheckAsGiven(march, GivenConv(c.form));
        continue;
      }
      EXPECT_EXIT(CheckAsGiven(march, GivenConv(c.form)), ::testing::ExitedWithCode(1),
                  "^unsupported model: Layer \"conv\" \\(CONV\\): " + c.refusal + "\n$")
          << c.name;
    }
    // The second generation upsamples a sumin to the denser grid and has its own checks of a
    // dilation.
    if (c.form.dilation == HwPair<uint32_t>{1, 1}) CheckAsGiven(kMarchV31, GivenConv(c.form));
  }
}

TEST(CheckModelLegalityTest, SecondGenerationAddsAnInt32SuminUnscaledByOneShiftOfEightBits) {
  // A list may hold one entry or one for each of the 5 output channels, and the cases use both
  // lengths.
  struct Case {
    const char* name;
    std::vector<int32_t> scales;
    std::vector<int8_t> shifts;
    std::string refusal;  // empty: passes
  };
  const std::string sumin = "the int32 sumin \"s\" has ";
  const std::string one_shift =
      ", but the second generation shifts an int32 sumin by -8, 0 or 8 bits, by one shift for every channel";
  // Unscaled means a scale of 1. A shift must be -8, 0 or 8 and the same everywhere, so {8, 8, 0,
  // 8, 8} is refused at channel 2 although each entry is allowed by itself. A shift of 4 is
  // refused at channel 0 because the value is not allowed.
  const Case kCases[] = {
      {"unscaled, unshifted", {1, 1, 1, 1, 1}, {0, 0, 0, 0, 0}, ""},
      {"unscaled, shifted left by 8", {1}, {8}, ""},
      {"unscaled, shifted right by 8", {1, 1, 1, 1, 1}, {-8, -8, -8, -8, -8}, ""},
      {"scaled in one channel",
       {1, 1, 1, 3, 1},
       {0, 0, 0, 0, 0},
       sumin + "a sumin_scale of 3 for output channel 3, but the second generation adds an int32 sumin unscaled"},
      {"shifted by 4", {1}, {4}, sumin + "a sumin_left_shift of 4 for output channel 0" + one_shift},
      {"shifted by channel", {1}, {8, 8, 0, 8, 8}, sumin + "a sumin_left_shift of 0 for output channel 2" + one_shift},
  };
  for (const Case& c : kCases) {
    for (const uint32_t march : {kMarchV31, kMarchV3E, kMarchV3S}) {
      // The same record is put on a convolution with an int8 or an int32 sumin. The int8 one must
      // pass with every record in the table, which ties the rules to the sumin's type.
      const auto conv = [&](uint32_t sumin_type) {
        auto made = GivenConv({{3, 3}, {1, 1}, {1, 1}, ELEMENT_TYPE_INT8, true, sumin_type});
        kernel::SQuantiParam p;
        p.sumin_scale = c.scales;
        p.sumin_left_shift = c.shifts;
        made->SetSQuantiParam(p);
        return made;
      };
      // An int8 sumin is multiplied by its scale.
      CheckAsGiven(march, conv(ELEMENT_TYPE_INT8));
      if (c.refusal.empty()) {
        CheckAsGiven(march, conv(ELEMENT_TYPE_INT32));
        continue;
      }
      EXPECT_EXIT(CheckAsGiven(march, conv(ELEMENT_TYPE_INT32)), ::testing::ExitedWithCode(1),
                  "^unsupported model: Layer \"conv\" \\(CONV\\): " + c.refusal + "\n$")
          << c.name;
    }
  }
}

TEST(CheckModelLegalityTest, SecondGenerationRefusesADilationByName) {
  // The dilation keeps the map's shape and has 3 channels, so on the first generation it also
  // stays clear of the rule for images of one channel.
  const auto dilate = [] {
    return std::make_shared<DilateInst>("grow", Io("in", kFeatureModelInput, {1, 8, 8, 3}), Io("out", 2, {1, 8, 8, 3}),
                                        HwPair<uint32_t>{3, 3}, ELEMENT_TYPE_INT8);
  };
  for (const uint32_t march : {kMarchQ7, kMarchQ7A}) Check(march, {dilate()});
  // No argument of the layer is at fault here: the second generation refuses the kind itself.
  for (const uint32_t march : {kMarchV31, kMarchV3E}) {
    EXPECT_EXIT(Check(march, {dilate()}), ::testing::ExitedWithCode(1),
                "^unsupported model: Layer \"grow\" \\(DILATE\\): a morphological dilation is not supported on the "
                "second generation\n");
  }
}

// A one-channel image whose height is a multiple of 4 is dilated in four stacked bands whose result
// neither a layer nor a model output in any layout takes.
TEST(CheckModelLegalityTest, FirstGenerationRefusesABandedDilationWhereNothingTakesItsLayout) {
  const std::string banded =
      " is not supported on the first generation, which leaves the dilation of a one-channel image whose height is a "
      "multiple of 4 in ";
  // The rule needs two facts about the image, one channel and a height that is a multiple of 4,
  // and then looks at who takes the result: a layer, or a model output in output_mode.
  struct Case {
    const char* name;
    T4<uint32_t> dims;
    uint32_t output_mode;
    bool read_by_a_layer;
    const char* refusal;  // after the layer's prefix; null: accepted
  };
  // 16 rows are refused with each of the layouts tried and for a layer as reader. 10 is no
  // multiple of 4, and an image of 3 channels has no bands, so these two pass with the same
  // takers. An output that asks for ANY is reported with the layout TNX_RAW, so the text shows the
  // layout chosen and not the one asked for.
  const Case kCases[] = {
      {"16 rows into an NHWC output",
       {1, 16, 9, 1},
       NHWC,
       false,
       "a dilation of a one-channel image of 16 rows into a model output in the NHWC layout"},
      {"16 rows read by a layer",
       {1, 16, 9, 1},
       ANY,
       true,
       "a dilation of a one-channel image of 16 rows read by the layer \"next\""},
      {"16 rows into an NCHW output",
       {1, 16, 9, 1},
       NCHW,
       false,
       "a dilation of a one-channel image of 16 rows into a model output in the NCHW layout"},
      {"16 rows into a TNX_RAW output",
       {1, 16, 9, 1},
       ANY,
       false,
       "a dilation of a one-channel image of 16 rows into a model output in the TNX_RAW layout"},
      {"10 rows into an NHWC output", {1, 10, 9, 1}, NHWC, false, nullptr},
      {"3 channels read by a layer", {1, 16, 9, 3}, NHWC, true, nullptr},
  };
  for (const Case& c : kCases) {
    for (const uint32_t march : {kMarchQ7, kMarchQ7A}) {
      // When a layer reads the result, the tensor is an internal one with an output index of -1;
      // otherwise it is model output 0, whose layout is looked up by that index.
      auto out = Io("out", c.read_by_a_layer ? 0 : kFeatureModelOutput, c.dims);
      out->attributes->output_index = c.read_by_a_layer ? -1 : 0;
      std::vector<std::shared_ptr<Inst>> insts = {std::make_shared<DilateInst>(
          "grow", Io("in", kFeatureModelInput, c.dims), out, HwPair<uint32_t>{3, 3}, ELEMENT_TYPE_INT8)};
      if (c.read_by_a_layer) {
        insts.push_back(MakeTestInst(POOLING, "next", {out}, {Io("y", kFeatureModelOutput, c.dims)}));
      }
      // Check cannot be used because it offers no way to set the output layout. The fixture is
      // therefore built here, with the option set before the check reads it.
      const auto check = [&] {
        PassFixture f(march, insts);
        f.options.output_native_mode = {c.output_mode};
        RecordingChecks checks;
        pass::CheckModelLegality(*f.pm, 0, checks.table);
      };
      if (c.refusal == nullptr) {
        check();
        continue;
      }
      // The pattern stops before the end of the message, whose last words are not part of the
      // expectation.
      EXPECT_EXIT(check(), ::testing::ExitedWithCode(1),
                  "^unsupported model: " +
                      testsupport::RegexEscape(std::string("Layer \"grow\" (DILATE): ") + c.refusal + banded))
          << c.name;
    }
  }
}

TEST(CheckModelLegalityTest, SecondGenerationEncodesRunLengthsOfOneChannelOutputs) {
  // Input and output have the same number of channels, and the encoding's result is marked as a
  // model output.
  const auto rle = [](uint32_t channels) {
    return MakeTestInst(RLE, "runs", {Io("in", kFeatureModelInput, {1, 8, 8, channels})},
                        {Io("out", 2, {1, 8, 8, channels})});
  };
  for (const uint32_t march : {kMarchQ7, kMarchQ7A, kMarchV31, kMarchV3E}) Check(march, {rle(1)});
  // The first generation stores a run-length-encoded output as it stores any other.
  for (const uint32_t march : {kMarchQ7, kMarchQ7A}) Check(march, {rle(3)});
  // 3 channels pass on the first generation at the same stage, so the channel rule must ask for
  // the march first.
  for (const uint32_t march : {kMarchV31, kMarchV3E}) {
    EXPECT_EXIT(Check(march, {rle(3)}), ::testing::ExitedWithCode(1),
                "^unsupported model: Layer \"runs\" \\(RLE\\): a run-length-encoded output of 3 channels is not "
                "supported on the second generation, which encodes outputs of one channel\n");
  }
}

// The first generation encodes a model input read straight by the layer as a copy of it, which it
// makes of int8 features only; the second generation encodes the int16 copy as well.
TEST(CheckModelLegalityTest, FirstGenerationEncodesCopiesOfInt8InputsOnly) {
  // The layer reads the model input directly, which is the situation the rule is about. The map
  // has one channel, so the second generation's channel rule does not interfere.
  const auto rle = [](uint32_t type) {
    return MakeTestInst(RLE, "runs", {Io("in", kFeatureModelInput, {2, 7, 9, 1}, type)},
                        {Io("out", kFeatureModelOutput, {2, 7, 9, 1}, type)});
  };
  for (const uint32_t march : {kMarchQ7, kMarchQ7A, kMarchV31, kMarchV3E}) Check(march, {rle(ELEMENT_TYPE_INT8)});
  for (const uint32_t march : {kMarchV31, kMarchV3E}) Check(march, {rle(ELEMENT_TYPE_INT16)});
  // The second generation takes this int16 copy, so the type is refused on the first generation
  // alone.
  for (const uint32_t march : {kMarchQ7, kMarchQ7A}) {
    EXPECT_EXIT(Check(march, {rle(ELEMENT_TYPE_INT16)}), ::testing::ExitedWithCode(1),
                "^unsupported model: Layer \"runs\" \\(RLE\\): a run-length-encoded copy of the model input "
                "\"in\" of type int16 is not supported on the first generation, which copies int8 features only\n");
  }
}

// Layers the first generation has no lowering of, and a filter's first input that must keep the
// compile's own layout: refused by the layer's name, accepted where a lowering exists.
TEST(CheckModelLegalityTest, LayersWithoutALoweringOnTheMarchAreRefusedByName) {
  // The bare instruction is enough, because the rule looks at the kind of layer and the march.
  const auto conv3d = [] {
    return MakeTestInst(CONV3D, "c3", {Io("in", kFeatureModelInput, {1, 8, 8, 64})}, {Io("out", 2, {1, 8, 8, 64})});
  };
  // With a slope tensor the instruction has a second input. Its presence is what the check sees,
  // and its name must appear in the refusal.
  const auto prelu = [](bool slope_tensor) {
    Tensors ins{Io("in", kFeatureModelInput, {1, 8, 8, 16})};
    if (slope_tensor) ins.push_back(MakeFeature("slopes", {1, 1, 1, 16}, ELEMENT_TYPE_INT8));
    return MakeTestInst(SCALE_RELU, "pr", std::move(ins), {Io("out", 2, {1, 8, 8, 16})});
  };
  // The first input is a model input, so the layout that the user asked for decides whether the
  // filter can read it.
  const auto filter = [] {
    return MakeTestInst(FILTER, "f",
                        {Io("index", kFeatureModelInput, {1, 8, 8, 2}, ELEMENT_TYPE_INT16),
                         MakeFeature("values", {1, 8, 8, 16}, ELEMENT_TYPE_INT8)},
                        {Io("out", 2, {1, 1, 1, 64})});
  };
  // This differs from Check in setting the layout of the model input and in running at stage 0.
  const auto check = [](uint32_t march, std::shared_ptr<Inst> inst, uint32_t layout) {
    PassFixture f(march, {std::move(inst)});
    f.options.input_native_mode = {layout};
    RecordingChecks checks;
    pass::CheckModelLegality(*f.pm, 0, checks.table);
  };
  struct Case {
    // A case holds a function and not an instruction, so that each check gets a new one. accepted
    // and refused list the marches to try; a march in neither list is simply not tried.
    const char* name;
    std::function<std::shared_ptr<Inst>()> make;
    uint32_t layout;
    std::vector<uint32_t> accepted, refused;
    const char* refusal;
  };
  const Case kCases[] = {
      {"conv3d",
       conv3d,
       ANY,
       {kMarchV31, kMarchV3E},
       {kMarchQ7, kMarchQ7A},
       "^unsupported model: layer \"c3\": CONV3D is not supported on the first generation\n"},
      {"PReLU of constant slopes", [&] { return prelu(false); }, ANY, {kMarchQ7, kMarchQ7A, kMarchV31}, {}, ""},
      {"PReLU of a slope tensor",
       [&] { return prelu(true); },
       ANY,
       {kMarchV31, kMarchV3E},
       {kMarchQ7, kMarchQ7A},
       "^unsupported model: layer \"pr\": a PReLU whose slopes are the tensor \"slopes\" is not supported on the "
       "first generation\n"},
      {"filter of a raw model input", filter, ANY, {kMarchV31, kMarchV3E}, {}, ""},
      {"filter of an NHWC model input",
       filter,
       NHWC,
       {},
       {kMarchV31, kMarchV3E},
       "^unsupported model: layer \"f\": its first input \"index\" is a model input, which a filter reads only in "
       "the layout TNX_RAW\n"},
  };
  // An empty list makes its loop do nothing, so cases without a refusal can leave the text empty.
  for (const Case& c : kCases) {
    for (const uint32_t march : c.accepted) check(march, c.make(), c.layout);
    for (const uint32_t march : c.refused) {
      EXPECT_EXIT(check(march, c.make(), c.layout), ::testing::ExitedWithCode(1), c.refusal) << c.name;
    }
  }
}

// A ROI resize is interpolated twice (type 1) or once with rounding (type 2); the first
// generation has a lowering of the first form only, the second generation of both.
TEST(CheckModelLegalityTest, FirstGenerationRefusesAResizeThatInterpolatesOnceByName) {
  // The instruction is called resize_inst but carries an original layer called enlarge. The
  // expected message names enlarge, so a refusal must look through to the layer the user wrote.
  const auto resize = [](int32_t type) {
    auto inst = std::make_shared<RoiResizeInst>("resize_inst", Io("in", kFeatureModelInput, {1, 6, 10, 5}),
                                                Io("out", kFeatureModelOutput, {1, 12, 20, 5}), HwPair<int32_t>{0, 0},
                                                0, HwPair<int32_t>{8, 8}, 0, type);
    inst->original_inst = MakeTestInst(ROI_RESIZE, "enlarge", {}, {});
    return inst;
  };
  // Type 1 is accepted by all four marches and type 2 by the second generation only. The type is
  // the last constructor argument and the only difference.
  for (const uint32_t march : {kMarchQ7, kMarchQ7A, kMarchV31, kMarchV3E}) Check(march, {resize(1)}, 0);
  for (const uint32_t march : {kMarchV31, kMarchV3E}) Check(march, {resize(2)}, 0);
  for (const uint32_t march : {kMarchQ7, kMarchQ7A}) {
    EXPECT_EXIT(Check(march, {resize(2)}, 0), ::testing::ExitedWithCode(1),
                "^unsupported model: layer \"enlarge\": a ROI resize that interpolates once is not supported on the "
                "first generation, whose resizer interpolates twice \\(interpolate_twice\\)\n");
  }
}

// The first generation's resizer blends the pixels around each sample: a nearest resize is
// lowered there only when every sample lies on a whole pixel (8 fraction bits: 256 is one pixel).
TEST(CheckModelLegalityTest, FirstGenerationRefusesANearestResizeBetweenPixelsByName) {
  // start and step are in units of 1/256 pixel, given as height and then width. Both, and the
  // alignment, decide where the samples lie.
  struct Case {
    const char* name;
    int32_t interpolation;  // 0 bilinear, 1 nearest
    int32_t align_mode;     // 0 origin, 1 centre
    HwPair<int32_t> start;
    HwPair<int32_t> step;
    bool refused;
  };
  // A step of 128 is half a pixel, so every second sample falls between pixels, even if this is so
  // along W only. A start of 256 and a step of 512 stay on whole pixels, a start of 128 does not.
  // With centre alignment a step of 2 pixels puts the first sample at 0.5 x 2 - 0.5 = 0.5, while a
  // step of 3 puts it at 0.5 x 3 - 0.5 = 1.
  const Case kCases[] = {
      {"nearest 2x enlargement", 1, 0, {0, 0}, {128, 128}, true},
      {"nearest enlargement along W only", 1, 0, {0, 0}, {256, 128}, true},
      {"bilinear 2x enlargement", 0, 0, {0, 0}, {128, 128}, false},
      {"nearest shrink by 2", 1, 0, {256, 512}, {512, 512}, false},
      {"nearest shrink by 2 from half a pixel", 1, 0, {0, 128}, {512, 512}, true},
      {"nearest centred shrink by 2", 1, 1, {0, 0}, {512, 512}, true},
      {"nearest centred shrink by 3", 1, 1, {0, 0}, {768, 768}, false},
  };
  for (const Case& c : kCases) {
    auto inst = std::make_shared<RoiResizeInst>("resize_inst", Io("in", kFeatureModelInput, {1, 6, 10, 5}),
                                                Io("out", kFeatureModelOutput, {1, 3, 4, 5}), c.start, c.align_mode,
                                                HwPair<int32_t>{8, 8}, 0, 1);
    // The step is set directly, so the check judges the given samples and does not derive them
    // from the shapes of the maps.
    inst->step_with_decimal_ = c.step;
    inst->interpolation_mode_ = c.interpolation;
    inst->original_inst = MakeTestInst(ROI_RESIZE, "resize", {}, {});
    // All cases pass on the second generation, including the bilinear one, before the first
    // generation is asked.
    Check(kMarchV31, {inst}, 0);
    for (const uint32_t march : {kMarchQ7, kMarchQ7A}) {
      if (!c.refused) {
        Check(march, {inst}, 0);
        continue;
      }
      EXPECT_EXIT(Check(march, {inst}, 0), ::testing::ExitedWithCode(1),
                  "^unsupported model: layer \"resize\": a nearest ROI resize whose samples fall between pixels is "
                  "not supported on the first generation, whose resizer blends the pixels around each sample\n")
          << c.name;
    }
  }
}

// The first generation calibrates the steps it computes from the region, and writes each block of
// a calibrated resize by its own instruction, which starts on a whole block of the output's layout
// (8 or 16 columns); the second generation's compile drops the calibration and takes every form.
TEST(CheckModelLegalityTest, FirstGenerationRefusesTheCalibratedResizesItCannotCut) {
  // One text covers two reasons, a given step and too many fraction bits, so a user reading it has
  // to look at both settings.
  const std::string steps =
      "unsupported model: layer \"resize\": a calibrated ROI resize whose steps are given or of more than 15 "
      "fraction bits is not supported on the first generation, which calibrates the steps it computes from the region "
      "at 16";
  // The text depends on the output's width and on the block width, and it is plain text that is
  // escaped later as a whole.
  const auto columns = [](uint32_t width, int32_t block) {
    return "unsupported model: layer \"resize\": a calibrated ROI resize of " + std::to_string(width) +
           " columns in blocks of " + std::to_string(block) +
           " columns is not supported on the first generation, whose calibrated resizer writes each block with an "
           "instruction that starts on a whole block of the output's layout, of up to 16 columns";
  };
  // A block of -1 stands for no calibration. The defaults describe a layer without a given step,
  // at 8 fraction bits, that is accepted.
  struct Case {
    const char* name;
    int32_t block;
    uint32_t width;
    bool given_step = false;
    int32_t bits = 8;
    std::string refusal = {};  // empty: accepted
  };
  // A block width of 16 or 32 always starts blocks on multiples of 16. Widths of 8 and 4 pass when
  // the output is no wider than one block, which starts at column 0. 8 over 9 columns needs a
  // second block at column 8 and 24 over 48 one at column 24, and both are refused. 15 fraction
  // bits pass and 16 do not.
  const Case kCases[] = {
      {"no calibration, a given step", -1, 48, true},
      {"blocks of 16 over 48 columns", 16, 48},
      {"blocks of 32 over 48 columns", 32, 48},
      {"blocks of 8 over 8 columns", 8, 8},
      {"blocks of 4 over 4 columns", 4, 4},
      {"blocks of 8 over 9 columns", 8, 9, false, 8, columns(9, 8)},
      {"blocks of 24 over 48 columns", 24, 48, false, 8, columns(48, 24)},
      {"blocks of 16, a given step", 16, 48, true, 8, steps},
      {"blocks of 16 at 15 fraction bits", 16, 48, false, 15},
      {"blocks of 16 at 16 fraction bits", 16, 48, false, 16, steps},
  };
  for (const Case& c : kCases) {
    auto inst = std::make_shared<RoiResizeInst>("resize_inst", Io("in", kFeatureModelInput, {1, 29, 37, 5}),
                                                Io("out", kFeatureModelOutput, {1, 24, c.width, 5}),
                                                HwPair<int32_t>{0, 0}, 0, HwPair<int32_t>{c.bits, c.bits}, 0, 1);
    // The region covers the whole 29 x 37 map, so a step can be computed from it if none is given.
    inst->resizing_roi_size_ = {29, 37};
    inst->calibrate_step_block_size_ = c.block;
    // A given step matters only together with a calibration: the first case sets it with a block
    // of -1 and passes.
    if (c.given_step) inst->step_with_decimal_ = {309, 197};
    inst->original_inst = MakeTestInst(ROI_RESIZE, "resize", {}, {});
    Check(kMarchV31, {inst}, 0);
    for (const uint32_t march : {kMarchQ7, kMarchQ7A}) {
      if (c.refusal.empty()) {
        Check(march, {inst}, 0);
        continue;
      }
      EXPECT_EXIT(Check(march, {inst}, 0), ::testing::ExitedWithCode(1),
                  "^" + testsupport::RegexEscape(c.refusal) + "\n")
          << c.name;
    }
  }
}

// The flag and the shifts are set independently. All four shifts are 0, so the channels do not
// differ in fact, and the refusal of a vector-quantised input must come from the flag.
std::shared_ptr<Inst> Reduce(int32_t type, bool vector_quantized) {
  auto in = Io("x", kFeatureModelInput, {1, 2, 2, 4});
  in->attributes->per_channel_quanti = vector_quantized;
  in->attributes->shift_scale_axes = {3};
  in->attributes->shifts = {0, 0, 0, 0};
  return MakeTestInst(type, type == CHANNELSUM ? "sum" : "max", {in}, {Io("out", 2, {1, 2, 2, 1})});
}

// Both kinds are refused on the second generation when the flag is set and pass without it. A
// channel sum is also refused on velna2 without the flag, by another rule that does not depend on
// the quantisation, while a channel max passes on velna.
TEST(CheckModelLegalityTest, ChannelSumAndChannelMaxRefuseVectorQuantisedInputs) {
  EXPECT_EXIT(Check(kMarchV31, {Reduce(CHANNELSUM, true)}), ::testing::ExitedWithCode(1),
              "unsupported model: Layer \"sum\" \\(CHANNELSUM\\):  does not support vector-quantized input \\(x\\)");
  EXPECT_EXIT(Check(kMarchV31, {Reduce(CHANNEL_MAX, true)}), ::testing::ExitedWithCode(1),
              "unsupported model: Layer \"max\" \\(CHANNEL_MAX\\):  does not support vector-quantized input \\(x\\)");
  EXPECT_EXIT(Check(kMarchQ7A, {Reduce(CHANNELSUM, false)}), ::testing::ExitedWithCode(1),
              "unsupported model: channelsum operator \"sum\"");
  Check(kMarchV31, {Reduce(CHANNELSUM, false)});
  Check(kMarchQ7, {Reduce(CHANNEL_MAX, false)});
}

// The element-wise unit shifts a channel sum right by one amount from 0 to 24: the input shift less
// the output shift, or the amount a pass set. Outside that the compile once stopped in the
// assembler with an internal error or an assertion.
TEST(CheckModelLegalityTest, SecondGenerationRefusesChannelSumShiftsOutsideTheUnitsByName) {
  struct Case {
    const char* name;
    std::vector<int8_t> in_shifts;
    int8_t out_shift;
    // The value 0xFFFFFFFF means that no pass has set an amount, and the shift is then derived
    // from the tensors.
    uint32_t param;
    const char* refusal;  // null: accepted
  };
  // Without a set amount the shift is the input's less the output's: 8 - 3 = 5 passes, 4 - 6 = -2
  // would be a left shift and is refused, and 25 - 0 is one too many. A set amount takes
  // precedence: 24 passes although the tensors would give -2, and 25 is refused although they
  // would give 0.
  const Case kCases[] = {
      {"equal shifts", {4}, 4, 0xFFFFFFFFu, nullptr},
      {"shifted right by 5", {8}, 3, 0xFFFFFFFFu, nullptr},
      {"shifted right by 24", {24}, 0, 0xFFFFFFFFu, nullptr},
      {"shifted left by 2", {4}, 6, 0xFFFFFFFFu, "a channel sum from shift 4 to shift 6"},
      {"shifted right by 25", {25}, 0, 0xFFFFFFFFu, "a channel sum from shift 25 to shift 0"},
      {"set to 24", {4}, 6, 24, nullptr},
      {"set to 25", {4}, 4, 25, "a channel sum shifted right by 25"},
  };
  for (const Case& c : kCases) {
    // The number of channels follows the list of shifts, so the tensor always has one shift for
    // each channel.
    auto in = Io("x", kFeatureModelInput, {1, 2, 2, static_cast<uint32_t>(c.in_shifts.size())});
    in->attributes->shifts = c.in_shifts;
    auto out = Io("out", 2, {1, 2, 2, 1});
    out->attributes->shifts = {c.out_shift};
    auto sum = MakeChannelSumInst("sum", in, out);
    sum->param = c.param;
    for (const uint32_t march : {kMarchV31, kMarchV3E}) {
      if (c.refusal == nullptr) {
        Check(march, {sum});
        continue;
      }
      EXPECT_EXIT(Check(march, {sum}), ::testing::ExitedWithCode(1),
                  "^unsupported model: Layer \"sum\" \\(CHANNELSUM\\): " + std::string(c.refusal) +
                      " is not supported: the second generation shifts a channel sum right by one amount from 0 to "
                      "24\n")
          << c.name;
    }
  }
}

// A channel max is shifted the same way: from shift 4 to shift 6, or from 30 to 2, its compile once
// stopped with the assertion v <= 24.
TEST(CheckModelLegalityTest, SecondGenerationRefusesChannelMaxShiftsOutsideTheUnitsByName) {
  struct Case {
    const char* name;
    int8_t in_shift;
    int8_t out_shift;
    bool refused;
  };
  // The differences are 0, 24, -2 and 28. The second is the largest amount that passes, and the
  // refusal quotes the two shifts and not their difference.
  const Case kCases[] = {
      {"equal shifts", 4, 4, false},
      {"shifted right by 24", 26, 2, false},
      {"shifted left by 2", 4, 6, true},
      {"shifted right by 28", 30, 2, true},
  };
  for (const Case& c : kCases) {
    std::shared_ptr<Inst> max = Reduce(CHANNEL_MAX, false);
    // All four channels get the same shift because the tensor is not vector-quantised, and unequal
    // shifts would then be an internal error before this rule is reached.
    max->inputs[0]->attributes->shifts = {c.in_shift, c.in_shift, c.in_shift, c.in_shift};
    max->outputs[0]->attributes->shifts = {c.out_shift};
    for (const uint32_t march : {kMarchV31, kMarchV3E}) {
      if (!c.refused) {
        Check(march, {max});
        continue;
      }
      EXPECT_EXIT(Check(march, {max}), ::testing::ExitedWithCode(1),
                  "^unsupported model: Layer \"max\" \\(CHANNEL_MAX\\): a channel max from shift " +
                      std::to_string(c.in_shift) + " to shift " + std::to_string(c.out_shift) +
                      " is not supported: the second generation shifts a channel max right by one amount from 0 to "
                      "24\n")
          << c.name;
    }
  }
}

// Two different shifts on a tensor whose vector-quantised flag was not set contradict each other.
// That state is treated as an internal error and not as an unsupported model, so the test uses
// EXPECT_DEATH, which asks for no particular exit code.
TEST(CheckModelLegalityTest, UnequalShiftsWithoutVectorQuantisationAreInternalErrors) {
  auto in = Io("x", kFeatureModelInput, {1, 2, 2, 2});
  in->attributes->shift_scale_axes = {3};
  in->attributes->shifts = {1, 2};
  EXPECT_DEATH(Check(kMarchV31, {Move({in}, {Io("out", 2, {1, 2, 2, 2})})}),
               "quantized tensor \"x\" has bad shift values: 1, 2");
}

TEST(CheckModelLegalityTest, EachStageHandsItsSwitchesToTheChecks) {
  auto in = Io("in", kFeatureModelInput, {1, 4, 4, 4});
  auto out = Io("out", kFeatureModelOutput, {1, 4, 4, 4});
  // The tensors called a to d are made twice, so the layers are not linked by shared objects. That
  // is enough here, since the test only asks which checks are called and with which switches.
  std::vector<std::shared_ptr<Inst>> insts = {
      MakeTestInst(CONV, "conv", {in}, {MakeFeature("a")}),
      MakeTestInst(POOLING, "pool", {MakeFeature("a")}, {MakeFeature("b")}),
      MakeTestInst(ROI_RESIZE, "resize", {MakeFeature("b")}, {MakeFeature("c")}),
      MakeTestInst(CONCAT_SPLIT, "concat", {MakeFeature("c")}, {MakeFeature("d")}),
      MakeTestInst(GEMM, "gemm", {MakeFeature("d")}, {out}),
  };
  struct Case {
    const char* name;
    uint32_t march;
    int stage;
    const char* log;
  };
  // Stage 0 turns on the convolution's first switch and both of the concatenation's; stage 1 turns
  // on the convolution's second switch and neither of the concatenation's. The ROI resize is
  // handed to its check at stage 1 only, and the GEMM check is called for velna and not for doraq.
  const Case kCases[] = {
      {"velna stage 0", kMarchQ7, 0, "conv(10) pool concat(11) gemm "},
      {"velna stage 1", kMarchQ7, 1, "conv(01) pool roi_resize concat(00) gemm "},
      {"doraq stage 1", kMarchV31, 1, "conv(01) pool roi_resize concat(00) "},
  };
  for (const Case& c : kCases) {
    // The vector is copied because the fixture takes its argument over; the instructions
    // themselves are shared between the cases.
    std::vector<std::shared_ptr<Inst>> copy = insts;
    PassFixture f(c.march, std::move(copy));
    RecordingChecks checks;
    pass::CheckModelLegality(*f.pm, c.stage, checks.table);
    EXPECT_EQ(checks.log, c.log) << c.name;
  }
  PassFixture f(kMarchQ7, std::vector<std::shared_ptr<Inst>>(insts));
  RecordingChecks checks;
  // Stages other than 0 and 1 must be rejected before a check is called, which is why the log has
  // to stay empty as well.
  EXPECT_THROW(pass::CheckModelLegality(*f.pm, 2, checks.table), std::out_of_range);
  EXPECT_EQ(checks.log, "");
}

// velna2's matrix multiply truncates: a rounding scale-quantised product it would run is refused
// where the record shifts or scales the output.
TEST(CheckModelLegalityTest, Velna2RefusesARoundingScaledProductOfTwoFeatures) {
  const std::string refusal =
      "unsupported model: layer \"product\": a scale-quantised matrix product that rounds is not supported on "
      "velna2, whose matrix multiply truncates the shifts of a scaled product";
  // An empty scale together with a shift describes an int32 result that is shifted but not scaled,
  // so both lists are needed to tell the cases apart.
  struct Case {
    const char* name;
    uint32_t march;
    bool rounding;
    std::vector<int32_t> scale;
    std::vector<int8_t> shift;
    bool refused;
  };
  // Rounding matters only if something is shifted or scaled: with no scale and a shift of 0 the
  // sum is written as it is and passes. A truncating product passes with any scale, and doraq
  // accepts the rounding one.
  const Case kCases[] = {
      {"velna2, rounding, scaled", kMarchQ7A, true, {20000}, {18}, true},
      {"velna2, rounding, shifted int32", kMarchQ7A, true, {}, {2}, true},
      {"velna2, rounding, int32 sum as it is", kMarchQ7A, true, {}, {0}, false},
      {"velna2, truncating", kMarchQ7A, false, {20000}, {18}, false},
      {"doraq, rounding", kMarchV31, true, {20000}, {18}, false},
  };
  for (const Case& c : kCases) {
    auto gemm = std::make_shared<GemmInst>(
        "g", Tensors{Io("a", kFeatureModelInput, {1, 1, 6, 32}), MakeFeature("b", {1, 1, 10, 32})},
        Tensors{Io("y", kFeatureModelOutput, {1, 1, 6, 10})}, 1, 0, false, true);
    // The refusal must name product, the original layer, and not the instruction g.
    gemm->original_inst = MakeTestInst(GEMM, "product", {}, {});
    gemm->gemm_flag_ = c.rounding;
    kernel::SQuantiParam q;
    q.output_scale = c.scale;
    // The accumulator shift is given only along with a scale, so the unscaled records contain the
    // output shift alone.
    q.accu_right_shift = c.scale.empty() ? std::vector<int8_t>{} : std::vector<int8_t>{1};
    q.output_right_shift = c.shift;
    gemm->SetSQuantiParam(q);
    if (c.refused) {
      EXPECT_EXIT(Check(c.march, {gemm}), ::testing::ExitedWithCode(1), testsupport::RegexEscape(refusal)) << c.name;
    } else {
      Check(c.march, {gemm});
    }
  }
}

TEST(CheckModelLegalityTest, FirstGenerationMatrixProductsWriteInt8OrInt32) {
  // A feature times a literal and a feature times a feature, as the user gave them.
  auto product = [](bool literal_b, uint32_t out_type) {
    // The literal is made as an ordinary tensor and then retyped, while the feature is a model
    // input and takes index 1 after a. Both have the shape 5 x 16 of an operand given transposed.
    auto b = literal_b ? MakeFeature("b", {1, 1, 5, 16}) : Io("b", kFeatureModelInput, {1, 1, 5, 16});
    if (literal_b) b->attributes->tensor_type = kTensorLiteral;
    if (!literal_b) b->attributes->input_index = 1;
    auto gemm =
        std::make_shared<GemmInst>("g", Tensors{Io("a", kFeatureModelInput, {1, 1, 7, 16}), b},
                                   Tensors{Io("y", kFeatureModelOutput, {1, 1, 7, 5}, out_type)}, 1, 0, false, true);
    gemm->original_inst = MakeTestInst(GEMM, "product", {}, {});
    return gemm;
  };
  // Both forms must be refused in the same words, since the message speaks of the output and not
  // of where B comes from.
  for (const bool literal_b : {true, false}) {
    for (const uint32_t march : {kMarchQ7, kMarchQ7A}) {
      EXPECT_EXIT(Check(march, {product(literal_b, ELEMENT_TYPE_INT16)}, 0), ::testing::ExitedWithCode(1),
                  "^unsupported model: layer \"product\": a matrix multiplication writing the int16 output \"y\" "
                  "is not supported on the first generation, which multiplies matrices as a 1x1 convolution "
                  "writing int8 or int32 values\n$")
          << literal_b;
      Check(march, {product(literal_b, ELEMENT_TYPE_INT8)}, 0);
      Check(march, {product(literal_b, ELEMENT_TYPE_INT32)}, 0);
    }
    // The second generation's matrix multiply writes int16 products.
    Check(kMarchV31, {product(literal_b, ELEMENT_TYPE_INT16)}, 0);
  }
}

// The first generation's matrix products take 8-bit operands: a product of an int16 operand, which
// the compile would stop on once it lowers the products, is refused with the layer named.
TEST(CheckModelLegalityTest, FirstGenerationRefusesAProductOfAnInt16Operand) {
  // Either operand may be the int16 one, and the output stays int8 so that the rule about outputs
  // is not involved.
  struct Case {
    const char* name;
    uint32_t march;
    uint32_t a_type;
    uint32_t b_type;
    const char* refusal;  // null: accepted
  };
  // The message ends in the name of the march in capitals, so velna and velna2 need texts of their
  // own.
  const Case kCases[] = {
      {"velna, int16 feature", kMarchQ7, ELEMENT_TYPE_INT16, ELEMENT_TYPE_INT8,
       "^unsupported model: layer \"fc\": 16bit gemm is not supported on VELNA\n$"},
      {"velna2, int16 weight", kMarchQ7A, ELEMENT_TYPE_INT8, ELEMENT_TYPE_INT16,
       "^unsupported model: layer \"fc\": 16bit gemm is not supported on VELNA2\n$"},
      {"velna, int8 operands", kMarchQ7, ELEMENT_TYPE_INT8, ELEMENT_TYPE_INT8, nullptr},
      {"velna2, int8 operands", kMarchQ7A, ELEMENT_TYPE_INT8, ELEMENT_TYPE_INT8, nullptr},
      {"doraq, int16 feature", kMarchV31, ELEMENT_TYPE_INT16, ELEMENT_TYPE_INT8, nullptr},
  };
  for (const Case& c : kCases) {
    // B is a literal, the usual form of a fully connected layer's weight, and must be checked by
    // its type like the feature.
    auto b = MakeFeature("w", {1, 1, 5, 16}, c.b_type);
    b->attributes->tensor_type = kTensorLiteral;
    auto gemm = std::make_shared<GemmInst>("g", Tensors{Io("a", kFeatureModelInput, {1, 1, 7, 16}, c.a_type), b},
                                           Tensors{Io("y", kFeatureModelOutput, {1, 1, 7, 5})}, 1, 0, false, true);
    gemm->original_inst = MakeTestInst(GEMM, "fc", {}, {});
    if (c.refusal != nullptr) {
      EXPECT_EXIT(Check(c.march, {gemm}, 0), ::testing::ExitedWithCode(1), c.refusal) << c.name;
    } else {
      Check(c.march, {gemm}, 0);
    }
  }
}

// The first generation transposes a feature operand by a unit-matrix product of at most 2048
// channels; a literal is transposed by the compile, and a B given transposed is not transposed.
TEST(CheckModelLegalityTest, FirstGenerationRefusesAFeatureToTransposeOfMoreThan2048Channels) {
  // Three facts decide together: B is a feature, it still has to be transposed, and it has more
  // than 2048 channels.
  struct Case {
    const char* name;
    uint32_t march;
    bool literal_b;
    bool transpose_b;
    uint32_t cols;  // B's channels when B is untransposed
    bool refused;
  };
  // Each accepted case takes away one of the reasons. 2048 channels are within the limit, a
  // literal needs no transposing on the device, and a B given transposed needs none at all.
  const Case kCases[] = {
      {"velna, feature of 2049 channels to transpose", kMarchQ7, false, false, 2049, true},
      {"velna2, feature of 2049 channels to transpose", kMarchQ7A, false, false, 2049, true},
      {"velna, feature of 2048 channels", kMarchQ7, false, false, 2048, false},
      {"velna, literal of 2049 channels", kMarchQ7, true, false, 2049, false},
      {"velna, feature given transposed", kMarchQ7, false, true, 2049, false},
      {"doraq, feature of 2049 channels", kMarchV31, false, false, 2049, false},
  };
  for (const Case& c : kCases) {
    // A transposed B is given as cols x 16 and an untransposed one as 16 x cols, so that the
    // product with 16 values a row always has cols columns.
    auto b = c.transpose_b ? MakeFeature("b", {1, 1, c.cols, 16}) : MakeFeature("b", {1, 1, 16, c.cols});
    b->attributes->tensor_type = c.literal_b ? kTensorLiteral : kTensorFeature;
    auto gemm = std::make_shared<GemmInst>("g", Tensors{Io("a", kFeatureModelInput, {1, 1, 7, 16}), b},
                                           Tensors{Io("y", kFeatureModelOutput, {1, 1, 7, c.cols})}, 1, 0, false,
                                           c.transpose_b);
    gemm->original_inst = MakeTestInst(GEMM, "product", {}, {});
    if (c.refused) {
      EXPECT_EXIT(Check(c.march, {gemm}, 0), ::testing::ExitedWithCode(1),
                  "^unsupported model: layer \"product\": matmul input b need transpose, but channel greater than "
                  "2048\n$")
          << c.name;
    } else {
      Check(c.march, {gemm}, 0);
    }
  }
}

// The first generation sums a row of A as the input channels of a 1x1 convolution, at most 2048
// of them, whichever operand is a literal and whether A comes transposed; the second generation
// takes longer rows.
TEST(CheckModelLegalityTest, FirstGenerationRefusesAProductOfRowsOfMoreThan2048Values) {
  // inner is the length of the rows that are multiplied and summed. With A transposed it is not
  // the last dimension of A, so the check must take it from the right one.
  struct Case {
    const char* name;
    uint32_t march;
    bool literal_a;
    bool literal_b;
    bool transpose_a;
    uint32_t inner;
    bool refused;
  };
  // 2048 passes and 2049 is refused for each mix of literals and features that is tried. For the
  // transposed A the channels number 7 in both cases, yet 16 rows pass and 2049 do not, which
  // shows that the transposition is taken into account.
  const Case kCases[] = {
      {"velna, feature times literal, 2048", kMarchQ7, false, true, false, 2048, false},
      {"velna, feature times literal, 2049", kMarchQ7, false, true, false, 2049, true},
      {"velna2, feature times literal, 2049", kMarchQ7A, false, true, false, 2049, true},
      {"velna, two features, 2049", kMarchQ7, false, false, false, 2049, true},
      {"velna2, literal times feature, 2049", kMarchQ7A, true, false, false, 2049, true},
      {"velna, A transposed, 16", kMarchQ7, false, true, true, 16, false},
      {"velna, A transposed, 2049", kMarchQ7, false, true, true, 2049, true},
      {"doraq, feature times literal, 16384", kMarchV31, false, true, false, 16384, false},
  };
  for (const Case& c : kCases) {
    // A is 7 x inner, given as inner x 7 when transposed; B is given transposed, 5 x inner.
    auto a = c.transpose_a ? MakeFeature("a", {1, 1, c.inner, 7}) : MakeFeature("a", {1, 1, 7, c.inner});
    // A literal keeps the tensor made above with its type changed, and a feature is replaced by a
    // model input of the same shape.
    if (c.literal_a) {
      a->attributes->tensor_type = kTensorLiteral;
    } else {
      a = c.transpose_a ? Io("a", kFeatureModelInput, {1, 1, c.inner, 7})
                        : Io("a", kFeatureModelInput, {1, 1, 7, c.inner});
    }
    auto b = c.literal_b ? MakeFeature("b", {1, 1, 5, c.inner}) : Io("b", kFeatureModelInput, {1, 1, 5, c.inner});
    if (c.literal_b) b->attributes->tensor_type = kTensorLiteral;
    // B needs index 1 only if A is a model input too. When A is a literal, B is the only model
    // input and keeps index 0.
    if (!c.literal_b && !c.literal_a) b->attributes->input_index = 1;
    auto gemm = std::make_shared<GemmInst>("g", Tensors{a, b}, Tensors{Io("y", kFeatureModelOutput, {1, 1, 7, 5})}, 1,
                                           0, c.transpose_a, true);
    gemm->original_inst = MakeTestInst(GEMM, "product", {}, {});
    if (c.refused) {
      EXPECT_EXIT(Check(c.march, {gemm}, 0), ::testing::ExitedWithCode(1),
                  "^unsupported model: layer \"product\": a matrix multiplication of rows of " +
                      std::to_string(c.inner) +
                      " values is not supported on the first generation, which multiplies matrices as a 1x1 "
                      "convolution of at most 2048 input channels\n$")
          << c.name;
    } else {
      Check(c.march, {gemm}, 0);
    }
  }
}

// A layer of `type` from an input of `type` in the model as given, as the stage-0 check sees it.
std::shared_ptr<Inst> LayerOf(int32_t kind, const std::string& name, uint32_t type,
                              const T4<uint32_t>& in_dims = {1, 6, 7, 16},
                              const T4<uint32_t>& out_dims = {1, 6, 7, 16}) {
  // Input and output get the same element type, so a case of int16 maps has them on both sides.
  auto in = Io("x", kFeatureModelInput, in_dims, type);
  auto out = Io("y", kFeatureModelOutput, out_dims, type);
  // The composite and the padding need their own instruction classes, as the check reads fields of
  // these; the other kinds can be bare instructions. Mode 1 is the composite that the refusal
  // calls a nearest upsampling.
  if (kind == COMPOSITE) {
    auto composite = std::make_shared<CompositeInst>(name, in, out);
    composite->mode = 1;
    return composite;
  }
  if (kind == PAD_TENSOR) return std::make_shared<PadInst>(name, in, out);
  return MakeTestInst(kind, name, {in}, {out});
}

TEST(CheckModelLegalityTest, FirstGenerationRefusesTheLayersOfInt16MapsItHasNoFormFor) {
  // layer is the description that follows the kind in parentheses, so the message holds both the
  // internal name and a readable one.
  struct Case {
    const char* name;
    int32_t kind;
    const char* layer;  // the refusal's words for the layer
  };
  const Case kCases[] = {
      {"reshape", RESHAPE, "a reshape"},
      {"roll", ROLL, "a roll"},
      {"mean", MEAN, "a mean"},
      {"nearest upsampling", COMPOSITE, "a nearest upsampling"},
  };
  for (const Case& c : kCases) {
    for (uint32_t march : {kMarchQ7, kMarchQ7A}) {
      auto layer = LayerOf(c.kind, "user_layer", ELEMENT_TYPE_INT16);
      // The kind's name is taken from the instruction, so the expected text follows the library's
      // own spelling.
      const std::string want = "unsupported model: Layer \"user_layer\" \\(" + layer->GetTypeName() +
                               "\\): " + c.layer + " of int16 elements is not supported on the first generation";
      EXPECT_EXIT(Check(march, {layer}, 0), ::testing::ExitedWithCode(1), want) << c.name;
    }
    // The second generation has these forms; the check after the lowering lists sees the
    // instructions the passes made, which it does not judge by the layer's rules.
    if (c.kind != PAD_TENSOR && c.kind != SHUFFLE) {
      // The same layer passes on the second generation, at the later stage and with int8 elements.
      // Each of the three changes one condition of the refusal, so all conditions are shown to be
      // needed.
      Check(kMarchV31, {LayerOf(c.kind, "user_layer", ELEMENT_TYPE_INT16)}, 0);
      Check(kMarchQ7, {LayerOf(c.kind, "user_layer", ELEMENT_TYPE_INT16)}, 1);
      Check(kMarchQ7, {LayerOf(c.kind, "user_layer", ELEMENT_TYPE_INT8)}, 0);
    }
  }
  // An int16 output of an int8 input is refused as well.
  auto widening = MakeTestInst(POOLING, "pool", {Io("x", kFeatureModelInput, {1, 6, 7, 16})},
                               {Io("y", kFeatureModelOutput, {1, 3, 4, 16}, ELEMENT_TYPE_INT16)});
  EXPECT_EXIT(Check(kMarchQ7, {widening}, 0), ::testing::ExitedWithCode(1),
              "layer \"pool\": a pooling of int16 values is not supported on the first generation");
  // The 16-bit forms the first generation has pass: an elementwise sum, a rescale, and a composite
  // that is not an upsampling.
  Check(kMarchQ7, {LayerOf(ELEMENTWISE, "add", ELEMENT_TYPE_INT16)}, 0);
  Check(kMarchQ7, {LayerOf(RESCALE, "rescale", ELEMENT_TYPE_INT16)}, 0);
  auto other = LayerOf(COMPOSITE, "composite", ELEMENT_TYPE_INT16);
  // The mode is changed after LayerOf has set it to 1, which turns the refused upsampling into a
  // composite that the rule leaves alone.
  std::static_pointer_cast<CompositeInst>(other)->mode = 0;
  Check(kMarchQ7, {other}, 0);
}

// The first generation unfolds channels into 2 x 2 blocks of an output whose channel count is a
// multiple of 4, in the consecutive and in the interleaved order; the second generation fills any
// block of any channel count.
TEST(CheckModelLegalityTest, FirstGenerationUnfoldsChannelsInto2x2BlocksOfWholeChannelGroups) {
  // Mode 0 moves blocks into channels and the others move channels into blocks. The output
  // channels are not listed because they follow from the input channels and the factors.
  struct Case {
    const char* name;
    uint32_t march;
    int32_t mode;
    uint32_t factor_h, factor_w;
    uint32_t in_channels;
    const char* refusal;  // empty: accepted
  };
  const std::string few = "Layer \"reshape\" (RESHAPE): a reshape from channels into 2 x 2 blocks with ";
  const std::string tail =
      " output channels is not supported on the first generation, which moves the channels of each position in "
      "groups of 4: the output channel count must be a multiple of 4";
  const std::string two = few + "2" + tail;
  const std::string thirty_four = few + "34" + tail;
  const std::string tall =
      "Layer \"reshape\" (RESHAPE): a reshape from channels into blocks of 2 x 1 is not supported on the first "
      "generation, which unfolds channels into 2 x 2 blocks only";
  // The output channels are the input channels divided by the block's size: 8 / 4 = 2 and 136 / 4
  // = 34 are no multiples of 4, while 16 / 4 = 4 and 32 / 4 = 8 are. The 2 x 1 block would leave 8
  // / 2 = 4 channels, a valid count, so it is refused for the block alone. In the opposite
  // direction 2 channels pass.
  const Case kCases[] = {
      {"velna, consecutive, 2 channels", kMarchQ7, 2, 2, 2, 8, two.c_str()},
      {"velna2, consecutive, 2 channels", kMarchQ7A, 2, 2, 2, 8, two.c_str()},
      {"velna, interleaved, 34 channels", kMarchQ7, 4, 2, 2, 136, thirty_four.c_str()},
      {"velna2, interleaved, 34 channels", kMarchQ7A, 4, 2, 2, 136, thirty_four.c_str()},
      {"velna, consecutive, 2 x 1 block", kMarchQ7, 2, 2, 1, 8, tall.c_str()},
      {"velna, consecutive, 4 channels", kMarchQ7, 2, 2, 2, 16, ""},
      {"velna2, interleaved, 8 channels", kMarchQ7A, 4, 2, 2, 32, ""},
      {"velna, space to depth of 2 channels", kMarchQ7, 0, 2, 2, 2, ""},
      {"doraq, consecutive, 2 channels", kMarchV31, 2, 2, 2, 8, ""},
      {"doraq-e, interleaved, 34 channels", kMarchV3E, 4, 2, 2, 136, ""},
  };
  for (const Case& c : kCases) {
    const uint32_t blocks = c.factor_h * c.factor_w;
    const bool to_depth = c.mode == 0;
    auto in = Io("x", kFeatureModelInput, {1, 4, 6, c.in_channels});
    // To depth, 4 x 6 becomes 2 x 3 with four times the channels for a block of 2 x 2. In the
    // other direction it becomes 8 x 12 with a quarter of them, so the number of values is always
    // kept.
    auto out = Io("y", kFeatureModelOutput,
                  to_depth ? T4<uint32_t>{1, 4 / c.factor_h, 6 / c.factor_w, c.in_channels * blocks}
                           : T4<uint32_t>{1, 4 * c.factor_h, 6 * c.factor_w, c.in_channels / blocks});
    auto reshape = std::make_shared<ReshapeInst>("reshape", in, out);
    reshape->reshape_mode_ = c.mode;
    reshape->factor_h_ = c.factor_h;
    reshape->factor_w_ = c.factor_w;
    // The refusals are pointers into the strings above, which outlive the table, and an empty text
    // is recognised by its first character.
    if (*c.refusal != '\0') {
      EXPECT_EXIT(Check(c.march, {reshape}, 0), ::testing::ExitedWithCode(1),
                  testsupport::RegexEscape("unsupported model: " + std::string(c.refusal)))
          << c.name;
    } else {
      Check(c.march, {reshape}, 0);
    }
  }
}

// A map cut into square windows stacked along the batch, and the windows put back together: the
// second generation lowers both by windows, the first has no such reshape. The interleaved space
// to depth, the other mode of the layer beyond the reinterpretation, is a first-generation form.
TEST(CheckModelLegalityTest, FirstGenerationRefusesAReshapeBetweenWindowsAndBatchesByName) {
  // Both shapes are written out, because the batch changes as well and does not follow from the
  // mode alone.
  struct Case {
    const char* name;
    uint32_t march;
    int32_t mode;
    T4<uint32_t> in, out;
    const char* refusal;  // empty: accepted
  };
  // A map of 4 x 6 cut into windows of 2 x 2 gives 2 x 3 = 6 windows, hence a batch of 6, and the
  // reverse case has the same shapes exchanged. Mode 1 keeps the batch at 1 and passes on velna.
  const Case kCases[] = {
      {"velna, window partition", kMarchQ7, 11, {1, 4, 6, 5}, {6, 2, 2, 5}, "window_partition"},
      {"velna2, window partition", kMarchQ7A, 11, {1, 4, 6, 5}, {6, 2, 2, 5}, "window_partition"},
      {"velna2, window reverse", kMarchQ7A, 12, {6, 2, 2, 5}, {1, 4, 6, 5}, "window_reverse"},
      {"doraq, window partition", kMarchV31, 11, {1, 4, 6, 5}, {6, 2, 2, 5}, ""},
      {"doraq-e, window reverse", kMarchV3E, 12, {6, 2, 2, 5}, {1, 4, 6, 5}, ""},
      {"velna, interleaved space to depth", kMarchQ7, 1, {1, 4, 6, 5}, {1, 2, 3, 20}, ""},
  };
  for (const Case& c : kCases) {
    auto reshape = std::make_shared<ReshapeInst>("reshape", Io("x", kFeatureModelInput, c.in),
                                                 Io("y", kFeatureModelOutput, c.out));
    reshape->reshape_mode_ = c.mode;
    if (*c.refusal != '\0') {
      EXPECT_EXIT(Check(c.march, {reshape}, 0), ::testing::ExitedWithCode(1),
                  testsupport::RegexEscape("unsupported model: Layer \"reshape\" (RESHAPE): a reshape of mode " +
                                           std::string(c.refusal) +
                                           " is not supported on the first generation, which has no reshape "
                                           "between windows and batches\n"))
          << c.name;
    } else {
      Check(c.march, {reshape}, 0);
    }
  }
}

// A reshape or a view that reinterprets a map regroups the channels of each position. The first
// generation does it in place in memory holding each position's channels in groups of 32: a kept
// count or whole groups of 32 pass, other counts are refused by the layer's name. The second
// generation regroups through views described with their channel extent: past the most channels an
// instruction reads it refuses; a kept count, or reaching the limit, passes.
TEST(CheckModelLegalityTest, ReinterpretationsRegroupTheChannelsTheMarchesCanReadBack) {
  const std::string first =
      " is not supported on the first generation, which reinterprets memory holding the channels of each position "
      "in groups of 32: the channel count must stay the same or both counts must be multiples of 32";
  const std::string second =
      " is not supported on the second generation, whose views regroup at most 8192 channels per position";
  // The reason is a pointer to one of the two texts above, so a case both says that it is refused
  // and names the generation's rule.
  struct Case {
    const char* name;
    uint32_t march;
    bool view;
    T4<uint32_t> in, out;
    const std::string* reason;  // null: accepted
  };
  // Flattening multiplies the extents: 2 x 2 x 5 = 20 is no multiple of 32 and is refused on
  // velna, while 2 x 3 x 32 = 192 is and passes. On the second generation 2 x 4 x 1024 = 8192 just
  // reaches the limit, and 7 x 9 x 1000 = 63000 exceeds it. 9000 channels exceed it on the input
  // side too, but pass when the count is kept.
  const Case kCases[] = {
      {"velna, reshape flattening 5 channels", kMarchQ7, false, {1, 2, 2, 5}, {1, 1, 1, 20}, &first},
      {"velna2, reshape flattening 1000 channels", kMarchQ7A, false, {1, 7, 9, 1000}, {1, 1, 1, 63000}, &first},
      {"velna, view flattening 5 channels", kMarchQ7, true, {1, 2, 2, 5}, {1, 1, 1, 20}, &first},
      {"velna, reshape of 64 channels into 32", kMarchQ7, false, {1, 2, 2, 64}, {1, 2, 4, 32}, nullptr},
      {"velna, reshape flattening 32 channels", kMarchQ7, false, {1, 2, 3, 32}, {1, 1, 1, 192}, nullptr},
      {"velna2, reshape exchanging the extents of h and w", kMarchQ7A, false, {1, 7, 9, 5}, {1, 9, 7, 5}, nullptr},
      {"velna, view into rows", kMarchQ7, true, {1, 7, 9, 5}, {1, 63, 1, 5}, nullptr},
      {"doraq, reshape flattening 5 channels", kMarchV31, false, {1, 2, 2, 5}, {1, 1, 1, 20}, nullptr},
      {"doraq, reshape flattening 1000 channels", kMarchV31, false, {1, 7, 9, 1000}, {1, 1, 1, 63000}, &second},
      {"doraq-e, view flattening 1000 channels", kMarchV3E, true, {1, 7, 9, 1000}, {1, 1, 1, 63000}, &second},
      {"doraq-k317-03, reshape spreading 9000 channels", kMarchV3S, false, {1, 1, 1, 9000}, {1, 9, 1, 1000}, &second},
      {"doraq, reshape flattening into 8192 channels", kMarchV31, false, {1, 2, 4, 1024}, {1, 1, 1, 8192}, nullptr},
      {"doraq, reshape keeping 9000 channels", kMarchV31, false, {1, 2, 3, 9000}, {1, 3, 2, 9000}, nullptr},
  };
  for (const Case& c : kCases) {
    auto in = Io("x", kFeatureModelInput, c.in);
    auto out = Io("y", kFeatureModelOutput, c.out);
    std::shared_ptr<Inst> layer;
    // The two kinds are built differently but get the same name and shapes, and they must be
    // judged by one rule with only the words view and reshape exchanged.
    if (c.view) {
      layer = std::make_shared<ChangeViewInst>("flat", in, out, 7);
    } else {
      auto reshape = std::make_shared<ReshapeInst>("flat", in, out);
      reshape->reshape_mode_ = 9;
      reshape->reshape_shape_ = c.out;
      layer = reshape;
    }
    if (c.reason != nullptr) {
      // The expected text is put together from the case's own channel counts, so the numbers in
      // the message are checked against the shapes.
      const std::string refusal = "unsupported model: Layer \"flat\" (" + layer->GetTypeName() +
                                  "): " + (c.view ? "a view" : "a reshape") + " that regroups " +
                                  std::to_string(c.in.c) + " channels per position into " + std::to_string(c.out.c) +
                                  *c.reason;
      EXPECT_EXIT(Check(c.march, {layer}, 0), ::testing::ExitedWithCode(1), testsupport::RegexEscape(refusal))
          << c.name;
    } else {
      Check(c.march, {layer}, 0);
    }
  }
}

// The first generation runs each reinterpretation as a layer of its own in DDR and has no move
// between two of them in a row: the second is refused by its name, whatever the two kinds.
TEST(CheckModelLegalityTest, FirstGenerationRefusesAReinterpretationOfAReinterpretationByName) {
  // The reshape takes its target shape from out after constructing the instruction, so out is
  // passed by copy there. Moving it, as the view branch does, would leave a null pointer to read
  // from.
  auto reinterpretation = [](const std::string& name, bool view, std::shared_ptr<Tensor> in,
                             std::shared_ptr<Tensor> out) -> std::shared_ptr<Inst> {
    if (view) return std::make_shared<ChangeViewInst>(name, std::move(in), std::move(out), 7);
    auto reshape = std::make_shared<ReshapeInst>(name, std::move(in), out);
    reshape->reshape_mode_ = 9;
    reshape->reshape_shape_ = out->GetRealDim();
    return reshape;
  };
  struct Case {
    bool first_view, second_view;
    const char* refusal;  // null: accepted
  };
  // The message names the kind of both layers, each of which may be a view or a reshape. The layer
  // reported is the second one, and the first is mentioned as its source.
  const Case kCases[] = {
      {false, false, "Layer \"back\" (RESHAPE): a reshape that reinterprets the output of a reshape (layer \"there\")"},
      {true, false, "Layer \"back\" (RESHAPE): a reshape that reinterprets the output of a view (layer \"there\")"},
      {false, true, "Layer \"back\" (CHANGE_VIEW): a view that reinterprets the output of a reshape (layer \"there\")"},
  };
  for (const Case& c : kCases) {
    // Both layers share the tensor mid, which links them. The model is built again for each check,
    // and it exchanges height and width and then exchanges them back. The 5 channels are kept
    // throughout, so the rule about regrouping channels is not involved.
    auto model = [&] {
      auto mid = Io("mid", 0, {1, 9, 7, 5});
      return std::vector<std::shared_ptr<Inst>>{
          reinterpretation("there", c.first_view, Io("x", kFeatureModelInput, {1, 7, 9, 5}), mid),
          reinterpretation("back", c.second_view, mid, Io("y", kFeatureModelOutput, {1, 7, 9, 5}))};
    };
    for (const uint32_t march : {kMarchQ7, kMarchQ7A}) {
      EXPECT_EXIT(Check(march, model(), 0), ::testing::ExitedWithCode(1),
                  "^unsupported model: " + testsupport::RegexEscape(std::string(c.refusal)) +
                      " is not supported on the first generation, which runs each reinterpretation as a layer of its "
                      "own and cannot copy the data of one into the other")
          << c.refusal;
    }
    Check(kMarchV31, model(), 0);
  }
  // One reinterpretation between two other layers passes.
  auto mid = Io("mid", 0, {1, 7, 9, 5});
  // The reinterpretation stands between two poolings here. Neither its input nor its output
  // belongs to another reinterpretation, so the order of one such layer among others is not
  // restricted.
  auto viewed = Io("viewed", 0, {1, 9, 7, 5});
  Check(kMarchQ7,
        {MakeTestInst(POOLING, "pool", {Io("x", kFeatureModelInput, {1, 7, 9, 5})}, {mid}),
         reinterpretation("there", false, mid, viewed),
         MakeTestInst(POOLING, "next", {viewed}, {Io("y", kFeatureModelOutput, {1, 9, 7, 5})})},
        0);
}

// The second generation's mean of int16 elements keeps 16 bits of the channel sum: into int8 a
// count that is not a power of two is refused by the layer's name, whatever the axis; into int16
// the mean lowering approximates it (with a warning), and a power of two, an int8 mean and a
// scale-quantised mean pass.
TEST(CheckModelLegalityTest, SecondGenerationRefusesAnInexactInt16MeanIntoInt8ByName) {
  // The number of entries averaged is the extent of in along axis, so it is not listed separately
  // but appears in the refusal.
  struct Case {
    const char* name;
    uint32_t march;
    int32_t axis;
    T4<uint32_t> in;
    uint32_t in_type;
    uint32_t out_type;
    bool scaled;
    const char* refusal;  // nullptr: passes
  };
  // 9 and 1000 entries are not powers of two and are refused into int8. The same kinds of mean
  // pass into int16, with 16 entries, with a single entry, from int8 values or with a scale
  // record. Each accepted case removes one of the conditions for the refusal.
  const Case kCases[] = {
      {"into int8 over W",
       kMarchV31,
       2,
       {1, 7, 9, 136},
       ELEMENT_TYPE_INT16,
       ELEMENT_TYPE_INT8,
       false,
       "9 entries \\(over W\\)"},
      {"into int8 over C",
       kMarchV3E,
       3,
       {1, 2, 2, 1000},
       ELEMENT_TYPE_INT16,
       ELEMENT_TYPE_INT8,
       false,
       "1000 entries \\(over C\\)"},
      {"int16 over W", kMarchV31, 2, {1, 7, 56, 136}, ELEMENT_TYPE_INT16, ELEMENT_TYPE_INT16, false, nullptr},
      {"int16 over C", kMarchV3E, 3, {1, 2, 2, 1000}, ELEMENT_TYPE_INT16, ELEMENT_TYPE_INT16, false, nullptr},
      {"int16 output of int8 input", kMarchV3S, 1, {1, 3, 5, 5}, ELEMENT_TYPE_INT8, ELEMENT_TYPE_INT16, false, nullptr},
      {"a power of two into int8", kMarchV31, 3, {1, 2, 2, 16}, ELEMENT_TYPE_INT16, ELEMENT_TYPE_INT8, false, nullptr},
      {"one entry", kMarchV3E, 2, {1, 7, 1, 136}, ELEMENT_TYPE_INT16, ELEMENT_TYPE_INT8, false, nullptr},
      {"int8", kMarchV31, 2, {1, 7, 9, 136}, ELEMENT_TYPE_INT8, ELEMENT_TYPE_INT8, false, nullptr},
      {"scale-quantised", kMarchV31, 2, {1, 7, 9, 136}, ELEMENT_TYPE_INT16, ELEMENT_TYPE_INT8, true, nullptr},
  };
  for (const Case& c : kCases) {
    // The output is the input's shape with the averaged extent set to 1; an axis of 1 is the
    // height, 2 the width, and any other value the channels.
    T4<uint32_t> out = c.in;
    (c.axis == 1 ? out.h : c.axis == 2 ? out.w : out.c) = 1;
    auto mean = MakeMeanInst("user_mean", c.axis, Io("x", kFeatureModelInput, c.in, c.in_type),
                             Io("y", kFeatureModelOutput, out, c.out_type));
    // An empty record is enough to make the mean scale-quantised, which takes it out of the rule.
    if (c.scaled) mean->SetSQuantiParam(kernel::SQuantiParam{});
    if (c.refusal == nullptr) {
      Check(c.march, {mean}, 0);
      continue;
    }
    EXPECT_EXIT(Check(c.march, {mean}, 0), ::testing::ExitedWithCode(1),
                std::string("unsupported model: layer \"user_mean\": an int16 mean of ") + c.refusal +
                    " is not supported on the second generation: its channel sum keeps 16 bits of the sum, which "
                    "divide every int16 sum exactly only by a power of two")
        << c.name;
  }
}

// The output shape is fixed at 1 x 6 x 7 x 16, so an input of another shape is one that would have
// to be broadcast. All tensors share the given type.
std::shared_ptr<Inst> MinMax(const T4<uint32_t>& a_dims, const T4<uint32_t>& b_dims, uint32_t type) {
  auto b = Io("b", kFeatureModelInput, b_dims, type);
  b->attributes->input_index = 1;
  return std::make_shared<MinMaxInst>("max", Tensors{Io("a", kFeatureModelInput, a_dims, type), b},
                                      Tensors{Io("y", kFeatureModelOutput, {1, 6, 7, 16}, type)}, 1);
}

TEST(CheckModelLegalityTest, FirstGenerationMaximumTakesInt8InputsOfTheOutputsShape) {
  // The first input always has the output's shape, and a case varies the shape of b or the type of
  // both.
  struct Case {
    const char* name;
    T4<uint32_t> b_dims;
    uint32_t type;
    const char* refusal;  // null: passes
  };
  const Case kCases[] = {
      {"same shape", {1, 6, 7, 16}, ELEMENT_TYPE_INT8, nullptr},
      {"per channel",
       {1, 1, 1, 16},
       ELEMENT_TYPE_INT8,
       "input \"b\" of shape 1x1x1x16 would be broadcast to the output's 1x6x7x16, but a maximum or minimum on the "
       "first generation takes inputs of the output's shape"},
      {"per pixel", {1, 6, 7, 1}, ELEMENT_TYPE_INT8, "input \"b\" of shape 1x6x7x1 would be broadcast"},
      {"int16",
       {1, 6, 7, 16},
       ELEMENT_TYPE_INT16,
       "a maximum or minimum of int16 inputs is not supported on the first generation"},
  };
  // The model is built in each call. Both broadcasts and the int16 maps are then given to the
  // second generation, which must accept every one of them.
  for (const Case& c : kCases) {
    for (uint32_t march : {kMarchQ7, kMarchQ7A}) {
      if (c.refusal == nullptr) {
        Check(march, {MinMax({1, 6, 7, 16}, c.b_dims, c.type)}, 0);
        continue;
      }
      EXPECT_EXIT(Check(march, {MinMax({1, 6, 7, 16}, c.b_dims, c.type)}, 0), ::testing::ExitedWithCode(1),
                  std::string("unsupported model: Layer \"max\" \\(MIN_MAX\\): ") + c.refusal)
          << c.name;
    }
    // The second generation broadcasts, and takes int16 maps.
    Check(kMarchV31, {MinMax({1, 6, 7, 16}, c.b_dims, c.type)}, 0);
  }
}

// The second generation's element-wise unit compares two inputs of one element type: an int16
// maximum of an int8 feature ended the compile in the assembler's internal error.
TEST(CheckModelLegalityTest, SecondGenerationMaximumTakesInputsOfOneType) {
  struct Case {
    uint32_t a;
    uint32_t b;
    const char* refusal;  // null: passes
  };
  // Equal types pass, whether int8 or int16. Mixed types are refused in either order and also at
  // the same width, as int8 against uint8 shows, and the message lists the inputs in the layer's
  // order.
  const Case kCases[] = {
      {ELEMENT_TYPE_INT8, ELEMENT_TYPE_INT8, nullptr},
      {ELEMENT_TYPE_INT16, ELEMENT_TYPE_INT16, nullptr},
      {ELEMENT_TYPE_INT16, ELEMENT_TYPE_INT8, "the int16 input \"a\" and the int8 input \"b\""},
      {ELEMENT_TYPE_INT8, ELEMENT_TYPE_UINT8, "the int8 input \"a\" and the uint8 input \"b\""},
  };
  for (const Case& c : kCases) {
    auto b = Io("b", kFeatureModelInput, {1, 6, 7, 16}, c.b);
    b->attributes->input_index = 1;
    // The output takes the first input's type, so in a mixed case it is the second input that
    // differs from both.
    auto max = std::make_shared<MinMaxInst>("max", Tensors{Io("a", kFeatureModelInput, {1, 6, 7, 16}, c.a), b},
                                            Tensors{Io("y", kFeatureModelOutput, {1, 6, 7, 16}, c.a)}, 1);
    for (const uint32_t march : {kMarchV31, kMarchV3E}) {
      if (c.refusal == nullptr) {
        Check(march, {max}, 0);
        continue;
      }
      EXPECT_EXIT(Check(march, {max}, 0), ::testing::ExitedWithCode(1),
                  std::string("^unsupported model: Layer \"max\" \\(MIN_MAX\\): a maximum or minimum of ") + c.refusal +
                      " is not supported on the second generation, whose element-wise unit compares inputs of one "
                      "element type\n$");
    }
  }
}

// No table is passed, so the expected message can come only from the default check of this kind. 4
// x 4 x 4 and 64 hold the same number of values, and the refusal is about the shape that changes.
TEST(CheckModelLegalityTest, DefaultTableReachesTheLegalisationChecks) {
  auto flatten =
      MakeTestInst(QUANTIFLATTEN, "flat", {Io("in", kFeatureModelInput, {1, 4, 4, 4})}, {Io("out", 2, {1, 1, 1, 64})});
  PassFixture f(kMarchV31, {flatten});
  EXPECT_EXIT(pass::CheckModelLegality(*f.pm, 0), ::testing::ExitedWithCode(1),
              "unsupported model: QuantiFlatten operator \"flat\" actually changes shape from 1x4x4x4 to 1x1x1x64");
}

}  // namespace
}  // namespace qxdk::testing
