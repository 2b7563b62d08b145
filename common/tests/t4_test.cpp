// T4 arithmetic, index mapping and text forms; Roi intersection, union, clipping and alignment.
#include "common/t4.h"

#include <gtest/gtest.h>

#include <limits>
#include <stdexcept>

#include "testsupport/child_process.h"

namespace qxdk {

template <typename T>
void PrintTo(const T4<T>& value, std::ostream* os) {
  *os << value.ToShapeString();
}
void PrintTo(const Roi& roi, std::ostream* os) {
  *os << roi.size.ToShapeString() << "@[" << roi.coord.ToString(true) << "]";
}

namespace {

using U4 = T4<uint32_t>;
using S4 = T4<int32_t>;

// Every internal error ends with this tail; the pattern anchors the message between the two.
std::string InternalError(const std::string& message) { return "internal error: " + message + "\nPlease contact"; }

TEST(T4Test, UnsignedDivisionFamily) {
  struct Case {
    const char* name;
    U4 lhs;
    U4 rhs;
    U4 quotient, remainder, floor, ceil, div_ceil;
    bool aligned;
  };
  const Case kCases[] = {
      {"by threes",
       {10, 10, 10, 10},
       {3, 3, 3, 3},
       {3, 3, 3, 3},
       {1, 1, 1, 1},
       {9, 9, 9, 9},
       {12, 12, 12, 12},
       {4, 4, 4, 4},
       false},
      {"feature block",
       {1, 17, 17, 3},
       {1, 8, 8, 4},
       {1, 2, 2, 0},
       {0, 1, 1, 3},
       {1, 16, 16, 0},
       {1, 24, 24, 4},
       {1, 3, 3, 1},
       false},
      {"already aligned",
       {1, 8, 8, 16},
       {1, 8, 8, 8},
       {1, 1, 1, 2},
       {0, 0, 0, 0},
       {1, 8, 8, 16},
       {1, 8, 8, 16},
       {1, 1, 1, 2},
       true},
      {"zero left elements",
       {0, 0, 0, 0},
       {2, 2, 2, 2},
       {0, 0, 0, 0},
       {0, 0, 0, 0},
       {0, 0, 0, 0},
       {0, 0, 0, 0},
       {0, 0, 0, 0},
       true},
      {"above the signed range",
       {2147483649u, 1, 1, 1},
       {2, 1, 1, 1},
       {1073741824u, 1, 1, 1},
       {1, 0, 0, 0},
       {2147483648u, 1, 1, 1},
       {2147483650u, 1, 1, 1},
       {1073741825u, 1, 1, 1},
       false},
  };
  for (const auto& c : kCases) {
    EXPECT_EQ(c.lhs / c.rhs, c.quotient) << c.name;
    EXPECT_EQ(c.lhs % c.rhs, c.remainder) << c.name;
    EXPECT_EQ(c.lhs.AlignFloor(c.rhs), c.floor) << c.name;
    EXPECT_EQ(c.lhs.AlignCeil(c.rhs), c.ceil) << c.name;
    EXPECT_EQ(c.lhs.DivCeil(c.rhs), c.div_ceil) << c.name;
    EXPECT_EQ(c.lhs.IsAligned(c.rhs), c.aligned) << c.name;
    if (c.aligned) {
      EXPECT_EQ(c.lhs.DivExactly(c.rhs), c.quotient) << c.name;
    }
  }
}

TEST(T4Test, SignedDivisionTruncatesTowardZero) {
  // The element-wise alignments of signed values move toward zero (callers rely on it), unlike the
  // scalar AlignFloor, which rounds toward minus infinity.
  struct Case {
    const char* name;
    S4 lhs;
    U4 rhs;
    S4 quotient, remainder, floor, ceil;
  };
  const Case kCases[] = {
      {"negative fives by 4",
       {-5, -5, -5, -5},
       {4, 4, 4, 4},
       {-1, -1, -1, -1},
       {-1, -1, -1, -1},
       {-4, -4, -4, -4},
       {0, 0, 0, 0}},
      {"negative seven by 4",
       {-7, 7, -4, 0},
       {4, 4, 4, 4},
       {-1, 1, -1, 0},
       {-3, 3, 0, 0},
       {-4, 4, -4, 0},
       {-4, 8, 0, 0}},
      {"divisor above the signed range",
       {-3, 0, 0, -2147483647 - 1},
       {3000000000u, 3000000000u, 1, 1},
       {0, 0, 0, -2147483647 - 1},
       {-3, 0, 0, 0},
       {0, 0, 0, -2147483647 - 1},
       {0, 0, 0, -2147483647 - 1}},
  };
  for (const auto& c : kCases) {
    EXPECT_EQ(c.lhs / c.rhs, c.quotient) << c.name;
    EXPECT_EQ(c.lhs % c.rhs, c.remainder) << c.name;
    EXPECT_EQ(c.lhs.AlignFloor(c.rhs), c.floor) << c.name;
    EXPECT_EQ(c.lhs.AlignCeil(c.rhs), c.ceil) << c.name;
  }
  EXPECT_TRUE(S4(-8, 4, 0, -12).IsAligned(U4(4, 4, 4, 4)));
  EXPECT_FALSE(S4(-7, 4, 0, -12).IsAligned(U4(4, 4, 4, 4)));
}

TEST(T4DeathTest, ZeroDivisorIsReportedBeforeAnyElement) {
  struct Case {
    const char* name;
    void (*call)();
    const char* text;
  };
  const Case kCases[] = {
      {"/", [] { (void)(U4(10, 10, 10, 10) / U4(1, 0, 1, 1)); }, "rhs of T4 / operation has 0 element. 1x0x1x1"},
      {"%", [] { (void)(S4(1, 1, 1, 1) % U4(1, 1, 1, 0)); }, "rhs of T4 % operation has 0 element. 1x1x1x0"},
      {"AlignFloor", [] { (void)S4(0, 0, 0, 0).AlignFloor(U4(0, 1, 1, 1)); },
       "rhs of T4 AlignFloor operation has 0 element. 0x1x1x1"},
      {"AlignCeil", [] { (void)U4(0, 0, 0, 0).AlignCeil(U4(1, 1, 0, 1)); },
       "rhs of T4 AlignCeil operation has 0 element. 1x1x0x1"},
      {"IsAligned", [] { (void)U4(4, 4, 4, 4).IsAligned(U4(0, 0, 0, 0)); },
       "rhs of T4 IsAligned operation has 0 element. 0x0x0x0"},
      {"DivCeil", [] { (void)U4(4, 4, 4, 4).DivCeil(U4(1, 0, 1, 1)); },
       "rhs of T4 DivCeil operation has 0 element. 1x0x1x1"},
      {"DivExactly", [] { (void)U4(4, 4, 4, 5).DivExactly(U4(1, 1, 1, 0)); },
       "rhs of T4 DivExactly operation has 0 element. 1x1x1x0"},
  };
  for (const auto& c : kCases) EXPECT_DEATH(c.call(), InternalError(c.text)) << c.name;
}

// The checks are inline: a failure names the module that uses the operation (this test) and the
// line of the check in the header.
TEST(T4ReportPlaceTest, FailuresNameTheUsingModuleAndTheCheckInTheHeader) {
  struct Case {
    const char* name;
    void (*call)();
    const char* check;  // the report call written on the named line
  };
  const Case kCases[] = {
      {"zero divisor", [] { (void)(U4(1, 1, 1, 1) / U4(0, 1, 1, 1)); }, "detail::FailT4ZeroDivisor("},
      {"inexact division", [] { (void)U4(1, 17, 17, 3).DivExactly(U4(1, 8, 8, 4)); },
       "detail::FailT4NotExactlyDivided("},
      {"narrowing", [] { (void)U4::FromInt64(-1, 0, 0, 0); }, "detail::FailT4Narrowing("},
      {"negative to unsigned", [] { (void)S4(0, -1, 0, 0).ToUnsigned(); }, "detail::FailT4NegativeToUnsigned("},
      {"direction", [] { (void)U4(1, 2, 3, 4).dim(4); }, "detail::FailT4Direction("},
      {"product overflow", [] { (void)U4(65536, 65536, 1, 1).reduceMultiply(); }, "detail::FailT4RangeOverflow("},
      {"coordinate outside the extent", [] { (void)U4::GetLinearIndex(U4(2, 3, 4, 5), U4(0, 3, 0, 0)); },
       "detail::FailT4CoordOutsideExtent("},
      {"index outside the extent", [] { (void)U4::GetCoordFromIndex(U4(2, 3, 4, 5), 120); },
       "detail::FailT4IndexOutsideExtent("},
      {"zero extent", [] { (void)U4::GetCoordFromIndex(U4(2, 0, 4, 5), 0); }, "detail::FailT4ZeroExtent("},
  };
  for (const auto& c : kCases) {
    const ReportedPlace place = InternalErrorPlace(c.call, "common/t4.h");
    EXPECT_EQ(place.source_id, QXDK_SOURCE_ID) << c.name;
    EXPECT_NE(place.line_text.find(c.check), std::string::npos)
        << c.name << ": line " << place.line << " is \"" << place.line_text << '"';
  }
}

TEST(T4DeathTest, InexactDivisionNamesBothOperands) {
  EXPECT_DEATH((void)U4(1, 17, 17, 3).DivExactly(U4(1, 8, 8, 4)),
               InternalError("lhs 1x17x17x3 can not be exactly divided by rhs 1x8x8x4"));
  EXPECT_DEATH((void)U4(6, 4, 8, 4).DivExactly(U4(3, 2, 5, 1)),
               InternalError("lhs 6x4x8x4 can not be exactly divided by rhs 3x2x5x1"));
}

TEST(T4DeathTest, ResultsOutsideTheElementTypeAreReportedWithTheStoredValue) {
  struct Case {
    const char* name;
    void (*call)();
    const char* message;
  };
  const Case kCases[] = {
      {"unsigned AlignCeil wraps to 0", [] { (void)U4(1, 1, 1, 4294967295u).AlignCeil(U4(1, 1, 1, 16)); },
       "0 causes overflow for data range -9223372036854775808~9223372036854775807"},
      {"signed AlignCeil past the top", [] { (void)S4(2147483647, 0, 0, 0).AlignCeil(U4(4, 1, 1, 1)); },
       "-2147483648 causes overflow for data range -9223372036854775808~9223372036854775807"},
      {"signed from int64, first bad element is h",
       [] { (void)S4::FromInt64(0, int64_t{1} << 32, -1, int64_t{1} << 40); },
       "0 causes overflow for data range -9223372036854775808~9223372036854775807"},
      {"unsigned from int64 negative", [] { (void)U4::FromInt64(1, 1, -1, 1); },
       "4294967295 causes overflow for data range -9223372036854775808~9223372036854775807"},
      {"unsigned from uint64", [] { (void)U4::FromUint64(1, 1, 1, (uint64_t{1} << 32) + 5); },
       "5 causes overflow for data range 0~18446744073709551615"},
      {"product past 32 bits", [] { (void)U4(65536, 65536, 1, 1).reduceMultiply(); },
       "65536x65536x1x1 causes overflow for data range 0~4294967295"},
      {"product past 64 bits", [] { (void)U4(65536, 65536, 65536, 65536).reduceMultiply(); },
       "65536x65536x65536x65536 causes overflow for data range 0~4294967295"},
      {"signed product", [] { (void)S4(-65536, -32768, 1, 1).reduceMultiply(); },
       "-65536x-32768x1x1 causes overflow for data range -2147483648~2147483647"},
      {"sum", [] { (void)U4(4294967295u, 1, 0, 0).reduceAdd(); },
       "4294967295x1x0x0 causes overflow for data range 0~4294967295"},
  };
  for (const auto& c : kCases) EXPECT_DEATH(c.call(), InternalError(c.message)) << c.name;
}

TEST(T4Test, ReductionsAtTheEdgeOfTheRange) {
  EXPECT_EQ(U4(65535, 65537, 1, 1).reduceMultiply(), 4294967295u);
  EXPECT_EQ(S4(-32768, 65536, 1, 1).reduceMultiply(), -2147483647 - 1);
  EXPECT_EQ(U4(4294967295u, 0, 65536, 65536).reduceMultiply(), 0u);
  EXPECT_EQ(U4(4294967294u, 1, 0, 0).reduceAdd(), 4294967295u);
  EXPECT_EQ(S4(-5, 2, 1, 1).reduceAdd(), -1);
}

TEST(T4Test, LinearIndexRoundTripsOverAWholeExtent) {
  const U4 extent(2, 3, 4, 5);
  EXPECT_EQ(U4::GetLinearIndex(extent, U4(1, 2, 1, 4)), 109u);
  EXPECT_EQ(U4::GetCoordFromIndex(extent, 109), U4(1, 2, 1, 4));
  // Row-major order: walking the coordinates with c innermost visits indices 0, 1, 2, ...
  uint32_t expected = 0;
  for (uint32_t n = 0; n < extent.n; ++n)
    for (uint32_t h = 0; h < extent.h; ++h)
      for (uint32_t w = 0; w < extent.w; ++w)
        for (uint32_t c = 0; c < extent.c; ++c, ++expected) {
          ASSERT_EQ(U4::GetLinearIndex(extent, U4(n, h, w, c)), expected);
          ASSERT_EQ(U4::GetCoordFromIndex(extent, expected), U4(n, h, w, c));
        }
  EXPECT_EQ(expected, extent.reduceMultiply());
}

TEST(T4DeathTest, IndexMappingOutsideTheExtent) {
  const U4 extent(2, 3, 4, 5);
  EXPECT_DEATH((void)U4::GetCoordFromIndex(extent, 120),
               InternalError("can not get dim index from 120 element of T4 2x3x4x5"));
  EXPECT_DEATH((void)U4::GetLinearIndex(extent, U4(0, 3, 0, 0)),
               InternalError("can not get dim index from coord 0x3x0x0 in T4 2x3x4x5"));
  EXPECT_DEATH((void)U4::GetCoordFromIndex(U4(2, 0, 4, 5), 0),
               InternalError("can not get dim index from T4 with 0 element 2x0x4x5"));
  // An extent whose element count does not fit 32 bits is rejected rather than giving a wrapped index.
  EXPECT_DEATH((void)U4::GetLinearIndex(U4(2, 65536, 65536, 1), U4(1, 0, 0, 0)),
               InternalError("2x65536x65536x1 causes overflow for data range 0~4294967295"));
}

TEST(T4Test, ConversionsAndDirections) {
  EXPECT_EQ(S4(0, 1, 2, 3).ToUnsigned(), U4(0, 1, 2, 3));
  EXPECT_EQ(U4::MakeUnsigned(1, 2, 3, 4), U4(1, 2, 3, 4));
  EXPECT_EQ(U4(1, 2, 3, 4).Replace(2, 9), U4(1, 2, 9, 4));
  // Elements above the signed range survive a Replace of another direction.
  EXPECT_EQ(U4(3000000000u, 2, 3, 4).Replace(3, 0), U4(3000000000u, 2, 3, 0));

  U4 value(1, 2, 3, 4);
  for (uint32_t d = 0; d < 4; ++d) EXPECT_EQ(value.dim(d), d + 1);
  value.dim(1) = 7;
  EXPECT_EQ(value, U4(1, 7, 3, 4));

  EXPECT_TRUE(U4::EqualExceptDirection(U4(1, 2, 3, 4), 2, U4(1, 2, 99, 4)));
  EXPECT_FALSE(U4::EqualExceptDirection(U4(1, 2, 3, 4), 1, U4(1, 2, 99, 4)));
  EXPECT_TRUE(U4(1, 2, 3, 4) <= U4(1, 2, 3, 4));
  EXPECT_FALSE(U4(1, 2, 3, 5) <= U4(9, 9, 9, 4));

  const char* kLetters[] = {"N", "H", "W", "C"};
  for (uint32_t d = 0; d < 4; ++d) EXPECT_EQ(DirectionLetter(d), kLetters[d]);
  EXPECT_THROW(DirectionLetter(4), std::out_of_range);
}

TEST(T4DeathTest, NegativeElementsAndBadDirections) {
  EXPECT_DEATH((void)S4(0, -1, 0, 0).ToUnsigned(), InternalError("0x-1x0x0 can not be cast to unsigned T4"));
  EXPECT_DEATH((void)U4::MakeUnsigned(1, -2, 3, 4), InternalError("1x-2x3x4 can not be cast to unsigned T4"));
  EXPECT_DEATH((void)U4(1, 2, 3, 4).Replace(0, -5), InternalError("-5x2x3x4 can not be cast to unsigned T4"));
  EXPECT_DEATH((void)U4(1, 2, 3, 4).dim(4), InternalError("invalid index for direction 4"));
  EXPECT_DEATH((void)S4(1, 2, 3, 4).dim(5), InternalError("invalid index for direction 5"));
  EXPECT_DEATH((void)U4::EqualExceptDirection(U4(), 4, U4()), InternalError("invalid index for direction 4"));
  EXPECT_DEATH((void)U4().Replace(7, 1), InternalError("invalid index for direction 7"));
}

TEST(T4Test, TextForms) {
  EXPECT_EQ(U4(1, 224, 224, 3).ToShapeString(), "1x224x224x3");
  EXPECT_EQ(S4(-1, 0, 2, 3).ToShapeString(), "-1x0x2x3");
  EXPECT_EQ(U4(4294967295u, 0, 16, 0).ToShapeString(), "4294967295x0x16x0");
  EXPECT_EQ(S4(0, 16, 0, 0).ToString(true), "0,16,0,0");
  EXPECT_EQ(S4(0, 16, 0, 0).ToString(false), "[0, 16, 0, 0]");
}

TEST(RoiTest, IntersectionUnionAndClipping) {
  struct Case {
    const char* name;
    Roi a, b;
    Roi intersection, bounding_box;
  };
  const Case kCases[] = {
      {"overlapping squares",
       {{0, 0, 0, 0}, {1, 4, 4, 1}},
       {{0, 2, 2, 0}, {1, 4, 4, 1}},
       {{0, 2, 2, 0}, {1, 2, 2, 1}},
       {{0, 0, 0, 0}, {1, 6, 6, 1}}},
      {"touching ranges do not overlap",
       {{0, 0, 0, 0}, {1, 4, 1, 1}},
       {{0, 4, 0, 0}, {1, 4, 1, 1}},
       {{0, 4, 0, 0}, {1, 0, 1, 1}},
       {{0, 0, 0, 0}, {1, 8, 1, 1}}},
      {"negative start",
       {{0, -3, 0, 0}, {1, 5, 2, 2}},
       {{0, 0, 1, 0}, {1, 4, 4, 4}},
       {{0, 0, 1, 0}, {1, 2, 1, 2}},
       {{0, -3, 0, 0}, {1, 7, 5, 4}}},
      {"one inside the other",
       {{1, 2, 3, 4}, {1, 1, 1, 1}},
       {{0, 0, 0, 0}, {2, 8, 8, 8}},
       {{1, 2, 3, 4}, {1, 1, 1, 1}},
       {{0, 0, 0, 0}, {2, 8, 8, 8}}},
  };
  for (const auto& c : kCases) {
    EXPECT_EQ(c.a.Intersect(c.b), c.intersection) << c.name;
    EXPECT_EQ(c.b.Intersect(c.a), c.intersection) << c.name;
    EXPECT_EQ(c.a.Union(c.b), c.bounding_box) << c.name;
    EXPECT_EQ(c.b.Union(c.a), c.bounding_box) << c.name;
    EXPECT_EQ(c.a.ClipToDims(c.b), c.intersection) << c.name;
  }
  const Roi empty({5, 5, 5, 5}, {1, 0, 1, 1});
  const Roi full({0, 0, 0, 0}, {1, 8, 8, 3});
  EXPECT_EQ(empty.Union(full), full);
  EXPECT_EQ(full.Union(empty), full);
  EXPECT_EQ(empty.ClipToDims(full), empty);
  EXPECT_TRUE(Roi({0, 0, 0, 0}, {1, 4, 4, 1}).Intersect(Roi({0, 9, 0, 0}, {1, 1, 1, 1})).Empty());
}

TEST(RoiDeathTest, EmptyOperands) {
  const Roi empty({0, 0, 0, 0}, {0, 1, 1, 1});
  const Roi one({0, 0, 0, 0}, {1, 1, 1, 1});
  EXPECT_EXIT((void)empty.Intersect(one), ::testing::KilledBySignal(SIGABRT), R"(!Empty\(\) && !rhs.Empty\(\))");
  EXPECT_EXIT((void)one.Intersect(empty), ::testing::KilledBySignal(SIGABRT), R"(!Empty\(\) && !rhs.Empty\(\))");
  EXPECT_EXIT((void)empty.Union(empty), ::testing::KilledBySignal(SIGABRT), R"(!Empty\(\) \|\| !rhs.Empty\(\))");
}

TEST(RoiTest, AlignOutward) {
  struct Case {
    const char* name;
    Roi roi;
    U4 block;
    Roi want;
  };
  const Case kCases[] = {
      {"grows to whole blocks", {{0, 3, 0, 5}, {1, 2, 8, 20}}, {1, 4, 8, 16}, {{0, 0, 0, 0}, {1, 8, 8, 32}}},
      {"aligned region unchanged", {{0, 4, 8, 16}, {1, 4, 8, 16}}, {1, 4, 8, 16}, {{0, 4, 8, 16}, {1, 4, 8, 16}}},
      {"negative start moves toward zero",
       {{0, -5, 0, 0}, {1, 10, 1, 1}},
       {1, 4, 1, 1},
       {{0, -4, 0, 0}, {1, 12, 1, 1}}},
      // [-9, -6) becomes [-8, 0): both ends move toward zero, so row -9 is no longer covered.
      {"negative region moves toward zero", {{0, -9, 0, 0}, {1, 3, 1, 1}}, {1, 4, 1, 1}, {{0, -8, 0, 0}, {1, 8, 1, 1}}},
  };
  for (const auto& c : kCases) EXPECT_EQ(c.roi.AlignOutward(c.block), c.want) << c.name;
  EXPECT_DEATH((void)Roi({0, 0, 0, 0}, {1, 1, 1, 1}).AlignOutward(U4(1, 0, 1, 1)),
               InternalError("rhs of T4 AlignFloor operation has 0 element. 1x0x1x1"));
}

TEST(RoiTest, TextForm) {
  struct Case {
    const char* name;
    Roi roi;
    U4 extent;
    const char* want;
  };
  const Case kCases[] = {
      {"whole tensor", {{0, 0, 0, 0}, {1, 8, 8, 3}}, {1, 8, 8, 3}, "CompleteROI"},
      {"part of a taller tensor", {{0, 0, 0, 0}, {1, 8, 8, 3}}, {1, 16, 8, 3}, "1x8x8x3@[0,0,0,0]"},
      {"offset rows", {{0, 2, 0, 0}, {1, 2, 8, 16}}, {1, 8, 8, 16}, "1x2x8x16@[0,2,0,0]"},
      {"negative coordinate", {{0, -1, 0, 0}, {1, 8, 8, 3}}, {1, 8, 8, 3}, "1x8x8x3@[0,-1,0,0]"},
      {"empty", {{0, 0, 0, 0}, {1, 0, 8, 3}}, {1, 8, 8, 3}, "EmptyROI"},
  };
  for (const auto& c : kCases) EXPECT_EQ(c.roi.ToString(c.extent), c.want) << c.name;
  EXPECT_EQ(Roi({0, 1, 2, 3}, {4, 5, 6, 7}).OuterEndCoord(), S4(4, 6, 8, 10));
}

}  // namespace
}  // namespace qxdk
