// Text formatting for messages and logs.
#include "common/text_format.h"

#include <iomanip>
#include <sstream>

namespace qxdk {

namespace {

// Builds each vector or number text in a stream local to the call, so settings such as fixed or
// hex do not leak into a caller's stream. The vector overloads share one template that picks the
// element conversion at compile time and elides long lists. The T4 operator writes straight to the
// stream it is given.
template <typename T>
std::string ShortText(const std::vector<T>& values) {
  std::ostringstream out;
  const size_t n = values.size();
  for (size_t i = 0; i < n; ++i) {
    if constexpr (std::is_same_v<T, int8_t>) {
      out << static_cast<int>(values[i]);
    } else if constexpr (std::is_same_v<T, float>) {
      out << static_cast<double>(values[i]);
    } else {
      out << values[i];
    }
    if (i + 1 == n) break;
    if (n >= 8 && i == 4) {
      out << ", ..., ";
      // The loop increment then lands on n - 1: with 8 elements i goes from 4 to 6 and on to 7.
      i = n - 2;  // continue with the last element
    } else {
      out << ", ";
    }
  }
  if (n >= 7) out << " (" << n << " elements)";
  return out.str();
}

}  // namespace

std::string FormatFixed(uint32_t digits, double value) {
  std::ostringstream out;
  out << std::fixed << std::setprecision(static_cast<int>(digits)) << value;
  return out.str();
}

std::string ToHexString(uint64_t value) {
  std::ostringstream out;
  out << std::hex << value;
  return "0x" + out.str();
}

std::string VectorToShortString(const std::vector<float>& values) { return ShortText(values); }
std::string VectorToShortString(const std::vector<uint32_t>& values) { return ShortText(values); }
std::string VectorToShortString(const std::vector<int8_t>& values) { return ShortText(values); }

std::ostream& operator<<(std::ostream& out, const T4<uint32_t>& shape) { return out << shape.ToShapeString(); }

}  // namespace qxdk
