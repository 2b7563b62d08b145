// The operand places of the requirement walks: one place per tensor the instructions read or
// write, in the order of the group's tensor-keyed maps, found again from every operand, and made
// again when the instructions change; and the layout blocks kept by place.
#include <gtest/gtest.h>

#include <functional>
#include <iterator>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "backend/layer_group/layer_group_tile_helpers.h"
#include "backend/layer_group/layer_group_tiling.h"
#include "backend/layer_group/tests/layer_group_tiling_fixture.h"
#include "common/layout_helpers.h"

namespace qxdk {
namespace {

using testing::AddTileInst;
using testing::LgModel;
using testing::SetUnits;
using tile_detail::PlaceBlockShapes;

// Instructions over named features, the features made first in `made` order (which gives their
// ids), so that program order and id order differ.
struct PlacesCase {
  const char* name;
  std::vector<std::string> made;
  struct Step {
    std::vector<std::string> in, out;
  };
  std::vector<Step> steps;
};

std::unique_ptr<LgModel> Build(const PlacesCase& c) {
  auto model = std::make_unique<LgModel>(kMarchQ7);
  for (const std::string& name : c.made) model->Feature(name);
  for (size_t i = 0; i < c.steps.size(); ++i) {
    AddTileInst(*model, ELEMENTWISE, "i" + std::to_string(i), c.steps[i].in, c.steps[i].out);
  }
  return model;
}

TEST(TileOperandPlacesTest, OnePlacePerTensorInMapOrder) {
  const PlacesCase cases[] = {
      {"chain", {"z", "x", "y"}, {{{"x"}, {"y"}}, {{"y"}, {"z"}}}},
      {"one input read twice", {"y", "x"}, {{{"x", "x"}, {"y"}}}},
      {"diamond", {"w", "y", "x", "z"}, {{{"x"}, {"y"}}, {{"x"}, {"z"}}, {{"y", "z"}, {"w"}}}},
      {"two outputs", {"b", "x", "a"}, {{{"x"}, {"a", "b"}}}},
  };
  for (const PlacesCase& c : cases) {
    const auto model = Build(c);
    const TileOperandPlaces places(model->insts);
    std::set<const Tensor*> operands;
    for (const auto& inst : model->insts) {
      for (uint32_t j = 0; j < inst->GetInputOutputNumber(); ++j) operands.insert(inst->GetInputOutput(j));
    }
    ASSERT_EQ(places.size(), operands.size()) << c.name;
    for (size_t p = 1; p < places.size(); ++p) {
      EXPECT_GT(places.tensor(p - 1)->id, places.tensor(p)->id) << c.name << ": the largest id first";
    }
    std::vector<Roi> rois(places.size());
    for (size_t p = 0; p < places.size(); ++p)
      rois[p] = Roi(T4<int32_t>(0, static_cast<int32_t>(p), 0, 0), {1, 1, 1, 1});
    const LgRoiMap map = places.MapOf(rois);
    ASSERT_EQ(map.size(), operands.size()) << c.name;
    for (size_t i = 0; i < model->insts.size(); ++i) {
      const Inst& inst = *model->insts[i];
      for (uint32_t j = 0; j < inst.GetInputOutputNumber(); ++j) {
        const Tensor* t = inst.GetInputOutput(j);
        const uint32_t place = places.Of(i, j);
        EXPECT_EQ(places.tensor(place), t) << c.name << ": operand " << j << " of instruction " << i;
        EXPECT_EQ(places.Find(t), place) << c.name;
        EXPECT_EQ(map.at(t), rois[place]) << c.name;
      }
    }
    const auto outsider = Tensor::CreateFeature("outsider", ELEMENT_TYPE_INT8);
    EXPECT_EQ(places.Find(outsider.get()), places.size()) << c.name << ": a tensor no instruction touches";
  }
}

TEST(TileOperandPlacesTest, DescribesOnlyTheInstructionsItWasMadeOf) {
  const PlacesCase chain{"chain", {"x", "y", "z"}, {{{"x"}, {"y"}}, {{"y"}, {"z"}}}};
  const struct {
    const char* name;
    std::function<void(LgModel&)> change;
    bool describes;
  } cases[] = {
      {"unchanged", [](LgModel&) {}, true},
      {"an input replaced", [](LgModel& m) { m.insts[1]->inputs[0] = m.Feature("other"); }, false},
      {"an instruction appended", [](LgModel& m) { AddTileInst(m, ELEMENTWISE, "more", {"z"}, {"w"}); }, false},
      {"an instruction removed", [](LgModel& m) { m.insts.pop_back(); }, false},
      {"an operand renumbered", [](LgModel& m) { m.tensors.at("y")->id += 1000; }, false},
  };
  for (const auto& c : cases) {
    const auto model = Build(chain);
    const TileOperandPlaces places(model->insts);
    c.change(*model);
    EXPECT_EQ(places.Describes(model->insts), c.describes) << c.name;
  }
}

// Every operand asked for by its place, in the walk's order and again backwards, gets the block
// its tensor's own GetAlignmentDim gives, whichever layouts the group's tensors have; a tensor of
// another address asked for at a kept place gets its own block and leaves the kept one as it was.
TEST(PlaceBlockShapesTest, AnswersAsTheTensorsThemselves) {
  const PlacesCase cases[] = {
      {"chain", {"z", "x", "y"}, {{{"x"}, {"y"}}, {{"y"}, {"z"}}}},
      {"one input read twice", {"y", "x"}, {{{"x", "x"}, {"y"}}}},
      {"diamond", {"w", "y", "x", "z"}, {{{"x"}, {"y"}}, {{"x"}, {"z"}}, {{"y", "z"}, {"w"}}}},
      {"two outputs", {"b", "x", "a"}, {{{"x"}, {"a", "b"}}}},
  };
  const uint32_t layouts[] = {LAYOUT_NCHW_256W, LAYOUT_NHCW_8W4C, LAYOUT_NHCW_256W};
  for (const PlacesCase& c : cases) {
    const auto model = Build(c);
    size_t next = 0;
    for (const std::string& name : c.made) {
      Tensor& t = *model->tensors.at(name);
      t.attributes->layout = layouts[next++ % std::size(layouts)];
      SetUnits(t, {1, 1, 1, 1}, GetLayoutBlockShape(t.GetLayout()));
    }
    const TileOperandPlaces places(model->insts);
    PlaceBlockShapes blocks(places.size());
    for (const bool backwards : {false, true}) {
      for (size_t k = 0; k < model->insts.size(); ++k) {
        const size_t i = backwards ? model->insts.size() - 1 - k : k;
        const Inst& inst = *model->insts[i];
        for (uint32_t j = 0; j < inst.GetInputOutputNumber(); ++j) {
          const Tensor* t = inst.GetInputOutput(j);
          EXPECT_EQ(blocks.Of(places.Of(i, j), t), t->GetAlignmentDim())
              << c.name << ": operand " << j << " of instruction " << i << (backwards ? ", backwards" : "");
        }
      }
    }
    const Tensor* kept = places.tensor(0);
    const auto stranger = Tensor::CreateFeature("stranger", ELEMENT_TYPE_INT8);
    stranger->attributes->layout = kept->GetLayout() == LAYOUT_NHCW_8W4C ? LAYOUT_NCHW_256W : LAYOUT_NHCW_8W4C;
    SetUnits(*stranger, {1, 1, 1, 1}, GetLayoutBlockShape(stranger->GetLayout()));
    ASSERT_FALSE(stranger->GetAlignmentDim() == kept->GetAlignmentDim()) << c.name;
    EXPECT_EQ(blocks.Of(0, stranger.get()), stranger->GetAlignmentDim()) << c.name << ": another tensor at place 0";
    EXPECT_EQ(blocks.Of(0, kept), kept->GetAlignmentDim()) << c.name << ": the kept tensor after it";
  }
}

}  // namespace
}  // namespace qxdk
