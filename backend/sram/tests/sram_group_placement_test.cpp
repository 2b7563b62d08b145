// Group placement in free slices on both generations: row-block needs, the free run of a group,
// stacking, double buffers, reserved slices, spare rows and the checks of a group.
#include <gtest/gtest.h>

#include <functional>

#include "backend/layer_group/tests/sram_test_support.h"
#include "backend/sram_allocator.h"

namespace qxdk {
namespace {

using testing::MakeInfo;
using testing::MakeSramTensor;
using testing::RowBlockBytes;
using testing::SramTestMarch;

// A range of width 4 on 1024-row slices; weights are not circular.
SramRange Range(uint32_t first, uint32_t row, uint32_t size, bool circular) {
  SramRange range(4, 1024, first, row, size);
  range.circular = circular ? 1 : 0;
  return range;
}

// 16 slices of 1024 rows: a row block is 16 rows, 2048 bytes of a width-4 tensor.
struct Fixture {
  explicit Fixture(uint32_t code) : march(code, 16, 1024), allocator(MakeSramAllocator(&march)) {}

  const Tensor* Add(const std::string& name, int32_t kind, uint32_t width, uint32_t blocks) {
    tensors.push_back(MakeSramTensor(name, kind, width, blocks * RowBlockBytes(march, width)));
    infos[tensors.back().get()] = MakeInfo(*tensors.back());
    return tensors.back().get();
  }

