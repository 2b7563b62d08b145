// PassLinearPolynomial: one 1x1 convolution for 8-bit weights, a low and a high convolution for
// 14-bit weights.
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

// Keeps the tensors of one polynomial beside the instruction that holds them. The tests compare
// the lowered convolutions with these same pointers, which shows whether a tensor was reused, as x
// and y are, or replaced by a new one, as the weight is.
struct PolyGraph {
  std::shared_ptr<Tensor> x, w, b, y;
  std::shared_ptr<LinearPolynomial> p;
};

// x (1, 2, 2, c_in), w (n, 1, 1, k) with the given values, b (1, 1, 1, n) int32, y (1, 2, 2, n).
PolyGraph MakePoly(uint32_t precision, bool per_channel, uint32_t c_in, uint32_t n, std::vector<int16_t> weights) {
  PolyGraph g;
  g.x = MakeFeature("x", {1, 2, 2, c_in});
  g.x->SetShift(3);
  // k follows from the weight count: 16 values with n = 4 give a (4, 1, 1, 4) matrix, 4 values
  // give the (4, 1, 1, 1) weight of the per-channel form. The count must be a multiple of n, since
  // the division drops a remainder.
  const uint32_t k = static_cast<uint32_t>(weights.size()) / n;
  // Precision 14 alone gets an int16 weight. With another precision the values are narrowed to
  // int8, so they must lie in -128 .. 127 to survive.
  if (precision == 14) {
    g.w = MakeFeature("w", {n, 1, 1, k}, ELEMENT_TYPE_INT16);
    g.w->SetData(std::move(weights));
  } else {
    g.w = MakeFeature("w", {n, 1, 1, k});
    g.w->SetData(std::vector<int8_t>(weights.begin(), weights.end()));
  }
  // With x at shift 3, a product of feature and weight has shift 3 + 10 = 13, from which the
  // shifts expected of the split convolutions follow.
  g.w->SetShift(10);
  g.b = MakeFeature("b", {1, 1, 1, n}, ELEMENT_TYPE_INT32);
  g.b->SetData(std::vector<int32_t>(n, 5));
  g.y = MakeFeature("y", {1, 2, 2, n});
  // Marking y as a model output lets the split test check that the intermediate result does not
  // inherit this role.
  g.y->SetAsModelOutput();
  g.p = std::make_shared<LinearPolynomial>("poly", std::vector<std::shared_ptr<Tensor>>{g.x, g.w, g.b},
                                           std::vector<std::shared_ptr<Tensor>>{g.y}, precision, per_channel);
  return g;
}

uint64_t RunOnce(PassFixture& f) {
  // The counter adds up over runs, so it is cleared first and the return value is the change count
  // of this run alone.
  f.pm->num_changes_ = 0;
  pass::PassLinearPolynomial().Run(*f.pm);
  return f.pm->num_changes_;
}

// The cast to a reference throws std::bad_cast when the instruction is not a convolution, so a
// wrong lowering fails the test instead of yielding a null pointer.
ConvInst& AsConv(const std::shared_ptr<Inst>& inst) { return dynamic_cast<ConvInst&>(*inst); }

TEST(PassLinearPolynomialTest, ListWithoutPolynomialsIsUnchanged) {
  auto a = MakeTestInst(CONV, "a", {MakeFeature("in")}, {MakeFeature("mid")});
  auto b = MakeTestInst(POOLING, "b", {a->outputs[0]}, {MakeFeature("out")});
  PassFixture f(kMarchV31, {a, b});
  EXPECT_EQ(RunOnce(f), 0u);
  EXPECT_EQ(f.pm->insts_, (std::vector<std::shared_ptr<Inst>>{a, b}));
}

