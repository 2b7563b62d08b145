// Bias and shift normalisation, the field casts and the shift-error text shared by both
// generations' encoders.
#include "march/bias_shift.h"

#include <gtest/gtest.h>

#include <csignal>
#include <sstream>
#include <utility>

namespace qxdk {
namespace {

using ::testing::ExitedWithCode;
using ::testing::KilledBySignal;

// Halving the value lowers the shift by one and doubling raises it by one, so value / 2^shift
// stays the same. A pair that cannot be brought fully into range comes back unchanged, not
// halfway: 1024 with shift 2 only gets down to 256 at shift 0, so {2, 1024} is returned.
TEST(NormalizeBiasShiftTest, BringsThePairIntoRange) {
  struct Case {
    const char* name;
    int32_t value, shift, min, max, min_shift, max_shift;
    // The order is the reverse of the arguments, which take the value before the shift.
    std::pair<int32_t, int32_t> want;  // (shift, value)
  };
  const Case kCases[] = {
      {"halved twice: 150 with shift 1 is still above 127", 300, 2, -128, 127, 0, 10, {0, 75}},
      {"shift below its range is raised by doubling", 3, -2, -128, 127, 0, 31, {0, 12}},
      {"odd value stops the halving at once", 301, 2, -128, 127, 0, 10, {2, 301}},
      {"already in range", 100, 4, -128, 127, 0, 10, {4, 100}},
      {"value too big and shift too small", 300, -1, -128, 127, 0, 10, {-1, 300}},
      {"halving stops at the lowest shift", 1024, 2, -128, 127, 0, 10, {2, 1024}},
      {"shift above its range is lowered", 4, 12, -128, 127, 0, 10, {10, 1}},
      {"a value below min counts as too small and is not halved", -512, 3, -128, 127, 0, 10, {3, -512}},
      {"negative value with a shift above its range", -64, 12, -128, 127, 0, 10, {10, -16}},
      // -200 doubled 29 times wraps to 0 in 32 bits; it must not come back as a bias of 0.
      {"too small value never wraps into range", -200, 2, -128, 127, 0, 31, {2, -200}},
      {"doubling that leaves int32 stops", 1, -200, -128, 127, 0, 31, {-200, 1}},
      {"zero with a low shift", 0, -5, -128, 127, 0, 31, {0, 0}},
  };
  for (const auto& c : kCases) {
    EXPECT_EQ(NormalizeBiasShift(c.value, c.shift, c.min, c.max, c.min_shift, c.max_shift), c.want) << c.name;
  }
}

TEST(NormalizeBiasShiftTest, Int16RangeIsTheWholeInt16) {
  // 70000 becomes 35000, still above 32767, and then 17500, so the shift drops from 3 to 1.
  EXPECT_EQ(NormalizeBiasShiftInt16(70000, 3, 0, 15), std::make_pair(1, 17500));
  EXPECT_EQ(NormalizeBiasShiftInt16(-40000, 1, 0, 15), std::make_pair(1, -40000));
  // The lowest int16 is itself in range and must not be touched.
  EXPECT_EQ(NormalizeBiasShiftInt16(-32768, 4, 0, 15), std::make_pair(4, -32768));
  // Five halvings take the shift from 20 to 15, and 4096 / 32 = 128 leaves no remainder.
  EXPECT_EQ(NormalizeBiasShiftInt16(4096, 20, 0, 15), std::make_pair(15, 128));
  EXPECT_EQ(NormalizeBiasShiftInt16(300, 20, 0, 15), std::make_pair(20, 300)) << "300 is not divisible by 32";
}

// The result is unsigned and holds no sign bits above the field: -1 gives 0xFF, not 0xFFFFFFFF, so
// it can be placed beside other fields without disturbing them.
TEST(FieldCastTest, LowBitsOfValuesInRange) {
  EXPECT_EQ(ToInt8Field(-128), 0x80u);
  EXPECT_EQ(ToInt8Field(-1), 0xFFu);
  EXPECT_EQ(ToInt8Field(127), 0x7Fu);
  EXPECT_EQ(ToInt16Field(-32768), 0x8000u);
  EXPECT_EQ(ToInt16Field(-2), 0xFFFEu);
  EXPECT_EQ(ToInt16Field(32767), 0x7FFFu);
}

// The upper bound is exclusive. Values outside abort instead of being truncated, as the low 8 bits
// of 301 would pass for 45.
TEST(FieldCastDeathTest, ValuesOutsideTheField) {
  EXPECT_EXIT(ToInt8Field(128), KilledBySignal(SIGABRT), "internal error: value 128 exceeds limit \\[-128, 128\\)");
  EXPECT_EXIT(ToInt8Field(301), KilledBySignal(SIGABRT), "value 301 exceeds limit \\[-128, 128\\)");
  EXPECT_EXIT(ToInt16Field(-32769), KilledBySignal(SIGABRT), "value -32769 exceeds limit \\[-32768, 32768\\)");
}

// The separator constant carries the text between the two shifts, including the name of the second
// one, so one function serves both wordings.
TEST(ShiftErrorTest, TextWithBothSeparators) {
  std::ostringstream one;
  PrintShiftError(one, "invalid output shift ", 40, 3, kWeightShiftSeparator, 5, "conv1");
  EXPECT_EQ(one.str(), "invalid output shift 40 (input_shift = 3, weight_shift = 5) in conv1");
  std::ostringstream two;
  PrintShiftError(two, "invalid bias shift ", -7, -2, kWeight1ShiftsSeparator, 6, "fc");
  EXPECT_EQ(two.str(), "invalid bias shift -7 (input_shift = -2, weight1_shifts = 6) in fc");
}

// An unsupported model ends the process with status 1, whereas a value outside its field aborts as
// an internal error. The anchors in the pattern demand this one line and nothing around it.
TEST(ShiftErrorDeathTest, UnsupportedModelWithStatusOne) {
  EXPECT_EXIT(ReportShiftError("invalid output shift ", 40, 3, kWeightShiftSeparator, 5, "conv1"), ExitedWithCode(1),
              "^unsupported model: invalid output shift 40 \\(input_shift = 3, weight_shift = 5\\) in conv1\n$");
}

}  // namespace
}  // namespace qxdk
