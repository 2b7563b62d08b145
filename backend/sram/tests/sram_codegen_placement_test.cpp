// SRAM placement during code generation: the order of the tensors, free slice runs, the plain,
// shared and dual-address placements, roll-back, the release of placements, and the free-slice
// index against the slice-by-slice scan.
#include <gtest/gtest.h>

#include <bit>
#include <bitset>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "backend/layer_group/tests/sram_test_support.h"
#include "backend/sram_allocator.h"

namespace qxdk {
namespace {

using testing::MakeAllocInfo;
using testing::MakeSramTensor;
using testing::RowBlockBytes;
using testing::SramTestMarch;

// 16 slices of 1024 rows on the second generation: a row block is 16 rows.
struct Fixture {
  // The allocator is built on a pointer to the march. The march is declared first, so it exists
  // before the allocator and outlives it.
  explicit Fixture(uint32_t code = kMarchV31) : march(code, 16, 1024), allocator(MakeSramAllocator(&march)) {}

  // The byte count is chosen so that the tensor needs exactly `blocks` row blocks in a slice group
  // of its width: 3 blocks are 48 rows. The allocation info is keyed by the tensor's address, and
  // tests edit it before they allocate.
  const Tensor* Add(const std::string& name, int32_t kind, uint32_t width, uint32_t blocks) {
    tensors.push_back(MakeSramTensor(name, kind, width, blocks * RowBlockBytes(march, width)));
    infos[tensors.back().get()] = MakeAllocInfo(*tensors.back());
    return tensors.back().get();
  }
  // The same `allocations` map is passed on to later calls, so a test can build up an occupied
  // SRAM call by call.
  bool Allocate(const SramTensorList& list, const BusyRanges& reserved = {}, bool share = false) {
    return allocator->AllocateAtCodegen(allocations, list, infos, reserved, share);
  }
  // Reads the first place only, and throws for a tensor that was not placed.
  int32_t FirstSlice(const Tensor* t) const { return allocations.at(t).sram_positions.at(0).slice_id; }

