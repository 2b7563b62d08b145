// The SRAM requests of a trial: the fields of each request, in-place groups, the capacity and
// kept-together checks, the ping-pong and load/store-buffer choices, and the removal of the
// buffer placeholders.
#include "backend/sram/sram_requests.h"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <string>

#include "backend/sram/tests/sram_fixture.h"

namespace qxdk {
namespace {

using testing::MakeLaidOutTensor;

// A first-generation march of 16 slices of 1024 rows (unless told): 16 x 1024 x 4 bytes =
// 65536 bytes.
struct RequestTrial {
  explicit RequestTrial(uint32_t slices = 16)
      : march(testing::MakeSramTestMarch(kMarchQ7, slices, 1024)),
        allocator(MakeSramAllocator(march.get())),
        group(march.get(), allocator) {}
  // `dim` is the least extent the trial must hold and `aligned` the extent the tensor is laid out
  // with; left at its all-zero default, the tensor is laid out at `dim` and so is held whole.
  // `owned` keeps the tensor alive, so the raw pointers in the list, the maps and the group's
  // tables stay valid as long as the trial does.
  const Tensor* Add(const std::string& name, const T4<uint32_t>& dim, int32_t kind = kTensorFeature,
                    const T4<uint32_t>& aligned = {}) {
    auto t = MakeLaidOutTensor(name, kind, aligned == T4<uint32_t>{} ? dim : aligned, LAYOUT_NHWC_32C);
    owned[name] = t;
    list.push_back(t.get());
    min_dims[t.get()] = dim;
    // One common speed lets the members of an in-place group agree unless a test changes it on
    // purpose.
    speeds[t.get()] = 2;
    return t.get();
  }
  const Tensor* T(const std::string& name) const { return owned.at(name).get(); }
  // Drops the requests of an earlier call first, so a test can change the group's tables and build
  // again on the same trial without reading old entries.
  bool Build() {
    infos.clear();
    return BuildTensorSramInfos(infos, group, list, choices, min_dims, speeds);
  }

