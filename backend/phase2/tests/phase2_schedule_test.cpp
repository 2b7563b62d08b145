// The resource-aware scheduler of a second-generation layer group, on a small march with a
// double in place of the SRAM allocator and the instruction generator.
#include "backend/phase2/phase2_schedule.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "backend/depgraph/dep_graph.h"
#include "backend/layer_group/layer_group_run_info.h"
#include "backend/layer_group/tests/layer_group_tiling_fixture.h"
#include "common/tqf_base.h"
#include "inst/conv_insts.h"
#include "runtime/layout/layout_table.h"
#include "testsupport/child_process.h"
#include "testsupport/fake_march_config.h"

namespace qxdk {
namespace {

using testing::LgModel;
using testing::UnpreparedGroup;

constexpr uint32_t kSliceUnit = 4;
constexpr uint32_t kLines = 64;

// Eight slots of four slices; cycles by instruction id (1 when not chosen); the last SRAM
// position of a tensor is the one given when it was placed.
class SchedMarch : public testing::FakeMarchConfig {
 public:
  SchedMarch() : FakeMarchConfig(kMarchV31, 8, kSliceUnit) {
    slice_num = 8 * kSliceUnit;
    slice_height = kLines;
    min_slice_group_width = kSliceUnit;
  }
  std::shared_ptr<TQFBase> EvaluateInstPerformance(const Inst& inst) const override {
    auto record = std::make_shared<TQFBase>();
    const auto it = cycles.find(inst.id);
    record->cost = it == cycles.end() ? 1 : it->second;
    // As a transfer within SRAM does, an instruction whose operands share slices takes twice as long.
    if (overlap_doubles && !inst.GetSramOverlapPairs().empty()) record->cost *= 2;
    return record;
  }
  SramPosition GetTensorLastSramPosition(const Inst&, const Tensor& tensor, int32_t* wraps) const override {
    *wraps = 0;
    return last_positions.at(&tensor);
  }
  std::map<int32_t, uint64_t> cycles;
  std::map<const Tensor*, SramPosition> last_positions;
  bool overlap_doubles = false;
};

// An instruction that touches the whole of each of its tensors.
class WholeInst : public testing::AnalysisInst {
 public:
  using AnalysisInst::AnalysisInst;
  std::shared_ptr<Inst> Clone() const override { return CloneAs<WholeInst>(); }
  Roi GetTensorSramRoi(const Tensor* tensor, const MarchConfig*) const override {
    if (!tensor->IsSramNeeded()) return Roi();
    return Roi(T4<int32_t>(0, 0, 0, 0), tensor->GetRealDim());
  }
};

std::shared_ptr<Tensor> Block(const std::string& name) {
  auto t = Tensor::Create(name, kTensorFeature, ELEMENT_TYPE_INT8);
  t->SetDefaultDimVectorMapper(false);
  t->SetRealDimVector({2, 1, 1, 32});
  t->attributes->layout = LAYOUT_NCHW_2N32C;
  t->attributes->is_sram_needed = false;
  return t;
}

struct Launch {
  std::string name;
  int32_t module;
  uint64_t start;
  uint64_t end;
};

// A group over instructions that the test makes, its trial, and the doubles.
struct Schedule {
  Schedule() : model(kMarchV31) {
    model.Add(ELEMENTWISE, "dummy", {}, {"dummy"});
    group = std::make_unique<UnpreparedGroup>(march, model, 0, 0);
    group->insts_.clear();
    trial.run_info = std::make_shared<LayerGroupRunInfo>();
    trial.allocator = model.allocator;
    trial.choices = testing::Choices({1, 1, 1, 1});
    services.generate = [this](const std::shared_ptr<Inst>& inst, TileTensorMap&) {
      const auto it = expansions.find(inst.get());
      return it != expansions.end() ? it->second : std::vector<std::shared_ptr<Inst>>{inst};
    };
    services.allocate = [this](const SramTensorList& list, const TensorAllocInfoMap&, const BusyRanges&) {
      // The placement of a list holding the tensor named `failing` fails `allocation_fails` times.
      const bool chosen =
          failing.empty() || std::any_of(list.begin(), list.end(), [&](const Tensor* t) { return t->name == failing; });
      if (!chosen) return true;
      ++allocations;
      return allocations > allocation_fails;
    };
    services.account = [this](const std::vector<std::shared_ptr<Inst>>& insts,
                              const std::vector<std::shared_ptr<TQFBase>>& estimates) {
      accounted = insts.size();
      accounted_estimates.clear();
      for (size_t k = 0; k < insts.size() && k < estimates.size(); ++k) {
        accounted_estimates.emplace_back(insts[k]->name, estimates[k]->cost);
      }
      if (estimates.size() != insts.size()) accounted_estimates.emplace_back("size mismatch", 0);
    };
    services.on_launch = [this](const Inst& inst, int32_t module, uint64_t start, uint64_t end) {
      launches.push_back({inst.name, module, start, end});
    };
  }

