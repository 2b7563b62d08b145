// Round-half-up through "Q7A"'s truncating scale stage.
#include "march/interface/q7a_rounding_scale.h"

#include <algorithm>
#include <limits>
#include <variant>
#include <vector>

namespace qxdk {
namespace {

constexpr int64_t kInt16Min = std::numeric_limits<int16_t>::min();
constexpr int64_t kInt16Max = std::numeric_limits<int16_t>::max();
constexpr int32_t kMaxScale = 32767;
constexpr int32_t kMaxRight = 31;

int64_t CeilDiv(int64_t a, int64_t b) { return a >= 0 ? (a + b - 1) / b : -((-a) / b); }
int64_t FloorDiv(int64_t a, int64_t b) { return a >= 0 ? a / b : -((-a + b - 1) / b); }

// Where a monotone stage first reaches an output value: at every x (kBelow), at no x (kAbove), or
// from the clamped input `at` on.
enum class Reach { kBelow, kAt, kAbove };
struct Threshold {
  Reach reach = Reach::kAt;
  int64_t at = 0;
};

// The first clamped input y with floor((y x scale + addend) / 2^right) >= k, for scale > 0.
Threshold FirstInput(int64_t k, int64_t scale, int32_t right, int64_t addend) {
  const int64_t y = CeilDiv((k << right) - addend, scale);
  if (y <= kInt16Min) return {Reach::kBelow, 0};
  if (y > kInt16Max) return {Reach::kAbove, 0};
  return {Reach::kAt, y};
}

// The scales s' that the truncating stage with `right` and `bias` may take so that it first
// reaches k where `want` says, narrowed into [lo, hi]; false when none may.
bool Narrow(int64_t k, const Threshold& want, int32_t right, int64_t bias, int64_t& lo, int64_t& hi) {
  const int64_t K = k << right;  // the stage reaches k from the first y with y x s' >= K
  switch (want.reach) {
    case Reach::kBelow:  // ceil(K / s') <= -32768
      if (k >= 0) return false;
      hi = std::min(hi, FloorDiv(-K, -kInt16Min));
      return lo <= hi;
    case Reach::kAbove:  // ceil(K / s') > 32767
      if (k <= 0) return false;
      hi = std::min(hi, FloorDiv(K - 1, kInt16Max));
      return lo <= hi;
    case Reach::kAt:
      break;
  }
  // ceil(K / s') = m, the clamped input at which the stage must first reach k.
  const int64_t m = want.at + bias;
  if (m <= kInt16Min || m > kInt16Max) return false;
  if (k == 0) return m == 0;
  // K <= m s'
  if (m > 0) {
    lo = std::max(lo, CeilDiv(K, m));
  } else if (m == 0) {
    if (K > 0) return false;
  } else {
    if (K >= 0) return false;
    hi = std::min(hi, FloorDiv(-K, -m));
  }
  // (m - 1) s' < K
  if (m - 1 > 0) {
    if (K <= 0) return false;
    hi = std::min(hi, CeilDiv(K, m - 1) - 1);
  } else if (m - 1 == 0) {
    if (K <= 0) return false;
  } else if (K < 0) {
    lo = std::max(lo, FloorDiv(-K, 1 - m) + 1);
  }
  return lo <= hi;
}

}  // namespace

std::optional<RoundingScaleStage> FindRoundingScaleStage(int32_t scale, int32_t right, int32_t low, int32_t high) {
  if (scale < 0 || scale > kMaxScale || right < 0 || right > kMaxRight || low > high) return std::nullopt;
  if (right == 0 || scale == 0) return RoundingScaleStage{0, scale, right};  // nothing to round
  // Both stages are monotone in x, so they agree everywhere exactly when they first reach each
  // output value above `low` at the same x. The rounding stage reaches 0 first at t0, the
  // truncating one at clamped input 0, so its bias is -t0.
  const int64_t half = int64_t{1} << (right - 1);
  std::vector<Threshold> want;
  for (int64_t k = int64_t{low} + 1; k <= high; ++k) want.push_back(FirstInput(k, scale, right, half));
  const Threshold zero = FirstInput(0, scale, right, half);
  if (zero.reach == Reach::kBelow) {
    // Never negative: of the truncating stages only the one of scale 0 is, and it matches when
    // every value is 0.
    for (size_t i = 0; i < want.size(); ++i) {
      const bool positive = int64_t{low} + 1 + static_cast<int64_t>(i) > 0;
      if (want[i].reach != (positive ? Reach::kAbove : Reach::kBelow)) return std::nullopt;
    }
    return RoundingScaleStage{0, 0, right};
  }
  if (zero.reach == Reach::kAbove) return std::nullopt;
  const int64_t bias = -zero.at;
  // The model's own shift first, then the others.
  std::vector<int32_t> rights{right};
  for (int32_t r = 0; r <= kMaxRight; ++r) {
    if (r != right) rights.push_back(r);
  }
  for (int32_t r : rights) {
    int64_t lo = 1;
    int64_t hi = kMaxScale;
    bool possible = true;
    for (size_t i = 0; i < want.size() && possible; ++i) {
      possible = Narrow(int64_t{low} + 1 + static_cast<int64_t>(i), want[i], r, bias, lo, hi);
    }
    if (possible) {
      // The scale nearest the model's own at this shift, within the ones that qualify.
      const int64_t near = r >= right ? int64_t{scale} << (r - right) : int64_t{scale} >> (right - r);
      const int64_t chosen = std::clamp(near, lo, hi);
      return RoundingScaleStage{static_cast<int32_t>(bias), static_cast<int32_t>(chosen), r};
    }
  }
  return std::nullopt;
}

std::optional<std::pair<int32_t, int32_t>> Int16BiasWithAddend(int64_t value, int32_t left, int64_t addend) {
  if (left < 0 || left > 62 || value < std::numeric_limits<int32_t>::min() ||
      value > std::numeric_limits<int32_t>::max())
    return std::nullopt;
  const __int128 total = static_cast<__int128>(value) * (int64_t{1} << left) + addend;
  for (int32_t k = 0; k <= 15; ++k) {
    const __int128 unit = static_cast<__int128>(1) << k;
    if (total % unit != 0) break;
    const __int128 v = total / unit;
    if (v >= kInt16Min && v <= kInt16Max) return std::pair<int32_t, int32_t>{static_cast<int32_t>(v), k};
  }
  return std::nullopt;
}

std::optional<RoundingAverageWord> FindRoundingAverageWord(int32_t scale, int32_t accu, int32_t right) {
  if (accu < 0 || accu > kMaxRight) return std::nullopt;
  const std::optional<RoundingScaleStage> stage = FindRoundingScaleStage(scale, right, -128, 127);
  if (!stage.has_value()) return std::nullopt;
  const int64_t half = accu > 0 ? int64_t{1} << (accu - 1) : 0;
  const std::optional<std::pair<int32_t, int32_t>> bias =
      Int16BiasWithAddend(0, 0, half + static_cast<int64_t>(stage->bias) * (int64_t{1} << accu));
  if (!bias.has_value()) return std::nullopt;
  return RoundingAverageWord{*stage, bias->first, bias->second};
}

}  // namespace qxdk
