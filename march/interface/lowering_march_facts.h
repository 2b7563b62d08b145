// The march facts that the lowering passes read, under the names of their roles. Each reads the
// configuration field that holds the value on every march.
#pragma once

#include <cstdint>

#include "march/interface/march_config.h"

namespace qxdk {

/// The march feeds resizer inputs through a hardware image resizer (the first generation).
inline bool HasHardwareResizer(const MarchConfig& march) { return march.resizer_config.resizer_flags_b[0]; }
/// The march's resizer has no size limits (the second generation).
inline bool ResizerHasNoLimits(const MarchConfig& march) { return march.resizer_config.resizer_flags[2]; }
/// The march's resizer keeps its traditional step algorithm for inputs beyond its one-pass limits
/// (clear: those take the "aligned" steps).
inline bool ResizerKeepsTraditionalSteps(const MarchConfig& march) { return march.resizer_config.resizer_flags[0]; }
/// The multiple to which a resizer output's width is rounded.
inline uint32_t ResizerWidthAlignment(const MarchConfig& march) { return march.resizer_config.resizer_value_b; }
/// The march runs channel sums on the accelerator.
inline bool SupportsChannelSum(const MarchConfig& march) { return march.aux_flags_c[1]; }
/// The multiple to which a pyramid input's default row stride is rounded: 16 on every march.
inline uint32_t InputWidthAlignment(const MarchConfig&) { return 16; }
/// The element type of a detection post-process result.
inline uint32_t DppResultElementType(const MarchConfig& march) { return march.dpp_config.dpp_value_a; }
/// The bytes of a detection post-process result per batch entry.
inline uint32_t DppResultBytes(const MarchConfig& march) { return march.dpp_config.dpp_size_a; }
/// The channels of a detection post-process result.
inline uint32_t DppResultChannels(const MarchConfig& march) { return march.dpp_config.dpp_value_b; }

/// The second-generation family: "V31", "V3E" and "V3S".
inline bool IsSecondGenerationMarch(uint32_t code) {
  return code == kMarchV31 || code == kMarchV3E || code == kMarchV3S;
}
/// The first generation: "Q7 " and "Q7A".
inline bool IsFirstGenerationMarch(uint32_t code) { return code == kMarchQ7 || code == kMarchQ7A; }

}  // namespace qxdk
