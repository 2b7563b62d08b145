// The second-generation layer group's flags, preparation and tiling: the flag bits of its
// instructions, the use counts and large-kernel inputs of its convolutions, the slice fills that
// keep it whole and the H tiles of an output.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "backend/layer_group/tests/layer_group_tiling_fixture.h"
#include "common/lut_attr.h"
#include "inst/conv_insts.h"

namespace qxdk {
namespace {

using testing::AddTileInst;
using testing::Choices;
using testing::LgModel;
using testing::SetUnits;
using U4 = T4<uint32_t>;

// Every instruction supported and no view change: the bits an empty group keeps.
constexpr uint8_t kPlainFlags2 = kLgFlag2AllSupported | kLgFlag2NoChangeView;

// Puts the whole element count into C and leaves N, H and W at 1. Only the total size matters to
// these tests, so a weight has no kernel-shaped extents to read.
std::shared_ptr<Tensor> Constant(const std::string& name, int32_t kind, uint32_t elements, uint32_t element_type) {
  auto t = Tensor::Create(name, kind, element_type);
  t->SetDefaultDimVectorMapper(false);
  t->SetRealDimVector({1, 1, 1, elements});
  return t;
}

// A second-generation model whose features are cut in blocks of one element.
struct V31Model : LgModel {
  explicit V31Model(uint32_t code = kMarchV31) : LgModel(code) {}

