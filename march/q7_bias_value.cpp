// First-generation bias fields: whether a shifted bias fits the bias field as mantissa and
// exponent, and its split into a bias part and a sum-in part.
#include <cstdint>

#include "march/q7q7a_config.h"

namespace qxdk {
namespace {

struct Field {
  int64_t min;
  int64_t max;
  int32_t max_exponent;
};

// Rounds x / 2^i to the nearest integer, halves away from zero.
int64_t RoundedQuotient(int64_t x, int32_t i) {
  if (i == 0) return x;
  const int64_t half = int64_t{1} << (i - 1);
  const int64_t divisor = int64_t{1} << i;
  return x >= 0 ? (x + half) / divisor : (x - half) / divisor;
}

// The first exponent whose rounded mantissa fits; false when none does.
bool FitIntoField(int64_t x, const Field& field, int64_t* mantissa, int32_t* exponent) {
  for (int32_t i = 0; i <= field.max_exponent; ++i) {
    const int64_t m = RoundedQuotient(x, i);
    if (m >= field.min && m <= field.max) {
      *mantissa = m;
      *exponent = i;
      return true;
    }
  }
  *mantissa = 0;
  *exponent = 0;
  return false;
}

int64_t Shifted(int64_t value, int32_t shift) {
  return shift >= 64 || shift < 0 ? 0 : static_cast<int64_t>(static_cast<uint64_t>(value) << shift);
}

}  // namespace

bool Q7Q7AConfig::EncodeBiasValue(int64_t value, int32_t shift, int64_t* mantissa, int32_t* exponent) const {
  const Field bias = march == kMarchQ7A ? Field{-32768, 32767, 15} : Field{-128, 127, 31};
  const int64_t x = Shifted(value, shift);
  if (x == 0) {
    *mantissa = 0;
    *exponent = 0;
    return true;
  }
  if (!FitIntoField(x, bias, mantissa, exponent)) return false;
  return *mantissa * (int64_t{1} << *exponent) == x;
}

bool Q7Q7AConfig::DecomposeBiasIntoSumin(int64_t value, int32_t shift, int64_t* bias_mantissa, int32_t* bias_exponent,
                                         int64_t* sumin_mantissa, int32_t* sumin_exponent) const {
  const Field bias = march == kMarchQ7A ? Field{-32768, 32767, 15} : Field{-128, 127, 31};
  const Field sumin{-128, 127, bias.max_exponent};
  const int64_t x = Shifted(value, shift);
  // Fits `rest` into `field`, subtracting the part it takes.
  auto take = [](int64_t* rest, const Field& field, int64_t* mantissa, int32_t* exponent) {
    if (FitIntoField(*rest, field, mantissa, exponent)) *rest -= *mantissa * (int64_t{1} << *exponent);
  };
  int64_t rest = x;
  take(&rest, bias, bias_mantissa, bias_exponent);
  if (rest == 0) {
    *sumin_mantissa = 0;
    *sumin_exponent = 0;
    return true;
  }
  take(&rest, sumin, sumin_mantissa, sumin_exponent);
  if (rest == 0) return true;
  // Sum-in first, then the bias.
  rest = x;
  take(&rest, sumin, sumin_mantissa, sumin_exponent);
  take(&rest, bias, bias_mantissa, bias_exponent);
  return rest == 0;
}

}  // namespace qxdk
