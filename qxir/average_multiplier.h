// The fixed-point reciprocal by which a plain average pooling multiplies its window sums, and the
// windows whose reciprocal is 0 at a result right shift.
#pragma once

#include <cstdint>
#include <string>

namespace qxdk::qxir {

/// The reciprocal of a window of `area` positions scaled by 2^`shift` (the shift taken modulo 32):
/// 1 / area and 2^shift in single precision, their product truncated toward zero. The average is
/// (sum x multiplier) >> shift.
std::uint32_t AverageMultiplier(std::uint32_t area, std::uint32_t shift);

/// Why a global average over an `h` x `w` map at result right shift `shift` would write 0 for
/// every output, its multiplier being 0: the window size from which that holds and the shift that
/// keeps the multiplier above 0. Empty when the multiplier is above 0 (or the map is empty).
std::string ZeroAverageMultiplierReason(std::uint32_t h, std::uint32_t w, std::uint32_t shift);

}  // namespace qxdk::qxir
