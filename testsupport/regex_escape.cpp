// Literal text inside regular expressions.
#include "testsupport/regex_escape.h"

#include <string_view>

namespace qxdk::testsupport {

// Copies the text one character at a time and puts a backslash before each special one, so "a.b"
// becomes "a\.b".
std::string RegexEscape(const std::string& text) {
  static constexpr std::string_view kSpecial = ".[]{}()*+?^$|\\";
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (kSpecial.find(c) != std::string_view::npos) out += '\\';
    out += c;
  }
  return out;
}

}  // namespace qxdk::testsupport
