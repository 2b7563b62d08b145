// Building, merging and reducing access patterns.
#include "march/interface/access_pattern.h"

#include "common/report.h"

namespace qxdk {

// Describes a memory walk as nested levels, innermost first, and works out where a transfer must
// be split. Level 0 is the contiguous unit and carries no direction. ReduceAccessPattern merges
// the pattern itself, so it takes the unmerged walk. Nothing is kept between calls.
AccessPattern MakeAccessPattern(uint32_t unit_bytes, const T4<uint32_t>& counts, const T4<uint32_t>& strides,
                                const std::array<int32_t, 4>& order) {
  AccessPattern pattern{{{}, unit_bytes, 1}};
  for (int32_t direction : order) {
    if (direction < 0 || direction > 3) QXDK_INTERNAL_ERROR("invalid index for direction ", direction);
    const auto d = static_cast<uint32_t>(direction);
    pattern.push_back({{d}, counts.dim(d), strides.dim(d)});
  }
  return pattern;
}

AccessPattern MergeAccessPattern(const AccessPattern& pattern) {
  AccessPattern merged;
  for (size_t i = 0; i < pattern.size(); ++i) {
    const AccessPatternEntry& entry = pattern[i];
    if (i == 0) {
      merged.push_back(entry);
      continue;
    }
    if (entry.count == 1) continue;
    AccessPatternEntry& last = merged.back();
    // The 64-bit product cannot wrap into a false match. A unit of 64 followed by 4 steps at
    // stride 64 becomes a run of 256, so a next level at stride 256 folds too.
    if (static_cast<uint64_t>(last.count) * last.stride == entry.stride) {
      if (!entry.directions.empty()) last.directions.push_back(entry.directions.front());
      last.count *= entry.count;
      continue;
    }
    merged.push_back(entry);
  }
  return merged;
}

std::vector<uint32_t> ReduceAccessPattern(const AccessPattern& pattern, const std::vector<uint32_t>& stride_limits,
                                          bool overlap) {
  if (pattern.empty() || pattern[0].stride != 1)
    QXDK_INTERNAL_ERROR("the first access pattern stride should only be 1");
  const AccessPattern merged = MergeAccessPattern(pattern);
  uint32_t run = pattern[0].count;
  size_t level = 0;
  std::vector<uint32_t> cuts;
  for (size_t i = 1; i < merged.size(); ++i) {
    // With limits {256, 4096}, stride 512 passes over 256 and uses up 4096; a following stride
    // 8192 finds no limit and is cut.
    const AccessPatternEntry& e = merged[i];
    if (overlap && e.stride < run) {
      cuts.insert(cuts.end(), e.directions.begin(), e.directions.end());
    } else {
      while (level < stride_limits.size() && e.stride >= stride_limits[level]) ++level;
      if (level < stride_limits.size()) {
        ++level;
      } else {
        cuts.insert(cuts.end(), e.directions.begin(), e.directions.end());
      }
    }
    // Once 0, the run stays 0, so no later level counts as overlapping.
    run = e.stride == run ? run * e.count : 0;
  }
  return cuts;
}

}  // namespace qxdk
