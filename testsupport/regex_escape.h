// Literal text inside the regular expressions of death tests and output checks.
#pragma once

#include <string>

namespace qxdk::testsupport {

/// `text` with every character that a POSIX extended regular expression (the one death tests use)
/// or std::regex treats specially preceded by a backslash, so that the result matches `text` alone.
std::string RegexEscape(const std::string& text);

}  // namespace qxdk::testsupport
