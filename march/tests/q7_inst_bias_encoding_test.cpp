// First-generation bias encoding of whole instructions: convolutions on both chips, identity
// biases and their refusals.
#include <gtest/gtest.h>

#include <csignal>
#include <string>
#include <vector>

#include "inst/conv_insts.h"
#include "march/q7q7a_config.h"
#include "march/tests/march_test_graph.h"

namespace qxdk {
namespace {

using ::qxdk::march_test::ConvShape;
using ::qxdk::march_test::KindInst;
using ::qxdk::march_test::MakeConv;
using ::qxdk::march_test::MakeFeature;
using ::qxdk::march_test::MakeTensor;
using ::testing::ExitedWithCode;
using ::testing::KilledBySignal;
using Tensors = std::vector<std::shared_ptr<Tensor>>;

// Takes `width` bits of `word` starting at bit `first`: Bits(0x80010000, 16, 15) is 0x8001 masked
// with 0x7fff, which is 1. The width has to stay below 64, as a shift by the full word size is
// undefined.
uint64_t Bits(uint64_t word, uint32_t first, uint32_t width) { return (word >> first) & ((uint64_t{1} << width) - 1); }

// A 4-channel convolution with per-channel shifts written straight into the fixture's tensors.
std::shared_ptr<ConvInst> ShiftedConv(uint32_t output_type, int32_t sumin_type, std::vector<int32_t> bias,
                                      int8_t bias_shift, int8_t output_shift, int8_t sumin_shift) {
  // Input shift 4 and weight shift 4 put the accumulator at shift 8, which the tests below call
  // acc. The other shifts are judged by their distance from it. A negative sumin_type means that
  // there is no sum-in.
  ConvShape shape;
  shape.input = {1, 4, 4, 4};
  shape.output = {1, 4, 4, 4};
  shape.output_type = output_type;
  shape.sumin_type = sumin_type;
  auto conv = MakeConv(shape);
  for (const auto& t : conv->inputs) t->attributes->shift_scale_axes.clear();
  conv->outputs[0]->attributes->shift_scale_axes.clear();
  // The input has one shift for the whole tensor; weight, bias, output and sum-in have one per
  // output channel.
  conv->inputs[0]->attributes->shifts = {4};
  conv->inputs[1]->attributes->shifts = std::vector<int8_t>(4, 4);
  conv->inputs[2]->SetData(std::move(bias));
  conv->inputs[2]->attributes->shifts = std::vector<int8_t>(4, bias_shift);
  conv->outputs[0]->attributes->shifts = std::vector<int8_t>(4, output_shift);
  // Input 3 exists only when a sum-in type was given, so the condition also guards the access.
  if (sumin_type >= 0) conv->inputs[3]->attributes->shifts = std::vector<int8_t>(4, sumin_shift);
  return conv;
}

// Checks where each value sits in the 64-bit word: bias at bit 0, output scale at 16, sum-in scale
// at 31, accumulator right shift at 46, output right shift at 51, bias left shift at 56 and sum-in
// left shift at 60.
TEST(EncodeConvQuantiParamsTest, SecondRevisionWordsFromShifts) {
  const Q7Q7AConfig velna2(true);
  // acc = 8. int32 output, no sumin: scales and the accumulator and sumin shifts stay 0.
  auto int32_conv = ShiftedConv(ELEMENT_TYPE_INT32, -1, {1, 2, 3, 40000}, 8, 4, 0);
  // The encoder works in place: the int32 values of the bias tensor are replaced by int64 words,
  // one per output channel, and the tensor is marked as encoded.
  velna2.EncodeConvQuantiParams(*int32_conv);
  const Tensor& bias = *int32_conv->inputs[2];
  EXPECT_EQ(bias.GetElementType(), ELEMENT_TYPE_INT64);
  EXPECT_TRUE(bias.IsEncoded());
  EXPECT_TRUE(bias.GetEndianness());
  const std::vector<int64_t>& words = bias.GetData<int64_t>();
  ASSERT_EQ(words.size(), 4u);
  EXPECT_EQ(Bits(words[1], 0, 16), 2u);
  EXPECT_EQ(Bits(words[1], 16, 15), 0u) << "output scale";
  EXPECT_EQ(Bits(words[1], 31, 15), 0u) << "sumin scale";
  EXPECT_EQ(Bits(words[1], 46, 5), 0u) << "accumulator right shift";
  // The accumulator's shift 8 less the output's shift 4.
  EXPECT_EQ(Bits(words[1], 51, 5), 4u) << "output right shift";
  EXPECT_EQ(Bits(words[1], 60, 4), 0u) << "sumin left shift";
  // 40000 exceeds the 32767 of a signed 16-bit bias, so the value is halved and the left shift
  // makes up for it.
  EXPECT_EQ(Bits(words[3], 0, 16), 20000u) << "40000 with shift acc is 20000 with left shift 1";
  EXPECT_EQ(Bits(words[3], 56, 4), 1u);

  // A 16-bit output: output scale 1, the difference in the accumulator right shift.
  auto int16_conv = ShiftedConv(ELEMENT_TYPE_INT16, ELEMENT_TYPE_INT8, {0, 0, 0, 0}, 8, 5, -4);
  velna2.EncodeConvQuantiParams(*int16_conv);
  const std::vector<int64_t>& wide = int16_conv->inputs[2]->GetData<int64_t>();
  EXPECT_EQ(Bits(wide[0], 16, 15), 1u);
  // Accumulator shift 8 less output shift 5 is 3. It sits in the accumulator field here, so the
  // output right shift is 0, the reverse of the int32 case.
  EXPECT_EQ(Bits(wide[0], 46, 5), 3u);
  EXPECT_EQ(Bits(wide[0], 51, 5), 0u);
  // The sum-in has shift -4 and needs 8 - (-4) = 12 places to reach the accumulator. They are
  // split over two fields: scale 16 is 2^4 and the left shift supplies the other 8.
  EXPECT_EQ(Bits(wide[0], 60, 4), 8u);
  EXPECT_EQ(Bits(wide[0], 31, 15), 16u);
}

TEST(EncodeConvQuantiParamsTest, RoundingAddsHalfAnOutputUnitToTheBias) {
  // acc = 8, output shift 4: half an output unit is 2^3 at the accumulator's shift. A bias of
  // shift 8 takes 8 more; one of shift 6 is first brought to shift 8 (times 4).
  struct Case {
    const char* name;
    bool rounding;
    int8_t bias_shift;
    std::vector<int32_t> bias;
    std::vector<int64_t> want;  // the bias at the accumulator's shift
  };
  // For the coarser bias, 1 becomes 4 and then 12, -5 becomes -20 and then -12, and 25 becomes 100
  // and then 108. The truncating case shows that nothing is added while rounding is off.
  const Case kCases[] = {
      {"truncating", false, 8, {1, -20, 0, 100}, {1, -20, 0, 100}},
      {"rounding", true, 8, {1, -20, 0, 100}, {9, -12, 8, 108}},
      {"rounding, coarser bias", true, 6, {1, -5, 0, 25}, {12, -12, 8, 108}},
  };
  for (const Case& c : kCases) {
    // The same expected values hold for both chips, although their words differ in size and
    // fields.
    for (const bool second : {false, true}) {
      const Q7Q7AConfig march(second);
      auto conv = ShiftedConv(second ? ELEMENT_TYPE_INT16 : ELEMENT_TYPE_INT8, -1, c.bias, c.bias_shift, 4, 0);
      conv->enable_rounding = c.rounding;
      march.EncodeConvQuantiParams(*conv);
      for (size_t n = 0; n < 4; ++n) {
        int64_t value = 0;
        uint64_t left = 0;
        if (second) {
          const uint64_t word = static_cast<uint64_t>(conv->inputs[2]->GetData<int64_t>()[n]);
          // The cast to a signed type of the field's width restores the sign: a field of 0xfff4
          // reads as -12.
          value = static_cast<int16_t>(Bits(word, 0, 16));
          left = Bits(word, 56, 4);
        } else {
          // The first chip's word has 32 bits, with the bias in bits 0 to 7 and its left shift in
          // bits 8 to 12.
          const uint32_t word = static_cast<uint32_t>(conv->inputs[2]->GetData<int32_t>()[n]);
          value = static_cast<int8_t>(Bits(word, 0, 8));
          left = Bits(word, 8, 5);
        }
        // Compares the product rather than the two fields, so the encoder may split a value as it
        // likes: 108 can be 108 with shift 0 or 27 with shift 2. Multiplying also avoids shifting
        // a negative number left, undefined before C++20.
        EXPECT_EQ(value * (int64_t{1} << left), c.want[n]) << c.name << (second ? " velna2 " : " velna ") << n;
      }
    }
  }
}

TEST(EncodeConvQuantiParamsDeathTest, RoundingThatTheBiasWordCannotHoldIsRefusedByTheUsersLayer) {
  // 127 at the accumulator's shift plus 8 is 135, odd and above the first chip's 8-bit bias. The
  // refusal names the user's layer: the convolution's own, that of the layer it is a piece of, or
  // the one it had before a rewrite renamed it.
  const Q7Q7AConfig velna(false);
  // Stands for the layer that the second case is a piece of; its name is what the message must
  // show.
  auto user_layer = ShiftedConv(ELEMENT_TYPE_INT8, -1, {0, 0, 0, 0}, 8, 4, 0);
  user_layer->name = "deconv";
  struct Case {
    const char* name;
    const char* layer_name;
    bool piece;
    const char* refused;
  };
  // The name in the message comes from the original instruction for a piece, from layer_name where
  // that is set, and otherwise from the convolution itself.
  const Case kCases[] = {
      {"conv1", "", false, "conv1"},
      {"deconv_seg_h0_w0", "", true, "deconv"},
      {"padded_deconv.relu", "deconv.relu", false, "deconv.relu"},
  };
  for (const Case& c : kCases) {
    auto conv = ShiftedConv(ELEMENT_TYPE_INT8, -1, {127, 0, 0, 0}, 8, 4, 0);
    conv->name = c.name;
    conv->layer_name = c.layer_name;
    if (c.piece) conv->SetOriginalInst(user_layer.get());
    conv->enable_rounding = true;
    // A model that the chip cannot express ends with exit code 1 and a message for the user,
    // whereas the internal checks tested further down abort with SIGABRT. Channel 0 is the one
    // named, since the zeros of the others become 8, which fits.
    EXPECT_EXIT(velna.EncodeConvQuantiParams(*conv), ExitedWithCode(1),
                std::string("^unsupported model: layer \"") + c.refused +
                    "\": enable_rounding needs the bias of output channel 0 plus half an output unit, which the "
                    "first generation's bias word cannot hold\n$")
        << c.name;
  }
}

// A velna2 convolution quantised by its own parameters: bias left shift 1, accumulator right shift
// 2 and output scale and right shift per channel.
std::shared_ptr<ConvInst> ScaledConv(uint32_t output_type, std::vector<int32_t> bias, std::vector<int32_t> scales,
                                     std::vector<int8_t> rights, bool rounding) {
  // The shifts given here are those of the plain tests; the tests that use this function take
  // their expected fields from the record set below.
  auto conv = ShiftedConv(output_type, -1, std::move(bias), 8, 4, 0);
  kernel::SQuantiParam p;
  p.bias_left_shift.assign(4, 1);
  // An int32 output gets neither an accumulator shift nor a scale, and `scales` is then ignored.
  if (output_type != ELEMENT_TYPE_INT32) {
    p.accu_right_shift.assign(4, 2);
    p.output_scale = std::move(scales);
  }
  p.output_right_shift = std::move(rights);
  conv->SetSQuantiParam(p);
  conv->enable_rounding = rounding;
  conv->name = "sconv";
  return conv;
}

// Rounding is expressed by changing the bias alone; the scale and right shift in the word must
// equal those of the record, whether rounding is on or off.
TEST(EncodeConvQuantiParamsTest, ScaleQuantisedRoundingFoldsIntoTheTruncatingWords) {
  // The post-process adds the bias, shifts right by 2, multiplies and truncates its last shift.
  // Scale 1 and right shift 4 round with 8 after the accumulator shift (8 << 2 at the
  // accumulator); scale 4, shift 4 with 2; scale 16, shift 4 needs nothing; an int32 output
  // rounds its right shift 5 with 16 at the accumulator.
  struct Case {
    const char* name;
    uint32_t output_type;
    bool rounding;
    std::vector<int32_t> scales;
    std::vector<int8_t> rights;
    std::vector<int64_t> want_bias;  // at the accumulator
    std::vector<uint64_t> want_scale;
    std::vector<uint64_t> want_right;
  };
  const std::vector<int32_t> bias{3, -5, 0, 100};  // times 2 at the accumulator
  // In the rounding case channel 0 goes from 6 to 6 + 32 = 38 and channel 1 from -10 to -10 + 8 =
  // -2. Channel 3 has right shift 0, so no fraction is dropped and 200 stays. For int32, shift 5
  // adds 16, giving 22 and 6, and shift 1 adds 1, giving 201.
  const Case kCases[] = {
      {"truncating",
       ELEMENT_TYPE_INT8,
       false,
       {1, 4, 16, 1},
       {4, 4, 4, 0},
       {6, -10, 0, 200},
       {1, 4, 16, 1},
       {4, 4, 4, 0}},
      {"rounding", ELEMENT_TYPE_INT8, true, {1, 4, 16, 1}, {4, 4, 4, 0}, {38, -2, 0, 200}, {1, 4, 16, 1}, {4, 4, 4, 0}},
      {"rounding int32", ELEMENT_TYPE_INT32, true, {}, {5, 5, 0, 1}, {22, 6, 0, 201}, {0, 0, 0, 0}, {5, 5, 0, 1}},
  };
  const Q7Q7AConfig velna2(true);
  for (const Case& c : kCases) {
    auto conv = ScaledConv(c.output_type, bias, c.scales, c.rights, c.rounding);
    velna2.EncodeConvQuantiParams(*conv);
    const std::vector<int64_t>& words = conv->inputs[2]->GetData<int64_t>();
    ASSERT_EQ(words.size(), 4u) << c.name;
    for (size_t n = 0; n < 4; ++n) {
      const auto word = static_cast<uint64_t>(words[n]);
      const int64_t value = static_cast<int16_t>(Bits(word, 0, 16));
      // The product is the bias as the accumulator sees it, whichever left shift the encoder
      // chose.
      EXPECT_EQ(value * (int64_t{1} << Bits(word, 56, 4)), c.want_bias[n]) << c.name << " " << n;
      EXPECT_EQ(Bits(word, 16, 15), c.want_scale[n]) << c.name << " " << n;
      EXPECT_EQ(Bits(word, 51, 5), c.want_right[n]) << c.name << " " << n;
    }
  }
}

// 28 / 64 is 7 / 16, and 7x takes each remainder modulo 16. An added bias b would have to satisfy
// 7b = 8 to act as the half unit, which no whole number does.
TEST(EncodeConvQuantiParamsDeathTest, ScaleQuantisedRoundingWithoutATruncatingFormIsRefused) {
  // Scale 28 and right shift 6: no bias, scale and shift of the truncating stage give the
  // rounded values.
  const Q7Q7AConfig velna2(true);
  // The other channels use scale 1 and right shift 4, which the test above shows to be
  // expressible, so the message has to single out channel 1.
  auto conv = ScaledConv(ELEMENT_TYPE_INT8, {0, 0, 0, 0}, {1, 28, 1, 1}, {4, 6, 4, 4}, true);
  EXPECT_EXIT(velna2.EncodeConvQuantiParams(*conv), ExitedWithCode(1),
              "^unsupported model: layer \"sconv\": output channel 1 rounds its scale 28 and right shift 6, which "
              "velna2's truncating post-process cannot\n$");
}

// A velna2 convolution with a sum-in, quantised by its own parameters.
std::shared_ptr<ConvInst> ScaledSuminConv(std::vector<int32_t> sumin_scales, std::vector<int8_t> sumin_shifts) {
  // The record replaces the shifts of the fixture; the sum-in lists come from the caller, and the
  // shift list may be empty.
  auto conv = ShiftedConv(ELEMENT_TYPE_INT8, ELEMENT_TYPE_INT8, {0, 0, 0, 0}, 8, 4, 0);
  kernel::SQuantiParam p;
  p.bias_left_shift.assign(4, 0);
  p.accu_right_shift.assign(4, 2);
  p.output_scale.assign(4, 300);
  p.output_right_shift.assign(4, 8);
  p.sumin_scale = std::move(sumin_scales);
  p.sumin_left_shift = std::move(sumin_shifts);
  conv->SetSQuantiParam(p);
  conv->name = "sconv";
  return conv;
}

// A negative shift is moved into the scale by halving it once per step, which is exact as long as
// the scale stays whole.
TEST(EncodeConvQuantiParamsTest, EvenSuminScalesTakeNegativeSuminShifts) {
  // The word has no negative sum-in shift: 300 x 2^-1 is 150 x 2^0, 304 x 2^-2 is 76; an absent
  // list shifts by 0.
  const Q7Q7AConfig velna2(true);
  struct Case {
    const char* name;
    std::vector<int8_t> shifts;
    std::vector<uint64_t> want_scale, want_shift;
  };
  // Only entries with a negative shift change: 301 with shift 0 and 7 with shift 3 go into the
  // word as given.
  const Case kCases[] = {
      {"negative", {-1, 0, -2, 3}, {150, 301, 76, 7}, {0, 0, 0, 3}},
      {"absent", {}, {300, 301, 304, 7}, {0, 0, 0, 0}},
  };
  for (const Case& c : kCases) {
    auto conv = ScaledSuminConv({300, 301, 304, 7}, c.shifts);
    velna2.EncodeConvQuantiParams(*conv);
    const std::vector<int64_t>& words = conv->inputs[2]->GetData<int64_t>();
    ASSERT_EQ(words.size(), 4u) << c.name;
    for (size_t n = 0; n < 4; ++n) {
      EXPECT_EQ(Bits(static_cast<uint64_t>(words[n]), 31, 15), c.want_scale[n]) << c.name << " " << n;
      EXPECT_EQ(Bits(static_cast<uint64_t>(words[n]), 60, 4), c.want_shift[n]) << c.name << " " << n;
    }
  }
}

TEST(EncodeConvQuantiParamsDeathTest, ARecordBeyondTheBiasWordIsRefusedByName) {
  const Q7Q7AConfig velna2(true);
  // 301 is odd, so half of it is no whole number and the shift of -1 cannot be taken into the
  // scale.
  auto odd = ScaledSuminConv({300, 301, 304, 7}, {0, -1, 0, 0});
  EXPECT_EXIT(velna2.EncodeConvQuantiParams(*odd), ExitedWithCode(1),
              "^unsupported model: layer \"sconv\": sumin_left_shift -1 of output channel 1 is beyond the 0 to 15 of "
              "its field in the first generation's convolution post-process\n$");
  auto large = ScaledSuminConv({300, 301, 304, 7}, {0, 0, 0, 0});
  // Changed on the convolution's own record after it was set; the scale field has 15 bits, hence
  // the upper limit of 32767.
  large->sq_param->output_scale[3] = 40000;
  EXPECT_EXIT(velna2.EncodeConvQuantiParams(*large), ExitedWithCode(1),
              "^unsupported model: layer \"sconv\": output_scale 40000 of output channel 3 is beyond the 0 to 32767 "
              "of its field in the first generation's convolution post-process\n$");
}

// The distance is the accumulator's shift 8 less the sum-in's -15, which is 23, with the same
// fixture on both chips.
TEST(EncodeConvQuantiParamsDeathTest, SuminWindowDiffersByChip) {
  // A sumin shift 23 below acc: refused on velna2 (window 22), taken on velna (window 31).
  const Q7Q7AConfig velna(false);
  auto accepted = ShiftedConv(ELEMENT_TYPE_INT8, ELEMENT_TYPE_INT8, {0, 0, 0, 0}, 8, 8, -15);
  velna.EncodeConvQuantiParams(*accepted);
  // On the first chip the distance is stored directly, in the five bits from bit 18, which hold up
  // to 31.
  EXPECT_EQ(Bits(static_cast<uint32_t>(accepted->inputs[2]->GetData<int32_t>()[0]), 18, 5), 23u);
  const Q7Q7AConfig velna2(true);
  auto refused = ShiftedConv(ELEMENT_TYPE_INT8, ELEMENT_TYPE_INT8, {0, 0, 0, 0}, 8, 8, -15);
  refused->name = "conv1";
  EXPECT_EXIT(velna2.EncodeConvQuantiParams(*refused), ExitedWithCode(1),
              "^unsupported model: invalid sumin shift -15 \\(input_shift = 4, weight_shift = 4\\) in conv1\n$");
  auto parameters = ShiftedConv(ELEMENT_TYPE_INT8, -1, {0, 0, 0, 0}, 8, 8, 0);
  kernel::SQuantiParam short_list;
  // One entry for four output channels. A list of the wrong length counts as an internal error, so
  // an abort is expected here and not the exit with code 1.
  short_list.bias_left_shift = {0};
  parameters->SetSQuantiParam(short_list);
  EXPECT_EXIT(velna2.EncodeConvQuantiParams(*parameters), KilledBySignal(SIGABRT),
              "bias_left_shift size is not equal to kernel num");
}

// Builds an instruction whose last input, at `bias_index`, is the bias, with as many elements as
// the vector; the inputs before it are plain features.
std::shared_ptr<Inst> IdentityInst(int32_t type, size_t bias_index, std::vector<int32_t> bias) {
  Tensors inputs;
  for (size_t i = 0; i <= bias_index; ++i) {
    auto t = i == bias_index
                 ? MakeTensor("bias", kTensorBias, {static_cast<uint32_t>(bias.size()), 1, 1, 1}, ELEMENT_TYPE_INT32)
                 : MakeFeature("in" + std::to_string(i), {1, 4, 4, 4});
    // Input 1 has shift 0 and everything else 2, so the accumulator's shift 2 + 0 equals that of
    // the bias and of the output. No shift is left to encode, which is what makes the words
    // identities.
    t->SetShift(i == 1 ? 0 : 2);
    inputs.push_back(t);
  }
  // Moved from only after the loop, which still needs the vector's size for the tensor's shape.
  inputs[bias_index]->SetData(std::move(bias));
  auto out = MakeFeature("out", {1, 4, 4, 4});
  out->SetShift(2);
  return std::make_shared<KindInst>(type, inputs, Tensors{out});
}

TEST(EncodeIdentityBiasTest, IdentityWordsPerChip) {
  const Q7Q7AConfig velna2(true);
  auto matmul = IdentityInst(MATRIX_MULTIPLY, 3, {0, 0, 0});
  velna2.EncodeIdentityBias(*matmul);
  const Tensor& wide = *matmul->inputs[3];
  // Read with the fields of the second revision's word, 0x80010000 has output scale 1 and sum-in
  // scale 1, while the bias and all shifts are 0.
  EXPECT_EQ(wide.GetData<int64_t>(), (std::vector<int64_t>(3, 0x80010000)));
  EXPECT_TRUE(wide.IsEncoded());
  EXPECT_TRUE(wide.GetEndianness());

  const Q7Q7AConfig velna(false);
  auto endian = IdentityInst(CONVERT_ENDIAN, 2, {0, 0, 0, 0});
  velna.EncodeIdentityBias(*endian);
  // On the first chip the identity word is 0, so the data looks unchanged and the tensor keeps its
  // int32 type.
  EXPECT_EQ(endian->inputs[2]->GetData<int32_t>(), (std::vector<int32_t>(4, 0)));
  EXPECT_EQ(endian->inputs[2]->GetElementType(), ELEMENT_TYPE_INT32);

  auto other = IdentityInst(POOLING, 2, {0});
  velna.EncodeIdentityBias(*other);
  EXPECT_FALSE(other->inputs[2]->IsEncoded()) << "other Inst types are left alone";
}

TEST(EncodeIdentityBiasDeathTest, NonZeroBias) {
  const Q7Q7AConfig velna2(true);
  // Element 1 is not zero, and an identity word has no place for a real bias value, so the encoder
  // aborts.
  auto matmul = IdentityInst(MATRIX_MULTIPLY, 3, {0, 5, 0});
  EXPECT_EXIT(velna2.EncodeIdentityBias(*matmul), KilledBySignal(SIGABRT), "internal error");
  // With the bias at index 2 the instruction has three inputs; a matrix multiplication is expected
  // to carry its bias as the fourth.
  auto short_matmul = IdentityInst(MATRIX_MULTIPLY, 2, {0});
  short_matmul->name = "mm";
  EXPECT_EXIT(velna2.EncodeIdentityBias(*short_matmul), KilledBySignal(SIGABRT), "Layer mm should have 4 inputs");
}

}  // namespace
}  // namespace qxdk