  SramTestMarch march;
  std::shared_ptr<SramAllocator> allocator;
  std::vector<std::shared_ptr<Tensor>> tensors;
  TensorSramInfoMap infos;
};

TEST(GroupPlacementTest, OneTensorOfTenBlocksTakesOneSliceGroupRow) {
  struct Case {
    const char* name;
    uint32_t code;
    bool from_bottom;
    uint16_t start;
    uint32_t range_rows;  // the first generation holds whole slice-group rows
  };
  const Case kCases[] = {{"Q7 lowest", kMarchQ7, true, 0, 1024},
                         {"Q7 highest", kMarchQ7, false, 12, 1024},
                         {"V31 lowest", kMarchV31, true, 0, 160},
                         {"V31 highest", kMarchV31, false, 12, 160}};
  for (const Case& c : kCases) {
    Fixture f(c.code);
    const Tensor* w = f.Add("w", kTensorWeight, 4, 10);
    const TensorSramAllocationMap map = f.allocator->PlaceGroupInFreeSlices({w}, f.infos, c.from_bottom, 0, false);
    ASSERT_EQ(map.size(), 1u) << c.name;
    const TensorSramAllocation& entry = map.at(w);
    ASSERT_EQ(entry.sram_ranges.size(), 1u) << c.name;
    EXPECT_EQ(entry.sram_ranges[0], Range(c.start, 0, c.range_rows, false)) << c.name;
    EXPECT_EQ(entry.sram_positions, std::vector<SramPosition>{SramPosition(c.start, 0)}) << c.name;
    EXPECT_FALSE(entry.shares_slices) << c.name;
    for (uint32_t s = 0; s < 16; ++s) {
      const bool used = s >= c.start && s < c.start + 4u;
      EXPECT_EQ(f.allocator->slice_row_blocks[s], used ? 0x3FFu : 0u) << c.name << " slice " << s;
    }
    // The allocation map of the allocator agrees with the result.
    EXPECT_EQ(f.allocator->ComputeAllocatedDims().at(w).sram_ranges, entry.sram_ranges) << c.name;
  }
}

TEST(GroupPlacementTest, SecondGenerationStacksFortyAndFortyBlocksOverTwoRows) {
  Fixture f(kMarchV31);
  const Tensor* a = f.Add("a", kTensorFeature, 4, 40);
  const Tensor* b = f.Add("b", kTensorFeature, 4, 40);
  const TensorSramAllocationMap map = f.allocator->PlaceGroupInFreeSlices({a, b}, f.infos, true, 0, false);
  ASSERT_EQ(map.size(), 2u);
  EXPECT_EQ(map.at(a).sram_ranges, std::vector<SramRange>{SramRange(4, 1024, 0, 0, 640)});
  EXPECT_EQ(map.at(b).sram_ranges, std::vector<SramRange>{SramRange(4, 1024, 0, 640, 640)});
  EXPECT_EQ(map.at(b).sram_positions, std::vector<SramPosition>{SramPosition(0, 640)});
  EXPECT_TRUE(map.at(a).shares_slices && map.at(b).shares_slices);
  EXPECT_EQ(map.at(a).sram_ranges[0].circular, 1);
  EXPECT_EQ(testing::RowBlockWords(*f.allocator, 0, 8),
            (std::vector<uint64_t>{~uint64_t{0}, ~uint64_t{0}, ~uint64_t{0}, ~uint64_t{0}, 0xFFFF, 0xFFFF, 0xFFFF,
                                   0xFFFF, 0}));
  EXPECT_EQ(f.allocator->placements[0].row_block_count, 40);
  EXPECT_EQ(f.allocator->placements[1].row_block_begin, 40);
  EXPECT_EQ(f.allocator->placements[1].group_count, 2);
}

// The state a group hands on marks the slices it held: here 0-3 and 8-11, given up, and 12-15,
// kept. A second-generation group of weights and biases takes a free run outside them (4-7) in
// either direction; features, a group mixing both and weights too long for such a run take the
// plain free-slice search's place.
TEST(GroupPlacementTest, SecondGenerationWeightsKeepOffTheSlicesTheGroupBeforeHeld) {
  struct Case {
    const char* name;
    std::vector<std::pair<int32_t, uint32_t>> group;  // kind, row blocks
    bool from_bottom;
    bool marked;  // the state comes from a group before
    uint16_t start;
  };
  const Case kCases[] = {
      {"a weight from the bottom", {{kTensorWeight, 10}}, true, true, 4},
      {"a weight from the top", {{kTensorWeight, 10}}, false, true, 4},
      {"a weight and a bias", {{kTensorWeight, 10}, {kTensorBias, 1}}, true, true, 4},
      {"a feature from the bottom", {{kTensorFeature, 10}}, true, true, 0},
      {"a feature from the top", {{kTensorFeature, 10}}, false, true, 8},
      {"a weight with a feature", {{kTensorWeight, 10}, {kTensorFeature, 10}}, true, true, 0},
      {"a weight of two rows from the bottom", {{kTensorWeight, 80}}, true, true, 0},
      {"a weight of two rows from the top", {{kTensorWeight, 80}}, false, true, 4},
      {"a weight after no group", {{kTensorWeight, 10}}, true, false, 0},
  };
  for (const Case& c : kCases) {
    Fixture f(kMarchV31);
    // The group before: "low" at 0-3 and "high" at 8-11, given up, "kept" at 12-15.
    const Tensor* low = f.Add("low", kTensorFeature, 4, 10);
    const Tensor* kept = f.Add("kept", kTensorFeature, 4, 10);
    const Tensor* high = f.Add("high", kTensorFeature, 4, 10);
    for (const Tensor* t : {low, kept, high}) {
      ASSERT_EQ(f.allocator->PlaceGroupInFreeSlices({t}, f.infos, t == low, 0, false).size(), 1u) << c.name;
    }
    const SramTensorList before = {low, high};
    if (c.marked) f.allocator->MarkHeldSlices();
    f.allocator->ReleaseTensors(before);
    for (uint32_t s = 0; s < 16; ++s) {
      EXPECT_EQ(f.allocator->held_before[s], c.marked && (s < 4 || s >= 8)) << c.name << " slice " << s;
    }

    SramTensorList group;
    for (const auto& [kind, blocks] : c.group)
      group.push_back(f.Add("g" + std::to_string(group.size()), kind, 4, blocks));
    const TensorSramAllocationMap map = f.allocator->PlaceGroupInFreeSlices(group, f.infos, c.from_bottom, 0, false);
    ASSERT_EQ(map.size(), group.size()) << c.name;
    EXPECT_EQ(map.at(group.front()).sram_positions.front(), SramPosition(c.start, 0)) << c.name;
  }
}

TEST(GroupPlacementTest, FirstGenerationStacksWithAGapWhenStepsDoNotLineUp) {
  struct Case {
    const char* name;
    int32_t speed_a;
    int32_t speed_b;
    int32_t second_y;
  };
  // A gap is one layout-block row of the first tensor: with one-element blocks its whole size.
  const Case kCases[] = {{"speeds on the block", 0, 2, 160}, {"an unknown speed", -1, 0, 320}};
  for (const Case& c : kCases) {
    Fixture f(kMarchQ7);
    const Tensor* a = f.Add("a", kTensorWeight, 4, 10);
    const Tensor* b = f.Add("b", kTensorWeight, 4, 10);
    f.infos[a].roi_h_speed = c.speed_a;
    f.infos[b].roi_h_speed = c.speed_b;
    const TensorSramAllocationMap map = f.allocator->PlaceGroupInFreeSlices({a, b}, f.infos, true, 0, false);
    ASSERT_EQ(map.size(), 2u) << c.name;
    EXPECT_EQ(map.at(b).sram_positions, std::vector<SramPosition>{SramPosition(0, c.second_y)}) << c.name;
    EXPECT_EQ(f.allocator->ComputeAllocatedDims().at(b).sram_positions, map.at(b).sram_positions) << c.name;
    EXPECT_EQ(map.at(b).sram_ranges, std::vector<SramRange>{Range(0, 0, 1024, false)}) << c.name;
  }
}

TEST(GroupPlacementTest, DoubleBuffersAskForTwiceTheSlices) {
  for (const uint32_t code : {kMarchQ7, kMarchV3S}) {
    Fixture f(code);
    // Slices 12-15 taken: the eight slices go below them.
    const Tensor* other = f.Add("other", kTensorWeight, 4, 1);
    ASSERT_EQ(f.allocator->PlaceGroupInFreeSlices({other}, f.infos, false, 0, false).size(), 1u);
    const Tensor* w = f.Add("w", kTensorWeight, 4, 10);
    f.infos[w].ping_pong = true;
    const TensorSramAllocationMap map = f.allocator->PlaceGroupInFreeSlices({w}, f.infos, false, 0, false);
    ASSERT_EQ(map.size(), 1u) << code;
    const TensorSramAllocation& entry = map.at(w);
    ASSERT_EQ(entry.sram_ranges.size(), 2u) << code;
    EXPECT_EQ(entry.sram_ranges[0].slice_id, 4) << code;
    EXPECT_EQ(entry.sram_ranges[1].slice_id, 8) << code;
    EXPECT_EQ(entry.sram_positions[1], SramPosition(8, 0)) << code;
    ASSERT_EQ(f.allocator->placements.size(), 3u) << code;
    EXPECT_EQ(f.allocator->placements[1].ping_pong_index, 0) << code;
    EXPECT_EQ(f.allocator->placements[2].ping_pong_index, 1) << code;
    EXPECT_EQ(f.allocator->placements[2].start_slice, 8) << code;
    EXPECT_EQ(f.allocator->ComputeAllocatedDims().at(w).sram_ranges, entry.sram_ranges) << code;
  }
}

TEST(GroupPlacementTest, ReservedSlicesHoldTheirTensorAlone) {
  Fixture f(kMarchQ7);
  const Tensor* w = f.Add("w", kTensorWeight, 4, 10);
  f.infos[w].reserved_slice_begin = 8;
  f.infos[w].reserved_slice_count = 8;
  auto clone = f.allocator->Clone();
  const TensorSramAllocationMap map = clone->PlaceGroupInFreeSlices({w}, f.infos, true, 3, true);
  ASSERT_EQ(map.size(), 1u);
  // All eight slices, as two slice-group rows; no spare rows, no move to the end.
  EXPECT_EQ(map.at(w).sram_ranges, std::vector<SramRange>{Range(8, 0, 2048, false)});
  EXPECT_EQ(map.at(w).sram_positions, std::vector<SramPosition>{SramPosition(8, 0)});
  for (uint32_t s = 8; s < 16; ++s) EXPECT_TRUE(clone->slice_tenants[s].test(0)) << s;

  // Slice 12 taken: nothing fits and nothing is committed.
  const Tensor* other = f.Add("other", kTensorWeight, 1, 1);
  SramGroupPlacement taken(&f.march, {other}, other->GetRealDim());
  taken.start_slice = taken.first_slice = 12;
  taken.group_count = 1;
  taken.size = 1024;
  taken.slice_offset = taken.row_block_begin = 0;
  taken.row_block_count = 1;
  ASSERT_TRUE(f.allocator->CommitPlacement(std::move(taken)));
  EXPECT_TRUE(f.allocator->PlaceGroupInFreeSlices({w}, f.infos, true, 0, false).empty());
  EXPECT_EQ(f.allocator->placements.size(), 1u);
  // Too few reserved slices for the need.
  f.infos[w].reserved_slice_begin = 0;
  f.infos[w].reserved_slice_count = 2;
  EXPECT_TRUE(f.allocator->PlaceGroupInFreeSlices({w}, f.infos, true, 0, false).empty());
}

TEST(GroupPlacementTest, SpareRowsAndTheMoveToTheEnd) {
  struct Case {
    const char* name;
    int32_t kind;
    int32_t spare;
    bool align_to_end;
    SramRange range;
    SramPosition position;
  };
  // A plain feature of width 4 (below 16 / 3) takes the spare rows ahead of it; a weight does not.
  const Case kCases[] = {
      {"feature, 2 spare rows", kTensorFeature, 2, false, Range(0, 0, 3072, true), SramPosition(8, 0)},
      {"weight, spare rows unused", kTensorWeight, 2, false, Range(0, 0, 1024, false), SramPosition(0, 0)},
      // 54 blocks left in the row: the group starts 53 blocks down.
      {"moved to the end", kTensorFeature, 0, true, Range(0, 0, 1024, true), SramPosition(0, 848)},
  };
  for (const Case& c : kCases) {
    Fixture f(kMarchQ7);
    const Tensor* t = f.Add("t", c.kind, 4, 10);
    const TensorSramAllocationMap map =
        f.allocator->PlaceGroupInFreeSlices({t}, f.infos, true, c.spare, c.align_to_end);
    ASSERT_EQ(map.size(), 1u) << c.name;
    EXPECT_EQ(map.at(t).sram_ranges, std::vector<SramRange>{c.range}) << c.name;
    EXPECT_EQ(map.at(t).sram_positions, std::vector<SramPosition>{c.position}) << c.name;
    EXPECT_EQ(f.allocator->ComputeAllocatedDims().at(t).sram_positions, map.at(t).sram_positions) << c.name;
  }
}

TEST(GroupPlacementTest, LimitsOfAGroup) {
  for (const uint32_t code : {kMarchQ7A, kMarchV31}) {
    // More slice-group rows than a partial feature may span.
    Fixture f(code);
    const Tensor* big = f.Add("big", kTensorFeature, 1, 17 * 64);
    f.tensors.back()->extra_alignment = {0, 1, 0, 0};  // its H is partial on the second generation
    EXPECT_TRUE(f.allocator->PlaceGroupInFreeSlices({big}, f.infos, true, 0, false).empty()) << code;
    // No run of free slices.
    const Tensor* wide = f.Add("wide", kTensorWeight, 16, 65);
    EXPECT_TRUE(f.allocator->PlaceGroupInFreeSlices({wide}, f.infos, true, 0, false).empty()) << code;
    EXPECT_TRUE(testing::IsEmpty(*f.allocator)) << code;
    // A tensor of no bytes still takes one row block.
    const Tensor* none = f.Add("none", kTensorWeight, 2, 0);
    ASSERT_EQ(f.allocator->PlaceGroupInFreeSlices({none}, f.infos, true, 0, false).size(), 1u) << code;
    EXPECT_EQ(f.allocator->placements[0].row_block_count, 1) << code;
  }
}

TEST(GroupPlacementTest, InPlaceMembersShareTheRepresentativesPlace) {
  Fixture f(kMarchV31);
  const Tensor* input = f.Add("input", kTensorFeature, 4, 3);
  const Tensor* output = f.Add("output", kTensorFeature, 4, 3);
  const SramTensorList group = {input, output};
  f.infos[input].in_place_group = &group;
  f.infos[input].is_repr = false;
  f.infos[output].in_place_group = &group;
  const TensorSramAllocationMap map = f.allocator->PlaceGroupInFreeSlices({output}, f.infos, true, 0, false);
  ASSERT_EQ(map.size(), 2u);
  EXPECT_EQ(map.at(input).sram_ranges, map.at(output).sram_ranges);
  EXPECT_TRUE(map.at(input).shares_slices);
  ASSERT_EQ(f.allocator->placements.size(), 1u);
  EXPECT_EQ(f.allocator->placements[0].tensors, group);
  // Only the representative is a key of the allocator's own map.
  EXPECT_EQ(f.allocator->ComputeAllocatedDims().count(input), 0u);
  // A member already placed may not be placed again.
  EXPECT_DEATH(f.allocator->PlaceGroupInFreeSlices({output}, f.infos, true, 0, false), "internal error: \n");
}

TEST(GroupPlacementTest, BrokenGroupsAreInternalErrors) {
  struct Case {
    const char* name;
    uint32_t code;
    std::function<void(Fixture&, SramTensorList&)> setup;
    const char* message;
  };
  static SramTensorList in_place;
  const Case kCases[] = {
      {"not a representative", kMarchQ7, [](Fixture& f, SramTensorList& g) { f.infos[g[1]].is_repr = false; },
       "b is not a repr tensor"},
      {"reserved slices in a group", kMarchQ7,
       [](Fixture& f, SramTensorList& g) { f.infos[g[1]].reserved_slice_count = 4; },
       "tensor with reserved slices must have its own group"},
      {"reserved slices on the second generation", kMarchV31,
       [](Fixture& f, SramTensorList& g) {
         f.infos[g[0]].reserved_slice_begin = 4;
         g.pop_back();
       },
       "TNX25 do not have reserved slices"},
      {"a tensor twice", kMarchV31, [](Fixture&, SramTensorList& g) { g[1] = g[0]; }, "duplicated a"},
      {"another width", kMarchQ7, [](Fixture& f, SramTensorList& g) { g[1] = f.Add("c", kTensorWeight, 2, 1); },
       "c has different group width from 2, should be 4"},
      {"another double buffering", kMarchV31, [](Fixture& f, SramTensorList& g) { f.infos[g[1]].ping_pong = true; },
       "b has different ping-pong attribute"},
      {"members of other extents", kMarchQ7,
       [](Fixture& f, SramTensorList& g) {
         in_place = {f.Add("m", kTensorFeature, 4, 1), g[1]};
         f.infos[g[1]].in_place_group = &in_place;
         f.infos[in_place[0]].allocated_dim.c += 1;
       },
       "different allocation dim for in-place tensors\\?"},
      {"members of other speeds", kMarchV31,
       [](Fixture& f, SramTensorList& g) {
         in_place = {f.Add("m", kTensorFeature, 4, 1), g[1]};
         f.infos[g[1]].in_place_group = &in_place;
         f.infos[in_place[0]].roi_h_speed = 4;
       },
       "different roi_h_speed for in-place tensors\\?"},
  };
  for (const Case& c : kCases) {
    Fixture f(c.code);
    SramTensorList group = {f.Add("a", kTensorWeight, 4, 1), f.Add("b", kTensorWeight, 4, 1)};
    c.setup(f, group);
    EXPECT_DEATH(f.allocator->PlaceGroupInFreeSlices(group, f.infos, true, 0, false),
                 std::string("internal error: ") + c.message + "\n")
        << c.name;
  }
}

TEST(RowBlocksTest, SizesOfARequest) {
  SramTestMarch march(kMarchQ7, 16, 1024);
  auto allocator = MakeSramAllocator(&march);
  // A row of a width-4 tensor is 128 bytes; a row block 16 rows.
  struct Case {
    const char* name;
    uint32_t bytes;
    int32_t extra_rows;
    bool power_of_two;
    uint32_t want;
  };
  const Case kCases[] = {{"one byte", 1, 0, false, 1},
                         {"exactly ten blocks", 20480, 0, false, 10},
                         {"one byte more", 20481, 0, false, 11},
                         {"extra rows", 20480, 17, false, 12},
                         {"power of two rows: 161 rows to 256", 20481, 0, true, 16},
                         {"power of two of nothing is one row", 0, 0, true, 1},
                         {"nothing", 0, 0, false, 0}};
  for (const Case& c : kCases) {
    auto t = MakeSramTensor("t", kTensorWeight, 4, c.bytes);
    EXPECT_EQ(allocator->ComputeRowBlocks(t.get(), t->GetRealDim(), false, c.extra_rows, c.power_of_two).need, c.want)
        << c.name;
  }
  // The byte count is formed in 64 bits: 2^32 + 2048 bytes are 2^21 + 1 blocks, not one.
  auto huge = MakeSramTensor("huge", kTensorWeight, 4, 1);
  EXPECT_EQ(allocator->ComputeRowBlocks(huge.get(), {2, 1024, 1024, 2049}, false, 0, false).need, 1024u * 2049);
  auto nibbles = Tensor::Create("nibbles", kTensorWeight, ELEMENT_TYPE_INT4);
  nibbles->attributes->layout = testing::SramTestWidthLayout(4);
  EXPECT_DEATH(allocator->ComputeRowBlocks(nibbles.get(), {1, 1, 1, 3}, false, 0, false),
               "internal error: 12 cannot be divisible by 8\n");
}

TEST(RowBlocksTest, AlignedNeedOfAFeature) {
  SramTestMarch march(kMarchV31, 16, 1024);
  auto allocator = MakeSramAllocator(&march);
  auto t = MakeSramTensor("t", kTensorFeature, 4, 1);
  TensorSramInfoMap infos;
  infos[t.get()] = MakeInfo(*t);
  // 10 rows of C at 2048 bytes, H 3: 30 blocks; H aligned to 4 would be 40.
  infos[t.get()].allocated_dim = {1, 3, 1, 2048 * 10};
  EXPECT_EQ(allocator->ComputeAlignedRowBlocks(t.get(), infos), 0u);
  t->attributes->stage_dim_a = {1, 4, 1, 1};
  EXPECT_EQ(allocator->ComputeAlignedRowBlocks(t.get(), infos), 40u);
  infos[t.get()].extra_rows = 16;  // one more block
  EXPECT_EQ(allocator->ComputeAlignedRowBlocks(t.get(), infos), 41u);
  auto w = MakeSramTensor("w", kTensorWeight, 4, 1);
  infos[w.get()] = MakeInfo(*w);
  w->attributes->stage_dim_a = {1, 4, 1, 1};
  EXPECT_EQ(allocator->ComputeAlignedRowBlocks(w.get(), infos), 0u);
}

// The unit a feature's tiles are cut in rounds a tile up, never the feature held whole: a reorder's
// output cut in its input's 8-channel blocks while it holds 4 takes no more than its own 4 when a
// later group loads it whole.
TEST(RowBlocksTest, AFeatureHeldWholeIsNotRoundedPastItsOwnExtent) {
  SramTestMarch march(kMarchV31, 16, 1024);
  auto allocator = MakeSramAllocator(&march);
  struct Case {
    const char* name;
    T4<uint32_t> allocated;
    T4<uint32_t> unit;
    uint32_t want;
  };
  // 20480 bytes of C are 10 blocks; the feature's own extent is 1 x 3 x 1 x 20480.
  const Case kCases[] = {
      {"whole, its C cut in units of twice its own", {1, 3, 1, 20480}, {1, 1, 1, 40960}, 0},
      {"whole, its H cut in units of 4", {1, 3, 1, 20480}, {1, 4, 1, 1}, 0},
      {"two rows of it, H cut in units of 4", {1, 2, 1, 20480}, {1, 4, 1, 1}, 40},
      {"half of its C, cut in units of twice its own", {1, 3, 1, 10240}, {1, 1, 1, 40960}, 60},
  };
  for (const Case& c : kCases) {
    auto t = MakeSramTensor("t", kTensorFeature, 4, 1);
    t->SetRealDimVector({1, 3, 1, 20480});
    t->SetAlignedDim({1, 3, 1, 20480});
    t->attributes->stage_dim_a = c.unit;
    TensorSramInfoMap infos;
    infos[t.get()] = MakeInfo(*t);
    infos[t.get()].allocated_dim = c.allocated;
    EXPECT_EQ(allocator->ComputeAlignedRowBlocks(t.get(), infos), c.want) << c.name;
  }
}

}  // namespace
}  // namespace qxdk
