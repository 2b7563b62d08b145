// T4, the four-element (n, h, w, c) coordinate and extent type, and Roi, a region built from two.
//
// Arithmetic that can go wrong is guarded: a zero divisor, a result outside the element type, an
// inexact division where exactness is demanded or an index outside an extent is an internal
// error, never a silent wrap. The failure reports live in t4.cpp; the hot paths stay inline.
#pragma once

#include <algorithm>
#include <cstdint>
#include <iosfwd>
#include <limits>
#include <string>
#include <type_traits>

#include "common/report.h"

namespace qxdk {

template <typename T>
class T4;

namespace detail {
// The checks below pass the source identifier and line of the module compiling them, so that a
// report names the module that used the operation, as the assertions of this header do.
[[noreturn]] void FailT4ZeroDivisor(const char* source_id, int line, const char* operation_text,
                                    const T4<uint32_t>& rhs);
[[noreturn]] void FailT4Narrowing(const char* source_id, int line, int32_t stored, bool source_is_signed);
[[noreturn]] void FailT4Narrowing(const char* source_id, int line, uint32_t stored, bool source_is_signed);
[[noreturn]] void FailT4NotExactlyDivided(const char* source_id, int line, const std::string& lhs_shape,
                                          const T4<uint32_t>& rhs);
[[noreturn]] void FailT4NegativeToUnsigned(const char* source_id, int line, const T4<int32_t>& value);
[[noreturn]] void FailT4Direction(const char* source_id, int line, uint32_t direction);
[[noreturn]] void FailT4RangeOverflow(const char* source_id, int line, const std::string& shape,
                                      bool element_is_signed);
[[noreturn]] void FailT4CoordOutsideExtent(const char* source_id, int line, const T4<uint32_t>& coord,
                                           const T4<uint32_t>& extent);
[[noreturn]] void FailT4IndexOutsideExtent(const char* source_id, int line, uint32_t index, const T4<uint32_t>& extent);
[[noreturn]] void FailT4ZeroExtent(const char* source_id, int line, const T4<uint32_t>& extent);
}  // namespace detail

// ---- Direction and range reports ----
/// The internal error "invalid index for direction <i>", i written signed.
[[noreturn]] void FailInvalidDirection(int32_t direction);
/// Writes "<value> causes overflow for data range <lower>~<upper>" to `out`, with no line end.
void PrintOverflowForDataRange(std::ostream& out, uint32_t value, int64_t lower, int64_t upper);
/// The same on the error stream.
void PrintOverflowForDataRange(uint32_t value, int64_t lower, int64_t upper);

/// Four integers in the fixed order n, h, w, c. `T4<int32_t>` holds coordinates and offsets, which
/// may be negative; `T4<uint32_t>` holds extents, blocks, alignments, strides and divisors.
/// Direction indices: 0 n, 1 h, 2 w, 3 c.
template <typename T>
class T4 {
  static_assert(std::is_same_v<T, int32_t> || std::is_same_v<T, uint32_t>, "T4 holds 32-bit integers");

 public:
  using value_type = T;

  T n = 0;
  T h = 0;
  T w = 0;
  T c = 0;

  constexpr T4() = default;
  constexpr T4(T n_value, T h_value, T w_value, T c_value) : n(n_value), h(h_value), w(w_value), c(c_value) {}
  /// Extents whose w is a 64-bit count (a number of boxes or entries); the count must fit 32 bits.
  /// Only an argument of exactly uint64_t selects this form, so plain literals keep the one above.
  template <typename Count>
  requires(std::is_same_v<Count, uint64_t>&& std::is_same_v<T, uint32_t>) QXDK_REPORTS_AT_CALLER
      T4(uint32_t n_value, uint32_t h_value, Count w_count, uint32_t c_value)
      : n(n_value), h(h_value), w(static_cast<uint32_t>(w_count)), c(c_value) {
    if (w_count > std::numeric_limits<uint32_t>::max()) {
      detail::FailT4RangeOverflow(QXDK_SOURCE_ID, __LINE__,
                                  std::to_string(n_value) + "x" + std::to_string(h_value) + "x" +
                                      std::to_string(w_count) + "x" + std::to_string(c_value),
                                  false);
    }
  }

