// GetMarchFromName: the five names in any case, the 15-character cut and the names it refuses;
// GetMarchName back.
#include "march/interface/march_name.h"

#include <gtest/gtest.h>

#include <string>

#include "march/interface/march_code.h"

namespace qxdk {
namespace {

TEST(MarchNameTest, NamesAndCodes) {
  struct Case {
    const char* name;
    uint32_t want;
  };
  const Case kCases[] = {
      {"velna", kMarchQ7},
      {"VELNA2", kMarchQ7A},
      {"Doraq", kMarchV31},
      {"doraq-E", kMarchV3E},
      {"DORAQ-K317-03", kMarchV3S},
      // Spellings beside the five documented names are refused.
      {"q7", kMarchUnset},
      {"V31", kMarchUnset},
      {"doraq_e", kMarchUnset},
      {" velna", kMarchUnset},
      {"velna ", kMarchUnset},
      {"", kMarchUnset},
      // A name is not a prefix match.
      {"velna22", kMarchUnset},
      {"dora", kMarchUnset},
  };
  for (const Case& c : kCases) EXPECT_EQ(GetMarchFromName(c.name), c.want) << '"' << c.name << '"';
  EXPECT_EQ(GetMarchFromName(nullptr), kMarchUnset);
}

TEST(MarchNameTest, EveryCodeGivesBackItsName) {
  for (const char* name : {"velna", "velna2", "doraq", "doraq-e", "doraq-k317-03"}) {
    EXPECT_STREQ(GetMarchName(GetMarchFromName(name)), name);
  }
  EXPECT_STREQ(GetMarchName(kMarchUnset), "unknown march");
}

TEST(MarchNameTest, OnlyTheFirst15CharactersCount) {
  // "doraq-k317-03" padded to 15 characters is no name; what follows the 15th is never read.
  EXPECT_EQ(GetMarchFromName("doraq-k317-03xx"), kMarchUnset);
  EXPECT_EQ(GetMarchFromName("doraq-k317-03xxyy"), kMarchUnset);
  // A name of 15 characters with no end in sight: the reader stops at the 15th.
  char unterminated[15];
  std::string("velna2xxxxxxxxx").copy(unterminated, sizeof(unterminated));
  EXPECT_EQ(GetMarchFromName(unterminated), kMarchUnset);
}

}  // namespace
}  // namespace qxdk
