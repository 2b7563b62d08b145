// The softmax tables the module's tests build: their layout, the values at their ends and the
// text form of table parameters.
#include "python/tests/softmax_tables.h"

#include <gtest/gtest.h>

#include <string>

namespace qxir_helper {
namespace {

TEST(SoftmaxTables, TheFirstGenerationTableEndsAtItsTopForTheDifferenceZero) {
  const std::vector<std::int32_t> table = ExpTable(100, 8);
  ASSERT_EQ(table.size(), 256u);
  EXPECT_EQ(table[255], 100);
  EXPECT_EQ(table[254], 88);  // 100 e^(-1/8)
  EXPECT_EQ(table[0], 0);
}

TEST(SoftmaxTables, TheZonedTablesHoldTheirKindEightRangesSixZonesAndTheirFlags) {
  for (const auto& table : {SoftmaxExpTable(), SoftmaxReciprocalTable()}) {
    ASSERT_EQ(table.size(), 1u + 8 * 5 + 6 * 64 + 3);
    EXPECT_EQ(table[0], 2);
  }
  // The exponent of the difference 0 is 16384, the reciprocal of a sum of 0 is 32767.
  EXPECT_EQ(SoftmaxExpTable()[1 + 7 * 5], 16384);
  EXPECT_EQ(SoftmaxReciprocalTable()[1], 32767);
}

TEST(SoftmaxTables, TheTextFormIsTheDecimalFieldsSeparatedByHashes) {
  const std::vector<std::int32_t> text = AsText({2, -17, 0});
  EXPECT_EQ(std::string(text.begin(), text.end()), "2#-17#0");
  EXPECT_TRUE(AsText({}).empty());
}

}  // namespace
}  // namespace qxir_helper
