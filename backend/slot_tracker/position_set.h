// A set of window positions kept word by word, for the precise tracker's look-ups: the dependence
// index fills one a word at a time and the ancestor sets walk and mask it a word at a time.
#pragma once

#include <array>
#include <bitset>
#include <cstddef>
#include <cstdint>

namespace qxdk {

/// The positions 0 to W - 1 of a tracker window (W a multiple of 64), 64 to a word: position p is
/// bit p mod 64 of word p / 64.
template <uint32_t W>
struct PositionSet {
  static_assert(W % 64 == 0, "a window of whole words");
  static constexpr uint32_t kWords = W / 64;

  std::array<uint64_t, kWords> words{};

  bool Test(uint32_t p) const { return (words[p / 64] >> (p % 64)) & 1; }
  void Set(uint32_t p) { words[p / 64] |= uint64_t{1} << (p % 64); }
  void Clear() { words.fill(0); }
  void operator|=(const PositionSet& other) {
    for (uint32_t w = 0; w < kWords; ++w) words[w] |= other.words[w];
  }

  std::bitset<W> ToBitset() const {
    std::bitset<W> bits;
    for (uint32_t w = 0; w < kWords; ++w) {
      for (uint64_t b = words[w]; b != 0; b &= b - 1) bits.set(w * 64 + static_cast<uint32_t>(__builtin_ctzll(b)));
    }
    return bits;
  }
  static PositionSet FromBitset(const std::bitset<W>& bits) {
    PositionSet set;
    for (size_t p = bits._Find_first(); p < W; p = bits._Find_next(p)) set.Set(static_cast<uint32_t>(p));
    return set;
  }
};

}  // namespace qxdk
