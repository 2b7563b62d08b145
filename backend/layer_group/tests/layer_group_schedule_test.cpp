// Per-core scheduling of a group: the transfer flags, the trial statistics and the cycles of the
// longest core.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

#include "backend/layer_group/tests/layer_group_codegen_fixture.h"
#include "backend/slot_tracker/slice_group_width.h"
#include "backend/slot_tracker/tests/index_walk_check.h"
#include "backend/slot_tracker/tracker_entry_builder.h"
#include "backend/slot_tracker/windowed_list_schedule.h"
#include "common/tqf_base.h"
#include "inst/conv_insts.h"
#include "inst/load_store_inst.h"

namespace qxdk {
namespace {

using Result = LayerGroup::TryAllocationResult;

// The chain's group whose generated list a test gives and whose core scheduler is scripted.
class ListGroup : public Q7LayerGroup {
 public:
  explicit ListGroup(testing::CodegenChain& m)
      : Q7LayerGroup(m.march.get(), nullptr, m.allocator, m.run_info, nullptr, m.insts, 0, 2, "lg", true, 2, {}) {}

  std::vector<std::shared_ptr<Inst>> GenerateCode(const TryAllocationResult& result, uint32_t cores,
                                                  bool debug) override {
    ++generated;
    if (list.empty()) return Q7LayerGroup::GenerateCode(result, cores, debug);
    return list;
  }
  uint64_t ScheduleCoreInsts(std::vector<std::shared_ptr<Inst>>& insts, bool) override {
    scheduled_sizes.push_back(insts.size());
    for (const auto& inst : insts) {
      if (inst->GetType() == CONV) static_cast<ConvInst&>(*inst).conv_selector = CONV_A;
    }
    return per_inst * insts.size();
  }