TEST(PassLinearPolynomialTest, EightBitWeightsBecomeOneConvolution) {
  struct Case {
    const char* name;
    uint32_t march;
    bool per_channel;
    uint32_t group;
  };
  const Case kCases[] = {{"velna, full matrix", kMarchQ7, false, 1},
                         {"velna2, per channel", kMarchQ7A, true, 4},
                         {"doraq, full matrix", kMarchV31, false, 1},
                         {"doraq-e, per channel", kMarchV3E, true, 4}};
  for (const Case& c : kCases) {
    // Four weights for n = 4 leave one weight per channel, which becomes a convolution of 4
    // groups. Sixteen weights leave a row of 4 for each output, matching the 4 channels of x, in a
    // single group.
    PolyGraph g = MakePoly(8, c.per_channel, 4, 4, std::vector<int16_t>(c.per_channel ? 4 : 16, 7));
    auto before = MakeTestInst(CONV, "before", {MakeFeature("in", {1, 2, 2, 4})}, {g.x});
    PassFixture f(c.march, {before, g.p});
    ASSERT_EQ(RunOnce(f), 1u) << c.name;
    ASSERT_EQ(InstNames(f.pm->insts_), (std::vector<std::string>{"before", "poly"})) << c.name;
    ConvInst& conv = AsConv(f.pm->insts_[1]);
    EXPECT_EQ(conv.group_number, c.group) << c.name;
    ASSERT_EQ(conv.inputs.size(), 3u) << c.name << ": no sum-in";
    EXPECT_EQ(conv.inputs[0], g.x) << c.name;
    EXPECT_NE(conv.inputs[1], g.w) << c.name;
    // The attributes are compared as pointers: the convolution's weight must not share the record
    // of the source weight, or a later change to one would show in the other.
    EXPECT_NE(conv.inputs[1]->attributes, g.w->attributes) << c.name << ": own attributes";
    EXPECT_TRUE(conv.inputs[1]->IsRoot()) << c.name;
    EXPECT_EQ(conv.inputs[1]->name, "w") << c.name;
    EXPECT_NE(conv.inputs[2]->attributes, g.b->attributes) << c.name;
    EXPECT_EQ(conv.outputs[0], g.y) << c.name;
    EXPECT_EQ(conv.original_inst, g.p) << c.name;
    // The first run replaced the polynomial in the list, so a second run has to count no change.
    EXPECT_EQ(RunOnce(f), 0u) << c.name << ": nothing left to lower";
  }
}

TEST(PassLinearPolynomialTest, FourteenBitWeightsSplitIntoHighAndLowBytes) {
  // round and extra_shift belong together. The low sum drops extra_shift bits, and round is half
  // of that step less one: 2^6 / 2 - 1 = 31 and 2^7 / 2 - 1 = 63.
  struct Case {
    const char* name;
    bool per_channel;
    int32_t round;
    int8_t extra_shift;
  };
  // Per channel, an output sums one low product, at most 63 * 128 = 8064 in size, which 6 bits of
  // shift bring to about 126, inside int8. The full matrix sums four products per output and drops
  // one bit more.
  const Case kCases[] = {{"per channel", true, 31, 6}, {"full matrix", false, 63, 7}};
  for (const Case& c : kCases) {
    // (hi, lo) = (1, 36), (-1, -36), (-1, 0), (0, -1).
    PolyGraph g = MakePoly(14, c.per_channel, 4, 4,
                           c.per_channel ? std::vector<int16_t>{100, -100, -64, -1}
                                         : std::vector<int16_t>{100, -100, -64, -1, 100, -100, -64, -1, 100, -100, -64,
                                                                -1, 100, -100, -64, -1});
    PassFixture f(kMarchV31, {g.p});
    ASSERT_EQ(RunOnce(f), 1u) << c.name;
    // The low convolution has to come first, because the high one reads its result as a fourth
    // input.
    ASSERT_EQ(InstNames(f.pm->insts_), (std::vector<std::string>{"poly_sumin", "poly"})) << c.name;
    ConvInst& low = AsConv(f.pm->insts_[0]);
    ConvInst& high = AsConv(f.pm->insts_[1]);
    const size_t reps = c.per_channel ? 1 : 4;
    std::vector<int8_t> want_lo;
    std::vector<int8_t> want_hi;
    for (size_t i = 0; i < reps; ++i) {
      // The split truncates toward zero, so both parts carry the sign of the weight: -100 is -1 *
      // 64 - 36. Rounding down would give -2 and 28 instead. A low part therefore stays within -63
      // .. 63.
      want_lo.insert(want_lo.end(), {36, -36, 0, -1});
      want_hi.insert(want_hi.end(), {1, -1, -1, 0});
    }

    ASSERT_EQ(low.inputs.size(), 3u) << c.name;
    EXPECT_EQ(low.inputs[0], g.x) << c.name;
    const Tensor& w1 = *low.inputs[1];
    EXPECT_EQ(w1.name, "w_sumin") << c.name;
    EXPECT_EQ(w1.GetElementType(), ELEMENT_TYPE_INT8) << c.name;
    EXPECT_EQ(w1.GetData<int8_t>(), want_lo) << c.name;
    EXPECT_TRUE(w1.HasUniformShift()) << c.name;
    // The low part is still counted in units of the source weight, so it keeps shift 10.
    EXPECT_EQ(w1.GetShifts().at(0), int8_t{10}) << c.name;
    const Tensor& b1 = *low.inputs[2];
    EXPECT_EQ(b1.name, "b_sumin") << c.name;
    // The low convolution's bias holds just the rounding term. The source bias of 5 appears in the
    // high convolution alone, otherwise it would be added twice.
    EXPECT_EQ(b1.GetData<int32_t>(), std::vector<int32_t>(4, c.round)) << c.name;
    EXPECT_TRUE(b1.HasUniformShift()) << c.name;
    EXPECT_EQ(b1.GetShifts().at(0), int8_t{13}) << c.name;
    const std::shared_ptr<Tensor>& y1 = low.outputs[0];
    EXPECT_EQ(y1->name, "y_sumin") << c.name;
    EXPECT_TRUE(y1->HasUniformShift()) << c.name;
    // Dropping 6 bits gives shift 7, the scale of the high products (3 + 4). Dropping 7 bits gives
    // shift 6, so one step of the low result is then worth two high product units.
    EXPECT_EQ(y1->GetShifts().at(0), static_cast<int8_t>(13 - c.extra_shift)) << c.name;
    EXPECT_FALSE(y1->IsModelOutput()) << c.name;
    EXPECT_TRUE(g.y->IsModelOutput()) << c.name;

    ASSERT_EQ(high.inputs.size(), 4u) << c.name << ": the low result is the sum-in";
    EXPECT_EQ(high.inputs[0], g.x) << c.name;
    const Tensor& w2 = *high.inputs[1];
    EXPECT_EQ(w2.name, "w") << c.name;
    EXPECT_EQ(w2.GetElementType(), ELEMENT_TYPE_INT8) << c.name;
    EXPECT_EQ(w2.GetData<int8_t>(), want_hi) << c.name;
    EXPECT_TRUE(w2.HasUniformShift()) << c.name;
    // One unit of the high part stands for 64 units of the source weight, so its shift is 10 - 6 =
    // 4.
    EXPECT_EQ(w2.GetShifts().at(0), int8_t{4}) << c.name;
    EXPECT_EQ(high.inputs[2]->GetData<int32_t>(), std::vector<int32_t>(4, 5)) << c.name;
    EXPECT_EQ(high.inputs[3], y1) << c.name;
    EXPECT_EQ(high.outputs[0], g.y) << c.name;
    EXPECT_EQ(low.group_number, high.group_number) << c.name;
    EXPECT_EQ(high.group_number, c.per_channel ? 4u : 1u) << c.name;
    EXPECT_EQ(low.original_inst, g.p) << c.name;
    EXPECT_EQ(high.original_inst, g.p) << c.name;
    // The source weight is untouched.
    EXPECT_EQ(g.w->GetElementType(), ELEMENT_TYPE_INT16) << c.name;
  }
}