  /// From four signed 64-bit values, each of which must fit the element type (tested n, h, w, c).
  QXDK_REPORTS_AT_CALLER static T4 FromInt64(int64_t n_value, int64_t h_value, int64_t w_value, int64_t c_value) {
    return Narrow<int64_t>(n_value, h_value, w_value, c_value);
  }
  /// From four unsigned 64-bit values, each of which must fit the element type.
  QXDK_REPORTS_AT_CALLER static T4 FromUint64(uint64_t n_value, uint64_t h_value, uint64_t w_value, uint64_t c_value) {
    return Narrow<uint64_t>(n_value, h_value, w_value, c_value);
  }

  /// Four non-negative int32 values as an unsigned T4.
  QXDK_REPORTS_AT_CALLER static T4<uint32_t> MakeUnsigned(int32_t n_value, int32_t h_value, int32_t w_value,
                                                          int32_t c_value) {
    return T4<int32_t>(n_value, h_value, w_value, c_value).ToUnsigned();
  }

  /// The same elements as an unsigned T4; every element must be at least 0.
  QXDK_REPORTS_AT_CALLER T4<uint32_t> ToUnsigned() const {
    if constexpr (std::is_signed_v<T>) {
      if (n < 0 || h < 0 || w < 0 || c < 0) detail::FailT4NegativeToUnsigned(QXDK_SOURCE_ID, __LINE__, *this);
    }
    return T4<uint32_t>(static_cast<uint32_t>(n), static_cast<uint32_t>(h), static_cast<uint32_t>(w),
                        static_cast<uint32_t>(c));
  }

  /// A copy with the element of `direction` replaced by `value`, which must not be negative.
  QXDK_REPORTS_AT_CALLER T4<uint32_t> Replace(uint32_t direction,
                                              int32_t value) const requires std::is_same_v<T, uint32_t> {
    if (direction > 3) detail::FailT4Direction(QXDK_SOURCE_ID, __LINE__, direction);
    T4<uint32_t> result = *this;
    if (value < 0) {
      T4<int32_t> shown(static_cast<int32_t>(n), static_cast<int32_t>(h), static_cast<int32_t>(w),
                        static_cast<int32_t>(c));
      shown.dim(direction) = value;
      detail::FailT4NegativeToUnsigned(QXDK_SOURCE_ID, __LINE__, shown);
    }
    result.dim(direction) = static_cast<uint32_t>(value);
    return result;
  }

  /// The element of a direction (0 n, 1 h, 2 w, 3 c).
  QXDK_REPORTS_AT_CALLER T& dim(uint32_t direction) {
    switch (direction) {
      case 0:
        return n;
      case 1:
        return h;
      case 2:
        return w;
      case 3:
        return c;
      default:
        detail::FailT4Direction(QXDK_SOURCE_ID, __LINE__, direction);
    }
  }
  QXDK_REPORTS_AT_CALLER const T& dim(uint32_t direction) const { return const_cast<T4*>(this)->dim(direction); }

  /// True when the three elements other than the one of `direction` are equal.
  QXDK_REPORTS_AT_CALLER static bool EqualExceptDirection(const T4& lhs, uint32_t direction, const T4& rhs) {
    if (direction > 3) detail::FailT4Direction(QXDK_SOURCE_ID, __LINE__, direction);
    return (direction == 0 || lhs.n == rhs.n) && (direction == 1 || lhs.h == rhs.h) &&
           (direction == 2 || lhs.w == rhs.w) && (direction == 3 || lhs.c == rhs.c);
  }

  bool operator==(const T4& rhs) const = default;
  /// True when every element is at most the corresponding element of `rhs`.
  bool operator<=(const T4& rhs) const { return n <= rhs.n && h <= rhs.h && w <= rhs.w && c <= rhs.c; }

  // Plain 32-bit element-wise arithmetic (wrapping); callers use it where the result stays in range.
  template <typename U>
  T4 operator+(const T4<U>& rhs) const {
    return Plain(rhs, [](uint32_t a, uint32_t b) { return a + b; });
  }
  template <typename U>
  T4 operator-(const T4<U>& rhs) const {
    return Plain(rhs, [](uint32_t a, uint32_t b) { return a - b; });
  }
  template <typename U>
  T4 operator*(const T4<U>& rhs) const {
    return Plain(rhs, [](uint32_t a, uint32_t b) { return a * b; });
  }

