// The message builder instance that names a layer by its JSON name: the text of a NUL byte found
// in a layer's description.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>

#include "common/report.h"

namespace qxdk {
namespace {

using json = nlohmann::json;

std::string NulInDescription(const json& name) {
  return ConcatToStream<char, char, int, char, const char*, json, const char*>(
             '\'', '\\', 0, '\'', " exists in layer \"", name, "\"'s description")
      .str();
}

TEST(ConcatToStreamTest, LayerNameAsJsonText) {
  struct Case {
    const char* name;
    json layer_name;
    std::string want;
  };
  const Case kCases[] = {
      {"a string keeps its quotes", "conv1", R"('\0' exists in layer ""conv1""'s description)"},
      {"quotes and backslashes are escaped", "a\"b\\c", R"('\0' exists in layer ""a\"b\\c""'s description)"},
      {"a number", 17, R"('\0' exists in layer "17"'s description)"},
      {"an object in compact form", json{{"k", 1}}, R"('\0' exists in layer "{"k":1}"'s description)"},
  };
  for (const auto& c : kCases) EXPECT_EQ(NulInDescription(c.layer_name), c.want) << c.name;
  // The text begins with apostrophe, backslash, digit zero, apostrophe.
  EXPECT_EQ(NulInDescription("x").substr(0, 4), std::string({'\'', '\\', '0', '\''}));
}

}  // namespace
}  // namespace qxdk
