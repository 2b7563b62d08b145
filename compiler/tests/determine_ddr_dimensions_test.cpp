// DetermineDdrDimensions: DDR block alignment, aligned and DDR dims, and the final-alignment sweep.
#include <gtest/gtest.h>

#include <map>
#include <stdexcept>
#include <string>

#include "common/tqf_base.h"
#include "compiler/compiler.h"
#include "compiler/ddr_dimensions.h"
#include "compiler/tests/compiler_test_support.h"
#include "inst/conv_insts.h"
#include "march/q7q7a_config.h"
#include "march/v31_config.h"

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
  TensorAlignmentMap DetermineTensorAlignments(const std::vector<std::shared_ptr<Inst>>& insts) const override {
    TensorAlignmentMap map;
    for (Tensor* t : CollectUniqueTensors(insts.begin(), insts.end())) {
      const auto it = chosen.find(t->name);
      map[t] = it == chosen.end() ? U4(1, 1, 1, 1) : it->second;
    }
    return map;
  }
  std::map<std::string, U4> chosen;
};

std::shared_ptr<ConvInst> MakeConv(const std::string& name, const std::shared_ptr<Tensor>& in, uint32_t out_c,
                                   uint32_t group, int32_t conv_type) {
  auto weight = Tensor::CreateWeight(name + "_w", ELEMENT_TYPE_INT8);
  weight->SetDefaultDimVectorMapper(false);
  weight->SetRealDimVector({out_c, 1, 1, in->real_dim.c / group});
  auto bias = Tensor::CreateBias(name + "_b", ELEMENT_TYPE_INT32);
  bias->SetChannelDimVectorMapper();
  bias->SetRealDimVector({out_c});
  auto out = MakeFeature(name + "_out", {1, in->real_dim.h, in->real_dim.w, out_c});
  auto conv = MakeInst<ConvInst>(name, in, weight, bias, nullptr, out, HwPair<uint32_t>{1, 1}, HwPair<int32_t>{0, 0},
                                 HwPair<uint32_t>{1, 1}, group);
  conv->conv_type = conv_type;
  return conv;
}

U4 Final(const std::shared_ptr<Tensor>& t) { return t->attributes->final_alignment; }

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
    EXPECT_EQ(conv->outputs[0]->attributes->extra_layout_alignment, U4(1, 2, 1, 16)) << c.name;
    EXPECT_EQ(conv->outputs[0]->GetAlignedDim(), U4(1, 4, 4, 16)) << c.name;
  }
}

// The depthwise convolution widens its input's channel alignment after the convolution that
// writes that input has run its rule; only a restarted sweep carries the wider channels back
// into the first convolution's weight.
TEST(DdrDimensionsTest, V31DepthwiseInputGrowthRestartsTheSweep) {
  ChosenAlignments<V31Config> march(kMarchV31);
  march.chosen = {{"first_out", {1, 1, 1, 16}}, {"dw_out", {1, 1, 1, 32}}};
  auto first = MakeConv("first", MakeFeature("x", {1, 4, 4, 8}), 16, 1, NORMAL);
  auto dw = MakeConv("dw", first->outputs[0], 16, 16, DEPTHWISE);
  DetermineDdrDimensions(march, {first, dw});
  EXPECT_EQ(Final(first->outputs[0]), U4(1, 8, 1, 32));
  EXPECT_EQ(Final(first->inputs[1]).n, 32u);
  EXPECT_EQ(Final(dw->outputs[0]), U4(1, 8, 1, 32));
}

TEST(DdrDimensionsTest, AlignedAndDdrDimsFollowPaddingAndMinimumAlignment) {
  ChosenAlignments<Q7Q7AConfig> march(kMarchQ7A);
  march.chosen = {{"x", {1, 2, 4, 8}}};
  auto x = MakeFeature("x", {1, 5, 6, 3});
  x->attributes->ddr_padding = {1, 2, 3, 4};
  auto inst = testing::MakeKindInst(NOP, "n", {x});
  DetermineDdrDimensions(march, {inst});
  EXPECT_EQ(x->GetAlignedDim(), U4(1, 6, 8, 8));
  EXPECT_EQ(x->attributes->ddr_dim, U4(1, 12, 12, 8));  // h 5+2+4, w 6+1+3
  EXPECT_EQ(Final(x), U4(1, 2, 4, 8));
}

