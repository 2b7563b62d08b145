// The 14-bit polynomial's largest error against every low sum and every rest of the accumulator.
#include "march/interface/polynomial_arithmetic.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>

namespace qxdk {
namespace {

int64_t Floor(int64_t value, int32_t shift) {
  if (shift <= 0) return value * (int64_t{1} << -shift);
  return value >= 0 ? value >> shift : -((-value + (int64_t{1} << shift) - 1) >> shift);
}

// The largest distance walked over every low sum of the range and every rest of the high
// accumulator within one output unit, as the two convolutions compute it.
int64_t WalkedError(bool per_channel, int32_t right, int64_t sum_min, int64_t sum_max, int64_t result_min,
                    int64_t result_max, int64_t bias = 0, int32_t bias_right = 0) {
  const LowProductRounding r = LowProductRoundingFor(per_channel);
  const int64_t exact_bias = bias_right <= 6 ? bias << (6 - bias_right) : Floor(bias, bias_right - 6);
  const int64_t held_bias = bias_right <= 0 ? bias << -bias_right : Floor(bias, bias_right);
  int64_t largest = 0;
  for (int64_t rest = 0; rest < (right > 0 ? int64_t{1} << right : 1); ++rest) {
    for (int64_t low = sum_min; low <= sum_max; ++low) {
      const int64_t exact = Floor(64 * rest + low + exact_bias, right + 6);
      const int64_t held = std::clamp(Floor(low + r.rounding, r.shift), result_min, result_max);
      const int64_t march = Floor(rest + held_bias + held * (int64_t{1} << (r.shift - 6)), right);
      largest = std::max(largest, exact > march ? exact - march : march - exact);
    }
  }
  return largest;
}

TEST(PolynomialArithmeticTest, LargestErrorIsTheWorstOfEveryInput) {
  struct Case {
    const char* name;
    bool per_channel;
    int32_t right;
    int64_t sum_min, sum_max;
    int64_t want;
  };
  const Case kCases[] = {
      {"per channel, the rounding alone", true, 0, -8064, 8001, 1},
      {"full matrix, the rounding alone", false, 0, -16128, 16002, 1},
      {"full matrix, the rounding alone below a right shift", false, 3, -16128, 16002, 1},
      // floor((20000 + 63) / 128) = 156 is held to 127: 20000 - 127 * 128 = 3744 sixty-fourths short,
      // 58 and a half units of the product scale.
      {"full matrix, a low sum past int8", false, 0, -1000, 20000, 58},
      {"full matrix, a low sum past int8 below a right shift", false, 2, -1000, 20000, 15},
      // -20000 below -128 * 128 = -16384: 3616 sixty-fourths.
      {"full matrix, a low sum below int8", false, 0, -20000, 1000, 57},
  };
  for (const Case& c : kCases) {
    EXPECT_EQ(LargestPolynomialError(c.per_channel, c.right, c.sum_min, c.sum_max, INT8_MIN, INT8_MAX, 0), c.want)
        << c.name;
    EXPECT_EQ(WalkedError(c.per_channel, c.right, c.sum_min, c.sum_max, INT8_MIN, INT8_MAX, 0), c.want) << c.name;
  }
}

TEST(PolynomialArithmeticTest, ABiasCutToTheHighProductScaleAddsItsShortfall) {
  struct Case {
    const char* name;
    bool per_channel;
    int64_t bias;
    int32_t bias_right;
    int64_t shortfall;
    int64_t want;
  };
  const Case kCases[] = {
      {"a bias at the high scale loses nothing", false, 100, 0, 0, 2},
      // 100 / 64 keeps 64 of the 100 sixty-fourths: with the low sum's 64 short, 164 / 32 units.
      {"a bias at the whole weight's scale", false, 100, 6, 36, 3},
      {"a negative bias rounds down as well", true, -100, 6, 28, 1},
      {"a bias finer than either scale", false, 1000, 8, 58, 3},
  };
  for (const Case& c : kCases) {
    EXPECT_EQ(BiasShortfall(c.bias, c.bias_right), c.shortfall) << c.name;
    // An output one bit above the high product scale, where the shortfall shows; low sums of one
    // product per channel, of two for the full matrix, whose low result int8 holds.
    const int64_t low = c.per_channel ? -8064 : -16128;
    const int64_t high = c.per_channel ? 8001 : 16002;
    EXPECT_EQ(LargestPolynomialError(c.per_channel, -1, low, high, INT8_MIN, INT8_MAX, c.shortfall), c.want) << c.name;
    EXPECT_EQ(WalkedError(c.per_channel, -1, low, high, INT8_MIN, INT8_MAX, c.bias, c.bias_right), c.want) << c.name;
  }
}

TEST(PolynomialArithmeticTest, AnOutputAboveTheProductScaleScalesTheError) {
  // One output unit is a half or a quarter of a unit of the high product scale.
  EXPECT_EQ(LargestPolynomialError(false, -1, -16128, 16002, INT8_MIN, INT8_MAX, 0), 2);
  EXPECT_EQ(WalkedError(false, -1, -16128, 16002, INT8_MIN, INT8_MAX), 2);
  EXPECT_EQ(LargestPolynomialError(true, -2, -8064, 8001, INT8_MIN, INT8_MAX, 0), 2);
  EXPECT_EQ(WalkedError(true, -2, -8064, 8001, INT8_MIN, INT8_MAX), 2);
}

}  // namespace
}  // namespace qxdk
