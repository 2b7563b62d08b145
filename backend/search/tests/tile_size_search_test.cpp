// The tile-size search over scripted trials: the probe order of the searches of one dimension, the
// bounds each status teaches, the advice windows, and the entry's early answers.
#include "backend/search/tile_size_search.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <vector>

#include "backend/search/tests/search_fixture.h"
#include "inst/tensor.h"

namespace qxdk {
namespace {

using testing::ScriptedOutcome;
using testing::SearchFixture;

// The splitting number of dimension `dim` of every trial made, in order.
std::vector<uint32_t> Probes(const SearchFixture& f, uint32_t dim) {
  std::vector<uint32_t> probes;
  for (const auto& e : f.log->entries) probes.push_back(e.choices.sn.dim(dim));
  return probes;
}

// Trials fail with OUT_OF_SRAM below `need` tiles along H.
void NeedHTiles(SearchFixture& f, uint32_t need) {
  f.script = [need](uint32_t, uint32_t, const layer_group_choices_t& c) {
    ScriptedOutcome o;
    if (c.sn.h < need) o.status = LayerGroup::OUT_OF_SRAM;
    return o;
  };
}

const TrialComparator kFewerTiles = [](LayerGroup&, LayerGroup::TryAllocationResult& a,
                                       LayerGroup::TryAllocationResult& b) {
  return a.choices.sn.reduceMultiply() <= b.choices.sn.reduceMultiply();
};

layer_group_choices_t Unsplit() {
  layer_group_choices_t c;
  c.sn = {1, 1, 1, 1};
  return c;
}

TEST(TileSizeSearchTest, BinarySearchRangeProbesTheFirstQuarter) {
  SearchFixture f(1);
  NeedHTiles(f, 6);
  auto group = f.Group(0, 0);
  BinarySearchResult r = BinarySearchRange(*group, Unsplit(), 1, 1, 8, 0, kFewerTiles);
  EXPECT_TRUE(r.success);
  EXPECT_EQ(r.tar.choices.sn.h, 6u);
  ASSERT_FALSE(f.log->entries.empty());
  EXPECT_EQ(Probes(f, 1).front(), 2u);

  SearchFixture g(1);
  NeedHTiles(g, 9);
  auto single = g.Group(0, 0);
  EXPECT_FALSE(BinarySearchRange(*single, Unsplit(), 1, 5, 5, 0, kFewerTiles).success);
  EXPECT_EQ(Probes(g, 1), std::vector<uint32_t>{5});
}

TEST(TileSizeSearchTest, BinarySearchDimProbesLowEndThenHighEndOrGallops) {
  struct Case {
    uint32_t hi;
    uint32_t need;
    std::vector<uint32_t> first_probes;
  };
  // After the failing low end (1) the range starts at 2: a span of 4096 probes the high end
  // (4098); a wider one first gallops from 2 by 1, 2, 4, ... while the trials run out of SRAM, up
  // to 64 above it (2, 3, 5, ..., 65), and probes the high end only when none of those runs, so
  // that a group of thousands of rows that runs in a few tiles never tries thousands of them.
  const std::vector<uint32_t> few = {1, 2, 3, 5, 9, 17, 33, 65};
  const auto then = [&](uint32_t high) {
    std::vector<uint32_t> probes = few;
    probes.push_back(high);
    return probes;
  };
  const Case cases[] = {
      {4098, 4000, {1, 4098}}, {4099, 4000, then(4099)}, {100000, 20000, then(100000)},
      {100000, 40, few},       {100000, 65, few},
  };
  for (const Case& c : cases) {
    SearchFixture f(1);
    f.max_tile = {1, 100000, 1, 1};
    NeedHTiles(f, c.need);
    auto group = f.Group(0, 0);
    const SearchSettings settings = f.Settings(kGoalCycle);
    const BinarySearchResult r = BinarySearchDim(settings, *group, Unsplit(), 1, 1, c.hi, 0, kFewerTiles);
    EXPECT_TRUE(r.success) << c.hi;
    EXPECT_EQ(r.tar.choices.sn.h, c.need) << c.hi;
    const std::vector<uint32_t> probes = Probes(f, 1);
    ASSERT_GE(probes.size(), c.first_probes.size()) << c.hi;
    EXPECT_EQ(std::vector<uint32_t>(probes.begin(), probes.begin() + static_cast<long>(c.first_probes.size())),
              c.first_probes)
        << c.hi;
    if (c.need <= few.back()) {
      EXPECT_EQ(std::count(probes.begin(), probes.end(), c.hi), 0) << c.need << ": the finest tiling was tried";
    }
  }

  SearchFixture f(1);
  f.max_tile = {1, 64, 1, 1};
  auto group = f.Group(0, 0);
  EXPECT_TRUE(BinarySearchDim(f.Settings(kGoalCycle), *group, Unsplit(), 1, 1, 64, 0, kFewerTiles).success);
  EXPECT_EQ(f.log->entries.size(), 1u) << "a success at the low end ends the search";

  // Tensors that need no SRAM give no lower bound: the range is empty before any probe.
  SearchFixture g(1);
  g.max_tile = {1, 64, 1, 1};
  for (const auto& inst : g.insts) {
    for (const auto& t : inst->inputs) t->attributes->is_sram_needed = false;
    for (const auto& t : inst->outputs) t->attributes->is_sram_needed = false;
  }
  auto unneeded = g.Group(0, 0);
  const BinarySearchResult r = BinarySearchDim(g.Settings(kGoalCycle), *unneeded, Unsplit(), 1, 1, 64, 0, kFewerTiles);
  EXPECT_EQ(r.tar.status_code, LayerGroup::CANNOT_RUN);
  EXPECT_TRUE(g.log->entries.empty());
}

// A second-generation channel search whose first fitting count leaves two tiles of the group's
// weights too large for the SRAM together goes on from there: twice as many tiles are tried (at
// most twice over) while each runs shorter by a sixteenth, for a group that loads constants and
// convolves, whose further tiles load their weights under the previous tile's convolution.
TEST(TileSizeSearchTest, ChannelSearchTriesMoreTilesWhileTheyRunShorter) {
  struct Case {
    const char* name;
    uint32_t march;
    uint32_t goal;
    uint32_t weight_mib;  ///< of the group's weights, in SRAM
    uint32_t fit;         ///< the fewest channel tiles that fit
    uint32_t max_c;
    uint64_t constant_load_cycles;
    std::map<uint32_t, uint64_t> cycles;  ///< by channel count; unlisted counts take 1000
    std::vector<uint32_t> probes;
    uint32_t chosen;
  };
  // 3 MiB of weights on doraq-e (2 MiB of SRAM) start the search at 2 tiles (the SRAM bound).
  const Case cases[] = {
      {"twice the tiles", kMarchV3E, kGoalCycle, 3, 2, 64, 500, {{2, 200}, {4, 150}, {8, 160}}, {2, 4, 8}, 4},
      {"two doublings at most", kMarchV3E, kGoalCycle, 3, 2, 64, 500, {{2, 200}, {4, 150}, {8, 120}}, {2, 4, 8}, 8},
      {"a longer second count", kMarchV3E, kGoalCycle, 3, 2, 64, 500, {{2, 200}, {4, 250}}, {2, 4}, 2},
      {"a gain below a sixteenth", kMarchV3E, kGoalCycle, 3, 2, 64, 500, {{2, 200}, {4, 190}}, {2, 4}, 2},
      {"no more tiles than channel blocks", kMarchV3E, kGoalCycle, 3, 2, 3, 500, {{2, 200}}, {2}, 2},
      {"the balance goal", kMarchV3E, kGoalBalance, 3, 2, 64, 500, {{2, 200}, {4, 150}, {8, 300}}, {2, 4, 8}, 4},
      // 7 MiB start it at 4, which does not fit; the high end does, the range search over [5, 15]
      // probes its first quarter (7), then 5, the fewest that fit; 10 runs shorter.
      {"after the range search", kMarchV3E, kGoalCycle, 7, 5, 16, 500, {{5, 200}, {10, 150}}, {4, 16, 7, 5, 10}, 10},
      {"two tiles of weights fit together", kMarchV3E, kGoalCycle, 1, 1, 64, 500, {{1, 200}, {2, 150}}, {1}, 1},
      {"doraq's SRAM holds two tiles", kMarchV31, kGoalCycle, 3, 1, 64, 500, {{1, 200}, {2, 150}}, {1}, 1},
      {"doraq with more weights", kMarchV31, kGoalCycle, 7, 2, 64, 500, {{2, 200}, {4, 150}}, {2, 4, 8}, 4},
      {"no constant loads", kMarchV3E, kGoalCycle, 3, 2, 64, 0, {{2, 200}, {4, 150}}, {2}, 2},
      {"the DDR goal", kMarchV3E, kGoalDdr, 3, 2, 64, 500, {{2, 200}, {4, 150}}, {2}, 2},
      {"the first generation", kMarchQ7A, kGoalCycle, 3, 3, 64, 500, {{3, 200}, {6, 150}}, {3}, 3},
  };
  const TrialComparator fewer_cycles = [](LayerGroup&, LayerGroup::TryAllocationResult& a,
                                          LayerGroup::TryAllocationResult& b) { return a.cycles < b.cycles; };
  for (const Case& c : cases) {
    SearchFixture f(1, c.march);
    f.max_tile = {1, 1, 1, c.max_c};
    auto weight = Tensor::CreateWeight("weight", ELEMENT_TYPE_INT8);
    weight->SetDefaultDimVectorMapper(false);
    weight->SetRealDimVector({c.weight_mib, 1, 1024, 1024});
    weight->attributes->is_sram_needed = true;
    f.insts[0]->inputs.push_back(weight);
    f.script = [&c](uint32_t, uint32_t, const layer_group_choices_t& choices) {
      ScriptedOutcome o;
      if (choices.sn.c < c.fit) {
        o.status = LayerGroup::OUT_OF_SRAM;
        return o;
      }
      const auto it = c.cycles.find(choices.sn.c);
      o.cycles = it == c.cycles.end() ? 1000 : it->second;
      o.constant_load_cycles = c.constant_load_cycles;
      o.conv_cycles = 50;
      return o;
    };
    auto group = f.Group(0, 0);
    const BinarySearchResult r = BinarySearchDim(f.Settings(c.goal), *group, Unsplit(), 3, 1, c.max_c, 0, fewer_cycles);
    ASSERT_TRUE(r.success) << c.name;
    EXPECT_EQ(r.success, r.tar.status_code == LayerGroup::SUCCESS) << c.name;
    EXPECT_EQ(r.tar.choices.sn.c, c.chosen) << c.name;
    EXPECT_EQ(Probes(f, 3), c.probes) << c.name;
  }
}

// A second-generation group of a convolution and an element-wise layer reading its output that
// fits unsplit is tried in two and four channel tiles (each taken for a gain of a 32nd) only when
// its weights take half the SRAM or more: less loads under the group before, where tiles gain
// nothing. The SRAM decides, not the march: the weights that try on doraq-e do not on doraq.
TEST(TileSizeSearchTest, ElementwiseChannelTilesOnlyForWeightsOfHalfTheSram) {
  struct Case {
    const char* name;
    uint32_t march;
    uint32_t goal;
    uint32_t weight_kib;  ///< of the group's weights, in SRAM
    bool convolution;     ///< the element-wise layer reads a convolution's output
    uint64_t other_cycles;
    std::map<uint32_t, uint64_t> cycles;  ///< by channel count
    std::vector<uint32_t> probes;
    uint32_t chosen;
  };
  // doraq-e has 2 MiB of SRAM, doraq 6 MiB.
  const Case cases[] = {
      {"half the SRAM", kMarchV3E, kGoalCycle, 1024, true, 100, {{1, 1000}, {2, 900}, {4, 800}}, {1, 2, 4}, 4},
      {"more than half", kMarchV3E, kGoalCycle, 1536, true, 100, {{1, 1000}, {2, 900}, {4, 950}}, {1, 2, 4}, 2},
      {"a gain below a 32nd", kMarchV3E, kGoalCycle, 1024, true, 100, {{1, 1000}, {2, 980}}, {1, 2}, 1},
      {"the balance goal", kMarchV3E, kGoalBalance, 1024, true, 100, {{1, 1000}, {2, 900}, {4, 800}}, {1, 2, 4}, 4},
      {"less than half", kMarchV3E, kGoalCycle, 960, true, 100, {{1, 1000}, {2, 900}}, {1}, 1},
      {"doraq's SRAM", kMarchV31, kGoalCycle, 1024, true, 100, {{1, 1000}, {2, 900}}, {1}, 1},
      {"half of doraq's SRAM", kMarchV31, kGoalCycle, 3072, true, 100, {{1, 1000}, {2, 900}, {4, 950}}, {1, 2, 4}, 2},
      {"no convolution", kMarchV3E, kGoalCycle, 1024, false, 100, {{1, 1000}, {2, 900}}, {1}, 1},
      {"no element-wise cycles", kMarchV3E, kGoalCycle, 1024, true, 0, {{1, 1000}, {2, 900}}, {1}, 1},
      {"the DDR goal", kMarchV3E, kGoalDdr, 1024, true, 100, {{1, 1000}, {2, 900}}, {1}, 1},
      {"the first generation", kMarchQ7A, kGoalCycle, 1024, true, 100, {{1, 1000}, {2, 900}}, {1}, 1},
  };
  const TrialComparator fewer_cycles = [](LayerGroup&, LayerGroup::TryAllocationResult& a,
                                          LayerGroup::TryAllocationResult& b) { return a.cycles < b.cycles; };
  for (const Case& c : cases) {
    SearchFixture f(2, c.march);
    f.max_tile = {1, 1, 1, 64};
    auto weight = Tensor::CreateWeight("weight", ELEMENT_TYPE_INT8);
    weight->SetDefaultDimVectorMapper(false);
    weight->SetRealDimVector({1, 1, c.weight_kib, 1024});
    weight->attributes->is_sram_needed = true;
    const std::shared_ptr<Inst> first = f.insts[0];
    if (c.convolution) {
      f.insts[0] = testing::MakeTestInst(CONV, "i0", {first->inputs[0], weight}, {first->outputs[0]});
    } else {
      first->inputs.push_back(weight);
    }
    f.script = [&c](uint32_t, uint32_t, const layer_group_choices_t& choices) {
      ScriptedOutcome o;
      const auto it = c.cycles.find(choices.sn.c);
      o.cycles = it == c.cycles.end() ? 2000 : it->second;
      o.conv_cycles = 500;
      o.other_cycles = c.other_cycles;
      return o;
    };
    auto group = f.Group(0, 1);
    const LayerGroup::TryAllocationResult r =
        SearchSplittingNumbers(f.Settings(c.goal), *group, Unsplit(), fewer_cycles, {}, false);
    ASSERT_EQ(r.status_code, LayerGroup::SUCCESS) << c.name;
    EXPECT_EQ(r.choices.sn.c, c.chosen) << c.name;
    EXPECT_EQ(Probes(f, 3), c.probes) << c.name;
  }
}

TEST(TileSizeSearchTest, EachStatusTeachesItsBounds) {
  constexpr uint32_t kMax = BinarySearchResult::kNoLimit;
  struct Case {
    LayerGroup::status_t status;
    uint32_t dim;
    T4<uint32_t> min_sn;
    T4<uint32_t> max_sn;
    int32_t fixed_dim;
  };
  // Probed at sn 2, 3, 4, 5.
  const Case cases[] = {
      {LayerGroup::SUCCESS, 1, {1, 1, 1, 1}, {kMax, kMax, kMax, kMax}, -1},
      {LayerGroup::ODD_SPLITTING_NUMBER_W, 1, {1, 1, 1, 1}, {kMax, 0, kMax, kMax}, -1},
      {LayerGroup::ODD_SPLITTING_NUMBER_H, 1, {1, 1, 1, 1}, {kMax, kMax, kMax, kMax}, -1},
      {LayerGroup::NO_TILING_C, 1, {1, 1, 1, 1}, {kMax, kMax, kMax, 1}, -1},
      {LayerGroup::TOO_SMALL_W, 1, {1, 1, 1, 1}, {kMax, kMax, 3, kMax}, -1},
      {LayerGroup::TOO_LARGE_N, 1, {3, 1, 1, 1}, {kMax, kMax, kMax, kMax}, -1},
      {LayerGroup::TOO_LARGE_AREA, 2, {1, 1, 5, 1}, {kMax, kMax, kMax, kMax}, -1},
      {LayerGroup::TOO_LARGE_AREA, 3, {1, 1, 1, 1}, {kMax, kMax, kMax, 0}, -1},
      {LayerGroup::OUT_OF_SRAM, 3, {1, 1, 1, 6}, {kMax, kMax, kMax, kMax}, -1},
      {LayerGroup::DIFFERENT_SPEED, 0, {1, 1, 1, 1}, {kMax, 1, kMax, kMax}, -1},
      {LayerGroup::CANNOT_BLOATED_ROI, 2, {1, 1, 1, 1}, {kMax, kMax, kMax, kMax}, -1},
      {LayerGroup::CANNOT_BLOATED_ROI, 1, {1, 1, 1, 1}, {kMax, 0, kMax, kMax}, -1},
      {LayerGroup::TOO_MANY_TENSORS, 1, {1, 1, 1, 1}, {0, 0, 0, 0}, -1},
      {LayerGroup::TOO_LARGE_H_STRIDE, 1, {1, 1, 1, 1}, {kMax, kMax, kMax, kMax}, 1},
      {LayerGroup::TOO_LARGE_H_STRIDE, 2, {1, 1, 5, 1}, {kMax, kMax, kMax, kMax}, -1},
      {LayerGroup::CANNOT_RUN, 1, {1, 1, 1, 1}, {kMax, kMax, kMax, kMax}, -1},
  };
  for (const Case& c : cases) {
    SearchFixture f(1);
    f.script = [&c](uint32_t, uint32_t, const layer_group_choices_t&) {
      ScriptedOutcome o;
      o.status = c.status;
      return o;
    };
    auto group = f.Group(0, 0);
    layer_group_choices_t choices;
    choices.sn = {2, 3, 4, 5};
    const BinarySearchResult r = ProbeSplitting(*group, choices, c.dim);
    EXPECT_EQ(r.success, c.status == LayerGroup::SUCCESS) << StatusName(c.status);
    EXPECT_EQ(r.min_sn, c.min_sn) << StatusName(c.status) << " dim " << c.dim;
    EXPECT_EQ(r.max_sn, c.max_sn) << StatusName(c.status) << " dim " << c.dim;
    EXPECT_EQ(r.fixed_dim, c.fixed_dim) << StatusName(c.status);
  }
  // DIFFERENT_USAGE: W split alone pins W, C split alone pins C.
  SearchFixture f(1);
  f.script = [](uint32_t, uint32_t, const layer_group_choices_t&) {
    ScriptedOutcome o;
    o.status = LayerGroup::DIFFERENT_USAGE;
    return o;
  };
  auto group = f.Group(0, 0);
  layer_group_choices_t choices;
  choices.sn = {1, 2, 3, 1};
  BinarySearchResult r = ProbeSplitting(*group, choices, 1);
  EXPECT_EQ(r.min_sn.w, 1u);
  EXPECT_EQ(r.max_sn.w, 1u);
  choices.sn = {1, 2, 1, 3};
  r = ProbeSplitting(*group, choices, 1);
  EXPECT_EQ(r.max_sn.c, 1u);
}

TEST(TileSizeSearchDeathTest, InvalidGroupStatusesAreCheckedInTheCaller) {
  SearchFixture f(1);
  f.script = [](uint32_t, uint32_t, const layer_group_choices_t&) {
    ScriptedOutcome o;
    o.status = LayerGroup::MULTIPLE_FILTER;
    return o;
  };
  auto group = f.Group(0, 0);
  EXPECT_DEATH(ProbeSplitting(*group, Unsplit(), 1),
               "is an invalid layer group \\(MULTIPLE_FILTER\\) and should be checked in caller");
  EXPECT_DEATH(BinarySearchRange(*group, Unsplit(), 1, 3, 2, 0, kFewerTiles), "caller should check this");
  EXPECT_DEATH(ProbeSplitting(*group, Unsplit(), 4), "invalid index for direction 4");
}

TEST(TileSizeSearchTest, AdviceNarrowsTheSearchAroundItsNumbers) {
  struct Case {
    int32_t split_class;
    uint32_t highest_h;
  };
  // Class 4 with an advised H of 1 searches H only at 1; class 1 widens 1 to [1, 2].
  for (const Case& c : {Case{4, 1}, Case{1, 2}}) {
    SearchFixture f(1);
    f.max_tile = {1, 64, 64, 64};
    NeedHTiles(f, 100);
    auto group = f.Group(0, 0);
    MLTileAdvice advice;
    advice.valid = true;
    advice.split_class = c.split_class;
    advice.sn = {1, 1, 1, 1};
    const SearchSettings settings = f.Settings(kGoalCycle);
    const LayerGroup::TryAllocationResult r =
        SearchSplittingNumbers(settings, *group, Unsplit(), kFewerTiles, advice, true);
    EXPECT_EQ(r.status_code, LayerGroup::CANNOT_RUN);
    uint32_t highest = 0;
    for (const uint32_t h : Probes(f, 1)) highest = std::max(highest, h);
    EXPECT_EQ(highest, c.highest_h) << c.split_class;
  }
}

TEST(TileSizeSearchTest, EntryAnswers) {
  // A candidate 1,1,1,1 that fits is the answer after one trial.
  SearchFixture f(2);
  f.max_tile = {4, 64, 64, 64};
  auto group = f.Group(0, 1);
  const SearchSettings settings = f.Settings(kGoalCycle);
  LayerGroup::TryAllocationResult r = SearchSplittingNumbers(settings, *group, Unsplit(), kFewerTiles, {}, false);
  EXPECT_EQ(r.status_code, LayerGroup::SUCCESS);
  EXPECT_EQ(r.choices.sn, (T4<uint32_t>{1, 1, 1, 1}));
  EXPECT_EQ(f.log->entries.size(), 1u);

  // With two cores the first candidate has H at least 2; with pp_weight also C.
  SearchFixture g(2);
  g.options.core_num = 2;
  g.max_tile = {4, 64, 64, 64};
  auto two_core = g.Group(0, 1);
  layer_group_choices_t pp = Unsplit();
  pp.pp_weight = 1;
  r = SearchSplittingNumbers(g.Settings(kGoalCycle), *two_core, pp, kFewerTiles, {}, false);
  EXPECT_EQ(r.status_code, LayerGroup::SUCCESS);
  EXPECT_EQ(r.choices.sn.h, 2u);
  EXPECT_EQ(r.choices.sn.c, 2u);

  // A keep selector that declines ends the search with SUPRESSED and the statuses met so far.
  SearchFixture h(2);
  h.max_tile = {1, 64, 64, 64};
  NeedHTiles(h, 1000);
  auto declined = h.Group(0, 1);
  layer_group_choices_t keep = Unsplit();
  keep.update_keep_sram = [](bool, layer_group_choices_t& c) { c.keep_sram.clear(); };
  r = SearchSplittingNumbers(h.Settings(kGoalCycle), *declined, keep, kFewerTiles, {}, false);
  EXPECT_EQ(r.status_code, LayerGroup::SUPRESSED);
  EXPECT_EQ(r.status_set.count(LayerGroup::OUT_OF_SRAM), 1u);
}

}  // namespace
}  // namespace qxdk
