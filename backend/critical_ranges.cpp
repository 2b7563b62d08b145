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
  for (const auto& [first, last] : raw) ranges.emplace_back(first, last + 1);
  std::sort(ranges.begin(), ranges.end());
  ranges.erase(std::unique(ranges.begin(), ranges.end()), ranges.end());

  std::vector<CriticalRange> merged;
  for (size_t i = 0; i < ranges.size();) {
    auto [start, end] = ranges[i++];
    // A range joins while it overlaps the group; one that only touches it opens the next group.
    while (i < ranges.size() && ranges[i].first < end && start < ranges[i].second) {
      end = std::max(end, ranges[i].second);
      start = std::min(start, ranges[i].first);
      ++i;
    }
    merged.emplace_back(start, end);
  }

  for (const auto& [start, end] : merged) {
    QXDK_CHECK(start < end, "invalid critical range");
    const uint8_t core = (*start)->core_id;
    for (auto it = start; it != end; ++it) {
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
