// First-generation bias words: 32-bit and 64-bit words from shifts, words packed from
// quantisation parameters, and the mantissa-exponent fit of a bias with its sumin split.
#include <gtest/gtest.h>

#include <csignal>
#include <stdexcept>
#include <string>
#include <vector>

#include "inst/squanti_inst.h"
#include "march/q7q7a_config.h"

namespace qxdk {
namespace {

using ::testing::ExitedWithCode;
using ::testing::KilledBySignal;

// Checks the bias encoders of Q7Q7AConfig by cutting single bit fields out of the words they
// return and comparing them with hand-worked numbers. The constructor flag selects the revision:
// false fits a bias into 8 signed bits, true into 16. Refusals end the process, with exit code 1
// or an abort, so they run as death tests, while a list that is too short throws in the test
// itself. Bits moves the field down to bit 0 and masks it; width must stay below 64, since the
// mask shifts a 64-bit one by that amount.
uint64_t Bits(uint64_t word, uint32_t first, uint32_t width) { return (word >> first) & ((uint64_t{1} << width) - 1); }

// The value is halved until its mantissa fits the signed field: 1000, 500, 250, 125 takes three
// halvings, so the exponent is 3. The return value tells whether mantissa x 2^exponent gives the
// value back exactly; an inexact fit still fills both outputs.
TEST(EncodeBiasValueTest, MantissaAndExponent) {
  struct Case {
    const char* name;
    bool second_revision;
    int64_t value;
    // Left shift applied to the value before the fit: 125 with shift 3 is fitted as 1000.
    int32_t shift;
    int64_t mantissa;
    int32_t exponent;
    bool exact;
  };
  const Case kCases[] = {
      {"velna: fits as it is", false, 3, 0, 3, 0, true},
      {"velna: 1000 is 125 x 2^3", false, 1000, 0, 125, 3, true},
      {"velna: 1001 rounds to 125 x 2^3", false, 1001, 0, 125, 3, false},
      {"velna: -1000 is -125 x 2^3", false, -1000, 0, -125, 3, true},
      {"velna: the shift applies first", false, 125, 3, 125, 3, true},
      {"velna: zero", false, 0, 5, 0, 0, true},
      {"velna2: 1000 fits the 16-bit field", true, 1000, 0, 1000, 0, true},
      {"velna2: 2^20 is 16384 x 2^6", true, 1 << 20, 0, 16384, 6, true},
  };
  for (const auto& c : kCases) {
    const Q7Q7AConfig march(c.second_revision);
    // No row expects -1 in either output, so an output left unwritten fails the comparison.
    int64_t mantissa = -1;
    int32_t exponent = -1;
    EXPECT_EQ(march.EncodeBiasValue(c.value, c.shift, &mantissa, &exponent), c.exact) << c.name;
    EXPECT_EQ(mantissa, c.mantissa) << c.name;
    EXPECT_EQ(exponent, c.exponent) << c.name;
  }
}

TEST(DecomposeBiasIntoSuminTest, BiasPartAndSuminPart) {
  const Q7Q7AConfig velna(false);
  int64_t bias = 0, sumin = 0;
  int32_t bias_exp = -1, sumin_exp = -1;
  // 125 x 2^3 leaves 1 of 1001, which the sumin part carries as 1 x 2^0, so the split is exact
  // where the single fit was not.
  EXPECT_TRUE(velna.DecomposeBiasIntoSumin(1001, 0, &bias, &bias_exp, &sumin, &sumin_exp));
  EXPECT_EQ(bias, 125);
  EXPECT_EQ(bias_exp, 3);
  EXPECT_EQ(sumin, 1);
  EXPECT_EQ(sumin_exp, 0);
  // 1000 + 3 x 2^0 after 125 x 2^3: the bias alone leaves 3, the sumin takes it.
  EXPECT_TRUE(velna.DecomposeBiasIntoSumin(1003, 0, &bias, &bias_exp, &sumin, &sumin_exp));
  // Only the rebuilt sum is checked, so another exact split of 1003 would pass as well.
  EXPECT_EQ(bias * (1 << bias_exp) + sumin * (1 << sumin_exp), 1003);
  // 1001 x 2^10 + 1: no split of two 8-bit mantissas holds it.
  EXPECT_FALSE(velna.DecomposeBiasIntoSumin((1001 << 10) + 1, 0, &bias, &bias_exp, &sumin, &sumin_exp));
}

TEST(EncodeBiasWords32Test, FieldsOfTheFirstChipWord) {
  const Q7Q7AConfig velna(false);
  // acc = 3 + 5 = 8: bias 300 with shift 2 becomes 75 with shift 0 (left shift 8); output shift
  // 4 gives right shift 4; sumin shift 1 gives left shift 7.
  const std::vector<uint32_t> words = velna.EncodeBiasWords32({300, -1}, 3, {5, 5}, {2, 8}, 1, {4, 8}, "conv1");
  ASSERT_EQ(words.size(), 2u);
  EXPECT_EQ(Bits(words[0], 0, 8), 75u);
  EXPECT_EQ(Bits(words[0], 8, 5), 8u);
  EXPECT_EQ(Bits(words[0], 13, 5), 4u);
  EXPECT_EQ(Bits(words[0], 18, 5), 7u);
  EXPECT_EQ(Bits(words[0], 23, 9), 0u);
  // The second bias: -1 is 0xFF in 8 bits, its bias shift and output shift of 8 equal acc and
  // leave both of those fields 0, and the sumin left shift is again 8 - 1 = 7.
  EXPECT_EQ(words[1], 0xFFu | 7u << 18);
  EXPECT_TRUE(velna.EncodeBiasWords32({}, 0, {}, {}, 0, {}, "empty").empty());
}

TEST(EncodeBiasWords32DeathTest, ShiftsAndBiasesTheWordCannotHold) {
  const Q7Q7AConfig velna(false);
  // acc is 3 + 5 = 8 here, so output shift 40 would need a right shift of -32.
  EXPECT_EXIT(velna.EncodeBiasWords32({1}, 3, {5}, {8}, 8, {40}, "conv1"), ExitedWithCode(1),
              "^unsupported model: invalid output shift 40 \\(input_shift = 3, weight_shift = 5\\) in conv1\n$");
  // Bias shift 9 is one more than acc and would need a left shift of -1.
  EXPECT_EXIT(velna.EncodeBiasWords32({1}, 3, {5}, {9}, 8, {8}, "conv1"), ExitedWithCode(1),
              "^unsupported model: invalid bias shift 9 \\(input_shift = 3, weight_shift = 5\\) in conv1\n$");
  // Sumin shift -24 would need a left shift of 8 + 24 = 32, one more than a 5-bit field holds.
  EXPECT_EXIT(velna.EncodeBiasWords32({1}, 3, {5}, {8}, -24, {8}, "conv1"), ExitedWithCode(1),
              "^unsupported model: invalid sumin shift -24 \\(input_shift = 3, weight_shift = 5\\) in conv1\n$");
  // 301 cannot be halved exactly: the field cast fails before the (also invalid) output shift.
  EXPECT_EXIT(velna.EncodeBiasWords32({301}, 3, {5}, {2}, 8, {40}, "conv1"), KilledBySignal(SIGABRT),
              "value 301 exceeds limit \\[-128, 128\\)");
  // -200 doubled 29 times wraps to 0 in 32 bits; it is refused, not encoded as a bias of 0.
  EXPECT_EXIT(velna.EncodeBiasWords32({-200}, 31, {0}, {2}, 31, {31}, "conv1"), KilledBySignal(SIGABRT),
              "value -200 exceeds limit \\[-128, 128\\)");
  EXPECT_THROW(velna.EncodeBiasWords32({1, 2}, 3, {5}, {8, 8}, 8, {8, 8}, "conv1"), std::out_of_range)
      << "a weight shift list shorter than the bias list";
}

TEST(EncodeBiasAndShifts64Test, FieldsOfTheSecondRevisionWord) {
  const Q7Q7AConfig velna2(true);
  // acc is 4 + 4 = 8: bias shift 8 leaves left shift 0, output shift 4 gives right shift 4 and
  // sumin shift 0 gives left shift 8.
  const std::vector<uint64_t> words = velna2.EncodeBiasAndShifts64({-5, 7}, 4, {4, 4}, {8, 8}, 0, {4, 4}, false, "c");
  ASSERT_EQ(words.size(), 2u);
  EXPECT_EQ(Bits(words[0], 0, 16), 0xFFFBu);
  EXPECT_EQ(Bits(words[0], 16, 15), 1u) << "output scale";
  EXPECT_EQ(Bits(words[0], 31, 15), 1u) << "sumin scale";
  EXPECT_EQ(Bits(words[0], 46, 5), 0u) << "accumulator right shift";
  EXPECT_EQ(Bits(words[0], 51, 5), 4u) << "output right shift";
  EXPECT_EQ(Bits(words[0], 56, 4), 0u) << "bias left shift";
  EXPECT_EQ(Bits(words[0], 60, 4), 8u) << "sumin left shift";

  // 40000 exceeds the signed 16-bit limit of 32767, so the encoder halves it and makes up for it
  // with a left shift of 1.
  const std::vector<uint64_t> accumulated = velna2.EncodeBiasAndShifts64({40000}, 4, {4}, {8}, -4, {4}, true, "c");
  EXPECT_EQ(Bits(accumulated[0], 0, 16), 20000u) << "40000 halved once";
  EXPECT_EQ(Bits(accumulated[0], 56, 4), 1u);
  EXPECT_EQ(Bits(accumulated[0], 46, 5), 4u) << "the flag sends the output shift to the accumulator";
  EXPECT_EQ(Bits(accumulated[0], 51, 5), 0u);
  // The difference is 8 - (-4) = 12. The shift field takes 8 of it and the sumin scale the other
  // 4, as 2^4 = 16.
  EXPECT_EQ(Bits(accumulated[0], 60, 4), 8u) << "a sumin difference of 12";
  EXPECT_EQ(Bits(accumulated[0], 31, 15), 16u);
}

TEST(EncodeBiasAndShifts64DeathTest, SuminWindowIs22) {
  const Q7Q7AConfig velna2(true);
  // The difference is 8 + 15 = 23. With 8 in the shift field the scale would have to be 2^15 =
  // 32768, too large for its 15 bits; a difference of 22 needs 16384, which fits.
  EXPECT_EXIT(velna2.EncodeBiasAndShifts64({1}, 4, {4}, {8}, -15, {4}, false, "c"), ExitedWithCode(1),
              "^unsupported model: invalid sumin shift -15 \\(input_shift = 4, weight_shift = 4\\) in c\n$");
}

TEST(PackEncodedBias64Test, ParameterEntriesAndTheirLastEntry) {
  const Q7Q7AConfig velna2(true);
  kernel::SQuantiParam params;
  params.output_right_shift = {3};
  params.bias_left_shift = {1, 2};
  params.output_scale = {100, 200};
  // The parameters go into the fields as they are given, with no shifts derived from tensors. The
  // bias list sets the number of words, here three against lists of one, two and no entries.
  const std::vector<uint64_t> words = velna2.PackEncodedBias64({-1, 2, 3}, params);
  ASSERT_EQ(words.size(), 3u);
  for (size_t n = 0; n < 3; ++n) EXPECT_EQ(Bits(words[n], 51, 5), 3u) << "one entry applies to channel " << n;
  EXPECT_EQ(Bits(words[0], 56, 4), 1u);
  EXPECT_EQ(Bits(words[2], 56, 4), 2u) << "a short list repeats its last entry";
  EXPECT_EQ(Bits(words[1], 16, 15), 200u);
  EXPECT_EQ(Bits(words[0], 0, 16), 0xFFFFu);
  // This word has a bias of -1, so the check also shows that its sign bits do not run up into this
  // field.
  EXPECT_EQ(Bits(words[0], 31, 15), 0u) << "an empty list leaves its field zero";
  EXPECT_TRUE(velna2.PackEncodedBias64({}, params).empty());

  kernel::SQuantiParam negative;
  // Cut to 5 bits, -1 would read as a shift of 31, so it has to be refused rather than masked.
  negative.accu_right_shift = {-1};
  EXPECT_EXIT(velna2.PackEncodedBias64({1}, negative), KilledBySignal(SIGABRT), "internal error");
  kernel::SQuantiParam big_scale;
  // 32768 is the first value beyond 15 bits; masked, it would become a scale of 0.
  big_scale.sumin_scale = {32768};
  EXPECT_EXIT(velna2.PackEncodedBias64({1}, big_scale), KilledBySignal(SIGABRT), "internal error");
}

}  // namespace
}  // namespace qxdk