TEST(DdrDimensionsTest, ShortPaddingVectorIsOutOfRange) {
  ChosenAlignments<Q7Q7AConfig> march(kMarchQ7A);
  auto x = MakeFeature("x", {1, 5, 6, 3});
  x->attributes->ddr_padding = {0, 0, 0};
  EXPECT_THROW(DetermineDdrDimensions(march, {testing::MakeKindInst(NOP, "n", {x})}), std::out_of_range);
}

TEST(DdrDimensionsTest, ShortResizerInputReachesTheResizerMinimum) {
  ChosenAlignments<V31Config> march(kMarchV31);
  march.resizer_config.resizer_value_a = 8;
  march.resizer_config.resizer_min_height = 16;
  march.resizer_config.resizer_min_width = 8;
  auto x = MakeFeature("x", {1, 10, 32, 3});
  x->attributes->region = kFeatureModelInput;
  x->attributes->input_source = kInputFromResizer;
  DetermineDdrDimensions(march, {testing::MakeKindInst(NOP, "n", {x})});
  EXPECT_EQ(x->attributes->min_loadstore_alignment, U4(1, 16, 8, 1));
  EXPECT_EQ(x->attributes->ddr_dim, U4(1, 16, 32, 3));
}

TEST(DdrDimensionsDeathTest, InconsistentInputsAreInternalErrors) {
  ChosenAlignments<V31Config> march(kMarchV31);
  auto resizer_not_input = MakeFeature("r", {1, 4, 4, 3});
  resizer_not_input->attributes->input_source = kInputFromResizer;
  EXPECT_DEATH(DetermineDdrDimensions(march, {testing::MakeKindInst(NOP, "n", {resizer_not_input})}),
               "internal error: resizer input r must be a model input");
  auto child = MakeFeature("big", {1, 4, 4, 8})->CreateChild(Roi({0, 0, 0, 0}, {1, 2, 4, 8}));
  EXPECT_DEATH(DetermineDdrDimensions(march, {testing::MakeKindInst(NOP, "n", {child})}),
               "attributes must be set from root tensors");
}

// Answers every estimate with the cycle count the test sets.
class EstimatedMarch : public Q7Q7AConfig {
 public:
  EstimatedMarch() : Q7Q7AConfig(kMarchQ7A) {}
  std::shared_ptr<TQFBase> EvaluateInstPerformance(const Inst&) const override {
    auto record = std::make_shared<TQFBase>();
    record->cost = cycles;
    return record;
  }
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
  compiler->march_config = std::make_unique<EstimatedMarch>();
  for (const auto& inst : compiler->insts) {
    inst->outputs[0]->attributes->min_sram_layout_alignment = U4(1, 1, 1, 16);
    inst->inputs[1]->attributes->min_sram_layout_alignment = U4(1, 1, 1, 1);
  }
  // 10 channels aligned to 11 grow by exactly 10 percent: no note.
  compiler->insts[1]->outputs[0]->attributes->min_sram_layout_alignment = U4(1, 1, 1, 11);
  // The kernel of "conv" grows from 3 to 8 input channels.
  compiler->insts[0]->inputs[1]->attributes->min_sram_layout_alignment = U4(1, 1, 1, 8);
  const std::map<int32_t, uint64_t> before{{compiler->insts[0]->id, 2000000}, {compiler->insts[1]->id, 2000000}};
  ::testing::internal::CaptureStdout();
  AdviseAlignedLayers(*compiler, before);
  EXPECT_EQ(::testing::internal::GetCapturedStdout(),
            "advice: Layer \"conv\" becomes slow (2ms -> 2.5ms). Output is aligned from 1x4x4x5 to 1x4x4x16 (+220%). "
            "Kernel is aligned from 5x1x1x3 to 5x1x1x8 (+166%). \n");
}

}  // namespace
}  // namespace qxdk