  // Adds a convolution with inputs in the order feature, weight, bias, which the tests index as 0,
  // 1 and 2. A null weight gets its own constant, sized for eight output channels to match the
  // eight bias elements: with 8 input channels, a 3 x 3 kernel and one group that is 8 * 9 * 8 =
  // 576 elements. A caller that passes a weight answers for its size, which is not checked against
  // the kernel.
  std::shared_ptr<ConvInst> Conv(const std::string& in, const std::string& out, const HwPair<uint32_t>& kernel = {1, 1},
                                 std::shared_ptr<Tensor> weight = nullptr, uint32_t group = 1) {
    const uint32_t channels = Feature(in)->GetRealDim().c;
    if (weight == nullptr) {
      weight = Constant(out + "_w", kTensorWeight, 8 * kernel[0] * kernel[1] * channels / group, ELEMENT_TYPE_INT8);
    }
    auto bias = Constant(out + "_b", kTensorBias, 8, ELEMENT_TYPE_INT32);
    auto conv = MakeConvInst("conv_" + out, Feature(in), std::move(weight), std::move(bias), nullptr, Feature(out),
                             kernel, {0, 0}, {1, 1}, group);
    // Instructions are numbered in the order they are appended, and Group(first, last) picks them
    // by those numbers with both ends included.
    Append(conv);
    return conv;
  }
  std::shared_ptr<testing::AnalysisInst> Op(int32_t type, const std::string& name, const std::vector<std::string>& in,
                                            const std::vector<std::string>& out) {
    return testing::AddAnalysisInst(*this, type, name, in, out);
  }
  // The view mark is set after the instruction has joined the model. Build the group only
  // afterwards, because the tests read its flags straight after Group with no further call.
  std::shared_ptr<testing::AnalysisInst> View(const std::string& in, const std::string& out) {
    auto view = Op(CONCAT_SPLIT, "view_" + out, {in}, {out});
    view->view_mode = true;
    return view;
  }
  void Units() { SetUnits(*this, {1, 1, 1, 1}); }
};

TEST(V31ComputeFlagsTest, TheBitsOfTheGroupsInstructions) {
  {
    V31Model model;
    model.Op(ELEMENTWISE, "add", {"a"}, {"b"});
    // A last index below the first makes a group of no instructions, so the add in the model must
    // leave no trace in either flag byte.
    const auto empty = model.Group(1, 0);
    EXPECT_EQ(empty->flags_, 0);
    EXPECT_EQ(empty->flags2_, kPlainFlags2) << "an empty group keeps only bits 11 and 13";
  }
  {
    V31Model model;
    model.View("a", "b");
    model.View("b", "c");
    model.Op(ELEMENTWISE, "add", {"c"}, {"d"});
    // The range 0 to 1 stops before the add. Widening it by one instruction is the whole
    // difference from the mixed group below.
    EXPECT_EQ(model.Group(0, 1)->flags_, kLgFlagDdrLayer) << "views alone";
    const auto mixed = model.Group(0, 2);
    // The DDR bit stays set beside the mixed bit, so the DDR bit alone does not prove that a group
    // holds nothing but views. The prepare status is what turns the mixture down.
    EXPECT_EQ(mixed->flags_, kLgFlagDdrLayer | kLgFlagMixedConcatSplit);
    EXPECT_EQ(mixed->GetPrepareStatus(), LayerGroup::MIXED_CONCAT_SPLIT);
  }
  {
    V31Model model;
    model.Op(FILTER, "filter1", {"a"}, {"b"});
    model.Op(FILTER, "filter2", {"b"}, {"c"});
    // One filter already forbids splitting but is still a valid group. It takes a second one to
    // set the bit in the other flag byte and make preparation fail.
    const auto one = model.Group(0, 0);
    EXPECT_EQ(one->flags_, kLgFlagNotSplittable);
    EXPECT_EQ(one->flags2_ & kLgFlag2MultipleFilter, 0);
    const auto two = model.Group(0, 1);
    EXPECT_NE(two->flags2_ & kLgFlag2MultipleFilter, 0);
    EXPECT_EQ(two->GetPrepareStatus(), LayerGroup::MULTIPLE_FILTER);
  }
  {
    V31Model model;
    model.Op(TRANSPOSE, "transpose", {"a"}, {"b"});
    model.Op(CORRELATION, "correlation", {"b"}, {"c"});
    // The two view marks are not opposites: a transpose sets one and clears the other, while a
    // correlation only clears the second. Code that needs one of them must test that one and not
    // derive it from the other. The masks keep unrelated bits out of the comparison.
    const auto transpose = model.Group(0, 0);
    EXPECT_EQ(transpose->flags_ & kLgFlagChangesView, kLgFlagChangesView) << "a transpose changes the view";
    EXPECT_EQ(transpose->flags2_ & kLgFlag2NoChangeView, 0);
    const auto correlation = model.Group(1, 1);
    EXPECT_EQ(correlation->flags_ & kLgFlagChangesView, 0) << "a correlation changes no view";
    EXPECT_EQ(correlation->flags2_ & kLgFlag2NoChangeView, 0) << "but clears bit 13";
  }
}

TEST(V31ComputeFlagsTest, ConstantsReachingTheSramNeedFourConvolutions) {
  // Each use adds a quarter of the SRAM, so three convolutions reach 3/4 and four reach exactly
  // the whole. The bit is expected at four, so the limit counts as exceeded on equality.
  for (const uint32_t convs : {3u, 4u}) {
    V31Model model;
    const uint64_t sram = model.march->GetSramByteSize();
    // One weight shared by every convolution counts once per use; the biases need no SRAM.
    auto weight = Constant("w", kTensorWeight, static_cast<uint32_t>(sram / 4), ELEMENT_TYPE_INT8);
    // The quarter has to be exact. A rounded weight size would move the sum of four uses off the
    // boundary, and the case would no longer show what happens on equality.
    ASSERT_EQ(uint64_t{weight->GetBypeSizeInSram()} * 4, sram);
    for (uint32_t i = 0; i < convs; ++i) {
      auto conv = model.Conv("f" + std::to_string(i), "f" + std::to_string(i + 1), {1, 1}, weight);
      // Without this the bias bytes would join the sum, and four convolutions would pass the limit
      // instead of just meeting it.
      conv->inputs[2]->attributes->is_sram_needed = false;
    }
    model.Units();
    const auto group = model.Group(0, convs - 1);
    EXPECT_EQ((group->flags2_ & kLgFlag2TooLargeConstants) != 0, convs == 4) << convs << " convolutions";
    EXPECT_EQ(group->flags2_ & kLgFlag2BroadcastEligible, 0) << convs << " convolutions";
  }
}

TEST(V31ComputeFlagsTest, OneNormalOrDepthwiseConvolutionMayRunBroadcast) {
  struct Case {
    const char* name;
    uint32_t group;
    bool depthwise;
    bool fast_table;
    bool want;
  };
  // Spread over both modules, a convolution with a fast table would read it from the same slices.
  const Case kCases[] = {
      {"a normal convolution", 1, false, false, true},
      {"a depthwise convolution", 8, true, false, true},
      {"a grouped convolution of two groups", 2, false, false, false},
      {"a normal convolution with a fast table", 1, false, true, false},
      {"a depthwise convolution with a fast table", 8, true, true, false},
  };
  for (const Case& c : kCases) {
    V31Model model;
    auto conv = model.Conv("a", "b", {1, 1}, nullptr, c.group);
    // The kind is set by hand next to the group count, and before Group is called, since the flags
    // are read from the finished group. The two-group case keeps the kind it was made with and is
    // expected to be refused.
    if (c.depthwise) conv->conv_type = ConvKind::DEPTHWISE;
    if (c.fast_table) conv->lut_attr = lut::LutAttrV31ConvLut::Create();
    model.Units();
    const auto group = model.Group(0, 0);
    EXPECT_EQ((group->flags2_ & kLgFlag2BroadcastEligible) != 0, c.want) << c.name;
  }
  // Two convolutions never run broadcast.
  V31Model model;
  model.Conv("a", "b");
  model.Conv("b", "c");
  model.Units();
  EXPECT_EQ(model.Group(0, 1)->flags2_ & kLgFlag2BroadcastEligible, 0);
}

TEST(V31ComputeFlagsTest, AConvolutionOfSeveralChannelBlocksUsesBothUnits) {
  for (const uint32_t code : {kMarchV31, kMarchV3E}) {
    // The bias has eight elements, one for each output channel, so a unit of 8 gives one channel
    // block and a unit of 4 gives two.
    for (const uint32_t unit_c : {8u, 4u}) {
      V31Model model(code);
      model.Conv("a", "b");
      SetUnits(model, {1, 1, 1, unit_c});
      // Only one of the four combinations sets the bit. The second march code leaves it clear even
      // with two blocks, so the block count alone does not decide it.
      const bool want = code == kMarchV31 && unit_c == 4;
      EXPECT_EQ((model.Group(0, 0)->flags2_ & kLgFlag2Cleared) != 0, want) << code << " " << unit_c;
    }
  }
}

TEST(V31PrepareTest, UseCountsAndLargeKernelInputs) {
  V31Model model;
  auto small = model.Conv("a", "b", {3, 3});
  // Feature b is both the output of the 3 x 3 convolution and the input of the 7 x 7 one. Its
  // count below is still 1, because only the output side is counted.
  auto large = model.Conv("b", "c", {7, 7});
  model.Units();
  const auto group = model.Group(0, 1);
  // The feature input of an ungrouped convolution is not counted; its other operands once each.
  EXPECT_EQ(group->conv_use_counts_.count(small->inputs[0].get()), 0u);
  EXPECT_EQ(group->conv_use_counts_.at(small->inputs[1].get()), 1);
  EXPECT_EQ(group->conv_use_counts_.at(small->outputs[0].get()), 1);
  EXPECT_EQ(group->conv_use_counts_.at(large->outputs[0].get()), 1);
  // The use counts are there once the group is built, but the large-kernel set is checked only
  // after this call. A 7 x 7 kernel puts its input in the set and a 3 x 3 kernel does not; the
  // sizes between them are not covered here.
  group->PrepareConvInsts();
  EXPECT_EQ(group->large_kernel_conv_inputs_, LgTensorSet{large->inputs[0].get()});
  // Compares two answers rather than expecting a set value: with empty choices, b is a group
  // tensor exactly when it is among the fixed tensors.
  EXPECT_TRUE(group->IsGroupTensor(model.Feature("b").get(), {}) ==
              (group->fixed_tensors_.count(model.Feature("b").get()) != 0));
  EXPECT_FALSE(group->IsGroupTensor(large->inputs[1].get(), {})) << "a weight is never a group tensor";
}

TEST(V31TilingTest, TwoSliceFillsKeepTheGroupWhole) {
  for (const uint32_t fills : {1u, 2u}) {
    V31Model model;
    model.Op(SLICE_FILL, "fill1", {"a", "p"}, {"b"});
    if (fills == 2) model.Op(SLICE_FILL, "fill2", {"b", "q"}, {"c"});
    SetUnits(model, {1, 1, 1, 1});
    for (auto& entry : model.tensors) entry.second->SetAsModelOutput();
    // The single fill is the control case. It shows that the limit of one tile on every axis comes
    // from the second fill and not from the units or the outputs, which are set up the same way.
    const U4 max = model.Group(0, fills - 1)->GetMaxTileDim(Choices({1, 1, 1, 1}));
    if (fills == 2) {
      EXPECT_EQ(max, U4(1, 1, 1, 1));
    } else {
      EXPECT_NE(max, U4(1, 1, 1, 1));
    }
  }
}

TEST(V31TilingTest, TenRowsInThreeTilesOfFour) {
  V31Model model;
  model.Feature("x", {1, 10, 8, 8});
  model.Feature("y", {1, 10, 8, 8});
  AddTileInst(model, ELEMENTWISE, "a", {"x"}, {"y"});
  // Blocks of two rows make the ten rows five blocks. Three tiles take ceil(5 / 3) = 2 blocks
  // each, so they start at rows 0, 4 and 8, and the last one has only two rows left.
  SetUnits(model, {1, 2, 1, 1});
  model.tensors["y"]->SetAsModelOutput();
  const auto group = model.Group(0, 0);
  const Tensor* y = model.tensors["y"].get();
  const int32_t want_begin[] = {0, 4, 8};
  const uint32_t want_rows[] = {4, 4, 2};
  for (uint32_t h = 0; h < 3; ++h) {
    const TilingResult tiling = group->ComputeTiling(Choices({1, 3, 1, 1}), {0, h, 0, 0});
    ASSERT_EQ(tiling.status, LayerGroup::SUCCESS) << h;
    EXPECT_EQ(tiling.rois.at(y), Roi(T4<int32_t>(0, want_begin[h], 0, 0), U4(1, want_rows[h], 8, 8))) << h;
  }
  // Four tiles would also need ceil(5 / 4) = 2 blocks each, so the fourth would start at row 12,
  // past the end. The count is refused already for tile 0, and a refused tiling hands back no
  // regions.
  const TilingResult four = group->ComputeTiling(Choices({1, 4, 1, 1}), {0, 0, 0, 0});
  EXPECT_EQ(four.status, LayerGroup::ODD_SPLITTING_NUMBER_H);
  EXPECT_TRUE(four.rois.empty());

  // With a sliding window, asking for more H tiles than there are blocks is no error. Eight tiles
  // take one block each, tiles 0 to 4 use up the five blocks, and tile 5 reports that H is done,
  // which a caller must tell apart from a failure.
  layer_group_choices_t window = Choices({1, 8, 1, 1});
  window.slide_window = 1;
  EXPECT_EQ(group->ComputeTiling(window, {0, 5, 0, 0}).status, LayerGroup::H_CALCULATION_DONE)
      << "the window stops at the output's five row blocks";
}

TEST(V31TilingTest, RecordedAlignmentsRoundTheTilesExtents) {
  V31Model model;
  model.Feature("x", {1, 10, 8, 8});
  model.Feature("y", {1, 10, 8, 8});
  AddTileInst(model, ELEMENTWISE, "a", {"x"}, {"y"});
  SetUnits(model, {1, 2, 1, 1});
  model.tensors["y"]->SetAsModelOutput();
  const auto group = model.Group(0, 0);
  const Tensor* x = model.tensors["x"].get();
  // The last tile is used because it is the short one, with two rows. The four rows of the other
  // tiles would hide an H alignment of 4.
  const TileRequirements plain = group->CollectTileRequirements(Choices({1, 3, 1, 1}), {0, 2, 0, 0});
  ASSERT_EQ(plain.status, LayerGroup::SUCCESS);
  EXPECT_EQ(plain.sram_dims.at(x), U4(1, 2, 8, 8));
  // Recorded on the group between two otherwise equal calls, so the second must read it afresh. H
  // goes from 2 to 4 and C from 8 to 16, while W stays at 8 under an alignment of 1.
  group->extra_alignments_[x] = {1, 4, 1, 16};
  const TileRequirements recorded = group->CollectTileRequirements(Choices({1, 3, 1, 1}), {0, 2, 0, 0});
  EXPECT_EQ(recorded.sram_dims.at(x), U4(1, 4, 8, 16));
}

// x (8 rows) -> global pooling -> y (1 x 1), y reduced in H and W, with its partial-sum root.
struct PoolingModel : V31Model {
  PoolingModel() {
    Feature("x", {1, 8, 8, 8});
    Feature("y", {1, 1, 1, 8});
    auto pooling = AddTileInst(*this, POOLING, "gap", {"x"}, {"y"});
    pooling->global_pooling = true;
    Tensor& out = *tensors["y"];
    out.SetAsModelOutput();
    // The axes are in N, H, W, C order, so this marks H and W as reduced, matching the 1 x 1
    // extent of y.
    out.attributes->reduced_axes = {0, 1, 1, 0};
    partial = Feature("y_partial_sum", {1, 1, 1, 8});
    // Ties the partial sum to the output through the output's attributes. The death test below
    // cuts this link, while the model's own pointer keeps the tensor alive.
    out.LinkTempTensor(partial);
    SetUnits(*this, {1, 1, 1, 1});
  }
  std::shared_ptr<Tensor> partial;
};

TEST(V31TilingTest, ACutGlobalPoolingsPartialSumTakesItsOutputsExtent) {
  PoolingModel model;
  const auto group = model.Group(0, 0);
  const Tensor* y = model.tensors["y"].get();
  // Each of the two H tiles sees only four of the eight rows, so its sum is incomplete and needs a
  // place as large as the output to be carried on from.
  const TileRequirements cut = group->CollectTileRequirements(Choices({1, 2, 1, 1}), {0, 1, 0, 0});
  ASSERT_EQ(cut.status, LayerGroup::SUCCESS);
  EXPECT_EQ(cut.sram_dims.at(model.partial.get()), cut.sram_dims.at(y));
  // A tile cut in C still sees every row and column, so it finishes its channels in one go and the
  // partial sum gets no entry at all.
  const TileRequirements c_only = group->CollectTileRequirements(Choices({1, 1, 1, 2}), {0, 0, 0, 1});
  ASSERT_EQ(c_only.status, LayerGroup::SUCCESS);
  EXPECT_EQ(c_only.sram_dims.count(model.partial.get()), 0u) << "a cut in C alone keeps no running sum";
}

TEST(V31TilingDeathTest, ACutGlobalPoolingNeedsItsPartialSumRoot) {
  PoolingModel model;
  const auto group = model.Group(0, 0);
  // The link is removed after the group is built, so the check that fails is the one made while
  // collecting requirements. The first of the two tiles is enough to reach it.
  model.tensors["y"]->attributes->temp_tensor.reset();
  EXPECT_DEATH(group->CollectTileRequirements(Choices({1, 2, 1, 1}), {0, 0, 0, 0}),
               "temporary partial sum root tensor should be initialized firstly");
}

}  // namespace
}  // namespace qxdk
