// The element-wise and activation evaluators against hand-computed values: alignment of operand
// shifts, the three roundings, saturation, broadcasting, the scale-quantised forms and the errors
// that refuse what the layers do not define.
#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "qxir/all_layers.h"
#include "reference/tests/layer_run.h"

namespace qxdk::reference {
namespace {

using namespace evaltest;  // NOLINT(google-build-using-namespace): the fixtures of these tests
using qxir::round_mode_t;
constexpr auto kInt8 = qxir::Tensor::INT8;
constexpr auto kInt16 = qxir::Tensor::INT16;

// The layer is named "l" and has one output, which is why the refusal texts further down speak of
// "layer l". The order of inputs matters: subtraction and division read the first entry as a and
// the second as b.
template <class Kind>
std::shared_ptr<Kind> Make(std::vector<TensorPtr> inputs, TensorPtr output) {
  return std::make_shared<Kind>("l", std::move(inputs), std::vector<TensorPtr>{std::move(output)});
}

// Sets the mode on the object passed in and returns the same pointer. It suits a layer built
// within the call; a layer that another case also holds would change there too.
template <class Kind>
std::shared_ptr<Kind> WithRound(std::shared_ptr<Kind> layer, round_mode_t mode) {
  layer->round_mode = mode;
  return layer;
}

// One row of a test table. inputs gives values to the very tensor objects the layer was built
// from; operands made with Constant are left out of it. want holds the stored integers of the
// output, not scaled by its shift, with the last axis running fastest.
struct Case {
  const char* name;
  LayerPtr layer;
  std::vector<Given> inputs;
  std::vector<std::int64_t> want;
};

// The evaluators reading two operands a and b of three int8 elements.
struct Pair {
  // A stored integer n at shift s stands for n / 2^s, so 16 at shift 4 is 1.0, and the same value
  // at shift 3 is stored as 8.
  TensorPtr a, b, out;
};
// Arguments are the shifts of a, b and the output, in that order. Each call makes new tensors, so
// a case must give its values to the same pair its layer reads.
Pair ThreePair(int sa, int sb, int so, qxir::Tensor::element_type_t out_type = kInt8) {
  return {Tensor("a", {1, 1, 1, 3}, kInt8, {sa}), Tensor("b", {1, 1, 1, 3}, kInt8, {sb}),
          Tensor("o", {1, 1, 1, 3}, out_type, {so})};
}

TEST(ElementwiseEvalTest, ArithmeticAlignsShiftsRoundsOnceAndSaturates) {
  // a (shift 4) = 16, -3, 7; b (shift 6) = 5, 5, -1; output shift 3. At the finer shift 6 the sum
  // is 64+5 = 69, -12+5 = -7, 28-1 = 27, shifted right by 3: floor 8, -1, 3; half up
  // (69+4)>>3 = 9, (-7+4)>>3 = -1, (27+4)>>3 = 3; ceil (69+7)>>3 = 9, 0, (27+7)>>3 = 4.
  const Pair add = ThreePair(4, 6, 3);
  // Rounding each operand to shift 3 before adding would differ: with floor, -3 becomes -2 and 5
  // becomes 0, a sum of -2 where one rounding of -7 / 8 gives -1.
  const std::vector<Given> add_in = {{add.a, {16, -3, 7}}, {add.b, {5, 5, -1}}};
  // a (shift 1) = 3, 8, -3; b (shift 0) = 1, 4, 1; a - b at shift 1 = 1, 0, -5, to shift 0.
  const Pair sub = ThreePair(1, 0, 0);
  // The odd differences 1 and -5 leave a half at shift 0. Half up moves it towards positive
  // infinity and not away from zero, so -2.5 gives -2.
  const std::vector<Given> sub_in = {{sub.a, {3, 8, -3}}, {sub.b, {1, 4, 1}}};
  // Products 15, -15, -960 at shift 2 (1 + 1), to shift 0: floor 3, -4, -240; half up
  // (15+2)>>2 = 4, (-13)>>2 = -4, -240; ceil 4, -3, -240.
  const Pair mul = ThreePair(1, 1, 0);
  // -240 lies below the int8 range. The floor case writes int8 and so wants -128, while the
  // half-up and ceil cases write int16 to show the rounded value itself.
  const std::vector<Given> mul_in = {{mul.a, {3, -3, 24}}, {mul.b, {5, 5, -40}}};
  // With all shifts 0 nothing is rounded: 200 and -200 are held at the ends of int8, and 1 + 2 = 3
  // passes unchanged.
  const Pair sat = ThreePair(0, 0, 0);
  // -128 * -128 = 16384 needs more bits than either operand has, so the product has to be formed
  // wider than int8.
  const Pair mul16 = ThreePair(0, 0, 0, kInt16);

  // Rows without WithRound leave round_mode at its default, and their wanted values are those of
  // floor.
  const Case kCases[] = {
      {"add floor",
       WithRound(Make<qxir::ElementwiseAdd>({add.a, add.b}, add.out), round_mode_t::FLOOR),
       add_in,
       {8, -1, 3}},
      {"add half up",
       WithRound(Make<qxir::ElementwiseAdd>({add.a, add.b}, add.out), round_mode_t::ROUND),
       add_in,
       {9, -1, 3}},
      {"add ceil",
       WithRound(Make<qxir::ElementwiseAdd>({add.a, add.b}, add.out), round_mode_t::CEIL),
       add_in,
       {9, 0, 4}},
      {"add saturates",
       Make<qxir::ElementwiseAdd>({sat.a, sat.b}, sat.out),
       {{sat.a, {100, -100, 1}}, {sat.b, {100, -100, 2}}},
       {127, -128, 3}},
      {"sub floor", Make<qxir::ElementwiseSub>({sub.a, sub.b}, sub.out), sub_in, {0, 0, -3}},
      {"sub half up by enable_rounding",
       [&] {
         // The flag has to be set after Make returns, so a lambda called on the spot builds and
         // adjusts the layer inside the table.
         auto l = Make<qxir::ElementwiseSub>({sub.a, sub.b}, sub.out);
         // round_mode stays at its default here; this flag alone is enough to turn floor into half
         // up.
         l->enable_rounding = true;
         return l;
       }(),
       sub_in,
       {1, 0, -2}},
      {"mul floor", Make<qxir::ElementwiseMul>({mul.a, mul.b}, mul.out), mul_in, {3, -4, -128}},
      {"mul half up into int16",
       WithRound(Make<qxir::ElementwiseMul>({mul.a, mul.b}, ThreePair(1, 1, 0, kInt16).out), round_mode_t::ROUND),
       mul_in,
       {4, -4, -240}},
      {"mul ceil into int16",
       WithRound(Make<qxir::ElementwiseMul>({mul.a, mul.b}, ThreePair(1, 1, 0, kInt16).out), round_mode_t::CEIL),
       mul_in,
       {4, -3, -240}},
      {"mul of int8 extremes",
       Make<qxir::ElementwiseMul>({mul16.a, mul16.b}, mul16.out),
       {{mul16.a, {-128, -128, 127}}, {mul16.b, {-128, 127, 127}}},
       {16384, -16256, 16129}},
  };
  // EXPECT_EQ does not stop the test, so the remaining rows still run after a mismatch, and the
  // name tells which row failed.
  for (const Case& c : kCases) EXPECT_EQ(RunLayer(c.layer, c.inputs), c.want) << c.name;
}

// A division of five-element operands at shifts sa and sb into an output at shift so.
Pair FivePair(int sa, int sb, int so, qxir::Tensor::element_type_t out_type = kInt8) {
  // Same shift order as ThreePair; only the output type can vary, the operands stay int8.
  return {Tensor("a", {1, 1, 1, 5}, kInt8, {sa}), Tensor("b", {1, 1, 1, 5}, kInt8, {sb}),
          Tensor("o", {1, 1, 1, 5}, out_type, {so})};
}

// C++ integer division truncates towards zero and would give -3 for -7 / 2, where floor wants -4.
// The evaluator therefore has to round by the sign of the quotient, and the shifts must enter as a
// factor before the division so that only one rounding takes place.
TEST(ElementwiseEvalTest, DivisionRoundsTheRealQuotientOnceAtTheOutputShift) {
  // Shifts 0: 7 / 2 = 3.5, -7 / 2 = -3.5, 7 / -2 = -3.5, -7 / -2 = 3.5, 10 / 3 = 3.33.
  const Pair same = FivePair(0, 0, 0);
  // The first four pairs cover the sign combinations at an exact half. 10 / 3 is no tie, so half
  // up leaves it at 3 and only ceil raises it to 4.
  const std::vector<Given> halves = {{same.a, {7, -7, 7, -7, 10}}, {same.b, {2, 2, -2, -2, 3}}};
  // a at shift 2, b at 0, output at 3: A * 2^(3 + 0 - 2) / B. 5 * 2 / 3 = 3.33, -9 * 2 / 4 = -4.5,
  // 6 * 2 / 1 = 12; a zero divisor holds the output type's end on the dividend's side.
  const Pair finer = FivePair(2, 0, 3);
  // Dividing first and scaling afterwards would fail here: -9 / 4 = -2.25 floors to -3 and doubles
  // to -6, whereas -18 / 4 = -4.5 floors to -5.
  const std::vector<Given> finer_in = {{finer.a, {5, -9, 6, 1, -1}}, {finer.b, {3, 4, 1, 0, 0}}};
  // a at shift 3, b at 0, output at 0: A / (B * 8). 100 / 24 = 4.17, -100 / 24 = -4.17, 0 / 0 = 0,
  // 127 / -8 = -15.9, 12 / 8 = 1.5.
  const Pair coarser = FivePair(3, 0, 0);
  // The scale belongs on the divisor. Shifting the dividend down first would turn 127 into 15 and
  // the quotient by -1 into -15, while the exact -15.875 floors to -16.
  const std::vector<Given> coarser_in = {{coarser.a, {100, -100, 0, 127, 12}}, {coarser.b, {3, 3, 0, -1, 1}}};
  // b at shift 3: A * 8 / B, beyond int8 for 100 / 1 and -100 / 1.
  const Pair wide = FivePair(0, 3, 0);
  // The same division with an int16 output, where 800 and -800 fit and are not cut to 127 and
  // -128.
  const Pair wide16 = FivePair(0, 3, 0, kInt16);
  // The last three quotients stay in range: 24 / 7 = 3.43 gives 3, -1024 / -128 gives 8, and 8 /
  // -128 = -0.0625 floors to -1, not 0.
  const std::vector<Given> wide_in = {{wide.a, {100, -100, 3, -128, 1}}, {wide.b, {1, 1, 7, -128, -128}}};
  // The values are repeated because wide16 has its own a and b tensors; those given to wide's
  // operands would not reach them.
  const std::vector<Given> wide16_in = {{wide16.a, {100, -100, 3, -128, 1}}, {wide16.b, {1, 1, 7, -128, -128}}};

  const Case kCases[] = {
      {"floor", Make<qxir::ElementwiseDiv>({same.a, same.b}, same.out), halves, {3, -4, -4, 3, 3}},
      {"half up",
       WithRound(Make<qxir::ElementwiseDiv>({same.a, same.b}, same.out), round_mode_t::ROUND),
       halves,
       {4, -3, -3, 4, 3}},
      {"half up by enable_rounding",
       [&] {
         auto l = Make<qxir::ElementwiseDiv>({same.a, same.b}, same.out);
         // As with subtraction, the flag alone must give the results of round_mode ROUND.
         l->enable_rounding = true;
         return l;
       }(),
       halves,
       {4, -3, -3, 4, 3}},
      {"ceil",
       WithRound(Make<qxir::ElementwiseDiv>({same.a, same.b}, same.out), round_mode_t::CEIL),
       halves,
       {4, -3, -3, 4, 4}},
      {"dividend at a finer shift than the output, zero divisors",
       Make<qxir::ElementwiseDiv>({finer.a, finer.b}, finer.out),
       finer_in,
       {3, -5, 12, 127, -128}},
      {"dividend at a coarser shift, 0 / 0",
       Make<qxir::ElementwiseDiv>({coarser.a, coarser.b}, coarser.out),
       coarser_in,
       {4, -5, 0, -16, 1}},
      {"saturates to int8", Make<qxir::ElementwiseDiv>({wide.a, wide.b}, wide.out), wide_in, {127, -128, 3, 8, -1}},
      {"int16 output holds the quotient",
       Make<qxir::ElementwiseDiv>({wide16.a, wide16.b}, wide16.out),
       wide16_in,
       {800, -800, 3, 8, -1}},
  };
  for (const Case& c : kCases) EXPECT_EQ(RunLayer(c.layer, c.inputs), c.want) << c.name;
}

TEST(ElementwiseEvalTest, OperandsBroadcastAndShiftsApplyPerChannel) {
  // A per-channel vector added to a 2 x 2 map of two channels, shift 0 everywhere.
  auto map = Tensor("map", {1, 2, 2, 2}, kInt8, {0});
  // Channels are the last axis, so 10 is added to the first element of each channel pair and 20 to
  // the second.
  auto vec = Tensor("vec", {1, 1, 1, 2}, kInt8, {0});
  auto sum = Tensor("sum", {1, 2, 2, 2}, kInt8, {0});
  // The parentheses around the expected vector are needed: without them the preprocessor would
  // split the macro's arguments at the commas inside the braces.
  EXPECT_EQ(RunLayer(Make<qxir::ElementwiseAdd>({map, vec}, sum), {{map, {1, 2, 3, 4, 5, 6, 7, 8}}, {vec, {10, 20}}}),
            (std::vector<std::int64_t>{11, 22, 13, 24, 15, 26, 17, 28}));
  // A scalar of lower rank; output shifts 0 and 1 by channel: 5 + 1 = 6 and (7 + 1) << 1 = 16.
  auto x = Tensor("x", {1, 1, 1, 2}, kInt8, {0});
  // Rank 1 against rank 4: the single value serves both channels.
  auto one = Tensor("one", {1}, kInt8, {0});
  // Two shifts, one for each channel. The same sum would be stored twice as large in channel 1 as
  // in channel 0.
  auto y = Tensor("y", {1, 1, 1, 2}, kInt8, {0, 1});
  EXPECT_EQ(RunLayer(Make<qxir::ElementwiseAdd>({x, one}, y), {{x, {5, 7}}, {one, {1}}}),
            (std::vector<std::int64_t>{6, 16}));
  // Minimum and maximum of three operands, one of them repeated along h.
  auto p = Tensor("p", {1, 2, 1, 2});
  // Repeated along h, q reads as 0, 7, 0, 7. The first element then compares 1, 0 and 2, giving
  // minimum 0 and maximum 2.
  auto q = Tensor("q", {1, 1, 1, 2});
  auto r = Tensor("r", {1, 2, 1, 2});
  auto lo = Tensor("lo", {1, 2, 1, 2});
  auto hi = Tensor("hi", {1, 2, 1, 2});
  const std::vector<Given> three = {{p, {1, -5, 4, 4}}, {q, {0, 7}}, {r, {2, -9, -1, 8}}};
  EXPECT_EQ(RunLayer(Make<qxir::ElementwiseMin>({p, q, r}, lo), three), (std::vector<std::int64_t>{0, -9, -1, 4}));
  EXPECT_EQ(RunLayer(Make<qxir::ElementwiseMax>({p, q, r}, hi), three), (std::vector<std::int64_t>{2, 7, 4, 8}));
}

TEST(ElementwiseEvalTest, BitComparisonShiftAndAbsoluteValue) {
  auto a = Tensor("a", {1, 1, 1, 3}, kInt8, {0});
  auto b = Tensor("b", {1, 1, 1, 3}, kInt8, {0});
  auto o = Tensor("o", {1, 1, 1, 3}, kInt8, {0});
  // -1 has all its bits set, so "and" returns 15 unchanged, and "xor" clears the low four bits,
  // which leaves -16 in two's complement.
  const std::vector<Given> bits = {{a, {-1, 12, 3}}, {b, {15, 10, 3}}};
  // One pair is below, one equal and one above, so each of the six comparisons gives its own
  // pattern of 0 and 1.
  const std::vector<Given> cmp = {{a, {1, 2, 3}}, {b, {2, 2, 2}}};
  // The shift layers are given no amount of their own. It is the input shift minus the output
  // shift: 4 - 2 = 2 moves right, 2 - 4 = -2 moves left.
  auto in4 = Tensor("in4", {1, 1, 1, 3}, kInt8, {4});
  auto out2 = Tensor("out2", {1, 1, 1, 3}, kInt8, {2});
  auto in2 = Tensor("in2", {1, 1, 1, 3}, kInt8, {2});
  auto out4 = Tensor("out4", {1, 1, 1, 3}, kInt8, {4});
  // At shift 1 into an output at shift 0, so the bits move right by one: 15 >> 1 = 7 and 8 >> 1 =
  // 4.
  auto nibble = Tensor("nibble", {1, 1, 1, 3}, qxir::Tensor::INT4, {1});
  auto out0 = Tensor("out0", {1, 1, 1, 3}, kInt8, {0});
  auto abs_in = Tensor("abs_in", {1, 1, 1, 3}, kInt8, {2});
  auto abs_out = Tensor("abs_out", {1, 1, 1, 3}, kInt8, {2});
  // The order of steps shows here. 128 >> 1 = 64, where saturating first would give 63, and 7 >> 1
  // = 3, where shifting -7 before taking the absolute value would give 4.
  auto abs_out1 = Tensor("abs_out1", {1, 1, 1, 3}, kInt8, {1});
  auto wrapping = Make<qxir::ElementwiseAbs>({abs_in}, abs_out);
  // The absolute value of -128 is 128, which int8 cannot hold; without saturation its low byte
  // reads as -128 again. Layers that leave this flag alone want 127.
  wrapping->saturated_output = false;

  const Case kCases[] = {
      {"and", Make<qxir::ElementwiseBitAnd>({a, b}, o), bits, {15, 8, 3}},
      {"or", Make<qxir::ElementwiseBitOr>({a, b}, o), bits, {-1, 14, 3}},
      {"xor", Make<qxir::ElementwiseBitXor>({a, b}, o), bits, {-16, 6, 0}},
      {"equal", Make<qxir::ElementwiseEqual>({a, b}, o), cmp, {0, 1, 0}},
      {"not equal", Make<qxir::ElementwiseNotEqual>({a, b}, o), cmp, {1, 0, 1}},
      {"greater", Make<qxir::ElementwiseGreater>({a, b}, o), cmp, {0, 0, 1}},
      {"less or equal", Make<qxir::ElementwiseLessOrEqual>({a, b}, o), cmp, {1, 1, 0}},
      {"greater or equal", Make<qxir::ElementwiseGreaterOrEqual>({a, b}, o), cmp, {0, 1, 1}},
      {"less", Make<qxir::ElementwiseLess>({a, b}, o), cmp, {1, 0, 0}},
      // Shift 4 to shift 2: right by 2 rounding down (-7/4 = -1.75 gives -2); 2 to 4: left by 2.
      {"arith shift right", Make<qxir::ElementwiseArithShift>({in4}, out2), {{in4, {-7, 9, 127}}}, {-2, 2, 31}},
      {"arith shift left saturates",
       Make<qxir::ElementwiseArithShift>({in2}, out4),
       {{in2, {-7, 40, -40}}},
       {-28, 127, -128}},
      // The logical form shifts the int8 bits as unsigned: -1 is 255, -128 is 128.
      {"logical shift right", Make<qxir::ElementwiseLogicalShift>({in4}, out2), {{in4, {-1, -128, 12}}}, {63, 32, 3}},
      // Its bits shifted left past the output's width are lost, and by 0 the bits stay: 249 << 2 is 996,
      // whose low byte is -28; 40 << 2 is 160, -96.
      {"logical shift left wraps",
       Make<qxir::ElementwiseLogicalShift>({in2}, out4),
       {{in2, {-7, 40, 100}}},
       {-28, -96, -112}},
      {"logical shift by 0", Make<qxir::ElementwiseLogicalShift>({in2}, out2), {{in2, {-1, -128, 5}}}, {-1, -128, 5}},
      // An int4 operand keeps 4 bits: -1 is 15 and -8 is 8.
      {"logical shift of int4",
       Make<qxir::ElementwiseLogicalShift>({nibble}, out0),
       {{nibble, {-1, -8, 3}}},
       {7, 4, 1}},
      {"abs saturates", Make<qxir::ElementwiseAbs>({abs_in}, abs_out), {{abs_in, {-128, 5, -7}}}, {127, 5, 7}},
      {"abs wraps", wrapping, {{abs_in, {-128, 5, -7}}}, {-128, 5, 7}},
      {"abs to a coarser shift", Make<qxir::ElementwiseAbs>({abs_in}, abs_out1), {{abs_in, {-128, 5, -7}}}, {64, 2, 3}},
  };
  for (const Case& c : kCases) EXPECT_EQ(RunLayer(c.layer, c.inputs), c.want) << c.name;
}

TEST(ElementwiseEvalTest, RectifiersAndClamp) {
  auto x = Tensor("x", {1, 1, 1, 4}, kInt8, {3});
  auto y = Tensor("y", {1, 1, 1, 4}, kInt8, {3});
  const std::vector<Given> in = {{x, {-5, 0, 6, 100}}};
  auto relu6 = Make<qxir::ReluX>({x}, y);
  // The bound applies to stored integers, not real values: x is at shift 3, yet 100 becomes 6 and
  // not 6 * 8 = 48.
  relu6->x = 6;
  auto relu200 = Make<qxir::ReluX>({x}, y);
  // 200 exceeds int8's maximum of 127 and so must limit nothing. Narrowed to int8 it would turn
  // into -56.
  relu200->x = 200;
  auto clamp = Make<qxir::ClampLayer>({x}, y);
  clamp->min_ = -3;
  clamp->max_ = 5;
  auto upper_only = Make<qxir::ClampLayer>({x}, y);
  // min_ is not set, which means no lower bound, so -5 passes through.
  upper_only->max_ = 5;
  // A lower bound for each channel, against one upper bound that broadcasts to all four. -5 and 0
  // rise to 2, 6 stays above -9, and 100 falls to 50.
  auto low = Constant("low", {1, 1, 1, 4}, kInt8, {2, 2, -9, 2});
  auto high = Constant("high", {1, 1, 1, 1}, kInt8, {50});
  // The slope 1/8: -1 gives 0, -8 gives -1 and -128 gives -16 (rounded half up), 50 stays.
  auto x8 = Tensor("x8", {1, 1, 1, 4}, kInt8, {0});
  auto y8 = Tensor("y8", {1, 1, 1, 4}, kInt8, {0});
  auto leaky = Make<qxir::ScaleRelu>({x8}, y8);
  // A single entry serves all four channels. The slope is the scale over 2^shift and applies to
  // negative inputs only.
  leaky->scales = {1};
  leaky->shifts = {3};
  // Per channel: channel 0 slope 1/8, channel 1 slope 3/2: -9 * 3 / 2 = -13.5 gives -13.
  auto x2 = Tensor("x2", {1, 1, 2, 2}, kInt8, {0});
  auto y2 = Tensor("y2", {1, 1, 2, 2}, kInt8, {0});
  auto per_channel = Make<qxir::ScaleRelu>({x2}, y2);
  // With channels last, channel 0 holds -8 and 4, channel 1 holds -9 and 5. For -9 the steps are
  // -27, then (-27 + 1) >> 1 = -13.
  per_channel->scales = {1, 3};
  per_channel->shifts = {3, 1};
  // Positive part 10 * 1; negative part -10 * 3 >> 1 = -15, times 3 = -45, (-45 + 2) >> 2 = -11.
  auto px = Tensor("px", {1, 1, 1, 2}, kInt8, {4});
  // A constant operand, so the case gives values for px alone.
  auto slope = Constant("slope", {1, 1, 1, 1}, kInt8, {3});
  auto py = Tensor("py", {1, 1, 1, 2}, kInt8, {});
  auto prelu = Make<qxir::SPRelu>({px, slope}, py);
  prelu->positive_scale = {1};
  prelu->positive_right_shift = {0};
  // This shift acts on the negative path only: the positive 10 comes out as 10, not 5.
  prelu->accu_right_shift = {1};
  prelu->negative_scale = {3};
  prelu->negative_right_shift = {2};

  const Case kCases[] = {
      {"relu", Make<qxir::ReluLayer>({x}, y), in, {0, 0, 6, 100}},
      {"relu6", relu6, in, {0, 0, 6, 6}},
      {"relux above the type's range", relu200, in, {0, 0, 6, 100}},
      {"clamp", clamp, in, {-3, 0, 5, 5}},
      {"clamp without lower bound", upper_only, in, {-5, 0, 5, 5}},
      {"clamp by tensors", Make<qxir::ClampLayer>({x, low, high}, y), in, {2, 2, 6, 50}},
      {"leaky relu", leaky, {{x8, {-1, -8, -128, 50}}}, {0, -1, -16, 50}},
      {"leaky relu per channel", per_channel, {{x2, {-8, -9, 4, 5}}}, {-1, -13, 4, 5}},
      {"prelu", prelu, {{px, {10, -10}}}, {10, -11}},
  };
  for (const Case& c : kCases) EXPECT_EQ(RunLayer(c.layer, c.inputs), c.want) << c.name;
}

TEST(ElementwiseEvalTest, ScaleQuantisedForms) {
  // The shifts 5, 0 and 7 differ, so a layer that aligned its operands by them would miss the
  // wanted values.
  auto a = Tensor("a", {1, 1, 1, 1}, kInt8, {5});
  auto b = Tensor("b", {1, 1, 1, 1}, kInt8, {0});
  auto o = Tensor("o", {1, 1, 1, 1}, kInt8, {7});
  auto o16 = Tensor("o16", {1, 1, 1, 1}, kInt16, {0});
  const std::vector<Given> ab = {{a, {10}}, {b, {-6}}};
  // 10 << 2 = 40 and -6 * 3 << 1 = -36: 4 >> 1 = 2, * 5 = 10, (10 + 2) >> 2 = 3. Tensor shifts
  // play no part: the lists carry the requantisation.
  auto add = Make<qxir::SElementwiseAdd>({a, b}, o);
  // No rounding field is set on this layer, yet the last step, 10 / 4 = 2.5, wants 3: it rounds
  // half up by default.
  add->input_left_shift = {2};
  add->sumin_scale = {3};
  add->sumin_left_shift = {1};
  add->accu_right_shift = {1};
  add->output_scale = {5};
  add->output_right_shift = {2};
  // A negative sum-in left shift halves -18 without losing its bit: (80 - 18) >> 2 = 15, * 5 = 75,
  // (75 + 2) >> 2 = 19.
  auto add_half = std::make_shared<qxir::SElementwiseAdd>(*add);
  // The accumulator shift floors: 62 / 4 = 15.5 becomes 15. Rounded up to 16 it would give 80 and
  // end at 20 instead of 19.
  add_half->sumin_left_shift = {-1};
  // The difference 40 + 36 = 76 >> 1 = 38, * 5 = 190, (190 + 2) >> 2 = 48.
  auto sub = Make<qxir::SElementwiseSub>({a, b}, o);
  sub->input_left_shift = {2};
  sub->sumin_scale = {3};
  sub->sumin_left_shift = {1};
  sub->accu_right_shift = {1};
  sub->output_scale = {5};
  sub->output_right_shift = {2};
  // The last step is an exact half, 190 / 4 = 47.5, so the mode decides between 47 and 48.
  sub->round_mode = round_mode_t::ROUND;
  // The 16-bit intermediate saturates: 127 << 10 = 130048 becomes 32767.
  auto add_sat = Make<qxir::SElementwiseAdd>({a, b}, o16);
  add_sat->input_left_shift = {10};
  // A scale of 0 removes the sum-in, leaving only the shifted input operand.
  add_sat->sumin_scale = {0};
  add_sat->accu_right_shift = {0};
  add_sat->output_scale = {1};
  add_sat->output_right_shift = {0};
  // Input scale instead of a left shift: 10 * 4 - 6 = 34 with accu 0 and scale 1.
  auto add_scaled = Make<qxir::SElementwiseAdd>({a, b}, o);
  add_scaled->input_scale = {4};
  // sumin_left_shift is left out, and the sum-in then enters unshifted as -6.
  add_scaled->sumin_scale = {1};
  add_scaled->accu_right_shift = {0};
  add_scaled->output_scale = {1};
  add_scaled->output_right_shift = {0};
  // No sum-in scale: the sum-in enters unscaled, 10 * 4 + (-6 << 1) = 28.
  auto add_unscaled_sumin = std::make_shared<qxir::SElementwiseAdd>(*add_scaled);
  // The layer is a copy, so clearing its list leaves add_scaled and its case unchanged, while both
  // still read the same a and b.
  add_unscaled_sumin->sumin_scale.clear();
  add_unscaled_sumin->sumin_left_shift = {1};
  // 100 * -50 = -5000 >> 3 = -625, * 7 = -4375, >> 4: floor -274, half up -273.
  auto mul = Make<qxir::SElementwiseMul>({a, b}, o16);
  // Neither rounding field is set, and unlike the addition above this layer then floors: -4375 /
  // 16 = -273.4 gives -274.
  mul->accu_right_shift = {3};
  mul->output_scale = {7};
  mul->output_right_shift = {4};
  auto mul_round = std::make_shared<qxir::SElementwiseMul>(*mul);
  mul_round->enable_rounding = true;
  // 50 * 3 = 150 and -150 shifted by 2: half up 38 and -37, floor 37 and -38.
  auto rx = Tensor("rx", {1, 1, 1, 2}, kInt8, {2});
  auto ry = Tensor("ry", {1, 1, 1, 2}, kInt8, {2});
  auto rescale = Make<qxir::Rescale>({rx}, ry);
  // Rescale rounds half up unless told otherwise: 37.5 gives 38 and -37.5 gives -37.
  rescale->output_scale = {3};
  rescale->output_right_shift = {2};
  auto rescale_floor = std::make_shared<qxir::Rescale>(*rescale);
  // Floor has to be asked for by switching the flag off, the reverse of the multiplication above.
  rescale_floor->enable_rounding = false;

  const Case kCases[] = {
      {"sadd", add, ab, {3}},
      {"sadd, negative sum-in shift", add_half, ab, {19}},
      {"ssub", sub, ab, {48}},
      {"sadd 16-bit intermediate", add_sat, {{a, {127}}, {b, {0}}}, {32767}},
      {"sadd with input scale", add_scaled, ab, {34}},
      {"sadd without a sum-in scale", add_unscaled_sumin, ab, {28}},
      {"smul floor", mul, {{a, {100}}, {b, {-50}}}, {-274}},
      {"smul half up", mul_round, {{a, {100}}, {b, {-50}}}, {-273}},
      {"rescale half up", rescale, {{rx, {50, -50}}}, {38, -37}},
      {"rescale floor", rescale_floor, {{rx, {50, -50}}}, {37, -38}},
  };
  for (const Case& c : kCases) EXPECT_EQ(RunLayer(c.layer, c.inputs), c.want) << c.name;
}

TEST(ElementwiseEvalTest, FiveInputAdditionIsAScaledMultiplyAdd) {
  // 3 * 4 + (20 >> 2) = 17, >> 1: floor 8, half up 9.
  auto p = Tensor("p", {1, 1, 1, 1});
  auto q = Tensor("q", {1, 1, 1, 1});
  // s multiplies p, r1 shifts q right and r2 shifts the sum right. All three are constants, so the
  // runs supply only p and q.
  auto s = Constant("s", {1, 1, 1, 1}, kInt8, {4});
  auto r1 = Constant("r1", {1, 1, 1, 1}, kInt8, {2});
  auto r2 = Constant("r2", {1, 1, 1, 1}, kInt8, {1});
  auto out = Tensor("out", {1, 1, 1, 1});
  auto add = Make<qxir::ElementwiseAdd>({p, q, s, r1, r2}, out);
  EXPECT_EQ(RunLayer(add, {{p, {3}}, {q, {20}}}), (std::vector<std::int64_t>{8}));
  // The same layer object runs again, so the flag must be read at each run and not fixed when the
  // layer is built.
  add->enable_rounding = true;
  EXPECT_EQ(RunLayer(add, {{p, {3}}, {q, {20}}}), (std::vector<std::int64_t>{9}));
}

TEST(ElementwiseEvalTest, RefusesWhatTheLayersDoNotDefine) {
  auto a = Tensor("a", {1, 1, 1, 2}, kInt8, {0});
  auto b = Tensor("b", {1, 1, 1, 3}, kInt8, {0});
  auto c = Tensor("c", {1, 1, 1, 2}, kInt8, {0});
  auto out = Tensor("out", {1, 1, 1, 2}, kInt8, {1});
  auto add = Make<qxir::ElementwiseAdd>({a, c}, out);
  // The cast puts a value outside the three modes into the field; the evaluator must report it
  // instead of falling back to one of them.
  add->round_mode = static_cast<round_mode_t>(4);
  auto leaky = Make<qxir::ScaleRelu>({a}, Tensor("y", {1, 1, 1, 2}, kInt8, {0}));
  // A list holds either one value for all channels or one value per channel; three values for two
  // channels fit neither.
  leaky->scales = {1, 2, 3};
  leaky->shifts = {1, 1, 1};
  auto negative_shift = Make<qxir::ScaleRelu>({a}, Tensor("y", {1, 1, 1, 2}, kInt8, {0}));
  negative_shift->scales = {1};
  // The one entry covers both channels, and the expected text names channel 1, where a holds its
  // only negative value, -1.
  negative_shift->shifts = {-2};
  auto sadd = Make<qxir::SElementwiseAdd>({a, c}, Tensor("y", {1, 1, 1, 2}, kInt8, {0}));
  sadd->input_scale = {2};
  // Either field alone is accepted, as the scale-quantised cases above show; only the combination
  // is refused.
  sadd->input_left_shift = {1};
  auto short_list = Make<qxir::SElementwiseMul>({a, c}, Tensor("y", {1, 1, 1, 2}, kInt8, {0}));
  short_list->accu_right_shift = {1};
  // An empty output_scale is an error, whereas an empty sumin_scale means the sum-in is used
  // unscaled.
  short_list->output_scale = {};
  short_list->output_right_shift = {0};
  // Both channels differ from the input's shift 0, and the error names the first, channel 0.
  auto shifted = Tensor("shifted", {1, 1, 1, 2}, kInt8, {3, 3});
  auto per_channel_shift = Make<qxir::ReluLayer>({a}, shifted);
  // The matching int32 output below has the same shift, so the element type is the only thing left
  // to refuse.
  auto wide = Tensor("wide", {1, 1, 1, 2}, qxir::Tensor::INT32, {0});

  // text is compared as a whole, so a change of wording in the evaluator needs the same change
  // here. The name in parentheses is not always the C++ class name: ReluLayer reports Relu and
  // SElementwiseAdd reports SELEMENTWISE_ADD.
  struct Refusal {
    const char* name;
    LayerPtr layer;
    const char* text;
  };
  const Refusal kRefusals[] = {
      {"unknown round mode", add, "ERROR: layer l (ElementwiseAdd): round_mode 4 is none of FLOOR, ROUND and CEIL"},
      {"operands that do not broadcast", Make<qxir::ElementwiseAdd>({a, b}, c),
       "ERROR: layer l (ElementwiseAdd): operand b of shape [1, 1, 1, 3] does not broadcast to [1, 1, 1, 2]"},
      {"relu changing the shift", per_channel_shift,
       "ERROR: layer l (Relu): input shift 0 and output shift 3 differ in channel 0; the layer passes its integers "
       "through unscaled"},
      {"relu of int32", Make<qxir::ReluLayer>({wide}, Tensor("y", {1, 1, 1, 2}, qxir::Tensor::INT32, {0})),
       "ERROR: layer l (Relu): input wide has element type int32; a ReLU bound is defined for int8 and int16"},
      {"slopes for another channel count", leaky, "ERROR: layer l (ScaleRelu): scales holds 3 values for 2 channels"},
      {"negative slope shift", negative_shift, "ERROR: layer l (ScaleRelu): shifts holds -2 for channel 1, below 0"},
      {"both input scale and input shift", sadd,
       "ERROR: layer l (SELEMENTWISE_ADD): input_scale and input_left_shift are both given; the input operand takes "
       "one of them"},
      {"empty output scale", short_list,
       "ERROR: layer l (SELEMENTWISE_MUL): output_scale holds 0 values for 2 channels"},
  };
  for (const Refusal& r : kRefusals) {
    const std::string error = ErrorOf([&] {
      // All four tensors get values whichever layer runs, so one call serves every row, including
      // layers that read only one of them.
      RunLayer(r.layer, {{a, {1, -1}}, {b, {1, 2, 3}}, {c, {1, 2}}, {wide, {1, 2}}});
    });
    EXPECT_EQ(error, r.text) << r.name;
  }
}

}  // namespace
}  // namespace qxdk::reference
