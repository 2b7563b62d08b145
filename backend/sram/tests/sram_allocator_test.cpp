// The SRAM allocator's records and occupancy: the free-slice search, the commit of placements and
// their tenant limit, cloning, and the allocation map of both generations.
#include "backend/sram_allocator.h"

#include <gtest/gtest.h>

#include <stdexcept>

#include "backend/layer_group/tests/sram_test_support.h"

namespace qxdk {
namespace {

using testing::MakeSramTensor;
using testing::SramTestMarch;

// A placement of `tensor` on `count` slice-group rows from `start`, data from group row `first`
// (counted in groups) at row block `begin`.
SramGroupPlacement Place(const MarchConfig& march, const Tensor& tensor, int32_t start, int32_t count, int32_t first,
                         int32_t begin, int32_t blocks) {
  // Passes the real extent to the constructor, so tests that need other extents or several
  // in-place tensors overwrite the fields afterwards.
  SramGroupPlacement p(&march, {&tensor}, tensor.GetRealDim());
  const int32_t w = static_cast<int32_t>(TensorBlockUnits(tensor, march));
  p.start_slice = start;
  p.slice_offset = 0;
  p.group_count = count;
  p.size = count * static_cast<int32_t>(march.slice_height);
  // One group row spans `w` slices, so the data begins `first` whole rows past the start: start 4,
  // first 1 and width 4 give slice 8.
  p.first_slice = start + first * w;
  p.row_block_begin = begin;
  p.row_block_count = blocks;
  return p;
}

// One SRAM geometry to run a test on: its slice count and the rows in each slice. The name only
// labels failure messages.
struct MarchCase {
  const char* name;
  uint32_t code;
  uint32_t slices;
  uint32_t height;
};

// Two marches of each generation, with both 16 and 32 slices, so expected values that depend on
// the geometry are computed from the case.
const MarchCase kMarches[] = {{"Q7 16x1024", kMarchQ7, 16, 1024},
                              {"Q7A 32x2048", kMarchQ7A, 32, 2048},
                              {"V31 16x2048", kMarchV31, 16, 2048},
                              {"V3E 32x1024", kMarchV3E, 32, 1024}};

TEST(SramAllocatorTest, FreshAllocatorFindsLowestOrHighestAlignedRun) {
  struct Case {
    uint32_t count;
    uint32_t alignment;
  };
  // Mixes counts that are multiples of the alignment with counts that are not, and 16 slices fill
  // the smaller SRAMs completely.
  const Case kCases[] = {{1, 1}, {3, 2}, {4, 4}, {5, 4}, {7, 8}, {16, 4}};
  for (const MarchCase& m : kMarches) {
    SramTestMarch march(m.code, m.slices, m.height);
    auto allocator = MakeSramAllocator(&march);
    for (const Case& c : kCases) {
      EXPECT_EQ(allocator->FindFreeSlices(c.count, c.alignment, true), 0u) << m.name << " " << c.count;
      // The highest start is the last possible one rounded down to the alignment: 5 slices of 16
      // at alignment 4 could start at 11, which rounds down to 8.
      EXPECT_EQ(allocator->FindFreeSlices(c.count, c.alignment, false),
                (m.slices - c.count) / c.alignment * c.alignment)
          << m.name << " " << c.count;
    }
    // Asking for one slice more than the SRAM has must fail in both directions. It stands apart
    // from the table because the formula above would wrap below zero.
    EXPECT_EQ(allocator->FindFreeSlices(m.slices + 1, 1, true), SramAllocator::kNoFreeSlices) << m.name;
    EXPECT_EQ(allocator->FindFreeSlices(m.slices + 1, 1, false), SramAllocator::kNoFreeSlices) << m.name;
  }
}

TEST(SramAllocatorTest, FreeSliceSearchAroundPlacements) {
  SramTestMarch march(kMarchV31, 16, 1024);
  // Each taken run is one placement of a width-1 tensor.
  struct Case {
    const char* name;
    std::vector<std::pair<int32_t, int32_t>> taken;  // first slice, slices
    uint32_t count;
    uint32_t alignment;
    bool from_bottom;
    uint32_t want;
  };
  // In the highest-run case slices 0-5 and 7-11 are free; the upper run rounds up to 8 and still
  // holds 8-11. In the too-short case slices 1-5 are free, but the aligned start 4 leaves two of
  // the four slices wanted.
  const Case kCases[] = {
      {"after slices 0-3", {{0, 4}}, 4, 4, true, 4},
      {"highest start of the highest run", {{0, 4}}, 4, 4, false, 12},
      {"a taken aligned start is skipped", {{1, 1}, {4, 1}}, 4, 4, true, 8},
      {"the start rounds up past a taken slice", {{0, 1}}, 3, 2, true, 2},
      {"the highest run that fits, not the last", {{12, 4}, {6, 1}}, 4, 4, false, 8},
      {"a run too short after alignment", {{0, 1}, {6, 10}}, 4, 4, true, SramAllocator::kNoFreeSlices},
      {"the whole SRAM taken", {{0, 16}}, 1, 1, false, SramAllocator::kNoFreeSlices},
  };
  for (const Case& c : kCases) {
    auto allocator = MakeSramAllocator(&march);
    // Placements refer to tensors by plain pointer, so the tensors are kept alive for as long as
    // the allocator is used.
    std::vector<std::shared_ptr<Tensor>> keep;
    for (const auto& [first, slices] : c.taken) {
      keep.push_back(MakeSramTensor("t", kTensorWeight, 1, 64));
      // Each placement holds a single row block, yet the expected results need its whole run of
      // slices to count as taken.
      ASSERT_TRUE(allocator->CommitPlacement(Place(march, *keep.back(), first, slices, 0, 0, 1))) << c.name;
    }
    EXPECT_EQ(allocator->FindFreeSlices(c.count, c.alignment, c.from_bottom), c.want) << c.name;
  }
}

TEST(SramAllocatorTest, ReservedSlicesAreNotFree) {
  SramTestMarch march(kMarchQ7, 16, 1024);
  auto allocator = MakeSramAllocator(&march);
  allocator->SetSliceReserved(1, true);
  allocator->SetSliceReserved(5, true);
  // Slices 4 and 5 are asked for, and the reserved slice 5 is enough to refuse the run.
  EXPECT_FALSE(allocator->AreSlicesFree(4, 2));
  EXPECT_TRUE(allocator->AreSlicesFree(6, 10));
  // An empty run is free even when it starts at a reserved slice.
  EXPECT_TRUE(allocator->AreSlicesFree(5, 0));
  EXPECT_FALSE(allocator->AreSlicesFree(15, 2));  // past the last slice
  // Start 0 is blocked by reserved slice 1 and start 4 by slice 5, so the lowest aligned start is
  // 8.
  EXPECT_EQ(allocator->FindFreeSlices(4, 4, true), 8u);
}

TEST(SramAllocatorTest, RowBlocksOfAPlacementWrapInsideItsGroupRows) {
  SramTestMarch march(kMarchV31, 16, 1024);
  // Each slice has a 64-bit word with one bit per row block; these are the bits of blocks 60 to
  // 63.
  const uint64_t top4 = 0xF000000000000000ull;
  struct Case {
    const char* name;
    int32_t count;
    int32_t first;               // group row where the data begins
    std::vector<uint64_t> want;  // slices 0-7
  };
  // Eight blocks from block 60 fill 60-63 of the row where the data begins and blocks 0-3 of the
  // next. With two rows of four slices, data that begins in the second row continues in slices
  // 0-3.
  const Case kCases[] = {
      {"60 + 8 from the first row", 2, 0, {top4, top4, top4, top4, 0xF, 0xF, 0xF, 0xF}},
      {"60 + 8 from the second row wraps to the first", 2, 1, {0xF, 0xF, 0xF, 0xF, top4, top4, top4, top4}},
  };
  for (const Case& c : kCases) {
    auto allocator = MakeSramAllocator(&march);
    auto t = MakeSramTensor("t", kTensorFeature, 4, 64);
    ASSERT_TRUE(allocator->CommitPlacement(Place(march, *t, 0, c.count, c.first, 60, 8))) << c.name;
    EXPECT_EQ(testing::RowBlockWords(*allocator, 0, 7), c.want) << c.name;
    // The allocator's first placement has number 0, and that bit marks it as a tenant of the eight
    // slices it covers.
    for (uint32_t s = 0; s < 8; ++s) EXPECT_TRUE(allocator->slice_tenants[s].test(0)) << c.name << " " << s;
    // Slice 8 is the first one past the two group rows and must stay untouched.
    EXPECT_TRUE(allocator->slice_tenants[8].none()) << c.name;
  }
}

TEST(SramAllocatorTest, TakenRowBlocksCannotBeCommittedTwice) {
  SramTestMarch march(kMarchV31, 16, 1024);
  auto allocator = MakeSramAllocator(&march);
  auto a = MakeSramTensor("a", kTensorFeature, 4, 64);
  auto b = MakeSramTensor("b", kTensorFeature, 4, 64);
  // Takes blocks 10 to 14 of slices 0-3.
  ASSERT_TRUE(allocator->CommitPlacement(Place(march, *a, 0, 1, 0, 10, 5)));
  // Blocks 20-29 of the same slices are still free; 14 is not.
  EXPECT_TRUE(allocator->CommitPlacement(Place(march, *b, 0, 1, 0, 20, 10)));
  // A death test runs its statement in a child process, so the failed commit leaves this allocator
  // as it was for the check that follows.
  EXPECT_DEATH(allocator->CommitPlacement(Place(march, *b, 0, 1, 0, 14, 1)), "internal error: \n");
  // More blocks than the placement's rows hold would come round to its own first blocks.
  EXPECT_DEATH(allocator->CommitPlacement(Place(march, *b, 4, 1, 0, 0, 65)), "internal error: \n");
}

TEST(SramAllocatorTest, TheTwoHundredFiftySeventhPlacementIsRefusedAndAFreedNumberReused) {
  SramTestMarch march(kMarchQ7, 16, 1024);
  auto allocator = MakeSramAllocator(&march);
  std::vector<std::shared_ptr<Tensor>> tensors;
  // Slice i % 16 and block i / 16 give each placement a block of its own: number 100 lands on
  // slice 4, block 6. Together they use blocks 0-15 of the 16 slices.
  for (int32_t i = 0; i < 256; ++i) {
    tensors.push_back(MakeSramTensor("t" + std::to_string(i), kTensorWeight, 1, 64));
    ASSERT_TRUE(allocator->CommitPlacement(Place(march, *tensors.back(), i % 16, 1, 0, i / 16, 1))) << i;
  }
  auto late = MakeSramTensor("late", kTensorWeight, 1, 64);
  // Block 40 of slice 0 is free, so the refusal can only come from the tenant limit. The snapshot
  // shows that a refused commit changes no row blocks.
  const auto before = allocator->slice_row_blocks;
  EXPECT_FALSE(allocator->CommitPlacement(Place(march, *late, 0, 1, 0, 40, 1)));
  EXPECT_EQ(allocator->slice_row_blocks, before);
  EXPECT_EQ(allocator->placements.size(), 256u);

  // Releasing the only tensor of a placement empties its record but leaves the slot in the list,
  // so the numbers of the other placements do not shift.
  allocator->ReleaseTensors({tensors[100].get()});
  EXPECT_TRUE(allocator->placements[100].tensors.empty());
  ASSERT_TRUE(allocator->CommitPlacement(Place(march, *late, 0, 1, 0, 40, 1)));
  // The size stays at 256 because the new placement takes over the emptied slot instead of adding
  // one.
  EXPECT_EQ(allocator->placements.size(), 256u);
  ASSERT_EQ(allocator->placements[100].tensors.size(), 1u);
  EXPECT_EQ(allocator->placements[100].tensors[0], late.get());
  // The reused number now marks slice 0, where the new placement lies, although its former holder
  // was on slice 4.
  EXPECT_TRUE(allocator->slice_tenants[0].test(100));
}

TEST(SramAllocatorTest, ClonesKeepTheirOwnOccupancy) {
  for (const MarchCase& m : kMarches) {
    SramTestMarch march(m.code, m.slices, m.height);
    auto source = MakeSramAllocator(&march);
    auto a = MakeSramTensor("a", kTensorWeight, 4, 64);
    auto b = MakeSramTensor("b", kTensorWeight, 4, 64);
    ASSERT_TRUE(source->CommitPlacement(Place(march, *a, 0, 1, 0, 0, 3)));
    // Reserves a slice as well, so the comparison below covers reservations and not just
    // placements.
    source->SetSliceReserved(9, true);

    auto clone = source->Clone();
    const SramAllocator& clone_ref = *clone;
    const SramAllocator& source_ref = *source;
    // On a reference to a polymorphic object typeid gives the dynamic type, so a clone that lost
    // its derived class would fail here.
    EXPECT_EQ(typeid(clone_ref), typeid(source_ref)) << m.name;
    // The clone points to the same march configuration; only the occupancy is its own.
    EXPECT_EQ(clone->march_config, &march) << m.name;
    EXPECT_EQ(clone->slice_tenants, source->slice_tenants) << m.name;
    EXPECT_EQ(clone->slice_row_blocks, source->slice_row_blocks) << m.name;
    EXPECT_EQ(clone->reserved_slice_words(), source->reserved_slice_words()) << m.name;
    ASSERT_EQ(clone->placements.size(), 1u) << m.name;
    EXPECT_EQ(clone->placements[0].tensors[0], a.get()) << m.name;

    // Changes run both ways: the clone gains b without the source seeing it, then the source drops
    // a while the clone keeps it.
    ASSERT_TRUE(clone->CommitPlacement(Place(march, *b, 4, 1, 0, 0, 2)));
    EXPECT_EQ(source->placements.size(), 1u) << m.name;
    EXPECT_TRUE(source->slice_tenants[4].none()) << m.name;
    source->ReleaseTensors({a.get()});
    // 0x7 is the three bits of row blocks 0 to 2 that a took before the clone was made.
    EXPECT_EQ(clone->slice_row_blocks[0], 0x7u) << m.name;
    EXPECT_EQ(clone->placements[0].tensors[0], a.get()) << m.name;
    // Each answers which slices are free from its own occupancy.
    for (const uint32_t s : {0u, 4u, 9u}) {
      // The source has released a and never held b, so only its reserved slice 9 is taken.
      EXPECT_EQ(source->IsSliceFree(s), s != 9) << m.name << " slice " << s;
      // In the clone slice 0 belongs to a, slice 4 to b, and slice 9 is reserved.
      EXPECT_EQ(clone->IsSliceFree(s), false) << m.name << " slice " << s;
    }
    const auto copy = MakeSramAllocator(&march);
    // Copying state into an existing allocator must give the same answers as cloning, so each
    // slice is compared.
    copy->CopyStateFrom(*clone);
    for (uint32_t s = 0; s < m.slices; ++s) {
      EXPECT_EQ(copy->IsSliceFree(s), clone->IsSliceFree(s)) << m.name << " slice " << s;
    }
  }
}

TEST(SramAllocatorTest, MarchCodesChooseTheGeneration) {
  struct Case {
    uint32_t code;
    bool second;
  };
  for (const Case& c : {Case{kMarchQ7, false}, Case{kMarchQ7A, false}, Case{kMarchV31, true}, Case{kMarchV3E, true},
                        Case{kMarchV3S, true}}) {
    SramTestMarch march(c.code, 16, 1024);
    auto allocator = MakeSramAllocator(&march);
    // Checking both casts shows that the allocator is of the expected class and not of the other
    // one.
    EXPECT_EQ(dynamic_cast<V31SramAllocator*>(allocator.get()) != nullptr, c.second) << c.code;
    EXPECT_EQ(dynamic_cast<Q7SramAllocator*>(allocator.get()) != nullptr, !c.second) << c.code;
  }
  SramTestMarch q7(kMarchQ7, 16, 1024);
  SramTestMarch v31(kMarchV31, 16, 1024);
  EXPECT_DEATH(V31SramAllocator{&q7}, "internal error: invalid march\n");
  EXPECT_DEATH(Q7SramAllocator{&v31}, "internal error: invalid march\n");
  // Overwritten only here, because the check two lines up needs a true Q7 march. The new code
  // belongs to neither generation, so no allocator can be chosen.
  q7.march = 0x123456;
  EXPECT_DEATH(MakeSramAllocator(&q7), "unreachable code: .*invalid march\n");
  SramTestMarch q7a(kMarchQ7A, 16, 1024);
  testing::BareLayerGroup group(q7a);
  MinAllocatedDimMap dims;
  // Placing special tensors is not available on the allocator made for this march, so the call
  // ends the process even with empty arguments.
  EXPECT_DEATH(MakeSramAllocator(&q7a)->AllocateSpecialTensors(group, {}, dims, {}, false, false),
               "unreachable code: .*should implement this function in derived class\n");
}

// ---- The allocation map ----

TEST(AllocatedDimsTest, EmptyAndFreedAllocatorsGiveEmptyMaps) {
  for (const MarchCase& m : kMarches) {
    SramTestMarch march(m.code, m.slices, m.height);
    auto allocator = MakeSramAllocator(&march);
    EXPECT_TRUE(allocator->ComputeAllocatedDims().empty()) << m.name;
    auto a = MakeSramTensor("a", kTensorWeight, 4, 64);
    ASSERT_TRUE(allocator->CommitPlacement(Place(march, *a, 0, 1, 0, 0, 3)));
    allocator->ReleaseTensors({a.get()});
    // A released placement can leave an emptied record behind, and the map must skip it.
    EXPECT_TRUE(allocator->ComputeAllocatedDims().empty()) << m.name;
    EXPECT_TRUE(testing::IsEmpty(*allocator)) << m.name;
  }
}

TEST(AllocatedDimsTest, RangesPositionsAndDimsByGeneration) {
  for (const MarchCase& m : kMarches) {
    SramTestMarch march(m.code, m.slices, m.height);
    const bool second = march.is_second_generation;
    auto allocator = MakeSramAllocator(&march);
    auto member = MakeSramTensor("member", kTensorFeature, 4, 64);
    auto repr = MakeSramTensor("repr", kTensorFeature, 4, 64);
    // With tensors 4 slices wide, start 4 and first row 1, the placement spans slices 4-11 and its
    // data begins at slice 8.
    SramGroupPlacement p = Place(march, *repr, 4, 2, 1, 3, 5);
    // The last tensor is the representative and the only one to get a map entry. The two extents
    // differ, so taking the wrong one would show.
    p.tensors = {member.get(), repr.get()};
    p.allocated_dims = {{1, 1, 1, 8}, {1, 2, 3, 4}};
    // Offset, size and circular flag are set to values the helper would not compute, to show that
    // the range copies them from the record.
    p.slice_offset = 32;
    p.size = 900;
    p.circular = false;
    ASSERT_TRUE(allocator->CommitPlacement(std::move(p)));

    const TensorSramAllocationMap map = allocator->ComputeAllocatedDims();
    ASSERT_EQ(map.size(), 1u) << m.name;
    const TensorSramAllocation& entry = map.at(repr.get());
    ASSERT_EQ(entry.sram_ranges.size(), 1u) << m.name;
    const SramRange& range = entry.sram_ranges[0];
    // The range starts at the placement's start slice, while the position further down starts at
    // slice 8, where the data begins.
    EXPECT_EQ(range.slice_id, 4) << m.name;
    EXPECT_EQ(range.slice_offset, 32) << m.name;
    EXPECT_EQ(range.size, 900u) << m.name;
    EXPECT_EQ(range.slice_width, 4) << m.name;
    EXPECT_EQ(range.slice_height, m.height) << m.name;
    EXPECT_EQ(range.circular, 0) << m.name;
    // The first row of row block 3, or the placement's own offset on the second generation.
    const int32_t y = second ? 32 : static_cast<int32_t>(m.height / 64 * 3);
    // With 1024 rows a row block is 16 rows high, so block 3 begins at row 48; with 2048 rows it
    // begins at row 96.
    EXPECT_EQ(entry.sram_positions, std::vector<SramPosition>{SramPosition(8, y)}) << m.name;
    EXPECT_EQ(entry.allocated_dim, (T4<uint32_t>{1, 2, 3, 4})) << m.name;
    // A plain placement sets none of the sharing flags.
    EXPECT_FALSE(entry.shares_slices || entry.is_group_tensor || entry.is_chosen_one) << m.name;
  }
  SramTestMarch march(kMarchQ7, 16, 1024);
  auto allocator = MakeSramAllocator(&march);
  auto a = MakeSramTensor("a", kTensorWeight, 4, 64);
  ASSERT_TRUE(allocator->CommitPlacement(Place(march, *a, 0, 1, 0, 3, 1)));
  // Worked out by hand for one march, so the check does not lean on the formula above: 1024 / 64 *
  // 3 = 48.
  EXPECT_EQ(allocator->ComputeAllocatedDims().at(a.get()).sram_positions[0], SramPosition(0, 48));
}

TEST(AllocatedDimsTest, SecondBuffersFollowThePlacementOrder) {
  for (const MarchCase& m : kMarches) {
    SramTestMarch march(m.code, m.slices, m.height);
    auto allocator = MakeSramAllocator(&march);
    auto t = MakeSramTensor("t", kTensorFeature, 4, 64);
    // Built first but committed last. The order of commits, not of construction, puts the range at
    // slice 4 before the one at slice 8.
    SramGroupPlacement second = Place(march, *t, 8, 1, 0, 0, 2);
    second.ping_pong_index = 1;
    ASSERT_TRUE(allocator->CommitPlacement(Place(march, *t, 4, 1, 0, 0, 2)));
    ASSERT_TRUE(allocator->CommitPlacement(std::move(second)));
    const TensorSramAllocationMap map = allocator->ComputeAllocatedDims();
    const TensorSramAllocation& entry = map.at(t.get());
    ASSERT_EQ(entry.sram_ranges.size(), 2u) << m.name;
    EXPECT_EQ(entry.sram_ranges[0].slice_id, 4) << m.name;
    EXPECT_EQ(entry.sram_ranges[1].slice_id, 8) << m.name;
    EXPECT_EQ(entry.sram_positions[1].slice_id, 8) << m.name;
  }
}

TEST(AllocatedDimsTest, TheQuestionsOfOneTensorAgreeWithTheMap) {
  // Each tensor is asked after every placement: an in-place member that is not the
  // representative, a second buffer, a released placement and a tensor never placed.
  for (const MarchCase& m : kMarches) {
    SramTestMarch march(m.code, m.slices, m.height);
    auto allocator = MakeSramAllocator(&march);
    auto member = MakeSramTensor("member", kTensorFeature, 4, 64);
    auto repr = MakeSramTensor("repr", kTensorFeature, 4, 64);
    auto twice = MakeSramTensor("twice", kTensorFeature, 4, 64);
    auto freed = MakeSramTensor("freed", kTensorWeight, 4, 64);
    auto stranger = MakeSramTensor("stranger", kTensorFeature, 4, 64);
    const std::vector<const Tensor*> asked{member.get(), repr.get(), twice.get(), freed.get(), stranger.get()};
    // Compares the single-tensor answers with the full map. The captures are references, so each
    // call sees the allocator as it stands at that step.
    const auto agree = [&](const char* step) {
      const TensorSramAllocationMap map = allocator->ComputeAllocatedDims();
      for (const Tensor* t : asked) {
        EXPECT_EQ(allocator->IsAllocationMapKey(t), map.count(t) != 0) << m.name << ", " << step << ": " << t->name;
        const TensorSramAllocationMap one = allocator->ComputeAllocatedDimsOf(t);
        // A fatal failure leaves only this lambda, and it does so before the lookups below could
        // ask for a missing entry.
        ASSERT_EQ(one.size(), map.count(t)) << m.name << ", " << step << ": " << t->name;
        // Neither side has an entry here, so there is nothing further to compare.
        if (one.empty()) continue;
        const TensorSramAllocation& want = map.at(t);
        const TensorSramAllocation& got = one.at(t);
        EXPECT_EQ(got.sram_ranges, want.sram_ranges) << m.name << ", " << step << ": " << t->name;
        EXPECT_EQ(got.sram_positions, want.sram_positions) << m.name << ", " << step << ": " << t->name;
        EXPECT_EQ(got.allocated_dim, want.allocated_dim) << m.name << ", " << step << ": " << t->name;
      }
    };
    agree("empty");
    SramGroupPlacement group = Place(march, *repr, 0, 1, 0, 0, 2);
    group.tensors = {member.get(), repr.get()};
    // The extents run parallel to the tensors, one for each.
    group.allocated_dims = {member->GetRealDim(), repr->GetRealDim()};
    ASSERT_TRUE(allocator->CommitPlacement(std::move(group)));
    agree("in-place group");
    SramGroupPlacement second = Place(march, *twice, 8, 1, 0, 0, 2);
    second.ping_pong_index = 1;
    ASSERT_TRUE(allocator->CommitPlacement(Place(march, *twice, 4, 1, 0, 0, 2)));
    ASSERT_TRUE(allocator->CommitPlacement(std::move(second)));
    agree("two buffers");
    ASSERT_TRUE(allocator->CommitPlacement(Place(march, *freed, 12, 1, 0, 0, 2)));
    agree("one more");
    allocator->ReleaseTensors({freed.get()});
    agree("released");
    // The comparisons above would also pass if both answers were wrong in the same way, so the
    // expected keys are stated outright: the representative, but not the other member or the
    // released tensor.
    EXPECT_TRUE(allocator->IsAllocationMapKey(repr.get())) << m.name;
    EXPECT_FALSE(allocator->IsAllocationMapKey(member.get())) << m.name;
    EXPECT_FALSE(allocator->IsAllocationMapKey(freed.get())) << m.name;
  }
}

TEST(AllocatedDimsTest, TheMapAnswersTheInstructionIrsQuestions) {
  SramTestMarch march(kMarchV31, 16, 1024);
  auto allocator = MakeSramAllocator(&march);
  auto t = MakeSramTensor("t", kTensorFeature, 4, 64);
  auto stranger = MakeSramTensor("stranger", kTensorFeature, 4, 64);
  ASSERT_TRUE(allocator->CommitPlacement(Place(march, *t, 4, 1, 0, 2, 1)));
  const TensorSramAllocationMap map = allocator->ComputeAllocatedDims();
  const AllocationMapResults results(map);
  // The answers are read through the base interface, as a reader that does not know about the map
  // would get them.
  const SramAllocatorResults& read = results;
  EXPECT_EQ(read.GetAllocatedDim(*t), t->GetRealDim());
  EXPECT_EQ(read.GetRanges(*t), map.at(t.get()).sram_ranges);
  // The data begins at row block 2, but on this generation the row comes from the placement's
  // offset, which the helper sets to 0.
  EXPECT_EQ(read.GetPositions(*t), std::vector<SramPosition>{SramPosition(4, 0)});
  // A tensor with no entry throws instead of giving an empty list.
  EXPECT_THROW(read.GetRanges(*stranger), std::out_of_range);
}

TEST(AllocatedDimsTest, FaultyRecordsEndTheProcess) {
  SramTestMarch q7(kMarchQ7, 16, 1024);
  SramTestMarch v31(kMarchV31, 16, 1024);
  auto t = MakeSramTensor("t", kTensorFeature, 4, 64);
  // The same tensor placed twice as a first buffer: only the second generation keeps both.
  for (SramTestMarch* march : {&q7, &v31}) {
    auto allocator = MakeSramAllocator(march);
    ASSERT_TRUE(allocator->CommitPlacement(Place(*march, *t, 0, 1, 0, 0, 1)));
    // Uses slices 4-7, clear of the first placement, so the commit succeeds and the duplicate only
    // matters when the map is built.
    ASSERT_TRUE(allocator->CommitPlacement(Place(*march, *t, 4, 1, 0, 0, 1)));
    if (march->is_second_generation) {
      EXPECT_EQ(allocator->ComputeAllocatedDims().at(t.get()).sram_ranges.size(), 2u);
    } else {
      EXPECT_DEATH(allocator->ComputeAllocatedDims(),
                   "internal error: No pingpong but has more than one sram range and position\\?\n");
    }
    // A second buffer without a first.
    auto alone = MakeSramAllocator(march);
    SramGroupPlacement second = Place(*march, *t, 0, 1, 0, 0, 1);
    // The commit accepts a second buffer on its own; the missing first one is found when the map
    // is built, on both generations.
    second.ping_pong_index = 1;
    ASSERT_TRUE(alone->CommitPlacement(std::move(second)));
    EXPECT_DEATH(alone->ComputeAllocatedDims(), "internal error: \n");
    // Adds an extent with no tensor to match. The message changes from the one above, so the
    // extent count is tested before the missing first buffer.
    alone->placements[0].allocated_dims.push_back({1, 1, 1, 1});
    EXPECT_DEATH(alone->ComputeAllocatedDims(), "internal error: each tensor has a allocated dim\n");
  }
}

}  // namespace
}  // namespace qxdk
