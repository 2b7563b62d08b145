// The first-generation softmax lowering, reached through PassTransformSoftmax on "Q7 " and "Q7A".
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <numeric>
#include <random>

#include "inst/conv_insts.h"
#include "inst/detection_insts.h"
#include "inst/lut_insts.h"
#include "inst/pool_insts.h"
#include "inst/view_insts.h"
#include "pass/passes.h"
#include "testsupport/pass/pass_test_support.h"

namespace qxdk::testing {
namespace {

using D = T4<uint32_t>;

// Shift of x and of the int8 tensors derived from it, up to the subtraction's result. It differs
// from the table's shift so that a mix-up of the two shows.
constexpr int8_t kInputShift = 3;
// Shift of the table's values, and so of the looked-up exponents and their sum.
constexpr int8_t kExpShift = 6;

// Keeps its own handles to the nodes, so a test can still compare them by identity after the pass
// has rewritten the list.
struct SoftmaxGraph {
  std::shared_ptr<Tensor> x;
  std::shared_ptr<Tensor> y;
  std::shared_ptr<SoftmaxOutputInst> softmax;
  std::vector<std::shared_ptr<Inst>> insts;  // producer of x, then the softmax
};

std::vector<int32_t> RampTable() {
  std::vector<int32_t> table(256);
  // Runs from 0 / 2 - 64 = -64 to 255 / 2 - 64 = 63. The values fit int8, and the two ends differ,
  // so a reversed table would be noticed.
  for (int32_t k = 0; k < 256; ++k) table[static_cast<size_t>(k)] = k / 2 - 64;
  return table;
}

// producer -> x -> softmax -> y (a model output).
SoftmaxGraph MakeSoftmaxGraph(const D& dims, uint32_t element_type = ELEMENT_TYPE_INT8) {
  SoftmaxGraph g;
  g.x = MakeFeature("x", dims, element_type);
  g.x->SetShift(kInputShift);
  g.y = MakeFeature("y", dims);
  // The lowering refuses a softmax whose output is not a model output.
  g.y->SetAsModelOutput();
  g.y->SetOutputIndex(0);
  g.softmax = std::make_shared<SoftmaxOutputInst>("sm", std::vector<std::shared_ptr<Tensor>>{g.x},
                                                  std::vector<std::shared_ptr<Tensor>>{g.y});
  // Without this the pass leaves the softmax as it is.
  g.softmax->preserve_shape_ = true;
  // Given here because these tests mostly run the transformation alone; it stops the process when
  // it has to lower a softmax with an empty table.
  g.softmax->exp_table_ = RampTable();
  g.softmax->exp_shift_ = kExpShift;
  g.insts = {MakeTestInst(MOVE_TENSOR, "producer", {}, {g.x}), g.softmax};
  return g;
}

// Runs the pass twice per sweep on `march`, to its fixed point.
std::unique_ptr<PassFixture> RunTransform(std::vector<std::shared_ptr<Inst>> insts, uint32_t march = kMarchQ7) {
  // The fixture is handed back whole, and callers must keep it while they use references into its
  // instruction list.
  auto f = std::make_unique<PassFixture>(march, std::move(insts));
  pass::PassList passes{std::make_shared<pass::PassTransformSoftmax>()};
  f->pm->RunPasses(0x20, passes, nullptr, nullptr);
  return f;
}

// The cast to a reference throws std::bad_cast when the instruction has another type, so a wrong
// lowering fails the test instead of being read as the wrong class.
template <typename T>
T& As(const std::shared_ptr<Inst>& inst) {
  return dynamic_cast<T&>(*inst);
}

std::vector<std::string> Names(const std::vector<std::shared_ptr<Tensor>>& tensors) {
  std::vector<std::string> names;
  for (const auto& t : tensors) names.push_back(t->name);
  return names;
}

// Index of the first Inst named `name`, or the list size.
size_t Find(const std::vector<std::shared_ptr<Inst>>& insts, const std::string& name) {
  // Names are compared exactly. The list size stands for "not found", so it has to be ruled out
  // before the result is used as an index.
  for (size_t i = 0; i < insts.size(); ++i) {
    if (insts[i]->name == name) return i;
  }
  return insts.size();
}

// Traces the whole chain: F2 holds the index and value of the channel maximum, F3 is its folded
// form, F4 is x - max + 127, F6 is the table's value for it, and F7 is the sum of F6 over the
// channels. The division of F6 by F7 writes y. With one column, x needs no folding and F4 no
// unfolding.
TEST(LowerSoftmaxFirstGenerationTest, OneColumnNeedsNoFold) {
  for (uint32_t march : {kMarchQ7, kMarchQ7A}) {
    SoftmaxGraph g = MakeSoftmaxGraph({1, 1, 1, 10});
    auto f = RunTransform(g.insts, march);
    EXPECT_EQ(f->pm->num_runs_, 4u) << "a change in the first sweep, none in the second";
    const auto& insts = f->pm->insts_;
    ASSERT_EQ(InstNames(insts), (std::vector<std::string>{"producer", "MAX_F2_y", "FoldW_F3_y", "SUB_F3_y", "LUT_F6_y",
                                                          "SUM_F7_y", "DIV_y"}));

    auto& max = As<ChannelMaxInst>(insts[1]);
    EXPECT_EQ(max.inputs[0], g.x);
    const Tensor& f2 = *max.outputs[0];
    EXPECT_EQ(f2.GetRealDim(), (D{1, 1, 1, 2}));
    EXPECT_EQ(max.return_choice, ChannelMaxInst::INDEX_AND_VALUE);

    auto& fold = As<FoldArgmaxResultInst>(insts[2]);
    const Tensor& f3 = *fold.outputs[0];
    EXPECT_EQ(fold.inputs[0].get(), &f2);
    // The fold of the maximum is present even here, but a single column has no neighbour to join,
    // so the 2 channels stay 2 instead of becoming 4.
    EXPECT_EQ(f3.GetRealDim(), (D{1, 1, 1, 2}));

    auto& sub = As<ConvInst>(insts[3]);
    ASSERT_EQ(sub.inputs.size(), 4u);
    EXPECT_EQ(sub.inputs[0].get(), &f3);
    // The fourth input is added to the convolution's result, which is how x enters the subtraction
    // without a weight of its own.
    EXPECT_EQ(sub.inputs[3], g.x) << "F9 is x itself";
    const Tensor& f4 = *sub.outputs[0];
    EXPECT_EQ(f4.GetRealDim(), (D{1, 1, 1, 10}));
    EXPECT_EQ(sub.kernel, (std::array<uint32_t, 2>{1, 1}));
    EXPECT_EQ(sub.inputs[1]->GetRealDim(), (D{10, 1, 1, 2}));
    std::vector<int8_t> minus_max(20, 0);
    // Kernel k has two weights: 0 for channel 0, the index, and -1 for channel 1, the maximum. The
    // index must not reach the result.
    for (size_t k = 0; k < 10; ++k) minus_max[k * 2 + 1] = -1;
    EXPECT_EQ(sub.inputs[1]->GetData<int8_t>(), minus_max);
    // x - max lies in -255..0, and adding 127 moves it to -128..127, the exact int8 range. The
    // channel holding the maximum thus reads the table's last entry.
    EXPECT_EQ(sub.inputs[2]->GetData<int32_t>(), std::vector<int32_t>(10, 127));
    // The bias is added to values in x's scale, so it carries x's shift.
    EXPECT_EQ(sub.inputs[2]->GetShifts(), std::vector<int8_t>(10, kInputShift));

    auto& lut = As<StepwiseFitInst>(insts[4]);
    EXPECT_EQ(lut.inputs[0].get(), &f4) << "F5 is F4 itself";
    EXPECT_EQ(lut.stepwise_values_.size(), 256u);
    // The int32 table reaches the lookup unchanged as int8 values: -64 in front, 63 at the back.
    EXPECT_EQ(lut.stepwise_values_.front(), -64);
    EXPECT_EQ(lut.stepwise_values_.back(), 63);
    const Tensor& f6 = *lut.outputs[0];
    EXPECT_EQ(f6.GetRealDim(), (D{1, 1, 1, 10}));

    auto& sum = As<ChannelSumInst>(insts[5]);
    EXPECT_EQ(sum.inputs[0].get(), &f6);
    const Tensor& f7 = *sum.outputs[0];
    // A sum over many channels leaves the int8 range: ten entries of 63 already make 630.
    EXPECT_EQ(f7.GetElementType(), ELEMENT_TYPE_INT32);
    EXPECT_EQ(f7.GetRealDim(), (D{1, 1, 1, 1}));
    EXPECT_EQ(sum.param, 0xFFFFFFFFu) << "the constructor's right shift";

    auto& div = As<SoftmaxDivSumInst>(insts[6]);
    EXPECT_EQ(Names(div.inputs), (std::vector<std::string>{"F6_y", "F7_y"}));
    EXPECT_EQ(div.outputs[0], g.y);
    EXPECT_FALSE(div.max_value_only_);

    for (const Tensor* t : {&f2, &f3, &f4}) {
      EXPECT_EQ(t->GetElementType(), ELEMENT_TYPE_INT8) << t->name;
      EXPECT_EQ(t->GetShifts().at(0), kInputShift) << t->name;
      EXPECT_FALSE(t->IsModelOutput()) << t->name;
    }
    EXPECT_EQ(f6.GetShifts().at(0), kExpShift);
    EXPECT_EQ(f7.GetShifts().at(0), kExpShift);
    // Starts at 1 because the producer was there before; the instructions made by the lowering all
    // point back to the softmax.
    for (size_t i = 1; i < insts.size(); ++i) EXPECT_EQ(insts[i]->original_inst, g.softmax) << insts[i]->name;
  }
}

// With more than one column, neighbouring columns are processed side by side in the channels. Here
// 7 columns become 4, and the 18 channels take 20 places in each half, which makes 40. After the
// subtraction a reshape restores the old shape for the lookup.
TEST(LowerSoftmaxFirstGenerationTest, WideColumnsAreFoldedAndUnfolded) {
  SoftmaxGraph g = MakeSoftmaxGraph({1, 8, 7, 18});
  auto f = RunTransform(g.insts);
  const auto& insts = f->pm->insts_;
  ASSERT_EQ(InstNames(insts), (std::vector<std::string>{"producer", "FoldW_x", "MAX_F2_y", "FoldW_F3_y", "SUB_F3_y",
                                                        "2Cto2W_F5_y", "LUT_F6_y", "SUM_F7_y", "DIV_y"}));
  auto& fold_w = As<ConvInst>(insts[1]);
  EXPECT_EQ(fold_w.inputs[0], g.x);
  // With stride 2 and padding 1, the kernel at output column j covers input columns 2j - 1, 2j and
  // 2j + 1. The width becomes (7 + 2 - 3) / 2 + 1 = 4. For j = 3 the last of the three is column
  // 7, past the end, so that half receives zeros.
  EXPECT_EQ(fold_w.kernel, (std::array<uint32_t, 2>{1, 3}));
  EXPECT_EQ(fold_w.padding, (std::array<int32_t, 2>{0, 1}));
  EXPECT_EQ(fold_w.stride, (std::array<uint32_t, 2>{1, 2}));
  const Tensor& weight = *fold_w.inputs[1];
  EXPECT_EQ(weight.name, "W_F9_y");
  EXPECT_EQ(weight.GetRealDim(), (D{40, 1, 3, 18}));
  const std::vector<int8_t>& w = weight.GetData<int8_t>();
  ASSERT_EQ(w.size(), 40u * 3 * 18);
  std::vector<int8_t> want(w.size(), 0);
  for (size_t i = 0; i < 18; ++i) {
    // The index is (kernel * 3 + column in the kernel) * 18 + input channel. Kernel column 0,
    // which covers 2j - 1, keeps weight 0. Channels 18, 19, 38 and 39 are padding, and their
    // kernels stay all zero.
    want[(i * 3 + 1) * 18 + i] = 1;         // column 2j into channel i
    want[((20 + i) * 3 + 2) * 18 + i] = 1;  // column 2j + 1 into channel 20 + i
  }
  EXPECT_EQ(w, want);
  // No bias, so the convolution is a plain copy of the values into their new places.
  EXPECT_EQ(fold_w.inputs[2]->GetData<int32_t>(), std::vector<int32_t>(40, 0));
  const Tensor& f9 = *fold_w.outputs[0];
  EXPECT_EQ(f9.GetRealDim(), (D{1, 8, 4, 40}));

  const Tensor& f3 = *insts[3]->outputs[0];
  // The 4 channels are index and maximum of column 2j, then index and maximum of column 2j + 1.
  EXPECT_EQ(f3.GetRealDim(), (D{1, 8, 4, 4}));
  auto& sub = As<ConvInst>(insts[4]);
  EXPECT_EQ(sub.inputs[3].get(), &f9);
  EXPECT_EQ(sub.outputs[0]->GetRealDim(), (D{1, 8, 4, 40}));
  const std::vector<int8_t>& s = sub.inputs[1]->GetData<int8_t>();
  ASSERT_EQ(s.size(), 40u * 4);
  for (size_t k = 0; k < 40; ++k) {
    // The first 20 output channels belong to column 2j, whose maximum is in channel 1; the other
    // 20 belong to column 2j + 1, with its maximum in channel 3.
    const size_t max_channel = k < 20 ? 1 : 3;
    for (size_t ch = 0; ch < 4; ++ch) EXPECT_EQ(s[k * 4 + ch], ch == max_channel ? -1 : 0) << k << ", " << ch;
  }
  auto& unfold = As<ReshapeInst>(insts[5]);
  EXPECT_EQ(unfold.inputs[0], sub.outputs[0]);
  // Back to x's shape: the eighth column and the padding channels made by the fold are dropped.
  EXPECT_EQ(unfold.outputs[0]->GetRealDim(), (D{1, 8, 7, 18}));
  EXPECT_EQ(insts[6]->inputs[0], unfold.outputs[0]);
}

// One channel above 64 the maximum is taken in stages: x is split, the maxima of the groups are
// gathered in one tensor, and the usual maximum runs over that. The index in F2 then counts groups
// and not channels, which does no harm because the subtraction gives it weight 0.
TEST(LowerSoftmaxFirstGenerationTest, MoreThan64ChannelsGoThroughTheWideMaximum) {
  SoftmaxGraph g = MakeSoftmaxGraph({1, 2, 3, 65});
  auto f = RunTransform(g.insts);
  const auto& insts = f->pm->insts_;
  const size_t split = Find(insts, "SPLIT_x_");
  const size_t last_one = Find(insts, "CONCAT_LAST_ONE_x");
  const size_t max = Find(insts, "MAX_F2_y");
  ASSERT_LT(max, insts.size());
  // The fold of x comes first because the width is 3; the search for the maximum still starts from
  // x itself.
  EXPECT_EQ(Find(insts, "FoldW_x"), 1u);
  EXPECT_EQ(split, 2u);
  EXPECT_EQ(last_one, max - 1);
  const Tensor& group_maxima = *insts[max]->inputs[0];
  EXPECT_EQ(group_maxima.name, "F2_prevy");
  // Two channels, one maximum for each of the two groups that 65 channels need.
  EXPECT_EQ(group_maxima.GetRealDim(), (D{1, 2, 3, 2}));
  EXPECT_EQ(group_maxima.GetShifts().at(0), kInputShift);
  EXPECT_EQ(insts[last_one]->outputs[0].get(), &group_maxima);
  EXPECT_EQ(insts[max + 1]->name, "FoldW_F3_y");
  EXPECT_EQ(insts.back()->name, "DIV_y");
  for (size_t i = 1; i < insts.size(); ++i) EXPECT_EQ(insts[i]->original_inst, g.softmax) << insts[i]->name;
}

// Only the largest exponent is wanted as a result, yet the sum F7 still runs over all channels. An
// extra channel maximum F8 over F6 therefore becomes the numerator in place of F6.
TEST(LowerSoftmaxFirstGenerationTest, MaxValueOnlyDividesTheLargestExponent) {
  struct Case {
    const char* name;
    D dims;
    bool wide;
  };
  const Case kCases[] = {{"10 channels", {1, 2, 2, 10}, false}, {"70 channels", {1, 2, 2, 70}, true}};
  for (const Case& c : kCases) {
    SoftmaxGraph g = MakeSoftmaxGraph(c.dims);
    g.softmax->max_value_only_ = 1;
    auto f = RunTransform(g.insts);
    const auto& insts = f->pm->insts_;
    auto& div = As<SoftmaxDivSumInst>(insts.back());
    // The largest exponent alone, one channel, divided like a whole softmax's channels.
    EXPECT_FALSE(div.max_value_only_) << c.name;
    EXPECT_EQ(Names(div.inputs), (std::vector<std::string>{"F8_y", "F7_y"})) << c.name;
    const size_t max = Find(insts, "MAX_F8_y");
    ASSERT_EQ(max, insts.size() - 2) << c.name;
    const Tensor& f8 = *insts[max]->outputs[0];
    EXPECT_EQ(As<ChannelMaxInst>(insts[max]).return_choice, ChannelMaxInst::VALUE_ONLY) << c.name;
    EXPECT_EQ(f8.GetRealDim(), (D{1, 2, 2, 1})) << c.name;
    // The maximum is picked from table values, so it keeps the table's shift and not the input's.
    EXPECT_EQ(f8.GetShifts().at(0), kExpShift) << c.name;
    const std::string numerator = insts[max]->inputs[0]->name;
    // Up to 64 channels F6 is read directly. With 70 the maxima of the groups are gathered first,
    // in two channels as for x.
    EXPECT_EQ(numerator, c.wide ? "F8_prevy" : "F6_y") << c.name;
    if (c.wide) {
      EXPECT_EQ(insts[max]->inputs[0]->GetRealDim(), (D{1, 2, 2, 2})) << c.name;
      EXPECT_EQ(insts[max]->inputs[0]->GetShifts().at(0), kExpShift) << c.name;
      // The split follows the sum at once, so the staged maximum sits between the sum and the
      // division.
      EXPECT_EQ(Find(insts, "SPLIT_F6_y_"), Find(insts, "SUM_F7_y") + 1) << c.name;
    }
  }
}

// Covers a channel count just above the limit, an element type that is not lowered and a softmax
// over the whole map. None of them is an error: the pass leaves the same objects in the same
// order. The check after the loop shows that 4096 channels are still lowered.
TEST(LowerSoftmaxFirstGenerationTest, SoftmaxesItCannotLowerStay) {
  struct Case {
    const char* name;
    D dims;
    uint32_t element_type;
    bool preserve_shape;
  };
  const Case kCases[] = {
      {"4097 channels", {1, 1, 1, 4097}, ELEMENT_TYPE_INT8, true},
      {"int16", {1, 2, 2, 10}, ELEMENT_TYPE_INT16, true},
      {"shape not preserved", {1, 2, 2, 10}, ELEMENT_TYPE_INT8, false},
  };
  for (const Case& c : kCases) {
    SoftmaxGraph g = MakeSoftmaxGraph(c.dims, c.element_type);
    g.softmax->preserve_shape_ = c.preserve_shape;
    // Copied before the run, so the comparison is with the list as it was given.
    const auto before = g.insts;
    auto f = RunTransform(g.insts);
    EXPECT_EQ(f->pm->insts_, before) << c.name;
    EXPECT_EQ(f->pm->num_runs_, 2u) << c.name << ": no change counted";
  }
  SoftmaxGraph at_limit = MakeSoftmaxGraph({1, 1, 1, 4096});
  EXPECT_EQ(RunTransform(at_limit.insts)->pm->insts_.back()->name, "DIV_y");
}

// The user's own channel maximum over x already holds the index and value that F2 would hold. It
// is moved up behind the producer, where x is ready, and MAX_F2_y is not created.
TEST(LowerSoftmaxFirstGenerationTest, AnArgmaxOfTheSameInputMovesAheadAndIsReused) {
  SoftmaxGraph g = MakeSoftmaxGraph({1, 2, 6, 12});
  // A reader of the softmax's output sits between the softmax and the argmax: it must stay
  // behind the division that now writes y.
  auto reader = MakeTestInst(CONV, "reader", {g.y}, {MakeFeature("after_y")});
  auto argmax_out = MakeFeature("argmax", {1, 2, 6, 2});
  argmax_out->SetAsModelOutput();
  argmax_out->SetOutputIndex(1);
  // Differs from x's shift of 3, so a lowering that overwrote the shifts of a reused tensor would
  // be caught.
  argmax_out->SetShift(2);
  auto argmax = std::make_shared<ChannelMaxInst>("argmax", g.x, argmax_out);
  g.insts.push_back(reader);
  g.insts.push_back(argmax);
  auto f = RunTransform(g.insts);
  const auto& insts = f->pm->insts_;
  EXPECT_EQ(InstNames(insts), (std::vector<std::string>{"producer", "argmax", "FoldW_x", "FoldW_F3_y", "SUB_F3_y",
                                                        "2Cto2W_F5_y", "LUT_F6_y", "SUM_F7_y", "DIV_y", "reader"}));
  EXPECT_EQ(insts[1], argmax);
  // This is the user's instruction, only moved, so it must not be marked as made from the softmax.
  EXPECT_EQ(argmax->original_inst, nullptr);
  // Position 3 is FoldW_F3_y, which reads the argmax's output where it would otherwise read F2.
  EXPECT_EQ(insts[3]->inputs[0], argmax_out);
  EXPECT_EQ(argmax_out->GetShifts(), std::vector<int8_t>({2, 2})) << "a reused result keeps its shifts";
  EXPECT_TRUE(argmax_out->IsModelOutput());

  // An argmax that keeps only the index is not reused, but still moves ahead.
  SoftmaxGraph h = MakeSoftmaxGraph({1, 1, 1, 8});
  auto index_out = MakeFeature("index", {1, 1, 1, 1});
  auto index_only = std::make_shared<ChannelMaxInst>("index_only", h.x, index_out);
  // With the index alone there is no maximum to subtract, so the lowering has to build its own
  // MAX_F2_y.
  index_only->return_choice = ChannelMaxInst::INDEX_ONLY;
  h.insts.push_back(index_only);
  auto g2 = RunTransform(h.insts);
  EXPECT_EQ(InstNames(g2->pm->insts_), (std::vector<std::string>{"producer", "index_only", "MAX_F2_y", "FoldW_F3_y",
                                                                 "SUB_F3_y", "LUT_F6_y", "SUM_F7_y", "DIV_y"}));
}

// A ReLU ahead of the convolution that writes the softmax's input touches neither x nor the
// argmax: the search for a channel maximum to reuse passes over it.
TEST(LowerSoftmaxFirstGenerationTest, InstsOfOtherTensorsDoNotStopTheArgmaxSearch) {
  for (bool with_argmax : {false, true}) {
    SoftmaxGraph g = MakeSoftmaxGraph({1, 1, 1, 10});
    auto relu_out = MakeFeature("relu_out", {1, 1, 1, 16});
    // Replaces the producer so that x is written by a real convolution, whose input comes from the
    // ReLU put in front of it.
    g.insts[0] = MakeTestInst(CONV, "conv", {relu_out}, {g.x});
    g.insts.insert(g.insts.begin(), MakeTestInst(RELU_X, "relu", {MakeFeature("data", {1, 1, 1, 16})}, {relu_out}));
    auto argmax_out = MakeFeature("argmax", {1, 1, 1, 2});
    // Placed behind the softmax, so reusing it also requires moving it ahead.
    if (with_argmax) g.insts.push_back(std::make_shared<ChannelMaxInst>("argmax", g.x, argmax_out));
    auto f = RunTransform(g.insts);
    const auto& insts = f->pm->insts_;
    const std::string max = with_argmax ? "argmax" : "MAX_F2_y";
    EXPECT_EQ(InstNames(insts), (std::vector<std::string>{"relu", "conv", max, "FoldW_F3_y", "SUB_F3_y", "LUT_F6_y",
                                                          "SUM_F7_y", "DIV_y"}))
        << with_argmax;
    EXPECT_EQ(insts[3]->inputs[0] == argmax_out, with_argmax) << "the argmax's result is reused";
  }
}

// Moving the argmaxes does not depend on the lowering: the int16 softmax stays, and both still end
// up between the producer and it, the first before the second. The move is not counted as a
// change, since the run ends after one sweep.
TEST(LowerSoftmaxFirstGenerationTest, ArgmaxesMoveAheadOfASoftmaxThatStaysInTheirOrder) {
  SoftmaxGraph g = MakeSoftmaxGraph({1, 2, 2, 10}, ELEMENT_TYPE_INT16);
  auto reader = MakeTestInst(CONV, "reader", {g.y}, {MakeFeature("after_y")});
  auto first = std::make_shared<ChannelMaxInst>("first", g.x, MakeFeature("first_out", {1, 2, 2, 2}));
  auto second = std::make_shared<ChannelMaxInst>("second", g.x, MakeFeature("second_out", {1, 2, 2, 2}));
  g.insts.insert(g.insts.end(), {reader, first, second});
  auto f = RunTransform(g.insts);
  EXPECT_EQ(f->pm->insts_, (std::vector<std::shared_ptr<Inst>>{g.insts[0], first, second, g.softmax, reader}));
  EXPECT_EQ(f->pm->num_runs_, 2u);
}

// Unsupported graphs exit with code 1 and wrong models with code 2, each with an exact message. A
// missing table is a failed check, because another pass is expected to have filled it in.
TEST(LowerSoftmaxFirstGenerationDeathTest, RefusesWhatItCannotLower) {
  {
    // With int16 the first softmax is not lowered, so it is still there when the second reader of
    // x is found.
    SoftmaxGraph g = MakeSoftmaxGraph({1, 2, 2, 10}, ELEMENT_TYPE_INT16);
    auto second = std::make_shared<SoftmaxOutputInst>("sm2", std::vector<std::shared_ptr<Tensor>>{g.x},
                                                      std::vector<std::shared_ptr<Tensor>>{MakeFeature("y2")});
    g.insts.push_back(second);
    EXPECT_EXIT(RunTransform(g.insts), ::testing::ExitedWithCode(1),
                "^unsupported model: more than one softmax use same input\\?\n$");
  }
  {
    SoftmaxGraph g = MakeSoftmaxGraph({1, 2, 2, 10});
    // Makes y a normal feature again; the rest of the graph stays valid, so the message can only
    // come from the output's role.
    g.y->ResetFeatureType();
    EXPECT_EXIT(RunTransform(g.insts), ::testing::ExitedWithCode(2), "^ERROR: softmax output must be model output\n$");
  }
  {
    SoftmaxGraph g = MakeSoftmaxGraph({1, 2, 2, 3});
    // One channel in the middle differs, so a look at the first and last shifts alone would miss
    // it.
    g.x->SetShifts({3, 4, 3});
    EXPECT_EXIT(RunTransform(g.insts), ::testing::ExitedWithCode(2),
                "^ERROR: softmax with exp table input shifts must be same\n$");
  }
  {
    SoftmaxGraph g = MakeSoftmaxGraph({1, 2, 2, 10});
    g.softmax->exp_table_.clear();
    EXPECT_DEATH(RunTransform(g.insts), "softmax need exp table");
  }
}

// ---- An integer evaluator of the lowered Insts ----

// Values of int8/int32 tensors in N, H, W, C order, keyed by tensor.
class Evaluator {
 public:
  void Set(const Tensor* t, std::vector<int32_t> values) { values_[t] = std::move(values); }
  // Throws std::out_of_range for a tensor that has no values yet, so an instruction placed ahead
  // of its producer shows up as a failure.
  const std::vector<int32_t>& Get(const Tensor* t) const { return values_.at(t); }

