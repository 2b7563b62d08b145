// Short texts of value lists for messages.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace qxdk {

/// The values joined by ", "; more than seven show the first five, ", ..., " and the last, and
/// more than six are followed by " (<count> elements)".
std::string FormatVectorElided(const std::vector<int8_t>& values);

}  // namespace qxdk