  std::vector<std::shared_ptr<Inst>> list;
  uint64_t per_inst = 7;  ///< the scripted cycles of each scheduled Inst
  int generated = 0;
  std::vector<size_t> scheduled_sizes;
};

struct ScheduleModel : testing::CodegenChain {
  ScheduleModel() {
    group = std::make_shared<ListGroup>(*this);
    trial = group->TryCompile(testing::Choices({1, 2, 1, 1}), false);
    EXPECT_EQ(trial.status_code, LayerGroup::SUCCESS);
    // The trial generated its tiles' code once to measure their SRAM windows; what follows counts
    // the scheduling's own.
    EXPECT_EQ(group->generated, 1);
    group->generated = 0;
    // The tests below script the list the scheduling generates, so the trial's own is let go.
    own_code = std::move(trial.trial_code);
    trial.trial_code.clear();
    Result fresh = trial;
    group->list = group->Q7LayerGroup::GenerateCode(fresh, 1, false);
  }
  uint64_t Cost(const Inst& inst) const { return march->EvaluateInstPerformance(inst)->cost; }
  std::shared_ptr<ListGroup> group;
  Result trial;
  std::vector<std::shared_ptr<Inst>> own_code;  ///< the code the trial generated
};

TEST(ScheduleInstructionsTest, FillsTheStatisticsAndMeasuresTheLongestCore) {
  {
    ScheduleModel m;
    Result r = m.trial;
    m.group->ScheduleInstructions(r, false, 1, false, false);
    EXPECT_TRUE(r.scheduled);
    EXPECT_EQ(r.cycles, 1u);
    uint64_t total = 0;
    for (const auto& inst : m.group->list) total += m.Cost(*inst);
    EXPECT_EQ(r.load_feature_cycles + r.load_other_cycles + r.store_cycles + r.conv_cycles + r.other_cycles, total);
    EXPECT_GT(r.load_feature_ddr_bytes, 0u);
    EXPECT_GT(r.load_other_ddr_bytes, 0u);
    EXPECT_GT(r.store_ddr_bytes, 0u);
    EXPECT_GT(r.conv_ops, 0u);
    EXPECT_EQ(m.group->generated, 1);
    // A second call changes nothing.
    m.group->ScheduleInstructions(r, false, 1, false, false);
    EXPECT_EQ(m.group->generated, 1);
  }
  {
    // The instructions split over two cores: the cycles are those of the longer core.
    ScheduleModel m;
    uint64_t core_cycles[2] = {0, 0};
    for (size_t i = 0; i < m.group->list.size(); ++i) {
      const uint8_t core = i < 3 ? 0 : 1;
      m.group->list[i]->core_id = core;
      core_cycles[core] += m.Cost(*m.group->list[i]);
    }
    ASSERT_NE(core_cycles[0], core_cycles[1]);
    Result r = m.trial;
    m.group->ScheduleInstructions(r, true, 2, false, false);
    EXPECT_EQ(r.cycles, std::max(core_cycles[0], core_cycles[1]));
  }
  {
    // With the instruction scheduler each core takes its scheduled length, and a convolution
    // it put on unit A is free again afterwards.
    ScheduleModel m;
    Result r = m.trial;
    m.group->ScheduleInstructions(r, true, 1, true, true);
    EXPECT_EQ(m.group->scheduled_sizes, (std::vector<size_t>{m.group->list.size()}));
    EXPECT_EQ(r.cycles, 7 * m.group->list.size());
    for (const auto& inst : m.group->list) {
      if (inst->GetType() == CONV) {
        EXPECT_EQ(static_cast<ConvInst&>(*inst).conv_selector, CONV_ANY);
      }
    }
  }
}

TEST(ScheduleInstructionsTest, OneCoreMeasuresTheCodeItsTrialGeneratedAndOtherCoreCountsGenerateTheirs) {
  // Figures of a scheduling that generates its list, to hold the others against.
  ScheduleModel m;
  m.group->list.clear();
  Result generated = m.trial;
  m.group->ScheduleInstructions(generated, true, 1, false, false);
  ASSERT_EQ(m.group->generated, 1);
  const auto figures = [](const Result& r) {
    return std::vector<uint64_t>{r.cycles,
                                 r.load_feature_cycles,
                                 r.load_feature_ddr_bytes,
                                 r.load_other_cycles,
                                 r.load_other_ddr_bytes,
                                 r.store_cycles,
                                 r.store_ddr_bytes,
                                 r.conv_ops,
                                 r.conv_cycles,
                                 r.other_cycles};
  };
  struct Case {
    const char* name;
    int32_t cores;
    int want_generated;  ///< GenerateCode calls the scheduling makes
  };
  const Case kCases[] = {{"one core takes the trial's list", 1, 0}, {"two cores generate their own", 2, 1}};
  for (const Case& c : kCases) {
    m.group->generated = 0;
    Result r = m.trial;
    r.trial_code = m.own_code;
    m.group->ScheduleInstructions(r, true, c.cores, false, false);
    EXPECT_EQ(m.group->generated, c.want_generated) << c.name;
    EXPECT_TRUE(r.trial_code.empty()) << c.name << ": the list is not kept with the result";
    if (c.cores == 1) {
      EXPECT_EQ(figures(r), figures(generated)) << c.name;
    }
  }
}

TEST(ScheduleInstructionsTest, TransfersOfOtherTensorsGetTheFakeCompressionFlagTheMarchGives) {
  ScheduleModel m;
  Result r = m.trial;
  m.group->ScheduleInstructions(r, false, 1, false, false);
  for (const auto& inst : m.group->list) {
    if (!inst->IsLoadStore()) continue;
    const Tensor* root =
        inst->GetType() == LOAD ? inst->OutputAt()->GetParentOrSelf() : inst->GetInput()->GetParentOrSelf();
    EXPECT_EQ(static_cast<LoadStoreInst&>(*inst).fake_compression != 0, m.march->IsCompressible(*root, true, false))
        << inst->name;
  }
}

TEST(ScheduleInstructionsDeathTest, BrokenFlagsCoresAndStatesEndTheCompilation) {
  // Sets the kept-tensor flag of every load of the chain's input.
  const auto flag_input_loads = [](ScheduleModel& m) {
    for (const auto& inst : m.group->list) {
      if (inst->GetType() == LOAD && inst->OutputAt()->GetParentOrSelf() == m.F("in")) {
        static_cast<LoadStoreInst&>(*inst).is_group_io = 1;
      }
    }
  };
  {
    ScheduleModel m;
    m.group->kept_input_ = m.F("in");
    Result r = m.trial;
    EXPECT_DEATH(m.group->ScheduleInstructions(r, false, 1, false, false), testing::kEmptyInternalError);
    flag_input_loads(m);
    m.group->ScheduleInstructions(r, false, 1, false, false);
  }
  {
    ScheduleModel m;
    flag_input_loads(m);
    Result r = m.trial;
    EXPECT_DEATH(m.group->ScheduleInstructions(r, false, 1, false, false), testing::kEmptyInternalError);
  }
  {
    // The store of the keep candidate carries the flag exactly when the choice stores it.
    ScheduleModel m;
    m.group->keep_candidate_ = m.F("out");
    Result r = m.trial;
    r.choices.store_ram = 1;
    EXPECT_DEATH(m.group->ScheduleInstructions(r, false, 1, false, false), testing::kEmptyInternalError);
    r.choices.store_ram = 0;
    m.group->ScheduleInstructions(r, false, 1, false, false);
  }
  {
    ScheduleModel m;
    m.group->list.back()->core_id = 255;
    Result r = m.trial;
    EXPECT_DEATH(m.group->ScheduleInstructions(r, true, 1, false, false),
                 "some instruction does not belong to any core\\?");
  }
  {
    ScheduleModel m;
    Result r = m.trial;
    r.generated_insts = m.group->list;
    EXPECT_DEATH(m.group->ScheduleInstructions(r, false, 1, false, false),
                 "only V31 family generate code when allocated SRAM");
    r.generated_insts.clear();
    r.cycles = 5;
    EXPECT_DEATH(m.group->ScheduleInstructions(r, false, 1, false, false),
                 "tar->cycles == \\(18446744073709551615UL\\)");
    r.cycles = Result::kUnset;
    r.scheduled = true;
    EXPECT_DEATH(m.group->ScheduleInstructions(r, true, 1, false, false),
                 "tar->cycles != \\(18446744073709551615UL\\)");
    r.scheduled = false;
    r.status_code = LayerGroup::OUT_OF_SRAM;
    EXPECT_DEATH(m.group->ScheduleInstructions(r, false, 1, false, false), testing::kEmptyInternalError);
  }
}

// The code of a fresh single-core trial result, as the trial leaves it for the scheduling.
Result WithOwnCode(ScheduleModel& m) {
  Result r = m.trial;
  Result fresh = m.trial;
  r.trial_code = m.group->Q7LayerGroup::GenerateCode(fresh, 1, false);
  return r;
}

// The code a first-generation trial generates, as the precise tracker links it at the start of the
// list and after a slide that leaves its later half in the window (the first quarter completed):
// through the dependence index, the same links and ancestors as through the pairwise test.
TEST(ScheduleInstructionsTest, TheDependenceIndexLinksATrialsCodeAsThePairwiseTestDoes) {
  constexpr uint32_t kWindow = PreciseTracking::kWindow;
  constexpr uint32_t kSlots = 192;
  struct Case {
    const char* name;
    uint32_t march;
    T4<uint32_t> dims;
    T4<uint32_t> sn;
  };
  const Case kCases[] = {
      {"velna2, 1 x 64 x 64 x 32 in 16 x 4 tiles", kMarchQ7A, {1, 64, 64, 32}, {1, 16, 4, 1}},
      {"velna2, 1 x 32 x 32 x 32 in 8 x 2 tiles", kMarchQ7A, {1, 32, 32, 32}, {1, 8, 2, 1}},
      {"velna, 1 x 32 x 32 x 32 in 4 x 4 tiles", kMarchQ7, {1, 32, 32, 32}, {1, 4, 4, 1}},
      {"velna, 1 x 128 x 64 x 32 in 32 x 8 tiles", kMarchQ7, {1, 128, 64, 32}, {1, 32, 8, 1}},
  };
  for (const Case& c : kCases) {
    testing::CodegenChain model(c.march, c.dims);
    const Result trial = model.Group()->TryCompile(testing::Choices(c.sn), false);
    ASSERT_EQ(trial.status_code, LayerGroup::SUCCESS) << c.name;
    const MarchConfig& march = *model.march;
    std::vector<std::optional<uint64_t>> cycles;
    std::vector<std::shared_ptr<Inst>> list = SplitLongLoadStores(march, trial.trial_code, &cycles);
    const uint32_t width = ComputeSliceGroupGeometry(march, list).width;
    const uint32_t n = static_cast<uint32_t>(std::min<size_t>(list.size(), kWindow));
    std::vector<SlotTrackerEntry<kSlots, kWindow>> window(kWindow);
    for (uint32_t g = 0; g < n; ++g) {
      BuildTrackerEntry<kSlots, kWindow>(march, std::move(list[g]), g, window[g], false, width, cycles[g]);
    }
    const slot_test::LinkedEntries linked =
        slot_test::CompareIndexWithWalk<kSlots>(march, width, window, 0, 0, n, c.name);
    // The tiles' transfers and operations reuse their lines: the index finds fewer entries than
    // the pairwise test, each of the others reached through one it finds.
    EXPECT_GT(linked.dependences, n) << c.name;
    EXPECT_LT(linked.found, linked.dependences) << c.name;
    for (uint32_t g = 0; g < n / 4; ++g) window[g].completed = true;
    slot_test::CompareIndexWithWalk<kSlots>(march, width, window, 0, n / 2, n, std::string(c.name) + ", after a slide");
  }
}

TEST(CyclesLowerBoundTest, PricesTheTrialCodeAsTheSchedulingMarksItAndLeavesItAsItWas) {
  ScheduleModel m;
  // Transfers of the chain's input and output compress, which makes them cheaper once marked.
  m.march->compression_mode = 3;
  for (const char* name : {"in", "out"}) m.Feature(name)->attributes->compression_ratio_high = 0.5;
  // The figures of a list that the scheduling marked, to hold the bound against.
  Result scheduled = m.trial;
  m.group->ScheduleInstructions(scheduled, false, 1, false, false);
  ASSERT_TRUE(std::any_of(m.group->list.begin(), m.group->list.end(), [](const auto& inst) {
    return inst->IsLoadStore() && static_cast<LoadStoreInst&>(*inst).fake_compression != 0;
  }));
  Result r = WithOwnCode(m);
  std::vector<uint8_t> flags;
  for (const auto& inst : r.trial_code) {
    if (inst->IsLoadStore()) flags.push_back(static_cast<LoadStoreInst&>(*inst).fake_compression);
  }
  for (const bool fast : {false, true}) {
    const uint64_t bound = m.group->CyclesLowerBound(r, 1, fast);
    EXPECT_GT(bound, 0u);
    EXPECT_EQ(bound, ScheduleLengthLowerBound(*m.march, m.group->list, !fast)) << (fast ? "coarse" : "precise");
    std::vector<uint8_t> after;
    for (const auto& inst : r.trial_code) {
      if (inst->IsLoadStore()) after.push_back(static_cast<LoadStoreInst&>(*inst).fake_compression);
    }
    EXPECT_EQ(after, flags) << "the scheduling's figures read the transfers unmarked";
  }
  // Without the trial's single-core code, or once scheduled, there is nothing to bound.
  struct Case {
    const char* name;
    std::function<void(Result&)> change;
    int32_t cores;
  };
  const Case kCases[] = {
      {"two cores schedule a list of their own", [](Result&) {}, 2},
      {"no trial code", [](Result& c) { c.trial_code.clear(); }, 1},
      {"already scheduled", [](Result& c) { c.scheduled = true; }, 1},
  };
  for (const Case& c : kCases) {
    Result other = WithOwnCode(m);
    c.change(other);
    EXPECT_EQ(m.group->CyclesLowerBound(other, c.cores, false), 0u) << c.name;
  }
}

TEST(CompareCandidatesByGoalTest, UnderTheCycleGoalACandidateThatCannotBeFasterIsNotScheduled) {
  struct Case {
    const char* name;
    uint64_t per_inst;      ///< the scripted cycles of each scheduled Inst
    uint8_t inst_sched;     ///< the flag that enables instruction scheduling
    bool a_scheduled;       ///< a comes scheduled already, with the scripted cycles
    size_t want_schedules;  ///< core schedulings the comparison makes
  };
  const Case kCases[] = {
      {"the other's module load exceeds the cycles of the first", 0, 1, false, 1},
      {"the bound proves nothing: both are scheduled", 1000000, 1, false, 2},
      {"one already scheduled is the one measured against", 0, 1, true, 0},
      {"without instruction scheduling the cycles are plain sums", 0, 0, false, 0},
  };
  for (const Case& c : kCases) {
    ScheduleModel m;
    m.group->per_inst = c.per_inst;
    LgSearchOptions options;
    options.goal = 0;
    options.opt_level = 3;
    options.inst_sched = c.inst_sched;
    Result a = WithOwnCode(m);
    Result b = WithOwnCode(m);
    if (c.a_scheduled) m.group->ScheduleInstructions(a, true, 1, false, true);
    m.group->scheduled_sizes.clear();
    CompareCandidatesByGoal compare{options, *m.group, false};
    // Equal lists: with equal cycles the first is at least as good, and a first of 0 cycles (1
    // after the scheduling's floor) beats any other that must take longer.
    EXPECT_TRUE(compare(a, b)) << c.name;
    EXPECT_EQ(m.group->scheduled_sizes.size(), c.want_schedules) << c.name;
    EXPECT_TRUE(a.scheduled) << c.name;
    EXPECT_EQ(b.scheduled, c.want_schedules == 2 || c.inst_sched == 0) << c.name;
  }
}

}  // namespace
}  // namespace qxdk
