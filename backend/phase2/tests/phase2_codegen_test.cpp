// Phase-2 code generation of a second-generation group, with doubles for the tile generator, the
// instruction generator and the SRAM placement.
#include "backend/phase2/phase2_codegen.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "backend/layer_group/layer_group_run_info.h"
#include "backend/layer_group/tests/layer_group_tiling_fixture.h"
#include "common/tqf_base.h"
#include "inst/movement_insts.h"
#include "testsupport/fake_march_config.h"

namespace qxdk {
namespace {

using testing::AddTileInst;
using testing::LgModel;
using testing::SetUnits;

Roi Rows(int32_t begin, int32_t end) {
  return Roi(T4<int32_t>(0, begin, 0, 0), T4<uint32_t>(1, static_cast<uint32_t>(end - begin), 8, 16));
}

// The test march with every instruction costing one cycle and every store moving kStoreBytes.
constexpr uint64_t kStoreBytes = 64;
class UnitCostMarch : public testing::FakeMarchConfig {
 public:
  UnitCostMarch() : FakeMarchConfig(kMarchV31, 8, 1) {}
  std::shared_ptr<TQFBase> EvaluateInstPerformance(const Inst& inst) const override {
    auto record = std::make_shared<TQFBase>();
    record->cost = 1;
    if (inst.GetType() == STORE) record->second_quantity = kStoreBytes;
    return record;
  }
};

// x -> a -> y over 24 rows in H tiles of 8; the tile generator's double makes `count` loads of
// the first tile of z, a tensor outside SRAM.
struct Phase2 {
  Phase2() : model(kMarchV31) {
    model.march = std::make_unique<UnitCostMarch>();
    model.allocator = MakeSramAllocator(model.march.get());
    model.Feature("x", {1, 24, 8, 16});
    model.Feature("y", {1, 24, 8, 16});
    model.Feature("z", {1, 24, 8, 16});  // what the double's loads write, outside SRAM
    AddTileInst(model, ELEMENTWISE, "a", {"x"}, {"y"});
    SetUnits(model, {1, 8, 1, 1});
    model.tensors["y"]->SetAsModelOutput();
    group = model.Group(0, 0);
    model.tensors["z"]->attributes->is_sram_needed = false;
    peak[model.tensors["z"].get()] = {1, 8, 8, 16};
    result.choices = testing::Choices({1, 3, 1, 1});
    result.choices.slide_window = 1;
    services.generate_tiles = [this](uint32_t) {
      ++tile_calls;
      std::vector<std::shared_ptr<Inst>> list;
      for (size_t i = 0; i < count; ++i) {
        auto load = MakeLoadInst("load_" + std::to_string(i), model.tensors["z"]->CreateChild(Rows(0, 8)));
        load->SetOutputWrittenRoi(Rows(0, 8));
        list.push_back(load);
      }
      return list;
    };
    services.prefree_stores = [] { return std::vector<std::shared_ptr<Inst>>{}; };
    services.mark_load = [](Inst&) {};
    services.mark_store = [](Inst&) {};
    services.schedule_prefree = [](LayerGroupRunInfo&, const std::shared_ptr<Inst>&) {};
    services.schedule.generate = [](const std::shared_ptr<Inst>& inst, TileTensorMap&) {
      return std::vector<std::shared_ptr<Inst>>{inst};
    };
    services.schedule.allocate = [this](const SramTensorList&, const TensorAllocInfoMap&, const BusyRanges&) {
      return !sram_full;
    };
    services.schedule.account = [this](const std::vector<std::shared_ptr<Inst>>& insts,
                                       const std::vector<std::shared_ptr<TQFBase>>& estimates) {
      accounted = insts.size();
      estimated = estimates.size();
    };
  }
  void Run() { GeneratePhase2Code(*group, result, peak, false, services); }

