// Text formatting shared by messages, logs and reports: fixed-point doubles, hexadecimal values,
// short texts of long vectors and the shape text of an unsigned T4.
#pragma once

#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include "common/t4.h"

namespace qxdk {

/// `value` in fixed notation with `digits` digits after the point: (2, 1.5) gives "1.50".
std::string FormatFixed(uint32_t digits, double value);

/// "0x" and the value in lower-case hexadecimal without leading zeros: 255 gives "0xff".
std::string ToHexString(uint64_t value);

/// The elements joined by ", "; from 8 elements on only elements 0 to 4, ", ..., " and the last
/// one; from 7 elements on followed by " (<n> elements)".
std::string VectorToShortString(const std::vector<float>& values);
std::string VectorToShortString(const std::vector<uint32_t>& values);
/// Signed 8-bit elements are written as numbers, not characters.
std::string VectorToShortString(const std::vector<int8_t>& values);

/// Writes the shape text of `shape` (n, h, w and c joined by "x").
std::ostream& operator<<(std::ostream& out, const T4<uint32_t>& shape);

}  // namespace qxdk