  // Goes through the list once in order. The caller must have set x, since the producer is
  // skipped, and y gets no values because the division is skipped too.
  void Run(const std::vector<std::shared_ptr<Inst>>& insts) {
    for (const auto& inst : insts) {
      switch (inst->GetType()) {
        case CONV:
          Conv(As<ConvInst>(inst));
          break;
        case CHANNEL_MAX:
          ChannelMax(*inst);
          break;
        case FOLD_ARGMAX_RESULT:
          FoldArgmax(*inst);
          break;
        case RESHAPE:
          Unfold(As<ReshapeInst>(inst));
          break;
        case CONCAT_SPLIT:
          ConcatSplit(As<ConcatSplitInst>(inst));
          break;
        case STEPWISE_FIT:
          Table(As<StepwiseFitInst>(inst));
          break;
        case CHANNELSUM:
          ChannelSum(*inst);
          break;
        default:  // the producer and the division on the CPU
          break;
      }
    }
  }

 private:
  // In a tensor of 1 x 8 x 4 x 40, the element h = 1, w = 2, c = 3 is at ((0 * 8 + 1) * 4 + 2) *
  // 40 + 3 = 243. Widening n first keeps the whole product in size_t.
  static size_t Index(const D& d, uint32_t n, uint32_t h, uint32_t w, uint32_t c) {
    return ((static_cast<size_t>(n) * d.h + h) * d.w + w) * d.c + c;
  }
  static size_t Size(const D& d) { return static_cast<size_t>(d.n) * d.h * d.w * d.c; }

