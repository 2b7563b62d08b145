// The first generation's 3 x 3 stride-1 max pooling as maxima of shifted reads or as the phases of
// stride-2 poolings: which poolings take each form, the instructions it builds, and their values on
// random int8 data against the direct pooling, alone and through the native pooling lowering.
#include "pass/graph/shifted_max_pooling.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "inst/elementwise_insts.h"
#include "inst/shape_insts.h"
#include "inst/view_insts.h"
#include "pass/graph/pooling_callbacks.h"
#include "pass/graph/tests/pooling_reference.h"
#include "pass/graph/tests/pooling_test_support.h"
#include "testsupport/pass/int_evaluator.h"

namespace qxdk::testing {
namespace {

using InstList = std::vector<std::shared_ptr<Inst>>;

WindowParams WindowOf(const PoolingInst& pooling) {
  WindowParams w;
  pooling.GetWindowParams(w);
  return w;
}

std::vector<int32_t> Types(const InstList& insts) {
  std::vector<int32_t> types;
  for (const auto& inst : insts) types.push_back(inst->GetType());
  return types;
}

TEST(ShiftedMaxPoolingTest, TakesOnlyFirstGenerationInt8WindowsOfThreeAtStrideOneThatKeepTheExtent) {
  struct Case {
    const char* name;
    uint32_t march;
    T4<uint32_t> in;
    T4<uint32_t> out;
    HwPair<uint32_t> kernel;
    HwPair<int32_t> padding;
    HwPair<uint32_t> stride;
    int32_t mode;
    uint32_t type;
    bool want;
    bool heat_map = false;
    int8_t out_shift = 4;
  };
  const T4<uint32_t> map{1, 14, 14, 32};
  const Case kCases[] = {
      {"velna", kMarchQ7, map, map, {3, 3}, {1, 1}, {1, 1}, 0, ELEMENT_TYPE_INT8, true},
      {"velna2", kMarchQ7A, map, map, {3, 3}, {1, 1}, {1, 1}, 0, ELEMENT_TYPE_INT8, true},
      {"velna2, two rows and columns",
       kMarchQ7A,
       {1, 2, 2, 16},
       {1, 2, 2, 16},
       {3, 3},
       {1, 1},
       {1, 1},
       0,
       ELEMENT_TYPE_INT8,
       true},
      {"channels past whole groups of 16",
       kMarchQ7,
       {1, 14, 14, 40},
       {1, 14, 14, 40},
       {3, 3},
       {1, 1},
       {1, 1},
       0,
       ELEMENT_TYPE_INT8,
       false},
      {"three channels",
       kMarchQ7A,
       {1, 28, 28, 3},
       {1, 28, 28, 3},
       {3, 3},
       {1, 1},
       {1, 1},
       0,
       ELEMENT_TYPE_INT8,
       false},
      {"doraq keeps its own lowering", kMarchV31, map, map, {3, 3}, {1, 1}, {1, 1}, 0, ELEMENT_TYPE_INT8, false},
      {"doraq-e", kMarchV3E, map, map, {3, 3}, {1, 1}, {1, 1}, 0, ELEMENT_TYPE_INT8, false},
      {"stride 2", kMarchQ7, map, {1, 7, 7, 32}, {3, 3}, {1, 1}, {2, 2}, 0, ELEMENT_TYPE_INT8, false},
      {"no padding", kMarchQ7, map, {1, 12, 12, 32}, {3, 3}, {0, 0}, {1, 1}, 0, ELEMENT_TYPE_INT8, false},
      {"window 5", kMarchQ7, map, map, {5, 5}, {2, 2}, {1, 1}, 0, ELEMENT_TYPE_INT8, false},
      {"window 3 x 2", kMarchQ7, map, {1, 14, 15, 32}, {3, 2}, {1, 1}, {1, 1}, 0, ELEMENT_TYPE_INT8, false},
      {"no padding after the map", kMarchQ7, map, {1, 13, 13, 32}, {3, 3}, {1, 1}, {1, 1}, 0, ELEMENT_TYPE_INT8, false},
      {"average", kMarchQ7, map, map, {3, 3}, {1, 1}, {1, 1}, 1, ELEMENT_TYPE_INT8, false},
      {"int16", kMarchQ7A, map, map, {3, 3}, {1, 1}, {1, 1}, 0, ELEMENT_TYPE_INT16, false},
      {"one row", kMarchQ7, {1, 1, 14, 32}, {1, 1, 14, 32}, {3, 3}, {1, 1}, {1, 1}, 0, ELEMENT_TYPE_INT8, false},
      {"heat map", kMarchQ7, map, map, {3, 3}, {1, 1}, {1, 1}, 0, ELEMENT_TYPE_INT8, false, true},
      {"output at another shift", kMarchQ7, map, map, {3, 3}, {1, 1}, {1, 1}, 0, ELEMENT_TYPE_INT8, false, false, 5},
  };
  for (const Case& c : kCases) {
    auto pooling = MakePooling("p", c.in, c.out, c.kernel, c.padding, c.stride, c.mode, c.type);
    pooling->inputs[0]->SetShift(4);
    pooling->outputs[0]->SetShift(c.out_shift);
    pooling->pooling_flag_b_ = c.heat_map;
    PassFixture f(c.march, {pooling});
    EXPECT_EQ(pass::TakesShiftedMaxima(*f.march, *pooling), c.want) << c.name;
  }
}

// Odd and even extents, one channel and several batches: the maxima equal the direct pooling, the
// last maximum writes the pooling's output under its name, and every instruction points back to it.
TEST(ShiftedMaxPoolingTest, EqualsTheDirectPooling) {
  struct Case {
    const char* name;
    T4<uint32_t> dims;
    uint32_t seed;
  };
  const Case kCases[] = {
      {"8 x 8 x 16", {1, 8, 8, 16}, 3}, {"7 x 5 x 3", {1, 7, 5, 3}, 5},    {"two batches", {2, 9, 6, 4}, 7},
      {"2 x 2 x 1", {1, 2, 2, 1}, 11},  {"2 x 13 x 8", {1, 2, 13, 8}, 13},
  };
  for (const Case& c : kCases) {
    auto pooling = MakePooling("pool", c.dims, c.dims, {3, 3}, {1, 1}, {1, 1}, 0);
    const InstList made = pass::LowerToShiftedMaxima(*pooling);
    EXPECT_EQ(Types(made), (std::vector<int32_t>{PAD_TENSOR, SLICE_FILL, SLICE_FILL, SLICE_FILL, MIN_MAX, SLICE_FILL,
                                                 SLICE_FILL, SLICE_FILL, MIN_MAX}))
        << c.name;
    ASSERT_FALSE(made.empty()) << c.name;
    const auto& pad = static_cast<const PadInst&>(*made.front());
    EXPECT_EQ(pad.pad_value_, -128) << c.name;
    EXPECT_EQ(made.back()->name, "pool") << c.name;
    EXPECT_EQ(made.back()->outputs.at(0), pooling->outputs[0]) << c.name;
    EXPECT_EQ(made.front()->inputs.at(0), pooling->inputs[0]) << c.name;
    for (const auto& inst : made) EXPECT_EQ(inst->original_inst.get(), pooling.get()) << c.name << " " << inst->name;

    const std::vector<int64_t> values = RandomInt8(c.dims.reduceMultiply(), c.seed);
    PoolingEvaluator eval;
    eval.Set(*pooling->inputs[0], values);
    eval.Run(made);
    EXPECT_EQ(eval.Get(*pooling->outputs[0]), ReferenceMaxPooling(values, c.dims, WindowOf(*pooling))) << c.name;
  }
}

// A map of the int8 minimum alone: the padding may not lift any maximum above it.
TEST(ShiftedMaxPoolingTest, AMapOfTheMinimumStaysTheMinimum) {
  const T4<uint32_t> dims{1, 5, 9, 4};
  auto pooling = MakePooling("pool", dims, dims, {3, 3}, {1, 1}, {1, 1}, 0);
  PoolingEvaluator eval;
  eval.Set(*pooling->inputs[0], std::vector<int64_t>(dims.reduceMultiply(), -128));
  eval.Run(pass::LowerToShiftedMaxima(*pooling));
  EXPECT_EQ(eval.Get(*pooling->outputs[0]), std::vector<int64_t>(dims.reduceMultiply(), -128));
}

// Even sides from 4 to 1,024 take the phases, odd, shorter or longer ones the maxima; a pooling
// that takes neither form takes no phases.
TEST(ShiftedMaxPoolingTest, TakesThePhasesOverSidesFromFourToOneThousandAndTwentyFour) {
  struct Case {
    const char* name;
    T4<uint32_t> in;
    T4<uint32_t> out;
    HwPair<uint32_t> stride;
    bool want;
  };
  const Case kCases[] = {
      {"28 x 28 x 192", {1, 28, 28, 192}, {1, 28, 28, 192}, {1, 1}, true},
      {"odd sides", {1, 7, 9, 16}, {1, 7, 9, 16}, {1, 1}, false},
      {"odd rows", {1, 7, 8, 16}, {1, 7, 8, 16}, {1, 1}, false},
      {"odd columns", {1, 8, 7, 16}, {1, 8, 7, 16}, {1, 1}, false},
      {"4 x 4", {1, 4, 4, 16}, {1, 4, 4, 16}, {1, 1}, true},
      {"three rows", {1, 3, 28, 16}, {1, 3, 28, 16}, {1, 1}, false},
      {"three columns", {1, 28, 3, 16}, {1, 28, 3, 16}, {1, 1}, false},
      {"1,024 columns", {1, 4, 1024, 16}, {1, 4, 1024, 16}, {1, 1}, true},
      {"1,025 columns", {1, 4, 1025, 16}, {1, 4, 1025, 16}, {1, 1}, false},
      {"1,025 rows", {1, 1025, 4, 16}, {1, 1025, 4, 16}, {1, 1}, false},
      {"channels past whole groups of 16", {1, 14, 14, 40}, {1, 14, 14, 40}, {1, 1}, false},
      {"stride 2", {1, 14, 14, 32}, {1, 7, 7, 32}, {2, 2}, false},
  };
  for (const uint32_t march : {kMarchQ7, kMarchQ7A}) {
    for (const Case& c : kCases) {
      auto pooling = MakePooling("p", c.in, c.out, {3, 3}, {1, 1}, c.stride, 0);
      PassFixture f(march, {pooling});
      EXPECT_EQ(pass::TakesPoolingPhases(*f.march, *pooling), c.want) << c.name << " on " << march;
    }
  }
  auto pooling = MakePooling("p", {1, 14, 14, 32}, {1, 14, 14, 32}, {3, 3}, {1, 1}, {1, 1}, 0);
  PassFixture f(kMarchV31, {pooling});
  EXPECT_FALSE(pass::TakesPoolingPhases(*f.march, *pooling)) << "doraq";
}

// Even and odd sides, several batches and channel counts: the phases equal the direct pooling. A
// column of the minimum before the map is the only pad, the four poolings run at stride 2, the
// reshape unfolds the four quarters of the join, the last instruction writes the pooling's output
// under its name, and every instruction points back to the pooling.
TEST(ShiftedMaxPoolingTest, PhasesEqualTheDirectPooling) {
  struct Case {
    const char* name;
    T4<uint32_t> dims;
    uint32_t seed;
  };
  const Case kCases[] = {
      {"4 x 4 x 16", {1, 4, 4, 16}, 3},      {"28 x 28 x 32", {1, 28, 28, 32}, 5}, {"7 x 7 x 16", {1, 7, 7, 16}, 7},
      {"odd columns", {1, 8, 5, 16}, 11},    {"odd rows", {1, 9, 6, 32}, 13},      {"two batches", {2, 6, 9, 16}, 17},
      {"one row taller", {1, 5, 4, 48}, 19},
  };
  for (const Case& c : kCases) {
    auto pooling = MakePooling("pool", c.dims, c.dims, {3, 3}, {1, 1}, {1, 1}, 0);
    const InstList made = pass::LowerToPoolingPhases(*pooling);
    ASSERT_FALSE(made.empty()) << c.name;
    ASSERT_EQ(made.front()->GetType(), PAD_TENSOR) << c.name;
    const auto& pad = static_cast<const PadInst&>(*made.front());
    EXPECT_EQ(pad.pad_value_, -128) << c.name;
    EXPECT_EQ(pad.pad_before_, (std::vector<uint32_t>{0, 0, 1, 0})) << c.name;
    EXPECT_EQ(made.front()->inputs.at(0), pooling->inputs[0]) << c.name;
    size_t poolings = 0;
    size_t unfolds = 0;
    for (const auto& inst : made) {
      EXPECT_EQ(inst->original_inst.get(), pooling.get()) << c.name << " " << inst->name;
      if (inst->GetType() == POOLING) {
        ++poolings;
        EXPECT_EQ(static_cast<const PoolingInst&>(*inst).stride, (HwPair<uint32_t>{2, 2})) << c.name;
      }
      if (inst->GetType() == RESHAPE) {
        ++unfolds;
        EXPECT_EQ(static_cast<const ReshapeInst&>(*inst).reshape_mode_, 2) << c.name;
      }
    }
    EXPECT_EQ(poolings, 4u) << c.name;
    EXPECT_EQ(unfolds, 1u) << c.name;
    EXPECT_EQ(made.back()->name, "pool") << c.name;
    EXPECT_EQ(made.back()->outputs.at(0), pooling->outputs[0]) << c.name;

    const std::vector<int64_t> values = RandomInt8(c.dims.reduceMultiply(), c.seed);
    PoolingEvaluator eval;
    eval.Set(*pooling->inputs[0], values);
    eval.Run(made);
    EXPECT_EQ(eval.Get(*pooling->outputs[0]), ReferenceMaxPooling(values, c.dims, WindowOf(*pooling))) << c.name;
  }
}

// A map of the int8 minimum alone, through the phases: no padding lifts a maximum above it.
TEST(ShiftedMaxPoolingTest, ThePhasesOfAMapOfTheMinimumStayTheMinimum) {
  const T4<uint32_t> dims{1, 6, 7, 16};
  auto pooling = MakePooling("pool", dims, dims, {3, 3}, {1, 1}, {1, 1}, 0);
  PoolingEvaluator eval;
  eval.Set(*pooling->inputs[0], std::vector<int64_t>(dims.reduceMultiply(), -128));
  eval.Run(pass::LowerToPoolingPhases(*pooling));
  EXPECT_EQ(eval.Get(*pooling->outputs[0]), std::vector<int64_t>(dims.reduceMultiply(), -128));
}

// Through the native lowering on both first-generation marches: a map of an odd side takes the
// maxima, which replace the pooling in one change, and the values stay those of the direct pooling.
TEST(ShiftedMaxPoolingTest, TheNativeLoweringTakesTheForm) {
  for (const uint32_t march : {kMarchQ7, kMarchQ7A}) {
    const T4<uint32_t> dims{1, 11, 10, 32};
    auto pooling = MakePooling("pool", dims, dims, {3, 3}, {1, 1}, {1, 1}, 0);
    PassFixture f(march, {pooling});
    const WindowParams window = WindowOf(*pooling);
    const InstList made = pass::LowerPoolingToNative(*f.pm, pooling);
    EXPECT_EQ(f.pm->num_changes_, 1u) << march;
    ASSERT_EQ(made.size(), 9u) << march;
    EXPECT_EQ(made.back()->GetType(), MIN_MAX) << march;
    const std::vector<int64_t> values = RandomInt8(dims.reduceMultiply(), 17);
    PoolingEvaluator eval;
    eval.Set(*pooling->inputs[0], values);
    eval.Run(made);
    EXPECT_EQ(eval.Get(*pooling->outputs[0]), ReferenceMaxPooling(values, dims, window)) << march;
  }
}

// Through the native lowering on both first-generation marches: a map of even sides takes the
// phases, whose poolings of stride 2 then stay as the pooling unit runs them, and the values
// stay those of the direct pooling.
TEST(ShiftedMaxPoolingTest, TheNativeLoweringTakesThePhases) {
  for (const uint32_t march : {kMarchQ7, kMarchQ7A}) {
    const T4<uint32_t> dims{1, 12, 10, 32};
    auto pooling = MakePooling("pool", dims, dims, {3, 3}, {1, 1}, {1, 1}, 0);
    PassFixture f(march, {pooling});
    const WindowParams window = WindowOf(*pooling);
    const InstList made = pass::LowerPoolingToNative(*f.pm, pooling);
    size_t poolings = 0;
    for (const auto& inst : made) poolings += inst->GetType() == POOLING ? 1 : 0;
    EXPECT_EQ(poolings, 4u) << march;
    ASSERT_FALSE(made.empty()) << march;
    EXPECT_EQ(made.back()->outputs.at(0), pooling->outputs[0]) << march;
    const std::vector<int64_t> values = RandomInt8(dims.reduceMultiply(), 23);
    PoolingEvaluator eval;
    eval.Set(*pooling->inputs[0], values);
    eval.Run(made);
    EXPECT_EQ(eval.Get(*pooling->outputs[0]), ReferenceMaxPooling(values, dims, window)) << march;
  }
}

}  // namespace
}  // namespace qxdk::testing
