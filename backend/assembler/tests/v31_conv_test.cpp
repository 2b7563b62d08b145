// The convolution-unit generators: one convolution's words and switches, and bundles of two.
#include <gtest/gtest.h>

#include <cstdlib>

#include "backend/assembler/tests/v31_test_support.h"
#include "backend/assembler/v31_assembler.h"
#include "backend/assembler/v31_generators.h"
#include "inst/all_insts.h"

namespace qxdk {
namespace {

using isa::V31BInstList;
using v31_test::PlacedFeature;
using v31_test::PlacedTensor;

/// Sets an environment variable for the scope.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : name_(name) {
    // A null value removes the variable, so a test can start from the unset state whatever the
    // surrounding environment holds.
    if (value == nullptr) {
      unsetenv(name);
    } else {
      setenv(name, value, 1);
    }
  }
  // Leaves the variable unset after the scope, also when it had a value before it.
  ~ScopedEnv() { unsetenv(name_); }

 private:
  // The pointer is kept, not the text, so the name must outlive the object; string literals do.
  const char* name_;
};

// Builds placed convolutions, since these generators read slice ranges and positions. Conv()
// spreads one convolution over groups `first` to `first` + 5, so a second one built with 8 shares
// no group with one built with 0.
class V31ConvTest : public ::testing::Test {
 protected:
  // A 3 x 3 convolution of 8 channels (`channels` input channels, weights in `weight_series`)
  // over 4 x 16, its tensors in slice groups `first`...
  std::shared_ptr<ConvInst> Conv(const V31Config& config, conv_selector_t selector, uint32_t first = 0,
                                 bool with_sumin = false, uint32_t channels = 8,
                                 uint32_t weight_series = V31Config::L_16N_8C) {
    // The second argument is the element width in bits and must agree with the tensors' types
    // below: 8 for the INT8 weight, 32 for the INT32 bias.
    const uint32_t w_layout = config.GetLayoutBySeries(weight_series, 8);
    const uint32_t b_layout = config.GetLayoutBySeries(V31Config::L_2H_16W_8C, 32);
    // The weight starts at `first` + 2, which leaves two groups to the input.
    auto in =
        PlacedFeature(config, "in" + std::to_string(first), {1, 4, 16, channels}, V31Config::L_2H_16W_8C, first, 2);
    auto weight = PlacedTensor(config, "w" + std::to_string(first), kTensorWeight, {8, 3, 3, channels}, w_layout,
                               first + 2, ELEMENT_TYPE_INT8);
    auto bias = PlacedTensor(config, "b" + std::to_string(first), kTensorBias, {1, 1, 1, 8}, b_layout, first + 3,
                             ELEMENT_TYPE_INT32);
    auto out =
        PlacedFeature(config, "out" + std::to_string(first), {1, 4, 16, 8}, V31Config::L_2H_16W_8C, first + 4, 1);
    std::shared_ptr<Tensor> sumin;
    if (with_sumin) sumin = PlacedFeature(config, "s" + std::to_string(first), {1, 4, 16, 8}, 0, first + 5, 1);
    auto conv = MakeInst<ConvInst>("conv" + std::to_string(first), in, weight, bias, sumin, out, HwPair<uint32_t>{3, 3},
                                   HwPair<int32_t>{1, 1}, HwPair<uint32_t>{1, 1}, 1);
    conv->conv_selector = selector;
    conv->conv_type = NORMAL;
    return conv;
  }

  // Relies on the V31Conv word being the last one of a single convolution. Do not use it on a
  // bundle, whose last word is the shared output size.
  static const isa::V31Conv& ConvWord(const V31BInstList& words) {
    return static_cast<const isa::V31Conv&>(*words.back());
  }

  V31Config doraq{kMarchV31};
  V31Config doraq_e{kMarchV3E};
  V31Assembler assembler;
  CompilerOptions options;
};

