// The choice of the best trial result, the default mode's SRAM unit limits, the trial modes'
// gates and the trial driver's loop order over scripted trials.
#include "backend/search/trial_choice.h"

#include <gtest/gtest.h>

#include "backend/search/tests/search_fixture.h"
#include "backend/search/trial_driver.h"
#include "backend/search/trial_modes.h"
#include "inst/tensor.h"

namespace qxdk {
namespace {

using testing::ScriptedOutcome;
using testing::SearchFixture;
using Result = LayerGroup::TryAllocationResult;

Result Success(T4<uint32_t> sn, uint64_t cycles, uint64_t bytes) {
  Result r;
  r.choices.sn = sn;
  r.cycles = cycles;
  r.load_feature_ddr_bytes = bytes;
  r.load_other_ddr_bytes = 0;
  r.store_ddr_bytes = 0;
  return r;
}

TEST(ChooseBestTrialResultTest, ByGoal) {
  SearchFixture f(1);
  auto group = f.Group(0, 0);
  struct Case {
    uint32_t goal;
    uint32_t want_n;  // the N splitting number of the chosen candidate
  };
  // Two candidates equal in cycles and bytes: "ddr" and "cycle" take the second, "balance" keeps
  // the first, "first" takes the first.
  for (const Case& c : {Case{kGoalDdr, 2}, Case{kGoalCycle, 2}, Case{kGoalBalance, 1}, Case{kGoalFirst, 1}}) {
    std::vector<Result> list{Success({1, 1, 1, 1}, 100, 10), Success({2, 1, 1, 1}, 100, 10)};
    const Result best = ChooseBestTrialResult(f.Settings(c.goal), list, *group, true);
    EXPECT_EQ(best.status_code, LayerGroup::SUCCESS);
    EXPECT_EQ(best.choices.sn.n, c.want_n) << GoalName(c.goal);
  }
  std::vector<Result> none;
  const Result empty = ChooseBestTrialResult(f.Settings(kGoalCycle), none, *group, false);
  EXPECT_EQ(empty.status_code, LayerGroup::CANNOT_RUN);
  EXPECT_TRUE(empty.status_set.empty());
}

TEST(ChooseBestTrialResultTest, FirstGenerationPrefersUnsplitResizerGroups) {
  for (const uint32_t march : {kMarchQ7, kMarchV31}) {
    SearchFixture f(1, march);
    auto group = f.Group(0, 0);
    Tensor* input = f.insts[0]->inputs[0].get();
    input->attributes->input_source = kInputFromResizer;
    input->SetRealDim({1, 64, 64, 16});
    group->input_tensors_.push_back(input);
    EXPECT_EQ(HasResizerInputWithinLimits(*group), true);
    std::vector<Result> list{Success({4, 1, 1, 1}, 900, 90), Success({1, 2, 1, 1}, 100, 10),
                             Success({1, 1, 1, 1}, 800, 80)};
    if (march == kMarchV31) {
      // The second generation compares its run records.
      for (Result& r : list) {
        r.run_info = MakeFreshRunInfo();
        r.run_info->end_cycle = r.cycles;
        r.run_info->ddr_bytes = r.load_feature_ddr_bytes;
      }
    }
    const Result best = ChooseBestTrialResult(f.Settings(kGoalCycle), list, *group, true);
    // First generation: the first unsplit result stays against the faster H split; among the
    // unsplit ones the usual comparison applies (800 beats 900). Second generation: cycles only.
    const T4<uint32_t> want = march == kMarchQ7 ? T4<uint32_t>{1, 1, 1, 1} : T4<uint32_t>{1, 2, 1, 1};
    EXPECT_EQ(best.choices.sn, want);
  }
}

TEST(TrialModesTest, DefaultModeUnitLimits) {
  EXPECT_EQ(DefaultModeUnitLimitFor(kMarchQ7, nullptr), 160u);
  EXPECT_EQ(DefaultModeUnitLimitFor(kMarchQ7A, nullptr), 160u);
  EXPECT_EQ(DefaultModeUnitLimitFor(kMarchV31, nullptr), 768u);
  EXPECT_EQ(DefaultModeUnitLimitFor(kMarchV3E, "6M"), 256u);
  EXPECT_EQ(DefaultModeUnitLimitFor(kMarchV3S, nullptr), 512u);
  EXPECT_EQ(DefaultModeUnitLimitFor(kMarchV3S, "6M"), 768u);
  EXPECT_EQ(DefaultModeUnitLimitFor(kMarchV3S, "6m"), 512u);
  EXPECT_EQ(DefaultModeUnitLimitFor(kMarchV3S, "6M "), 512u);
  EXPECT_EQ(DefaultModeUnitLimitFor(kMarchUnset, nullptr), 0u);
}

TEST(TrialModesTest, SingleLayerGroupFallsBackToFixedSram) {
  // Default and shared-slice trials fail; the fixed-SRAM mode runs with every detailed flag off.
  SearchFixture f(1);
  f.max_tile = {1, 1, 1, 1};
  f.script = [](uint32_t, uint32_t, const layer_group_choices_t& c) {
    ScriptedOutcome o;
    if (c.fixed_sram == 0) o.status = LayerGroup::OUT_OF_SRAM;
    return o;
  };
  auto group = f.Group(0, 0);
  for (auto& flag : f.options.detailed_optimizations) flag.enabled = 0;
  const Result r = MakeChoices2(f.Settings(kGoalCycle), *group, layer_group_choices_t{}, {}, false);
  EXPECT_EQ(r.status_code, LayerGroup::SUCCESS);
  EXPECT_EQ(r.choices.fixed_sram, 1);
  bool shared_tried = false;
  for (const auto& e : f.log->entries) shared_tried = shared_tried || e.choices.shared != 0;
  EXPECT_TRUE(shared_tried) << "the share mode runs for a single layer without candidates";
}

TEST(TrialModesTest, GoalFirstStopsAfterTheFirstSuccess) {
  SearchFixture f(1);
  auto group = f.Group(0, 0);
  f.options.detailed_optimizations[kShareSlice].enabled = 1;
  const Result r = MakeChoices2(f.Settings(kGoalFirst, false), *group, layer_group_choices_t{}, {}, false);
  EXPECT_EQ(r.status_code, LayerGroup::SUCCESS);
  EXPECT_EQ(f.log->entries.size(), 1u);
  EXPECT_EQ(f.log->entries[0].choices.shared, 0) << "the default mode comes first";
}

TEST(TrialModesTest, AFirstGenerationResultWhoseCodeOutlastsAFasterOneIsChosenWithoutItsScheduling) {
  // Group [0, 1] succeeds in the default mode and in the share mode; a result's code is `copies`
  // loads (none: no list to price), and its cycles are scripted.
  // Under the cycle goal a result whose code alone outlasts a result already scheduled is left
  // out unscheduled (the default mode's comes first); the choice is the one of every result
  // scheduled, and the chosen result is scheduled.
  struct Case {
    const char* name;
    uint32_t goal;
    uint64_t default_cycles;
    uint32_t default_copies;
    uint64_t shared_cycles;
    uint32_t shared_copies;
    bool ping_pong;  ///< the ping-pong test, which reads the last result's figures, follows the modes
    uint64_t want_schedules;
    uint8_t want_shared;
  };
  constexpr uint64_t kLong = 1000000000;  // more cycles than any bound of 200 loads
  const Case kCases[] = {
      {"the share mode's code outlasts the default result", kGoalCycle, 1, 0, 5000, 200, false, 1, 0},
      {"the bound proves nothing: both are scheduled", kGoalCycle, kLong, 0, 2 * kLong, 200, false, 2, 0},
      {"a later faster result is scheduled and chosen", kGoalCycle, kLong, 0, 1, 200, false, 2, 1},
      {"a result before any scheduled one is scheduled", kGoalCycle, 5000, 200, 1, 0, false, 2, 1},
      {"without a list the bound says nothing", kGoalCycle, 1, 0, 5000, 0, false, 2, 0},
      {"the balance goal weighs every result's bytes", kGoalBalance, 1, 0, 5000, 200, false, 2, 0},
      {"the ping-pong test schedules the last result it reads", kGoalCycle, 1, 0, 5000, 200, true, 2, 0},
  };
  for (const Case& c : kCases) {
    SearchFixture f(2);
    for (auto& flag : f.options.detailed_optimizations) flag.enabled = 0;
    f.options.detailed_optimizations[kShareSlice].enabled = 1;
    f.options.detailed_optimizations[kInstSched].enabled = 1;
    f.options.detailed_optimizations[kPingPong].enabled = c.ping_pong ? 1 : 0;
    f.script = [&c](uint32_t, uint32_t, const layer_group_choices_t& choices) {
      ScriptedOutcome o;
      o.cycles = choices.shared != 0 ? c.shared_cycles : c.default_cycles;
      o.code_copies = choices.shared != 0 ? c.shared_copies : c.default_copies;
      return o;
    };
    auto group = f.Group(0, 1);
    const Result r = MakeChoices2(f.Settings(c.goal), *group, layer_group_choices_t{}, {}, false);
    ASSERT_EQ(r.status_code, LayerGroup::SUCCESS) << c.name;
    EXPECT_EQ(f.log->entries.size(), 2u) << c.name;
    EXPECT_EQ(r.choices.shared, c.want_shared) << c.name;
    EXPECT_EQ(r.cycles, c.want_shared != 0 ? c.shared_cycles : c.default_cycles) << c.name;
    EXPECT_TRUE(r.scheduled) << c.name;
    EXPECT_EQ(f.log->schedules.load(), c.want_schedules) << c.name;
  }
}

TEST(TrialDriverTest, FastModeReturnsTheFirstSuccessfulCombination) {
  SearchFixture f(2);
  f.options.opt_level = 2;
  auto group = f.Group(0, 1);
  const Result r = MakeChoices1(f.Settings(kGoalCycle), *group, f.insts, nullptr);
  EXPECT_EQ(r.status_code, LayerGroup::SUCCESS);
  EXPECT_TRUE(r.choices.pre_free.empty());
  EXPECT_EQ(r.choices.store_ram, 0) << "no transient output";
  EXPECT_EQ(r.choices.is_fast_and_simple, 1);
  EXPECT_EQ(f.log->entries.size(), 1u);
}

TEST(TrialDriverTest, NoCombinationSucceeds) {
  SearchFixture f(2);
  f.script = [](uint32_t, uint32_t, const layer_group_choices_t&) {
    ScriptedOutcome o;
    o.status = LayerGroup::OUT_OF_SRAM;
    return o;
  };
  auto group = f.Group(0, 1);
  const Result r = MakeChoices1(f.Settings(kGoalCycle), *group, f.insts, nullptr);
  EXPECT_EQ(r.status_code, LayerGroup::CANNOT_RUN);
  EXPECT_EQ(r.status_set.count(LayerGroup::OUT_OF_SRAM), 1u) << "every status met";
  EXPECT_EQ(r.choices.sn, (T4<uint32_t>{0, 0, 0, 0}));
}

TEST(TrialDriverTest, AGroupOfOneInstructionThatFitsNowhereBesideTheGroupBeforeStartsWhereItEnds) {
  struct Case {
    const char* name;
    uint32_t march;
    uint32_t insts;
    uint8_t level;
    LayerGroup::status_t beside;  // what every trial that overlaps the group before ends in
    LayerGroup::status_t after;   // what a trial that starts at its end gives
    LayerGroup::status_t want;
    bool waits;  // whether trials are made from the end of the group before
  };
  const Case cases[] = {
      {"searched", kMarchV31, 1, 3, LayerGroup::OUT_OF_SRAM, LayerGroup::SUCCESS, LayerGroup::SUCCESS, true},
      {"first success", kMarchV31, 1, 0, LayerGroup::OUT_OF_SRAM, LayerGroup::SUCCESS, LayerGroup::SUCCESS, true},
      {"fits nowhere", kMarchV31, 1, 3, LayerGroup::OUT_OF_SRAM, LayerGroup::OUT_OF_SRAM, LayerGroup::CANNOT_RUN, true},
      // Not for want of SRAM: the group ends as it did.
      {"no tiling", kMarchV31, 1, 3, LayerGroup::NO_TILING_H, LayerGroup::SUCCESS, LayerGroup::CANNOT_RUN, false},
      // A longer group has other groups to take its place.
      {"two instructions", kMarchV31, 2, 3, LayerGroup::OUT_OF_SRAM, LayerGroup::SUCCESS, LayerGroup::CANNOT_RUN,
       false},
      {"first generation", kMarchQ7, 1, 3, LayerGroup::OUT_OF_SRAM, LayerGroup::SUCCESS, LayerGroup::CANNOT_RUN, false},
  };
  for (const Case& c : cases) {
    SearchFixture f(c.insts, c.march);
    f.options.opt_level = c.level;
    f.script = [&c](uint32_t, uint32_t, const layer_group_choices_t& choices) {
      ScriptedOutcome o;
      o.status = choices.start_from_end_cycle != 0 ? c.after : c.beside;
      return o;
    };
    auto group = f.Group(0, c.insts - 1);
    // The group before was scheduled instruction by instruction: this one may overlap it.
    group->run_info_->flag = 1;
    const Result r = MakeChoices1(f.Settings(kGoalCycle), *group, f.insts, nullptr);
    EXPECT_EQ(r.status_code, c.want) << c.name;
    bool waited = false;
    for (const auto& e : f.log->entries) waited = waited || e.choices.start_from_end_cycle != 0;
    EXPECT_EQ(waited, c.waits) << c.name;
    if (c.want == LayerGroup::SUCCESS) {
      EXPECT_EQ(r.choices.start_from_end_cycle, 1) << c.name;
    } else {
      EXPECT_EQ(StatusesOf(r), (std::set<int32_t>{c.beside})) << c.name << ": the statuses of the trials beside it";
    }
  }
}

TEST(TrialDriverTest, InvalidGroupFailsWithItsStatus) {
  SearchFixture f(2);
  auto group = f.Group(0, 1);
  group->flags2_ |= kLgFlag2MultipleFilter;
  const Result r = MakeChoices1(f.Settings(kGoalCycle), *group, f.insts, nullptr);
  EXPECT_EQ(r.status_code, LayerGroup::MULTIPLE_FILTER);
  EXPECT_EQ(StatusesOf(r), (std::set<int32_t>{LayerGroup::MULTIPLE_FILTER}));
  EXPECT_TRUE(f.log->entries.empty());
}

}  // namespace
}  // namespace qxdk
