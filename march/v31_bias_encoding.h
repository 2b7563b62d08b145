// Second-generation encoded bias words: one 64-bit word per output channel (bias aligned to the
// product shift, output scale, accumulator and output right shifts, 32-bit sum-in code) and, with
// a sum-in, one 32-bit sum-in word per channel interleaved with them in groups of eight.
#pragma once

#include <cstdint>

namespace qxdk {

/// The sum-in word: `scale` (already at most 32767) with the 6-bit two's complement `shift`
/// (-32 to 31, negative shifts left) at bit 16; another shift is an internal error.
uint32_t EncodeSuminScaleShift(uint32_t scale, int32_t shift);

}  // namespace qxdk
