// Slice sharing: which candidate is chosen, what the others hand over, and the copies of the
// chosen allocation.
#include "backend/sram/sram_sharing.h"

#include <gtest/gtest.h>

#include <map>
#include <string>

#include "backend/sram/tests/sram_fixture.h"

namespace qxdk {
namespace {

using testing::MakeLaidOutTensor;
using testing::MakeSramInfo;

// Checks how tensors that may share slices are reduced to one chosen tensor, and how its place is
// later given to the others. A trial is filled with Add, its candidates are entered in the group's
// chain sets, and Share then edits the trial's own state: the others leave `tensors`, `shared`
// lists them under the chosen one, and `infos` takes the changed speed, flag and conflicts. The
// copying step is tested apart from this, with `shared` filled by hand and allocation records in
// place of requests. March, allocator and group are declared in the order in which they depend on
// each other.
struct ShareTrial {
  ShareTrial()
      : march(testing::MakeSramTestMarch(kMarchQ7, 32, 1024)),
        allocator(MakeSramAllocator(march.get())),
        group(march.get(), allocator) {}
  // The height alone sets the size: 8 rows make 8 x 512 = 4096 bytes, 16 rows 8192. Each request
  // starts with speed 2, so the -1 of a chosen tensor stands out.
  const Tensor* Add(const std::string& name, uint32_t h) {
    const T4<uint32_t> dim{1, h, 16, 32};  // 512 bytes per row of H
    auto t = MakeLaidOutTensor(name, kTensorFeature, dim, LAYOUT_NHWC_32C);
    owned[name] = t;
    tensors.push_back(t.get());
    infos[t.get()] = MakeSramInfo(t.get(), dim, 2);
    return t.get();
  }
  const Tensor* T(const std::string& name) const { return owned.at(name).get(); }
  // Keeps the order of the list, so comparing names also checks that the tensors left over were
  // not reordered.
  std::vector<std::string> Names(const SramTensorList& list) const {
    std::vector<std::string> names;
    for (const Tensor* t : list) names.push_back(t->name);
    return names;
  }
  // Only the tile count along C varies, since it decides whether the second candidate set counts.
  // `shared` is not cleared, so each trial calls this once.
  void Share(uint32_t sn_c) {
    layer_group_choices_t choices;
    choices.sn = {1, 1, 1, sn_c};
    ShareSlices(*allocator, shared, tensors, infos, group, choices);
  }

