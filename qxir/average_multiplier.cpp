// The average multiplier and the text of the windows it leaves at 0.
#include "qxir/average_multiplier.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "common/report.h"

namespace qxdk::qxir {

// Computes a window's fixed-point reciprocal and, for windows where it truncates to 0, builds the
// explanatory text by probing the same function at nearby areas and larger shifts, so the text
// follows its single-precision results exactly.
std::uint32_t AverageMultiplier(std::uint32_t area, std::uint32_t shift) {
  const float reciprocal = 1.0f / static_cast<float>(area);
  const float scale = static_cast<float>(std::uint64_t{1} << (shift % 32));
  // Area 3 at shift 4 gives trunc(16 / 3) = 5; area 49 gives 0.
  return static_cast<std::uint32_t>(std::trunc(reciprocal * scale));
}

std::string ZeroAverageMultiplierReason(std::uint32_t h, std::uint32_t w, std::uint32_t shift) {
  // Widened before multiplying, since 65536 x 65536 would wrap to 0 in 32 bits.
  const std::uint64_t area = std::uint64_t{h} * w;
  // An area of 0 must not reach the division in AverageMultiplier.
  if (area == 0 || area > std::numeric_limits<std::uint32_t>::max()) return "";
  if (AverageMultiplier(static_cast<std::uint32_t>(area), shift) != 0) return "";
  // The largest window whose multiplier is still 1 lies at 2^shift; single precision decides the
  // positions next to it.
  const std::uint64_t power = std::uint64_t{1} << (shift % 32);
  // For 7 x 7 at shift 4 the search starts at 18 and stops at 16.
  std::uint64_t largest = std::min<std::uint64_t>(power + 2, area);
  while (largest > 1 && AverageMultiplier(static_cast<std::uint32_t>(largest), shift) == 0) --largest;
  // Ends at the smallest square above that limit: 5 for 16.
  std::uint64_t side = 1;
  while (side * side <= largest) ++side;
  std::string text =
      FormatToString("a global average pooling over ", h, " x ", w, " positions at result right shift ", shift,
                     " is not supported: its average multiplier trunc(2^", shift % 32, " / (", h, " x ", w,
                     ")) is 0, as for every window above ", largest, largest == 1 ? " position" : " positions",
                     " (square windows from ", side, " x ", side, " up), so every output would be 0");
  // For area 49 at shift 4, 32 / 49 still truncates to 0, so 6 is reported.
  for (std::uint32_t larger = shift % 32 + 1; larger < 32; ++larger) {
    if (AverageMultiplier(static_cast<std::uint32_t>(area), larger) != 0) {
      return text + FormatToString("; a result right shift of at least ", larger, " keeps it above 0");
    }
  }
  // Reached without advice when no shift up to 31 helps.
  return text;
}

}  // namespace qxdk::qxir
