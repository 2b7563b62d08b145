// First-generation bias words: the 32-bit word of the first chip, the 64-bit word of the second
// revision, words packed from quantisation parameters, and the mantissa-exponent fit of a bias.
#include <algorithm>
#include <optional>
#include <string>

#include "common/report.h"
#include "inst/squanti_inst.h"
#include "march/bias_shift.h"
#include "march/q7q7a_config.h"

namespace qxdk {
namespace {

// 64-bit word fields.
constexpr uint32_t kOutputScaleBit = 16;
// The fields adjoin without gaps: a 16-bit mantissa, two 15-bit scales, two 5-bit right shifts and
// two 4-bit left shifts end at bit 63. They are joined with OR, so a value one bit too wide would
// corrupt its neighbour.
constexpr uint32_t kSuminScaleBit = 31;
constexpr uint32_t kAccuRightShiftBit = 46;
constexpr uint32_t kOutputRightShiftBit = 51;
constexpr uint32_t kBiasLeftShiftBit = 56;
constexpr uint32_t kSuminLeftShiftBit = 60;
// 32-bit word fields.
constexpr uint32_t kBiasLeftShiftBit32 = 8;
// Three 5-bit shift fields follow the 8-bit mantissa, which is why the 32-bit encoder allows each
// difference a window of 31.
constexpr uint32_t kOutputRightShiftBit32 = 13;
constexpr uint32_t kSuminLeftShiftBit32 = 18;

// A shift s is held as acc - s, which must lie in [0, window].
bool ShiftOutsideWindow(int32_t shift, int32_t acc, int32_t window) { return shift > acc || shift + window < acc; }

// Stands for mantissa * 2^exponent, which may differ from the fitted value by the rounding;
// callers multiply back to find the remainder.
struct Fit {
  int64_t mantissa;
  int32_t exponent;
};

// The first exponent whose rounded mantissa (halves away from zero) fits [min, max].
std::optional<Fit> FitIntoField(int64_t x, int64_t min, int64_t max, int32_t max_exponent) {
  // Starting at 0 keeps the finest step that fits. For 301 in [-128, 127], the exponents 0, 1 and
  // 2 give 301, 151 and 75, so the result is {75, 2}, which stands for 300.
  for (int32_t i = 0; i <= max_exponent; ++i) {
    const int64_t half = i == 0 ? 0 : int64_t{1} << (i - 1);
    // Division truncates toward zero, so the half takes the sign of x: -5 with i = 1 gives (-5 -
    // 1) / 2 = -3.
    const int64_t m = x >= 0 ? (x + half) / (int64_t{1} << i) : (x - half) / (int64_t{1} << i);
    if (m >= min && m <= max) return Fit{m, i};
  }
  return std::nullopt;
}

// The shifted value, or nothing when it does not fit 64 bits (then no field holds it).
std::optional<int64_t> ShiftedValue(int64_t value, int32_t shift) {
  // The multiplier 2^shift must be a positive int64_t, so 62 is the largest shift taken. Zero
  // stays zero under any shift.
  if (shift < 0 || shift >= 63) return value == 0 ? std::optional<int64_t>(0) : std::nullopt;
  int64_t x = 0;
  if (__builtin_mul_overflow(value, int64_t{1} << shift, &x)) return std::nullopt;
  return x;
}

// A list shorter than the bias list repeats its last entry, so one entry can serve every bias. The
// list must not be empty, because back() needs an element.
template <typename T>
T EntryOrLast(const std::vector<T>& values, size_t n) {
  return n < values.size() ? values[n] : values.back();
}

// Places an unsigned field; a value beyond `limit` is an internal error.
uint64_t Field(uint64_t value, uint64_t limit, uint32_t bit) {
  if (value > limit) QXDK_INTERNAL_ERROR();
  return value << bit;
}

}  // namespace

// Makes one word per bias. Each shift is stored as its distance below the input shift plus weight
// shift: with 5 and 7, an output shift of 4 is stored as 12 - 4 = 8. The per-bias lists need an
// entry for each bias, or at() throws; the sumin shift is shared.
std::vector<uint32_t> Q7Q7AConfig::EncodeBiasWords32(const std::vector<int32_t>& bias, int8_t input_shift,
                                                     const std::vector<int8_t>& weight_shifts,
                                                     const std::vector<int8_t>& bias_shifts, int8_t sumin_shift,
                                                     const std::vector<int8_t>& output_shifts,
                                                     const std::string& name) const {
  std::vector<uint32_t> words;
  words.reserve(bias.size());
  for (size_t n = 0; n < bias.size(); ++n) {
    const int32_t weight_shift = weight_shifts.at(n);
    const int32_t acc = input_shift + weight_shift;
    const auto [k, v] = NormalizeBiasShift(bias[n], bias_shifts.at(n), -128, 127, acc - 31, acc);
    uint32_t word = ToInt8Field(v);
    const auto fail = [&](const char* message, int32_t value) {
      ReportShiftError(message, value, input_shift, kWeightShiftSeparator, weight_shift, name);
    };
    // Tested before the cast: a negative difference would become a huge unsigned number and set
    // bits across the other fields.
    if (ShiftOutsideWindow(k, acc, 31)) fail("invalid bias shift ", k);
    word |= static_cast<uint32_t>(acc - k) << kBiasLeftShiftBit32;
    const int32_t o = output_shifts.at(n);
    if (ShiftOutsideWindow(o, acc, 31)) fail("invalid output shift ", o);
    word |= static_cast<uint32_t>(acc - o) << kOutputRightShiftBit32;
    if (ShiftOutsideWindow(sumin_shift, acc, 31)) fail("invalid sumin shift ", sumin_shift);
    word |= static_cast<uint32_t>(acc - sumin_shift) << kSuminLeftShiftBit32;
    words.push_back(word);
  }
  return words;
}

// Works like the 32-bit encoder, but with a 16-bit mantissa and only 4 bits for the bias shift,
// hence the window of 15 instead of 31.
std::vector<uint64_t> Q7Q7AConfig::EncodeBiasAndShifts64(const std::vector<int32_t>& bias, int8_t input_shift,
                                                         const std::vector<int8_t>& weight_shifts,
                                                         const std::vector<int8_t>& bias_shifts, int8_t sumin_shift,
                                                         const std::vector<int8_t>& output_shifts,
                                                         bool output_shift_to_accumulator,
                                                         const std::string& name) const {
  std::vector<uint64_t> words;
  words.reserve(bias.size());
  for (size_t n = 0; n < bias.size(); ++n) {
    const int32_t weight_shift = weight_shifts.at(n);
    const int32_t acc = input_shift + weight_shift;
    const auto [k, v] = NormalizeBiasShiftInt16(bias[n], bias_shifts.at(n), acc - 15, acc);
    uint64_t word = ToInt16Field(v) | uint64_t{1} << kOutputScaleBit;
    const auto fail = [&](const char* message, int32_t value) {
      ReportShiftError(message, value, input_shift, kWeightShiftSeparator, weight_shift, name);
    };
    const int32_t o = output_shifts.at(n);
    if (ShiftOutsideWindow(o, acc, 31)) fail("invalid output shift ", o);
    // The flag picks which of the two right-shift fields gets the difference; the other stays 0.
    word |= static_cast<uint64_t>(acc - o) << (output_shift_to_accumulator ? kAccuRightShiftBit : kOutputRightShiftBit);
    if (ShiftOutsideWindow(k, acc, 15)) fail("invalid bias shift ", k);
    word |= static_cast<uint64_t>(acc - k) << kBiasLeftShiftBit;
    // 22 is the left shift of 8 plus 14, the highest power of two that a 15-bit scale can hold.
    if (ShiftOutsideWindow(sumin_shift, acc, 22)) fail("invalid sumin shift ", sumin_shift);
    // The sumin left shift holds at most 8; the rest of the difference goes to its scale.
    const int32_t d = acc - sumin_shift;
    word |= static_cast<uint64_t>(std::min(d, 8)) << kSuminLeftShiftBit;
    // For d = 11 the left shift is 8 and the scale 1 << 3 = 8, together 2^11.
    word |= (d <= 8 ? uint64_t{1} : uint64_t{1} << (d - 8)) << kSuminScaleBit;
    words.push_back(word);
  }
  return words;
}

// Unlike the encoders above, this takes finished field values and derives nothing from the shifts.
// An empty parameter list leaves its field 0.
std::vector<uint64_t> Q7Q7AConfig::PackEncodedBias64(const std::vector<int32_t>& bias,
                                                     const kernel::SQuantiParam& params) const {
  std::vector<uint64_t> words;
  words.reserve(bias.size());
  // Shifts are compared as unsigned bytes: a negative shift is out of its field.
  const auto shift_field = [](const std::vector<int8_t>& values, size_t n, uint64_t limit, uint32_t bit) {
    return values.empty() ? 0 : Field(static_cast<uint8_t>(EntryOrLast(values, n)), limit, bit);
  };
  const auto scale_field = [](const std::vector<int32_t>& values, size_t n, uint32_t bit) {
    // The cast also catches negative scales: -1 becomes 4294967295 and exceeds the limit.
    return values.empty() ? 0 : Field(static_cast<uint32_t>(EntryOrLast(values, n)), 32767, bit);
  };
  for (size_t n = 0; n < bias.size(); ++n) {
    uint64_t word = ToInt16Field(bias[n]);
    word |= shift_field(params.bias_left_shift, n, 15, kBiasLeftShiftBit);
    word |= shift_field(params.output_right_shift, n, 31, kOutputRightShiftBit);
    word |= scale_field(params.output_scale, n, kOutputScaleBit);
    word |= shift_field(params.accu_right_shift, n, 31, kAccuRightShiftBit);
    word |= scale_field(params.sumin_scale, n, kSuminScaleBit);
    word |= shift_field(params.sumin_left_shift, n, 15, kSuminLeftShiftBit);
    words.push_back(word);
  }
  return words;
}

// Returns true only for an exact encoding. A rounded fit returns false but still leaves its
// mantissa and exponent in the outputs; they are 0 when nothing fits.
bool Q7Q7AConfig::EncodeBiasValue(int64_t value, int32_t shift, int64_t* mantissa, int32_t* exponent) const {
  *mantissa = 0;
  *exponent = 0;
  const std::optional<int64_t> x = ShiftedValue(value, shift);
  if (!x.has_value()) return false;
  if (*x == 0) return true;
  // The ranges match the word layouts: a 16-bit mantissa with a 4-bit exponent, or an 8-bit
  // mantissa with a 5-bit one.
  const bool wide = march == kMarchQ7A;
  const std::optional<Fit> fit = FitIntoField(*x, wide ? -32768 : -128, wide ? 32767 : 127, wide ? 15 : 31);
  if (!fit.has_value()) return false;
  *mantissa = fit->mantissa;
  *exponent = fit->exponent;
  return fit->mantissa * (int64_t{1} << fit->exponent) == *x;
}

// Takes the rounded bias part first and gives the remainder to the sumin. With the 8-bit bias
// field, 1001 becomes 125 * 2^3 and leaves 1 for the sumin. Returns true only when nothing
// remains.
bool Q7Q7AConfig::DecomposeBiasIntoSumin(int64_t value, int32_t shift, int64_t* bias_mantissa, int32_t* bias_exponent,
                                         int64_t* sumin_mantissa, int32_t* sumin_exponent) const {
  *bias_mantissa = *sumin_mantissa = 0;
  *bias_exponent = *sumin_exponent = 0;
  const std::optional<int64_t> x = ShiftedValue(value, shift);
  if (!x.has_value()) return false;
  const bool wide = march == kMarchQ7A;
  const int32_t max_exponent = wide ? 15 : 31;
  const auto fit_bias = [&](int64_t v) {
    return FitIntoField(v, wide ? -32768 : -128, wide ? 32767 : 127, max_exponent);
  };
  const auto fit_sumin = [&](int64_t v) { return FitIntoField(v, -128, 127, max_exponent); };
  // Takes the part that `fit` finds out of `rest`; unset outputs stay 0.
  const auto take = [](const std::optional<Fit>& fit, int64_t* rest, int64_t* m, int32_t* e) {
    *m = 0;
    *e = 0;
    // Without a fit the remainder stays whole, so the other field can still try it.
    if (!fit.has_value()) return;
    *m = fit->mantissa;
    *e = fit->exponent;
    *rest -= fit->mantissa * (int64_t{1} << fit->exponent);
  };

  int64_t rest = *x;
  take(fit_bias(rest), &rest, bias_mantissa, bias_exponent);
  if (rest == 0) return true;
  // The remainder can be negative, since the first fit may round up: 1023 in the 8-bit field
  // becomes 64 * 2^4 and leaves -1.
  take(fit_sumin(rest), &rest, sumin_mantissa, sumin_exponent);
  if (rest == 0) return true;

  // Bias first left a remainder: try the sumin first.
  rest = *x;
  // Both calls overwrite their outputs, so no part of the first try mixes with this one. If a
  // remainder is left, the outputs keep this try's parts.
  take(fit_sumin(rest), &rest, sumin_mantissa, sumin_exponent);
  take(fit_bias(rest), &rest, bias_mantissa, bias_exponent);
  return rest == 0;
}

}  // namespace qxdk
