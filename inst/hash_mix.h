// The hash mixing of the instruction IR: the combining step, record and sequence hashes, the
// packing of T4 values, the widening of fields and the byte hash of floats and strings. Tensor,
// instruction and window hashes are built from these alone; their values are stored in files
// that outlive a run (the layer-group search cache), so none of them may change.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <string_view>
#include <vector>

#include "common/t4.h"

namespace qxdk {

/// The start of every record hash.
inline constexpr uint64_t kHashSeed = 0xDEADBEEFull;

/// seed := seed XOR (value + 0x9E3779B9 + (seed << 6) + (seed >> 2)), wrapping at 64 bits. The
/// constant is the 32-bit one, added as a 64-bit number.
inline void HashCombine(uint64_t& seed, uint64_t value) { seed ^= value + 0x9E3779B9ull + (seed << 6) + (seed >> 2); }

/// The running hash combined with itself: closes a run of values folded straight into it.
inline void HashFold(uint64_t& seed) { HashCombine(seed, seed); }

/// The record hash: the seed combined with each value in order (no values: the seed itself).
inline uint64_t HashList(std::initializer_list<uint64_t> values) {
  uint64_t h = kHashSeed;
  for (uint64_t v : values) HashCombine(h, v);
  return h;
}

/// A 32-bit field widened with its sign: -1 gives all 64 bits set.
inline uint64_t WidenSigned(int32_t value) { return static_cast<uint64_t>(static_cast<int64_t>(value)); }
/// A 32-bit field widened with zeros: -1 gives 0x00000000FFFFFFFF.
inline uint64_t WidenUnsigned(uint32_t value) { return value; }
/// A signed byte widened with its sign.
inline uint64_t WidenSigned8(int8_t value) { return static_cast<uint64_t>(static_cast<int64_t>(value)); }

/// The record hash of a vector: its count, then each element widened by `widen`.
template <typename T, typename Widen>
uint64_t HashSequence(const std::vector<T>& values, Widen widen) {
  uint64_t h = kHashSeed;
  HashCombine(h, values.size());
  for (const T& v : values) HashCombine(h, widen(v));
  return h;
}

/// The four elements packed as (n << 17) + (h << 11) + (w << 9) + c in 32-bit arithmetic,
/// wrapping; coordinates are widened with their sign, sizes with zeros.
inline uint64_t HashT4(const T4<uint32_t>& t) { return WidenUnsigned((t.n << 17) + (t.h << 11) + (t.w << 9) + t.c); }
inline uint64_t HashT4(const T4<int32_t>& t) {
  const auto u = [](int32_t v) { return static_cast<uint32_t>(v); };
  return WidenSigned(static_cast<int32_t>((u(t.n) << 17) + (u(t.h) << 11) + (u(t.w) << 9) + u(t.c)));
}
/// A region: the record hash of its packed coordinate (signed) and its packed size (unsigned).
inline uint64_t HashRoi(const Roi& roi) { return HashList({HashT4(roi.coord), HashT4(roi.size)}); }

/// The byte hash behind the float and string hashes, computed here for any length so that stored
/// values do not depend on the standard library the compiler is built with.
uint64_t HashBytes(const void* data, size_t size);
/// 0 for +0 and -0; otherwise the byte hash of the value's four bytes (a NaN by its bytes).
uint64_t HashFloat(float value);
/// The byte hash of the text.
uint64_t HashString(std::string_view text);

}  // namespace qxdk
