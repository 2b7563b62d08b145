// The candidate order by goal, tile-range merging and the occupancy snapshot.
#include "backend/layer_group/layer_group.h"

#include <gtest/gtest.h>

#include "backend/layer_group/tests/layer_group_analysis_double.h"
#include "backend/layer_group/tests/layer_group_fixture.h"
#include "backend/occupancy_snapshot.h"

namespace qxdk {
namespace {

TEST(LayerGroupTest, ExceptionCarriesItsText) {
  try {
    // Thrown as the group's own type and caught through the standard base, so callers that only
    // know std::exception still get the unchanged text.
    throw LgException("ml ipc send failed!");
  } catch (const std::exception& e) {
    EXPECT_STREQ(e.what(), "ml ipc send failed!");
  }
}

// A group over one instruction that is never prepared: it records the arguments of each
// scheduling call and sets the figures it was told to, or asks the base body when `schedules`
// is false.
class RecordingGroup : public testing::UnpreparedGroup {
 public:
  explicit RecordingGroup(const testing::LgModel& model) : UnpreparedGroup(model, 0, 0) {}
  void ScheduleInstructions(TryAllocationResult& c, bool for_cycles, int32_t pe_count, bool fast,
                            bool inst_sched) override {
    if (!schedules) return LayerGroup::ScheduleInstructions(c, for_cycles, pe_count, fast, inst_sched);
    calls.push_back({for_cycles, pe_count, fast, inst_sched});
    // The N tile count picks the figures: a candidate with one N tile gets the first set, others
    // the second. Tests give their candidates different N counts to tell them apart.
    if (sets_figures) c.run_info_after = c.choices.sn.n == 1 ? first : second;
  }
  struct Call {
    bool for_cycles;
    int32_t pe_count;
    bool fast;
    bool inst_sched;
  };
  bool schedules = true;
  bool sets_figures = true;
  std::vector<Call> calls;
  LgPerformance first, second;
};

struct OneInstModel : testing::LgModel {
  OneInstModel() : LgModel(kMarchV31) { Add(ELEMENTWISE, "add", {"a"}, {"b"}); }
};

TEST(CompareCandidatesByGoalTest, SchedulesBothThenComparesTheirFigures) {
  LgSearchOptions options;
  options.goal = 2;
  options.balance = 2;
  options.core_num = 2;
  options.opt_level = 3;
  options.inst_sched = 1;
  OneInstModel model;
  RecordingGroup group(model);
  // The figures are cycles, then bytes. The first candidate is slower (2000 against 1000) but
  // moves fewer bytes (20000 against 100000), so the answer shows which figure decided.
  group.first = {2000, 20000};
  group.second = {1000, 100000};
  LayerGroup::TryAllocationResult a, b;
  a.choices.sn = {1, 1, 1, 1};
  a.pe_count = 4;
  b.choices.sn = {2, 1, 1, 1};
  b.pe_count = 1;
  CompareCandidatesByGoal compare{options, group, true};
  EXPECT_FALSE(compare(a, b)) << "balance 2: the cycles decide";
  ASSERT_EQ(group.calls.size(), 2u);
  // min(4, 2) = 2 for the first candidate and min(1, 2) = 1 for the second.
  EXPECT_EQ(group.calls[0].pe_count, 2) << "the smaller of the candidate's and the option's";
  EXPECT_EQ(group.calls[1].pe_count, 1);
  EXPECT_TRUE(group.calls[0].for_cycles);
  EXPECT_FALSE(group.calls[0].fast);
  EXPECT_TRUE(group.calls[0].inst_sched);
  // The comparison sees this change without being rebuilt, because it refers to the options
  // instead of holding a copy. The same holds for the goal and the group's flags below.
  options.balance = 1;
  EXPECT_TRUE(compare(a, b)) << "balance 1: the bytes decide";
  EXPECT_FALSE(compare(a, a)) << "balance: equal figures are no gain";
  options.goal = 0;
  EXPECT_TRUE(compare(a, a)) << "cycles: a candidate is at least as good as itself";

  group.flags_ = kLgFlagNotSplittable;
  compare(a, b);
  EXPECT_EQ(group.calls.back().pe_count, 1) << "an unsplittable group uses one PE";
}

TEST(CompareCandidatesByGoalTest, FirstGenerationSumsTheThreeByteCounts) {
  LgSearchOptions options;
  options.goal = 1;
  OneInstModel model;
  RecordingGroup group(model);  // the figures stay as set
  // The scheduling calls are still recorded, but the counts set below stay untouched.
  group.sets_figures = false;
  LayerGroup::TryAllocationResult a, b;
  a.cycles = 9;
  a.load_feature_ddr_bytes = 1;
  a.load_other_ddr_bytes = 1;
  a.store_ddr_bytes = 1;
  b.cycles = 1;
  b.load_feature_ddr_bytes = 4;
  b.load_other_ddr_bytes = 0;
  b.store_ddr_bytes = 0;
  // With false as the last value the bytes come from the candidates' own counts: 1 + 1 + 1 = 3
  // against 4 + 0 + 0 = 4. The cycles, 9 against 1, would give the opposite order.
  CompareCandidatesByGoal compare{options, group, false};
  EXPECT_TRUE(compare(a, b));
  EXPECT_FALSE(compare(b, a));
}

TEST(CompareCandidatesByGoalTest, TileVolumeGoalSchedulesNothing) {
  LgSearchOptions options;
  options.goal = 3;
  OneInstModel model;
  RecordingGroup group(model);
  group.schedules = false;  // the not-implemented report if asked to schedule
  LayerGroup::TryAllocationResult a, b;
  a.choices.sn = {1, 2, 2, 1};
  b.choices.sn = {1, 4, 1, 1};
  CompareCandidatesByGoal compare{options, group, false};
  // Both cuts multiply to four tiles, 2 * 2 and 4 * 1, and a tie counts as good enough. Against
  // the single tile set next, four are worse.
  EXPECT_TRUE(compare(a, b)) << "equal volumes";
  b.choices.sn = {1, 1, 1, 1};
  EXPECT_FALSE(compare(a, b));
}

TEST(TileRangeTest, MergeNarrowsAndPinsTheFixedDirection) {
  TileRange source{{1, 4, 2, 8}, {1, 16, 8, 8}, {3}};
  TileRange target{{1, 2, 4, 1}, {4, 32, 4, 64}, {1}};
  MergeTileRange(source, target);
  // Each direction takes the larger lower bound and the smaller upper bound. H runs from max(4, 2)
  // = 4 to min(16, 32) = 16, while W shrinks to the single value 4. The instruction indices are
  // united.
  EXPECT_EQ(target.lower, T4<uint32_t>(1, 4, 4, 8));
  EXPECT_EQ(target.upper, T4<uint32_t>(1, 16, 4, 8));
  EXPECT_EQ(target.inst_indices, (std::set<uint32_t>{1, 3}));

  TileRangeRecord record_source;
  record_source.first_lower = {1, 1, 1, 1};
  record_source.first_upper = {1, 8, 8, 8};
  record_source.second_lower = {1, 2, 2, 2};
  record_source.second_upper = {9, 9, 9, 9};
  // Direction 1 is H. The merged first range would be 2 to 8 in H; pinning raises its lower bound
  // to 8. The second range is not pinned and keeps 2 to 4.
  record_source.fixed_direction = 1;
  record_source.second_indices = {5};
  TileRangeRecord record;
  record.first_lower = {1, 2, 2, 2};
  record.first_upper = {4, 32, 32, 32};
  record.second_upper = {4, 4, 4, 4};
  record.first_indices = {0};
  MergeTileRangeRecord(record_source, record);
  EXPECT_EQ(record.first_lower, T4<uint32_t>(1, 8, 2, 2)) << "H pinned to its upper bound";
  EXPECT_EQ(record.first_upper, T4<uint32_t>(1, 8, 8, 8));
  EXPECT_EQ(record.second_lower, T4<uint32_t>(1, 2, 2, 2));
  EXPECT_EQ(record.second_upper, T4<uint32_t>(4, 4, 4, 4));
  // The source brought no first indices, so the target keeps its own; the second set gains 5.
  EXPECT_EQ(record.first_indices, (std::set<uint32_t>{0}));
  EXPECT_EQ(record.second_indices, (std::set<uint32_t>{5}));
}

struct Snapshot {
  ResourceInfoTable table{};
  // This set and the ranges below start with leftover entries, so the first case proves that
  // taking a snapshot clears them instead of adding to them.
  std::set<int32_t> insts{99};
  BusyRanges ranges{{{1, 2}, 3}};
  int64_t earliest = 0;
  void Hold(size_t first, size_t last, int32_t inst, int64_t start, int64_t end) {
    // Both ends are included: Hold(0, 3, ...) fills four units.
    for (size_t u = first; u <= last; ++u) table[u] = {inst, start, end};
  }
  // One table entry stands for 64 addresses, so unit u covers 64 * u to 64 * u + 63. The results
  // go straight into the members, which the next Take overwrites.
  void Take(int64_t cycle) { TakeOccupancySnapshot(table, 64, insts, ranges, earliest)(cycle); }
};

TEST(OccupancySnapshotTest, Cases) {
  Snapshot s;
  s.Take(0);
  EXPECT_TRUE(s.insts.empty());
  EXPECT_TRUE(s.ranges.empty());
  EXPECT_EQ(s.earliest, -1) << "all bits set: nothing busy";

  s.Hold(0, 3, 7, 10, 50);
  s.Take(20);
  EXPECT_EQ(s.insts, (std::set<int32_t>{7}));
  // Units 0 to 3 join into one range, 0 to 4 * 64 - 1 = 255. Its figure is the time left, 50 - 20
  // = 30, whereas the earliest value below is the absolute end cycle.
  EXPECT_EQ(s.ranges, (BusyRanges{{{0, 255}, 30}}));
  EXPECT_EQ(s.earliest, 50);
  s.Take(50);
  EXPECT_TRUE(s.insts.empty()) << "free at its end cycle";
  EXPECT_EQ(s.earliest, -1);

  s.Hold(2, 3, 7, 10, 60);
  s.Take(10);
  EXPECT_EQ(s.insts, (std::set<int32_t>{7}));
  // One instruction holds all four units, but they end at 50 and 60, so the range is split where
  // the time left changes from 40 to 50. The earliest end is the smaller one.
  EXPECT_EQ(s.ranges, (BusyRanges{{{0, 127}, 40}, {{128, 255}, 50}}));
  EXPECT_EQ(s.earliest, 50);

  Snapshot later;
  later.Hold(191, 191, 3, 30, 50);
  later.Hold(10, 10, 4, -1, 50);
  later.Take(20);
  EXPECT_EQ(later.insts, (std::set<int32_t>{3})) << "an unset start is not busy; a later start is";
  // The time left counts from the snapshot, 50 - 20 = 30, not from the later start at 30.
  EXPECT_EQ(later.ranges, (BusyRanges{{{191 * 64, 192 * 64 - 1}, 30}}));
}

}  // namespace
}  // namespace qxdk
