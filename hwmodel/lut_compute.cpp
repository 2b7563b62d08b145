// Lookup-table evaluation of kinds 1 to 3: byte tables, interpolated int16 tables and the fast
// convolution table, every shift and clamp as the hardware does it.
#include "hwmodel/lut_compute.h"

#include <algorithm>
#include <limits>

#include "common/numeric.h"
#include "common/report.h"

namespace qxdk {

namespace {

// Visits the linear indices of the elements of `roi` (whole input when empty) in NHWC order.
template <typename Values, typename Visit>
void ForEachInRoi(const T4<uint32_t>& input_dim, const Values& input, const Roi& roi, Visit visit) {
  QXDK_ASSERT(input_dim.reduceMultiply() == input.size());
  const Roi using_output_roi = roi.Empty() ? Roi({0, 0, 0, 0}, input_dim) : roi;
  // The ROI's end is signed and the extent unsigned: the assertion names the comparison of both.
  if (!(using_output_roi.OuterEndCoord().ToUnsigned() <= input_dim)) {
    FailAssertion("using_output_roi.OuterEndCoord() <= input_dim", QXDK_SOURCE_ID, __LINE__);
  }
  const T4<uint32_t> begin = using_output_roi.coord.ToUnsigned();
  const T4<uint32_t> end = using_output_roi.OuterEndCoord().ToUnsigned();
  for (uint32_t n = begin.n; n < end.n; ++n) {
    for (uint32_t h = begin.h; h < end.h; ++h) {
      for (uint32_t w = begin.w; w < end.w; ++w) {
        for (uint32_t c = begin.c; c < end.c; ++c) {
          visit(T4<uint32_t>::GetLinearIndex(input_dim, {n, h, w, c}), c);
        }
      }
    }
  }
}

int32_t Wrap32(int64_t value) { return static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint64_t>(value))); }

// Kind 2: two linear segments around six interpolated tables, with symmetry and rounding.
int32_t EvaluateInt16Table(const lut::LutAttrV31ForInt16& attr, int16_t x, int64_t low, int64_t high) {
  const uint32_t k = attr.GetFractionBits();
  QXDK_CHECK(k <= 31);
  const auto shift = [&](int64_t v, int32_t s) { return ShiftRightRounded(Wrap32(v), s, attr.round_mode); };
  const auto line = [&](const qxir::Lut2Range& r, int32_t u) {
    return shift(int64_t{u} * r.k + (static_cast<int64_t>(r.b) << (static_cast<uint32_t>(r.add_lsh) & 31U)), r.sum_rsh);
  };
  const bool negative = attr.symmetry_mode != 0 && x < 0;
  const int32_t u = negative ? std::min<int32_t>(-int32_t{x}, 32767) : x;
  int64_t r = 0;
  if (u <= attr.left_line_range.max) {
    r = std::clamp<int64_t>(line(attr.left_line_range, u), low, high);
  } else {
    size_t s = 0;
    while (s < 6 && attr.table_zone_ranges[s].max < u) ++s;
    if (s == 6) {
      r = std::clamp<int64_t>(line(attr.right_line_range, u), low, high);
    } else {
      const std::array<int16_t, 64>& t = attr.tables[s];
      const int64_t p = std::clamp<int64_t>(line(attr.table_zone_ranges[s], u), 0, 16128);
      const int64_t n = p >> k;
      const int64_t frac = (p - (n << k)) & 255;
      const int64_t e = n & ~int64_t{1};
      const int64_t one = int64_t{1} << k;
      const auto diff = [&](int64_t a, int64_t b) { return static_cast<int64_t>(static_cast<int16_t>(t[a] - t[b])); };
      if (n % 2 == 0) {
        r = t[e] + shift(diff(e + 1, e) * frac, static_cast<int32_t>(k));
      } else if (n < 63) {
        r = t[e + 2] + shift(diff(e + 1, e + 2) * (one - frac), static_cast<int32_t>(k));
      } else {
        r = t[62] + shift(diff(63, 62) * (one - frac), static_cast<int32_t>(k));
      }
    }
  }
  if (negative && attr.symmetry_mode == 2) r = -r;
  return static_cast<int32_t>(std::clamp<int64_t>(r, low, high));
}

int32_t ShiftCode(int32_t code) {
  if (code != 3 && code != 7 && code != 11 && code != 15) QXDK_UNREACHABLE("unreachable code");
  return code;
}

// The low 17 bits of `v` as a signed 17-bit number.
int32_t Signed17(int32_t v) { return static_cast<int32_t>((static_cast<uint32_t>(v) & 0x1FFFFU) ^ 0x10000U) - 0x10000; }