  std::shared_ptr<Tensor> Off(const std::string& name) {
    auto t = Block(name);
    tensors.push_back(t);
    return t;
  }
  // A tensor of slot `slot` (both lines of its rows).
  std::shared_ptr<Tensor> InSlot(const std::string& name, uint32_t slot) {
    auto t = Block(name);
    t->attributes->is_sram_needed = true;
    t->sram_range = SramRange(kSliceUnit, kLines, slot * kSliceUnit, 1);
    t->sram_position = SramPosition(static_cast<int32_t>(slot * kSliceUnit), 0);
    march.last_positions[t.get()] = SramPosition(static_cast<int32_t>(slot * kSliceUnit), 1);
    tensors.push_back(t);
    return t;
  }
  std::shared_ptr<Inst> Op(const std::string& name, int32_t type, uint64_t cycles,
                           std::vector<std::shared_ptr<Tensor>> in = {}, std::shared_ptr<Tensor> out = nullptr) {
    if (out == nullptr) out = Off(name + "_out");
    auto inst = std::make_shared<WholeInst>(type, name, std::move(in), std::vector<std::shared_ptr<Tensor>>{out});
    march.cycles[inst->id] = cycles;
    insts.push_back(inst);
    return inst;
  }
  std::shared_ptr<Inst> Conv(const std::string& name, uint64_t cycles) {
    auto conv = MakeConvInst(name, Off(name + "_in"), Off(name + "_w"), Off(name + "_b"), nullptr, Off(name + "_out"),
                             {1, 1}, {0, 0}, {1, 1}, 1);
    march.cycles[conv->id] = cycles;
    insts.push_back(conv);
    return conv;
  }
  std::vector<std::shared_ptr<Inst>> Run() {
    graph = std::make_unique<DepGraph>("", &march, insts, def_use, anti_dep, false, false);
    return ScheduleAndAllocate(*group, trial, *graph, services);
  }
  std::vector<std::string> Order(const std::vector<std::shared_ptr<Inst>>& list) const {
    std::vector<std::string> names;
    for (const auto& inst : list) names.push_back(inst->name);
    return names;
  }
  const Launch& Of(const std::string& name) const {
    return *std::find_if(launches.begin(), launches.end(), [&](const Launch& l) { return l.name == name; });
  }

