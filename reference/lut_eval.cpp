// The evaluators of the lookup-table kinds: the six-zone table of LookupTable and SLookupTable,
// the zoned int16 table of Lut2, the fast table of LutFast, the step function of STEPWISE_FIT, and
// the scale-quantised division, which multiplies by a reciprocal looked up in a table that comes
// with the model.
//
// The tables are evaluated bit for bit as the accelerator's lookup-table arithmetic defines them:
// 32-bit sums and products, rounding right shifts, interpolation between neighbouring entries
// with a fixed number of fraction bits, and the clamps of each form.
#include <array>
#include <cmath>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/lut_attr.h"
#include "qxir/elementwise_layers.h"
#include "qxir/lut_layers.h"
#include "qxir/zoned_lut_layers.h"
#include "reference/evaluator.h"
#include "reference/requant.h"
#include "reference/table_lookup.h"
#include "reference/values.h"

namespace qxdk::reference {

namespace {

// Turns each element of an integer tensor into a table value, in integer arithmetic meant to match
// bit for bit. Each layer evaluator first checks tensor counts, shapes and types. The six-zone and
// zoned kinds then fill an attribute record and pass it to an Apply function, which runs the
// matching per-element function, while the fast and stepwise kinds read their layer directly.
// Division takes its record from a tensor, picks the per-element function by the record's kind,
// and multiplies by the value found. Nothing is kept between elements, so results depend on the
// record and the element alone. Bad parameters end in values.Fail, and the code after such a call
// relies on it not returning.
constexpr std::int64_t kInt16Min = -32768;
constexpr std::int64_t kInt16Max = 32767;

// The low 32 bits of a value, read as signed: the tables compute in 32-bit registers.
std::int64_t Wrap32(std::int64_t v) { return static_cast<std::int32_t>(static_cast<std::uint32_t>(v)); }
// The low 16 bits of a value, read as signed.
std::int64_t Wrap16(std::int64_t v) { return static_cast<std::int16_t>(static_cast<std::uint16_t>(v)); }

// Needs low <= high. With the two swapped, the test against low wins for small values and the
// result lies outside the wanted range.
std::int64_t Clamp(std::int64_t v, std::int64_t low, std::int64_t high) { return v < low ? low : v > high ? high : v; }

// A 32-bit value shifted right by 0 to 31 bits with rounding.
std::int64_t ShiftRight32(std::int64_t v, int s, Rounding rounding) { return ShiftRound(Wrap32(v), s & 31, rounding); }

// The hardware numbering of a rounding: 0 floor, 1 half up, 2 ceiling.
Rounding HardwareRounding(const LayerValues& values, std::int64_t code) {
  // The default branch yields no value, so this depends on Fail not returning. EvaluateLut2
  // produces the same three codes from the layer's own enumeration, and table records read from a
  // tensor carry them directly.
  switch (code) {
    case 0:
      return Rounding::kFloor;
    case 1:
      return Rounding::kHalfUp;
    case 2:
      return Rounding::kCeil;
    default:
      values.Fail("round mode " + std::to_string(code) + " of the table is none of 0, 1 and 2");
  }
}

// The counts are tested first because the checks after them read Input(0) and Output(0). Equal
// shapes are what let the callers walk both tensors with one element index taken from the output.
void RequireOneToOne(LayerValues& values) {
  if (values.InputCount() != 1 || values.OutputCount() != 1) {
    values.Fail("has " + std::to_string(values.InputCount()) + " inputs and " + std::to_string(values.OutputCount()) +
                " outputs, needs 1 and 1");
  }
  if (values.Input(0).shape != values.Output(0).shape) values.Fail("input and output differ in shape");
  RequireIntegerTensor(values, values.Input(0), "input");
  RequireIntegerTensor(values, values.Output(0), "output");
}

// Returns on the first matching type. The list is joined with " or " only on the failing path, so
// {INT8, INT16} reads as two alternatives in the message.
void RequireType(const LayerValues& values, const qxir::Tensor& t,
                 std::initializer_list<qxir::Tensor::element_type_t> types, const char* what) {
  for (auto type : types) {
    if (t.element_type == type) return;
  }
  std::string names;
  for (auto type : types) names += (names.empty() ? "" : " or ") + std::string(qxir::ElementTypeName(type));
  values.Fail(std::string(what) + " " + t.name + " has element type " + qxir::ElementTypeName(t.element_type) +
              "; the table takes " + names);
}

// ---- The six-zone table (LutAttrForZ9) ----

struct Zone {
  // Held in 64 bits although the record's fields are int16, so that rescaling and products have
  // room. In the mirrored fields neg_max is the lower end and neg_min the upper one: a zone 10 to
  // 20 mirrors to neg_min -10 and neg_max -20.
  std::int64_t k, b, lsh, rsh, min, max, neg_min, neg_max, neg_k;
};

Zone ZoneOf(std::int16_t k, std::int16_t b, std::int16_t lsh, std::int16_t rsh, std::int16_t min, std::int16_t max,
            std::int16_t neg_min, std::int16_t neg_max, std::int16_t neg_k) {
  return {k, b, lsh, rsh, min, max, neg_min, neg_max, neg_k};
}

// The value of a table zone: the mapping (x * k + (b << lsh)) >> rsh is a position with
// `bits` fraction bits, interpolated between neighbouring entries.
std::int64_t Interpolate(const LayerValues& values, std::int64_t x, const Zone& z, std::int64_t k, int bits,
                         const std::vector<std::int16_t>& table, Rounding rounding) {
  // Must come before any indexing: the paths below read the first or last entry without a further
  // test.
  if (table.empty()) values.Fail("a table zone serves input " + std::to_string(x) + " but its table is empty");
  // x * k and the shifted offset are added in 64 bits, and ShiftRight32 then keeps the low 32 bits
  // of the sum before it shifts. The offset is shifted as unsigned 32 bits, so bits pushed out at
  // the top are dropped, as in a 32-bit register.
  const std::int64_t g =
      ShiftRight32(x * k + (static_cast<std::int64_t>(static_cast<std::uint32_t>(Wrap32(z.b)) << (z.lsh & 31))),
                   static_cast<int>(z.rsh), rounding);
  // The shift rounds towards minus infinity, so the fraction is never negative. With 4 bits, g =
  // 37 gives h = 2 and f = 5, while g = -1 gives h = -1 and falls to the first entry.
  const std::int64_t h = g >> bits;
  const std::int64_t f = g - (h << bits);
  const auto size = static_cast<std::int64_t>(table.size());
  if (h < 0) return table[0];
  if (h + 1 < size) {
    // Two int16 entries can differ by up to 65535, so the step between them is held to int16.
    // Entries 100 and 180 with f = 5 of 16 give (100 * 16 + 5 * 80) >> 4 = 125.
    const std::int64_t d =
        Clamp(table[static_cast<std::size_t>(h) + 1] - table[static_cast<std::size_t>(h)], kInt16Min, kInt16Max);
    return ShiftRight32((static_cast<std::int64_t>(table[static_cast<std::size_t>(h)]) << bits) + f * d, bits,
                        rounding);
  }
  // Positions at or past the last entry hold its value, since there is no neighbour to interpolate
  // towards. A table of one entry ends here for h = 0 too.
  return table[static_cast<std::size_t>(size - 1)];
}

// The line of a zone at x: ((b << lsh) + x * k) >> rsh.
std::int64_t Line(std::int64_t x, const Zone& z, std::int64_t k, Rounding rounding) {
  // k is passed apart from the zone because a mirrored input uses neg_k in place of k, with the
  // same offset and shifts.
  return ShiftRight32((static_cast<std::int64_t>(static_cast<std::uint32_t>(Wrap32(z.b)) << (z.lsh & 31))) + x * k,
                      static_cast<int>(z.rsh), rounding);
}

// The result is formed at int16 scale whatever the output type is. For an int8 output its upper
// byte is taken at the end, so a table or line feeding this must be scaled 8 bits finer than the
// int8 tensor.
std::int64_t EvaluateZ9(const LayerValues& values, const lut::LutAttrForZ9& a, std::int64_t input,
                        qxir::Tensor::element_type_t out_type) {
  const Rounding rounding = a.enable_rounding ? Rounding::kHalfUp : Rounding::kFloor;
  // The zones are local copies because the rescaling below changes them for this input alone. The
  // record stays as it is for the next element.
  Zone dense = ZoneOf(a.dense_k, a.dense_b, a.dense_lsh, a.dense_rsh, a.dense_min, a.dense_max, a.dense_neg_min,
                      a.dense_neg_max, a.dense_neg_k);
  Zone sparse = ZoneOf(a.sparse_k, a.sparse_b, a.sparse_lsh, a.sparse_rsh, a.sparse_min, a.sparse_max, a.sparse_neg_min,
                       a.sparse_neg_max, a.sparse_neg_k);
  Zone left = ZoneOf(a.left_k, a.left_b, a.left_lsh, a.left_rsh, a.left_min, a.left_max, a.left_neg_min, a.left_neg_max,
                     a.left_neg_k);
  Zone right = ZoneOf(a.right_k, a.right_b, a.right_lsh, a.right_rsh, a.right_min, a.right_max, a.right_neg_min,
                      a.right_neg_max, a.right_neg_k);
  Zone xmin = ZoneOf(a.xmin_k, a.xmin_b, a.xmin_lsh, a.xmin_rsh, a.xmin_min, a.xmin_max, a.xmin_neg_min, a.xmin_neg_max,
                     a.xmin_neg_k);
  Zone xmax = ZoneOf(a.xmax_k, a.xmax_b, a.xmax_lsh, a.xmax_rsh, a.xmax_min, a.xmax_max, a.xmax_neg_min, a.xmax_neg_max,
                     a.xmax_neg_k);
  // Decided on the original input. Halving keeps the sign, so the choice still holds for x after
  // the loop below.
  const bool symmetric = input < 0 && a.enable_symmetry;
  // An input beyond int16 is halved into range, the bounds and shifts rescaled with it.
  std::int64_t x = input;
  int s = 0;
  // An arithmetic shift rounds down: 40000 becomes 20000 with s = 1, and -40001 becomes -20001.
  // Inputs already in int16 leave s at 0 and skip the rescaling.
  while (x < kInt16Min || x > kInt16Max) {
    x >>= 1;
    ++s;
  }
  if (s > 0) {
    const std::int64_t half = std::int64_t{1} << (s - 1);
    // Bounds are divided by 2^s rounding half up, so for s = 1 a bound of 32767 becomes 16384. The
    // negative form negates, rounds and negates back, which makes a mirrored bound the exact
    // negative of its plain one: -32767 becomes -16384.
    auto plain = [&](std::int64_t& bound) { bound = (bound + half) >> s; };
    auto negative = [&](std::int64_t& bound) { bound = -((half - bound) >> s); };
    for (Zone* z : {&dense, &sparse, &left, &right}) {
      plain(z->min);
      plain(z->max);
      negative(z->neg_min);
      negative(z->neg_max);
    }
    // Only the inner ends of the two outermost zones are rescaled. Their outer ends keep their
    // full width, so a halved input such as 20000, which lies past every rescaled bound, can still
    // fall into xmax.
    plain(xmin.max);
    plain(xmax.min);
    negative(xmin.neg_max);
    negative(xmax.neg_min);
    for (Zone* z : {&dense, &sparse, &left, &right, &xmin, &xmax}) {
      // x is 2^s times smaller, so the offset is shifted left s bits less to match it, and the sum
      // is shifted right s bits less to bring the result back to the same scale.
      z->lsh -= s;
      z->rsh -= s;
    }
  }
  constexpr int kBits = 4;
  std::int64_t r = 0;
  // The order of the tests below matters because neighbouring zones share their end values and the
  // ranges may overlap: dense wins over sparse, and both win over the lines.
  auto inside = [&](const Zone& z) { return symmetric ? z.neg_max <= x && x <= z.neg_min : z.min <= x && x <= z.max; };
  auto slope = [&](const Zone& z) { return symmetric ? z.neg_k : z.k; };
  if (inside(dense)) {
    r = Interpolate(values, x, dense, slope(dense), kBits, a.dense_table, rounding);
  } else if (inside(sparse)) {
    r = Interpolate(values, x, sparse, slope(sparse), kBits, a.sparse_table, rounding);
  } else if (inside(left)) {
    r = Line(x, left, slope(left), rounding);
  } else if (inside(right)) {
    r = Line(x, right, slope(right), rounding);
  } else if (inside(xmin)) {
    // The line is evaluated at the zone's inner bound and not at x, so every input in this zone
    // gets one constant value. The xmax branch does the same at its own inner bound.
    r = Line(symmetric ? xmin.neg_max : xmin.max, xmin, slope(xmin), rounding);
  } else if (inside(xmax)) {
    r = Line(symmetric ? xmax.neg_min : xmax.min, xmax, slope(xmax), rounding);
  } else {
    values.Fail("input " + std::to_string(input) + " lies in no zone of the table");
  }
  // Applied before the clamp and only to mirrored inputs. With symmetry_k -1 and symmetry_b 0 the
  // value is negated, and -32768 becomes 32768, which the clamp then holds at 32767.
  if (symmetric) r = r * a.symmetry_k + a.symmetry_b;
  r = Clamp(r, kInt16Min, kInt16Max);
  // The clamp is needed after the rounding shift: 32767 rounded half up by 8 bits gives 128, one
  // more than int8 holds.
  if (out_type == qxir::Tensor::INT8) r = Clamp(ShiftRight32(r, 8, rounding), -128, 127);
  return r;
}

void ApplyZ9(LayerValues& values, const lut::LutAttrForZ9& a) {
  const qxir::Tensor& in = values.Input(0);
  qxir::Tensor& out = values.Output(0);
  RequireType(values, out, {qxir::Tensor::INT8, qxir::Tensor::INT16}, "output");
  for (std::size_t i = 0; i < ElementCount(out.shape); ++i) {
    SetInt(out, i, EvaluateZ9(values, a, GetInt(in, i), out.element_type));
  }
}

// Fails on a value that does not fit, where a cast would quietly keep the low 16 bits.
// EvaluateSLut does want that cast for its zone values and uses this check only for its table
// entries.
std::int16_t Int16Field(const LayerValues& values, std::int64_t v, const char* name) {
  if (v < kInt16Min || v > kInt16Max) {
    values.Fail(std::string(name) + " " + std::to_string(v) + " lies outside the int16 range of the table");
  }
  return static_cast<std::int16_t>(v);
}

std::vector<std::int16_t> Int16Table(const LayerValues& values, const std::vector<std::int32_t>& table,
                                     const char* name) {
  // Table entries are checked one at a time, so the message gives the first value that does not
  // fit.
  std::vector<std::int16_t> narrow;
  narrow.reserve(table.size());
  for (std::int32_t v : table) narrow.push_back(Int16Field(values, v, name));
  return narrow;
}

// ---- The zoned int16 table (LutAttrV31ForInt16) ----

std::int64_t EvaluateZonedInt16(const lut::LutAttrV31ForInt16& a, std::int64_t x, Rounding rounding,
                                qxir::Tensor::element_type_t out_type) {
  // Without saturation the limits are those of int32, so the line and final clamps no longer
  // depend on the output type.
  const std::int64_t low = a.enable_saturate ? MinValue(out_type) : INT32_MIN;
  const std::int64_t high = a.enable_saturate ? MaxValue(out_type) : INT32_MAX;
  auto map = [&](std::int64_t u, const qxir::Lut2Range& r) {
    // The product and the shifted offset are added in 64 bits and cut to 32 bits by ShiftRight32,
    // as in the six-zone table. One mapping serves both lines and the six zones.
    return ShiftRight32(u * r.k + (static_cast<std::int64_t>(static_cast<std::uint32_t>(r.b) << (r.add_lsh & 31))),
                        r.sum_rsh, rounding);
  };
  const bool negative = a.symmetry_mode != 0 && x < 0;
  // The table is looked up at the magnitude of a negative input. -32768 has no positive int16
  // counterpart, so it uses 32767.
  const std::int64_t u = negative ? (x == kInt16Min ? kInt16Max : -x) : x;
  std::int64_t r = 0;
  // The left line includes its upper bound, and the right line starts just above the last zone's.
  // An input equal to table_zone_ranges[5].max is therefore still served by a table.
  if (u <= a.left_line_range.max) {
    r = Clamp(map(u, a.left_line_range), low, high);
  } else if (u > a.table_zone_ranges[5].max) {
    r = Clamp(map(u, a.right_line_range), low, high);
  } else {
    std::size_t zone = 0;
    while (a.table_zone_ranges[zone].max < u) ++zone;
    // The search for the zone needs no bound check: u is at most the maximum of zone 5 here, so it
    // stops there at the latest. Where zones touch, an input equal to a zone's maximum belongs to
    // the lower zone.
    const std::array<std::int16_t, 64>& t = a.tables[zone];
    // A position with 8 fraction bits; odd positions interpolate from the even entry above.
    constexpr int kBits = 8;
    // The position is held to 0 to 16128, that is entry 0 to entry 63 exactly, so the index below
    // stays within the 64 entries.
    const std::int64_t p = Clamp(map(u, a.table_zone_ranges[zone]), 0, 63 * 256);
    const std::int64_t n = p >> kBits;
    const std::int64_t frac = (p - (n << kBits)) & 255;
    // e is the even entry at or below the position. For p = 900, n = 3, frac = 132 and e = 2, so
    // the result is t[4] plus (t[3] - t[4]) * 124 / 256, rounded. Starting from the other side
    // changes which way a rounded step falls, so the two forms are not interchangeable bit for
    // bit.
    const std::size_t e = static_cast<std::size_t>(n) & ~std::size_t{1};
    // The difference wraps to 16 bits instead of saturating as in Interpolate: 40000 becomes
    // -25536.
    auto diff = [](std::int16_t to, std::int16_t from) { return Wrap16(std::int64_t{to} - from); };
    if (n % 2 == 0) {
      r = t[e] + ShiftRight32(diff(t[e + 1], t[e]) * frac, kBits, rounding);
    } else if (n < 63) {
      r = t[e + 2] + ShiftRight32(diff(t[e + 1], t[e + 2]) * ((1 << kBits) - frac), kBits, rounding);
    } else {
      // Entry 63 has no even entry above it, so it is reached from entry 62. The position clamp
      // leaves frac = 0 here, so the full difference is added and the result is t[63] when the
      // difference fits int16.
      r = t[62] + ShiftRight32(diff(t[63], t[62]) * ((1 << kBits) - frac), kBits, rounding);
    }
  }
  // Mode 1 mirrors the value unchanged and mode 2 negates it. The clamp has to follow, because
  // negating the lowest int16 value gives 32768.
  if (negative && a.symmetry_mode == 2) r = -r;
  return Clamp(r, low, high);
}

void ApplyZonedInt16(LayerValues& values, const lut::LutAttrV31ForInt16& a) {
  const qxir::Tensor& in = values.Input(0);
  qxir::Tensor& out = values.Output(0);
  RequireType(values, in, {qxir::Tensor::INT16}, "input");
  RequireType(values, out, {qxir::Tensor::INT8, qxir::Tensor::INT16}, "output");
  // Checked once before the loop, since EvaluateZonedInt16 takes the mode as it finds it. LookUp
  // calls that function directly and so repeats this check.
  if (a.symmetry_mode < 0 || a.symmetry_mode > 2) {
    values.Fail("symmetry mode " + std::to_string(a.symmetry_mode) + " is none of 0, 1 and 2");
  }
  const Rounding rounding = HardwareRounding(values, a.round_mode);
  for (std::size_t i = 0; i < ElementCount(out.shape); ++i) {
    SetInt(out, i, EvaluateZonedInt16(a, GetInt(in, i), rounding, out.element_type));
  }
}

// ---- The fast table (LutAttrV31ConvLut) ----

int FastShift(const LayerValues& values, std::int64_t code, const char* name) {
  // The shift amount itself is given, not an index into a list of shifts.
  if (code != 3 && code != 7 && code != 11 && code != 15) {
    values.Fail(std::string(name) + " " + std::to_string(code) + " is none of 3, 7, 11 and 15");
  }
  return static_cast<int>(code);
}

// The low 17 bits of a value, read as signed.
std::int64_t Wrap17(std::int64_t v) {
  // Bit 16 is the sign: 65535 stays as it is, 65536 becomes -65536 and 70000 becomes -61072.
  const std::int64_t low = v & 0x1FFFF;
  return low >= 0x10000 ? low - 0x20000 : low;
}

// Takes no rounding mode: each right shift in this form rounds down.
std::int64_t EvaluateFast(const LayerValues& values, const qxir::LutFastLayerAttr& a, std::int64_t x,
                          qxir::Tensor::element_type_t out_type) {
  auto polynomial = [&](std::int16_t k, std::int32_t b, std::int64_t shift_code, const char* name) {
    // The product is cut to 32 bits before the offset is added and the sum is cut again. The
    // 17-bit wrap comes before the clamp, so a shifted value of 70000 turns into -61072 and is
    // clamped to -32768, not to 32767.
    const std::int64_t v = Wrap32(Wrap32(x * k) + b) >> FastShift(values, shift_code, name);
    return Clamp(Wrap17(v), kInt16Min, kInt16Max);
  };
  std::int64_t v = 0;
  // The table serves inputs above boundary_left up to and including boundary_right. With equal
  // boundaries that range is empty and the two lines cover every input.
  if (x <= a.boundary_left) {
    v = polynomial(a.left_ploy_k, a.left_ploy_b, a.left_ploy_shift, "left_ploy_shift");
  } else if (x > a.boundary_right) {
    v = polynomial(a.right_ploy_k, a.right_ploy_b, a.right_ploy_shift, "right_ploy_shift");
  } else {
    const auto& t = a.params_list;
    const std::int64_t s =
        Wrap17(Wrap32(Wrap32(x * a.mapping_k) + a.mapping_b) >> FastShift(values, a.mapping_shift, "mapping_shift"));
    auto diff = [](std::int16_t to, std::int16_t from) { return Wrap16(std::int64_t{to} - from); };
    // Positions run from -32 to 31 in steps of 1024, entry 32 standing for the lowest and entry 31
    // for the highest. 31744 is 31 * 1024, and positions outside hold the end entries.
    if (s < kInt16Min) {
      v = t[32];
    } else if (s > 31744) {
      v = t[31];
    } else {
      // Position s has 10 fraction bits; negative positions use the upper half of the table.
      const std::int64_t frac = s & 1023;
      // Masking with 63 puts the negative positions after the positive ones: -32768 gives slot 32
      // and -1024 gives slot 63.
      const std::size_t slot = static_cast<std::size_t>((s >> 10) & 63);
      if (slot % 2 == 0) {
        v = t[slot] + ((diff(t[slot + 1], t[slot]) * frac) >> 10);
      } else if (slot != 31) {
        // The mask wraps slot 63 round to entry 0, so positions from -1024 to -1 run between t[63]
        // and t[0], joining the two halves of the table at zero.
        const std::size_t partner = (slot + 1) & 63;
        v = t[partner] + ((diff(t[slot], t[partner]) * (1024 - frac)) >> 10);
      } else {
        // The entry after 31 in the table belongs to the most negative position, so slot 31 starts
        // from entry 30. Only s = 31744 reaches this, with a fraction of 0, which adds the full
        // difference.
        v = t[30] + ((diff(t[31], t[30]) * (1024 - frac)) >> 10);
      }
      v = Wrap16(v);
    }
  }
  // Takes the upper byte without rounding. A value in int16 range shifted down by 8 lies in -128
  // to 127, so no clamp follows.
  if (out_type == qxir::Tensor::INT8) v >>= 8;
  return v;
}

}  // namespace

void EvaluateLut2(const qxir::Layer& layer, LayerValues& values) {
  const qxir::Lut2LayerAttr& attr = static_cast<const qxir::Lut2Layer&>(layer).attr;
  RequireOneToOne(values);
  lut::LutAttrV31ForInt16 a;
  for (std::size_t z = 0; z < 6; ++z) a.tables[z] = attr.tables[z];
  a.left_line_range = attr.left_line_range;
  a.table_zone_ranges = attr.table_zone_ranges;
  a.right_line_range = attr.right_line_range;
  a.symmetry_mode = static_cast<std::int32_t>(attr.symmetry_mode);
  // The record has no enable_rounding: FLOOR, ROUND and CEIL only.
  switch (attr.round_mode) {
    // These codes are the numbering HardwareRounding reads back when ApplyZonedInt16 runs.
    case qxir::round_mode_t::FLOOR:
      a.round_mode = 0;
      break;
    case qxir::round_mode_t::ROUND:
      a.round_mode = 1;
      break;
    case qxir::round_mode_t::CEIL:
      a.round_mode = 2;
      break;
    default:
      values.Fail("round_mode " + std::to_string(static_cast<std::int32_t>(attr.round_mode)) +
                  " is none of FLOOR, ROUND and CEIL");
  }
  a.enable_saturate = attr.enable_saturate;
  ApplyZonedInt16(values, a);
}

void EvaluateLutFast(const qxir::Layer& layer, LayerValues& values) {
  const qxir::LutFastLayerAttr& attr = static_cast<const qxir::LutFastLayer&>(layer).attr;
  RequireOneToOne(values);
  const qxir::Tensor& in = values.Input(0);
  qxir::Tensor& out = values.Output(0);
  RequireType(values, in, {qxir::Tensor::INT16}, "input");
  RequireType(values, out, {qxir::Tensor::INT8, qxir::Tensor::INT16}, "output");
  // Equal boundaries are accepted. Were the left one above the right one, inputs between them
  // would satisfy both line conditions and the left line would take them.
  if (attr.boundary_left > attr.boundary_right) {
    values.Fail("boundary_left " + std::to_string(attr.boundary_left) + " lies above boundary_right " +
                std::to_string(attr.boundary_right));
  }
  for (std::size_t i = 0; i < ElementCount(out.shape); ++i) {
    SetInt(out, i, EvaluateFast(values, attr, GetInt(in, i), out.element_type));
  }
}

void EvaluateSLut(const qxir::Layer& layer, LayerValues& values) {
  const qxir::SLutLayerAttr& attr = static_cast<const qxir::SLutLayer&>(layer).attr;
  RequireOneToOne(values);
  // Field for field into the six-zone record, zone values taken as their low 16 bits.
  lut::LutAttrForZ9 a;
  // The output references must be passed in the order the macro below lists the fields. All nine
  // have one type, so a swapped pair would still compile.
  auto zone = [](const qxir::SLutZone& z, std::int16_t& k, std::int16_t& b, std::int16_t& lsh, std::int16_t& rsh,
                 std::int16_t& min, std::int16_t& max, std::int16_t& neg_min, std::int16_t& neg_max,
                 std::int16_t& neg_k) {
    k = static_cast<std::int16_t>(z.k);
    b = static_cast<std::int16_t>(z.b);
    lsh = static_cast<std::int16_t>(z.lsh);
    rsh = static_cast<std::int16_t>(z.rsh);
    min = static_cast<std::int16_t>(z.min);
    max = static_cast<std::int16_t>(z.max);
    neg_min = static_cast<std::int16_t>(z.neg_min);
    neg_max = static_cast<std::int16_t>(z.neg_max);
    neg_k = static_cast<std::int16_t>(z.neg_k);
  };
// Pastes the zone's name onto each field suffix, so the layer's zone and the record's fields must
// share that name.
#define QXDK_REFERENCE_ZONE(name)                                                                                   \
  zone(attr.name, a.name##_k, a.name##_b, a.name##_lsh, a.name##_rsh, a.name##_min, a.name##_max, a.name##_neg_min, \
       a.name##_neg_max, a.name##_neg_k)
  QXDK_REFERENCE_ZONE(dense);
  QXDK_REFERENCE_ZONE(sparse);
  QXDK_REFERENCE_ZONE(left);
  QXDK_REFERENCE_ZONE(right);
  QXDK_REFERENCE_ZONE(xmin);
  QXDK_REFERENCE_ZONE(xmax);
#undef QXDK_REFERENCE_ZONE
  a.symmetry_k = static_cast<std::int16_t>(attr.symmetry_k);
  a.symmetry_b = static_cast<std::int16_t>(attr.symmetry_b);
  // Unlike the zone values, table entries outside int16 are refused.
  a.sparse_table = Int16Table(values, attr.sparse_table, "sparse_table value");
  a.dense_table = Int16Table(values, attr.dense_table, "dense_table value");
  a.enable_symmetry = attr.enable_symmetry;
  a.enable_rounding = attr.enable_rounding;
  ApplyZ9(values, a);
}

void EvaluateLookupTable(const qxir::Layer& layer, LayerValues& values) {
  const qxir::LutLayerAttr& attr = static_cast<const qxir::LutLayer&>(layer).attr;
  RequireOneToOne(values);
  const qxir::Tensor& in = values.Input(0);
  qxir::Tensor& out = values.Output(0);
  RequireType(values, out, {qxir::Tensor::INT8, qxir::Tensor::INT16}, "output");
  // idx_bits says how many fraction bits the table mappings give a position; the zones of the
  // table hardware take 4 whatever it says (the second generation accepts only 4), so it moves no
  // shift here. With enable_symmetry a negative input is served by the mirrored zones and
  // y(-x) = y(x) for symmetry_k 1, symmetry_b - y(x) for symmetry_k -1.
  const bool symmetric = attr.enable_symmetry;
  if (symmetric && attr.symmetry_k != 1 && attr.symmetry_k != -1) {
    values.Fail("symmetry_k " + std::to_string(attr.symmetry_k) + " is neither 1 nor -1");
  }
  // The six-zone record of the table, built from the layer's fields at the tensors' shifts.
  const int s_in = TensorShift(values, in, 0);
  // EvaluateZ9 drops the low 8 bits for an int8 output, so the lines are built 8 bits finer: an
  // int8 output at shift 4 is computed at shift 12.
  const int s_out = TensorShift(values, out, 0) + (out.element_type == qxir::Tensor::INT8 ? 8 : 0);
  auto bound = [&](std::int32_t fixed, float real) -> std::int64_t {
    if (!attr.use_float_min_max) return fixed;
    // A real bound becomes fixed point at the input's shift, rounding halves away from zero: 1.5
    // at shift 8 becomes 384.
    return static_cast<std::int64_t>(std::round(std::ldexp(static_cast<double>(real), s_in)));
  };
  const std::int64_t dense_min = bound(attr.dense_min, attr.dense_min_float);
  const std::int64_t dense_max = bound(attr.dense_max, attr.dense_max_float);
  const std::int64_t sparse_min = bound(attr.sparse_min, attr.sparse_min_float);
  const std::int64_t sparse_max = bound(attr.sparse_max, attr.sparse_max_float);
  const std::int64_t x_min = bound(attr.x_min, attr.x_min_float);
  const std::int64_t x_max = bound(attr.x_max, attr.x_max_float);
  // An offset halved into int16, each halving moving one bit into its left shift.
  auto offset = [&](std::int64_t beta, std::int16_t& b, std::int16_t& lsh) {
    std::int64_t shift = s_in;
    // A beta of 100000 is halved twice to 25000 and its left shift grows by 2. Division truncates
    // towards zero, so the low bits of a large offset can be lost.
    while (beta < kInt16Min || beta > kInt16Max) {
      beta /= 2;
      ++shift;
    }
    b = static_cast<std::int16_t>(beta);
    lsh = Int16Field(values, shift, "left shift");
  };
  auto shift_field = [&](std::int64_t v, const char* name) {
    // The evaluator uses only the low 5 bits of a left or right shift, so 32 would act as 0.
    // Checking here turns that into an error.
    if (v < 0 || v > 31) values.Fail(std::string(name) + " " + std::to_string(v) + " lies outside 0 to 31");
    return static_cast<std::int16_t>(v);
  };
  lut::LutAttrForZ9 a;
  a.dense_k = Int16Field(values, attr.dense_scale, "dense_scale");
  offset(attr.dense_beta, a.dense_b, a.dense_lsh);
  // The dense and sparse shifts do not involve s_out, since they lead to a table position. The
  // table entries themselves already hold output values.
  a.dense_rsh = shift_field(s_in + attr.dense_shift - (attr.pointwise_shift ? 1 : 0), "dense right shift");
  a.dense_min = Int16Field(values, dense_min, "dense_min");
  a.dense_max = Int16Field(values, dense_max, "dense_max");
  a.sparse_k = Int16Field(values, attr.sparse_scale, "sparse_scale");
  offset(attr.sparse_beta, a.sparse_b, a.sparse_lsh);
  a.sparse_rsh = shift_field(s_in + attr.sparse_shift - (attr.pointwise_shift ? 1 : 0), "sparse right shift");
  a.sparse_min = Int16Field(values, sparse_min, "sparse_min");
  a.sparse_max = Int16Field(values, sparse_max, "sparse_max");
  a.dense_table = Int16Table(values, attr.dense_table, "dense_table value");
  a.sparse_table = Int16Table(values, attr.sparse_table, "sparse_table value");
  a.left_k = Int16Field(values, attr.left_scale, "left_scale");
  offset(attr.left_beta, a.left_b, a.left_lsh);
  a.left_lsh = shift_field(a.left_lsh, "left left shift");
  // Brings x * scale from shift s_in + left_shift to the output's. With s_in 8, left_shift 10 and
  // s_out 12 the shift is 6: input 256 with scale 1024, both 1.0, gives 262144 >> 6 = 4096, again
  // 1.0 at shift 12.
  a.left_rsh = shift_field(s_in + attr.left_shift - s_out, "left right shift");
  a.left_min = Int16Field(values, x_min, "x_min");
  // The left line ends where the lower of the two table ranges begins, and the right line starts
  // where the higher one ends. Both casts keep the value, as the candidates have passed
  // Int16Field.
  a.left_max = static_cast<std::int16_t>(dense_min < sparse_min ? dense_min : sparse_min);
  a.right_k = Int16Field(values, attr.right_scale, "right_scale");
  offset(attr.right_beta, a.right_b, a.right_lsh);
  a.right_lsh = shift_field(a.right_lsh, "right left shift");
  a.right_rsh = shift_field(s_in + attr.right_shift - s_out, "right right shift");
  a.right_min = static_cast<std::int16_t>(sparse_max > dense_max ? sparse_max : dense_max);
  a.right_max = Int16Field(values, x_max, "x_max");
  // Beyond the bounds the outer lines are held at their values at x_min and x_max, rounded down as
  // every shift of the table: the layer has no rounding switch.
  const std::int64_t beta_shift = s_in < 0 ? 0 : s_in;
  // With symmetry, negative inputs go to the mirrored zones, so the plain zones need to start only
  // at 0.
  a.xmin_min = static_cast<std::int16_t>(symmetric ? 0 : kInt16Min);
  a.xmin_max = a.left_min;
  // The offset holds the line's value at x_min, already at the output's scale, and must fit int16.
  // It uses the unhalved left_beta, so bits lost while halving the offset do not enter here.
  a.xmin_b = Int16Field(values,
                        ShiftRight32(x_min * attr.left_scale + Wrap32(std::int64_t{attr.left_beta} << beta_shift),
                                     a.left_rsh, Rounding::kFloor),
                        "value at x_min");
  a.xmax_min = a.right_max;
  a.xmax_max = static_cast<std::int16_t>(kInt16Max);
  a.xmax_b = Int16Field(values,
                        ShiftRight32(x_max * attr.right_scale + Wrap32(std::int64_t{attr.right_beta} << beta_shift),
                                     a.right_rsh, Rounding::kFloor),
                        "value at x_max");
  // This orders the outer bounds only. A gap between the dense and sparse ranges passes, and an
  // input that falls into it fails later in EvaluateZ9.
  if (!(a.xmin_min <= a.xmin_max && a.xmin_max <= a.left_max && a.left_max <= a.right_min &&
        a.right_min <= a.right_max)) {
    values.Fail(symmetric ? "the bounds 0, x_min, dense and sparse ranges and x_max are not in increasing order"
                          : "the bounds x_min, dense and sparse ranges and x_max are not in increasing order");
  }
  // The mirrored zones: every bound and slope negated; xmin serves -x_min..0, xmax what lies
  // below -x_max.
  if (symmetric) {
    auto mirror = [](std::int16_t& neg_min, std::int16_t& neg_max, std::int16_t& neg_k, std::int16_t min,
                     std::int16_t max, std::int16_t k) {
      // With bound and slope both negated, x * neg_k at -x equals x * k, so a mirrored input gets
      // the same position or line value as its positive twin. The order check above has already
      // made x_min, x_max and both range starts non-negative.
      neg_min = static_cast<std::int16_t>(-min);
      neg_max = static_cast<std::int16_t>(-max);
      neg_k = static_cast<std::int16_t>(-k);
    };
    mirror(a.dense_neg_min, a.dense_neg_max, a.dense_neg_k, a.dense_min, a.dense_max, a.dense_k);
    mirror(a.sparse_neg_min, a.sparse_neg_max, a.sparse_neg_k, a.sparse_min, a.sparse_max, a.sparse_k);
    mirror(a.left_neg_min, a.left_neg_max, a.left_neg_k, a.left_min, a.left_max, a.left_k);
    mirror(a.right_neg_min, a.right_neg_max, a.right_neg_k, a.right_min, a.right_max, a.right_k);
    a.xmin_neg_min = 0;
    a.xmin_neg_max = static_cast<std::int16_t>(-a.xmin_max);
    a.xmax_neg_min = static_cast<std::int16_t>(-a.xmax_min);
    a.xmax_neg_max = static_cast<std::int16_t>(kInt16Min);
    a.enable_symmetry = true;
    a.symmetry_k = static_cast<std::int16_t>(attr.symmetry_k);
    // symmetry_b counts only when the value is negated. For symmetry_k 1 it is set to 0 and the
    // layer's value is neither used nor range-checked.
    a.symmetry_b = attr.symmetry_k == -1 ? Int16Field(values, attr.symmetry_b, "symmetry_b") : std::int16_t{0};
  }
  // The left and right lines had their left shifts checked when they were built; these are the two
  // that remain.
  for (std::int16_t lsh : {a.dense_lsh, a.sparse_lsh}) shift_field(lsh, "table left shift");
  ApplyZ9(values, a);
}

void EvaluateStepwiseFit(const qxir::Layer& layer, LayerValues& values) {
  const auto& fit = static_cast<const qxir::StepwiseFit&>(layer);
  RequireOneToOne(values);
  const qxir::Tensor& in = values.Input(0);
  qxir::Tensor& out = values.Output(0);
  // One entry for each int8 value, or for an int32 input one for each of the 256 steps that 255
  // boundaries separate.
  if (fit.output_table.size() != 256) {
    values.Fail("output_table holds " + std::to_string(fit.output_table.size()) + " values, needs 256");
  }
  const bool int8_input = in.element_type == qxir::Tensor::INT8;
  if (!int8_input) {
    // An int8 input cannot reach this check; its type is listed so that the message names
    // everything the layer takes.
    RequireType(values, in, {qxir::Tensor::INT8, qxir::Tensor::INT32}, "input");
    if (fit.boundary_table.size() != 255) {
      values.Fail("boundary_table holds " + std::to_string(fit.boundary_table.size()) + " values, needs 255");
    }
  }
  for (std::size_t i = 0; i < ElementCount(out.shape); ++i) {
    const std::int64_t x = GetInt(in, i);
    // int8: the entry at x + 128; int32: the entry at the number of boundaries below x.
    std::size_t at = 0;
    if (int8_input) {
      // Maps -128 to entry 0 and 127 to entry 255. The boundary table is not read for int8, which
      // is why its size is checked only for int32.
      at = static_cast<std::size_t>(x + 128);
    } else {
      while (at < fit.boundary_table.size() && fit.boundary_table[at] < x) ++at;
    }
    // The scan stops at the first boundary not below x, so it counts the boundaries below x only
    // if they ascend. An input equal to a boundary stays in the step beneath it, and at ends at
    // 255 at most.
    SetInt(out, i, fit.output_table[at]);
  }
}

// The tensor's element type selects the encoding: int16 values or text held in int8. Either way
// the contents pass a fault check before they are parsed, and a fault is reported with the
// tensor's name.
std::shared_ptr<lut::LutAttrForTnx> ReadTableParameters(const LayerValues& values, const qxir::Tensor& table) {
  std::shared_ptr<lut::LutAttrForTnx> attr;
  if (table.element_type == qxir::Tensor::INT16) {
    std::vector<std::int16_t> params(ElementCount(table.shape));
    for (std::size_t i = 0; i < params.size(); ++i) params[i] = static_cast<std::int16_t>(GetInt(table, i));
    const std::string fault = lut::TableParamFault(params);
    if (!fault.empty()) values.Fail("table " + table.name + " " + fault);
    lut::CreateLutAttrFromTable(params, attr);
    return attr;
  }
  if (table.element_type != qxir::Tensor::INT8) {
    values.Fail("table " + table.name + " has element type " + qxir::ElementTypeName(table.element_type) +
                "; the table parameters are int16 values or int8 text");
  }
  const std::string_view text(reinterpret_cast<const char*>(table.data.data()), table.data.size());
  const std::string fault = lut::TableTextFault(text);
  if (!fault.empty()) values.Fail("table " + table.name + " " + fault);
  lut::ReadLutAttrFromTable(text, attr);
  return attr;
}

// The record's kind decides which derived type the casts below use, so kind and actual type must
// agree. channel matters only to kind 1.
std::int64_t LookUp(const LayerValues& values, const lut::LutAttrForTnx& table, std::int64_t x, std::size_t channel,
                    qxir::Tensor::element_type_t in_type, qxir::Tensor::element_type_t out_type) {
  auto require = [&](bool fits, const char* what) {
    if (!fits) {
      values.Fail(std::string("a table of kind ") + std::to_string(table.GetKind()) + " takes " + what + ", not " +
                  qxir::ElementTypeName(in_type) + " to " + qxir::ElementTypeName(out_type));
    }
  };
  const bool int8_in = in_type == qxir::Tensor::INT8;
  const bool int16_in = in_type == qxir::Tensor::INT16;
  const bool narrow_out = out_type == qxir::Tensor::INT8 || out_type == qxir::Tensor::INT16;
  switch (table.GetKind()) {
    case 0:
      require((int8_in || int16_in) && narrow_out, "int8 or int16 to int8 or int16");
      return EvaluateZ9(values, static_cast<const lut::LutAttrForZ9&>(table), x, out_type);
    case 1: {
      require(int8_in && out_type == qxir::Tensor::INT8, "int8 to int8");
      // Even and odd channels have tables of their own, indexed by the byte read as unsigned.
      const auto& bytes = static_cast<const lut::LutAttrV31ForInt8&>(table);
      const auto& t = channel % 2 == 0 ? bytes.even_channel_table : bytes.odd_channel_table;
      // Reading the byte as unsigned puts negative inputs in the upper half: -1 picks entry 255
      // and -128 entry 128.
      return t[static_cast<std::uint8_t>(x)];
    }
    case 2: {
      require(int16_in && narrow_out, "int16 to int8 or int16");
      const auto& zoned = static_cast<const lut::LutAttrV31ForInt16&>(table);
      // Records read from a tensor do not pass through ApplyZonedInt16, so the mode is checked
      // here for each lookup.
      if (zoned.symmetry_mode < 0 || zoned.symmetry_mode > 2) {
        values.Fail("symmetry mode " + std::to_string(zoned.symmetry_mode) + " is none of 0, 1 and 2");
      }
      return EvaluateZonedInt16(zoned, x, HardwareRounding(values, zoned.round_mode), out_type);
    }
    default:
      values.Fail("a table of kind " + std::to_string(table.GetKind()) + " is not looked up here");
  }
}

// Shared by the element-wise division and the layer normalisation. a needs an element for every
// output element, while b may have just one per position. Shapes are not checked here, so callers
// must see to that.
void DivideThroughTable(const LayerValues& values, const qxir::Tensor& a, const qxir::Tensor& b,
                        const qxir::Tensor& table, const ScaledProduct& product, qxir::Tensor& out) {
  const std::shared_ptr<lut::LutAttrForTnx> attr = ReadTableParameters(values, table);
  const std::size_t channels = InnerExtent(out.shape);
  // A divisor of one channel divides every channel of its position.
  const bool per_position = InnerExtent(b.shape) == 1 && channels != 1;
  for (std::size_t i = 0; i < ElementCount(out.shape); ++i) {
    const std::size_t c = i % channels;
    // With 4 output channels, elements 4 to 7 all read divisor 1.
    const std::size_t at = per_position ? i / channels : i;
    // b's reciprocal in b's element type, times a.
    const std::int64_t reciprocal =
        LookUp(values, *attr, GetInt(b, at), at % InnerExtent(b.shape), b.element_type, b.element_type);
    const int accu = static_cast<int>(PerChannel(values, product.accu_right_shift, c, channels, "accu_right_shift"));
    // Saturation to int16 comes before the scale, so a large product is cut off even if the later
    // shift would have brought it into range. This first shift rounds down whatever the layer's
    // rounding mode is.
    const std::int64_t narrow =
        Saturate(ShiftRound(GetInt(a, i) * reciprocal, accu, Rounding::kFloor), qxir::Tensor::INT16);
    const std::int64_t scaled = narrow * PerChannel(values, product.output_scale, c, channels, "output_scale");
    const int shift =
        static_cast<int>(PerChannel(values, product.output_right_shift, c, channels, "output_right_shift"));
    // For a = 1000 and a reciprocal of 300, accu 4 gives 18750, scale 3 gives 56250, and a shift
    // of 9 with half-up rounding gives 110.
    SetInt(out, i, Saturate(ShiftRound(scaled, shift, product.rounding), out.element_type));
  }
}

void EvaluateSElementwiseDiv(const qxir::Layer& layer, LayerValues& values) {
  const auto& div = static_cast<const qxir::SElementwiseDiv&>(layer);
  const Rounding rounding = RoundingOf(values, div.round_mode, div.enable_rounding);
  if (values.InputCount() != 3 || values.OutputCount() != 1) {
    values.Fail("has " + std::to_string(values.InputCount()) + " inputs and " + std::to_string(values.OutputCount()) +
                " outputs, needs 3 and 1");
  }
  const qxir::Tensor& a = values.Input(0);
  const qxir::Tensor& b = values.Input(1);
  qxir::Tensor& out = values.Output(0);
  RequireIntegerTensor(values, a, "input");
  RequireIntegerTensor(values, b, "input");
  RequireIntegerTensor(values, out, "output");
  // The divisor must have the full shape here, although DivideThroughTable could take one value
  // per position. The table, input 2, has a shape of its own and is left out of the comparison.
  if (a.shape != b.shape || out.shape != a.shape) values.Fail("the two operands and the output differ in shape");
  DivideThroughTable(values, a, b, values.Input(2),
                     {div.output_scale, div.accu_right_shift, div.output_right_shift, rounding}, out);
}

}  // namespace qxdk::reference
