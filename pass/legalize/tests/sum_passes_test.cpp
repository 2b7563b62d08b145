// Tests of the sum rewrites: a sum over the channels as a pointwise convolution, the channel-sum
// processing of both generations and the sum processing of the second generation.
#include "pass/legalize/sum_passes.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "inst/conv_insts.h"
#include "inst/elementwise_insts.h"
#include "inst/pool_insts.h"
#include "inst/shape_insts.h"
#include "pass/passes.h"
#include "testsupport/pass/int_evaluator.h"
#include "testsupport/pass/pass_test_support.h"

namespace qxdk::testing {
namespace {

using Tensors = std::vector<std::shared_ptr<Tensor>>;

// The numbers double as positions in T4: Reduced passes them to dim(), so they follow the n, h, w,
// c order.
constexpr int32_t kN = 0;
constexpr int32_t kH = 1;
constexpr int32_t kW = 2;
constexpr int32_t kC = 3;

// The scale works in two steps: the sum is shifted right by `accu`, then multiplied by `scale` and
// shifted right by `out_shift`. Quanti(3, 300, 9) thus turns a sum of 1024 into 128 * 300 / 512 =
// 75. bias_left_shift starts at 5 and not at 0, so a pass that resets it can be seen.
kernel::SQuantiParam Quanti(int8_t accu, int32_t scale, int8_t out_shift) {
  kernel::SQuantiParam q;
  q.accu_right_shift = {accu};
  q.output_scale = {scale};
  q.output_right_shift = {out_shift};
  q.bias_left_shift = {5};
  return q;
}

// A null `q` leaves the sum without a quantisation record. On the second generation a sum over n
// then works from the tensors' shifts, while sums over h and c are refused.
std::shared_ptr<SumInst> MakeSum(const std::string& name, int32_t direction, std::shared_ptr<Tensor> in,
                                 std::shared_ptr<Tensor> out, const kernel::SQuantiParam* q) {
  auto sum = std::make_shared<SumInst>(name, Tensors{std::move(in)}, Tensors{std::move(out)});
  sum->reduce_direction = direction;
  if (q != nullptr) sum->SetSQuantiParam(*q);
  return sum;
}

// Takes the dims by value and so changes a copy: {1, 4, 4, 64} over c gives {1, 4, 4, 1}. The
// reduced dimension stays as 1 instead of vanishing.
T4<uint32_t> Reduced(T4<uint32_t> dims, int32_t direction) {
  dims.dim(static_cast<uint32_t>(direction)) = 1;
  return dims;
}

// Runs a new `P` through the pass-list runner, twice per sweep and with the graph check on: a
// change removes its own trigger and leaves a graph that reads nothing before it is written.
// Returns the number of runs (4 when the first sweep changed something).
template <typename P>
uint64_t RunTwiceInList(PassFixture& f) {
  f.pm->check_graph_after_each_pass_ = true;
  pass::PassList passes{std::make_shared<P>()};
  // num_runs_ may already be above zero, so the result is a difference. A first sweep that changes
  // something makes 2 runs and the sweep that finds nothing 2 more, hence 4.
  const uint64_t runs = f.pm->num_runs_;
  f.pm->RunPasses(pass::kPassRunTwice, passes, nullptr, nullptr);
  return f.pm->num_runs_ - runs;
}

// ---- The sum over the channels as a convolution ----

// A sum over c of `in_dims` whose output feeds one element-wise product widening it to
// `user_c` channels.
struct SumCGraph {
  // The sum writes c = 1 and the other factor has user_c channels, so the product spreads the sum
  // over them; with user_c = 1 nothing is widened and the pass leaves the sum. Quanti(0, 1, 0) is
  // a neutral scale: no shift, times 1, no shift.
  explicit SumCGraph(T4<uint32_t> in_dims = {1, 4, 4, 64}, uint32_t user_c = 8, uint32_t in_type = ELEMENT_TYPE_INT8) {
    const kernel::SQuantiParam q = Quanti(0, 1, 0);
    in = MakeFeature("x", in_dims, in_type);
    out = MakeFeature("sum_out", Reduced(in_dims, kC), ELEMENT_TYPE_INT32);
    sum = MakeSum("s", kC, in, out, &q);
    T4<uint32_t> wide = in_dims;
    wide.c = user_c;
    user = MakeElementwiseInst("mul", ElementwiseInst::MUL, {out, MakeFeature("k", wide)}, MakeFeature("y", wide));
  }
  std::vector<std::shared_ptr<Inst>> Insts() const { return {sum, user}; }

