// The stitch unit model: gain copies and blends of regions of two images by configuration words.
#pragma once

#include <cstdint>

namespace qxsim_ipu {

/// min(255, (s·gain) >> 8).
inline uint8_t StitchGain(uint32_t s, uint32_t gain) {
  const uint32_t v = (s * gain) >> 8;
  return static_cast<uint8_t>(v > 255 ? 255 : v);
}

/// The gain copy of n bytes, 16 at a time.
void GainCopy(const uint8_t* src, uint8_t* dst, uint32_t n, uint32_t gain);

/// The ramp weight of mode 0 for position t: 128 + ((t·S) >> 7) over t limited to -K ... K,
/// limited to 0 ... 255; K = 0 gives 255 for t >= 0 and 0 below.
int32_t RampWeight(int32_t t, int32_t k, int32_t s);

}  // namespace qxsim_ipu
