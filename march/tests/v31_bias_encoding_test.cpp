// Second-generation bias, sum-in and shift encoding: the two encoded bias forms of
// convolutions, the rules from parameters and from tensor shifts, the shift errors, the bias
// field of every march, and the element-wise scale/shift words.
#include "march/v31_bias_encoding.h"

#include <gtest/gtest.h>

#include <csignal>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "inst/elementwise_insts.h"
#include "inst/squanti_inst.h"
#include "march/make_march_config.h"
#include "march/q7q7a_config.h"
#include "march/tests/march_test_graph.h"
#include "march/v31_config.h"

namespace qxdk {
namespace {

using ::testing::ExitedWithCode;
using ::testing::KilledBySignal;

// Shifts and channel count of a test convolution. The defaults make the product shift p = 4 + 6 =
// 10, which equals both the bias and the sum-in shift, so neither needs rescaling, and the output
// shift 8 leaves a right shift of 10 - 8 = 2. A negative sumin_type means that there is no sum-in
// operand.
struct ConvSetup {
  uint32_t channels = 1;
  int32_t sumin_type = -1;
  int8_t input_shift = 4;
  int8_t weight_shift = 6;
  int8_t bias_shift = 10;
  int8_t output_shift = 8;
  int8_t sumin_shift = 10;
};

// Builds a convolution ready for EncodeConvQuantiParams, with input, weight, bias and optional
// sum-in at inputs 0 to 3. The caller passes one bias value per channel. Without a later
// SetSQuantiParam the encoding works from these tensor shifts.
std::shared_ptr<ConvInst> MakeEncodableConv(const ConvSetup& s, const std::vector<int32_t>& bias_values) {
  march_test::ConvShape shape;
  shape.input = {1, 4, 4, 8};
  shape.output = {1, 4, 4, s.channels};
  shape.sumin_type = s.sumin_type;
  auto conv = march_test::MakeConv(shape);
  conv->inputs[0]->attributes->shifts = {s.input_shift};
  conv->inputs[1]->attributes->shifts.assign(s.channels, s.weight_shift);
  // The test convolution's bias lies along C: one shift per channel there.
  conv->inputs[2]->attributes->shift_scale_axes = {3};
  conv->inputs[2]->attributes->shifts.assign(s.channels, s.bias_shift);
  conv->inputs[2]->SetData(bias_values);
  // Features carry one shift for all channels.
  conv->outputs[0]->attributes->shifts = {s.output_shift};
  // Input 3 exists only when a sum-in type was asked for.
  if (s.sumin_type >= 0) conv->inputs[3]->attributes->shifts = {s.sumin_shift};
  return conv;
}

// Reads a channel's 64-bit word from the interleaved form, where every 8 channels take 32 entries:
// 16 for eight two-entry words, 8 for sum-in words and 8 zeros. Channel 10 gives base 32 + 2 x 2 =
// 36, so its word is in entries 36 and 37.
uint64_t WordAt(const std::vector<int32_t>& entries, uint32_t channel) {
  const size_t base = channel / 8 * 32 + 2 * (channel % 8);
  // Going through uint32_t keeps a negative low entry from sign-extending over the upper half.
  return uint64_t{static_cast<uint32_t>(entries[base])} | uint64_t{static_cast<uint32_t>(entries[base + 1])} << 32;
}
// The sum-in words follow the eight bias words of their group: channel 10 is at 32 + 16 + 2 = 50.
uint32_t SuminWordAt(const std::vector<int32_t>& entries, uint32_t channel) {
  return static_cast<uint32_t>(entries[channel / 8 * 32 + 16 + channel % 8]);
}

// Pins the layout of the 64-bit word used without a sum-in: bias in the low 32 bits, output scale
// from bit 32, accumulator right shift from bit 48 and output right shift from bit 56.
TEST(V31BiasEncodingTest, WordFromParameters) {
  V31Config doraq(kMarchV31);
  auto conv = MakeEncodableConv({}, {5});
  kernel::SQuantiParam p;
  p.bias_left_shift = {2};
  p.output_scale = {3};
  p.output_right_shift = {4};
  conv->SetSQuantiParam(p);
  doraq.EncodeConvQuantiParams(*conv);
  const Tensor& bias = *conv->inputs[2];
  EXPECT_TRUE(bias.IsEncoded());
  EXPECT_EQ(bias.GetElementType(), ELEMENT_TYPE_INT64);
  // 5 shifted left by 2 is 0x14, the scale is 3 and the output right shift 4. The 01 at bit 48
  // comes from the accumulator shift list, which was left empty.
  EXPECT_EQ(bias.GetData<int64_t>(), (std::vector<int64_t>{0x0401000300000014}));
  EXPECT_FALSE(bias.attributes->rigid());
}

// Round trip through the 64-bit form: random parameters are encoded into the bias, decoded by
// GetConvPostProcess and compared per channel on three marches.
TEST(V31BiasEncodingTest, EncodedWordsDecodeToTheirParameters) {
  const uint32_t kMarches[] = {kMarchV31, kMarchV3E, kMarchV3S};
  // The fixed seed repeats the same values on every run.
  std::mt19937 rng(3);
  for (uint32_t march : kMarches) {
    std::unique_ptr<MarchConfig> config = MakeMarchConfig(march);
    const uint32_t channels = 24;
    std::vector<int32_t> values;
    kernel::SQuantiParam p;
    for (uint32_t n = 0; n < channels; ++n) {
      const int8_t shift = static_cast<int8_t>(rng() % 8);
      p.bias_left_shift.push_back(shift);
      // At most 100000 x 2^7 = 12800000 after the left shift, well within int32, so no random
      // value runs into the overflow error.
      values.push_back(static_cast<int32_t>(rng() % 200000) - 100000);
      // The scale stays below 2^15 and the right shifts below 32, the ranges that their fields
      // hold.
      p.output_scale.push_back(static_cast<int32_t>(rng() % 32768));
      p.accu_right_shift.push_back(static_cast<int8_t>(rng() % 32));
      p.output_right_shift.push_back(static_cast<int8_t>(rng() % 32));
    }
    ConvSetup setup;
    setup.channels = channels;
    auto conv = MakeEncodableConv(setup, values);
    conv->SetSQuantiParam(p);
    config->EncodeConvQuantiParams(*conv);
    const std::vector<int64_t>& words = conv->inputs[2]->GetData<int64_t>();
    // The element type of the vector selects the form to decode: uint64_t for one word per
    // channel, uint32_t for the interleaved entries.
    auto pp = std::dynamic_pointer_cast<V31Config::V31ConvPostProcess>(
        config->GetConvPostProcess(nullptr, std::vector<uint64_t>(words.begin(), words.end())));
    ASSERT_NE(pp, nullptr);
    for (uint32_t n = 0; n < channels; ++n) {
      // Multiplies instead of shifting because the value may be negative.
      EXPECT_EQ(pp->bias_data[n], values[n] * (1 << p.bias_left_shift[n])) << march << " channel " << n;
      EXPECT_EQ(pp->out_scale[n], p.output_scale[n]);
      EXPECT_EQ(pp->accu_rshift[n], p.accu_right_shift[n]);
      EXPECT_EQ(pp->out_rshift[n], p.output_right_shift[n]);
      EXPECT_EQ(pp->sumin_rshift[n], 0);
    }
  }
}

// Edges of the parameter fields. Two kinds of failure are told apart: a model that cannot be
// encoded exits with code 1 and a message, while a broken internal check aborts.
TEST(V31BiasEncodingDeathTest, ParameterFieldLimits) {
  V31Config doraq(kMarchV31);
  // Builds a new convolution per call, because a bias that is already encoded is refused a second
  // time.
  auto encode = [&](int32_t scale, int8_t bias_left_shift, int32_t bias) {
    auto conv = MakeEncodableConv({}, {bias});
    kernel::SQuantiParam p;
    p.bias_left_shift = {bias_left_shift};
    p.output_scale = {scale};
    conv->SetSQuantiParam(p);
    doraq.EncodeConvQuantiParams(*conv);
    return conv->inputs[2]->GetData<int64_t>()[0];
  };
  // The shift binds tighter than the mask, so this takes the 15 scale bits above the bias. 32767
  // fills them, and 32768 must be refused.
  EXPECT_EQ(static_cast<uint64_t>(encode(32767, 0, 1)) >> 32 & 0x7FFF, 32767u);
  EXPECT_EXIT(encode(32768, 0, 1), KilledBySignal(SIGABRT), "internal error");
  EXPECT_EXIT(encode(1, -1, 1), ExitedWithCode(1),
              "unsupported model: invalid bias shift -1 \\(input_shift = 4, weight_shift = 6\\) in conv");
  EXPECT_EXIT(encode(1, 32, 1), ExitedWithCode(1), "unsupported model: invalid bias shift 32");
  // 2^30 shifted left by 2 does not fit int32.
  EXPECT_EXIT(encode(1, 2, 1 << 30), ExitedWithCode(1), "unsupported model: invalid bias shift 2");
  // 2^29 shifted left by 1 is 2^30, which still fits int32, so the refusal above is about overflow
  // and not about large values as such.
  EXPECT_EQ(static_cast<int32_t>(encode(1, 1, 1 << 29)), 1 << 30);
}

// The same kinds of limits when no parameters are set and the shifts come from the tensors. The
// product shift p stays 4 + 6 = 10 throughout.
TEST(V31BiasEncodingDeathTest, ShiftRuleErrors) {
  V31Config doraq(kMarchV31);
  auto encode = [&](int8_t bias_shift, int8_t output_shift, int32_t bias) {
    ConvSetup s;
    s.bias_shift = bias_shift;
    s.output_shift = output_shift;
    auto conv = MakeEncodableConv(s, {bias});
    doraq.EncodeConvQuantiParams(*conv);
    return static_cast<uint64_t>(conv->inputs[2]->GetData<int64_t>()[0]);
  };
  // p = 10: output shift -23 is 33 to the right, -22 is 32.
  EXPECT_EXIT(encode(10, -23, 1), ExitedWithCode(1),
              "unsupported model: invalid output shift -23 \\(input_shift = 4, weight_shift = 6\\) in conv\n");
  EXPECT_EXIT(encode(10, -22, 1), KilledBySignal(SIGABRT), "internal error");
  // An output shift of 11 lies above p = 10 and would need a right shift of -1.
  EXPECT_EXIT(encode(10, 11, 1), ExitedWithCode(1), "invalid output shift 11");
  // The bias is brought to the product shift: 3 at shift 8 is 12 at 10; 12 at shift 12 is 3.
  EXPECT_EQ(encode(8, 4, 3) & 0xFFFFFFFF, 12u);
  EXPECT_EQ(encode(12, 4, 12) & 0xFFFFFFFF, 3u);
  // The top byte holds the output right shift, p - 4 = 6; the bias shift of 12 does not enter it.
  EXPECT_EQ(encode(12, 4, 12) >> 56, 6u);
  // 2^30 at shift 8 would be 2^32 at shift 10: it overflows and is reported, not wrapped.
  EXPECT_EXIT(encode(8, 4, 1 << 30), ExitedWithCode(1),
              "unsupported model: invalid bias shift 8 \\(input_shift = 4, weight_shift = 6\\) in conv\n");
  // 13 at shift 12 is not a whole value at shift 10.
  EXPECT_EXIT(encode(12, 4, 13), ExitedWithCode(1), "invalid bias shift 12");
}

// Checks the sum-in word built from tensor shifts: scale in the low 16 bits, and above it a 6-bit
// two's complement right shift, which is the sum-in shift minus p.
TEST(V31BiasEncodingTest, SuminWordsFromShifts) {
  V31Config doraq(kMarchV31);
  struct Case {
    const char* name;
    int32_t sumin_type;
    int8_t sumin_shift;  // p is 10
    uint32_t want;
  };
  // In the first row the shift is -2 - 10 = -12. It is stored as -9, or 64 - 9 = 0x37, and the
  // missing factor 2^3 goes into the scale as 8. The int4 row splits -16 the same way into -13
  // (0x33) and 8. On the other side large shifts are clamped with the scale left at 1.
  const Case kCases[] = {
      {"int8 12 below p: scale 8, shift -9", ELEMENT_TYPE_INT8, -2, 0x00370008},
      {"int8 30 above p: shift clamped to 22", ELEMENT_TYPE_INT8, 40, 0x00160001},
      {"int8 3 below p", ELEMENT_TYPE_INT8, 7, 0x003D0001},
      {"int4 16 below p: scale 8, shift -13", ELEMENT_TYPE_INT4, -6, 0x00330008},
      {"int4 20 above p: shift clamped to 18", ELEMENT_TYPE_INT4, 30, 0x00120001},
      {"int16 takes the difference", ELEMENT_TYPE_INT16, 15, 0x00050001},
  };
  for (const Case& c : kCases) {
    ConvSetup s;
    s.sumin_type = c.sumin_type;
    s.sumin_shift = c.sumin_shift;
    auto conv = MakeEncodableConv(s, {1});
    doraq.EncodeConvQuantiParams(*conv);
    const Tensor& bias = *conv->inputs[2];
    // A sum-in switches the bias from one int64 word per channel to the interleaved int32 form.
    ASSERT_EQ(bias.GetElementType(), ELEMENT_TYPE_INT32) << c.name;
    const std::vector<int32_t>& entries = bias.GetData<int32_t>();
    // A single channel still fills a whole group of 8 channels, hence 32 entries.
    ASSERT_EQ(entries.size(), 32u) << c.name;
    EXPECT_EQ(SuminWordAt(entries, 0), c.want) << c.name;
    EXPECT_EQ(WordAt(entries, 0) & 0xFFFFFFFF, 1u) << c.name;
  }
}

// Thirteen channels do not fill two groups of eight, so this covers the padding as well as the
// layout: 16 channel slots, 64 entries, and tensor shape and shifts widened to match.
TEST(V31BiasEncodingTest, InterleavedFormOfThirteenChannels) {
  V31Config doraq(kMarchV31);
  ConvSetup s;
  s.channels = 13;
  s.sumin_type = ELEMENT_TYPE_INT8;
  std::vector<int32_t> values;
  kernel::SQuantiParam p;
  for (uint32_t n = 0; n < 13; ++n) {
    values.push_back(static_cast<int32_t>(n) + 1);
    p.bias_left_shift.push_back(0);
    p.sumin_scale.push_back(static_cast<int32_t>(100 + n));
    // Left shifts cycle through 0, 1 and 2, so neighbouring channels get different sum-in words
    // and a mix-up of channels shows.
    p.sumin_left_shift.push_back(static_cast<int8_t>(n % 3));
  }
  auto conv = MakeEncodableConv(s, values);
  conv->SetSQuantiParam(p);
  doraq.EncodeConvQuantiParams(*conv);
  const Tensor& bias = *conv->inputs[2];
  const std::vector<int32_t>& entries = bias.GetData<int32_t>();
  ASSERT_EQ(entries.size(), 64u);
  for (uint32_t n = 0; n < 13; ++n) {
    // Empty shift lists give 1, not 0.
    EXPECT_EQ(WordAt(entries, n), uint64_t{n + 1} | uint64_t{1} << 32 | uint64_t{1} << 48 | uint64_t{1} << 56);
    // The sum-in word stores a right shift, so the left shift from the parameters goes in negated.
    EXPECT_EQ(SuminWordAt(entries, n), EncodeSuminScaleShift(100 + n, -static_cast<int32_t>(n % 3)));
  }
  // The three padding channels have to be all zero, without the default ones that real channels
  // get.
  for (uint32_t n = 13; n < 16; ++n) {
    EXPECT_EQ(WordAt(entries, n), 0u);
    EXPECT_EQ(SuminWordAt(entries, n), 0u);
  }
  // The last 8 entries of each group belong to no channel.
  for (uint32_t group = 0; group < 2; ++group) {
    for (uint32_t i = 24; i < 32; ++i) EXPECT_EQ(entries[group * 32 + i], 0);
  }
  // 16 padded channels with 4 entries each make up the 64 entries.
  EXPECT_EQ(bias.GetRealDimVector(), (std::vector<uint32_t>{16, 4}));
  EXPECT_EQ(bias.GetRealDim(), T4<uint32_t>(16, 1, 1, 4));
  EXPECT_EQ(bias.GetAlignedDim(), T4<uint32_t>(16, 1, 1, 4));
  // The shift list grows from 13 to 16 values along with the padded channels.
  EXPECT_EQ(bias.attributes->shifts, std::vector<int8_t>(16, 10));
  EXPECT_TRUE(bias.attributes->rigid());
  EXPECT_TRUE(bias.IsEncoded());
}

// Round trip through the interleaved form, with random scales and shifts for the sum-in as well.
TEST(V31BiasEncodingTest, InterleavedFormDecodesToItsFields) {
  std::mt19937 rng(23);
  for (uint32_t march : {kMarchV31, kMarchV3E, kMarchV3S}) {
    V31Config config(march);
    ConvSetup s;
    s.channels = 13;
    s.sumin_type = ELEMENT_TYPE_INT8;
    std::vector<int32_t> values;
    kernel::SQuantiParam p;
    for (uint32_t n = 0; n < 13; ++n) {
      values.push_back(static_cast<int32_t>(rng() % 100000) - 50000);
      p.bias_left_shift.push_back(static_cast<int8_t>(rng() % 4));
      p.output_scale.push_back(static_cast<int32_t>(rng() % 32768));
      p.output_right_shift.push_back(static_cast<int8_t>(rng() % 32));
      p.sumin_scale.push_back(static_cast<int32_t>(rng() % 32768));
      // Gives left shifts from -31 to 32, which negate to right shifts from -32 to 31, exactly the
      // range of the signed 6-bit field. The inner cast makes the subtraction signed.
      p.sumin_left_shift.push_back(static_cast<int8_t>(static_cast<int32_t>(rng() % 64) - 31));
    }
    auto conv = MakeEncodableConv(s, values);
    conv->SetSQuantiParam(p);
    config.EncodeConvQuantiParams(*conv);
    const std::vector<int32_t>& entries = conv->inputs[2]->GetData<int32_t>();
    auto pp = std::dynamic_pointer_cast<V31Config::V31ConvPostProcess>(
        config.GetConvPostProcess(nullptr, std::vector<uint32_t>(entries.begin(), entries.end())));
    ASSERT_NE(pp, nullptr);
    // Decoding returns the padded 16 channels; the loop below compares the 13 that carry
    // parameters.
    ASSERT_EQ(pp->bias_data.size(), 16u);
    EXPECT_TRUE(pp->enable_sumin_scale);
    for (uint32_t n = 0; n < 13; ++n) {
      EXPECT_EQ(pp->bias_data[n], values[n] * (1 << p.bias_left_shift[n])) << march << " channel " << n;
      EXPECT_EQ(pp->out_scale[n], p.output_scale[n]);
      EXPECT_EQ(pp->out_rshift[n], p.output_right_shift[n]);
      EXPECT_EQ(pp->sumin_scale[n], p.sumin_scale[n]);
      EXPECT_EQ(pp->sumin_rshift[n], -p.sumin_left_shift[n]);
    }
  }
}

// A 32-bit sum-in has no scale and shift word. Its shift is a 2-bit code at bit 53 of the
// channel's 64-bit word, and the separate sum-in word stays zero.
TEST(V31BiasEncodingTest, ThirtyTwoBitSumin) {
  V31Config doraq(kMarchV31);
  ConvSetup s;
  s.channels = 3;
  s.sumin_type = ELEMENT_TYPE_INT32;
  auto conv = MakeEncodableConv(s, {1, 2, 3});
  kernel::SQuantiParam p;
  p.bias_left_shift = {0, 0, 0};
  // Only the first entry is 8, yet the code 3 is expected in all three channels below.
  p.sumin_left_shift = {8, 0, 0};
  conv->SetSQuantiParam(p);
  doraq.EncodeConvQuantiParams(*conv);
  const std::vector<int32_t>& entries = conv->inputs[2]->GetData<int32_t>();
  ASSERT_EQ(entries.size(), 32u);
  for (uint32_t n = 0; n < 3; ++n) {
    EXPECT_EQ(WordAt(entries, n) >> 53 & 3, 3u) << n;
    EXPECT_EQ(SuminWordAt(entries, n), 0u) << n;
  }
  // From tensor shifts: the left shift p - s of 8 is code 3, -8 code 2, 0 code 0.
  struct Case {
    int8_t sumin_shift;
    uint32_t code;
  };
  for (const Case& c : {Case{2, 3}, Case{18, 2}, Case{10, 0}}) {
    // Works on a copy, so each case changes only the sum-in shift of the shared setup.
    ConvSetup shifted = s;
    shifted.sumin_shift = c.sumin_shift;
    auto by_shift = MakeEncodableConv(shifted, {1, 2, 3});
    doraq.EncodeConvQuantiParams(*by_shift);
    const std::vector<int32_t>& e = by_shift->inputs[2]->GetData<int32_t>();
    EXPECT_EQ(WordAt(e, 0) >> 53 & 3, c.code) << "sumin shift " << int{c.sumin_shift};
    EXPECT_EQ(SuminWordAt(e, 0), 0u);
  }
}

// A left shift of 4 has no code. From tensor shifts, where it is p - s = 10 - 6, it is reported as
// an unsupported model; from parameters it trips an internal check.
TEST(V31BiasEncodingDeathTest, ThirtyTwoBitSuminShifts) {
  V31Config doraq(kMarchV31);
  ConvSetup s;
  s.sumin_type = ELEMENT_TYPE_INT32;
  s.sumin_shift = 6;
  auto conv = MakeEncodableConv(s, {1});
  EXPECT_EXIT(doraq.EncodeConvQuantiParams(*conv), ExitedWithCode(1),
              "unsupported model: invalid sumin shift 6 \\(input_shift = 4, weight_shift = 6\\) in conv");
  auto by_params = MakeEncodableConv(s, {1});
  kernel::SQuantiParam p;
  p.bias_left_shift = {0};
  p.sumin_left_shift = {4};
  by_params->SetSQuantiParam(p);
  EXPECT_EXIT(doraq.EncodeConvQuantiParams(*by_params), KilledBySignal(SIGABRT),
              "conv , 32bit sumin shift only supports -8, 0, 8");
}

// Conditions on entry: the bias must not be encoded yet, and a non-empty shift list needs one
// entry per channel. The range of the sum-in shift is checked at both ends.
TEST(V31BiasEncodingDeathTest, EntryChecksAndValidation) {
  V31Config doraq(kMarchV31);
  auto encoded = MakeEncodableConv({}, {1});
  encoded->inputs[2]->SetEncoded();
  EXPECT_EXIT(doraq.EncodeConvQuantiParams(*encoded), KilledBySignal(SIGABRT), "encode bias should not come here");
  auto conv = MakeEncodableConv({}, {1});
  kernel::SQuantiParam p;
  // Two shifts for a convolution with one channel.
  p.bias_left_shift = {0, 0};
  conv->SetSQuantiParam(p);
  EXPECT_EXIT(doraq.EncodeConvQuantiParams(*conv), KilledBySignal(SIGABRT),
              "conv bias_left_shift is not equal to kernel num");
  EXPECT_EXIT(EncodeSuminScaleShift(1, 32), KilledBySignal(SIGABRT), "value 32 exceeds limit \\[-32, 32\\)");
  // -32 is the lowest value of the 6-bit field and is stored as 0x20; 32 would need the same bits,
  // so it is refused.
  EXPECT_EQ(EncodeSuminScaleShift(5, -32), 0x00200005u);
}

// Covers the two entry points that take a bias tensor directly instead of a convolution: one works
// from lists of shifts, the other from an instruction and its parameters.
TEST(V31BiasEncodingTest, BiasValuesAndBiasForInst) {
  V31Config doraq(kMarchV31);
  auto bias = march_test::MakeTensor("b", kTensorBias, {1, 1, 1, 2}, ELEMENT_TYPE_INT32);
  bias->SetData(std::vector<int32_t>{3, -4});
  bias->attributes->shift_scale_axes = {3};
  bias->attributes->shifts = {2, 3};
  // The products of input and weight shifts are 1 + 1 = 2 and 1 + 2 = 3, equal to the bias shifts,
  // so the values stay as they are. With output shifts of 0 the right shifts become 2 and 3.
  // Unlike the words built from parameters, the scale and accumulator fields stay zero.
  doraq.EncodeBiasValues("mm", *bias, {1}, {1, 2}, {}, {0, 0});
  EXPECT_EQ(bias->GetData<int64_t>(),
            (std::vector<int64_t>{3 | int64_t{2} << 56, (-4 & 0xFFFFFFFFLL) | int64_t{3} << 56}));

  auto with_sumin = march_test::MakeTensor("b", kTensorBias, {1, 1, 1, 1}, ELEMENT_TYPE_INT32);
  with_sumin->SetData(std::vector<int32_t>{1});
  with_sumin->attributes->shifts = {2};
  // A non-empty sum-in list selects the interleaved form. Here p is 2 and the sum-in shift -10,
  // again 12 below p, so the word equals that of the first sum-in case above.
  doraq.EncodeBiasValues("mm", *with_sumin, {1}, {1}, {-10}, {0});
  EXPECT_EQ(SuminWordAt(with_sumin->GetData<int32_t>(), 0), 0x00370008u);

  auto out = march_test::MakeFeature("out", {1, 1, 1, 2});
  // The instruction has no inputs; the bias is handed over separately.
  march_test::KindInst mm(MATRIX_MULTIPLY, {}, {out});
  auto params_bias = march_test::MakeTensor("b", kTensorBias, {1, 1, 1, 2}, ELEMENT_TYPE_INT32);
  params_bias->SetData(std::vector<int32_t>{5, 6});
  kernel::SQuantiParam p;
  p.bias_left_shift = {2, 0};
  p.output_scale = {3, 1};
  p.output_right_shift = {4, 0};
  doraq.EncodeBiasForInst(mm, *params_bias, p);
  // Channel 0 has the parameters of WordFromParameters and must give the same word.
  EXPECT_EQ(params_bias->GetData<int64_t>()[0], 0x0401000300000014);
  EXPECT_TRUE(params_bias->IsEncoded());
}

// EncodeBiasValue expresses value x 2^shift as mantissa x 2^exponent and returns whether that is
// exact. The first marches move large values into the exponent, while the V31 family keeps the
// exponent at 0 and needs the shifted value to fit int32.
TEST(V31BiasEncodingTest, BiasFieldByMarch) {
  struct Case {
    const char* name;
    uint32_t march;
    int64_t value;
    int32_t shift;
    bool fits;
    int64_t mantissa;
    int32_t exponent;
  };
  // 1000 becomes 125 x 2^3. 1001 gets the same pair but returns false because 1 is lost. 3 shifted
  // by 16 is 196608 = 24576 x 2^3. On the V31 family 2^31 is one too large while -2^31 just fits,
  // and zero fits under any listed shift.
  const Case kCases[] = {
      {"velna 3", kMarchQ7, 3, 0, true, 3, 0},
      {"velna 1000", kMarchQ7, 1000, 0, true, 125, 3},
      {"velna 1001 rounds", kMarchQ7, 1001, 0, false, 125, 3},
      {"velna -1000", kMarchQ7, -1000, 0, true, -125, 3},
      {"velna 0", kMarchQ7, 0, 12, true, 0, 0},
      {"velna2 1000", kMarchQ7A, 1000, 0, true, 1000, 0},
      {"velna2 shifted", kMarchQ7A, 3, 16, true, 24576, 3},
      {"doraq 2^31 does not fit", kMarchV31, 1, 31, false, 0, 0},
      {"doraq -2^31 fits", kMarchV31, -1, 31, true, -2147483648LL, 0},
      {"doraq 0 shifted by 40", kMarchV31, 0, 40, true, 0, 0},
      {"doraq-e 2^31 does not fit", kMarchV3E, 1, 31, false, 0, 0},
      {"doraq-e -2^31 fits", kMarchV3E, -1, 31, true, -2147483648LL, 0},
      {"doraq-k317-03 2^31 does not fit", kMarchV3S, 1, 31, false, 0, 0},
      {"doraq-k317-03 0 shifted by 40", kMarchV3S, 0, 40, true, 0, 0},
  };
  for (const Case& c : kCases) {
    std::unique_ptr<MarchConfig> config = MakeMarchConfig(c.march);
    // Starts from values that no case expects, so an output left unwritten fails the comparison,
    // also where the function returns false.
    int64_t mantissa = 99;
    int32_t exponent = 99;
    EXPECT_EQ(config->EncodeBiasValue(c.value, c.shift, &mantissa, &exponent), c.fits) << c.name;
    EXPECT_EQ(mantissa, c.mantissa) << c.name;
    EXPECT_EQ(exponent, c.exponent) << c.name;
  }
  Q7Q7AConfig velna(false);
  int64_t bias = 0, sumin = 0;
  int32_t bias_exponent = 0, sumin_exponent = 0;
  // What the bias field cannot hold goes to the sum-in: 1001 = 125 x 2^3 + 1.
  EXPECT_TRUE(velna.DecomposeBiasIntoSumin(1001, 0, &bias, &bias_exponent, &sumin, &sumin_exponent));
  EXPECT_EQ(bias, 125);
  EXPECT_EQ(bias_exponent, 3);
  EXPECT_EQ(sumin, 1);
  EXPECT_EQ(sumin_exponent, 0);
  V31Config doraq(kMarchV31);
  EXPECT_FALSE(doraq.DecomposeBiasIntoSumin(1, 31, &bias, &bias_exponent, &sumin, &sumin_exponent));
  // 7 shifted left by 2 is 28 and fits the bias field alone. The sum-in variable still holds 1
  // from the earlier call, so the zero below shows that it is written.
  EXPECT_TRUE(doraq.DecomposeBiasIntoSumin(7, 2, &bias, &bias_exponent, &sumin, &sumin_exponent));
  EXPECT_EQ(bias, 28);
  EXPECT_EQ(sumin, 0);
}

// ---- Element-wise scale and shift words ----

std::shared_ptr<Tensor> Literal(const std::vector<int32_t>& values, uint32_t element_type = ELEMENT_TYPE_INT8) {
  auto t =
      march_test::MakeTensor("param", kTensorLiteral, {1, 1, 1, static_cast<uint32_t>(values.size())}, element_type);
  // The stored vector has to match the element type, so the int32 test values are narrowed here.
  if (element_type == ELEMENT_TYPE_INT16) {
    t->SetData(std::vector<int16_t>(values.begin(), values.end()));
  } else {
    t->SetData(std::vector<int8_t>(values.begin(), values.end()));
  }
  return t;
}

// Puts the feature operands first and the parameters after them, the order the encoder relies on.
// Modes 31, 32, 33 and 38 get two features, the others one.
std::shared_ptr<ElementwiseInst> MakeEltwise(int32_t mode, const std::vector<std::shared_ptr<Tensor>>& params) {
  const uint32_t operands = mode == 31 || mode == 32 || mode == 33 || mode == 38 ? 2 : 1;
  std::vector<std::shared_ptr<Tensor>> ins;
  for (uint32_t i = 0; i < operands; ++i) ins.push_back(march_test::MakeFeature("x" + std::to_string(i), {1, 2, 2, 3}));
  for (const auto& p : params) ins.push_back(p);
  return std::make_shared<ElementwiseInst>("eltwise", mode, ins, march_test::MakeFeature("y", {1, 2, 2, 3}));
}

// Packs each mode's parameters and unpacks them again. The separate parameter inputs must be
// replaced by one encoded literal at the end of the inputs, and decoding with the same mode must
// return the original lists.
TEST(V31ElementwiseShiftTest, EncodeThenDecodeByMode) {
  V31Config doraq(kMarchV31);
  struct Case {
    const char* name;
    int32_t mode;
    std::vector<std::vector<int32_t>> params;  // as the inputs hold them
    std::vector<std::vector<int32_t>> decoded;
  };
  const Case kCases[] = {
      {"31", 31, {{-31, 0, 31}, {0, 5, 31}}, {{-31, 0, 31}, {0, 5, 31}}},
      {"32", 32, {{-1, 2, 3}, {4, 5, 6}}, {{-1, 2, 3}, {4, 5, 6}}},
      {"33", 33, {{0, 17, 31}}, {{0, 17, 31}}},
      {"36", 36, {{-13, 0, 13}}, {{-13, 0, 13}}},
      {"37", 37, {{-3, 0, 5}}, {{-3, 0, 5}}},
      {"38", 38, {{-1, 300, -32768}, {-13, 0, 7}, {5, 0, 31}}, {{-1, 300, -32768}, {-13, 0, 7}, {5, 0, 31}}},
      {"39", 39, {{1, 2, 3}}, {{1, 2, 3}}},
      {"40", 40, {{0, 0, 0}}, {{0, 0, 0}}},
      {"41", 41, {{-31, 1, 0}, {31, 0, 7}}, {{-31, 1, 0}, {31, 0, 7}}},
  };
  for (const Case& c : kCases) {
    std::vector<std::shared_ptr<Tensor>> params;
    for (size_t i = 0; i < c.params.size(); ++i) {
      // Only the first parameter of mode 38 is int16; values such as 300 and -32768 do not fit
      // int8.
      params.push_back(Literal(c.params[i], c.mode == 38 && i == 0 ? ELEMENT_TYPE_INT16 : ELEMENT_TYPE_INT8));
    }
    auto inst = MakeEltwise(c.mode, params);
    // Taken before encoding, which changes the number of inputs.
    const size_t operands = inst->inputs.size() - params.size();
    doraq.EncodeElementwiseShift(*inst);
    ASSERT_EQ(inst->inputs.size(), operands + 1) << c.name;
    const Tensor& encoded = *inst->inputs.back();
    EXPECT_EQ(encoded.name, "eltwise_encoded_shift") << c.name;
    EXPECT_EQ(encoded.GetTensorType(), kTensorLiteralFeature) << c.name;
    EXPECT_TRUE(encoded.IsEncoded()) << c.name;
    EXPECT_TRUE(inst->IsLastInputEncoded()) << c.name;
    EXPECT_EQ(doraq.DecodeEncodedScaleShift(encoded.GetData<int32_t>(), static_cast<uint32_t>(c.mode)), c.decoded)
        << c.name;
  }
}

// Checks the packed bits themselves, which a round trip cannot do, since matching errors in
// packing and unpacking would cancel out.
TEST(V31ElementwiseShiftTest, Words) {
  V31Config doraq(kMarchV31);
  auto mode37 = MakeEltwise(37, {Literal({-3, 0, 5})});
  doraq.EncodeElementwiseShift(*mode37);
  // Mode 37 puts a positive shift in the low byte and a negative one in the byte above, as a sign
  // bit 0x20 plus the magnitude: -3 gives 0x23. This differs from the two's complement of the
  // sum-in words, where -3 is 0x3D.
  EXPECT_EQ(mode37->inputs.back()->GetData<int32_t>(), (std::vector<int32_t>{0x00002300, 0, 5}));
  auto mode38 = MakeEltwise(38, {Literal({-1}), Literal({-13}), Literal({5})});
  doraq.EncodeElementwiseShift(*mode38);
  EXPECT_EQ(mode38->inputs.size(), 3u);
  // Scale -1 fills the upper 16 bits, -13 becomes 0x20 + 0x0D = 0x2D in the second byte, and 5 is
  // in the low byte.
  EXPECT_EQ(mode38->inputs.back()->GetData<int32_t>(), (std::vector<int32_t>{static_cast<int32_t>(0xFFFF2D05u)}));
  EXPECT_EQ(doraq.DecodeEncodedScaleShift({static_cast<int32_t>(0xFFFF2D05u)}, 38),
            (std::vector<std::vector<int32_t>>{{-1}, {-13}, {5}}));
  // Mode 36 accepts an empty list and gives an empty encoded tensor, whereas mode 33 refuses one
  // in the test below.
  auto empty36 = MakeEltwise(36, {Literal({})});
  doraq.EncodeElementwiseShift(*empty36);
  EXPECT_TRUE(empty36->inputs.back()->GetData<int32_t>().empty());
  // The neutral shift of a cast is packed like any mode-37 parameter.
  const auto cast =
      doraq.CreateElementTypeCast(ELEMENT_TYPE_INT8, ELEMENT_TYPE_INT16, march_test::MakeFeature("t", {1, 2, 2, 8}));
  ASSERT_EQ(cast.size(), 1u);
  EXPECT_TRUE(cast[0]->IsLastInputEncoded());
  EXPECT_EQ(cast[0]->inputs.back()->name, "cast_t_from_int8_to_int16_encoded_shift");
  EXPECT_EQ(cast[0]->inputs.back()->GetData<int32_t>(), std::vector<int32_t>{0});
  // A mode without parameters to pack keeps its inputs.
  auto add = MakeEltwise(0, {march_test::MakeFeature("x1", {1, 2, 2, 3})});
  // A copy of the list, so the comparison would notice any input that was replaced, added or
  // dropped.
  const auto inputs = add->inputs;
  doraq.EncodeElementwiseShift(*add);
  EXPECT_EQ(add->inputs, inputs);
}

// Inputs the encoder must refuse: parameter lists of unequal length, values out of range, an empty
// list, a wrong element type and parameters that are already packed.
TEST(V31ElementwiseShiftDeathTest, Rejects) {
  V31Config doraq(kMarchV31);
  EXPECT_EXIT(doraq.EncodeElementwiseShift(*MakeEltwise(31, {Literal({1, 2, 3}), Literal({1, 2})})),
              KilledBySignal(SIGABRT), "internal error");
  // The mode 31 table goes up to 31 in magnitude; 32 is the first value too large.
  EXPECT_EXIT(doraq.EncodeElementwiseShift(*MakeEltwise(31, {Literal({32}), Literal({1})})), KilledBySignal(SIGABRT),
              "internal error");
  // Mode 40 has a parameter, but the 1 in it is refused, while the all-zero list in the table
  // above passes.
  EXPECT_EXIT(doraq.EncodeElementwiseShift(*MakeEltwise(40, {Literal({0, 1})})), KilledBySignal(SIGABRT),
              "internal error");
  EXPECT_EXIT(doraq.EncodeElementwiseShift(*MakeEltwise(33, {Literal({}, ELEMENT_TYPE_INT8)})), KilledBySignal(SIGABRT),
              "internal error");
  auto int32_scales = march_test::MakeTensor("s", kTensorLiteral, {1, 1, 1, 1}, ELEMENT_TYPE_INT32);
  int32_scales->SetData(std::vector<int32_t>{1});
  EXPECT_EXIT(doraq.EncodeElementwiseShift(*MakeEltwise(38, {int32_scales, Literal({1}), Literal({1})})),
              KilledBySignal(SIGABRT), "Unexpected element_type 3");
  auto twice = MakeEltwise(37, {Literal({1})});
  // After this call the last input is the packed literal, which must not be packed a second time.
  doraq.EncodeElementwiseShift(*twice);
  EXPECT_EXIT(doraq.EncodeElementwiseShift(*twice), KilledBySignal(SIGABRT), "internal error");
}

}  // namespace
}  // namespace qxdk