TEST(PassLinearPolynomialTest, FourteenBitWeightsWarnOfTheirLargestError) {
  struct Case {
    const char* name;
    uint32_t march;
    bool per_channel;
    uint32_t c_in;
    uint32_t n;
    std::vector<int16_t> weights;
    const char* warning;
  };
  // For the full matrix the row is repeated once per output, which gives 4 * 4 = 16 weights. The
  // per-channel case uses the four values as they are.
  const std::vector<int16_t> row = {100, -100, -64, -1};
  std::vector<int16_t> rows;
  for (int i = 0; i < 4; ++i) rows.insert(rows.end(), row.begin(), row.end());
  // x shift 3 and weight shift 10 put the high product scale at 7, the output 2 bits below it:
  // the low sum's rounding costs one unit at most. Sixteen low bytes of 63 over an int8 feature
  // sum to -129024 .. 128016, whose rounded -1008 .. 1000 the int8 low result cuts to -128 .. 127:
  // 112640 sixty-fourths of the product scale, 440 output units.
  const Case kCases[] = {
      {"velna, per channel", kMarchQ7, true, 4, 4, row,
       "WARNING: layer \"poly_velna\": a linear polynomial of precision 14 is not exact on velna: it adds the low "
       "weight bytes' products rounded to 1 / 2^6 of the product scale to the high ones', at most 1 output unit from "
       "the polynomial\n"},
      {"doraq, full matrix", kMarchV31, false, 4, 4, rows,
       "WARNING: layer \"poly_doraq\": a linear polynomial of precision 14 is not exact on doraq: it adds the low "
       "weight bytes' products rounded to 1 / 2^7 of the product scale to the high ones', at most 1 output unit from "
       "the polynomial\n"},
      {"velna2, a low sum past int8", kMarchQ7A, false, 16, 1, std::vector<int16_t>(16, 63),
       "WARNING: layer \"poly_velna2\": a linear polynomial of precision 14 is not exact on velna2: it adds the low "
       "weight bytes' products rounded to 1 / 2^7 of the product scale to the high ones', at most 440 output units "
       "from the polynomial\n"},
  };
  // The warning quotes the layer name, so each case renames its polynomial to the name in its
  // expected text.
  const char* const names[] = {"poly_velna", "poly_doraq", "poly_velna2"};
  for (size_t i = 0; i < std::size(kCases); ++i) {
    const Case& c = kCases[i];
    PolyGraph g = MakePoly(14, c.per_channel, c.c_in, c.n, c.weights);
    g.p->name = names[i];
    // The high product scale is 3 + 4 = 7, so at shift 5 one output unit is worth 4 product units.
    // In the last case the cut loses 1008 - 128 = 880 low steps of 2 product units each: 1760 / 4
    // = 440 output units.
    g.y->SetShift(5);
    PassFixture f(c.march, {g.p});
    ::testing::internal::CaptureStderr();
    RunOnce(f);
    // Comparing the whole captured text also fails on a second warning or on other output to
    // stderr.
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), c.warning) << c.name;
  }
  // Eight-bit weights are exact on every march: no warning.
  PolyGraph exact = MakePoly(8, false, 4, 4, std::vector<int16_t>(16, 7));
  PassFixture f(kMarchQ7, {exact.p});
  ::testing::internal::CaptureStderr();
  RunOnce(f);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
}

