// March codes: three ASCII characters packed little-endian into 32 bits, and their display names.
#pragma once

#include <cstdint>

namespace qxdk {

/// Packs a three-character march code, the first character in the lowest byte.
constexpr uint32_t MakeMarchCode(const char (&text)[4]) {
  return static_cast<uint32_t>(static_cast<uint8_t>(text[0])) |
         static_cast<uint32_t>(static_cast<uint8_t>(text[1])) << 8 |
         static_cast<uint32_t>(static_cast<uint8_t>(text[2])) << 16;
}

inline constexpr uint32_t kMarchQ7 = MakeMarchCode("Q7 ");   ///< velna
inline constexpr uint32_t kMarchQ7A = MakeMarchCode("Q7A");  ///< velna2
inline constexpr uint32_t kMarchV31 = MakeMarchCode("V31");  ///< doraq
inline constexpr uint32_t kMarchV3E = MakeMarchCode("V3E");  ///< doraq-e
inline constexpr uint32_t kMarchV3S = MakeMarchCode("V3S");  ///< doraq-k317-03
/// The code of a record whose march has not been chosen yet ("???").
inline constexpr uint32_t kMarchUnset = MakeMarchCode("???");

/// The name that messages use for a march: "VELNA", "VELNA2", "DORAQ", "V31E", "DORAQ-K317-03",
/// and "unknown march" for any other code.
constexpr const char* MarchDisplayName(uint32_t march) {
  switch (march) {
    case kMarchQ7:
      return "VELNA";
    case kMarchQ7A:
      return "VELNA2";
    case kMarchV31:
      return "DORAQ";
    case kMarchV3E:
      return "V31E";
    case kMarchV3S:
      return "DORAQ-K317-03";
    default:
      return "unknown march";
  }
}

}  // namespace qxdk
