// Claims of SRAM slice groups in the run record, read back through the occupancy snapshot, and
// the feature end cycles of finished groups.
#include "backend/layer_group/layer_group_run_info.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "backend/occupancy_snapshot.h"
#include "march/interface/march_config.h"
#include "testsupport/pass/pass_test_support.h"

namespace qxdk {
namespace {

constexpr int64_t kUnsetCycle = -1;

// A march of `slices` slices in groups of `width`, and a fresh run record.
struct Claims {
  Claims(uint32_t slices, uint32_t width) : march(testing::MakeTestMarch(kMarchV31)) {
    march->slice_num = slices;
    march->min_slice_group_width = width;
  }
  void Claim(int32_t owner, uint64_t start, uint64_t end, const TouchedSliceSets& sets) {
    ClaimResourceInfos(*march, run_info, owner, start, end, sets);
  }
  const ResourceUnitInfo& Entry(size_t i) const { return run_info.resource_infos[i]; }

  std::unique_ptr<MarchConfig> march;
  LayerGroupRunInfo run_info;
};

const ResourceUnitInfo kFreeEntry{};

TEST(ClaimResourceInfosTest, ClaimsTheSliceGroupsOfEveryInterval) {
  Claims c(384, 2);
  c.Claim(5, 10, 50, {{{4, 7}}});
  EXPECT_EQ(c.Entry(1), kFreeEntry);
  EXPECT_EQ(c.Entry(2), (ResourceUnitInfo{5, 10, 50}));
  EXPECT_EQ(c.Entry(3), (ResourceUnitInfo{5, 10, 50}));
  EXPECT_EQ(c.Entry(4), kFreeEntry);
  EXPECT_EQ(c.run_info.end_cycle, 50u);

  c.Claim(6, 60, 70, {{{0, 1}, {10, 11}}, {}, {{14, 15}}});
  for (size_t i : {0, 5, 7}) EXPECT_EQ(c.Entry(i), (ResourceUnitInfo{6, 60, 70})) << i;
  EXPECT_EQ(c.Entry(6), kFreeEntry);
  EXPECT_EQ(c.run_info.end_cycle, 70u);
  c.Claim(6, 80, 75, {{{0, 1}}});
  EXPECT_EQ(c.run_info.end_cycle, 75u);
  c.Claim(6, 80, 20, {{{0, 1}}});
  EXPECT_EQ(c.run_info.end_cycle, 75u) << "never decreases";

  Claims whole(192, 1);
  whole.Claim(1, 0, 4, {{{188, 191}}});
  EXPECT_EQ(whole.Entry(191), (ResourceUnitInfo{1, 0, 4})) << "the last slice of the table";
}

TEST(ClaimResourceInfosTest, ALaterClaimReplacesAnEarlierOne) {
  Claims c(192, 1);
  c.Claim(1, 10, 20, {{{0, 3}}});
  c.Claim(2, 10, 30, {{{0, 0}}});
  EXPECT_EQ(c.Entry(0), (ResourceUnitInfo{2, 10, 30})) << "the same start";
  c.Claim(3, 25, 40, {{{0, 1}}});
  EXPECT_EQ(c.Entry(0), (ResourceUnitInfo{3, 25, 40}));
  EXPECT_EQ(c.Entry(1), (ResourceUnitInfo{3, 25, 40}));

  c.run_info.resource_infos[5] = {ResourceUnitInfo::kFree, 100, 200};
  c.run_info.resource_infos[6] = {4, kUnsetCycle, 200};
  c.run_info.resource_infos[7] = {4, 100, kUnsetCycle};
  c.Claim(8, 50, 60, {{{5, 7}}});
  for (size_t i : {5, 6, 7}) EXPECT_EQ(c.Entry(i), (ResourceUnitInfo{8, 50, 60})) << "free or unset: " << i;
}

TEST(ClaimResourceInfosDeathTest, Refusals) {
  Claims k2(384, 2);
  EXPECT_DEATH(k2.Claim(5, 10, 50, {{{4, 6}}}), "internal error: 7 cannot be divisible by 2\n");
  EXPECT_DEATH(k2.Claim(5, 10, 50, {{{3, 5}}}), "internal error: 3 cannot be divisible by 2\n");
  Claims k1(192, 1);
  EXPECT_DEATH(k1.Claim(1, 0, 4, {{{190, 192}}}), "internal error: Exceed info number \\?\n");
  EXPECT_DEATH(Claims(193, 1).Claim(1, 0, 4, {}),
               "internal error: not enough info num, modify resource info definition\n");
  EXPECT_DEATH(Claims(191, 2).Claim(1, 0, 4, {}), "internal error: 191 cannot be divisible by 2\n");

  k1.Claim(1, 10, 20, {{{0, 3}}});
  EXPECT_DEATH(k1.Claim(2, 9, 30, {{{3, 4}}}), "internal error: Invalid inst start cycle\\?\n");
  // Cycles are unsigned: a start past 2^63 is later than every small one.
  k1.Claim(1, uint64_t{1} << 63, ~uint64_t{0} - 1, {{{8, 8}}});
  EXPECT_DEATH(k1.Claim(2, 5, 30, {{{8, 8}}}), "internal error: Invalid inst start cycle\\?\n");

  EXPECT_DEATH(k1.Claim(1, 0, 4, {{{-1, 3}}}), "internal error: \n") << "a slice before the first";
  EXPECT_DEATH(k1.Claim(1, 0, 4, {{{4, 2}}}), "internal error: \n") << "an interval that ends before it begins";
  EXPECT_DEATH(Claims(192, 0).Claim(1, 0, 4, {}), "internal error: \n") << "no slice-group width";
}

TEST(ClaimResourceInfosTest, ClaimsReadBackThroughTheOccupancySnapshot) {
  Claims c(384, 2);
  std::set<int32_t> busy;
  BusyRanges ranges;
  int64_t earliest = 0;
  const TakeOccupancySnapshot snapshot(c.run_info.resource_infos, 2, busy, ranges, earliest);
  snapshot(0);
  EXPECT_TRUE(busy.empty());
  EXPECT_TRUE(ranges.empty());
  EXPECT_EQ(static_cast<uint64_t>(earliest), ~uint64_t{0}) << "nothing active";

  c.Claim(7, 10, 50, {{{0, 1}}});
  c.Claim(7, 10, 50, {{{2, 3}}});  // equal to its neighbour: one interval
  c.Claim(7, 10, 60, {{{4, 5}}});  // the same owner, other cycles: an interval of its own
  c.Claim(9, 12, 40, {{{380, 383}}});
  snapshot(20);
  EXPECT_EQ(busy, (std::set<int32_t>{7, 9}));
  EXPECT_EQ(ranges, (BusyRanges{{{0, 3}, 30}, {{4, 5}, 40}, {{380, 383}, 20}}));
  EXPECT_EQ(earliest, 40);
  snapshot(50);
  EXPECT_EQ(ranges, (BusyRanges{{{4, 5}, 10}}));
  snapshot(60);
  EXPECT_TRUE(busy.empty());
  EXPECT_EQ(earliest, -1);
}

// Units with an owner but an unset cycle are not busy, and they end the busy run beside them
// even when they name the same owner; a busy unit between free ones is a run of its own.
TEST(ClaimResourceInfosTest, TheSnapshotPassesOverUnitsWithUnsetCycles) {
  ResourceInfoTable table{};
  table[10] = {3, -1, 50};
  table[11] = {3, 10, 50};
  table[12] = {3, 10, 50};
  table[13] = {3, 10, -1};
  table[20] = {4, 0, 30};
  table[191] = {5, 0, 70};
  std::set<int32_t> busy;
  BusyRanges ranges;
  int64_t earliest = 0;
  const TakeOccupancySnapshot snapshot(table, 4, busy, ranges, earliest);
  snapshot(20);
  EXPECT_EQ(busy, (std::set<int32_t>{3, 4, 5}));
  EXPECT_EQ(ranges, (BusyRanges{{{44, 51}, 30}, {{80, 83}, 10}, {{764, 767}, 50}}));
  EXPECT_EQ(earliest, 30);
  snapshot(30);
  EXPECT_EQ(ranges, (BusyRanges{{{44, 51}, 20}, {{764, 767}, 40}}));
  EXPECT_EQ(earliest, 50);
}

// A snapshot over the units from the first busy one to the last gives what the whole table gives,
// and names those units, however the span passed in is wider: a unit after the span's end or
// before its start is never read.
TEST(ClaimResourceInfosTest, TheSnapshotOverAUnitSpanNamesTheBusyUnits) {
  ResourceInfoTable table{};
  table[10] = {3, -1, 50};  // an unset start: not busy
  table[11] = {3, 10, 50};
  table[12] = {3, 10, 50};
  table[20] = {4, 0, 30};
  table[21] = {4, 0, 35};
  table[100] = {5, 0, 10};  // ended before every cycle below
  struct Row {
    int64_t cycle;
    size_t begin;
    size_t end;
    size_t busy_begin;  // the span returned
    size_t busy_end;
  };
  const Row rows[] = {
      {20, 0, kResourceUnitCount, 11, 22},
      {20, 11, 22, 11, 22},
      {32, 0, kResourceUnitCount, 11, 22},  // unit 20 has ended, 21 is busy till 35
      {40, 5, 30, 11, 13},
      {50, 0, kResourceUnitCount, 0, 0},  // nothing busy: the empty span
  };
  for (const Row& row : rows) {
    std::set<int32_t> busy;
    BusyRanges ranges;
    int64_t earliest = 0;
    std::set<int32_t> whole_busy;
    BusyRanges whole_ranges;
    int64_t whole_earliest = 0;
    TakeOccupancySnapshot(table, 4, whole_busy, whole_ranges, whole_earliest)(row.cycle);
    const TakeOccupancySnapshot::UnitSpan span =
        TakeOccupancySnapshot(table, 4, busy, ranges, earliest).Take(row.cycle, row.begin, row.end);
    EXPECT_EQ(busy, whole_busy) << "cycle " << row.cycle;
    EXPECT_EQ(ranges, whole_ranges) << "cycle " << row.cycle;
    EXPECT_EQ(earliest, whole_earliest) << "cycle " << row.cycle;
    EXPECT_EQ(span.begin, row.busy_begin) << "cycle " << row.cycle;
    EXPECT_EQ(span.end, row.busy_end) << "cycle " << row.cycle;
  }
  // Units outside the span are passed over, busy or not.
  std::set<int32_t> busy;
  BusyRanges ranges;
  int64_t earliest = 0;
  const TakeOccupancySnapshot::UnitSpan span =
      TakeOccupancySnapshot(table, 4, busy, ranges, earliest).Take(20, 15, kResourceUnitCount);
  EXPECT_EQ(busy, (std::set<int32_t>{4}));
  EXPECT_EQ(span.begin, 20u);
  EXPECT_EQ(span.end, 22u);
}

// A claim added to a snapshot leaves it as a new snapshot of the table at the same cycle, over
// random tables of a few owners and cycles and random claims of one to three unit spans; where the
// claim meets what the snapshot holds, AddClaim refuses and leaves the snapshot as it was.
TEST(ClaimResourceInfosTest, AClaimAddedToTheSnapshotIsWhatANewSnapshotTakes) {
  using Span = TakeOccupancySnapshot::UnitSpan;
  std::mt19937 random(11);
  int added = 0;
  int refused = 0;
  for (int round = 0; round < 400; ++round) {
    ResourceInfoTable table{};
    const int64_t cycle = 10 + static_cast<int64_t>(random() % 20);
    // Runs of equal units, some busy at `cycle`, some ended, some never claimed.
    for (size_t unit = 0; unit < kResourceUnitCount;) {
      const size_t length = 1 + random() % 12;
      const ResourceUnitInfo entry = random() % 3 == 0 ? ResourceUnitInfo{}
                                                       : ResourceUnitInfo{static_cast<int32_t>(random() % 3), 0,
                                                                          static_cast<int64_t>(random() % 40)};
      for (size_t k = 0; k < length && unit < kResourceUnitCount; ++k) table[unit++] = entry;
    }
    std::set<int32_t> busy;
    BusyRanges ranges;
    int64_t earliest = 0;
    const TakeOccupancySnapshot snapshot(table, 4, busy, ranges, earliest);
    snapshot(cycle);
    std::vector<Span> claimed;
    // The claim's owner and cycles are often those of the table's runs, so that it may equal a
    // neighbour; it ends at `cycle` now and then (busy nowhere).
    const ResourceUnitInfo claim{static_cast<int32_t>(random() % 4), random() % 2 == 0 ? 0 : cycle,
                                 random() % 8 == 0 ? cycle : static_cast<int64_t>(random() % 40)};
    const size_t spans = 1 + random() % 3;
    for (size_t k = 0; k < spans; ++k) {
      const size_t begin = random() % kResourceUnitCount;
      const size_t end = std::min(kResourceUnitCount, begin + 1 + random() % 6);
      claimed.push_back({begin, end});
      for (size_t unit = begin; unit < end; ++unit) table[unit] = claim;
    }
    const std::set<int32_t> busy_before = busy;
    const BusyRanges ranges_before = ranges;
    const int64_t earliest_before = earliest;
    std::set<int32_t> whole_busy;
    BusyRanges whole_ranges;
    int64_t whole_earliest = 0;
    TakeOccupancySnapshot(table, 4, whole_busy, whole_ranges, whole_earliest)(cycle);
    const std::string name = "round " + std::to_string(round);
    if (snapshot.AddClaim(cycle, claimed)) {
      ++added;
      EXPECT_EQ(busy, whole_busy) << name;
      EXPECT_EQ(ranges, whole_ranges) << name;
      EXPECT_EQ(earliest, whole_earliest) << name;
    } else {
      ++refused;
      EXPECT_EQ(busy, busy_before) << name;
      EXPECT_EQ(ranges, ranges_before) << name;
      EXPECT_EQ(earliest, earliest_before) << name;
    }
  }
  EXPECT_GT(added, 100);
  EXPECT_GT(refused, 20);
}

// A snapshot moved on to a later cycle of the same table is the snapshot a Take at that cycle
// gives, with the same span of busy units, over random tables of runs that end at many cycles
// (some never set, some at once, some unset in one field).
TEST(ClaimResourceInfosTest, ASnapshotMovedOnIsWhatANewSnapshotTakes) {
  std::mt19937 random(5);
  for (int round = 0; round < 300; ++round) {
    ResourceInfoTable table{};
    for (size_t unit = 0; unit < kResourceUnitCount;) {
      const size_t length = 1 + random() % 10;
      ResourceUnitInfo entry;
      switch (random() % 6) {
        case 0:
          break;  // never claimed
        case 1:
          entry = {static_cast<int32_t>(random() % 3), kUnsetCycle, static_cast<int64_t>(random() % 60)};
          break;
        default:
          entry = {static_cast<int32_t>(random() % 3), 0, static_cast<int64_t>(random() % 60)};
      }
      for (size_t k = 0; k < length && unit < kResourceUnitCount; ++k) table[unit++] = entry;
    }
    std::set<int32_t> busy;
    BusyRanges ranges;
    int64_t earliest = 0;
    const TakeOccupancySnapshot snapshot(table, 4, busy, ranges, earliest);
    int64_t cycle = static_cast<int64_t>(random() % 20);
    snapshot(cycle);
    for (int step = 0; step < 4; ++step) {
      cycle += static_cast<int64_t>(random() % 15);
      const TakeOccupancySnapshot::UnitSpan span = snapshot.Advance(cycle);
      std::set<int32_t> whole_busy;
      BusyRanges whole_ranges;
      int64_t whole_earliest = 0;
      const TakeOccupancySnapshot::UnitSpan whole_span =
          TakeOccupancySnapshot(table, 4, whole_busy, whole_ranges, whole_earliest).Take(cycle, 0, kResourceUnitCount);
      const std::string name = "round " + std::to_string(round) + " cycle " + std::to_string(cycle);
      EXPECT_EQ(busy, whole_busy) << name;
      EXPECT_EQ(ranges, whole_ranges) << name;
      EXPECT_EQ(earliest, whole_earliest) << name;
      EXPECT_EQ(span.begin, whole_span.begin) << name;
      EXPECT_EQ(span.end, whole_span.end) << name;
    }
  }
}

// The claims a snapshot cannot take in without walking the table again, and those it can.
TEST(ClaimResourceInfosTest, AddClaimRefusesWhereTheClaimMeetsTheSnapshot) {
  using Span = TakeOccupancySnapshot::UnitSpan;
  struct Case {
    const char* name;
    std::vector<Span> claimed;
    ResourceUnitInfo claim;
    bool added;
    BusyRanges ranges;  // after the claim, when added
  };
  // Units 10 and 11 busy till 50 for owner 3, unit 20 busy till 30 for owner 4; the snapshot at 20.
  const Case kCases[] = {
      {"beside nothing busy", {{30, 32}}, {5, 20, 45}, true, {{{40, 47}, 30}, {{80, 83}, 10}, {{120, 127}, 25}}},
      {"two touching spans are one range",
       {{31, 33}, {30, 31}, {33, 34}},
       {5, 20, 45},
       true,
       {{{40, 47}, 30}, {{80, 83}, 10}, {{120, 135}, 25}}},
      {"beside a busy range of another claim",
       {{12, 14}},
       {3, 20, 50},
       true,
       {{{40, 47}, 30}, {{48, 55}, 30}, {{80, 83}, 10}}},
      {"ended at the cycle: busy nowhere", {{30, 32}}, {5, 20, 20}, true, {{{40, 47}, 30}, {{80, 83}, 10}}},
      {"over a busy unit", {{11, 13}}, {5, 20, 45}, false, {}},
      {"beside an equal busy unit", {{21, 23}}, {4, 0, 30}, false, {}},
      {"a span past the table", {{190, 193}}, {5, 20, 45}, false, {}},
  };
  for (const Case& c : kCases) {
    ResourceInfoTable table{};
    table[10] = table[11] = {3, 0, 50};
    table[20] = {4, 0, 30};
    std::set<int32_t> busy;
    BusyRanges ranges;
    int64_t earliest = 0;
    const TakeOccupancySnapshot snapshot(table, 4, busy, ranges, earliest);
    snapshot(20);
    const BusyRanges before = ranges;
    for (const Span& span : c.claimed) {
      for (size_t unit = span.begin; unit < std::min(span.end, kResourceUnitCount); ++unit) table[unit] = c.claim;
    }
    ASSERT_EQ(snapshot.AddClaim(20, c.claimed), c.added) << c.name;
    EXPECT_EQ(ranges, c.added ? c.ranges : before) << c.name;
  }
}

TEST(MergeFeatureEndCyclesTest, EndCyclesOnlyGrow) {
  auto a = testing::MakeFeature("a");
  auto b = testing::MakeFeature("b");
  LayerGroupRunInfo run_info;
  MergeFeatureEndCycles(run_info, {{a.get(), 10}, {b.get(), 20}});
  MergeFeatureEndCycles(run_info, {{a.get(), 15}});
  EXPECT_EQ(run_info.feature_end_cycles,
            FeatureEndCycles(std::map<const Tensor*, uint64_t, TensorIdLess>{{a.get(), 15}, {b.get(), 20}}));
  EXPECT_DEATH(MergeFeatureEndCycles(run_info, {{b.get(), 20}}), "internal error: Invalid feature end cycle.\n");
  EXPECT_DEATH(MergeFeatureEndCycles(run_info, {{a.get(), 14}}), "internal error: Invalid feature end cycle.\n");
}

// The feature end cycles kept in their sorted array answer as the tree ordered by tensor id did:
// the same entries in the same order, the same look-ups, whatever order the entries came in.
TEST(FeatureEndCyclesTest, AnswersAsTheMapByTensorIdDoes) {
  // The features of a chain of eight instructions, each reading the one before and writing its
  // own; the record of the group they make closes over all of them.
  std::vector<std::shared_ptr<Tensor>> features;
  std::vector<std::shared_ptr<Inst>> insts;
  for (int i = 0; i < 9; ++i) features.push_back(testing::MakeFeature("f" + std::to_string(i)));
  for (int i = 0; i < 8; ++i) {
    insts.push_back(testing::MakeTestInst(ELEMENTWISE, "e" + std::to_string(i), {features[i]}, {features[i + 1]}));
  }
  const auto absent = testing::MakeFeature("absent");
  using Plain = std::map<const Tensor*, uint64_t, TensorIdLess>;
  const auto same = [&](const FeatureEndCycles& kept, const Plain& plain, const std::string& name) {
    ASSERT_EQ(kept.size(), plain.size()) << name;
    EXPECT_TRUE(std::equal(kept.begin(), kept.end(), plain.begin(), plain.end(), [](const auto& a, const auto& b) {
      return a.first == b.first && a.second == b.second;
    })) << name;
    for (const auto& tensor : features) {
      EXPECT_EQ(kept.count(tensor.get()), plain.count(tensor.get())) << name << " " << tensor->name;
      if (plain.count(tensor.get()) != 0) {
        EXPECT_EQ(kept.at(tensor.get()), plain.at(tensor.get())) << name;
      }
    }
    EXPECT_EQ(kept.find(absent.get()), kept.end()) << name;
  };

  // A group closed as one block, and the same entries written by hand in the tree.
  LayerGroupRunInfo closed;
  closed.end_cycle = 40;
  CloseRunInfoAsOneBlock(closed, 25, 0, insts);
  Plain by_hand;
  for (const auto& tensor : features) by_hand[tensor.get()] = 65;
  same(closed.feature_end_cycles, by_hand, "closed as one block");

  // Entries added in shuffled orders, lowest id first, highest first and at random, then grown.
  struct Case {
    const char* name;
    std::vector<size_t> order;
  };
  std::vector<size_t> shuffled{0, 1, 2, 3, 4, 5, 6, 7, 8};
  std::shuffle(shuffled.begin(), shuffled.end(), std::mt19937(7));
  const Case cases[] = {
      {"by id", {0, 1, 2, 3, 4, 5, 6, 7, 8}},
      {"against id", {8, 7, 6, 5, 4, 3, 2, 1, 0}},
      {"shuffled", shuffled},
      {"some twice", {4, 2, 4, 8, 0, 2, 6}},
  };
  for (const Case& c : cases) {
    LayerGroupRunInfo run;
    Plain plain;
    for (size_t k = 0; k < c.order.size(); ++k) {
      const Tensor* tensor = features[c.order[k]].get();
      const auto [entry, added] = run.feature_end_cycles.emplace(tensor, 10 * k);
      const auto [plain_entry, plain_added] = plain.emplace(tensor, 10 * k);
      EXPECT_EQ(added, plain_added) << c.name << " " << k;
      EXPECT_EQ(entry->second, plain_entry->second) << c.name << " " << k;
    }
    same(run.feature_end_cycles, plain, c.name);
    // Merged end cycles of a later group: the features it names end later, new ones join.
    Plain later;
    for (size_t i = 0; i < features.size(); i += 2) later[features[i].get()] = 1000 + i;
    MergeFeatureEndCycles(run, later);
    for (const auto& [tensor, cycle] : later) plain[tensor] = cycle;
    same(run.feature_end_cycles, plain, std::string(c.name) + " merged");
    run.feature_end_cycles[features[3].get()] = 2000;
    plain[features[3].get()] = 2000;
    same(run.feature_end_cycles, plain, std::string(c.name) + " set");
  }
}

}  // namespace
}  // namespace qxdk