TEST_F(V31ConvTest, OneKernelPiece) {
  // Both switches are cleared because either would change the result: one sets a bit in the final
  // word, the other adds a word.
  ScopedEnv fusa("FUSA_COMP_EN", nullptr);
  ScopedEnv warm("QXDK_V31_WARM_EN", nullptr);
  for (const V31Config* config : {&doraq, &doraq_e}) {
    const auto conv = Conv(*config, CONV_A);
    const V31BInstList words = v31::assemble_conv(*config, *conv, {});
    // Unused slots stay in the list as empty entries, so a word's index does not depend on which
    // optional words are present. Five of the fourteen are empty here, and AssembleInst below
    // drops them, leaving nine.
    ASSERT_EQ(words.size(), 14u) << "the repeat and thirteen slots";
    EXPECT_EQ(v31_test::Names(words),
              (std::vector<std::string>{"V31Repeat", "V31TensorRange", "V31TensorSize", "V31TensorStride",
                                        "V31TensorRange", "V31TensorSize", "V31TensorStride", "", "",
                                        "V31ConvSubKernel", "", "", "", "V31Conv"}));
    v31_test::ExpectComplete(words);
    // A count of 0 goes with the single V31ConvSubKernel word at index 9.
    EXPECT_EQ(ConvWord(words).GetSubKernelCount(), 0u);
    EXPECT_FALSE(ConvWord(words).GetFusaCompEnable());
    const auto& sub = static_cast<const isa::V31ConvSubKernel&>(*words[9]);
    // Stored as height minus one, so 3 rows give 2.
    EXPECT_EQ(sub.GetKernelHMinus1(), 2u);
    EXPECT_EQ(sub.GetOffsetH(), 1u) << "padding 1 from the aligned start";
    const BInstList assembled = assembler.AssembleInst(*config, options, {}, *conv);
    EXPECT_EQ(assembled.size(), 9u);
    EXPECT_TRUE(static_cast<const isa::V31BInst&>(*assembled.back()).GetGo());
  }
}

// The big-kernel flag is set on doraq while the kernel's weight rows fit the unit: 3 x 3 taps take
// 9 rows per 4 channels in 32N x 4C blocks and per 8 channels in 16N x 8C blocks, of at most 512.
// doraq-e never sets it.
TEST_F(V31ConvTest, BigKernelFlagOnlyWhileTheWeightRowsFit) {
  struct Case {
    uint32_t channels;
    uint32_t weight_series;
    bool flag;
  };
  // The cases sit on both sides of 512. In 32N x 4C, 224 channels make 56 x 9 = 504 rows and 232
  // make 58 x 9 = 522. In 16N x 8C, 448 channels make 504 and 512 make 64 x 9 = 576. With 256
  // channels the 4C blocks also reach 576.
  const Case kCases[] = {{8, V31Config::L_16N_8C, true},    {224, V31Config::L_32N_4C, true},
                         {232, V31Config::L_32N_4C, false}, {448, V31Config::L_16N_8C, true},
                         {512, V31Config::L_16N_8C, false}, {256, V31Config::L_32N_4C, false}};
  for (const Case& c : kCases) {
    for (const V31Config* config : {&doraq, &doraq_e}) {
      const auto conv = Conv(*config, CONV_A, 0, false, c.channels, c.weight_series);
      const V31BInstList words = v31::assemble_conv(*config, *conv, {});
      // The march is told apart by the address of the config, so the loop must go over pointers to
      // the fixture's own members.
      EXPECT_EQ(ConvWord(words).GetConvFlag12(), c.flag && config == &doraq)
          << c.channels << " channels, series " << c.weight_series << ", march " << config->march;
    }
  }
}

// One backward inference for the whole inst must give the same region per tensor as asking the
// inst for each tensor in turn. A partial output region is used, with and without sumin and on
// both units.
TEST_F(V31ConvTest, RegionsInferredOnceAreTheInstsOwn) {
  for (const auto& conv : {Conv(doraq, CONV_A, 0, true), Conv(doraq, CONV_B, 8)}) {
    conv->SetOutputWrittenRoi(Roi({0, 1, 0, 0}, {1, 2, 16, 8}));
    // Inferred once outside the loop and then looked up for each input and output.
    const std::vector<Roi> inferred = conv->InferInputRoisBackward({conv->GetOutputWrittenRoi()});
    for (uint32_t i = 0; i < conv->GetInputOutputNumber(); ++i) {
      const Tensor& t = *conv->GetInputOutput(i);
      EXPECT_EQ(v31::GetInputRoiFromInferred(*conv, t, inferred), conv->GetInputRoiForTensor(&t)) << t.name;
    }
  }
}

TEST_F(V31ConvTest, FusaSwitchSetsBit25OnlyForALeadingOne) {
  const auto conv = Conv(doraq, CONV_A);
  struct Case {
    const char* value;
    bool on;
  };
  // The first character decides: "10" turns the switch on, "true" does not.
  for (const Case& c : {Case{"1", true}, Case{"0", false}, Case{"true", false}, Case{"10", true}}) {
    ScopedEnv fusa("FUSA_COMP_EN", c.value);
    // The same convolution is assembled again for each value, so the switch must be read on every
    // call; a value cached from the first case would fail the second.
    const V31BInstList words = v31::assemble_conv(doraq, *conv, {});
    EXPECT_EQ((words.back()->EncodeWord() >> 25) & 1, c.on ? 1u : 0u) << c.value;
  }
}

