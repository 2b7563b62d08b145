// PassFormatK1Conv: the slice that keeps the rows and columns a strided 1x1 convolution reads, the
// stride-1 convolution over it, the convolutions left alone, and the rows read before and after.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "inst/conv_insts.h"
#include "inst/shape_insts.h"
#include "march/interface/march_code.h"
#include "pass/passes.h"
#include "testsupport/pass/int_evaluator.h"
#include "testsupport/pass/pass_test_support.h"

namespace qxdk::pass {
namespace {

using testing::MakeFeature;
using testing::PassFixture;

// Each test builds a graph of one convolution, runs PassFormatK1Conv on a PassFixture and reads
// the rewritten list from f.pm->insts_. MakeConv supplies that convolution with fixed kinds of
// weights and bias, taking its channel counts from the tensors handed to it. The first test checks
// the fields of the slice and of the new convolution, and the second checks that unsuitable
// convolutions stay the same object. The last test evaluates the rewritten graph and compares its
// numbers with a stride-1 reference. The original convolution must stay unchanged by the pass,
// because one object serves several marches in turn.
std::shared_ptr<ConvInst> MakeConv(const std::shared_ptr<Tensor>& x, const std::shared_ptr<Tensor>& y,
                                   HwPair<uint32_t> kernel, HwPair<int32_t> padding, HwPair<uint32_t> stride) {
  const uint32_t co = y->GetRealDim().c;
  const uint32_t ci = x->GetRealDim().c;
  auto weight = Tensor::CreateWeight("w", ELEMENT_TYPE_INT8);
  weight->SetDefaultDimVectorMapper(false);
  weight->SetRealDimVector({co, kernel[0], kernel[1], ci});
  std::vector<int8_t> data;
  // One value is drawn for each weight, laid out as output channels, kernel height, kernel width,
  // input channels. The division truncates toward zero, so -128 becomes -8 and 127 becomes 7.
  for (int64_t v : testing::RandomInt8(static_cast<size_t>(co) * kernel[0] * kernel[1] * ci, 5)) {
    data.push_back(static_cast<int8_t>(v / 16));
  }
  weight->SetData(std::move(data));
  auto bias = Tensor::CreateBias("b", ELEMENT_TYPE_INT32);
  bias->SetDefaultDimVectorMapper(false);
  bias->SetRealDimVector({co, 1, 1, 1});
  bias->SetData(std::vector<int32_t>(co, 3));
  return std::make_shared<ConvInst>("conv", x, weight, bias, nullptr, y, kernel, padding, stride, 1);
}

TEST(FormatK1ConvTest, SlicesTheRowsAndColumnsRead) {
  // begin, end and step select rows and columns of the input, while out_end is the shape the slice
  // keeps. new_padding counts the leading output rows and columns that still come from padding
  // once the stride is 1.
  struct Case {
    const char* name;
    T4<uint32_t> in, out;
    HwPair<int32_t> padding;
    HwPair<uint32_t> stride;
    T4<int32_t> begin, end, step, out_end;
    HwPair<int32_t> new_padding;
  };
  // In the worked example a padding of 1 at stride 2 reads rows -1, 1, 3, 5 and 7. One read falls
  // in the padding, so the new padding is 1, and the slice begins at row 1 and keeps 4 rows. With
  // a padding of 3 the reads start -3, -1, 1, giving a new padding of 2. In the last case the
  // single output row reads row -3, yet the slice still keeps one row.
  const Case kCases[] = {
      {"worked example",
       {1, 8, 8, 16},
       {1, 5, 5, 8},
       {1, 1},
       {2, 2},
       {0, 1, 1, 0},
       {1, 8, 8, 16},
       {1, 2, 2, 1},
       {1, 4, 4, 16},
       {1, 1}},
      {"stride (2, 1)",
       {1, 8, 6, 16},
       {1, 4, 6, 8},
       {0, 0},
       {2, 1},
       {0, 0, 0, 0},
       {1, 8, 6, 16},
       {1, 2, 1, 1},
       {1, 4, 6, 16},
       {0, 0}},
      {"padding 3, stride 2",
       {1, 8, 8, 16},
       {1, 7, 7, 8},
       {3, 3},
       {2, 2},
       {0, 1, 1, 0},
       {1, 8, 8, 16},
       {1, 2, 2, 1},
       {1, 4, 4, 16},
       {2, 2}},
      {"one kept row",
       {1, 4, 4, 16},
       {1, 1, 1, 8},
       {3, 3},
       {2, 2},
       {0, 1, 1, 0},
       {1, 2, 2, 16},
       {1, 2, 2, 1},
       {1, 1, 1, 16},
       {2, 2}},
  };
  for (const Case& k : kCases) {
    auto x = MakeFeature("in", k.in);
    // The input is marked as a model input so that the checks below can tell that x keeps this
    // role and the slice's new tensor does not inherit it.
    x->SetFeatureType(kFeatureModelInput);
    auto y = MakeFeature("out", k.out);
    auto conv = MakeConv(x, y, {1, 1}, k.padding, k.stride);
    // The same conv object enters a new fixture for each march. This works because the pass puts a
    // new ConvInst in the list; had it set the stride of conv itself, the second march would find
    // a stride of 1 and nothing to change.
    for (uint32_t march : {kMarchQ7, kMarchQ7A, kMarchV31, kMarchV3E}) {
      PassFixture f(march, {conv});
      PassFormatK1Conv().Run(*f.pm);
      EXPECT_EQ(f.pm->num_changes_, 1u) << k.name;
      // This is an ASSERT because the lines below index both instructions and cast them by
      // reference, which would throw on another kind.
      ASSERT_EQ(testing::InstNames(f.pm->insts_), (std::vector<std::string>{"SLICE_in", "conv"})) << k.name;
      const auto& slice = dynamic_cast<const SliceFillInst&>(*f.pm->insts_[0]);
      EXPECT_EQ(slice.begin_, k.begin) << k.name;
      EXPECT_EQ(slice.end_, k.end) << k.name;
      EXPECT_EQ(slice.step_, k.step) << k.name;
      EXPECT_EQ(slice.output_begin_, (T4<int32_t>{0, 0, 0, 0})) << k.name;
      EXPECT_EQ(slice.output_end_, k.out_end) << k.name;
      EXPECT_EQ(slice.output_step_, (T4<int32_t>{1, 1, 1, 1})) << k.name;
      EXPECT_EQ(slice.original_inst, conv) << k.name;
      const Tensor& s = *slice.outputs.at(0);
      EXPECT_EQ(s.name, "Slice_in") << k.name;
      EXPECT_FALSE(s.IsModelInput()) << k.name;
      EXPECT_EQ(s.GetRealDim(),
                (T4<uint32_t>{1, static_cast<uint32_t>(k.out_end.h), static_cast<uint32_t>(k.out_end.w), 16}))
          << k.name;
      EXPECT_TRUE(x->IsModelInput()) << k.name;
      const auto& rewritten = dynamic_cast<const ConvInst&>(*f.pm->insts_[1]);
      EXPECT_EQ(rewritten.stride, (HwPair<uint32_t>{1, 1})) << k.name;
      EXPECT_EQ(rewritten.padding, k.new_padding) << k.name;
      // The addresses are compared, so the new convolution must read the slice's own output tensor
      // and not an equal copy of it.
      EXPECT_EQ(rewritten.inputs[0].get(), &s) << k.name;
      EXPECT_EQ(rewritten.outputs[0], y) << k.name;
      EXPECT_EQ(conv->stride, k.stride) << k.name << ": the original is not changed";
    }
  }
}

TEST(FormatK1ConvTest, ConvolutionsLeftAlone) {
  // postponed is the number of postponed changes one run adds, not the total after both runs.
  struct Case {
    const char* name;
    T4<uint32_t> in, out;
    HwPair<uint32_t> kernel;
    HwPair<int32_t> padding;
    HwPair<uint32_t> stride;
    HwPair<uint32_t> dilation;
    uint64_t postponed;
  };
  const Case kCases[] = {
      {"stride 1", {1, 8, 8, 16}, {1, 8, 8, 8}, {1, 1}, {0, 0}, {1, 1}, {1, 1}, 0},
      {"3x3 stride 2", {1, 8, 8, 16}, {1, 4, 4, 8}, {3, 3}, {1, 1}, {2, 2}, {1, 1}, 0},
      {"dilated", {1, 8, 8, 16}, {1, 4, 4, 8}, {1, 1}, {0, 0}, {2, 2}, {2, 2}, 1},
      // The first row read through the padding is row 1 of a one-row input: nothing to slice.
      {"first row past the input", {1, 1, 8, 16}, {1, 1, 5, 8}, {1, 1}, {1, 1}, {2, 2}, {1, 1}, 0},
  };
  for (const Case& k : kCases) {
    auto x = MakeFeature("in", k.in);
    auto y = MakeFeature("out", k.out);
    auto conv = MakeConv(x, y, k.kernel, k.padding, k.stride);
    conv->dilation = k.dilation;
    PassFixture f(kMarchV31, {conv});
    // The counters are not cleared between the two runs, so the postponed count grows: the dilated
    // case expects 1 after the first run and 2 after the second, and the other cases stay at 0.
    for (int run = 0; run < 2; ++run) {
      PassFormatK1Conv().Run(*f.pm);
      EXPECT_EQ(f.pm->num_changes_, 0u) << k.name;
      EXPECT_EQ(f.pm->num_postponed_changes_, k.postponed * (run + 1)) << k.name << " run " << run;
      ASSERT_EQ(f.pm->insts_.size(), 1u) << k.name;
      EXPECT_EQ(f.pm->insts_[0], conv) << k.name;
      EXPECT_EQ(conv->stride, k.stride) << k.name;
    }
  }
}

TEST(FormatK1ConvTest, ReadsTheSameRowsAsTheStridedConvolution) {
  // Stride (2, 1): output row j is the 1x1 convolution of input row 2j.
  auto x = MakeFeature("in", {1, 8, 6, 16});
  auto y = MakeFeature("out", {1, 4, 6, 8});
  auto conv = MakeConv(x, y, {1, 1}, {0, 0}, {2, 1});
  // The reference convolution writes all 8 rows at stride 1, so that every second one of them can
  // be compared with a row of the rewritten graph.
  auto full = MakeFeature("full", {1, 8, 6, 8});
  auto dense = MakeConv(x, full, {1, 1}, {0, 0}, {1, 1});
  // Both convolutions must use the same weight and bias tensors, or the comparison would depend on
  // two separately made sets of coefficients.
  dense->ReplaceInput(dense->inputs[1].get(), conv->inputs[1]);
  dense->ReplaceInput(dense->inputs[2].get(), conv->inputs[2]);
  PassFixture f(kMarchQ7, {conv});
  PassFormatK1Conv().Run(*f.pm);
  // Applying it again changes nothing: the new convolution has stride 1.
  PassFormatK1Conv().Run(*f.pm);
  ASSERT_EQ(f.pm->num_changes_, 1u);
  const std::vector<int64_t> input = testing::RandomInt8(8 * 6 * 16, 7);
  testing::IntEvaluator rewritten;
  rewritten.Set(*x, input);
  rewritten.Run(f.pm->insts_);
  testing::IntEvaluator reference;
  reference.Set(*x, input);
  reference.Run({dense});
  const std::vector<int64_t>& got = rewritten.Get(*y);
  const std::vector<int64_t>& all = reference.Get(*full);
  for (uint32_t j = 0; j < 4; ++j) {
    // A row holds 6 columns of 8 channels, 48 values. Output row 3 starts at value 144 and is
    // compared with row 6 of the reference, which starts at value 288.
    for (size_t i = 0; i < 6 * 8; ++i) ASSERT_EQ(got[j * 48 + i], all[2 * j * 48 + i]) << "row " << j;
  }
}

}  // namespace
}  // namespace qxdk::pass
