// Zoned lookup-table evaluation: dense and sparse table zones, left and right lines, and the
// constant ends below xmin and above xmax, with an optional symmetric path for negative inputs.
#include "march/zone_lut.h"

#include <algorithm>
#include <climits>
#include <cstdint>
#include <string>
#include <vector>

#include "common/lut_attr.h"
#include "common/report.h"
#include "runtime/base/element_type.h"

namespace qxdk::lut {

namespace {

int64_t Rounded(int64_t v, int32_t s, uint32_t mode) {
  switch (mode) {
    case 0:
      return v >> s;
    case 1:
      return s == 0 ? v : (v + (int64_t{1} << (s - 1))) >> s;
    case 2:
      return s == 0 ? v : (v + ((int64_t{1} << s) - 1)) >> s;
    default:
      QXDK_UNREACHABLE("Unknown round mode");
  }
}

// Shift counts are taken modulo 32, as the hardware's 5-bit fields hold them.
int32_t Mod32(int32_t v) { return v & 31; }

struct Zone {
  int32_t k, b, lsh, rsh, lo, hi;
};

// The six zones of one path (plain or symmetric) at an input scale of 2^-s.
struct Zones {
  Zone dense, sparse, left, right, xmin, xmax;
  int32_t xmin_at, xmax_at;  ///< where the constant ends evaluate their lines
};

Zone MakeZone(int16_t k, int16_t b, int16_t lsh, int16_t rsh, int32_t lo, int32_t hi) {
  return {k, b, lsh, rsh, lo, hi};
}

Zones PlainZones(const LutAttrForZ9& a) {
  Zones z;
  z.dense = MakeZone(a.dense_k, a.dense_b, a.dense_lsh, a.dense_rsh, a.dense_min, a.dense_max);
  z.sparse = MakeZone(a.sparse_k, a.sparse_b, a.sparse_lsh, a.sparse_rsh, a.sparse_min, a.sparse_max);
  z.left = MakeZone(a.left_k, a.left_b, a.left_lsh, a.left_rsh, a.left_min, a.left_max);
  z.right = MakeZone(a.right_k, a.right_b, a.right_lsh, a.right_rsh, a.right_min, a.right_max);
  z.xmin = MakeZone(a.xmin_k, a.xmin_b, a.xmin_lsh, a.xmin_rsh, a.xmin_min, a.xmin_max);
  z.xmax = MakeZone(a.xmax_k, a.xmax_b, a.xmax_lsh, a.xmax_rsh, a.xmax_min, a.xmax_max);
  z.xmin_at = a.xmin_max;
  z.xmax_at = a.xmax_min;
  return z;
}

Zones SymmetricZones(const LutAttrForZ9& a) {
  Zones z;
  z.dense = MakeZone(a.dense_neg_k, a.dense_b, a.dense_lsh, a.dense_rsh, a.dense_neg_max, a.dense_neg_min);
  z.sparse = MakeZone(a.sparse_neg_k, a.sparse_b, a.sparse_lsh, a.sparse_rsh, a.sparse_neg_max, a.sparse_neg_min);
  z.left = MakeZone(a.left_neg_k, a.left_b, a.left_lsh, a.left_rsh, a.left_neg_max, a.left_neg_min);
  z.right = MakeZone(a.right_neg_k, a.right_b, a.right_lsh, a.right_rsh, a.right_neg_max, a.right_neg_min);
  z.xmin = MakeZone(a.xmin_neg_k, a.xmin_b, a.xmin_lsh, a.xmin_rsh, a.xmin_neg_max, a.xmin_neg_min);
  z.xmax = MakeZone(a.xmax_neg_k, a.xmax_b, a.xmax_lsh, a.xmax_rsh, a.xmax_neg_max, a.xmax_neg_min);
  z.xmin_at = a.xmin_neg_max;
  z.xmax_at = a.xmax_neg_min;
  return z;
}

// The zones for an input brought into 16 bits by s right shifts: bounds halved with rounding,
// shift counts reduced by s. The outermost bounds stay.
Zones Rescaled(const LutAttrForZ9& a, bool symmetric, int32_t s) {
  Zones z = symmetric ? SymmetricZones(a) : PlainZones(a);
  if (s == 0) return z;
  const int32_t half = 1 << (s - 1);
  const auto plain = [&](int32_t bound) { return (bound + half) >> s; };
  const auto negative = [&](int32_t bound) { return -((half - bound) >> s); };
  for (Zone* zone : {&z.dense, &z.sparse, &z.left, &z.right}) {
    zone->lo = symmetric ? negative(zone->lo) : plain(zone->lo);
    zone->hi = symmetric ? negative(zone->hi) : plain(zone->hi);
  }
  // xmin keeps its lower end and xmax its upper end.
  if (symmetric) {
    z.xmin.lo = negative(z.xmin.lo);
    z.xmax.hi = negative(z.xmax.hi);
    z.xmin_at = negative(z.xmin_at);
    z.xmax_at = negative(z.xmax_at);
  } else {
    z.xmin.hi = plain(z.xmin.hi);
    z.xmax.lo = plain(z.xmax.lo);
    z.xmin_at = plain(z.xmin_at);
    z.xmax_at = plain(z.xmax_at);
  }
  // A shift count smaller than s ends at 0 rather than wrapping round the 5-bit field.
  for (Zone* zone : {&z.dense, &z.sparse, &z.left, &z.right, &z.xmin, &z.xmax}) {
    zone->lsh = std::max(zone->lsh - s, 0);
    zone->rsh = std::max(zone->rsh - s, 0);
  }
  return z;
}

int64_t Line(const Zone& z, int64_t x, uint32_t mode) {
  return Rounded((static_cast<int64_t>(z.b) << Mod32(z.lsh)) + x * z.k, Mod32(z.rsh), mode);
}

bool In(const Zone& z, int32_t x) { return x >= z.lo && x <= z.hi; }

// A result that no zone gives: the outputs are clamped to 16 bits.
constexpr int32_t kNoZone = INT32_MIN;

int64_t EvaluateOne(const Zones& z, const LutAttrForZ9& a, int32_t x, uint32_t bits, uint32_t mode) {
  if (In(z.dense, x)) {
    return InterpolateLutTable(x, z.dense.lsh, bits, z.dense.k, z.dense.b, z.dense.rsh, a.dense_table.data(),
                               static_cast<uint32_t>(a.dense_table.size()), mode);
  }
  if (In(z.sparse, x)) {
    return InterpolateLutTable(x, z.sparse.lsh, bits, z.sparse.k, z.sparse.b, z.sparse.rsh, a.sparse_table.data(),
                               static_cast<uint32_t>(a.sparse_table.size()), mode);
  }
  if (In(z.left, x)) return Line(z.left, x, mode);
  if (In(z.right, x)) return Line(z.right, x, mode);
  if (In(z.xmin, x)) return Line(z.xmin, z.xmin_at, mode);
  if (In(z.xmax, x)) return Line(z.xmax, z.xmax_at, mode);
  return kNoZone;
}

// Everything one input needs, read once per evaluation.
struct Evaluator {
  const LutAttrForZ9& attr;
  uint32_t out_type;
  uint32_t bits;
  uint32_t mode;
  Zones plain;
  Zones symmetric;

