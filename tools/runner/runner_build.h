// Which of the three model runners this code is built into: the host twin qxdk-model-verifier,
// the second-architecture device runner (doraq) or the first-architecture one (velna).
#pragma once

#include <cstdint>

namespace qxdk {

#if defined(QXDK_VARIANT_DORAQ_AARCH64)
inline constexpr bool kHostTwin = false;
inline constexpr bool kSecondArchitectureRunner = true;
#elif defined(QXDK_VARIANT_VELNA_AARCH64)
inline constexpr bool kHostTwin = false;
inline constexpr bool kSecondArchitectureRunner = false;
#else
inline constexpr bool kHostTwin = true;
inline constexpr bool kSecondArchitectureRunner = false;
#endif
/// The runners that read pyramid inputs from the camera library (emulated on the host).
inline constexpr bool kHasCameraPath = !kSecondArchitectureRunner;

/// Three characters packed little-endian, as the runtime keeps march codes.
constexpr uint32_t marchCode(const char (&text)[4]) {
  return static_cast<uint32_t>(static_cast<unsigned char>(text[0])) |
         static_cast<uint32_t>(static_cast<unsigned char>(text[1])) << 8 |
         static_cast<uint32_t>(static_cast<unsigned char>(text[2])) << 16;
}

}  // namespace qxdk
