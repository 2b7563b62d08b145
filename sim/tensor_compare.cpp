// Tensor comparison: the element-type dispatch, the element comparison with its difference report,
// the floating-point against integer comparison, the box-list comparison of detection outputs, and
// the shift estimate and quantisation they use. One set of templates over ElementTraits serves every
// pair of element types; the instances are made at the end of this file.
#include "sim/tensor_compare.h"

#include <algorithm>
#include <array>
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iomanip>
#include <iostream>
#include <limits>
#include <set>
#include <sstream>

#include "common/numeric.h"
#include "common/report.h"

namespace qxdk {
namespace {

using U4 = T4<uint32_t>;

// Shorthands over ElementTraits for the two facts the templates below branch on: whether an
// element type is floating point and how many bits it has.
template <typename E>
constexpr bool kFloating = ElementTraits<E>::kFloating;
template <typename E>
constexpr int kBits = ElementTraits<E>::kBits;

/// A region whose size has a zero element becomes the whole tensor.
Roi Normalised(const Roi& roi, const U4& dims) { return roi.Empty() ? Roi(T4<int32_t>(), dims) : roi; }

/// True when the region lies inside `dims`: no negative coordinate and coordinate + size not above
/// the extent, computed without wrap-around.
bool Inside(const Roi& roi, const U4& dims) {
  // The coordinate is widened to 64 bits before the size is added. Coordinate 2147483647 with size
  // 4294967295 gives 6442450942, which fails against a 32-bit extent instead of wrapping to a
  // small number.
  auto one = [](int32_t coord, uint32_t size, uint32_t extent) {
    return coord >= 0 && static_cast<int64_t>(coord) + size <= extent;
  };
  return one(roi.coord.n, roi.size.n, dims.n) && one(roi.coord.h, roi.size.h, dims.h) &&
         one(roi.coord.w, roi.size.w, dims.w) && one(roi.coord.c, roi.size.c, dims.c);
}

/// The region as its size joined by "x", "@[", its coordinate joined by "," and "]".
std::string RoiText(const Roi& roi) { return roi.size.ToShapeString() + "@[" + roi.coord.ToString(true) + "]"; }

uint64_t ElementCount(const U4& dims) { return dims.reduceMultiply(); }

/// Strides (H·W·C, W·C, C, 1) and the linear index of a region's origin.
struct Layout {
  // Elements to skip for one step along n, h or w; a step along c is one element. For dims (1, 4,
  // 5, 3) they are 60, 15 and 3.
  uint64_t n, h, w;
  uint64_t origin;
  // The coordinates are signed and go into unsigned 64-bit products, so a region must have passed
  // Inside before a Layout is built from it; the users below keep that order. With dims (1, 4, 5,
  // 3) a region starting at (0, 1, 2, 0) has origin 15 + 6 = 21.
  Layout(const U4& dims, const Roi& roi)
      : n(static_cast<uint64_t>(dims.h) * dims.w * dims.c),
        h(static_cast<uint64_t>(dims.w) * dims.c),
        w(dims.c),
        origin(roi.coord.n * n + roi.coord.h * h + roi.coord.w * w + static_cast<uint64_t>(roi.coord.c)) {}
  // The position is relative to the region, not to the tensor. Continuing the example above,
  // position (0, 1, 1, 2) gives 21 + 15 + 3 + 2 = 41.
  uint64_t At(const U4& p) const { return origin + p.n * n + p.h * h + p.w * w + p.c; }
};

// ---- Element values ----

/// The stored value sign- or zero-extended to 64 bits by its own signedness.
template <typename E>
uint64_t Extend64(ElementStorage<E> v) {
  // Going through int64_t replicates the sign bit: an int8 of -1 becomes 64 one bits, while a
  // uint8 of 255 stays 255. The subtractions in PairRules rely on this.
  if constexpr (ElementTraits<E>::kSigned) {
    return static_cast<uint64_t>(static_cast<int64_t>(v));
  } else {
    return static_cast<uint64_t>(v);
  }
}

/// The value converted to the narrow type N by its low bits, as a 64-bit signed number.
template <typename N>
int64_t ToNarrow(uint64_t bits) {
  // The low nibble moves to the top of a byte and comes back by an arithmetic shift, which copies
  // its sign bit: 0x0F becomes 0xF0 and then -1, and 0x07 becomes 0x70 and then 7.
  if constexpr (std::is_same_v<N, Int4Element>) {
    return static_cast<int64_t>(static_cast<int8_t>(static_cast<uint8_t>(bits << 4)) >> 4);
  } else if constexpr (std::is_same_v<N, Uint4Element>) {
    return static_cast<int64_t>(bits & 0xF);
  } else {
    return static_cast<int64_t>(static_cast<N>(bits));
  }
}

/// The text of an element's value in an element description: "%f" for floating point; otherwise the
/// stored value as a decimal (uint64 as unsigned, a 4-bit element as its stored byte).
template <typename E>
std::string ValueText(ElementStorage<E> v) {
  // Large enough for "%f" of the largest double, which takes 309 digits before the point, six
  // after it and a sign.
  char text[512];
  if constexpr (kFloating<E>) {
    std::snprintf(text, sizeof text, "%f", static_cast<double>(v));
  } else if constexpr (std::is_same_v<E, uint64_t>) {
    std::snprintf(text, sizeof text, "%" PRIu64, static_cast<uint64_t>(v));
  } else {
    std::snprintf(text, sizeof text, "%" PRId64, static_cast<int64_t>(v));
  }
  return text;
}

/// The rules of one pair of element types: the comparison type, equality, the deviation and the
/// number texts of the tallies.
template <typename Bad, typename Good, bool kFloatingPair = kFloating<Bad>>
struct PairRules;

// Floating pairs are computed in double as soon as one side is double, otherwise in float. A float
// 0.1 against a double 0.1 therefore differs by about 1.5e-9 and is reported.
template <typename Bad, typename Good>
struct PairRules<Bad, Good, true> {
  // The specialisation is picked from the bad type alone, so the reference type has to be checked
  // here; mixed pairs must be quantised to one integer type before they arrive.
  static_assert(kFloating<Good>, "a floating pair");
  using Compared = std::conditional_t<std::is_same_v<Bad, double> || std::is_same_v<Good, double>, double, float>;
  using Value = Compared;
  using Deviation = Compared;
  static Value BadValue(ElementStorage<Bad> b) { return static_cast<Compared>(b); }
  static Deviation Deviate(ElementStorage<Bad> b, ElementStorage<Good> g) {
    return static_cast<Compared>(b) - static_cast<Compared>(g);
  }
  // Only an exact zero deviation is equal; NaN fails the comparison and so differs.
  static bool Equal(ElementStorage<Bad> b, ElementStorage<Good> g) {
    // The bound is the smallest positive value of the type, so nothing but zero lies below it. +0
    // and -0 subtract to zero and are equal; two infinities of the same sign subtract to NaN and
    // count as different.
    return std::fabs(Deviate(b, g)) < std::numeric_limits<Compared>::denorm_min();
  }
  // NaN tallies as one value.
  static bool Same(Compared a, Compared b) { return a == b || (std::isnan(a) && std::isnan(b)); }
  static std::string Text(Compared v) {
    char text[512];
    // Ten significant digits for float and eighteen for double are enough to tell neighbouring
    // values apart, so the text in a report identifies the exact value.
    std::snprintf(text, sizeof text, std::is_same_v<Compared, double> ? "%.17e" : "%.9e", static_cast<double>(v));
    return text;
  }
  static std::string DeviationText(Compared v) { return Text(v); }
};

// Integer pairs carry values and deviations as 64-bit patterns. When the widths differ, a value
// that agrees after wrapping to the narrower type also counts as equal: an int32 of 300 matches an
// int8 of 44, because 300 - 256 = 44.
template <typename Bad, typename Good>
struct PairRules<Bad, Good, false> {
  static_assert(!kFloating<Good>, "an integer pair");
  // A 64-bit side needs the full 64-bit subtraction; the other pairs subtract in 32 bits, where an
  // int32 of -1 and a uint32 of 4294967295 have the same bits and are equal.
  static constexpr bool kWide64 = kBits<Bad> == 64 || kBits<Good> == 64;
  static constexpr bool kSameWidth = kBits<Bad> == kBits<Good>;
  // This pair keeps its 32-bit difference unsigned: 5 - 6 is reported as 4294967295, while other
  // pairs without a 64-bit side report -1.
  static constexpr bool kUint32Pair = std::is_same_v<Bad, uint32_t> && std::is_same_v<Good, uint32_t>;
  using Narrow = std::conditional_t<(kBits<Bad> <= kBits<Good>), Bad, Good>;
  using Value = uint64_t;
  using Deviation = uint64_t;

