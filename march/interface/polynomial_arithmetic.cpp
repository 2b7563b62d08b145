// The integer arithmetic of a 14-bit linear polynomial.
#include "march/interface/polynomial_arithmetic.h"

#include <algorithm>
#include <cstdint>

namespace qxdk {
namespace {

int64_t FloorShift(int64_t value, int32_t shift) {
  return value >= 0 ? value >> shift : -((-value + (int64_t{1} << shift) - 1) >> shift);
}

}  // namespace

FourteenBitHalves SplitFourteenBitWeight(int16_t v) {
  const int32_t high = v / 64;
  return {static_cast<int8_t>(high), static_cast<int8_t>(v - 64 * high)};
}

LowProductRounding LowProductRoundingFor(bool per_channel_mode) {
  return per_channel_mode ? LowProductRounding{6, 31} : LowProductRounding{7, 63};
}

int64_t LargestPolynomialError(bool per_channel_mode, int32_t output_right_shift, int64_t low_sum_min,
                               int64_t low_sum_max, int64_t result_min, int64_t result_max, int64_t bias_shortfall) {
  const LowProductRounding r = LowProductRoundingFor(per_channel_mode);
  // In units of 1 / 64 of the high product scale the exact value holds the low sum L and the two
  // convolutions 2^shift floor((L + rounding) / 2^shift), held to the result's range. `below` is
  // by how much the convolutions may fall short of the exact value, `above` by how much pass it.
  int64_t below = (int64_t{1} << r.shift) - 1 - r.rounding;
  int64_t above = r.rounding;
  if (FloorShift(low_sum_max + r.rounding, r.shift) > result_max) {
    below = std::max(below, low_sum_max - result_max * (int64_t{1} << r.shift));
  }
  if (FloorShift(low_sum_min + r.rounding, r.shift) < result_min) {
    above = std::max(above, result_min * (int64_t{1} << r.shift) - low_sum_min);
  }
  below += bias_shortfall;
  above = std::max<int64_t>(above - bias_shortfall, 0);
  if (output_right_shift < 0) {
    // The output keeps every unit of the high product scale and more: the distances scale up.
    const int32_t left = std::min(-output_right_shift, 30);
    return std::max(FloorShift(below << left, 6), FloorShift((above << left) + 63, 6));
  }
  // The rest of the high accumulator is a whole unit of the product scale, 64 of these: a shortfall
  // of `below` crosses at most floor((below + unit - 64) / unit) output boundaries, an excess of
  // `above` at most ceil(above / unit).
  const int32_t shift = std::min(output_right_shift + 6, 62);
  const int64_t unit = int64_t{1} << shift;
  return std::max(FloorShift(below + unit - 64, shift), FloorShift(above + unit - 1, shift));
}

int64_t BiasShortfall(int64_t bias, int32_t right_shift) {
  const int64_t exact = right_shift <= 6 ? bias * (int64_t{1} << (6 - right_shift)) : FloorShift(bias, right_shift - 6);
  const int64_t held = right_shift <= 0 ? exact : FloorShift(bias, right_shift) * 64;
  return exact - held;
}

}  // namespace qxdk
