// The entries of a tracker window that reach each entry through its dependences, and the edges of a
// new entry that another of its edges already implies.
#pragma once

#include <algorithm>
#include <bitset>
#include <cstdint>
#include <vector>

#include "backend/slot_tracker/position_set.h"

namespace qxdk {

/// Per window position of a window of W entries, the entries of the window that the entry there
/// depends on, directly or through others (its ancestors). Instruction g of the list sits at
/// position g mod W, and an entry links only to entries of the W - 1 before it.
///
/// An entry waits for the entries its predecessors waited for, so an edge from an entry that
/// already reaches the new one through another of its predecessors changes neither when the new
/// one is ready nor the longest cost path through it: Link leaves those edges out, and the
/// scheduler walks only the edges that remain.
template <uint32_t W>
class AncestorSets {
 public:
  using Positions = std::bitset<W>;

  /// Sets for the positions 0 to `positions` - 1 (at most W), none reached yet.
  explicit AncestorSets(size_t positions)
      : ancestors_(positions), words_(static_cast<uint32_t>((positions + 63) / 64)) {}

  /// Links the entry at `position` to the earlier entries `found` that it depends on, and returns
  /// those of them that no other entry of `found` reaches through: every entry of `found` is one
  /// of them or an ancestor of one. The ancestors of the entry become those of `found` and theirs.
  Positions Link(uint32_t position, const PositionSet<W>& found) {
    PositionSet<W>& reached = ancestors_[position];
    for (uint32_t w = 0; w < words_; ++w) reached.words[w] = 0;
    Positions kept;
    // An entry's ancestors come before it, so they are visited after it: once an entry is kept,
    // the entries it reaches drop out of the word being walked.
    const auto visit = [&](uint32_t w, uint64_t bits) {
      for (bits &= ~reached.words[w]; bits != 0; bits &= ~reached.words[w]) {
        const uint32_t top = 63 - static_cast<uint32_t>(__builtin_clzll(bits));
        const uint32_t p = w * 64 + top;
        bits &= ~(uint64_t{1} << top);
        kept.set(p);
        const PositionSet<W>& theirs = ancestors_[p];
        for (uint32_t v = 0; v < words_; ++v) reached.words[v] |= theirs.words[v];
        reached.Set(p);
      }
    };
    // Later entries first: an entry's ancestors hold those of every ancestor it has, so the later
    // entries that are kept already name the earlier ones that reach them. The positions below
    // this one hold the entries just before it, the latest highest; those above it, the oldest.
    const uint32_t at = position / 64;
    const uint64_t below = position % 64 == 0 ? 0 : ~uint64_t{0} >> (64 - position % 64);
    const uint32_t used = std::min(words_, PositionSet<W>::kWords);
    if (at < used) visit(at, found.words[at] & below);
    for (uint32_t w = std::min(at, used); w-- > 0;) visit(w, found.words[w]);
    for (uint32_t w = used; w-- > at + 1;) visit(w, found.words[w]);
    if (at < used) visit(at, found.words[at] & ~below);
    return kept;
  }
  Positions Link(uint32_t position, const Positions& found) {
    return Link(position, PositionSet<W>::FromBitset(found));
  }

  /// The entries at `leaving` have left the window: no set names them after this, as their
  /// positions are taken by the entries coming in.
  void Forget(const Positions& leaving) {
    const PositionSet<W> gone = PositionSet<W>::FromBitset(leaving);
    for (PositionSet<W>& reached : ancestors_) {
      for (uint32_t w = 0; w < words_; ++w) reached.words[w] &= ~gone.words[w];
    }
  }

  /// The ancestors of the entry at `position`, from its last Link.
  Positions Of(uint32_t position) const { return ancestors_[position].ToBitset(); }

 private:
  std::vector<PositionSet<W>> ancestors_;
  uint32_t words_;  ///< the words that hold the positions of the sets
};

}  // namespace qxdk
