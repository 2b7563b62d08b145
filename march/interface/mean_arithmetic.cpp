// The integer arithmetic of a mean on each march: lowering constants, exact-form searches and the
// approximation a lowering computes where no exact form is.
#include "march/interface/mean_arithmetic.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <vector>

#include "common/report.h"
#include "march/interface/march_code.h"

namespace qxdk {

namespace {

uint32_t BitLength(uint32_t v) {
  uint32_t bits = 0;
  for (; v != 0; v >>= 1) ++bits;
  return bits;
}

// The second convolution for the estimate of weight w and shift a, when one gives the mean for
// every channel sum of int8 values. For each right shift k and weight g_p, the weight g is one of
// the two next to (2^k / c - g_p w / 2^a), and the biases that work form one interval, met from
// both ends at once.
std::optional<VelnaMeanForm> VelnaMeanForEstimate(uint32_t c, const std::vector<int8_t>& means, int32_t w, int32_t a) {
  const int64_t lo = int64_t{INT8_MIN} * c;
  const int64_t hi = int64_t{INT8_MAX} * c;
  std::vector<int8_t> estimate;
  estimate.reserve(static_cast<size_t>(hi - lo + 1));
  for (int64_t s = lo; s <= hi; ++s) {
    estimate.push_back(static_cast<int8_t>(std::clamp<int64_t>((s * w) >> a, INT8_MIN, INT8_MAX)));
  }
  for (int32_t k = 0; k <= 24; ++k) {
    const int64_t unit = int64_t{1} << k;
    for (int32_t gp = INT8_MIN; gp <= INT8_MAX; ++gp) {
      const double near = std::ldexp(1.0, k) / c - gp * static_cast<double>(w) / std::ldexp(1.0, a);
      const auto below = static_cast<int64_t>(std::floor(near));
      for (const int64_t g : {below, below + 1}) {
        if (g < INT8_MIN || g > INT8_MAX) continue;
        int64_t first = INT64_MIN;  // the least bias that works
        int64_t last = INT64_MAX;   // one past the greatest
        for (int64_t s = lo; s <= hi && first < last; ++s) {
          const auto at = static_cast<size_t>(s - lo);
          const int64_t v = g * s + gp * estimate[at];
          const int64_t q = means[at];
          first = std::max(first, q * unit - v);
          last = std::min(last, (q + 1) * unit - v);
        }
        if (first >= last) continue;
        // The bias as a byte shifted left, by as little as will do.
        for (int32_t j = 0; j <= 24; ++j) {
          const int64_t step = int64_t{1} << j;
          const int64_t b = -FloorDivide(-first, step);
          if (b * step >= last || b < INT8_MIN || b > INT8_MAX) continue;
          return VelnaMeanForm{
              static_cast<int8_t>(w), a, static_cast<int8_t>(g), static_cast<int8_t>(gp), static_cast<int8_t>(b), j, k};
        }
      }
    }
  }
  return std::nullopt;
}

// What the post-process makes of the channel sum s of int8 values through `k`.
int64_t MeanConvValue(int64_t s, const ExactMeanConv& k) {
  const int64_t d = std::clamp<int64_t>(((s << k.weight_shift) + k.bias) >> k.accu, INT16_MIN, INT16_MAX);
  return std::clamp<int64_t>((d * k.scale) >> k.right, INT8_MIN, INT8_MAX);
}

bool GivesFlooredMean(uint32_t c, const ExactMeanConv& k) {
  const int64_t lo = int64_t{INT8_MIN} * c;
  const int64_t hi = int64_t{INT8_MAX} * c;
  // The ends and the multiples of c near 0 fail first when anything does.
  for (const int64_t s : {lo, hi, int64_t{0}, int64_t{-1}, -int64_t{c}, int64_t{c} - 1, int64_t{c}}) {
    if (s >= lo && s <= hi && MeanConvValue(s, k) != FloorDivide(s, c)) return false;
  }
  for (int64_t s = lo; s <= hi; ++s) {
    if (MeanConvValue(s, k) != FloorDivide(s, c)) return false;
  }
  return true;
}

}  // namespace

// w / 2^a approximates 1 / C with 64 <= w < 128.
std::pair<int8_t, int8_t> FirstGenerationWeight(uint32_t c) {
  if (c == 1) return {1, 0};
  if (c == 0) return {0, 6};
  const int32_t b = static_cast<int32_t>(std::floor(std::log2(static_cast<double>(c - 1))));
  const double w = std::ldexp(1.0, b) / static_cast<double>(c) * 128.0;
  return {static_cast<int8_t>(std::trunc(w)), static_cast<int8_t>(b + 7)};
}

// The channel sum shifts right by s; m / 2^shift then approximates 2^s / C.
SecondGenerationConstants SecondGenerationConstantsFor(uint32_t c, bool int16_output) {
  const uint32_t l = c <= 1 ? 0 : BitLength(c - 1);
  const int32_t s = int16_output ? static_cast<int32_t>(l) : std::max(0, static_cast<int32_t>(l) - 8);
  int e = 0;
  const double f = std::frexp(std::ldexp(1.0, s) / static_cast<double>(c), &e);
  const int32_t shift = 15 - e;
  if (s > 31 || shift > 31) QXDK_INTERNAL_ERROR();
  return {s, static_cast<int16_t>(std::trunc(f * 32768.0)), static_cast<int8_t>(shift)};
}

int64_t FloorDivide(int64_t a, int64_t b) {
  const int64_t q = a / b;
  return q * b > a ? q - 1 : q;
}

// The first generation's 1 x 1 convolution of weight w and shift a (FirstGenerationWeight) gives
// floor(S w / 2^a) for the channel sum S: the mean only where that divides every int8 sum.
bool ByteReciprocalIsExact(uint32_t c) {
  const auto [w, a] = FirstGenerationWeight(c);
  const int64_t lo = int64_t{INT8_MIN} * c;
  const int64_t hi = int64_t{INT8_MAX} * c;
  for (int64_t s = lo; s <= hi; ++s) {
    if (((s * w) >> a) != FloorDivide(s, c)) return false;
  }
  return true;
}

// The first form that gives the mean, or nothing: the estimate of the byte reciprocal
// (FirstGenerationWeight) first, then, up to 1024 channels, every byte weight from 64 to 127 over
// the same shift and one more, whose other roundings suit some channel counts better.
std::optional<VelnaMeanForm> VelnaExactMean(uint32_t c) {
  if (c < 2 || c > 65535) return std::nullopt;
  // The mean of every channel sum from -128 c to 127 c.
  std::vector<int8_t> means;
  means.reserve(size_t{255} * c + 1);
  for (int64_t s = int64_t{INT8_MIN} * c; s <= int64_t{INT8_MAX} * c; ++s) {
    means.push_back(static_cast<int8_t>(FloorDivide(s, c)));
  }
  const auto [w, a] = FirstGenerationWeight(c);
  if (std::optional<VelnaMeanForm> form = VelnaMeanForEstimate(c, means, w, a)) return form;
  if (c > 1024) return std::nullopt;
  for (int32_t other = 64; other <= INT8_MAX; ++other) {
    for (const int32_t shift : {int32_t{a}, a + 1}) {
      if (other == w && shift == a) continue;
      if (std::optional<VelnaMeanForm> form = VelnaMeanForEstimate(c, means, other, shift)) return form;
    }
  }
  return std::nullopt;
}

// The mean of c int8 values rounded toward minus infinity is floor((2^m S + b) M / 2^(a + r)) for
// every channel sum S when b / 2^m lies strictly between 0 and 1 (a half: the quotient then stays
// at least 1 / 2c clear of the integers) and M / 2^(a + r) is close enough to 1 / (2^m c); with
// c a power of two, b = 0 and an exact reciprocal. Gives the first such convolution whose
// values hold in the post-process, or nothing.
std::optional<ExactMeanConv> ExactChannelMean(uint32_t c) {
  if (c == 0 || c > 65535) return std::nullopt;
  for (int32_t a = 0; a <= 15; ++a) {
    for (int32_t m = 0; m <= 6; ++m) {
      for (const int32_t b : {(1 << m) / 2, 0}) {
        if (m == 0 && b != 0) continue;
        for (int32_t r = 0; r + a <= 31; ++r) {
          const uint64_t numerator = uint64_t{1} << (r + a);
          const uint64_t denominator = uint64_t{c} << m;
          const uint64_t below = numerator / denominator;
          for (const uint64_t scale : {below, below + 1}) {
            if (scale == 0 || scale > 65535) continue;
            const ExactMeanConv k{m, b, static_cast<int8_t>(a), static_cast<int32_t>(scale), static_cast<int8_t>(r)};
            if (GivesFlooredMean(c, k)) return k;
          }
        }
      }
    }
  }
  return std::nullopt;
}

int64_t ApproximateMean::Of(int64_t sum) const {
  if (kind == Kind::kByteReciprocal) {
    return std::clamp<int64_t>(FloorDivide(sum * weight, int64_t{1} << shift), output_low, output_high);
  }
  const int64_t partial = std::clamp<int64_t>(FloorDivide(sum, int64_t{1} << sum_shift), INT16_MIN, INT16_MAX);
  return std::clamp<int64_t>(FloorDivide(partial * weight, int64_t{1} << shift), output_low, output_high);
}

int64_t ApproximateMean::Exact(int64_t sum) const {
  return std::clamp<int64_t>(FloorDivide(sum, count), output_low, output_high);
}

std::string ApproximateMean::Text() const {
  std::string text = "the sum";
  if (kind == Kind::kChannelSumProduct) text += " shifted right by " + std::to_string(sum_shift) + ",";
  return text + " times " + std::to_string(weight) + " / 2^" + std::to_string(shift);
}

ApproximateMean ByteReciprocalMean(uint32_t count) {
  ApproximateMean form;
  form.count = count;
  const auto [w, a] = FirstGenerationWeight(count);
  form.kind = ApproximateMean::Kind::kByteReciprocal;
  form.weight = w;
  form.shift = a;
  form.output_low = INT8_MIN;
  form.output_high = INT8_MAX;
  return form;
}

ApproximateMean ChannelSumProductMean(uint32_t count) {
  ApproximateMean form;
  form.count = count;
  const SecondGenerationConstants k = SecondGenerationConstantsFor(count, true);
  form.kind = ApproximateMean::Kind::kChannelSumProduct;
  form.weight = k.multiplier;
  form.shift = k.multiplier_shift;
  form.sum_shift = k.sum_shift;
  form.output_low = INT16_MIN;
  form.output_high = INT16_MAX;
  return form;
}

std::optional<ApproximateMean> MarchApproximatesMean(uint32_t march, uint32_t count, int32_t axis, uint32_t input_bits,
                                                     uint32_t output_bits) {
  if (count < 2) return std::nullopt;
  if (march == kMarchQ7 || march == kMarchQ7A) {
    // Over H or W the first generation's kernels give the mean exactly or refuse it.
    if (axis != 3 || input_bits != 8 || output_bits != 8) return std::nullopt;
    if (march == kMarchQ7A && ExactChannelMean(count).has_value()) return std::nullopt;
    if (ByteReciprocalIsExact(count) || VelnaExactMean(count).has_value()) return std::nullopt;
    return ByteReciprocalMean(count);
  }
  if (march == kMarchV31 || march == kMarchV3E || march == kMarchV3S) {
    // A power of two is exact: the channel sum drops whole bits and the multiplier is 1 / 2.
    if (axis < 0 || axis > 3 || output_bits != 16 || (input_bits != 8 && input_bits != 16)) return std::nullopt;
    if ((count & (count - 1)) == 0) return std::nullopt;
    return ChannelSumProductMean(count);
  }
  return std::nullopt;
}

int64_t LargestMeanError(const ApproximateMean& form, int64_t input_low, int64_t input_high) {
  const int64_t lo = input_low * form.count;
  const int64_t hi = input_high * form.count;
  int64_t largest = 0;
  // On each interval [first, last] of sums the approximation is one value, and the exact mean,
  // rising with the sum, is furthest from it at an end.
  auto interval = [&](int64_t first, int64_t last) {
    first = std::max(first, lo);
    last = std::min(last, hi);
    if (first > last) return;
    const int64_t value = form.Of(first);
    largest = std::max({largest, std::abs(value - form.Exact(first)), std::abs(value - form.Exact(last))});
  };
  if (form.kind == ApproximateMean::Kind::kByteReciprocal) {
    if (form.weight <= 0) return 0;
    const int64_t unit = int64_t{1} << form.shift;
    // floor(S w / 2^a) = v from the least S with S w >= v 2^a.
    auto first_of = [&](int64_t v) { return -FloorDivide(-v * unit, form.weight); };
    const int64_t v_end = FloorDivide(hi * form.weight, unit);
    for (int64_t v = FloorDivide(lo * form.weight, unit); v <= v_end; ++v) interval(first_of(v), first_of(v + 1) - 1);
    return largest;
  }
  const int64_t unit = int64_t{1} << form.sum_shift;
  const int64_t q_first = std::clamp<int64_t>(FloorDivide(lo, unit), INT16_MIN, INT16_MAX);
  const int64_t q_last = std::clamp<int64_t>(FloorDivide(hi, unit), INT16_MIN, INT16_MAX);
  for (int64_t q = q_first; q <= q_last; ++q) {
    interval(q == INT16_MIN ? lo : q * unit, q == INT16_MAX ? hi : (q + 1) * unit - 1);
  }
  return largest;
}

}  // namespace qxdk