  /// Element-wise quotient, truncated toward zero.
  QXDK_REPORTS_AT_CALLER T4 operator/(const T4<uint32_t>& rhs) const {
    CheckDivisor(rhs, "rhs of T4 / operation has 0 element. ");
    return T4(static_cast<T>(Wide(n) / rhs.n), static_cast<T>(Wide(h) / rhs.h), static_cast<T>(Wide(w) / rhs.w),
              static_cast<T>(Wide(c) / rhs.c));
  }
  /// Element-wise remainder, with the sign of the left element.
  QXDK_REPORTS_AT_CALLER T4 operator%(const T4<uint32_t>& rhs) const {
    CheckDivisor(rhs, "rhs of T4 % operation has 0 element. ");
    return T4(static_cast<T>(Wide(n) % rhs.n), static_cast<T>(Wide(h) % rhs.h), static_cast<T>(Wide(w) % rhs.w),
              static_cast<T>(Wide(c) % rhs.c));
  }

  /// r * (x / r) per element. Signed values round toward zero: -5 to 4 gives -4.
  QXDK_REPORTS_AT_CALLER T4 AlignFloor(const T4<uint32_t>& rhs) const {
    CheckDivisor(rhs, "rhs of T4 AlignFloor operation has 0 element. ");
    return FromInt64(Wide(n) / rhs.n * rhs.n, Wide(h) / rhs.h * rhs.h, Wide(w) / rhs.w * rhs.w,
                     Wide(c) / rhs.c * rhs.c);
  }
  /// r * ((x + r - 1) / r) per element. Signed values round toward zero: -5 to 4 gives 0.
  QXDK_REPORTS_AT_CALLER T4 AlignCeil(const T4<uint32_t>& rhs) const {
    CheckDivisor(rhs, "rhs of T4 AlignCeil operation has 0 element. ");
    return FromInt64(CeilQuotient(n, rhs.n) * rhs.n, CeilQuotient(h, rhs.h) * rhs.h, CeilQuotient(w, rhs.w) * rhs.w,
                     CeilQuotient(c, rhs.c) * rhs.c);
  }
  /// (x + r - 1) / r per element.
  QXDK_REPORTS_AT_CALLER T4 DivCeil(const T4<uint32_t>& rhs) const {
    CheckDivisor(rhs, "rhs of T4 DivCeil operation has 0 element. ");
    return FromInt64(CeilQuotient(n, rhs.n), CeilQuotient(h, rhs.h), CeilQuotient(w, rhs.w), CeilQuotient(c, rhs.c));
  }
  /// x / r per element, where every remainder must be 0.
  QXDK_REPORTS_AT_CALLER T4 DivExactly(const T4<uint32_t>& rhs) const {
    CheckDivisor(rhs, "rhs of T4 DivExactly operation has 0 element. ");
    if (Wide(n) % rhs.n != 0 || Wide(h) % rhs.h != 0 || Wide(w) % rhs.w != 0 || Wide(c) % rhs.c != 0) {
      detail::FailT4NotExactlyDivided(QXDK_SOURCE_ID, __LINE__, ToShapeString(), rhs);
    }
    return FromInt64(Wide(n) / rhs.n, Wide(h) / rhs.h, Wide(w) / rhs.w, Wide(c) / rhs.c);
  }
  /// True when every element is a multiple of its divisor.
  QXDK_REPORTS_AT_CALLER bool IsAligned(const T4<uint32_t>& rhs) const {
    CheckDivisor(rhs, "rhs of T4 IsAligned operation has 0 element. ");
    return Wide(n) % rhs.n == 0 && Wide(h) % rhs.h == 0 && Wide(w) % rhs.w == 0 && Wide(c) % rhs.c == 0;
  }

  /// n * h * w * c; the exact product must fit the element type.
  QXDK_REPORTS_AT_CALLER T reduceMultiply() const {
    using Exact = std::conditional_t<std::is_signed_v<T>, __int128, unsigned __int128>;
    const Exact product = static_cast<Exact>(n) * static_cast<Exact>(h) * static_cast<Exact>(w) * static_cast<Exact>(c);
    if (product < static_cast<Exact>(std::numeric_limits<T>::min()) ||
        product > static_cast<Exact>(std::numeric_limits<T>::max())) {
      detail::FailT4RangeOverflow(QXDK_SOURCE_ID, __LINE__, ToShapeString(), std::is_signed_v<T>);
    }
    return static_cast<T>(product);
  }
  /// n + h + w + c; the exact sum must fit the element type.
  QXDK_REPORTS_AT_CALLER T reduceAdd() const {
    const int64_t sum = Wide(n) + Wide(h) + Wide(w) + Wide(c);
    if (sum < static_cast<int64_t>(std::numeric_limits<T>::min()) ||
        sum > static_cast<int64_t>(std::numeric_limits<T>::max())) {
      detail::FailT4RangeOverflow(QXDK_SOURCE_ID, __LINE__, ToShapeString(), std::is_signed_v<T>);
    }
    return static_cast<T>(sum);
  }