  static Value BadValue(ElementStorage<Bad> b) { return Extend64<Bad>(b); }
  // Forms the difference of the extended values and, for unequal widths, a second difference after
  // both sides are cut to the narrower type, then returns the smaller. Equal tests this result for
  // zero, so a change here changes which elements count as different.
  static Deviation Deviate(ElementStorage<Bad> b, ElementStorage<Good> g) {
    const uint64_t bad_bits = Extend64<Bad>(b);
    const uint64_t good_bits = Extend64<Good>(g);
    uint64_t wide;
    if constexpr (kWide64) {
      wide = bad_bits - good_bits;
    } else {
      // The subtraction is done on unsigned numbers so that wrap-around is defined; the next step
      // decides whether the 32-bit result is read with a sign.
      const uint32_t d = static_cast<uint32_t>(bad_bits) - static_cast<uint32_t>(good_bits);
      wide = kUint32Pair ? d : static_cast<uint64_t>(static_cast<int64_t>(static_cast<int32_t>(d)));
    }
    if constexpr (kSameWidth) {
      // With equal widths there is nothing to cut, so bits alone do not make small types equal: an
      // int8 of -1 against a uint8 of 255 deviates by -256.
      return wide;
    } else {
      uint64_t narrow;
      const int64_t a = ToNarrow<Narrow>(bad_bits);
      const int64_t c = ToNarrow<Narrow>(good_bits);
      if constexpr (kBits<Narrow> < 32) {
        // Values of fewer than 32 bits cannot overflow an int32 difference; the extremes for int8
        // are 127 - (-128) = 255 and -255.
        narrow = static_cast<uint64_t>(static_cast<int64_t>(static_cast<int32_t>(a) - static_cast<int32_t>(c)));
      } else {
        // A 32-bit narrow type means that the other side has 64 bits. The unsigned subtraction
        // avoids signed overflow, and the result is then extended by the signedness of the narrow
        // type.
        const uint32_t d = static_cast<uint32_t>(a) - static_cast<uint32_t>(c);
        narrow = ElementTraits<Narrow>::kSigned ? static_cast<uint64_t>(static_cast<int64_t>(static_cast<int32_t>(d)))
                                                : static_cast<uint64_t>(d);
      }
      // The minimum is taken on unsigned patterns, so a negative deviation counts as a very large
      // one. For an int8 of -1 against an int32 of 255 the wide difference is -256 and the narrow
      // one 0, so 0 wins and the pair is equal.
      return std::min(wide, narrow);
    }
  }
  static bool Equal(ElementStorage<Bad> b, ElementStorage<Good> g) { return Deviate(b, g) == 0; }
  static bool Same(uint64_t a, uint64_t b) { return a == b; }
  static std::string Text(uint64_t v) {
    char text[32];
    // Only the bad type matters here because the text shows the bad value. A uint64 above the
    // int64 maximum would print as negative in the signed format.
    if constexpr (std::is_same_v<Bad, uint64_t>) {
      std::snprintf(text, sizeof text, "%" PRIu64, v);
    } else {
      std::snprintf(text, sizeof text, "%" PRId64, static_cast<int64_t>(v));
    }
    return text;
  }
  // Deviations print as signed whatever the element types are, so 3 - 5 in a uint64 pair reads -2.
  static std::string DeviationText(uint64_t v) {
    char text[32];
    std::snprintf(text, sizeof text, "%" PRId64, static_cast<int64_t>(v));
    return text;
  }
};

}  // namespace

// ---- Shift estimate and quantisation ----

namespace {

/// The magnitude of an integer element in T's own width: the most negative value stays negative.
template <typename T>
int64_t Magnitude(ElementStorage<T> v) {
  // +8 does not fit into four bits, so -8 keeps its sign, as the most negative value of the wider
  // types does in the next branch.
  if constexpr (std::is_same_v<T, Int4Element>) {
    return v == -8 ? -8 : std::abs(static_cast<int>(v));
  } else if constexpr (ElementTraits<T>::kSigned) {
    using U = std::make_unsigned_t<T>;
    // Negating in the unsigned type avoids the overflow of negating the most negative value. An
    // int8 of -5 becomes 5, and -128 maps back to -128.
    const T m = v < 0 ? static_cast<T>(static_cast<U>(0) - static_cast<U>(v)) : v;
    return static_cast<int64_t>(m);
  } else {
    return static_cast<int64_t>(v);
  }
}

/// T's range as doubles, for saturation of a quantised value.
template <typename T>
void QuantisedRange(double& lowest, double& highest) {
  // The 4-bit types have their bounds written out, since numeric_limits of the storage would give
  // the range of the storage and not of the element.
  if constexpr (std::is_same_v<T, Int4Element>) {
    lowest = -8, highest = 7;
  } else if constexpr (std::is_same_v<T, Uint4Element>) {
    lowest = 0, highest = 15;
  } else {
    lowest = static_cast<double>(std::numeric_limits<T>::lowest());
    highest = static_cast<double>(std::numeric_limits<T>::max());
  }
}

// Converts a product to T by clamping it to T's range; for int8, 300 becomes 127 and -200 becomes
// -128. A fraction is dropped toward zero, so a caller that wants another rounding applies it
// first.
template <typename T>
ElementStorage<T> Saturate(float product) {
  using S = ElementStorage<T>;
  double lowest = 0, highest = 0;
  QuantisedRange<T>(lowest, highest);
  // NaN is turned into infinity so that it takes the upper clamp and yields T's maximum; left as
  // NaN it would fail both range tests and reach an undefined integer cast.
  if (std::isnan(product)) product = std::numeric_limits<float>::infinity();
  // The bounds are compared in double because a float cannot hold 2147483647 or 4294967295
  // exactly.
  const double v = product;
  if constexpr (kBits<T> == 64) {
    // 2^63 and 2^64 are exact doubles; the maxima themselves are not.
    if (v >= (ElementTraits<T>::kSigned ? 9223372036854775808.0 : 18446744073709551616.0))
      return std::numeric_limits<S>::max();
  } else {
    if (v >= highest) return static_cast<S>(highest);
  }
  if (v <= lowest) return static_cast<S>(lowest);
  if constexpr (ElementTraits<T>::kSigned) {
    // What is left lies strictly inside the range, so the cast to the 64-bit type is defined and
    // the final narrowing loses nothing.
    return static_cast<S>(static_cast<int64_t>(v));
  } else {
    return static_cast<S>(static_cast<uint64_t>(v));
  }
}

// Zero extents are refused before the counts are compared. Together with Normalised this
// guarantees that a region which replaces an empty one has at least one element, so later
// divisions by its size have a non-zero divisor.
void CheckDimsAndCounts(const U4& first_dims, const U4& second_dims, uint64_t first_count, uint64_t second_count) {
  if (ElementCount(first_dims) == 0 || ElementCount(second_dims) == 0)
    QXDK_INTERNAL_ERROR("dim1 or dim2 can't have n/h/w/c 0");
  QXDK_CHECK(first_count == ElementCount(first_dims));
  QXDK_CHECK(second_count == ElementCount(second_dims));
}

}  // namespace

// For each channel of the region, finds the power of two that scales the floating values to the
// integers: the rounded log2 of the sum of integer magnitudes over the sum of floating magnitudes.
// Sums of 512 and 4.0 give a ratio of 128 and a shift of 7. The result is indexed by the channel
// of the floating tensor.
template <typename T, typename F>
std::vector<int8_t> EstimateChannelShifts(const ElementStorage<T>* ints, const F* floats, uint64_t int_count,
                                          uint64_t float_count, U4 int_dims, U4 float_dims, Roi int_roi,
                                          Roi float_roi) {
  CheckDimsAndCounts(int_dims, float_dims, int_count, float_count);
  int_roi = Normalised(int_roi, int_dims);
  float_roi = Normalised(float_roi, float_dims);
  // The two regions may start at different coordinates but must have the same size, because one
  // set of loops walks both, each through its own layout.
  QXDK_CHECK(int_roi.size == float_roi.size);
  if (!Inside(int_roi, int_dims)) QXDK_INTERNAL_ERROR("bad ROI or dimension");
  if (!Inside(float_roi, float_dims)) QXDK_INTERNAL_ERROR("bad ROI or dimension");
  // One entry per channel of the whole floating tensor, as QuantizeByChannelShifts demands;
  // channels outside the region keep 0.
  std::vector<int8_t> shifts(float_dims.c, 0);
  const Layout int_layout(int_dims, int_roi);
  const Layout float_layout(float_dims, float_roi);
  const U4 size = int_roi.size;
  // Per-channel sums, each formed in the (n, h, w) order of the region; the channels are summed
  // side by side so that the tensors are read once, in memory order.
  std::vector<uint64_t> sums(size.c, 0);  // wraps like the 64-bit sum it is; read as signed below
  // Single-precision inputs are also summed in double, which keeps the rounding error of long sums
  // small.
  std::vector<double> totals(size.c, 0.0);
  for (uint32_t n = 0; n < size.n; ++n) {
    for (uint32_t h = 0; h < size.h; ++h) {
      for (uint32_t w = 0; w < size.w; ++w) {
        // Channels are adjacent in memory, so the start of the channel run is computed once and
        // the inner loop just indexes from it.
        const ElementStorage<T>* int_row = ints + int_layout.At(U4(n, h, w, 0));
        const F* float_row = floats + float_layout.At(U4(n, h, w, 0));
        for (uint32_t i = 0; i < size.c; ++i) {
          sums[i] += static_cast<uint64_t>(Magnitude<T>(int_row[i]));
          if constexpr (std::is_same_v<F, float>) {
            totals[i] += static_cast<double>(std::fabs(float_row[i]));
          } else {
            totals[i] += std::fabs(float_row[i]);
          }
        }
      }
    }
  }
  for (uint32_t i = 0; i < size.c; ++i) {
    const double total = totals[i];
    // 31 stays when no shift can be estimated: the floating total is next to nothing or NaN, or
    // the ratio is not positive, as for a channel whose integers are all zero.
    int8_t shift = 31;
    const bool estimated = std::fabs(total) > 2.220446049250313e-16;
    // The sum is read back as signed here, so kept negative magnitudes can make the ratio
    // negative; the next test then leaves the default shift and log2 gets no negative argument.
    const double ratio = estimated ? static_cast<double>(static_cast<int64_t>(sums[i])) / total : 0.0;
    if (estimated && ratio > 0) {
      // std::lround rounds halves away from zero, and the low eight bits are stored as a signed
      // byte. A ratio of 0.25 has log2 -2, passes through 0xFE and is stored as -2.
      shift = static_cast<int8_t>(static_cast<uint8_t>(static_cast<uint64_t>(std::lround(std::log2(ratio))) & 0xFF));
    }
    // The loop counts channels from the start of the region, while the result is indexed by tensor
    // channel: with a region starting at channel 4, the first sum belongs to entry 4.
    shifts.at(static_cast<size_t>(float_roi.coord.c) + i) = shift;
  }
  return shifts;
}

// Multiplies the values of the region by two to the power of their channel's shift, rounds down
// and clamps to T. With shift 7, 0.5 becomes 64, and 1.5 gives 192, which int8 clamps to 127. The
// result has the shape of the whole tensor with zeros outside the region, so the same dims and
// region can be used to compare it.
template <typename T>
std::vector<ElementStorage<T>> QuantizeByChannelShifts(const float* values, uint64_t count, U4 dims,
                                                       const int8_t* shifts, size_t shift_count, Roi roi) {
  QXDK_CHECK(count == ElementCount(dims));
  // One shift is needed for every channel of the tensor, not just for those in the region, because
  // the factors are looked up by tensor channel.
  QXDK_CHECK(shift_count == dims.c);
  roi = Normalised(roi, dims);
  QXDK_CHECK(Inside(roi, dims));
  std::vector<ElementStorage<T>> result(count, 0);
  // The factor of every channel once: 2^shift is exact in single precision for any 8-bit shift.
  std::vector<float> factors(shift_count);
  for (size_t c = 0; c < shift_count; ++c) factors[c] = std::ldexp(1.0f, shifts[c]);
  const Layout layout(dims, roi);
  for (uint32_t n = 0; n < roi.size.n; ++n) {
    for (uint32_t h = 0; h < roi.size.h; ++h) {
      for (uint32_t w = 0; w < roi.size.w; ++w) {
        const uint64_t row = layout.At(U4(n, h, w, 0));
        // The row index already contains the region's channel offset through the layout origin;
        // the factors need the same offset added so that both can be indexed by c.
        const float* factor = factors.data() + roi.coord.c;
        for (uint32_t c = 0; c < roi.size.c; ++c) {
          // The floor must come before Saturate, whose cast truncates toward zero: -0.5 has to
          // become -1 and not 0.
          result[row + c] = Saturate<T>(std::floor(factor[c] * values[row + c]));
        }
      }
    }
  }
  return result;
}

// ---- View rows and box scores ----

void PrintViewRows(const ViewRowsContext& context, const std::vector<std::string>& rows, uint32_t width) {
  std::ostream& out = *context.out;
  // The number of tensor lines that one printed row stands for. At 1 the labels show single lines,
  // otherwise ranges.
  const uint32_t step = context.pixel_block.h;
  const std::string frame =
      std::string(step == 1 ? "bad H " : "  bad H  ") + "+" + std::string(width, '-') + "+ good H\n";
  out << frame;
  // The row count is rounded up so that a partial last block gets a row. A region 100 lines high
  // with 7 lines per row gives 105 / 7 = 15 rows, which is also the height of the maps SliceReport
  // builds.
  const uint32_t row_count = AlignCeil(context.bad_roi.size.h, step) / step;
  auto label = [&](const Roi& roi, uint32_t r, bool right_side) {
    const uint32_t first = r * step + static_cast<uint32_t>(roi.coord.h);
    if (step == 1) {
      out << std::right << std::setw(5) << first << (right_side ? "\n" : " ");
    } else {
      // The last range is cut at the end of the region: with 100 lines, 7 per row and a region
      // starting at 0, row 14 reads 98~99 and not 98~104.
      const uint32_t last = static_cast<uint32_t>(roi.coord.h) + std::min((r + 1) * step, roi.size.h) - 1;
      // Unlike the width, left alignment stays set on a stream, so right alignment is restored at
      // the end of the label.
      out << std::right << std::setw(4) << first << "~" << std::left << std::setw(4) << last << std::right;
      if (right_side) out << "\n";
    }
  };
  for (uint32_t r = 0; r < row_count; ++r) {
    label(context.bad_roi, r, false);
    // There must be at least one string for each row of the region; the checked access fails on a
    // shorter list. The given width shapes the frame alone, so the strings should have that
    // length.
    out << "|" << rows.at(r) << "|";
    label(context.good_roi, r, true);
  }
  out << frame;
}

// Tells whether the scores of the first box_count boxes of list n never rise. Equal neighbours are
// accepted: 90, 90, 40 is sorted and 40, 41 is not. No boxes count as sorted.
bool AreBoxScoresSorted(const int16_t* data, uint64_t element_count, uint32_t n, U4 dims, uint64_t box_count) {
  // Starting above all possible scores lets the first box pass without a special case.
  int32_t previous = std::numeric_limits<int32_t>::max();
  for (uint64_t i = 0; i < box_count; ++i) {
    // Position 0 along w holds the byte size of the list, so box i sits at w = i + 1; its score is
    // the fifth element.
    const uint32_t index = U4::GetLinearIndex(dims, U4(n, 0, i + 1, 4));
    QXDK_CHECK(index < element_count);
    // The score is the low byte of the element read as signed, so 0x01FF gives -1 and the high
    // byte has no influence.
    const int32_t score = static_cast<int8_t>(static_cast<uint16_t>(data[index]) & 0xFF);
    if (score > previous) return false;
    previous = score;
  }
  return true;
}

// ---- Element comparison ----

namespace {

/// Any comparer of the pair, chosen by the kinds of its two element types.
template <typename Bad, typename Good>
int CompareAny(const ElementStorage<Bad>* bad, const ElementStorage<Good>* good, uint64_t bad_count,
               uint64_t good_count, U4 bad_dims, U4 good_dims, Roi bad_roi, Roi good_roi, int output_kind,
               bool abort_at_first_difference, int report_flags) {
  // Types of one kind are compared directly. In a mixed pair the order of the arguments decides
  // which comparer is used, since bad and good keep their roles in the counts and reports.
  if constexpr (kFloating<Bad> == kFloating<Good>) {
    return CompareTensorData<Bad, Good>(bad, good, bad_count, good_count, bad_dims, good_dims, bad_roi, good_roi,
                                        output_kind, abort_at_first_difference, report_flags);
  } else if constexpr (kFloating<Bad>) {
    return CompareFloatWithInt<Bad, Good>(bad, good, bad_count, good_count, bad_dims, good_dims, bad_roi, good_roi,
                                          output_kind, abort_at_first_difference, report_flags);
  } else {
    return CompareIntWithFloat<Bad, Good>(bad, good, bad_count, good_count, bad_dims, good_dims, bad_roi, good_roi,
                                          output_kind, abort_at_first_difference, report_flags);
  }
}

/// The stop switch: the first differing pair, then the run ends abnormally where a debugger can
/// catch it.
[[noreturn]] void StopAtDifference(const std::string& text) {
  // The text has to be written before the abort, which ends the process without unwinding the
  // stack.
  std::cerr << text << std::endl;
  std::abort();
}

std::string CoordText(const U4& p) {
  return std::to_string(p.n) + "," + std::to_string(p.h) + "," + std::to_string(p.w) + "," + std::to_string(p.c);
}

/// What an element description reads: both tensors with their strides and normalised regions.
template <typename Bad, typename Good>
struct CompareViews {
  // The pointers do not own the tensors, which must stay alive as long as a report formats
  // elements from them.
  const ElementStorage<Bad>* bad;
  const ElementStorage<Good>* good;
  U4 bad_dims, good_dims;
  Roi bad_roi, good_roi;
};

/// "[n, h, w, c](idx=i) = value" of the element at a position of the region of one side.
template <typename Bad, typename Good>
std::string FormatElementAt(const CompareViews<Bad, Good>& views, const U4& position, bool bad_side) {
  // The position is relative to the region, while the printed coordinate and index refer to the
  // whole tensor. For dims (1, 4, 5, 3), a region starting at (0, 1, 2, 0) and position (0, 1, 1,
  // 2) the text begins "[0, 2, 3, 2](idx=41)".
  const Roi& roi = bad_side ? views.bad_roi : views.good_roi;
  const U4& dims = bad_side ? views.bad_dims : views.good_dims;
  const U4 coord = roi.coord.ToUnsigned() + position;
  const U4 strides(dims.h * dims.w * dims.c, dims.w * dims.c, dims.c, 1);
  const uint32_t index = (coord * strides).reduceAdd();
  std::string text = "[" + std::to_string(coord.n) + ", " + std::to_string(coord.h) + ", " + std::to_string(coord.w) +
                     ", " + std::to_string(coord.c) + "](idx=" + std::to_string(index) + ") = ";
  text += bad_side ? ValueText<Bad>(views.bad[index]) : ValueText<Good>(views.good[index]);
  return text;
}

/// The box-list comparison of an int16 bad tensor: byte sizes, box counts, score order and, for the
/// stable-sort kind, the share of boxes both lists hold.
template <typename Good>
int CompareBoxLists(const int16_t* bad, const ElementStorage<Good>* good, uint64_t bad_count, uint64_t good_count,
                    U4 bad_dims, U4 good_dims, Roi r1, Roi r2, int output_kind, bool abort_at_first_difference,
                    int report_flags) {
  // A failed list check counts as one difference however many boxes are involved; with the stop
  // switch set the process ends here instead.
  auto mismatch = [&](const std::string& text) {
    if (abort_at_first_difference) std::abort();
    std::cerr << text << std::endl;
    return 1;
  };
  QXDK_CHECK(r1.size.n == r2.size.n);
  // Each index along n has its own byte size and its own boxes, so the lists are compared one by
  // one and the results added. The calls keep the output kind and the channel count and so come
  // back here with n = 1, which ends the recursion.
  if (r1.size.n > 1) {
    int result = 0;
    for (uint32_t i = 0; i < r1.size.n; ++i) {
      Roi b = r1, g = r2;
      b.coord.n += static_cast<int32_t>(i), b.size.n = 1;
      g.coord.n += static_cast<int32_t>(i), g.size.n = 1;
      result += CompareAny<int16_t, Good>(bad, good, bad_count, good_count, bad_dims, good_dims, b, g, output_kind,
                                          abort_at_first_difference, report_flags);
    }
    return result;
  }
  constexpr bool kFloatGood = kFloating<Good>;
  // Bytes counted per box when a stored size is turned into a box count. Both sides are divided by
  // the same unit, which depends on the kind of the reference type.
  constexpr uint32_t kUnit = kFloatGood ? 24 : 16;
  const uint32_t bad_index = U4::GetLinearIndex(bad_dims, r1.coord.ToUnsigned());
  const uint32_t good_index = U4::GetLinearIndex(good_dims, r2.coord.ToUnsigned());
  // The first element of the region holds the byte size of the list. It is read as unsigned, so a
  // stored -16 means 65520 bytes, or 4095 boxes of 16 bytes.
  const uint16_t bad_bytes = static_cast<uint16_t>(bad[bad_index]);
  uint16_t good_bytes = 0;
  // An integer reference is read through its storage: two bytes from the element, a missing
  // second byte at the buffer's end reading as 0; a floating one by value.
  auto good_score = [&](uint64_t index) -> int32_t {
    // A floating score is truncated to an integer and then cut to its low byte, as the score of
    // the int16 side is: 200.0 becomes 0xC8 and reads as -56.
    if constexpr (kFloatGood) {
      return static_cast<int8_t>(static_cast<uint32_t>(static_cast<int32_t>(good[index])) & 0xFF);
    } else {
      uint8_t first = 0;
      std::memcpy(&first, good + index, 1);
      return static_cast<int8_t>(first);
    }
  };
  if constexpr (kFloatGood) {
    const double v = good[good_index];
    // The condition is written as a negation so that NaN, which fails all the comparisons, is
    // rejected along with fractions and values outside 16 bits. The integer cast below depends on
    // this.
    if (!(v >= 0 && v <= 65535 && v == std::trunc(v))) {
      std::ostringstream text;
      text << "One of box byte size is not integer" << static_cast<int16_t>(bad_bytes) << " " << v;
      return mismatch(text.str());
    }
    good_bytes = static_cast<uint16_t>(static_cast<int32_t>(v));
  } else {
    // The reference may have elements of one byte, in which case the size spans two of them, so it
    // is put together from bytes with the low one first: 0x20 and 0x01 give 288, which is 18
    // boxes.
    const uint8_t* bytes = reinterpret_cast<const uint8_t*>(good);
    const uint64_t byte_index = static_cast<uint64_t>(good_index) * sizeof(ElementStorage<Good>);
    const uint64_t total = good_count * sizeof(ElementStorage<Good>);
    good_bytes = static_cast<uint16_t>(bytes[byte_index] | (byte_index + 1 < total ? bytes[byte_index + 1] << 8 : 0));
  }
  // A remainder means that a size does not describe whole boxes, and the counts below would
  // silently drop the rest.
  if (bad_bytes % kUnit != 0 || good_bytes % kUnit != 0) {
    return mismatch(FormatToString("One of box byte size is invalid that cannot be divisible by ", kUnit, ". ",
                                   bad_bytes, " ", good_bytes));
  }
  const uint64_t t1 = bad_bytes / kUnit;
  const uint64_t t2 = good_bytes / kUnit;
  // Every box-list kind except the one named here is compared element by element, including the
  // auxiliary stable-sort kind.
  if (output_kind != kOutputByDetectionPostProcessStableSort) {
    uint64_t boxes = t1;
    if (t1 != t2) {
      boxes = std::min(t1, t2);
      // Different counts are accepted when the smaller one fills the shorter tensor, whose w
      // extent is one size entry plus its boxes. With extents 101 and 201, counts of 100 and 150
      // compare the first 100 boxes, while 90 and 150 are a mismatch.
      if (boxes != std::min<uint64_t>(bad_dims.w - 1, good_dims.w - 1))
        return mismatch(FormatToString("Dpp unmatch number of box. num_box1: ", t1, " num_box2: ", t2));
    }
    if (boxes == 0) return 0;
    Roi b = r1, g = r2;
    // The boxes start behind the size entry at w = 0, which may differ between the sides once
    // unequal counts have been accepted.
    b.coord.w = 1, g.coord.w = 1;
    b.size = U4(r1.size.n, r1.size.h, boxes, r1.size.c);
    g.size = U4(r2.size.n, r2.size.h, boxes, r2.size.c);
    // Kind 0 replaces the box-list kind for the nested call, since the new region starts at a box
    // and no longer at a byte size.
    return CompareAny<int16_t, Good>(bad, good, bad_count, good_count, bad_dims, good_dims, b, g, 0,
                                     abort_at_first_difference, report_flags);
  }
  // The stable-sort list.
  if (!AreBoxScoresSorted(bad, bad_count, r1.coord.n, bad_dims, t1))
    return mismatch("Dpp output is not ordered by score of t1");
  {
    // The reference gets the same order check as AreBoxScoresSorted makes, but through good_score,
    // because its elements need not be int16.
    int32_t previous = std::numeric_limits<int32_t>::max();
    for (uint64_t i = 0; i < t2; ++i) {
      const uint32_t index = U4::GetLinearIndex(good_dims, U4(static_cast<uint32_t>(r2.coord.n), 0, i + 1, 4));
      QXDK_CHECK(index < good_count);
      const int32_t score = good_score(index);
      if (score > previous) return mismatch("Dpp output is not ordered by score of t2");
      previous = score;
    }
  }
  // Two empty lists are equal; leaving here also keeps the ratio below from dividing zero by zero.
  if (t1 == 0 && t2 == 0) return 0;
  const float ratio = static_cast<float>(std::min(t1, t2)) / static_cast<float>(std::max(t1, t2));
  const std::string counts = FormatToString(" t1 num_of_box: ", t1, " t2 num_of_box: ", t2);
  // A clear lack of boxes in the output fails, while a clear surplus just warns and goes on to the
  // content comparison. With 70 output boxes against 100 the ratio is 0.7 and the result a
  // mismatch; with 100 against 70 the comparison continues.
  if (ratio < 0.8f) {
    if (t1 < t2) return mismatch("Dpp stable sort output num of box is not within threshold of ref." + counts);
    QXDK_WARN(
        "Dpp stable sort output num of box is significantly less than num_of_box in dppComparison will be "
        "inaccurate (Does mxnet limit max num of box?).",
        counts);
  }
  // A reference without boxes has nothing to share with the output: a count mismatch.
  if (t2 == 0) return mismatch("Dpp stable sort output num of box is not within threshold of ref." + counts);
  // Boxes are matched by their exact int16 contents, so a reference of another element type that
  // gets this far ends in the internal error.
  if constexpr (!std::is_same_v<Good, int16_t>) {
    QXDK_INTERNAL_ERROR();
  } else {
    using Key = std::array<int16_t, 5>;
    // Reads the box at w = i as five consecutive elements, score included, starting at the
    // region's channel. Boxes are counted from 1 because w = 0 is the size entry.
    auto key_at = [](const int16_t* data, uint64_t count, const U4& dims, const Roi& roi, uint64_t i) {
      const uint32_t index =
          U4::GetLinearIndex(dims, U4(static_cast<uint32_t>(roi.coord.n), static_cast<uint32_t>(roi.coord.h), i,
                                      static_cast<uint32_t>(roi.coord.c)));
      // The last of the five elements is checked, which covers the four before it.
      QXDK_CHECK(static_cast<uint64_t>(index) + 4 < count);
      Key key;
      std::copy(data + index, data + index + 5, key.begin());
      return key;
    };
    // The longer list goes into the set and the shorter one is looked up in it, so the number of
    // matches cannot exceed the smaller count.
    const bool good_longer = t1 < t2;
    std::set<Key> keys;
    for (uint64_t i = 1; i <= (good_longer ? t2 : t1); ++i) {
      keys.insert(good_longer ? key_at(good, good_count, good_dims, r2, i) : key_at(bad, bad_count, bad_dims, r1, i));
    }
    uint64_t matched = 0;
    for (uint64_t i = 1; i <= (good_longer ? t1 : t2); ++i) {
      const Key key =
          good_longer ? key_at(bad, bad_count, bad_dims, r1, i) : key_at(good, good_count, good_dims, r2, i);
      // The set holds equal boxes once, so a lookup adds 0 or 1. The position of a box in its list
      // plays no part, which lets boxes of equal score appear in another order.
      matched += keys.count(key);
    }
    // The share is taken of the reference count. 90 output boxes against 100 with 85 found give
    // 0.85 and pass; 75 found give 0.75 and fail. The divisor is not zero, because an empty
    // reference has already returned.
    const float similarity = static_cast<float>(matched) / static_cast<float>(t2);
    if (similarity < 0 || similarity > 1) QXDK_INTERNAL_ERROR("Error while calculating dpp similarity");
    if (similarity < 0.8f) {
      return mismatch(FormatToString(
          "Dpp stable sort output data similarity is below the threshold. Actual threshold: ", similarity,
          " Required threshold: ", 0.8));
    }
    QXDK_WARN(
        "For dpp stable sort cpu operator output, comparsion with reference data is imprecise. The actual "
        "similartiy is ",
        similarity, " The current similarity threshold is ", 0.8);
    return 0;
  }
}

bool IsBoxListKind(int output_kind) {
  return output_kind == kOutputByDetectionPostProcess || output_kind == kOutputByRcnnPostProcess ||
         output_kind == kOutputByDetectionPostProcessStableSort || output_kind == kOutputByAuxDppStableSort;
}

/// The checks every comparer starts with, in their order; they leave the normalised regions. True
/// when the output is a box list to be compared as such.
bool CheckFront(const U4& bad_dims, const U4& good_dims, uint64_t bad_count, uint64_t good_count, Roi& bad_roi,
                Roi& good_roi, int output_kind, bool int16_bad) {
  CheckDimsAndCounts(bad_dims, good_dims, bad_count, good_count);
  // The channel count is tested on the region as the caller gave it, before an empty one is
  // replaced. A region with zero channels therefore takes the regular path even when the tensor
  // has five.
  const bool box_list = int16_bad && IsBoxListKind(output_kind) && bad_roi.size.c == 5;
  bad_roi = Normalised(bad_roi, bad_dims);
  good_roi = Normalised(good_roi, good_dims);
  return box_list;
}

/// The region checks of the regular path.
void CheckRegions(const U4& bad_dims, const U4& good_dims, const Roi& bad_roi, const Roi& good_roi) {
  // The sizes are compared before the bounds, since the scan takes its loop limits from the bad
  // region and uses them for both tensors. The start coordinates may differ.
  if (!(bad_roi.size == good_roi.size)) {
    QXDK_INTERNAL_ERROR("comparing different ROI sizes, ", bad_roi.size.ToString(true), " and ",
                        good_roi.size.ToString(true));
  }
  if (!Inside(bad_roi, bad_dims))
    QXDK_INTERNAL_ERROR("ROI (", RoiText(bad_roi), ") exceeds tensor size ", bad_dims.ToShapeString());
  if (!Inside(good_roi, good_dims))
    QXDK_INTERNAL_ERROR("ROI (", RoiText(good_roi), ") exceeds tensor size ", good_dims.ToShapeString());
}

/// The flat copy of a run-length output in single precision.
template <typename E>
std::vector<float> ToFloats(const ElementStorage<E>* data, uint64_t count) {
  std::vector<float> result(count);
  // Integers beyond 24 bits are rounded to the nearest float, so 16777217 becomes 16777216 before
  // it is compared.
  for (uint64_t i = 0; i < count; ++i) result[i] = static_cast<float>(data[i]);
  return result;
}

/// One slice's tallies, extremes and maps, and the report composed from them.
template <typename Bad, typename Good>
class SliceReport {
 public:
  using Rules = PairRules<Bad, Good>;

