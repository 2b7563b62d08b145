// PassTransformScaleRelu: lookup tables, grouped convolutions and element-wise chains by march
// and by the form of the slope.
#include "pass/graph/transform_scale_relu.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "common/lut_attr.h"
#include "inst/conv_insts.h"
#include "inst/elementwise_insts.h"
#include "inst/lut_insts.h"
#include "inst/tensor_attributes.h"
#include "pass/passes.h"
#include "testsupport/pass/pass_test_support.h"

namespace qxdk::testing {
namespace {

using D = T4<uint32_t>;
using Tensors = std::vector<std::shared_ptr<Tensor>>;

// Axis 3 is the channel axis, so the shift list holds one entry per channel, c zeros in all. A
// test that needs other shifts overwrites the list afterwards.
std::shared_ptr<Tensor> ChannelFeature(const std::string& name, uint32_t c, uint32_t type = ELEMENT_TYPE_INT8) {
  auto t = MakeFeature(name, {1, 2, 2, c}, type);
  t->attributes->shift_scale_axes = {3};
  t->SetShifts(std::vector<int8_t>(c, 0));
  return t;
}

// With c left at 0 the channel count follows from the number of scales; an explicit c lets one
// scale stand for many channels. The sizes are not checked against each other here, which the
// death tests use to hand the pass lists that do not match.
std::shared_ptr<ScaleRelu> MakeScaleRelu(std::vector<int32_t> scales, std::vector<int8_t> shifts, uint32_t c = 0,
                                         uint32_t in_type = ELEMENT_TYPE_INT8, uint32_t out_type = ELEMENT_TYPE_INT8) {
  if (c == 0) c = static_cast<uint32_t>(scales.size());
  auto relu = std::make_shared<ScaleRelu>("r", Tensors{ChannelFeature("x", c, in_type)},
                                          Tensors{ChannelFeature("y", c, out_type)});
  // The channel count was read from scales before this move, which leaves the vector unspecified.
  relu->scale_values_ = std::move(scales);
  relu->scale_shifts_ = std::move(shifts);
  return relu;
}

// Runs the pass in its constructor, so a death test can do the whole lowering in one expression.
// The fixture is a member and keeps the new instructions alive, so references taken from insts()
// hold as long as this object does.
struct Lowered {
  explicit Lowered(uint32_t march, std::vector<std::shared_ptr<Inst>> insts) : f(march, std::move(insts)) {
    pass::PassTransformScaleRelu().Run(*f.pm);
  }
  const std::vector<std::shared_ptr<Inst>>& insts() const { return f.pm->insts_; }
  PassFixture f;
};

// Both casts are to references and throw std::bad_cast if the instruction is no lookup or its
// table is not the int8 kind. The result points into the instruction, so the Lowered it came from
// must outlive it.
const lut::LutAttrV31ForInt8& TableOf(const Inst& inst) {
  return dynamic_cast<const lut::LutAttrV31ForInt8&>(*dynamic_cast<const LutInst&>(inst).lut_attr);
}

// A list without a ScaleRelu keeps the same instruction object and counts no change.
TEST(PassTransformScaleReluTest, NothingToDo) {
  auto other = MakeTestInst(CONV, "other", {MakeFeature("a")}, {MakeFeature("b")});
  Lowered run(kMarchV31, {other});
  EXPECT_EQ(run.f.pm->num_changes_, 0u);
  EXPECT_EQ(run.insts(), (std::vector<std::shared_ptr<Inst>>{other}));
}

TEST(PassTransformScaleReluTest, LoweringByMarchAndSlope) {
  struct Case {
    const char* name;
    uint32_t march;
    std::vector<int32_t> scales;
    std::vector<int8_t> shifts;
    std::vector<std::string> insts;
  };
  // The slope is scale / 2^shift: 7 / 8 = 0.875 leads to scaled_group_conv_a and 12 / 8 = 1.5 to
  // scaled_group_conv_b. The second generation uses a table when all channels share one slope and
  // convolutions when they differ. Slopes on both sides of 1 in one layer need both pairs, hence
  // four instructions.
  const Case kCases[] = {
      {"velna, one scale: convolutions", kMarchQ7, {7}, {3}, {"scaled_group_conv_a", "unit_group_conv"}},
      {"velna2, slope above 1", kMarchQ7A, {12, 12}, {3, 3}, {"scaled_group_conv_b", "unit_group_conv"}},
      {"doraq, uniform: table", kMarchV31, {7, 7, 7}, {3, 3, 3}, {"LUT_of_r"}},
      {"doraq-e, one scale: table", kMarchV3E, {7}, {3}, {"LUT_of_r"}},
      {"doraq, per channel: convolutions", kMarchV31, {7, 7, 6}, {3, 3, 3}, {"scaled_group_conv_a", "unit_group_conv"}},
      {"doraq-k317-03, both kinds",
       kMarchV3S,
       {7, 12},
       {3, 3},
       {"scaled_group_conv_a", "unit_group_conv", "scaled_group_conv_b", "unit_group_conv"}},
  };
  for (const Case& c : kCases) {
    // A lone scale gets 8 channels, so it has to be spread over them; otherwise there is one
    // channel per scale.
    auto relu = MakeScaleRelu(c.scales, c.shifts, c.scales.size() == 1 ? 8 : 0);
    Lowered run(c.march, {relu});
    // One change per ScaleRelu, whether it became one instruction or four.
    EXPECT_EQ(run.f.pm->num_changes_, 1u) << c.name;
    EXPECT_EQ(InstNames(run.insts()), c.insts) << c.name;
    // The first new instruction reads the layer's input and the last writes its output, so the
    // neighbours in the graph stay connected.
    EXPECT_EQ(run.insts().front()->inputs.at(0), relu->inputs[0]) << c.name;
    EXPECT_EQ(run.insts().back()->outputs.at(0), relu->outputs[0]) << c.name;
    for (const auto& inst : run.insts()) EXPECT_EQ(inst->original_inst, relu) << c.name;
  }
}

// The table is indexed by the input's byte pattern: 0 to 127 are the inputs that pass unchanged,
// and the negative ones follow, -128 at index 128 and -1 at index 255.
TEST(PassTransformScaleReluTest, TableOfSlopeOneEighth) {
  Lowered run(kMarchV31, {MakeScaleRelu({1}, {3}, 4)});
  const lut::LutAttrV31ForInt8& t = TableOf(*run.insts().at(0));
  for (int32_t i = 0; i <= 127; ++i) EXPECT_EQ(t.even_channel_table[i], i) << i;
  struct Entry {
    int32_t input;
    int8_t output;
  };
  // One eighth of -1 is -0.125 and rounds to 0; -9 gives -1.125 and rounds to -1, the same as -8,
  // which divides exactly.
  for (const Entry& e : {Entry{-128, -16}, Entry{-1, 0}, Entry{-8, -1}, Entry{-9, -1}, Entry{-16, -2}}) {
    EXPECT_EQ(t.even_channel_table[static_cast<uint8_t>(e.input)], e.output) << e.input;
    EXPECT_EQ(t.odd_channel_table[static_cast<uint8_t>(e.input)], e.output) << e.input;
  }
}

// A slope larger than 1 whose factor fits the byte exactly: every negative input gives 13 times
// itself, clamped to -128.
TEST(PassTransformScaleReluTest, TableOfSlopeThirteen) {
  // 104 / 2^3 = 13. Input -9 gives -117 and still fits, while -10 gives -130 and is clamped to
  // -128.
  Lowered run(kMarchV31, {MakeScaleRelu({104}, {3}, 4)});
  const lut::LutAttrV31ForInt8& t = TableOf(*run.insts().at(0));
  for (int32_t i = -128; i < 0; ++i) {
    EXPECT_EQ(t.even_channel_table[static_cast<uint8_t>(i)], std::max(13 * i, -128)) << i;
  }
}

// Every negative input gives i * k / 2^s rounded half up: halves of a slope above 1 as well as
// below it, and slopes whose difference from 1 needs more than a byte.
TEST(PassTransformScaleReluTest, TablesHoldEverySlopeRoundedHalfUp) {
  struct Case {
    const char* name;
    int32_t k;
    int8_t s;
  };
  // Half up means towards the larger value: -8 * 100 / 64 = -12.5 becomes -12, and -1 * 3 / 2 =
  // -1.5 becomes -1.
  const Case kCases[] = {{"1.5625: -8 gives -12.5", 100, 6},
                         {"1.5: every odd input a half", 3, 1},
                         {"13", 104, 3},
                         {"one eighth", 1, 3},
                         {"about 0.1", 6554, 16},
                         {"0.75", 3, 2}};
  for (const Case& c : kCases) {
    Lowered run(kMarchV31, {MakeScaleRelu({c.k}, {c.s}, 4)});
    const lut::LutAttrV31ForInt8& t = TableOf(*run.insts().at(0));
    const int64_t unit = int64_t{1} << c.s;
    for (int32_t i = -128; i < 0; ++i) {
      // floor((2 i k + unit) / (2 unit)), the numerator negative or not.
      const int64_t num = 2 * int64_t{i} * c.k + unit;
      const int64_t den = 2 * unit;
      // C++ division truncates towards zero, so a negative numerator is rounded up in magnitude to
      // get the floor. For -8 at 100 / 64 the numerator is -1600 + 64 = -1536 and the denominator
      // 128: (1536 + 127) / 128 = 12, so the result is -12.
      const int64_t want = num >= 0 ? num / den : -((-num + den - 1) / den);
      EXPECT_EQ(t.even_channel_table[static_cast<uint8_t>(i)], std::clamp<int64_t>(want, -128, 127))
          << c.name << ", input " << i;
      // A single slope serves all channels, so the tables for even and odd channels must agree.
      EXPECT_EQ(t.odd_channel_table[static_cast<uint8_t>(i)], t.even_channel_table[static_cast<uint8_t>(i)]) << c.name;
    }
  }
}

TEST(PassTransformScaleReluTest, GroupsByChannelCountThroughThePass) {
  struct Case {
    const char* name;
    uint32_t ch;
    uint32_t groups;
    conv_type_t type;
    uint32_t g;
  };
  // 16 channels split into two groups of 8; 12 stay together as one plain convolution of width 12.
  const Case kCases[] = {{"16 channels", 16, 2, GROUP_BY_SW, 8}, {"12 channels", 12, 1, NORMAL, 12}};
  for (const Case& c : kCases) {
    std::vector<int32_t> scales(c.ch, 64);
    scales[0] = 32;  // per-channel slopes: the second generation takes the convolutions
    Lowered run(kMarchV31, {MakeScaleRelu(scales, std::vector<int8_t>(c.ch, 7))});
    ASSERT_EQ(run.insts().size(), 2u) << c.name;
    auto& conv = dynamic_cast<ConvInst&>(*run.insts()[0]);
    EXPECT_EQ(conv.group_number, c.groups) << c.name;
    EXPECT_EQ(conv.conv_type, c.type) << c.name;
    EXPECT_TRUE(conv.has_relu) << c.name;
    const Tensor& w = *conv.inputs.at(1);
    EXPECT_EQ(w.GetRealDim(), (D{c.ch, 1, 1, c.g})) << c.name;
    std::vector<int8_t> want(static_cast<size_t>(c.ch) * c.g, 0);
    // The weight is the scale minus 2^shift: 32 - 128 = -96 for channel 0 and 64 - 128 = -64 for
    // the others. Behind the ReLU only negative inputs leave a value: at slope 0.25, x = -8 gives
    // 0.75 * 8 = 6, and -8 + 6 = -2 is the scaled input. For a positive x the product is negative
    // and is cut to 0.
    for (uint32_t n = 0; n < c.ch; ++n) want[n * c.g + n % c.g] = n == 0 ? -96 : -64;
    EXPECT_EQ(w.GetData<int8_t>(), want) << c.name;
  }
}

// The one scale and the one shift are repeated for all 8 channels: the 8 x 8 weight has 64 - 128 =
// -64 along its diagonal, and the shift list has eight entries.
TEST(PassTransformScaleReluTest, OneScaleStandsForEveryChannel) {
  Lowered run(kMarchQ7, {MakeScaleRelu({64}, {7}, 8)});
  const Tensor& w = *run.insts().at(0)->inputs.at(1);
  std::vector<int8_t> want(64, 0);
  for (uint32_t n = 0; n < 8; ++n) want[n * 8 + n] = -64;
  EXPECT_EQ(w.GetData<int8_t>(), want);
  EXPECT_EQ(w.GetShifts(), std::vector<int8_t>(8, 7));
}

// The input is split into its positive and negative parts, each is scaled on its own path, and the
// two are added. Only the negative path multiplies by the slope tensor. The scales given to
// MakeScaleRelu do not show up in the result; the factors come from the relu_ fields set below.
TEST(PassTransformScaleReluTest, ParametricFormBecomesSixElementwiseInsts) {
  auto relu = MakeScaleRelu({3, 4}, {1, 2});
  auto slope = ChannelFeature("slope", 2);
  relu->inputs.push_back(slope);
  // Value 300 with shift 5 becomes the positive factor and -7 with shift 6 the negative one, while
  // the 2 in relu_shifts_b_ becomes the shift of the negative part. The numbers differ, so a
  // mix-up between the fields shows.
  relu->relu_values_a_ = {300};
  relu->relu_shifts_a_ = {5};
  relu->relu_shifts_b_ = {2};
  relu->relu_values_b_ = {-7};
  relu->relu_shifts_c_ = {6};
  const std::shared_ptr<Tensor> x = relu->inputs[0];
  Lowered run(kMarchV31, {relu});
  ASSERT_EQ(
      InstNames(run.insts()),
      (std::vector<std::string>{"GET_POSITIVE_OF_x", "GET_NEGATIVE_OF_x", "RESCALE_POSITIVE_OF_x",
                                "MULTIPLY_NEGATIVE_OF_x", "RESCALE_NEGATIVE_OF_x", "MERGE_POSITIVE_NEGATIVE_OF_x"}));
  // Plain pointers into instructions that run owns; they are valid only while run is.
  std::vector<ElementwiseInst*> e;
  for (const auto& inst : run.insts()) e.push_back(&dynamic_cast<ElementwiseInst&>(*inst));
  struct Want {
    int32_t mode;
    int32_t round;
    const char* output;
    uint32_t type;
  };
  // Modes 16 and 17 take the maximum and the minimum with zero, 1 multiplies and 0 adds. The
  // product of two int8 values can reach 128 * 128 = 16384, so it is held in int16 until the
  // rescale brings it back to int8. Only the two rescales set the rounding parameter.
  const Want kWant[] = {{16, 0, "positive_value_ofx", ELEMENT_TYPE_INT8},
                        {17, 0, "negative_value_ofx", ELEMENT_TYPE_INT8},
                        {1, 1, "rescale_positive_value_ofx", ELEMENT_TYPE_INT8},
                        {1, 0, "multi_negative_value_ofx", ELEMENT_TYPE_INT16},
                        {1, 1, "rescale_multi_negative_value_ofx", ELEMENT_TYPE_INT8},
                        {0, 0, "y", ELEMENT_TYPE_INT8}};
  for (size_t i = 0; i < 6; ++i) {
    EXPECT_EQ(e[i]->mode, kWant[i].mode) << e[i]->name;
    EXPECT_EQ(e[i]->param, kWant[i].round) << e[i]->name;
    EXPECT_EQ(e[i]->outputs[0]->name, kWant[i].output) << e[i]->name;
    EXPECT_EQ(e[i]->outputs[0]->GetElementType(), kWant[i].type) << e[i]->name;
    EXPECT_EQ(e[i]->original_inst, relu) << e[i]->name;
  }
  // One zero literal serves both the maximum and the minimum; the second use is compared by
  // pointer further down.
  const std::shared_ptr<Tensor> zero = e[0]->inputs[1];
  EXPECT_EQ(e[0]->inputs[0], x);
  EXPECT_EQ(zero->name, "zero");
  EXPECT_EQ(zero->GetTensorType(), kTensorLiteral);
  EXPECT_EQ(zero->GetData<int8_t>(), std::vector<int8_t>{0});
  EXPECT_EQ(e[1]->inputs, (Tensors{x, zero}));
  const Tensor& positive_factor = *e[2]->inputs[1];
  EXPECT_EQ(positive_factor.name, "positive_rescale_factor");
  EXPECT_EQ(positive_factor.GetData<int16_t>(), std::vector<int16_t>{300});
  EXPECT_EQ(positive_factor.GetShifts(), std::vector<int8_t>{5});
  EXPECT_EQ(e[2]->inputs[0], e[0]->outputs[0]);
  EXPECT_EQ(e[3]->inputs, (Tensors{e[1]->outputs[0], slope}));
  EXPECT_EQ(e[1]->outputs[0]->GetShifts().at(0), 2) << "the negative part takes the accumulator shift";
  const Tensor& negative_factor = *e[4]->inputs[1];
  EXPECT_EQ(negative_factor.name, "negative_rescale_factor");
  EXPECT_EQ(negative_factor.GetData<int16_t>(), std::vector<int16_t>{-7});
  EXPECT_EQ(negative_factor.GetShifts(), std::vector<int8_t>{6});
  EXPECT_EQ(e[5]->inputs, (Tensors{e[2]->outputs[0], e[4]->outputs[0]}));
}

TEST(PassTransformScaleReluTest, TensorBuilders) {
  // 300 - 256 = 44: the int8 form keeps the low byte and does not refuse a value that is too
  // large, while int16 holds 300 as it is.
  auto int8 = pass::create_literal("l8", ELEMENT_TYPE_INT8, 300, 3);
  EXPECT_EQ(int8->GetData<int8_t>(), std::vector<int8_t>{44}) << "300 cut to 8 bits";
  EXPECT_EQ(int8->GetRealDim(), (D{1, 1, 1, 1}));
  EXPECT_EQ(int8->GetShifts(), std::vector<int8_t>{3});
  EXPECT_FALSE(int8->IsEncoded());
  auto int16 = pass::create_literal("l16", ELEMENT_TYPE_INT16, 300, 0);
  EXPECT_EQ(int16->GetData<int16_t>(), std::vector<int16_t>{300});

  auto reference = ChannelFeature("ref", 4);
  reference->SetShifts({1, 2, 3, 4});
  // Element type 0 means the type of the reference; any other value replaces it, as the last call
  // shows. The new tensor is a root named prefix plus reference name, with as many shifts as the
  // reference but all zero.
  auto same = pass::DeriveFeatureTensor("p_", *reference, 0);
  EXPECT_EQ(same->name, "p_ref");
  EXPECT_TRUE(same->IsRoot());
  EXPECT_EQ(same->GetElementType(), ELEMENT_TYPE_INT8);
  EXPECT_EQ(same->GetShifts(), std::vector<int8_t>(4, 0));
  EXPECT_EQ(reference->GetShifts(), (std::vector<int8_t>{1, 2, 3, 4})) << "the reference keeps its own";
  EXPECT_EQ(pass::DeriveFeatureTensor("q_", *reference, ELEMENT_TYPE_INT16)->GetElementType(), ELEMENT_TYPE_INT16);
}

TEST(PassTransformScaleReluDeathTest, Refusals) {
  struct Case {
    const char* name;
    uint32_t march;
    std::vector<int32_t> scales;
    std::vector<int8_t> shifts;
    int status;
    const char* message;
  };
  // The patterns are anchored at both ends, so the message must be the whole error output, with no
  // warning before it. The scales 100000 and 1 differ, which sends that second-generation layer to
  // the convolutions, while a lone 200 goes to the table.
  const Case kCases[] = {
      {"table factor out of reach",
       kMarchV31,
       {200},
       {0},
       1,
       "^unsupported model: Layer r scale 200 with shift 0 can't be processed\n$"},
      {"convolution factor out of reach",
       kMarchV31,
       {100000, 1},
       {0, 0},
       1,
       "^unsupported model: Layer r scale can't be processed\n$"},
      {"velna factor out of reach",
       kMarchQ7,
       {100000},
       {0},
       1,
       "^unsupported model: Layer r scale can't be processed\n$"},
  };
  for (const Case& c : kCases) {
    auto relu = MakeScaleRelu(c.scales, c.shifts, 2);
    EXPECT_EXIT(Lowered(c.march, {relu}), ::testing::ExitedWithCode(c.status), c.message) << c.name;
  }
  // Equal int32 types end as a user error with status 2, while the unimplemented type combinations
  // below abort.
  auto wide = MakeScaleRelu({7}, {3}, 2, ELEMENT_TYPE_INT32, ELEMENT_TYPE_INT32);
  EXPECT_EXIT(Lowered(kMarchV31, {wide}), ::testing::ExitedWithCode(2),
              "^ERROR: Scale relu not implemented for the current march, if the output element type is int32\n$");
  // The output is int16 here too, yet the message is about differing types: that check comes
  // before the one for int16 output.
  auto mixed = MakeScaleRelu({7}, {3}, 2, ELEMENT_TYPE_INT8, ELEMENT_TYPE_INT16);
  EXPECT_DEATH(
      Lowered(kMarchV31, {mixed}),
      "not implemented: .*: not support scale relu with different input/output elementwise in the current march");
  auto int16 = MakeScaleRelu({7}, {3}, 2, ELEMENT_TYPE_INT16, ELEMENT_TYPE_INT16);
  EXPECT_DEATH(Lowered(kMarchV31, {int16}), "not implemented: .*: Scale relu int16 output not implemented");
  // Built by hand because Lowered runs the pass in its constructor, before the march could be
  // replaced.
  PassFixture other(kMarchV31, {MakeScaleRelu({7}, {3}, 2)});
  other.march->march = MakeMarchCode("X99");
  EXPECT_DEATH(pass::PassTransformScaleRelu().Run(*other.pm),
               "not implemented: .*: not support scale relu \\(LeakyReLU, PReLU, RReLU\\) in the current march");
  EXPECT_DEATH(pass::create_literal("l", ELEMENT_TYPE_INT32, 1, 0),
               "lambda func /'create_literal/'only support s8/s16\\.");
}

// int16 ends at -32768 and 32767, so 40000 and -40000 are both out of reach. Each round breaks one
// factor and leaves the other valid; the shift in the message, 5 or 6, tells which one was
// refused.
TEST(PassTransformScaleReluDeathTest, ParametricMultiplierMustFitInt16) {
  for (bool positive : {true, false}) {
    auto relu = MakeScaleRelu({3, 4}, {1, 2});
    relu->inputs.push_back(ChannelFeature("slope", 2));
    relu->relu_values_a_ = {positive ? 40000 : 300};
    relu->relu_shifts_a_ = {5};
    relu->relu_shifts_b_ = {2};
    relu->relu_values_b_ = {positive ? -7 : -40000};
    relu->relu_shifts_c_ = {6};
    EXPECT_EXIT(Lowered(kMarchV31, {relu}), ::testing::ExitedWithCode(1),
                positive ? "^unsupported model: Layer r scale 40000 with shift 5 can't be processed\n$"
                         : "^unsupported model: Layer r scale -40000 with shift 6 can't be processed\n$");
  }
}

// The first generation takes just one input, and the scale and shift lists may have one entry or
// one per channel. Each case breaks a single rule: three scales for 8 channels, then two shifts
// beside a valid single scale.
TEST(PassTransformScaleReluDeathTest, GroupConvolutionChecks) {
  auto two_inputs = MakeScaleRelu({7}, {3}, 8);
  two_inputs->inputs.push_back(ChannelFeature("extra", 8));
  EXPECT_DEATH(Lowered(kMarchQ7, {two_inputs}), "r should has 1 input");
  EXPECT_DEATH(Lowered(kMarchQ7, {MakeScaleRelu({7, 7, 7}, {3}, 8)}),
               "scales size should be 1 or same to output channel, but get 3");
  EXPECT_DEATH(Lowered(kMarchQ7A, {MakeScaleRelu({7}, {3, 3}, 8)}),
               "shifts size should be 1 or same to output channel, but get 2");
}

// 301 - 128 = 173 does not fit int8 and halves to 86.5, so a bit is lost. Two layers on different
// marches lose accuracy within one process, but the anchored pattern allows a single warning line.
// The explicit exit gives the child process the clean status that EXPECT_EXIT waits for.
TEST(PassTransformScaleReluDeathTest, LostAccuracyWarnsOnce) {
  EXPECT_EXIT(
      {
        Lowered(kMarchQ7, {MakeScaleRelu({301}, {7}, 8)});
        Lowered(kMarchV31, {MakeScaleRelu({301, 300}, {7, 7})});
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "^WARNING: Layer r lost accuracy\n$");
  // 300 - 128 = 172 halves to 86 without a remainder: no warning.
  EXPECT_EXIT(
      {
        Lowered(kMarchQ7, {MakeScaleRelu({300}, {7}, 8)});
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "^$");
}

}  // namespace
}  // namespace qxdk::testing
