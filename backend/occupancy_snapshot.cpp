// The occupancy snapshot of the layer-group scheduler.
#include "backend/occupancy_snapshot.h"

#include <algorithm>
#include <vector>

namespace qxdk {

namespace {

bool IsBusyAt(const ResourceUnitInfo& unit, int64_t cycle) {
  return unit.inst_id != ResourceUnitInfo::kFree && unit.start_cycle != -1 && unit.end_cycle != -1 &&
         static_cast<uint64_t>(cycle) < static_cast<uint64_t>(unit.end_cycle);
}

}  // namespace

TakeOccupancySnapshot::UnitSpan TakeOccupancySnapshot::Take(int64_t cycle, size_t begin, size_t end) const {
  busy_insts_.clear();
  busy_ranges_.clear();
  uint64_t earliest = ~uint64_t{0};
  // A unit that is not busy equals no busy one, so the busy runs are the runs of equal busy units:
  // the units that are not busy, mostly the whole table, are passed over one comparison each.
  const auto busy = [cycle](const ResourceUnitInfo& unit) { return IsBusyAt(unit, cycle); };
  const ResourceUnitInfo* const units = table_.data();
  const size_t count = table_.size();
  const size_t scan_end = std::min(end, count);
  UnitSpan span{scan_end, 0};
  for (size_t first = begin; first < scan_end;) {
    // The free units first, in a loop of their own that stores nothing.
    while (first < scan_end && units[first].inst_id == ResourceUnitInfo::kFree) ++first;
    if (first == scan_end) break;
    const ResourceUnitInfo& run = units[first];
    if (!busy(run)) {
      ++first;
      continue;
    }
    span.begin = std::min(span.begin, first);
    size_t last = first;
    while (last + 1 < count && units[last + 1] == run) ++last;
    busy_insts_.insert(run.inst_id);
    const int64_t k = unit_size_;
    busy_ranges_[{static_cast<int32_t>(static_cast<int64_t>(first) * k),
                  static_cast<int32_t>(static_cast<int64_t>(last + 1) * k - 1)}] = run.end_cycle - cycle;
    earliest = std::min(earliest, static_cast<uint64_t>(run.end_cycle));
    first = last + 1;
    span.end = first;
  }
  earliest_end_ = static_cast<int64_t>(earliest);
  if (span.end == 0) span.begin = 0;
  return span;
}

bool TakeOccupancySnapshot::AddClaim(int64_t cycle, std::vector<UnitSpan> claimed) const {
  const ResourceUnitInfo* const units = table_.data();
  const size_t count = table_.size();
  // The claimed units as disjoint runs, in order: touching spans form one run, as in a Take.
  std::sort(claimed.begin(), claimed.end(), [](const UnitSpan& a, const UnitSpan& b) {
    return a.begin != b.begin ? a.begin < b.begin : a.end < b.end;
  });
  // Merged in place: the runs are the first `run_count` spans.
  size_t run_count = 0;
  for (const UnitSpan& span : claimed) {
    if (span.end > count) return false;
    if (span.begin >= span.end) continue;
    if (run_count != 0 && span.begin <= claimed[run_count - 1].end) {
      claimed[run_count - 1].end = std::max(claimed[run_count - 1].end, span.end);
    } else {
      claimed[run_count++] = span;
    }
  }
  claimed.resize(run_count);
  const std::vector<UnitSpan>& runs = claimed;
  if (runs.empty()) return true;
  const ResourceUnitInfo claim = units[runs.front().begin];
  for (const UnitSpan& run : runs) {
    for (size_t unit = run.begin; unit < run.end; ++unit) {
      if (!(units[unit] == claim)) return false;
    }
  }
  const int64_t k = unit_size_;
  // The snapshot's ranges stay as they are only where the claim took no busy unit.
  for (const UnitSpan& run : runs) {
    const int64_t low = static_cast<int64_t>(run.begin) * k;
    const int64_t high = static_cast<int64_t>(run.end) * k - 1;
    for (const auto& [range, cycles] : busy_ranges_) {
      (void)cycles;
      if (range.first <= high && low <= range.second) return false;
    }
  }
  // A claim that has ended by `cycle` is busy nowhere: the snapshot stays as it is.
  if (!IsBusyAt(claim, cycle)) return true;
  for (const UnitSpan& run : runs) {
    // A Take joins equal neighbours: a neighbour equal to the claim would widen the range.
    if (run.begin > 0 && units[run.begin - 1] == claim) return false;
    if (run.end < count && units[run.end] == claim) return false;
  }
  busy_insts_.insert(claim.inst_id);
  for (const UnitSpan& run : runs) {
    busy_ranges_[{static_cast<int32_t>(static_cast<int64_t>(run.begin) * k),
                  static_cast<int32_t>(static_cast<int64_t>(run.end) * k - 1)}] = claim.end_cycle - cycle;
  }
  earliest_end_ =
      static_cast<int64_t>(std::min(static_cast<uint64_t>(earliest_end_), static_cast<uint64_t>(claim.end_cycle)));
  return true;
}

TakeOccupancySnapshot::UnitSpan TakeOccupancySnapshot::Advance(int64_t cycle) const {
  // Each range is a run of equal units: its first unit tells its owner and its end.
  busy_insts_.clear();
  uint64_t earliest = ~uint64_t{0};
  const int64_t k = unit_size_;
  for (auto it = busy_ranges_.begin(); it != busy_ranges_.end();) {
    const ResourceUnitInfo& run = table_[static_cast<size_t>(it->first.first / k)];
    if (!IsBusyAt(run, cycle)) {
      it = busy_ranges_.erase(it);
      continue;
    }
    it->second = run.end_cycle - cycle;
    busy_insts_.insert(run.inst_id);
    earliest = std::min(earliest, static_cast<uint64_t>(run.end_cycle));
    ++it;
  }
  earliest_end_ = static_cast<int64_t>(earliest);
  if (busy_ranges_.empty()) return {0, 0};
  return {static_cast<size_t>(busy_ranges_.begin()->first.first / k),
          static_cast<size_t>((busy_ranges_.rbegin()->first.second + 1) / k)};
}

}  // namespace qxdk