  // The front map has h rows by w columns and the side map h rows by c columns, each filled with
  // blanks. One report serves all slices along n and is reset by Start.
  SliceReport(const CompareViews<Bad, Good>& views, const U4& scale, const U4& map_size)
      : views_(views),
        scale_(scale),
        front_(map_size.h, std::string(map_size.w, ' ')),
        side_(map_size.h, std::string(map_size.c, ' ')) {}

  // The count and the maps are the only state cleared: the first Record after it sees a count of
  // zero and overwrites the first value, the first deviation, the flags and the six places.
  void Start() {
    count_ = 0;
    for (auto& row : front_) std::fill(row.begin(), row.end(), ' ');
    for (auto& row : side_) std::fill(row.begin(), row.end(), ' ');
  }

  uint32_t count() const { return count_; }
  // Counts a difference without details. Compose reads places that Record alone fills, so a slice
  // counted this way must not be composed.
  void Count() { ++count_; }

  /// A difference at position `p`, whose map row, front column and side column the caller knows.
  // Out of line, so that the scanning loops keep their registers.
  [[gnu::noinline]] void Record(const U4& p, ElementStorage<Bad> b, ElementStorage<Good> g, uint32_t map_row,
                                uint32_t front_column, uint32_t side_column) {
    const auto value = Rules::BadValue(b);
    const auto deviation = Rules::Deviate(b, g);
    front_[map_row][front_column] = 'x';
    side_[map_row][side_column] = 'x';
    if (count_ == 0) {
      first_value_ = value, first_deviation_ = deviation;
      one_value_ = one_deviation_ = true;
      // Differences must arrive in ascending (h, w, c) order. The first one of a slice is then the
      // topmost, and the most recent one is always the bottommost, without comparing h.
      topmost_ = bottommost_ = leftmost_ = rightmost_ = nearest_ = farthest_ = p;
    } else {
      // Once a value breaks the run the flag stays false, so the "all bad values" and "all
      // deviations" lines appear when the whole slice agrees.
      one_value_ = one_value_ && Rules::Same(first_value_, value);
      one_deviation_ = one_deviation_ && Rules::Same(first_deviation_, deviation);
      bottommost_ = p;
      // Ties go to the first position for leftmost and nearest, and to the last for rightmost and
      // farthest, hence the strict comparison on one side and the inclusive one on the other.
      if (p.w < leftmost_.w) leftmost_ = p;
      if (p.w >= rightmost_.w) rightmost_ = p;
      if (p.c < nearest_.c) nearest_ = p;
      if (p.c >= farthest_.c) farthest_ = p;
    }
    ++count_;
  }

