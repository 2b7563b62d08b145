// Position assignment: the placement of one final group (one bucket, narrower tensors in the
// block, a block move, the placeholder row), the spare rows of align-to-end, the tensor limit,
// the choices the first generation refuses and the extents the trial's map takes back.
#include "backend/sram/sram_position_assignment.h"

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>

#include "backend/sram/tests/sram_fixture.h"

namespace qxdk {
namespace {

using testing::MakeLaidOutTensor;
using testing::MakeSramInfo;

// Checks ReconcileMinAllocatedDims against a tensor whose recorded extent is {1, 8, 8, 32}. An
// equal grant passes, and a wider W passes when shared2 is on and a bloat size is set, as in 8 + 4
// = 12. Each refused row breaks one of these conditions, so a failure points to a single rule.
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
    // Both maps are built anew per case, because an accepted call overwrites min_dims and would
    // otherwise change the starting extent of the next case.
    MinAllocatedDimMap min_dims{{t.get(), {1, 8, 8, 32}}};
    TensorSramInfoMap infos{{t.get(), MakeSramInfo(t.get(), c.granted)}};
    infos.at(t.get()).w_bloat_size = c.bloat;
    layer_group_choices_t choices;
    choices.shared2 = c.shared2;
    if (c.ok) {
      ReconcileMinAllocatedDims(min_dims, infos, choices);
      // After an accepted call the map holds the granted extent itself, so the bloated case now
      // reads W = 12 instead of 8.
      EXPECT_EQ(min_dims.at(t.get()), c.granted) << c.name;
    } else {
      // A death test runs its statement in a child process, so the abort leaves this process free
      // to go on with the next case. The expected message is the bare prefix followed by a line
      // end.
      EXPECT_DEATH(ReconcileMinAllocatedDims(min_dims, infos, choices), "internal error: \n") << c.name;
    }
  }
  // A tensor that has an SRAM info but no recorded extent is a different failure: the call throws
  // std::out_of_range, which a caller could catch, rather than aborting.
  MinAllocatedDimMap none;
  TensorSramInfoMap infos{{t.get(), MakeSramInfo(t.get(), {1, 8, 8, 32})}};
  EXPECT_THROW(ReconcileMinAllocatedDims(none, infos, {}), std::out_of_range);
}

