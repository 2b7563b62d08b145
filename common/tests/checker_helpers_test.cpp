// The "greater than" message and the true/false attributes as MXNet writes them.
#include "common/checker_helpers.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace qxdk {
namespace {

// Checks two helpers by their return values. The first builds a failure text from a name and two
// numbers and returns an empty string when the first number is the greater; the second looks a key
// up in a JSON object and compares its text with a few accepted spellings.
TEST(CheckerHelpersTest, MakeCheckGreaterMessage) {
  EXPECT_EQ(MakeCheckGreaterMessage(0, 0, "step_H"), "step_H CHECK failed: 0 > 0");
  EXPECT_EQ(MakeCheckGreaterMessage(2, 0, "step_H"), "");
  // Read as a signed 32-bit number, 4294967295 would be -1 and the check would fail.
  EXPECT_EQ(MakeCheckGreaterMessage(4294967295u, 0, "k"), "");  // unsigned comparison
  EXPECT_EQ(MakeCheckGreaterMessage(3, 4294967295u, "k"), "k CHECK failed: 3 > 4294967295");
}

TEST(CheckerHelpersTest, AttrIsTrue) {
  const nlohmann::json attrs = {{"a", "True"}, {"b", "true"}, {"c", "T"}, {"d", "t"}, {"e", "1"},
                                {"f", "TRUE"}, {"g", "yes"},  {"h", "0"}, {"i", ""},  {"j", "False"}};
  struct Case {
    const char* key;
    bool want;
  };
  // The spellings match exactly: "True" and "true" count, "TRUE" does not, and a missing key reads
  // as false.
  const Case kCases[] = {{"a", true},  {"b", true},  {"c", true},  {"d", true},  {"e", true},       {"f", false},
                         {"g", false}, {"h", false}, {"i", false}, {"j", false}, {"missing", false}};
  for (const auto& c : kCases) EXPECT_EQ(AttrIsTrue(attrs, c.key), c.want) << c.key;
  EXPECT_FALSE(AttrIsTrue(nlohmann::json::array({"1"}), "skip_nms"));  // not an object
  EXPECT_THROW(AttrIsTrue(nlohmann::json{{"skip_nms", 1}}, "skip_nms"), nlohmann::json::type_error);
}

}  // namespace
}  // namespace qxdk
