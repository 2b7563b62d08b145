// How far a layer group can be cut: split-unit counts, the limits of the independent outputs and
// of a first-generation group, and the H tile count of one tensor.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "backend/layer_group/tests/layer_group_tiling_fixture.h"
#include "common/layout_helpers.h"
#include "inst/conv_insts.h"
#include "inst/shape_insts.h"
#include "inst/view_insts.h"

namespace qxdk {
namespace {

using testing::AddTileInst;
using testing::Choices;
using testing::kEmptyInternalError;
using testing::LgModel;
using testing::SetUnits;

using Tensors = std::vector<std::shared_ptr<Tensor>>;
using U4 = T4<uint32_t>;

TEST(TensorBlockCountTest, CountsSplitUnitsOfTheAlignedExtent) {
  struct Case {
    const char* name;
    U4 real;
    U4 extra;
    U4 unit;
    bool rle;
    U4 want;
  };
  const Case kCases[] = {
      {"whole units", {1, 32, 8, 16}, {0, 0, 0, 0}, {1, 8, 8, 16}, false, {1, 4, 1, 1}},
      {"a partial last unit counts", {1, 30, 8, 16}, {0, 0, 0, 0}, {1, 8, 8, 16}, false, {1, 4, 1, 1}},
      {"the extra alignment counts", {1, 30, 8, 12}, {0, 2, 0, 4}, {1, 8, 4, 8}, false, {1, 4, 2, 2}},
      {"run-length encoded: N only", {5, 30, 8, 16}, {0, 0, 0, 0}, {2, 8, 8, 16}, true, {3, 1, 1, 1}},
  };
  for (const Case& c : kCases) {
    auto t = testing::MakeFeature("t", c.real);
    SetUnits(*t, c.unit);
    t->extra_alignment = c.extra;
    t->attributes->special_output = c.rle;
    EXPECT_EQ(TensorBlockCount(*t), c.want) << c.name;
  }
}

TEST(TensorBlockCountDeathTest, UnitZeroOrBelowTheAlignment) {
  auto zero = testing::MakeFeature("zero", {1, 8, 8, 8});
  SetUnits(*zero, {1, 8, 0, 8});
  EXPECT_DEATH(TensorBlockCount(*zero), kEmptyInternalError);
  auto below = testing::MakeFeature("below", {1, 8, 8, 8});
  SetUnits(*below, {1, 4, 8, 8}, {1, 8, 1, 1});
  EXPECT_DEATH(TensorBlockCount(*below), kEmptyInternalError);
  // A run-length-encoded tensor is counted along N only, whatever its other units.
  below->attributes->special_output = true;
  EXPECT_EQ(TensorBlockCount(*below), U4(1, 1, 1, 1));
}

// x -> a -> y, y the model output; a is an instruction of kind `kind`.
struct OneStep {
  explicit OneStep(uint32_t march, const U4& in = {1, 32, 8, 8}, const U4& out = {1, 32, 8, 8},
                   const U4& unit = {1, 8, 8, 8}, int32_t kind = ELEMENTWISE)
      : model(march) {
    model.Feature("x", in);
    model.Feature("y", out);
    inst = AddTileInst(model, kind, "a", {"x"}, {"y"});
    SetUnits(model, unit);
    y()->SetAsModelOutput();
  }
  Tensor* x() { return model.tensors["x"].get(); }
  Tensor* y() { return model.tensors["y"].get(); }

