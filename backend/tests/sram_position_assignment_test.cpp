// Position assignment: the placement of one final group (one bucket, narrower tensors in the
// block, a block move, the placeholder row), the spare rows of align-to-end, the tensor limit,
// the choices the first generation refuses and the extents the trial's map takes back.
#include "backend/sram_position_assignment.h"

#include <gtest/gtest.h>

#include <map>
#include <string>

#include "backend/tests/sram_fixture.h"

namespace qxdk {
namespace {

using testing::MakeLaidOutTensor;
using testing::MakeSramInfo;

// The map starts with the size the tensor asked for, and the granted size may replace it in one
// direction only: a larger width, with shared2 on and a bloat size set. In the accepted case 8 + 4
// gives the granted width of 12. The same width is refused when either condition is missing, and a
// change in batch, height or channels is refused even with shared2 on.
TEST(SramPositionAssignmentTest, TheMapTakesOnlyTheBloatedWidth) {
  auto t = MakeLaidOutTensor("t", kTensorFeature, {1, 8, 8, 32}, LAYOUT_NHWC_32C);
  struct Case {
    const char* name;
    T4<uint32_t> granted;
    int32_t bloat;
    uint8_t shared2;
    bool ok;
  };
  const Case cases[] = {
      {"unchanged", {1, 8, 8, 32}, 0, 0, true},
      {"bloated under shared2", {1, 8, 12, 32}, 4, 1, true},
      {"wider without shared2", {1, 8, 12, 32}, 4, 0, false},
      {"wider without a bloat size", {1, 8, 12, 32}, 0, 1, false},
      {"another height", {1, 4, 8, 32}, 0, 1, false},
      {"another batch", {2, 8, 8, 32}, 0, 1, false},
      {"other channels", {1, 8, 8, 64}, 0, 1, false},
  };
  for (const Case& c : cases) {
    // Both maps are built anew for each case, because an accepted call writes the granted size
    // into min_dims.
    MinAllocatedDimMap min_dims{{t.get(), {1, 8, 8, 32}}};
    TensorSramInfoMap infos{{t.get(), MakeSramInfo(t.get(), c.granted)}};
    infos.at(t.get()).w_bloat_size = c.bloat;
    layer_group_choices_t choices;
    choices.shared2 = c.shared2;
    if (c.ok) {
      ReconcileMinAllocatedDims(min_dims, infos, choices);
      EXPECT_EQ(min_dims.at(t.get()), c.granted) << c.name;
    } else {
      EXPECT_DEATH(ReconcileMinAllocatedDims(min_dims, infos, choices), "internal error: \n") << c.name;
    }
  }
  // A tensor that the map does not know is a different failure: it throws and does not end the
  // process.
  MinAllocatedDimMap none;
  TensorSramInfoMap infos{{t.get(), MakeSramInfo(t.get(), {1, 8, 8, 32})}};
  EXPECT_THROW(ReconcileMinAllocatedDims(none, infos, {}), std::out_of_range);
}

TEST(SramPositionAssignmentTest, TheFirstGenerationRefusesSlidingWindowsAndBuffers) {
  auto march = testing::MakeSramTestMarch(kMarchQ7, 32, 1024);
  auto allocator = MakeSramAllocator(march.get());
  testing::BareGroup group(march.get(), allocator);
  MinAllocatedDimMap min_dims;
  layer_group_choices_t choices;
  // Both choices are on, and the message names the sliding window, so that one is tested first. It
  // has to be switched off below before the buffer check can be reached.
  choices.slide_window = 1;
  choices.load_store_buffer = 1;
  EXPECT_DEATH(allocator->AssignPositions(group, choices, min_dims, {}, false),
               "internal error: should not enable slide window");
  choices.slide_window = 0;
  EXPECT_DEATH(allocator->AssignPositions(group, choices, min_dims, {}, false),
               "internal error: should not enable load/store buffer");
}

// A second-generation test march of 32 slices of 1024 rows with 32-byte words: a row block of a
// tensor w slices wide holds 512 x w bytes.
struct GroupTrial {
  // The allocator is given the address of march, so march must stay declared before it: members
  // are built in the order of their declaration.
  GroupTrial() : march(kMarchV31, 32, 1024), allocator(MakeSramAllocator(&march)) {}
  const Tensor* Add(const std::string& name, uint32_t width, uint32_t row_blocks, int32_t kind = kTensorWeight) {
    auto t = testing::MakeSramTensor(name, kind, width, row_blocks * 512 * width);
    // owned keeps the tensor alive; the returned pointer and the key in infos are bare pointers to
    // it.
    owned.push_back(t);
    infos[t.get()] = testing::MakeInfo(*t);
    return t.get();
  }
  TensorSramAllocationMap Place(const SramTensorList& group, bool first_fit = false) {
    // The trial's own allocator is used, so a later call finds the slices of earlier calls taken.
    return PlaceTensorGroup(*allocator, group, infos, first_fit, 0, false);
  }

