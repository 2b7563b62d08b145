// The requirements of one tile: the output regions, the backward and forward passes, the resizer
// and pyramid rules, the SRAM extents and the hardware limits of an instruction's regions.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "backend/layer_group/tests/layer_group_tiling_fixture.h"
#include "inst/conv_insts.h"
#include "inst/shape_insts.h"
#include "inst/view_insts.h"

namespace qxdk {
namespace {

using testing::AddTileInst;
using testing::Choices;
using testing::LgModel;
using testing::SetUnits;
using testing::TileInst;

using U4 = T4<uint32_t>;
using I4 = T4<int32_t>;

// The second argument is a size, not an end: {0, 6, 2, 0} with {1, 5, 3, 8} covers rows 6-10 and
// columns 2-4, in the order N, H, W, C. The typed parameters let the cases below pass plain braced
// lists.
Roi Region(const I4& coord, const U4& size) { return Roi(coord, size); }

// The group of the model's first instruction, on the second generation prepared by the shared
// analysis alone: the cases below check the shared body, and the second generation's own
// preparation asks the march about operands these one-input doubles do not have.
std::shared_ptr<LayerGroup> SharedBodyGroup(const LgModel& model) {
  // Marches other than kMarchV31 take the same path as the remaining tests, so one table of cases
  // can mix generations through this helper.
  if (model.march->march != kMarchV31) return model.Group(0, 0);
  auto group = std::make_shared<testing::UnpreparedGroup>(model, 0, 0);
  // The qualified name calls the base class body directly and bypasses virtual dispatch. A plain
  // group->Prepare would run an override if the group's class has one.
  group->LayerGroup::Prepare(model.insts);
  return group;
}

// x -> a -> y, y the model output, `dims` each, split unit `unit`, alignment 1.
struct Step {
  // The units are set after the instruction is added, over the whole model. A test that needs
  // other units on one tensor calls SetUnits on it afterwards, and the later call wins.
  Step(uint32_t march, const U4& dims, const U4& unit = {1, 1, 1, 1}, int32_t type = ELEMENTWISE) : model(march) {
    model.Feature("x", dims);
    model.Feature("y", dims);
    inst = AddTileInst(model, type, "a", {"x"}, {"y"});
    SetUnits(model, unit);
    y()->SetAsModelOutput();
  }
  // The pointer is borrowed from the model's tensor table, so use it only while the Step is alive.
  Tensor* x() { return model.tensors["x"].get(); }
  Tensor* y() { return model.tensors["y"].get(); }

