// The signed n + h + w sum, the direction report and the overflow text of the T4 reports.
#include <gtest/gtest.h>

#include <functional>
#include <sstream>
#include <string>

#include "common/t4.h"

namespace qxdk {
namespace {

using S4 = T4<int32_t>;
using U4 = T4<uint32_t>;

TEST(T4ReportsTest, ReduceAddNHW) {
  struct Case {
    const char* name;
    S4 value;
    int32_t sum;
  };
  const Case kCases[] = {
      {"largest sum", {2147483647, 0, 0, 5}, 2147483647},
      {"c is not added", {1, 1, 1, 2147483647}, 3},
      {"negative", {-5, 2, -1, -100}, -4},
      {"smallest sum", {-2147483647, -1, 0, 0}, -2147483647 - 1},
  };
  for (const Case& c : kCases) EXPECT_EQ(c.value.reduceAddNHW(), c.sum) << c.name;
}

TEST(T4ReportsDeathTest, ReduceAddNHWOverflow) {
  struct Case {
    const char* name;
    S4 value;
    const char* message;
  };
  const Case kCases[] = {
      {"above", {2147483647, 1, 0, 0}, "2147483647x1x0x0 causes overflow for data range -2147483648~2147483647"},
      {"below",
       {-2147483647 - 1, -1, 0, 0},
       "-2147483648x-1x0x0 causes overflow for data range -2147483648~2147483647"},
  };
  for (const Case& c : kCases) {
    EXPECT_DEATH((void)c.value.reduceAddNHW(), std::string("internal error: ") + c.message) << c.name;
  }
}

TEST(T4ReportsDeathTest, InvalidDirectionIsWrittenSigned) {
  EXPECT_DEATH(FailInvalidDirection(4), "internal error: invalid index for direction 4\n");
  EXPECT_DEATH(FailInvalidDirection(-1), "internal error: invalid index for direction -1\n");
}

TEST(T4ReportsTest, OverflowText) {
  std::ostringstream out;
  PrintOverflowForDataRange(out, 4294967295u, -9223372036854775807 - 1, 9223372036854775807);
  EXPECT_EQ(out.str(), "4294967295 causes overflow for data range -9223372036854775808~9223372036854775807");
  ::testing::internal::CaptureStderr();
  PrintOverflowForDataRange(7, -2, 5);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "7 causes overflow for data range -2~5");
}

TEST(T4ReportsDeathTest, UnsignedConstructionFromSignedValuesReportsTheText) {
  EXPECT_DEATH((void)U4::FromInt64(0, 4294967296 + 5, 0, 0),
               "internal error: 5 causes overflow for data range -9223372036854775808~9223372036854775807\n");
}

TEST(T4ReportsTest, UnsignedTextForms) {
  const U4 value(4294967295u, 0, 0, 1);
  EXPECT_EQ(value.ToString(false), "[4294967295, 0, 0, 1]");
  EXPECT_EQ(value.ToString(true), "4294967295,0,0,1");
}

}  // namespace
}  // namespace qxdk