  testing::SramTestMarch march;
  std::shared_ptr<SramAllocator> allocator;
  std::vector<std::shared_ptr<Tensor>> owned;
  TensorSramInfoMap infos;
};

TEST(SramPositionAssignmentTest, OneWidthIsLaidOutAsOneBlock) {
  GroupTrial trial;
  const Tensor* a = trial.Add("a", 8, 10);
  const Tensor* b = trial.Add("b", 8, 30);
  // The copy is taken before anything is placed, so both ways start from the same free slices.
  const std::shared_ptr<SramAllocator> reference = trial.allocator->Clone();
  const TensorSramAllocationMap want = reference->PlaceGroupInFreeSlices({a, b}, trial.infos, false, 0, false);
  ASSERT_EQ(want.size(), 2u);
  const TensorSramAllocationMap got = trial.Place({a, b});
  ASSERT_EQ(got.size(), 2u);
  for (const Tensor* t : {a, b}) {
    EXPECT_EQ(got.at(t).sram_ranges, want.at(t).sram_ranges) << t->name;
    EXPECT_EQ(got.at(t).sram_positions, want.at(t).sram_positions) << t->name;
  }
  // Equal positions are not enough: the occupancy and the tenants must match too, since later
  // placements build on them.
  EXPECT_EQ(trial.allocator->slice_row_blocks, reference->slice_row_blocks);
  EXPECT_EQ(trial.allocator->slice_tenants, reference->slice_tenants);
  EXPECT_TRUE(trial.Place({}).empty()) << "an empty group";
}

TEST(SramPositionAssignmentTest, NarrowerTensorsGoIntoTheBlockOrMoveIt) {
  GroupTrial trial;
  // The wide weight takes the highest eight slices, 24 to 31, for its 10 row blocks.
  const Tensor* wide = trial.Add("wide", 8, 10);
  const Tensor* fits = trial.Add("fits", 4, 20);
  const Tensor* moves = trial.Add("moves", 4, 60);
  TensorSramAllocationMap placed = trial.Place({wide, fits});
  ASSERT_EQ(placed.size(), 2u);
  EXPECT_EQ(placed.at(wide).sram_positions, (std::vector<SramPosition>{SramPosition(24, 0)}));
  // The wide tensor fills blocks 0 to 9 of 24 to 31. A block has 512 bytes per slice, which is 16
  // rows of 32 bytes, so the next free row is 10 x 16 = 160. The 20 blocks fit there in the first
  // four slices.
  EXPECT_EQ(placed.at(fits).sram_ranges, (std::vector<SramRange>{SramRange(4, 1024, 24, 1)}))
      << "above the wide tensor's blocks, without moving it";
  EXPECT_EQ(placed.at(fits).sram_positions, (std::vector<SramPosition>{SramPosition(24, 160)}));
  EXPECT_TRUE(placed.at(fits).shares_slices);

  // A new trial is needed because wide and fits already hold slices in the first one.
  GroupTrial again;
  wide = again.Add("wide", 8, 10);
  fits = again.Add("fits", 4, 20);
  moves = again.Add("moves", 4, 60);
  placed = again.Place({wide, fits, moves});
  ASSERT_EQ(placed.size(), 3u);
  // No 60 free blocks in 24 to 31: the block moves to 16 to 27, everything earlier by -8 slices;
  // the 60 blocks then run from block 10 of 20 to 23 on into the free group 24 to 27.
  EXPECT_EQ(placed.at(wide).sram_ranges.front().slice_id, 16u);
  EXPECT_EQ(placed.at(wide).sram_positions, (std::vector<SramPosition>{SramPosition(16, 0)}));
  EXPECT_EQ(placed.at(fits).sram_ranges, (std::vector<SramRange>{SramRange(4, 1024, 16, 1)}));
  EXPECT_EQ(placed.at(fits).sram_positions, (std::vector<SramPosition>{SramPosition(16, 160)}));
  // The last number counts groups of four slices, so this range covers 20 to 27. A slice has 1024
  // / 16 = 64 blocks, of which wide leaves 54 in slices 20 to 23, and the remaining 6 of the 60 go
  // on in 24 to 27.
  EXPECT_EQ(placed.at(moves).sram_ranges, (std::vector<SramRange>{SramRange(4, 1024, 20, 2)}));
  EXPECT_EQ(placed.at(moves).sram_positions, (std::vector<SramPosition>{SramPosition(20, 160)}));
  // Occupancy follows the move: 16-19 blocks 0-29, 20-23 all, 24-27 blocks 0-5, nothing above.
  const uint64_t thirty = (uint64_t{1} << 30) - 1;
  const uint64_t all = ~uint64_t{0};
  // One word per slice from 14 to 29, one bit per block. Slices 16 to 19 hold 10 + 20 = 30 blocks,
  // and 63 has the lowest six bits set for the blocks that ran over.
  EXPECT_EQ(testing::RowBlockWords(*again.allocator, 14, 29),
            (std::vector<uint64_t>{0, 0, thirty, thirty, thirty, thirty, all, all, all, all, 63, 63, 63, 63, 0, 0}));
  for (uint32_t s = 28; s < 32; ++s) EXPECT_TRUE(again.allocator->IsSliceFree(s)) << s;

  GroupTrial full;
  const Tensor* high = full.Add("high", 16, 1);
  const Tensor* low = full.Add("low", 4, 1);
  ASSERT_FALSE(full.Place({high}).empty());       // slices 16 to 31
  ASSERT_FALSE(full.Place({low}, true).empty());  // slices 0 to 3
  // Slices 4 to 15 are free, which is twelve in a row, but they begin at 4 and that is no aligned
  // start for the block. The narrow tensor cannot stay inside eight slices, since 10 + 60 exceeds
  // 64 blocks. The empty result means that nothing could be placed.
  const Tensor* w = full.Add("wide", 8, 10);
  const Tensor* n = full.Add("narrow", 4, 60);
  EXPECT_TRUE(full.Place({w, n}).empty()) << "no aligned run of 12 free slices for the moved block";
}

TEST(SramPositionAssignmentTest, APlaceholderTakesAWholeSliceGroupRow) {
  for (const bool first_fit : {true, false}) {
    GroupTrial trial;
    const Tensor* low = trial.Add("low", 4, 1);
    // With slices 0 to 3 taken, the first fit has to land on 4, while the other search still takes
    // the highest group, 28.
    ASSERT_FALSE(trial.Place({low}, true).empty());  // slices 0 to 3
    const Tensor* buffer = trial.Add("load_buffer_placeholder", 4, 1, kTensorFeature);
    trial.infos.at(buffer).is_load_buffer = true;
    trial.infos.at(buffer).roi_h_speed = 0;
    const TensorSramAllocationMap placed = trial.Place({buffer}, first_fit);
    ASSERT_EQ(placed.size(), 1u);
    const uint32_t start = first_fit ? 4 : 28;
    const TensorSramAllocation& a = placed.at(buffer);
    EXPECT_EQ(a.sram_ranges, (std::vector<SramRange>{SramRange(4, 1024, start, 1)})) << first_fit;
    EXPECT_EQ(a.sram_positions, (std::vector<SramPosition>{SramPosition(start, 0)})) << first_fit;
    EXPECT_TRUE(a.is_group_tensor && a.shares_slices) << first_fit;
    // All 64 blocks of the four slices are taken although the tensor asks for one, so nothing else
    // can be placed above the placeholder.
    EXPECT_EQ(testing::RowBlockWords(*trial.allocator, start, start + 3), std::vector<uint64_t>(4, ~uint64_t{0}));
  }
  GroupTrial two;
  const Tensor* buffer = two.Add("store_buffer_placeholder", 4, 1, kTensorFeature);
  two.infos.at(buffer).is_store_buffer = true;
  const Tensor* other = two.Add("other", 4, 1);
  // A placeholder has to be the single tensor of its group; a second one beside it ends the
  // process.
  EXPECT_DEATH(two.Place({buffer, other}), "internal error: \n");
}

}  // namespace
}  // namespace qxdk
