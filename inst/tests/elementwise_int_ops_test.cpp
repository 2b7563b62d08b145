// The element-wise integer operations, looked up by operation code.
#include "inst/elementwise_int_ops.h"

#include <gtest/gtest.h>

#include <limits>
#include <vector>

namespace qxdk {
namespace {

// The two ends of the signed range serve the overflow rows: kMax + 1 must come out as kMin, and
// kMin - 1 as kMax.
constexpr int32_t kMin = std::numeric_limits<int32_t>::min();
constexpr int32_t kMax = std::numeric_limits<int32_t>::max();

TEST(EltwiseIntOpsTest, ResultsByCode) {
  struct Case {
    const char* name;
    uint32_t code;
    std::vector<int32_t> operands;
    int32_t want;
  };
  // Operands are listed by index. 65536 * 65536 is 2^32, whose low 32 bits are 0, so multiply-add
  // with 5 gives 5. Select looks at bit 0 of operand 2 alone: 2 is 0b10 and picks operand 1, 3 is
  // 0b11 and picks operand 0. Reverse subtract takes operand 0 from operand 1, 3 - 5 = -2.
  const Case cases[] = {
      {"add wraps", 0, {kMax, 1}, kMin},
      {"multiply keeps the low 32 bits", 1, {65536, 65536}, 0},
      {"multiply", 1, {-3, 7}, -21},
      {"subtract wraps", 2, {kMin, 1}, kMax},
      {"multiply-add", 4, {65536, 65536, 5}, 5},
      {"multiply-add signed", 4, {-2, 3, 10}, 4},
      {"maximum is signed", 16, {-1, 0}, 0},
      {"minimum is signed", 17, {-1, 0}, -1},
      {"bit and", 18, {0b1100, 0b1010}, 0b1000},
      {"bit or", 19, {0b1100, 0b1010}, 0b1110},
      {"bit xor", 20, {0b1100, 0b1010}, 0b0110},
      {"equal", 21, {4, 4}, 1},
      {"not equal of equals", 22, {4, 4}, 0},
      {"greater is signed", 23, {-1, 1}, 0},
      {"less is signed", 24, {-1, 1}, 1},
      {"greater or equal", 25, {3, 3}, 1},
      {"less or equal", 26, {4, 3}, 0},
      {"select: bit 0 clear takes operand 1", 27, {10, 20, 2}, 20},
      {"select: bit 0 set takes operand 0", 27, {10, 20, 3}, 10},
      {"absolute value", 28, {-5}, 5},
      {"absolute value of the most negative", 28, {kMin}, kMin},
      {"reverse subtract", 30, {5, 3}, -2},
  };
  for (const Case& c : cases) {
    const EltwiseIntFunction function = GetEltwiseIntFunction(c.code);
    // ASSERT rather than EXPECT, since the next line would otherwise call through null.
    ASSERT_NE(function, nullptr) << c.name;
    EXPECT_EQ(function(c.operands), c.want) << c.name;
  }
}

TEST(EltwiseIntOpsTest, CodesOutsideTheTableHaveNoFunction) {
  // 3, 5, 15 and 29 are gaps between codes that have a function; 31 and 1000 lie above the highest
  // one tested.
  for (const uint32_t code : {3u, 5u, 15u, 29u, 31u, 1000u}) EXPECT_EQ(GetEltwiseIntFunction(code), nullptr) << code;
}

}  // namespace
}  // namespace qxdk
