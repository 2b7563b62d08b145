// The entries of a precise tracker window indexed by what can make a later entry wait for them: the
// lines they read and write per slot, their special regions and registers, the root tensors they
// move or view, and their broadcast-convolution bundles. A new entry finds the earlier ones it
// depends on through the index instead of being tested against every entry of the window.
#pragma once

#include <array>
#include <bitset>
#include <cstdint>
#include <unordered_map>
#include <vector>

#include "backend/slot_tracker/position_set.h"
#include "backend/slot_tracker/slot_tracker_entry.h"

namespace qxdk {

class MarchConfig;

/// Finds, for an entry of a window of W entries over N slots, the entries added before it that it
/// depends on: exactly those for which the precise AnalyzeDependency(earlier, later) is true. The
/// window decides which entries are there: it adds the entries a new one must be tested against
/// (those of the window that have not completed) and clears the index when it slides.
///
/// The lines of a slot are cut into 64 buckets of equal width. Per slot and access kind the index
/// keeps, per bucket, the set of the entries (by window position) whose touched lines of that slot
/// have a line in the bucket: an entry has one range per slot and access kind. A bucket that the new
/// range covers whole gives entries that overlap it, a word of positions at a time; a bucket it
/// covers in part gives candidates, which the overlap test decides, as it decides every range that
/// is not well formed or has an empty piece.
///
/// The sets are kept word by word: one word of every bucket's set lies next to the same word of the
/// others, as an entry marks its buckets side by side. Beside each bucket's word lie those of the
/// entries whose lower piece, and whose upper piece (of a range that wraps), starts at or before the
/// bucket, so that the entries of a run of buckets are five words whatever its length.
template <uint32_t N, uint32_t W>
class DependenceIndex {
 public:
  using Entry = SlotTrackerEntry<N, W>;
  using Positions = std::bitset<W>;
  using Found = PositionSet<W>;

  /// An index over the entries of `window` (at their window positions), which must outlive it.
  DependenceIndex(const MarchConfig& march, uint32_t slice_unit, const std::vector<Entry>& window);

  /// Forgets every entry added.
  void Clear();
  /// Adds the entry at window position `position`, which must not change until the next Clear.
  void Add(uint32_t position);
  /// The window positions of the entries added since the last Clear that the entry at `position`
  /// depends on. Reports the errors the pairwise test reports for them: a touched range of this
  /// entry that is not well formed, met by an access of an added entry in its slot ("Invalid
  /// touched in range."), and the weight checks of two bundles of one output.
  Positions DependencesOf(uint32_t position) const;
  /// The same, into `found`, which it clears first.
  void DependencesOf(uint32_t position, Found& found) const;

 private:
  static constexpr uint32_t kBuckets = 64;
  /// A row: per bucket, the word of its set, of the lower pieces that start at or before it and of
  /// the upper pieces that do.
  static constexpr uint32_t kRowWords = 3 * kBuckets;
  enum Access : uint32_t { kRead = 0, kWritten = 1 };

  static constexpr uint32_t kWords = W / 64;  ///< words of a set of positions

  // The accesses of one kind to one slot: per bucket the set of the entries with a line in it.
  struct SlotAccesses {
    uint32_t key = 0;              ///< slot x 2 + access kind
    std::vector<uint32_t> tested;  ///< entries the buckets do not stand for
    uint64_t buckets = 0;          ///< buckets that some entry has a line in
    uint64_t words = 0;            ///< the words of positions (64 to a word) that have a row
    /// Per word of positions (64 x i to 64 x i + 63), the first of its row's words in `words_`:
    /// that word of the three sets of each bucket, in bucket order.
    std::array<uint32_t, kWords> rows;
    /// Per word of positions, the buckets that some entry of the word has a line in: a range that
    /// meets none of them meets no entry of the word, whose row is then not read.
    std::array<uint64_t, kWords> word_buckets;
  };
  static_assert(kWords <= 64, "a word of the positions' words");

  uint32_t BucketOf(uint32_t line) const;
  void AddLines(uint32_t slot, Access access, const TouchedRange& range, uint32_t position);
  void MatchLines(uint32_t slot, Access access, const TouchedRange& range, Found& found) const;
  uint32_t NewRow();
  static void AddId(std::array<Found, 8>& sets, uint8_t& used, const SmallIdSet& ids, uint32_t position);
  static void MatchIds(const std::array<Found, 8>& sets, const SmallIdSet& ids, Found& found);

  const MarchConfig& march_;
  const std::vector<Entry>& window_;
  const uint32_t slot_count_;
  uint32_t line_shift_ = 0;
  /// Per slot x 2 + access kind, its record in `slots_` plus one (0: none yet).
  std::vector<uint32_t> accesses_of_;
  std::vector<SlotAccesses> slots_;
  size_t slots_used_ = 0;
  std::vector<uint64_t> words_;  ///< the rows of the buckets' sets, reused after a Clear
  size_t rows_used_ = 0;
  std::array<Found, 8> regions_, registers_, extra_registers_;
  uint8_t regions_used_ = 0, registers_used_ = 0, extra_registers_used_ = 0;
  /// Entries by the root they store, and by the roots they load into or view.
  std::unordered_map<const Tensor*, std::vector<uint32_t>> stored_, loaded_or_viewed_;
  /// BUNDLEs by the root of their output.
  std::unordered_map<const Tensor*, std::vector<uint32_t>> bundles_;
};

}  // namespace qxdk
