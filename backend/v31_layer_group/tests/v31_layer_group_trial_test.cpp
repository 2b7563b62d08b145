// The second-generation trial: the DDR group, the tenant limit, the extents the SRAM must hold,
// the debug group's report, the cost counters with the marks of loads and stores, and the timing
// of a pre-free store on the slice timeline.
#include "backend/phase2/v31_layer_group_trial.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "backend/layer_group/layer_group_run_info.h"
#include "backend/layer_group/layer_group_trial.h"
#include "backend/layer_group/tests/layer_group_tiling_fixture.h"
#include "common/tqf_base.h"
#include "inst/movement_insts.h"
#include "inst/structure_insts.h"

namespace qxdk {
namespace {

using testing::AddTileInst;
using testing::Choices;
using testing::kEmptyInternalError;
using testing::LgModel;
using testing::SetUnits;
using U4 = T4<uint32_t>;

// Sets "QXDK_DEBUG_LAYER" for its lifetime, then puts back what was there.
class DebugLayer {
 public:
  explicit DebugLayer(const char* value) {
    if (const char* old = std::getenv(kName)) saved_ = old;
    setenv(kName, value, 1);
  }
  ~DebugLayer() {
    if (saved_) {
      setenv(kName, saved_->c_str(), 1);
    } else {
      unsetenv(kName);
    }
  }

