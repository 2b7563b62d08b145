// PassTransformMinMax: element-wise maximum and minimum instructions on the second generation,
// pairs of 1x1 grouped convolutions with sum-in on the first.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "inst/conv_insts.h"
#include "inst/elementwise_insts.h"
#include "pass/passes.h"
#include "testsupport/pass/pass_test_support.h"

namespace qxdk::testing {
namespace {

using D = T4<uint32_t>;
using Tensors = std::vector<std::shared_ptr<Tensor>>;

// Holds handles to the tensors and to the MinMax itself, so a test can compare by pointer after
// the pass has replaced the instruction in the manager's list; original_inst is checked against
// the same handle.
struct MinMaxGraph {
  Tensors in;
  std::shared_ptr<Tensor> y;
  std::shared_ptr<MinMaxInst> minmax;
};

// is_max travels as an integer, not a bool, so a test can also hand in a mode such as 2. The
// tensors all get the same dims and shift 3, which meets the first generation's demand for equal
// dims and shifts until a test breaks it on purpose.
MinMaxGraph MakeMinMax(const std::string& name, size_t n, int32_t is_max, const D& dims = {1, 2, 2, 32}) {
  MinMaxGraph g;
  for (size_t i = 0; i < n; ++i) {
    g.in.push_back(MakeFeature("i" + std::to_string(i), dims));
    g.in.back()->SetShift(3);
  }
  g.y = MakeFeature("y", dims);
  g.y->SetShift(3);
  if (n >= 2) {
    g.minmax = std::make_shared<MinMaxInst>(name, g.in, Tensors{g.y}, is_max);
  } else {
    g.minmax = std::make_shared<MinMaxInst>(name, g.in, Tensors{g.y});
    g.minmax->min_max_mode_ = is_max;
  }
  return g;
}

// Calls the pass directly, without the manager's repeated sweeps. The counter is cleared first, so
// the result covers this run alone and a second call on the same fixture can be expected to give
// 0.
uint64_t RunOnce(PassFixture& f) {
  f.pm->num_changes_ = 0;
  pass::PassTransformMinMax().Run(*f.pm);
  return f.pm->num_changes_;
}

// The cast to a reference throws std::bad_cast for an instruction of another type, so a wrong
// lowering fails the test instead of yielding a null pointer. The pointer passed in must not be
// null.
template <typename T>
T& As(const std::shared_ptr<Inst>& inst) {
  return dynamic_cast<T&>(*inst);
}

TEST(PassTransformMinMaxTest, SecondGenerationTwoInputsBecomeOneElementwise) {
  struct Case {
    const char* name;
    uint32_t march;
    int32_t is_max;
    int32_t mode;
  };
  // A maximum maps to element-wise mode 16 and a minimum to 17, whichever of the three marches is
  // set.
  const Case kCases[] = {{"doraq maximum", kMarchV31, 1, 16},
                         {"doraq-e minimum", kMarchV3E, 0, 17},
                         {"doraq-k317-03 maximum", kMarchV3S, 1, 16}};
  for (const Case& c : kCases) {
    MinMaxGraph g = MakeMinMax("mm", 2, c.is_max);
    PassFixture f(c.march, {g.minmax});
    ASSERT_EQ(RunOnce(f), 1u) << c.name;
    ASSERT_EQ(InstNames(f.pm->insts_), std::vector<std::string>{"mm"}) << c.name;
    auto& e = As<ElementwiseInst>(f.pm->insts_[0]);
    EXPECT_EQ(e.mode, c.mode) << c.name;
    EXPECT_EQ(e.inputs, g.in) << c.name;
    EXPECT_EQ(e.outputs, Tensors{g.y}) << c.name;
    EXPECT_EQ(e.original_inst, g.minmax) << c.name;
    // The replacement is no longer a MinMax, so a second run finds nothing to change.
    EXPECT_EQ(RunOnce(f), 0u) << c.name;
  }
}

TEST(PassTransformMinMaxTest, SecondGenerationFoldsMoreInputsPairwise) {
  MinMaxGraph g = MakeMinMax("mm", 4, 0);
  PassFixture f(kMarchV31, {g.minmax});
  pass::PassList passes{std::make_shared<pass::PassTransformMinMax>()};
  f.pm->RunPasses(0x20, passes, nullptr, nullptr);
  // Inputs fold from the left into one instruction fewer than there are inputs, here
  // min(min(min(i0, i1), i2), i3). The last one takes over the name and the output of the MinMax,
  // so a reader of y needs no rewiring.
  ASSERT_EQ(InstNames(f.pm->insts_), (std::vector<std::string>{"MINMAX_B1_of_mm", "MINMAX_B2_of_mm", "mm"}));
  auto& e1 = As<ElementwiseInst>(f.pm->insts_[0]);
  auto& e2 = As<ElementwiseInst>(f.pm->insts_[1]);
  auto& e3 = As<ElementwiseInst>(f.pm->insts_[2]);
  EXPECT_EQ(e1.inputs, (Tensors{g.in[0], g.in[1]}));
  EXPECT_EQ(e1.outputs[0]->name, "MINMAX_B1_of_mm");
  EXPECT_EQ(e2.inputs, (Tensors{e1.outputs[0], g.in[2]}));
  EXPECT_EQ(e2.outputs[0]->name, "MINMAX_B2_of_mm");
  EXPECT_EQ(e3.inputs, (Tensors{e2.outputs[0], g.in[3]}));
  EXPECT_EQ(e3.outputs[0], g.y);
  for (const auto& inst : f.pm->insts_) {
    EXPECT_EQ(As<ElementwiseInst>(inst).mode, 17) << inst->name;
    EXPECT_EQ(inst->original_inst, g.minmax) << inst->name;
  }
  // Three inputs need two instructions, yet the counter rises by one.
  MinMaxGraph h = MakeMinMax("mm", 3, 1);
  PassFixture once(kMarchV31, {h.minmax});
  EXPECT_EQ(RunOnce(once), 1u) << "one change per MinMax";
}

// The wiring follows min(A, B) = A - max(A - B, 0) with A = I0 and B = I1. For A = 5, B = 3 the
// difference is 2 and 5 - 2 = 3; for A = 3, B = 5 it is held at 0 and 3 remains.
TEST(PassTransformMinMaxTest, FirstGenerationMinimumOfTwoIsOnePairWritingTheOutput) {
  MinMaxGraph g = MakeMinMax("mm", 2, 0);
  PassFixture f(kMarchQ7, {g.minmax});
  EXPECT_EQ(RunOnce(f), 0u) << "the first generation counts no change";
  ASSERT_EQ(InstNames(f.pm->insts_), (std::vector<std::string>{"CONV1_B1_of_mm", "CONV2_B1_of_mm"}));
  auto& conv1 = As<ConvInst>(f.pm->insts_[0]);
  auto& conv2 = As<ConvInst>(f.pm->insts_[1]);
  // A convolution lists its inputs as feature, weight, bias, sum-in; the negated weight turns I1
  // into the -B of the difference.
  EXPECT_EQ(conv1.inputs[0], g.in[1]);
  EXPECT_EQ(conv1.inputs[1]->name, "NEG_WEIGHT_of_mm");
  EXPECT_EQ(conv1.inputs[2]->name, "NEG_BIAS_of_mm");
  EXPECT_EQ(conv1.inputs.at(3), g.in[0]) << "sum-in A = I0";
  EXPECT_EQ(conv1.outputs[0]->name, "DIFF_B1_of_mm");
  EXPECT_EQ(conv2.inputs[0], conv1.outputs[0]);
  EXPECT_EQ(conv2.inputs[1]->name, "NEG_WEIGHT_of_mm");
  EXPECT_EQ(conv2.inputs[2]->name, "NEG_BIAS_of_mm");
  EXPECT_EQ(conv2.inputs.at(3), g.in[0]);
  EXPECT_EQ(conv2.outputs[0], g.y);
  EXPECT_EQ(conv1.original_inst, g.minmax);
  EXPECT_EQ(conv2.original_inst, g.minmax);
}

// For a maximum the second convolution uses the positive weight and adds to the new operand:
// max(A, B) = B + max(A - B, 0). With A = 5, B = 3 that is 3 + 2 = 5. Three operands take two
// pairs, so four convolutions.
TEST(PassTransformMinMaxTest, FirstGenerationMaximumOfThreeChainsThroughTheMinMaxTensor) {
  MinMaxGraph g = MakeMinMax("mm", 3, 1);
  PassFixture f(kMarchQ7A, {g.minmax});
  RunOnce(f);
  ASSERT_EQ(InstNames(f.pm->insts_),
            (std::vector<std::string>{"CONV1_B1_of_mm", "CONV2_B1_of_mm", "CONV1_B2_of_mm", "CONV2_B2_of_mm"}));
  auto& conv2_1 = As<ConvInst>(f.pm->insts_[1]);
  EXPECT_EQ(conv2_1.inputs[1]->name, "WEIGHT_of_mm");
  EXPECT_EQ(conv2_1.inputs[2]->name, "BIAS_of_mm");
  EXPECT_EQ(conv2_1.inputs.at(3), g.in[1]) << "a maximum adds the difference back onto I_i";
  const std::shared_ptr<Tensor> t1 = conv2_1.outputs[0];
  EXPECT_EQ(t1->name, "MINMAX_B1_of_mm");
  // In the second pair the first pair's result plays the part of A and I2 that of B.
  auto& conv1_2 = As<ConvInst>(f.pm->insts_[2]);
  EXPECT_EQ(conv1_2.inputs[0], g.in[2]);
  EXPECT_EQ(conv1_2.inputs.at(3), t1);
  EXPECT_EQ(f.pm->insts_[3]->outputs[0], g.y);
  EXPECT_EQ(f.pm->insts_[3]->inputs.at(3), g.in[2]);
}

TEST(PassTransformMinMaxTest, FirstGenerationConstantOperandsAreReadNotWritten) {
  // Constants as the first, a middle and the last operand: every tensor a convolution writes is a
  // feature without data, and the constants stay as they were.
  MinMaxGraph g = MakeMinMax("mm", 3, 0);
  // Operand 0 is the sum-in of the first pair and operand 2 the feature input of the second, so
  // constants are met in both positions; operand 1 stays a feature.
  for (const size_t i : {size_t{0}, size_t{2}}) {
    g.in[i]->SetTensorType(kTensorLiteralFeature);
    // 128 values fill the default dims, 1 * 2 * 2 * 32.
    g.in[i]->SetData(std::vector<int8_t>(128, 6));
  }
  PassFixture f(kMarchQ7, {g.minmax});
  RunOnce(f);
  ASSERT_EQ(f.pm->insts_.size(), 4u);
  for (const auto& inst : f.pm->insts_) {
    const std::shared_ptr<Tensor>& written = inst->outputs.at(0);
    // Fails if a written tensor takes over the literal type or the data of a constant operand.
    EXPECT_EQ(written->GetTensorType(), kTensorFeature) << inst->name;
    EXPECT_TRUE(written->GetData<int8_t>().empty()) << inst->name;
  }
  EXPECT_EQ(f.pm->insts_[2]->inputs[0], g.in[2]);
  EXPECT_EQ(g.in[2]->GetTensorType(), kTensorLiteralFeature);
  EXPECT_EQ(g.in[2]->GetData<int8_t>(), std::vector<int8_t>(128, 6));
}

TEST(PassTransformMinMaxTest, FirstGenerationParameterTensors) {
  struct Case {
    const char* name;
    uint32_t ch;
    uint32_t g;
    uint32_t groups;
  };
  // Groups times group width gives the channel count in both cases: 2 * 16 = 32 and 1 * 24 = 24.
  const Case kCases[] = {{"32 channels: groups of 16", 32, 16, 2}, {"24 channels: one group", 24, 24, 1}};
  for (const Case& c : kCases) {
    MinMaxGraph g = MakeMinMax("mm", 2, 1, {1, 2, 2, c.ch});
    PassFixture f(kMarchQ7, {g.minmax});
    RunOnce(f);
    auto& conv2 = As<ConvInst>(f.pm->insts_[1]);
    EXPECT_EQ(conv2.group_number, c.groups) << c.name;
    EXPECT_EQ(conv2.kernel, (HwPair<uint32_t>{1, 1})) << c.name;
    const Tensor& w = *conv2.inputs[1];
    EXPECT_EQ(w.GetRealDim(), (D{c.ch, 1, 1, c.g})) << c.name;
    std::vector<int8_t> want(static_cast<size_t>(c.ch) * c.g, 0);
    // Each output channel copies its own input channel. With groups of 16, channel 20 has its 1 at
    // column 20 % 16 = 4, and column 4 of the second group is channel 16 + 4 = 20.
    for (uint32_t n = 0; n < c.ch; ++n) want[n * c.g + n % c.g] = 1;
    EXPECT_EQ(w.GetData<int8_t>(), want) << c.name;
    const Tensor& neg = *As<ConvInst>(f.pm->insts_[0]).inputs[1];
    // Negated in place, so the comparison with the positive weight has to come before this.
    for (int8_t& v : want) v = static_cast<int8_t>(-v);
    EXPECT_EQ(neg.GetData<int8_t>(), want) << c.name;
    EXPECT_TRUE(neg.IsRoot()) << c.name;
    const Tensor& bias = *conv2.inputs[2];
    EXPECT_EQ(bias.GetRealDimVector(), std::vector<uint32_t>{c.ch}) << c.name;
    EXPECT_EQ(bias.GetData<int32_t>(), std::vector<int32_t>(c.ch, 64)) << c.name;
    EXPECT_EQ(bias.GetShifts(), std::vector<int8_t>(c.ch, 2)) << c.name << ": the output's shift minus 1";
    const Tensor& neg_bias = *As<ConvInst>(f.pm->insts_[0]).inputs[2];
    EXPECT_EQ(neg_bias.GetData<int32_t>(), std::vector<int32_t>(c.ch, -64)) << c.name;
    EXPECT_EQ(neg_bias.GetShifts(), std::vector<int8_t>(c.ch, 2)) << c.name;
  }
}

TEST(PassTransformMinMaxTest, OtherMarchesAreLeftAlone) {
  MinMaxGraph g = MakeMinMax("mm", 2, 1);
  PassFixture f(kMarchV31, {g.minmax});
  // The fixture is built for a known march and the code replaced afterwards. The pass then leaves
  // the list as it is without reporting an error.
  f.march->march = MakeMarchCode("X99");
  EXPECT_EQ(RunOnce(f), 0u);
  EXPECT_EQ(f.pm->insts_[0], g.minmax);
}

TEST(PassTransformMinMaxDeathTest, FirstGenerationUserErrors) {
  MinMaxGraph one = MakeMinMax("mm", 1, 1);
  PassFixture f1(kMarchQ7, {one.minmax});
  EXPECT_EXIT(RunOnce(f1), ::testing::ExitedWithCode(2), "ERROR: Layer mm input number should more than 1, but get 1");

  MinMaxGraph dims = MakeMinMax("mm", 2, 1);
  // One differing dimension, 3 against 2, is enough for the refusal.
  dims.in[1]->SetRealDim({1, 2, 3, 32});
  PassFixture f2(kMarchQ7, {dims.minmax});
  EXPECT_EXIT(RunOnce(f2), ::testing::ExitedWithCode(2), "ERROR: Layer mm inputs and output dim should be same");

  MinMaxGraph shifts = MakeMinMax("mm", 2, 0, {1, 2, 2, 4});
  shifts.y->SetShifts({3, 3, 3, 3});
  shifts.in[0]->SetShifts({3, 3, 3, 3});
  // Only the last channel of the second input differs, so the check has to compare the whole shift
  // list, and every input rather than just the first.
  shifts.in[1]->SetShifts({3, 3, 3, 4});
  PassFixture f3(kMarchQ7A, {shifts.minmax});
  EXPECT_EXIT(RunOnce(f3), ::testing::ExitedWithCode(2), "ERROR: Layer mm inputs and output shift should be same");
}

// The mode is an integer and 2 stands for neither operation; the second generation aborts instead
// of picking one.
TEST(PassTransformMinMaxDeathTest, SecondGenerationModeOtherThanZeroOrOne) {
  MinMaxGraph g = MakeMinMax("mm", 2, 2);
  PassFixture f(kMarchV31, {g.minmax});
  EXPECT_DEATH(RunOnce(f), "unreachable code: ");
}

}  // namespace
}  // namespace qxdk::testing
