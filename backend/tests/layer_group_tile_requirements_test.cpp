// The requirements of one tile: the output regions, the backward and forward passes, the resizer
// and pyramid rules, the SRAM extents and the hardware limits of an instruction's regions.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "backend/layer_group_tiling.h"
#include "backend/tests/layer_group_analysis_double.h"

namespace qxdk {
namespace {

using testing::AddAnalysisInst;
using testing::LgModel;

using U4 = T4<uint32_t>;
using I4 = T4<int32_t>;

// Every feature of `model` gets block-1 alignments and the split unit `unit`.
void SetUnits(LgModel& model, const U4& unit) {
  for (auto& [name, t] : model.tensors) {
    t->attributes->min_loadstore_alignment = {1, 1, 1, 1};
    t->attributes->min_sram_layout_alignment = {1, 1, 1, 1};
    t->attributes->stage_dim_a = unit;
  }
}

layer_group_choices_t Choices(const U4& sn) {
  layer_group_choices_t choices;
  choices.sn = sn;
  return choices;
}

TEST(CollectTileRequirementsTest, ChainOfTwo) {
  LgModel model(kMarchV31);
  model.Feature("x", {1, 16, 8, 8});
  model.Feature("y", {1, 16, 8, 8});
  model.Feature("z", {1, 16, 8, 8});
  AddAnalysisInst(model, ELEMENTWISE, "a", {"x"}, {"y"});
  AddAnalysisInst(model, ELEMENTWISE, "b", {"y"}, {"z"});
  SetUnits(model, {1, 8, 1, 1});
  model.tensors["z"]->SetAsModelOutput();
  auto group = model.Group(0, 1);
  const TileRequirements req = group->CollectTileRequirements(Choices({1, 2, 1, 1}), {0, 1, 0, 0});
  ASSERT_EQ(req.status, LayerGroup::SUCCESS);
  const Roi rows(I4(0, 8, 0, 0), U4(1, 8, 8, 8));
  EXPECT_EQ(req.output_rois.at(model.tensors["z"].get()), rows);
  EXPECT_EQ(req.using_rois.at(model.tensors["x"].get()), rows);
  EXPECT_EQ(req.touching_rois.at(model.tensors["x"].get()), rows);
  EXPECT_EQ(req.sram_dims.at(model.tensors["y"].get()), U4(1, 8, 8, 8));
}

}  // namespace
}  // namespace qxdk
