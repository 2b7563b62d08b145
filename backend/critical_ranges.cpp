// The merge and checks of critical ranges.
#include "backend/critical_ranges.h"

#include <algorithm>

#include "common/report.h"
#include "inst/inst.h"

namespace qxdk {

std::vector<CriticalRange> CollectCriticalRanges(const MarchConfig& march, InstPosition begin, InstPosition end) {
  return MergeCriticalRanges(FindCriticalRanges(march, begin, end, 1));
}

std::vector<CriticalRange> MergeCriticalRanges(const RawCriticalRanges& raw) {
  std::vector<CriticalRange> ranges;
  ranges.reserve(raw.size());
  // The map is ordered by first position and holds each at most once, so the ranges come out
  // sorted by start and then end, with no two equal.
  for (const auto& [first, last] : raw) ranges.emplace_back(first, last + 1);

  // Merged in place: a group is written no later than its first range was read.
  size_t kept = 0;
  for (size_t i = 0; i < ranges.size();) {
    auto [start, end] = ranges[i++];
    // A range joins while it overlaps the group; one that only touches it opens the next group.
    while (i < ranges.size() && ranges[i].first < end && start < ranges[i].second) {
      end = std::max(end, ranges[i].second);
      start = std::min(start, ranges[i].first);
      ++i;
    }
    ranges[kept++] = {start, end};
  }
  ranges.resize(kept);
  std::vector<CriticalRange>& merged = ranges;

  for (const auto& [start, end] : merged) {
    QXDK_CHECK(start < end, "invalid critical range");
    if (end - start == 1) continue;  // one Inst is on one core
    const uint8_t core = (*start)->core_id;
    for (auto it = start + 1; it != end; ++it) {
      QXDK_CHECK((*it)->core_id == core, "Current implementation requires all in each critical range on the same core");
    }
  }
  // Sorted by start: a range can only overlap the ranges after it that start before its end.
  for (size_t i = 0; i < merged.size(); ++i) {
    for (size_t j = i + 1; j < merged.size() && merged[j].first < merged[i].second; ++j) {
      QXDK_CHECK(!(merged[i].first < merged[j].second), "Should not have overlap");
    }
  }
  return merged;
}

}  // namespace qxdk