  // Members are initialised in declaration order: the allocator is made from the raw march pointer
  // and the group takes both, so these three must stay in this order.
  std::unique_ptr<MarchConfig> march;
  std::shared_ptr<SramAllocator> allocator;
  testing::BareGroup group;
  std::map<std::string, std::shared_ptr<Tensor>> owned;
  SramTensorList list;
  layer_group_choices_t choices;
  MinAllocatedDimMap min_dims;
  RoiHSpeedMap speeds;
  TensorSramInfoMap infos;
};

TEST(SramRequestsTest, EachRequestCarriesTheGroupsTablesAndRoles) {
  RequestTrial trial;
  const Tensor* in = trial.Add("in", {1, 8, 8, 32});
  const Tensor* out = trial.Add("out", {1, 4, 8, 32});
  const Tensor* weight = trial.Add("w", {32, 1, 1, 32}, kTensorWeight);
  trial.group.input_tensors_ = {in};
  trial.group.output_tensors_ = {out};
  trial.group.contained_tensors_ = {out};
  // The conflict is entered for `in` alone; the request for `out` must not gain it by symmetry.
  trial.group.conflicts_[in] = {out};
  trial.group.scratch_buffers_[out] = {8, 4};  // the reserved slices
  trial.group.roi_overrun_[in] = 3;            // the extra rows
  // The weight is listed too, yet only the feature may come out with power_of_two_rows: being in
  // the list is not enough, the kind counts as well.
  trial.group.large_kernel_conv_inputs_ = {in, weight};
  // Membership of a linked set shows up as keeps_size, which `out` must have and `in`, a member of
  // no set, must not.
  trial.group.linked_tensor_sets_ = {{out}};
  trial.group.group_tensors = {out};
  trial.speeds[in] = 5;
  trial.speeds.erase(weight);  // a non-feature needs no speed
  ASSERT_TRUE(trial.Build());
  ASSERT_EQ(trial.infos.size(), 3u);

  const TensorSramInfo& i = trial.infos.at(in);
  EXPECT_EQ(i.tensor, in);
  EXPECT_EQ(i.conflicts, (std::unordered_set<const Tensor*>{out}));
  EXPECT_EQ(i.allocated_dim, T4<uint32_t>(1, 8, 8, 32));
  EXPECT_EQ(i.extra_rows, 3);
  EXPECT_EQ(i.roi_h_speed, 5);
  EXPECT_TRUE(i.is_repr && i.is_group_input && i.power_of_two_rows);
  EXPECT_FALSE(i.is_group_output || i.is_contained || i.is_group_tensor || i.keeps_size || i.ping_pong);
  EXPECT_EQ(i.in_place_group, nullptr);

  const TensorSramInfo& o = trial.infos.at(out);
  EXPECT_EQ(o.reserved_slice_begin, 8);
  EXPECT_EQ(o.reserved_slice_count, 4);
  EXPECT_TRUE(o.is_group_output && o.is_contained && o.is_group_tensor && o.keeps_size);
  EXPECT_TRUE(o.conflicts.empty()) << "a tensor without an entry has no conflicts";

  const TensorSramInfo& w = trial.infos.at(weight);
  EXPECT_TRUE(w.is_repr);
  EXPECT_EQ(w.roi_h_speed, 0);
  EXPECT_FALSE(w.power_of_two_rows) << "only features carry the roles";
}

TEST(SramRequestsTest, InPlaceMembersGetRequestsOfTheirOwn) {
  RequestTrial trial;
  const Tensor* a = trial.Add("a", {1, 8, 8, 32});
  const Tensor* b = trial.Add("b", {1, 8, 8, 32});
  const Tensor* c = trial.Add("c", {1, 8, 8, 32});
  trial.group.in_place_groups_ = {{a, b, c}};
  // Only c is listed for allocation; a and b must get their requests through the in-place group,
  // which is why three entries are expected from a list of one.
  trial.list = {c};
  trial.group.group_tensors = {b};
  ASSERT_TRUE(trial.Build());
  ASSERT_EQ(trial.infos.size(), 3u);
  // The requests point at the group's own list rather than at a copy, so addresses are compared
  // here, not contents.
  const SramTensorList* buffer = &trial.group.in_place_groups_[0];
  for (const Tensor* t : {a, b, c}) {
    EXPECT_EQ(trial.infos.at(t).in_place_group, buffer) << t->name;
    EXPECT_EQ(trial.infos.at(t).is_repr, t == c) << t->name;
  }
  // The flag runs on from the first member that stays put; as the representative has it, every
  // member gets it.
  for (const Tensor* t : {a, b, c}) EXPECT_TRUE(trial.infos.at(t).is_group_tensor) << t->name;

  // The representative comes before the first member that stays put: nothing spreads.
  trial.group.group_tensors = {a};
  trial.group.in_place_groups_ = {{c, a, b}};
  ASSERT_TRUE(trial.Build());
  EXPECT_FALSE(trial.infos.at(c).is_group_tensor);
  EXPECT_TRUE(trial.infos.at(a).is_group_tensor);
  EXPECT_TRUE(trial.infos.at(b).is_group_tensor);

  trial.group.in_place_groups_ = {{a, b, c}};
  // Only the last member is fixed, so running on from it reaches nobody; the flag of a can come
  // only from the representative.
  trial.group.group_tensors = {c};
  ASSERT_TRUE(trial.Build());
  EXPECT_TRUE(trial.infos.at(a).is_group_tensor) << "the representative spreads its flag";

  // Each entry upsets one property that the members of an in-place group must have in common, and
  // leaves the others equal.
  struct Broken {
    const char* name;
    std::function<void(RequestTrial&)> apply;
  };
  const Broken broken[] = {
      {"different extents",
       [](RequestTrial& t) {
         t.min_dims[t.T("a")] = {1, 4, 8, 32};
       }},
      {"different speeds", [](RequestTrial& t) { t.speeds[t.T("b")] = 3; }},
      {"different conflicts", [](RequestTrial& t) { t.group.conflicts_[t.T("a")] = {t.T("b")}; }},
  };
  // A fresh trial per case keeps one breakage from hiding another. These breaches must end the
  // process, unlike a trial that merely does not fit, where Build returns false.
  for (const Broken& x : broken) {
    RequestTrial t;
    t.Add("a", {1, 8, 8, 32});
    t.Add("b", {1, 8, 8, 32});
    t.Add("c", {1, 8, 8, 32});
    t.group.in_place_groups_ = {{t.T("a"), t.T("b"), t.T("c")}};
    t.list = {t.T("c")};
    x.apply(t);
    EXPECT_DEATH(t.Build(), "internal error: \n") << x.name;
  }

  // Extents and order are not the point here: the group mixes a feature with a weight, and the
  // listed representative is the weight.
  RequestTrial weights;
  const Tensor* w = weights.Add("w", {32, 1, 1, 32}, kTensorWeight);
  const Tensor* f = weights.Add("f", {1, 8, 8, 32});
  weights.group.in_place_groups_ = {{f, w}};
  weights.list = {w};
  EXPECT_DEATH(weights.Build(), "internal error: \n") << "a weight in an in-place group";
}

TEST(SramRequestsTest, TensorsMustFitTheSram) {
  struct Case {
    const char* name;
    std::vector<uint32_t> heights;  ///< 1 x H x 32 x 32 int8 features: 1024 bytes per row of H
    bool fits;
  };
  // The SRAM holds 65536 bytes, which is 64 rows of 32 x 32 = 1024 bytes. So 64 rows just fit and
  // 65 (66560 bytes) do not; 40 + 30 = 70 rows are too many although each tensor fits alone, and
  // 40 + 24 = 64 fill it exactly.
  const Case cases[] = {
      {"all of it", {64}, true},
      {"one byte row more", {65}, false},
      {"each fits, their sum does not", {40, 30}, false},
      {"both fit together", {40, 24}, true},
  };
  for (const Case& c : cases) {
    RequestTrial trial;
    for (size_t i = 0; i < c.heights.size(); ++i) trial.Add("t" + std::to_string(i), {1, c.heights[i], 32, 32});
    EXPECT_EQ(trial.Build(), c.fits) << c.name;
  }
}

TEST(SramRequestsTest, KeptTogetherMembersKeepOneExtent) {
  RequestTrial trial;
  const Tensor* a = trial.Add("a", {1, 8, 8, 32});
  // Made without Add, so it has neither a least extent nor a request of its own.
  auto outside = MakeLaidOutTensor("outside", kTensorFeature, {1, 8, 8, 32}, LAYOUT_NHWC_32C);
  trial.group.linked_tensor_sets_ = {{a, outside.get()}};
  EXPECT_TRUE(trial.Build()) << "a member without a request is compared at its full extent";
  // W falls to 4 while the outside member still counts with its full 8, so the trial is refused by
  // a false result, not by an error.
  trial.min_dims[a] = {1, 8, 4, 32};
  EXPECT_FALSE(trial.Build()) << "a narrower tensor than its kept-together member without a request";

  const Tensor* b = trial.Add("b", {1, 8, 8, 32});
  trial.min_dims[a] = {1, 8, 8, 32};
  // Now both members have requests. With a back at its full extent and b at 16 of 32 channels, the
  // mismatch lies between two requests of the same trial, and that stops the process.
  trial.group.linked_tensor_sets_ = {{a, b}};
  trial.min_dims[b] = {1, 8, 8, 16};
  EXPECT_DEATH(trial.Build(),
               "internal error: t must have been kept in SRAM, so cannot have larger aligned dim as repr_tensor");
}

TEST(SramRequestsTest, PingPongAndBufferChoicesNeedATensorToServe) {
  struct Case {
    const char* name;
    bool empty_list;
    uint8_t pp_weight, pp_input, load_store_buffer;
    bool buffered;
    bool want;
  };
  // A choice that no tensor can make use of refuses the trial; with all choices off even an empty
  // list is accepted. The weight case fails because sn splits H alone, leaving the C count at 1.
  const Case cases[] = {
      {"an empty list", true, 0, 0, 0, false, true},
      {"a ping-pong choice without a tensor", true, 0, 1, 0, false, false},
      {"a weight ping-pong choice, C unsplit", false, 1, 0, 0, false, false},
      {"the buffers without a buffered tensor", true, 0, 0, 1, false, false},
      {"the buffers with a loaded tensor", true, 0, 0, 1, true, true},
  };
  for (const Case& c : cases) {
    RequestTrial trial;
    // Half of the weight's 1024 channels are held, so it is not refused for being held whole.
    if (!c.empty_list) trial.Add("w", {64, 1, 1, 512}, kTensorWeight, {64, 1, 1, 1024});
    trial.choices.sn = {1, 4, 1, 1};
    trial.choices.pp_weight = c.pp_weight;
    trial.choices.pp_input = c.pp_input;
    trial.choices.load_store_buffer = c.load_store_buffer;
    auto loaded = MakeLaidOutTensor("loaded", kTensorFeature, {1, 8, 8, 32}, LAYOUT_NHWC_32C);
    if (c.buffered) trial.group.load_buffer_list_ = {loaded.get()};
    EXPECT_EQ(trial.Build(), c.want) << c.name;
    // The requests are left in `infos` even when the trial is refused, and the loaded tensor gets
    // none because it is not in the list.
    EXPECT_EQ(trial.infos.size(), c.empty_list ? 0u : 1u) << c.name;
  }
}

TEST(SramRequestsTest, PingPongNeedsASmallTileOfALargeTensor) {
  struct Case {
    const char* name;
    int32_t kind;
    T4<uint32_t> allocated, aligned, sn;
    bool ping_pong;
  };
  // An input of 40960 bytes on a march of 32 slices; its tiles get two buffers when they hold
  // less than 0.6 of it and more than 20479 bytes.
  const T4<uint32_t> whole{1, 10, 64, 64};
  // For the input, 0.6 of 40960 is 24576 bytes: 6 x 64 x 64 hits that exactly and gets one buffer,
  // 6 x 64 x 63 = 24192 lies below it and gets two. At the lower end 20479 bytes are too few and 5
  // x 64 x 64 = 20480 enough. The split matters as well: a feature needs more than one tile along
  // N or H, a weight more than one along C.
  const Case cases[] = {
      {"exactly 0.6 of the tensor", kTensorFeature, {1, 6, 64, 64}, whole, {1, 2, 1, 1}, false},
      {"slightly less", kTensorFeature, {1, 6, 64, 63}, whole, {1, 2, 1, 1}, true},
      {"20479 bytes", kTensorFeature, {1, 1, 1, 20479}, whole, {1, 2, 1, 1}, false},
      {"20480 bytes", kTensorFeature, {1, 5, 64, 64}, whole, {2, 1, 1, 1}, true},
      {"one tile along N and H", kTensorFeature, {1, 5, 64, 64}, whole, {1, 1, 2, 2}, false},
      {"a weight split along C", kTensorWeight, {64, 1, 1, 512}, {64, 1, 1, 1024}, {1, 1, 1, 2}, true},
      {"a weight whole in C", kTensorWeight, {64, 1, 1, 512}, {64, 1, 1, 1024}, {1, 2, 2, 1}, false},
      {"a weight held whole", kTensorWeight, {64, 1, 1, 1024}, {64, 1, 1, 1024}, {1, 1, 1, 2}, false},
  };
  for (const Case& c : cases) {
    RequestTrial trial(32);
    const Tensor* t = trial.Add("t", c.allocated, c.kind, c.aligned);
    trial.group.repr_tensors_ = {t};
    trial.group.input_tensors_ = {t};
    trial.choices.sn = c.sn;
    // Both choices are on while the trial holds a single tensor, so one tensor with two buffers is
    // enough to satisfy them, whatever its kind.
    trial.choices.pp_input = 1;
    trial.choices.pp_weight = 1;
    // A ping-pong choice that gives no tensor two buffers fails the trial.
    EXPECT_EQ(trial.Build(), c.ping_pong) << c.name;
    EXPECT_EQ(trial.infos.at(t).ping_pong, c.ping_pong) << c.name;
  }
}

TEST(SramRequestsTest, DropBufferPlaceholdersRemovesTheFirstOfEach) {
  RequestTrial trial;
  const Tensor* a = trial.Add("a", {1, 8, 8, 32});
  auto load = MakeLaidOutTensor("load_buffer_placeholder", kTensorFeature, {1, 8, 8, 32}, LAYOUT_NHWC_32C);
  auto store = MakeLaidOutTensor("store_buffer_placeholder", kTensorFeature, {1, 8, 8, 32}, LAYOUT_NHWC_32C);
  // The load placeholder stands in the list twice, to show that one call takes out only its first
  // occurrence and keeps the order of the rest.
  SramTensorList list{load.get(), a, store.get(), load.get()};
  DropBufferPlaceholders(list, trial.group);
  // The group names no placeholder yet, so the same tensors count as ordinary ones and stay.
  EXPECT_EQ(list.size(), 4u) << "a group without placeholders";
  trial.group.load_buffer_tensor_ = load;
  trial.group.store_buffer_tensor_ = store;
  DropBufferPlaceholders(list, trial.group);
  EXPECT_EQ(list, (SramTensorList{a, load.get()}));
}

}  // namespace
}  // namespace qxdk
