// Splittability of layer groups, the candidate order by goal and the merging of tile ranges.
#include "backend/layer_group.h"

#include <algorithm>

#include "common/report.h"
#include "inst/layer_group_predicates.h"

namespace qxdk {

bool LayerGroup::IsSplittable() const {
  // Either bit is enough. With flags 0x20 this gives false, while the second-generation override
  // gives true.
  if ((flags & (kLgFlagGlobalPooling | kLgFlagDetectionPostProcess)) != 0) return false;
  return (flags & kLgFlagNotSplittable) == 0;
}

void LayerGroup::ScheduleInstructions(LgCandidate&, bool, uint32_t, bool, uint8_t) {
  QXDK_NOT_IMPLEMENTED("LayerGroup::ScheduleInstructions");
}

bool V31LayerGroup::IsSplittable() const { return (flags & (kLgFlagGlobalPooling | kLgFlagNotSplittable)) == 0; }

bool CompareCandidatesByGoal::operator()(LgCandidate& a, LgCandidate& b) const {
  // This goal needs only the tiles, so it returns before any scheduling and leaves both candidates
  // untouched. The smaller volume wins: 4 against 8 gives true, and so does a tie.
  if (options.goal == 3) {
    // Widening the first factor makes the whole product 64-bit.
    const auto volume = [](const T4<uint32_t>& t) { return static_cast<uint64_t>(t.n) * t.h * t.w * t.c; };
    return volume(b.tile) >= volume(a.tile);
  }
  const bool for_cycles = options.goal == 0 || options.goal == 2;
  for (LgCandidate* c : {&a, &b}) {
    // A candidate with 4 PEs and core_num 2 is scheduled for 2, and a group that cannot be split
    // for 1.
    const uint32_t pe_count = group.IsSplittable() ? std::min(c->pe_count, options.core_num) : 1;
    group.ScheduleInstructions(*c, for_cycles, pe_count, options.opt_level <= 2, options.inst_sched);
  }
  // These figures are read only after the loop, because scheduling may rewrite them.
  if (second_generation) {
    return IsBetterByGoal(options.goal, options.balance, a.run_info_after.cycles, b.run_info_after.cycles,
                          a.run_info_after.ddr_bytes, b.run_info_after.ddr_bytes, 0, 0);
  }
  const auto bytes = [](const LgCandidate& c) { return c.load_feature_bytes + c.load_other_bytes + c.store_bytes; };
  return IsBetterByGoal(options.goal, options.balance, a.cycles, b.cycles, bytes(a), bytes(b), 0, 0);
}

namespace {

void MergeBounds(const T4<uint32_t>& source_lower, const T4<uint32_t>& source_upper, T4<uint32_t>& lower,
                 T4<uint32_t>& upper) {
  // Bounds 2 to 8 merged with 4 to 6 become 4 to 6. Ranges without overlap end with lower above
  // upper.
  for (uint32_t d = 0; d < 4; ++d) {
    lower.dim(d) = std::max(lower.dim(d), source_lower.dim(d));
    upper.dim(d) = std::min(upper.dim(d), source_upper.dim(d));
  }
}

}  // namespace

void MergeTileRange(const TileRange& source, TileRange& target) {
  MergeBounds(source.lower, source.upper, target.lower, target.upper);
  target.inst_indices.insert(source.inst_indices.begin(), source.inst_indices.end());
}

void MergeTileRangeRecord(const TileRangeRecord& source, TileRangeRecord& target) {
  MergeBounds(source.first_lower, source.first_upper, target.first_lower, target.first_upper);
  MergeBounds(source.second_lower, source.second_upper, target.second_lower, target.second_upper);
  // This must follow the merge, as it copies the narrowed upper bound: upper bounds 8 and 6 pin
  // the lower one to 6. The target's own fixed_direction stays as it was.
  if (source.fixed_direction >= 0 && source.fixed_direction <= 3) {
    const auto d = static_cast<uint32_t>(source.fixed_direction);
    target.first_lower.dim(d) = target.first_upper.dim(d);
  }
  target.first_indices.insert(source.first_indices.begin(), source.first_indices.end());
  target.second_indices.insert(source.second_indices.begin(), source.second_indices.end());
}

}  // namespace qxdk
