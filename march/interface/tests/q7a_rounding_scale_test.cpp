// Round-half-up through the truncating scale stage of velna2: the stage found must give the
// rounding stage's value at every accumulator, and none is found where none exists.
#include "march/interface/q7a_rounding_scale.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <utility>

namespace qxdk {
namespace {

int64_t Clamp16(int64_t x) { return std::clamp<int64_t>(x, -32768, 32767); }

// The layer's stage: the 16-bit clamp, the scale, the right shift rounding half up.
int64_t Rounded(int64_t x, int64_t scale, int32_t right, int64_t low, int64_t high) {
  const int64_t half = right > 0 ? int64_t{1} << (right - 1) : 0;
  return std::clamp<int64_t>((Clamp16(x) * scale + half) >> right, low, high);
}

// The hardware's stage: the bias, the 16-bit clamp, the scale, the truncating right shift.
int64_t Truncated(int64_t x, const RoundingScaleStage& s, int64_t low, int64_t high) {
  return std::clamp<int64_t>((Clamp16(x + s.bias) * s.scale) >> s.right, low, high);
}

// The first x where the stage found differs from the rounding one, beyond both clamps' ends.
std::optional<int64_t> FirstDifference(const RoundingScaleStage& s, int32_t scale, int32_t right, int32_t low,
                                       int32_t high) {
  const int64_t reach = 32769 + std::abs(int64_t{s.bias});
  for (int64_t x = -reach; x <= reach; ++x) {
    if (Rounded(x, scale, right, low, high) != Truncated(x, s, low, high)) return x;
  }
  return std::nullopt;
}

TEST(RoundingScaleStage, FoundStagesGiveTheRoundedValueAtEveryAccumulator) {
  struct Case {
    const char* name;
    int32_t scale;
    int32_t right;
    int32_t low;
    int32_t high;
  };
  const Case kCases[] = {
      {"scale 1, shift 4", 1, 4, -128, 127},     {"scale 4, shift 4", 4, 4, -128, 127},
      {"scale 8, shift 4", 8, 4, -128, 127},     {"scale 16, shift 4", 16, 4, -128, 127},
      {"scale 64, shift 12", 64, 12, -128, 127}, {"scale 2, shift 20", 2, 20, -128, 127},
      {"scale 1, shift 1", 1, 1, -128, 127},     {"scale 1, shift 4, ReLU", 1, 4, 0, 127},
      {"scale 32, shift 6", 32, 6, -128, 127},   {"scale 1, shift 16, int16", 1, 16, -32768, 32767},
  };
  for (const Case& c : kCases) {
    const std::optional<RoundingScaleStage> s = FindRoundingScaleStage(c.scale, c.right, c.low, c.high);
    ASSERT_TRUE(s.has_value()) << c.name;
    EXPECT_GE(s->scale, 0) << c.name;
    EXPECT_LE(s->scale, 32767) << c.name;
    EXPECT_GE(s->right, 0) << c.name;
    EXPECT_LE(s->right, 31) << c.name;
    EXPECT_EQ(FirstDifference(*s, c.scale, c.right, c.low, c.high), std::nullopt) << c.name;
  }
}

TEST(RoundingScaleStage, ScaleOneAddsHalfAnOutputUnitAndKeepsItsShift) {
  const std::optional<RoundingScaleStage> s = FindRoundingScaleStage(1, 4, -128, 127);
  ASSERT_TRUE(s.has_value());
  EXPECT_EQ(s->bias, 8);
  EXPECT_EQ(s->scale, 1);
  EXPECT_EQ(s->right, 4);
}

TEST(RoundingScaleStage, NoStageForScalesThatDoNotDivideHalfAUnit) {
  // A truncating shift after the multiplication cannot add the half unit these need; each is
  // checked against every truncating stage below by brute force in the search's own terms.
  struct Case {
    const char* name;
    int32_t scale;
    int32_t right;
  };
  const Case kCases[] = {{"scale 28, shift 6", 28, 6}, {"scale 41, shift 6", 41, 6},
                         {"scale 3, shift 2", 3, 2},   {"scale 13, shift 5", 13, 5},
                         {"scale 90, shift 7", 90, 7}, {"scale 20000, shift 15", 20000, 15}};
  for (const Case& c : kCases) EXPECT_EQ(FindRoundingScaleStage(c.scale, c.right, -128, 127), std::nullopt) << c.name;
}

TEST(RoundingScaleStage, NoStageForScaleThreeShiftTwoByBruteForce) {
  // Every bias, scale and shift small enough to reach: none gives the rounded values near 0.
  for (int32_t right = 0; right <= 8; ++right) {
    for (int32_t scale = 1; scale <= 800; ++scale) {
      for (int32_t bias = -4; bias <= 4; ++bias) {
        bool same = true;
        for (int64_t x = -200; x <= 200 && same; ++x) {
          same = Rounded(x, 3, 2, -128, 127) == Truncated(x, {bias, scale, right}, -128, 127);
        }
        EXPECT_FALSE(same) << "bias " << bias << ", scale " << scale << ", shift " << right;
      }
    }
  }
}

TEST(RoundingScaleStage, NothingToRoundWithoutAShiftOrAScale) {
  const std::optional<RoundingScaleStage> unshifted = FindRoundingScaleStage(77, 0, -128, 127);
  ASSERT_TRUE(unshifted.has_value());
  EXPECT_EQ(unshifted->bias, 0);
  EXPECT_EQ(unshifted->scale, 77);
  EXPECT_EQ(unshifted->right, 0);
  const std::optional<RoundingScaleStage> zero = FindRoundingScaleStage(0, 5, -128, 127);
  ASSERT_TRUE(zero.has_value());
  EXPECT_EQ(zero->scale, 0);
  EXPECT_EQ(FindRoundingScaleStage(-3, 5, -128, 127), std::nullopt);
  EXPECT_EQ(FindRoundingScaleStage(40000, 5, -128, 127), std::nullopt);
}

TEST(Int16BiasWithAddend, HoldsTheSumExactlyOrNothing) {
  struct Case {
    const char* name;
    int64_t value;
    int32_t left;
    int64_t addend;
    std::optional<std::pair<int32_t, int32_t>> want;
  };
  const Case kCases[] = {
      {"small sum", -31, 0, 8, std::pair{-23, 0}},
      {"shifted value", 5, 3, 8, std::pair{48, 0}},
      {"sum above int16 halves", 32767, 0, 32769, std::pair{16384, 2}},
      {"odd sum above int16", 32767, 0, 2, std::nullopt},
      {"sum far above int16", 1, 20, 0, std::pair{16384, 6}},
      {"beyond the largest shift", 1, 31, 0, std::nullopt},
  };
  for (const Case& c : kCases) EXPECT_EQ(Int16BiasWithAddend(c.value, c.left, c.addend), c.want) << c.name;
}

// A rounding average: the window sum shifted right by `accu` rounding half up, clamped to 16 bits,
// then the rounding scale stage, saturated to int8; against the word's bias added before the
// truncating accumulator shift and the truncating stage found.
TEST(RoundingAverageWord, RoundsBothShiftsAtEverySumOrIsNotFound) {
  struct Case {
    const char* name;
    int32_t scale;
    int32_t accu;
    int32_t right;
    bool found;
  };
  const Case kCases[] = {
      {"scale 4, shifts 1 and 4", 4, 1, 4, true},  {"scale 3, shifts 3 and 0", 3, 3, 0, true},
      {"scale 1, shifts 0 and 3", 1, 0, 3, true},  {"scale 16, shifts 2 and 7", 16, 2, 7, true},
      {"scale 3, shifts 2 and 4", 3, 2, 4, false}, {"scale 13, shifts 3 and 6", 13, 3, 6, false},
      {"scale 5, shifts 0 and 4", 5, 0, 4, false},
  };
  for (const Case& c : kCases) {
    const std::optional<RoundingAverageWord> word = FindRoundingAverageWord(c.scale, c.accu, c.right);
    ASSERT_EQ(word.has_value(), c.found) << c.name;
    if (!word.has_value()) continue;
    EXPECT_GE(word->value, -32768) << c.name;
    EXPECT_LE(word->value, 32767) << c.name;
    EXPECT_GE(word->left, 0) << c.name;
    EXPECT_LE(word->left, 15) << c.name;
    const int64_t half = c.accu > 0 ? int64_t{1} << (c.accu - 1) : 0;
    const int64_t bias = int64_t{word->value} << word->left;
    for (int64_t sum = -(int64_t{1} << 20); sum <= (int64_t{1} << 20); ++sum) {
      const int64_t want = Rounded((sum + half) >> c.accu, c.scale, c.right, -128, 127);
      const int64_t got =
          std::clamp<int64_t>((Clamp16((sum + bias) >> c.accu) * word->stage.scale) >> word->stage.right, -128, 127);
      ASSERT_EQ(got, want) << c.name << " at sum " << sum;
    }
  }
  // Half of an accumulator shift of 31 is 2^30, which no int16 value shifted by at most 15 holds.
  EXPECT_EQ(FindRoundingAverageWord(1, 31, 0), std::nullopt);
  EXPECT_EQ(FindRoundingAverageWord(1, 32, 0), std::nullopt);
  EXPECT_EQ(FindRoundingAverageWord(1, -1, 0), std::nullopt);
}

}  // namespace
}  // namespace qxdk