  // Builds the text for the slice just scanned. It needs at least one recorded difference, because
  // the places and first values are read without a further check.
  std::string Compose(uint32_t slice, int report_flags) const {
    std::string text = "Comparing bad (";
    text += views_.bad_roi.size == views_.bad_dims ? "complete" : RoiText(views_.bad_roi);
    text += ") with good (";
    text += views_.good_roi.size == views_.good_dims ? "complete" : RoiText(views_.good_roi);
    text += "), ";
    // For a single difference all six places coincide, so one line with the element replaces the
    // list.
    if (count_ == 1) {
      text += "1 element is different:\n  bad" + FormatElementAt(views_, topmost_, true) + ", but good" +
              FormatElementAt(views_, topmost_, false) + "\n";
    } else {
      const uint64_t all = ElementCount(views_.bad_roi.size);
      // The percentage refers to the region over all n, not to this slice, and is rounded down.
      // With two slices of 500 elements, 250 differences in one of them read 25%. The product is
      // formed in 64 bits.
      text += std::to_string(count_) + " (" + std::to_string(static_cast<uint64_t>(count_) * 100 / all) +
              "%) elements are different:\n";
      if (one_value_) text += "  all bad values are " + Rules::Text(first_value_) + "\n";
      if (one_deviation_) text += "  all deviations (bad - good) are " + Rules::DeviationText(first_deviation_) + "\n";
      const std::array<const U4*, 6> places = {&topmost_, &bottommost_, &leftmost_, &rightmost_, &nearest_, &farthest_};
      static constexpr std::array<const char*, 6> kNames = {"topmost",   "bottommost", "leftmost",
                                                            "rightmost", "nearest",    "farthest"};
      // Names that share a position are joined on one line. When the first difference is also the
      // leftmost, the line starts with "topmost & leftmost", and the mark keeps leftmost from
      // being printed again.
      std::array<bool, 6> written{};
      for (size_t i = 0; i < places.size(); ++i) {
        if (written[i]) continue;
        text += "  ";
        text += kNames[i];
        for (size_t j = i + 1; j < places.size(); ++j) {
          if (!written[j] && *places[j] == *places[i]) {
            text += " & ";
            text += kNames[j];
            written[j] = true;
          }
        }
        text += ": bad" + FormatElementAt(views_, *places[i], true) + ", but good" +
                FormatElementAt(views_, *places[i], false) + "\n";
      }
    }
    std::ostringstream out;
    out << text;
    if (report_flags & kReportFrontView)
      WriteView(out, "\nFRONT VIEW", slice, front_, front_.empty() ? 0 : front_[0].size());
    if (report_flags & kReportSideView)
      WriteView(out, "\nSIDE VIEW", slice, side_, side_.empty() ? 0 : side_[0].size());
    return out.str();
  }