  /// n + h + w of a signed T4 (c is not added); the exact sum must fit int32. Used as an element
  /// offset when a child's literal data is copied row by row.
  int32_t reduceAddNHW() const requires std::is_same_v<T, int32_t> {
    const int64_t sum = Wide(n) + Wide(h) + Wide(w);
    if (sum < std::numeric_limits<int32_t>::min() || sum > std::numeric_limits<int32_t>::max()) {
      detail::FailT4RangeOverflow(QXDK_SOURCE_ID, __LINE__, ToShapeString(), true);
    }
    return static_cast<int32_t>(sum);
  }

  /// The row-major index of `coord` inside `extent`, n outermost and c innermost.
  QXDK_REPORTS_AT_CALLER static uint32_t GetLinearIndex(const T4<uint32_t>& extent, const T4<uint32_t>& coord) {
    if (!(coord.n < extent.n && coord.h < extent.h && coord.w < extent.w && coord.c < extent.c)) {
      detail::FailT4CoordOutsideExtent(QXDK_SOURCE_ID, __LINE__, coord, extent);
    }
    const uint64_t index =
        ((static_cast<uint64_t>(coord.n) * extent.h + coord.h) * extent.w + coord.w) * extent.c + coord.c;
    // An index past 32 bits means the extent itself does not fit; report that instead of wrapping.
    if (index > std::numeric_limits<uint32_t>::max()) (void)extent.reduceMultiply();
    return static_cast<uint32_t>(index);
  }

  /// The coordinate of a row-major index inside `extent`; the inverse of GetLinearIndex.
  QXDK_REPORTS_AT_CALLER static T4<uint32_t> GetCoordFromIndex(const T4<uint32_t>& extent, uint32_t index) {
    if (extent.n == 0 || extent.h == 0 || extent.w == 0 || extent.c == 0)
      detail::FailT4ZeroExtent(QXDK_SOURCE_ID, __LINE__, extent);
    if (index >= extent.reduceMultiply()) detail::FailT4IndexOutsideExtent(QXDK_SOURCE_ID, __LINE__, index, extent);
    const uint32_t by_c = index / extent.c;
    const uint32_t by_w = by_c / extent.w;
    const uint32_t by_h = by_w / extent.h;
    return T4<uint32_t>(by_h % extent.n, by_w % extent.h, by_c % extent.w, index % extent.c);
  }

  /// The elements joined by "x", e.g. 1x224x224x3.
  std::string ToShapeString() const { return Join("x", "", ""); }
  /// With `compact`: the elements joined by "," (0,16,0,0); otherwise "[0, 16, 0, 0]".
  std::string ToString(bool compact) const { return compact ? Join(",", "", "") : Join(", ", "[", "]"); }

 private:
  template <typename U>
  friend class T4;

  static int64_t Wide(T value) { return static_cast<int64_t>(value); }

  static int64_t CeilQuotient(T x, uint32_t r) { return (Wide(x) + r - 1) / r; }

  QXDK_REPORTS_AT_CALLER static void CheckDivisor(const T4<uint32_t>& rhs, const char* operation_text) {
    if (rhs.n == 0 || rhs.h == 0 || rhs.w == 0 || rhs.c == 0)
      detail::FailT4ZeroDivisor(QXDK_SOURCE_ID, __LINE__, operation_text, rhs);
  }

  template <typename Source>
  QXDK_REPORTS_AT_CALLER static T NarrowOne(Source value) {
    const T stored = static_cast<T>(value);
    if (static_cast<Source>(stored) != value)
      detail::FailT4Narrowing(QXDK_SOURCE_ID, __LINE__, stored, std::is_signed_v<Source>);
    return stored;
  }

  template <typename Source>
  QXDK_REPORTS_AT_CALLER static T4 Narrow(Source n_value, Source h_value, Source w_value, Source c_value) {
    // Sequenced one by one so that the first element that does not fit, in n, h, w, c order, is reported.
    T4 result;
    result.n = NarrowOne(n_value);
    result.h = NarrowOne(h_value);
    result.w = NarrowOne(w_value);
    result.c = NarrowOne(c_value);
    return result;
  }

  template <typename U, typename Op>
  T4 Plain(const T4<U>& rhs, Op op) const {
    auto one = [&](T a, U b) { return static_cast<T>(op(static_cast<uint32_t>(a), static_cast<uint32_t>(b))); };
    return T4(one(n, rhs.n), one(h, rhs.h), one(w, rhs.w), one(c, rhs.c));
  }

