// The occupancy snapshot of the layer-group scheduler.
#include "backend/occupancy_snapshot.h"

#include <algorithm>

namespace qxdk {

TakeOccupancySnapshot::UnitSpan TakeOccupancySnapshot::Take(int64_t cycle, size_t begin, size_t end) const {
  busy_insts_.clear();
  busy_ranges_.clear();
  uint64_t earliest = ~uint64_t{0};
  // A unit that is not busy equals no busy one, so the busy runs are the runs of equal busy units:
  // the units that are not busy, mostly the whole table, are passed over one comparison each.
  const auto busy = [cycle](const ResourceUnitInfo& unit) {
    return unit.inst_id != ResourceUnitInfo::kFree && unit.start_cycle != -1 && unit.end_cycle != -1 &&
           static_cast<uint64_t>(cycle) < static_cast<uint64_t>(unit.end_cycle);
  };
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

}  // namespace qxdk
