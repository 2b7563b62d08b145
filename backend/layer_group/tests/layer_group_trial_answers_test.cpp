// The remembered trial answers of a layer group: what the key of a trial tells apart, when an
// earlier answer is taken instead of a new trial, and that a taken answer is the trial's own; the
// same for the requirements of the tiles the trials ask for.
#include "backend/layer_group/layer_group_trial_answers.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "backend/layer_group/layer_group_run_info.h"
#include "backend/layer_group/layer_group_tiling.h"
#include "backend/layer_group/layer_group_trial.h"
#include "backend/layer_group/tests/layer_group_codegen_fixture.h"
#include "inst/inst.h"

namespace qxdk {
namespace {

using testing::Choices;
using testing::CodegenChain;
using Result = LayerGroup::TryAllocationResult;
using U4 = T4<uint32_t>;

// Each call gives a new group over the same model, with no remembered answers and no changes from
// an earlier case. Tests use that to compare a changed or repeated group with a fresh one.
std::shared_ptr<V31LayerGroup> V31Chain(CodegenChain& model) {
  return std::make_shared<V31LayerGroup>(model.march.get(), nullptr, model.allocator, model.run_info, nullptr,
                                         model.insts, 0, 2, "lg", true, 1, LgTensorSet{});
}

// Cycle evaluation is switched on here so that the table below can change it to 0. A row that sets
// a field to its value in this base would leave the key equal and fail.
layer_group_choices_t Base() {
  layer_group_choices_t choices = Choices({1, 1, 1, 1});
  choices.enable_evaluate_cycles = 1;
  return choices;
}

// The change also receives the model because some fields hold tensors, which must come from the
// model the group is built on.
struct ChoiceChange {
  const char* field;
  std::function<void(layer_group_choices_t&, CodegenChain&)> change;
};

// Every field a trial may read, each changed alone: a key that missed one would hand one trial
// the answer of another.
const std::vector<ChoiceChange>& ChoiceChanges() {
  // The lambdas capture nothing and take the model as an argument, so one static table serves
  // whichever model a test passes in. A new field that a trial reads needs a row of its own here.
  static const std::vector<ChoiceChange> changes = {
      {"sn.n", [](auto& c, const auto&) { c.sn.n = 2; }},
      {"sn.h", [](auto& c, const auto&) { c.sn.h = 2; }},
      {"sn.w", [](auto& c, const auto&) { c.sn.w = 2; }},
      {"sn.c", [](auto& c, const auto&) { c.sn.c = 2; }},
      {"pre_free", [](auto& c, auto& m) { c.pre_free = {m.F("in")}; }},
      {"keep_sram", [](auto& c, auto& m) { c.keep_sram = {m.F("out")}; }},
      {"keep_sram order",
       [](auto& c, auto& m) {
         c.keep_sram = {m.F("b"), m.F("out")};
       }},
      {"store_ram", [](auto& c, const auto&) { c.store_ram = 1; }},
      {"reuse_h_overlap", [](auto& c, const auto&) { c.reuse_h_overlap = 1; }},
      {"spare_flag_a", [](auto& c, const auto&) { c.spare_flag_a = 1; }},
      {"spare_flag_b", [](auto& c, const auto&) { c.spare_flag_b = 1; }},
      {"spare_value", [](auto& c, const auto&) { c.spare_value = 3; }},
      {"shared", [](auto& c, const auto&) { c.shared = 1; }},
      {"shared2", [](auto& c, const auto&) { c.shared2 = 1; }},
      {"shared3", [](auto& c, const auto&) { c.shared3 = 1; }},
      {"fixed_sram", [](auto& c, const auto&) { c.fixed_sram = 1; }},
      {"slide_window", [](auto& c, const auto&) { c.slide_window = 1; }},
      {"start_from_end_cycle", [](auto& c, const auto&) { c.start_from_end_cycle = 1; }},
      {"allocate_with_schedule", [](auto& c, const auto&) { c.allocate_with_schedule = 1; }},
      {"load_store_buffer", [](auto& c, const auto&) { c.load_store_buffer = 1; }},
      {"pp_weight", [](auto& c, const auto&) { c.pp_weight = 1; }},
      {"pp_input", [](auto& c, const auto&) { c.pp_input = 1; }},
      {"pp_output", [](auto& c, const auto&) { c.pp_output = 1; }},
      {"aligned_split", [](auto& c, const auto&) { c.aligned_split = 1; }},
      {"share_conv_fin", [](auto& c, const auto&) { c.share_conv_fin = 1; }},
      {"ping_pong_single_broadcast_conv", [](auto& c, const auto&) { c.ping_pong_single_broadcast_conv = 1; }},
      {"core_number", [](auto& c, const auto&) { c.core_number = 2; }},
      {"enable_evaluate_cycles", [](auto& c, const auto&) { c.enable_evaluate_cycles = 0; }},
      {"is_fast_and_simple", [](auto& c, const auto&) { c.is_fast_and_simple = 1; }},
      {"enable_inst_sched", [](auto& c, const auto&) { c.enable_inst_sched = 1; }},
  };
  return changes;
}

TEST(TrialAnswerKeyTest, EveryChoiceTellsTrialsApart) {
  CodegenChain model(kMarchV31);
  const auto group = V31Chain(model);
  const std::string base = TrialAnswerKey(*group, Base());
  layer_group_choices_t same = Base();
  // A callable cannot be compared or written into a key, so two trials that differ in nothing else
  // must share one answer.
  same.update_keep_sram = [](bool, layer_group_choices_t&) {};
  EXPECT_EQ(TrialAnswerKey(*group, same), base) << "the keep selector is the search's, not the trial's";
  std::vector<std::string> keys;
  for (const ChoiceChange& change : ChoiceChanges()) {
    layer_group_choices_t choices = Base();
    change.change(choices, model);
    const std::string key = TrialAnswerKey(*group, choices);
    EXPECT_NE(key, base) << change.field;
    // Differing from the base is not enough. A key that recorded values without their place would
    // give sn.h = 2 and sn.w = 2 the same text, and comparing each pair catches that.
    for (size_t i = 0; i < keys.size(); ++i) EXPECT_NE(key, keys[i]) << change.field << " vs " << i;
    keys.push_back(key);
  }
}

TEST(TrialAnswerKeyTest, TheResidencyOfTheGroupTellsTrialsApart) {
  CodegenChain model(kMarchV31);
  const layer_group_choices_t choices = Base();
  const struct {
    const char* what;
    // The changes write the group's members directly, so each case moves one piece of state and
    // leaves the rest as the constructor made it.
    std::function<void(V31LayerGroup&)> change;
  } cases[] = {
      {"kept in SRAM", [&](V31LayerGroup& g) { g.SetKeepInSramTensor(model.F("out")); }},
      {"contained", [&](V31LayerGroup& g) { g.contained_tensors_.insert(model.F("b")); }},
      {"transient", [&](V31LayerGroup& g) { g.transient_tensors_.erase(model.F("a")); }},
      {"large kernel input", [&](V31LayerGroup& g) { g.large_kernel_conv_inputs_.insert(model.F("in")); }},
      {"extra alignment",
       [&](V31LayerGroup& g) {
         g.extra_alignments_[model.F("a")] = {1, 2, 1, 16};
       }},
      {"representatives", [&](V31LayerGroup& g) { g.repr_tensors_.pop_back(); }},
      {"flags", [&](V31LayerGroup& g) { g.flags2_ ^= kLgFlag2AllSupported; }},
  };
  for (const auto& c : cases) {
    // A new group for each case keeps the changes from adding up. The cases that remove something
    // rely on the constructor having put it there: tensor a among the transient ones and at least
    // one representative.
    const auto group = V31Chain(model);
    const std::string before = TrialAnswerKey(*group, choices);
    c.change(*group);
    EXPECT_NE(TrialAnswerKey(*group, choices), before) << c.what;
  }
}

// A trial that counts how often it runs and answers with fresh states.
struct CountedTrial {
  // Tells whether an answer was remembered or made anew: the count stays put when RepeatOrTry does
  // not call the trial.
  int runs = 0;
  Result operator()() {
    ++runs;
    Result result;
    // The cycles name the run that made the answer: 101 for the first, 102 for the second. A later
    // check can thus tell which trial it was given.
    result.cycles = 100 + static_cast<uint64_t>(runs);
    // Each run allocates its own timeline, so two results share a pointer only if RepeatOrTry
    // handed out the same object twice.
    result.run_info = std::make_shared<LayerGroupRunInfo>();
    result.run_info->end_cycle = result.cycles;
    return result;
  }
};

TEST(RepeatOrTryTest, ARepeatedTrialTakesTheEarlierAnswerUntilTheResultIsSet) {
  CodegenChain model(kMarchV31);
  const auto group = V31Chain(model);
  CountedTrial trial;
  // Captured by reference, so every call below counts in the one `trial`.
  const auto run = [&] { return trial(); };
  const Result first = group->RepeatOrTry(Base(), run);
  Result again = group->RepeatOrTry(Base(), run);
  EXPECT_EQ(trial.runs, 1);
  EXPECT_EQ(again.cycles, first.cycles);
  ASSERT_NE(again.run_info, nullptr);
  EXPECT_NE(again.run_info, first.run_info) << "the taker owns its timeline";
  // Writes into the taken timeline. If it were shared with the remembered answer, the next taker
  // would read 0 instead of 101.
  again.run_info->end_cycle = 0;
  EXPECT_EQ(group->RepeatOrTry(Base(), run).run_info->end_cycle, first.cycles) << "the remembered one is untouched";

  layer_group_choices_t other = Base();
  other.sn.h = 2;
  // Other choices miss the remembered answer, so this is run 2 and gives 100 + 2.
  EXPECT_EQ(group->RepeatOrTry(other, run).cycles, 102u);
  group->SetPrefreeTensor(nullptr);
  group->SetKeepInSramTensor(model.F("out"));
  // The choices are those of the first call, but the group now keeps a tensor in SRAM. The answer
  // of 101 no longer applies, and run 3 gives 103.
  EXPECT_EQ(group->RepeatOrTry(Base(), run).cycles, 103u) << "another residency is another trial";
  EXPECT_EQ(trial.runs, 3);

  {
    // The log is confined to this block. While it is alive even the trial answered just above runs
    // again, because a remembered answer would leave no texts behind.
    ScopedTrialTextLog log(0);
    group->RepeatOrTry(Base(), run);
    EXPECT_EQ(trial.runs, 4) << "a trial whose texts are kept runs every time";
  }
  group->SetResult(Result(first));
  group->RepeatOrTry(other, run);
  EXPECT_EQ(trial.runs, 5) << "a group with its result keeps no answers";
}

TEST(RepeatOrTryTest, OnlyTheTrialsOwnTakerGetsTheCodeItGenerated) {
  // A scheduling marks the transfers of the list it measures: two takers must never share one.
  CodegenChain model(kMarchV31);
  const auto group = V31Chain(model);
  CountedTrial trial;
  const auto run = [&] {
    Result result = trial();
    // Stands for the code a trial generates. The list holds the model's instructions, so sharing
    // it between takers would share the objects too.
    result.trial_code = model.insts;
    return result;
  };
  const Result first = group->RepeatOrTry(Base(), run);
  EXPECT_EQ(first.trial_code.size(), model.insts.size());
  // The trial is not run again, so the empty list shows that the code went to the first taker and
  // was not remembered with the rest of the answer.
  const Result again = group->RepeatOrTry(Base(), run);
  EXPECT_EQ(trial.runs, 1);
  EXPECT_TRUE(again.trial_code.empty());
  // The copy itself leaves the code out, whoever asks for it.
  EXPECT_TRUE(CopyTrialAnswer(first).trial_code.empty());
}

TEST(RepeatOrTryTest, ARepeatedTrialAnswersAsTheTrialDid) {
  CodegenChain model(kMarchV31);
  model.run_info->end_cycle = 300;
  const auto group = V31Chain(model);
  // One tile has to succeed. Two may fail, and then the statuses and numbers of the failure must
  // repeat just as exactly.
  for (const uint32_t h : {1u, 2u}) {
    layer_group_choices_t choices = Base();
    choices.sn.h = h;
    const Result first = group->TryCompile(choices, false);
    if (h == 1) {
      ASSERT_EQ(first.status_code, LayerGroup::SUCCESS) << StatusName(first.status_code);
    }
    // The second argument differs from the first call's, and the earlier answer must still be
    // taken.
    const Result again = group->TryCompile(choices, true);
    // A new group has no earlier answer, so this is a real second trial. It shows that the
    // remembered answer also equals what computing it again would give.
    const Result fresh = V31Chain(model)->TryCompile(choices, false);
    for (const Result* result : {&again, &fresh}) {
      EXPECT_EQ(result->status_code, first.status_code) << h;
      EXPECT_EQ(result->status_set, first.status_set) << h;
      EXPECT_EQ(result->cycles, first.cycles) << h;
      EXPECT_EQ(result->store_ddr_bytes, first.store_ddr_bytes) << h;
      // Only the sizes can be compared here, since the fresh group generates instruction objects
      // of its own. Identity is checked further down for the remembered answer alone.
      EXPECT_EQ(result->generated_insts.size(), first.generated_insts.size()) << h;
    }
    // The checks below read the allocator and the timeline, which are required of a successful
    // trial only.
    if (first.status_code != LayerGroup::SUCCESS) continue;
    EXPECT_EQ(again.generated_insts, first.generated_insts) << "the code is made once";
    ASSERT_NE(again.allocator, nullptr);
    // Two takers may both go on allocating, so each needs its own allocator object, holding the
    // same placements as the one it was copied from.
    EXPECT_NE(again.allocator, first.allocator) << "the taker owns its SRAM state";
    EXPECT_EQ(again.allocator->placements.size(), first.allocator->placements.size());
    ASSERT_NE(again.run_info, nullptr);
    EXPECT_EQ(again.run_info->end_cycle, first.run_info->end_cycle);
  }
}

// Compares member by member so that a failure names the one that differs. A member added to
// TileRequirements has to be added here, or a wrong remembered value would go unnoticed.
void ExpectSameRequirements(const TileRequirements& a, const TileRequirements& b, const std::string& what) {
  EXPECT_EQ(a.status, b.status) << what;
  EXPECT_EQ(a.sn, b.sn) << what;
  EXPECT_EQ(a.tile_index, b.tile_index) << what;
  EXPECT_EQ(a.output_rois, b.output_rois) << what;
  EXPECT_EQ(a.using_rois, b.using_rois) << what;
  EXPECT_EQ(a.operand_rois, b.operand_rois) << what;
  EXPECT_EQ(a.touching_rois, b.touching_rois) << what;
  EXPECT_EQ(a.sram_dims, b.sram_dims) << what;
}

TEST(ScopedTrialTilesTest, ATileAskedForAgainIsAnsweredAsComputed) {
  CodegenChain model(kMarchV31);
  const auto group = V31Chain(model);
  // The same tile under other choices, other tiles, and each of them again, with the debug flag
  // the group generates code under (which the peak analysis and the tile code differ in) either way.
  struct Ask {
    U4 sn;
    U4 tile;
    uint8_t aligned_split;
    // The flag is deliberately no part of the tile key, so an answer computed under one value is
    // handed out under the other. The asks check that this is harmless.
    bool debug;
  };
  // Ask 3 differs from ask 0 in aligned_split alone. Asks 5 and 6 repeat 1 and 0 with the flag
  // turned off, ask 7 repeats 2 unchanged, and ask 9 repeats 8 with the flag turned on, so that an
  // answer is reused in both directions.
  const std::vector<Ask> asks = {{{1, 2, 1, 1}, {0, 0, 0, 0}, 0, true},  {{1, 2, 1, 1}, {0, 1, 0, 0}, 0, true},
                                 {{1, 1, 1, 1}, {0, 0, 0, 0}, 0, true},  {{1, 2, 1, 1}, {0, 0, 0, 0}, 1, true},
                                 {{1, 4, 1, 1}, {0, 1, 0, 0}, 0, true},  {{1, 2, 1, 1}, {0, 1, 0, 0}, 0, false},
                                 {{1, 2, 1, 1}, {0, 0, 0, 0}, 0, false}, {{1, 1, 1, 1}, {0, 0, 0, 0}, 0, true},
                                 {{1, 4, 1, 1}, {0, 2, 0, 0}, 0, false}, {{1, 4, 1, 1}, {0, 2, 0, 0}, 0, true}};
  // Has to live through the whole loop: without a scope TileRequirementsOf computes into the
  // scratch, and nothing would be shared.
  const V31LayerGroup::ScopedTrialTiles scope(*group);
  for (size_t i = 0; i < asks.size(); ++i) {
    layer_group_choices_t choices = Choices(asks[i].sn);
    choices.aligned_split = asks[i].aligned_split;
    // Set before both calls, so the shared answer is compared with one computed under the flag of
    // this ask and not of the ask that first filled it.
    group->is_debug_layer_ = asks[i].debug;
    const std::string what = "ask " + std::to_string(i);
    const TileRequirements shared = group->CollectTileRequirements(choices, asks[i].tile);
    ExpectSameRequirements(shared, group->ComputeTileRequirements(choices, asks[i].tile), what);
    // Read in place: the scratch is left alone and the answer is the kept one.
    TileRequirements scratch;
    // A marker that any write to the scratch would replace. It backs up the address check, which
    // alone would miss a scratch filled needlessly.
    scratch.status = LayerGroup::CANNOT_RUN;
    const TileRequirements& kept = group->TileRequirementsOf(choices, asks[i].tile, scratch);
    EXPECT_NE(&kept, &scratch) << what;
    EXPECT_EQ(scratch.status, LayerGroup::CANNOT_RUN) << what;
    ExpectSameRequirements(kept, shared, what);
  }
  group->is_debug_layer_ = true;
}

TEST(TileRequirementsKeyTest, WhatATileReadsTellsTilesApartAndNothingElse) {
  CodegenChain model(kMarchV31);
  const auto group = V31Chain(model);
  const layer_group_choices_t base = Choices({1, 2, 1, 1});
  const U4 tile{0, 1, 0, 0};
  // The key has two parts, one for the group and one for the choices and the tile. The cases
  // change either side, and the comparison is made on the joined key.
  const std::string key = TileRequirementsKey(TileRequirementsGroupKey(*group), base, tile);
  struct Case {
    const char* what;
    std::function<void(layer_group_choices_t&, U4&, V31LayerGroup&)> change;
    // Both answers matter. A field missing from the key would hand out the wrong tile, while a
    // needless one would split equal tiles and have them computed again. Transient tensors and
    // large kernel inputs tell whole trials apart but not tiles.
    bool tells_apart;
  };
  const std::vector<Case> cases = {
      {"sn.n", [](auto& c, auto&, auto&) { c.sn.n = 2; }, true},
      {"sn.h", [](auto& c, auto&, auto&) { c.sn.h = 4; }, true},
      {"sn.w", [](auto& c, auto&, auto&) { c.sn.w = 2; }, true},
      {"sn.c", [](auto& c, auto&, auto&) { c.sn.c = 2; }, true},
      {"slide_window", [](auto& c, auto&, auto&) { c.slide_window = 1; }, true},
      {"aligned_split", [](auto& c, auto&, auto&) { c.aligned_split = 1; }, true},
      {"tile h", [](auto&, auto& t, auto&) { t.h = 0; }, true},
      {"tile c", [](auto&, auto& t, auto&) { t.c = 1; }, true},
      {"pre-freed tensor", [&](auto&, auto&, auto& g) { g.prefree_tensors_.push_back(model.F("in")); }, true},
      {"contained tensor", [&](auto&, auto&, auto& g) { g.contained_tensors_.insert(model.F("out")); }, true},
      {"extra alignment",
       [&](auto&, auto&, auto& g) {
         g.extra_alignments_[model.F("a")] = {1, 2, 1, 16};
       },
       true},
      {"in-place group",
       [&](auto&, auto&, auto& g) {
         g.in_place_groups_.push_back({model.F("a"), model.F("b")});
       },
       true},
      // What only the allocation, the scheduling or the search reads.
      {"store_ram", [](auto& c, auto&, auto&) { c.store_ram = 1; }, false},
      {"keep_sram", [&](auto& c, auto&, auto&) { c.keep_sram = {model.F("out")}; }, false},
      {"pre_free choice", [&](auto& c, auto&, auto&) { c.pre_free = {model.F("in")}; }, false},
      {"share_conv_fin", [](auto& c, auto&, auto&) { c.share_conv_fin = 1; }, false},
      {"load_store_buffer", [](auto& c, auto&, auto&) { c.load_store_buffer = 1; }, false},
      {"core_number", [](auto& c, auto&, auto&) { c.core_number = 2; }, false},
      {"enable_inst_sched", [](auto& c, auto&, auto&) { c.enable_inst_sched = 1; }, false},
      {"transient tensor", [&](auto&, auto&, auto& g) { g.transient_tensors_.erase(model.F("a")); }, false},
      {"large kernel input", [&](auto&, auto&, auto& g) { g.large_kernel_conv_inputs_.insert(model.F("in")); }, false},
      {"debug flag", [](auto&, auto&, auto& g) { g.is_debug_layer_ = false; }, false},
  };
  for (const Case& c : cases) {
    // The group, the choices and the index all start again from the base, so the key differs by
    // this case's change or not at all.
    const auto changed = V31Chain(model);
    layer_group_choices_t choices = base;
    U4 index = tile;
    c.change(choices, index, *changed);
    const std::string other = TileRequirementsKey(TileRequirementsGroupKey(*changed), choices, index);
    EXPECT_EQ(other != key, c.tells_apart) << c.what;
  }
  // Only whether a tensor is pre-freed, not the order the search named them in.
  const auto one = V31Chain(model);
  const auto two = V31Chain(model);
  one->prefree_tensors_ = {model.F("in"), model.F("a")};
  two->prefree_tensors_ = {model.F("a"), model.F("in")};
  // The lists {in, a} and {a, in} hold the same tensors, so both groups must give one key, and
  // tiles computed under one order serve the other.
  EXPECT_EQ(TileRequirementsGroupKey(*one), TileRequirementsGroupKey(*two));
}

TEST(ScopedTrialTilesTest, ALaterTrialTakesTheTilesAnEarlierOneComputedUnderTheSameResidency) {
  CodegenChain model(kMarchV31);
  const auto group = V31Chain(model);
  const layer_group_choices_t choices = Choices({1, 2, 1, 1});
  const U4 tile{0, 1, 0, 0};
  // Outlives the scope that fills it. It points at the answer the group keeps and not at the
  // block's scratch, which is gone by the time it is compared.
  const TileRequirements* first = nullptr;
  {
    const V31LayerGroup::ScopedTrialTiles scope(*group);
    TileRequirements scratch;
    first = &group->TileRequirementsOf(choices, tile, scratch);
  }
  layer_group_choices_t scheduling = choices;
  // Neither field is part of the tile key, so a trial that differs in scheduling alone must find
  // the tile of the earlier one.
  scheduling.store_ram = 1;
  scheduling.core_number = 2;
  {
    const V31LayerGroup::ScopedTrialTiles scope(*group);
    TileRequirements scratch;
    // Equal addresses prove reuse. Equal contents would not, since computing the tile again gives
    // the same values.
    EXPECT_EQ(&group->TileRequirementsOf(scheduling, tile, scratch), first) << "the same tiling is asked again";
  }
  // A recorded alignment that rounds a tensor's tile further: the answer is the new residency's.
  group->extra_alignments_[model.F("a")] = {1, 16, 8, 64};
  // Computed directly and outside any scope, so this is the reference for the new residency and
  // cannot come from a kept answer.
  const TileRequirements raised = group->ComputeTileRequirements(choices, tile);
  // Stops the test if the alignment changes nothing: the old and the new answer would then be
  // equal, and the comparison below could not catch a stale one.
  ASSERT_NE(raised.sram_dims, first->sram_dims) << "the change must show in the requirements";
  {
    const V31LayerGroup::ScopedTrialTiles scope(*group);
    TileRequirements scratch;
    const TileRequirements& got = group->TileRequirementsOf(choices, tile, scratch);
    // The group part of the key has changed, so the earlier entry must not be found even though
    // the choices and the tile are the same.
    EXPECT_NE(&got, first);
    ExpectSameRequirements(got, raised, "raised alignment");
  }
}

TEST(ScopedTrialTilesTest, OutsideATrialTheRequirementsAreComputedIntoTheScratch) {
  CodegenChain model(kMarchV31);
  const auto group = V31Chain(model);
  for (const U4 tile : {U4{0, 0, 0, 0}, U4{0, 1, 0, 0}}) {
    const layer_group_choices_t choices = Choices({1, 2, 1, 1});
    TileRequirements scratch;
    const TileRequirements& got = group->TileRequirementsOf(choices, tile, scratch);
    // With no scope alive the returned reference is the caller's scratch, so it is valid no longer
    // than that object and the next call with it overwrites it.
    EXPECT_EQ(&got, &scratch);
    ExpectSameRequirements(got, group->ComputeTileRequirements(choices, tile), "tile " + std::to_string(tile.h));
  }
}

TEST(ScopedTrialTilesTest, TheHSplitLimitsAreTheGroupsWhateverIsAskedFirst) {
  CodegenChain model(kMarchV31);
  const auto group = V31Chain(model);
  // A small request first: the kept limit must be the tensor's, not the first answer.
  const std::vector<uint32_t> requests = {1, 3, 2, 16, 5, 1000};
  // Filled before the scope opens, so these limits come from the plain computation and owe nothing
  // to a kept value.
  std::vector<std::vector<uint32_t>> expected;
  for (const char* name : {"in", "a", "b", "out"}) {
    std::vector<uint32_t>& row = expected.emplace_back();
    for (const uint32_t r : requests) row.push_back(group->GetMaxSplitH(model.F(name), r));
  }
  // If requests of 1 and 1000 had the same answer, a kept first answer would look right for both
  // and the test could not tell the difference.
  EXPECT_NE(expected[0].front(), expected[0].back()) << "the requests reach past the limit";
  const V31LayerGroup::ScopedTrialTiles scope(*group);
  // The first pass fills the kept limits in the order of the requests, and the second one reads
  // them when all are there.
  for (int pass = 0; pass < 2; ++pass) {
    // Follows the rows of `expected`, so this loop must name the tensors in the same order as the
    // one that filled them.
    size_t t = 0;
    for (const char* name : {"in", "a", "b", "out"}) {
      for (size_t i = 0; i < requests.size(); ++i) {
        EXPECT_EQ(group->GetMaxSplitH(model.F(name), requests[i]), expected[t][i]) << name << " " << requests[i];
      }
      ++t;
    }
  }
}

TEST(TilesOfLatestTest, TheSplittingsAskedForLeastLatelyAreForgottenBeyondTheCount) {
  struct Case {
    const char* name;
    std::vector<std::string> asks;  ///< splittings in the order asked for, the last one kept apart
    bool last_kept;                 ///< whether the last one finds the tile its first ask left
  };
  // In a, b, a, c, a the second ask makes a recent again, so c pushes out b and the last ask still
  // finds the tile. In a, b, c, a nothing renews a, and c pushes it out.
  const Case kCases[] = {
      {"asked for again at once", {"a", "a"}, true},
      {"one other in between", {"a", "b", "a"}, true},
      {"asked for again among the latest two", {"a", "b", "a", "c", "a"}, true},
      {"two others in between", {"a", "b", "c", "a"}, false},
  };
  for (const Case& c : kCases) {
    LayerGroupTrialAnswers answers;
    for (size_t i = 0; i + 1 < c.asks.size(); ++i) {
      // The reference is used at once and not held across the next call, which may forget the
      // splitting it belongs to.
      LayerGroupTrialAnswers::TilesByIndex& tiles = answers.TilesOfLatest(c.asks[i], 2);
      // Indexing creates the entry, and that is what the last ask looks for. The status is merely
      // something to store.
      tiles[{0, 0, 0, 0}].status = LayerGroup::TOO_LARGE_H;
    }
    EXPECT_LE(answers.tiling_count(), 2u) << c.name;
    const LayerGroupTrialAnswers::TilesByIndex& last = answers.TilesOfLatest(c.asks.back(), 2);
    // A forgotten splitting comes back as an empty set of tiles, so the count tells a kept one
    // from one made anew by this very call.
    EXPECT_EQ(last.count({0, 0, 0, 0}) != 0, c.last_kept) << c.name;
  }
}

TEST(TilesOfLatestTest, SplittingsBeyondTheCountAreKeptWhileTheyHoldFewTiles) {
  // Each splitting asked for before the last one is given `tiles[i]` tiles; the latest 2 are
  // always kept, and up to 4 while they hold at most 5 tiles together when a new one is asked for.
  struct Case {
    const char* name;
    std::vector<std::string> asks;  ///< splittings in the order asked for, the last one kept apart
    std::vector<uint32_t> tiles;    ///< the tiles each ask before the last leaves
    bool last_kept;                 ///< whether the last one finds the tiles its first ask left
  };
  // The bound is checked when c arrives, before c has tiles of its own. With 4 + 1 = 5 tiles a
  // stays, with 5 + 1 = 6 it goes. With 1 + 9 = 10 a goes as well, although b holds nearly all of
  // them, because b is among the latest two.
  const Case kCases[] = {
      {"small ones beyond the count", {"a", "b", "c", "a"}, {1, 1, 1}, true},
      {"three others of few tiles in between", {"a", "b", "c", "d", "a"}, {1, 1, 1, 1}, true},
      {"four others in between, past the most", {"a", "b", "c", "d", "e", "a"}, {1, 1, 1, 1, 1}, false},
      {"beyond the count, as many tiles together as the bound", {"a", "b", "c", "a"}, {4, 1, 1}, true},
      {"beyond the count, more tiles together than the bound", {"a", "b", "c", "a"}, {5, 1, 1}, false},
      {"within the count, however many tiles", {"a", "b", "a"}, {9, 9}, true},
      {"a large one among the latest pushes an older one out", {"a", "b", "c", "a"}, {1, 9, 1}, false},
  };
  for (const Case& c : kCases) {
    LayerGroupTrialAnswers answers;
    for (size_t i = 0; i + 1 < c.asks.size(); ++i) {
      // The arguments after the key are the count kept regardless of size, the most kept at all,
      // and the tiles they may hold together beyond that count. The two calls in this loop must
      // pass the same ones.
      LayerGroupTrialAnswers::TilesByIndex& tiles = answers.TilesOfLatest(c.asks[i], 2, 4, 5);
      // Every ask leaves at least one tile, so index h = 0 is there for the final lookup whatever
      // the number given.
      for (uint32_t h = 0; h < c.tiles[i]; ++h) tiles[{0, h, 0, 0}].status = LayerGroup::TOO_LARGE_H;
    }
    // The most holds even where the tiles are few: with five splittings of one tile each, the
    // arrival of e has to drop a.
    EXPECT_LE(answers.tiling_count(), 4u) << c.name;
    const LayerGroupTrialAnswers::TilesByIndex& last = answers.TilesOfLatest(c.asks.back(), 2, 4, 5);
    EXPECT_EQ(last.count({0, 0, 0, 0}) != 0, c.last_kept) << c.name;
  }
}

}  // namespace
}  // namespace qxdk