  // Works on plain integers, without scaling or clamping to int8, so a result that leaves the
  // range stays visible to the lookup's checks. Weights are stored by output channel, then height,
  // width and input channel.
  void Conv(const ConvInst& conv) {
    const D in = conv.inputs[0]->GetRealDim();
    const D out = conv.outputs[0]->GetRealDim();
    const D wd = conv.inputs[1]->GetRealDim();
    const std::vector<int32_t>& x = Get(conv.inputs[0].get());
    const std::vector<int8_t>& weight = conv.inputs[1]->GetData<int8_t>();
    const std::vector<int32_t>& bias = conv.inputs[2]->GetData<int32_t>();
    // The fold of x has three inputs, and the subtraction has x or its folded form as a fourth.
    const std::vector<int32_t>* sumin = conv.inputs.size() > 3 ? &Get(conv.inputs[3].get()) : nullptr;
    std::vector<int32_t> y(Size(out));
    for (uint32_t n = 0; n < out.n; ++n)
      for (uint32_t oh = 0; oh < out.h; ++oh)
        for (uint32_t ow = 0; ow < out.w; ++ow)
          for (uint32_t k = 0; k < out.c; ++k) {
            int32_t acc = bias[k];
            for (uint32_t r = 0; r < wd.h; ++r)
              for (uint32_t s = 0; s < wd.w; ++s) {
                // Signed 64-bit arithmetic, because padding can take the position below 0: output
                // column 0 with kernel column 0 and padding 1 gives -1.
                const int64_t ih = static_cast<int64_t>(oh) * conv.stride[0] + r - conv.padding[0];
                const int64_t iw = static_cast<int64_t>(ow) * conv.stride[1] + s - conv.padding[1];
                // A position outside the input adds nothing, which is the same as padding with
                // zeros.
                if (ih < 0 || iw < 0 || ih >= in.h || iw >= in.w) continue;
                for (uint32_t ch = 0; ch < in.c; ++ch) {
                  acc += weight[((static_cast<size_t>(k) * wd.h + r) * wd.w + s) * wd.c + ch] *
                         x[Index(in, n, static_cast<uint32_t>(ih), static_cast<uint32_t>(iw), ch)];
                }
              }
            // Added once per output element and read with the output's indices, so this tensor
            // must have the output's shape.
            if (sumin != nullptr) acc += (*sumin)[Index(out, n, oh, ow, k)];
            y[Index(out, n, oh, ow, k)] = acc;
          }
    Set(conv.outputs[0].get(), std::move(y));
  }

