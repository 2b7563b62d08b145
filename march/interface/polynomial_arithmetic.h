// The integer arithmetic of a linear polynomial of 14-bit weights: the weight split into two bytes,
// the rounding of the low bytes' products and the largest error the two convolutions make. The
// lowering builds its convolutions from these and the reference evaluates a march's polynomial
// with them, so the two cannot drift apart.
#pragma once

#include <cstdint>

namespace qxdk {

/// v = 64 * high + low for a weight v within 14 bits; high is v / 64 truncated toward zero and low
/// keeps the sign of v, so both fit int8.
struct FourteenBitHalves {
  int8_t high = 0;
  int8_t low = 0;
};
FourteenBitHalves SplitFourteenBitWeight(int16_t v);

/// The convolution of the low bytes adds `rounding` to its sum of products and shifts it right by
/// `shift` more than the product scale into a result of the output's element type; the
/// convolution of the high bytes (weight shift 6 lower) takes that in as its sum-in.
struct LowProductRounding {
  int32_t shift = 0;
  int32_t rounding = 0;
};
LowProductRounding LowProductRoundingFor(bool per_channel_mode);

/// The largest distance, in units of the output's last place, between what the two convolutions
/// give and the polynomial's value rounded toward minus infinity, where the high convolution's
/// output lies `output_right_shift` bits below its product scale (negative: above), the low
/// products of an output channel sum to `low_sum_min` .. `low_sum_max` and the low result is held
/// to `result_min` .. `result_max`, and the high convolution's bias falls `bias_shortfall` sixty-
/// fourths of a unit of its product scale short of the exact bias (BiasShortfall). Within that
/// range only the rounding of the low sum counts; a low sum the result cannot hold loses all it
/// holds beyond it.
int64_t LargestPolynomialError(bool per_channel_mode, int32_t output_right_shift, int64_t low_sum_min,
                               int64_t low_sum_max, int64_t result_min, int64_t result_max, int64_t bias_shortfall);

/// By how many sixty-fourths of a unit of the high product scale the high convolution's bias
/// `bias`, shifted right by `right_shift` into that scale (floor), falls short of the bias the
/// exact value adds at the 64 times finer product scale of the whole weight.
int64_t BiasShortfall(int64_t bias, int32_t right_shift);

}  // namespace qxdk