  LgModel model;
  std::shared_ptr<LayerGroup> group;
  LayerGroup::TryAllocationResult result;
  LgPeakMap peak;
  Phase2CodegenServices services;
  size_t count = 0;
  int tile_calls = 0;
  bool sram_full = false;
  size_t accounted = 0;
  size_t estimated = 0;
};

TEST(GeneratePhase2CodeTest, SmallGroupsAreScheduledLargeOnesPlacedInOrder) {
  Phase2 small;
  small.count = 127;
  small.Run();
  EXPECT_EQ(small.result.status_code, LayerGroup::SUCCESS);
  EXPECT_EQ(small.result.choices.allocate_with_schedule, 1);
  EXPECT_EQ(small.result.generated_insts.size(), 127u);
  EXPECT_EQ(small.accounted, 127u);
  EXPECT_EQ(small.estimated, 127u);
  ASSERT_NE(small.result.run_info, nullptr);
  EXPECT_EQ(small.result.run_info->flag, 1);
  // The analysis's peak dims reach the trial and the caller's map.
  EXPECT_EQ(small.peak.at(small.model.tensors["x"].get()), (T4<uint32_t>(1, 8, 8, 16)));
  EXPECT_EQ(small.result.peak_requirements, small.peak);

  Phase2 large;
  large.count = 128;
  large.Run();
  EXPECT_EQ(large.result.status_code, LayerGroup::SUCCESS);
  EXPECT_EQ(large.result.choices.allocate_with_schedule, 0);
  EXPECT_EQ(large.result.choices.start_from_end_cycle, 1);
  EXPECT_EQ(large.result.generated_insts.size(), 128u);
  EXPECT_EQ(large.accounted, 128u);
  EXPECT_EQ(large.estimated, 128u);
  EXPECT_EQ(large.result.status_set.count(LayerGroup::SUCCESS), 1u);
}

// The record the groups before hand over, and the byte figures the accounting double reports
// (as the real one does, it sets them afresh).
constexpr uint64_t kEarlierEnd = 1000;
constexpr uint64_t kEarlierBytes = 500;
constexpr uint64_t kLoadedBytes = 300;

void HandOverAndAccount(Phase2& p) {
  p.group->run_info_->end_cycle = kEarlierEnd;
  p.group->run_info_->ddr_bytes = kEarlierBytes;
  p.group->run_info_->flag = 1;
  p.services.schedule.account = [&p](const std::vector<std::shared_ptr<Inst>>& insts,
                                     const std::vector<std::shared_ptr<TQFBase>>&) {
    p.accounted = insts.size();
    p.result.load_feature_ddr_bytes = kLoadedBytes;
    p.result.load_other_ddr_bytes = LayerGroup::TryAllocationResult::kUnset;
    p.result.store_ddr_bytes = 0;
    p.result.store_cycles = 0;
  };
  p.services.prefree_stores = [&p] {
    return std::vector<std::shared_ptr<Inst>>{std::make_shared<StoreInst>("prefree_x", p.model.tensors["x"])};
  };
}

TEST(GeneratePhase2CodeTest, LargeGroupClosesTheRecordAsOneBlock) {
  // 128 loads and the write-back store, one cycle each, in program order after what came before.
  Phase2 large;
  large.count = 128;
  HandOverAndAccount(large);
  large.Run();
  ASSERT_EQ(large.result.status_code, LayerGroup::SUCCESS);
  ASSERT_NE(large.result.run_info, nullptr);
  const LayerGroupRunInfo& run = *large.result.run_info;
  const uint64_t end = kEarlierEnd + 129;
  EXPECT_EQ(run.start_cycle, kEarlierEnd);
  EXPECT_EQ(run.end_cycle, end);
  EXPECT_EQ(run.ddr_bytes, kEarlierBytes + kLoadedBytes);
  EXPECT_EQ(run.flag, 0);
  for (size_t i = 0; i < run.resource_infos.size(); ++i) {
    EXPECT_EQ(run.resource_infos[i].start_cycle, static_cast<int64_t>(kEarlierEnd)) << "slot group " << i;
    EXPECT_EQ(run.resource_infos[i].end_cycle, static_cast<int64_t>(end)) << "slot group " << i;
  }
  for (const char* name : {"x", "y"}) {
    const auto it = run.feature_end_cycles.find(large.model.tensors[name].get());
    ASSERT_NE(it, run.feature_end_cycles.end()) << name;
    EXPECT_EQ(it->second, end) << name;
  }
  EXPECT_EQ(run.feature_end_cycles.count(large.model.tensors["z"].get()), 0u) << "z lives outside SRAM";
  // The record the group started from is left as it was.
  EXPECT_EQ(large.group->run_info_->ddr_bytes, kEarlierBytes);
}

TEST(GeneratePhase2CodeTest, SmallGroupCountsItsWriteBackStoresBytes) {
  Phase2 small;
  small.count = 2;
  HandOverAndAccount(small);
  small.Run();
  ASSERT_EQ(small.result.status_code, LayerGroup::SUCCESS);
  ASSERT_NE(small.result.run_info, nullptr);
  EXPECT_EQ(small.result.store_cycles, 1u);
  EXPECT_EQ(small.result.store_ddr_bytes, kStoreBytes);
  EXPECT_EQ(small.result.run_info->ddr_bytes, kEarlierBytes + kLoadedBytes + kStoreBytes);
}

TEST(GeneratePhase2CodeTest, FailuresAreTheTrialsStatus) {
  // A placement that fails on the large road.
  Phase2 large;
  large.count = 128;
  large.sram_full = true;
  large.Run();
  EXPECT_EQ(large.result.status_code, LayerGroup::OUT_OF_SRAM);
  EXPECT_TRUE(large.result.generated_insts.empty());

  // A block analysis that does not fit the SRAM ends at once, before any tile is generated.
  Phase2 tiny;
  tiny.count = 3;
  tiny.model.march->slice_num = 0;
  tiny.Run();
  EXPECT_EQ(tiny.result.status_code, LayerGroup::OUT_OF_SRAM);
  EXPECT_EQ(tiny.result.status_set.count(LayerGroup::OUT_OF_SRAM), 1u);
  EXPECT_EQ(tiny.tile_calls, 0);
}

// The SRAM bound is asked first of the group's own instructions, before any tile is made: what
// it refuses there ends the trial OUT_OF_SRAM at once, as either road would once the tiles name
// the same tensors; the debug group, a group with in-place tensors (whose roads count them
// otherwise) and a bound that refuses the tiles alone make the tiles first.
TEST(GeneratePhase2CodeTest, TheBoundRefusesBeforeTheTilesWhereItCan) {
  enum class Refuses { kAll, kTilesOnly, kNothing };
  struct Case {
    const char* name;
    Refuses refuses;
    bool debug;
    bool in_place;
    int tile_calls;
    LayerGroup::status_t status;
  };
  for (const Case& c : {
           Case{"refused before the tiles", Refuses::kAll, false, false, 0, LayerGroup::OUT_OF_SRAM},
           Case{"the tiles alone refused", Refuses::kTilesOnly, false, false, 1, LayerGroup::OUT_OF_SRAM},
           Case{"nothing refused", Refuses::kNothing, false, false, 1, LayerGroup::SUCCESS},
           Case{"in-place tensors", Refuses::kAll, false, true, 1, LayerGroup::OUT_OF_SRAM},
           Case{"the debug group", Refuses::kAll, true, false, 1, LayerGroup::SUCCESS},
       }) {
    Phase2 p;
    p.count = 2;
    if (c.in_place) p.group->in_place_groups_.push_back({p.model.tensors["x"].get(), p.model.tensors["y"].get()});
    std::vector<size_t> asked;
    p.services.schedule.cannot_fit = [&](const std::vector<std::shared_ptr<Inst>>& insts, const TensorAllocInfoMap&,
                                         bool) {
      asked.push_back(insts.size());
      const bool group_insts = insts == p.group->insts_;
      return c.refuses == Refuses::kAll || (c.refuses == Refuses::kTilesOnly && !group_insts);
    };
    GeneratePhase2Code(*p.group, p.result, p.peak, c.debug, p.services);
    EXPECT_EQ(p.tile_calls, c.tile_calls) << c.name;
    EXPECT_EQ(p.result.status_code, c.status) << c.name;
    EXPECT_EQ(p.result.status_set.count(c.status), 1u) << c.name;
    EXPECT_TRUE(p.group->is_debug_layer_) << c.name << ": the group is left as a trial that made its tiles leaves it";
    if (c.status == LayerGroup::OUT_OF_SRAM) {
      EXPECT_TRUE(p.result.generated_insts.empty()) << c.name;
    }
    if (!c.debug && !c.in_place) {
      // The group's one instruction is asked about first, then (unrefused) its two tiles.
      ASSERT_FALSE(asked.empty()) << c.name;
      EXPECT_EQ(asked.front(), p.group->insts_.size()) << c.name;
    }
  }
}

// The records and the SRAM state the bound before the tiles is asked with are those each road
// goes on with: the tiles' bound and every placement see the same tensors at the same peak dims,
// and the trial keeps an SRAM state of its own, on either road and whether or not the first
// bound was asked (a group with in-place tensors makes them when its road starts).
TEST(GeneratePhase2CodeTest, TheRoadsGoOnWithTheRecordsOfTheFirstBound) {
  using Records = std::map<const Tensor*, T4<uint32_t>, TensorIdLess>;
  const auto records_of = [](const TensorAllocInfoMap& infos) {
    Records records;
    for (const auto& [tensor, info] : infos) records[tensor] = info.peak_dim;
    return records;
  };
  struct Case {
    const char* name;
    size_t count;
    bool in_place;
    size_t bounds;
  };
  for (const Case& c : {Case{"scheduled", 2, false, 2}, Case{"in program order", 128, false, 2},
                        Case{"scheduled with in-place tensors", 2, true, 1},
                        Case{"in program order with in-place tensors", 128, true, 1}}) {
    Phase2 p;
    p.count = c.count;
    if (c.in_place) p.group->in_place_groups_.push_back({p.model.tensors["x"].get(), p.model.tensors["y"].get()});
    std::vector<Records> bounds;
    std::vector<Records> placements;
    p.services.schedule.cannot_fit = [&](const std::vector<std::shared_ptr<Inst>>&, const TensorAllocInfoMap& infos,
                                         bool) {
      bounds.push_back(records_of(infos));
      return false;
    };
    p.services.schedule.allocate = [&](const SramTensorList&, const TensorAllocInfoMap& infos, const BusyRanges&) {
      placements.push_back(records_of(infos));
      return true;
    };
    p.Run();
    ASSERT_EQ(p.result.status_code, LayerGroup::SUCCESS) << c.name;
    ASSERT_EQ(bounds.size(), c.bounds) << c.name;
    ASSERT_FALSE(bounds.front().empty()) << c.name;
    EXPECT_EQ(bounds.front().at(p.model.tensors["x"].get()), (T4<uint32_t>(1, 8, 8, 16))) << c.name;
    for (const Records& records : bounds) EXPECT_EQ(records, bounds.front()) << c.name << ": a bound";
    ASSERT_FALSE(placements.empty()) << c.name;
    for (const Records& records : placements) EXPECT_EQ(records, bounds.front()) << c.name << ": a placement";
    ASSERT_NE(p.result.allocator, nullptr) << c.name;
    EXPECT_NE(p.result.allocator, p.group->begin_allocation_)
        << c.name << ": the group's first state is left as it was";
  }
}

TEST(GeneratePhase2CodeDeathTest, TheCrossCheckMakesTheTilesOfARefusedTrialAndConfirmsTheRefusal) {
  // Under the cross-check a refused trial is made and scheduled all the same: a bound that
  // refuses the group's instructions and then not their tiles, which the schedule places, stops
  // the compile naming the group.
  SetPhase2FitCrossCheck(true);
  {
    Phase2 p;
    p.count = 2;
    p.group->name_ = "lg7";
    p.services.schedule.cannot_fit = [&p](const std::vector<std::shared_ptr<Inst>>& insts, const TensorAllocInfoMap&,
                                          bool) { return insts == p.group->insts_; };
    EXPECT_DEATH(p.Run(), "the SRAM bound refused a trial of layer group lg7 .* before its tiles, which ends SUCCESS");
  }
  {
    // A refusal the roads confirm is counted.
    Phase2 p;
    p.count = 2;
    p.sram_full = true;
    p.services.schedule.cannot_fit = [](const std::vector<std::shared_ptr<Inst>>&, const TensorAllocInfoMap&, bool) {
      return true;
    };
    const uint64_t before = Phase2FitCrossChecks();
    p.Run();
    EXPECT_EQ(p.tile_calls, 1);
    EXPECT_EQ(p.result.status_code, LayerGroup::OUT_OF_SRAM);
    EXPECT_EQ(Phase2FitCrossChecks(), before + 2) << "the refusals before and after the tiles";
  }
  SetPhase2FitCrossCheck(false);
}

TEST(GeneratePhase2CodeTest, PrefreeStoresNeedOneCore) {
  Phase2 p;
  p.count = 2;
  p.group->core_count_ = 2;
  p.services.prefree_stores = [&p] {
    return std::vector<std::shared_ptr<Inst>>{std::make_shared<StoreInst>("prefree_y", p.model.tensors["y"])};
  };
  EXPECT_DEATH(p.Run(), "internal error: only 1 core can generate pre-free insts");
}

TEST(GeneratePhase2CodeTest, DebugGroupWritesItsGraphBelowTheWorkingDirectory) {
  char pattern[] = "/tmp/phase2_debug_XXXXXX";
  ASSERT_NE(mkdtemp(pattern), nullptr);
  const std::string dir = pattern;
  ASSERT_EQ(mkdir((dir + "/sub").c_str(), 0755), 0);
  ASSERT_EQ(mkdir((dir + "/sub/lg").c_str(), 0755), 0);
  ASSERT_EQ(mkdir((dir + "/lg").c_str(), 0755), 0);
  char previous[4096];
  ASSERT_NE(getcwd(previous, sizeof(previous)), nullptr);
  ASSERT_EQ(chdir((dir + "/sub").c_str()), 0);
  // The relative name is written; a name with ".." or an absolute one (both naming dir/lg) not.
  for (const std::string& name : {std::string("lg"), std::string("../lg"), dir + "/lg"}) {
    Phase2 p;
    p.count = 2;
    p.group->name_ = name;
    GeneratePhase2Code(*p.group, p.result, p.peak, true, p.services);
    EXPECT_EQ(p.result.status_code, LayerGroup::SUCCESS) << name;
  }
  ASSERT_EQ(chdir(previous), 0);
  std::ifstream written(dir + "/sub/lg/.dot");
  std::string first_line;
  std::getline(written, first_line);
  EXPECT_EQ(first_line, "digraph G {");
  EXPECT_FALSE(std::ifstream(dir + "/lg/.dot").good());
  std::remove((dir + "/sub/lg/.dot").c_str());
  std::remove((dir + "/lg/.dot").c_str());
  for (const char* sub : {"/sub/lg", "/sub", "/lg", ""}) rmdir((dir + sub).c_str());
}

}  // namespace
}  // namespace qxdk
