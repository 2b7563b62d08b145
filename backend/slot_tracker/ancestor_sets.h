// The entries of a tracker window that reach each entry through its dependences, and the edges of a
// new entry that another of its edges already implies.
#pragma once

#include <algorithm>
#include <bitset>
#include <cstdint>
#include <vector>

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
  explicit AncestorSets(size_t positions) : ancestors_(positions) {}

  /// Links the entry at `position` to the earlier entries `found` that it depends on, and returns
  /// those of them that no other entry of `found` reaches through: every entry of `found` is one
  /// of them or an ancestor of one. The ancestors of the entry become those of `found` and theirs.
  Positions Link(uint32_t position, const Positions& found) {
    // Later entries first: an entry's ancestors hold those of every ancestor it has, so the later
    // entries that are kept already name the earlier ones that reach them.
    later_first_.clear();
    for (size_t p = found._Find_first(); p < W; p = found._Find_next(p))
      later_first_.push_back(static_cast<uint32_t>(p));
    // The positions below this one hold the entries just before it; those above it, the oldest.
    const auto split = std::lower_bound(later_first_.begin(), later_first_.end(), position);
    std::reverse(later_first_.begin(), split);
    std::reverse(split, later_first_.end());
    Positions& reached = ancestors_[position];
    reached.reset();
    Positions kept;
    for (const uint32_t p : later_first_) {
      if (reached.test(p)) continue;
      kept.set(p);
      reached |= ancestors_[p];
    }
    reached |= kept;
    return kept;
  }

  /// The entries at `leaving` have left the window: no set names them after this, as their
  /// positions are taken by the entries coming in.
  void Forget(const Positions& leaving) {
    const Positions staying = ~leaving;
    for (Positions& reached : ancestors_) reached &= staying;
  }

  /// The ancestors of the entry at `position`, from its last Link.
  const Positions& Of(uint32_t position) const { return ancestors_[position]; }

 private:
  std::vector<Positions> ancestors_;
  std::vector<uint32_t> later_first_;  ///< the entries of one Link, the latest first
};

}  // namespace qxdk
