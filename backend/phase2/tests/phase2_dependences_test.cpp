// The def-use and anti-dependence maps of phase-2 code generation.
#include "backend/phase2/phase2_dependences.h"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "backend/layer_group/tests/layer_group_tiling_fixture.h"
#include "inst/detection_insts.h"

namespace qxdk {
namespace {

using testing::AddTileInst;
using testing::LgModel;
using testing::SetUnits;
using testing::TileInst;
using testing::UnpreparedGroup;

using Relations = std::map<std::string, std::set<std::string>>;

Roi Rows(int32_t begin, int32_t end) {
  return Roi(T4<int32_t>(0, begin, 0, 0), T4<uint32_t>(1, static_cast<uint32_t>(end - begin), 8, 16));
}

Relations Named(const InstDependenceMap& map) {
  Relations named;
  for (const auto& [inst, set] : map) {
    for (const auto& other : set) named[inst->name].insert(other->name);
  }
  return named;
}

// Tensors x (written block by block) and o (what the readers write) of 24 rows in blocks of 8 on
// three H tiles; x's SRAM holds `x_blocks` blocks. The generated list is made by the test.
struct Phase2List {
  explicit Phase2List(uint32_t x_blocks) : model(kMarchV31) {
    model.Feature("x", {1, 24, 8, 16});
    model.Feature("o", {1, 24, 8, 16});
    AddTileInst(model, ELEMENTWISE, "a", {"x"}, {"o"});
    SetUnits(model, {1, 8, 1, 1});
    group = std::make_unique<UnpreparedGroup>(model, 0, 0);
    trial.choices = testing::Choices({1, 3, 1, 1});
    trial.peak_requirements[x()] = {1, 8 * x_blocks, 8, 16};
    trial.peak_requirements[o()] = {1, 24, 8, 16};
  }
  const Tensor* x() { return model.tensors["x"].get(); }
  const Tensor* o() { return model.tensors["o"].get(); }

  // A writer of x's rows [begin, end).
  std::shared_ptr<Inst> Write(const std::string& name, int32_t begin, int32_t end) {
    auto inst = std::make_shared<TileInst>(LOAD, name, std::vector<std::shared_ptr<Tensor>>{},
                                           std::vector<std::shared_ptr<Tensor>>{model.tensors["x"]});
    inst->written_roi = Rows(begin, end);
    list.push_back(inst);
    return inst;
  }
  // A reader of x's rows [begin, end) that writes the same rows of o (or rows from `out`).
  std::shared_ptr<Inst> Read(const std::string& name, int32_t begin, int32_t end, int32_t out = -1) {
    auto inst = std::make_shared<TileInst>(ELEMENTWISE, name, std::vector<std::shared_ptr<Tensor>>{model.tensors["x"]},
                                           std::vector<std::shared_ptr<Tensor>>{model.tensors["o"]});
    inst->input_rois = {Rows(begin, end)};
    inst->written_roi = out < 0 ? Rows(begin, end) : Rows(out, out + 8);
    list.push_back(inst);
    return inst;
  }
  void Build() { BuildPhase2Dependences(*group, def_use, anti_dep, trial, list); }