  // Index and value of the first maximum over all channels.
  void ChannelMax(const Inst& inst) {
    const D in = inst.inputs[0]->GetRealDim();
    const std::vector<int32_t>& x = Get(inst.inputs[0].get());
    std::vector<int32_t> y;
    // p counts positions over N, H and W, each holding in.c consecutive values.
    for (size_t p = 0; p < Size(in) / in.c; ++p) {
      const auto first = x.begin() + static_cast<std::ptrdiff_t>(p * in.c);
      // max_element returns the first of equal values, so a tie gives the lowest channel.
      const auto max = std::max_element(first, first + in.c);
      // Index first, then value: the fold and the subtraction rely on this order.
      y.push_back(static_cast<int32_t>(max - first));
      y.push_back(*max);
    }
    Set(inst.outputs[0].get(), std::move(y));
  }

  // Output column j: the two channels of input column 2j, then those of 2j + 1 (0 past the end).
  void FoldArgmax(const Inst& inst) {
    const D in = inst.inputs[0]->GetRealDim();
    const D out = inst.outputs[0]->GetRealDim();
    const std::vector<int32_t>& x = Get(inst.inputs[0].get());
    std::vector<int32_t> y(Size(out), 0);
    for (uint32_t n = 0; n < out.n; ++n)
      for (uint32_t h = 0; h < out.h; ++h)
        for (uint32_t j = 0; j < out.w; ++j)
          for (uint32_t c = 0; c < out.c; ++c) {
            // c / 2 picks the left or right input column and c % 2 the index or the value. For j =
            // 1 and c = 3 this reads channel 1 of column 3.
            const uint32_t w = 2 * j + c / 2;
            // With an odd width the last right-hand column does not exist, and its two channels
            // keep the 0 they were filled with.
            if (w < in.w) y[Index(out, n, h, j, c)] = x[Index(in, n, h, w, c % 2)];
          }
    Set(inst.outputs[0].get(), std::move(y));
  }

