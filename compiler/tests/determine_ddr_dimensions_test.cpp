// DetermineDdrDimensions: DDR block alignment, aligned and DDR dims, and the final-alignment sweep.
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>

#include "common/layout_helpers.h"
#include "common/tqf_base.h"
#include "compiler/compiler.h"
#include "compiler/ddr_dimensions.h"
#include "compiler/tests/compiler_test_support.h"
#include "inst/checked_inst_makers.h"
#include "inst/conv_insts.h"
#include "inst/elementwise_insts.h"
#include "inst/matrix_insts.h"
#include "inst/pool_insts.h"
#include "inst/shape_insts.h"
#include "inst/view_insts.h"
#include "march/q7q7a_config.h"
#include "march/v31_config.h"
#include "runtime/layout/layout_table.h"

namespace qxdk {
namespace {

using testing::MakeFeature;
using U4 = T4<uint32_t>;

// A march whose layout alignments a test chooses by tensor name (1x1x1x1 otherwise), so that the
// rules below can be followed by hand.
template <typename Base>
class ChosenAlignments : public Base {
 public:
  explicit ChosenAlignments(uint32_t code) : Base(code) {}
  // Each tensor the instructions use gets an entry, so a test names just the tensors whose
  // alignment matters to it. A name in chosen that matches no tensor has no effect.
  TensorAlignmentMap DetermineTensorAlignments(const std::vector<std::shared_ptr<Inst>>& insts) const override {
    TensorAlignmentMap map;
    for (Tensor* t : CollectUniqueTensors(insts.begin(), insts.end())) {
      const auto it = chosen.find(t->name);
      map[t] = it == chosen.end() ? U4(1, 1, 1, 1) : it->second;
    }
    return map;
  }
  // Keyed by tensor name and read when DetermineDdrDimensions asks for the alignments, so fill it
  // before that call.
  std::map<std::string, U4> chosen;
};

// Builds a 1x1 convolution whose output keeps the input's height and width. The tensors are named
// after the convolution (name_w, name_b, name_out), which is how a test picks their alignments. In
// the inputs, index 0 is the feature, 1 the weight and 2 the bias.
std::shared_ptr<ConvInst> MakeConv(const std::string& name, const std::shared_ptr<Tensor>& in, uint32_t out_c,
                                   uint32_t group, int32_t conv_type) {
  auto weight = Tensor::CreateWeight(name + "_w", ELEMENT_TYPE_INT8);
  weight->SetDefaultDimVectorMapper(false);
  // Each kernel sees just the channels of its own group: 16 input channels in 16 groups leave a
  // weight c of 1. The division expects the group count to divide the channels evenly.
  weight->SetRealDimVector({out_c, 1, 1, in->real_dim.c / group});
  auto bias = Tensor::CreateBias(name + "_b", ELEMENT_TYPE_INT32);
  bias->SetChannelDimVectorMapper();
  bias->SetRealDimVector({out_c});
  auto out = MakeFeature(name + "_out", {1, in->real_dim.h, in->real_dim.w, out_c});
  auto conv = MakeInst<ConvInst>(name, in, weight, bias, nullptr, out, HwPair<uint32_t>{1, 1}, HwPair<int32_t>{0, 0},
                                 HwPair<uint32_t>{1, 1}, group);
  // The type is set apart from the group count, so a depthwise caller has to pass both a matching
  // group and DEPTHWISE.
  conv->conv_type = conv_type;
  return conv;
}

// Reads the final alignment, the value that the sweep over the instructions raises or replaces.
// The layout alignment it starts from stays readable in inplace_alignment.
U4 Final(const std::shared_ptr<Tensor>& t) { return t->attributes->stage_dim_a; }

TEST(DdrDimensionsTest, SecondGenerationConvolutionOutputsGetHeightEight) {
  struct Case {
    const char* name;
    uint32_t march;
    uint32_t want_h;
  };
  const Case kCases[] = {{"V31", kMarchV31, 8}, {"Q7A keeps the height", kMarchQ7A, 2}};
  for (const Case& c : kCases) {
    std::unique_ptr<MarchConfig> march;
    std::map<std::string, U4> chosen{{"conv_out", {1, 2, 1, 16}}};
    // chosen belongs to the test's own class and not to MarchConfig, so it is filled through the
    // concrete pointer before the object moves into the base pointer.
    if (c.march == kMarchV31) {
      auto m = std::make_unique<ChosenAlignments<V31Config>>(c.march);
      m->chosen = chosen;
      march = std::move(m);
    } else {
      auto m = std::make_unique<ChosenAlignments<Q7Q7AConfig>>(c.march);
      m->chosen = chosen;
      march = std::move(m);
    }
    auto conv = MakeConv("conv", MakeFeature("x", {1, 4, 4, 3}), 5, 1, NORMAL);
    DetermineDdrDimensions(*march, {conv});
    EXPECT_EQ(Final(conv->outputs[0]), U4(1, c.want_h, 1, 16)) << c.name;
    EXPECT_EQ(Final(conv->inputs[1]).n, 16u) << c.name;  // weight n follows the output channels
    EXPECT_EQ(Final(conv->inputs[2]).n, 16u) << c.name;
    // The layout alignment keeps its height of 2 even where the final alignment went up to 8.
    EXPECT_EQ(conv->outputs[0]->attributes->inplace_alignment, U4(1, 2, 1, 16)) << c.name;
    // The aligned dims come from the layout alignment: 4 rows are already a multiple of 2 and stay
    // 4, where the final height of 8 would have made them 8. The 5 channels round up to 16.
    EXPECT_EQ(conv->outputs[0]->GetAlignedDim(), U4(1, 4, 4, 16)) << c.name;
  }
}

// The depthwise convolution widens its input's channel alignment after the convolution that
// writes that input has run its rule; only a restarted sweep carries the wider channels back
// into the first convolution's weight.
TEST(DdrDimensionsTest, V31DepthwiseInputGrowthRestartsTheSweep) {
  ChosenAlignments<V31Config> march(kMarchV31);
  // The first output asks for 16 channels and the depthwise output for 32, so the wider value has
  // to travel against the instruction order.
  march.chosen = {{"first_out", {1, 1, 1, 16}}, {"dw_out", {1, 1, 1, 32}}};
  auto first = MakeConv("first", MakeFeature("x", {1, 4, 4, 8}), 16, 1, NORMAL);
  // The first convolution's output is the very tensor the depthwise one reads, so a change to its
  // alignment is seen by both.
  auto dw = MakeConv("dw", first->outputs[0], 16, 16, DEPTHWISE);
  DetermineDdrDimensions(march, {first, dw});
  EXPECT_EQ(Final(first->outputs[0]), U4(1, 8, 1, 32));
  // This is the check that needs the second pass: the first visit sets the weight from the 16
  // channels its output then had, and nothing later in the same pass returns to it.
  EXPECT_EQ(Final(first->inputs[1]).n, 32u);
  EXPECT_EQ(Final(dw->outputs[0]), U4(1, 8, 1, 32));
}

// The phase convolutions of one transposed convolution share its bias (and a weight may be shared
// alike): a later convolution that raises the shared operand's channel unit restarts the sweep, so
// the earlier one is cut into halves where the operand is, as its two units read it.
TEST(DdrDimensionsTest, ConvolutionsSharingAnOperandAreCutWhereItIs) {
  struct Case {
    const char* name;
    uint32_t shared;  // the input index of the shared operand
  };
  const Case kCases[] = {{"shared bias", 2}, {"shared weight", 1}};
  for (const Case& c : kCases) {
    ChosenAlignments<V31Config> march(kMarchV31);
    // The narrow convolution comes first in the list, so its rule has already run with 16 when the
    // wide one raises the shared operand to 32.
    march.chosen = {{"narrow_out", {1, 1, 1, 16}}, {"wide_out", {1, 1, 1, 32}}};
    auto narrow = MakeConv("narrow", MakeFeature("x", {1, 4, 4, 8}), 48, 1, NORMAL);
    auto wide = MakeConv("wide", MakeFeature("y", {1, 4, 4, 8}), 48, 1, NORMAL);
    // Both convolutions have 8 input and 48 output channels, so the swapped-in operand has the
    // same shape as the one it replaces.
    wide->inputs[c.shared] = narrow->inputs[c.shared];
    DetermineDdrDimensions(march, {narrow, wide});
    EXPECT_EQ(Final(narrow->inputs[c.shared]).n, 32u) << c.name;
    // The narrow output asked for just 16 channels. It gets 32 through the shared operand, and the
    // checks on inputs 1 and 2 below show that the operand it does not share follows too.
    EXPECT_EQ(Final(narrow->outputs[0]), U4(1, 8, 1, 32)) << c.name;
    EXPECT_EQ(Final(wide->outputs[0]), U4(1, 8, 1, 32)) << c.name;
    EXPECT_EQ(Final(narrow->inputs[1]).n, 32u) << c.name;
    EXPECT_EQ(Final(narrow->inputs[2]).n, 32u) << c.name;
  }
}

TEST(DdrDimensionsTest, AlignedAndDdrDimsFollowPaddingAndMinimumAlignment) {
  ChosenAlignments<Q7Q7AConfig> march(kMarchQ7A);
  march.chosen = {{"x", {1, 2, 4, 8}}};
  auto x = MakeFeature("x", {1, 5, 6, 3});
  // Entries 0 and 2 pad the width, and entries 1 and 3 pad the height.
  x->attributes->ddr_padding = {1, 2, 3, 4};
  auto inst = testing::MakeKindInst(NOP, "n", {x});
  DetermineDdrDimensions(march, {inst});
  // The aligned dims leave the padding out: 5 rows round to 6, 6 columns to 8 and 3 channels to 8.
  EXPECT_EQ(x->GetAlignedDim(), U4(1, 6, 8, 8));
  // Padding is added before rounding: 11 rows round up to 12 by the alignment of 2, and 10 columns
  // to 12 by the alignment of 4.
  EXPECT_EQ(x->attributes->ddr_dim, U4(1, 12, 12, 8));  // h 5+2+4, w 6+1+3
  EXPECT_EQ(Final(x), U4(1, 2, 4, 8));
}

TEST(DdrDimensionsTest, ShortPaddingVectorIsOutOfRange) {
  ChosenAlignments<Q7Q7AConfig> march(kMarchQ7A);
  auto x = MakeFeature("x", {1, 5, 6, 3});
  // Three entries are one short of the four that are read. Their being zero does not help, and the
  // error is an exception the caller can catch rather than an abort.
  x->attributes->ddr_padding = {0, 0, 0};
  EXPECT_THROW(DetermineDdrDimensions(march, {testing::MakeKindInst(NOP, "n", {x})}), std::out_of_range);
}

// A resizer input's DDR block holds whole W granules of the resizer (16 columns on the first
// generation, 32 on the second) and reaches the resizer's least height and width.
TEST(DdrDimensionsTest, ResizerInputsTakeTheResizerGranulesAndMinimums) {
  struct Case {
    const char* name;
    std::function<std::unique_ptr<MarchConfig>()> march;
    U4 dims;
    U4 want_alignment;
    U4 want_ddr_dim;
  };
  const auto q7 = [] { return std::make_unique<ChosenAlignments<Q7Q7AConfig>>(kMarchQ7); };
  const auto v31 = [] { return std::make_unique<ChosenAlignments<V31Config>>(kMarchV31); };
  // A minimum shows up as an alignment just where the tensor is too small: 64 rows leave h at 1,
  // while 20 rows raise it to 32. Width rounds to whole granules, so 40 columns become 48 with a
  // granule of 16 and 64 with one of 32.
  const Case cases[] = {
      {"first generation, W 40 to the 16-column granule", q7, {1, 64, 40, 3}, {1, 1, 16, 1}, {1, 64, 48, 3}},
      {"first generation, 20 rows and 24 columns to the least 32 x 32",
       q7,
       {1, 20, 24, 1},
       {1, 32, 32, 1},
       {1, 32, 32, 1}},
      {"second generation, W 40 to the 32-column granule", v31, {1, 64, 40, 3}, {1, 1, 32, 1}, {1, 64, 64, 3}},
      {"second generation, one row to the least 2", v31, {1, 1, 64, 3}, {1, 2, 32, 1}, {1, 2, 64, 3}},
      {"a granule of 8 and a least height of 16",
       [] {
         // The limits are read from the march's resizer_config, so changed values must carry
         // through: 10 rows grow to 16, and 32 columns are already a multiple of 8.
         auto march = std::make_unique<ChosenAlignments<V31Config>>(kMarchV31);
         march->resizer_config.resizer_value_b = 8;
         march->resizer_config.resizer_min_height = 16;
         march->resizer_config.resizer_min_width = 8;
         return march;
       },
       {1, 10, 32, 3},
       {1, 16, 8, 1},
       {1, 16, 32, 3}},
  };
  for (const Case& c : cases) {
    const std::unique_ptr<MarchConfig> march = c.march();
    auto x = MakeFeature("x", c.dims);
    // A resizer input has to be a model input as well, or DetermineDdrDimensions stops with the
    // internal error tested further down.
    x->attributes->region = kFeatureModelInput;
    x->attributes->input_source = kInputFromResizer;
    // No alignments are chosen here, so each layout alignment is 1x1x1x1 and whatever exceeds that
    // in the results comes from the resizer rule.
    DetermineDdrDimensions(*march, {testing::MakeKindInst(NOP, "n", {x})});
    EXPECT_EQ(x->attributes->min_loadstore_alignment, c.want_alignment) << c.name;
    EXPECT_EQ(x->attributes->ddr_dim, c.want_ddr_dim) << c.name;
  }
}

TEST(DdrDimensionsDeathTest, InconsistentInputsAreInternalErrors) {
  ChosenAlignments<V31Config> march(kMarchV31);
  auto resizer_not_input = MakeFeature("r", {1, 4, 4, 3});
  // The region is left as MakeFeature made it, which contradicts the resizer source and triggers
  // the check.
  resizer_not_input->attributes->input_source = kInputFromResizer;
  EXPECT_DEATH(DetermineDdrDimensions(march, {testing::MakeKindInst(NOP, "n", {resizer_not_input})}),
               "internal error: resizer input r must be a model input");
  // The child covers the first 2 of its parent's 4 rows. Alignments are accepted on root tensors,
  // so passing a child to the instruction is refused.
  auto child = MakeFeature("big", {1, 4, 4, 8})->CreateChild(Roi({0, 0, 0, 0}, {1, 2, 4, 8}));
  EXPECT_DEATH(DetermineDdrDimensions(march, {testing::MakeKindInst(NOP, "n", {child})}),
               "attributes must be set from root tensors");
}

// Answers every estimate with the cycle count the test sets.
class EstimatedMarch : public Q7Q7AConfig {
 public:
  EstimatedMarch() : Q7Q7AConfig(kMarchQ7A) {}
  // The instruction is ignored, so each layer gets the same new estimate and the layers differ
  // only in their earlier cycles and their growth.
  std::shared_ptr<TQFBase> EvaluateInstPerformance(const Inst&) const override {
    auto record = std::make_shared<TQFBase>();
    record->cost = cycles;
    return record;
  }
  // The estimate after alignment. Against the 2000000 cycles recorded before, the advice prints
  // 2ms -> 2.5ms, so a million cycles count as one millisecond here.
  uint64_t cycles = 2500000;
};

TEST(AlignedLayerAdviceTest, NotesGrowthAboveTenPercentOnSlowerLayers) {
  CompilerOptions options = testing::OptionsFor(kMarchQ7A);
  options.advice_us = 10;
  std::vector<std::string> log;
  auto compiler = testing::MakeRecordingCompiler(options,
                                                 {MakeConv("conv", MakeFeature("x", {1, 4, 4, 3}), 5, 1, NORMAL),
                                                  MakeConv("small", MakeFeature("y", {1, 4, 4, 3}), 10, 1, NORMAL),
                                                  MakeConv("unmeasured", MakeFeature("z", {1, 4, 4, 3}), 5, 1, NORMAL)},
                                                 log);
  // The march is replaced after the compiler is built and before the advice runs, so that the
  // advice asks this one for its estimates.
  compiler->march_config = std::make_unique<EstimatedMarch>();
  // Outputs are aligned to 16 channels and kernels not at all, as a common start. The lines after
  // the loop then change single layers.
  for (const auto& inst : compiler->insts) {
    inst->outputs[0]->attributes->min_sram_layout_alignment = U4(1, 1, 1, 16);
    inst->inputs[1]->attributes->min_sram_layout_alignment = U4(1, 1, 1, 1);
  }
  // 10 channels aligned to 11 grow by exactly 10 percent: no note.
  compiler->insts[1]->outputs[0]->attributes->min_sram_layout_alignment = U4(1, 1, 1, 11);
  // The kernel of "conv" grows from 3 to 8 input channels.
  compiler->insts[0]->inputs[1]->attributes->min_sram_layout_alignment = U4(1, 1, 1, 8);
  // The layer "unmeasured" has no entry. Its output grows from 5 to 16 channels just like that of
  // "conv", yet without an earlier figure it gets no note.
  const std::map<int32_t, uint64_t> before{{compiler->insts[0]->id, 2000000}, {compiler->insts[1]->id, 2000000}};
  ::testing::internal::CaptureStdout();
  AdviseAlignedLayers(*compiler, before);
  // The whole output is compared, so a note for either other layer would fail the test. The
  // percentages are cut, not rounded: 5 to 16 channels is 11 / 5 = 220%, and 3 to 8 is 5 / 3 =
  // 166%.
  EXPECT_EQ(::testing::internal::GetCapturedStdout(),
            "advice: Layer \"conv\" becomes slow (2ms -> 2.5ms). Output is aligned from 1x4x4x5 to 1x4x4x16 (+220%). "
            "Kernel is aligned from 5x1x1x3 to 5x1x1x8 (+166%). \n");
}

// Like MakeFeature, but with the layout and element type chosen by the caller, since the DDR block
// rules depend on both.
std::shared_ptr<Tensor> InLayout(const std::string& name, const U4& dims, uint32_t layout,
                                 uint32_t element_type = ELEMENT_TYPE_INT8) {
  auto t = Tensor::CreateFeature(name, element_type);
  t->SetDefaultDimVectorMapper(false);
  t->SetRealDimVector({dims.n, dims.h, dims.w, dims.c});
  t->attributes->layout = layout;
  return t;
}

// Reads the block that the DDR dims are rounded to, which is kept apart from the final alignment
// that Final reads.
U4 DdrBlock(const std::shared_ptr<Tensor>& t) { return t->attributes->min_loadstore_alignment; }

// The layout alignment of every tensor here is its layout's block, as the block check needs.
TEST(DdrDimensionsTest, AcceleratorTensorRowsCoverOneDdrAccess) {
  struct Case {
    const char* name;
    uint32_t layout;
    uint32_t element_type;
    uint32_t bus_width;
    bool accelerator;
    uint32_t linked_layout;  // LAYOUT_NUM: no link
    U4 want;
  };
  // The innermost dimension grows until one row fills a bus access: with 64 bytes, 32 int8
  // channels double to 64, while 32 int16 channels already take 64 bytes. In NCHW the row runs
  // along W, so 8 columns become 16. The linked case joins x's own 32 channels with the 16 columns
  // of its linked tensor.
  const Case kCases[] = {
      {"32 int8 channels of a 64-byte access", LAYOUT_NHWC_32C, ELEMENT_TYPE_INT8, 64, true, LAYOUT_NUM, {1, 1, 1, 64}},
      {"16-bit elements fill it sooner", LAYOUT_NHWC_32C, ELEMENT_TYPE_INT16, 64, true, LAYOUT_NUM, {1, 1, 1, 32}},
      {"W innermost in NCHW", LAYOUT_NCHW_8W, ELEMENT_TYPE_INT8, 16, true, LAYOUT_NUM, {1, 1, 16, 1}},
      {"one access already", LAYOUT_NHWC_32C, ELEMENT_TYPE_INT8, 16, true, LAYOUT_NUM, {1, 1, 1, 32}},
      {"not used on the accelerator", LAYOUT_NHWC_32C, ELEMENT_TYPE_INT8, 64, false, LAYOUT_NUM, {1, 1, 1, 32}},
      {"the linked tensor's block and order",
       LAYOUT_NHWC_32C,
       ELEMENT_TYPE_INT8,
       16,
       true,
       LAYOUT_NCHW_8W,
       {1, 1, 16, 32}},
  };
  for (const Case& c : kCases) {
    ChosenAlignments<V31Config> march(kMarchV31);
    march.bus_width = c.bus_width;
    // The layout's own block is used as the alignment, so growth beyond it comes from the bus
    // width or the link.
    march.chosen = {{"x", GetLayoutBlockShape(c.layout)}};
    auto x = InLayout("x", {1, 4, 32, 64}, c.layout, c.element_type);
    x->attributes->tnx_op_flag = c.accelerator;
    // Declared outside the branch so that the tensor outlives the call below. The link does not
    // keep it alive, and an expired one is an internal error.
    std::shared_ptr<Tensor> linked;
    if (c.linked_layout != LAYOUT_NUM) {
      linked = InLayout("linked", {1, 4, 32, 64}, c.linked_layout);
      x->attributes->linked_tensor = linked;
    }
    DetermineDdrDimensions(march, {testing::MakeKindInst(NOP, "n", {x})});
    EXPECT_EQ(DdrBlock(x), c.want) << c.name;
    // Rounding up once more must change nothing, which holds exactly when each DDR dim is a
    // multiple of the wanted block.
    EXPECT_EQ(x->attributes->ddr_dim.AlignCeil(c.want), x->attributes->ddr_dim) << c.name;
  }
}

TEST(DdrDimensionsTest, SoftwareTransposedTensorAndBusAlignedChannelsWidenTheBlock) {
  struct Case {
    const char* name;
    uint32_t march;
    bool transposed;
    bool bus_aligned;
    uint32_t element_type;
    U4 want_block;
    U4 want_ddr;
  };
  // An access is 16 bytes, so it holds 16 int8 or 8 int16 elements. The transposed tensor rounds
  // its 5 columns to 16 or 8, and the bus-aligned one rounds its 3 channels to 16 or 8.
  const Case kCases[] = {
      {"transposed int8 W reaches one access", kMarchV31, true, false, ELEMENT_TYPE_INT8, {1, 1, 16, 1}, {1, 3, 16, 3}},
      {"transposed int16 W", kMarchV31, true, false, ELEMENT_TYPE_INT16, {1, 1, 8, 1}, {1, 3, 8, 3}},
      {"bus-aligned int8 channels", kMarchV31, false, true, ELEMENT_TYPE_INT8, {1, 1, 1, 16}, {1, 3, 5, 16}},
      {"bus-aligned int16 channels", kMarchV31, false, true, ELEMENT_TYPE_INT16, {1, 1, 1, 8}, {1, 3, 5, 8}},
      {"bus-aligned channels only on the second generation",
       kMarchQ7A,
       false,
       true,
       ELEMENT_TYPE_INT8,
       {1, 1, 1, 1},
       {1, 3, 5, 3}},
  };
  for (const Case& c : kCases) {
    std::unique_ptr<MarchConfig> march;
    if (c.march == kMarchV31) {
      march = std::make_unique<ChosenAlignments<V31Config>>(c.march);
    } else {
      march = std::make_unique<ChosenAlignments<Q7Q7AConfig>>(c.march);
    }
    // The bus width is a member of MarchConfig, so the base pointer is enough here, and both
    // marches are tested with the same access size.
    march->bus_width = 16;
    auto x = InLayout("x", {1, 3, 5, 3}, LAYOUT_NHWC_NATIVE, c.element_type);
    x->attributes->software_transposed = c.transposed;
    // The kind is set in each case but matters only together with software_transposed: the cases
    // without that flag keep W at 5.
    x->attributes->software_transpose_kind = 2;
    x->attributes->bus_aligned_channels = c.bus_aligned;
    DetermineDdrDimensions(*march, {testing::MakeKindInst(NOP, "n", {x})});
    EXPECT_EQ(DdrBlock(x), c.want_block) << c.name;
    EXPECT_EQ(x->attributes->ddr_dim, c.want_ddr) << c.name;
  }
}

TEST(DdrDimensionsDeathTest, DdrBlockInconsistenciesAreInternalErrors) {
  struct Case {
    const char* name;
    std::function<void(Tensor&)> set_up;
    const char* message;
  };
  const Case kCases[] = {
      {"unknown transposition", [](Tensor& t) { t.attributes->software_transposed = true; }, "not implemented"},
      {"manual block below one access",
       [](Tensor& t) {
         // The accelerator flag brings x under the one-access rule. Its native layout is too small
         // for that, and a block marked as set by hand must not be widened.
         t.attributes->tnx_op_flag = true;
         t.attributes->manual_valid_ddr_block = true;
       },
       "software transposed tensor has manually set valid DDR block, so it should not come here"},
      {"expired link",
       [](Tensor& t) {
         t.attributes->tnx_op_flag = true;
         // The temporary is the tensor's sole owner, so it is gone when this statement ends and
         // the link is already dead when the dims are determined.
         t.attributes->linked_tensor = InLayout("gone", {1, 1, 1, 1}, LAYOUT_NHWC_NATIVE);
       },
       "x's linked tensor has expired"},
  };
  for (const Case& c : kCases) {
    ChosenAlignments<V31Config> march(kMarchV31);
    auto x = InLayout("x", {1, 3, 5, 3}, LAYOUT_NHWC_NATIVE);
    c.set_up(*x);
    // The message is matched as a pattern against the error output of a separate process, so the
    // abort does not end the loop over the cases.
    EXPECT_DEATH(DetermineDdrDimensions(march, {testing::MakeKindInst(NOP, "n", {x})}), c.message) << c.name;
  }
}

// Joins a and b, 16 channels each, along the channel axis into out with 32 channels, as a view.
// The constructor does not bind the pieces: each test calls BindViewTensors itself or leaves it
// out on purpose. The region given for out decides whether the view touches a model tensor.
struct ViewFixture {
  explicit ViewFixture(uint32_t out_region) {
    march.chosen = {{"a", {1, 1, 1, 16}}, {"b", {1, 1, 1, 16}}, {"out", {1, 1, 1, 32}}};
    a = InLayout("a", {1, 4, 4, 16}, LAYOUT_NHWC_NATIVE);
    b = InLayout("b", {1, 4, 4, 16}, LAYOUT_NHWC_NATIVE);
    out = InLayout("out", {1, 4, 4, 32}, LAYOUT_NHWC_NATIVE);
    out->attributes->region = out_region;
    concat = MakeConcatSplitInst("concat", 3, {a, b}, {out}, {0});
    concat->view_mode = 1;
  }
  ChosenAlignments<V31Config> march{kMarchV31};
  std::shared_ptr<Tensor> a, b, out;
  std::shared_ptr<ConcatSplitInst> concat;
};

TEST(DdrDimensionsTest, PureViewPiecesTakeTheJoinedTensorsDdrDims) {
  ViewFixture f(kFeatureNormal);
  f.concat->BindViewTensors(f.march);
  DetermineDdrDimensions(f.march, {f.concat});
  // The piece has 16 channels of its own, but its rows lie inside the joined tensor, so stepping
  // from one column to the next covers 32 channels. The aligned dims checked below still describe
  // the piece alone.
  EXPECT_EQ(f.a->attributes->ddr_dim, U4(1, 4, 4, 32));
  EXPECT_EQ(f.b->attributes->ddr_dim, U4(1, 4, 4, 32));
  EXPECT_EQ(f.a->GetAlignedDim(), U4(1, 4, 4, 16));
}

TEST(DdrDimensionsTest, ViewTouchingModelTensorsKeepsItsPiecesDdrDims) {
  ViewFixture f(kFeatureModelOutput);
  f.concat->BindViewTensors(f.march);  // binds nothing: the runtime moves model tensors
  DetermineDdrDimensions(f.march, {f.concat});
  // Unbound, the piece is a buffer of its own and needs no room for its neighbour's channels.
  EXPECT_EQ(f.a->attributes->ddr_dim, U4(1, 4, 4, 16));
  EXPECT_EQ(f.out->attributes->ddr_dim, U4(1, 4, 4, 32));
}

TEST(DdrDimensionsDeathTest, ViewLinksThatDisagreeWithTheViewAreInternalErrors) {
  {
    // Without the bind step, a view between ordinary tensors has no pieces, and the sweep refuses
    // it.
    ViewFixture f(kFeatureNormal);
    EXPECT_DEATH(DetermineDdrDimensions(f.march, {f.concat}), "out of the view concat has no view pieces");
  }
  {
    ViewFixture f(kFeatureNormal);
    f.concat->BindViewTensors(f.march);
    // Set after binding, so that the bind step succeeds and the conflict is first met when the
    // dims are determined.
    f.out->attributes->software_transposed = true;
    f.out->attributes->software_transpose_kind = 2;
    EXPECT_DEATH(DetermineDdrDimensions(f.march, {f.concat}), "out of the view concat is transposed by software");
  }
  {
    ViewFixture f(kFeatureModelOutput);
    // Sets by hand the link that BindViewTensors would not make for a model output.
    f.a->attributes->view_root = f.out;
    EXPECT_DEATH(DetermineDdrDimensions(f.march, {f.concat}), "a of concat touches a model tensor but is bound");
  }
}

TEST(DdrDimensionsTest, SpaceToBatchOutputNHoldsTheWholeBlock) {
  ChosenAlignments<V31Config> march(kMarchV31);
  // The block of 2 x 3 turns one batch into 6 and cuts 4 x 6 down to 2 x 2. The final n is
  // therefore 6, which keeps the batches of one block together.
  auto out = MakeFeature("out", {6, 2, 2, 3});
  auto s2b = MakeInst<SpaceToBatchInst>("s2b", MakeFeature("x", {1, 4, 6, 3}), out);
  s2b->block_h_ = 2;
  s2b->block_w_ = 3;
  DetermineDdrDimensions(march, {s2b});
  EXPECT_EQ(Final(out), U4(6, 1, 1, 1));
}

TEST(DdrDimensionsTest, ChannelMaxOutputHeightFollowsItsMultiplier) {
  struct Case {
    const char* name;
    uint32_t march;
    uint32_t input_layout;
    int32_t mode;
    uint32_t want_h;
  };
  // The multiplier is 3 and the output's layout height is 1, so the product is 3. It is rounded up
  // to 4 only when the mode returns the value alone and the input has the block that belongs to
  // the march; the same 2H8W layout gives 3 on V31 and 4 on V3E.
  const Case kCases[] = {
      {"value only in the 2H16W block rounds to even rows", kMarchV31, LAYOUT_NHWC_2H16W8C, 2, 4},
      {"index and value keep the product", kMarchV31, LAYOUT_NHWC_2H16W8C, 3, 3},
      {"another block keeps the product", kMarchV31, LAYOUT_NHWC_2H8W8C, 2, 3},
      {"V3E's block is 2H8W", kMarchV3E, LAYOUT_NHWC_2H8W8C, 2, 4},
  };
  for (const Case& c : kCases) {
    // V31Config serves both marches here, and the code passed to it tells them apart.
    ChosenAlignments<V31Config> march(c.march);
    march.chosen = {{"x", GetLayoutBlockShape(c.input_layout)}};
    auto out = MakeFeature("out", {1, 4, 16, 3});
    auto channel_max = MakeChannelMaxInst("max", InLayout("x", {1, 4, 16, 24}, c.input_layout), out);
    channel_max->reserved = 3;
    channel_max->return_choice = c.mode;
    DetermineDdrDimensions(march, {channel_max});
    EXPECT_EQ(Final(out), U4(1, c.want_h, 1, 1)) << c.name;
  }
}

// The rule sets the output's final alignment instead of raising it: on the second generation a
// taller layout alignment comes down to 8 rows.
TEST(DdrDimensionsTest, Conv3dReplacesTheOutputsFinalAlignment) {
  struct Case {
    const char* name;
    uint32_t march;
    bool sumin;
    U4 want;
  };
  const Case kCases[] = {{"V31", kMarchV31, false, {1, 8, 1, 4}},
                         {"V31 with a sumin", kMarchV31, true, {1, 8, 1, 32}},
                         {"Q7A", kMarchQ7A, false, {1, 16, 1, 4}}};
  for (const Case& c : kCases) {
    // The output's layout height of 16 lies above the 8 rows of the second generation, so a rule
    // that only raised the value would leave 16. The sumin's 32 channels reach the output in the
    // case that has one; without it the output keeps 4.
    std::map<std::string, U4> chosen{{"out", {1, 16, 1, 4}}, {"w", {2, 1, 1, 32}}, {"s", {1, 1, 1, 32}}};
    std::unique_ptr<MarchConfig> march;
    if (c.march == kMarchV31) {
      auto m = std::make_unique<ChosenAlignments<V31Config>>(c.march);
      m->chosen = chosen;
      march = std::move(m);
    } else {
      auto m = std::make_unique<ChosenAlignments<Q7Q7AConfig>>(c.march);
      m->chosen = chosen;
      march = std::move(m);
    }
    auto weight = Tensor::CreateWeight("w", ELEMENT_TYPE_INT8);
    weight->SetDefaultDimVectorMapper(false);
    weight->SetRealDimVector({4, 1, 1, 32});
    weight->attributes->layout = LAYOUT_NCHW_2N32C;
    auto bias = Tensor::CreateBias("b", ELEMENT_TYPE_INT32);
    bias->SetChannelDimVectorMapper();
    bias->SetRealDimVector({4});
    auto out = MakeFeature("out", {1, 4, 4, 4});
    std::vector<std::shared_ptr<Tensor>> ins{MakeFeature("x", {1, 4, 4, 32}), weight, bias};
    // The sumin is optional and goes last, after the bias, as input 3.
    if (c.sumin) ins.push_back(InLayout("s", {1, 4, 4, 4}, LAYOUT_NHWC_32C));
    auto conv3d = MakeInst<Conv3dInst>("conv3d", ins, std::vector{out});
    DetermineDdrDimensions(*march, {conv3d});
    EXPECT_EQ(Final(out), c.want) << c.name;
  }
}

// The first generation's product reads A's rows from the start of A's blocks: its tiles, and
// those of the endian conversion that stores it, start at multiples of A's block width. The
// second generation's views start anywhere in A.
TEST(DdrDimensionsTest, FirstGenerationProductsAreCutAtTheBlocksOfTheirFirstInput) {
  struct Case {
    const char* name;
    uint32_t march;
    uint32_t a_layout;
    uint32_t product_w, stored_w;
  };
  const Case kCases[] = {{"velna", kMarchQ7, LAYOUT_NHCW_8W4C, 8, 8},
                         {"velna2", kMarchQ7A, LAYOUT_NHCW_8W4C, 8, 8},
                         {"doraq", kMarchV31, LAYOUT_NHCW_2H16W8C, 1, 2}};
  for (const Case& c : kCases) {
    std::unique_ptr<MarchConfig> march;
    // This block is one column wide, so a final width above 1 on product or stored does not come
    // from their own layout.
    const U4 word_block = GetLayoutBlockShape(LAYOUT_NHWC_32C);
    std::map<std::string, U4> chosen{
        {"a", GetLayoutBlockShape(c.a_layout)}, {"product", word_block}, {"stored", word_block}};
    if (c.march == kMarchV31) {
      auto m = std::make_unique<ChosenAlignments<V31Config>>(c.march);
      m->chosen = chosen;
      march = std::move(m);
    } else {
      auto m = std::make_unique<ChosenAlignments<Q7Q7AConfig>>(c.march);
      m->chosen = chosen;
      march = std::move(m);
    }
    // 197 columns are 24 blocks of 8 and 5 more, so the width does not divide evenly into A's
    // blocks.
    auto a = InLayout("a", {1, 1, 197, 16}, c.a_layout);
    auto product = InLayout("product", {1, 1, 197, 1}, LAYOUT_NHWC_32C, ELEMENT_TYPE_INT32);
    auto stored = InLayout("stored", {1, 1, 197, 1}, LAYOUT_NHWC_32C, ELEMENT_TYPE_INT32);
    auto mm =
        MakeInst<MatrixMultiplyInst>("mm", std::vector<std::shared_ptr<Tensor>>{a, MakeFeature("b", {1, 1, 1, 16})},
                                     std::vector<std::shared_ptr<Tensor>>{product});
    auto endian = MakeConvertEndianInst(
        "endian", {product, MakeFeature("swap", {1, 1, 1, 16}), MakeFeature("swap_bias", {1, 1, 1, 16})}, {stored});
    // The endian conversion reads the product and writes stored, so A's block width has to pass
    // through both instructions to reach the last tensor.
    DetermineDdrDimensions(*march, {mm, endian});
    EXPECT_EQ(Final(product).w, c.product_w) << c.name;
    EXPECT_EQ(Final(stored).w, c.stored_w) << c.name;
  }
}

}  // namespace
}  // namespace qxdk