  SramTestMarch march;
  std::shared_ptr<SramAllocator> allocator;
  std::vector<std::shared_ptr<Tensor>> tensors;
  TensorAllocInfoMap infos;
  TensorSramAllocationMap allocations;
};

// Tenants are bits numbered by placement. The cases sit around the 64-bit word borders, where a
// search word by word could pick the wrong word or bit: {5, 63} ends in the first word, {3, 64}
// starts the second.
TEST(CodegenPlacementTest, HighestTenantOfASlice) {
  struct Case {
    const char* name;
    std::vector<size_t> tenants;
    size_t want;
  };
  const Case kCases[] = {{"the first placement alone", {0}, 0},
                         {"the last bit of the first word", {5, 63}, 63},
                         {"the first bit of the second word", {3, 64}, 64},
                         {"a low and a high tenant", {1, 200}, 200},
                         {"the last placement", {0, 128, 255}, 255},
                         {"neighbours across a word", {127, 128, 129}, 129}};
  for (const Case& c : kCases) {
    std::bitset<SramAllocator::kMaxPlacements> tenants;
    for (const size_t t : c.tenants) tenants.set(t);
    EXPECT_EQ(HighestTenant(tenants), c.want) << c.name;
  }
  // An empty set has no right answer, so it ends the process instead of returning an index that
  // could pass for placement 0.
  EXPECT_DEATH(HighestTenant({}), "internal error: a slice without tenants has no highest one");
}

// Runs are inclusive at both ends, and the result is what the blocked runs leave of slices 0-15.
// For example [2, 4], [3, 6] and [7, 7] merge into 2-7, and [15, 20] is cut to slice 15, which
// leaves [0, 1] and [8, 14].
TEST(CodegenPlacementTest, FreeSliceRuns) {
  struct Case {
    const char* name;
    std::vector<SliceRun> blocked;
    std::vector<SliceRun> want;
  };
  const Case kCases[] = {{"nothing blocked", {}, {{0, 15}}},
                         {"[5, 5] splits the slices", {{5, 5}}, {{0, 4}, {6, 15}}},
                         {"overlapping and touching intervals", {{2, 4}, {3, 6}, {7, 7}, {15, 20}}, {{0, 1}, {8, 14}}},
                         {"intervals out of order", {{10, 12}, {0, 3}, {2, 2}}, {{4, 9}, {13, 15}}},
                         {"one interval inside another", {{1, 14}, {3, 5}}, {{0, 0}, {15, 15}}},
                         {"a reversed interval or one past the slices blocks nothing", {{9, 3}, {16, 20}}, {{0, 15}}},
                         {"everything", {{0, 15}}, {}}};
  for (const Case& c : kCases) EXPECT_EQ(CollectFreeSliceRuns(16, c.blocked), c.want) << c.name;
}

// A group starts at a multiple of its width. With slice 5 blocked and width 8, the run 0-4 is too
// short and the run 6-15 is entered at 8, not at 6.
TEST(CodegenPlacementTest, WidestFirstInTheFirstFreeAlignedSlices) {
  struct Case {
    const char* name;
    BusyRanges reserved;
    uint32_t width;
    int32_t want;
  };
  const Case kCases[] = {
      {"lowest free slices", {}, 4, 0},
      {"the run [0, 4] is too short for 8", {{{5, 5}, 1}}, 8, 8},
      {"run [3, 9] gives slice 4, not 3", {{{0, 2}, 1}, {{10, 15}, 7}}, 4, 4},
      {"an interval past the SRAM blocks only its own slices", {{{-3, 1}, 1}, {{14, 40}, 1}}, 2, 2},
  };
  for (const Case& c : kCases) {
    Fixture f;
    const Tensor* t = f.Add("t", kTensorFeature, c.width, 3);
    ASSERT_TRUE(f.Allocate({t}, c.reserved)) << c.name;
    EXPECT_EQ(f.FirstSlice(t), c.want) << c.name;
    // Three blocks of 16 rows give the 48 rows, counted from row 0 of the slices.
    EXPECT_EQ(f.allocations.at(t).sram_ranges, std::vector<SramRange>{SramRange(c.width, 1024, c.want, 0, 48)})
        << c.name;
  }
  // Width 4 goes before width 2 even when listed second; equal widths keep their order.
  Fixture f;
  // The wide tensors take slices 0-3 and 4-7 in list order, and the narrow one gets what follows.
  // Were the narrow one placed first, it would push the first aligned width-4 group to slice 4.
  const Tensor* narrow = f.Add("narrow", kTensorFeature, 2, 1);
  const Tensor* wide = f.Add("wide", kTensorFeature, 4, 1);
  const Tensor* wide2 = f.Add("wide2", kTensorWeight, 4, 1);
  ASSERT_TRUE(f.Allocate({narrow, wide, wide2}));
  EXPECT_EQ(f.FirstSlice(wide), 0);
  EXPECT_EQ(f.FirstSlice(wide2), 4);
  EXPECT_EQ(f.FirstSlice(narrow), 8);
  // Placements are stored in the order they were made, not in the order of the list.
  EXPECT_EQ(f.allocator->placements[0].tensors, SramTensorList{wide});
  EXPECT_FALSE(f.allocator->placements[1].circular);
  EXPECT_FALSE(f.allocations.at(wide).shares_slices);
}

TEST(CodegenPlacementTest, ConflictsKeepTheirSlices) {
  Fixture f;
  // A slice holds 64 blocks, so 70 blocks of width 4 spill into a second group of four slices.
  const Tensor* q = f.Add("q", kTensorFeature, 4, 70);  // two slice-group rows: slices 0-7
  ASSERT_TRUE(f.Allocate({q}));
  const Tensor* t = f.Add("t", kTensorFeature, 4, 1);
  f.infos[t].conflicts = {q};
  ASSERT_TRUE(f.Allocate({t}));
  EXPECT_EQ(f.FirstSlice(t), 8);
  // Without the conflict the free slices next to q's are taken.
  const Tensor* u = f.Add("u", kTensorFeature, 4, 1);
  ASSERT_TRUE(f.Allocate({u}));
  EXPECT_EQ(f.FirstSlice(u), 12);
  // A conflicting tensor of three places is a broken record.
  Fixture g;
  const Tensor* three = g.Add("three", kTensorWeight, 4, 1);
  const Tensor* v = g.Add("v", kTensorWeight, 4, 1);
  ASSERT_TRUE(g.Allocate({three}));
  // The copies are taken while the index is 1 and keep it; the original goes back to 0 afterwards.
  // The tensor then has one placement of index 0 and two of index 1.
  g.allocator->placements[0].ping_pong_index = 1;
  for (int i = 0; i < 2; ++i) {
    SramGroupPlacement copy = g.allocator->placements[0];
    copy.start_slice = copy.first_slice = 4 * (i + 1);
    // Commits directly to the allocator, past the allocations map, which still shows one place for
    // the tensor. The death below therefore comes from what the placements say.
    ASSERT_TRUE(g.allocator->CommitPlacement(std::move(copy)));
  }
  g.allocator->placements[0].ping_pong_index = 0;
  g.infos[v].conflicts = {three};
  EXPECT_DEATH(g.Allocate({v}), "internal error: Expected one or two sram ragne\n");
}

// In these positions the second number is a row: {0, 16} is slice 0 just above one block of 16
// rows, and {4, 0} is the bottom of the next group of four slices.
TEST(CodegenPlacementTest, SharedSlicesKeepOutOfConflictsPlacedBeforeOrInTheSameCall) {
  // Width-4 tensors of one block each, placed where they may share slices: a tensor shares the
  // first group above the others unless one of them conflicts with it.
  struct Case {
    const char* name;
    std::vector<std::vector<const char*>> calls;  // the tensors of each call, by name
    // Each pair is entered on its first tensor only. That is enough here, because in each case
    // where both are placed the first of the pair goes in after the second.
    std::vector<std::pair<const char*, const char*>> conflicts;
    std::vector<std::pair<const char*, SramPosition>> want;
  };
  const Case kCases[] = {
      {"no conflicts: one group", {{"a", "b"}}, {}, {{"a", {0, 0}}, {"b", {0, 16}}}},
      {"a conflict placed earlier in the same call", {{"a", "b"}}, {{"b", "a"}}, {{"a", {0, 0}}, {"b", {4, 0}}}},
      {"a conflict placed by an earlier call", {{"a"}, {"b"}}, {{"b", "a"}}, {{"a", {0, 0}}, {"b", {4, 0}}}},
      {"a conflict placed nowhere", {{"b"}}, {{"b", "x"}}, {{"b", {0, 0}}}},
      {"a conflict placed after another of the call",
       {{"a", "c", "b"}},
       {{"b", "c"}},
       {{"a", {0, 0}}, {"c", {0, 16}}, {"b", {4, 0}}}},
      {"conflicts from both calls",
       {{"a"}, {"c", "b"}},
       {{"b", "a"}, {"b", "c"}, {"c", "a"}},
       {{"a", {0, 0}}, {"c", {4, 0}}, {"b", {8, 0}}}},
  };
  for (const Case& c : kCases) {
    Fixture f;
    std::map<std::string, const Tensor*> named;
    // All four tensors exist in each case, so x can be named as a conflict although no call places
    // it.
    for (const char* name : {"a", "b", "c", "x"}) named[name] = f.Add(name, kTensorFeature, 4, 1);
    for (const auto& [tensor, conflict] : c.conflicts) f.infos[named[tensor]].conflicts.insert(named[conflict]);
    for (const auto& call : c.calls) {
      SramTensorList list;
      for (const char* name : call) list.push_back(named[name]);
      ASSERT_TRUE(f.Allocate(list, {}, true)) << c.name;
    }
    for (const auto& [name, position] : c.want) {
      EXPECT_EQ(f.allocations.at(named[name]).sram_positions, std::vector<SramPosition>{position})
          << c.name << ": " << name;
    }
  }
}

// A call places its whole list or nothing. The list mixes a tensor that already has a place, one
// that needs none, one that fits and one that does not.
TEST(CodegenPlacementTest, FailedCallsLeaveNoTrace) {
  Fixture f;
  const Tensor* held = f.Add("held", kTensorFeature, 4, 1);
  ASSERT_TRUE(f.Allocate({held}));
  const Tensor* unneeded = f.Add("unneeded", kTensorFeature, 4, 1);
  // Acts on the last tensor added, which is `unneeded`, so it has to stay right after that Add.
  f.tensors.back()->attributes->is_sram_needed = false;
  // The in-place group lists the tensor first: its placement's representative is the member.
  const Tensor* t = f.Add("t", kTensorFeature, 8, 1);
  const Tensor* member = f.Add("member", kTensorFeature, 8, 1);
  const SramTensorList group = {t, member};
  // The info keeps the address of `group`, so the list has to live until the last Allocate.
  f.infos[t].inplace_group = &group;
  // 256 blocks at width 4 fill four groups, which is all 16 slices, and `held` already has four of
  // them.
  const Tensor* too_big = f.Add("too_big", kTensorFeature, 4, 64 * 4);
  const auto tenants = f.allocator->slice_tenants;
  const auto blocks = f.allocator->slice_row_blocks;
  const TensorSramAllocationMap before = f.allocations;

  // Although listed last, t is the widest and goes first, into slices 8-15. When too_big then
  // fails, that finished placement has to be taken back as well.
  EXPECT_FALSE(f.Allocate({held, unneeded, too_big, t}));
  // Both kinds of marks must return to the earlier state: a tenant bit left behind would keep the
  // slices taken, and a block bit left behind would hide free rows.
  EXPECT_EQ(f.allocator->slice_tenants, tenants);
  EXPECT_EQ(f.allocator->slice_row_blocks, blocks);
  EXPECT_EQ(f.allocations.size(), before.size());
  EXPECT_EQ(f.allocations.count(held), 1u);
  EXPECT_EQ(f.allocations.count(member), 0u);
  EXPECT_EQ(f.allocations.count(unneeded), 0u);
  EXPECT_EQ(f.allocator->ComputeAllocatedDims().size(), 1u);

  // The same call without the tensor that does not fit places t's group under its member.
  ASSERT_TRUE(f.Allocate({held, unneeded, t}));
  // t and its member share one place, so both get an entry with the same ranges, while the
  // computed dims are looked up under the member.
  EXPECT_EQ(f.allocations.at(member).sram_ranges, f.allocations.at(t).sram_ranges);
  EXPECT_EQ(f.allocations.count(unneeded), 0u);
  EXPECT_EQ(f.allocator->ComputeAllocatedDims().count(member), 1u);
}

TEST(CodegenPlacementTest, DualAddressWeightInTwoPlaces) {
  // Two halves of a weight along N; each needs four slices of one row block.
  Fixture f;
  const Tensor* w = f.Add("w", kTensorWeight, 4, 1);
  // The halves are cut from the peak extent, not from the tensor's own. N = 2 gives two parts of N
  // = 1, each one block deep over four slices.
  f.infos[w].peak_dim = {2, 1, 1, RowBlockBytes(f.march, 4)};
  f.infos[w].shared_conv_candidate = true;
  ASSERT_TRUE(f.Allocate({w}));
  const TensorSramAllocation& entry = f.allocations.at(w);
  ASSERT_EQ(entry.sram_ranges.size(), 2u);
  EXPECT_EQ(entry.sram_positions, (std::vector<SramPosition>{SramPosition(0, 0), SramPosition(4, 0)}));
  // The recorded extent is that of one half, although the entry has two ranges.
  EXPECT_EQ(entry.allocated_dim, (T4<uint32_t>{1, 1, 1, RowBlockBytes(f.march, 4)}));
  EXPECT_EQ(f.allocator->placements.size(), 2u);

  // Only four free slices: the first half fits, the second does not, and nothing stays.
  Fixture g;
  const Tensor* v = g.Add("v", kTensorWeight, 4, 1);
  g.infos[v].peak_dim = {2, 1, 1, RowBlockBytes(g.march, 4)};
  g.infos[v].shared_conv_candidate = true;
  // Reserving slices 4-15 leaves 0-3, so the failure comes after the first half has found its
  // place, which is the moment that needs a roll-back.
  EXPECT_FALSE(g.Allocate({v}, {{{4, 15}, 1}}));
  EXPECT_TRUE(testing::IsEmpty(*g.allocator));
  EXPECT_TRUE(g.allocations.empty());
  // A weight of one N cannot be halved.
  g.infos[v].peak_dim.n = 1;
  // The SRAM is empty here, so space is not the reason. The call does not fall back to a plain
  // placement by itself; the caller has to clear shared_conv_candidate for that.
  EXPECT_FALSE(g.Allocate({v}));
}

TEST(CodegenPlacementTest, DualAddressFeatureInOneRange) {
  // 6144 bytes of C, split granule 1: 3 blocks, rounded to 4 over 2 slice-group rows; 48 rows of
  // data centred on the row boundary, from row 8 + 62 blocks.
  Fixture f;
  const Tensor* t = f.Add("t", kTensorFeature, 4, 3);
  f.infos[t].shared_conv_candidate = true;
  ASSERT_TRUE(f.Allocate({t}));
  const TensorSramAllocation& entry = f.allocations.at(t);
  // Rows 1000-1047 lie 24 on either side of row 1024, the border between the two groups. The four
  // blocks start at row 62 * 16 = 992, which leaves 8 spare rows at each end.
  EXPECT_EQ(entry.sram_ranges, std::vector<SramRange>{SramRange(4, 1024, 0, 1000, 48)});
  EXPECT_EQ(entry.sram_positions, std::vector<SramPosition>{SramPosition(0, 1000)});
  // Blocks 62 and 63 are marked in slices 0-3 and blocks 0 and 1 in slices 4-7. The closing 0
  // shows that slice 8 is untouched.
  EXPECT_EQ(testing::RowBlockWords(*f.allocator, 0, 8),
            (std::vector<uint64_t>{3ull << 62, 3ull << 62, 3ull << 62, 3ull << 62, 3, 3, 3, 3, 0}));
  // A large-kernel input is placed plainly.
  Fixture g;
  const Tensor* u = g.Add("u", kTensorFeature, 4, 3);
  g.infos[u].shared_conv_candidate = true;
  g.infos[u].is_large_kernel_input = true;
  ASSERT_TRUE(g.Allocate({u}));
  // A large-kernel input is rounded up to a power of two, so 3 blocks become 4, or 64 rows,
  // starting at row 0.
  EXPECT_EQ(g.allocations.at(u).sram_ranges, std::vector<SramRange>{SramRange(4, 1024, 0, 0, 64)});
}

TEST(CodegenPlacementTest, LeastNeedIsAtMostWhatThePlacementMarks) {
  // Each tensor alone on an empty SRAM, then with the dual-address road given up, as the
  // scheduler gives it up: the least need is what the cheaper road marks at most.
  struct Case {
    const char* name;
    int32_t kind;
    uint32_t width;
    uint32_t blocks;
    uint32_t n;  ///< the peak's N (0: the real extent's)
    bool dual;
    bool large_kernel;
    SramAllocator::CodegenNeed want;
  };
  // Row blocks are summed over the slices: 3 blocks at width 4 are 12, and 70 blocks at width 2
  // are 140 over two groups. The dual feature would mark 4 blocks in four slices, 16 in total, so
  // its plain road of 12 sets the bound.
  const Case kCases[] = {
      {"a plain feature", kTensorFeature, 4, 3, 0, false, false, {12, 4}},
      {"no row blocks: one block of one group", kTensorFeature, 4, 0, 0, false, false, {4, 4}},
      {"a feature of more than a slice's blocks", kTensorFeature, 2, 70, 0, false, false, {140, 4}},
      {"a dual feature: its plain road is cheaper", kTensorFeature, 4, 3, 0, true, false, {12, 4}},
      {"a dual weight: two halves of one block", kTensorWeight, 4, 1, 2, true, false, {8, 4}},
      {"a weight of one N is never halved", kTensorWeight, 4, 1, 1, true, false, {4, 4}},
      {"a large kernel's input is placed plainly, in a power of two", kTensorFeature, 4, 3, 0, true, true, {16, 4}},
  };
  for (const Case& c : kCases) {
    for (const bool share : {false, true}) {
      for (const bool give_up : {false, true}) {
        Fixture f;
        const Tensor* t = f.Add("t", c.kind, c.width, c.blocks);
        TensorAllocInfo& info = f.infos[t];
        // With n = 0 the peak stays as MakeAllocInfo filled it.
        if (c.n != 0) info.peak_dim = {c.n, 1, 1, RowBlockBytes(f.march, c.width)};
        info.shared_conv_candidate = c.dual && !give_up;
        info.is_large_kernel_input = c.large_kernel;
        // The need is asked for with the dual-address flag as the case has it, even when the
        // placement runs without it. One answer has to hold for both roads.
        TensorAllocInfo asked = info;
        asked.shared_conv_candidate = c.dual;
        const SramAllocator::CodegenNeed need = f.allocator->LeastCodegenNeed(t, asked);
        EXPECT_EQ(need.row_blocks, c.want.row_blocks) << c.name;
        EXPECT_EQ(need.slices, c.want.slices) << c.name;
        // A refused placement marks nothing to compare with, as with the dual weight of one N,
        // which cannot be halved.
        if (!f.Allocate({t}, {}, share)) continue;
        uint64_t blocks = 0;
        uint64_t slices = 0;
        // Counts from the allocator's own marks, so blocks lost to rounding or to a second group
        // are included.
        for (uint32_t s = 0; s < f.march.slice_num; ++s) {
          blocks += static_cast<uint64_t>(std::popcount(f.allocator->slice_row_blocks[s]));
          slices += f.allocator->slice_tenants[s].any() ? 1 : 0;
        }
        const std::string road = std::string(c.name) + (share ? ", shared" : "") + (give_up ? ", plainly" : "");
        // A bound and not an equality: the dual feature marks 16 blocks in eight slices against a
        // need of 12 and 4. A need set too high would rule out tensors that do fit.
        EXPECT_LE(need.row_blocks, blocks) << road;
        EXPECT_LE(need.slices, slices) << road;
      }
    }
  }
}

// With sharing allowed, a tensor may enter occupied slices if the tenants there have its width.
// Rows are then handed out upwards: a has blocks 0-2, so b starts at row 3 * 16 = 48.
TEST(CodegenPlacementTest, SharedSlicesTakeRowsAboveSameWidthTenants) {
  Fixture f;
  const Tensor* a = f.Add("a", kTensorFeature, 2, 3);
  const Tensor* b = f.Add("b", kTensorFeature, 2, 2);
  const Tensor* wide = f.Add("wide", kTensorFeature, 4, 1);
  ASSERT_TRUE(f.Allocate({a}, {}, true));
  EXPECT_EQ(f.allocations.at(a).sram_positions[0], SramPosition(0, 0));
  // Another width-2 tensor goes above a's three blocks in the same slices.
  ASSERT_TRUE(f.Allocate({b}, {}, true));
  EXPECT_EQ(f.allocations.at(b).sram_positions[0], SramPosition(0, 48));
  EXPECT_EQ(f.allocations.at(b).sram_ranges, std::vector<SramRange>{SramRange(2, 1024, 0, 48, 32)});
  EXPECT_TRUE(f.allocations.at(b).shares_slices);
  // A width-4 tensor does not share a group whose first slice has a width-2 tenant.
  ASSERT_TRUE(f.Allocate({wide}, {}, true));
  EXPECT_EQ(f.FirstSlice(wide), 4);
  // Three blocks of a and two of b, without a gap: the lowest five bits.
  EXPECT_EQ(f.allocator->slice_row_blocks[0], 0x1Fu);
}

// A size of zero blocks is raised to one, so the tensor still owns a position and its release
// finds marks to clear.
TEST(CodegenPlacementTest, ATensorOfNoRowBlocksTakesOneBlockOfOneGroup) {
  Fixture f;
  const Tensor* t = f.Add("t", kTensorFeature, 4, 0);
  ASSERT_TRUE(f.Allocate({t}));
  EXPECT_EQ(f.allocations.at(t).sram_ranges, std::vector<SramRange>{SramRange(4, 1024, 0, 0, 16)});
  EXPECT_EQ(f.allocator->placements[0].row_block_count, 1);
  EXPECT_EQ(testing::RowBlockWords(*f.allocator, 0, 4), (std::vector<uint64_t>{1, 1, 1, 1, 0}));
}

TEST(CodegenPlacementTest, RowBlockRuns) {
  Fixture f;
  // Slices 0-3: blocks 0-9 taken; slices 8-11 hold a tenant with no blocks in them.
  const Tensor* low = f.Add("low", kTensorWeight, 4, 10);
  ASSERT_TRUE(f.Allocate({low}));
  // The search area is the whole SRAM, seen as four groups of four slices from slice 0.
  const SramRange all(4, 1024, 0, 4);
  struct Case {
    const char* name;
    uint32_t blocks;
    int32_t start_row;
    SramPosition want;
  };
  // Ten taken blocks leave 64 - 10 = 54 in the first group, starting at row 160, and the run may
  // go on through the three empty groups. A start row of -1 leaves the row open. A given row is
  // kept when the group changes: row 64 is block 4, taken in slices 0-3, so the answer is row 64
  // of slice 4.
  const Case kCases[] = {
      {"above the taken blocks", 54, -1, SramPosition(0, 160)},
      {"into the free groups after", 54 + 64 * 3, -1, SramPosition(0, 160)},
      {"too many for the run", 54 + 64 * 3 + 1, -1, SramPosition()},
      {"a given row above the taken blocks", 4, 320, SramPosition(0, 320)},
      {"a given row inside the taken blocks moves on", 4, 64, SramPosition(4, 64)},
  };
  for (const Case& c : kCases) EXPECT_EQ(f.allocator->FindRowBlockRun(all, c.blocks, 4, c.start_row), c.want) << c.name;
  // A group wider than the range fits nowhere.
  EXPECT_EQ(f.allocator->FindRowBlockRun(SramRange(4, 1024, 8, 0, 1), 1, 8, -1), SramPosition());
}

TEST(CodegenPlacementTest, ARowBlockRunEndsAtATakenBlockOfALaterGroup) {
  Fixture f;
  // Slices 0-3: blocks 0-9 taken; block 20 of the next group (slices 4-7) taken without a tenant,
  // so that the run goes on into that group and stops inside it.
  const Tensor* low = f.Add("low", kTensorWeight, 4, 10);
  ASSERT_TRUE(f.Allocate({low}));
  // Marks the blocks by hand, without a placement behind them, so that the search has only the
  // block bits to go by.
  for (uint32_t slice = 4; slice < 8; ++slice) f.allocator->slice_row_blocks[slice] = uint64_t{1} << 20;
  const SramRange all(4, 1024, 0, 4);
  struct Case {
    const char* name;
    uint32_t blocks;
    SramPosition want;
  };
  // The run has 54 blocks in the first group and blocks 0-19 of the next, 74 in all. For 75 the
  // answer is "nothing", even though slices 8-15 are empty: the search does not start over behind
  // the block that cut the run short.
  const Case kCases[] = {
      {"within the first group", 54, SramPosition(0, 160)},
      {"up to the taken block of the next group", 54 + 20, SramPosition(0, 160)},
      {"one block past it", 54 + 21, SramPosition()},
  };
  for (const Case& c : kCases) EXPECT_EQ(f.allocator->FindRowBlockRun(all, c.blocks, 4, -1), c.want) << c.name;
}

TEST(CodegenPlacementTest, ReleasingGivesTheBlocksBack) {
  const uint64_t other = 1ull << 20;  // block 20 of another tenant in slices 0-3
  // Ten blocks from block 60 are blocks 60-63 and then 0-5, here both in the same slice word.
  const uint64_t wrapped = (0xFull << 60) | 0x3F;
  struct Case {
    const char* name;
    // With two group rows the last six blocks land in slices 4-7; with one they wrap round to the
    // bottom of slices 0-3.
    int32_t group_count;
    std::vector<uint64_t> held;  // slices 0-7 before the release
  };
  const Case kCases[] = {{"60 + 10 over two rows",
                          2,
                          {0xFull << 60 | other, 0xFull << 60 | other, 0xFull << 60 | other, 0xFull << 60 | other, 0x3F,
                           0x3F, 0x3F, 0x3F}},
                         {"60 + 10 wrapping to the first row",
                          1,
                          {wrapped | other, wrapped | other, wrapped | other, wrapped | other, 0, 0, 0, 0}}};
  for (const Case& c : kCases) {
    Fixture f;
    const Tensor* t = f.Add("t", kTensorFeature, 4, 1);
    const Tensor* o = f.Add("o", kTensorFeature, 4, 1);
    // Fills in a placement by hand at slice 0, because the normal search would not produce the
    // wrapped one.
    const auto place = [&](const Tensor* x, int32_t rows, int32_t begin, int32_t count) {
      SramGroupPlacement p(&f.march, {x}, x->GetRealDim());
      p.start_slice = p.first_slice = p.slice_offset = 0;
      p.group_count = rows;
      p.size = rows * 1024;
      p.row_block_begin = begin;
      p.row_block_count = count;
      return f.allocator->CommitPlacement(std::move(p));
    };
    ASSERT_TRUE(place(t, c.group_count, 60, 10)) << c.name;
    // Tenant 1 lies in the same slices as t but in another block, so a release that cleared whole
    // slices would show.
    ASSERT_TRUE(place(o, 1, 20, 1)) << c.name;
    ASSERT_EQ(testing::RowBlockWords(*f.allocator, 0, 7), c.held) << c.name;
    const Tensor* stranger = f.Add("stranger", kTensorFeature, 4, 1);
    // The stranger was never placed; releasing it along with t has to pass without harm.
    f.allocator->ReleaseTensors({stranger, t});
    EXPECT_EQ(testing::RowBlockWords(*f.allocator, 0, 7),
              (std::vector<uint64_t>{other, other, other, other, 0, 0, 0, 0}))
        << c.name;
    // The emptied placement keeps its slot with a start slice of -1. Tenant bits are placement
    // indices, so removing the slot would shift o from 1 to 0 and leave its marks pointing at the
    // wrong entry.
    EXPECT_TRUE(f.allocator->placements[0].tensors.empty()) << c.name;
    EXPECT_EQ(f.allocator->placements[0].start_slice, -1) << c.name;
    EXPECT_FALSE(f.allocator->slice_tenants[0].test(0)) << c.name;
    EXPECT_TRUE(f.allocator->slice_tenants[0].test(1)) << c.name;
    // Broken marks end the process.
    f.allocator->slice_row_blocks[2] = 0;
    EXPECT_DEATH(f.allocator->ReleaseTensors({o}), "internal error: \n") << c.name;
    // Puts the block mark back, so that the missing tenant bit is the only thing wrong in the
    // second death.
    f.allocator->slice_row_blocks[2] = other;
    f.allocator->slice_tenants[0].reset(1);
    EXPECT_DEATH(f.allocator->ReleaseTensors({o}), "internal error: should be used by this tenant\n") << c.name;
  }
}

// The cross-check of the free-slice index against the slice-by-slice scan, on while it lives.
class FreeSliceCrossCheck {
 public:
  // The counter runs on across the whole process, so its value at the start is kept and later
  // subtracted.
  FreeSliceCrossCheck() : start_(SramFreeSliceCrossChecks()) { SetSramFreeSliceCrossCheck(true); }
  // Switches the check off rather than restoring an earlier setting, so two of these must not be
  // nested.
  ~FreeSliceCrossCheck() { SetSramFreeSliceCrossCheck(false); }
  uint64_t Checks() const { return SramFreeSliceCrossChecks() - start_; }

