// The second generation's lowering of sums over the batch axis into one channel sum between
// views in which the batch has become the channels.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "common/sram_range.h"
#include "inst/pool_insts.h"
#include "inst/tensor.h"
#include "march/tests/march_test_graph.h"
#include "march/tests/v31_real_configs.h"
#include "march/v31_config.h"
#include "runtime/layout/layout_table.h"

namespace qxdk {
namespace {

using march_test::GetV31Config;
using march_test::kEmptyInternalError;
using march_test::kV31Marches;
using march_test::MakeFeature;

// Places `tensor` on slice groups of its own from `first_slice`, `groups` of them.
void Place(const V31Config& config, Tensor& tensor, uint32_t first_slice, uint32_t groups) {
  // The position is read from the range just built, so the two agree. The tensor needs its dims
  // and layout first, because its block units size the range.
  tensor.sram_range = SramRange(TensorBlockUnits(tensor, config), config.slice_height, first_slice, groups);
  tensor.sram_position = tensor.sram_range.GetFirstPosition();
}

struct SumGraph {
  std::shared_ptr<Tensor> in;
  std::shared_ptr<Tensor> out;
  std::shared_ptr<SumInst> sum;
};

// Builds a sum the lowering accepts as it stands: one input, one output, the same layout on both,
// and n images reduced to n = 1. Each test then changes what it is about; another `out_type` gives
// unequal element sizes.
SumGraph MakeSum(const V31Config& config, const T4<uint32_t>& in_dims, uint32_t layout,
                 uint32_t out_type = ELEMENT_TYPE_INT8) {
  SumGraph g;
  g.in = MakeFeature("in", in_dims, ELEMENT_TYPE_INT8, layout);
  g.out = MakeFeature("out", {1, in_dims.h, in_dims.w, in_dims.c}, out_type, layout);
  // Input and output sit at slice groups 0 and 32, so a view that took the other tensor's range
  // would fail the comparison with its source.
  Place(config, *g.in, 0, 1);
  Place(config, *g.out, 32, 1);
  g.sum = std::make_shared<SumInst>("sum", std::vector<std::shared_ptr<Tensor>>{g.in},
                                    std::vector<std::shared_ptr<Tensor>>{g.out});
  g.sum->right_shift = 3;
  return g;
}

// The march's NHWC-order all-W layout at 8 bits and its CNHW partner.
struct SumLayouts {
  uint32_t nhwc;
  uint32_t cnhw;
  uint32_t width;
};
// kMarchV3E alone has the 128-wide pair; all other marches fall through to 256. The graphs below
// use this width as W, so one block holds a whole row.
SumLayouts LayoutsOf(uint32_t march) {
  if (march == kMarchV3E) return {LAYOUT_NHWC_128W, LAYOUT_CNHW_128W, 128};
  return {LAYOUT_NHWC_256W, LAYOUT_CNHW_256W, 256};
}

// The input {4, 2, W, 1} is read as {2, 1, W, 4}: the four images become four channels, the two
// rows become the batch, and W stays. A sum over c then gives {2, 1, W, 1}, which holds the same
// values as the output {1, 2, W, 1}.
TEST(V31TransformSumNTest, BatchBecomesTheChannelsOfOneChannelSum) {
  struct Case {
    const char* name;
    Roi written;  // all dims 0: the whole output
    T4<uint32_t> pin_dims;
    T4<uint32_t> pout_dims;
    T4<int32_t> in_start;  // the input coordinate where pin starts
  };
  for (const auto& m : kV31Marches) {
    const V31Config& config = GetV31Config(m.code);
    const SumLayouts l = LayoutsOf(m.code);
    const Case kCases[] = {
        {"whole output", Roi(), {2, 1, l.width, 4}, {2, 1, l.width, 1}, {0, 0, 0, 0}},
        {"second row", Roi({0, 1, 0, 0}, {1, 1, l.width, 1}), {1, 1, l.width, 4}, {1, 1, l.width, 1}, {0, 1, 0, 0}},
    };
    for (const Case& c : kCases) {
      const std::string label = std::string(m.name) + ": " + c.name;
      SumGraph g = MakeSum(config, {4, 2, l.width, 1}, l.nhwc);
      // A model input: its view is a plain feature.
      g.in->SetFeatureType(kFeatureModelInput);
      // An empty region leaves the sum's own written region in place. The second case narrows it
      // to row 1, which must come out as a view with n = 1.
      if (!c.written.Empty()) g.sum->SetOutputWrittenRoi(c.written);
      const std::vector<std::shared_ptr<Inst>> insts = TransformSumN(config, g.sum);
      ASSERT_EQ(insts.size(), 1u) << label;
      const auto* cs = dynamic_cast<const ChannelSumInst*>(insts[0].get());
      ASSERT_NE(cs, nullptr) << label;
      EXPECT_EQ(cs->name, "Pseudo_channel_sum_sum") << label;
      EXPECT_EQ(cs->param, 3u) << label;
      EXPECT_EQ(cs->original_inst.get(), g.sum.get()) << label;
      // The written region restarts at zero because the view itself already begins at the written
      // row; keeping row 1 here as well would count the offset twice.
      EXPECT_EQ(cs->GetOutputWrittenRoi(), Roi({0, 0, 0, 0}, c.pout_dims)) << label;
      EXPECT_EQ(cs->written_margin_begin, T4<int32_t>(0, 0, 0, 0)) << label;
      EXPECT_EQ(cs->written_margin_end, T4<int32_t>(0, 0, 0, 0)) << label;

      const T4<uint32_t> block(1, 1, l.width, 1);
      const struct {
        const Tensor& view;
        const Tensor& source;
        const char* name;
        T4<uint32_t> dims;
        // The aligned n stays 2 even when one row is written and the real n is 1: it follows the
        // whole tensor, not the written region.
        T4<uint32_t> aligned;
        T4<int32_t> start;
      } kViews[] = {
          {*cs->inputs.at(0), *g.in, "pseudo_in", c.pin_dims, {2, 1, l.width, 4}, c.in_start},
          {*cs->OutputAt(), *g.out, "pseudo_out", c.pout_dims, {2, 1, l.width, 1}, c.written.coord},
      };
      for (const auto& v : kViews) {
        const std::string at = label + ", " + v.name;
        EXPECT_EQ(v.view.name, v.name) << at;
        EXPECT_TRUE(v.view.IsRoot()) << at;
        EXPECT_EQ(v.view.GetRealDim(), v.dims) << at;
        EXPECT_EQ(v.view.GetAlignedDim(), v.aligned) << at;
        const TensorAttributes& a = *v.view.attributes;
        EXPECT_EQ(a.ddr_dim, v.aligned) << at;
        EXPECT_EQ(a.layout, l.cnhw) << at;
        EXPECT_TRUE(a.stage_flags[kLayoutDetermined]) << at;
        EXPECT_EQ(a.min_sram_layout_alignment, block) << at;
        EXPECT_EQ(a.min_loadstore_alignment, block) << at;
        EXPECT_EQ(a.stage_dim_a, block) << at;
        EXPECT_EQ(a.inplace_alignment, block) << at;
        // The input was marked as a model input above. The view must not take that over, so it has
        // to be a normal feature without an input index.
        EXPECT_EQ(a.tensor_type, kTensorFeature) << at;
        EXPECT_EQ(a.region, kFeatureNormal) << at;
        EXPECT_EQ(a.input_index, -1) << at;
        // A view is a second reading of the same memory: it keeps the source's range, and only the
        // position moves to the first written row.
        EXPECT_EQ(v.view.sram_range, v.source.sram_range) << at;
        EXPECT_EQ(v.view.sram_position, v.source.GetSramPositionOfRootCoord(config, v.start)) << at;
      }
      // The source tensors keep their own layout.
      EXPECT_EQ(g.in->GetLayout(), l.nhwc) << label;
      EXPECT_TRUE(g.in->IsModelInput()) << label;
    }
  }
}

// Works out the expected position from the byte step of one row, where the test above asks the
// tensor for it. The inequality rules out a step that goes nowhere.
TEST(V31TransformSumNTest, SecondRowStartsOneRowStepIntoTheInput) {
  const V31Config& config = GetV31Config(kMarchV31);
  SumGraph g = MakeSum(config, {4, 2, 256, 1}, LAYOUT_NHWC_256W);
  g.sum->SetOutputWrittenRoi(Roi({0, 1, 0, 0}, {1, 1, 256, 1}));
  const auto insts = TransformSumN(config, g.sum);
  const SramPosition start = insts.at(0)->inputs.at(0)->sram_position;
  EXPECT_NE(start, g.in->sram_position);
  EXPECT_EQ(start, g.in->sram_position.Advance(&config, static_cast<int32_t>(g.in->GetSramByteSteps(config).h),
                                               g.in->sram_range));
}

// A layer group's alignment block counts the tensor's own blocks along its own axes; each view
// counts as many of its blocks along the turned axes, so that the channel sum's SRAM region of a
// view stays within the view and its window within the ring the tensor was given.
TEST(V31TransformSumNTest, ViewsTakeTheLayerGroupBlockInTheirOwnBlocks) {
  for (const auto& m : kV31Marches) {
    const V31Config& config = GetV31Config(m.code);
    const SumLayouts l = LayoutsOf(m.code);
    SumGraph g = MakeSum(config, {4, 2, l.width, 1}, l.nhwc);
    // Two rows of the tensor's blocks: two images of the views' blocks.
    g.in->alignment_override = {1, 2, l.width, 1};
    g.out->alignment_override = {1, 2, l.width, 1};
    const std::vector<std::shared_ptr<Inst>> insts = TransformSumN(config, g.sum);
    ASSERT_EQ(insts.size(), 1u) << m.name;
    const Inst& cs = *insts[0];
    for (const Tensor* view : {cs.inputs.at(0).get(), cs.OutputAt()}) {
      const std::string at = std::string(m.name) + ", " + view->name;
      // The 2 moves from h to n, as the rows do. Left unturned, the block would ask for h = 2 from
      // a view that has h = 1.
      EXPECT_EQ(view->alignment_override, T4<uint32_t>(2, 1, l.width, 1)) << at;
      EXPECT_EQ(cs.GetTensorSramRoi(view, &config), Roi({0, 0, 0, 0}, view->GetAlignedDim())) << at;
    }
  }
}

// Goes through the march's list transform instead of calling the lowering directly, and checks
// that core and segment are carried over from the sum. The values 1 and 2 differ so that swapping
// them would show.
TEST(V31TransformSumNTest, TransformInstsReplacesTheSum) {
  for (const auto& m : kV31Marches) {
    const V31Config& config = GetV31Config(m.code);
    SumGraph g = MakeSum(config, {2, 1, LayoutsOf(m.code).width, 1}, LayoutsOf(m.code).nhwc);
    g.sum->core_id = 1;
    g.sum->segment_id = 2;
    const std::vector<std::shared_ptr<Inst>> insts = config.TransformInsts({g.sum});
    ASSERT_EQ(insts.size(), 1u) << m.name;
    EXPECT_EQ(insts[0]->GetType(), CHANNELSUM) << m.name;
    EXPECT_EQ(insts[0]->core_id, 1) << m.name;
    EXPECT_EQ(insts[0]->segment_id, 2) << m.name;
    EXPECT_EQ(insts[0]->original_inst.get(), g.sum.get()) << m.name;
  }
}

// Each block builds a fresh graph and breaks one condition, so the matched message belongs to that
// condition. EXPECT_DEATH runs the call in a child process, and the parent goes on to the next
// block.
TEST(V31TransformSumNDeathTest, RefusedSums) {
  const V31Config& config = GetV31Config(kMarchV31);
  {
    SumGraph g = MakeSum(config, {4, 2, 256, 1}, LAYOUT_NHWC_256W);
    g.sum->reduce_direction = 1;
    EXPECT_DEATH(TransformSumN(config, g.sum), "Only SumN can get in here");
  }
  {
    SumGraph g = MakeSum(config, {4, 2, 256, 1}, LAYOUT_NHWC_256W, ELEMENT_TYPE_INT16);
    EXPECT_DEATH(TransformSumN(config, g.sum),
                 "TransformSumN only handle the case where output bit size and input bit size are same");
  }
  {
    // The work mode with a table: the region rule takes four inputs, the lowering only one.
    SumGraph g = MakeSum(config, {4, 2, 256, 1}, LAYOUT_NHWC_256W);
    g.sum->param_b = 1;
    for (int i = 0; i < 3; ++i) g.sum->inputs.push_back(MakeFeature("t", {1, 1, 1, 4}));
    EXPECT_DEATH(TransformSumN(config, g.sum), "Sum inst should have a input and a output");
  }
  {
    SumGraph g = MakeSum(config, {4, 2, 256, 1}, LAYOUT_NHCW_256W);
    EXPECT_DEATH(TransformSumN(config, g.sum), kEmptyInternalError) << "not of the NHWC order";
  }
  {
    SumGraph g = MakeSum(config, {4, 2, 256, 1}, LAYOUT_NHWC_256W);
    // Half the layout's W of 256, and on the input alone, which is why the message names tensor
    // `in`.
    g.in->attributes->min_sram_layout_alignment = {1, 1, 128, 1};
    EXPECT_DEATH(TransformSumN(config, g.sum), "Tensor in's alignment dim is not correct.");
  }
}

}  // namespace
}  // namespace qxdk
