// Bringing a bias value and its shift into the range of an encoded field, the field casts and the
// text of a shift that an encoded word cannot hold; shared by both generations' bias encoders.
#pragma once

#include <cstdint>
#include <ostream>
#include <string_view>
#include <utility>
#include <vector>

namespace qxdk {

/// Re-expresses (value, shift) so that value x 2^-shift is unchanged and, where that is possible
/// by doubling or exact halving, value lies in [min, max] and shift in [min_shift, max_shift].
/// Gives (shift, value); a pair that is out of range on both sides, in range already, or that no
/// step brings in range comes back unchanged.
std::pair<int32_t, int32_t> NormalizeBiasShift(int32_t value, int32_t shift, int32_t min, int32_t max,
                                               int32_t min_shift, int32_t max_shift);

/// NormalizeBiasShift into the int16 range [-32768, 32767].
std::pair<int32_t, int32_t> NormalizeBiasShiftInt16(int32_t value, int32_t shift, int32_t min_shift, int32_t max_shift);

/// The first generation's post-process truncates its final right shift: an instruction that asks
/// for rounding gets half an output unit (2^(right - 1) at the accumulator's shift `acc`) added to
/// its bias (`value` at `shift`). Gives the sum as a value and its shift, exact, the shift no finer
/// than it must be; a sum that 32 bits cannot hold is a user error naming `layer`.
std::pair<int32_t, int32_t> BiasWithRoundingHalf(int32_t value, int32_t shift, int32_t acc, int32_t right,
                                                 std::string_view layer);

/// The rounding of a first-generation matrix product quantised by its tensors' shifts: for each
/// output channel n whose final right shift (`input_shift` + `second_shifts[n]` -
/// `output_shifts[n]`) is positive, BiasWithRoundingHalf of `values[n]` at `shifts[n]`, in place.
void AddRoundingHalfToProductBias(std::vector<int32_t>& values, std::vector<int8_t>& shifts, int32_t input_shift,
                                  const std::vector<int8_t>& second_shifts, const std::vector<int8_t>& output_shifts,
                                  std::string_view layer);

/// The low 8 bits of a value in [-128, 128); any other value is an internal error.
uint32_t ToInt8Field(int64_t value);
/// The low 16 bits of a value in [-32768, 32768); any other value is an internal error.
uint32_t ToInt16Field(int64_t value);

/// Writes `message`, `value`, " (input_shift = ", `input_shift`, `separator`, `weight_shift`,
/// ") in " and `name` to `out`. Shifts are written as numbers, never as characters.
void PrintShiftError(std::ostream& out, std::string_view message, int32_t value, int32_t input_shift,
                     std::string_view separator, int32_t weight_shift, std::string_view name);

/// The user error of a shift that its field cannot hold: "unsupported model: " and the text of
/// PrintShiftError, status 1.
[[noreturn]] void ReportShiftError(std::string_view message, int32_t value, int32_t input_shift,
                                   std::string_view separator, int32_t weight_shift, std::string_view name);

/// The separator of a one-stage encoder's shift error.
inline constexpr std::string_view kWeightShiftSeparator = ", weight_shift = ";
/// The separator of a two-stage encoder's shift error.
inline constexpr std::string_view kWeight1ShiftsSeparator = ", weight1_shifts = ";

}  // namespace qxdk