  // Each half of an input column's channels becomes one of two consecutive output columns.
  void Unfold(const ReshapeInst& reshape) {
    // The loops below follow this one mode. On another mode the assertion returns from this
    // function alone and leaves the output without values.
    ASSERT_EQ(reshape.reshape_mode_, 3);
    const D in = reshape.inputs[0]->GetRealDim();
    const D out = reshape.outputs[0]->GetRealDim();
    const std::vector<int32_t>& x = Get(reshape.inputs[0].get());
    std::vector<int32_t> y(Size(out));
    for (uint32_t n = 0; n < out.n; ++n)
      for (uint32_t h = 0; h < out.h; ++h)
        for (uint32_t w = 0; w < out.w; ++w)
          for (uint32_t c = 0; c < out.c; ++c)
            y[Index(out, n, h, w, c)] = x[Index(in, n, h, w / 2, (w % 2) * (in.c / 2) + c)];
    Set(reshape.outputs[0].get(), std::move(y));
  }

  void ConcatSplit(const ConcatSplitInst& inst) {
    // Both branches below work on the channel axis alone.
    ASSERT_EQ(inst.direction, 3);
    // One input means a split into the outputs; more than one means a concatenation into the
    // single output.
    if (inst.inputs.size() == 1) {
      const D in = inst.inputs[0]->GetRealDim();
      const std::vector<int32_t>& x = Get(inst.inputs[0].get());
      uint32_t begin = 0;
      for (const auto& part : inst.outputs) {
        const uint32_t pc = part->GetRealDim().c;
        std::vector<int32_t> y;
        for (size_t p = 0; p < Size(in) / in.c; ++p) {
          for (uint32_t c = 0; c < pc; ++c) y.push_back(x[p * in.c + begin + c]);
        }
        Set(part.get(), std::move(y));
        // The next part starts where this one ended, so the outputs must be listed in channel
        // order.
        begin += pc;
      }
      return;
    }
    const D out = inst.outputs[0]->GetRealDim();
    std::vector<int32_t> y;
    for (size_t p = 0; p < Size(out) / out.c; ++p) {
      // All parts are visited for one position before the next, because the channels of a position
      // lie side by side in the output.
      for (const auto& part : inst.inputs) {
        const uint32_t pc = part->GetRealDim().c;
        const std::vector<int32_t>& x = Get(part.get());
        for (uint32_t c = 0; c < pc; ++c) y.push_back(x[p * pc + c]);
      }
    }
    Set(inst.outputs[0].get(), std::move(y));
  }

