// The roles of a group's tensors: classification, pointwise chains, the kept input and the keep
// candidate, conflicts, fixed tensors, first users and IsGroupTensor.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "backend/layer_group/tests/layer_group_analysis_double.h"
#include "testsupport/regex_escape.h"

namespace qxdk {
namespace {

using testing::AddAnalysisInst;
using testing::AnalysisInst;
using testing::LgModel;
using testing::Names;
using testing::SortedNames;
using testing::UnpreparedGroup;

using Strings = std::vector<std::string>;

// The names of the tensors `name` conflicts with, by id from the largest; none without an entry.
Strings Conflicts(const LayerGroup& group, LgModel& model, const std::string& name) {
  // The map is keyed by raw tensor pointer, and find is used instead of at so that a tensor
  // without an entry compares as an empty list instead of throwing.
  const auto it = group.conflicts_.find(model.Feature(name).get());
  return it == group.conflicts_.end() ? Strings{} : SortedNames(it->second);
}

// The group covers instructions 1 to 3 inclusive, so "before" and "after" lie outside it and exist
// only to give the group's tensors a producer or a reader across the border.
TEST(PrepareTensorsTest, ClassifiesTheTensorsOfTheGroup) {
  LgModel model(kMarchV31);
  AddAnalysisInst(model, POOLING, "before", {"m"}, {"x"});
  AddAnalysisInst(model, POOLING, "a", {"x"}, {"y"});
  AddAnalysisInst(model, ELEMENTWISE, "b", {"y", "w"}, {"z"});
  AddAnalysisInst(model, POOLING, "c", {"z"}, {"o"});
  AddAnalysisInst(model, ELEMENTWISE, "after", {"o", "x"}, {"q"});
  // w is also an input of the group, so it must show up both in input_tensors_ and in
  // no_sram_tensors_; the one role does not remove the other.
  model.Feature("w")->attributes->is_sram_needed = false;
  UnpreparedGroup group(model, 1, 3);
  group.PrepareTensors(model.insts);
  EXPECT_EQ(group.mark_calls, 1);
  // Order is that of first appearance, with an instruction's inputs ahead of its outputs: a gives
  // x and y, b adds w and z, c adds o. Repeated tensors such as y and z are listed once.
  EXPECT_EQ(Names(group.tensors_), (Strings{"x", "y", "w", "z", "o"}));
  EXPECT_EQ(Names(group.input_tensors_), (Strings{"x", "w"}));
  EXPECT_EQ(Names(group.output_tensors_), (Strings{"o"}));
  EXPECT_EQ(Names(group.internal_tensors_), (Strings{"y", "z"}));
  EXPECT_EQ(Names(group.independent_outputs_), (Strings{"o"}));
  // x is read by "after" as well as by a, so it must survive the group. w has no reader past
  // instruction 3 and stays out.
  EXPECT_EQ(SortedNames(group.live_out_inputs_), (Strings{"x"}));
  EXPECT_EQ(SortedNames(group.no_sram_tensors_), (Strings{"w"}));
  EXPECT_EQ(group.keep_candidate_, model.Feature("o").get());
  // First users from the group's start on: m is read before the group only.
  std::map<std::string, std::string> first_users;
  // Rekeying by name drops the map's own order, which the FirstUsers test pins. q is present
  // although only "after" touches it, because the scan runs past the group's end.
  for (const auto& [tensor, inst] : group.first_user_) first_users[tensor->name] = inst->name;
  EXPECT_EQ(first_users, (std::map<std::string, std::string>{
                             {"x", "a"}, {"y", "a"}, {"w", "b"}, {"z", "b"}, {"o", "c"}, {"q", "after"}}));
}

// The group spans all four instructions, so no tensor can become an output through a later reader.
// What is left to decide is the region set on each tensor: t, u and v are marked and s is not.
TEST(PrepareTensorsTest, RegionsAndReadersDecideTheOutputs) {
  LgModel model(kMarchV31);
  AddAnalysisInst(model, POOLING, "a", {"x"}, {"t"});
  AddAnalysisInst(model, POOLING, "b", {"t"}, {"u"});
  AddAnalysisInst(model, POOLING, "c", {"u"}, {"v"});
  AddAnalysisInst(model, POOLING, "d", {"x"}, {"s"});
  model.Feature("t")->SetAsModelOutput();
  model.Feature("u")->SetAsIntermediate();
  model.Feature("v")->SetAsModelOutput();
  UnpreparedGroup group(model, 0, 3);
  group.PrepareTensors(model.insts);
  EXPECT_EQ(Names(group.output_tensors_), (Strings{"t", "u", "v"}));
  EXPECT_EQ(Names(group.internal_tensors_), (Strings{"s"})) << "the last output nobody reads stays internal";
  EXPECT_EQ(Names(group.independent_outputs_), (Strings{"v"})) << "t and u are read inside the group";
  EXPECT_EQ(group.keep_candidate_, nullptr) << "no instruction after the group";
}

// On V31 the linked root takes part as a tensor of its own, placed between the pooling's input and
// output and in conflict with both. On Q7 the same link leaves no trace in tensors_ or in the
// conflicts.
TEST(PrepareTensorsTest, PartialSumRootOfAGlobalPooling) {
  for (const uint32_t march : {kMarchV31, kMarchQ7}) {
    LgModel model(march);
    auto pool = AddAnalysisInst(model, POOLING, "gap", {"x"}, {"y"});
    pool->global_pooling = true;
    model.Feature("y")->SetAsModelOutput();
    auto root = testing::MakeFeature("root", {1, 1, 1, 8});
    // The link has to be in place before PrepareTensors: on V31 a global pooling whose output has
    // no such root ends in an internal error, as the Failures table shows.
    model.Feature("y")->LinkTempTensor(root);
    UnpreparedGroup group(model, 0, 0);
    group.PrepareTensors(model.insts);
    if (march == kMarchQ7) {
      EXPECT_EQ(Names(group.tensors_), (Strings{"x", "y"})) << "no partial-sum root on the first generation";
      EXPECT_EQ(SortedNames(group.conflicts_.at(model.Feature("x").get())), (Strings{"y"}));
      continue;
    }
    EXPECT_EQ(Names(group.tensors_), (Strings{"x", "root", "y"}));
    EXPECT_EQ(SortedNames(group.conflicts_.at(root.get())), (Strings{"y", "x"}));
    EXPECT_EQ(SortedNames(group.conflicts_.at(model.Feature("x").get())), (Strings{"root", "y"}));
  }
}

// Both views lie outside the one-instruction group, one on each side, yet the inputs of both are
// collected. The names come out by id from the largest, hence y before m.
TEST(PrepareTensorsTest, ViewInputsOfTheWholeModel) {
  LgModel model(kMarchV31);
  model.Add(RESHAPE, "view_before", {"m"}, {"x"})->view_mode = true;
  AddAnalysisInst(model, POOLING, "a", {"x"}, {"y"});
  model.Add(RESHAPE, "view_after", {"y"}, {"z"})->view_mode = true;
  UnpreparedGroup group(model, 1, 1);
  group.PrepareTensors(model.insts);
  EXPECT_EQ(SortedNames(group.view_inputs_), (Strings{"y", "m"}));
}

// Chains of a CONV and two ELEMENTWISE whose last output leaves the group.
struct ChainCase {
  const char* name;
  std::function<void(LgModel&)> build;
  // Expected names in both lists run by id from the largest, so the tensor nearest the end of the
  // chain comes first.
  Strings pointwise;
  Strings pointwise_style;
};

TEST(PrepareTensorsTest, PointwiseChains) {
  // The sets hold input positions. The chain enters e1 at position 0 (a) and e2 at position 1 (b),
  // so {0} for the first and {1} for the second follow the chain, while {0} for the second marks q
  // instead.
  const auto chain = [](std::set<uint32_t> first, std::set<uint32_t> second, std::set<uint32_t> first_style,
                        std::set<uint32_t> second_style) {
    // The sets are captured by value because the builder runs in the loop below, long after the
    // parameters of chain have gone.
    return [=](LgModel& m) {
      AddAnalysisInst(m, CONV, "conv", {"x"}, {"a"});
      auto e1 = AddAnalysisInst(m, ELEMENTWISE, "e1", {"a", "p"}, {"b"});
      e1->pointwise = first;
      e1->pointwise_style = first_style;
      auto e2 = AddAnalysisInst(m, ELEMENTWISE, "e2", {"q", "b"}, {"c"});
      e2->pointwise = second;
      e2->pointwise_style = second_style;
    };
  };
  // The chain is followed back from the last output and stops at the first break. In the case
  // where e2 marks q, b is not reached, so a is left out too although e1 reads it pointwise.
  const ChainCase cases[] = {
      {"both read pointwise", chain({0}, {1}, {}, {}), {"b", "a"}, {}},
      {"both pointwise and in the pointwise style", chain({0}, {1}, {0}, {1}), {"b", "a"}, {"b", "a"}},
      {"the style only at the end", chain({0}, {1}, {}, {1}), {"b", "a"}, {"b"}},
      {"the first does not read pointwise", chain({}, {1}, {}, {}), {"b"}, {}},
      {"the other input is pointwise, not the chain's", chain({0}, {0}, {}, {}), {}, {}},
      {"a tensor read twice breaks the chain",
       [](LgModel& m) {
         AddAnalysisInst(m, CONV, "conv", {"x"}, {"a"});
         AddAnalysisInst(m, ELEMENTWISE, "e1", {"a"}, {"b"})->pointwise = {0};
         // a is marked pointwise here as well, so its second reader is the reason it drops out. b
         // has e2 as its single reader and stays.
         AddAnalysisInst(m, ELEMENTWISE, "e2", {"b", "a"}, {"c"})->pointwise = {0, 1};
       },
       {"b"},
       {}},
      {"a reader that is not the next instruction breaks the chain",
       [](LgModel& m) {
         AddAnalysisInst(m, CONV, "conv", {"x"}, {"a"});
         // "side" sits between conv and e2, so a's only reader is two steps after its producer. b
         // is made by "side" directly before e2 and therefore still qualifies.
         AddAnalysisInst(m, POOLING, "side", {"x"}, {"b"})->pointwise = {0};
         AddAnalysisInst(m, ELEMENTWISE, "e2", {"b", "a"}, {"c"})->pointwise = {0, 1};
       },
       {"b"},
       {}},
  };
  for (const ChainCase& c : cases) {
    LgModel model(kMarchV31);
    c.build(model);
    // This reader at index 3 is outside the group 0 to 2 and makes c leave it, which gives the
    // chain an output to start from.
    model.Add(POOLING, "after", {"c"}, {"d"});
    UnpreparedGroup group(model, 0, 2);
    group.PrepareTensors(model.insts);
    EXPECT_EQ(Names(group.independent_outputs_), (Strings{"c"})) << c.name;
    EXPECT_EQ(SortedNames(group.chain_pointwise_), c.pointwise) << c.name;
    EXPECT_EQ(SortedNames(group.chain_pointwise_style_), c.pointwise_style) << c.name;
  }
}

// Slice sharing normally lifts the conflict between a and b, but not when both are in the
// pointwise chain; there the pair must be allowed in place as well. Conflicts with x and c come
// from conv and e2 and are the same in every row.
TEST(PrepareTensorsTest, PointwiseChainsKeepSharingTensorsApart) {
  // conv -> e1 -> e2 with c leaving the group; a and b form the pointwise chain when e1 and e2 read
  // pointwise. The table varies what e1 says of its pair (a, b).
  struct Case {
    const char* name;
    bool pointwise;
    // Pairs of tensor positions within e1: with a single input, a is 0 and b is 1, so {0, 1} names
    // the pair under test.
    TensorIndexPairs sharing;
    TensorIndexPairs in_place;
    Strings chain;
    Strings a_conflicts;
    Strings b_conflicts;
  };
  const Case cases[] = {
      {"no sharing allowed", true, {}, {}, {"b", "a"}, {"b", "x"}, {"c", "a"}},
      {"sharing slices, inside the chain", true, {{0, 1}}, {}, {"b", "a"}, {"b", "x"}, {"c", "a"}},
      {"sharing slices and in place, inside the chain", true, {{0, 1}}, {{0, 1}}, {"b", "a"}, {"x"}, {"c"}},
      {"sharing slices, no chain", false, {{0, 1}}, {}, {"b"}, {"x"}, {"c"}},
  };
  for (const Case& c : cases) {
    LgModel model(kMarchV31);
    AddAnalysisInst(model, CONV, "conv", {"x"}, {"a"});
    auto e1 = AddAnalysisInst(model, ELEMENTWISE, "e1", {"a"}, {"b"});
    // Without this mark the chain ends at b, since e2 still reads b pointwise. That puts a outside
    // the chain and lets slice sharing alone remove the conflict.
    if (c.pointwise) e1->pointwise = {0};
    e1->sharing_pairs[SHARING_SLICES] = c.sharing;
    e1->sharing_pairs[IN_PLACE] = c.in_place;
    AddAnalysisInst(model, ELEMENTWISE, "e2", {"b"}, {"c"})->pointwise = {0};
    model.Feature("c")->SetAsModelOutput();
    UnpreparedGroup group(model, 0, 2);
    group.PrepareTensors(model.insts);
    EXPECT_EQ(SortedNames(group.chain_pointwise_), c.chain) << c.name;
    EXPECT_EQ(Conflicts(group, model, "a"), c.a_conflicts) << c.name;
    EXPECT_EQ(Conflicts(group, model, "b"), c.b_conflicts) << c.name;
  }
}

// x and y form one in-place group through instruction a. Only y meets w and z in an instruction,
// so what x shows of them has to come from y, and the hint set on y alone has to reach x.
TEST(PrepareTensorsTest, InPlaceMembersInheritConflictsAndStayWhole) {
  LgModel model(kMarchQ7);
  AddAnalysisInst(model, POOLING, "a", {"x"}, {"y"})->in_place_input = 0;
  AddAnalysisInst(model, CONV, "b", {"y", "w"}, {"z"});
  model.Feature("z")->SetAsModelOutput();
  model.Feature("y")->attributes->whole_in_sram_hint = true;
  UnpreparedGroup group(model, 0, 1);
  group.PrepareTensors(model.insts);
  ASSERT_EQ(group.in_place_groups_.size(), 1u);
  EXPECT_EQ(Names(group.in_place_groups_[0]), (Strings{"x", "y"}));
  EXPECT_EQ(Conflicts(group, model, "x"), (Strings{"z", "w"})) << "x shares y's buffer and so y's conflicts";
  EXPECT_EQ(Conflicts(group, model, "y"), (Strings{"z", "w"}));
  // The inherited conflict is recorded from w's side too. BuildConflicts stops on a conflict known
  // to one side only, so the spreading must keep both directions in step.
  EXPECT_EQ(Conflicts(group, model, "w"), (Strings{"z", "y", "x"}));
  EXPECT_EQ(SortedNames(group.fixed_tensors_), (Strings{"y", "x"})) << "x is held whole with y";
}

// Each mark is put on the input x alone and tried on both chips, because some marks pin a tensor
// on Q7 and leave it free on V31.
TEST(PrepareTensorsTest, FixedTensors) {
  struct Case {
    const char* name;
    std::function<void(Tensor&)> mark;
    // Whether x is expected in fixed_tensors_ on Q7; the next field is the same for V31.
    bool q7;
    bool v31;
  };
  const auto input_from = [](int32_t source) {
    // Captured by value, since source ends with the call to input_from while the returned function
    // is run later from the table.
    return [=](Tensor& t) {
      t.SetFeatureType(kFeatureModelInput);
      t.attributes->input_source = source;
    };
  };
  const Case cases[] = {
      {"nothing marked", [](Tensor&) {}, false, false},
      {"the whole-in-SRAM hint", [](Tensor& t) { t.attributes->whole_in_sram_hint = true; }, true, true},
      {"the first-generation flag", [](Tensor& t) { t.attributes->q7_whole_in_sram = true; }, true, false},
      {"a resizer input", input_from(kInputFromResizer), true, false},
      {"a pyramid input", input_from(kInputFromPyramid), true, false},
      {"a DDR input", input_from(kInputFromDdr), false, false},
      {"a DDR input with the hint",
       [&](Tensor& t) {
         input_from(kInputFromDdr)(t);
         t.attributes->whole_in_sram_hint = true;
       },
       true, true},
      {"a resizer input ignores the hint",
       [&](Tensor& t) {
         input_from(kInputFromResizer)(t);
         t.attributes->q7_whole_in_sram = true;
       },
       true, false},
  };
  for (const Case& c : cases) {
    for (const uint32_t march : {kMarchQ7, kMarchV31}) {
      LgModel model(march);
      AddAnalysisInst(model, POOLING, "a", {"x"}, {"y"});
      model.Feature("y")->SetAsModelOutput();
      c.mark(*model.Feature("x"));
      UnpreparedGroup group(model, 0, 0);
      group.PrepareTensors(model.insts);
      EXPECT_EQ(group.fixed_tensors_.count(model.Feature("x").get()) != 0, march == kMarchQ7 ? c.q7 : c.v31)
          << c.name << (march == kMarchQ7 ? " on Q7" : " on V31");
    }
  }
}

TEST(PrepareTensorsTest, LinkedTensorsAndConsecutiveTensorsAreFixed) {
  for (const uint32_t march : {kMarchQ7, kMarchV31}) {
    LgModel model(march);
    // This in-place pair is why the hook below marks both x and y: marking one member without the
    // other ends in an internal error, which the ConsecutiveInPlaceGroup test provokes.
    AddAnalysisInst(model, POOLING, "a", {"x"}, {"y"})->in_place_input = 0;
    AddAnalysisInst(model, POOLING, "b", {"y"}, {"z"});
    AddAnalysisInst(model, POOLING, "c", {"weights"}, {"v"});
    model.Feature("z")->SetAsModelOutput();
    model.Feature("v")->SetAsModelOutput();
    model.Feature("weights")->SetTensorType(kTensorWeight);
    // The hint would fix a feature tensor on either chip. On a weight it has no effect, so
    // "weights" must be absent from both expected lists.
    model.Feature("weights")->attributes->whole_in_sram_hint = true;
    auto derived = testing::MakeFeature("derived");
    // The link is made from a raw pointer, so the local that owns the derived tensor has to stay
    // alive until the checks of this round are done.
    model.Feature("z")->LinkDerivedTensor(derived.get());
    UnpreparedGroup group(model, 0, 2);
    // The hook adds the marks during PrepareTensors, so they are there when the fixed tensors are
    // worked out.
    group.mark = [&](LayerGroup& g) {
      g.consecutive_tensors_.insert(model.Feature("x").get());
      g.consecutive_tensors_.insert(model.Feature("y").get());
    };
    group.PrepareTensors(model.insts);
    if (march == kMarchQ7) {
      EXPECT_EQ(SortedNames(group.fixed_tensors_), (Strings{"z", "y", "x"})) << "weights are no features";
    } else {
      EXPECT_EQ(SortedNames(group.fixed_tensors_), (Strings{"y", "x"})) << "a linked tensor is tiled on V31";
    }
  }
}

// y is marked consecutive while x, which shares its buffer in place, is not. The group refuses
// this instead of extending the mark to x.
TEST(PrepareTensorsDeathTest, ConsecutiveInPlaceGroup) {
  LgModel model(kMarchQ7);
  AddAnalysisInst(model, POOLING, "a", {"x"}, {"y"})->in_place_input = 0;
  model.Feature("y")->SetAsModelOutput();
  UnpreparedGroup group(model, 0, 0);
  group.mark = [&](LayerGroup& g) { g.consecutive_tensors_.insert(model.Feature("y").get()); };
  EXPECT_DEATH(group.PrepareTensors(model.insts),
               "internal error: All in-place tensors of consecutive tensor should also be consecutive\n");
}

TEST(PrepareTensorsTest, FirstUsers) {
  LgModel model(kMarchV31);
  model.Feature("old");  // made first: the smallest id, met last
  AddAnalysisInst(model, POOLING, "before", {"m"}, {"x"});
  AddAnalysisInst(model, POOLING, "a", {"x"}, {"y"});
  auto original = testing::MakeTestInst(POOLING, "original", {}, {});
  auto clone = AddAnalysisInst(model, POOLING, "clone", {"y", "y"}, {"z"});
  // The original is not one of the model's instructions, yet first_user_ ends up pointing at it,
  // so it must outlive the loop that reads the names.
  clone->SetOriginalInst(original.get());
  AddAnalysisInst(model, POOLING, "late", {"z", "old", "x"}, {"w"});
  UnpreparedGroup group(model, 1, 1);
  group.PrepareTensors(model.insts);
  // A vector keeps the map's iteration order, so the order is checked along with the content.
  // Producing a tensor counts as using it: y maps to a, which writes it, not to the clone that
  // reads it twice.
  std::vector<std::pair<std::string, std::string>> users;
  for (const auto& [tensor, inst] : group.first_user_) users.emplace_back(tensor->name, inst->name);
  EXPECT_EQ(users, (std::vector<std::pair<std::string, std::string>>{
                       {"w", "late"}, {"z", "original"}, {"y", "a"}, {"x", "a"}, {"old", "late"}}))
      << "by id from the largest; a clone stands for its original; m is used before the group only";
}

// A group of two instructions x -> o1 -> o2, then the instructions after it.
struct KeepModel : LgModel {
  // These two need AddAnalysisInst because they are inside the group, where an instruction without
  // regions ends in an internal error. Readers after the group can be added with plain Add.
  explicit KeepModel(uint32_t march = kMarchV31) : LgModel(march) {
    AddAnalysisInst(*this, POOLING, "a", {"x"}, {"o1"});
    AddAnalysisInst(*this, POOLING, "b", {"o1"}, {"o2"});
  }
  // An instruction after the group that reads `in`.
  void Read(const Strings& in) {
    // The instruction count makes the name unique and serves for both the instruction and its
    // output. The first call sees two instructions and yields "r2"; both strings are built before
    // Add extends the list.
    Add(POOLING, "r" + std::to_string(insts.size()), in, {"r" + std::to_string(insts.size())});
  }
  void Filler(size_t count) {
    // A reader of nothing uses up one place in the look-ahead window without touching a candidate.
    for (size_t i = 0; i < count; ++i) Read({});
  }
  std::string Candidate(const Tensor* kept = nullptr) {
    UnpreparedGroup group(*this, 0, 1, kept);
    group.PrepareTensors(insts);
    // The group is local to this call, so its flags are copied out for tests that want them along
    // with the name.
    candidate_flags2 = group.flags2_;
    return group.keep_candidate_ == nullptr ? "none" : group.keep_candidate_->name;
  }
  uint8_t candidate_flags2 = 0;
};

// Among the outputs whose readers after the group all fall inside the window, the one whose last
// reader comes earliest wins; a tie goes to the smaller SRAM size. Each row changes one condition
// against the group x, o1, o2.
TEST(PrepareTensorsTest, KeepCandidate) {
  struct Case {
    const char* name;
    std::function<void(KeepModel&)> build;
    const char* want;
  };
  const Case cases[] = {
      {"the output read first",
       [](KeepModel& m) {
         m.Read({"o2"});
         m.Read({"o1"});
       },
       "o2"},
      {"the last reader decides",
       [](KeepModel& m) {
         m.Read({"o1"});
         m.Read({"o2"});
         // o1 is read at places 1 and 3 after the group and o2 at place 2. Judged by first readers
         // o1 would win; judged by last readers, o2 does.
         m.Read({"o1"});
       },
       "o2"},
      {"a tie goes to the smaller SRAM size",
       [](KeepModel& m) {
         m.Feature("o1")->attributes->sram_byte_size = 4096;
         m.Feature("o2")->attributes->sram_byte_size = 1024;
         m.Read({"o1", "o2"});
       },
       "o2"},
      {"a tie keeps the smaller when it comes first",
       [](KeepModel& m) {
         m.Feature("o1")->attributes->sram_byte_size = 1024;
         m.Feature("o2")->attributes->sram_byte_size = 4096;
         m.Read({"o1", "o2"});
       },
       "o1"},
      {"a tie of equal sizes keeps the first",
       [](KeepModel& m) {
         m.Read({"o1", "o2"});
       },
       "o1"},
      {"the window holds half the look-ahead count (20 on V31)",
       [](KeepModel& m) {
         // Nine fillers put the reader of o1 in tenth place, the last one inside a window of 20 /
         // 2 = 10. The next row uses ten fillers, which moves it to eleventh place and out.
         m.Filler(9);
         m.Read({"o1"});
       },
       "o1"},
      {"a reader past the window",
       [](KeepModel& m) {
         m.Filler(10);
         m.Read({"o1"});
       },
       "none"},
      {"one reader past the window is enough to skip",
       [](KeepModel& m) {
         m.Read({"o1"});
         m.Read({"o2"});
         m.Filler(10);
         // The earlier read of o1 is in first place, but this one is thirteenth, after two readers
         // and ten fillers. A tensor needed past the window is dropped altogether, which leaves
         // o2.
         m.Read({"o1"});
       },
       "o2"},
      {"a view right after the group holds the window alone",
       [](KeepModel& m) {
         // The view is itself part of the window, so its read of o1 counts, while the reader of o2
         // behind it is out of reach.
         m.Add(RESHAPE, "view", {"o1"}, {"v"})->view_mode = true;
         m.Read({"o2"});
       },
       "o1"},
      {"a view right after the group keeps the later readers out",
       [](KeepModel& m) {
         m.Add(RESHAPE, "view", {"x"}, {"v"})->view_mode = true;
         m.Read({"o2"});
       },
       "none"},
      {"a view ends the window",
       [](KeepModel& m) {
         m.Read({"o2"});
         m.Add(RESHAPE, "view", {"x"}, {"v"})->view_mode = true;
         m.Read({"o1"});
       },
       "o2"},
      {"model outputs stay in DDR",
       [](KeepModel& m) {
         // Without this mark o1 would win, having the earlier reader. The rows on shared and
         // outside data below are built the same way.
         m.Feature("o1")->SetAsModelOutput();
         m.Read({"o1"});
         m.Read({"o2"});
       },
       "o2"},
      {"a tensor sharing another's data is skipped",
       [](KeepModel& m) {
         m.Feature("o1")->attributes->shared_data = m.Feature("x");
         m.Read({"o1"});
         m.Read({"o2"});
       },
       "o2"},
      {"an expired shared-data link counts as none",
       [](KeepModel& m) {
         // The temporary tensor is destroyed at the end of this statement, and the link does not
         // keep it alive. o1 is then treated as having its own data and wins by its earlier
         // reader.
         m.Feature("o1")->attributes->shared_data = testing::MakeFeature("gone");
         m.Read({"o1"});
         m.Read({"o2"});
       },
       "o1"},
      {"a tensor with outside data is skipped",
       [](KeepModel& m) {
         m.Feature("o1")->attributes->external_data = std::make_shared<int>(1);
         m.Read({"o1"});
         m.Read({"o2"});
       },
       "o2"},
  };
  for (const Case& c : cases) {
    KeepModel model;
    c.build(model);
    EXPECT_EQ(model.Candidate(), c.want) << c.name;
  }
  KeepModel q7(kMarchQ7);
  // Seven fillers place the reader eighth, the last place in a window of 16 / 2 = 8. With eight
  // fillers, as below, it is ninth and o1 is lost.
  q7.Filler(7);
  q7.Read({"o1"});
  EXPECT_EQ(q7.Candidate(), "o1") << "half of 16 on Q7";
  KeepModel q7_late(kMarchQ7);
  q7_late.Filler(8);
  q7_late.Read({"o1"});
  EXPECT_EQ(q7_late.Candidate(), "none");
}

// The flag bit and the choice are tied: when the kept input is read after the group the bit is set
// and no candidate is picked, even though o1 would qualify in each of the three blocks.
TEST(PrepareTensorsTest, KeptInput) {
  {
    KeepModel model;
    model.Read({"o1"});
    model.Read({"kept"});
    EXPECT_EQ(model.Candidate(model.Feature("kept").get()), "none") << "the kept input stays; no candidate";
    EXPECT_EQ(model.candidate_flags2 & kLgFlag2KeptInputReadAfter, kLgFlag2KeptInputReadAfter);
  }
  {
    KeepModel model;
    model.Read({"o1"});
    UnpreparedGroup group(model, 0, 1, model.Feature("kept").get());
    // Starting with all bits set shows that clearing touches this one bit and leaves the other
    // seven as they were.
    group.flags2_ = 0xFF;
    group.PrepareTensors(model.insts);
    EXPECT_EQ(group.flags2_, 0xFF & ~kLgFlag2KeptInputReadAfter) << "not read after: the bit is cleared";
    EXPECT_EQ(group.keep_candidate_, model.Feature("o1").get());
  }
  {
    KeepModel model;
    model.Read({"o1"});
    UnpreparedGroup group(model, 0, 1);
    // With no kept input PrepareTensors does not recompute the bit, so a value set beforehand
    // survives and blocks o1.
    group.flags2_ = kLgFlag2KeptInputReadAfter;
    group.PrepareTensors(model.insts);
    EXPECT_EQ(group.keep_candidate_, nullptr) << "no kept input, yet the bit stops the choice";
  }
}

TEST(PrepareTensorsDeathTest, Failures) {
  struct Case {
    const char* name;
    std::function<void(LgModel&)> build;
    uint32_t first;
    uint32_t last;
    // Name of the tensor passed as the kept input, or null for a group without one.
    const char* kept;
    // A regular expression searched for in the output of the dying process, which is why the
    // question mark and the parentheses in some rows are escaped.
    const char* message;
  };
  const Case cases[] = {
      {"an output read before the group",
       [](LgModel& m) {
         m.Add(POOLING, "early", {"y"}, {"e"});
         AddAnalysisInst(m, POOLING, "a", {"x"}, {"y"});
       },
       1, 1, nullptr, "internal error: output tensor used before defined according to the layer index sequence\n"},
      {"an output read earlier in the group",
       [](LgModel& m) {
         AddAnalysisInst(m, POOLING, "a", {"y"}, {"z"});
         AddAnalysisInst(m, POOLING, "b", {"x"}, {"y"});
       },
       0, 1, nullptr, "internal error: y must be first appearance\n"},
      {"an internal output nobody reads",
       [](LgModel& m) {
         // u comes from an instruction that is not the last, so having no reader is an error. An
         // unread output of the last instruction is accepted, as s shows in
         // RegionsAndReadersDecideTheOutputs.
         AddAnalysisInst(m, POOLING, "a", {"x"}, {"u"});
         AddAnalysisInst(m, POOLING, "b", {"x"}, {"v"});
         m.Feature("v")->SetAsModelOutput();
       },
       0, 1, nullptr, "internal error: internal feature has no user in layer group\\?\n"},
      {"an SRAM buffer leaving the group",
       [](LgModel& m) {
         auto buffer = Tensor::CreateBuffer("buffer", ELEMENT_TYPE_INT8);
         buffer->SetDefaultDimVectorMapper(false);
         // The buffer gets its mapper and dimensions so that the run reaches the check under test;
         // an output without a mapper stops with a different message, as a later row shows.
         buffer->SetRealDimVector({1, 8, 8, 8});
         m.tensors["buffer"] = buffer;
         AddAnalysisInst(m, POOLING, "a", {"x"}, {"buffer"});
         m.Add(POOLING, "after", {"buffer"}, {"z"});
       },
       0, 0, nullptr, "internal error: sram buffer should not be layer group output\n"},
      {"a kept input that is a model input",
       [](LgModel& m) {
         AddAnalysisInst(m, POOLING, "a", {"x"}, {"y"});
         m.Add(POOLING, "after", {"y"}, {"z"});
         m.Feature("k")->SetFeatureType(kFeatureModelInput);
       },
       0, 0, "k", "internal error: k must be normal feature\n"},
      {"a global pooling without its partial-sum root",
       [](LgModel& m) { AddAnalysisInst(m, POOLING, "gap", {"x"}, {"y"})->global_pooling = true; }, 0, 0, nullptr,
       "internal error: temporary partial sum root tensor should be initialized firstly\n"},
      {"an inference whose output region differs",
       [](LgModel& m) {
         AddAnalysisInst(m, POOLING, "odd", {"x"}, {"y"})->output_roi_differs = true;
         m.Feature("y")->SetAsModelOutput();
       },
       0, 0, nullptr, "internal error: odd last input roi must equal to output roi\n"},
      {"an inference with no regions",
       [](LgModel& m) {
         // Plain Add gives the instruction no regions, and that ends in the same error as regions
         // that differ.
         m.Add(POOLING, "none", {"x"}, {"y"});
         m.Feature("y")->SetAsModelOutput();
       },
       0, 0, nullptr, "internal error: none last input roi must equal to output roi\n"},
      {"an output without its dimension mapper",
       [](LgModel& m) {
         m.tensors["y"] = Tensor::CreateFeature("y", ELEMENT_TYPE_INT8);
         AddAnalysisInst(m, POOLING, "a", {"x"}, {"y"});
       },
       0, 0, nullptr, "internal error: should SetRealDimVectorAndMapper first\n"},
      {"two outputs before the last instruction",
       [](LgModel& m) {
         AddAnalysisInst(m, POOLING, "split", {"x"}, {"y", "z"});
         AddAnalysisInst(m, POOLING, "b", {"z"}, {"w"});
         m.Feature("w")->SetAsModelOutput();
       },
       0, 1, nullptr, "inst split has 2 outputs"},
      {"a pointwise-style input that is not pointwise",
       [](LgModel& m) {
         AddAnalysisInst(m, CONV, "conv", {"x"}, {"a"});
         // Position 0 is in the pointwise style but not in the pointwise set. The style set has to
         // be a subset of the pointwise set, and the expected text is the failing condition
         // itself.
         AddAnalysisInst(m, ELEMENTWISE, "e", {"a"}, {"b"})->pointwise_style = {0};
         m.Feature("b")->SetAsModelOutput();
       },
       0, 1, nullptr, "IsPointwiseStyleInput\\(i\\)"},
  };
  for (const Case& c : cases) {
    LgModel model(kMarchV31);
    c.build(model);
    // Model and group are built outside the death statement, so a crash during setup cannot pass
    // for the expected failure.
    UnpreparedGroup group(model, c.first, c.last, c.kept == nullptr ? nullptr : model.Feature(c.kept).get());
    EXPECT_DEATH(group.PrepareTensors(model.insts), c.message) << c.name;
  }
}

TEST(BuildConflictsDeathTest, ConflictRecordedOneWay) {
  LgModel model(kMarchV31);
  AddAnalysisInst(model, POOLING, "a", {"x"}, {"y"});
  UnpreparedGroup group(model, 0, 0);
  // Called directly, without PrepareTensors: the conflicts of an instruction's input and output
  // follow from the instructions alone and are entered on both sides.
  group.BuildConflicts();
  EXPECT_EQ(SortedNames(group.conflicts_.at(model.Feature("x").get())), (Strings{"y"}));
  EXPECT_EQ(SortedNames(group.conflicts_.at(model.Feature("y").get())), (Strings{"x"}));

  UnpreparedGroup broken(model, 0, 0);
  const Tensor* a = model.Feature("a").get();
  const Tensor* b = model.Feature("b").get();
  // Only one direction is entered, between two tensors that no instruction of the group uses. The
  // check therefore has to cover entries already in the map, not just those this call adds.
  broken.conflicts_[a].insert(b);
  EXPECT_DEATH(broken.BuildConflicts(),
               testsupport::RegexEscape("internal error: " + a->GetDescription() + " and " + b->GetDescription() +
                                        " don't have mutual conflict\n"));
}

// Fixed tensors and the load buffer belong to the group under either choice, and weights do not.
// An internal tensor needs fixed_sram, while the group's inputs and outputs need fixed_sram and
// slide_window together.
TEST(IsGroupTensorTest, Cases) {
  LgModel model(kMarchQ7);
  AddAnalysisInst(model, POOLING, "a", {"in", "weights"}, {"mid"});
  AddAnalysisInst(model, POOLING, "b", {"mid"}, {"out"});
  model.Feature("out")->SetAsModelOutput();
  model.Feature("weights")->SetTensorType(kTensorWeight);
  model.Feature("whole")->attributes->whole_in_sram_hint = true;
  AddAnalysisInst(model, POOLING, "c", {"whole"}, {"out2"});
  model.Feature("out2")->SetAsModelOutput();
  UnpreparedGroup group(model, 0, 2);
  group.PrepareTensors(model.insts);
  auto buffer = testing::MakeFeature("load_buffer");
  // Set after PrepareTensors, so the buffer is in none of the prepared lists and can be recognised
  // only through this member.
  group.load_buffer_tensor_ = buffer;

  struct Case {
    const char* tensor;
    bool fixed_sram;
    bool slide_window;
    bool want;
  };
  const Case cases[] = {
      {"weights", true, true, false}, {"whole", false, false, true}, {"load_buffer", false, false, true},
      {"in", true, false, false},     {"in", true, true, true},      {"in", false, true, false},
      {"out", true, false, false},    {"out", true, true, true},     {"mid", true, false, true},
      {"mid", false, true, false},
  };
  for (const Case& c : cases) {
    layer_group_choices_t choices;
    choices.fixed_sram = c.fixed_sram;
    choices.slide_window = c.slide_window;
    // The load buffer was not created through the model, so it is taken from the local; the answer
    // depends on the tensor's identity, not on its name.
    const Tensor* t = std::string(c.tensor) == "load_buffer" ? buffer.get() : model.Feature(c.tensor).get();
    EXPECT_EQ(group.IsGroupTensor(t, choices), c.want)
        << c.tensor << " fixed_sram " << c.fixed_sram << " slide_window " << c.slide_window;
  }
}

}  // namespace
}  // namespace qxdk
