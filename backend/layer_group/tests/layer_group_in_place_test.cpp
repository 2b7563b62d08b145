// In-place tensor groups: how they are built, the lookups over them and the extents that make the
// tensors sharing one buffer agree.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "backend/layer_group/tests/layer_group_analysis_double.h"
#include "march/march_config_common.h"

namespace qxdk {
namespace {

using testing::AddAnalysisInst;
using testing::LgModel;
using testing::Names;
using testing::UnpreparedGroup;

using U4 = T4<uint32_t>;

// A hit is the address of the matching element inside the caller's vector, so the pointer is good
// only while that vector lives unchanged. A tensor in no list gives nullptr, while
// GetInPlaceGroupOrSelf turns that case into a one-element list, {e}, so its callers need no null
// check.
TEST(FindInPlaceTensorGroupTest, FindsTheListThatHoldsTheTensor) {
  LgModel model(kMarchV31);
  const Tensor* a = model.Feature("a").get();
  const Tensor* b = model.Feature("b").get();
  const Tensor* c = model.Feature("c").get();
  const Tensor* d = model.Feature("d").get();
  const Tensor* e = model.Feature("e").get();
  const std::vector<LgTensorList> groups = {{a, b}, {c, d}};
  EXPECT_EQ(FindInPlaceTensorGroup(b, groups), &groups[0]);
  EXPECT_EQ(FindInPlaceTensorGroup(c, groups), &groups[1]);
  EXPECT_EQ(FindInPlaceTensorGroup(e, groups), nullptr);
  EXPECT_EQ(FindInPlaceTensorGroup(e, {}), nullptr);
  EXPECT_EQ(GetInPlaceGroupOrSelf(d, groups), (LgTensorList{c, d}));
  EXPECT_EQ(GetInPlaceGroupOrSelf(e, groups), (LgTensorList{e}));
}

TEST(FindInPlaceTensorGroupDeathTest, TensorInTwoLists) {
  LgModel model(kMarchV31);
  const Tensor* a = model.Feature("a").get();
  const Tensor* b = model.Feature("b").get();
  const Tensor* c = model.Feature("c").get();
  const std::vector<LgTensorList> groups = {{a, b}, {b, c}};
  // The duplicate b matters only when b itself is looked up; asking for a passes although the
  // lists overlap.
  EXPECT_EQ(FindInPlaceTensorGroup(a, groups), &groups[0]) << "a lies in one list only";
  // The first list already holds b, so the search has to go on past its first hit to notice the
  // second one.
  EXPECT_DEATH(FindInPlaceTensorGroup(b, groups), "internal error: b appears in multiple in-place-tensors\n");
  EXPECT_DEATH(GetInPlaceGroupOrSelf(b, groups), "b appears in multiple in-place-tensors");
}

// in_place_input is an index into the instruction's inputs. Instruction a starts the list {x, y};
// b takes over its input 1, which is y, so z joins the end of that list; c takes over v, which no
// list holds, and starts {v, q}.
TEST(BuildInPlaceGroupsTest, ChainsInPlaceInstructionsIntoLists) {
  LgModel model(kMarchV31);
  auto a = AddAnalysisInst(model, POOLING, "a", {"x"}, {"y"});  // y in place of x
  a->in_place_input = 0;
  AddAnalysisInst(model, POOLING, "plain", {"y"}, {"p"});
  auto b = AddAnalysisInst(model, CONV, "b", {"w", "y"}, {"z"});  // z in place of y
  b->in_place_input = 1;
  auto c = AddAnalysisInst(model, CONV, "c", {"p", "v"}, {"q"});  // q in place of v: a second list
  c->in_place_input = 1;
  UnpreparedGroup group(model, 0, 3);
  group.BuildInPlaceGroups();
  ASSERT_EQ(group.in_place_groups_.size(), 2u);
  EXPECT_EQ(Names(group.in_place_groups_[0]), (std::vector<std::string>{"x", "y", "z"}))
      << "z, the last to take the buffer over, is the representative";
  EXPECT_EQ(Names(group.in_place_groups_[1]), (std::vector<std::string>{"v", "q"}));
  // The map holds the input index per in-place instruction. The instruction "plain" reads y
  // without taking its buffer over, so it has no entry here and p is in no list.
  EXPECT_EQ(group.must_in_place_index_,
            (std::map<const Inst*, int32_t, InstIdGreater>{{a.get(), 0}, {b.get(), 1}, {c.get(), 1}}));
}

TEST(BuildInPlaceGroupsDeathTest, Failures) {
  {
    LgModel model(kMarchV31);
    AddAnalysisInst(model, POOLING, "a", {"x"}, {"y"})->in_place_input = 0;
    // After instruction a the list is {x, y}. Making x the output of a second takeover would put
    // it behind y although it already heads the list, so building stops.
    AddAnalysisInst(model, POOLING, "b", {"y"}, {"x"})->in_place_input = 0;  // x took the buffer first
    UnpreparedGroup group(model, 0, 1);
    EXPECT_DEATH(group.BuildInPlaceGroups(), "internal error: tensor shall not set inplace before being set inplace\n");
  }
  {
    LgModel model(kMarchV31);
    // An in-place takeover hands one buffer to one output; with y and z both written there is no
    // single successor, and the message names the instruction and its output count.
    AddAnalysisInst(model, POOLING, "two", {"x"}, {"y", "z"})->in_place_input = 0;
    UnpreparedGroup group(model, 0, 0);
    EXPECT_DEATH(group.BuildInPlaceGroups(), "inst two has 2 outputs");
  }
}

// The model of the update tables: y in place of x, then z and k outside any list.
struct InPlaceModel : LgModel {
  InPlaceModel() : LgModel(kMarchV31) {
    AddAnalysisInst(*this, POOLING, "a", {"x"}, {"y"})->in_place_input = 0;
    AddAnalysisInst(*this, POOLING, "b", {"y"}, {"z"});
    AddAnalysisInst(*this, POOLING, "c", {"z"}, {"k"});
  }
  // The keys are tensor pointers, so a map is comparable only with one made by the same model. A
  // name listed twice keeps its last extent.
  LgPeakMap Peak(const std::vector<std::pair<std::string, U4>>& entries) {
    LgPeakMap peak;
    for (const auto& [name, dims] : entries) peak[Feature(name).get()] = dims;
    return peak;
  }
};

TEST(UpdateInPlaceTensorsTest, BaseBodyCases) {
  using Entries = std::vector<std::pair<std::string, U4>>;
  struct Case {
    const char* name;
    std::function<void(InPlaceModel&, UnpreparedGroup&)> setup;
    Entries peak;
    Entries want;
  };
  // Returns a setup step that marks the tensor as kept and stores its alignment. Both are needed,
  // since the stored value is ignored for a tensor not in contained_tensors_. The closure copies
  // name and alignment because it runs after this call has returned.
  const auto keep = [](const char* name, U4 alignment) {
    return [=](InPlaceModel& m, UnpreparedGroup& g) {
      g.contained_tensors_.insert(m.Feature(name).get());
      m.Feature(name)->attributes->inplace_alignment = alignment;
    };
  };
  // Extents are in N, H, W, C order. List members take the maximum per dimension: {1, 16, 16, 8}
  // and {1, 8, 32, 8} give {1, 16, 32, 8}. Alignment then rounds each dimension up to a multiple:
  // 5, 9, 17 against 4, 8, 16 gives 8, 16, 32. In the last case only y is kept, yet the C of both
  // x and y goes from 8 to 16.
  const Case cases[] = {
      {"members take the larger extent",
       nullptr,
       {{"x", {1, 16, 16, 8}}, {"y", {1, 8, 32, 8}}},
       {{"x", {1, 16, 32, 8}}, {"y", {1, 16, 32, 8}}}},
      {"a member without an entry gets one",
       nullptr,
       {{"y", {1, 8, 32, 8}}},
       {{"x", {1, 8, 32, 8}}, {"y", {1, 8, 32, 8}}}},
      {"a tensor outside the lists keeps its extent", nullptr, {{"z", {1, 5, 9, 17}}}, {{"z", {1, 5, 9, 17}}}},
      {"a kept tensor takes its stored alignment",
       keep("z", {1, 4, 8, 16}),
       {{"z", {1, 5, 9, 17}}},
       {{"z", {1, 8, 16, 32}}}},
      {"a stored zero counts as 1", keep("z", {0, 4, 8, 16}), {{"z", {3, 5, 9, 17}}}, {{"z", {3, 8, 16, 32}}}},
      {"the stored alignment is for kept tensors only",
       [](InPlaceModel& m, UnpreparedGroup&) {
         m.Feature("z")->attributes->inplace_alignment = {1, 4, 8, 16};
       },
       {{"z", {1, 5, 9, 17}}},
       {{"z", {1, 5, 9, 17}}}},
      {"the extra alignment raises the stored one",
       [&](InPlaceModel& m, UnpreparedGroup& g) {
         keep("z", {1, 4, 8, 16})(m, g);
         // The larger alignment wins per dimension: C goes from 17 to 64 instead of 32, while the
         // ones for H and W leave the stored 4 and 8 in force.
         g.extra_alignments_[m.Feature("z").get()] = {1, 1, 1, 64};
       },
       {{"z", {1, 5, 9, 17}}},
       {{"z", {1, 8, 16, 64}}}},
      {"an extra alignment of a tensor that is not kept",
       [](InPlaceModel& m, UnpreparedGroup& g) {
         // k is not in contained_tensors_, yet its extra alignment applies: 1, 5, 9, 17 become the
         // next multiples of 2.
         g.extra_alignments_[m.Feature("k").get()] = {2, 2, 2, 2};
       },
       {{"k", {1, 5, 9, 17}}},
       {{"k", {2, 6, 10, 18}}}},
      {"a kept member aligns its whole list",
       keep("y", {1, 1, 1, 16}),
       {{"x", {1, 16, 16, 8}}, {"y", {1, 8, 32, 8}}},
       {{"x", {1, 16, 32, 16}}, {"y", {1, 16, 32, 16}}}},
  };
  for (const Case& c : cases) {
    InPlaceModel model;
    UnpreparedGroup group(model, 0, 2);
    group.BuildInPlaceGroups();
    // The setup runs after the lists are built and before the update reads the kept set and the
    // alignments. Cases without a setup hold an empty function, which must not be called.
    if (c.setup) c.setup(model, group);
    LgPeakMap peak = model.Peak(c.peak);
    group.UpdateInPlaceTensors(peak);
    // Map equality also compares the keys, so an entry added for a tensor the case does not expect
    // fails here.
    EXPECT_EQ(peak, model.Peak(c.want)) << c.name;
    group.CheckInPlaceTensors(peak);
    const LgPeakMap once = peak;
    group.UpdateInPlaceTensors(peak);
    EXPECT_EQ(peak, once) << c.name << ": a second update changes nothing";
  }
}

// A march that asks every input of an instruction for the extra alignment `alignment`.
class ExtraAlignmentMarch : public testing::TestV31March {
 public:
  ExtraAlignmentMarch(uint32_t code, U4 value) : TestV31March(code), alignment(value) {}
  // Only inputs get an entry; a tensor that is merely written, such as k in the update model,
  // stays unaligned. An input read twice yields one entry.
  TensorAlignmentMap GetExtraTensorAlignments(const Inst& inst) const override {
    TensorAlignmentMap map;
    for (const auto& input : inst.inputs) map[input.get()] = alignment;
    return map;
  }
  U4 alignment;
};

// The model of the update tables on a march whose extra alignments are `alignment`.
InPlaceModel ModelWithExtraAlignment(U4 alignment) {
  InPlaceModel model;
  model.march = std::make_unique<ExtraAlignmentMarch>(kMarchV31, alignment);
  // The allocator is made from the march pointer, so it has to be made again once the march is
  // replaced, and before a group is built over the model.
  model.allocator = MakeSramAllocator(model.march.get());
  return model;
}

TEST(UpdateInPlaceTensorsTest, BaseBodyAlignsToTheInstructionsExtraAlignments) {
  InPlaceModel model = ModelWithExtraAlignment({1, 2, 4, 8});
  UnpreparedGroup group(model, 0, 2);
  group.BuildInPlaceGroups();
  // z is rounded to multiples of 2, 4, 8: 5, 9, 17 become 6, 12, 24. x goes from 3, 3, 3 to 4, 4,
  // 8, and y, which has no entry, receives the same extent through their list.
  LgPeakMap peak = model.Peak({{"z", {1, 5, 9, 17}}, {"x", {1, 3, 3, 3}}, {"k", {1, 5, 9, 17}}});
  group.UpdateInPlaceTensors(peak);
  EXPECT_EQ(peak, model.Peak({{"z", {1, 6, 12, 24}}, {"x", {1, 4, 4, 8}}, {"y", {1, 4, 4, 8}}, {"k", {1, 5, 9, 17}}}))
      << "k is no instruction's input; y follows x";

  // A kept tensor takes its own stored alignment instead.
  group.contained_tensors_.insert(model.Feature("z").get());
  // No alignment was stored for z, so 5, 9, 17 stay as they are; the march's 2, 4, 8 no longer
  // reach a kept tensor.
  peak = model.Peak({{"z", {1, 5, 9, 17}}});
  group.UpdateInPlaceTensors(peak);
  EXPECT_EQ(peak, model.Peak({{"z", {1, 5, 9, 17}}}));
}

TEST(UpdateInPlaceTensorsDeathTest, ZeroAlignmentAndOverflow) {
  // A zero in an extra alignment is fatal, unlike a zero in a stored alignment, which counts as 1.
  // x is an input of the first instruction, so it meets the zero in H.
  InPlaceModel model = ModelWithExtraAlignment({1, 0, 1, 1});
  UnpreparedGroup group(model, 0, 2);
  LgPeakMap peak = model.Peak({{"x", {1, 5, 9, 17}}});
  EXPECT_DEATH(group.UpdateInPlaceTensors(peak),
               "internal error: rhs of T4 AlignCeil operation has 0 element. 1x0x1x1\n");

  InPlaceModel other;
  UnpreparedGroup kept(other, 0, 2);
  kept.contained_tensors_.insert(other.Feature("z").get());
  other.Feature("z")->attributes->inplace_alignment = {1, 1, 1, 16};
  // This is the largest uint32_t. The next multiple of 16 is 4294967296, which does not fit, and
  // the update must stop instead of wrapping to 0.
  LgPeakMap huge = other.Peak({{"z", {1, 1, 1, 4294967295u}}});
  EXPECT_DEATH(kept.UpdateInPlaceTensors(huge), "causes overflow for data range");
}

TEST(CheckInPlaceTensorsDeathTest, MembersMustAgree) {
  InPlaceModel model;
  UnpreparedGroup group(model, 0, 2);
  group.BuildInPlaceGroups();
  // z may differ because it is in no list, and a list without entries, as with the empty map
  // below, passes too. Once one member has an entry, all of them need one with the same extent.
  group.CheckInPlaceTensors(model.Peak({{"x", {1, 8, 8, 8}}, {"y", {1, 8, 8, 8}}, {"z", {1, 2, 2, 2}}}));
  group.CheckInPlaceTensors({});
  EXPECT_DEATH(group.CheckInPlaceTensors(model.Peak({{"x", {1, 8, 8, 8}}, {"y", {1, 8, 8, 16}}})),
               "internal error: \n");
  EXPECT_DEATH(group.CheckInPlaceTensors(model.Peak({{"y", {1, 8, 8, 8}}})), "internal error: \n") << "x has no entry";
}

// The first-generation group over the update model: y in place of x; z and k are linked.
struct Q7InPlaceModel : LgModel {
  Q7InPlaceModel() : LgModel(kMarchQ7) {
    AddAnalysisInst(*this, POOLING, "a", {"x"}, {"y"})->in_place_input = 0;
    AddAnalysisInst(*this, POOLING, "b", {"y"}, {"z"});
    AddAnalysisInst(*this, POOLING, "c", {"z"}, {"k"});
    Feature("k")->SetAsModelOutput();
    // Group also prepares the group, so the in-place lists exist without a call to
    // BuildInPlaceGroups. The instructions and the model output must be in place before it, and
    // the linked sets are assigned after it so that they replace what the preparation left there.
    group = Group(0, 2);
    group->linked_tensor_sets_ = {{Feature("z").get(), Feature("k").get()}};
  }
  LgPeakMap Peak(const std::vector<std::pair<std::string, U4>>& entries) {
    LgPeakMap peak;
    for (const auto& [name, dims] : entries) peak[Feature(name).get()] = dims;
    return peak;
  }
  std::shared_ptr<LayerGroup> group;
};

TEST(UpdateInPlaceTensorsTest, FirstGenerationCases) {
  using Entries = std::vector<std::pair<std::string, U4>>;
  struct Case {
    const char* name;
    Entries peak;
    Entries want;
  };
  // Linked z and k share the maximum of W and C: 16 and 8 give W 16, 8 and 16 give C 16, while N
  // and H stay at 1, 4 and 2, 8. A linked tensor that had no entry gets zeros in N and H.
  const Case cases[] = {
      {"in-place members take the larger extent",
       {{"x", {1, 16, 16, 8}}, {"y", {1, 8, 32, 8}}},
       {{"x", {1, 16, 32, 8}}, {"y", {1, 16, 32, 8}}}},
      {"linked tensors agree in W and C only",
       {{"z", {1, 4, 16, 8}}, {"k", {2, 8, 8, 16}}},
       {{"z", {1, 4, 16, 16}}, {"k", {2, 8, 16, 16}}}},
      {"a linked tensor without an entry gets W and C",
       {{"z", {1, 4, 16, 8}}},
       {{"z", {1, 4, 16, 8}}, {"k", {0, 0, 16, 8}}}},
      {"no alignment on the first generation", {{"k", {1, 5, 9, 17}}}, {{"z", {0, 0, 9, 17}}, {"k", {1, 5, 9, 17}}}},
  };
  for (const Case& c : cases) {
    Q7InPlaceModel model;
    ASSERT_NE(dynamic_cast<Q7LayerGroup*>(model.group.get()), nullptr);
    ASSERT_EQ(model.group->in_place_groups_.size(), 1u);
    // k is kept with a stored alignment in every case, and the expected extents still hold
    // unaligned values such as 5, 9, 17. This shows that the first generation ignores the
    // alignment.
    model.group->contained_tensors_.insert(model.Feature("k").get());
    model.Feature("k")->attributes->inplace_alignment = {1, 4, 8, 16};
    LgPeakMap peak = model.Peak(c.peak);
    model.group->UpdateInPlaceTensors(peak);
    EXPECT_EQ(peak, model.Peak(c.want)) << c.name;
    model.group->CheckInPlaceTensors(peak);
    const LgPeakMap once = peak;
    model.group->UpdateInPlaceTensors(peak);
    EXPECT_EQ(peak, once) << c.name << ": a second update changes nothing";
  }
}

TEST(CheckInPlaceTensorsDeathTest, FirstGenerationLinkedTensorsMustAgree) {
  Q7InPlaceModel model;
  LayerGroup& group = *model.group;
  // N and H differ here and pass; the checks below change W, then C, then leave k out. The final
  // one shows that in-place members still have to agree in full.
  group.CheckInPlaceTensors(model.Peak({{"z", {1, 2, 8, 8}}, {"k", {4, 4, 8, 8}}}));
  EXPECT_DEATH(group.CheckInPlaceTensors(model.Peak({{"z", {1, 2, 8, 8}}, {"k", {1, 2, 16, 8}}})),
               "internal error: \n");
  EXPECT_DEATH(group.CheckInPlaceTensors(model.Peak({{"z", {1, 2, 8, 8}}, {"k", {1, 2, 8, 16}}})),
               "internal error: \n");
  EXPECT_DEATH(group.CheckInPlaceTensors(model.Peak({{"z", {1, 2, 8, 8}}})), "internal error: \n") << "k has no entry";
  EXPECT_DEATH(group.CheckInPlaceTensors(model.Peak({{"x", {1, 8, 8, 8}}, {"y", {1, 8, 8, 16}}})),
               "internal error: \n");
}

}  // namespace
}  // namespace qxdk