  LgModel model;
  std::shared_ptr<testing::TileInst> inst;
};

TEST(GetOutputTileLimitTest, UnitsAndTheDefinerLimitTheOutputs) {
  struct Case {
    const char* name;
    std::function<void(OneStep&)> setup;
    U4 want;
  };
  const Case kCases[] = {
      {"32 rows with an H unit of 8", [](OneStep&) {}, {1, 4, 1, 1}},
      {"the definer computes 3 rows", [](OneStep& m) { m.inst->compute_dim = U4(1, 3, 8, 8); }, {1, 3, 1, 1}},
      {"run-length encoded: N units only",
       [](OneStep& m) {
         m.y()->attributes->special_output = true;
         m.y()->SetRealDim({6, 32, 8, 8});
         m.y()->attributes->stage_dim_a = {2, 8, 8, 8};
       },
       {3, 1, 1, 1}},
      {"a reduced output adds no unit limit",
       [](OneStep& m) {
         m.y()->attributes->reduced_axes = {0, 1, 1, 0};
       },
       {1, 32, 8, 8}},
  };
  for (const Case& c : kCases) {
    OneStep m(kMarchQ7A);
    c.setup(m);
    EXPECT_EQ(m.model.Group(0, 0)->GetOutputTileLimit(), c.want) << c.name;
  }
}

TEST(GetMaxTileDimTest, UnitsOfTheOutputsAndTheComputeExtents) {
  OneStep m(kMarchQ7);
  auto group = m.model.Group(0, 0);
  EXPECT_EQ(group->GetMaxTileDim(Choices({1, 1, 1, 1})), U4(1, 4, 1, 1));
  m.inst->compute_dim = U4(1, 32, 8, 0);
  EXPECT_EQ(group->GetMaxTileDim(Choices({1, 1, 1, 1})), U4(1, 4, 1, 0)) << "every instruction limits";
}

// A tile of rows rolls through a buffer only when its rows lie in one run: a layout that keeps
// several blocks of C (or W) outside H scatters them, and a group that writes such a tensor through
// a transpose, a view or a concatenation is not cut along H. An input the group only loads is
// loaded run by run into the tile's rows, and in a sliding window scheduled in full (-O3) a plain
// convolution, a pooling or an elementwise operation writes a map of 128 rows or more run by run
// so too: such a group is cut along H whatever the layout, there only.
TEST(GetMaxTileDimTest, RowsScatteredByOuterBlocksAreNotCut) {
  struct Case {
    const char* name;
    uint32_t input_layout;
    uint32_t output_layout;
    uint32_t channels;
    int32_t writer;
    uint32_t rows;
    uint32_t want_h;          // without a sliding window
    uint32_t want_sliding_h;  // with one
  };
  const Case kCases[] = {
      {"C inside H", LAYOUT_NHCW_256W, LAYOUT_NHCW_256W, 8, TRANSPOSE, 32, 4, 4},
      {"one C plane outside H", LAYOUT_NCHW_256W, LAYOUT_NCHW_256W, 1, TRANSPOSE, 32, 4, 4},
      {"eight C planes outside H", LAYOUT_NCHW_256W, LAYOUT_NCHW_256W, 8, TRANSPOSE, 32, 1, 1},
      {"eight C planes outside H in the loaded input only", LAYOUT_NCHW_256W, LAYOUT_NHCW_256W, 8, TRANSPOSE, 32, 4, 4},
      {"eight C planes outside H in the written output only", LAYOUT_NHCW_256W, LAYOUT_NCHW_256W, 8, TRANSPOSE, 32, 1,
       1},
      {"a large map written by a transpose", LAYOUT_NHCW_256W, LAYOUT_NCHW_256W, 8, TRANSPOSE, 128, 1, 1},
      {"written by a view", LAYOUT_NHCW_256W, LAYOUT_NCHW_256W, 8, CHANGE_VIEW, 128, 1, 1},
      {"written by a concatenation", LAYOUT_NHCW_256W, LAYOUT_NCHW_256W, 8, CONCAT_SPLIT, 128, 1, 1},
      {"written by a reorder", LAYOUT_NHCW_256W, LAYOUT_NCHW_256W, 8, REORDER, 128, 1, 1},
      {"written by a pooling", LAYOUT_NCHW_256W, LAYOUT_NCHW_256W, 8, POOLING, 128, 1, 16},
      {"written by an elementwise operation", LAYOUT_NHCW_256W, LAYOUT_NCHW_256W, 8, ELEMENTWISE, 128, 1, 16},
      {"a pooling's map of 120 rows", LAYOUT_NCHW_256W, LAYOUT_NCHW_256W, 8, POOLING, 120, 1, 1},
  };
  for (const Case& c : kCases) {
    const U4 dims{1, c.rows, 8, c.channels};
    OneStep m(kMarchV31, dims, dims, {1, 8, 256, 1}, c.writer);
    for (const auto& [t, layout] : {std::pair{m.x(), c.input_layout}, std::pair{m.y(), c.output_layout}}) {
      t->attributes->layout = layout;
      SetUnits(*t, {1, 8, 256, 1}, GetLayoutBlockShape(layout));
    }
    auto group = m.model.Group(0, 0);
    layer_group_choices_t sliding = Choices({1, 1, 1, 1});
    sliding.slide_window = 1;
    EXPECT_EQ(group->GetMaxTileDim(Choices({1, 1, 1, 1})).h, c.want_h) << c.name;
    EXPECT_EQ(group->GetMaxTileDim(sliding).h, c.want_sliding_h) << c.name << ", sliding window";
    layer_group_choices_t coarse = sliding;
    coarse.is_fast_and_simple = 1;
    EXPECT_EQ(group->GetMaxTileDim(coarse).h, c.want_h) << c.name << ", sliding window scheduled coarsely";
  }
}

// The fewest rows of such a map that a group cuts along H is the march's own: 128 on doraq and
// doraq-k317-03, 64 on doraq-e, whose smaller SRAM keeps fewer of its maps whole.
TEST(GetMaxTileDimTest, TheFewestRowsCutAcrossOuterBlocksAreTheMarchs) {
  struct Case {
    const char* march_name;
    uint32_t march;
    uint32_t rows;
    uint32_t want_sliding_h;  // a tile is at least one 8-row block
  };
  const Case kCases[] = {
      {"doraq", kMarchV31, 64, 1},         {"doraq", kMarchV31, 120, 1},          {"doraq", kMarchV31, 128, 16},
      {"doraq-k317-03", kMarchV3S, 64, 1}, {"doraq-k317-03", kMarchV3S, 128, 16}, {"doraq-e", kMarchV3E, 56, 1},
      {"doraq-e", kMarchV3E, 64, 8},       {"doraq-e", kMarchV3E, 120, 15},       {"doraq-e", kMarchV3E, 128, 16},
  };
  for (const Case& c : kCases) {
    const U4 dims{1, c.rows, 8, 8};
    OneStep m(c.march, dims, dims, {1, 8, 256, 1}, POOLING);
    for (Tensor* t : {m.x(), m.y()}) {
      t->attributes->layout = LAYOUT_NCHW_256W;
      SetUnits(*t, {1, 8, 256, 1}, GetLayoutBlockShape(LAYOUT_NCHW_256W));
    }
    auto group = m.model.Group(0, 0);
    layer_group_choices_t sliding = Choices({1, 1, 1, 1});
    sliding.slide_window = 1;
    const std::string name = std::string(c.march_name) + ", " + std::to_string(c.rows) + " rows";
    EXPECT_EQ(group->GetMaxTileDim(sliding).h, c.want_sliding_h) << name;
    EXPECT_EQ(group->GetMaxTileDim(Choices({1, 1, 1, 1})).h, 1u) << name << ", without a sliding window";
  }
}

// On doraq-e a group that also reorders a map keeps doraq's floor: a pooling's map of 64 rows after
// a reorder into blocks of channels inside their rows keeps the group whole along H, after an
// elementwise layer it does not.
TEST(GetMaxTileDimTest, AGroupThatReordersKeepsTheFloorOf128Rows) {
  for (const int32_t first : {ELEMENTWISE, REORDER}) {
    LgModel model(kMarchV3E);
    for (const auto& [name, layout] :
         {std::pair{"x", LAYOUT_NHCW_256W}, std::pair{"y", LAYOUT_NHCW_256W}, std::pair{"z", LAYOUT_NCHW_256W}}) {
      model.Feature(name, {1, 64, 8, 8});
      Tensor& t = *model.tensors[name];
      t.attributes->layout = layout;
      SetUnits(t, {1, 8, 256, 1}, GetLayoutBlockShape(layout));
    }
    AddTileInst(model, first, "a", {"x"}, {"y"});
    AddTileInst(model, POOLING, "b", {"y"}, {"z"});
    model.tensors["z"]->SetAsModelOutput();
    layer_group_choices_t sliding = Choices({1, 1, 1, 1});
    sliding.slide_window = 1;
    EXPECT_EQ(model.Group(0, 1)->GetMaxTileDim(sliding).h, first == REORDER ? 1u : 8u) << GetInstTypeName(first);
  }
}

// Below 128 rows a map that a layer writes by rows in blocks of channels outside its rows is cut
// along H only in a group whose layers keep the rows of their maps and that holds a feature of at
// least 40% of the march's SRAM (doraq's 6 MB: a map of 32 rows, 256 columns and 320 channels),
// or 35% of doraq-e's 2 MB (96 channels there), and then from 32 rows.
TEST(GetMaxTileDimTest, AMapOfFewerRowsIsCutBesideAMapOfMuchOfTheSram) {
  struct Case {
    const char* name;
    uint32_t in_rows;
    uint32_t rows;
    uint32_t channels;
    uint32_t want_sliding_h;
    uint32_t march = kMarchV31;
  };
  const Case kCases[] = {
      {"32 rows of 320 channels", 32, 32, 320, 4},
      {"31 rows of 330 channels", 31, 31, 330, 1},
      {"32 rows of 300 channels, below 40% of the SRAM", 32, 32, 300, 1},
      {"32 rows of 320 channels pooled from 64", 64, 32, 320, 1},
      {"120 rows of 8 channels", 120, 120, 8, 1},
      {"128 rows of 8 channels", 128, 128, 8, 16},
      {"32 rows of 280 channels, 36% of doraq's SRAM", 32, 32, 280, 1},
      {"doraq-e: 32 rows of 96 channels, 37.5% of its SRAM", 32, 32, 96, 4, kMarchV3E},
      {"doraq-e: 32 rows of 88 channels, below 35% of its SRAM", 32, 32, 88, 1, kMarchV3E},
      {"doraq-e: 32 rows of 96 channels pooled from 64", 64, 32, 96, 1, kMarchV3E},
  };
  for (const Case& c : kCases) {
    OneStep m(c.march, {1, c.in_rows, 256, c.channels}, {1, c.rows, 256, c.channels}, {1, 8, 256, 1}, POOLING);
    for (Tensor* t : {m.x(), m.y()}) {
      t->attributes->layout = LAYOUT_NCHW_256W;
      SetUnits(*t, {1, 8, 256, 1}, GetLayoutBlockShape(LAYOUT_NCHW_256W));
    }
    layer_group_choices_t sliding = Choices({1, 1, 1, 1});
    sliding.slide_window = 1;
    EXPECT_EQ(m.model.Group(0, 0)->GetMaxTileDim(sliding).h, c.want_sliding_h) << c.name;
  }
}

// A map below the floor that a pooling writes from a large map that the group writes row by row
// is cut along H with it: U-Net's second level pools its 128-row map of 128 channels to 64 rows
// in the group that writes the map, where the pooling's own group loaded the map again. A map
// below the floor that the group only loads, or that a layer other than a pooling writes from
// the pooled one, or a pooling from a map below the floor, keeps the group whole along H.
TEST(GetMaxTileDimTest, APoolingOfALargeMapIsCutAlongHWithIt) {
  struct Case {
    const char* name;
    uint32_t march;
    int32_t first;  // writes the large map from the group's input; POOLING from it; NOP: none
    int32_t after;  // reads the pooled map; NOP: none
    uint32_t rows;  // of the large map
    uint32_t want_sliding_h;
  };
  const Case kCases[] = {
      {"128 rows pooled to 64", kMarchV31, ELEMENTWISE, NOP, 128, 16},
      {"128 rows pooled to 64 on doraq-k317-03", kMarchV3S, ELEMENTWISE, NOP, 128, 16},
      {"120 rows pooled to 60", kMarchV31, ELEMENTWISE, NOP, 120, 1},
      {"a loaded map of 128 rows pooled to 64", kMarchV31, NOP, NOP, 128, 1},
      {"an elementwise layer after the pooling", kMarchV31, ELEMENTWISE, ELEMENTWISE, 128, 1},
      {"doraq-e: 64 rows pooled to 32", kMarchV3E, ELEMENTWISE, NOP, 64, 8},
      {"doraq-e: 56 rows pooled to 28", kMarchV3E, ELEMENTWISE, NOP, 56, 1},
  };
  for (const Case& c : kCases) {
    LgModel model(c.march);
    const std::vector<std::pair<std::string, uint32_t>> maps = {
        {"x", c.rows}, {"y", c.rows}, {"p", c.rows / 2}, {"z", c.rows / 2}};
    for (const auto& [name, rows] : maps) {
      model.Feature(name, {1, rows, 8, 8});
      Tensor& t = *model.tensors[name];
      t.attributes->layout = LAYOUT_NCHW_256W;
      SetUnits(t, {1, 8, 256, 1}, GetLayoutBlockShape(LAYOUT_NCHW_256W));
    }
    const std::string large = c.first == NOP ? "x" : "y";
    if (c.first != NOP) AddTileInst(model, c.first, "a", {"x"}, {"y"});
    AddTileInst(model, POOLING, "pool", {large}, {"p"});
    if (c.after != NOP) AddTileInst(model, c.after, "b", {"p"}, {"z"});
    model.tensors[c.after != NOP ? "z" : "p"]->SetAsModelOutput();
    const uint32_t last = (c.first != NOP ? 1u : 0u) + (c.after != NOP ? 1u : 0u);
    layer_group_choices_t sliding = Choices({1, 1, 1, 1});
    sliding.slide_window = 1;
    EXPECT_EQ(model.Group(0, last)->GetMaxTileDim(sliding).h, c.want_sliding_h) << c.name;
  }
}

// A large map that one layer writes and the next reads inside a sliding window is cut along H only
// while every writer of it computes rows, in a group of at most five layers, and into at most 20
// tiles along H on doraq, 16 on the other marches; a map whose layout keeps its channels inside its
// rows is cut as before. A group with a layer whose largest input and output do not fit the SRAM
// together (maps of 256 columns and 40 channels, 2.6 MB each: more than doraq-k317-03's 4.2 MB in
// pairs, less than doraq's 6 MB) is cut in up to eight layers; the second input of an addition does
// not count (maps of 24 channels, 1.6 MB, three of which outgrow doraq-k317-03's SRAM and two do
// not). A group over a map that alone outgrows the SRAM (72 channels, 4.7 MB: more than
// doraq-k317-03's SRAM, less than doraq's) is cut in up to twelve layers.
TEST(GetMaxTileDimTest, AMapBetweenLayersIsCutAlongHInAShortGroupIntoFewTiles) {
  struct Case {
    const char* name;
    uint32_t march;
    int32_t writer;  // of the map the first layer writes; the others are elementwise
    uint32_t layers;
    uint32_t layout;
    uint32_t columns;
    uint32_t channels;
    bool adds_the_input;  // the elementwise layers also read the group's input
    uint32_t want_h;
  };
  const Case kCases[] = {
      {"written by a pooling, two layers", kMarchV31, POOLING, 2, LAYOUT_NCHW_256W, 8, 8, false, 20},
      {"written by a pooling, five layers", kMarchV31, POOLING, 5, LAYOUT_NCHW_256W, 8, 8, false, 20},
      {"written by a pooling, six layers", kMarchV31, POOLING, 6, LAYOUT_NCHW_256W, 8, 8, false, 1},
      {"written by a transpose", kMarchV31, TRANSPOSE, 2, LAYOUT_NCHW_256W, 8, 8, false, 1},
      {"channels inside the rows", kMarchV31, POOLING, 6, LAYOUT_NHCW_256W, 8, 8, false, 32},
      {"six layers on doraq-k317-03", kMarchV3S, POOLING, 6, LAYOUT_NCHW_256W, 8, 8, false, 1},
      {"six layers whose maps outgrow doraq-k317-03's SRAM in pairs", kMarchV3S, POOLING, 6, LAYOUT_NCHW_256W, 256, 40,
       false, 16},
      {"eight such layers", kMarchV3S, POOLING, 8, LAYOUT_NCHW_256W, 256, 40, false, 16},
      {"nine such layers", kMarchV3S, POOLING, 9, LAYOUT_NCHW_256W, 256, 40, false, 1},
      {"six layers of those maps on doraq", kMarchV31, POOLING, 6, LAYOUT_NCHW_256W, 256, 40, false, 1},
      {"six layers of those maps on doraq-e", kMarchV3E, POOLING, 6, LAYOUT_NCHW_256W, 256, 40, false, 16},
      {"six additions whose three maps outgrow doraq-k317-03's SRAM", kMarchV3S, POOLING, 6, LAYOUT_NCHW_256W, 256, 24,
       true, 1},
      {"six additions whose input and output outgrow it", kMarchV3S, POOLING, 6, LAYOUT_NCHW_256W, 256, 40, true, 16},
      {"nine layers of maps each outgrowing doraq-k317-03's SRAM", kMarchV3S, POOLING, 9, LAYOUT_NCHW_256W, 256, 72,
       false, 16},
      {"twelve such layers", kMarchV3S, POOLING, 12, LAYOUT_NCHW_256W, 256, 72, false, 16},
      {"thirteen such layers", kMarchV3S, POOLING, 13, LAYOUT_NCHW_256W, 256, 72, false, 1},
      {"eight layers of those maps on doraq", kMarchV31, POOLING, 8, LAYOUT_NCHW_256W, 256, 72, false, 20},
      {"nine layers of those maps on doraq", kMarchV31, POOLING, 9, LAYOUT_NCHW_256W, 256, 72, false, 1},
  };
  for (const Case& c : kCases) {
    LgModel model(c.march);
    std::vector<std::string> names;
    for (uint32_t k = 0; k <= c.layers; ++k) names.push_back("t" + std::to_string(k));
    for (const std::string& name : names) {
      model.Feature(name, {1, 256, c.columns, c.channels});
      Tensor& t = *model.tensors[name];
      t.attributes->layout = c.layout;
      SetUnits(t, {1, 8, 256, 1}, GetLayoutBlockShape(c.layout));
    }
    for (uint32_t k = 0; k < c.layers; ++k) {
      std::vector<std::string> inputs{names[k]};
      if (c.adds_the_input && k != 0) inputs.push_back(names[0]);
      AddTileInst(model, k == 0 ? c.writer : ELEMENTWISE, "l" + std::to_string(k), inputs, {names[k + 1]});
    }
    model.tensors[names.back()]->SetAsModelOutput();
    layer_group_choices_t sliding = Choices({1, 1, 1, 1});
    sliding.slide_window = 1;
    EXPECT_EQ(model.Group(0, c.layers - 1)->GetMaxTileDim(sliding).h, c.want_h) << c.name;
  }
}

// An entry-flow pair of Xception as the lowering leaves it: a 3 x 3 convolution of 64 channels,
// then a 1 x 1 convolution to 128 channels, every map in blocks of one channel outside its rows. A
// depthwise convolution writes each channel's rows from the rows of its own channel, and its map is
// cut along H in a sliding window scheduled in full from 128 rows on every march, as a plain
// convolution's is; below that (120 rows on doraq-e, which cuts a plain convolution's map from 64)
// the pair keeps it whole along H, and so does a grouped convolution (whose blocks may sum a large
// global average's parts) and a coarse schedule.
TEST(GetMaxTileDimTest, ADepthwiseConvolutionsMapIsCutAlongHFrom128Rows) {
  struct Case {
    const char* name;
    uint32_t march;
    uint32_t rows;  // of the first convolution's output
    int32_t conv_type;
    uint32_t group;
    uint32_t want_h;
  };
  const Case kCases[] = {
      {"depthwise, 147 rows", kMarchV31, 147, DEPTHWISE, 64, 19},
      {"depthwise, 147 rows on doraq-k317-03", kMarchV3S, 147, DEPTHWISE, 64, 16},
      {"depthwise, 147 rows on doraq-e", kMarchV3E, 147, DEPTHWISE, 64, 16},
      {"depthwise, 120 rows", kMarchV31, 120, DEPTHWISE, 64, 1},
      {"depthwise, 120 rows on doraq-e", kMarchV3E, 120, DEPTHWISE, 64, 1},
      {"plain, 147 rows", kMarchV31, 147, NORMAL, 1, 19},
      {"plain, 120 rows on doraq-e", kMarchV3E, 120, NORMAL, 1, 16},
      {"grouped by the hardware", kMarchV31, 147, GROUP_BY_HW, 2, 1},
      {"grouped by the software", kMarchV31, 147, GROUP_BY_SW, 2, 1},
  };
  for (const Case& c : kCases) {
    LgModel model(c.march);
    auto constant = [](const std::string& name, int32_t kind, uint32_t elements, uint32_t type) {
      auto t = Tensor::Create(name, kind, type);
      t->SetDefaultDimVectorMapper(false);
      t->SetRealDimVector({1, 1, 1, elements});
      SetUnits(*t, {1, 1, 1, 1});
      return t;
    };
    model.Feature("x", {1, c.rows + 2, 152, 64});
    model.Feature("d", {1, c.rows, 152, 64});
    model.Feature("p", {1, c.rows, 152, 128});
    auto first = MakeConvInst("dw", model.tensors["x"],
                              constant("dw_w", kTensorWeight, 9 * 64 * 64 / c.group, ELEMENT_TYPE_INT8),
                              constant("dw_b", kTensorBias, 64, ELEMENT_TYPE_INT32), nullptr, model.tensors["d"],
                              {3, 3}, {0, 0}, {1, 1}, c.group);
    first->conv_type = c.conv_type;
    model.Append(first);
    auto second = MakeConvInst("pw", model.tensors["d"], constant("pw_w", kTensorWeight, 64 * 128, ELEMENT_TYPE_INT8),
                               constant("pw_b", kTensorBias, 128, ELEMENT_TYPE_INT32), nullptr, model.tensors["p"],
                               {1, 1}, {0, 0}, {1, 1}, 1);
    second->conv_type = NORMAL;
    model.Append(second);
    for (const char* name : {"x", "d", "p"}) {
      Tensor& t = *model.tensors[name];
      t.attributes->layout = LAYOUT_NCHW_256W;
      SetUnits(t, {1, 8, 256, 1}, GetLayoutBlockShape(LAYOUT_NCHW_256W));
    }
    model.tensors["p"]->SetAsModelOutput();
    layer_group_choices_t sliding = Choices({1, 1, 1, 1});
    sliding.slide_window = 1;
    auto group = model.Group(0, 1);
    EXPECT_EQ(group->GetMaxTileDim(sliding).h, c.want_h) << c.name;
    layer_group_choices_t coarse = sliding;
    coarse.is_fast_and_simple = 1;
    EXPECT_EQ(group->GetMaxTileDim(coarse).h, 1u) << c.name << ", scheduled coarsely";
  }
}

// A decoder level of U-Net as the lowering leaves it: the four phases of a 2 x 2 transposed
// convolution (1 x 1 convolutions of 64 rows) interleaved into a map of 128 rows, joined with a
// skip map, and elementwise layers after the join, every map in blocks of one channel outside its
// rows. The interleave of phases of one input and a join along C in SRAM write rows from rows, the
// phases count the rows of the map they are interleaved into, and the phases and their interleave
// count as one layer: the group is cut along H. Phases of inputs of their own (a dilated
// convolution's), a join along H, or more than five layers keep it whole along H.
TEST(GetMaxTileDimTest, AnUpsamplingAndAJoinAlongCAreCutAlongH) {
  struct Case {
    const char* name;
    bool phases_of_one_input;
    int32_t join_axis;
    uint32_t layers_after;  // elementwise layers after the join
    uint32_t want_h;
  };
  const Case kCases[] = {
      {"phases of one input, joined along C", true, 3, 1, 16},
      {"five layers", true, 3, 3, 16},
      {"six layers", true, 3, 4, 1},
      {"phases of inputs of their own", false, 3, 1, 1},
      {"joined along H", true, 1, 1, 1},
  };
  for (const Case& c : kCases) {
    LgModel model(kMarchV31);
    auto constant = [](const std::string& name, int32_t kind, uint32_t elements, uint32_t type) {
      auto t = Tensor::Create(name, kind, type);
      t->SetDefaultDimVectorMapper(false);
      t->SetRealDimVector({1, 1, 1, elements});
      SetUnits(*t, {1, 1, 1, 1});
      return t;
    };
    std::vector<std::shared_ptr<Tensor>> phases;
    for (uint32_t k = 0; k < 4; ++k) {
      const std::string in = c.phases_of_one_input ? "x" : "x" + std::to_string(k);
      const std::string out = "p" + std::to_string(k);
      model.Feature(in, {1, 64, 8, 8});
      model.Feature(out, {1, 64, 8, 8});
      auto phase = MakeConvInst("phase" + std::to_string(k), model.tensors[in],
                                constant(out + "_w", kTensorWeight, 64, ELEMENT_TYPE_INT8),
                                constant(out + "_b", kTensorBias, 8, ELEMENT_TYPE_INT32), nullptr, model.tensors[out],
                                {1, 1}, {0, 0}, {1, 1}, 1);
      phase->conv_type = NORMAL;  // as the lowering sets it
      model.Append(phase);
      phases.push_back(model.tensors[out]);
    }
    model.Append(std::make_shared<CompositeInst>("interleave", phases, model.Feature("u", {1, 128, 16, 8})));
    const U4 joined = c.join_axis == 3 ? U4(1, 128, 16, 16) : U4(1, 256, 16, 8);
    model.Append(std::make_shared<ConcatSplitInst>(
        "join", c.join_axis, Tensors{model.Feature("skip", {1, 128, 16, 8}), model.tensors["u"]},
        Tensors{model.Feature("j0", joined)},
        std::vector<int32_t>{static_cast<int32_t>(joined.dim(static_cast<uint32_t>(c.join_axis)))}));
    for (uint32_t k = 0; k < c.layers_after; ++k) {
      model.Feature("j" + std::to_string(k + 1), joined);
      AddTileInst(model, ELEMENTWISE, "e" + std::to_string(k), {"j" + std::to_string(k)},
                  {"j" + std::to_string(k + 1)});
    }
    for (auto& [name, t] : model.tensors) {
      t->attributes->layout = LAYOUT_NCHW_256W;
      SetUnits(*t, {1, 8, 256, 1}, GetLayoutBlockShape(LAYOUT_NCHW_256W));
    }
    model.tensors["j" + std::to_string(c.layers_after)]->SetAsModelOutput();
    layer_group_choices_t sliding = Choices({1, 1, 1, 1});
    sliding.slide_window = 1;
    auto group = model.Group(0, static_cast<uint32_t>(model.insts.size() - 1));
    EXPECT_EQ(group->GetMaxTileDim(sliding).h, c.want_h) << c.name;
  }
}

TEST(TileLimitsTest, ResizerInputKeepsTheFirstGenerationWholeInHAndW) {
  for (const uint32_t march : {kMarchQ7, kMarchV31}) {
    OneStep m(march, {1, 32, 32, 8}, {1, 32, 32, 8}, {1, 8, 8, 8});
    m.x()->SetFeatureType(kFeatureModelInput);
    m.x()->SetInputSource(kInputFromResizer);
    auto group = m.model.Group(0, 0);
    const bool first_generation = march == kMarchQ7;
    const U4 want = first_generation ? U4(1, 1, 1, 1) : U4(1, 4, 4, 1);
    EXPECT_EQ(group->GetOutputTileLimit(), want) << march;
    if (first_generation) {
      EXPECT_EQ(group->GetMaxTileDim(Choices({1, 1, 1, 1})), want);
    }
  }
}

// A large global pooling x -> y, whose output is reduced along H and W.
struct GlobalPooling {
  explicit GlobalPooling(bool with_consumer) : model(kMarchQ7) {
    model.Feature("x", {1, 16, 16, 64});
    model.Feature("y", {1, 1, 1, 64});
    pool = AddTileInst(model, POOLING, "gap", {"x"}, {"y"});
    pool->large_global_pooling = true;
    pool->global_pooling = true;
    if (with_consumer) AddTileInst(model, ELEMENTWISE, "b", {"y"}, {"z"});
    SetUnits(*model.tensors["x"], {1, 4, 4, 16});
    SetUnits(*model.tensors["y"], {1, 1, 1, 16});
    model.tensors["y"]->attributes->reduced_axes = {0, 1, 1, 0};
    if (with_consumer) {
      SetUnits(*model.tensors["z"], {1, 1, 1, 1});
      model.tensors["z"]->SetRealDim({1, 1, 1, 64});
      model.tensors["z"]->SetAsModelOutput();
    } else {
      model.tensors["y"]->SetAsModelOutput();
    }
  }
  LgModel model;
  std::shared_ptr<testing::TileInst> pool;
};

TEST(TileLimitsTest, LargeGlobalPoolingIsLimitedByItsInputAlongTheReducedAxes) {
  GlobalPooling leaving(false);
  auto group = leaving.model.Group(0, 0);
  EXPECT_EQ(group->GetOutputTileLimit(), U4(1, 4, 4, 4));
  EXPECT_EQ(group->GetMaxTileDim(Choices({1, 1, 1, 1})), U4(1, 4, 4, 4));
  // Read on inside the group, its output's units alone limit it.
  GlobalPooling inside(true);
  EXPECT_EQ(inside.model.Group(0, 1)->GetMaxTileDim(Choices({1, 1, 1, 1})), U4(1, 1, 1, 4));
}

TEST(GetMaxTileDimTest, TwoCoresDoNotCutAConcatenationAlongItsAxis) {
  struct Case {
    const char* name;
    uint8_t cores;
    int32_t axis;
    U4 want;
  };
  const Case kCases[] = {
      {"one core, along C", 1, 3, {1, 8, 8, 16}},
      {"two cores, along C", 2, 3, {1, 8, 8, 1}},
      {"two cores, along H", 2, 1, {1, 1, 8, 8}},
  };
  for (const Case& c : kCases) {
    LgModel model(kMarchQ7);
    U4 joined = {1, 8, 8, 8};
    joined.dim(static_cast<uint32_t>(c.axis)) = 16;
    auto a = model.Feature("a"), b = model.Feature("b"), out = model.Feature("out", joined);
    auto concat = MakeConcatSplitInst("concat", c.axis, {a, b}, {out}, {16});
    model.Append(concat);
    SetUnits(model, {1, 1, 1, 1});
    out->SetAsModelOutput();
    layer_group_choices_t choices = Choices({1, 1, 1, 1});
    choices.core_number = c.cores;
    auto group = model.Group(0, 0);
    EXPECT_EQ(group->GetMaxTileDim(choices), c.want) << c.name;
    if (c.cores == 2) {
      concat->direction = 4;
      EXPECT_DEATH(group->GetMaxTileDim(choices), "internal error: invalid index for direction 4\n") << c.name;
    }
  }
}

TEST(TileLimitsDeathTest, IndependentOutputThatIsNoFeature) {
  OneStep m(kMarchQ7);
  auto group = m.model.Group(0, 0);
  auto weight = Tensor::CreateWeight("w", ELEMENT_TYPE_INT8);
  group->independent_outputs_.push_back(weight.get());
  EXPECT_DEATH(group->GetMaxTileDim(Choices({1, 1, 1, 1})),
               "internal error: independent output tensorw must be a feature\n");
  EXPECT_DEATH(group->GetOutputTileLimit(), "internal error: independent output is not a feature\\?\n");
}

TEST(GetMaxSplitHTest, RequestUnitsAndDefiner) {
  LgModel model(kMarchQ7A);
  model.Feature("x", {1, 40, 8, 8});
  model.Feature("y", {1, 40, 8, 8});
  model.Feature("z", {1, 40, 8, 8});
  auto a = AddTileInst(model, ELEMENTWISE, "a", {"x"}, {"y"});
  auto b = AddTileInst(model, ELEMENTWISE, "b", {"y"}, {"z"});
  SetUnits(model, {1, 8, 1, 1});
  model.tensors["z"]->SetAsModelOutput();
  a->compute_dim = U4(1, 2, 8, 8);
  b->compute_dim = U4(1, 3, 8, 8);
  auto group = model.Group(0, 1);
  struct Case {
    const char* name;
    const char* tensor;
    uint32_t requested;
    uint32_t want;
  };
  const Case kCases[] = {
      {"a group input: the request", "x", 3, 3},
      {"a group input: its 5 H units", "x", 9, 5},
      {"an internal tensor: its definer's 2 rows", "y", 9, 2},
      {"an output: the output limit (b computes 3 rows)", "z", 9, 3},
      {"an output: a smaller request", "z", 2, 2},
  };
  for (const Case& c : kCases) {
    EXPECT_EQ(group->GetMaxSplitH(model.tensors[c.tensor].get(), c.requested), c.want) << c.name;
  }
  auto child = model.tensors["x"]->CreateChild(Roi({0, 0, 0, 0}, {1, 8, 8, 8}));
  EXPECT_DEATH(group->GetMaxSplitH(child.get(), 1), "internal error: must be root tensor\n");
  group->insts_.push_back(testing::MakeTestInst(ELEMENTWISE, "again", {model.tensors["x"]}, {model.tensors["y"]}));
  EXPECT_DEATH(group->GetMaxSplitH(model.tensors["y"].get(), 1),
               "internal error: a tensor has more than one definer\\?\n");
}

}  // namespace
}  // namespace qxdk
