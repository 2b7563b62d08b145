// The occupancy snapshot of the layer-group scheduler: at a chosen cycle, which instructions
// still hold units of a resource, which address ranges are busy for how long, and the first
// cycle at which one of them becomes free.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <set>
#include <utility>
#include <vector>

namespace qxdk {

/// One unit of the resource.
struct ResourceUnitInfo {
  static constexpr int32_t kFree = 2147483647;
  int32_t inst_id = kFree;   ///< the Inst holding the unit, or kFree
  int64_t start_cycle = -1;  ///< -1: unset
  int64_t end_cycle = -1;    ///< the cycle the unit becomes free; -1: unset
  bool operator==(const ResourceUnitInfo&) const = default;
};

/// The scheduler refuses a resource of more units.
inline constexpr size_t kResourceUnitCount = 192;
using ResourceInfoTable = std::array<ResourceUnitInfo, kResourceUnitCount>;
/// (first address, last address) to the cycles it stays busy.
using BusyRanges = std::map<std::pair<int32_t, int32_t>, int64_t>;

/// Made once per scheduling run over the scheduler's table, unit size and outputs; each call
/// overwrites the outputs with the snapshot at one cycle.
class TakeOccupancySnapshot {
 public:
  TakeOccupancySnapshot(const ResourceInfoTable& table, int32_t unit_size, std::set<int32_t>& busy_insts,
                        BusyRanges& busy_ranges, int64_t& earliest_end)
      : table_(table),
        unit_size_(unit_size),
        busy_insts_(busy_insts),
        busy_ranges_(busy_ranges),
        earliest_end_(earliest_end) {}

  /// Runs of identical neighbouring units form one range; a run is busy when it names an Inst,
  /// both cycles are set and `cycle` is before its end (compared unsigned). The start cycle is
  /// only tested for being set. earliest_end is all ones (-1) when nothing is busy.
  void operator()(int64_t cycle) const { Take(cycle, 0, kResourceUnitCount); }

  /// The units from `begin` up to `end`, when the caller knows that none outside them is busy.
  struct UnitSpan {
    size_t begin = 0;
    size_t end = 0;
  };
  /// The same snapshot, passing over the units outside [begin, end), which must not be busy.
  /// Returns the units from the first busy one to the last (empty when none is): a unit that is
  /// not busy at `cycle` stays so at every later cycle until a claim writes it again.
  UnitSpan Take(int64_t cycle, size_t begin, size_t end) const;

  /// Brings outputs taken at `cycle` up to date after one claim wrote the units of the spans of
  /// `claimed` (in any order, overlapping or not), all with the same entry, so that they are what
  /// a Take at `cycle` now gives, without walking the rest of the table. That holds when none of
  /// the claimed units was busy in the snapshot and no busy unit beside them equals the claim (a
  /// Take would join the two into one range): otherwise the outputs are left as they were and
  /// false tells the caller to take the snapshot anew.
  bool AddClaim(int64_t cycle, std::vector<UnitSpan> claimed) const;

  /// Brings outputs that hold the snapshot at an earlier cycle, of a table no claim has written
  /// since, to the snapshot at `cycle`: the ranges that have ended by then go, the others keep
  /// their units and count their cycles from `cycle`. Returns the units from the first busy one to
  /// the last, as Take does.
  UnitSpan Advance(int64_t cycle) const;

 private:
  const ResourceInfoTable& table_;
  int32_t unit_size_;
  std::set<int32_t>& busy_insts_;
  BusyRanges& busy_ranges_;
  int64_t& earliest_end_;
};

}  // namespace qxdk