 private:
  static constexpr const char* kName = "QXDK_DEBUG_LAYER";
  std::optional<std::string> saved_;
};

// A chain of `count` element-wise steps f0 -> f1 -> ... of 10 rows in blocks of 2, the last one
// the model output.
struct ChainModel : LgModel {
  explicit ChainModel(uint32_t count = 1) : LgModel(kMarchV31) {
    for (uint32_t i = 0; i <= count; ++i) Feature("f" + std::to_string(i), {1, 10, 8, 8});
    for (uint32_t i = 0; i < count; ++i) {
      AddTileInst(*this, ELEMENTWISE, "step" + std::to_string(i), {"f" + std::to_string(i)},
                  {"f" + std::to_string(i + 1)});
    }
    SetUnits(*this, {1, 2, 1, 1});
    tensors["f" + std::to_string(count)]->SetAsModelOutput();
  }
  // Records `count` tenants of tensors outside the model in the beginning allocator.
  void AddTenants(uint32_t count) {
    for (uint32_t i = 0; i < count; ++i) {
      others.push_back(testing::MakeFeature("other" + std::to_string(i), {1, 1, 1, 8}));
      allocator->placements.emplace_back(march.get(), SramTensorList{others.back().get()}, U4(1, 1, 1, 8));
    }
  }
  std::vector<std::shared_ptr<Tensor>> others;
};

// The group of `model`'s first instruction as the second generation's class.
std::shared_ptr<V31LayerGroup> V31Group(const LgModel& model, uint32_t first = 0, uint32_t last = 0) {
  return std::dynamic_pointer_cast<V31LayerGroup>(model.Group(first, last));
}

// Four splits of 10 rows in blocks of 2 make only three tiles: the trial stops in the tiling.
const layer_group_choices_t kOddChoices = Choices({1, 4, 1, 1});

TEST(V31TryCompileTest, ADdrGroupKeepsTheSramAndCostsNothing) {
  LgModel model(kMarchV31);
  auto view = testing::AddAnalysisInst(model, CONCAT_SPLIT, "view", {"a"}, {"b"});
  view->view_mode = true;
  model.run_info->end_cycle = 500;
  model.run_info->ddr_bytes = 64;
  const auto group = model.Group(0, 0);
  layer_group_choices_t choices = Choices({1, 2, 1, 4});
  choices.slide_window = 1;
  const LayerGroup::TryAllocationResult result = group->TryCompile(choices, false);
  EXPECT_EQ(result.status_code, LayerGroup::SUCCESS);
  EXPECT_TRUE(result.status_set.empty());
  EXPECT_EQ(result.choices.sn, U4(1, 1, 1, 1));
  EXPECT_EQ(result.choices.slide_window, 1);
  ASSERT_NE(result.allocator, nullptr);
  EXPECT_NE(result.allocator, model.allocator) << "a clone";
  EXPECT_EQ(result.allocator->placements.size(), model.allocator->placements.size());
  EXPECT_EQ(result.allocator_snapshot, result.allocator);
  ASSERT_NE(result.run_info, nullptr);
  EXPECT_NE(result.run_info, model.run_info);
  EXPECT_EQ(result.run_info->end_cycle, 500u);
  EXPECT_EQ(result.run_info->ddr_bytes, 64u);
  EXPECT_EQ(result.cycles, LayerGroup::TryAllocationResult::kUnset);
  EXPECT_EQ(result.store_ddr_bytes, LayerGroup::TryAllocationResult::kUnset);
}

TEST(V31TryCompileDeathTest, ADdrGroupMayNotPrefreeAndNeedsItsRunInfo) {
  LgModel model(kMarchV31);
  auto view = testing::AddAnalysisInst(model, CONCAT_SPLIT, "view", {"a"}, {"b"});
  view->view_mode = true;
  const auto group = model.Group(0, 0);
  group->prefree_tensors_.push_back(model.Feature("a").get());
  EXPECT_DEATH(group->TryCompile(Choices({1, 1, 1, 1}), false), "DDR layer group should not pre-free tensors.");
  group->prefree_tensors_.clear();
  group->run_info_ = nullptr;
  EXPECT_DEATH(group->TryCompile(Choices({1, 1, 1, 1}), false), "Invalid beginning run info on V31.");
}

TEST(V31TryCompileTest, AtMost256Tenants) {
  // The group's two new tensors come on top of the beginning allocator's tenants.
  for (const uint32_t resident : {254u, 255u}) {
    ChainModel model;
    model.AddTenants(resident);
    const auto group = model.Group(0, 0);
    ASSERT_EQ(group->repr_tensors_.size(), 2u);
    const LayerGroup::TryAllocationResult result = group->TryCompile(kOddChoices, false);
    if (resident == 255) {
      EXPECT_EQ(result.status_code, LayerGroup::TOO_MANY_TENSORS);
      EXPECT_EQ(result.status_set, std::unordered_set<int>{LayerGroup::TOO_MANY_TENSORS});
      EXPECT_EQ(result.choices.sn, kOddChoices.sn);
      EXPECT_EQ(result.allocator, nullptr) << "nothing is allocated";
    } else {
      EXPECT_EQ(result.status_code, LayerGroup::ODD_SPLITTING_NUMBER_H) << "256 tenants reach the tiling";
    }
  }
  // A pre-freed tenant makes room for one more.
  ChainModel model;
  model.AddTenants(255);
  const auto group = model.Group(0, 0);
  group->SetPrefreeTensor(model.others[0].get());
  EXPECT_EQ(group->TryCompile(kOddChoices, false).status_code, LayerGroup::ODD_SPLITTING_NUMBER_H);
}

TEST(V31TryCompileTest, KeptAndResidentTensorsAreHeldWhole) {
  ChainModel model;
  model.AddTenants(2);
  const auto group = V31Group(model);
  Tensor* kept = model.Feature("f1").get();
  kept->extra_alignment = {0, 2, 0, 8};
  group->complete_in_sram_.insert(kept);
  group->SetPrefreeTensor(model.others[1].get());
  const MinAllocatedDimMap dims = group->InitialMinAllocatedDims();
  ASSERT_EQ(dims.size(), 2u) << "the kept tensor and the resident one that stays";
  EXPECT_EQ(dims.at(kept), U4(1, 12, 8, 16)) << "real dims plus extra alignment";
  EXPECT_EQ(dims.at(model.others[0].get()), U4(1, 1, 1, 8));
}

TEST(V31TryCompileDeathTest, InPlaceTensorsAreNeitherKeptNorReused) {
  ChainModel model;
  const auto group = V31Group(model);
  const Tensor* f0 = model.Feature("f0").get();
  const Tensor* f1 = model.Feature("f1").get();
  group->in_place_groups_ = {{f0, f1}};
  group->complete_in_sram_.insert(f1);
  EXPECT_DEATH(group->InitialMinAllocatedDims(), "in-place tensors should not be kept in SRAM");
  group->complete_in_sram_.clear();
  group->begin_allocation_ = model.allocator->Clone();
  group->begin_allocation_->placements.emplace_back(model.march.get(), SramTensorList{f0}, U4(1, 10, 8, 8));
  EXPECT_DEATH(group->InitialMinAllocatedDims(), "in-place tensors should not be reused");
}

TEST(V31TryCompileTest, TheDebugGroupComposesTheReport) {
  ChainModel model(8);
  const DebugLayer debug("3,7");
  for (const uint32_t first : {3u, 2u}) {
    const auto group = model.Group(first, 7);
    ScopedTrialTextLog log(0);
    const LayerGroup::TryAllocationResult result = group->TryCompile(kOddChoices, false);
    EXPECT_EQ(result.status_code, LayerGroup::ODD_SPLITTING_NUMBER_H);
    ASSERT_EQ(log.texts.size(), 1u) << first;
    const bool report = log.texts[0].rfind(std::string(40, '='), 0) == 0;
    EXPECT_EQ(report, first == 3) << log.texts[0];
  }
}

TEST(V31TryCompileDeathTest, AMalformedDebugLayerEndsTheProgram) {
  ChainModel model;
  const auto group = model.Group(0, 0);
  const DebugLayer debug("3");
  EXPECT_EXIT(group->TryCompile(kOddChoices, false), ::testing::ExitedWithCode(2),
              "Expect \"3\" to be two numbers separated by ,");
}

// ---- Cost counters and marks ----

struct TransferModel : ChainModel {
  TransferModel() {
    for (const char* name : {"f0", "f1"}) {
      Tensor& t = *tensors[name];
      t.attributes->layout = LAYOUT_NCHW_8C;
      SetUnits(t, {1, 2, 1, 8}, {1, 1, 1, 8});
    }
    group = Group(0, 0);
    load = MakeLoadInst("Load_f0", tensors["f0"]);
    store = std::make_shared<StoreInst>("store_f1", tensors["f1"]);
  }
  uint64_t Cycles(const Inst& inst) const { return march->EvaluateInstPerformance(inst)->cost; }
  uint64_t Bytes(const Inst& inst) const { return march->EvaluateInstPerformance(inst)->second_quantity; }