// The group holds no tensors and the maps are empty, so the two refusals come from the choices
// alone and not from a placement that fails.
TEST(SramPositionAssignmentTest, TheFirstGenerationRefusesSlidingWindowsAndBuffers) {
  auto march = testing::MakeSramTestMarch(kMarchQ7, 32, 1024);
  auto allocator = MakeSramAllocator(march.get());
  testing::BareGroup group(march.get(), allocator);
  MinAllocatedDimMap min_dims;
  layer_group_choices_t choices;
  // Both switches are on for the first call, and the expected message names the sliding window;
  // that one is therefore reported first. Clearing it afterwards lets the load/store buffer
  // refusal show.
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
  // The allocator is made from the address of march, so march must stay declared before allocator:
  // members are initialised in declaration order, whatever the order written here.
  GroupTrial() : march(kMarchV31, 32, 1024), allocator(MakeSramAllocator(&march)) {}
  // Sizes are given in row blocks and turned into bytes: 10 row blocks at width 8 are 10 x 512 x 8
  // = 40960 bytes. Adding a tensor registers its info but places nothing; Place does that for the
  // tensors in its list.
  const Tensor* Add(const std::string& name, uint32_t width, uint32_t row_blocks, int32_t kind = kTensorWeight) {
    auto t = testing::MakeSramTensor(name, kind, width, row_blocks * 512 * width);
    // The info map and the results are keyed by raw pointers, so the trial keeps a shared pointer
    // to each tensor for as long as it lives.
    owned.push_back(t);
    infos[t.get()] = testing::MakeInfo(*t);
    return t.get();
  }
  // Placements stay in the allocator between calls, so a later call on the same trial sees the
  // slices taken earlier. An empty map means the group did not fit or was itself empty.
  TensorSramAllocationMap Place(const SramTensorList& group, bool first_fit = false) {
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
  // The clone is taken while the allocator is still empty, so both placements start from the same
  // state and can be compared slice for slice.
  const std::shared_ptr<SramAllocator> reference = trial.allocator->Clone();
  const TensorSramAllocationMap want = reference->PlaceGroupInFreeSlices({a, b}, trial.infos, false, 0, false);
  // The size is asserted first because two failed placements would both be empty and the
  // comparison below would have nothing to check.
  ASSERT_EQ(want.size(), 2u);
  const TensorSramAllocationMap got = trial.Place({a, b});
  ASSERT_EQ(got.size(), 2u);
  for (const Tensor* t : {a, b}) {
    EXPECT_EQ(got.at(t).sram_ranges, want.at(t).sram_ranges) << t->name;
    EXPECT_EQ(got.at(t).sram_positions, want.at(t).sram_positions) << t->name;
  }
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
  EXPECT_EQ(placed.at(fits).sram_ranges, (std::vector<SramRange>{SramRange(4, 1024, 24, 1)}))
      << "above the wide tensor's blocks, without moving it";
  // The wide tensor fills row blocks 0 to 9. A row block is 1024 / 64 = 16 rows, so the next free
  // one, block 10, starts at row 160.
  EXPECT_EQ(placed.at(fits).sram_positions, (std::vector<SramPosition>{SramPosition(24, 160)}));
  EXPECT_TRUE(placed.at(fits).shares_slices);

  GroupTrial again;
  wide = again.Add("wide", 8, 10);
  fits = again.Add("fits", 4, 20);
  moves = again.Add("moves", 4, 60);
  // With the first two in place, slices 24 to 27 have 64 - 30 = 34 free blocks and 28 to 31 have
  // 64 - 10 = 54, both short of 60. Growing the block to 12 slices makes room, and it has to start
  // at 16, since a start at 20 would not be aligned for the 8-slice tensor.
  placed = again.Place({wide, fits, moves});
  ASSERT_EQ(placed.size(), 3u);
  // No 60 free blocks in 24 to 31: the block moves to 16 to 27, everything earlier by -8 slices;
  // the 60 blocks then run from block 10 of 20 to 23 on into the free group 24 to 27.
  EXPECT_EQ(placed.at(wide).sram_ranges.front().slice_id, 16u);
  EXPECT_EQ(placed.at(wide).sram_positions, (std::vector<SramPosition>{SramPosition(16, 0)}));
  EXPECT_EQ(placed.at(fits).sram_ranges, (std::vector<SramRange>{SramRange(4, 1024, 16, 1)}));
  EXPECT_EQ(placed.at(fits).sram_positions, (std::vector<SramPosition>{SramPosition(16, 160)}));
  // The group count of 2 covers slices 20 to 27: 54 row blocks, 10 to 63, lie in the first group
  // and the remaining 6 in the second.
  EXPECT_EQ(placed.at(moves).sram_ranges, (std::vector<SramRange>{SramRange(4, 1024, 20, 2)}));
  EXPECT_EQ(placed.at(moves).sram_positions, (std::vector<SramPosition>{SramPosition(20, 160)}));
  // Occupancy follows the move: 16-19 blocks 0-29, 20-23 all, 24-27 blocks 0-5, nothing above.
  const uint64_t thirty = (uint64_t{1} << 30) - 1;
  const uint64_t all = ~uint64_t{0};
  // One 64-bit word per slice, lowest bit for block 0. The value 63 has its six low bits set,
  // which are the 6 blocks that spilled into slices 24 to 27.
  EXPECT_EQ(testing::RowBlockWords(*again.allocator, 14, 29),
            (std::vector<uint64_t>{0, 0, thirty, thirty, thirty, thirty, all, all, all, all, 63, 63, 63, 63, 0, 0}));
  // Slices 28 to 31 belonged to the block before it moved, so this shows that the old place was
  // given back.
  for (uint32_t s = 28; s < 32; ++s) EXPECT_TRUE(again.allocator->IsSliceFree(s)) << s;

  GroupTrial full;
  const Tensor* high = full.Add("high", 16, 1);
  const Tensor* low = full.Add("low", 4, 1);
  ASSERT_FALSE(full.Place({high}).empty());       // slices 16 to 31
  ASSERT_FALSE(full.Place({low}, true).empty());  // slices 0 to 3
  const Tensor* w = full.Add("wide", 8, 10);
  const Tensor* n = full.Add("narrow", 4, 60);
  // Slices 4 to 15 are free and number exactly 12, but they begin at 4, which is not aligned for
  // the 8-slice tensor. The aligned block at 8 to 15 alone has just 54 free row blocks beside the
  // wide tensor, too few for 60.
  EXPECT_TRUE(full.Place({w, n}).empty()) << "no aligned run of 12 free slices for the moved block";
}

TEST(SramPositionAssignmentTest, APlaceholderTakesAWholeSliceGroupRow) {
  for (const bool first_fit : {true, false}) {
    GroupTrial trial;
    const Tensor* low = trial.Add("low", 4, 1);
    // Taking slices 0 to 3 first makes the search direction visible: first fit must then begin at
    // 4, while the other direction takes the top group, 28 to 31.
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
    // The placeholder is one row block in size, yet all 64 blocks of its four slices are marked,
    // so no later tensor can be stacked above it.
    EXPECT_EQ(testing::RowBlockWords(*trial.allocator, start, start + 3), std::vector<uint64_t>(4, ~uint64_t{0}));
  }
  GroupTrial two;
  const Tensor* buffer = two.Add("store_buffer_placeholder", 4, 1, kTensorFeature);
  two.infos.at(buffer).is_store_buffer = true;
  const Tensor* other = two.Add("other", 4, 1);
  // A placeholder has to be the sole tensor of its group; a second one in the list aborts instead
  // of returning an empty map.
  EXPECT_DEATH(two.Place({buffer, other}), "internal error: \n");
}

// A whole trial on the allocator tests' march: the group lists the tensors to place, each
// allocated at its full extent.
struct AssignTrial {
  AssignTrial(uint32_t code, uint32_t slices)
      : march(code, slices, 1024), allocator(MakeSramAllocator(&march)), group(&march, allocator) {}
  // Fills the three inputs of AssignPositions together: the tensor list, the full extent and a
  // speed of 0. Tests that leave a tensor out of one of them do so by hand.
  const Tensor* Add(const std::string& name, uint32_t width, uint32_t bytes, int32_t kind = kTensorWeight) {
    auto t = testing::MakeSramTensor(name, kind, width, bytes);
    owned.push_back(t);
    group.repr_tensors_.push_back(t.get());
    min_dims[t.get()] = t->GetRealDim();
    speeds[t.get()] = 0;
    return t.get();
  }
  TensorSramAllocationMap Assign() { return allocator->AssignPositions(group, choices, min_dims, speeds, false); }

  testing::SramTestMarch march;
  std::shared_ptr<SramAllocator> allocator;
  testing::BareGroup group;
  std::vector<std::shared_ptr<Tensor>> owned;
  layer_group_choices_t choices;
  MinAllocatedDimMap min_dims;
  RoiHSpeedMap speeds;
};

// The last two columns are the slices where the data of a and b begin. With two spare rows for
// both groups, a skips 2 x 4 slices and takes 8 to 11. Then b needs 8 + 4 = 12 free slices, which
// 0 to 7 cannot give, so its run starts at 12 and its data at 20.
TEST(SramPositionAssignmentTest, AlignToEndGivesTheFirstGroupItsSpareRows) {
  struct Case {
    const char* name;
    uint8_t align_to_end;
    uint32_t spare_rows;
    int32_t first_x, second_x;
  };
  // Two conflicting 4-slice tensors of 10 row blocks, placed from the bottom: a group's data
  // begins after its spare rows of 4 slices each, which stay free for later groups.
  const Case cases[] = {
      {"align-to-end alone: one spare row, then none", 1, 0, 4, 0},
      {"align-to-end with three spare rows", 1, 3, 12, 0},
      {"spare rows for every group", 0, 2, 8, 20},
      {"none", 0, 0, 0, 4},
  };
  for (const Case& c : cases) {
    AssignTrial trial(kMarchV31, 32);
    trial.group.even_position_ = true;
    const Tensor* a = trial.Add("a", 4, 10 * 2048, kTensorFeature);
    const Tensor* b = trial.Add("b", 4, 10 * 2048, kTensorFeature);
    // The conflict is entered in both directions. It keeps the two tensors from being stacked in
    // one run, so there is a first and a second group to compare.
    trial.group.conflicts_[a] = {b};
    trial.group.conflicts_[b] = {a};
    trial.choices.shared = 1;
    trial.choices.spare_flag_b = c.align_to_end;
    trial.choices.spare_value = c.spare_rows;
    const TensorSramAllocationMap result = trial.Assign();
    ASSERT_EQ(result.size(), 2u) << c.name;
    EXPECT_EQ(result.at(a).sram_positions.front().slice_id, c.first_x) << c.name;
    EXPECT_EQ(result.at(b).sram_positions.front().slice_id, c.second_x) << c.name;
  }
}

TEST(SramPositionAssignmentTest, AtMost256TensorsAreCountedAfterSharing) {
  // One row block each, stacked in one run of 4-slice groups.
  for (const uint32_t code : {kMarchQ7, kMarchV31}) {
    for (const uint32_t count : {256u, 257u}) {
      AssignTrial trial(code, 64);
      for (uint32_t i = 0; i < count; ++i) trial.Add("t" + std::to_string(i), 4, 2048);
      trial.choices.shared = 1;
      // Space is not what stops the 257th tensor: 257 row blocks at 64 per group need 5 groups, or
      // 20 of the 64 slices. Going over the limit drops the whole result, not just the last
      // tensor.
      EXPECT_EQ(trial.Assign().size(), count == 256 ? 256u : 0u) << MarchDisplayName(code) << " " << count;
    }
  }
  // On the first generation two tensors that share one place count once.
  AssignTrial trial(kMarchQ7, 64);
  for (uint32_t i = 0; i < 257; ++i) trial.Add("t" + std::to_string(i), 4, 2048);
  trial.group.chain_pointwise_style_ = {trial.owned[0].get(), trial.owned[1].get()};
  trial.choices.shared = 1;
  // The result still has an entry for both sharing tensors, hence 257, although they count as one
  // towards the limit of 256.
  EXPECT_EQ(trial.Assign().size(), 257u);
}

TEST(SramPositionAssignmentTest, SharingTensorsEndInOnePlace) {
  AssignTrial trial(kMarchQ7, 32);
  const Tensor* x = trial.Add("x", 4, 4096, kTensorFeature);
  const Tensor* y = trial.Add("y", 4, 8192, kTensorFeature);
  trial.group.chain_pointwise_style_ = {x, y};
  trial.choices.shared = 1;
  const TensorSramAllocationMap result = trial.Assign();
  ASSERT_EQ(result.size(), 2u);
  EXPECT_EQ(result.at(x).sram_ranges, result.at(y).sram_ranges);
  EXPECT_EQ(result.at(x).sram_positions, result.at(y).sram_positions);
  EXPECT_TRUE(result.at(x).is_chosen_one && result.at(y).is_chosen_one);
  // The speed put in by Add was 0, so the -1 is set during the assignment.
  EXPECT_EQ(result.at(y).roi_h_speed, -1);
  size_t live = 0;
  // Records without tensors are skipped, because a placement record can remain in the list after
  // its tensors are gone.
  for (const SramGroupPlacement& p : trial.allocator->placements) live += p.tensors.empty() ? 0 : 1;
  EXPECT_EQ(live, 1u) << "only the chosen tensor is placed";
}

// A global pooling of the test instruction kind.
class GlobalPoolingInst : public testing::TestInst {
 public:
  using TestInst::TestInst;
  bool IsGlobalPooling() const override { return true; }
};

// Walks one trial through four states of the root: absent, set but not listed, listed without an
// extent, and listed with one. The first two abort, the third leaves it out and the last places
// it.
TEST(SramPositionAssignmentTest, SecondGenerationLeavesUnsizedPartialSumRootsOut) {
  AssignTrial trial(kMarchV31, 32);
  const Tensor* a = trial.Add("a", 4, 2048, kTensorFeature);
  auto root = testing::MakeSramTensor("root", kTensorFeature, 4, 2048);
  auto pool =
      std::make_shared<GlobalPoolingInst>(ELEMENTWISE, "pool", std::vector<std::shared_ptr<Tensor>>{trial.owned[0]},
                                          std::vector<std::shared_ptr<Tensor>>{testing::MakeFeature("pooled")});
  trial.group.insts_ = {pool};
  trial.group.flags_ = kLgFlagGlobalPooling;
  // The abort happens in a child process, so the same trial can be completed step by step and used
  // again below.
  EXPECT_DEATH(trial.Assign(), "internal error: temporary partial sum root tensor should be initialized firstly");
  pool->GetOutput()->attributes->temp_tensor = root;
  EXPECT_DEATH(trial.Assign(), "internal error: temporary partial sum root tensor is not repr tensor to be allocated?");
  trial.group.repr_tensors_.push_back(root.get());
  TensorSramAllocationMap result = trial.Assign();
  EXPECT_EQ(result.count(root.get()), 0u) << "the root is left to the special tensors";
  EXPECT_EQ(result.count(a), 1u);
  trial.min_dims[root.get()] = root->GetRealDim();
  trial.speeds[root.get()] = 0;
  // Runs on the allocator of a fresh trial, since the call above already placed a in this trial's
  // own. The temporary lives until the end of the full expression, and the result is keyed by
  // tensors that the outer trial and root keep alive.
  result = AssignTrial(kMarchV31, 32)
               .allocator->AssignPositions(trial.group, trial.choices, trial.min_dims, trial.speeds, false);
  EXPECT_EQ(result.count(root.get()), 1u) << "a root with an extent of its own is placed";
}

TEST(SramPositionAssignmentTest, SharedConvolutionTensorsArePlacedAlone) {
  struct Case {
    const char* name;
    uint8_t share_conv_fin;
    uint32_t sn_c;
    size_t runs;  ///< distinct first slices of the three tensors
  };
  // Three small tensors without conflicts normally stack in one run and so share a first slice.
  // They get a run each when share_conv_fin is on and sn_c is 1; either a C split or the switch
  // being off brings back the single run.
  const Case cases[] = {{"shared convolutions", 1, 1, 3}, {"C split", 1, 2, 1}, {"not shared", 0, 1, 1}};
  for (const Case& c : cases) {
    AssignTrial trial(kMarchV31, 32);
    const Tensor* in = trial.Add("in", 4, 2048, kTensorFeature);
    const Tensor* sum = trial.Add("sum", 4, 2048, kTensorFeature);
    const Tensor* out = trial.Add("out", 4, 2048, kTensorFeature);
    // Rounded to a power of two, these take the ordinary placement.
    trial.group.large_kernel_conv_inputs_ = {in, sum, out};
    trial.group.insts_ = {testing::MakeTestInst(CONV, "conv", {trial.owned[0], trial.owned[1]}, {trial.owned[2]})};
    trial.choices.shared = 1;
    trial.choices.share_conv_fin = c.share_conv_fin;
    trial.choices.sn = {1, 1, 1, c.sn_c};
    const TensorSramAllocationMap result = trial.Assign();
    ASSERT_EQ(result.size(), 3u) << c.name;
    // A set drops duplicates, so its size is the number of separate runs.
    std::set<uint32_t> starts;
    for (const Tensor* t : {in, sum, out}) starts.insert(result.at(t).sram_ranges.front().slice_id);
    EXPECT_EQ(starts.size(), c.runs) << c.name;
  }
}

}  // namespace
}  // namespace qxdk