  std::shared_ptr<Tensor> in;
  std::shared_ptr<Tensor> out;
  std::shared_ptr<SumInst> sum;
  std::shared_ptr<Inst> user;
};

// Clears the counter first, so the result is the changes of this run and a second call can show
// that nothing was left to do.
uint64_t RunOptimizeSumC(PassFixture& f) {
  f.pm->num_changes_ = 0;
  pass::PassOptimizeSumC pass;
  pass.Run(*f.pm);
  return f.pm->num_changes_;
}

TEST(PassOptimizeSumCTest, ASumOverCFeedingAWiderProductBecomesAUnitConvolution) {
  for (uint32_t march : {kMarchV31, kMarchV3E, kMarchV3S}) {
    SumCGraph g;
    // A scale of 7, unlike the graph's 1, can be traced into the convolution's copy of the record.
    g.sum->sq_param->output_scale = {7};
    PassFixture f(march, g.Insts());
    ASSERT_EQ(RunOptimizeSumC(f), 1u) << march;
    ASSERT_EQ(f.pm->insts_.size(), 2u);
    EXPECT_EQ(f.pm->insts_[1], g.user) << "the user stays and reads the same tensor";
    EXPECT_EQ(g.user->inputs[0], g.out);
    auto conv = std::dynamic_pointer_cast<ConvInst>(f.pm->insts_[0]);
    ASSERT_NE(conv, nullptr);
    EXPECT_EQ(conv->name, "s");
    ASSERT_EQ(conv->inputs.size(), 3u) << "no sumin";
    EXPECT_EQ(conv->inputs[0], g.in);
    EXPECT_EQ(conv->outputs, Tensors{g.out});
    EXPECT_EQ(conv->kernel, (HwPair<uint32_t>{1, 1}));
    EXPECT_EQ(conv->padding, (HwPair<int32_t>{0, 0}));
    EXPECT_EQ(conv->stride, (HwPair<uint32_t>{1, 1}));
    EXPECT_EQ(conv->group_number, 1u);
    EXPECT_EQ(conv->conv_type, 1);
    EXPECT_TRUE(conv->enable_rounding);
    EXPECT_FALSE(conv->has_relu);
    EXPECT_EQ(conv->original_inst, g.sum);

    const Tensor& w = *conv->inputs[1];
    EXPECT_EQ(w.name, "uint_weight");
    EXPECT_TRUE(w.IsWeight());
    EXPECT_EQ(w.GetElementType(), static_cast<uint32_t>(ELEMENT_TYPE_INT8));
    EXPECT_EQ(w.attributes->real_dim_mapper, (std::vector<int32_t>{0, 1, 2, 3}));
    // One output channel and 64 int8 ones at shift 0, with a bias of 0: at each position the 1x1
    // kernel adds up 1 * x over the channels, which is the sum itself.
    EXPECT_EQ(w.GetRealDim(), (T4<uint32_t>{1, 1, 1, 64}));
    EXPECT_EQ(w.GetData<int8_t>(), std::vector<int8_t>(64, 1));
    EXPECT_EQ(w.attributes->shifts, std::vector<int8_t>{0});
    const Tensor& b = *conv->inputs[2];
    EXPECT_EQ(b.name, "const_bias");
    EXPECT_TRUE(b.IsBias());
    EXPECT_EQ(b.GetElementType(), static_cast<uint32_t>(ELEMENT_TYPE_INT32));
    EXPECT_EQ(b.attributes->real_dim_mapper, std::vector<int32_t>{0});
    EXPECT_EQ(b.GetRealDimVector(), std::vector<uint32_t>{1});
    EXPECT_EQ(b.GetData<int32_t>(), std::vector<int32_t>{0});
    EXPECT_EQ(b.attributes->shifts, std::vector<int8_t>{0});

    ASSERT_NE(conv->sq_param, nullptr);
    EXPECT_NE(conv->sq_param, g.sum->sq_param) << "a copy of the record";
    // Quanti put 5 here. The convolution brings a bias, which the sum did not have, and the pass
    // sets its left shift to 0 in the new record and in the sum's old one.
    EXPECT_EQ(conv->sq_param->bias_left_shift, std::vector<int8_t>{0});
    EXPECT_EQ(g.sum->sq_param->bias_left_shift, std::vector<int8_t>{0}) << "the sum's own record changes too";
    EXPECT_EQ(conv->sq_param->output_scale, std::vector<int32_t>{7});

    EXPECT_EQ(RunOptimizeSumC(f), 0u) << "a convolution is not looked at again";
  }
}

TEST(PassOptimizeSumCTest, EachSumMakesItsOwnConstantsAndALinkedSumKeepsItsOrigin) {
  SumCGraph a;
  SumCGraph b;
  auto origin = MakeTestInst(SUM, "layer", {}, {});
  b.sum->SetOriginalInst(origin.get());
  // The sums sit at 0 and 2, their users at 1 and 3. Since one instruction replaces one sum, the
  // positions still hold after the run.
  std::vector<std::shared_ptr<Inst>> insts = {a.sum, a.user, b.sum, b.user};
  PassFixture f(kMarchV31, insts);
  ASSERT_EQ(RunOptimizeSumC(f), 2u);
  const Inst& first = *f.pm->insts_[0];
  const Inst& second = *f.pm->insts_[2];
  // Both rewrites give their constants the same names, so the pointers are compared: a shared
  // tensor would tie the two convolutions together.
  EXPECT_NE(first.inputs[1], second.inputs[1]);
  EXPECT_NE(first.inputs[2], second.inputs[2]);
  // A sum with no origin of its own becomes the origin of its replacement; a linked one passes its
  // link on, so the chain stays one step long.
  EXPECT_EQ(first.original_inst, a.sum);
  EXPECT_EQ(second.original_inst, origin);
}

TEST(PassOptimizeSumCTest, SumsThatStay) {
  struct Case {
    const char* name;
    // Gets the finished graph, may alter it, and returns the list to run on. The dims, user_c and
    // input type below go into the graph before that.
    std::function<std::vector<std::shared_ptr<Inst>>(SumCGraph&)> build;
    T4<uint32_t> in_dims;
    uint32_t user_c;
    uint32_t in_type;
  };
  auto plain = [](SumCGraph& g) { return g.Insts(); };
  const Case kCases[] = {
      {"8193 input channels", plain, {1, 1, 1, 8193}, 8, ELEMENT_TYPE_INT8},
      {"an int16 input", plain, {1, 4, 4, 64}, 8, ELEMENT_TYPE_INT16},
      {"a user keeping the sum's one channel", plain, {1, 4, 4, 64}, 1, ELEMENT_TYPE_INT8},
      {"two users",
       [](SumCGraph& g) {
         // The second product is as wide as the first, so the number of readers is what keeps the
         // sum: the pass wants a single user.
         auto other = MakeElementwiseInst("other", ElementwiseInst::MUL, {g.out, MakeFeature("k2", {1, 4, 4, 8})},
                                          MakeFeature("y2", {1, 4, 4, 8}));
         return std::vector<std::shared_ptr<Inst>>{g.sum, g.user, other};
       },
       {1, 4, 4, 64},
       8,
       ELEMENT_TYPE_INT8},
      {"one user that is no element-wise instruction",
       [](SumCGraph& g) {
         auto move = MakeTestInst(MOVE_TENSOR, "move", {g.out, g.out}, {MakeFeature("m", {1, 4, 4, 8})});
         return std::vector<std::shared_ptr<Inst>>{g.sum, move};
       },
       {1, 4, 4, 64},
       8,
       ELEMENT_TYPE_INT8},
      {"no user",
       [](SumCGraph& g) { return std::vector<std::shared_ptr<Inst>>{g.sum}; },
       {1, 4, 4, 64},
       8,
       ELEMENT_TYPE_INT8},
      {"a sum over w",
       [](SumCGraph& g) {
         // The direction alone is changed after building. The output keeps its c = 1 shape, so the
         // case rests on reduce_direction and not on the tensor dims.
         g.sum->reduce_direction = kW;
         return g.Insts();
       },
       {1, 4, 4, 64},
       8,
       ELEMENT_TYPE_INT8},
  };
  for (const Case& c : kCases) {
    SumCGraph g(c.in_dims, c.user_c, c.in_type);
    auto insts = c.build(g);
    PassFixture f(kMarchV31, insts);
    EXPECT_EQ(RunOptimizeSumC(f), 0u) << c.name;
    // Compares shared pointers, so a list rebuilt from copies would fail just as a rewritten one
    // would.
    EXPECT_EQ(f.pm->insts_, insts) << c.name;
  }
  // The widest input that still becomes a convolution.
  SumCGraph widest({1, 1, 1, 8192});
  // The bound of 8192 is inclusive: the table's 8193 channels stay a sum and these are rewritten.
  PassFixture f(kMarchV31, widest.Insts());
  EXPECT_EQ(RunOptimizeSumC(f), 1u) << "8192 input channels";
}

TEST(PassOptimizeSumCTest, TheFirstGenerationIsNotTouched) {
  for (uint32_t march : {kMarchQ7, kMarchQ7A}) {
    SumCGraph g;
    // On the second generation a missing record stops the compilation, so a quiet finish here
    // shows that the march decides first.
    g.sum->sq_param.reset();  // not even read
    PassFixture f(march, g.Insts());
    EXPECT_EQ(RunOptimizeSumC(f), 0u);
    EXPECT_EQ(f.pm->insts_, g.Insts());
  }
}

TEST(PassOptimizeSumCDeathTest, ASumWithoutScaleQuantisationStops) {
  SumCGraph g;
  g.sum->sq_param.reset();
  PassFixture f(kMarchV31, g.Insts());
  EXPECT_DEATH(RunOptimizeSumC(f), "internal error: Only support scale quantize");
}

TEST(PassOptimizeSumCTest, TheConvolutionGivesTheSumsValues) {
  for (uint32_t c : {3u, 64u}) {
    SumCGraph g({2, 3, 5, c});
    IntEvaluator before;
    // The same size and the same number 17 + c are used again after the rewrite, so both
    // evaluations see equal inputs.
    before.Set(*g.in, RandomInt8(g.in->GetRealDim().reduceMultiply(), 17 + c));
    before.Run({g.sum});
    const std::vector<int64_t> want = before.Get(*g.out);
    PassFixture f(kMarchV31, g.Insts());
    ASSERT_EQ(RunTwiceInList<pass::PassOptimizeSumC>(f), 4u);
    // The type is checked before the values, since a sum that was not rewritten would match `want`
    // trivially.
    ASSERT_EQ(f.pm->insts_.at(0)->GetType(), CONV);
    IntEvaluator after;
    after.Set(*g.in, RandomInt8(g.in->GetRealDim().reduceMultiply(), 17 + c));
    after.Run({f.pm->insts_[0]});
    EXPECT_EQ(after.Get(*g.out), want) << c << " channels";
  }
}

// ---- Channel sums ----

struct ChannelSumGraph {
  // The defaults widen int8 to int16, a case the second generation runs as it is; a test that
  // wants the cast asks for int16 to int8.
  explicit ChannelSumGraph(uint32_t in_type = ELEMENT_TYPE_INT8, uint32_t out_type = ELEMENT_TYPE_INT16,
                           T4<uint32_t> in_dims = {1, 4, 4, 64}) {
    in = MakeFeature("x", in_dims, in_type);
    out = MakeFeature("cs_out", Reduced(in_dims, kC), out_type);
    cs = MakeChannelSumInst("cs", in, out);
  }
  std::shared_ptr<Tensor> in;
  std::shared_ptr<Tensor> out;
  std::shared_ptr<ChannelSumInst> cs;
};

uint64_t RunProcessChannelSum(PassFixture& f) {
  f.pm->num_changes_ = 0;
  pass::PassProcessChannelSum pass;
  pass.Run(*f.pm);
  return f.pm->num_changes_;
}

TEST(PassProcessChannelSumTest, TheFirstGenerationRunsAPointwiseConvolutionInTheSumsPlace) {
  for (uint32_t march : {kMarchQ7, kMarchQ7A}) {
    ChannelSumGraph g;
    // The neighbours are there to show the position: the convolution has to land between the
    // instruction that writes x and the one that reads the result.
    auto before = MakeTestInst(MOVE_TENSOR, "before", {MakeFeature("a")}, {g.in});
    auto after = MakeTestInst(MOVE_TENSOR, "after", {g.out}, {MakeFeature("b")});
    PassFixture f(march, {before, g.cs, after});
    ASSERT_EQ(RunProcessChannelSum(f), 1u) << march;
    ASSERT_EQ(InstNames(f.pm->insts_), (std::vector<std::string>{"before", "PWS_cs", "after"}));
    auto conv = std::dynamic_pointer_cast<ConvInst>(f.pm->insts_[1]);
    ASSERT_NE(conv, nullptr);
    EXPECT_EQ(conv->inputs[0], g.in);
    EXPECT_EQ(conv->outputs, Tensors{g.out});
    EXPECT_EQ(conv->kernel, (HwPair<uint32_t>{1, 1}));
    EXPECT_EQ(conv->padding, (HwPair<int32_t>{0, 0}));
    EXPECT_EQ(conv->stride, (HwPair<uint32_t>{1, 1}));
    EXPECT_EQ(conv->group_number, 1u);
    // Unlike the convolution made from a sum over c above, this one has no quantisation record and
    // is left to the tensors' own shifts.
    EXPECT_EQ(conv->sq_param, nullptr);
    EXPECT_EQ(conv->original_inst, g.cs);
    const Tensor& w = *conv->inputs.at(1);
    EXPECT_EQ(w.name, "W_cs");
    EXPECT_TRUE(w.IsWeight());
    EXPECT_EQ(w.attributes->real_dim_mapper, (std::vector<int32_t>{0, 1, 2, 3}));
    EXPECT_EQ(w.GetRealDim(), (T4<uint32_t>{1, 1, 1, 64}));
    EXPECT_EQ(w.GetData<int8_t>(), std::vector<int8_t>(64, 1));
    EXPECT_EQ(w.attributes->shifts, std::vector<int8_t>{0});
    const Tensor& b = *conv->inputs.at(2);
    EXPECT_EQ(b.name, "B_cs");
    EXPECT_TRUE(b.IsBias());
    EXPECT_EQ(b.GetElementType(), static_cast<uint32_t>(ELEMENT_TYPE_INT32));
    EXPECT_EQ(b.GetRealDim(), (T4<uint32_t>{1, 1, 1, 1}));
    EXPECT_EQ(b.GetData<int32_t>(), std::vector<int32_t>{0});
    // The mark sits on the tensor, so it outlives the channel sum that the convolution replaced.
    EXPECT_TRUE(g.out->attributes->channel_sum_output);
    EXPECT_EQ(RunProcessChannelSum(f), 0u) << "no channel sum is left";
  }
}

TEST(PassProcessChannelSumTest, TheSecondGenerationCastsOnlyANarrowingSum) {
  struct Case {
    const char* name;
    uint32_t in_type;
    uint32_t out_type;
    bool cast;
  };
  const Case kCases[] = {
      {"int8 to int8", ELEMENT_TYPE_INT8, ELEMENT_TYPE_INT8, false},
      {"int8 to int16", ELEMENT_TYPE_INT8, ELEMENT_TYPE_INT16, false},
      {"int16 to int16", ELEMENT_TYPE_INT16, ELEMENT_TYPE_INT16, false},
      {"int16 to int8", ELEMENT_TYPE_INT16, ELEMENT_TYPE_INT8, true},
  };
  for (uint32_t march : {kMarchV31, kMarchV3E, kMarchV3S}) {
    for (const Case& c : kCases) {
      ChannelSumGraph g(c.in_type, c.out_type);
      PassFixture f(march, {g.cs});
      // Marking the output is not counted as a change: the cases without a cast report 0 and still
      // carry the mark.
      ASSERT_EQ(RunProcessChannelSum(f), c.cast ? 1u : 0u) << c.name;
      EXPECT_TRUE(g.out->attributes->channel_sum_output) << c.name;
      if (!c.cast) {
        EXPECT_EQ(f.pm->insts_, (std::vector<std::shared_ptr<Inst>>{g.cs})) << c.name;
        continue;
      }
      ASSERT_EQ(f.pm->insts_.size(), 2u) << c.name;
      const Inst& wide = *f.pm->insts_[0];
      const Inst& cast = *f.pm->insts_[1];
      // The replaced channel sum serves as the origin of both new instructions. Its copy writes
      // int16, as wide as the input, and the cast narrows that to int8.
      EXPECT_NE(&wide, g.cs.get()) << "a copy";
      EXPECT_EQ(wide.GetType(), CHANNELSUM);
      EXPECT_EQ(wide.name, "cs");
      EXPECT_EQ(wide.inputs[0], g.in);
      const Tensor& written = *wide.outputs.at(0);
      EXPECT_EQ(written.GetElementType(), static_cast<uint32_t>(ELEMENT_TYPE_INT16));
      EXPECT_TRUE(written.IsRoot());
      EXPECT_EQ(wide.original_inst, g.cs);
      EXPECT_EQ(cast.GetType(), ELEMENTWISE);
      EXPECT_EQ(cast.inputs.at(0).get(), &written);
      EXPECT_EQ(cast.outputs.at(0), g.out);
      EXPECT_EQ(cast.original_inst, g.cs);
      EXPECT_EQ(RunProcessChannelSum(f), 0u) << c.name << ": the copy writes a tensor as wide as its input";
      EXPECT_EQ(f.pm->insts_.size(), 2u);
    }
  }
}

TEST(PassProcessChannelSumTest, ACopyOfALinkedChannelSumLinksToItsOrigin) {
  ChannelSumGraph g(ELEMENT_TYPE_INT16, ELEMENT_TYPE_INT8);
  auto origin = MakeTestInst(SUM, "layer", {}, {});
  g.cs->SetOriginalInst(origin.get());
  PassFixture f(kMarchV31, {g.cs});
  ASSERT_EQ(RunProcessChannelSum(f), 1u);
  for (const auto& inst : f.pm->insts_) EXPECT_EQ(inst->original_inst, origin) << inst->name;
}

TEST(PassProcessChannelSumDeathTest, BrokenChannelSums) {
  {
    ChannelSumGraph g;
    // The clone serves as an output that is not a root tensor. The pass refuses to put its mark
    // there, because attributes are set from roots.
    g.cs->outputs[0] = g.out->Clone();
    PassFixture f(kMarchV31, {g.cs});
    EXPECT_DEATH(RunProcessChannelSum(f), "internal error: attributes must be set from root tensors");
  }
  {
    ChannelSumGraph g;
    // Without real dims the channel count is unknown, and with it the length of the weight, which
    // holds one 1 per channel.
    g.in->ResetRealDimAndVectorAndMapper();
    PassFixture f(kMarchQ7, {g.cs});
    EXPECT_DEATH(RunProcessChannelSum(f), "internal error: should SetRealDimVectorAndMapper first");
  }
}

TEST(PassProcessChannelSumTest, TheRewritesGiveTheChannelSumsValues) {
  struct Case {
    const char* name;
    uint32_t march;
    uint32_t in_type;
    uint32_t out_type;
    uint32_t right_shift;
  };
  const Case kCases[] = {
      {"first generation, int8 to int16", kMarchQ7, ELEMENT_TYPE_INT8, ELEMENT_TYPE_INT16, 0xFFFFFFFFu},
      {"first generation, saturating int8", kMarchQ7A, ELEMENT_TYPE_INT8, ELEMENT_TYPE_INT8, 0xFFFFFFFFu},
      {"second generation, int16 to int8", kMarchV31, ELEMENT_TYPE_INT16, ELEMENT_TYPE_INT8, 2},
  };
  for (const Case& c : kCases) {
    ChannelSumGraph g(c.in_type, c.out_type, {2, 3, 5, 12});
    // Input shift 2 against output shift 0 asks for a rescale, so the comparison covers the shift
    // handling and not the plain addition alone.
    g.in->SetShift(2);
    g.out->SetShift(0);
    g.cs->param = c.right_shift;
    // The values stay in the int8 range even for the int16 input, but 12 channels can add up to 12
    // * 127 = 1524. Shifted right by 2 that is still 381, beyond int8, so a narrow output may have
    // to saturate.
    const std::vector<int64_t> x = RandomInt8(g.in->GetRealDim().reduceMultiply(), 5);
    IntEvaluator before;
    before.Set(*g.in, x);
    before.Run({g.cs});
    const std::vector<int64_t> want = before.Get(*g.out);
    PassFixture f(c.march, {g.cs});
    ASSERT_EQ(RunTwiceInList<pass::PassProcessChannelSum>(f), 4u) << c.name;
    IntEvaluator after;
    after.Set(*g.in, x);
    // The entire list is run, because on the second generation g.out is written by the cast and
    // not by the first instruction.
    after.Run(f.pm->insts_);
    EXPECT_EQ(after.Get(*g.out), want) << c.name;
  }
}

// ---- Sum processing ----

uint64_t RunProcessSum(PassFixture& f) {
  f.pm->num_changes_ = 0;
  pass::PassProcessSum pass;
  pass.Run(*f.pm);
  return f.pm->num_changes_;
}

struct SumGraph {
  SumGraph(int32_t direction, const kernel::SQuantiParam* q, T4<uint32_t> in_dims = {1, 4, 6, 8},
           uint32_t in_type = ELEMENT_TYPE_INT8, uint32_t out_type = ELEMENT_TYPE_INT8) {
    in = MakeFeature("i", in_dims, in_type);
    out = MakeFeature("o", Reduced(in_dims, direction), out_type);
    sum = MakeSum("s", direction, in, out, q);
  }
  std::shared_ptr<Tensor> in;
  std::shared_ptr<Tensor> out;
  std::shared_ptr<SumInst> sum;
};

TEST(PassProcessSumTest, TheFirstGenerationKeepsItsSums) {
  const kernel::SQuantiParam q = Quanti(3, 300, 9);
  for (uint32_t march : {kMarchQ7, kMarchQ7A}) {
    for (int32_t d : {kN, kH, kC}) {
      SumGraph g(d, &q);
      PassFixture f(march, {g.sum});
      EXPECT_EQ(RunProcessSum(f), 0u);
      EXPECT_EQ(f.pm->insts_, (std::vector<std::shared_ptr<Inst>>{g.sum}));
      // -1 is what a sum holds while no right shift has been set; still finding it shows that the
      // pass did not touch the sum.
      EXPECT_EQ(g.sum->right_shift, -1);
    }
  }
}

// The record is divided between the two instructions: the accumulator shift 3 goes to the channel
// sum, the scale 300 and the shift 9 to the constant. A channel total of 800 leaves the first as
// 100 and the second as 100 * 300 / 512, about 58.6 before rounding.
TEST(PassProcessSumTest, ASumOverCBecomesAChannelSumAndARescalingProduct) {
  const kernel::SQuantiParam q = Quanti(3, 300, 9);
  for (uint32_t march : {kMarchV31, kMarchV3E, kMarchV3S}) {
    SumGraph g(kC, &q);
    PassFixture f(march, {g.sum});
    ASSERT_EQ(RunProcessSum(f), 1u);
    ASSERT_EQ(InstNames(f.pm->insts_), (std::vector<std::string>{"ChannelSum_s", "EltwiseMul_s"}));
    auto cs = std::dynamic_pointer_cast<ChannelSumInst>(f.pm->insts_[0]);
    auto mul = std::dynamic_pointer_cast<ElementwiseInst>(f.pm->insts_[1]);
    ASSERT_NE(cs, nullptr);
    ASSERT_NE(mul, nullptr);
    EXPECT_EQ(cs->param, 3u);
    EXPECT_EQ(cs->inputs[0], g.in);
    const Tensor& total = *cs->outputs.at(0);
    EXPECT_EQ(total.name, "Channelsum_o");
    // The intermediate is int16 although input and output are int8: 8 channels can add up to 8 *
    // 127 = 1016, and a total that is still above 127 after the accumulator shift must not be
    // clipped before the rescale.
    EXPECT_EQ(total.GetElementType(), static_cast<uint32_t>(ELEMENT_TYPE_INT16));
    EXPECT_EQ(total.GetRealDim(), (T4<uint32_t>{1, 4, 6, 1}));
    EXPECT_EQ(mul->mode, ElementwiseInst::MUL);
    EXPECT_EQ(mul->flag, 1);
    ASSERT_EQ(mul->inputs.size(), 2u);
    EXPECT_EQ(mul->inputs[0].get(), &total);
    EXPECT_EQ(mul->outputs, Tensors{g.out});
    const Tensor& k = *mul->inputs[1];
    EXPECT_EQ(k.name, "Mul_constant_o");
    EXPECT_EQ(k.GetTensorType(), 5);
    EXPECT_FALSE(k.IsSramNeeded());
    EXPECT_EQ(k.GetRealDim(), (T4<uint32_t>{1, 1, 1, 1}));
    EXPECT_EQ(k.GetData<int16_t>(), std::vector<int16_t>{300});
    EXPECT_EQ(k.attributes->shifts, std::vector<int8_t>{9});
    EXPECT_EQ(cs->original_inst, g.sum);
    EXPECT_EQ(mul->original_inst, g.sum);
    EXPECT_EQ(RunProcessSum(f), 0u) << "no sum is left";
  }
}

TEST(PassProcessSumTest, SumsOverHAndWAreMovedOntoCByTransposes) {
  struct Case {
    int32_t direction;
    const char* suffix;
    std::vector<uint32_t> perm;
    T4<uint32_t> moved_in;
    T4<uint32_t> moved_out;
  };
  // Each permutation swaps two axes and is its own inverse, so the same one serves before and
  // after the sum. For h, {1, 4, 6, 8} becomes {1, 8, 6, 4}, the sum over c leaves {1, 8, 6, 1},
  // and swapping back gives {1, 1, 6, 8}, the shape of a sum over h.
  const Case kCases[] = {
      {kH, "trans_HC", {0, 3, 2, 1}, {1, 8, 6, 4}, {1, 8, 6, 1}},
      {kW, "trans_WC", {0, 1, 3, 2}, {1, 4, 8, 6}, {1, 4, 8, 1}},
  };
  const kernel::SQuantiParam q = Quanti(1, 100, 6);
  for (const Case& c : kCases) {
    const std::string s = c.suffix;
    SumGraph g(c.direction, &q);
    PassFixture f(kMarchV31, {g.sum});
    ASSERT_EQ(RunProcessSum(f), 1u) << s;
    // The moved sum reaches its channel-sum form in the same run, counted as one change, with no
    // plain sum over c left in the list.
    ASSERT_EQ(InstNames(f.pm->insts_), (std::vector<std::string>{s + "i", "ChannelSum_s", "EltwiseMul_s", s + "o"}));
    const auto& before = dynamic_cast<const TransposeInst&>(*f.pm->insts_[0]);
    const Inst& cs = *f.pm->insts_[1];
    const Inst& mul = *f.pm->insts_[2];
    const auto& after = dynamic_cast<const TransposeInst&>(*f.pm->insts_[3]);
    EXPECT_EQ(before.perm_, c.perm) << s;
    EXPECT_EQ(after.perm_, c.perm) << s;
    EXPECT_EQ(before.inputs[0], g.in);
    EXPECT_EQ(before.outputs.at(0)->name, s + "_i");
    EXPECT_EQ(before.outputs.at(0)->GetRealDim(), c.moved_in) << s;
    EXPECT_EQ(cs.inputs.at(0), before.outputs.at(0));
    EXPECT_EQ(cs.outputs.at(0)->name, "Channelsum_" + s + "_o");
    EXPECT_EQ(cs.outputs.at(0)->GetRealDim(), c.moved_out) << s;
    EXPECT_EQ(mul.inputs.at(1)->name, "Mul_constant_" + s + "_o");
    const Tensor& product = *mul.outputs.at(0);
    EXPECT_EQ(product.name, "mul_constant_o");
    EXPECT_EQ(product.GetRealDim(), c.moved_out) << s;
    // The product already has the output's element type, so the last transpose moves values
    // without converting them.
    EXPECT_EQ(product.GetElementType(), static_cast<uint32_t>(ELEMENT_TYPE_INT8));
    EXPECT_EQ(after.inputs.at(0).get(), &product);
    EXPECT_EQ(after.outputs, Tensors{g.out});
    for (const auto& inst : f.pm->insts_) EXPECT_EQ(inst->original_inst, g.sum) << inst->name;
  }
}

TEST(PassProcessSumTest, ASumOverNWithoutQuantisationShiftsByTheShiftDifference) {
  SumGraph g(kN, nullptr, {3, 4, 4, 8}, ELEMENT_TYPE_INT16, ELEMENT_TYPE_INT16);
  g.in->SetShift(7);
  g.out->SetShift(4);
  PassFixture f(kMarchV31, {g.sum});
  // The sum is edited in place: the list stays the same, and the one counted change is the right
  // shift going from -1 to 7 - 4 = 3.
  ASSERT_EQ(RunProcessSum(f), 1u);
  EXPECT_EQ(f.pm->insts_, (std::vector<std::shared_ptr<Inst>>{g.sum}));
  EXPECT_EQ(g.sum->right_shift, 3);
  EXPECT_EQ(RunProcessSum(f), 0u) << "a set right shift is left alone";
  EXPECT_EQ(g.sum->right_shift, 3);
}

TEST(PassProcessSumTest, AnInt8SumOverNIsWidenedFirst) {
  SumGraph g(kN, nullptr, {3, 4, 4, 8}, ELEMENT_TYPE_INT8, ELEMENT_TYPE_INT16);
  // Equal shifts give a right shift of 0, which is a set value and differs from the -1 of an
  // untouched sum.
  g.in->SetShift(2);
  g.out->SetShift(2);
  PassFixture f(kMarchV31, {g.sum});
  ASSERT_EQ(RunProcessSum(f), 1u);
  ASSERT_EQ(InstNames(f.pm->insts_), (std::vector<std::string>{"s_modify_SumN_input_i_to_16bit", "s"}));
  const auto& widen = dynamic_cast<const ElementwiseInst&>(*f.pm->insts_[0]);
  EXPECT_EQ(widen.mode, ElementwiseInst::MUL);
  ASSERT_EQ(widen.inputs.size(), 2u);
  EXPECT_EQ(widen.inputs[0], g.in);
  // Multiplying by 1 at shift 0 changes the element type and leaves the values and their scale
  // alone.
  const Tensor& one = *widen.inputs[1];
  EXPECT_EQ(one.name, "const1_for_sumn");
  EXPECT_TRUE(one.IsLiteral());
  EXPECT_EQ(one.GetRealDim(), (T4<uint32_t>{1, 1, 1, 1}));
  EXPECT_EQ(one.GetData<int8_t>(), std::vector<int8_t>{1});
  EXPECT_EQ(one.attributes->shifts, std::vector<int8_t>{0});
  EXPECT_FALSE(one.IsSramNeeded());
  const Tensor& wide = *widen.outputs.at(0);
  EXPECT_EQ(wide.name, "SumN_input_i");
  EXPECT_EQ(wide.GetElementType(), static_cast<uint32_t>(ELEMENT_TYPE_INT16));
  EXPECT_EQ(g.sum->inputs.at(0).get(), &wide);
  EXPECT_EQ(widen.original_inst, g.sum);
  EXPECT_EQ(g.sum->right_shift, 0);
}

TEST(PassProcessSumTest, ASumOverNWithQuantisationShiftsByTheAccumulatorShiftThenRescales) {
  const kernel::SQuantiParam q = Quanti(3, 300, 9);
  SumGraph g(kN, &q, {3, 4, 4, 8}, ELEMENT_TYPE_INT16, ELEMENT_TYPE_INT8);
  // A clone shares the record; rewriting this sum must not change the clone's scale.
  auto clone = std::dynamic_pointer_cast<SumInst>(g.sum->Clone());
  PassFixture f(kMarchV31, {g.sum});
  ASSERT_EQ(RunProcessSum(f), 1u);
  ASSERT_EQ(InstNames(f.pm->insts_), (std::vector<std::string>{"s", "Rescale_after_sumn_s"}));
  EXPECT_EQ(f.pm->insts_[0], g.sum);
  // The 3 comes from accu_right_shift, not from a difference of tensor shifts as in the sum
  // without a record.
  EXPECT_EQ(g.sum->right_shift, 3);
  const Tensor& total = *g.sum->outputs.at(0);
  EXPECT_EQ(total.name, "Sum_n_o");
  EXPECT_EQ(total.GetElementType(), static_cast<uint32_t>(ELEMENT_TYPE_INT16));
  // The scale has moved to the product, so the sum's own is made neutral; leaving 300 and 9 here
  // would scale the result twice. The accumulator shift stays, because the sum itself applies it.
  EXPECT_EQ(g.sum->sq_param->output_scale, std::vector<int32_t>{1});
  EXPECT_EQ(g.sum->sq_param->output_right_shift, std::vector<int8_t>{0});
  EXPECT_EQ(g.sum->sq_param->accu_right_shift, std::vector<int8_t>{3});
  // The clone still has 300, so the pass gave this sum a new record instead of editing the shared
  // one. Otherwise the clone would now scale by 1, with no product behind it to make up for that.
  EXPECT_EQ(clone->sq_param->output_scale, std::vector<int32_t>{300});
  const auto& rescale = dynamic_cast<const ElementwiseInst&>(*f.pm->insts_[1]);
  EXPECT_EQ(rescale.mode, ElementwiseInst::MUL);
  EXPECT_EQ(rescale.flag, 1);
  EXPECT_EQ(rescale.inputs.at(0).get(), &total);
  EXPECT_EQ(rescale.inputs.at(1)->name, "Mul_constant_Sum_n_o");
  EXPECT_EQ(rescale.inputs.at(1)->GetData<int16_t>(), std::vector<int16_t>{300});
  EXPECT_EQ(rescale.inputs.at(1)->attributes->shifts, std::vector<int8_t>{9});
  EXPECT_EQ(rescale.outputs, Tensors{g.out});
  EXPECT_EQ(rescale.original_inst, g.sum);
  EXPECT_EQ(RunProcessSum(f), 0u);
}

TEST(PassProcessSumTest, TheNewInstsOfALinkedSumLinkToItsOrigin) {
  const kernel::SQuantiParam q = Quanti(1, 100, 6);
  for (int32_t d : {kN, kH, kC}) {
    SumGraph g(d, &q);
    auto origin = MakeTestInst(SUM, "layer", {}, {});
    g.sum->SetOriginalInst(origin.get());
    g.out->attributes->element_type = ELEMENT_TYPE_INT16;
    PassFixture f(kMarchV31, {g.sum});
    ASSERT_EQ(RunProcessSum(f), 1u) << d;
    for (const auto& inst : f.pm->insts_) EXPECT_EQ(inst->original_inst, origin) << d << " " << inst->name;
  }
}

TEST(PassProcessSumDeathTest, SumsThatStopTheCompilation) {
  const kernel::SQuantiParam q = Quanti(1, 100, 6);
  struct Case {
    const char* name;
    // Builds the sum on demand. The SumGraph is gone when the lambda returns, and the tensors live
    // on through the instruction's shared pointers.
    std::function<std::shared_ptr<SumInst>()> make;
    const char* message;
  };
  const Case kCases[] = {
      {"input shift below the output's",
       [] {
         SumGraph g(kN, nullptr, {3, 4, 4, 8}, ELEMENT_TYPE_INT16, ELEMENT_TYPE_INT16);
         // 4 - 7 = -3 would be a left shift, which a right shift field cannot express here, so the
         // pass stops.
         g.in->SetShift(4);
         g.out->SetShift(7);
         return g.sum;
       },
       "internal error: Layer PassProcessSum , invalid shift, input shift should be greater than output"},
      {"uneven input shifts",
       [] {
         SumGraph g(kN, nullptr, {3, 1, 1, 2}, ELEMENT_TYPE_INT16, ELEMENT_TYPE_INT16);
         // One shift per channel: the two channels would need different right shifts, and the sum
         // holds a single one.
         g.in->SetShifts({1, 2});
         return g.sum;
       },
       "internal error: Layer PassProcessSum , invalid shifts, input should have the same shift"},
      {"uneven output shifts",
       [] {
         SumGraph g(kN, nullptr, {3, 1, 1, 2}, ELEMENT_TYPE_INT16, ELEMENT_TYPE_INT16);
         g.out->SetShifts({1, 2});
         return g.sum;
       },
       "internal error: Layer PassProcessSum , invalid shifts, output should have the same shift"},
      {"an int8 sum over n into int32",
       [] {
         return SumGraph(kN, nullptr, {3, 4, 4, 8}, ELEMENT_TYPE_INT8, ELEMENT_TYPE_INT32).sum;
       },
       "internal error: SumN 32bit output is not yet implemented"},
      {"an int32 sum over n",
       [] {
         return SumGraph(kN, nullptr, {3, 4, 4, 8}, ELEMENT_TYPE_INT32).sum;
       },
       "internal error: Only support 8bit/16bit SumN"},
      {"a sum over h without quantisation", [] { return SumGraph(kH, nullptr).sum; },
       "internal error: Only support scale quantize"},
      {"a sum over c without quantisation", [] { return SumGraph(kC, nullptr).sum; },
       "internal error: Only support scale quantize"},
      {"two inputs",
       [&] {
         SumGraph g(kC, &q);
         g.sum->inputs.push_back(MakeFeature("extra"));
         return g.sum;
       },
       "internal error: \n"},
  };
  for (const Case& c : kCases) {
    PassFixture f(kMarchV31, {c.make()});
    EXPECT_DEATH(RunProcessSum(f), c.message) << c.name;
  }
}

TEST(PassProcessSumDeathTest, AnOutputScaleOutsideInt16IsRefused) {
  for (int32_t d : {kN, kC}) {
    for (int32_t scale : {40000, -32769}) {
      // 40000 is above 32767 and -32769 is one below -32768. Stored as int16 they would wrap,
      // 40000 to -25536.
      const kernel::SQuantiParam q = Quanti(1, scale, 6);
      SumGraph g(d, &q, {3, 4, 4, 8}, ELEMENT_TYPE_INT16, ELEMENT_TYPE_INT8);
      PassFixture f(kMarchV31, {g.sum});
      // This message is about the model, and the process has to end with exit code 1;
      // EXPECT_DEATH, used for the internal errors, would accept other abnormal ends too. The text
      // is a regular expression, hence the escaped parentheses.
      EXPECT_EXIT(
          RunProcessSum(f), ::testing::ExitedWithCode(1),
          "unsupported model: Layer \"s\" \\(SUM\\): output scale " + std::to_string(scale) + " does not fit int16\n")
          << d;
    }
  }
  // The edges of int16 are kept.
  for (int32_t scale : {32767, -32768}) {
    const kernel::SQuantiParam q = Quanti(1, scale, 6);
    SumGraph g(kC, &q);
    PassFixture f(kMarchV31, {g.sum});
    ASSERT_EQ(RunProcessSum(f), 1u);
    EXPECT_EQ(f.pm->insts_[1]->inputs.at(1)->GetData<int16_t>(), std::vector<int16_t>{static_cast<int16_t>(scale)});
  }
}

TEST(PassProcessSumTest, TheRewritesGiveTheSumsValues) {
  // Shifts right by 1, then multiplies by 100 / 64 = 1.5625: a total of 64 becomes 32 and then 50.
  const kernel::SQuantiParam q = Quanti(1, 100, 6);
  struct Case {
    const char* name;
    int32_t direction;
    bool quantised;
    uint32_t in_type;
    uint32_t out_type;
  };
  const Case kCases[] = {
      {"over c", kC, true, ELEMENT_TYPE_INT8, ELEMENT_TYPE_INT8},
      {"over h", kH, true, ELEMENT_TYPE_INT8, ELEMENT_TYPE_INT8},
      {"over w", kW, true, ELEMENT_TYPE_INT8, ELEMENT_TYPE_INT16},
      {"over n, quantised", kN, true, ELEMENT_TYPE_INT16, ELEMENT_TYPE_INT8},
      {"over n, widened and quantised", kN, true, ELEMENT_TYPE_INT8, ELEMENT_TYPE_INT16},
      {"over n by shifts, widened", kN, false, ELEMENT_TYPE_INT8, ELEMENT_TYPE_INT8},
  };
  for (const Case& c : kCases) {
    // Four different extents make a transpose over the wrong axes visible in the values.
    SumGraph g(c.direction, c.quantised ? &q : nullptr, {3, 4, 5, 6}, c.in_type, c.out_type);
    // For the sum without a record the shifts 3 and 1 give a right shift of 2, so a total of 120
    // becomes 30.
    g.in->SetShift(3);
    g.out->SetShift(1);
    const std::vector<int64_t> x = RandomInt8(g.in->GetRealDim().reduceMultiply(), 11);
    IntEvaluator before;
    before.Set(*g.in, x);
    before.Run({g.sum});
    // Read before the pass runs, because a sum over n is edited in place and its old form is gone
    // afterwards.
    const std::vector<int64_t> want = before.Get(*g.out);
    PassFixture f(kMarchV31, {g.sum});
    ASSERT_EQ(RunTwiceInList<pass::PassProcessSum>(f), 4u) << c.name;
    IntEvaluator after;
    after.Set(*g.in, x);
    after.Run(f.pm->insts_);
    EXPECT_EQ(after.Get(*g.out), want) << c.name;
  }
}

}  // namespace
}  // namespace qxdk::testing
