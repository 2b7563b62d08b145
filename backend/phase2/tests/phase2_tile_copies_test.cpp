// The tile code a second-generation group remembers for the later trials of a tiling: copies of
// its instructions and their dependences by position, and every trial of a real chain answered
// as the tiles made again answer it.
#include "backend/phase2/phase2_tile_copies.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "backend/layer_group/layer_group_trial_answers.h"
#include "backend/layer_group/tests/layer_group_codegen_fixture.h"
#include "backend/layer_group/tests/layer_group_tiling_fixture.h"
#include "backend/phase2/phase2_codegen.h"
#include "common/report.h"
#include "inst/inst.h"
#include "inst/tensor.h"

namespace qxdk {
namespace {

using testing::AddTileInst;
using testing::Choices;
using testing::CodegenChain;
using testing::LgModel;

// a -> e0 -> b -> e1 -> c over children made for the tiles (b's child shared by both), a and c
// named as the roots themselves; `first` is the first id of the children.
struct TileList {
  LgModel model{kMarchV31};
  std::vector<std::shared_ptr<Inst>> insts;
  uint32_t first = 0;
  TileList() {
    for (const char* name : {"a", "b", "c"}) model.Feature(name, {1, 8, 8, 16});
    AddTileInst(model, ELEMENTWISE, "e0", {"a"}, {"b"});
    AddTileInst(model, ELEMENTWISE, "e1", {"b"}, {"c"});
    first = LatestTensorId() + 1;
    std::shared_ptr<Tensor> b = model.tensors["b"]->CreateChild(Roi({0, 0, 0, 0}, {1, 4, 8, 16}));
    b->name = "b_H0";
    std::shared_ptr<Tensor> c = model.tensors["c"]->CreateChild(Roi({0, 0, 0, 0}, {1, 4, 8, 16}));
    c->name = "c_H0";
    // The second instruction is made first: the copies keep that order.
    std::shared_ptr<Inst> e1 = model.insts[1]->Clone();
    std::shared_ptr<Inst> e0 = model.insts[0]->Clone();
    e0->outputs = {b};
    e1->inputs = {b};
    e1->outputs = {c};
    insts = {e0, e1};
  }
};

TEST(CopyTileInstsTest, CopiesTheTensorsMadeForTheTilesOnceAndSharesTheOthers) {
  TileList tiles;
  ASSERT_TRUE(TileInstsCopyable(tiles.insts, tiles.first));
  const std::vector<std::shared_ptr<Inst>> copies = CopyTileInsts(tiles.insts, tiles.first);
  ASSERT_EQ(copies.size(), 2u);
  for (size_t i = 0; i < copies.size(); ++i) {
    EXPECT_NE(copies[i], tiles.insts[i]);
    EXPECT_EQ(copies[i]->name, tiles.insts[i]->name);
    EXPECT_EQ(copies[i]->original_inst, tiles.insts[i]->original_inst) << "the copy keeps the source's original";
  }
  EXPECT_GT(copies[0]->id, copies[1]->id) << "made in the order of the sources";
  EXPECT_EQ(copies[0]->inputs[0], tiles.insts[0]->inputs[0]) << "a tensor made before the tiles is shared";
  const Tensor& b = *copies[0]->outputs[0];
  EXPECT_NE(&b, tiles.insts[0]->outputs[0].get());
  EXPECT_EQ(copies[1]->inputs[0].get(), &b) << "both users of a copied tensor share its copy";
  EXPECT_EQ(b.parent_tensor, tiles.model.tensors["b"]);
  EXPECT_EQ(b.name, "b_H0");
  EXPECT_LT(b.id, copies[1]->outputs[0]->id) << "the tensors are copied in the order they were made";
  EXPECT_EQ(DescribeTileInstsDifference(tiles.insts, tiles.first, copies, b.id), "");
}

// Each position of a copy's lists names what the source's names there: the shared tensor itself
// (however often it comes), the one copy of a tensor made for the tiles.
TEST(CopyTileInstsTest, EveryPositionOfTheListsKeepsItsTensor) {
  TileList tiles;
  const std::shared_ptr<Tensor>& a = tiles.model.tensors["a"];
  const std::shared_ptr<Tensor> b = tiles.insts[0]->outputs[0];
  const std::shared_ptr<Tensor> c = tiles.insts[1]->outputs[0];
  tiles.insts[1]->inputs = {a, b, a, b};
  tiles.insts[1]->outputs = {c, a};
  const std::vector<std::shared_ptr<Inst>> copies = CopyTileInsts(tiles.insts, tiles.first);
  ASSERT_EQ(copies.size(), 2u);
  const Tensor* b_copy = copies[0]->outputs[0].get();
  const Tensor* c_copy = copies[1]->outputs[0].get();
  ASSERT_NE(b_copy, b.get());
  ASSERT_NE(c_copy, c.get());
  const std::vector<const Tensor*> inputs = {a.get(), b_copy, a.get(), b_copy};
  const std::vector<const Tensor*> outputs = {c_copy, a.get()};
  ASSERT_EQ(copies[1]->inputs.size(), inputs.size());
  ASSERT_EQ(copies[1]->outputs.size(), outputs.size());
  for (size_t i = 0; i < inputs.size(); ++i) EXPECT_EQ(copies[1]->inputs[i].get(), inputs[i]) << "input " << i;
  for (size_t i = 0; i < outputs.size(); ++i) EXPECT_EQ(copies[1]->outputs[i].get(), outputs[i]) << "output " << i;
  EXPECT_EQ(tiles.insts[1]->inputs[1], b) << "the source keeps its own tensors";
  EXPECT_EQ(DescribeTileInstsDifference(tiles.insts, tiles.first, copies, b_copy->id), "");
}

TEST(CopyTileInstsTest, TheComparisonNamesWhatDiffersFirst) {
  struct Case {
    const char* name;
    std::function<void(TileList&, std::vector<std::shared_ptr<Inst>>&)> change;
    const char* difference;
  };
  const Case kCases[] = {
      {"nothing", [](TileList&, std::vector<std::shared_ptr<Inst>>&) {}, ""},
      {"an instruction fewer", [](TileList&, std::vector<std::shared_ptr<Inst>>& made) { made.pop_back(); },
       "2 instructions kept, 1 made"},
      {"a field of an instruction",
       [](TileList&, std::vector<std::shared_ptr<Inst>>& made) {
         made[1]->split_index = {0, 1, 0, 0};
       },
       "instruction 1 (e1) differs"},
      {"a field of a tensor made for the tiles",
       [](TileList&, std::vector<std::shared_ptr<Inst>>& made) { made[1]->outputs[0]->root_offset.h = 4; },
       "instruction 1 (e1) names another tensor c_H0"},
      {"another tensor made before the tiles",
       [](TileList& tiles, std::vector<std::shared_ptr<Inst>>& made) { made[0]->inputs[0] = tiles.model.tensors["c"]; },
       "instruction 0 (e0) names another tensor"},
      {"a tensor no longer shared",
       [](TileList&, std::vector<std::shared_ptr<Inst>>& made) { made[1]->inputs[0] = made[1]->inputs[0]->Clone(); },
       "another number of tensors made for the tiles"},
  };
  for (const Case& c : kCases) {
    TileList tiles;
    const uint32_t copied = LatestTensorId() + 1;
    std::vector<std::shared_ptr<Inst>> made = CopyTileInsts(tiles.insts, tiles.first);
    c.change(tiles, made);
    EXPECT_EQ(DescribeTileInstsDifference(tiles.insts, tiles.first, made, copied), c.difference) << c.name;
  }
}

TEST(CopyTileInstsTest, ATileListWithARootOfItsOwnOrABundleIsNotCopied) {
  TileList tiles;
  std::vector<std::shared_ptr<Inst>> with_root = tiles.insts;
  with_root[1] = with_root[1]->Clone();
  with_root[1]->outputs = {Tensor::CreateDefaultFeature("partial")};
  EXPECT_FALSE(TileInstsCopyable(with_root, tiles.first));
  std::vector<std::shared_ptr<Inst>> with_bundle = tiles.insts;
  with_bundle[0] = with_bundle[0]->Clone();
  with_bundle[0]->inner_insts = {tiles.insts[1]};
  EXPECT_FALSE(TileInstsCopyable(with_bundle, tiles.first));
}

TEST(DependencesByPositionTest, ARelationComesBackOverTheCopies) {
  TileList tiles;
  InstDependenceMap relation;
  relation[tiles.insts[0]].insert(tiles.insts[1]);
  relation[tiles.insts[1]];  // a source without dependents stays one
  const PositionDependences positions = DependencesByPosition(tiles.insts, relation);
  EXPECT_EQ(positions, (PositionDependences{{0, {1}}, {1, {}}}));
  const std::vector<std::shared_ptr<Inst>> copies = CopyTileInsts(tiles.insts, tiles.first);
  const InstDependenceMap back = DependencesOfPositions(copies, positions);
  ASSERT_EQ(back.size(), 2u);
  EXPECT_EQ(back.at(copies[0]), InstDependenceSet{copies[1]});
  EXPECT_TRUE(back.at(copies[1]).empty());
  InstDependenceMap outside;
  outside[tiles.insts[0]].insert(tiles.model.insts[0]);
  EXPECT_DEATH(DependencesByPosition(tiles.insts, outside), "a dependence of an instruction outside the tiles");
}

// What a trial's answer is made of: its status, its cycles and every generated instruction with
// the names, extents and SRAM places of its tensors.
std::string Describe(const LayerGroup::TryAllocationResult& result) {
  std::string text = StatusName(result.status_code) + " " + std::to_string(result.cycles) + ":";
  for (const std::shared_ptr<Inst>& inst : result.generated_insts) {
    text += " " + inst->name + "(";
    for (uint32_t j = 0; j < inst->GetInputOutputNumber(); ++j) {
      const Tensor& t = *inst->GetInputOutput(j);
      text += " " + t.name + " " + t.GetRealDim().ToShapeString() + "@" + t.root_offset.ToShapeString() + " " +
              std::to_string(t.sram_range.slice_id) + "/" + std::to_string(t.sram_range.slice_width) + "/" +
              std::to_string(t.sram_range.size) + " " + t.sram_position.ToString();
    }
    text += " )";
  }
  return text;
}

// Every trial of the conv -> eltwise -> pool chain, tried once in each of several scheduling and
// slice-sharing choices of each tiling, as the search tries them: a group that takes the
// remembered tiles of a tiling answers each as a group that makes them again under the
// cross-check, which compares the remembered tiles, dependences and estimates with those it makes.
TEST(RememberedTileCodeTest, EveryTrialOfARealChainAnswersAsItsTilesMadeAgain) {
  struct Choice {
    const char* name;
    void (*change)(layer_group_choices_t&);
  };
  const Choice kSchedulings[] = {
      {"plain", [](layer_group_choices_t&) {}},
      {"shared slices", [](layer_group_choices_t& c) { c.shared = 1; }},
      {"shared slices of other speeds", [](layer_group_choices_t& c) { c.shared = c.shared2 = 1; }},
      {"both convolution units", [](layer_group_choices_t& c) { c.share_conv_fin = 1; }},
      {"both units and shared slices", [](layer_group_choices_t& c) { c.shared = c.share_conv_fin = 1; }},
  };
  const T4<uint32_t> kTilings[] = {{1, 1, 1, 1}, {1, 2, 1, 1}, {1, 4, 1, 1}, {1, 8, 1, 1}};
  CodegenChain remembering_model(kMarchV31);
  CodegenChain checking_model(kMarchV31);
  const auto group_of = [](CodegenChain& model) {
    return std::make_shared<V31LayerGroup>(model.march.get(), nullptr, model.allocator, model.run_info, nullptr,
                                           model.insts, 0, 2, "lg", true, 1, LgTensorSet{});
  };
  const auto remembering = group_of(remembering_model);
  const auto checking = group_of(checking_model);
  const uint64_t before = Phase2TileCodeCrossChecks();
  size_t successes = 0;
  size_t trials = 0;
  for (const T4<uint32_t>& sn : kTilings) {
    for (const Choice& scheduling : kSchedulings) {
      layer_group_choices_t choices = Choices(sn);
      choices.slide_window = 1;
      choices.enable_evaluate_cycles = 1;
      choices.enable_inst_sched = 1;
      scheduling.change(choices);
      const std::string name = sn.ToShapeString() + " " + scheduling.name;
      const LayerGroup::TryAllocationResult taken = remembering->TryCompile(choices, false);
      SetPhase2TileCodeCrossCheck(true);
      const LayerGroup::TryAllocationResult made = checking->TryCompile(choices, false);
      SetPhase2TileCodeCrossCheck(false);
      EXPECT_EQ(Describe(taken), Describe(made)) << name;
      if (made.status_code == LayerGroup::SUCCESS) ++successes;
      ++trials;
    }
  }
  EXPECT_GE(successes, 10u) << "most trials reach the schedule";
  ASSERT_NE(remembering->trial_answers_, nullptr);
  const size_t kept = remembering->trial_answers_->tile_code_count();
  EXPECT_GT(kept, 0u);
  EXPECT_LT(kept, trials) << "the trials of one tiling share its tile code";
  // Each later trial of a tiling compares its tiles, and where it schedules them its
  // dependences and estimates.
  EXPECT_GE(Phase2TileCodeCrossChecks() - before, trials - kept);
}

}  // namespace
}  // namespace qxdk