TEST_F(V31ConvTest, WarmUpSwitchAddsOneTestPattern) {
  // The first switch value lives in an inner block, so it is removed before "yes" is set.
  const auto conv = Conv(doraq, CONV_A);
  {
    ScopedEnv warm("QXDK_V31_WARM_EN", "1");
    const V31BInstList words = v31::assemble_conv(doraq, *conv, {});
    // The usual fourteen entries plus the test pattern, which goes in at index 1, right after the
    // repeat word, and moves all later ones up by one.
    ASSERT_EQ(words.size(), 15u);
    EXPECT_EQ(words[1]->GetName(), "V31ConvTestPattern");
    const auto& pattern = static_cast<const isa::V31ConvTestPattern&>(*words[1]);
    EXPECT_EQ(pattern.GetPatternValueB(), 4u);
    EXPECT_EQ(pattern.GetPatternMode(), 0u);
    v31_test::ExpectComplete(words);
  }
  ScopedEnv warm("QXDK_V31_WARM_EN", "yes");
  EXPECT_EQ(v31::assemble_conv(doraq, *conv, {}).size(), 14u);
}

TEST_F(V31ConvTest, SecondUnitOnASingleUnitMarch) {
  EXPECT_DEATH(v31::assemble_conv(doraq_e, *Conv(doraq_e, CONV_B), {}), "internal error: CONV_B disabled");
  // CONV_ANY is no unit: a selector must have been settled on CONV_A or CONV_B before assembly,
  // even where both exist.
  EXPECT_DEATH(v31::assemble_conv(doraq, *Conv(doraq, CONV_ANY), {}), "internal error: invalid conv selector");
  const V31BInstList words = v31::assemble_conv(doraq, *Conv(doraq, CONV_B), {});
  // Module id 7 marks the final word as belonging to the second unit.
  EXPECT_EQ(words.back()->GetModuleId(), 7u);
}

TEST_F(V31ConvTest, UnsupportedInputType) {
  auto conv = Conv(doraq, CONV_A);
  // Replaces the input after construction, so the generator itself has to notice the INT16 type.
  // It reports this with exit code 2 and names the inst.
  conv->inputs[0] = PlacedFeature(doraq, "in0", {1, 4, 16, 8}, V31Config::L_2H_16W_8C, 0, 1, ELEMENT_TYPE_INT16);
  EXPECT_EXIT(v31::assemble_conv(doraq, *conv, {}), ::testing::ExitedWithCode(2),
              "^ERROR: Conv conv0 input data type not supported\n");
}