  std::unique_ptr<MarchConfig> march;
  std::shared_ptr<SramAllocator> allocator;
  testing::BareGroup group;
  std::map<std::string, std::shared_ptr<Tensor>> owned;
  SramTensorList tensors;
  TensorSramInfoMap infos;
  // The chosen tensor mapped to those that gave up their own allocation for its place.
  SharedSliceMap shared;
};

TEST(SramSharingTest, TheLargestCandidateIsChosen) {
  struct Case {
    const char* name;
    std::vector<std::string> first_set, second_set;
    std::string in_place_or_kept;  ///< a candidate that shares a buffer or keeps its size
    uint32_t sn_c;
    std::string chosen;  ///< empty: nothing shared
    std::vector<std::string> others, left;
  };
  // x and z hold 4096 bytes, y 8192; q conflicts with all three and is no candidate.
  const Case cases[] = {
      {"the larger is chosen", {"x", "y"}, {}, "", 2, "y", {"x"}, {"y", "z", "q"}},
      {"equal sizes keep the first", {"x", "z"}, {}, "", 2, "x", {"z"}, {"x", "y", "q"}},
      {"three candidates", {"x", "y", "z"}, {}, "", 2, "y", {"x", "z"}, {"y", "q"}},
      {"the second set only with C unsplit", {"x"}, {"y"}, "", 2, "", {}, {"x", "y", "z", "q"}},
      {"the second set with C unsplit", {"x"}, {"y"}, "", 1, "y", {"x"}, {"y", "z", "q"}},
      {"a shared buffer never takes part", {"x", "y"}, {}, "y", 2, "", {}, {"x", "y", "z", "q"}},
  };
  for (const Case& c : cases) {
    ShareTrial trial;
    trial.Add("x", 8);
    trial.Add("y", 16);
    trial.Add("z", 8);
    trial.Add("q", 8);
    // Conflicts are entered on both sides. As q conflicts with every candidate, the choice is not
    // swayed by differing conflicts.
    for (const char* n : {"x", "y", "z"}) {
      trial.infos.at(trial.T(n)).conflicts.insert(trial.T("q"));
      trial.infos.at(trial.T("q")).conflicts.insert(trial.T(n));
    }
    for (const auto& n : c.first_set) trial.group.chain_pointwise_style_.insert(trial.T(n));
    for (const auto& n : c.second_set) trial.group.chain_pointwise_.insert(trial.T(n));
    // The list needs some tensor even in cases that name none; it has an effect only when the next
    // line attaches it. It must outlive the Share call, because the request keeps a pointer to it.
    const SramTensorList buffer{trial.T(c.in_place_or_kept.empty() ? "x" : c.in_place_or_kept)};
    if (!c.in_place_or_kept.empty()) trial.infos.at(trial.T(c.in_place_or_kept)).in_place_group = &buffer;
    // A copy, to prove that a call that shares nothing leaves speeds and conflicts untouched.
    const TensorSramInfoMap before = trial.infos;
    trial.Share(c.sn_c);
    EXPECT_EQ(trial.Names(trial.tensors), c.left) << c.name;
    if (c.chosen.empty()) {
      EXPECT_TRUE(trial.shared.empty()) << c.name;
      for (const auto& [t, info] : trial.infos) {
        EXPECT_EQ(info.roi_h_speed, before.at(t).roi_h_speed) << c.name;
        EXPECT_EQ(info.conflicts, before.at(t).conflicts) << c.name;
      }
      // The checks below read the first entry of `shared`, which does not exist here.
      continue;
    }
    ASSERT_EQ(trial.shared.size(), 1u) << c.name;
    EXPECT_EQ(trial.shared.begin()->first, trial.T(c.chosen)) << c.name;
    std::vector<std::string> others;
    for (const Tensor* t : trial.shared.begin()->second) others.push_back(t->name);
    // Sorted because the order in which the others are recorded is not part of what is tested.
    std::sort(others.begin(), others.end());
    EXPECT_EQ(others, c.others) << c.name;
    const TensorSramInfo& chosen = trial.infos.at(trial.T(c.chosen));
    EXPECT_EQ(chosen.roi_h_speed, -1) << c.name;
    EXPECT_TRUE(chosen.is_group_tensor) << c.name;
  }

  ShareTrial kept;
  kept.Add("x", 8);
  kept.Add("y", 16);
  kept.group.chain_pointwise_style_ = {kept.T("x"), kept.T("y")};
  // Without this flag y would be chosen as the larger; with it x is the only candidate left, and
  // one alone shares nothing.
  kept.infos.at(kept.T("y")).keeps_size = true;
  kept.Share(1);
  EXPECT_TRUE(kept.shared.empty()) << "a tensor that keeps its size never takes part";
}

TEST(SramSharingTest, TheChosenTensorTakesOverTheConflicts) {
  ShareTrial trial;
  trial.Add("x", 8);
  trial.Add("y", 16);
  trial.Add("q", 8);
  auto outside = MakeLaidOutTensor("outside", kTensorFeature, {1, 8, 16, 32}, LAYOUT_NHWC_32C);
  TensorSramInfo& x = trial.infos.at(trial.T("x"));
  x.conflicts = {trial.T("q"), outside.get()};
  // q knows only x at first. Once y stands in for x, q must conflict with y too, or the two could
  // be given the same slices.
  trial.infos.at(trial.T("q")).conflicts = {trial.T("x")};
  trial.group.chain_pointwise_style_ = {trial.T("x"), trial.T("y")};
  trial.Share(2);
  const TensorSramInfo& y = trial.infos.at(trial.T("y"));
  EXPECT_EQ(y.conflicts, (std::unordered_set<const Tensor*>{trial.T("q"), outside.get()}));
  EXPECT_EQ(trial.infos.at(trial.T("q")).conflicts, (std::unordered_set<const Tensor*>{trial.T("x"), trial.T("y")}));
  // Handing a conflict over must not create an empty request for a tensor that is not part of the
  // trial.
  EXPECT_EQ(trial.infos.count(outside.get()), 0u) << "a conflict without a request gets none";
}

TEST(SramSharingTest, OthersCopyTheChosenAllocation) {
  ShareTrial trial;
  const Tensor* x = trial.Add("x", 8);
  const Tensor* y = trial.Add("y", 16);
  const Tensor* z = trial.Add("z", 8);
  // Entered by hand, so the copying is tested without the choice that normally precedes it.
  trial.shared[y] = {x, z};
  TensorSramAllocationMap allocations;
  TensorSramAllocation& place = allocations[y];
  place.sram_ranges = {SramRange(8, 1024, 8, 1)};
  place.sram_positions = {SramPosition(8, 16)};
  place.allocated_dim = {1, 16, 16, 32};
  place.roi_h_speed = -1;
  place.is_group_tensor = true;
  place.shares_slices = true;
  const TensorSramAllocation chosen = place;  // a copy: the records made next move the entries
  allocations[x].transient = true;            // kept: only the placement fields are copied
  CopySharedAllocations(allocations, trial.shared, trial.group);
  ASSERT_EQ(allocations.size(), 3u);
  for (const Tensor* t : {x, y, z}) {
    const TensorSramAllocation& a = allocations.at(t);
    EXPECT_EQ(a.sram_ranges, chosen.sram_ranges) << t->name;
    EXPECT_EQ(a.sram_positions, chosen.sram_positions) << t->name;
    EXPECT_EQ(a.allocated_dim, chosen.allocated_dim) << t->name;
    EXPECT_EQ(a.roi_h_speed, -1) << t->name;
    // is_chosen_one was not set in the record above, so the call itself must mark all three, the
    // chosen tensor included.
    EXPECT_TRUE(a.is_group_tensor && a.shares_slices && a.is_chosen_one) << t->name;
  }
  EXPECT_TRUE(allocations.at(x).transient);

  struct Broken {
    const char* name;
    int32_t bloat, speed;
    bool group_tensor;
  };
  // A chosen record must have no W bloat, speed -1 and the group-tensor flag, that is 0, -1, true;
  // each case departs from this in one field.
  for (const Broken& b :
       {Broken{"bloated", 4, -1, true}, Broken{"moving", 0, 2, true}, Broken{"not fixed", 0, -1, false}}) {
    TensorSramAllocationMap broken;
    broken[y].w_bloat_size = b.bloat;
    broken[y].roi_h_speed = b.speed;
    broken[y].is_group_tensor = b.group_tensor;
    EXPECT_DEATH(CopySharedAllocations(broken, trial.shared, trial.group), "internal error: \n") << b.name;
  }
  TensorSramAllocationMap missing;
  EXPECT_DEATH(CopySharedAllocations(missing, trial.shared, trial.group), "internal error: \n")
      << "a chosen tensor that was not placed";
}

}  // namespace
}  // namespace qxdk
