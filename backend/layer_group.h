// The layer group and what its search compares: the exception of the layer-group code, the flag
// byte and splittability, the candidate and option records of the search, the candidate order
// by goal and the merging of tile-size ranges.
#pragma once

#include <cstdint>
#include <exception>
#include <set>
#include <string>

#include "backend/lg_exception.h"
#include "common/t4.h"

namespace qxdk {

/// Bits of LayerGroup::flags.
inline constexpr uint8_t kLgFlagGlobalPooling = 0x10;
inline constexpr uint8_t kLgFlagDetectionPostProcess = 0x20;
inline constexpr uint8_t kLgFlagNotSplittable = 0x40;

/// Cycles and DDR bytes of a tried layer group on the second generation.
struct LgPerformance {
  uint64_t cycles = 0;
  uint64_t ddr_bytes = 0;
};

/// One candidate grouping of the search.
struct LgCandidate {
  T4<uint32_t> tile;      ///< splitting numbers N, H, W, C
  uint32_t pe_count = 1;  ///< PEs the candidate could use when split
  uint64_t cycles = 0;    ///< first generation: estimated cycles
  uint64_t load_feature_bytes = 0;
  uint64_t load_other_bytes = 0;
  uint64_t store_bytes = 0;
  LgPerformance run_info_after;  ///< second generation
};

/// The options of the search that the candidate order reads.
struct LgSearchOptions {
  uint32_t goal = 0;     ///< 0 cycles, 1 DDR access, 2 balance, 3 tile volume
  uint32_t balance = 2;  ///< 0 to 100
  uint32_t core_num = 1;
  uint8_t opt_level = 2;
  uint8_t inst_sched = 0;  ///< the detailed flag that enables instruction scheduling
};

/// A group of instructions compiled together.
class LayerGroup {
 public:
  virtual ~LayerGroup() = default;

  /// First generation: a global pooling or a detection post-process keeps the group whole, as
  /// does the not-splittable bit.
  virtual bool IsSplittable() const;
  /// Schedules the group's instructions for `candidate` and leaves its cycle and DDR figures.
  virtual void ScheduleInstructions(LgCandidate& candidate, bool for_cycles, uint32_t pe_count, bool fast_and_simple,
                                    uint8_t options);

  uint8_t flags = 0;  ///< kLgFlag... bits, set by the group's flag computation
};

/// The layer group of the second-generation marches.
class V31LayerGroup : public LayerGroup {
 public:
  /// A detection post-process does not keep the group whole.
  bool IsSplittable() const override;
  /// The figures come from the group's trial; nothing is scheduled here.
  void ScheduleInstructions(LgCandidate&, bool, uint32_t, bool, uint8_t) override {}
};

/// The order of the search's candidate list: whether a is at least as good as b for the goal of
/// `options`. Equal candidates give true (except under the balance goal) and the balance goal is
/// not transitive, so it is no strict weak ordering: it serves linear best-of scans, never
/// std::sort or std::set. Before the comparison each candidate is brought up to date by `group`
/// (splittability, then scheduling).
struct CompareCandidatesByGoal {
  const LgSearchOptions& options;
  LayerGroup& group;
  bool second_generation;

  bool operator()(LgCandidate& a, LgCandidate& b) const;
};

/// Tile sizes a group may use: element-wise bounds and the Insts that set them.
struct TileRange {
  T4<uint32_t> lower;
  T4<uint32_t> upper;
  std::set<uint32_t> inst_indices;
};

/// The search's range record: two bound pairs, an optional fixed direction and two index sets.
struct TileRangeRecord {
  static constexpr int32_t kNoDirection = -1;
  T4<uint32_t> first_lower;
  T4<uint32_t> first_upper;
  T4<uint32_t> second_lower;
  T4<uint32_t> second_upper;
  int32_t fixed_direction = kNoDirection;  ///< 0 to 3, or kNoDirection
  std::set<uint32_t> first_indices;
  std::set<uint32_t> second_indices;
};

/// Narrows `target` by `source`: the larger lower bounds, the smaller upper bounds, both index sets.
void MergeTileRange(const TileRange& source, TileRange& target);
/// The same for both bound pairs; a fixed direction of `source` then pins the first lower bound
/// of `target` in that direction to its first upper bound.
void MergeTileRangeRecord(const TileRangeRecord& source, TileRangeRecord& target);

}  // namespace qxdk