  std::shared_ptr<LayerGroup> group;
  std::shared_ptr<LoadInst> load;
  std::shared_ptr<StoreInst> store;
};

TEST(V31AccumulateInstCostsTest, EachKindAddsToItsCounters) {
  TransferModel model;
  auto weight = testing::MakeFeature("w", {1, 1, 1, 8});
  weight->attributes->tensor_type = kTensorWeight;
  weight->attributes->layout = LAYOUT_NCHW_8C;
  SetUnits(*weight, {1, 1, 1, 8}, {1, 1, 1, 8});
  auto weight_load = MakeLoadInst("Load_w", weight);
  LayerGroup::TryAllocationResult result;
  const std::vector<std::shared_ptr<Inst>> insts{model.load, weight_load, model.store, model.insts[0]};
  AccumulateInstCosts(*model.group, result, insts);
  ASSERT_GT(model.Cycles(*model.load), 0u);
  EXPECT_EQ(result.load_feature_cycles, model.Cycles(*model.load));
  EXPECT_EQ(result.load_feature_ddr_bytes, model.Bytes(*model.load));
  EXPECT_EQ(result.load_other_cycles, model.Cycles(*weight_load));
  EXPECT_EQ(result.load_other_ddr_bytes, model.Bytes(*weight_load));
  EXPECT_EQ(result.store_cycles, model.Cycles(*model.store));
  EXPECT_EQ(result.store_ddr_bytes, model.Bytes(*model.store));
  EXPECT_EQ(result.other_cycles, model.Cycles(*model.insts[0]));
  EXPECT_EQ(result.conv_cycles, 0u);
  EXPECT_EQ(result.conv_ops, 0u);
  EXPECT_EQ(result.cycles, LayerGroup::TryAllocationResult::kUnset) << "the total is the scheduler's";
}

TEST(V31AccumulateInstCostsDeathTest, FailedResultsBundlesAndMarks) {
  TransferModel model;
  LayerGroup::TryAllocationResult failed;
  failed.status_code = LayerGroup::OUT_OF_SRAM;
  EXPECT_DEATH(AccumulateInstCosts(*model.group, failed, {}), kEmptyInternalError);

  LayerGroup::TryAllocationResult result;
  auto bundle = std::make_shared<BundleInst>("bundle", std::vector<std::shared_ptr<Inst>>{}, 0);
  bundle->bundle_mode_ = 2;
  EXPECT_DEATH(AccumulateInstCosts(*model.group, result, {bundle}), "invalid bundle type.");

  // A compressed root needs its mark before the costs are counted.
  model.group->fake_compression_tensors_.insert(model.Feature("f0").get());
  EXPECT_DEATH(AccumulateInstCosts(*model.group, result, {model.load}), "should set fake compression mode early.");
  // A load marked for the RAM must read the group's RAM input.
  model.load->is_group_io = 1;
  EXPECT_DEATH(MarkLoadFakeCompression(*model.group, *model.load), kEmptyInternalError);
  EXPECT_DEATH(MarkLoadFakeCompression(*model.group, *model.store), "not load inst\\?");
  EXPECT_DEATH(MarkStoreFakeCompression(*model.group, result, *model.load), "not store inst\\?");
}

TEST(V31TransferMarksTest, RamTransfersAndFakeCompression) {
  TransferModel model;
  LayerGroup::TryAllocationResult result;
  const Tensor* f0 = model.Feature("f0").get();
  const Tensor* f1 = model.Feature("f1").get();
  model.group->fake_compression_tensors_ = {f0, f1};
  MarkLoadFakeCompression(*model.group, *model.load);
  MarkStoreFakeCompression(*model.group, result, *model.store);
  EXPECT_EQ(model.load->fake_compression, 1);
  EXPECT_EQ(model.store->fake_compression, 1);
  AccumulateInstCosts(*model.group, result, {model.load, model.store});

  // The RAM input and the RAM output stored in RAM take no fake compression.
  model.group->kept_input_ = f0;
  model.group->keep_candidate_ = f1;
  result.choices.store_ram = 1;
  auto load = MakeLoadInst("Load_f0", model.tensors["f0"]);
  auto store = std::make_shared<StoreInst>("store_f1", model.tensors["f1"]);
  load->is_group_io = 1;
  store->is_group_io = 1;
  MarkLoadFakeCompression(*model.group, *load);
  MarkStoreFakeCompression(*model.group, result, *store);
  EXPECT_EQ(load->fake_compression, 0);
  EXPECT_EQ(store->fake_compression, 0);
  // Without the store-in-RAM choice the store must not go to RAM.
  result.choices.store_ram = 0;
  EXPECT_DEATH(MarkStoreFakeCompression(*model.group, result, *store), kEmptyInternalError);
}

// ---- Pre-free stores ----

struct PrefreeModel : TransferModel {
  PrefreeModel() {
    Tensor& t = *tensors["f1"];
    // Two slice groups of four slices from slice 8: slices 8 to 15, state entries 2 and 3.
    t.sram_range = SramRange(4, march->slice_height, 8, 0, 2 * march->slice_height);
    t.sram_position = SramPosition(8, 0);
    run.start_cycle = 100;
    run.end_cycle = 1000;
  }
  LayerGroupRunInfo run;
};

TEST(V31SchedulePrefreeStoreTest, TheStoreWaitsForItsSlices) {
  {
    PrefreeModel model;
    ASSERT_EQ(model.march->min_slice_group_width, 4u);
    const uint64_t cycles = model.Cycles(*model.store);
    SchedulePrefreeStore(*model.group, model.run, model.store);
    const ResourceUnitInfo want{6, 100, static_cast<int64_t>(100 + cycles)};
    EXPECT_EQ(model.run.resource_infos[2], want) << "unused slices: the group's start";
    EXPECT_EQ(model.run.resource_infos[3], want);
    EXPECT_EQ(model.run.resource_infos[4], ResourceUnitInfo{});
    EXPECT_EQ(model.run.feature_end_cycles.at(model.Feature("f1").get()), 100 + cycles);
    EXPECT_EQ(model.run.end_cycle, 1000u);
  }
  {
    // A store that would end no later than the tensor's recorded end fails the search.
    PrefreeModel model;
    model.run.feature_end_cycles[model.Feature("f1").get()] = 100000;
    try {
      SchedulePrefreeStore(*model.group, model.run, model.store);
      ADD_FAILURE() << "no exception";
    } catch (const LgException& e) {
      EXPECT_EQ(e.message, "Invalid end cycle.");
    }
  }
  {
    PrefreeModel model;
    model.run.resource_infos[3] = {9, 20, 900};
    const uint64_t cycles = model.Cycles(*model.store);
    SchedulePrefreeStore(*model.group, model.run, model.store);
    const ResourceUnitInfo want{6, 900, static_cast<int64_t>(900 + cycles)};
    EXPECT_EQ(model.run.resource_infos[2], want) << "a load ends using slice 12 at cycle 900";
    EXPECT_EQ(model.run.resource_infos[3], want);
    EXPECT_EQ(model.run.end_cycle, std::max<uint64_t>(1000, 900 + cycles));
  }
  {
    PrefreeModel model;
    model.run.resource_infos[2] = {9, 20, 1001};
    EXPECT_THROW(SchedulePrefreeStore(*model.group, model.run, model.store), LgException)
        << "a start after the group's end";
  }
}

// No trial of a residency that frees a tensor ends before the tensor's write-back, placed on the
// record of the groups before as the sliding-window road places it: the record's end, or the
// store's where it waits past that for its slices. A group whose trials may take another road
// (a DDR group, one without the sliding window, one that may run broadcast) gives no end, nor does
// a group that frees nothing or whose store cannot be placed.
TEST(V31WriteBacksEndTest, TheFreedTensorsStoresOnTheRecordOfTheGroupsBefore) {
  struct Case {
    const char* name;
    bool freed;                      // f0, resident in slices 8 to 11, is freed
    uint16_t flags;                  // besides the sliding window's flag (0x100: without it)
    int64_t slices_busy_until;       // the end of an earlier claim of slices 8 to 11 (0: none)
    std::optional<uint64_t> expect;  // beyond the store's own cycles where it waits (kStoreEnd)
  };
  constexpr uint64_t kStoreEnd = ~uint64_t{0};
  const Case cases[] = {
      {"nothing freed", false, 0, 0, std::nullopt},
      {"freed, its slices free: the record's end", true, 0, 0, 1000},
      {"freed, its slices busy until 990: the store ends past the record", true, 0, 990, kStoreEnd},
      {"freed, its slices busy past the record's end: no place", true, 0, 1001, std::nullopt},
      {"a DDR group", true, kLgFlagDdrLayer, 0, std::nullopt},
      {"no sliding window", true, 0x100, 0, std::nullopt},
      {"one convolution that may run broadcast", true, uint16_t{kLgFlag2BroadcastEligible} << 8, 0, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ChainModel model;
    Tensor& f0 = *model.tensors["f0"];
    f0.attributes->layout = LAYOUT_NCHW_8C;
    SetUnits(f0, {1, 2, 1, 8}, {1, 1, 1, 8});
    SramGroupPlacement placement(model.march.get(), SramTensorList{&f0}, f0.GetRealDim());
    placement.start_slice = placement.first_slice = 8;
    placement.slice_offset = 0;
    // Four slice groups of one slice each: slices 8 to 11, state entry 2.
    placement.size = static_cast<int32_t>(4 * model.march->slice_height);
    placement.group_count = 4;
    placement.circular = false;
    model.allocator->placements.push_back(placement);
    model.run_info->start_cycle = 100;
    model.run_info->end_cycle = 1000;
    if (c.slices_busy_until != 0) model.run_info->resource_infos[2] = {9, 20, c.slices_busy_until};
    const std::shared_ptr<V31LayerGroup> group = V31Group(model);
    ASSERT_NE(group, nullptr);
    group->SetPrefreeTensor(nullptr);
    if (c.freed) group->SetPrefreeTensor(&f0);
    group->flags_ = static_cast<uint8_t>(c.flags & 0xFF);
    group->flags2_ = (c.flags & 0x100) != 0 ? uint8_t{0} : static_cast<uint8_t>(kLgFlag2NoChangeView | (c.flags >> 8));
    const std::optional<uint64_t> end = group->WriteBacksEnd(Choices({1, 1, 1, 1}));
    if (c.expect == kStoreEnd) {
      ASSERT_TRUE(end.has_value());
      const std::vector<std::shared_ptr<Inst>> stores = group->CreatePrefreeStores();
      ASSERT_EQ(stores.size(), 1u);
      MarkStoreFakeCompression(*group, LayerGroup::TryAllocationResult{}, *stores[0]);
      EXPECT_EQ(*end, 990 + model.march->EvaluateInstPerformance(*stores[0])->cost);
      EXPECT_GT(*end, 1000u);
    } else {
      EXPECT_EQ(end, c.expect);
    }
  }
}

TEST(V31SchedulePrefreeStoreDeathTest, RangesAndStores) {
  PrefreeModel model;
  Tensor& t = *model.tensors["f1"];
  // On an SRAM of more than 192 state entries a range may end past the last one.
  model.march->slice_num = 1024;
  t.sram_range = SramRange(4, model.march->slice_height, 1016, 0, 2 * model.march->slice_height);
  EXPECT_DEATH(SchedulePrefreeStore(*model.group, model.run, model.store), "Exceed info number \\?");
  t.sram_range = SramRange();
  EXPECT_DEATH(SchedulePrefreeStore(*model.group, model.run, model.store), "Invalid sram range.");
  EXPECT_DEATH(SchedulePrefreeStore(*model.group, model.run, model.load), "Pre-free inst is not store \\?");
}

}  // namespace
}  // namespace qxdk