 private:
  void WriteView(std::ostringstream& out, const char* title, uint32_t slice, const std::vector<std::string>& rows,
                 size_t width) const {
    out << title;
    if (views_.bad_roi.size.n > 1) out << " for n = " << slice;
    if (scale_.h != 1 || scale_.w != 1 || scale_.c != 1) {
      out << ", each pixel represents 1x" << scale_.h << "x" << scale_.w << "x" << scale_.c << " elements";
    }
    out << ":\n";
    // The scale doubles as the pixel block: its h is the number of tensor lines per row, from
    // which the labels are computed for both regions.
    PrintViewRows(ViewRowsContext{scale_, &out, views_.bad_roi, views_.good_roi}, rows, static_cast<uint32_t>(width));
  }

  // Held by reference, so the views must outlive the report; CompareTensorData declares them
  // before it.
  const CompareViews<Bad, Good>& views_;
  U4 scale_;
  std::vector<std::string> front_, side_;
  uint32_t count_ = 0;
  typename Rules::Value first_value_{};
  typename Rules::Deviation first_deviation_{};
  bool one_value_ = true, one_deviation_ = true;
  U4 topmost_, bottommost_, leftmost_, rightmost_, nearest_, farthest_;
};

}  // namespace

// Counts the differing elements of two regions of one kind, both floating or both integer. Box
// lists and run-length outputs branch off first; the rest is scanned slice by slice along n, with
// one report per slice that has differences. The return value is the sum over the slices, and 0
// means equal.
template <typename Bad, typename Good>
int CompareTensorData(const ElementStorage<Bad>* bad, const ElementStorage<Good>* good, uint64_t bad_count,
                      uint64_t good_count, U4 bad_dims, U4 good_dims, Roi bad_roi, Roi good_roi, int output_kind,
                      bool abort_at_first_difference, int report_flags) {
  static_assert(kFloating<Bad> == kFloating<Good>, "a pair of one kind");
  using Rules = PairRules<Bad, Good>;
  const Roi caller_bad_roi = bad_roi;
  const Roi caller_good_roi = good_roi;
  // The regions are normalised in place by this call, and the steps below depend on that.
  const bool box_list = CheckFront(bad_dims, good_dims, bad_count, good_count, bad_roi, good_roi, output_kind,
                                   std::is_same_v<Bad, int16_t>);
  if constexpr (std::is_same_v<Bad, int16_t>) {
    if (box_list)
      return CompareBoxLists<Good>(bad, good, bad_count, good_count, bad_dims, good_dims, bad_roi, good_roi,
                                   output_kind, abort_at_first_difference, report_flags);
  }
  (void)caller_bad_roi, (void)caller_good_roi;
  // A run-length output has no meaningful shape, so both sides are viewed as one row of n elements
  // and the given regions are not used. The element counts have to agree. The nested call gets
  // kind 0 so that it does not enter this branch again.
  if (output_kind == kOutputByRle) {
    const uint32_t n = bad_dims.reduceMultiply();
    if (n != ElementCount(good_dims)) QXDK_INTERNAL_ERROR("RLE output element number mismatch!");
    const std::vector<float> flat = ToFloats<Bad>(bad, bad_count);
    const U4 flat_dims(1, 1, 1, n);
    const Roi whole(T4<int32_t>(), flat_dims);
    // The flattened output is float, so an integer reference goes to the mixed comparer, which
    // estimates a shift for each channel; in this shape each element is a channel of its own.
    if constexpr (kFloating<Good>) {
      return CompareTensorData<float, Good>(flat.data(), good, bad_count, good_count, flat_dims, flat_dims, whole,
                                            whole, 0, abort_at_first_difference, report_flags);
    } else {
      return CompareFloatWithInt<float, Good>(flat.data(), good, bad_count, good_count, flat_dims, flat_dims, whole,
                                              whole, 0, abort_at_first_difference, report_flags);
    }
  }
  CheckRegions(bad_dims, good_dims, bad_roi, good_roi);

  const U4 size = bad_roi.size;
  // One map character covers scale.h by scale.w or scale.c elements, chosen so that a map has at
  // most 16 rows and 64 columns. A region of 1x100x200x3 gives a scale of 7, 4 and 1 and maps of
  // 15 rows with 50 and 3 columns.
  const U4 scale = size.DivCeil(U4(1, 16, 64, 64));
  const U4 map_size = size.DivCeil(scale);
  const CompareViews<Bad, Good> views{bad, good, bad_dims, good_dims, bad_roi, good_roi};
  SliceReport<Bad, Good> report(views, scale, map_size);
  const Layout bad_layout(bad_dims, bad_roi);
  const Layout good_layout(good_dims, good_roi);
  // The side-map column of every channel, so that a difference costs no division.
  std::vector<uint32_t> side_columns(report_flags != 0 ? size.c : 0);
  for (uint32_t c = 0; c < side_columns.size(); ++c) side_columns[c] = c / scale.c;
  int result = 0;
  for (uint32_t n = 0; n < size.n; ++n) {
    report.Start();
    for (uint32_t h = 0; h < size.h; ++h) {
      const uint32_t map_row = h / scale.h;
      for (uint32_t w = 0; w < size.w; ++w) {
        const uint32_t front_column = w / scale.w;
        const ElementStorage<Bad>* b = bad + bad_layout.At(U4(n, h, w, 0));
        const ElementStorage<Good>* g = good + good_layout.At(U4(n, h, w, 0));
        // Blocks of the channel run are first compared without branches; only a block that
        // holds a difference is visited element by element, through the positions that differ.
        constexpr uint32_t kBlock = 64;
        for (uint32_t c0 = 0; c0 < size.c; c0 += kBlock) {
          const uint32_t end = std::min(size.c, c0 + kBlock);
          uint8_t differs[kBlock];
          uint32_t differing = 0;
          for (uint32_t c = c0; c < end; ++c) {
            // Equality results are stored as 0 or 1 and added up without branching, which suits
            // vectorisation; the sum tells whether the block needs the second pass.
            differs[c - c0] = !Rules::Equal(b[c], g[c]);
            differing += differs[c - c0];
          }
          if (differing == 0) continue;
          // The second pass runs through the channels in ascending order, which Record needs for
          // its topmost and bottommost places.
          for (uint32_t c = c0; c < end; ++c) {
            if (!differs[c - c0]) continue;
            if (abort_at_first_difference) {
              // The position is turned into tensor coordinates separately for each side, since the
              // regions may start at different places.
              const U4 p(n, h, w, c);
              const U4 bad_coord = bad_roi.coord.ToUnsigned() + p;
              const U4 good_coord = good_roi.coord.ToUnsigned() + p;
              StopAtDifference("t1" + CoordText(bad_coord) + " = " + ValueText<Bad>(b[c]) + ", but t2" +
                               CoordText(good_coord) + " = " + ValueText<Good>(g[c]));
            }
            // Without report flags the column table is empty, so Record must not be reached on
            // this path; the plain count is enough for the result.
            if (report_flags == 0) {
              report.Count();
            } else {
              report.Record(U4(n, h, w, c), b[c], g[c], map_row, front_column, side_columns[c]);
            }
          }
        }
      }
    }
    // Slices without a difference print nothing. The text of a slice is put together first and
    // then written to standard error in one piece.
    if (report.count() != 0) {
      result += static_cast<int>(report.count());
      if (report_flags != 0) {
        const std::string text = "\n" + report.Compose(n, report_flags) + "\n";
        std::cerr << text << std::flush;
      }
    }
  }
  return result;
}

// ---- Floating-point against integer ----

template <typename F, typename T>
int CompareFloatWithInt(const F* bad, const ElementStorage<T>* good, uint64_t bad_count, uint64_t good_count,
                        U4 bad_dims, U4 good_dims, Roi bad_roi, Roi good_roi, int output_kind,
                        bool abort_at_first_difference, int report_flags) {
  // The regions are kept as the caller gave them because CheckFront replaces empty ones. The later
  // calls normalise for themselves, and the last one also tests the original channel count for a
  // box list.
  const Roi caller_bad_roi = bad_roi;
  const Roi caller_good_roi = good_roi;
  // The last argument is false because the bad side is floating here, so this function itself
  // never treats it as a box list.
  CheckFront(bad_dims, good_dims, bad_count, good_count, bad_roi, good_roi, output_kind, false);
  if (output_kind == kOutputByRle) {
    const uint32_t n = bad_dims.reduceMultiply();
    if (n != ElementCount(good_dims)) QXDK_INTERNAL_ERROR("RLE output element number mismatch!");
    const std::vector<float> flat = ToFloats<F>(bad, bad_count);
    const U4 flat_dims(1, 1, 1, n);
    const Roi whole(T4<int32_t>(), flat_dims);
    return CompareFloatWithInt<float, T>(flat.data(), good, bad_count, good_count, flat_dims, flat_dims, whole, whole,
                                         0, abort_at_first_difference, report_flags);
  }
  CheckRegions(bad_dims, good_dims, bad_roi, good_roi);
  // The integers come first in this call, hence the swapped order of good and bad. Since the scale
  // is estimated from the data, a constant power-of-two factor between the tensors is not a
  // difference: 0.5 and 1.0 in one channel match 64 and 128, with a ratio of 192 / 1.5 = 128 and
  // shift 7.
  const std::vector<int8_t> shifts = EstimateChannelShifts<T, F>(good, bad, good_count, bad_count, good_dims, bad_dims,
                                                                 caller_good_roi, caller_bad_roi);
  // Holds the converted copy when the input is double and must live until the quantisation is
  // done; float input is used in place.
  std::vector<float> single;
  const float* values = nullptr;
  if constexpr (std::is_same_v<F, float>) {
    values = bad;
  } else {
    single = ToFloats<F>(bad, bad_count);
    values = single.data();
  }
  // The quantised copy has the bad tensor's shape and layout and takes its place in the
  // comparison. Reports therefore show the quantised integers and not the original floating
  // values.
  const std::vector<ElementStorage<T>> quantised =
      QuantizeByChannelShifts<T>(values, bad_count, bad_dims, shifts.data(), shifts.size(), bad_roi);
  return CompareTensorData<T, T>(quantised.data(), good, quantised.size(), good_count, bad_dims, good_dims,
                                 caller_bad_roi, caller_good_roi, output_kind, abort_at_first_difference, report_flags);
}

template <typename T, typename F>
int CompareIntWithFloat(const ElementStorage<T>* bad, const F* good, uint64_t bad_count, uint64_t good_count,
                        U4 bad_dims, U4 good_dims, Roi bad_roi, Roi good_roi, int output_kind,
                        bool abort_at_first_difference, int report_flags) {
  const Roi caller_bad_roi = bad_roi;
  const Roi caller_good_roi = good_roi;
  // An int16 output against a floating reference can be a box list. It is then compared as such
  // before any shift is estimated, because its size entries and scores are read directly.
  const bool box_list = CheckFront(bad_dims, good_dims, bad_count, good_count, bad_roi, good_roi, output_kind,
                                   std::is_same_v<T, int16_t>);
  if constexpr (std::is_same_v<T, int16_t>) {
    if (box_list)
      return CompareBoxLists<F>(bad, good, bad_count, good_count, bad_dims, good_dims, bad_roi, good_roi, output_kind,
                                abort_at_first_difference, report_flags);
  }
  // Here the integers are converted to float and compared with the reference by value, without a
  // shift estimate, unlike the regular path below.
  if (output_kind == kOutputByRle) {
    const uint32_t n = bad_dims.reduceMultiply();
    if (n != ElementCount(good_dims)) QXDK_INTERNAL_ERROR("RLE output element number mismatch!");
    const std::vector<float> flat = ToFloats<T>(bad, bad_count);
    const U4 flat_dims(1, 1, 1, n);
    const Roi whole(T4<int32_t>(), flat_dims);
    return CompareTensorData<float, F>(flat.data(), good, bad_count, good_count, flat_dims, flat_dims, whole, whole, 0,
                                       abort_at_first_difference, report_flags);
  }
  CheckRegions(bad_dims, good_dims, bad_roi, good_roi);
  // The integer side is the output this time, so the arguments keep their order, and the shifts
  // are indexed by the channels of the reference.
  const std::vector<int8_t> shifts = EstimateChannelShifts<T, F>(bad, good, bad_count, good_count, bad_dims, good_dims,
                                                                 caller_bad_roi, caller_good_roi);
  std::vector<float> single;
  const float* values = nullptr;
  if constexpr (std::is_same_v<F, float>) {
    values = good;
  } else {
    single = ToFloats<F>(good, good_count);
    values = single.data();
  }
  // The reference is brought to the output's integer type, using the reference's own dims and
  // region; the output is left as it is.
  const std::vector<ElementStorage<T>> quantised =
      QuantizeByChannelShifts<T>(values, good_count, good_dims, shifts.data(), shifts.size(), good_roi);
  return CompareTensorData<T, T>(bad, quantised.data(), bad_count, quantised.size(), bad_dims, good_dims,
                                 caller_bad_roi, caller_good_roi, output_kind, abort_at_first_difference, report_flags);
}

// ---- The entry ----

// The comparable element types, by runtime code.
#define QXDK_COMPARABLE_TYPES(X) \
  X(1, int8_t)                   \
  X(2, int16_t)                  \
  X(3, int32_t)                  \
  X(4, int64_t)                  \
  X(5, float)                    \
  X(6, double)                   \
  X(7, uint8_t)                  \
  X(8, uint16_t)                 \
  X(9, uint32_t)                 \
  X(10, uint64_t)                \
  X(13, Int4Element)             \
  X(16, Uint4Element)

// Gives the bytes one stored element takes, or 0 for a code outside the comparable types.
// CheckBuffer tests for 0 before it divides by the size.
size_t ComparableElementSize(uint32_t element_type) {
  switch (element_type) {
// The cases come from the same list as those of WithElementType, so a type added there gets both
// its size and its dispatch.
#define QXDK_SIZE_CASE(code, type) \
  case code:                       \
    return sizeof(ElementStorage<type>);
    QXDK_COMPARABLE_TYPES(QXDK_SIZE_CASE)
#undef QXDK_SIZE_CASE
    default:
      return 0;
  }
}

namespace {

/// Calls `f` with a value of the element type of a comparable code.
template <typename Fn>
int WithElementType(uint32_t code, Fn&& f) {
  // The value passed to f carries nothing but its type, which f recovers with decltype. Nesting
  // two calls instantiates f for every combination of the listed types.
  switch (code) {
#define QXDK_DISPATCH_CASE(value, type) \
  case value:                           \
    return f(type{});
    QXDK_COMPARABLE_TYPES(QXDK_DISPATCH_CASE)
#undef QXDK_DISPATCH_CASE
    default:
      // Codes must have been checked with CheckBuffer beforehand; the dispatch has no error path
      // of its own for an unknown one.
      QXDK_UNREACHABLE("not a comparable element type");
  }
}

/// The buffer checks of one side: a comparable code, whole elements, as many as the dims hold.
void CheckBuffer(const std::vector<uint8_t>& buffer, uint32_t code, const U4& dims) {
  const size_t size = ComparableElementSize(code);
  if (size == 0) QXDK_INTERNAL_ERROR("Unexpected element_type ", code);
  // Both checks are needed: the first refuses a trailing partial element, which the rounding
  // division in the second would hide.
  QXDK_CHECK(buffer.size() % size == 0);
  QXDK_CHECK(buffer.size() / size == ElementCount(dims));
}

}  // namespace

// Compares two raw byte buffers whose element types are known at run time. Both are checked first,
// because the dispatch and the casts below assume valid codes and matching sizes. The result is
// that of the typed comparer: 0 for equal, otherwise a count of differences or failed list checks.
// The stop switch is off and all reports are on.
int CompareTensors(const std::vector<uint8_t>& bad, const std::vector<uint8_t>& good, uint32_t bad_type,
                   uint32_t good_type, U4 bad_dims, U4 good_dims, Roi bad_roi, Roi good_roi, int output_kind) {
  CheckBuffer(bad, bad_type, bad_dims);
  CheckBuffer(good, good_type, good_dims);
  return WithElementType(bad_type, [&](auto bad_tag) {
    using Bad = decltype(bad_tag);
    return WithElementType(good_type, [&](auto good_tag) {
      using Good = decltype(good_tag);
      // The byte vectors are viewed as arrays of the storage type, and the counts passed on are in
      // elements and not in bytes.
      return CompareAny<Bad, Good>(reinterpret_cast<const ElementStorage<Bad>*>(bad.data()),
                                   reinterpret_cast<const ElementStorage<Good>*>(good.data()),
                                   bad.size() / sizeof(ElementStorage<Bad>), good.size() / sizeof(ElementStorage<Good>),
                                   bad_dims, good_dims, bad_roi, good_roi, output_kind, false, kReportAll);
    });
  });
}

// ---- Instances ----

#define QXDK_INTEGER_TYPES(X) \
  X(int8_t)                   \
  X(int16_t)                  \
  X(int32_t)                  \
  X(int64_t)                  \
  X(uint8_t)                  \
  X(uint16_t)                 \
  X(uint32_t)                 \
  X(uint64_t)                 \
  X(Int4Element)              \
  X(Uint4Element)

// The templates are defined in this source file, so other sources can link only to the instances
// made here. This macro makes those that pair one integer type with float and double.
#define QXDK_MIXED_INSTANCES(T)                                                                                       \
  template std::vector<int8_t> EstimateChannelShifts<T, float>(const ElementStorage<T>*, const float*, uint64_t,      \
                                                               uint64_t, U4, U4, Roi, Roi);                           \
  template std::vector<int8_t> EstimateChannelShifts<T, double>(const ElementStorage<T>*, const double*, uint64_t,    \
                                                                uint64_t, U4, U4, Roi, Roi);                          \
  template std::vector<ElementStorage<T>> QuantizeByChannelShifts<T>(const float*, uint64_t, U4, const int8_t*,       \
                                                                     size_t, Roi);                                    \
  template int CompareFloatWithInt<float, T>(const float*, const ElementStorage<T>*, uint64_t, uint64_t, U4, U4, Roi, \
                                             Roi, int, bool, int);                                                    \
  template int CompareFloatWithInt<double, T>(const double*, const ElementStorage<T>*, uint64_t, uint64_t, U4, U4,    \
                                              Roi, Roi, int, bool, int);                                              \
  template int CompareIntWithFloat<T, float>(const ElementStorage<T>*, const float*, uint64_t, uint64_t, U4, U4, Roi, \
                                             Roi, int, bool, int);                                                    \
  template int CompareIntWithFloat<T, double>(const ElementStorage<T>*, const double*, uint64_t, uint64_t, U4, U4,    \
                                              Roi, Roi, int, bool, int);
// The mixed instances cover each integer type once. The same-kind comparer below is made for every
// ordered pair of integer types and for the four pairs of float and double, so a new integer type
// has to be added to both integer lists.
QXDK_INTEGER_TYPES(QXDK_MIXED_INSTANCES)
#undef QXDK_MIXED_INSTANCES

#define QXDK_DATA_INSTANCE(Bad, Good)                                                                          \
  template int CompareTensorData<Bad, Good>(const ElementStorage<Bad>*, const ElementStorage<Good>*, uint64_t, \
                                            uint64_t, U4, U4, Roi, Roi, int, bool, int);
#define QXDK_DATA_INSTANCES_FOR_BAD(Bad) \
  QXDK_DATA_INSTANCE(Bad, int8_t)        \
  QXDK_DATA_INSTANCE(Bad, int16_t)       \
  QXDK_DATA_INSTANCE(Bad, int32_t)       \
  QXDK_DATA_INSTANCE(Bad, int64_t)       \
  QXDK_DATA_INSTANCE(Bad, uint8_t)       \
  QXDK_DATA_INSTANCE(Bad, uint16_t)      \
  QXDK_DATA_INSTANCE(Bad, uint32_t)      \
  QXDK_DATA_INSTANCE(Bad, uint64_t)      \
  QXDK_DATA_INSTANCE(Bad, Int4Element)   \
  QXDK_DATA_INSTANCE(Bad, Uint4Element)
QXDK_INTEGER_TYPES(QXDK_DATA_INSTANCES_FOR_BAD)
QXDK_DATA_INSTANCE(float, float)
QXDK_DATA_INSTANCE(float, double)
QXDK_DATA_INSTANCE(double, float)
QXDK_DATA_INSTANCE(double, double)
#undef QXDK_DATA_INSTANCES_FOR_BAD
#undef QXDK_DATA_INSTANCE

}  // namespace qxdk
