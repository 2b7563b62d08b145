// Group allocation: the criterion lists of both generations, sharing by conflict and speed, the
// reorder by role and the first generation's bloating of W.
#include "backend/sram/sram_group_allocation.h"

#include <gtest/gtest.h>

#include <map>
#include <string>

#include "backend/sram/tests/sram_fixture.h"

namespace qxdk {
namespace {

using testing::MakeLaidOutTensor;
using testing::MakeSramInfo;
using Names = std::vector<std::vector<std::string>>;

// Tensors by name over one march, with their requests.
struct Trial {
  explicit Trial(uint32_t code) : march(testing::MakeSramTestMarch(code, 32, 1024)) {
    allocator = MakeSramAllocator(march.get());
  }
  const Tensor* Add(const std::string& name, uint32_t layout, const T4<uint32_t>& dim = {1, 8, 8, 32},
                    int32_t kind = kTensorFeature) {
    auto t = MakeLaidOutTensor(name, kind, dim, layout);
    owned.push_back(t);
    order.push_back(t.get());
    infos[t.get()] = MakeSramInfo(t.get(), dim);
    return t.get();
  }
  TensorSramInfo& Info(const std::string& name) {
    for (const Tensor* t : order) {
      if (t->name == name) return infos.at(t);
    }
    throw std::out_of_range(name);
  }
  void Conflict(const std::string& a, const std::string& b) {
    Info(a).conflicts.insert(Info(b).tensor);
    Info(b).conflicts.insert(Info(a).tensor);
  }
  Names Allocate(const layer_group_choices_t& choices) {
    testing::BareGroup group(march.get(), allocator);
    return NamesOf(allocator->AllocateGroups(group, choices, order, infos, false));
  }
  static Names NamesOf(const std::vector<SramTensorList>& groups) {
    Names names;
    for (const auto& g : groups) {
      names.emplace_back();
      for (const Tensor* t : g) names.back().push_back(t->name);
    }
    return names;
  }

