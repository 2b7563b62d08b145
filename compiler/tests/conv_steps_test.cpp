// The convolution steps of Compile: type assignment, the folding step and shared explicit padding.
#include <gtest/gtest.h>

#include <set>

#include "compiler/tests/compiler_test_support.h"
#include "inst/conv_insts.h"
#include "inst/shape_insts.h"
#include "march/q7q7a_config.h"
#include "march/v31_config.h"

namespace qxdk {
namespace {

using testing::MakeFeature;
using testing::MakeRecordingCompiler;
using testing::OptionsFor;

// Dims are given in n, h, w, c order, with the output channels in n. Just the shape is set here; a
// test that looks at weight values fills them in with SetData.
std::shared_ptr<Tensor> Weight(const std::string& name, const T4<uint32_t>& dims) {
  auto weight = Tensor::CreateWeight(name, ELEMENT_TYPE_INT8);
  weight->SetDefaultDimVectorMapper(false);
  weight->SetRealDimVector({dims.n, dims.h, dims.w, dims.c});
  return weight;
}

// Bottom and right padding are not fields because they follow from the others. With step 1, bottom
// = kernel + (out rows - 1) - in rows - top; 8 rows in and out with kernel 3 and top 1 give 3 + 7
// - 8 - 1 = 1. A wrong output extent therefore silently means another padding.
struct ConvShape {
  T4<uint32_t> in;
  T4<uint32_t> out;
  uint32_t kernel;
  int32_t top;
  int32_t left;
  uint32_t group;
};

std::shared_ptr<ConvInst> MakeConv(const std::string& name, const std::shared_ptr<Tensor>& in, const ConvShape& s) {
  // Each filter sees just the channels of its group, so 16 input channels in 16 groups give a
  // 16x3x3x1 weight. The division is an integer one: the group has to divide the input channels.
  auto weight = Weight(name + "_w", {s.out.c, s.kernel, s.kernel, s.in.c / s.group});
  auto bias = Tensor::CreateBias(name + "_b", ELEMENT_TYPE_INT32);
  bias->SetChannelDimVectorMapper();
  // The bias is one-dimensional, one value per output channel, and so takes the channel mapper
  // rather than the four-dimensional one of the weight.
  bias->SetRealDimVector({s.out.c});
  return MakeInst<ConvInst>(name, in, weight, bias, nullptr, MakeFeature(name + "_out", s.out),
                            HwPair<uint32_t>{s.kernel, s.kernel}, HwPair<int32_t>{s.top, s.left},
                            HwPair<uint32_t>{1, 1}, s.group);
}

// Naming the element type lets a braced list of ConvInst and KindInst pointers convert to base
// pointers, which a template such as MakeRecordingCompiler or a mixed list could not be relied on
// to deduce.
std::vector<std::shared_ptr<Inst>> Insts(std::initializer_list<std::shared_ptr<Inst>> list) { return list; }

// The cases come in pairs that change one thing. A 4x4 kernel over a 4x4 input is fully connected
// on Q7A but NORMAL on V31, and 16 groups over 16 channels are DEPTHWISE or GROUP_BY_SW depending
// on the option alone.
TEST(ConvTypeStepTest, ClassifiesEveryConvolution) {
  struct Case {
    const char* name;
    uint32_t march;
    ConvShape shape;
    bool depthwise;
    int32_t want;
  };
  const Case kCases[] = {
      {"first generation, kernel over the whole input",
       kMarchQ7A,
       {{1, 4, 4, 8}, {1, 1, 1, 16}, 4, 0, 0, 1},
       true,
       FULLY_CONNECTED},
      {"second generation never fully connected", kMarchV31, {{1, 4, 4, 8}, {1, 1, 1, 16}, 4, 0, 0, 1}, true, NORMAL},
      {"depthwise allowed", kMarchV31, {{1, 8, 8, 16}, {1, 8, 8, 16}, 3, 1, 1, 16}, true, DEPTHWISE},
      {"depthwise not allowed", kMarchV31, {{1, 8, 8, 16}, {1, 8, 8, 16}, 3, 1, 1, 16}, false, GROUP_BY_SW},
      {"plain", kMarchQ7A, {{1, 8, 8, 16}, {1, 8, 8, 16}, 3, 1, 1, 1}, true, NORMAL},
  };
  for (const Case& c : kCases) {
    std::vector<std::string> log;
    CompilerOptions options = OptionsFor(c.march);
    options.detailed_optimizations[kDepthwise].enabled = c.depthwise ? 1 : 0;
    auto conv = MakeConv("conv", MakeFeature("x", c.shape.in), c.shape);
    auto compiler = MakeRecordingCompiler(options, Insts({conv}), log);
    // Building the compiler can already write to the log, so it is emptied here; the comparison
    // below is with the whole list and would fail on entries left from construction.
    log.clear();
    compiler->DetermineConvKinds();
    EXPECT_EQ(conv->conv_type, c.want) << c.name;
    // The flag on the output tensor must agree with the type in both directions, so it is also
    // checked to be false for the other kinds.
    EXPECT_EQ(conv->outputs[0]->attributes->is_fc_output, c.want == FULLY_CONNECTED) << c.name;
    EXPECT_EQ(log, std::vector<std::string>{"CollectLayerSummary(after_conv_type)"}) << c.name;
    EXPECT_EQ(compiler->completed_steps.count(5), 1u) << c.name;
  }
}

TEST(ConvTypeStepTest, WithoutConvolutionsOnlyTheSummaryAndTheStage) {
  std::vector<std::string> log;
  auto compiler = MakeRecordingCompiler(OptionsFor(kMarchV31), testing::MakeChain({NOP}), log);
  log.clear();
  // Construction may have recorded steps of its own. Comparing with this snapshot plus step 5
  // shows that nothing else was added, which a count of 5 alone would not.
  const std::set<int> before = compiler->completed_steps;
  compiler->DetermineConvKinds();
  std::set<int> want = before;
  want.insert(5);
  EXPECT_EQ(compiler->completed_steps, want);
  EXPECT_EQ(log, std::vector<std::string>{"CollectLayerSummary(after_conv_type)"});
}

// Two NOPs both write x, so the input of the fully connected layer has no single producer. The
// march must be Q7A: on V31 the same shape is typed NORMAL and would not be a fully connected
// case.
TEST(ConvTypeStepDeathTest, FullyConnectedInputWithTwoProducers) {
  const ConvShape fc{{1, 4, 4, 8}, {1, 1, 1, 16}, 4, 0, 0, 1};
  auto x = MakeFeature("x", fc.in);
  auto a = std::make_shared<testing::KindInst>(NOP, "a", std::vector<std::shared_ptr<Tensor>>{},
                                               std::vector<std::shared_ptr<Tensor>>{x});
  auto b = std::make_shared<testing::KindInst>(NOP, "b", std::vector<std::shared_ptr<Tensor>>{},
                                               std::vector<std::shared_ptr<Tensor>>{x});
  std::vector<std::string> log;
  auto compiler = MakeRecordingCompiler(OptionsFor(kMarchQ7A), Insts({a, b, MakeConv("fc", x, fc)}), log);
  EXPECT_DEATH(compiler->DetermineConvKinds(), "internal error: \n");
}

// A lone convolution has nothing to be folded with, so the list must hold the very same object
// afterwards, while the stage and its summary are still recorded.
TEST(ConvTypeStepTest, FoldingKeepsTheListAndRecordsStageNine) {
  std::vector<std::string> log;
  const ConvShape shape{{1, 8, 8, 16}, {1, 8, 8, 16}, 3, 1, 1, 1};
  auto conv = MakeConv("conv", MakeFeature("x", shape.in), shape);
  auto compiler = MakeRecordingCompiler(OptionsFor(kMarchV31), Insts({conv}), log);
  log.clear();
  compiler->FoldConvolutions();
  ASSERT_EQ(compiler->insts.size(), 1u);
  EXPECT_EQ(compiler->insts[0], conv);
  EXPECT_EQ(compiler->completed_steps.count(9), 1u);
  EXPECT_EQ(log, std::vector<std::string>{"CollectLayerSummary(after_folding)"});
}

// A second-generation march whose convolutions take no top or left padding and no bottom or
// right padding above 0, so that such paddings must be made explicit.
class NoPaddingMarch : public V31Config {
 public:
  NoPaddingMarch() : V31Config(kMarchV31) {}
  // The set holds the paddings accepted for one side, with 0 and 1 for top and left and the rest
  // for bottom and right. Negative values must stay in the set: a convolution that shares a larger
  // pad reads fewer rows than the padded tensor has, and so ends with a bottom below 0.
  std::set<int32_t> GetConvKernelAlignment(ConvKind, int32_t, uint32_t side, bool) const override {
    if (side == 0 || side == 1) return {0};
    return {-8, -7, -6, -5, -4, -3, -2, -1, 0};
  }
};

// The constructor runs the whole padding step, so a test sees just the result. The order inside
// matters: the march has to be replaced and the types set before PadConvLeft, and the log emptied
// after construction but before the step.
struct PaddingFixture {
  explicit PaddingFixture(std::vector<std::shared_ptr<Inst>> insts) {
    compiler = MakeRecordingCompiler(OptionsFor(kMarchV31), std::move(insts), log);
    compiler->march_config = std::make_unique<NoPaddingMarch>();
    for (const auto& inst : compiler->insts) {
      // DetermineConvKinds is not run here, so the type is set by hand for the step to work with.
      if (inst->GetType() == CONV) dynamic_cast<ConvInst&>(*inst).conv_type = NORMAL;
    }
    log.clear();
    compiler->PadConvLeft();
  }
  std::vector<std::string> Names() const {
    std::vector<std::string> names;
    for (const auto& inst : compiler->insts) names.push_back(inst->name);
    return names;
  }
  // Declared before the compiler so that it is destroyed after it, since the compiler records into
  // this vector.
  std::vector<std::string> log;
  std::unique_ptr<Compiler> compiler;
};

// Both the index and the type are checked: at() throws past the end and the reference cast throws
// if the Inst is not a pad, so a wrong list ends in a failed test instead of a bad read.
const PadInst& PadAt(const Compiler& compiler, size_t i) { return dynamic_cast<const PadInst&>(*compiler.insts.at(i)); }

TEST(ExplicitPaddingStepTest, SameTopAndLeftShareOnePad) {
  // 3x3 kernels, top 1, on an 8-row input: 8 output rows leave 1 row of bottom padding, 9 rows 2.
  auto x = MakeFeature("x", {1, 8, 8, 16});
  // Width 8 to 6 with kernel 3 needs no left or right padding (3 + 5 - 8 - 0 = 0), which keeps the
  // pad names and dims to rows.
  auto a = MakeConv("a", x, {{1, 8, 8, 16}, {1, 8, 6, 16}, 3, 1, 0, 1});
  auto b = MakeConv("b", x, {{1, 8, 8, 16}, {1, 9, 6, 16}, 3, 1, 0, 1});
  PaddingFixture f(Insts({a, b}));
  EXPECT_EQ(f.Names(), (std::vector<std::string>{"pad_x_top1_bottom2", "a", "b"}));
  const PadInst& pad = PadAt(*f.compiler, 0);
  EXPECT_EQ(pad.inputs.at(0), x);
  const Tensor& padded = *pad.outputs.at(0);
  EXPECT_EQ(padded.name, "padded_x_top1_bottom2");
  // One pad serves both convolutions by taking the larger bottom: 1 + 8 + 2 = 11 rows.
  EXPECT_EQ(padded.GetRealDim(), (T4<uint32_t>{1, 11, 8, 16}));
  EXPECT_EQ(pad.pad_before_, (std::vector<uint32_t>{0, 1, 0, 0}));
  EXPECT_EQ(pad.pad_after_, (std::vector<uint32_t>{0, 2, 0, 0}));
  EXPECT_EQ(pad.original_inst, a) << "the pad stands for the first convolution that needs it";
  for (const auto& conv : {a, b}) {
    EXPECT_EQ(conv->inputs.at(0).get(), &padded) << conv->name;
    // The top row now lies in the padded tensor. Leaving the old value in the convolution would
    // pad twice.
    EXPECT_EQ(conv->padding[0], 0) << conv->name;
  }
  // The first convolution reads one row fewer of the shared padded tensor than its 11 rows.
  WindowParams s;
  // The bottom is worked out again from the new input: 3 + 7 - 11 - 0 = -1 for the 8 output rows.
  // That is how the convolution ignores the extra row the shared pad holds for b.
  a->GetWindowParams(s);
  EXPECT_EQ(s.pad_bottom, -1);
  EXPECT_EQ(f.log, std::vector<std::string>{"CollectLayerSummary(after_left_padding)"});
  EXPECT_EQ(f.compiler->completed_steps.count(24), 1u);
}

// Convolutions with different tops cannot share a pad, because the first row they read would
// differ. The second bottom is 3 + 7 - 8 - 2 = 0, hence no bottom in its name. Each pad stands
// directly in front of the convolution it serves.
TEST(ExplicitPaddingStepTest, DifferentTopsGetTheirOwnPads) {
  auto x = MakeFeature("x", {1, 8, 8, 16});
  auto a = MakeConv("a", x, {{1, 8, 8, 16}, {1, 8, 6, 16}, 3, 1, 0, 1});
  auto b = MakeConv("b", x, {{1, 8, 8, 16}, {1, 8, 6, 16}, 3, 2, 0, 1});
  PaddingFixture f(Insts({a, b}));
  EXPECT_EQ(f.Names(), (std::vector<std::string>{"pad_x_top1_bottom1", "a", "pad_x_top2", "b"}));
  EXPECT_NE(a->inputs[0], b->inputs[0]);
  EXPECT_EQ(a->inputs[0]->name, "padded_x_top1_bottom1");
  EXPECT_EQ(b->inputs[0]->name, "padded_x_top2");
}

TEST(ExplicitPaddingStepTest, NegativeEndsGiveNoSuffix) {
  // Top 2 on 8 rows with 6 output rows: the bottom is 3 + 5 - 8 - 2 = -2.
  auto x = MakeFeature("x", {1, 8, 8, 16});
  auto a = MakeConv("a", x, {{1, 8, 8, 16}, {1, 6, 6, 16}, 3, 2, 0, 1});
  PaddingFixture f(Insts({a}));
  EXPECT_EQ(f.Names(), (std::vector<std::string>{"pad_x_top2", "a"}));
  // The pad adds the two top rows and cuts nothing, 2 + 8 = 10. The surplus stays with the
  // convolution as a bottom of 3 + 5 - 10 = -2, which the march accepts.
  EXPECT_EQ(PadAt(*f.compiler, 0).outputs[0]->GetRealDim(), (T4<uint32_t>{1, 10, 8, 16}));
  EXPECT_EQ(PadAt(*f.compiler, 0).pad_after_, (std::vector<uint32_t>{0, 0, 0, 0}));
}

// A bottom that the march refuses is enough to call for a pad even when top and left are already
// accepted. The second convolution reads the same x with a bottom of 3 + 5 - 8 = 0 and must not be
// moved onto the padded tensor.
TEST(ExplicitPaddingStepTest, BottomOnlyKeepsTopAndLeft) {
  // No top padding, 8 output rows of a 3x3 kernel on 8 rows: 2 rows of bottom padding.
  auto x = MakeFeature("x", {1, 8, 8, 16});
  auto a = MakeConv("a", x, {{1, 8, 8, 16}, {1, 8, 6, 16}, 3, 0, 0, 1});
  auto unpadded = MakeConv("c", x, {{1, 8, 8, 16}, {1, 6, 6, 16}, 3, 0, 0, 1});
  PaddingFixture f(Insts({a, unpadded}));
  EXPECT_EQ(f.Names(), (std::vector<std::string>{"pad_x_bottom2", "a", "c"}));
  EXPECT_EQ(a->padding[0], 0);
  EXPECT_EQ(a->padding[1], 0);
  EXPECT_EQ(a->inputs[0]->GetRealDim(), (T4<uint32_t>{1, 10, 8, 16}));
  EXPECT_EQ(unpadded->inputs[0], x) << "a convolution that needs nothing keeps its input";
}

// A second-generation march whose convolution hardware takes only 4x4 kernels with one row and
// one column of top and left padding.
class FourByFourMarch : public V31Config {
 public:
  FourByFourMarch() : V31Config(kMarchV31) {}
  std::set<int32_t> GetConvKernelAlignment(ConvKind, int32_t kernel_size, uint32_t side, bool) const override {
    // An empty set means that no padding makes this kernel size acceptable, so a smaller kernel
    // has to grow to 4 before the paddings are even considered.
    if (kernel_size != 4) return {};
    if (side == 0 || side == 1) return {1};
    return {-8, -7, -6, -5, -4, -3, -2, -1, 0, 1, 2, 3, 4, 5, 6, 7, 8};
  }
};

// Unlike PaddingFixture, this one stops before the step, so that a test can run PadConvInputs
// itself, inside EXPECT_EXIT for instance, and can choose the convolution type.
struct LegalizeFixture {
  explicit LegalizeFixture(std::vector<std::shared_ptr<Inst>> insts, int32_t type = NORMAL) {
    compiler = MakeRecordingCompiler(OptionsFor(kMarchV31), std::move(insts), log);
    compiler->march_config = std::make_unique<FourByFourMarch>();
    for (const auto& inst : compiler->insts) {
      if (inst->GetType() == CONV) dynamic_cast<ConvInst&>(*inst).conv_type = type;
    }
    log.clear();
  }
  std::vector<std::string> log;
  std::unique_ptr<Compiler> compiler;
};

// Growing the kernel by a zero row above and a zero column to the left, with one more row and
// column of padding there, leaves the results unchanged: the added taps multiply by 0. Top and
// left go from 0 to 1, and the bottom stays 4 + 7 - 8 - 1 = 2, as it was with 3 + 7 - 8 - 0.
TEST(ConvKernelLegalizationTest, KernelGrowsIntoTheLowerRightCorner) {
  auto x = MakeFeature("x", {1, 8, 8, 2});
  auto conv = MakeConv("conv", x, {{1, 8, 8, 2}, {1, 8, 8, 1}, 3, 0, 0, 1});
  Tensor& weight = *conv->inputs.at(1);
  std::vector<int8_t> taps(18);
  // Values 1 to 18 are distinct and none is 0, so a misplaced tap cannot be mistaken for another
  // one or for the zero fill.
  for (size_t i = 0; i < taps.size(); ++i) taps[i] = static_cast<int8_t>(i + 1);
  weight.SetData(taps);
  LegalizeFixture f(Insts({conv}));
  f.compiler->PadConvInputs();
  ASSERT_EQ(f.compiler->insts.size(), 1u) << "no explicit padding";
  EXPECT_EQ(conv->name, "padded_conv");
  EXPECT_EQ(conv->GetLayerName(), "conv") << "its messages still name the user's layer";
  EXPECT_EQ(conv->kernel, (std::array<uint32_t, 2>{4, 4}));
  EXPECT_EQ(conv->padding, (std::array<int32_t, 2>{1, 1}));
  EXPECT_EQ(conv->inputs.at(0), x);
  const Tensor& grown = *conv->inputs.at(1);
  EXPECT_EQ(grown.name, "padded_conv_w");
  EXPECT_EQ(grown.GetRealDim(), (T4<uint32_t>{1, 4, 4, 2}));
  std::vector<int8_t> want(32, 0);
  for (uint32_t h = 0; h < 3; ++h) {
    for (uint32_t w = 0; w < 3; ++w) {
      // Old tap (h, w) lands at (h + 1, w + 1) of the 4x4 kernel, with two channels per position.
      // The first value, 1, goes to index (4 + 1) * 2 = 10, and the last, 18, to (3 * 4 + 3) * 2 +
      // 1 = 31.
      for (uint32_t c = 0; c < 2; ++c) want[((h + 1) * 4 + w + 1) * 2 + c] = taps[(h * 3 + w) * 2 + c];
    }
  }
  EXPECT_EQ(grown.GetData<int8_t>(), want);
  EXPECT_EQ(weight.GetData<int8_t>(), taps) << "the old weight is left alone";
  EXPECT_EQ(f.compiler->completed_steps.count(17), 1u);
  EXPECT_TRUE(f.log.empty()) << "no layer summary";
}

// The two cases are left alone for different reasons. The first already fits: kernel 4, top and
// left 1, bottom 4 + 6 - 8 - 1 = 1. The second has a 3x3 kernel that the march would refuse, and
// is passed over because of its type.
TEST(ConvKernelLegalizationTest, AcceptedAndFullyConnectedConvolutionsStayAsTheyAre) {
  struct Case {
    const char* name;
    ConvShape shape;
    int32_t type;
  };
  const Case kCases[] = {{"accepted", {{1, 8, 8, 2}, {1, 7, 7, 1}, 4, 1, 1, 1}, NORMAL},
                         {"fully connected", {{1, 3, 3, 2}, {1, 1, 1, 4}, 3, 0, 0, 1}, FULLY_CONNECTED}};
  for (const Case& c : kCases) {
    auto x = MakeFeature("x", c.shape.in);
    auto conv = MakeConv("conv", x, c.shape);
    // A copy of the pointers, so the later comparison is by identity and also catches a weight
    // replaced by an equal one.
    const std::vector<std::shared_ptr<Tensor>> inputs = conv->inputs;
    LegalizeFixture f(Insts({conv}), c.type);
    f.compiler->PadConvInputs();
    EXPECT_EQ(f.compiler->insts.size(), 1u) << c.name;
    EXPECT_EQ(conv->name, "conv") << c.name;
    EXPECT_EQ(conv->inputs, inputs) << c.name;
    EXPECT_EQ(conv->kernel, (std::array<uint32_t, 2>{c.shape.kernel, c.shape.kernel})) << c.name;
  }
}

// The kernel is already 4x4, so it cannot grow to take in more padding, and a top of 2 is not in
// the accepted set {1}. The step must end the process with code 1 and name the layer; the bottom
// in the message is 4 + 6 - 8 - 2 = 0.
TEST(ConvKernelLegalizationDeathTest, NoAcceptedCombinationRejectsTheModel) {
  auto conv = MakeConv("conv", MakeFeature("x", {1, 8, 8, 2}), {{1, 8, 8, 2}, {1, 7, 7, 1}, 4, 2, 2, 1});
  LegalizeFixture f(Insts({conv}));
  EXPECT_EXIT(f.compiler->PadConvInputs(), ::testing::ExitedWithCode(1),
              "unsupported model: Convolution layer \"conv\" kernel=4x4, padding_top=2, padding_left=2, "
              "padding_bottom=0, padding_right=0\n");
}

// This uses MakeCompiler and not the recording one, so the summaries are really computed.
// Construction takes the first, and its speed is the base for later utilization values. Names are
// no keys: a repeated "again" adds another entry instead of replacing the earlier one.
TEST(LayerSummaryStepTest, SnapshotsKeepTheirOrderAndTheFirstIsTheReference) {
  auto compiler = MakeCompiler(OptionsFor(kMarchV31), testing::MakeChain({NOP, NOP}));
  ASSERT_EQ(compiler->summaries.size(), 1u);
  compiler->CollectLayerSummary("again");
  compiler->CollectLayerSummary("again");
  ASSERT_EQ(compiler->summaries.size(), 3u);
  EXPECT_EQ(compiler->summaries[0].name, "original");
  EXPECT_EQ(compiler->summaries[1].name, "again");
  EXPECT_EQ(compiler->summaries[2].name, "again");
  EXPECT_DOUBLE_EQ(compiler->summaries[0].utilization, 1.0);
  // Every later snapshot of the unchanged graph runs as fast as the first.
  EXPECT_DOUBLE_EQ(compiler->summaries[2].utilization, 1.0);
  EXPECT_EQ(compiler->summaries[2].per_layer.size(), 2u);
}

}  // namespace
}  // namespace qxdk
