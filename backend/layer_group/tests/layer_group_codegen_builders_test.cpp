// The SRAM bookkeeping of code generation, the first generation's tile clones and the transfer
// and broadcast builders.
#include <gtest/gtest.h>

#include "backend/layer_group/layer_group_codegen.h"
#include "backend/layer_group/tests/layer_group_codegen_fixture.h"
#include "inst/movement_insts.h"
#include "inst/shape_insts.h"

namespace qxdk {
namespace {

using testing::HeldAllocator;
using testing::LgModel;
using testing::Rows;
using testing::UnpreparedGroup;

// ---- RecordSramRoi ----

struct RoiModel : LgModel {
  RoiModel() : LgModel(kMarchQ7A) {
    testing::AddAnalysisInst(*this, ELEMENTWISE, "e", {"t"}, {"u"});
    group = std::make_unique<UnpreparedGroup>(*this, 0, 0);
    result.peak_requirements[F("t")] = {1, 8, 8, 8};
    result.peak_requirements[F("u")] = {1, 16, 8, 8};
  }
  const Tensor* F(const std::string& name) { return Feature(name).get(); }
  Roi Record(const std::string& name, int32_t begin, int32_t end) {
    Roi roi = Rows(F(name), begin, end);
    group->RecordSramRoi(result, F(name), roi, "load", map);
    return roi;
  }
  std::unique_ptr<UnpreparedGroup> group;
  LayerGroup::TryAllocationResult result;
  LgRoiMap map;
};

TEST(RecordSramRoiTest, MergesReplacesWrapsAndTakesRowsFromInPlacePartners) {
  {
    // A tensor without SRAM of its own is not recorded.
    RoiModel m;
    m.group->no_sram_tensors_.insert(m.F("t"));
    m.Record("t", 0, 8);
    EXPECT_TRUE(m.map.empty());
  }
  {
    // A group that changes views replaces what was held.
    RoiModel m;
    m.group->flags_ |= kLgFlagChangesView;
    m.Record("u", 0, 8);
    m.Record("u", 8, 16);
    EXPECT_EQ(m.map.at(m.F("u")), Rows(m.F("u"), 8, 16));
  }
  {
    // Rows 8-15 after rows 0-7 in a buffer of 8 rows: the buffer wrapped, rows 8-15 are there.
    RoiModel m;
    m.Record("t", 0, 8);
    const Roi recorded = m.Record("t", 8, 16);
    EXPECT_EQ(recorded, Rows(m.F("t"), 8, 16));
    EXPECT_EQ(m.map.at(m.F("t")), Rows(m.F("t"), 8, 16));
    // Without wrapping the held rows and the new ones merge.
    m.Record("u", 0, 8);
    EXPECT_EQ(m.Record("u", 8, 12), Rows(m.F("u"), 0, 12));
  }
  {
    // Writing rows of t takes them from its in-place partner u; a partner left with nothing goes.
    RoiModel m;
    m.group->in_place_groups_ = {{m.F("t"), m.F("u")}};
    m.map[m.F("u")] = Rows(m.F("u"), 0, 8);
    m.Record("t", 0, 4);
    EXPECT_EQ(m.map.at(m.F("u")), Rows(m.F("u"), 4, 8));
    m.Record("t", 4, 8);
    EXPECT_EQ(m.map.count(m.F("u")), 0u);
  }
}

// What is held after a second band of rows is recorded, when the bands do not follow each other
// forward: a tile along H reads its input's first rows again after its last ones. t's buffer holds
// 8 rows and rolls; u's holds 16.
TEST(RecordSramRoiTest, RowsBeforeOrApartFromTheHeldOnesAreWhatIsHeld) {
  struct Case {
    const char* name;
    const char* tensor;
    int32_t held_begin, held_end;  // recorded first
    int32_t new_begin, new_end;    // recorded second
    int32_t want_begin, want_end;  // held after both
  };
  const Case kCases[] = {
      {"before the held rows, apart, wrapped", "t", 16, 24, 0, 8, 0, 8},
      {"before the held rows, overlapping, wrapped", "t", 4, 12, 0, 8, 0, 8},
      {"two rows after a jump back to the first", "u", 8, 16, 0, 2, 0, 2},
      {"after the held rows, apart", "u", 0, 4, 8, 12, 8, 12},
      {"before the held rows, touching", "u", 8, 16, 0, 8, 0, 16},
      {"inside the held rows", "u", 0, 16, 4, 8, 0, 16},
  };
  for (const Case& c : kCases) {
    RoiModel m;
    m.Record(c.tensor, c.held_begin, c.held_end);
    const Roi want = Rows(m.F(c.tensor), c.want_begin, c.want_end);
    EXPECT_EQ(m.Record(c.tensor, c.new_begin, c.new_end), want) << c.name;
    EXPECT_EQ(m.map.at(m.F(c.tensor)), want) << c.name;
  }
}

TEST(RecordSramRoiDeathTest, EmptyRowsAndRowsBeyondThePeakEndTheCompilation) {
  RoiModel m;
  Roi empty = Rows(m.F("t"), 4, 4);
  EXPECT_DEATH(m.group->RecordSramRoi(m.result, m.F("t"), empty, "load", m.map), "add an empty ROI to t's usable ROI");
  m.result.peak_requirements[m.F("t")] = {1, 8, 4, 8};
  EXPECT_DEATH(m.Record("t", 0, 4), "t\\), new ROI 1x4x8x8@\\[0,0,0,0\\] is larger than peak dim \\[1, 8, 4, 8\\]");
  EXPECT_DEATH(RemoveTensorSramRoi(m.F("t"), "test", m.map), "remove t's ROI that does not exist in SRAM");
}

// ---- The builders ----

SramRange Range(uint32_t first_slice) { return SramRange(4, 32, first_slice, 0, 32); }

TensorSramAllocation Held(const T4<uint32_t>& dims, size_t copies = 1) {
  TensorSramAllocation allocation;
  allocation.allocated_dim = dims;
  for (size_t i = 0; i < copies; ++i) {
    allocation.sram_ranges.push_back(Range(static_cast<uint32_t>(4 * i)));
    allocation.sram_positions.emplace_back(static_cast<int32_t>(4 * i), 0);
  }
  return allocation;
}

struct PrefreeModel : LgModel {
  PrefreeModel() : LgModel(kMarchQ7A) {
    auto held = std::make_shared<HeldAllocator>(march.get());
    allocator = held;
    // Made in this order, so their ids grow from a to e.
    for (const char* n : {"a", "b", "c", "d", "e"}) Feature(n);
    testing::AddAnalysisInst(*this, ELEMENTWISE, "e0", {"a", "b", "c", "d", "e"}, {"x"});
    Feature("a")->SetAsModelOutput();
    Feature("b")->SetAsIntermediate();
    Feature("c")->SetAsModelOutput();
    for (const char* n : {"a", "b", "c", "d", "e"}) held->held[Feature(n).get()] = Held({1, 8, 8, 32});
    group = std::make_unique<UnpreparedGroup>(*this, 0, 0);
    group->live_out_inputs_ = {Feature("c").get(), Feature("e").get()};
    group->prefree_tensors_ = {Feature("e").get(), Feature("d").get()};
  }
  HeldAllocator& held() { return static_cast<HeldAllocator&>(*allocator); }
  std::unique_ptr<UnpreparedGroup> group;
};

TEST(CreatePrefreeStoresTest, StoresLeavingTensorsLargestIdFirstWithTheirSuffixes) {
  PrefreeModel m;
  const auto stores = m.group->CreatePrefreeStores();
  EXPECT_EQ(testing::InstNames(stores),
            (std::vector<std::string>{"prefree_e_prefreed", "prefree_d_prefreed", "prefree_b_for_intermediate",
                                      "prefree_a_for_output"}));
  for (const auto& store : stores) {
    ASSERT_EQ(store->GetType(), STORE);
    const Tensor* child = store->GetInput();
    EXPECT_EQ(child->GetParent()->real_dim, child->real_dim);
    EXPECT_EQ(child->GetAlignedDim(), (T4<uint32_t>{1, 8, 8, 32}));
    EXPECT_EQ(child->sram_range, Range(0));
    EXPECT_EQ(store->GetOutputWrittenRoi(), Rows(child->GetParent(), 0, 8));
  }
  // The kept child of a tensor takes the allocated extent and the place of the allocation.
  m.held().held[m.Feature("a").get()].allocated_dim = {1, 8, 8, 64};
  const auto kept = m.group->CreateKeptInSramTensor(m.Feature("a").get(), "_kept_before");
  EXPECT_EQ(kept->name, "a_kept_before");
  EXPECT_EQ(kept->GetAlignedDim(), (T4<uint32_t>{1, 8, 8, 64}));
  EXPECT_EQ(kept->sram_position, SramPosition(0, 0));
}

TEST(CreatePrefreeStoresDeathTest, APingPongedOrUnrecordedTensorEndsTheCompilation) {
  PrefreeModel m;
  m.held().held[m.Feature("d").get()] = Held({1, 8, 8, 32}, 2);
  EXPECT_DEATH(m.group->CreatePrefreeStores(), "kept-in-sram feature should not be ping-pong");
  EXPECT_DEATH(m.group->CreateKeptInSramTensor(m.Feature("d").get(), "_k"), "kept-in-sram feature should not be");
  m.held().held[m.Feature("a").get()].allocated_dim = {1, 0, 8, 32};
  EXPECT_DEATH(m.group->CreateKeptInSramTensor(m.Feature("a").get(), "_k"),
               "keep in sram tensor allocated dim should be record when allocate sram");
  m.held().held[m.Feature("a").get()].allocated_dim = {1, 4, 8, 32};
  EXPECT_DEATH(m.group->CreateKeptInSramTensor(m.Feature("a").get(), "_k"),
               "invalid aligned dimension for kept in sram tensor");
}

TEST(BuilderTest, ClipFetchesAreNamedByTheirOffsetsAndNoneIsMadeAtTheSourceStart) {
  auto feat = testing::MakeFeature("feat", {4, 32, 8, 128});
  testing::LayOutForQ7(*feat);
  const auto whole = feat->CreateChild(Roi({0, 0, 0, 0}, {4, 32, 8, 128}));
  const auto part = feat->CreateChild(Roi({0, 16, 0, 32}, {1, 8, 8, 32}));
  struct Case {
    std::string source;
    T4<int32_t> coord;
    std::string name;  ///< empty: no fetch
  };
  const Case kCases[] = {
      {"feat", {0, 16, 0, 32}, "clip_16H32Cfeat"},
      {"x", {2, 0, 0, 0}, "clip_2Nx"},
      {"x", {0, 0, 0, 64}, "clip_64Cx"},
      {"x", {0, 0, 0, 0}, ""},
  };
  for (const Case& c : kCases) {
    whole->name = c.source;
    const Roi roi(c.coord, {1, 8, 8, 32});
    const auto fetch = MakeClipFetchRoi(whole, part, roi);
    if (c.name.empty()) {
      EXPECT_EQ(fetch, nullptr);
      continue;
    }
    ASSERT_NE(fetch, nullptr) << c.name;
    EXPECT_EQ(fetch->name, c.name);
    EXPECT_EQ(fetch->GetOutputWrittenRoi(), roi);
  }
  // A source that starts where the region does needs no fetch.
  EXPECT_EQ(MakeClipFetchRoi(part, part, Roi({0, 16, 0, 32}, {1, 8, 8, 32})), nullptr);
}

TEST(BuilderTest, BroadcastsUsersAndAxisMasks) {
  auto feat = testing::MakeFeature("feat", {1, 8, 8, 32});
  const auto child = feat->CreateChild(Roi({0, 0, 0, 0}, {1, 4, 8, 32}));
  const auto broadcast = MakeBroadcastInst("broadcast_feat", feat, child);
  EXPECT_EQ(broadcast->GetType(), BROADCAST);
  EXPECT_EQ(broadcast->GetInput(), feat.get());
  EXPECT_EQ(broadcast->GetOutput(), child.get());
  EXPECT_DEATH(MakeBroadcastInst("b", feat, feat), testing::kEmptyInternalError);
  EXPECT_DEATH(MakeBroadcastInst("b", feat, testing::MakeFeature("other")), testing::kEmptyInternalError);

  EXPECT_EQ(ToAxisMask({0, 0, 1, 0}), (std::array<uint8_t, 4>{0, 0, 1, 0}));
  EXPECT_DEATH(ToAxisMask({0, 2, 0, 0}), "1 causes overflow for data range 0~4294967295");

  LgModel model(kMarchQ7A);
  model.Add(ELEMENTWISE, "twice", {"t", "t"}, {"u"});
  model.Add(ELEMENTWISE, "writes", {"u"}, {"t2"});
  model.insts.push_back(nullptr);
  model.Add(ELEMENTWISE, "again", {"x", "t"}, {"v"});
  EXPECT_EQ(testing::InstNames(CollectTensorUsers(model.insts.begin(), model.insts.end(), model.Feature("t").get())),
            (std::vector<std::string>{"twice", "again"}));
}

// ---- Q7LayerGroup::CloneForTile ----

struct CloneModel : testing::CodegenChain {
  CloneModel() : CodegenChain(kMarchQ7A, {1, 32, 32, 32}) {
    group = Group();
    for (const Tensor* t : group->tensors_) result.peak_requirements[t] = t->GetRealDim();
  }
  std::shared_ptr<Tensor> Clone(const std::string& name, const Roi& roi, const T4<uint32_t>& tile) {
    return group->CloneForTile(result, F(name), roi, tile, "_s", nullptr, false, false, kNoBufferPosition,
                               kNoBufferPosition);
  }
  std::shared_ptr<Q7LayerGroup> group;
  LayerGroup::TryAllocationResult result;
};

TEST(Q7CloneForTileTest, CopiesRegionsAndPositions) {
  {
    // A double-buffered weight alternates with the C tile; a double-buffered input with the sum
    // of the tile indices, except when the input is not split along N, H and W.
    CloneModel m;
    const Tensor* w = m.group->insts_[0]->GetInput(1);
    m.result.allocations[w] = Held(w->GetRealDim(), 2);
    m.result.allocations[m.F("in")] = Held(m.F("in")->GetRealDim(), 2);
    m.result.choices.pp_input = 1;
    m.result.choices.sn = {1, 2, 1, 2};
    ASSERT_TRUE(m.group->UsePingPong(m.F("in"), m.result.choices));
    const Roi whole_w(T4<int32_t>(0, 0, 0, 0), w->GetRealDim());
    for (uint32_t c : {0u, 1u, 2u}) {
      const auto child = m.group->CloneForTile(m.result, w, whole_w, {0, 1, 0, c}, "_s", nullptr, false, false, 0, 0);
      EXPECT_EQ(child->sram_position, SramPosition(4 * static_cast<int32_t>(c % 2), 0)) << c;
      EXPECT_EQ(child->name, w->name + "_s");
    }
    const Roi rows = Rows(m.F("in"), 0, 16);
    EXPECT_EQ(m.Clone("in", rows, {0, 1, 0, 0})->sram_position, SramPosition(4, 0));
    EXPECT_EQ(m.Clone("in", rows, {0, 1, 0, 1})->sram_position, SramPosition(0, 0));
    m.result.choices.sn = {1, 1, 1, 2};
    EXPECT_EQ(m.Clone("in", rows, {0, 0, 0, 1})->sram_position, SramPosition(0, 0));
  }
  {
    // A rolling tensor whose inner axes fit one unit is cloned whole in height and placed at the
    // row its first rows start from.
    CloneModel m;
    m.result.allocations[m.F("a")] = Held({1, 32, 32, 32});
    TensorSramAllocation& a = m.result.allocations[m.F("a")];
    a.roi_h_speed = 8;
    a.keeps_touching_roi_only = true;
    a.first_h_offset = 8;
    const uint32_t width = TensorBlockUnits(*m.F("a"), *m.march);
    a.sram_ranges[0] = SramRange(width, m.march->slice_height, 0, 0, 4 * m.march->slice_height);
    const Roi rows(T4<int32_t>(0, 8, 0, 0), {1, 8, 1, 32});
    const auto child = m.Clone("a", rows, {0, 1, 0, 0});
    EXPECT_EQ(child->real_dim, (T4<uint32_t>{1, 32, 1, 32}));
    const SramPosition placed = child->sram_position;
    EXPECT_NE(placed, SramPosition(0, 0));
    child->sram_position = SramPosition(0, 0);
    EXPECT_EQ(placed, GetSramPositionOfCoord(*child, *m.march, {0, 8, 0, 0}, nullptr));
    // A tile that reads none of its rows (a part of a join that a strided reader leaves unread)
    // gets an empty child, which no instruction of the tile needs to have written.
    const Roi none(T4<int32_t>(0, 0, 0, 0), {1, 0, 1, 32});
    EXPECT_EQ(m.Clone("a", none, {0, 1, 0, 0})->real_dim, none.size);
    // Fixed at its first position it keeps the tile's region and the copy's position.
    a.fixed_at_first_position = true;
    const auto fixed = m.Clone("a", rows, {0, 1, 0, 0});
    EXPECT_EQ(fixed->root_offset, rows.coord);
    EXPECT_EQ(fixed->sram_position, SramPosition(0, 0));
  }
  {
    // A rolling tensor that shares its slices starts its rows `first_h_offset` into its buffer in
    // every child over its whole height, widened to it or already spanning every row: the two
    // members of an in-place reorder are cloned over one region and must start at one position.
    CloneModel m;
    m.result.allocations[m.F("a")] = Held({1, 32, 32, 32});
    TensorSramAllocation& a = m.result.allocations[m.F("a")];
    a.roi_h_speed = 8;
    a.shares_slices = true;
    a.first_h_offset = 8;
    a.sram_ranges[0] =
        SramRange(TensorBlockUnits(*m.F("a"), *m.march), m.march->slice_height, 0, 0, 4 * m.march->slice_height);
    struct Case {
      const char* name;
      Roi rows;
    };
    const Case kCases[] = {
        {"rows 8 to 15, widened", Roi(T4<int32_t>(0, 8, 0, 0), {1, 8, 1, 32})},
        {"every row", Roi(T4<int32_t>(0, 0, 0, 0), {1, 32, 1, 32})},
    };
    for (const Case& c : kCases) {
      const auto child = m.Clone("a", c.rows, {0, 1, 0, 0});
      EXPECT_EQ(child->root_offset, (T4<int32_t>(0, 0, 0, 0))) << c.name;
      EXPECT_EQ(child->real_dim, (T4<uint32_t>{1, 32, 1, 32})) << c.name;
      const SramPosition placed = child->sram_position;
      child->sram_position = SramPosition(0, 0);
      EXPECT_EQ(placed, GetSramPositionOfCoord(*child, *m.march, {0, 8, 0, 0}, nullptr)) << c.name;
    }
  }
  {
    // The two members of an in-place reorder between the twin layouts of a space-to-depth pair,
    // 12 columns wide: the space-to-depth member's rows fit one unit, the other's take two. Alone
    // the first is widened to the whole height; in the group neither is, and both keep the
    // tile's rows, so that they start at one position.
    struct Case {
      const char* name;
      bool in_place;
      int32_t s2d_first_row;
    };
    const Case kCases[] = {{"alone", false, 0}, {"in place", true, 8}};
    for (const Case& c : kCases) {
      CloneModel m;
      const T4<uint32_t> dims{1, 32, 12, 4};
      Tensor* s2d = m.Feature("s2d", dims).get();
      Tensor* plain = m.Feature("plain", dims).get();
      for (auto [t, layout] : {std::pair{s2d, LAYOUT_NHCW_8W4C_S2D}, std::pair{plain, LAYOUT_NHCW_8W4C}}) {
        t->attributes->layout = layout;
        const T4<uint32_t> block = GetLayoutBlockShape(layout);
        t->attributes->min_loadstore_alignment = block;
        t->attributes->min_sram_layout_alignment = block;
        t->SetAlignedDim(dims.AlignCeil(block));
        m.result.peak_requirements[t] = t->GetAlignedDim();
        m.result.allocations[t] = Held(t->GetAlignedDim());
        TensorSramAllocation& a = m.result.allocations[t];
        a.roi_h_speed = 8;
        a.shares_slices = true;
        a.first_h_offset = 2;
        a.sram_ranges[0] =
            SramRange(TensorBlockUnits(*t, *m.march), m.march->slice_height, 0, 0, 4 * m.march->slice_height);
      }
      if (c.in_place) m.group->in_place_groups_ = {{s2d, plain}};
      const Roi rows(T4<int32_t>(0, 8, 0, 0), {1, 8, 12, 4});
      const auto s2d_child = m.Clone("s2d", rows, {0, 1, 0, 0});
      const auto plain_child = m.Clone("plain", rows, {0, 1, 0, 0});
      EXPECT_EQ(s2d_child->root_offset.h, c.s2d_first_row) << c.name;
      EXPECT_EQ(plain_child->root_offset.h, 8) << c.name;
      if (c.in_place) {
        EXPECT_EQ(s2d_child->real_dim, plain_child->real_dim) << c.name;
        EXPECT_EQ(s2d_child->sram_position, plain_child->sram_position) << c.name;
      }
    }
  }
  {
    // A rolling tensor whose allocation was widened along W, so that it rolls through slices it
    // shares at the speed of a tensor twice as wide, takes the widened W: its rows step through
    // the range by twice the SRAM rows of its own width, whichever rule sets its extent.
    for (const bool keeps_touching_roi_only : {false, true}) {
      CloneModel m;
      m.result.allocations[m.F("a")] = Held({1, 16, 64, 32});
      TensorSramAllocation& a = m.result.allocations[m.F("a")];
      a.roi_h_speed = 8;
      a.w_bloat_size = 32;
      a.keeps_touching_roi_only = keeps_touching_roi_only;
      a.sram_ranges[0] =
          SramRange(TensorBlockUnits(*m.F("a"), *m.march), m.march->slice_height, 0, 0, 4 * m.march->slice_height);
      const SramRange& range = a.sram_ranges[0];
      const Roi rows = Rows(m.F("a"), 8, 16);
      m.result.peak_requirements[m.F("a")] = {1, 16, 32, 32};
      const auto narrow = m.Clone("a", rows, {0, 1, 0, 0});
      m.result.peak_requirements[m.F("a")] = {1, 16, 64, 32};
      const auto widened = m.Clone("a", rows, {0, 1, 0, 0});
      EXPECT_EQ(widened->GetAlignedDim(), (T4<uint32_t>{1, 8, 64, 32})) << keeps_touching_roi_only;
      EXPECT_EQ(widened->root_offset, rows.coord) << keeps_touching_roi_only;
      EXPECT_NE(narrow->sram_position.GetOffsetInRange(range), 0u) << keeps_touching_roi_only;
      EXPECT_EQ(widened->sram_position.GetOffsetInRange(range), 2 * narrow->sram_position.GetOffsetInRange(range))
          << keeps_touching_roi_only;
    }
  }
  {
    // A rolling tensor that shares its slices, in a tile narrower than its widest or of fewer
    // channels (the last tile of a split along W or C), keeps its widest tile's extent: its rows
    // step through the range as the widest tile's do, and each tile starts where the widest tile
    // of its rows starts. Placed by its own extent, its later tiles would start rows before
    // their band, inside the band of the tensor placed before it.
    struct Case {
      const char* name;
      Roi tile;
    };
    const Case kCases[] = {
        {"narrower", Roi(T4<int32_t>(0, 8, 16, 0), {1, 8, 16, 32})},
        {"fewer channels", Roi(T4<int32_t>(0, 8, 0, 16), {1, 8, 32, 16})},
        {"fewer channels, not a whole block of them", Roi(T4<int32_t>(0, 8, 0, 12), {1, 8, 32, 18})},
    };
    for (const Case& c : kCases) {
      CloneModel m;
      Tensor* t = m.Feature("a").get();
      const T4<uint32_t> block = GetLayoutBlockShape(LAYOUT_NHCW_8W4C);
      t->attributes->layout = LAYOUT_NHCW_8W4C;
      t->attributes->min_loadstore_alignment = block;
      t->attributes->min_sram_layout_alignment = block;
      m.result.peak_requirements[t] = {1, 8, 32, 32};
      m.result.allocations[t] = Held({1, 32, 32, 32});
      TensorSramAllocation& a = m.result.allocations[t];
      a.roi_h_speed = 8;
      a.shares_slices = true;
      a.sram_ranges[0] =
          SramRange(TensorBlockUnits(*t, *m.march), m.march->slice_height, 0, 0, 4 * m.march->slice_height);
      const auto widest = m.Clone("a", Rows(t, 8, 16), {0, 1, 0, 0});
      const auto child = m.Clone("a", c.tile, {0, 1, 1, 1});
      EXPECT_EQ(child->root_offset, c.tile.coord) << c.name;
      EXPECT_EQ(child->GetAlignedDim(), (T4<uint32_t>{1, 8, 32, 32})) << c.name;
      EXPECT_NE(widest->sram_position, SramPosition(0, 0)) << c.name;
      EXPECT_EQ(child->sram_position, widest->sram_position) << c.name;
    }
  }
  {
    // A consecutive tensor held in full height whose tile takes every row has nothing to widen:
    // it is cloned over its region; one that would be widened stops the compile.
    CloneModel m;
    m.result.allocations[m.F("a")] = Held({1, 32, 32, 32});
    m.group->consecutive_tensors_.insert(m.F("a"));
    const Roi all_rows(T4<int32_t>(0, 0, 0, 0), {1, 32, 1, 32});
    const auto child = m.Clone("a", all_rows, {0, 0, 0, 0});
    EXPECT_EQ(child->root_offset, all_rows.coord);
    EXPECT_EQ(child->real_dim, all_rows.size);
    EXPECT_DEATH(m.Clone("a", Roi(T4<int32_t>(0, 8, 0, 0), {1, 8, 1, 32}), {0, 1, 0, 0}), testing::kEmptyInternalError);
  }
  {
    // A tensor held whole gets the whole tensor; one without SRAM keeps its name and no place.
    CloneModel m;
    m.group->complete_in_sram_.insert(m.F("b"));
    m.result.allocations[m.F("b")] = Held({1, 32, 32, 32});
    EXPECT_EQ(m.Clone("b", Rows(m.F("b"), 8, 16), {0, 1, 0, 0})->real_dim, m.F("b")->real_dim);
    m.Feature("a")->attributes->is_sram_needed = false;
    m.result.allocations[m.F("a")] = TensorSramAllocation{};
    const auto plain = m.Clone("a", Rows(m.F("a"), 8, 16), {0, 1, 0, 0});
    EXPECT_EQ(plain->name, "a");
    EXPECT_FALSE(plain->sram_range.IsValid());
  }
}

TEST(Q7CloneForTileDeathTest, AChildOrAnUnallocatedRollingTensorEndsTheCompilation) {
  CloneModel m;
  m.result.allocations[m.F("a")] = Held({1, 32, 32, 32});
  const auto child = m.Clone("a", Rows(m.F("a"), 0, 8), {0, 0, 0, 0});
  EXPECT_DEATH(
      m.group->CloneForTile(m.result, child.get(), Rows(m.F("a"), 0, 8), {0, 0, 0, 0}, "", nullptr, false, false, 0, 0),
      "must be root tensor here");
  m.Feature("b")->attributes->is_sram_needed = false;
  m.result.allocations[m.F("b")].roi_h_speed = 4;
  EXPECT_DEATH(m.Clone("b", Rows(m.F("b"), 0, 8), {0, 0, 0, 0}), testing::kEmptyInternalError);
}

}  // namespace
}  // namespace qxdk