 private:
  uint64_t start_;
};

TEST(CodegenPlacementTest, TheFreeSliceIndexPlacesWhereTheScanDoes) {
  // 200 slices of 1024 rows (16 rows a block): three whole words of the index and 8 slices of a
  // fourth. Each held place is committed by hand: `groups` slice-group rows of `width` slices from
  // `first`, blocks [begin, begin + count) marked in its first row.
  struct Held {
    // With more than one group, the later ones carry the tenant but no block marks. For a plain
    // placement that alone makes them occupied.
    uint32_t first;
    uint32_t width;
    int32_t groups;
    int32_t begin;
    int32_t count;
  };
  struct Case {
    const char* name;
    std::vector<Held> held;
    // These slices are reserved on the allocator itself, whereas `busy` is handed to the one
    // placement call.
    std::vector<uint32_t> reserved;
    BusyRanges busy;
    uint32_t width;
    uint32_t blocks;
    bool share;
    SramPosition want;  // unset: nothing fits
  };
  const std::vector<uint32_t> last8 = {192, 193, 194, 195, 196, 197, 198, 199};
  // Two traces: with slices 0-59 and 72-79 held, the free stretch 60-71 crosses the word border at
  // 64 and just holds three groups of four, so the start is 60. With 0-3 held and 10 reserved, the
  // stretch 4-9 has its first multiple of 8 at slice 8, but 8-15 would include slice 10, so the
  // start is 16.
  const Case kCases[] = {
      {"a free stretch ending at a word's end", {{0, 8, 7, 0, 1}, {64, 8, 1, 0, 1}}, {}, {}, 8, 1, false, {56, 0}},
      {"a stretch across two words", {{0, 4, 15, 0, 1}, {72, 8, 1, 0, 1}}, {}, {}, 4, 64 * 3, false, {60, 0}},
      {"an aligned start past its stretch's end", {{0, 4, 1, 0, 1}}, {10}, {}, 8, 1, false, {16, 0}},
      {"the last slices", {{0, 16, 12, 0, 1}}, {}, {}, 8, 1, false, {192, 0}},
      {"nothing past the last slice", {{0, 16, 12, 0, 1}}, {}, {}, 16, 1, false, {}},
      {"a reserved slice splits a stretch", {{0, 16, 4, 0, 1}}, {66}, {}, 4, 1, false, {68, 0}},
      {"a busy interval of the call ends a run", {{0, 8, 7, 0, 1}}, {}, {{{70, 75}, 1}}, 8, 64 * 2, false, {80, 0}},
      {"groups of 64 slices", {{0, 8, 1, 0, 1}}, {}, {}, 64, 1, false, {64, 0}},
      {"a group of 128 slices only at slice 0", {{5, 1, 1, 0, 1}}, {}, {}, 128, 1, false, {}},
      {"shared: above a tenant of its own width", {{8, 4, 1, 0, 10}}, {}, {}, 4, 5, true, {8, 160}},
      {"shared: beside its own width before free groups",
       {{0, 8, 1, 0, 10}, {100, 4, 1, 0, 10}},
       {},
       {},
       4,
       5,
       true,
       {100, 160}},
      {"shared: the free groups after a full group of its own width",
       {{0, 8, 1, 0, 10}, {100, 4, 1, 0, 64}},
       {},
       {},
       4,
       5,
       true,
       {104, 0}},
      // From block 60 of slice 0 a feature of 970 blocks spans 17 slice-group rows, one too many;
      // the free groups after slice 0 were looked at from there and are not tried again alone.
      {"shared: the stretch after its own width is not tried again",
       {{0, 4, 1, 0, 60}, {96, 8, 1, 0, 1}},
       {},
       {},
       4,
       970,
       true,
       {104, 0}},
      {"shared: a reserved slice takes its group out", {}, {1}, {}, 4, 1, true, {4, 0}},
      {"shared: none free", {{0, 16, 12, 0, 64}}, last8, {}, 4, 1, true, {}},
      {"shared: groups of 64 slices above a tenant", {{0, 64, 1, 0, 10}}, {}, {}, 64, 5, true, {0, 160}},
      {"shared: a group of 128 slices above a tenant", {{0, 128, 1, 0, 10}}, {}, {}, 128, 5, true, {0, 160}},
  };
  // The index alone first, so that a wrong place names its case; then the scan beside it.
  for (const bool cross_check : {false, true}) {
    for (const Case& c : kCases) {
      // Fresh objects for each case and pass, so no mark is carried over.
      SramTestMarch march(kMarchV31, 200, 1024);
      auto allocator = MakeSramAllocator(&march);
      // Placements hold bare tensor pointers, so the tensors are kept here until the case is done.
      std::vector<std::shared_ptr<Tensor>> owned;
      for (const Held& h : c.held) {
        owned.push_back(MakeSramTensor("held", kTensorFeature, h.width, RowBlockBytes(march, h.width)));
        SramGroupPlacement p(&march, {owned.back().get()}, owned.back()->GetRealDim());
        p.start_slice = p.first_slice = static_cast<int32_t>(h.first);
        // The offset and the size are in rows and the block fields in blocks of 16 rows; both have
        // to describe the same place.
        p.slice_offset = h.begin * 16;
        p.group_count = h.groups;
        p.size = h.count * 16;
        p.row_block_begin = h.begin;
        p.row_block_count = h.count;
        ASSERT_TRUE(allocator->CommitPlacement(std::move(p))) << c.name;
      }
      for (const uint32_t slice : c.reserved) allocator->SetSliceReserved(slice, true);
      owned.push_back(MakeSramTensor("t", kTensorFeature, c.width, c.blocks * RowBlockBytes(march, c.width)));
      const Tensor* t = owned.back().get();
      TensorAllocInfoMap infos = {{t, MakeAllocInfo(*t)}};
      TensorSramAllocationMap allocations;
      // Optional, so that the first pass runs without the cross-check. In the second it is
      // switched on after the setup and off again at the end of the case.
      std::optional<FreeSliceCrossCheck> check;
      if (cross_check) check.emplace();
      const bool placed = allocator->AllocateAtCodegen(allocations, {t}, infos, c.busy, c.share);
      if (cross_check) {
        // One search is one comparison, also when nothing fits. This guards against a check that
        // is never reached and so would agree with everything.
        EXPECT_EQ(check->Checks(), 1u) << c.name;
      }
      EXPECT_EQ(placed, c.want.IsValid()) << c.name;
      if (!placed) continue;
      EXPECT_EQ(allocations.at(t).sram_positions, std::vector<SramPosition>{c.want}) << c.name;
    }
  }
}

TEST(CodegenPlacementTest, TheFreeSliceIndexAgreesWithTheScanOverRandomOccupancies) {
  // Random places taken and given back, reserved slices and busy intervals, on SRAMs of whole and
  // partial index words; every placement is found by both and must agree (an internal error
  // otherwise).
  struct Generation {
    uint32_t code;
    std::vector<uint32_t> widths;
  };
  // Widths 4 and 8 are listed twice in the first row to be drawn twice as often.
  const Generation kGenerations[] = {{kMarchV31, {1, 2, 4, 4, 8, 8, 16, 32, 64, 128}}, {kMarchQ7, {1, 2, 4}}};
  const FreeSliceCrossCheck check;
  uint64_t placed = 0;
  for (const Generation& generation : kGenerations) {
    for (uint32_t seed = 0; seed < 60; ++seed) {
      // 256 slices are four whole words of the index, 200 are three and 8 bits, and 160 are two
      // and 32 bits.
      SramTestMarch march(generation.code, seed % 3 == 0 ? 256 : seed % 3 == 1 ? 200 : 160, 1024);
      auto allocator = MakeSramAllocator(&march);
      // Seeded by the loop counter, so a failing sequence can be run again.
      std::mt19937 random(seed);
      // Gives 0 to n - 1. n must not be 0, since n - 1 would wrap to the largest unsigned value.
      const auto pick = [&random](uint32_t n) { return std::uniform_int_distribution<uint32_t>(0, n - 1)(random); };
      for (uint32_t i = 0, n = pick(4); i < n; ++i) allocator->SetSliceReserved(pick(march.slice_num), true);
      // Keeps released and refused tensors as well. If they were freed, a new tensor could get an
      // old address and meet the stale entry in `infos`.
      std::vector<std::shared_ptr<Tensor>> owned;
      TensorAllocInfoMap infos;
      TensorSramAllocationMap allocations;
      std::vector<const Tensor*> live;
      for (uint32_t step = 0; step < 40; ++step) {
        if (!live.empty() && pick(3) == 0) {
          const size_t k = pick(static_cast<uint32_t>(live.size()));
          // The allocator is not given the allocations map, so the entry has to be erased here, or
          // the map would still list a place that is free again.
          allocator->ReleaseTensors({live[k]});
          allocations.erase(live[k]);
          live.erase(live.begin() + static_cast<std::ptrdiff_t>(k));
          continue;
        }
        const uint32_t width = generation.widths[pick(static_cast<uint32_t>(generation.widths.size()))];
        const int32_t kind = pick(3) == 0 ? kTensorWeight : kTensorFeature;
        // About a quarter of the tensors get 64 to 263 blocks, which mostly need several groups;
        // the rest have 1 to 60 and fit in one.
        const uint32_t blocks = pick(4) == 0 ? 64 + pick(200) : 1 + pick(60);
        owned.push_back(MakeSramTensor("t" + std::to_string(step), kind, width, blocks * RowBlockBytes(march, width)));
        const Tensor* t = owned.back().get();
        TensorAllocInfo info = MakeAllocInfo(*t);
        info.shared_conv_candidate = pick(5) == 0;
        infos[t] = info;
        BusyRanges busy;
        if (pick(3) == 0) {
          const int32_t first = static_cast<int32_t>(pick(march.slice_num));
          // The interval may reach past the last slice; the part beyond the SRAM blocks nothing.
          busy[{first, first + static_cast<int32_t>(pick(40))}] = 1;
        }
        // A refusal is a normal result here, as the SRAM fills up. The tensor is then simply not
        // live, and what both searches said has still been compared.
        if (allocator->AllocateAtCodegen(allocations, {t}, infos, busy, pick(2) == 0)) {
          live.push_back(t);
          ++placed;
        }
      }
    }
  }
  // Guards against a run in which nearly everything is refused and the comparison means little.
  EXPECT_GT(placed, 1000u);
  // There are more comparisons than placements because searches that find nothing are compared
  // too.
  EXPECT_GT(check.Checks(), placed);
}
}  // namespace
}  // namespace qxdk