  // The final value of one input, or kNoZone (with the input after rescaling in *reported).
  int32_t Value(int32_t input, int32_t* reported) const {
    int32_t x = input;
    const bool on_symmetric = x < 0 && attr.enable_symmetry;
    int32_t s = 0;
    while (x < -32768 || x > 32767) {
      x >>= 1;
      ++s;
    }
    int64_t value = 0;
    if (s == 0) {
      value = EvaluateOne(on_symmetric ? symmetric : plain, attr, x, bits, mode);
    } else {
      value = EvaluateOne(Rescaled(attr, on_symmetric, s), attr, x, bits, mode);
    }
    if (value == kNoZone) {
      *reported = x;
      return kNoZone;
    }
    if (on_symmetric) value = value * attr.symmetry_k + attr.symmetry_b;
    value = std::clamp<int64_t>(value, -32768, 32767);
    if (out_type == ELEMENT_TYPE_INT8) value = std::clamp<int64_t>(Rounded(value, 8, mode), -128, 127);
    return static_cast<int32_t>(value);
  }
};

[[noreturn]] void FailNoZone(int32_t x) {
  const std::string message = "unexpected value for lut operator " + std::to_string(x);
  QXDK_UNREACHABLE(message.c_str());
}

// Beyond this many inputs every 16-bit input value is evaluated once into a table first.
constexpr uint64_t kCachedFrom = uint64_t{1} << 17;

}  // namespace

int32_t InterpolateLutTable(int32_t x, int32_t lsh, uint32_t interpolation_bits, int32_t k, int32_t b, int32_t rsh,
                            const int16_t* table, uint32_t table_size, uint32_t round_mode) {
  if (interpolation_bits > 31) QXDK_INTERNAL_ERROR();
  if (table_size == 0) QXDK_INTERNAL_ERROR("empty lookup table");
  const int32_t bits = static_cast<int32_t>(interpolation_bits);
  const int64_t g =
      Rounded(static_cast<int64_t>(x) * k + (static_cast<int64_t>(b) << Mod32(lsh)), Mod32(rsh), round_mode);
  const int64_t h = g >> bits;
  const int64_t f = g - (h << bits);
  if (h < 0) return table[0];
  if (h + 1 < static_cast<int64_t>(table_size)) {
    const int64_t d = std::clamp<int64_t>(int64_t{table[h + 1]} - table[h], -32768, 32767);
    return static_cast<int32_t>(Rounded((static_cast<int64_t>(table[h]) << bits) + f * d, bits, round_mode));
  }
  return table[table_size - 1];
}

std::vector<int32_t> EvaluateZoneLut(const std::vector<int32_t>& input, const T4<uint32_t>& input_dims,
                                     const LutAttrForZ9& attr, uint32_t out_type, const Roi& roi) {
  const uint64_t count = static_cast<uint64_t>(input_dims.n) * input_dims.h * input_dims.w * input_dims.c;
  if (count != input.size()) FailAssertion("input_dim.reduceMultiply() == input.size()", QXDK_SOURCE_ID, __LINE__);
  if (out_type != ELEMENT_TYPE_INT8 && out_type != ELEMENT_TYPE_INT16) {
    FailAssertion("(out_type == ELEMENT_TYPE_INT8) || (out_type == ELEMENT_TYPE_INT16)", QXDK_SOURCE_ID, __LINE__);
  }
  std::vector<int32_t> result(input.size(), 0);
  const Roi region = roi.Empty() ? Roi(T4<int32_t>(0, 0, 0, 0), input_dims) : roi;
  const T4<int32_t> end = region.OuterEndCoord();
  if (!(end.ToUnsigned() <= input_dims)) {
    FailAssertion("using_output_roi.OuterEndCoord() <= input_dim", QXDK_SOURCE_ID, __LINE__);
  }
  if (input.empty()) return result;

  const Evaluator evaluator{
      attr, out_type, attr.GetFractionBits(), attr.enable_rounding ? 1u : 0u, PlainZones(attr), SymmetricZones(attr)};
  const bool whole = region.coord == T4<int32_t>(0, 0, 0, 0) && region.size == input_dims;

  // Many inputs: the values of all 16-bit inputs first (results depend on the input alone), the
  // failure still raised only for an input that meets no zone.
  std::vector<int32_t> cache;
  if (input.size() >= kCachedFrom) {
    cache.resize(65536);
    for (int32_t x = -32768; x <= 32767; ++x) {
      int32_t reported = 0;
      cache[static_cast<size_t>(x + 32768)] = evaluator.Value(x, &reported);
    }
  }
  const auto value_of = [&](int32_t x) {
    int32_t reported = x;
    int32_t value = kNoZone;
    if (!cache.empty() && x >= -32768 && x <= 32767) {
      value = cache[static_cast<size_t>(x + 32768)];
    } else {
      value = evaluator.Value(x, &reported);
    }
    if (value == kNoZone) FailNoZone(reported);
    return value;
  };

  // The coordinate of the linear index, stepped along with it (c fastest).
  const T4<uint32_t> start = region.coord.ToUnsigned();
  T4<uint32_t> at = start;
  const uint64_t first =
      ((static_cast<uint64_t>(start.n) * input_dims.h + start.h) * input_dims.w + start.w) * input_dims.c + start.c;
  if (whole) {
    for (size_t i = 0; i < input.size(); ++i) result[i] = value_of(input[i]);
    return result;
  }
  for (uint64_t i = first; i < input.size(); ++i) {
    if (at.n < static_cast<uint32_t>(end.n) && at.h < static_cast<uint32_t>(end.h) &&
        at.w < static_cast<uint32_t>(end.w) && at.c < static_cast<uint32_t>(end.c)) {
      result[i] = value_of(input[i]);
    }
    if (++at.c == input_dims.c) {
      at.c = 0;
      if (++at.w == input_dims.w) {
        at.w = 0;
        if (++at.h == input_dims.h) {
          at.h = 0;
          ++at.n;
        }
      }
    }
  }
  return result;
}

}  // namespace qxdk::lut
