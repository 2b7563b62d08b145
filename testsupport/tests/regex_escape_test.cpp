// Escaped text matches itself, and only itself, in both regular-expression dialects the tests use.
#include "testsupport/regex_escape.h"

#include <gtest/gtest.h>
#include <regex.h>

#include <regex>
#include <string>

namespace qxdk::testsupport {
namespace {

// Whether the POSIX extended expression `pattern` (the dialect of death-test patterns) matches all of `text`.
bool PosixMatchesWhole(const std::string& pattern, const std::string& text) {
  regex_t re;
  if (regcomp(&re, ("^" + pattern + "$").c_str(), REG_EXTENDED | REG_NOSUB) != 0) {
    ADD_FAILURE() << "does not compile: " << pattern;
    return false;
  }
  const bool matched = regexec(&re, text.c_str(), 0, nullptr, 0) == 0;
  regfree(&re);
  return matched;
}

TEST(RegexEscapeTest, EscapedTextMatchesOnlyItself) {
  struct Case {
    const char* name;
    std::string text;
    std::string look_alike;  // what the unescaped text would also match
  };
  const Case kCases[] = {
      {"dot", "a.rsp", "axrsp"},
      {"groups and repetition", "(1+2)*3?", "1123"},
      {"bracket and braces", "[x]{2}", "xx"},
      {"anchors and alternation", "^a|b$", "a"},
      {"backslash", "dir\\file", "dirfile"},
      {"plain path", "/tmp/dir_1/m-2", "/tmp/dir_1/m-3"},
  };
  for (const auto& c : kCases) {
    const std::string pattern = RegexEscape(c.text);
    EXPECT_TRUE(PosixMatchesWhole(pattern, c.text)) << c.name << ": " << pattern;
    EXPECT_FALSE(PosixMatchesWhole(pattern, c.look_alike)) << c.name << ": " << pattern;
    EXPECT_TRUE(std::regex_match(c.text, std::regex(pattern))) << c.name << ": " << pattern;
    EXPECT_FALSE(std::regex_match(c.look_alike, std::regex(pattern))) << c.name << ": " << pattern;
  }
}

}  // namespace
}  // namespace qxdk::testsupport