// Kind 3: two boundary lines around a 64-entry table indexed by a 17-bit position.
int32_t EvaluateConvTable(const lut::LutAttrV31ConvLut& attr, int16_t x, uint32_t out_type) {
  const auto line = [x](int16_t scale, int32_t offset, int32_t code) {
    return Wrap32(int64_t{x} * scale + offset) >> ShiftCode(code);
  };
  const std::array<int16_t, 64>& t = attr.params_list;
  int32_t v = 0;
  if (x <= attr.boundary_left) {
    v = std::clamp<int32_t>(Signed17(line(attr.left_ploy_k, attr.left_ploy_b, attr.left_ploy_shift)), -32768, 32767);
  } else if (x > attr.boundary_right) {
    v = std::clamp<int32_t>(Signed17(line(attr.right_ploy_k, attr.right_ploy_b, attr.right_ploy_shift)), -32768, 32767);
  } else {
    const int32_t s = Signed17(line(attr.mapping_k, attr.mapping_b, attr.mapping_shift));
    const auto diff = [&](size_t a, size_t b) { return static_cast<int32_t>(static_cast<int16_t>(t[a] - t[b])); };
    if (s < -32768) {
      v = t[32];
    } else if (s > 31744) {
      v = t[31];
    } else {
      const int32_t frac = s & 1023;
      const auto slot = static_cast<size_t>((s >> 10) & 63);
      if (slot % 2 == 0) {
        v = t[slot] + ((diff(slot + 1, slot) * frac) >> 10);
      } else if (slot != 31) {
        const size_t partner = (slot + 1) & 63;
        v = t[partner] + ((diff(slot, partner) * (1024 - frac)) >> 10);
      } else {
        v = t[30] + ((diff(31, 30) * (1024 - frac)) >> 10);
      }
    }
    v = static_cast<int16_t>(v);
  }
  return out_type == 1 ? (v >> 8) : v;
}

}  // namespace

std::vector<int8_t> EvaluateV31Int8Lut(const std::vector<int8_t>& input, const T4<uint32_t>& input_dim,
                                       const lut::LutAttrV31ForInt8& attr, const Roi& roi) {
  std::vector<int8_t> out(input.size());
  ForEachInRoi(input_dim, input, roi, [&](uint32_t i, uint32_t c) {
    const auto index = static_cast<uint8_t>(input[i]);
    out[i] = c % 2 == 0 ? attr.even_channel_table[index] : attr.odd_channel_table[index];
  });
  return out;
}

std::vector<int32_t> EvaluateV31Lut(const std::vector<int32_t>& input, const T4<uint32_t>& input_dim,
                                    const lut::LutAttrForTnx& attr, uint32_t in_type, uint32_t out_type,
                                    const Roi& roi) {
  std::vector<int32_t> out(input.size());
  switch (attr.GetKind()) {
    case 1: {
      QXDK_CHECK(in_type == 1 && out_type == 1);
      const auto& table = static_cast<const lut::LutAttrV31ForInt8&>(attr);
      ForEachInRoi(input_dim, input, roi, [&](uint32_t i, uint32_t c) {
        const auto index = static_cast<uint8_t>(CheckedCast<int8_t>(input[i]));
        out[i] = c % 2 == 0 ? table.even_channel_table[index] : table.odd_channel_table[index];
      });
      return out;
    }
    case 2: {
      QXDK_CHECK(in_type == 2 && (out_type == 1 || out_type == 2));
      const auto& table = static_cast<const lut::LutAttrV31ForInt16&>(attr);
      int64_t low = std::numeric_limits<int32_t>::min();
      int64_t high = std::numeric_limits<int32_t>::max();
      if (table.enable_saturate) {
        low = out_type == 1 ? -128 : -32768;
        high = out_type == 1 ? 127 : 32767;
      }
      ForEachInRoi(input_dim, input, roi, [&](uint32_t i, uint32_t) {
        out[i] = EvaluateInt16Table(table, CheckedCast<int16_t>(input[i]), low, high);
      });
      return out;
    }
    case 3: {
      QXDK_CHECK(in_type == 2 && (out_type == 1 || out_type == 2));
      const auto& table = static_cast<const lut::LutAttrV31ConvLut&>(attr);
      ForEachInRoi(input_dim, input, roi, [&](uint32_t i, uint32_t) {
        out[i] = EvaluateConvTable(table, CheckedCast<int16_t>(input[i]), out_type);
      });
      return out;
    }
    default:
      QXDK_UNREACHABLE("unreachable code");
  }
}

}  // namespace qxdk