  std::string Join(const char* separator, const char* open, const char* close) const {
    std::string text = open;
    text += std::to_string(n);
    text += separator;
    text += std::to_string(h);
    text += separator;
    text += std::to_string(w);
    text += separator;
    text += std::to_string(c);
    text += close;
    return text;
  }
};

/// The one-letter name of a direction index ("N", "H", "W" or "C"); an index of 4 or more throws
/// std::out_of_range.
std::string DirectionLetter(uint32_t direction);

/// A region of a tensor: the first covered element (`coord`, may be negative) and the number of
/// covered elements (`size`) per direction. Empty when any size element is 0.
struct Roi {
  T4<int32_t> coord;
  T4<uint32_t> size;

  Roi() = default;
  Roi(const T4<int32_t>& coord_value, const T4<uint32_t>& size_value) : coord(coord_value), size(size_value) {}

  bool Empty() const { return size.n == 0 || size.h == 0 || size.w == 0 || size.c == 0; }
  /// coord + size per element.
  T4<int32_t> OuterEndCoord() const { return coord + size; }
  bool operator==(const Roi& rhs) const = default;

  /// The common part of two non-empty regions; regions that do not overlap give an empty region.
  Roi Intersect(const Roi& rhs) const {
    QXDK_ASSERT(!Empty() && !rhs.Empty());
    auto one = [](int32_t a_coord, uint32_t a_size, int32_t b_coord, uint32_t b_size, int32_t& begin) {
      begin = std::max(a_coord, b_coord);
      const int64_t end = std::min(static_cast<int64_t>(a_coord) + a_size, static_cast<int64_t>(b_coord) + b_size);
      return static_cast<uint32_t>(std::max<int64_t>(end - begin, 0));
    };
    Roi result;
    result.size.n = one(coord.n, size.n, rhs.coord.n, rhs.size.n, result.coord.n);
    result.size.h = one(coord.h, size.h, rhs.coord.h, rhs.size.h, result.coord.h);
    result.size.w = one(coord.w, size.w, rhs.coord.w, rhs.size.w, result.coord.w);
    result.size.c = one(coord.c, size.c, rhs.coord.c, rhs.size.c, result.coord.c);
    return result;
  }

  /// The bounding box of two regions; with exactly one empty operand, the other one unchanged.
  Roi Union(const Roi& rhs) const {
    QXDK_ASSERT(!Empty() || !rhs.Empty());
    if (Empty()) return rhs;
    if (rhs.Empty()) return *this;
    auto one = [](int32_t a_coord, uint32_t a_size, int32_t b_coord, uint32_t b_size, int32_t& begin) {
      const int32_t min_coord = std::min(a_coord, b_coord);
      const int64_t max_outer_end =
          std::max(static_cast<int64_t>(a_coord) + a_size, static_cast<int64_t>(b_coord) + b_size);
      QXDK_ASSERT(max_outer_end >= min_coord);
      begin = min_coord;
      return max_outer_end - min_coord;
    };
    Roi result;
    const int64_t n_size = one(coord.n, size.n, rhs.coord.n, rhs.size.n, result.coord.n);
    const int64_t h_size = one(coord.h, size.h, rhs.coord.h, rhs.size.h, result.coord.h);
    const int64_t w_size = one(coord.w, size.w, rhs.coord.w, rhs.size.w, result.coord.w);
    const int64_t c_size = one(coord.c, size.c, rhs.coord.c, rhs.size.c, result.coord.c);
    result.size = T4<uint32_t>::FromInt64(n_size, h_size, w_size, c_size);
    return result;
  }

  /// This region inside `bounds` (usually the whole tensor); an empty region is returned unchanged.
  Roi ClipToDims(const Roi& bounds) const { return Empty() ? *this : Intersect(bounds); }

  /// The region grown to whole blocks. The signed alignments round toward zero, so a region that
  /// starts at a negative coordinate has its start moved toward zero, not outward.
  Roi AlignOutward(const T4<uint32_t>& block) const {
    const T4<int32_t> new_coord = coord.AlignFloor(block);
    const T4<int32_t> new_end = OuterEndCoord().AlignCeil(block);
    return Roi(new_coord, (new_end - new_coord).ToUnsigned());
  }

  /// "EmptyROI", "CompleteROI" (coord all zero, size equal to `extent`), or e.g. 1x8x224x3@[0,16,0,0].
  std::string ToString(const T4<uint32_t>& extent) const;
};

}  // namespace qxdk
