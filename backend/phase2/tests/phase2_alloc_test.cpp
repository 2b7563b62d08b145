// The allocation records of a phase-2 trial, the partial-sum tensors of a split global pooling, and
// the least SRAM a trial's tiles need against the placement it stands for.
#include "backend/phase2/phase2_alloc.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "backend/layer_group/tests/layer_group_tiling_fixture.h"
#include "backend/sram_allocator.h"
#include "inst/tensor.h"
#include "march/interface/march_config.h"

namespace qxdk {
namespace {

using testing::AddTileInst;
using testing::LgModel;
using testing::UnpreparedGroup;

std::vector<std::string> Names(const std::vector<const Tensor*>& tensors) {
  std::vector<std::string> names;
  for (const Tensor* t : tensors) names.push_back(t->name);
  return names;
}

struct Pooling {
  Pooling() : model(kMarchV31) {
    inst = AddTileInst(model, POOLING, "gap", {"in"}, {"out"});
    inst->global_pooling = true;
    inst->large_global_pooling = true;
    model.Feature("out")->attributes->temp_tensor = model.Feature("temp");
  }
  std::vector<std::string> At(const T4<uint32_t>& split, const T4<uint32_t>& index, const T4<uint32_t>& reverse = {}) {
    return Names(CollectPartialSumTensors(*inst, split, index, reverse));
  }
  LgModel model;
  std::shared_ptr<testing::TileInst> inst;
};

using Strings = std::vector<std::string>;

TEST(CollectPartialSumTensorsTest, PiecesAlternateSoTheLastWritesTheOutput) {
  Pooling p;
  EXPECT_EQ(p.At({1, 2, 1, 1}, {0, 0, 0, 0}), (Strings{"in", "temp"}));
  EXPECT_EQ(p.At({1, 2, 1, 1}, {0, 1, 0, 0}), (Strings{"in", "temp", "out"}));
  EXPECT_EQ(p.At({1, 3, 1, 1}, {0, 0, 0, 0}), (Strings{"in", "out"}));
  EXPECT_EQ(p.At({1, 3, 1, 1}, {0, 1, 0, 0}), (Strings{"in", "out", "temp"}));
  EXPECT_EQ(p.At({1, 3, 1, 1}, {0, 2, 0, 0}), (Strings{"in", "temp", "out"}));
  // 2x2 with W walked backwards: (H 0, W 1) first, (H 1, W 1) second, (H 0, W 0) third (step
  // index 2), (H 1, W 0) last.
  const T4<uint32_t> w_reversed{0, 0, 1, 0};
  EXPECT_EQ(p.At({1, 2, 2, 1}, {0, 0, 1, 0}, w_reversed), (Strings{"in", "temp"}));
  EXPECT_EQ(p.At({1, 2, 2, 1}, {0, 1, 1, 0}, w_reversed), (Strings{"in", "temp", "out"}));
  EXPECT_EQ(p.At({1, 2, 2, 1}, {0, 0, 0, 0}, w_reversed), (Strings{"in", "out", "temp"}));
  EXPECT_EQ(p.At({1, 2, 2, 1}, {0, 1, 0, 0}, w_reversed), (Strings{"in", "temp", "out"}));
  // Unsplit: every operand's root, duplicates kept.
  p.inst->inputs.push_back(p.model.Feature("in"));
  EXPECT_EQ(p.At({1, 1, 1, 1}, {0, 0, 0, 0}), (Strings{"in", "in", "out"}));
  p.inst->global_pooling = false;
  EXPECT_EQ(p.At({1, 2, 1, 1}, {0, 0, 0, 0}), Strings{});
}

TEST(CollectPartialSumTensorsTest, BrokenPiecesAreInternalErrors) {
  Pooling p;
  p.inst->large_global_pooling = false;
  EXPECT_DEATH(p.At({1, 2, 1, 1}, {0, 0, 0, 0}), "internal error: Expected reduction inst.");
  p.inst->large_global_pooling = true;
  p.inst->inputs.push_back(p.model.Feature("in"));
  EXPECT_DEATH(p.At({1, 2, 1, 1}, {0, 0, 0, 0}), "internal error: First time should only have one input");
  p.model.Feature("out")->attributes->temp_tensor.reset();
  EXPECT_DEATH(p.At({1, 2, 1, 1}, {0, 1, 0, 0}), "internal error: Temp partial sum should be initialized early");
}

// A group of a, b (one in-place group, b its representative), c and d, where d conflicts with a
// and b and with c.
struct Records {
  Records() : model(kMarchV31) {
    AddTileInst(model, ELEMENTWISE, "op", {"a"}, {"b"});
    group = std::make_unique<UnpreparedGroup>(model, 0, 0);
    for (const char* name : {"a", "b", "c", "d"}) tensors.push_back(model.Feature(name).get());
    group->in_place_groups_ = {{T("a"), T("b")}};
    group->repr_tensors_ = {T("b"), T("c"), T("d")};
    group->conflicts_[T("a")] = {T("d")};
    group->conflicts_[T("b")] = {T("d")};
    group->conflicts_[T("d")] = {T("a"), T("b"), T("c")};
    for (const Tensor* t : tensors) trial.peak_requirements[t] = {1, 8, 8, 16};
    trial.allocator = model.allocator;
    trial.choices = testing::Choices({1, 1, 1, 1});
  }
  const Tensor* T(const std::string& name) { return model.tensors.at(name).get(); }
  TensorAllocInfoMap Build() {
    TensorAllocInfoMap infos;
    BuildTensorAllocInfos(*group, infos, trial);
    return infos;
  }
  LgModel model;
  std::unique_ptr<UnpreparedGroup> group;
  std::vector<const Tensor*> tensors;
  LayerGroup::TryAllocationResult trial;
};

TEST(BuildTensorAllocInfosTest, RecordsOfRepresentativesAndTheirMembers) {
  Records r;
  const TensorAllocInfoMap infos = r.Build();
  ASSERT_EQ(infos.size(), 4u);
  EXPECT_FALSE(infos.at(r.T("a")).is_repr);
  EXPECT_TRUE(infos.at(r.T("b")).is_repr);
  EXPECT_EQ(infos.at(r.T("a")).inplace_group, &r.group->in_place_groups_[0]);
  EXPECT_EQ(infos.at(r.T("c")).inplace_group, nullptr);
  EXPECT_TRUE(infos.at(r.T("c")).is_repr);
  // d's conflicts name the in-place group once, by its last member.
  EXPECT_EQ(infos.at(r.T("d")).conflicts, (SortedTensorSet{r.T("b"), r.T("c")}));
  for (const auto& [tensor, info] : infos) EXPECT_FALSE(info.shared_conv_candidate) << tensor->name;

  // A member without a peak requirement gets no record.
  r.trial.peak_requirements.erase(r.T("a"));
  EXPECT_EQ(r.Build().count(r.T("a")), 0u);
}

TEST(BuildTensorAllocInfosTest, MembersMustAgree) {
  Records r;
  r.trial.peak_requirements[r.T("a")] = {1, 16, 8, 16};
  EXPECT_DEATH(r.Build(), testing::kEmptyInternalError);
  Records s;
  s.group->conflicts_[s.T("a")] = {s.T("c")};
  EXPECT_DEATH(s.Build(), testing::kEmptyInternalError);
}

TEST(BuildTensorAllocInfosTest, PartialSumRootsWithoutRequirementLeaveTheList) {
  Records r;
  auto gap = AddTileInst(r.model, POOLING, "gap", {"c"}, {"g"});
  gap->global_pooling = true;
  r.model.Feature("g")->attributes->temp_tensor = r.model.Feature("c");
  r.group->insts_.push_back(gap);
  r.trial.peak_requirements.erase(r.T("c"));
  EXPECT_EQ(r.Build().count(r.T("c")), 0u);
  r.group->repr_tensors_ = {r.T("b"), r.T("d")};
  EXPECT_DEATH(r.Build(), "internal error: temporary partial sum root tensor is not repr tensor to be allocated\\?");
}

TEST(BuildTensorAllocInfosTest, SharedConvolutionCandidates) {
  Records r;
  r.trial.choices.share_conv_fin = 1;
  r.group->conv_use_counts_[r.T("c")] = 2;
  r.group->conv_use_counts_[r.T("b")] = 2;  // in an in-place group: never a candidate
  TensorAllocInfoMap infos = r.Build();
  EXPECT_TRUE(infos.at(r.T("c")).shared_conv_candidate);
  EXPECT_FALSE(infos.at(r.T("b")).shared_conv_candidate);
  EXPECT_FALSE(infos.at(r.T("d")).shared_conv_candidate);
  r.trial.choices.sn.c = 2;
  EXPECT_FALSE(r.Build().at(r.T("c")).shared_conv_candidate);
}

// `count` element-wise instructions x<i> -> y<i>, every tensor held at a peak of `row_blocks` row
// blocks; the group's records and an allocator as the group begins.
struct Tiles {
  Tiles(uint32_t count, uint32_t row_blocks) : model(kMarchV31) {
    for (uint32_t i = 0; i < count; ++i) {
      AddTileInst(model, ELEMENTWISE, "op" + std::to_string(i), {"x" + std::to_string(i)}, {"y" + std::to_string(i)});
    }
    group = std::make_unique<UnpreparedGroup>(model, 0, count - 1);
    for (const auto& [name, tensor] : model.tensors) {
      tensor->attributes->layout = LAYOUT_NCHW_2N32C;
      tensor->attributes->is_sram_needed = true;
      group->repr_tensors_.push_back(tensor.get());
    }
    trial.allocator = model.allocator->Clone();
    trial.choices = testing::Choices({1, 1, 1, 1});
    // The rows of the peak grow a layout block at a time until the tensor takes the row blocks asked for.
    const Tensor* first = model.tensors.begin()->second.get();
    const T4<uint32_t> block = first->GetAlignmentDim();
    T4<uint32_t> peak = block;
    while (trial.allocator->ComputeRowBlocks(first, peak, false, 0, false).need < row_blocks) peak.h += block.h;
    for (const auto& [name, tensor] : model.tensors) trial.peak_requirements[tensor.get()] = peak;
    BuildTensorAllocInfos(*group, infos, trial);
    width = TensorBlockUnits(*first, *model.march);
  }
  // Whether every instruction's tensors are placed, one instruction after the other, with nothing
  // given back: what the scheduler and the placement in program order do at the least.
  // The instructions from the `first` on.
  bool PlaceAll(bool share_slices, size_t first = 0) {
    const std::shared_ptr<SramAllocator> allocator = trial.allocator->Clone();
    TensorSramAllocationMap allocations;
    for (size_t i = first; i < model.insts.size(); ++i) {
      const SramTensorList tensors = Phase2TensorsToPlace(*group, *model.insts[i], false, true);
      if (!allocator->AllocateAtCodegen(allocations, tensors, infos, {}, share_slices)) return false;
    }
    return true;
  }
  bool CannotFit(bool share_slices, size_t first = 0) {
    const std::vector<std::shared_ptr<Inst>> insts(model.insts.begin() + static_cast<std::ptrdiff_t>(first),
                                                   model.insts.end());
    return Phase2TilesCannotFit(*group, *trial.allocator, infos, insts, false, true, share_slices);
  }
  // Places the tensors of the instructions before `end` on the trial's allocator, as an earlier
  // group would have left them.
  void PlaceBefore(size_t end, bool share_slices) {
    TensorSramAllocationMap allocations;
    for (size_t i = 0; i < end; ++i) {
      const SramTensorList tensors = Phase2TensorsToPlace(*group, *model.insts[i], false, true);
      ASSERT_TRUE(trial.allocator->AllocateAtCodegen(allocations, tensors, infos, {}, share_slices)) << i;
    }
  }
  LgModel model;
  std::unique_ptr<UnpreparedGroup> group;
  LayerGroup::TryAllocationResult trial;
  TensorAllocInfoMap infos;
  uint32_t width = 0;
};

TEST(Phase2TilesCannotFitTest, RefusesOnlyWhatNoPlacementHolds) {
  const Tiles probe(1, 1);
  const uint32_t slices = probe.model.march->slice_num;
  const uint32_t width = probe.width;
  ASSERT_GT(slices / width, 8u) << "the cases need room for several tensors side by side";
  struct Case {
    const char* name;
    uint32_t count;
    uint32_t row_blocks;
    bool cannot_shared;    ///< refused when the slices are shared
    bool cannot_unshared;  ///< refused when each tensor takes slices of its own
  };
  // Two tensors per instruction, each `width` slices wide.
  const uint32_t beyond_row_blocks = slices * 64 / (2 * width) + 1;
  const uint32_t over_slices = slices / (4 * width) + 1;  // of two slice-group rows each
  const Case cases[] = {
      {"one small pair", 1, 1, false, false},
      {"a pair past every row block", 1, beyond_row_blocks, true, true},
      {"pairs past the free slices, within the row blocks", over_slices, 65, false, true},
      {"as many within the slices", over_slices - 1, 64, false, false},
  };
  for (const Case& c : cases) {
    Tiles tiles(c.count, c.row_blocks);
    for (const bool share : {true, false}) {
      const bool cannot = tiles.CannotFit(share);
      EXPECT_EQ(cannot, share ? c.cannot_shared : c.cannot_unshared) << c.name << (share ? ", shared" : "");
      // Sound: a refused trial never finds its places.
      if (cannot) {
        EXPECT_FALSE(tiles.PlaceAll(share)) << c.name << (share ? ", shared" : "");
      }
    }
  }
}

TEST(Phase2TilesCannotFitTest, TensorsTheUnitsMayShareInHalvesCountTheirLeastRoadAndThoseWithoutRecordNothing) {
  const Tiles probe(1, 1);
  Tiles tiles(1, probe.model.march->slice_num * 64 / probe.width + 1);
  ASSERT_TRUE(tiles.CannotFit(true));
  const Tensor* x = tiles.model.tensors.at("x0").get();
  const Tensor* y = tiles.model.tensors.at("y0").get();
  // Too large for the one range of both halves, a feature is placed plainly after all.
  for (const Tensor* t : {x, y}) {
    tiles.infos.at(t).shared_conv_candidate = true;
    t->attributes->stage_dim_a = {1, 1, 1, 1};
  }
  EXPECT_TRUE(tiles.CannotFit(true)) << "halves that cannot be asked for";
  EXPECT_FALSE(tiles.PlaceAll(true));
  tiles.infos.at(x).is_large_kernel_input = true;
  EXPECT_TRUE(tiles.CannotFit(true)) << "a large kernel's input is never halved";
  tiles.infos.at(x).is_large_kernel_input = false;
  tiles.infos.erase(x);
  tiles.infos.erase(y);
  EXPECT_FALSE(tiles.CannotFit(true)) << "a tensor without a record counts nothing";
}

TEST(Phase2TilesCannotFitTest, RoomIsWhatAPlacementCanStillTake) {
  // Pairs of half a slice's row blocks each: a group's two tensors fill its slices, one above the
  // other, when they share slices.
  const Tiles probe(1, 1);
  const uint32_t groups = probe.model.march->slice_num / probe.width;
  ASSERT_LE(2 * groups, SramAllocator::kMaxPlacements);
  struct Case {
    const char* name;
    uint32_t emptied;  ///< groups whose two tensors are given back
    bool lower_only;   ///< only the lower tensor of each group is given back
    bool reserve;      ///< one slice of every group is reserved instead, nothing placed
    bool cannot_shared;
    bool cannot_unshared;
  };
  const Case cases[] = {
      {"blocks below a tenant", groups, true, false, true, true},
      // Shared, the last pair fills the group given back; each in slices of its own needs two.
      {"one group given back whole", 1, false, false, false, true},
      // Shared, a group whose first slice has a tenant may take its reserved slices too.
      {"free slices in no whole group", 0, false, true, false, true},
  };
  for (const Case& c : cases) {
    for (const bool share : {true, false}) {
      Tiles tiles(groups + 1, 32);
      ASSERT_EQ(tiles.trial.allocator
                    ->ComputeRowBlocks(tiles.model.tensors.at("x0").get(),
                                       tiles.trial.peak_requirements.begin()->second, false, 0, false)
                    .need,
                32u);
      SramAllocator& allocator = *tiles.trial.allocator;
      if (c.reserve) {
        for (uint32_t g = 0; g < groups; ++g) allocator.SetSliceReserved(g * tiles.width, true);
      } else {
        tiles.PlaceBefore(groups, true);
        for (uint32_t g = 0; g < c.emptied; ++g) {
          allocator.ReleaseTensors({tiles.model.tensors.at("x" + std::to_string(g)).get()});
          if (!c.lower_only) allocator.ReleaseTensors({tiles.model.tensors.at("y" + std::to_string(g)).get()});
        }
      }
      // Only the last pair is asked for.
      const bool cannot = tiles.CannotFit(share, groups);
      EXPECT_EQ(cannot, share ? c.cannot_shared : c.cannot_unshared) << c.name << (share ? ", shared" : "");
      // Sound: a refused trial never finds its places.
      if (cannot) {
        EXPECT_FALSE(tiles.PlaceAll(share, groups)) << c.name << (share ? ", shared" : "");
      }
      if (share && c.emptied == 1 && !c.lower_only) {
        EXPECT_TRUE(tiles.PlaceAll(share, groups)) << c.name << (share ? ", shared" : "");
      }
    }
  }
}

TEST(CanHalveSramRangeTest, HalvesAtASliceBoundary) {
  // Ranges of slices of 64 rows: two whole slices halve, one slice or an odd size does not.
  EXPECT_TRUE(CanHalveSramRange(SramRange(1, 64, 0, 0, 128), 64));
  EXPECT_TRUE(CanHalveSramRange(SramRange(1, 64, 0, 32, 64), 64));
  EXPECT_FALSE(CanHalveSramRange(SramRange(1, 64, 0, 0, 64), 64));
  EXPECT_FALSE(CanHalveSramRange(SramRange(1, 64, 0, 0, 127), 64));
  EXPECT_FALSE(CanHalveSramRange(SramRange(), 64));
}

}  // namespace
}  // namespace qxdk