  // Entry v + 128 for the int8 value v.
  void Table(const StepwiseFitInst& fit) {
    std::vector<int32_t> y;
    for (int32_t v : Get(fit.inputs[0].get())) {
      // Checks that the bias of 127 kept the difference in int8. A value outside is reported here,
      // and then `at` throws because the index lies outside the 256 entries.
      EXPECT_GE(v, -128);
      EXPECT_LE(v, 127);
      y.push_back(fit.stepwise_values_.at(static_cast<size_t>(v + 128)));
    }
    Set(fit.outputs[0].get(), std::move(y));
  }

  void ChannelSum(const Inst& inst) {
    const D in = inst.inputs[0]->GetRealDim();
    const std::vector<int32_t>& x = Get(inst.inputs[0].get());
    std::vector<int32_t> y;
    for (size_t p = 0; p < Size(in) / in.c; ++p) {
      // Adds the int32 values of one position; the table's shift plays no part in a sum of equally
      // scaled numbers.
      y.push_back(std::accumulate(x.begin() + static_cast<std::ptrdiff_t>(p * in.c),
                                  x.begin() + static_cast<std::ptrdiff_t>((p + 1) * in.c), 0));
    }
    Set(inst.outputs[0].get(), std::move(y));
  }

  // Keys are plain pointers that keep nothing alive, so the graph and the fixture must outlive the
  // evaluator.
  std::map<const Tensor*, std::vector<int32_t>> values_;
};

TEST(LowerSoftmaxFirstGenerationTest, LoweredInstsComputeTheDifferenceToTheMaximum) {
  // The shapes cover a single column, an odd width, two batches with exactly 64 channels, and the
  // staged maximum above 64 channels both with folding and, for the last, with a single column.
  const D kShapes[] = {{1, 1, 1, 10}, {1, 8, 7, 18}, {2, 3, 4, 64}, {1, 2, 5, 65}, {1, 1, 3, 130}, {1, 2, 1, 100}};
  // A fixed seed gives the same inputs in every run, so a failure can be repeated.
  std::mt19937 random(7);
  std::uniform_int_distribution<int32_t> int8_value(-128, 127);
  for (const D& dims : kShapes) {
    SoftmaxGraph g = MakeSoftmaxGraph(dims);
    // The table the exponent-table pass computes for the input's shift.
    g.softmax->exp_table_.clear();
    PassFixture f(kMarchQ7A, g.insts);
    // The table pass has to come first, because the transformation stops the process on an empty
    // table.
    pass::PassList passes{std::make_shared<pass::PassSetSoftmaxExpTable>(),
                          std::make_shared<pass::PassTransformSoftmax>()};
    f.pm->RunPasses(0x20, passes, nullptr, nullptr);
    const auto& insts = f.pm->insts_;
    // The lookup's input is taken instead of a fixed name, because it is F4 with one column and
    // the unfolded F5 otherwise.
    const Tensor* f5 =
        Find(insts, "LUT_F6_y") < insts.size() ? insts[Find(insts, "LUT_F6_y")]->inputs[0].get() : nullptr;
    ASSERT_NE(f5, nullptr) << dims.ToShapeString();
    const Tensor* f7 = insts[Find(insts, "SUM_F7_y")]->outputs[0].get();

    for (int round = 0; round < 3; ++round) {
      std::vector<int32_t> x(static_cast<size_t>(dims.n) * dims.h * dims.w * dims.c);
      for (int32_t& v : x) v = int8_value(random);
      if (round == 0) std::fill(x.begin(), x.end(), -128);  // every difference 0
      // A new evaluator for each round, so no values from the round before can stand in for a
      // missing result.
      Evaluator e;
      e.Set(g.x.get(), x);
      e.Run(insts);
      std::vector<int32_t> want_f5(x.size());
      std::vector<int32_t> want_sum;
      for (size_t p = 0; p < x.size() / dims.c; ++p) {
        const auto first = x.begin() + static_cast<std::ptrdiff_t>(p * dims.c);
        const int32_t max = *std::max_element(first, first + dims.c);
        int32_t sum = 0;
        for (size_t c = 0; c < dims.c; ++c) {
          // The expected value straight from the definition: with x = 10 and a maximum of 30 it is
          // 107.
          want_f5[p * dims.c + c] = x[p * dims.c + c] - max + 127;
          // The lookup adds 128 to the 127 already in F5, hence 255 here. The same x = 10 and
          // maximum 30 read entry 235, and the maximum itself reads entry 255, which holds 64.
          sum += g.softmax->exp_table_.at(static_cast<size_t>(x[p * dims.c + c] - max + 255));
        }
        want_sum.push_back(sum);
      }
      EXPECT_EQ(e.Get(f5), want_f5) << dims.ToShapeString() << ", round " << round;
      EXPECT_EQ(e.Get(f7), want_sum) << dims.ToShapeString() << ", round " << round;
    }
  }
}

}  // namespace
}  // namespace qxdk::testing