  LgModel model;
  std::unique_ptr<UnpreparedGroup> group;
  LayerGroup::TryAllocationResult trial;
  std::vector<std::shared_ptr<Inst>> list;
  InstDependenceMap def_use;
  InstDependenceMap anti_dep;
};

TEST(Phase2DependencesTest, EvictionOfTheOldestBlock) {
  Phase2List p(2);
  p.Write("W0", 0, 8);
  p.Read("R0", 0, 8);
  p.Write("W1", 8, 16);
  p.Read("R1", 8, 16);
  p.Write("W2", 16, 24);
  p.Read("R2", 16, 24);
  p.Build();
  EXPECT_EQ(Named(p.def_use), (Relations{{"W0", {"R0"}}, {"W1", {"R1"}}, {"W2", {"R2"}}}));
  // W2 evicts block 0: its reader must finish first; W0 and W1 get nothing from the eviction.
  EXPECT_EQ(Named(p.anti_dep), (Relations{{"R0", {"W2"}}}));
}

TEST(Phase2DependencesTest, NewCycleAndRedefinition) {
  Phase2List p(3);
  p.Write("W0", 0, 8);
  p.Read("R0", 0, 8);
  p.Write("W1", 8, 16);
  p.Read("R1", 8, 16);
  p.Write("W2", 16, 24);
  p.Read("R2", 0, 24, 16);
  p.Write("V0", 0, 8);  // back to block 0: a new cycle
  p.Write("V1", 8, 16);
  p.Write("V1b", 8, 16);  // the same block again
  p.Build();
  const Relations anti = Named(p.anti_dep);
  // Every reader so far precedes the new cycle's writers, which also see them as previous users.
  EXPECT_EQ(anti.at("R0"), (std::set<std::string>{"V0", "V1", "V1b"}));
  EXPECT_EQ(anti.at("R1"), (std::set<std::string>{"V0", "V1", "V1b"}));
  EXPECT_EQ(anti.at("R2"), (std::set<std::string>{"V0", "V1", "V1b"}));
  EXPECT_EQ(anti.count("V1"), 0u);  // no reader of V1's block between the two writers
  EXPECT_EQ(Named(p.def_use).at("W0"), (std::set<std::string>{"R0", "R2"}));
}

TEST(Phase2DependencesTest, BrokenListsAreInternalErrors) {
  {
    Phase2List p(3);
    p.Write("W0", 0, 8);
    p.Write("W2", 16, 24);
    EXPECT_DEATH(p.Build(), "internal error: Tensor should be defined by ascending order.");
  }
  {
    Phase2List p(3);
    p.Write("W0", 0, 8);
    p.Read("R1", 8, 16);
    EXPECT_DEATH(p.Build(), "internal error: Tensor is used before being defined\\?");
  }
  {
    Phase2List p(3);
    p.Read("R0", 0, 8);
    EXPECT_DEATH(p.Build(), "internal error: tensor not be defined\\?");
  }
  {
    Phase2List p(3);
    p.def_use[p.Write("W0", 0, 8)];
    EXPECT_DEATH(p.Build(), "internal error: Expected empty map");
  }
}

TEST(Phase2DependencesTest, UnwrittenInputsAndSramBuffers) {
  // An input that needs no SRAM, or is an SRAM buffer, is no use of a block.
  for (const bool buffer : {false, true}) {
    Phase2List p(3);
    if (buffer) {
      p.model.tensors["x"]->attributes->tensor_type = kTensorSramBuffer;
    } else {
      p.model.tensors["x"]->attributes->is_sram_needed = false;
    }
    p.Read("R0", 0, 8);
    p.Build();
    EXPECT_TRUE(p.def_use.empty()) << buffer;
  }
}

// A filter of a detection post-process whose region inference passes its output's region on.
class DppFilter : public FilterInst {
 public:
  using FilterInst::FilterInst;
  std::vector<Roi> InferMathRoiBackward(const std::vector<Roi>& output_rois, const RoiInferOptions&) const override {
    return std::vector<Roi>(inputs.size() + outputs.size(), output_rois.at(0));
  }
};

TEST(Phase2DependencesTest, FiltersOfOneDetectionRunInBoxOrder) {
  Phase2List p(3);
  auto boxes = p.model.Feature("boxes", {1, 8, 1, 100});
  SetUnits(*boxes, {1, 8, 1, 1});
  p.trial.peak_requirements[boxes.get()] = {1, 8, 1, 100};
  auto origin = std::make_shared<DppFilter>("filter", std::vector<std::shared_ptr<Tensor>>{}, boxes, false);
  std::vector<std::shared_ptr<Inst>> filters;
  for (const int32_t start : {10, 0}) {
    auto filter = std::make_shared<DppFilter>(*origin);
    filter->name = "filter@" + std::to_string(start);
    filter->original_inst = origin;
    filter->comes_from_dpp = 1;
    filter->written_roi = Roi(T4<int32_t>(0, 0, 0, start), T4<uint32_t>(1, 8, 1, 10));
    p.list.push_back(filter);
  }
  p.Build();
  EXPECT_EQ(Named(p.anti_dep), (Relations{{"filter@0", {"filter@10"}}}));
  p.def_use.clear();
  p.anti_dep.clear();
  p.trial.choices.sn.w = 2;
  EXPECT_DEATH(p.Build(), "should not split on W/C direction for filters which come from DPP.");
}

}  // namespace
}  // namespace qxdk
