// Bias and shift normalisation, the field casts and the shift-error text.
#include "march/bias_shift.h"

#include <algorithm>
#include <limits>
#include <sstream>
#include <string>

#include "common/report.h"
#include "march/interface/support_rules.h"

namespace qxdk {

// Rewrites a bias and its shift so that both fit an encoded field, adds a rounding half to a bias,
// and packs or reports values at the edge of their fields. NormalizeBiasShift trades powers of two
// between value and shift by exact steps only, so a pair it cannot fit comes back unchanged and
// the caller must check the range itself. AddRoundingHalfToProductBias runs BiasWithRoundingHalf
// over the channels of a product. Nothing is kept between calls; failures leave through
// RefuseByRule or an internal error.
std::pair<int32_t, int32_t> NormalizeBiasShift(int32_t value, int32_t shift, int32_t min, int32_t max,
                                               int32_t min_shift, int32_t max_shift) {
  const bool too_big = value > max || shift > max_shift;
  const bool too_small = value < min || shift < min_shift;
  if (too_big == too_small) return {shift, value};
  if (too_small) {
    // Doubling in 64 bits: a 32-bit shift wraps, and a wrapped value (-200 shifted left 29 times
    // is 0) would land in range as a different bias. Once the doubled value leaves the 32-bit
    // range it cannot come back into [min, max], so the search ends there.
    int64_t doubled = value;
    // Each doubling raises the shift by one: value 3 at shift 0 with min_shift 2 becomes 6 at 1,
    // then 12 at 2, and (2, 12) is returned. The loop bound is formed in 64 bits so that extreme
    // shifts cannot overflow it.
    for (int64_t j = 1; j <= static_cast<int64_t>(max_shift) - shift; ++j) {
      doubled *= 2;
      if (doubled < std::numeric_limits<int32_t>::min() || doubled > std::numeric_limits<int32_t>::max()) break;
      const int64_t k = shift + j;
      if (doubled >= min && doubled <= max && k >= min_shift) {
        return {static_cast<int32_t>(k), static_cast<int32_t>(doubled)};
      }
    }
    return {shift, value};
  }
  int64_t halved = value;
  for (int64_t i = 1; i <= static_cast<int64_t>(shift) - min_shift; ++i) {
    // The remainder of a negative odd number is -1, so the test is against zero, not one. In the
    // int16 range 40000 at shift 10 becomes 20000 at 9, while 40001 stops here and stays as it
    // was.
    if (halved % 2 != 0) break;  // no longer divisible by 2^i: the value would change
    halved /= 2;
    const int64_t k = shift - i;
    if (halved >= min && halved <= max && k <= max_shift) {
      return {static_cast<int32_t>(k), static_cast<int32_t>(halved)};
    }
  }
  return {shift, value};
}

std::pair<int32_t, int32_t> NormalizeBiasShiftInt16(int32_t value, int32_t shift, int32_t min_shift,
                                                    int32_t max_shift) {
  return NormalizeBiasShift(value, shift, -32768, 32767, min_shift, max_shift);
}

std::pair<int32_t, int32_t> BiasWithRoundingHalf(int32_t value, int32_t shift, int32_t acc, int32_t right,
                                                 std::string_view layer) {
  int32_t at = std::max(acc, shift);
  // The half is 2^(right - 1) at shift acc, so moving it to the finer shift `at` adds at - acc
  // bits. `right` must be at least 1, or the exponent can turn negative.
  const int32_t half_bits = right - 1 + at - acc;
  if (at - shift > 62 || half_bits > 62) {
    RefuseByRule(SupportRuleId::kRoundingBiasOverflow, "layer \"", layer,
                 "\": the rounding of enable_rounding cannot be added to its bias");
  }
  int64_t sum = (int64_t{value} << (at - shift)) + (int64_t{1} << half_bits);
  // Halving undoes precision that only the bias's finer shift brought in, and never goes below
  // acc. Value 6 at shift 5 with acc 3 and right 2 sums to 6 + 8 = 14 at 5, which reduces to 7 at
  // 4.
  while (at > acc && sum % 2 == 0) {
    sum /= 2;
    --at;
  }
  if (sum < std::numeric_limits<int32_t>::min() || sum > std::numeric_limits<int32_t>::max()) {
    RefuseByRule(SupportRuleId::kRoundingBiasOverflow, "layer \"", layer,
                 "\": the rounding of enable_rounding cannot be added to its bias");
  }
  // The order is (value, shift), the reverse of what NormalizeBiasShift returns.
  return {static_cast<int32_t>(sum), at};
}

void AddRoundingHalfToProductBias(std::vector<int32_t>& values, std::vector<int8_t>& shifts, int32_t input_shift,
                                  const std::vector<int8_t>& second_shifts, const std::vector<int8_t>& output_shifts,
                                  std::string_view layer) {
  for (size_t n = 0; n < values.size(); ++n) {
    const int32_t acc = input_shift + second_shifts.at(n);
    const int32_t right = acc - output_shifts.at(n);
    // Without a right shift nothing is truncated, so there is no half to add; this also keeps
    // BiasWithRoundingHalf's exponent from going negative.
    if (right <= 0) continue;
    const auto [value, shift] = BiasWithRoundingHalf(values[n], shifts.at(n), acc, right, layer);
    values[n] = value;
    shifts.at(n) = static_cast<int8_t>(shift);
  }
}

uint32_t ToInt8Field(int64_t value) {
  if (value < -128 || value >= 128) QXDK_INTERNAL_ERROR("value ", value, " exceeds limit [", -128, ", ", 128, ")");
  // The mask drops the sign extension: -1 becomes 0xFF, not 0xFFFFFFFF.
  return static_cast<uint32_t>(value) & 0xFFu;
}

uint32_t ToInt16Field(int64_t value) {
  if (value < -32768 || value >= 32768) {
    QXDK_INTERNAL_ERROR("value ", value, " exceeds limit [", -32768, ", ", 32768, ")");
  }
  return static_cast<uint32_t>(value) & 0xFFFFu;
}

void PrintShiftError(std::ostream& out, std::string_view message, int32_t value, int32_t input_shift,
                     std::string_view separator, int32_t weight_shift, std::string_view name) {
  out << message << value << " (input_shift = " << input_shift << separator << weight_shift << ") in " << name;
}

void ReportShiftError(std::string_view message, int32_t value, int32_t input_shift, std::string_view separator,
                      int32_t weight_shift, std::string_view name) {
  std::ostringstream text;
  PrintShiftError(text, message, value, input_shift, separator, weight_shift, name);
  RefuseByRule(SupportRuleId::kConvShiftOutsideBiasEncoding, text.str());
}

}  // namespace qxdk
