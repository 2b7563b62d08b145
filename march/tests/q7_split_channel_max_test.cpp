// The first generation's split channel max: a reorder in place into the space-to-depth layout
// followed by one 1 x 3, stride 2 convolution, over views that flatten each batch item.
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "inst/conv_insts.h"
#include "inst/movement_insts.h"
#include "inst/pool_insts.h"
#include "march/interface/march_code.h"
#include "march/make_march_config.h"
#include "march/q7q7a_config.h"
#include "march/tests/march_test_graph.h"
#include "testsupport/sram_model.h"

namespace qxdk {
namespace {

using InstList = std::vector<std::shared_ptr<Inst>>;

// Lowers split channel max insts through TransformSplitChannelMax and checks the reorder and the
// convolution that come back, along with the shapes the lowering refuses. MakeSplit builds a
// placed graph from a SplitShape, and ExpectView checks what the flattened feature views have in
// common, leaving SRAM positions and regions to the caller. The configs are shared between the
// tests, while each graph is built fresh because tests alter its insts. The string here is the
// message expected of refusals that give no reason of their own.
constexpr const char* kEmptyInternalError = "in <>, internal error: \nPlease contact QXDK team";

struct Q7March {
  const char* name;
  uint32_t code;
};
constexpr Q7March kQ7Marches[] = {{"Q7 ", kMarchQ7}, {"Q7A", kMarchQ7A}};

// Both configs are built on the first call and live until the process ends, so the returned
// reference can be kept. Any code other than kMarchQ7 selects the Q7A config. The cast is to a
// reference, so a config of another class would throw std::bad_cast instead of giving null.
const Q7Q7AConfig& Config(uint32_t code) {
  static const std::unique_ptr<MarchConfig> q7 = MakeMarchConfig(kMarchQ7);
  static const std::unique_ptr<MarchConfig> q7a = MakeMarchConfig(kMarchQ7A);
  return dynamic_cast<const Q7Q7AConfig&>(code == kMarchQ7 ? *q7 : *q7a);
}

// A root feature of `dims` in `layout`, aligned to `aligned` with `alignment` as its load/store
// alignment, over the one slice group at `first_slice` from `row`.
std::shared_ptr<Tensor> Placed(const Q7Q7AConfig& config, const std::string& name, const T4<uint32_t>& dims,
                               uint32_t layout, uint32_t first_slice, int32_t row) {
  std::shared_ptr<Tensor> t = testing::MakeSramTensor(name, dims, layout);
  // The width is measured on the tensor as MakeSramTensor made it, so the SRAM range is settled
  // before MakeSplit overrides the input's aligned dims.
  const uint32_t width = TensorBlockUnits(*t, config);
  t->sram_range = SramRange(width, config.slice_height, first_slice, 1);
  t->sram_position = SramPosition(static_cast<int32_t>(first_slice), row);
  return t;
}

struct SplitGraph {
  std::shared_ptr<Tensor> in;
  std::shared_ptr<Tensor> weight;
  std::shared_ptr<Tensor> bias;
  std::shared_ptr<Tensor> out;
  std::shared_ptr<SplitChannelMaxOutInst> split;
};

// An aggregate with defaults, so a case lists only the leading members it changes: two pairs of
// braces set the real and aligned dims and keep the layout, alignment and flag. With the defaults
// an item holds 8 x 8 x 16 = 1024 aligned elements.
struct SplitShape {
  T4<uint32_t> in{1, 8, 8, 2};  // real dims of the input; the output has one channel
  T4<uint32_t> aligned{1, 8, 8, 16};
  uint32_t layout = LAYOUT_NHCW_8W4C;
  T4<uint32_t> alignment{1, 1, 8, 16};  // the input's load/store alignment
  bool split_output = true;
};

SplitGraph MakeSplit(const Q7Q7AConfig& config, const SplitShape& shape) {
  SplitGraph g;
  // Input and output get different first slices and rows, (0, 4) and (32, 8), so a view that took
  // its place from the wrong tensor fails the position checks.
  g.in = Placed(config, "in", shape.in, shape.layout, 0, 4);
  g.in->SetAlignedDim(shape.aligned);
  g.in->attributes->min_loadstore_alignment = shape.alignment;
  // The input and output are marked as model tensors to show which views keep that region and
  // which become normal features.
  g.in->attributes->region = kFeatureModelInput;
  // Shaped for the convolution the lowering emits: 8 output channels, a 1 x 3 kernel and 4 input
  // channels, with one int32 bias per output channel.
  g.weight = march_test::MakeTensor("w", kTensorWeight, {8, 1, 3, 4});
  g.bias = march_test::MakeTensor("b", kTensorBias, {8, 1, 1, 1}, ELEMENT_TYPE_INT32);
  g.out = Placed(config, "out", {shape.in.n, shape.in.h, shape.in.w, 1}, LAYOUT_NHCW_8W4C, 32, 8);
  g.out->attributes->region = kFeatureModelOutput;
  // The lowering refuses an output without this flag, which one of the death tests relies on.
  g.out->attributes->channel_max_split_output = shape.split_output;
  g.split = std::make_shared<SplitChannelMaxOutInst>(
      "scm", std::vector<std::shared_ptr<Tensor>>{g.in, g.weight, g.bias}, std::vector<std::shared_ptr<Tensor>>{g.out});
  g.split->core_id = 3;
  g.split->pe_number = 1;
  return g;
}

// The checks every flattened view passes: a root of its own in `layout` (fixed), int8, one zero
// shift per channel, the dims and the two alignments given.
void ExpectView(const Tensor& view, const Tensor& source, const std::string& name, uint32_t layout,
                const T4<uint32_t>& dims, const T4<uint32_t>& sram_alignment, const T4<uint32_t>& loadstore_alignment,
                const std::string& label) {
  EXPECT_EQ(view.name, name) << label;
  EXPECT_TRUE(view.IsRoot()) << label;
  // The attributes must be separate objects: the views change layout, dims and alignment, and
  // shared attributes would change the source tensor too.
  EXPECT_NE(view.attributes, source.attributes) << label;
  EXPECT_EQ(view.GetLayout(), layout) << label;
  EXPECT_TRUE(view.attributes->stage_flags[kLayoutDetermined]) << label;
  EXPECT_EQ(view.GetElementType(), static_cast<uint32_t>(ELEMENT_TYPE_INT8)) << label;
  EXPECT_EQ(view.GetRealDim(), dims) << label;
  EXPECT_EQ(view.GetAlignedDim(), dims) << label << ": whole blocks already";
  EXPECT_EQ(view.attributes->min_sram_layout_alignment, sram_alignment) << label;
  EXPECT_EQ(view.attributes->min_loadstore_alignment, loadstore_alignment) << label;
  // The shift list has one entry per channel of the view, 4 or 8, not per channel of the source.
  EXPECT_EQ(view.GetShifts(), std::vector<int8_t>(dims.c, 0)) << label;
  EXPECT_EQ(view.sram_range, source.sram_range) << label;
}

TEST(Q7TransformSplitChannelMaxTest, ReordersInPlaceThenConvolvesEachFlattenedItem) {
  struct Case {
    const char* name;
    SplitShape shape;
    // Aligned height x width x channels / 4. The default gives 8 x 8 x 16 / 4 = 256, and a second
    // batch item leaves it at 256 because items are flattened separately. The widest case gives
    // 128 x 16 x 4 / 4 = 2048, the largest width that is accepted.
    uint32_t width;  // 4-channel columns of one batch item
  };
  const Case kCases[] = {
      {"8 x 8 x 16", {}, 256},
      {"two batch items", {{2, 8, 8, 2}, {2, 8, 8, 16}}, 256},
      {"the widest row", {{1, 128, 16, 2}, {1, 128, 16, 4}, LAYOUT_NHCW_8W4C, {1, 1, 8, 4}}, 2048},
  };
  const T4<uint32_t> block{1, 1, 8, 4};
  // The space-to-depth view loads and stores in blocks of 16 columns. The widths 256 and 2048 are
  // multiples of 16, so its aligned dims still equal its real dims.
  const T4<uint32_t> s2d_block{1, 1, 16, 4};
  for (const Q7March& m : kQ7Marches) {
    const Q7Q7AConfig& config = Config(m.code);
    for (const Case& c : kCases) {
      const std::string label = std::string(m.name) + " " + c.name;
      SplitGraph g = MakeSplit(config, c.shape);
      const InstList insts = config.TransformSplitChannelMax(g.split);
      ASSERT_EQ(insts.size(), 2u) << label;
      const auto* reorder = dynamic_cast<const ReorderInst*>(insts[0].get());
      const auto* conv = dynamic_cast<const ConvInst*>(insts[1].get());
      // Fatal, because both pointers are dereferenced below and a cast to the wrong class gives
      // null.
      ASSERT_NE(reorder, nullptr) << label;
      ASSERT_NE(conv, nullptr) << label;
      EXPECT_EQ(reorder->name, "scm_reorder") << label;
      EXPECT_EQ(conv->name, "scm_conv") << label;
      const uint32_t n = c.shape.in.n;

      ASSERT_EQ(reorder->inputs.size(), 1u) << label;
      const Tensor& ri = *reorder->inputs[0];
      const Tensor& ro = *reorder->outputs.at(0);
      ExpectView(ri, *g.in, "in_reorder_input", LAYOUT_NHCW_8W4C, {n, 1, c.width, 4}, block, block, label);
      // The reorder output is also named after and placed on the input tensor; nothing but its
      // layout and load/store alignment sets it apart from the view being read.
      ExpectView(ro, *g.in, "in_reorder_output", LAYOUT_NHCW_8W4C_S2D, {n, 1, c.width, 4}, block, s2d_block, label);
      EXPECT_EQ(ri.sram_position, g.in->sram_position) << label;
      EXPECT_EQ(ro.sram_position, g.in->sram_position) << label << ": in place";
      EXPECT_EQ(ri.attributes->region, kFeatureModelInput) << label;
      // Only the view that reads the model input keeps that region. The reordered data is an
      // intermediate result and must not pass for a model input.
      EXPECT_EQ(ro.attributes->region, kFeatureNormal) << label;
      EXPECT_EQ(reorder->GetOutputWrittenRoi(), Roi({0, 0, 0, 0}, ro.GetRealDim())) << label;

      ASSERT_EQ(conv->inputs.size(), 3u) << label;
      // Compares addresses: the convolution must read the very tensor object the reorder writes,
      // not an equal view.
      EXPECT_EQ(conv->inputs[0].get(), &ro) << label;
      // Weight and bias are views too, with the same name, dims and element type as their sources
      // but with tensor and attributes of their own.
      for (const auto& [view, source] : {std::pair{conv->inputs[1], g.weight}, std::pair{conv->inputs[2], g.bias}}) {
        EXPECT_NE(view, source) << label;
        EXPECT_TRUE(view->IsRoot()) << label;
        EXPECT_NE(view->attributes, source->attributes) << label;
        EXPECT_EQ(view->name, source->name) << label;
        EXPECT_EQ(view->GetRealDim(), source->GetRealDim()) << label;
        EXPECT_EQ(view->GetElementType(), source->GetElementType()) << label;
      }
      const Tensor& co = *conv->outputs.at(0);
      // Half the columns with twice the channels, so the element count is kept: 256 x 4 and 128 x
      // 8 are both 1024.
      ExpectView(co, *g.out, "out_conv_output", LAYOUT_NHCW_8W4C, {n, 1, c.width / 2, 8}, block, block, label);
      EXPECT_EQ(co.sram_position, g.out->sram_position) << label;
      EXPECT_EQ(co.attributes->region, kFeatureNormal) << label;
      // The flag has to be carried over to the convolution's output view, although that view drops
      // the model output region.
      EXPECT_TRUE(co.attributes->channel_max_split_output) << label;
      EXPECT_EQ(conv->kernel, (HwPair<uint32_t>{1, 3})) << label;
      EXPECT_EQ(conv->padding, (HwPair<int32_t>{0, 0})) << label;
      EXPECT_EQ(conv->stride, (HwPair<uint32_t>{1, 2})) << label;
      EXPECT_EQ(conv->group_number, 1u) << label;
      EXPECT_EQ(conv->conv_type, NORMAL) << label;
      EXPECT_EQ(conv->GetOutputWrittenRoi(), Roi({0, 0, 0, 0}, co.GetRealDim())) << label;

      for (const auto& inst : insts) {
        EXPECT_EQ(inst->original_inst, g.split) << label;
        EXPECT_EQ(inst->core_id, 3) << label;
        EXPECT_EQ(inst->pe_number, 1) << label;
      }
      // Guards against the lowering relabelling the input itself while it reorders that input's
      // storage in place.
      EXPECT_EQ(g.in->GetLayout(), static_cast<uint32_t>(LAYOUT_NHCW_8W4C)) << label << ": the input keeps its own";
      EXPECT_EQ(g.in->GetRealDim(), c.shape.in) << label;
    }
  }
}

TEST(Q7TransformSplitChannelMaxTest, LinksToTheRootOfTheChain) {
  const Q7Q7AConfig& config = Config(kMarchQ7A);
  SplitGraph g = MakeSplit(config, {});
  auto model_inst = std::make_shared<SplitChannelMaxOutInst>("model", g.split->inputs, g.split->outputs);
  g.split->SetOriginalInst(model_inst.get());
  // Neither inst may link to the split inst, which is itself derived from the model inst.
  for (const auto& inst : config.TransformSplitChannelMax(g.split)) EXPECT_EQ(inst->original_inst, model_inst);
  // The layer group and segment are set only now because they are checked on the result of
  // TransformInsts, not on that of the direct call above.
  g.split->layer_group_id = 5;
  g.split->segment_id = 6;
  const InstList listed = config.TransformInsts({g.split});
  ASSERT_EQ(listed.size(), 2u);
  EXPECT_EQ(listed[0]->name, "scm_reorder");
  EXPECT_EQ(listed[1]->name, "scm_conv");
  for (const auto& inst : listed) {
    EXPECT_EQ(inst->original_inst, model_inst);
    EXPECT_EQ(inst->layer_group_id, 5);
    EXPECT_EQ(inst->segment_id, 6);
  }
}

// Each EXPECT_DEATH runs in a child process, so a refusal leaves the graph and the shared config
// intact for the next statement. The expected texts are matched as regular expressions anywhere in
// the error output.
TEST(Q7TransformSplitChannelMaxDeathTest, RefusesWhatOneRowCannotTake) {
  const Q7Q7AConfig& config = Config(kMarchQ7);
  const char* kWidth =
      "internal error: Input feature width of SplitChannelmaxOutput should be aligned at 8 and not be greater than "
      "2048.\n";
  {
    // 129 x 16 x 4 / 4 = 2064 is still a multiple of 8, so only the upper limit of 2048 is broken.
    SplitGraph g = MakeSplit(config, {{1, 129, 16, 2}, {1, 129, 16, 4}, LAYOUT_NHCW_8W4C, {1, 1, 8, 4}});
    EXPECT_DEATH(config.TransformSplitChannelMax(g.split), kWidth) << "width 2064";
  }
  {
    // 1000 elements per item: 5 x 25 x 8 in 8-channel blocks.
    SplitGraph g = MakeSplit(config, {{1, 5, 25, 2}, {1, 5, 25, 8}, LAYOUT_NCHW_8C, {1, 1, 1, 8}});
    // 1000 / 4 = 250 columns is not a multiple of 8 either, but the message expected is the empty
    // one and not the one about the width.
    EXPECT_DEATH(config.TransformSplitChannelMax(g.split), kEmptyInternalError) << "v 1000";
  }
  {
    SplitGraph g = MakeSplit(config, {});
    // Writes 4 of the 8 rows, so the region no longer covers the whole tensor as one consecutive
    // run.
    g.split->SetOutputWrittenRoi(Roi({0, 0, 0, 0}, {1, 4, 8, 1}));
    EXPECT_DEATH(config.TransformSplitChannelMax(g.split),
                 "internal error: input shall be sram consecutive, there should not be padding.\n")
        << "half the rows";
  }
  {
    SplitShape shape;
    shape.split_output = false;
    SplitGraph g = MakeSplit(config, shape);
    EXPECT_DEATH(config.TransformSplitChannelMax(g.split), kEmptyInternalError) << "not a split output";
  }
  {
    SplitGraph g = MakeSplit(config, {});
    // The bias is left out; the lowering needs exactly the input, weight and bias.
    auto two_inputs = std::make_shared<SplitChannelMaxOutInst>(
        "scm", std::vector<std::shared_ptr<Tensor>>{g.in, g.weight}, g.split->outputs);
    EXPECT_DEATH(config.TransformSplitChannelMax(two_inputs), kEmptyInternalError) << "two inputs";
    // Has the split channel max kind and valid tensors but is not a SplitChannelMaxOutInst, so
    // matching the kind alone is not enough to be lowered.
    auto other = std::make_shared<march_test::KindInst>(SPLIT_CHANNEL_MAX, g.split->inputs, g.split->outputs);
    EXPECT_DEATH(config.TransformSplitChannelMax(other), kEmptyInternalError) << "another class";
  }
}

}  // namespace
}  // namespace qxdk