  SchedMarch march;
  LgModel model;
  std::unique_ptr<UnpreparedGroup> group;
  LayerGroup::TryAllocationResult trial;
  Phase2ScheduleServices services;
  std::vector<std::shared_ptr<Tensor>> tensors;
  std::vector<std::shared_ptr<Inst>> insts;
  InstDependenceMap def_use;
  InstDependenceMap anti_dep;
  std::unique_ptr<DepGraph> graph;
  std::map<const Inst*, std::vector<std::shared_ptr<Inst>>> expansions;
  std::string failing;
  int allocation_fails = 0;
  int allocations = 0;
  size_t accounted = 0;
  /// Per accounted instruction, its name and the cycles of the estimate handed with it.
  std::vector<std::pair<std::string, uint64_t>> accounted_estimates;
  std::vector<Launch> launches;
};

using Strings = std::vector<std::string>;

TEST(ScheduleAndAllocateTest, RootOnlyGraph) {
  Schedule s;
  s.trial.run_info->start_cycle = 10;
  s.trial.run_info->end_cycle = 50;
  EXPECT_TRUE(s.Run().empty());
  EXPECT_EQ(s.trial.status_code, LayerGroup::SUCCESS);
  EXPECT_EQ(s.trial.cycles, 0u);
  Schedule t;
  t.trial.run_info->start_cycle = 10;
  t.trial.run_info->end_cycle = 50;
  t.trial.choices.start_from_end_cycle = 1;
  EXPECT_TRUE(t.Run().empty());
  EXPECT_EQ(t.trial.cycles, 40u);
  EXPECT_EQ(t.trial.run_info->start_cycle, 10u);
  EXPECT_EQ(t.trial.run_info->end_cycle, 50u);
}

TEST(ScheduleAndAllocateTest, ChainAndPriority) {
  Schedule s;
  auto load = s.Op("load", LOAD, 10);
  auto add = s.Op("add", ELEMENTWISE, 5, {load->outputs[0]});
  auto other = s.Op("other", ELEMENTWISE, 5);
  s.def_use[load].insert(add);
  const auto list = s.Run();
  // load's path (15) is the longest; add and other share a module: other first (on the longer
  // path), add after it.
  EXPECT_EQ(s.Order(list), (Strings{"load", "other", "add"}));
  EXPECT_EQ(s.Of("load").start, 0u);
  EXPECT_EQ(s.Of("other").start, 0u);
  EXPECT_EQ(s.Of("add").start, 10u);
  EXPECT_EQ(s.trial.cycles, 15u);
  EXPECT_EQ(s.accounted, 3u);
  // The statistics take the estimates made at each launch, each of its own instruction.
  EXPECT_EQ(s.accounted_estimates,
            (std::vector<std::pair<std::string, uint64_t>>{{"load", 10}, {"other", 5}, {"add", 5}}));
  EXPECT_EQ(s.trial.status_set, (std::unordered_set<int>{0}));
}

TEST(ScheduleAndAllocateTest, EqualPathsLaunchTheLargerIdFirst) {
  Schedule s;
  s.Op("first", ELEMENTWISE, 5);
  s.Op("second", ELEMENTWISE, 5);
  EXPECT_EQ(s.Order(s.Run()), (Strings{"second", "first"}));
}

TEST(ScheduleAndAllocateTest, ConvolutionsTakeBothUnits) {
  Schedule s;
  s.Conv("c1", 30);
  s.Conv("c2", 20);
  s.Conv("c3", 10);
  const auto list = s.Run();
  EXPECT_EQ(s.Of("c1").module, 1);
  EXPECT_EQ(s.Of("c1").start, 0u);
  EXPECT_EQ(s.Of("c2").module, 7);
  EXPECT_EQ(s.Of("c2").start, 0u);
  EXPECT_EQ(s.Of("c3").start, 20u);  // the third waits for a free unit
  EXPECT_EQ(s.Of("c3").module, 7);
  for (const auto& inst : list) EXPECT_EQ(static_cast<const ConvInst&>(*inst).conv_selector, CONV_ANY);

  // Shared over both units, a convolution waits while either is busy and takes unit A.
  Schedule t;
  t.trial.choices.share_conv_fin = 1;
  t.Conv("c1", 30);
  t.Conv("c2", 20);
  t.Run();
  EXPECT_EQ(t.Of("c1").module, 1);
  EXPECT_EQ(t.Of("c2").module, 1);
  EXPECT_EQ(t.Of("c2").start, 30u);
}

TEST(ScheduleAndAllocateTest, FeatureInUseByAnEarlierGroup) {
  Schedule s;
  auto x = s.Off("x");
  s.Op("load", LOAD, 10);
  s.Op("read", ELEMENTWISE, 5, {x});
  s.trial.run_info->feature_end_cycles[x.get()] = 30;
  s.trial.run_info->end_cycle = 30;
  s.Run();
  EXPECT_EQ(s.Of("load").start, 0u);
  EXPECT_EQ(s.Of("read").start, 30u);
}

TEST(ScheduleAndAllocateTest, SliceHazardWaitsForTheHolder) {
  Schedule s;
  auto a = s.InSlot("a", 0);
  auto b = s.InSlot("b", 0);  // the same slices
  s.Op("holder", LOAD, 10, {}, a);
  s.Op("waiter", ELEMENTWISE, 3, {}, b);
  s.march.cycles[s.insts[0]->id] = 10;
  const auto list = s.Run();
  EXPECT_EQ(s.Order(list), (Strings{"holder", "waiter"}));
  EXPECT_EQ(s.Of("waiter").start, 10u);
  EXPECT_EQ(s.trial.cycles, 13u);
  // Both feature outputs are in use until their instruction ends.
  EXPECT_EQ(s.trial.run_info->feature_end_cycles.at(a.get()), 10u);
  EXPECT_EQ(s.trial.run_info->feature_end_cycles.at(b.get()), 13u);
}

TEST(ScheduleAndAllocateTest, GeneratedInstructionsBeyondOne) {
  Schedule s;
  auto op = s.Op("op", ELEMENTWISE, 4);
  std::vector<std::shared_ptr<Inst>> three;
  for (int i = 0; i < 3; ++i) {
    three.push_back(s.Op("op_part" + std::to_string(i), ELEMENTWISE, 4));
  }
  s.insts.resize(1);
  s.expansions[op.get()] = three;
  const auto list = s.Run();
  EXPECT_EQ(s.Order(list), (Strings{"op_part0", "op_part1", "op_part2"}));
  EXPECT_EQ(s.trial.cycles, 12u);
}

TEST(ScheduleAndAllocateTest, NodeWithoutSlicesRetiresAtItsEnd) {
  // A load of a special region claims no slices; its successor launches when it ends.
  Schedule s;
  auto load = s.Op("special_load", LOAD, 10);
  auto next = s.Op("next", LOAD, 5, {load->outputs[0]});
  s.def_use[load].insert(next);
  s.Op("beside", LOAD, 1);
  s.Run();
  EXPECT_EQ(s.Of("next").start, 10u);
  EXPECT_EQ(s.Of("beside").start, 15u);  // the load module stays busy until each load's end
  EXPECT_EQ(s.trial.cycles, 16u);
}

TEST(ScheduleAndAllocateTest, OutOfSramOnlyWhenNothingCanBeReleased) {
  Schedule s;
  s.Op("a", ELEMENTWISE, 5);
  s.allocation_fails = 100;
  EXPECT_TRUE(s.Run().empty());
  EXPECT_EQ(s.trial.status_code, LayerGroup::OUT_OF_SRAM);
  EXPECT_EQ(s.trial.status_set.count(LayerGroup::OUT_OF_SRAM), 1u);

  // While something runs, a failed placement only waits.
  Schedule t;
  t.Op("long", LOAD, 20);
  t.Op("short", ELEMENTWISE, 5);
  t.failing = "short_out";
  t.allocation_fails = 1;  // fails at cycle 0 while the long load runs
  t.Run();
  EXPECT_EQ(t.trial.status_code, LayerGroup::SUCCESS);
  EXPECT_EQ(t.Of("long").start, 0u);
  EXPECT_EQ(t.Of("short").start, 20u);
}

// Random graphs: each node launches once, after all its predecessors end, never beside an
// overlapping run on its module or on its slices; the cycles are the span of the launches.
TEST(ScheduleAndAllocateTest, RandomGraphsScheduleSoundly) {
  std::mt19937 random(7);
  const int32_t types[] = {LOAD, STORE, ELEMENTWISE, TRANSPOSE};
  for (int round = 0; round < 30; ++round) {
    Schedule s;
    const int count = 1 + static_cast<int>(random() % 12);
    for (int i = 0; i < count; ++i) {
      const bool in_sram = random() % 3 == 0;
      auto out = in_sram ? s.InSlot("t" + std::to_string(i), random() % 3) : s.Off("t" + std::to_string(i));
      s.Op("n" + std::to_string(i), types[random() % 4], 1 + random() % 20, {}, out);
    }
    for (int i = 0; i < count; ++i) {
      for (int j = i + 1; j < count; ++j) {
        if (random() % 4 == 0) (random() % 2 == 0 ? s.def_use : s.anti_dep)[s.insts[i]].insert(s.insts[j]);
      }
    }
    s.Run();
    ASSERT_EQ(s.launches.size(), static_cast<size_t>(count));
    std::set<std::string> names;
    uint64_t first = ~uint64_t{0};
    uint64_t last = 0;
    for (const Launch& l : s.launches) {
      EXPECT_TRUE(names.insert(l.name).second) << l.name;
      first = std::min(first, l.start);
      last = std::max(last, l.end);
    }
    EXPECT_EQ(s.trial.cycles, last - first);
    for (int i = 0; i < count; ++i) {
      const Launch& a = s.Of(s.insts[i]->name);
      for (const auto* map : {&s.def_use, &s.anti_dep}) {
        const auto it = map->find(s.insts[i]);
        if (it == map->end()) continue;
        for (const auto& successor : it->second) EXPECT_LE(a.end, s.Of(successor->name).start);
      }
      for (int j = i + 1; j < count; ++j) {
        const Launch& b = s.Of(s.insts[j]->name);
        const bool overlap_in_time = a.start < b.end && b.start < a.end;
        if (!overlap_in_time) continue;
        EXPECT_NE(a.module, b.module) << a.name << " " << b.name;
        const Tensor& ta = *s.insts[i]->outputs[0];
        const Tensor& tb = *s.insts[j]->outputs[0];
        if (ta.IsSramNeeded() && tb.IsSramNeeded()) {
          EXPECT_NE(ta.sram_range.slice_id, tb.sram_range.slice_id) << a.name << " " << b.name;
        }
      }
    }
  }
}

// A candidate that an SRAM hazard makes wait keeps the instructions its placement built: random
// graphs over a few shared slots, also with placements that fail beside busy slices, schedule as
// they do when every evaluation places and builds anew, and each node's instructions are generated
// once.
TEST(ScheduleAndAllocateTest, WaitingCandidatesKeepWhatTheyBuilt) {
  struct Outcome {
    Strings order;
    std::vector<std::pair<uint64_t, uint64_t>> spans;
    uint64_t cycles = 0;
    int generated = 0;
    int32_t status = 0;
  };
  const auto run = [](uint32_t seed, bool rebuild, bool failing) {
    std::mt19937 random(seed);
    Schedule s;
    s.services.rebuild_waiting = rebuild;
    if (failing) {
      // A placement of an odd-numbered node's tensor fails while more than one range is busy, and
      // a tensor once placed stays so: an answer of what the call reads alone, as the allocator's is.
      s.services.allocate = [placed = std::set<const Tensor*>()](const SramTensorList& list, const TensorAllocInfoMap&,
                                                                 const BusyRanges& busy) mutable {
        const bool odd = std::any_of(list.begin(), list.end(),
                                     [&](const Tensor* t) { return placed.count(t) == 0 && t->name.back() % 2 == 1; });
        if (odd && busy.size() >= 2) return false;
        placed.insert(list.begin(), list.end());
        return true;
      };
    }
    int generated = 0;
    const auto generate = s.services.generate;
    s.services.generate = [&](const std::shared_ptr<Inst>& inst, TileTensorMap& state) {
      ++generated;
      return generate(inst, state);
    };
    const int32_t types[] = {LOAD, STORE, ELEMENTWISE, TRANSPOSE};
    const int count = 2 + static_cast<int>(random() % 14);
    for (int i = 0; i < count; ++i) {
      auto out = s.InSlot("t" + std::to_string(i), random() % 2);
      s.Op("n" + std::to_string(i), types[random() % 4], 1 + random() % 20, {}, out);
    }
    for (int i = 0; i < count; ++i) {
      for (int j = i + 1; j < count; ++j) {
        if (random() % 6 == 0) s.def_use[s.insts[i]].insert(s.insts[j]);
      }
    }
    if (failing) {
      // Loads of slices of their own keep ranges busy beside the graph.
      for (int i = 0; i < 3; ++i) s.Op("busy" + std::to_string(i), LOAD, 5 + random() % 30, {}, s.InSlot("b", 2 + i));
    }
    Outcome outcome;
    outcome.order = s.Order(s.Run());
    outcome.status = s.trial.status_code;
    for (const Launch& l : s.launches) outcome.spans.emplace_back(l.start, l.end);
    outcome.cycles = s.trial.cycles;
    outcome.generated = generated;
    return outcome;
  };
  for (const bool failing : {false, true}) {
    int waited = 0;
    for (uint32_t seed = 1; seed <= 40; ++seed) {
      const Outcome kept = run(seed, false, failing);
      const Outcome rebuilt = run(seed, true, failing);
      const std::string name = (failing ? "failing placements, seed " : "seed ") + std::to_string(seed);
      EXPECT_EQ(kept.order, rebuilt.order) << name;
      EXPECT_EQ(kept.spans, rebuilt.spans) << name;
      EXPECT_EQ(kept.cycles, rebuilt.cycles) << name;
      EXPECT_EQ(kept.status, rebuilt.status) << name;
      if (kept.status == LayerGroup::SUCCESS) {
        EXPECT_EQ(static_cast<size_t>(kept.generated), kept.order.size()) << name;
      }
      if (rebuilt.generated > kept.generated) ++waited;
    }
    EXPECT_GT(waited, 0) << failing;  // the graphs made some candidates wait for a hazard
  }
}

// With the cross-check on, random graphs over a few shared slots, with loads of slices of their
// own beside them, take every shortcut of the scheduler and find each the same as its long way
// (a difference stops the run).
TEST(ScheduleAndAllocateTest, ShortcutsAgreeWithTheLongWayOnRandomGraphs) {
  const uint64_t before = Phase2ScheduleCrossChecks();
  SetPhase2ScheduleCrossCheck(true);
  const int32_t types[] = {LOAD, STORE, ELEMENTWISE, TRANSPOSE};
  for (uint32_t seed = 1; seed <= 30; ++seed) {
    std::mt19937 random(seed);
    Schedule s;
    const int count = 2 + static_cast<int>(random() % 14);
    for (int i = 0; i < count; ++i) {
      auto out = s.InSlot("t" + std::to_string(i), random() % 4);
      s.Op("n" + std::to_string(i), types[random() % 4], random() % 20, {}, out);
    }
    for (int i = 0; i < count; ++i) {
      for (int j = i + 1; j < count; ++j) {
        if (random() % 6 == 0) s.def_use[s.insts[i]].insert(s.insts[j]);
      }
    }
    for (int i = 0; i < 3; ++i) s.Op("busy" + std::to_string(i), LOAD, 5 + random() % 30, {}, s.InSlot("b", 4 + i));
    s.Run();
    EXPECT_EQ(s.trial.status_code, LayerGroup::SUCCESS) << "seed " << seed;
  }
  SetPhase2ScheduleCrossCheck(false);
  EXPECT_GT(Phase2ScheduleCrossChecks(), before + 100);
}

// An instruction launches with the estimate its graph made unless its placement made two of its
// operands share slices where they did not (or the other way round): such an estimate is made
// again at the launch, and both the launch and the accounted cycles take it.
TEST(ScheduleAndAllocateTest, ALaunchIsEstimatedAgainWhenPlacementChangesWhatOverlaps) {
  struct Case {
    const char* name;
    uint32_t output_slot_before;  // the output's slot when the graph is built
    uint32_t output_slot_placed;  // and after its placement
    uint64_t cycles;
  };
  const Case kCases[] = {
      {"placed apart from its input", 1, 1, 5},
      {"placed over its input", 1, 0, 10},
      {"placed away from its input", 0, 1, 5},
      {"over its input throughout", 0, 0, 10},
  };
  for (const bool cross_check : {false, true}) {
    SetPhase2ScheduleCrossCheck(cross_check);
    for (const Case& c : kCases) {
      Schedule s;
      s.march.overlap_doubles = true;
      auto in = s.InSlot("in", 0);
      auto out = s.InSlot("out", c.output_slot_before);
      s.Op("e", ELEMENTWISE, 5, {in}, out);
      s.services.generate = [&](const std::shared_ptr<Inst>& inst, TileTensorMap&) {
        out->sram_range = SramRange(kSliceUnit, kLines, c.output_slot_placed * kSliceUnit, 1);
        out->sram_position = SramPosition(static_cast<int32_t>(c.output_slot_placed * kSliceUnit), 0);
        s.march.last_positions[out.get()] = SramPosition(static_cast<int32_t>(c.output_slot_placed * kSliceUnit), 1);
        return std::vector<std::shared_ptr<Inst>>{inst};
      };
      s.Run();
      ASSERT_EQ(s.trial.status_code, LayerGroup::SUCCESS) << c.name;
      EXPECT_EQ(s.Of("e").end - s.Of("e").start, c.cycles) << c.name;
      EXPECT_EQ(s.accounted_estimates, (std::vector<std::pair<std::string, uint64_t>>{{"e", c.cycles}})) << c.name;
    }
  }
  SetPhase2ScheduleCrossCheck(false);
}

// The same trial on 16 threads at the same time gives the same list, cycles and run info.
// A scheduler takes over the per-node lists of the one before it on its thread, also of one that
// stopped half way (out of SRAM, with predecessors still pending and slices still held): a
// sequence of random graphs, larger and smaller, some of which run out of SRAM, scheduled one
// after another on one thread schedules each as a thread of its own does, where it is the first.
TEST(ScheduleAndAllocateTest, EachTrialOfASequenceOnOneThreadSchedulesAsOnItsOwn) {
  const auto run = [](uint32_t seed, std::string* text) {
    std::mt19937 random(seed);
    Schedule s;
    const int32_t types[] = {LOAD, STORE, ELEMENTWISE, TRANSPOSE};
    const int count = 2 + static_cast<int>(random() % 14);
    for (int i = 0; i < count; ++i) {
      const std::string name = "t" + std::to_string(i);
      auto out = random() % 2 == 0 ? s.InSlot(name, random() % 3) : s.Off(name);
      s.Op("n" + std::to_string(i), types[random() % 4], 1 + random() % 20, {}, out);
    }
    for (int i = 0; i < count; ++i) {
      for (int j = i + 1; j < count; ++j) {
        if (random() % 3 == 0) (random() % 2 == 0 ? s.def_use : s.anti_dep)[s.insts[i]].insert(s.insts[j]);
      }
    }
    // Every third graph cannot place the tensor of its first node, which nothing waits for: it
    // runs out of SRAM at the first round, with the predecessors of the other nodes pending.
    if (seed % 3 == 0) {
      s.failing = "t0";
      s.allocation_fails = 1000;
    }
    const auto list = s.Run();
    *text = std::to_string(s.trial.status_code) + ":";
    for (const auto& inst : list) *text += " " + inst->name;
    for (const Launch& launch : s.launches) {
      *text += " " + launch.name + "@" + std::to_string(launch.start) + "-" + std::to_string(launch.end);
    }
  };
  // Graphs of random sizes one after another: later trials find the leftovers of earlier ones
  // both within their own nodes and beyond them.
  std::vector<uint32_t> seeds;
  for (uint32_t seed = 1; seed <= 24; ++seed) seeds.push_back(seed);
  std::vector<std::string> in_sequence(seeds.size());
  for (size_t k = 0; k < seeds.size(); ++k) run(seeds[k], &in_sequence[k]);
  bool any_out_of_sram = false;
  for (size_t k = 0; k < seeds.size(); ++k) {
    std::string alone;
    std::thread(run, seeds[k], &alone).join();
    EXPECT_EQ(in_sequence[k], alone) << "seed " << seeds[k];
    any_out_of_sram = any_out_of_sram || alone.rfind(std::to_string(LayerGroup::OUT_OF_SRAM) + ":", 0) == 0;
  }
  EXPECT_TRUE(any_out_of_sram) << "the test needs a trial that stops half way";
}

TEST(ScheduleAndAllocateTest, SameResultOnEveryThread) {
  const auto run = [](std::string* text) {
    Schedule s;
    auto a = s.InSlot("a", 0);
    auto b = s.InSlot("b", 0);
    auto l = s.Op("l", LOAD, 7, {}, a);
    auto e = s.Op("e", ELEMENTWISE, 3, {a}, b);
    s.Op("x", ELEMENTWISE, 2);
    s.Op("y", TRANSPOSE, 9);
    s.def_use[l].insert(e);
    for (const auto& inst : s.Run()) *text += inst->name + " ";
    *text += std::to_string(s.trial.cycles) + " " + std::to_string(s.trial.run_info->end_cycle);
    for (const Launch& launch : s.launches) *text += " " + std::to_string(launch.start);
  };
  std::string reference;
  run(&reference);
  std::vector<std::string> texts(16);
  std::vector<std::thread> threads;
  for (auto& text : texts) threads.emplace_back(run, &text);
  for (auto& thread : threads) thread.join();
  for (const auto& text : texts) EXPECT_EQ(text, reference);
}

}  // namespace
}  // namespace qxdk
