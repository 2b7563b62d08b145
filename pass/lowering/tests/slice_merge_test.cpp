// PassMergeSliceToBeforeLayer: slices folded into convolution strides, fused slices, and the
// slices that stay; the refresh of the convolution kinds it starts with.
#include "pass/lowering/slice_merge.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "inst/conv_insts.h"
#include "inst/shape_insts.h"
#include "pass/passes.h"
#include "testsupport/pass/int_evaluator.h"
#include "testsupport/pass/pass_test_support.h"

namespace qxdk::testing {
namespace {

using InstList = std::vector<std::shared_ptr<Inst>>;

// Slices behind convolutions and behind other slices go through PassMergeSliceToBeforeLayer, and
// the tests compare both the rewritten list and the numbers it computes. MakeConv and MakeSlice
// build the graph, Convolve and IntEvaluator produce the reference values, and RunToFixedPoint
// applies the pass and checks that it settles. The pass changes convolutions and slices in place,
// so reference values and any tensor that gets replaced must be saved before it runs.
std::shared_ptr<Tensor> Feature(const std::string& name, uint32_t h, uint32_t w, uint32_t c = 16) {
  auto t = MakeFeature(name, {1, h, w, c});
  // With shift 0 on all the tensors made here, results can be compared as raw integers without
  // rescaling.
  t->SetShift(0);
  return t;
}

// A convolution of 16 channels over 8x8 with `kernel`, stride 1 and "same" padding.
std::shared_ptr<ConvInst> MakeConv(const std::string& name, uint32_t kernel, bool with_sumin = false) {
  auto x = Feature(name + "_in", 8, 8);
  auto y = Feature(name + "_out", 8, 8);
  auto weight = Tensor::CreateWeight(name + "_w", ELEMENT_TYPE_INT8);
  weight->SetDefaultDimVectorMapper(false);
  weight->SetRealDimVector({16, kernel, kernel, 16});
  // All weights are 1, so each output value is the plain sum of its window over the 16 input
  // channels: 16 values for a 1x1 kernel, 144 for 3x3.
  weight->SetData(std::vector<int8_t>(16 * kernel * kernel * 16, 1));
  weight->SetShifts(std::vector<int8_t>(16, 0));
  auto bias = Tensor::CreateBias(name + "_b", ELEMENT_TYPE_INT32);
  bias->SetDimVectorMapper({0});
  bias->SetRealDimVector({16});
  bias->SetData(std::vector<int32_t>(16, 0));
  bias->SetShifts(std::vector<int8_t>(16, 0));
  // Half the kernel on each side keeps the size for odd kernels: kernel 3 pads 1 and gives 8 + 2 -
  // 3 + 1 = 8, kernel 1 pads 0.
  const auto pad = static_cast<int32_t>(kernel / 2);
  return MakeConvInst(name, x, weight, bias, with_sumin ? Feature(name + "_sumin", 8, 8) : nullptr, y, {kernel, kernel},
                      {pad, pad}, {1, 1}, 1);
}

std::shared_ptr<SliceFillInst> MakeSlice(const std::string& name, const std::shared_ptr<Tensor>& in, int32_t sh,
                                         int32_t sw) {
  const T4<uint32_t> d = in->GetRealDim();
  // Rounds up, because a slice takes index 0 and then each further step below the end: 8 rows at
  // step 3 give (8 + 2) / 3 = 3 rows, namely 0, 3 and 6. Steps must be positive, as they are
  // divisors.
  const uint32_t oh = (d.h + sh - 1) / sh;
  const uint32_t ow = (d.w + sw - 1) / sw;
  auto out = Feature(name + "_out", oh, ow, d.c);
  // The input range covers the whole tensor and is thinned by the steps on height and width. The
  // output range is dense, starting at 0 with step 1.
  return MakeSliceFillInst(
      name, {in}, {out}, {0, 0, 0, 0},
      {static_cast<int32_t>(d.n), static_cast<int32_t>(d.h), static_cast<int32_t>(d.w), static_cast<int32_t>(d.c)},
      {1, sh, sw, 1}, {0, 0, 0, 0},
      {static_cast<int32_t>(d.n), static_cast<int32_t>(oh), static_cast<int32_t>(ow), static_cast<int32_t>(d.c)},
      {1, 1, 1, 1});
}

size_t At(const T4<uint32_t>& d, int64_t n, int64_t h, int64_t w, int64_t c) {
  // Row-major offset in n, h, w, c order: in {1, 4, 4, 16}, position (0, 1, 2, 3) is ((0 * 4 + 1)
  // * 4 + 2) * 16 + 3 = 99. Nothing is range-checked, so callers must pass coordinates inside the
  // dims.
  return ((static_cast<size_t>(n) * d.h + h) * d.w + w) * d.c + c;
}

// The convolution's sums at its strides over `x`, saturated to int8 (all shifts 0).
std::vector<int64_t> Convolve(const ConvInst& conv, const std::vector<int64_t>& xv) {
  // Dims and strides are read from the convolution at the time of the call, so the same function
  // serves before and after a merge. It computes batch 0 and leaves out bias, sumin and dilation;
  // the bias built by MakeConv is zero anyway.
  const T4<uint32_t> dx = conv.inputs[0]->GetRealDim();
  const T4<uint32_t> dy = conv.outputs[0]->GetRealDim();
  const T4<uint32_t> dw = conv.inputs[1]->GetRealDim();
  const std::vector<int64_t> wv = DataOf(*conv.inputs[1]);
  std::vector<int64_t> out(dy.reduceMultiply());
  for (uint32_t h = 0; h < dy.h; ++h)
    for (uint32_t w = 0; w < dy.w; ++w)
      for (uint32_t o = 0; o < dy.c; ++o) {
        int64_t sum = 0;
        for (uint32_t r = 0; r < dw.h; ++r)
          for (uint32_t q = 0; q < dw.w; ++q) {
            // The signed 64-bit type lets positions before the first row come out negative instead
            // of wrapping. With stride 2 and padding 1, output row 0 covers input rows -1 to 1 and
            // output row 1 covers rows 1 to 3.
            const int64_t ih = int64_t{h} * conv.stride[0] - conv.padding[0] + r;
            const int64_t iw = int64_t{w} * conv.stride[1] - conv.padding[1] + q;
            // Positions outside the input are skipped, which equals padding with zeros.
            if (ih < 0 || iw < 0 || ih >= dx.h || iw >= dx.w) continue;
            for (uint32_t ch = 0; ch < dw.c; ++ch) sum += xv[At(dx, 0, ih, iw, ch)] * wv[At(dw, o, r, q, ch)];
          }
        out[At(dy, 0, h, w, o)] = std::clamp<int64_t>(sum, -128, 127);
      }
  return out;
}

void RunToFixedPoint(PassFixture& f) {
  pass::PassMergeSliceToBeforeLayer pass;
  // This direct run makes the changes that the tests count. The runner below then repeats the pass
  // on the result to show that nothing is left to do.
  pass.Run(*f.pm);
  pass::PassList passes{std::make_shared<pass::PassMergeSliceToBeforeLayer>()};
  const uint64_t runs = f.pm->num_runs_;
  const uint64_t changes = f.pm->num_changes_;
  f.pm->RunPasses(0x20, passes, nullptr, nullptr);
  EXPECT_EQ(f.pm->num_runs_ - runs, 2u) << "a second run changed something";
  EXPECT_EQ(f.pm->num_postponed_changes_, 0u);
  // Callers check num_changes_, so the value left by the direct run is put back after the runner
  // has used the counter.
  f.pm->num_changes_ = changes;
}

TEST(PassMergeSliceToBeforeLayerTest, ASliceBecomesLargerConvolutionStrides) {
  struct Case {
    const char* name;
    uint32_t march;
    uint32_t kernel;
    int32_t sh, sw;
    bool merged;
  };
  // March, kernel and steps decide together: steps 2x1 merge on kMarchQ7 and stay on kMarchV31,
  // while steps 3x3 stay for a 3x3 kernel and merge for a 1x1 kernel on kMarchV3E.
  const Case kCases[] = {
      {"3x3, steps 2x2 on doraq", kMarchV31, 3, 2, 2, true},  {"3x3, steps 2x1 on velna", kMarchQ7, 3, 2, 1, true},
      {"3x3, steps 2x1 on doraq", kMarchV31, 3, 2, 1, false}, {"3x3, steps 3x3", kMarchQ7, 3, 3, 3, false},
      {"1x1, steps 3x3", kMarchV3E, 1, 3, 3, true},
  };
  for (const Case& c : kCases) {
    auto conv = MakeConv("conv", c.kernel);
    auto slice = MakeSlice("slice", conv->outputs[0], c.sh, c.sw);
    std::shared_ptr<Tensor> out = slice->outputs[0];
    std::vector<int64_t> xv;
    // Dividing by 16 shrinks the inputs to -8..7. A 1x1 kernel then sums to between -128 and 112
    // and never saturates; a 3x3 kernel still can.
    for (int64_t v : RandomInt8(conv->inputs[0]->GetRealDim().reduceMultiply(), 6)) xv.push_back(v / 16);
    IntEvaluator before;
    // The evaluator runs just the slice, so the convolution's output is computed by hand and set
    // as its input. This has to come before the pass, which changes the stride and output of conv.
    before.Set(*conv->outputs[0], Convolve(*conv, xv));
    before.Run({slice});
    const std::vector<int64_t> want = before.Get(*out);
    PassFixture f(c.march, {conv, slice});
    RunToFixedPoint(f);
    if (c.merged) {
      // Convolve now uses the larger strides and the smaller output, and must give exactly what
      // slicing the full result gave.
      EXPECT_EQ(Convolve(*conv, xv), want) << c.name;
    }
    EXPECT_EQ(conv->conv_type, NORMAL) << c.name;
    // One change for the refreshed kind, one for the merge.
    EXPECT_EQ(f.pm->num_changes_, c.merged ? 2u : 1u) << c.name;
    if (!c.merged) {
      EXPECT_EQ(f.pm->insts_, (InstList{conv, slice})) << c.name;
      continue;
    }
    EXPECT_EQ(f.pm->insts_, InstList{conv}) << c.name;
    EXPECT_EQ(conv->stride, (HwPair<uint32_t>{static_cast<uint32_t>(c.sh), static_cast<uint32_t>(c.sw)})) << c.name;
    EXPECT_EQ(conv->outputs[0], out) << c.name;
  }
}

TEST(PassMergeSliceToBeforeLayerTest, ASuminIsSlicedAtTheNewStrides) {
  auto conv = MakeConv("conv", 1, true);
  // Kept here because the pass replaces input 3 of the convolution.
  std::shared_ptr<Tensor> sumin = conv->inputs[3];
  auto slice = MakeSlice("slice", conv->outputs[0], 2, 2);
  PassFixture f(kMarchV31, {conv, slice});
  RunToFixedPoint(f);
  // The convolution now yields 4x4, so the 8x8 addend needs the same thinning. The new slice has
  // to stand before the convolution that reads it.
  ASSERT_EQ(InstNames(f.pm->insts_), (std::vector<std::string>{"SLICE_conv_sumin", "conv"}));
  const auto& s = dynamic_cast<const SliceFillInst&>(*f.pm->insts_[0]);
  EXPECT_EQ(s.inputs[0], sumin);
  EXPECT_EQ(s.step_, (T4<int32_t>{1, 2, 2, 1}));
  EXPECT_EQ(s.outputs[0]->name, "Slice_conv_sumin");
  EXPECT_EQ(s.outputs[0]->GetRealDim(), (T4<uint32_t>{1, 4, 4, 16}));
  EXPECT_EQ(conv->inputs[3], s.outputs[0]);
  EXPECT_EQ(s.original_inst.get(), conv.get());
}

TEST(PassMergeSliceToBeforeLayerTest, SlicesThatStay) {
  struct Case {
    const char* name;
    bool model_output;
    bool second_reader;
    bool dilated;
  };
  const Case kCases[] = {
      {"slice of a model output", true, false, false},
      {"slice of a tensor read twice", false, true, false},
      // Never split in this list: the slice stays and nothing is postponed.
      {"slice of a dilated convolution", false, false, true},
  };
  for (const Case& c : kCases) {
    auto conv = MakeConv("conv", 3);
    if (c.dilated) conv->dilation = {2, 2};
    if (c.model_output) conv->outputs[0]->SetAsModelOutput();
    auto slice = MakeSlice("slice", conv->outputs[0], 2, 2);
    InstList insts{conv, slice};
    // A second reader still needs the full-size output, so the convolution may not shrink it.
    if (c.second_reader) insts.push_back(MakeTestInst(POOLING, "other", {conv->outputs[0]}, {MakeFeature("o")}));
    PassFixture f(kMarchV31, insts);
    RunToFixedPoint(f);
    EXPECT_EQ(f.pm->insts_, insts) << c.name;
    EXPECT_EQ(conv->stride, (HwPair<uint32_t>{1, 1})) << c.name;
  }
}

TEST(PassMergeSliceToBeforeLayerTest, ChainedSlicesFuse) {
  auto x = Feature("x", 16, 16, 4);
  auto first = MakeSlice("first", x, 2, 2);
  auto second = MakeSlice("second", first->outputs[0], 2, 2);
  std::shared_ptr<Tensor> out = second->outputs[0];
  // This reader uses x, the input of the first slice, and not the tensor between the slices, so it
  // does not prevent the fusion.
  auto reader = MakeTestInst(POOLING, "reader", {x}, {MakeFeature("r")});
  PassFixture f(kMarchQ7, {reader, first, second});
  const std::vector<int64_t> values = RandomInt8(x->GetRealDim().reduceMultiply(), 4);
  IntEvaluator before;
  before.Set(*x, values);
  before.Run({first, std::make_shared<SliceFillInst>(*second)});
  const std::vector<int64_t> want = before.Get(*out);
  RunToFixedPoint(f);
  ASSERT_EQ(InstNames(f.pm->insts_), (std::vector<std::string>{"reader", "Fused_second"}));
  // Steps multiply along the chain: 2 * 2 = 4, so 16 rows go straight to 4, namely rows 0, 4, 8
  // and 12. The first slice is the object that is changed, now writing the output of the second.
  EXPECT_EQ(first->step_, (T4<int32_t>{1, 4, 4, 1}));
  EXPECT_EQ(first->outputs[0], out);
  IntEvaluator after;
  after.Set(*x, values);
  after.Run({first});
  EXPECT_EQ(after.Get(*out), want);
}

}  // namespace
}  // namespace qxdk::testing
