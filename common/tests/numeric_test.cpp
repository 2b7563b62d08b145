// Rounding, exact division, rounded shifts, checked narrowing and padding helpers.
#include "common/numeric.h"

#include <gtest/gtest.h>

#include <limits>
#include <random>
#include <vector>

#include "testsupport/child_process.h"

namespace qxdk {
namespace {

using ::testing::ExitedWithCode;
using ::testing::KilledBySignal;

// Checks integer rounding, division, shifting, narrowing and padding against tables of fixed
// cases, and rounding up also against 128-bit arithmetic on pseudo-random input. A call whose
// result cannot be held must end the process, so it runs in a gtest death test, which matches the
// child's error output against a regular expression. Failed alignment and narrowing checks end by
// SIGABRT with their assertion text, while inexact division and a fill past the buffer print an
// internal error line. The two patterns here hold the assertion texts for rounding down and up,
// with parentheses escaped to match literally.
constexpr char kOverflowFloor[] =
    R"(\(val <= v\) && \(\(val % static_cast<T>\(a\)\) == 0\) && "math overflow detected")";
constexpr char kOverflowCeil[] =
    R"(\(v <= val\) && \(\(val % static_cast<T>\(a\)\) == 0\) && "math overflow detected")";

// Floor moves toward minus infinity and ceil toward plus infinity, so for a negative value ceil
// has the smaller magnitude: -9 to 8 gives -16 and -8. The smallest int32_t is even, so alignment
// 2 must return it unchanged.
TEST(NumericTest, AlignmentOfSignedValuesRoundsFloorDownAndCeilTowardZero) {
  struct Case {
    const char* name;
    int32_t v;
    uint64_t a;
    int32_t floor;
    int32_t ceil;
  };
  const Case kCases[] = {
      {"alignment 1 keeps the value", 7, 1, 7, 7},
      {"negative one to 8", -1, 8, -8, 0},
      {"negative nine to 8", -9, 8, -16, -8},
      {"negative five to 4", -5, 4, -8, -4},
      {"negative multiple stays", -8, 4, -8, -8},
      {"positive unaligned", 17, 16, 16, 32},
      {"zero", 0, 16, 0, 0},
      {"smallest value to 2", std::numeric_limits<int32_t>::min(), 2, std::numeric_limits<int32_t>::min(),
       std::numeric_limits<int32_t>::min()},
  };
  for (const auto& c : kCases) {
    EXPECT_EQ(AlignFloor<int32_t>(c.v, c.a), c.floor) << c.name;
    // AlignDown takes its type from the argument and must agree with AlignFloor.
    EXPECT_EQ(AlignDown(c.v, c.a), c.floor) << c.name;
    EXPECT_EQ(AlignCeil<int32_t>(c.v, c.a), c.ceil) << c.name;
  }
}

TEST(NumericTest, AlignmentOfUnsignedValues) {
  struct Case {
    const char* name;
    uint32_t v;
    uint64_t a;
    uint32_t floor;
    uint32_t ceil;
  };
  // 4294967280 is 2^32 - 16, the largest multiple of 16 in 32 bits, so it must come back unchanged
  // rather than trip the overflow check.
  const Case kCases[] = {
      {"alignment 1", 7, 1, 7, 7},
      {"zero to 16", 0, 16, 0, 0},
      {"17 to 16", 17, 16, 16, 32},
      {"top multiple", 4294967280u, 16, 4294967280u, 4294967280u},
  };
  for (const auto& c : kCases) {
    EXPECT_EQ(AlignCeil<uint32_t>(c.v, c.a), c.ceil) << c.name;
    EXPECT_EQ(AlignFloor<uint32_t>(c.v, c.a), c.floor) << c.name;
  }
  EXPECT_EQ(AlignCeil<uint64_t>(17, 16), 32u);
  // The shift binds tighter than the OR, so the value is 2^40 + 1. The result shows that bits
  // above the low 32 survive the rounding.
  EXPECT_EQ(AlignCeil<uint64_t>(uint64_t{1} << 40 | 1, 8), (uint64_t{1} << 40) + 8);
}

// Powers of two round by shifts and masks, other alignments by division: both must give the
// smallest multiple not below the value, for every width.
TEST(NumericTest, AlignCeilAgreesWithPlainArithmeticForAnyAlignment) {
  // The fixed seed gives the same sequence on every run, so a failure can be repeated.
  std::mt19937_64 random(7);
  // The 128-bit type keeps v + a - 1 from wrapping for 64-bit input. For 17 and 16 it computes 32
  // / 16 * 16 = 32.
  auto want = [](unsigned __int128 v, unsigned __int128 a) { return (v + a - 1) / a * a; };
  for (int i = 0; i < 20000; ++i) {
    // Even rounds use powers of two up to 2^19, odd rounds any alignment from 1 to 1000, so both
    // rounding paths are exercised.
    const uint64_t a = i % 2 == 0 ? uint64_t{1} << (random() % 20) : 1 + random() % 1000;
    // The random shift varies the bit length, so small values turn up as well as large ones.
    const uint64_t v64 = random() >> (random() % 64);
    // Halving keeps the value below 2^63, which leaves room for rounding up without reaching the
    // overflow check.
    EXPECT_EQ(AlignCeil<uint64_t>(v64 >> 1, a), static_cast<uint64_t>(want(v64 >> 1, a))) << v64 << " " << a;
    // At most 30 bits remain, so the rounded value still fits uint32_t.
    const uint32_t v32 = static_cast<uint32_t>(v64 >> 34);
    EXPECT_EQ(AlignCeil<uint32_t>(v32, a), static_cast<uint32_t>(want(v32, a))) << v32 << " " << a;
    // At most 29 bits remain, so both the negation and the rounded result fit int32_t. Every third
    // round is negative or zero.
    const int32_t s32 = static_cast<int32_t>(v64 >> 35) * (i % 3 == 0 ? -1 : 1);
    // Negative values round toward zero: the floor of their magnitude, negated.
    const int64_t magnitude = s32 < 0 ? -int64_t{s32} : s32;
    // For -9 and 8 the magnitude 9 is cut to 9 / 8 * 8 = 8 and negated to -8. Dividing the
    // magnitude keeps the negative value out of the unsigned arithmetic of the other branch.
    const int64_t rounded = s32 < 0 ? -static_cast<int64_t>(magnitude / static_cast<int64_t>(a) * a)
                                    : static_cast<int64_t>(want(static_cast<uint64_t>(magnitude), a));
    EXPECT_EQ(AlignCeil<int32_t>(s32, a), rounded) << s32 << " " << a;
  }
}

TEST(NumericTest, BoundAlignmentForms) {
  struct Case {
    const char* name;
    int32_t v;
    int32_t want;
  };
  const Case kCases[] = {{"odd positive", 3, 4}, {"odd negative", -3, -2}, {"zero", 0, 0}, {"even", -4, -4}};
  for (const auto& c : kCases) {
    EXPECT_EQ(AlignCeil2(c.v), c.want) << c.name;
    EXPECT_EQ(AlignCeil2(c.v), AlignCeil<int32_t>(c.v, 2)) << c.name;
  }
  // The last value, 2^63 - 1, rounds up to 2^63, which still fits uint64_t.
  for (uint64_t v : {0ull, 1ull, 15ull, 16ull, 17ull, (1ull << 63) - 1}) {
    EXPECT_EQ(AlignCeil16(v), AlignCeil<uint64_t>(v, 16)) << v;
  }
}

TEST(NumericDeathTest, WrappingAlignmentEndsTheProcess) {
  // The next even number is 2^32, which wraps to 0 in 32 bits. That is below the input, so the v
  // <= val half of the assertion fails.
  EXPECT_EXIT(AlignCeil<uint32_t>(4294967295u, 2), KilledBySignal(SIGABRT), kOverflowCeil);
  // 4294967281 is one above the largest multiple of 16 that fits, so it is the first value that
  // must fail.
  EXPECT_EXIT(AlignCeil<uint32_t>(4294967295u - 14, 16), KilledBySignal(SIGABRT), kOverflowCeil);
  EXPECT_EXIT(AlignCeil<int32_t>(std::numeric_limits<int32_t>::max(), 4), KilledBySignal(SIGABRT), kOverflowCeil);
  // An alignment that is not a power of two must be checked too: the next multiple of 6 is
  // 4294967298, past the 32-bit range.
  EXPECT_EXIT(AlignCeil<uint32_t>(4294967295u, 6), KilledBySignal(SIGABRT), kOverflowCeil);
  EXPECT_EXIT(AlignCeil<uint64_t>(~uint64_t{0} - 2, 1024), KilledBySignal(SIGABRT), kOverflowCeil);
  // The multiple of 3 below -2147483648 is -2147483649, which int32_t cannot hold.
  EXPECT_EXIT(AlignFloor<int32_t>(std::numeric_limits<int32_t>::min(), 3), KilledBySignal(SIGABRT), kOverflowFloor);
  // The bound forms fail with the same assertion text as the general form.
  EXPECT_EXIT(AlignCeil16(~uint64_t{0}), KilledBySignal(SIGABRT), kOverflowCeil);
  EXPECT_EXIT(AlignCeil2(std::numeric_limits<int32_t>::max()), KilledBySignal(SIGABRT), kOverflowCeil);
}

TEST(NumericTest, ExactDivision) {
  EXPECT_EQ(DivExactly<uint32_t>(12, 4), 3u);
  EXPECT_EQ(DivExactly<int32_t>(-12, 4), -3);
  EXPECT_EQ(DivExactly<uint64_t>(uint64_t{1} << 40, uint64_t{1} << 36), 16u);
  EXPECT_EQ(DivExactlyBy8(4096), 512u);
}

// The remainder is taken with the divisor cut to the value's width, and only then is the width
// checked. 4294967298 is 2^32 + 2, so its low 32 bits are 2: 8 divides by 2 and gets the overflow
// report, while 9 leaves a remainder and gets that report, printed with the full divisor.
TEST(NumericDeathTest, ExactDivisionReportsRemainderBeforeDivisorWidth) {
  struct Case {
    const char* name;
    void (*call)();
    const char* message;
  };
  const Case kCases[] = {
      {"uint32 remainder", [] { DivExactly<uint32_t>(10, 4); }, "internal error: 10 cannot be divisible by 4\n"},
      {"int32 remainder keeps the sign", [] { DivExactly<int32_t>(-10, 4); },
       "internal error: -10 cannot be divisible by 4\n"},
      {"uint32 divisor too wide, low bits divide", [] { DivExactly<uint32_t>(8, 4294967298ull); },
       "internal error: overflow detected\n"},
      {"uint32 divisor too wide, low bits do not divide", [] { DivExactly<uint32_t>(9, 4294967298ull); },
       "internal error: 9 cannot be divisible by 4294967298\n"},
      {"int32 divisor too wide", [] { DivExactly<int32_t>(8, 4294967298ull); }, "internal error: overflow detected\n"},
      {"uint64 remainder", [] { DivExactly<uint64_t>(uint64_t{1} << 40 | 1, 2); },
       "internal error: 1099511627777 cannot be divisible by 2\n"},
      {"bits to bytes", [] { DivExactlyBy8(12); }, "internal error: 12 cannot be divisible by 8\n"},
  };
  for (const auto& c : kCases) {
    EXPECT_DEATH(c.call(), c.message) << c.name;
  }
}

// The checks are inline: a failure names the module that uses the helper (this test) and the
// line of the check in the header.
TEST(NumericReportPlaceTest, FailuresNameTheUsingModuleAndTheCheckInTheHeader) {
  struct Case {
    const char* name;
    void (*call)();
    const char* check;  // the report call written on the named line
  };
  const Case kCases[] = {
      {"uint32 remainder", [] { DivExactly<uint32_t>(10, 4); }, "detail::ReportNotDivisible("},
      {"int32 remainder", [] { DivExactly<int32_t>(-10, 4); }, "detail::ReportNotDivisible("},
      {"uint64 remainder", [] { DivExactly<uint64_t>(9, 2); }, "detail::ReportNotDivisible("},
      {"bits to bytes", [] { DivExactlyBy8(12); }, "detail::ReportNotDivisible("},
      {"uint32 divisor too wide", [] { DivExactly<uint32_t>(8, 4294967298ull); }, "detail::ReportDivisorOverflow("},
      {"int32 divisor too wide", [] { DivExactly<int32_t>(8, 4294967298ull); }, "detail::ReportDivisorOverflow("},
      {"zero fill past the buffer",
       [] {
         // Padding offset 17 to 32 needs 15 bytes, but only 3 are left in the buffer.
         std::vector<uint8_t> buffer(20, 0);
         uint64_t offset = 17;
         ZeroFillTo16(offset, buffer);
       },
       "detail::ReportZeroFillOutOfBuffer("},
  };
  for (const auto& c : kCases) {
    const ReportedPlace place = InternalErrorPlace(c.call, "common/numeric.h");
    // A check compiled into the library instead would carry another module's identifier and fail
    // here.
    EXPECT_EQ(place.source_id, QXDK_SOURCE_ID) << c.name;
    EXPECT_NE(place.line_text.find(c.check), std::string::npos)
        << c.name << ": line " << place.line << " is \"" << place.line_text << '"';
  }
}

TEST(NumericTest, ShiftRightRounded) {
  struct Case {
    const char* name;
    int32_t v;
    int32_t s;
    // 0 rounds down, 1 rounds to nearest with ties going up, and 2 rounds up.
    uint32_t mode;
    // The largest int32_t shifted by 1 in mode 1 gives (2147483647 + 1) >> 1 = 1073741824, whose
    // sum needs more than 32 bits.
    int64_t want;
  };
  const Case kCases[] = {
      {"floor toward minus infinity", -6, 2, 0, -2},
      {"floor of negative odd", -5, 1, 0, -3},
      {"round with no shift", -1, 0, 1, -1},
      {"round down below half", 3, 2, 1, 1},
      {"round half up", 6, 2, 1, 2},
      {"round tie positive", 5, 1, 1, 3},
      {"round tie negative goes up", -5, 1, 1, -2},
      {"ceiling positive", 5, 1, 2, 3},
      {"ceiling negative", -5, 1, 2, -2},
      {"ceiling with widest shift", 1, 31, 2, 1},
      {"ceiling with no shift", -7, 0, 2, -7},
      {"round of the largest value does not wrap", std::numeric_limits<int32_t>::max(), 1, 1, 1073741824},
      {"ceiling of the largest value does not wrap", std::numeric_limits<int32_t>::max(), 31, 2, 1},
  };
  for (const auto& c : kCases) EXPECT_EQ(ShiftRightRounded(c.v, c.s, c.mode), c.want) << c.name;
}

TEST(NumericDeathTest, UnknownRoundModeIsUnreachable) {
  EXPECT_DEATH(ShiftRightRounded(1, 1, 3), "unreachable code: file=[0-9a-f]{40}:[0-9]+: Unknown round mode\n");
}

TEST(NumericTest, CheckedCastIsARoundTrip) {
  // The extra parentheses keep the macro from splitting its arguments at the comma between the
  // template arguments.
  EXPECT_EQ((CheckedCast<uint16_t, uint32_t>(65535u)), 65535u);
  // Only the way back has to restore the input, so a change of sign at equal width passes: -1
  // becomes 4294967295 and returns as -1.
  EXPECT_EQ((CheckedCast<uint32_t, int32_t>(-1)), 4294967295u);
  EXPECT_EQ((CheckedCast<int32_t, uint32_t>(4294967295u)), -1);
  EXPECT_EQ((CheckedCast<int8_t, int32_t>(-128)), -128);
  EXPECT_EQ((CheckedCast<uint32_t, uint64_t>(4294967295ull)), 4294967295u);
}

TEST(NumericDeathTest, LossyNarrowingEndsTheProcess) {
  const char* kMessage = R"(Equal\(static_cast<from_int_type>\(r\), v\))";
  EXPECT_EXIT((CheckedCast<uint16_t, uint32_t>(65536u)), KilledBySignal(SIGABRT), kMessage);
  EXPECT_EXIT((CheckedCast<uint32_t, uint64_t>(4294967296ull)), KilledBySignal(SIGABRT), kMessage);
  EXPECT_EXIT((CheckedCast<int8_t, int32_t>(128)), KilledBySignal(SIGABRT), kMessage);
  // -1 becomes 255, which widens back to 255 and not to -1.
  EXPECT_EXIT((CheckedCast<uint8_t, int32_t>(-1)), KilledBySignal(SIGABRT), kMessage);
}

TEST(NumericTest, CheckedCastVectorKeepsOrderAndLength) {
  EXPECT_EQ((CheckedCastVector<int8_t, int32_t>({-128, 0, 5, 127})), (std::vector<int8_t>{-128, 0, 5, 127}));
  EXPECT_TRUE((CheckedCastVector<int8_t, int32_t>({})).empty());
  // The bad element comes last, so a check of the first elements alone would not catch it.
  EXPECT_EXIT((CheckedCastVector<int8_t, int32_t>({1, 2, -129})), KilledBySignal(SIGABRT),
              R"(Equal\(static_cast<from_int_type>\(r\), v\))");
}

TEST(NumericTest, NextPowerOfTwo) {
  struct Case {
    uint32_t v;
    uint32_t want;
  };
  // Zero gives 1, and a power of two gives itself, up to 2^31, the largest in 32 bits.
  const Case kCases[] = {{0, 1}, {1, 1}, {2, 2}, {3, 4}, {768, 1024}, {1025, 2048}, {2147483648u, 2147483648u}};
  for (const auto& c : kCases) EXPECT_EQ(NextPowerOfTwo(c.v), c.want) << c.v;
  EXPECT_EXIT(NextPowerOfTwo(2147483649u), KilledBySignal(SIGABRT),
              R"(v <= \(static_cast<uint64_t>\(1\) << \(\(sizeof\(T\) \* 8\) - 1\)\))");
}

TEST(NumericTest, ZeroFillTo16PadsToTheNextBoundary) {
  struct Case {
    const char* name;
    uint64_t offset;
    uint64_t want_offset;
  };
  const Case kCases[] = {{"aligned offset writes nothing", 1472, 1472},
                         {"one past a boundary", 1473, 1488},
                         {"one short of a boundary", 1487, 1488}};
  for (const auto& c : kCases) {
    // A nonzero fill makes the written zeros visible and exposes a write outside the padding.
    std::vector<uint8_t> buffer(1600, 0xAB);
    // ZeroFillTo16 advances the offset it is given, so it gets a copy and the case keeps the start
    // for the byte check below.
    uint64_t offset = c.offset;
    ZeroFillTo16(offset, buffer);
    EXPECT_EQ(offset, c.want_offset) << c.name;
    for (size_t i = 0; i < buffer.size(); ++i) {
      const bool filled = i >= c.offset && i < c.want_offset;
      // ASSERT stops at the first wrong byte instead of reporting up to 1600 of them.
      ASSERT_EQ(buffer[i], filled ? 0 : 0xAB) << c.name << " at byte " << i;
    }
  }
}

TEST(NumericDeathTest, ZeroFillTo16NeverWritesPastTheBuffer) {
  std::vector<uint8_t> buffer(20, 0);
  uint64_t offset = 17;
  EXPECT_DEATH(ZeroFillTo16(offset, buffer), "internal error: zero fill of 15 bytes at offset 17 runs past the end");
}

}  // namespace
}  // namespace qxdk
