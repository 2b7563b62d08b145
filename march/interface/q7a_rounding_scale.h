// Round-half-up through "Q7A"'s scale stage, whose last right shift truncates: the truncating
// stage that gives the same values, and the int16 bias that carries its addend.
#pragma once

#include <cstdint>
#include <optional>
#include <utility>

namespace qxdk {

/// One output channel's truncating scale stage: `bias` joins the accumulator after its right
/// shift (the caller adds it before that shift, shifted left by it), then the 16-bit clamp, the
/// multiplication by `scale` and the truncating right shift by `right`.
struct RoundingScaleStage {
  int32_t bias = 0;
  int32_t scale = 0;
  int32_t right = 0;
};

/// The stage floor(clamp16(x + bias) x scale' / 2^right'), saturated to [low, high], that equals
/// the rounding stage floor((clamp16(x) x scale + 2^(right - 1)) / 2^right), saturated alike, for
/// every integer x (the accumulator after its right shift), with scale' in 0 to 32767 and right'
/// in 0 to 31 (the fields of the bias word). Nothing when no such stage exists, which is the rule
/// rather than the exception: a truncating shift after the scale rounds only where 2^(right - 1)
/// is a multiple of the scale, bar the ends of the 16-bit clamp.
std::optional<RoundingScaleStage> FindRoundingScaleStage(int32_t scale, int32_t right, int32_t low, int32_t high);

/// A rounding window average's bias word: the accumulator shift `accu` rounds half up exactly when
/// the bias adds 2^(accu - 1) before it, and the truncating `stage` of FindRoundingScaleStage
/// rounds the scale stage, its bias shifted left by `accu`. The bias word holds their sum as the
/// int16 `value` shifted left by `left` (0 to 15).
struct RoundingAverageWord {
  RoundingScaleStage stage;
  int32_t value = 0;
  int32_t left = 0;
};

/// The word that rounds both shifts of an average of scale `scale`, accumulator shift `accu` and
/// output shift `right`, saturated to int8; nothing when no truncating stage exists or the bias
/// cannot hold both halves exactly.
std::optional<RoundingAverageWord> FindRoundingAverageWord(int32_t scale, int32_t accu, int32_t right);

/// value x 2^left + addend as an int16 value and a left shift of 0 to 15, (value, left), exactly;
/// nothing when no such pair exists.
std::optional<std::pair<int32_t, int32_t>> Int16BiasWithAddend(int64_t value, int32_t left, int64_t addend);

}  // namespace qxdk
