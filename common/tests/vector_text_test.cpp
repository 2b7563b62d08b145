// Short texts of value lists for messages.
#include "common/vector_text.h"

#include <gtest/gtest.h>

namespace qxdk {
namespace {

// Checks the elided text at its length boundaries: seven values print whole but already carry the
// count, and eight drop the ones between the fifth and the last. The -128 case fails if int8_t is
// printed as a character.
TEST(FormatVectorElidedTest, ShortListsWholeLongListsElided) {
  struct Case {
    const char* name;
    std::vector<int8_t> values;
    std::string want;
  };
  const Case cases[] = {
      {"empty", {}, ""},
      {"one negative", {-128}, "-128"},
      {"six", {1, 2, 3, 4, 5, 6}, "1, 2, 3, 4, 5, 6"},
      {"seven: whole, with the count", {1, 2, 3, 4, 5, 6, 7}, "1, 2, 3, 4, 5, 6, 7 (7 elements)"},
      {"eight: elided", {1, 2, 3, 4, 5, 6, 7, -8}, "1, 2, 3, 4, 5, ..., -8 (8 elements)"},
  };
  for (const Case& c : cases) EXPECT_EQ(FormatVectorElided(c.values), c.want) << c.name;
}

}  // namespace
}  // namespace qxdk
