// Integer rounding, exact division, rounded shifts and checked narrowing used across the compiler.
//
// None of these helpers returns a wrong value silently: a rounding that wraps, a division with a
// remainder where none may be, or a narrowing that loses the value ends the process.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <span>
#include <type_traits>
#include <vector>

#include "common/report.h"

namespace qxdk {

namespace detail {
template <typename T>
inline constexpr bool kIsAlignValue =
    std::is_same_v<T, int32_t> || std::is_same_v<T, uint32_t> || std::is_same_v<T, uint64_t>;

// The reports take the source identifier and line of the check from the module compiling it, as
// the assertions of this header do.

/// The divisibility report of DivExactly: "<v> cannot be divisible by <a>".
[[noreturn]] void ReportNotDivisible(const char* source_id, int line, int64_t v, uint64_t a);
[[noreturn]] void ReportNotDivisible(const char* source_id, int line, uint64_t v, uint64_t a);
/// The report of a 32-bit DivExactly whose divisor does not fit the value type.
[[noreturn]] void ReportDivisorOverflow(const char* source_id, int line);
/// ZeroFillTo16 asked to write past the end of its buffer.
[[noreturn]] void ReportZeroFillOutOfBuffer(const char* source_id, int line, uint64_t offset, uint64_t count,
                                            size_t buffer_size);
}  // namespace detail

/// Round trip comparison used by CheckedCast; a function so that the assertion text names it.
template <typename T>
constexpr bool Equal(const T& lhs, const T& rhs) {
  return lhs == rhs;
}

/// The largest multiple of `a` not above `v` (toward minus infinity for negative values).
/// Ends the process when the result wraps.
template <typename T>
T AlignFloor(T v, uint64_t a) {
  static_assert(std::is_same_v<T, int32_t> || std::is_same_v<T, uint32_t>, "AlignFloor is for 32-bit values");
  if (a == 1) return v;
  T val;
  if constexpr (std::is_signed_v<T>) {
    if (v >= 0) {
      val = static_cast<T>(static_cast<uint64_t>(v) / a * a);
    } else {
      // Magnitude rounded up, then negated: -5 to 4 gives -8.
      const uint64_t magnitude = static_cast<uint64_t>(-static_cast<int64_t>(v));
      const uint64_t quotient = magnitude / a + (magnitude % a != 0 ? 1 : 0);
      val = static_cast<T>(-static_cast<int64_t>(quotient * a));
    }
  } else {
    val = static_cast<T>(static_cast<uint64_t>(v) / a * static_cast<T>(a));
  }
  QXDK_ASSERT((val <= v) && ((val % static_cast<T>(a)) == 0) && "math overflow detected");
  return val;
}

/// The signed AlignFloor under the name its callers in the layer code use.
inline int32_t AlignDown(int32_t v, uint64_t a) { return AlignFloor<int32_t>(v, a); }

namespace detail {

/// AlignCeil in every case, with its check.
template <typename T>
T AlignCeilChecked(T v, uint64_t a) {
  if (a == 1) return v;
  // A power of two, as nearly every alignment is, divides by a shift and a mask.
  const bool power_of_two = a != 0 && (a & (a - 1)) == 0;
  const int shift = power_of_two ? std::countr_zero(a) : 0;
  const auto quotient = [&](uint64_t x) { return power_of_two ? x >> shift : x / a; };
  const auto rest = [&](uint64_t x) { return power_of_two ? x & (a - 1) : x % a; };
  T val;
  if constexpr (std::is_signed_v<T>) {
    if (v >= 0) {
      const uint64_t uv = static_cast<uint64_t>(v);
      val = static_cast<T>((quotient(uv) + (rest(uv) != 0 ? 1 : 0)) * a);
    } else {
      const uint64_t magnitude = static_cast<uint64_t>(-static_cast<int64_t>(v));
      val = static_cast<T>(-static_cast<int64_t>(quotient(magnitude) * a));
    }
  } else {
    const uint64_t uv = static_cast<uint64_t>(v);
    val = static_cast<T>(static_cast<T>(quotient(uv) + (rest(uv) != 0 ? 1 : 0)) * static_cast<T>(a));
  }
  // A result at or above `v` is a multiple of a power of two by construction: only the other
  // alignments pay for the dividing check.
  if (power_of_two && v <= val) return val;
  QXDK_ASSERT((v <= val) && ((val % static_cast<T>(a)) == 0) && "math overflow detected");
  return val;
}

}  // namespace detail

/// The smallest multiple of `a` not below `v`. Negative signed values round toward zero, which is
/// again upward. Ends the process when the product wraps past the top of the width.
template <typename T>
inline T AlignCeil(T v, uint64_t a) {
  static_assert(detail::kIsAlignValue<T>, "AlignCeil is for int32, uint32 and uint64 values");
  // An unsigned value and a power of two, the common case, round by a mask here; the rest, and
  // results that do not fit, take the checked form.
  if constexpr (std::is_unsigned_v<T>) {
    if (a != 0 && (a & (a - 1)) == 0) {
      const uint64_t uv = v;
      const uint64_t val = (uv + (a - 1)) & ~(a - 1);
      if (val >= uv && val <= std::numeric_limits<T>::max()) return static_cast<T>(val);
    }
  }
  return detail::AlignCeilChecked(v, a);
}

/// AlignCeil of a 64-bit size to 16 bytes.
inline uint64_t AlignCeil16(uint64_t v) {
  // `T` and `a` spelled as in AlignCeil, so that a failure reports the same assertion text.
  using T = uint64_t;
  constexpr uint64_t a = 16;
  const T val = ((v >> 4) + ((v & 0xF) != 0 ? 1 : 0)) << 4;
  QXDK_ASSERT((v <= val) && ((val % static_cast<T>(a)) == 0) && "math overflow detected");
  return val;
}

/// AlignCeil of a signed value to 2 (negative values round toward zero).
inline int32_t AlignCeil2(int32_t v) {
  using T = int32_t;
  constexpr uint64_t a = 2;
  T val;
  if (v >= 0) {
    val = static_cast<int32_t>(((static_cast<int64_t>(v) >> 1) + (v & 1)) << 1);
  } else {
    val = static_cast<int32_t>(-((-static_cast<int64_t>(v)) & ~int64_t{1}));
  }
  QXDK_ASSERT((v <= val) && ((val % static_cast<T>(a)) == 0) && "math overflow detected");
  return val;
}

/// v / a where the division must be exact; a remainder (or, for the 32-bit forms, a divisor that
/// does not fit the value type) is an internal error.
template <typename T>
QXDK_REPORTS_AT_CALLER T DivExactly(T v, uint64_t a) {
  static_assert(detail::kIsAlignValue<T>, "DivExactly is for int32, uint32 and uint64 values");
  if constexpr (std::is_same_v<T, uint64_t>) {
    if (v % a != 0) detail::ReportNotDivisible(QXDK_SOURCE_ID, __LINE__, v, a);
    return v / a;
  } else {
    const T d = static_cast<T>(a);
    // The remainder test comes first: callers rely on which of the two reports they get.
    if constexpr (std::is_signed_v<T>) {
      // A divisor of -1 would trap on INT32_MIN; every multiple divides evenly by it anyway.
      if (d != -1 && v % d != 0) detail::ReportNotDivisible(QXDK_SOURCE_ID, __LINE__, static_cast<int64_t>(v), a);
      if (static_cast<uint64_t>(static_cast<int64_t>(d)) != a) detail::ReportDivisorOverflow(QXDK_SOURCE_ID, __LINE__);
      if (d == -1) return static_cast<T>(-static_cast<int64_t>(v));
    } else {
      if (v % d != 0) detail::ReportNotDivisible(QXDK_SOURCE_ID, __LINE__, static_cast<uint64_t>(v), a);
      if (static_cast<uint64_t>(d) != a) detail::ReportDivisorOverflow(QXDK_SOURCE_ID, __LINE__);
    }
    return v / d;
  }
}

/// A bit count in bytes; the count must be a multiple of 8.
inline uint64_t DivExactlyBy8(uint64_t bits) { return DivExactly<uint64_t>(bits, 8); }

/// v shifted right by s (0 to 31) with round mode m: 0 floor, 1 round half up, 2 ceiling.
inline int64_t ShiftRightRounded(int32_t v, int32_t s, uint32_t m) {
  QXDK_ASSERT((s >= 0) && (s <= 31));
  const int64_t wide = v;
  switch (m) {
    case 0:
      return wide >> s;
    case 1:
      if (s == 0) return wide;
      return (wide + static_cast<uint32_t>(1u << (s - 1))) >> s;
    case 2:
      if (s == 0) return wide;
      return (wide + static_cast<uint32_t>((1u << s) - 1u)) >> s;
    default:
      QXDK_UNREACHABLE("Unknown round mode");
  }
}

/// `v` converted to `To`; the value converted back must equal `v` (a round trip, not a range test:
/// int32 to uint32 always passes, uint32 65536 to uint16 does not).
template <typename To, typename From>
To CheckedCast(From v) {
  static_assert(std::is_integral_v<To> && std::is_integral_v<From>, "CheckedCast is for integers");
  using from_int_type = From;
  const To r = static_cast<To>(v);
  QXDK_ASSERT(Equal(static_cast<from_int_type>(r), v));
  return r;
}

/// Element-by-element CheckedCast of a vector, in order.
template <typename To, typename From>
std::vector<To> CheckedCastVector(const std::vector<From>& values) {
  std::vector<To> result(values.size());
  for (size_t i = 0; i < values.size(); ++i) result[i] = CheckedCast<To, From>(values[i]);
  return result;
}

/// The smallest power of two not below `v`; `v` must not exceed the top bit of the width.
template <typename T>
T NextPowerOfTwo(T v) {
  static_assert(std::is_unsigned_v<T>, "NextPowerOfTwo is for unsigned values");
  QXDK_ASSERT(v <= (static_cast<uint64_t>(1) << ((sizeof(T) * 8) - 1)));
  T candidate = 1;
  while (candidate < v) candidate = static_cast<T>(candidate << 1);
  return candidate;
}

/// Writes zero bytes from `offset` up to the next multiple of 16 and advances `offset` there.
/// The fill must fit inside `buffer`; a fill that would run past its end is an internal error.
QXDK_REPORTS_AT_CALLER void ZeroFillTo16(uint64_t& offset, std::span<uint8_t> buffer) {
  const uint64_t rest = offset % 16;
  if (rest == 0) return;
  const uint64_t count = 16 - rest;
  if (offset > buffer.size() || count > buffer.size() - offset) {
    detail::ReportZeroFillOutOfBuffer(QXDK_SOURCE_ID, __LINE__, offset, count, buffer.size());
  }
  for (uint64_t i = 0; i < count; ++i) buffer[offset + i] = 0;
  offset += count;
}

}  // namespace qxdk