TEST(PassLinearPolynomialTest, TheRunnerReachesAFixedPoint) {
  PolyGraph g = MakePoly(14, true, 4, 4, {100, -100, -64, -1});
  PassFixture f(kMarchV3S, {g.p});
  pass::PassList passes{std::make_shared<pass::PassLinearPolynomial>()};
  f.pm->RunPasses(0x20, passes, nullptr, nullptr);
  // If the pass split its own results again, further names would show up in this list.
  EXPECT_EQ(InstNames(f.pm->insts_), (std::vector<std::string>{"poly_sumin", "poly"}));
}

TEST(PassLinearPolynomialDeathTest, BrokenPolynomialsAreInternalErrors) {
  struct Case {
    const char* name;
    uint32_t precision;
    bool per_channel;
    uint32_t c_in;
    bool int8_weight_at_14;
  };
  // Each row breaks one rule: a precision other than 8 or 14, a per-channel weight of 4 rows
  // against 3 input channels, and a weight whose element type does not match precision 14.
  const Case kCases[] = {{"precision 12", 12, false, 4, false},
                         {"per channel with x.C != w.N", 8, true, 3, false},
                         {"precision 14 with an int8 weight", 14, false, 4, true}};
  for (const Case& c : kCases) {
    // The int8 case is built as an 8-bit graph, which gives it the int8 weight, and only then gets
    // its precision raised to 14 below.
    PolyGraph g = MakePoly(c.int8_weight_at_14 ? 8 : c.precision, c.per_channel, c.c_in, 4,
                           std::vector<int16_t>(c.per_channel ? 4 : 16, 1));
    g.p->precision = c.precision;
    PassFixture f(kMarchV31, {g.p});
    EXPECT_DEATH(RunOnce(f), "internal error") << c.name;
  }
  PolyGraph missing = MakePoly(8, false, 4, 4, std::vector<int16_t>(16, 1));
  // Without the bias the pass reads past the input list. That surfaces as a std::out_of_range
  // exception in this process, not as the abort of the cases above.
  missing.p->inputs.pop_back();
  PassFixture f(kMarchV31, {missing.p});
  EXPECT_THROW(RunOnce(f), std::out_of_range);
}

TEST(PassLinearPolynomialDeathTest, FourteenBitWeightsOutsideFourteenBitsAreUnsupported) {
  // Signed 14-bit values run from -8192 to 8191, and the split needs that range: 8191 = 127 * 64 +
  // 63 and -8192 = -128 * 64 still have an int8 high part, while 9000 / 64 = 140 does not.
  for (int16_t v : {int16_t{9000}, int16_t{-8193}}) {
    // Both limits stand in the same weight as the bad value, and the message has to name the bad
    // value, not a limit.
    PolyGraph g = MakePoly(14, true, 4, 4, {1, v, 8191, -8192});
    PassFixture f(kMarchV31, {g.p});
    EXPECT_EXIT(RunOnce(f), ::testing::ExitedWithCode(1),
                "unsupported model: linear polynomial poly weight " + std::to_string(v) + " does not fit 14 bits");
  }
}

}  // namespace
}  // namespace qxdk::testing