  LgModel model;
  std::shared_ptr<TileInst> inst;
};

// The 16 rows of z in two pieces give 8 rows each, a multiple of both the split unit 8 and the
// alignment 4. Tile 1 is therefore rows 8-15, and since element-wise instructions read what they
// write, the same region travels back through y to x and no SRAM extent has to grow.
TEST(CollectTileRequirementsTest, ChainOfTwo) {
  LgModel model(kMarchV31);
  model.Feature("x", {1, 16, 8, 8});
  model.Feature("y", {1, 16, 8, 8});
  model.Feature("z", {1, 16, 8, 8});
  AddTileInst(model, ELEMENTWISE, "a", {"x"}, {"y"});
  AddTileInst(model, ELEMENTWISE, "b", {"y"}, {"z"});
  SetUnits(model, {1, 8, 1, 1}, {1, 4, 1, 1});
  model.tensors["z"]->SetAsModelOutput();
  const Tensor* x = model.tensors["x"].get();
  const Tensor* y = model.tensors["y"].get();
  const Tensor* z = model.tensors["z"].get();
  const TileRequirements req = model.Group(0, 1)->CollectTileRequirements(Choices({1, 2, 1, 1}), {0, 1, 0, 0});
  ASSERT_EQ(req.status, LayerGroup::SUCCESS);
  EXPECT_EQ(req.sn, U4(1, 2, 1, 1));
  EXPECT_EQ(req.tile_index, U4(0, 1, 0, 0));
  const Roi rows(I4(0, 8, 0, 0), U4(1, 8, 8, 8));
  EXPECT_EQ(req.output_rois, (LgRoiMap{{z, rows}}));
  EXPECT_EQ(req.using_rois, (LgRoiMap{{x, rows}, {y, rows}, {z, rows}}));
  // The outer list follows the instructions of the group and the inner one the operands, inputs
  // before outputs. The region lists passed to CheckInstRoiLimits further down use the same
  // operand order.
  EXPECT_EQ(req.operand_rois, (std::vector<std::vector<Roi>>{{rows, rows}, {rows, rows}}));
  EXPECT_EQ(req.touching_rois, (LgRoiMap{{x, rows}, {y, rows}, {z, rows}}));
  EXPECT_EQ(req.sram_dims, (LgDimMap{{x, {1, 8, 8, 8}}, {y, {1, 8, 8, 8}}, {z, {1, 8, 8, 8}}}));
  EXPECT_EQ(req.sram_dims.begin()->first, z) << "by id, the largest first";
}

TEST(CollectTileRequirementsTest, TheSramExtentIsTheRegionGrownToTheAlignment) {
  // Only x gets the 4 x 4 alignment, on the next line; y keeps alignment 1 from the constructor,
  // so the growth checked here is that of x alone.
  Step m(kMarchV31, {1, 30, 8, 8}, {1, 4, 1, 1});
  SetUnits(*m.x(), {1, 4, 1, 1}, {1, 4, 4, 1});
  // A fixed region replaces what the instruction would derive from its output. The columns are the
  // telling axis: rounding the size 3 alone would give 4, but the start 2 goes down to 0 and the
  // end 5 goes up to 8, which makes 8 columns.
  m.inst->input_rois = {Region({0, 6, 2, 0}, {1, 5, 3, 8})};
  const TileRequirements req = m.model.Group(0, 0)->CollectTileRequirements(Choices({1, 1, 1, 1}), {0, 0, 0, 0});
  ASSERT_EQ(req.status, LayerGroup::SUCCESS);
  // Rows 6-10 and columns 2-4 cover rows 4-11 and columns 0-7 of 4 x 4 blocks.
  EXPECT_EQ(req.sram_dims.at(m.x()), U4(1, 8, 8, 8));
}

TEST(CollectTileRequirementsTest, AnUntouchedInstructionGetsEmptyRegions) {
  // b reads none of `unused` for the tile, so the instruction that writes it is not touched.
  LgModel model(kMarchV31);
  // Neither x, `unused` nor z is declared with Feature here, so their shapes are the defaults that
  // AddTileInst gives them.
  AddTileInst(model, ELEMENTWISE, "untouched", {"x"}, {"unused"});
  auto b = AddTileInst(model, ELEMENTWISE, "b", {"unused", "x"}, {"z"});
  // One region per input, in the order of the input list. The empty first entry is what stops the
  // backward pass: nothing is asked of `unused`, so nothing is asked of its writer either.
  b->input_rois = {Roi(), Region({0, 0, 0, 0}, {1, 8, 8, 8})};
  SetUnits(model, {1, 1, 1, 1});
  model.tensors["z"]->SetAsModelOutput();
  const Tensor* unused = model.tensors["unused"].get();
  const TileRequirements req = model.Group(0, 1)->CollectTileRequirements(Choices({1, 1, 1, 1}), {0, 0, 0, 0});
  ASSERT_EQ(req.status, LayerGroup::SUCCESS);
  // Both operands are empty, the input x included, although x itself is used by b. An
  // instruction's own list tells what that instruction touches, not what the group does.
  EXPECT_EQ(req.operand_rois.at(0), (std::vector<Roi>{Roi(), Roi()}));
  EXPECT_EQ(req.using_rois.at(unused), Roi());
  EXPECT_EQ(req.touching_rois.at(unused), Roi());
  EXPECT_EQ(req.sram_dims.at(unused), U4(0, 0, 0, 0));
  EXPECT_EQ(req.touching_rois.at(model.tensors["x"].get()), Region({0, 0, 0, 0}, {1, 8, 8, 8}))
      << "the other reader still touches the shared input";
}

// x read by two instructions at the W starts `first` and `second`.
struct TwoReaders {
  // Each reader takes 8 of the 16 columns of x, and p and q are both model outputs, so one tile
  // has two output regions and the backward pass meets x twice.
  TwoReaders(int32_t first, int32_t second) : model(kMarchV31) {
    model.Feature("x", {1, 8, 16, 8});
    model.Feature("p", {1, 8, 8, 8});
    model.Feature("q", {1, 8, 8, 8});
    auto b = AddTileInst(model, ELEMENTWISE, "b", {"x"}, {"p"});
    auto c = AddTileInst(model, ELEMENTWISE, "c", {"x"}, {"q"});
    b->input_rois = {Region({0, 0, first, 0}, {1, 8, 8, 8})};
    c->input_rois = {Region({0, 0, second, 0}, {1, 8, 8, 8})};
    SetUnits(model, {1, 1, 1, 1});
    model.tensors["p"]->SetAsModelOutput();
    model.tensors["q"]->SetAsModelOutput();
  }
  LgModel model;
};

TEST(CollectTileRequirementsTest, TwoUsesWithDifferentStartsNeedAlignedSplit) {
  TwoReaders apart(0, 8);
  // Both trials below ask the same group, so the difference between their results comes from
  // aligned_split alone.
  auto group = apart.model.Group(0, 1);
  const TileRequirements plain = group->CollectTileRequirements(Choices({1, 1, 1, 1}), {0, 0, 0, 0});
  EXPECT_EQ(plain.status, LayerGroup::DIFFERENT_USAGE);
  // A failed backward pass hands back no partial map, even though the regions of p and q were
  // known before it failed.
  EXPECT_TRUE(plain.using_rois.empty());
  EXPECT_EQ(plain.output_rois.size(), 2u) << "the tiling's regions stay";
  layer_group_choices_t aligned = Choices({1, 1, 1, 1});
  aligned.aligned_split = 1;
  const TileRequirements united = group->CollectTileRequirements(aligned, {0, 0, 0, 0});
  ASSERT_EQ(united.status, LayerGroup::SUCCESS);
  // Columns 0-7 and 8-15 unite to columns 0-15, the smallest region that covers both uses.
  EXPECT_EQ(united.using_rois.at(apart.model.tensors["x"].get()), Region({0, 0, 0, 0}, {1, 8, 16, 8}));
  // Equal starts unite without aligned_split.
  TwoReaders same(4, 4);
  EXPECT_EQ(same.model.Group(0, 1)->CollectTileRequirements(Choices({1, 1, 1, 1}), {0, 0, 0, 0}).status,
            LayerGroup::SUCCESS);
}

TEST(CollectTileRequirementsTest, TheBackwardPassRejectsRegionsOffTheLayoutBlocks) {
  struct Case {
    const char* name;
    std::function<void(Step&)> setup;
    int32_t type;
    bool prefreed;
    LayerGroup::status_t want;
  };
  // The weight has 32 entries along N in blocks of 16. A region from entry 8 begins in the middle
  // of the first block and is refused, while one from entry 16 begins exactly on the second. The
  // weight is appended as a second input, so input_rois needs a second region to match it.
  const auto weight_at = [](int32_t n) {
    return [n](Step& m) {
      auto w = Tensor::CreateWeight("w", ELEMENT_TYPE_INT8);
      w->SetDefaultDimVectorMapper(false);
      w->SetRealDimVector({32, 1, 1, 8});
      w->attributes->layout = LAYOUT_NCHW_16N;
      SetUnits(*w, {16, 1, 1, 1}, {16, 1, 1, 1});
      m.inst->inputs.push_back(w);
      m.inst->input_rois = {Region({0, 0, 0, 0}, {1, 8, 8, 8}), Region({n, 0, 0, 0}, {8, 1, 1, 8})};
    };
  };
  // x is in SRAM when the group begins, in blocks of 8 columns.
  const auto resident_at = [](int32_t w) {
    // Column 2 is no multiple of the 8-column block, column 0 is. The placement is what makes x
    // resident, so it has to be in the allocator before the group is built.
    return [w](Step& m) {
      m.x()->attributes->layout = LAYOUT_NHCW_8W4C;
      SetUnits(*m.x(), {1, 1, 8, 4}, {1, 1, 8, 4});
      SramGroupPlacement placement;
      placement.tensors = {m.x()};
      m.model.allocator->placements.push_back(placement);
      m.inst->input_rois = {Region({0, 0, w, 0}, {1, 8, 8, 8})};
    };
  };
  const Case kCases[] = {
      {"a weight starting inside an N block", weight_at(8), ELEMENTWISE, false, LayerGroup::ODD_SPLITTING_NUMBER_N},
      {"a weight starting on an N block", weight_at(16), ELEMENTWISE, false, LayerGroup::SUCCESS},
      {"a region starting inside a C block",
       [](Step& m) {
         // The layout and the units are changed together, since the blocks of 8 channels appear in
         // both. The region from channel 4 then starts halfway into the first block.
         m.x()->attributes->layout = LAYOUT_NCHW_8C;
         SetUnits(*m.x(), {1, 1, 1, 8}, {1, 1, 1, 8});
         m.inst->input_rois = {Region({0, 0, 0, 4}, {1, 8, 8, 4})};
       },
       ELEMENTWISE, false, LayerGroup::ODD_SPLITTING_NUMBER_C},
      {"a resident tensor used from inside a W block", resident_at(2), ELEMENTWISE, false, LayerGroup::DIFFERENT_USAGE},
      {"a resident tensor used from a W block", resident_at(0), ELEMENTWISE, false, LayerGroup::SUCCESS},
      {"a pre-freed tensor may start anywhere", resident_at(2), ELEMENTWISE, true, LayerGroup::SUCCESS},
      {"a resize with no columns",
       [](Step& m) {
         // The same empty width is given to an element-wise instruction in the next case, which
         // passes. The rejection thus belongs to the resize and is not a general rule about empty
         // regions.
         m.inst->input_rois = {Region({0, 0, 0, 0}, {1, 8, 0, 8})};
       },
       ROI_RESIZE, false, LayerGroup::TOO_SMALL_W},
      {"another instruction with no columns",
       [](Step& m) {
         m.inst->input_rois = {Region({0, 0, 0, 0}, {1, 8, 0, 8})};
       },
       ELEMENTWISE, false, LayerGroup::SUCCESS},
  };
  for (const Case& c : kCases) {
    Step m(kMarchV31, {1, 8, 8, 8}, {1, 1, 1, 1}, c.type);
    // The setup runs before the group is built because it changes operands, layouts and SRAM
    // placements, which the group's preparation may look at.
    c.setup(m);
    auto group = m.model.Group(0, 0);
    // The region still starts at column 2, as in the rejected resident case, so the pre-freed mark
    // alone accounts for the different result.
    if (c.prefreed) group->prefree_tensors_.push_back(m.x());
    // The backward pass is called directly, with the whole of y as the tile's output, so a status
    // here cannot come from the forward pass or from the checks that follow it.
    const TileUsingRois r =
        group->InferTileUsingRois({{m.y(), Region({0, 0, 0, 0}, {1, 8, 8, 8})}}, Choices({1, 1, 1, 1}), {0, 0, 0, 0});
    EXPECT_EQ(r.status, c.want) << c.name;
    EXPECT_EQ(r.rois.empty(), c.want != LayerGroup::SUCCESS) << c.name;
  }
}

// With a C unit of 8, a start at channel 4 is less than one unit and gives the "too small" status.
// Channel 12 is one unit and 4 channels over, which gives the "odd" status, and channel 8 is
// exactly one unit.
TEST(CollectTileRequirementsTest, TheForwardPassChecksTheOutputsRegion) {
  struct Case {
    const char* name;
    int32_t c_start;
    LayerGroup::status_t want;
  };
  const Case kCases[] = {
      {"a start below the C unit", 4, LayerGroup::TOO_SMALL_C},
      {"a start inside a later C unit", 12, LayerGroup::ODD_SPLITTING_NUMBER_C},
      {"a start on a C unit", 8, LayerGroup::SUCCESS},
  };
  for (const Case& c : kCases) {
    // y is read from channel c_start on by b; its C unit is 8.
    LgModel model(kMarchV31);
    model.Feature("x", {1, 8, 8, 16});
    model.Feature("y", {1, 8, 8, 16});
    AddTileInst(model, ELEMENTWISE, "a", {"x"}, {"y"});
    auto b = AddTileInst(model, ELEMENTWISE, "b", {"y"}, {"z"});
    // The reader b pins where the region of y starts. Instruction a has to write that region,
    // which is how an arbitrary channel start reaches the output of an instruction inside the
    // group.
    b->input_rois = {Region({0, 0, 0, c.c_start}, {1, 8, 8, 4})};
    SetUnits(model, {1, 1, 1, 1});
    // This has to follow the call for the whole model, which would otherwise set the C unit of y
    // back to 1.
    SetUnits(*model.tensors["y"], {1, 1, 1, 8});
    model.tensors["z"]->SetAsModelOutput();
    const TileRequirements req = model.Group(0, 1)->CollectTileRequirements(Choices({1, 1, 1, 1}), {0, 0, 0, 0});
    EXPECT_EQ(req.status, c.want) << c.name;
    // The map of touched regions is filled only when the tile succeeds, so callers must look at
    // the status before they read it.
    EXPECT_EQ(req.touching_rois.empty(), c.want != LayerGroup::SUCCESS) << c.name;
  }
}

TEST(CollectTileRequirementsTest, AnInferenceThatChangesTheOutputIsWrong) {
  // Splitting the 16 channels in two gives a tile of 8, which leaves room in y for the extra
  // channel. The inferred 9 channels then disagree with the 8 that the tiling asked for, and the
  // trial reports CALCULATE_WRONG.
  Step m(kMarchV31, {1, 8, 8, 16}, {1, 1, 1, 8});
  auto group = m.model.Group(0, 0);
  m.inst->output_roi_differs = true;  // the output's region grows by a channel
  const TileRequirements req = group->CollectTileRequirements(Choices({1, 1, 1, 2}), {0, 0, 0, 0});
  EXPECT_EQ(req.status, LayerGroup::CALCULATE_WRONG);
}

TEST(CollectTileRequirementsTest, RegionsThatCannotBeBloatedToTheAlignment) {
  layer_group_choices_t aligned = Choices({1, 1, 1, 1});
  aligned.aligned_split = 1;
  // The input is always read from column 3, which no widening of the output moves onto its
  // alignment of 16.
  // A kind that may meet such a region gives a failed trial, as a matrix product's tile of an
  // operand read twice does on the first generation.
  for (const auto& [march, type] : {std::pair{kMarchV31, CORRELATION}, std::pair{kMarchQ7, MATRIX_MULTIPLY}}) {
    // The two kinds are tried on different generations, and both must return a status instead of
    // ending the process, so that a search can go on to another tiling.
    Step step(march, {1, 8, 32, 8}, {1, 1, 1, 1}, type);
    SetUnits(*step.x(), {1, 1, 16, 1}, {1, 1, 16, 1});
    step.inst->input_rois = {Region({0, 0, 3, 0}, {1, 8, 16, 8})};
    EXPECT_EQ(step.model.Group(0, 0)->CollectTileRequirements(aligned, {0, 0, 0, 0}).status,
              LayerGroup::CANNOT_BLOATED_ROI)
        << GetInstTypeName(type);
  }
  // The shapes, units and regions repeat those of the loop above; only the kind of instruction
  // differs. An element-wise instruction is not expected to meet such a region, so the same
  // situation is an internal error and ends the process.
  Step other(kMarchV31, {1, 8, 32, 8});
  SetUnits(*other.x(), {1, 1, 16, 1}, {1, 1, 16, 1});
  other.inst->input_rois = {Region({0, 0, 3, 0}, {1, 8, 16, 8})};
  EXPECT_DEATH(other.model.Group(0, 0)->CollectTileRequirements(aligned, {0, 0, 0, 0}),
               "internal error: bloating cannot make ROIs align\\?\n");
}

// One row is touched, but a window unit needs as many rows as its kernel has. Three rows rounded
// up to the alignment of 2 make 4, while a single row makes 2. A global pooling is exempt although
// its kernel is also set to 3 x 3.
TEST(CollectTileRequirementsTest, AWindowNeedsItsKernelsRows) {
  struct Case {
    const char* name;
    uint32_t march;
    int32_t type;
    bool global;
    uint32_t want_h;
  };
  const Case kCases[] = {
      {"a 3 x 3 convolution", kMarchV31, CONV, false, 4},
      {"a 3 x 3 pooling", kMarchQ7, POOLING, false, 4},
      {"a global pooling", kMarchQ7, POOLING, true, 2},
      {"an element-wise instruction", kMarchV31, ELEMENTWISE, false, 2},
  };
  for (const Case& c : kCases) {
    Step m(c.march, {1, 16, 8, 8}, {1, 2, 1, 1}, c.type);
    SetUnits(*m.x(), {1, 2, 1, 1}, {1, 2, 1, 1});
    m.inst->kernel = {3, 3};
    m.inst->global_pooling = c.global;
    // The instruction's read and written regions are both pinned to row 4, so any height above 2
    // in the SRAM extent can come only from the kernel.
    m.inst->input_rois = {Region({0, 4, 0, 0}, {1, 1, 8, 8})};
    m.inst->written_roi = Region({0, 4, 0, 0}, {1, 1, 8, 8});
    const TileRequirements req = SharedBodyGroup(m.model)->CollectTileRequirements(Choices({1, 1, 1, 1}), {0, 0, 0, 0});
    ASSERT_EQ(req.status, LayerGroup::SUCCESS) << c.name;
    // The minimum height changes only the SRAM extent. The touched region stays one row in each of
    // the cases, windowed or not.
    EXPECT_EQ(req.touching_rois.at(m.x()), Region({0, 4, 0, 0}, {1, 1, 8, 8})) << c.name;
    EXPECT_EQ(req.sram_dims.at(m.x()), U4(1, c.want_h, 8, 8)) << c.name;
  }
}

// With equal shapes, x takes over the whole region of y even though the instruction reads only
// rows 2-5 and 4 channels of it. With a different shape the two regions stay independent.
TEST(CollectTileRequirementsTest, InPlaceMembersOfOneShapeShareTheirRegion) {
  for (const bool same_shape : {true, false}) {
    Step m(kMarchV31, {1, 16, 8, 8});
    // The region read has 4 channels, so it fits x both at its full 8 channels and at the reduced
    // 4.
    if (!same_shape) m.x()->SetRealDim({1, 16, 8, 4});
    m.inst->input_rois = {Region({0, 2, 0, 0}, {1, 4, 8, 4})};
    auto group = m.model.Group(0, 0);
    // Assigned after the group is built, so that this pairing replaces whatever the preparation
    // recorded.
    group->in_place_groups_ = {{m.x(), m.y()}};
    const TileRequirements req = group->CollectTileRequirements(Choices({1, 1, 1, 1}), {0, 0, 0, 0});
    ASSERT_EQ(req.status, LayerGroup::SUCCESS);
    const Roi want_x = same_shape ? Region({0, 0, 0, 0}, {1, 16, 8, 8}) : Region({0, 2, 0, 0}, {1, 4, 8, 4});
    EXPECT_EQ(req.touching_rois.at(m.x()), want_x) << same_shape;
    EXPECT_EQ(req.touching_rois.at(m.y()), Region({0, 0, 0, 0}, {1, 16, 8, 8})) << same_shape;
  }
}

// A model input x of the image units, read by a from `rows`.
struct ImageInput : Step {
  // The alignment is applied to y as well as x. It is a parameter because the W alignment of the
  // operands is itself checked for image units, as the death tests below show with 8.
  ImageInput(uint32_t march, int32_t source, const U4& dims, const Roi& rows, uint32_t w_alignment)
      : Step(march, dims, {1, 1, 1, 1}, MATRIX_MULTIPLY) {
    SetUnits(model, {1, 1, w_alignment, 1}, {1, 1, w_alignment, 1});
    // The image source goes with a model input. On another tensor a source other than DDR is an
    // internal error, which the last of the death tests below provokes on y.
    x()->SetFeatureType(kFeatureModelInput);
    x()->SetInputSource(source);
    inst->input_rois = {rows};
  }
};

// In the pair cases the start is rounded down and the end up. For the resizer on the second
// generation, rows 11-18 become 10-19, which is 10 rows. For the pyramid, moving the start from 5
// to 4 makes 11 rows, and the count then goes up to 12.
TEST(CollectTileRequirementsTest, ImageUnitsReadWholeRowUnits) {
  struct Case {
    const char* name;
    uint32_t march;
    int32_t source;
    Roi rows;
    Roi want;
  };
  const U4 dims{1, 40, 32, 3};
  const Case kCases[] = {
      {"resizer, first generation: rows 10-19 of 40 grow to rows 0-19", kMarchQ7, kInputFromResizer,
       Region({0, 10, 0, 0}, {1, 10, 32, 3}), Region({0, 0, 0, 0}, {1, 20, 32, 3})},
      {"resizer, second generation: pairs of rows", kMarchV31, kInputFromResizer, Region({0, 11, 0, 0}, {1, 8, 32, 3}),
       Region({0, 10, 0, 0}, {1, 10, 32, 3})},
      {"pyramid: rows 5-14 become rows 4-14, then 12 rows", kMarchV31, kInputFromPyramid,
       Region({0, 5, 0, 0}, {1, 10, 32, 3}), Region({0, 4, 0, 0}, {1, 12, 32, 3})},
      {"pyramid: an even start and an even count stay", kMarchV31, kInputFromPyramid,
       Region({0, 6, 0, 0}, {1, 10, 32, 3}), Region({0, 6, 0, 0}, {1, 10, 32, 3})},
  };
  for (const Case& c : kCases) {
    // The alignment must suit the unit or the call would end in an internal error. The 32 columns
    // of the image are a multiple of both values, so the width of the region does not change and
    // only the rows are under test.
    const uint32_t w_alignment = c.source == kInputFromResizer && c.march == kMarchV31 ? 32 : 16;
    ImageInput m(c.march, c.source, dims, c.rows, w_alignment);
    const TileRequirements req = SharedBodyGroup(m.model)->CollectTileRequirements(Choices({1, 1, 1, 1}), {0, 0, 0, 0});
    ASSERT_EQ(req.status, LayerGroup::SUCCESS) << c.name;
    EXPECT_EQ(req.touching_rois.at(m.x()), c.want) << c.name;
    // The growth is applied to the tensor's region, which says what is brought into SRAM. The
    // instruction still works on the rows it asked for, so the two regions differ on purpose.
    EXPECT_EQ(req.operand_rois[0][0], c.rows) << "the instruction's own list keeps its region: " << c.name;
  }
}

TEST(CollectTileRequirementsDeathTest, ImageUnitInputsOutOfLine) {
  {
    // The region starts at row 0 and its 32 columns are a multiple of 16, so the alignment of 8 is
    // the only thing out of line.
    ImageInput m(kMarchQ7, kInputFromResizer, {1, 40, 32, 3}, Region({0, 0, 0, 0}, {1, 8, 32, 3}), 8);
    EXPECT_DEATH(m.model.Group(0, 0)->CollectTileRequirements(Choices({1, 1, 1, 1}), {0, 0, 0, 0}),
                 "internal error: Not aligned on W for resizer input.\n");
  }
  {
    ImageInput m(kMarchV31, kInputFromPyramid, {1, 40, 32, 3}, Region({0, 0, 0, 0}, {1, 8, 32, 3}), 8);
    EXPECT_DEATH(SharedBodyGroup(m.model)->CollectTileRequirements(Choices({1, 1, 1, 1}), {0, 0, 0, 0}),
                 "internal error: Not aligned on W for bus word of pyramid\n");
  }
  {
    Step m(kMarchV31, {1, 8, 8, 8});
    // The attribute is written directly on y, which is an output of the model and not an input, to
    // reach the check inside CollectTileRequirements.
    m.y()->attributes->input_source = kInputFromResizer;
    EXPECT_DEATH(m.model.Group(0, 0)->CollectTileRequirements(Choices({1, 1, 1, 1}), {0, 0, 0, 0}),
                 "internal error: Input source of internal tensor must be DDR.\n");
  }
}

// The sides are checked after rounding: 20 rows count as 32, and 100 columns become 112 with the
// alignment of 16. The 200 x 200 case passes both side limits and fails on the product alone,
// which is why it has a status of its own.
TEST(CollectTileRequirementsTest, TheFirstGenerationResizerLimits) {
  struct Case {
    const char* name;
    U4 dims;
    bool slide_window;
    LayerGroup::status_t want;
  };
  const Case kCases[] = {
      {"20 x 100: at least 32 rows, 32 x 112 fit", {1, 20, 100, 3}, false, LayerGroup::SUCCESS},
      {"one channel", {1, 20, 100, 1}, false, LayerGroup::SUCCESS},
      {"300 rows", {1, 300, 100, 3}, false, LayerGroup::TOO_LARGE_H},
      {"300 columns", {1, 20, 300, 3}, false, LayerGroup::TOO_LARGE_W},
      {"200 x 200 is too large an area", {1, 200, 200, 3}, false, LayerGroup::TOO_LARGE_AREA},
      {"the sliding window has no resizer limits", {1, 300, 100, 3}, true, LayerGroup::SUCCESS},
  };
  for (const Case& c : kCases) {
    ImageInput m(kMarchQ7, kInputFromResizer, c.dims, Region({0, 0, 0, 0}, c.dims), 16);
    layer_group_choices_t choices = Choices({1, 1, 1, 1});
    // The last case repeats the 300 rows that fail above, so the sliding window flag alone lifts
    // the limit.
    choices.slide_window = c.slide_window;
    const TileRequirements req = m.model.Group(0, 0)->CollectTileRequirements(choices, {0, 0, 0, 0});
    EXPECT_EQ(req.status, c.want) << c.name;
    EXPECT_EQ(req.sram_dims.empty(), c.want != LayerGroup::SUCCESS) << c.name;
  }
  // A channel count of 2 is not a matter of tile size and no other tiling could cure it, so it
  // ends the process instead of giving a status.
  ImageInput two(kMarchQ7, kInputFromResizer, {1, 20, 100, 2}, Region({0, 0, 0, 0}, {1, 20, 100, 2}), 16);
  EXPECT_DEATH(two.model.Group(0, 0)->CollectTileRequirements(Choices({1, 1, 1, 1}), {0, 0, 0, 0}),
               "internal error: Channel number of resizer input must be 1 or 3, but get 2\n");
}

// ---- The hardware limits of one instruction's regions ----

// A group to ask, and loose instructions over features with block-1 alignments.
struct Limits {
  // The group's own instruction plays no part in the checks. It is there because
  // CheckInstRoiLimits is a member of the group, which takes any instruction together with its
  // regions.
  explicit Limits(uint32_t march) : step(march, {1, 8, 8, 8}) { group = step.model.Group(0, 0); }
  std::shared_ptr<Tensor> Feature(const U4& dims, bool limited = false) {
    auto t = testing::MakeFeature("f" + std::to_string(++count), dims);
    SetUnits(*t, {1, 1, 1, 1});
    // Inputs are held to the size limits only when this flag is set. The table below shows the
    // same 8193 channels passing without it and failing with it.
    t->attributes->limit_input_size = limited;
    return t;
  }
  // The regions come in operand order, inputs first and then outputs, one for each operand. An
  // empty region leaves its operand unchecked.
  LayerGroup::status_t Check(const Inst& inst, const std::vector<Roi>& rois) {
    return group->CheckInstRoiLimits(rois, inst);
  }
  // Declared before the group, so it is destroyed after it and the model outlives the group built
  // from it.
  Step step;
  std::shared_ptr<LayerGroup> group;
  int count = 0;
};

Roi Whole(const U4& dims) { return Roi(I4(0, 0, 0, 0), dims); }

// With blocks of one element, the W step is the number of channels and the H step is columns times
// channels. A step counts only when there is a second block to step to: 2 columns of 8192 channels
// fail, 1 column passes. In the 8200-channel case both the size and the step are over, and the
// step's status is the one returned.
TEST(CheckInstRoiLimitsTest, SizesAndStridesOfTheSecondGeneration) {
  struct Case {
    const char* name;
    U4 input;
    bool limited;
    U4 output;
    LayerGroup::status_t want;
  };
  // An element-wise output may be 4096 x 4096 x 8192; a limited input as much; SRAM steps of at
  // most 8191 blocks.
  const Case kCases[] = {
      {"everything fits", {1, 8, 8, 8}, false, {1, 8, 8, 8}, LayerGroup::SUCCESS},
      {"an output of 4097 rows", {1, 1, 1, 1}, false, {1, 4097, 1, 1}, LayerGroup::TOO_LARGE_H},
      {"an output of 4097 columns", {1, 1, 1, 1}, false, {1, 1, 4097, 1}, LayerGroup::TOO_LARGE_W},
      {"an output of 8193 channels", {1, 1, 1, 1}, false, {1, 1, 1, 8193}, LayerGroup::TOO_LARGE_C},
      {"an unlimited input of 8193 channels", {1, 1, 1, 8193}, false, {1, 1, 1, 1}, LayerGroup::SUCCESS},
      {"a limited input of 8193 channels", {1, 1, 1, 8193}, true, {1, 1, 1, 1}, LayerGroup::TOO_LARGE_C},
      {"a W step of 8192 blocks", {1, 1, 2, 8192}, false, {1, 1, 1, 1}, LayerGroup::TOO_LARGE_W_STRIDE},
      {"an H step of 8192 blocks", {1, 2, 1, 8192}, false, {1, 1, 1, 1}, LayerGroup::TOO_LARGE_H_STRIDE},
      {"one block along the long step", {1, 1, 1, 8192}, false, {1, 1, 1, 1}, LayerGroup::SUCCESS},
      {"a stride status replaces a size status", {1, 1, 8, 8200}, true, {1, 1, 1, 1}, LayerGroup::TOO_LARGE_W_STRIDE},
      {"the first operand decides", {1, 4097, 1, 1}, true, {1, 1, 4097, 1}, LayerGroup::TOO_LARGE_H},
  };
  for (const Case& c : kCases) {
    Limits l(kMarchV31);
    auto inst = testing::MakeTestInst(ELEMENTWISE, "e", {l.Feature(c.input, c.limited)}, {l.Feature(c.output)});
    EXPECT_EQ(l.Check(*inst, {Whole(c.input), Whole(c.output)}), c.want) << c.name;
  }
}

TEST(CheckInstRoiLimitsTest, TheGroupsAlignmentOfATensorSetsItsExtent) {
  Limits l(kMarchV31);
  auto in = l.Feature({1, 1, 1, 8192});
  auto inst = testing::MakeTestInst(ELEMENTWISE, "e", {in}, {l.Feature({1, 1, 1, 1})});
  const std::vector<Roi> rois = {Whole({1, 1, 1, 8192}), Whole({1, 1, 1, 1})};
  EXPECT_EQ(l.Check(*inst, rois), LayerGroup::SUCCESS);
  // The single column of the input is rounded up to 2, so the W step of 8192 blocks, which did not
  // matter before, now comes into play. The region itself is unchanged.
  l.group->extra_alignments_[in.get()] = {1, 1, 2, 1};
  EXPECT_EQ(l.Check(*inst, rois), LayerGroup::TOO_LARGE_W_STRIDE) << "two W blocks, 8192 blocks apart";
  EXPECT_EQ(l.Check(*inst, {Roi(), Whole({1, 1, 1, 1})}), LayerGroup::SUCCESS) << "an empty region is not checked";
}

TEST(CheckInstRoiLimitsTest, InstructionsWithLimitsOfTheirOwn) {
  {
    // A fully connected convolution reads any number of channels.
    Limits l(kMarchV31);
    auto weight = Tensor::CreateWeight("w", ELEMENT_TYPE_INT8);
    weight->SetDefaultDimVectorMapper(false);
    weight->SetRealDimVector({8, 1, 1, 8193});
    auto bias = Tensor::CreateBias("b", ELEMENT_TYPE_INT32);
    bias->SetDefaultDimVectorMapper(false);
    bias->SetRealDimVector({1, 1, 1, 8});
    auto conv = MakeConvInst("fc", l.Feature({1, 1, 1, 8193}, true), weight, bias, nullptr, l.Feature({1, 1, 1, 8}),
                             {1, 1}, {0, 0}, {1, 1}, 1);
    // The empty regions of the weight and the bias keep them out of the check, so the status can
    // come only from the feature maps.
    const std::vector<Roi> rois = {Whole({1, 1, 1, 8193}), Roi(), Roi(), Whole({1, 1, 1, 8})};
    EXPECT_EQ(l.Check(*conv, rois), LayerGroup::TOO_LARGE_C);
    // The same instruction and regions are checked before and after this change, which pins the
    // exemption on the convolution's type.
    conv->conv_type = FULLY_CONNECTED;
    EXPECT_EQ(l.Check(*conv, rois), LayerGroup::SUCCESS);
  }
  {
    // A first-generation endian conversion reads at most 2048 / 8 columns.
    for (const uint32_t march : {kMarchQ7, kMarchV31}) {
      Limits l(march);
      // Its second input is laid out as the first generation's convolutions take it.
      auto second = l.Feature({1, 1, 1, 32});
      second->attributes->layout = LAYOUT_NHWC_32C;
      SetUnits(*second, {1, 1, 1, 32}, {1, 1, 1, 32});
      auto inst = testing::MakeTestInst(CONVERT_ENDIAN, "endian", {l.Feature({1, 1, 257, 1}), second},
                                        {l.Feature({1, 1, 1, 1})});
      // The 257 columns are one more than the 256 that the first generation allows.
      const std::vector<Roi> rois = {Whole({1, 1, 257, 1}), Whole({1, 1, 1, 32}), Whole({1, 1, 1, 1})};
      EXPECT_EQ(l.Check(*inst, rois), march == kMarchQ7 ? LayerGroup::TOO_LARGE_W : LayerGroup::SUCCESS) << march;
    }
  }
  {
    // A first-generation channel maximum keeps a scratch buffer: its output is held to the N limit.
    Limits l(kMarchQ7);
    auto inst = testing::MakeTestInst(CHANNEL_MAX, "cmax", {l.Feature({2, 8, 8, 8})}, {l.Feature({2, 8, 8, 8})});
    // The input keeps 2 batch entries in both calls, so the output's region alone decides between
    // the two results.
    EXPECT_EQ(l.Check(*inst, {Whole({2, 8, 8, 8}), Whole({2, 8, 8, 8})}), LayerGroup::TOO_LARGE_N);
    EXPECT_EQ(l.Check(*inst, {Whole({2, 8, 8, 8}), Whole({1, 8, 8, 8})}), LayerGroup::SUCCESS);
  }
}

// The left padding of a tile is what remains of the full padding, half the kernel, once the tile's
// start times the stride is taken off. For 5 x 5, column 1 leaves 2 - 1 = 1, which is refused, and
// column 2 leaves 0. With stride 3, column 1 already starts 3 columns in, so nothing is left.
TEST(CheckInstRoiLimitsTest, FirstGenerationConvolutionTilesStartWithPaddingsTheUnitTakes) {
  struct Case {
    const char* name;
    uint32_t march;
    uint32_t kernel;
    uint32_t stride;
    I4 start;  // of the written region
    LayerGroup::status_t want;
  };
  // The first generation's unit takes left paddings 0 and 1 of a 3-wide window, 0 and 2 of a
  // 5-wide one, 0 and 3 of a 7-wide one; every top padding up to half the kernel.
  const Case kCases[] = {
      {"5 x 5 from column 0: the whole left padding", kMarchQ7, 5, 1, {0, 0, 0, 0}, LayerGroup::SUCCESS},
      {"5 x 5 from column 1: left padding 1", kMarchQ7, 5, 1, {0, 0, 1, 0}, LayerGroup::CANNOT_BLOATED_ROI},
      {"5 x 5 from column 2: no left padding", kMarchQ7, 5, 1, {0, 0, 2, 0}, LayerGroup::SUCCESS},
      {"5 x 5 from row 1: top padding 1", kMarchQ7, 5, 1, {0, 1, 0, 0}, LayerGroup::SUCCESS},
      {"5 x 5 of stride 3 from column 1", kMarchQ7, 5, 3, {0, 0, 1, 0}, LayerGroup::SUCCESS},
      {"7 x 7 from column 1: left padding 2", kMarchQ7, 7, 1, {0, 0, 1, 0}, LayerGroup::CANNOT_BLOATED_ROI},
      {"7 x 7 from column 2: left padding 1", kMarchQ7A, 7, 1, {0, 0, 2, 0}, LayerGroup::CANNOT_BLOATED_ROI},
      {"3 x 3 from column 1: no left padding", kMarchQ7, 3, 1, {0, 0, 1, 0}, LayerGroup::SUCCESS},
      {"the second generation pads any tile", kMarchV31, 5, 1, {0, 0, 1, 0}, LayerGroup::SUCCESS},
  };
  for (const Case& c : kCases) {
    Limits l(c.march);
    const U4 map = {1, 8, 16, 8};
    auto weight = Tensor::CreateWeight("w", ELEMENT_TYPE_INT8);
    weight->SetDefaultDimVectorMapper(false);
    weight->SetRealDimVector({8, c.kernel, c.kernel, 8});
    auto bias = Tensor::CreateBias("b", ELEMENT_TYPE_INT32);
    bias->SetDefaultDimVectorMapper(false);
    bias->SetRealDimVector({1, 1, 1, 8});
    const int32_t pad = static_cast<int32_t>(c.kernel / 2);
    auto feature = l.Feature(map);
    auto output = l.Feature(map);
    if (c.march != kMarchV31) {
      // Laid out as the first generation's convolutions read and write their maps.
      for (Tensor* t : {feature.get(), output.get()}) {
        t->attributes->layout = LAYOUT_NHCW_8W4C;
        SetUnits(*t, {1, 1, 8, 4}, {1, 1, 8, 4});
      }
      weight->attributes->layout = LAYOUT_NCHW_8N4C;
      SetUnits(*weight, {8, 1, 1, 4}, {8, 1, 1, 4});
    }
    auto conv = MakeConvInst("conv", feature, weight, bias, nullptr, output, {c.kernel, c.kernel}, {pad, pad},
                             {c.stride, c.stride}, 1);
    conv->conv_type = NORMAL;
    const Roi written(c.start, {1, 4, 4, 8});
    // The input region is the whole map in each of the cases, so the result follows from where the
    // written region starts and not from what is read.
    EXPECT_EQ(l.Check(*conv, {Whole(map), Roi(), Roi(), written}), c.want) << c.name;
  }
}

// The second part starts in the tile's piece at 16 minus the start of the tile. From column 8 that
// is 8, a whole block. From channel 4 it is 12, three blocks of 4, but from channel 6 it is 10,
// which falls inside a block. A tile that lies within one part has no second start to check, and
// rows are not grouped in blocks at all.
TEST(CheckInstRoiLimitsTest, FirstGenerationJoinTilesStartWhereTheirPartsLandOnBlocks) {
  struct Case {
    const char* name;
    uint32_t march;
    uint32_t axis;
    int32_t mode;   // the join's work mode
    int32_t begin;  // of the written region along the axis
    int32_t end;
    LayerGroup::status_t want;
  };
  // Two parts of 16 columns (or channels) in 8-column, 4-channel blocks: written from column 7,
  // the second part would start at column 9 of the tile's piece, inside its second block.
  const Case kCases[] = {
      {"W join from column 0", kMarchQ7, 2, 0, 0, 32, LayerGroup::SUCCESS},
      {"W join from column 8", kMarchQ7, 2, 0, 8, 32, LayerGroup::SUCCESS},
      {"W join from column 7", kMarchQ7, 2, 0, 7, 32, LayerGroup::CANNOT_BLOATED_ROI},
      {"W join from column 7 on velna2", kMarchQ7A, 2, 0, 7, 32, LayerGroup::CANNOT_BLOATED_ROI},
      {"W join from column 7 within the first part", kMarchQ7, 2, 0, 7, 16, LayerGroup::SUCCESS},
      {"W join from column 17, within the second part", kMarchQ7, 2, 0, 17, 32, LayerGroup::SUCCESS},
      {"W join from column 7 by direct fills", kMarchQ7, 2, 3, 7, 32, LayerGroup::SUCCESS},
      {"C join from channel 4", kMarchQ7, 3, 0, 4, 32, LayerGroup::SUCCESS},
      {"C join from channel 6", kMarchQ7, 3, 0, 6, 32, LayerGroup::CANNOT_BLOATED_ROI},
      {"H join from row 7", kMarchQ7, 1, 2, 7, 32, LayerGroup::SUCCESS},
      {"the second generation writes any column", kMarchV31, 2, 0, 7, 32, LayerGroup::SUCCESS},
  };
  for (const Case& c : kCases) {
    Limits l(c.march);
    const U4 part = {1, 16, 16, 16};
    U4 whole = part;
    whole.dim(c.axis) = 32;
    auto a = l.Feature(part);
    auto b = l.Feature(part);
    auto out = l.Feature(whole);
    for (Tensor* t : {a.get(), b.get(), out.get()}) {
      t->attributes->layout = LAYOUT_NHCW_8W4C;
      SetUnits(*t, {1, 1, 8, 4}, {1, 1, 8, 4});
    }
    auto concat = MakeConcatSplitInst("cat", static_cast<int32_t>(c.axis), {a, b}, {out}, {32});
    // Set on the finished instruction, so that the table can try several modes on the same
    // operands.
    concat->extra_inputs_mode = c.mode;
    // [begin, end) of `dims` along the axis, or nothing when it is empty.
    const auto along = [&](const U4& dims, int32_t begin, int32_t end) {
      // Needed before the subtraction is cast to unsigned. For columns 17-31 the first part would
      // get the range from 17 to 16, and its size of -1 would wrap to a huge number.
      if (end <= begin) return Roi();
      Roi r = Whole(dims);
      r.coord.dim(c.axis) = begin;
      r.size.dim(c.axis) = static_cast<uint32_t>(end - begin);
      return r;
    };
    // The tile's range is cut at 16 and the second half moved back by 16 into the second part's
    // own coordinates. Columns 7-31 give 7-15 of a and 0-15 of b; columns 7-15 leave b empty.
    const Roi in_a = along(part, c.begin, std::min(c.end, 16));
    const Roi in_b = along(part, std::max(c.begin, 16) - 16, c.end - 16);
    EXPECT_EQ(l.Check(*concat, {in_a, in_b, along(whole, c.begin, c.end)}), c.want) << c.name;
  }
}

// The status is redirected only when the input is larger than the output along the axis that
// failed: channels for kinds 1 and 8, columns for kinds 2 and 9. With equal sizes, or a failure on
// another axis, the original status stays.
TEST(CheckInstRoiLimitsTest, ViewsRedirectTheirInputsStatusToH) {
  struct Case {
    const char* name;
    int32_t kind;
    U4 input;
    U4 output;
    LayerGroup::status_t want;
  };
  const Case kCases[] = {
      {"kind 1, more channels in than out", 1, {1, 1, 1, 8193}, {1, 8193, 1, 1}, LayerGroup::TOO_LARGE_H},
      {"kind 8, more channels in than out", 8, {1, 1, 1, 8193}, {1, 8193, 1, 1}, LayerGroup::TOO_LARGE_H},
      {"kind 1, as many channels out", 1, {1, 1, 1, 8193}, {1, 1, 1, 8193}, LayerGroup::TOO_LARGE_C},
      {"kind 2, more columns in than out", 2, {1, 1, 4097, 1}, {1, 4097, 1, 1}, LayerGroup::TOO_LARGE_H},
      {"kind 9, as many columns out", 9, {1, 1, 4097, 1}, {1, 1, 4097, 1}, LayerGroup::TOO_LARGE_W},
      {"kind 2 keeps a channel status", 2, {1, 1, 1, 8193}, {1, 8193, 1, 1}, LayerGroup::TOO_LARGE_C},
  };
  for (const Case& c : kCases) {
    Limits l(kMarchV31);
    // The input is marked as limited, since its size would otherwise not be checked and there
    // would be no status to redirect.
    auto view = std::make_shared<ChangeViewInst>("view", l.Feature(c.input, true), l.Feature(c.output), c.kind);
    EXPECT_EQ(l.Check(*view, {Whole(c.input), Whole(c.output)}), c.want) << c.name;
  }
  Limits l(kMarchV31);
  auto transpose = std::make_shared<TransposeInst>("t", l.Feature({1, 1, 4097, 1}, true), l.Feature({1, 4097, 1, 1}));
  const std::vector<Roi> rois = {Whole({1, 1, 4097, 1}), Whole({1, 4097, 1, 1})};
  EXPECT_EQ(l.Check(*transpose, rois), LayerGroup::TOO_LARGE_W);
  // The transpose has no size comparison to vary here: the operands and regions are the same in
  // both calls, and the buffer mode alone moves the status from W to H.
  transpose->buffer_mode_ = 2;
  EXPECT_EQ(l.Check(*transpose, rois), LayerGroup::TOO_LARGE_H);
}

TEST(CheckInstRoiLimitsDeathTest, AnInputTooLargeAlongNAloneEndsTheCompile) {
  Limits l(kMarchQ7);
  l.step.model.march->aux_limits[1] = 1;  // inputs of one batch entry
  auto inst = testing::MakeTestInst(MATRIX_MULTIPLY, "mm", {l.Feature({2, 8, 8, 8}, true)}, {l.Feature({2, 8, 8, 8})});
  const std::vector<Roi> rois = {Whole({2, 8, 8, 8}), Whole({2, 8, 8, 8})};
  // The statement runs in a child process, so the exit with code 2 does not end the test program.
  // The anchored pattern also demands that nothing else is printed to the error stream.
  EXPECT_EXIT(l.Check(*inst, rois), ::testing::ExitedWithCode(2), "^ERROR: 2x8x8x8 is not supported\\?\n$");
  // Through the user-error report, which a search on worker threads turns into an exception.
  {
    // The conversion lasts as long as this object, so the call must stay inside the block. After
    // it, user errors end the process again, as the last check of this test relies on.
    ScopedUserErrorsAsExceptions as_exceptions;
    try {
      l.Check(*inst, rois);
      ADD_FAILURE() << "no user error";
    } catch (const UserError& e) {
      // The exception's text carries no trailing newline, unlike the message printed on exit.
      EXPECT_EQ(e.text(), "ERROR: 2x8x8x8 is not supported?");
      EXPECT_EQ(e.status(), 2);
    }
  }
  // The same excess on the output (limited to one batch entry here) passes.
  EXPECT_EQ(l.Check(*inst, {Whole({1, 8, 8, 8}), Whole({2, 8, 8, 8})}), LayerGroup::SUCCESS);
  // And through the tile requirements.
  Step m(kMarchQ7, {2, 8, 8, 8}, {1, 1, 1, 1}, MATRIX_MULTIPLY);
  // The limit and the input's flag are both set before the group is built, which happens inside
  // the child process.
  m.model.march->aux_limits[1] = 1;
  m.x()->attributes->limit_input_size = true;
  EXPECT_EXIT(m.model.Group(0, 0)->CollectTileRequirements(Choices({1, 1, 1, 1}), {0, 0, 0, 0}),
              ::testing::ExitedWithCode(2), "^ERROR: 2x8x8x8 is not supported\\?\n$");
}

}  // namespace
}  // namespace qxdk