TEST_F(V31ConvTest, Bundles) {
  // Type 0 has both convolutions read from one input range, type 1 gives each its own.
  for (int32_t type : {0, 1}) {
    SCOPED_TRACE(type);
    auto a = Conv(doraq, CONV_A, 0, true);
    auto b = Conv(doraq, CONV_B, 8, true);
    if (type == 0) {
      // The two halves of A's input range, half the range apart.
      b->inputs[0]->sram_range = a->inputs[0]->sram_range;
      b->inputs[0]->sram_position = SramPosition(static_cast<int32_t>(a->inputs[0]->sram_range.slice_width), 0);
    }
    // Strides of B that differ from A's, to see which ones the bundle overwrites.
    b->inputs[0]->sram_step = {1, 2, 2, 1};
    b->outputs[0]->sram_step = {1, 2, 2, 1};
    auto bundle = MakeInst<BundleInst>("bundle", std::vector<std::shared_ptr<Inst>>{a, b}, type);
    // B assembled by itself is the reference that shows which of its words the bundle keeps.
    const V31BInstList alone_b = v31::assemble_conv(doraq, *b, {});
    const V31BInstList words = v31::assemble_bundle(doraq, *bundle, {});
    v31_test::ExpectComplete(words);
    EXPECT_EQ(words.front()->GetName(), "V31Conv01ShareMode");
    EXPECT_EQ(words.back()->GetName(), "V31TensorSize");
    EXPECT_EQ(words.back()->GetModuleId(), 9u) << "the shared output size word comes last";
    size_t shared_size_words = 0;
    // Slots may be null, so each entry is tested before its module id is read. The count proves
    // that neither half also brings its own output size word.
    for (const auto& w : words) shared_size_words += w != nullptr && w->GetModuleId() == 9;
    EXPECT_EQ(shared_size_words, 1u);
    if (type == 1) {
      // B's input stride is its own; B's output and sumin strides are A's.
      const size_t half = (words.size() - 2) / 2;
      const auto a_part = V31BInstList(words.begin() + 1, words.begin() + 1 + half);
      const auto b_part = V31BInstList(words.begin() + 1 + half, words.end() - 1);
      ASSERT_EQ(b_part[5]->GetName(), "V31TensorStride");
      // Index 5 here matches index 6 of B alone, where index 0 is the repeat word. Both words are
      // for B, so they are compared whole.
      EXPECT_EQ(b_part[5]->EncodeWord(), alone_b[6]->EncodeWord()) << "B's input stride is its own";
      // The shift drops the low twelve bits, so the words of the two units are compared by the
      // bits above them.
      EXPECT_NE(b_part[5]->EncodeWord() >> 12, a_part[5]->EncodeWord() >> 12);
      const auto strides = [](const isa::V31BInstList& l, size_t i) { return l[i]->EncodeWord() >> 12; };
      EXPECT_EQ(strides(b_part, 2), strides(a_part, 2)) << "output strides";
      EXPECT_EQ(strides(b_part, 7), strides(a_part, 7)) << "sumin strides";
    }
    const BInstList assembled = assembler.AssembleInst(doraq, options, {}, *bundle);
    EXPECT_TRUE(static_cast<const isa::V31BInst&>(*assembled.back()).GetGo());
  }
  auto bundle_e = MakeInst<BundleInst>(
      "bundle", std::vector<std::shared_ptr<Inst>>{Conv(doraq, CONV_A), Conv(doraq, CONV_B, 8)}, 2);
  EXPECT_DEATH(v31::assemble_bundle(doraq, *bundle_e, {}), "internal error: invalid bundle type");
  // The same bundle now has a valid type, so what stops it is the march with one convolution unit.
  bundle_e->bundle_mode_ = 0;
  EXPECT_DEATH(v31::assemble_bundle(doraq_e, *bundle_e, {}), "internal error: CONV_B disabled");
}

// Tensors of the two convolutions may lie next to each other but must not share a slice. The input
// range is shared as a type 0 bundle expects, so the only conflict tested is B's weight against
// A's output.
TEST_F(V31ConvTest, BundleSramConflicts) {
  auto a = Conv(doraq, CONV_A, 0);
  auto b = Conv(doraq, CONV_B, 8);
  b->inputs[0]->sram_range = a->inputs[0]->sram_range;
  b->inputs[0]->sram_position = SramPosition(static_cast<int32_t>(a->inputs[0]->sram_range.slice_width), 0);
  // B's weight right after A's output: the slice intervals touch.
  const uint32_t after_bias = a->outputs[0]->sram_range.GetLastSlice() + 1;
  // A reference into B's weight, so the edits below change the tensor that the bundles read. Range
  // and position are moved together each time.
  SramRange& weight_range = b->inputs[1]->sram_range;
  weight_range.slice_id = static_cast<uint16_t>(after_bias);
  b->inputs[1]->sram_position = SramPosition(static_cast<int32_t>(after_bias), 0);
  auto touching = MakeInst<BundleInst>("bundle", std::vector<std::shared_ptr<Inst>>{a, b}, 0);
  // Must not die: A has no sumin, so nothing of it lies behind its output, and an interval that
  // starts at the other's last slice plus one is no overlap.
  v31_test::ExpectComplete(v31::assemble_bundle(doraq, *touching, {}));
  // On the output's slices they overlap.
  const uint32_t output_slice = a->outputs[0]->sram_range.slice_id;
  // Starting on the output's first slice makes the two intervals meet. The message names the pair
  // by tensor: out0 from the convolution built with 0, w8 from the one built with 8.
  weight_range.slice_id = static_cast<uint16_t>(output_slice);
  b->inputs[1]->sram_position = SramPosition(static_cast<int32_t>(output_slice), 0);
  auto bundle = MakeInst<BundleInst>("bundle", std::vector<std::shared_ptr<Inst>>{a, b}, 0);
  EXPECT_DEATH(v31::assemble_bundle(doraq, *bundle, {}), "internal error: sram conflict between out0 and w8");
}

}  // namespace
}  // namespace qxdk
