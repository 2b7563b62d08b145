// Tests of the clamp lowering into element-wise maximum and minimum and of the stride of
// convolutions with one output pixel.
#include <gtest/gtest.h>

#include <algorithm>
#include <limits>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "inst/conv_insts.h"
#include "inst/elementwise_insts.h"
#include "inst/movement_insts.h"
#include "pass/passes.h"
#include "testsupport/pass/int_evaluator.h"
#include "testsupport/pass/pass_test_support.h"

namespace qxdk::testing {
namespace {

// Builds small clamps, runs the clamp lowering on them and checks what replaces them, both by
// structure and by evaluating the new instructions on data; the last test covers the stride of
// convolutions instead. MakeClamp makes the instruction, and Ran puts it into a fixture and runs
// the pass in its constructor, so a test finishes editing a clamp before it makes a Ran. The
// constant below stands for a missing bound: a clamp whose two bounds both equal it has no numeric
// bound.
constexpr int32_t kAbsent = std::numeric_limits<int32_t>::max();

// Bound tensors, if given, follow x as inputs 1 and 2. The input gets shift 2, which the constants
// made by the lowering have to repeat.
std::shared_ptr<ClampInst> MakeClamp(int32_t lo, int32_t hi, uint32_t type = ELEMENT_TYPE_INT8,
                                     std::vector<std::shared_ptr<Tensor>> bounds = {}) {
  std::vector<std::shared_ptr<Tensor>> ins = {MakeFeature("x", {1, 4, 4, 3}, type)};
  ins.insert(ins.end(), bounds.begin(), bounds.end());
  auto clamp = std::make_shared<ClampInst>(
      "clamp", ins, std::vector<std::shared_ptr<Tensor>>{MakeFeature("clamp_out", {1, 4, 4, 3}, type)});
  clamp->inputs[0]->SetShift(2);
  clamp->clamp_min_ = lo;
  clamp->clamp_max_ = hi;
  return clamp;
}

// The fixture takes the instructions in the initialiser list and the pass runs in the body, so a
// finished Ran already holds the lowered list.
struct Ran {
  Ran(std::vector<std::shared_ptr<Inst>> insts, uint32_t march = kMarchV31) : f(march, std::move(insts)) {
    pass::PassTransformClamp pass;
    pass.Run(*f.pm);
  }
  const std::vector<std::shared_ptr<Inst>>& insts() const { return f.pm->insts_; }
  // The cast is to a reference, so an instruction of another class throws std::bad_cast and an
  // index past the end throws std::out_of_range; the test then fails instead of reading a wrong
  // object.
  const ElementwiseInst& At(size_t i) const { return dynamic_cast<const ElementwiseInst&>(*insts().at(i)); }
  PassFixture f;
};

TEST(PassTransformClampTest, BothBoundsMakeMaximumIntoMaxOutputThenMinimum) {
  for (uint32_t march : {kMarchV31, kMarchV3E}) {
    auto clamp = MakeClamp(-5, 9);
    auto x = clamp->inputs[0];
    auto out = clamp->outputs[0];
    Ran r({clamp}, march);
    EXPECT_EQ(r.f.pm->num_changes_, 1u);
    ASSERT_EQ(InstNames(r.insts()), (std::vector<std::string>{"clamp_max", "clamp_min"}));
    const auto& max = r.At(0);
    const auto& min = r.At(1);
    EXPECT_EQ(max.mode, 16);
    EXPECT_EQ(min.mode, 17);
    EXPECT_EQ(max.GetInput(0), x.get());
    EXPECT_EQ(max.GetOutput()->name, "max_output");
    // The two instructions form a chain: x goes through the maximum into max_output, and the
    // minimum writes the clamp's own output tensor, so users of that tensor need no change.
    EXPECT_EQ(min.GetInput(0), max.GetOutput());
    EXPECT_EQ(min.GetOutput(), out.get());
    const Tensor* low = max.GetInput(1);
    const Tensor* high = min.GetInput(1);
    EXPECT_EQ(low->name, "clamp_max_const");
    EXPECT_EQ(high->name, "clamp_min_const");
    // One value per channel is enough: the three channels of x give three entries, which apply at
    // each of the 4x4 positions.
    EXPECT_EQ(low->GetRealDim(), (T4<uint32_t>{1, 1, 1, 3}));
    EXPECT_EQ(low->GetData<int8_t>(), (std::vector<int8_t>{-5, -5, -5}));
    EXPECT_EQ(high->GetData<int8_t>(), (std::vector<int8_t>{9, 9, 9}));
    EXPECT_EQ(low->GetShifts().at(0), 2);
    EXPECT_FALSE(low->attributes->is_sram_needed);
    EXPECT_EQ(max.original_inst, clamp);

    pass::PassTransformClamp again;
    // The list holds no clamp any more, so a second run must leave the count at 1.
    again.Run(*r.f.pm);
    EXPECT_EQ(r.f.pm->num_changes_, 1u);
  }
}

TEST(PassTransformClampTest, OneBoundAndSaturatedConstants) {
  struct Case {
    const char* name;
    int32_t lo, hi;
    uint32_t type;
    std::vector<std::string> insts;
    std::vector<int64_t> constant;  // of the single instruction
  };
  // A bound outside the element type is saturated to it: 300 becomes 127 in int8 and -40000
  // becomes -32768 in int16. Wrapping instead would turn 300 into 44 and change the result.
  const Case kCases[] = {
      {"lower only, 300 to 127", 300, kAbsent, ELEMENT_TYPE_INT8, {"clamp_max"}, {127, 127, 127}},
      {"upper only, -40000 to -32768", kAbsent, -40000, ELEMENT_TYPE_INT16, {"clamp_min"}, {-32768, -32768, -32768}},
  };
  for (const Case& c : kCases) {
    auto clamp = MakeClamp(c.lo, c.hi, c.type);
    auto x = clamp->inputs[0];
    auto out = clamp->outputs[0];
    Ran r({clamp});
    ASSERT_EQ(InstNames(r.insts()), c.insts) << c.name;
    const auto& e = r.At(0);
    EXPECT_EQ(e.GetInput(0), x.get()) << c.name;
    EXPECT_EQ(e.GetOutput(), out.get()) << c.name;
    // Both element types are widened to int64 so that one expected vector serves int8 and int16.
    std::vector<int64_t> got;
    if (c.type == ELEMENT_TYPE_INT8) {
      for (int8_t v : e.GetInput(1)->GetData<int8_t>()) got.push_back(v);
    } else {
      for (int16_t v : e.GetInput(1)->GetData<int16_t>()) got.push_back(v);
    }
    EXPECT_EQ(e.GetInput(1)->GetElementType(), c.type) << c.name;
    EXPECT_EQ(got, c.constant) << c.name;
  }
}

TEST(PassTransformClampTest, EqualToTheClampOnRandomData) {
  struct Case {
    const char* name;
    int32_t lo, hi;
  };
  // The saturated case has bounds beyond int8 on both sides, so its constants are -128 and 127 and
  // the data must come through unchanged.
  const Case kCases[] = {{"both", -20, 35}, {"lower", -3, kAbsent}, {"upper", kAbsent, 0}, {"saturated", -300, 300}};
  for (const Case& c : kCases) {
    auto clamp = MakeClamp(c.lo, c.hi);
    auto x = clamp->inputs[0];
    auto out = clamp->outputs[0];
    Ran r({clamp});
    const std::vector<int64_t> data = RandomInt8(x->GetRealDim().reduceMultiply(), 11);
    std::vector<int64_t> want;
    for (int64_t v : data) {
      // The expected value is worked out without the pass, with the bounds saturated first. For
      // bounds -20 and 35, -100 becomes -20, 50 becomes 35 and 7 stays 7.
      if (c.lo != kAbsent) v = std::max<int64_t>(v, std::clamp(c.lo, -128, 127));
      if (c.hi != kAbsent) v = std::min<int64_t>(v, std::clamp(c.hi, -128, 127));
      want.push_back(v);
    }
    IntEvaluator eval;
    eval.Set(*x, data);
    eval.Run(r.insts());
    EXPECT_EQ(eval.Get(*out), want) << c.name;
  }
}

// Both numeric bounds are absent here, yet the result is not a move: with three inputs the limits
// come from the tensors, and no constants are made.
TEST(PassTransformClampTest, ThreeInputsUseTheBoundTensors) {
  auto lower = MakeFeature("L", {1, 4, 4, 3});
  auto upper = MakeFeature("U", {1, 4, 4, 3});
  auto clamp = MakeClamp(kAbsent, kAbsent, ELEMENT_TYPE_INT8, {lower, upper});
  Ran r({clamp});
  ASSERT_EQ(InstNames(r.insts()), (std::vector<std::string>{"clamp_max", "clamp_min"}));
  EXPECT_EQ(r.At(0).GetInput(1), lower.get());
  // The operands are the other way round than with constant bounds: the upper tensor is input 0
  // and the maximum's result is input 1. The minimum is the same either way, but code that looks
  // for the data at input 0 would be misled.
  EXPECT_EQ(r.At(1).GetInput(0), upper.get());
  EXPECT_EQ(r.At(1).GetInput(1), r.At(0).GetOutput());
}

TEST(PassTransformClampTest, NoBoundBecomesAMove) {
  auto clamp = MakeClamp(kAbsent, kAbsent);
  auto x = clamp->inputs[0];
  auto out = clamp->outputs[0];
  Ran r({clamp});
  ASSERT_EQ(InstNames(r.insts()), (std::vector<std::string>{"clamp"}));
  // The replacement keeps the name "clamp", so the name check above cannot tell it from the old
  // instruction; the cast to a move is what proves the change.
  const auto& move = dynamic_cast<const MoveTensorInst&>(*r.insts()[0]);
  EXPECT_EQ(move.GetInput(0), x.get());
  EXPECT_EQ(move.GetOutput(), out.get());
}

TEST(PassTransformClampTest, FirstGenerationKeepsTheClamp) {
  for (uint32_t march : {kMarchQ7, kMarchQ7A}) {
    Ran r({MakeClamp(-5, 9)}, march);
    EXPECT_EQ(InstNames(r.insts()), (std::vector<std::string>{"clamp"}));
    EXPECT_EQ(r.f.pm->num_changes_, 0u);
  }
}

// A bound is a value in the input's units: over channels of different shifts each channel's
// constant carries that channel's shift.
TEST(PassTransformClampTest, ChannelsOfDifferentShiftsGiveConstantsOfTheirShifts) {
  auto clamp = MakeClamp(-5, 9);
  // This replaces the single shift set by MakeClamp and has to come before the Ran, because the
  // pass reads the shifts when it makes the constants.
  clamp->inputs[0]->SetShifts({1, 2, 3});
  auto x = clamp->inputs[0];
  auto out = clamp->outputs[0];
  Ran r({clamp});
  ASSERT_EQ(InstNames(r.insts()), (std::vector<std::string>{"clamp_max", "clamp_min"}));
  for (size_t i : {0, 1}) {
    const Tensor& constant = *r.At(i).GetInput(1);
    EXPECT_EQ(constant.GetShifts(), (std::vector<int8_t>{1, 2, 3})) << constant.name;
    EXPECT_TRUE(constant.attributes->per_channel_quanti) << constant.name;
  }
  const std::vector<int64_t> data = RandomInt8(x->GetRealDim().reduceMultiply(), 12);
  std::vector<int64_t> want;
  // The bounds apply to the stored integers, the same -5 and 9 in each channel. As each constant
  // has its channel's shift, the lowered code can compare stored values directly.
  for (int64_t v : data) want.push_back(std::clamp<int64_t>(v, -5, 9));
  IntEvaluator eval;
  eval.Set(*x, data);
  eval.Run(r.insts());
  EXPECT_EQ(eval.Get(*out), want);
}

TEST(PassTransformClampDeathTest, RefusedClamps) {
  // One bound tensor makes two inputs, a form between the plain clamp and the three-input one that
  // the pass does not accept.
  auto two = MakeClamp(-5, 9, ELEMENT_TYPE_INT8, {MakeFeature("L", {1, 4, 4, 3})});
  EXPECT_DEATH(Ran({two}), "Not Support Yet!");
  // An element type the lowering does not handle is reported as an unsupported model with exit
  // code 1, naming the layer, its kind and the type.
  EXPECT_EXIT(Ran({MakeClamp(-5, 9, ELEMENT_TYPE_INT32)}), ::testing::ExitedWithCode(1),
              "unsupported model: Layer \"clamp\" \\(CLAMP\\): unsupported element type int32");
}

TEST(PassModifyStrideForSinglePixelOutputTest, OnlyOnePixelOutputsGetStrideOne) {
  struct Case {
    const char* name;
    T4<uint32_t> out;
    std::array<uint32_t, 2> stride;
    std::array<uint32_t, 2> want;
    // Counted after both runs of the pass, so 1 means the first run changed the stride and the
    // second found nothing to do.
    uint64_t changes;
  };
  // With a single output pixel the window never moves, so the stride has no effect on the result
  // and 1 is as good as 2. Two pixels along one axis are enough to keep the stride as it is.
  const Case kCases[] = {
      {"1x1 stride 2", {1, 1, 1, 8}, {2, 2}, {1, 1}, 1},
      {"1x2 kept", {1, 1, 2, 8}, {2, 2}, {2, 2}, 0},
      {"1x1 already 1", {1, 1, 1, 8}, {1, 1}, {1, 1}, 0},
  };
  for (uint32_t march : {kMarchQ7, kMarchQ7A, kMarchV31, kMarchV3E}) {
    for (const Case& c : kCases) {
      auto weight = MakeFeature("w", {8, 3, 3, 8});
      auto conv = std::make_shared<ConvInst>("conv", MakeFeature("in", {1, 3, 3, 8}), weight, nullptr, nullptr,
                                             MakeFeature("out", c.out), HwPair<uint32_t>{3, 3}, HwPair<int32_t>{0, 0},
                                             HwPair<uint32_t>{c.stride[0], c.stride[1]}, 1);
      PassFixture f(march, {conv});
      pass::PassModifyStrideForSinglePixelOutput pass;
      pass.Run(*f.pm);
      pass.Run(*f.pm);
      EXPECT_EQ(conv->stride, c.want) << c.name;
      EXPECT_EQ(f.pm->num_changes_, c.changes) << c.name << " (two runs)";
    }
  }
}

}  // namespace
}  // namespace qxdk::testing