  std::unique_ptr<MarchConfig> march;
  std::shared_ptr<SramAllocator> allocator;
  std::vector<std::shared_ptr<Tensor>> owned;
  SramTensorList order;
  TensorSramInfoMap infos;
};

// Slice-group widths of the layouts used: on the first generation NCHW_16N 4, NHWC_32C 8,
// NHWC_4W8C 16; on the second NCHW_16N 2, NHWC_32C 4, NHWC_64C 8, NHWC_128C 16.
TEST(SramGroupAllocationTest, WithoutSharingEveryTensorAloneInTheOrderOfTheCriteria) {
  for (const uint32_t code : {kMarchQ7, kMarchV31}) {
    const bool second = code == kMarchV31;
    Trial trial(code);
    trial.Add("narrow", LAYOUT_NCHW_16N);
    trial.Add("mid", LAYOUT_NHWC_32C);
    trial.Add("input", LAYOUT_NHWC_32C);
    trial.Add("pp", LAYOUT_NHWC_32C);
    if (!second) trial.Add("reserved", LAYOUT_NHWC_32C);
    trial.Add("kept", LAYOUT_NHWC_32C);
    trial.Add("store", LAYOUT_NHWC_32C);
    trial.Add("load", LAYOUT_NHWC_32C);
    trial.Add("wide", second ? LAYOUT_NHWC_128C : LAYOUT_NHWC_4W8C);
    trial.Add("mid2", LAYOUT_NHWC_32C);
    trial.Info("input").is_group_input = true;
    trial.Info("pp").ping_pong = true;
    if (!second) trial.Info("reserved").reserved_slice_count = 8;
    trial.Info("kept").is_contained = true;
    trial.Info("kept").is_group_output = true;
    trial.Info("store").is_store_buffer = true;
    trial.Info("load").is_load_buffer = true;
    Names want = {{"kept"}, {"store"}, {"load"}, {"input"}, {"pp"}, {"wide"}, {"mid"}, {"mid2"}, {"narrow"}};
    if (!second) want.insert(want.begin(), {"reserved"});
    EXPECT_EQ(trial.Allocate({}), want) << MarchDisplayName(code);
  }
}

TEST(SramGroupAllocationTest, SharingKeepsConflictsAndSpeedsApart) {
  struct Case {
    const char* name;
    uint32_t code;
    uint8_t shared3;
    Names want;
  };
  // a, b, c and d are features of one width; a and b conflict; d moves at another speed;
  // w is a weight of the same width that conflicts with nothing.
  const Case cases[] = {
      {"first generation by speed, ascending", kMarchQ7, 0, {{"w"}, {"a", "c"}, {"b"}, {"d"}}},
      // Reordered: equal widths, the later group first.
      {"first generation, still tensors share across speeds", kMarchQ7, 1, {{"b"}, {"a", "c", "d", "w"}}},
      {"second generation ignores speeds", kMarchV31, 0, {{"a", "c", "d", "w"}, {"b"}}},
  };
  for (const Case& c : cases) {
    Trial trial(c.code);
    for (const char* name : {"a", "b", "c", "d"}) trial.Add(name, LAYOUT_NHWC_32C);
    trial.Add("w", LAYOUT_NHWC_32C, {1, 8, 8, 32}, kTensorWeight);
    trial.Conflict("a", "b");
    const bool second = c.code == kMarchV31;
    for (const char* name : {"a", "b", "c"}) trial.Info(name).roi_h_speed = second ? 0 : 2;
    trial.Info("d").roi_h_speed = second ? 0 : 4;
    trial.Info("w").roi_h_speed = 0;
    if (c.shared3 != 0) {
      // Tensors that stay put share whatever their speeds.
      trial.Info("d").is_group_tensor = true;
      for (const char* name : {"a", "c"}) trial.Info(name).roi_h_speed = 0;
    }
    layer_group_choices_t choices;
    choices.shared = 1;
    choices.shared3 = c.shared3;
    EXPECT_EQ(trial.Allocate(choices), c.want) << c.name;
  }
}

TEST(SramGroupAllocationTest, Shared3ReordersByRoleThenWidthLaterFirst) {
  Trial trial(kMarchV31);
  trial.Add("pp", LAYOUT_NHWC_128C);
  trial.Add("in", LAYOUT_NCHW_16N);
  trial.Add("a", LAYOUT_NCHW_16N);
  trial.Add("b", LAYOUT_NHWC_64C);
  trial.Add("c", LAYOUT_NHWC_32C);
  trial.Add("d", LAYOUT_NHWC_64C);
  for (auto& [tensor, info] : trial.infos) info.roi_h_speed = 0;
  trial.Info("pp").ping_pong = true;
  trial.Info("in").is_group_input = true;
  trial.Conflict("c", "a");
  trial.Conflict("c", "b");
  for (const char* other : {"a", "b", "c"}) trial.Conflict("d", other);
  layer_group_choices_t choices;
  choices.shared = 1;
  EXPECT_EQ(trial.Allocate(choices), (Names{{"in"}, {"pp"}, {"b"}, {"d"}, {"c"}, {"a"}}))
      << "shared: non-conflicting groups per width";
  choices.shared3 = 1;
  // Keys: [a, b] 8, [c] 4, [d] 8; among equal keys the later group first.
  EXPECT_EQ(trial.Allocate(choices), (Names{{"in"}, {"pp"}, {"d"}, {"a", "b"}, {"c"}}));
}

TEST(SramGroupAllocationTest, CriteriaOnEmptyAndUnknownGroups) {
  Trial trial(kMarchQ7);
  const auto split = [&](GroupCriterion criterion) {
    return SplitGroupByCriterion({}, trial.infos, criterion, *trial.march).size();
  };
  EXPECT_EQ(split(GroupCriterion::BY_FEATURE_KIND), 2u);
  EXPECT_EQ(split(GroupCriterion::BY_RESERVED_SLICES), 1u);
  for (int32_t c = 0; c <= 12; ++c) {
    if (c == 1 || c == 5) continue;
    EXPECT_EQ(split(static_cast<GroupCriterion>(c)), 0u) << c;
  }
  EXPECT_DEATH(split(static_cast<GroupCriterion>(13)), "unreachable code.*invalid group criterion");
}

TEST(SramGroupAllocationTest, BrokenRequestsAreInternalErrors) {
  Trial q7(kMarchQ7);
  q7.Add("kept", LAYOUT_NHWC_32C);
  q7.Info("kept").is_contained = true;
  EXPECT_DEATH(q7.Allocate({}), "internal error: \n") << "a kept tensor that is no output";
  q7.Info("kept").is_contained = false;
  q7.Add("load2", LAYOUT_NHWC_32C);
  q7.Info("kept").is_load_buffer = true;
  q7.Info("load2").is_load_buffer = true;
  EXPECT_DEATH(q7.Allocate({}), "internal error: \n") << "two load-buffer placeholders";

  Trial v31(kMarchV31);
  v31.Add("t", LAYOUT_NHWC_32C);
  v31.Info("t").roi_h_speed = 1;
  EXPECT_DEATH(v31.Allocate({}), "internal error: roi h speed must be not greater than 0 on TNX25");
  v31.Info("t").roi_h_speed = 0;
  v31.Info("t").reserved_slice_count = 4;
  EXPECT_DEATH(v31.Allocate({}), "internal error: roi h speed must be 0 on TNX25");

  Trial speeds(kMarchQ7);
  auto* member = speeds.Add("member", LAYOUT_NHWC_32C);
  auto* repr = speeds.Add("repr", LAYOUT_NHWC_32C);
  const SramTensorList in_place{member, repr};
  speeds.Info("member").in_place_group = &in_place;
  speeds.Info("repr").in_place_group = &in_place;
  speeds.Info("member").roi_h_speed = 2;
  speeds.Info("repr").roi_h_speed = 4;
  speeds.order = {repr};
  layer_group_choices_t choices;
  choices.shared = 1;
  EXPECT_DEATH(speeds.Allocate(choices), "internal error: \n") << "in-place members at different speeds";
}

// Two features of width 8 (32 bytes per row, 16 rows per row block) at one row of H per step:
// a of W aw and C ac, b of W bw and C 32; the minimum W alignment is 1.
TEST(SramGroupAllocationTest, Shared2BloatsWhenWholeSlicesAreSaved) {
  struct Case {
    const char* name;
    uint32_t h, aw, ac, bw;
    Names want;
    uint32_t a_w, b_w;  ///< the widths afterwards
  };
  const Case cases[] = {
      // Speeds 64 and 96: a is bloated to W 3; 20 + 30 row blocks apart take two slice rows,
      // 30 + 30 together one.
      {"speeds 64 and 96 merge", 160, 2, 32, 3, {{"a", "b"}}, 3, 3},
      // 25 + 38 apart and 38 + 38 together both take two slice rows: no gain.
      {"speeds 64 and 96 stay apart", 200, 2, 32, 3, {{"a"}, {"b"}}, 2, 3},
      // Steps 64 and 32: 96 is no multiple of 64, so both go to speed 128.
      {"both bloated to a common speed", 100, 1, 64, 3, {{"a", "b"}}, 2, 4},
  };
  for (const Case& c : cases) {
    Trial trial(kMarchQ7);
    trial.Add("a", LAYOUT_NHWC_32C, {1, c.h, c.aw, c.ac});
    trial.Add("b", LAYOUT_NHWC_32C, {1, c.h, c.bw, 32});
    for (auto& t : trial.owned) t->attributes->min_loadstore_alignment = {1, 1, 1, 32};
    for (auto& [tensor, info] : trial.infos) info.roi_h_speed = 1;
    layer_group_choices_t choices;
    choices.shared = 1;
    choices.shared2 = 1;
    EXPECT_EQ(trial.Allocate(choices), c.want) << c.name;
    EXPECT_EQ(trial.Info("a").allocated_dim.w, c.a_w) << c.name;
    EXPECT_EQ(trial.Info("a").w_bloat_size, static_cast<int32_t>(c.a_w - c.aw)) << c.name;
    EXPECT_EQ(trial.Info("b").allocated_dim.w, c.b_w) << c.name;
    EXPECT_EQ(trial.Info("b").w_bloat_size, static_cast<int32_t>(c.b_w - c.bw)) << c.name;
  }

  // A tensor that must keep its size, or a resizer input, is never bloated.
  for (const char* what : {"keeps its size", "resizer input"}) {
    Trial trial(kMarchQ7);
    trial.Add("a", LAYOUT_NHWC_32C, {1, 160, 2, 32});
    trial.Add("b", LAYOUT_NHWC_32C, {1, 160, 3, 32});
    for (auto& t : trial.owned) t->attributes->min_loadstore_alignment = {1, 1, 1, 32};
    for (auto& [tensor, info] : trial.infos) info.roi_h_speed = 1;
    if (std::string(what) == "keeps its size") {
      trial.Info("a").keeps_size = true;
    } else {
      trial.owned[0]->attributes->input_source = kInputFromResizer;
    }
    layer_group_choices_t choices;
    choices.shared = 1;
    choices.shared2 = 1;
    EXPECT_EQ(trial.Allocate(choices), (Names{{"a"}, {"b"}})) << what;
    EXPECT_EQ(trial.Info("a").allocated_dim.w, 2u) << what;
  }
}

}  // namespace
}  // namespace qxdk
