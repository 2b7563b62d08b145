// Properties of a group's analysis over random small models, and its independence of where the
// tensors and instructions happen to live in memory.
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "backend/layer_group/tests/layer_group_analysis_double.h"

namespace qxdk {
namespace {

using testing::AddAnalysisInst;
using testing::LgModel;
using testing::Names;
using testing::SortedNames;
using testing::UnpreparedGroup;

using U4 = T4<uint32_t>;

// Both bounds are inclusive and low must not exceed high. Every call advances the generator, so
// adding, removing or reordering calls changes all the models and extents drawn afterwards.
uint32_t Pick(std::mt19937& rng, uint32_t low, uint32_t high) {
  return std::uniform_int_distribution<uint32_t>(low, high)(rng);
}

// A model of `count` instructions in program order, each reading one to three earlier tensors or
// fresh model inputs, some in place, some pointwise; a tensor no later instruction reads is a
// model output.
std::unique_ptr<LgModel> MakeRandomModel(std::mt19937& rng, uint32_t march, uint32_t count) {
  auto model = std::make_unique<LgModel>(march);
  std::vector<std::string> available;
  std::set<std::string> read;
  const int32_t types[] = {REORDER, POOLING, ELEMENTWISE};
  for (uint32_t i = 0; i < count; ++i) {
    std::vector<std::string> in;
    const uint32_t inputs = Pick(rng, 1, 3);
    for (uint32_t k = 0; k < inputs; ++k) {
      // The first instruction has nothing to read and always gets fresh inputs; later ones do so
      // one time in five. The name holds i and k, which keeps it unique, and it is not added to
      // `available`, so no other instruction reads it.
      if (available.empty() || Pick(rng, 0, 4) == 0) {
        in.push_back("in" + std::to_string(i) + "_" + std::to_string(k));
        model->Feature(in.back())->SetFeatureType(kFeatureModelInput);
      } else {
        // The same tensor can be drawn more than once for one instruction, so repeated operands
        // are covered as well.
        in.push_back(available[Pick(rng, 0, static_cast<uint32_t>(available.size() - 1))]);
      }
      read.insert(in.back());
    }
    const std::string out = "t" + std::to_string(i);
    auto inst = AddAnalysisInst(*model, types[Pick(rng, 0, 2)], "i" + std::to_string(i), in, {out});
    for (uint32_t k = 0; k < inputs; ++k) {
      if (Pick(rng, 0, 1) == 0) continue;
      inst->pointwise.insert(k);
      // The style set is filled only for inputs that are already pointwise, so it stays a subset
      // of the pointwise set.
      if (Pick(rng, 0, 1) == 0) inst->pointwise_style.insert(k);
    }
    // The index is always a valid input, and the instruction has one output with a name not used
    // before, so neither failure of the in-place list building can arise.
    if (Pick(rng, 0, 3) == 0) inst->in_place_input = static_cast<int32_t>(Pick(rng, 0, inputs - 1));
    if (Pick(rng, 0, 5) == 0) model->Feature(out)->attributes->whole_in_sram_hint = true;
    if (Pick(rng, 0, 7) == 0) model->Feature(out)->attributes->is_sram_needed = false;
    // The output becomes readable only after its own instruction is complete, which keeps the
    // model free of cycles.
    available.push_back(out);
  }
  for (const std::string& name : available) {
    // About one in ten of the tensors that are read becomes an output too, which gives tensors
    // that are both consumed and live at the end. The draw happens only for tensors that are read,
    // since the test short-circuits.
    if (read.count(name) == 0 || Pick(rng, 0, 9) == 0) model->Feature(name)->SetAsModelOutput();
  }
  return model;
}

// The checks do not stop at the first failure, so one run reports every broken rule of a group
// together with the label that identifies its round.
void ExpectInvariants(const LayerGroup& group, const std::string& label) {
  std::map<const Tensor*, int> seen;
  for (const Tensor* t : group.tensors_) ++seen[t];
  for (const auto& [t, times] : seen) EXPECT_EQ(times, 1) << label << ": " << t->name << " listed twice";

  const std::set<const Tensor*> outputs(group.output_tensors_.begin(), group.output_tensors_.end());
  const std::set<const Tensor*> internal(group.internal_tensors_.begin(), group.internal_tensors_.end());
  for (const auto& inst : group.insts_) {
    for (const auto& out : inst->outputs) {
      // A sum of 1 rules out both errors at once: 0 would mean the output is in neither list, 2
      // that it is in both.
      EXPECT_EQ(outputs.count(out.get()) + internal.count(out.get()), 1u)
          << label << ": " << out->name << " must be an output or internal, once";
    }
  }
  for (const Tensor* t : group.independent_outputs_) {
    EXPECT_EQ(outputs.count(t), 1u) << label << ": independent " << t->name << " is no output";
  }

  std::map<const Tensor*, int> lists;
  for (const LgTensorList& list : group.in_place_groups_) {
    // A list records at least one takeover and so has two members or more. No tensor may be in two
    // lists, because FindInPlaceTensorGroup aborts on such a tensor.
    EXPECT_GE(list.size(), 2u) << label;
    for (const Tensor* t : list) ++lists[t];
  }
  for (const auto& [t, times] : lists) EXPECT_EQ(times, 1) << label << ": " << t->name << " in two in-place lists";

  // Conflicts must be symmetric: if q is in the set of k, then q needs an entry of its own whose
  // set holds k.
  for (const auto& [k, set] : group.conflicts_) {
    for (const Tensor* q : set) {
      const auto it = group.conflicts_.find(q);
      EXPECT_TRUE(it != group.conflicts_.end() && it->second.count(k) != 0)
          << label << ": " << k->name << " and " << q->name << " conflict one way";
    }
  }
}

// A peak map over the group's tensors with random extents; some tensors are kept with a random
// stored alignment.
LgPeakMap RandomPeak(std::mt19937& rng, LgModel& model, LayerGroup& group) {
  LgPeakMap peak;
  for (const Tensor* t : group.tensors_) {
    // About a quarter of the tensors get no entry, so the update also meets lists that are partly
    // or wholly absent.
    if (Pick(rng, 0, 3) == 0) continue;
    peak[t] = {Pick(rng, 1, 4), Pick(rng, 1, 40), Pick(rng, 1, 40), Pick(rng, 1, 70)};
    if (Pick(rng, 0, 3) == 0) {
      group.contained_tensors_.insert(t);
      // The group holds const pointers, so the tensor is reached for writing through the model by
      // its name. Zeros can come up for N, H and C to exercise the rule that a stored zero counts
      // as 1. Draws inside braces run left to right, which keeps them reproducible.
      model.Feature(t->name)->attributes->inplace_alignment = {Pick(rng, 0, 2), Pick(rng, 0, 4), Pick(rng, 1, 8),
                                                               Pick(rng, 0, 16)};
    }
  }
  return peak;
}

void ExpectUpdateProperties(std::mt19937& rng, LgModel& model, LayerGroup& group, const std::string& label) {
  const LgPeakMap before = RandomPeak(rng, model, group);
  LgPeakMap peak = before;
  group.UpdateInPlaceTensors(peak);
  for (const auto& [t, dims] : before) {
    // The update may raise an extent or add an entry but never lower or drop one; a dropped entry
    // would make at() throw.
    EXPECT_TRUE(dims <= peak.at(t)) << label << ": " << t->name << " was lowered";
  }
  for (const LgTensorList& list : group.in_place_groups_) {
    // A list in which no member has an entry may stay without entries; a single entry obliges the
    // whole list to have equal ones.
    const bool any = std::any_of(list.begin(), list.end(), [&](const Tensor* t) { return peak.count(t) != 0; });
    if (!any) continue;
    for (const Tensor* t : list) {
      ASSERT_EQ(peak.count(t), 1u) << label << ": member " << t->name << " has no entry";
      EXPECT_EQ(peak.at(t), peak.at(list.back())) << label << ": members of one list differ";
    }
  }
  // The first generation makes linked tensors agree in W and C instead of aligning kept tensors.
  const bool first_generation = dynamic_cast<const Q7LayerGroup*>(&group) != nullptr;
  for (const auto& [t, dims] : peak) {
    if (first_generation || group.contained_tensors_.count(t) == 0) continue;
    const U4& a = t->attributes->inplace_alignment;
    // Each kept tensor is checked against its own alignment, so a list with several kept members
    // must satisfy all of them: C alignments of 6 and 4 need a C that is a multiple of 12. Raising
    // zeros to 1 mirrors how the update reads them.
    EXPECT_TRUE(dims.IsAligned({std::max(a.n, 1u), std::max(a.h, 1u), std::max(a.w, 1u), std::max(a.c, 1u)}))
        << label << ": " << t->name;
  }
  group.CheckInPlaceTensors(peak);
  const LgPeakMap once = peak;
  group.UpdateInPlaceTensors(peak);
  EXPECT_EQ(peak, once) << label << ": the update is not idempotent";
}

// Up to three sets of the group's tensors that must agree in W and C; sets may share members.
void AddRandomLinkedSets(std::mt19937& rng, LayerGroup& group) {
  const uint32_t sets = Pick(rng, 0, 3);
  // The emptiness test also protects the draw below, where size() - 1 of an empty list would wrap
  // to a huge upper bound.
  for (uint32_t s = 0; s < sets && !group.tensors_.empty(); ++s) {
    LgTensorSet set;
    const uint32_t members = Pick(rng, 1, 4);
    for (uint32_t m = 0; m < members; ++m) {
      // Repeated draws collapse in the set, so it may end up smaller than `members`, down to a
      // single tensor.
      set.insert(group.tensors_[Pick(rng, 0, static_cast<uint32_t>(group.tensors_.size() - 1))]);
    }
    group.linked_tensor_sets_.push_back(set);
  }
}

TEST(LayerGroupAnalysisPropertyTest, RandomGroups) {
  // The fixed seed makes a failing round repeatable with the same standard library;
  // uniform_int_distribution may give other values in another one.
  std::mt19937 rng(79);
  for (int round = 0; round < 300; ++round) {
    const uint32_t march = round % 2 == 0 ? kMarchV31 : kMarchQ7;
    const uint32_t count = Pick(rng, 1, 12);
    std::unique_ptr<LgModel> model = MakeRandomModel(rng, march, count);
    const uint32_t first = Pick(rng, 0, count - 1);
    // Drawing from `first` upwards keeps the range non-empty; both ends are inclusive, so a group
    // of one instruction can occur.
    const uint32_t last = Pick(rng, first, count - 1);
    const std::string label = "round " + std::to_string(round) + ", group " + std::to_string(first) + ".." +
                              std::to_string(last) + " of " + std::to_string(count);
    UnpreparedGroup group(*model, first, last);
    // PrepareTensors runs alone here and receives the instructions of the whole model, not just
    // those of the group. The next test goes through the full preparation instead.
    group.PrepareTensors(model->insts);
    ExpectInvariants(group, label);
    ExpectUpdateProperties(rng, *model, group, label);
  }
}

TEST(LayerGroupAnalysisPropertyTest, RandomPreparedGroups) {
  std::mt19937 rng(1079);
  for (int round = 0; round < 200; ++round) {
    const uint32_t march = round % 2 == 0 ? kMarchV31 : kMarchQ7;
    const uint32_t count = Pick(rng, 1, 12);
    std::unique_ptr<LgModel> model = MakeRandomModel(rng, march, count);
    const uint32_t first = Pick(rng, 0, count - 1);
    const uint32_t last = Pick(rng, first, count - 1);
    const std::string label = "round " + std::to_string(round) + ", group " + std::to_string(first) + ".." +
                              std::to_string(last) + " of " + std::to_string(count);
    const std::shared_ptr<LayerGroup> group = model->Group(first, last);
    // A group whose preparation failed ends the test here, because the invariants are expected of
    // prepared groups only.
    ASSERT_EQ(group->GetPrepareStatus(), LayerGroup::SUCCESS) << label;
    ExpectInvariants(*group, label);
    // The sets are added after the preparation and before the update, which on this march makes
    // their members agree in W and C.
    if (march == kMarchQ7) AddRandomLinkedSets(rng, *group);
    ExpectUpdateProperties(rng, *model, *group, label);
  }
}

// Everything the analysis decides, by tensor and instruction names, in the group's own orders.
std::string Describe(const LayerGroup& group) {
  std::ostringstream out;
  const auto list = [&](const char* title, const std::vector<std::string>& names) {
    out << title << ":";
    for (const std::string& n : names) out << " " << n;
    out << "\n";
  };
  list("tensors", Names(group.tensors_));
  list("inputs", Names(group.input_tensors_));
  list("outputs", Names(group.output_tensors_));
  list("internal", Names(group.internal_tensors_));
  list("independent", Names(group.independent_outputs_));
  list("chain", SortedNames(group.chain_pointwise_));
  list("chain style", SortedNames(group.chain_pointwise_style_));
  list("live out", SortedNames(group.live_out_inputs_));
  list("no sram", SortedNames(group.no_sram_tensors_));
  list("views", SortedNames(group.view_inputs_));
  list("fixed", SortedNames(group.fixed_tensors_));
  out << "keep candidate: " << (group.keep_candidate_ ? group.keep_candidate_->name : "none") << "\n";
  // The conversion to int prints the flags as numbers even where their type is a character type.
  out << "flags: " << int{group.flags_} << " " << int{group.flags2_} << "\n";
  for (const LgTensorList& l : group.in_place_groups_) list("in place", Names(l));
  for (const auto& [inst, index] : group.must_in_place_index_)
    out << "must in place " << inst->name << " " << index << "\n";
  // The entries follow the map's own iteration order, so an order that depended on addresses would
  // show up as a difference in the text.
  for (const auto& [t, set] : group.conflicts_) list(("conflicts of " + t->name).c_str(), SortedNames(set));
  for (const auto& [t, inst] : group.first_user_) out << "first user " << t->name << " " << inst->name << "\n";
  return out.str();
}

// Describe and what the preparation adds: the status, the resident and kept tensors.
std::string DescribePrepared(const LayerGroup& group) {
  std::ostringstream out;
  out << Describe(group);
  out << "status: " << StatusName(group.GetPrepareStatus()) << "\n";
  const auto list = [&](const char* title, const std::vector<std::string>& names) {
    out << title << ":";
    for (const std::string& n : names) out << " " << n;
    out << "\n";
  };
  list("pre-free", Names(group.prefree_tensors_));
  list("nonresident", Names(group.nonresident_tensors_));
  list("representatives", Names(group.repr_tensors_));
  list("contained", SortedNames(group.contained_tensors_));
  list("complete", SortedNames(group.complete_in_sram_));
  list("transient", SortedNames(group.transient_tensors_));
  list("transient candidates", SortedNames(group.transient_candidates_));
  for (const LgTensorSet& set : group.linked_tensor_sets_) list("linked", SortedNames(set));
  return out.str();
}

TEST(LayerGroupAnalysisPropertyTest, SameModelAtOtherAddressesGivesTheSameAnalysis) {
  const auto build = [](uint32_t march) {
    // The generator is seeded anew on each call, so two calls with the same march build equal
    // models.
    std::mt19937 rng(1979);
    auto model = MakeRandomModel(rng, march, 40);
    // The view is instruction 40, beyond the group 5..36, and t3 is made before the group begins.
    AddAnalysisInst(*model, RESHAPE, "view", {"t3"}, {"v"})->view_mode = true;
    return model;
  };
  for (const uint32_t march : {kMarchV31, kMarchQ7}) {
    std::unique_ptr<LgModel> first = build(march);
    UnpreparedGroup first_group(*first, 5, 36);
    first_group.PrepareTensors(first->insts);
    // Other allocations in between put the second model's objects elsewhere in the heap.
    std::vector<std::unique_ptr<char[]>> junk;
    // The blocks are 16 to 215 bytes long and stay allocated until the end of the round, so the
    // second model cannot be given their memory.
    for (size_t i = 0; i < 4000; ++i) junk.push_back(std::make_unique<char[]>(16 + i % 200));
    std::unique_ptr<LgModel> second = build(march);
    UnpreparedGroup second_group(*second, 5, 36);
    second_group.PrepareTensors(second->insts);
    ASSERT_NE(first->insts[5].get(), second->insts[5].get());
    const std::string text = Describe(first_group);
    EXPECT_EQ(text, Describe(second_group));
    // Two empty analyses would also compare equal; these checks make sure the model really has
    // conflicts and in-place lists to compare.
    EXPECT_NE(text.find("conflicts of"), std::string::npos);
    EXPECT_NE(text.find("in place"), std::string::npos);

    // The same through the whole preparation.
    const std::shared_ptr<LayerGroup> first_prepared = first->Group(5, 36);
    for (size_t i = 0; i < 4000; ++i) junk.push_back(std::make_unique<char[]>(24 + i % 300));
    const std::shared_ptr<LayerGroup> second_prepared = second->Group(5, 36);
    const std::string prepared = DescribePrepared(*first_prepared);
    EXPECT_EQ(prepared, DescribePrepared(*second_prepared));
    // Two preparations that failed alike would match as well, so success is required separately.
    EXPECT_NE(prepared.find("status: SUCCESS"), std::string::npos);
  }
}

}  // namespace
}  // namespace qxdk
