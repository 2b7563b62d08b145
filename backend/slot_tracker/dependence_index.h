// The entries of a precise tracker window indexed by what can make a later entry wait for them: the
// lines they read and write per slot, their special regions and registers, the root tensors they
// move or view, and their broadcast-convolution bundles. A new entry finds the earlier ones it
// must wait for through the index instead of being tested against every entry of the window.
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
/// must be linked to: enough of those for which the precise AnalyzeDependency(earlier, later) is
/// true that every other one is reached from them through dependences between the entries added.
/// The window decides which entries are there: it adds the entries a new one must be tested
/// against (those of the window that have not completed), in list order, each after it was looked
/// up, and clears the index when it slides.
///
/// Two accesses of a slot depend where they share a line and one of them writes, so of the
/// accesses to a line a later one need meet only the last write and the reads since: those it
/// would meet before that write, that write already depends on. Per slot the index keeps its lines
/// cut into runs that have one last writer and one list of readers since it; a write makes its
/// lines one run with no readers, a read joins the lists of the runs it covers. A list is shared by
/// the runs that a cut made from one run, and a read of several runs that held one list gives them
/// one new list. A look-up walks the runs its lines meet: a handful of words however many entries
/// touched them before.
///
/// A range that is not well formed, or that wraps with an empty second piece (which meets the
/// pieces around its position in the overlap test), is tested entry by entry: such an earlier
/// range is kept apart and tested by every look-up of its slot, and such a new range is tested
/// against every entry that accessed its slot.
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
  /// Entries are added in list order.
  void Add(uint32_t position);
  /// The window positions of entries added since the last Clear that the entry at `position`
  /// depends on, such that every added entry it depends on is one of them or an entry that one of
  /// them depends on, directly or through other added entries. Reports the errors the pairwise
  /// test reports for them: a touched range of this entry that is not well formed, met by an
  /// access of an added entry in its slot ("Invalid touched in range."), and the weight checks of
  /// two bundles of one output.
  Positions DependencesOf(uint32_t position) const;
  /// The same, into `found`, which it clears first.
  void DependencesOf(uint32_t position, Found& found) const;

 private:
  static_assert(W < 0xFFFF, "window positions and the no-writer mark in 16 bits");
  static constexpr uint16_t kNoWriter = 0xFFFF;
  enum Access : uint32_t { kRead = 0, kWritten = 1 };

  /// The lines from `begin` to the next run's beginning: the entry that wrote them last and the
  /// first node of the list of the entries that read them since (0: none).
  struct Run {
    uint16_t begin;
    uint16_t writer;
    uint32_t readers;
  };
  /// A reader in a list; lists share their tails, and a look-up marks the nodes it walked so that
  /// it walks a shared tail once.
  struct Reader {
    uint32_t position;
    uint32_t next;
    mutable uint32_t walked;
  };
  // The accesses to one slot.
  struct SlotAccesses {
    std::vector<Run> runs;                        ///< from line 0 on, in line order
    std::array<std::vector<uint32_t>, 2> tested;  ///< per access kind, the entries tested one by one
    uint8_t kinds = 0;                            ///< per access kind, whether some entry made one
  };

  static bool TestedAlone(const TouchedRange& range);
  static size_t RunHolding(const std::vector<Run>& runs, uint32_t line);
  /// Cuts the run holding `line`, at or after the run `at`, so that a run begins there; its index.
  static size_t CutAt(std::vector<Run>& runs, size_t at, uint32_t line);
  void AddPiece(SlotAccesses& accesses, Access access, uint32_t begin, uint32_t end, uint32_t position);
  void MatchPiece(const SlotAccesses& accesses, bool readers, uint32_t begin, uint32_t end, Found& found) const;
  void MatchLines(uint32_t slot, bool written, const TouchedRange& range, Found& found) const;
  static void AddId(std::array<Found, 8>& sets, uint8_t& used, const SmallIdSet& ids, uint32_t position);
  static void MatchIds(const std::array<Found, 8>& sets, const SmallIdSet& ids, Found& found);

  const MarchConfig& march_;
  const std::vector<Entry>& window_;
  const uint32_t slice_unit_;
  const uint32_t slot_count_;
  std::vector<SlotAccesses> slots_;   ///< per slot below the slot count
  std::vector<uint32_t> slots_used_;  ///< slots some entry accessed since the last Clear
  std::vector<Reader> readers_;       ///< the nodes of the readers' lists; node 0 is none
  mutable uint32_t look_ups_ = 0;     ///< the mark of the look-up under way
  std::vector<uint32_t> added_;       ///< the entries added, for the ranges tested one by one
  std::array<Found, 8> regions_, registers_, extra_registers_;
  uint8_t regions_used_ = 0, registers_used_ = 0, extra_registers_used_ = 0;
  /// Entries by the root they store, and by the roots they load into or view.
  std::unordered_map<const Tensor*, std::vector<uint32_t>> stored_, loaded_or_viewed_;
  /// BUNDLEs by the root of their output.
  std::unordered_map<const Tensor*, std::vector<uint32_t>> bundles_;
};

}  // namespace qxdk
