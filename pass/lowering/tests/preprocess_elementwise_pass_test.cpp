// PassPreProcessElementwise over small graphs on both generations: the modes, inputs and shift
// literals it leaves, and a second run that changes nothing.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "inst/elementwise_insts.h"
#include "pass/passes.h"
#include "testsupport/pass/pass_test_support.h"

namespace qxdk::testing {
namespace {

// The second generation's shift packing is the march's business; this stand-in keeps the packed
// values readable: the shift literals after the operands become one int32 literal holding them.
class PackingV31March : public TestV31March {
 public:
  using TestV31March::TestV31March;
  void EncodeElementwiseShift(Inst& inst) const override {
    auto& e = static_cast<ElementwiseInst&>(inst);
    std::vector<int32_t> packed;
    while (e.inputs.size() > static_cast<size_t>(e.GetOperandNumber())) {
      const std::vector<int8_t>& values = e.inputs.back()->GetData<int8_t>();
      packed.insert(packed.begin(), values.begin(), values.end());
      e.inputs.pop_back();
    }
    auto encoded = Tensor::CreateLiteral(e.name + "_encoded_shift", ELEMENT_TYPE_INT32);
    encoded->SetChannelDimVectorMapper();
    encoded->SetRealDimVector({static_cast<uint32_t>(packed.size())});
    encoded->SetData(std::move(packed));
    encoded->SetEncoded();
    e.inputs.push_back(encoded);
  }
};

std::shared_ptr<Tensor> Feature(const std::string& name, const T4<uint32_t>& dims, int8_t shift) {
  auto t = MakeFeature(name, dims);
  t->SetShift(shift);
  return t;
}

std::shared_ptr<Tensor> Input(const std::string& name, const T4<uint32_t>& dims, int8_t shift) {
  auto t = Feature(name, dims, shift);
  t->SetFeatureType(kFeatureModelInput);
  return t;
}

struct Graph {
  std::unique_ptr<MarchConfig> march;
  CompilerOptions options;
  std::unique_ptr<pass::PassManager> pm;

  // `real_encoding`: the second generation packs shifts with its own encoding, not the stand-in's.
  Graph(uint32_t code, std::vector<std::shared_ptr<Inst>> insts, bool real_encoding = false) {
    if (code == kMarchQ7 || code == kMarchQ7A || real_encoding) {
      march = MakeTestMarch(code);
    } else {
      march = std::make_unique<PackingV31March>(code);
    }
    options.pe_num = 1;
    pm = std::make_unique<pass::PassManager>(march.get(), &options, std::move(insts), nullptr);
    pm->check_graph_after_each_pass_ = true;
  }

  // Runs the pass until a sweep counts nothing.
  void Run(uint32_t flags) {
    pass::PassList passes{std::make_shared<pass::PassPreProcessElementwise>()};
    pm->RunPasses(flags, passes, nullptr, nullptr);
  }

  // One more run of the pass on its own: the changes it counts.
  uint64_t RunOnce() {
    pm->num_changes_ = 0;
    pass::PassPreProcessElementwise().Run(*pm);
    return pm->num_changes_;
  }

  // Per instruction: name, mode and input names.
  std::vector<std::string> Describe() const {
    std::vector<std::string> lines;
    for (const auto& inst : pm->insts_) {
      std::string line = inst->name;
      if (inst->GetType() == ELEMENTWISE) line += " " + std::to_string(static_cast<ElementwiseInst&>(*inst).mode);
      for (const auto& t : inst->inputs) line += " " + t->name;
      lines.push_back(line);
    }
    return lines;
  }
};

const ElementwiseInst& At(const Graph& g, size_t i) { return static_cast<const ElementwiseInst&>(*g.pm->insts_.at(i)); }

TEST(PassPreProcessElementwiseTest, SecondGenerationGivesEveryModeItsShifts) {
  for (uint32_t march : {kMarchV31, kMarchV3E}) {
    auto a = Input("a", {1, 4, 4, 2}, 4);
    auto b = Input("b", {1, 4, 4, 2}, 6);
    auto sum = Feature("sum", {1, 4, 4, 2}, 3);
    Graph g(march,
            {MakeElementwiseInst("add", ElementwiseInst::ADD, {a, b}, sum),
             MakeElementwiseInst("sq", ElementwiseInst::MUL, {sum, sum}, Feature("sq_out", {1, 4, 4, 2}, 5)),
             MakeElementwiseInst("sub", ElementwiseInst::SUB, {a, b}, Feature("diff", {1, 4, 4, 2}, 3)),
             MakeElementwiseInst("abs", ElementwiseInst::ABS, {a}, Feature("abs_out", {1, 4, 4, 2}, 4)),
             MakeElementwiseInst("lsh", ElementwiseInst::LOGICAL_SHIFT, {b}, Feature("lsh_out", {1, 4, 4, 2}, 2))});
    g.Run(0);
    const std::vector<std::string> want = {
        "add 32 b a add_encoded_shift", "sq 39 sum sq_encoded_shift", "sub 31 b a sub_encoded_shift",
        "abs 40 a abs_encoded_shift",   "lsh 36 b lsh_encoded_shift",
    };
    EXPECT_EQ(g.Describe(), want);
    // add: the finer b first, so a is shifted left: add right shifts 4 - 6, output right shifts
    // 6 - 3; square: 3 + 3 - 5; rsub of (b, a): 4 - 6 and 6 - 3; abs: 4 - 4 per channel (the
    // unit keeps the input's shift); the shift: one 6 - 2.
    EXPECT_EQ(At(g, 0).inputs[2]->GetData<int32_t>(), (std::vector<int32_t>{-2, -2, 3, 3}));
    EXPECT_EQ(At(g, 1).inputs[1]->GetData<int32_t>(), (std::vector<int32_t>{1, 1}));
    EXPECT_EQ(At(g, 2).inputs[2]->GetData<int32_t>(), (std::vector<int32_t>{-2, -2, 3, 3}));
    EXPECT_EQ(At(g, 3).inputs[1]->GetData<int32_t>(), (std::vector<int32_t>{0, 0}));
    EXPECT_EQ(At(g, 4).inputs[1]->GetData<int32_t>(), (std::vector<int32_t>{4}));
    EXPECT_EQ(g.RunOnce(), 0U) << march;
    g.Run(0x20);
    EXPECT_EQ(g.Describe(), want) << march;
  }
}

TEST(PassPreProcessElementwiseTest, BatchBroadcastRepeatsOnTheFirstGenerationAndFlagsOnTheSecond) {
  for (uint32_t march : {kMarchQ7, kMarchQ7A, kMarchV31}) {
    auto in = Input("x", {1, 2, 2, 3}, 2);
    // A one-input ABS: the add-to-convolution rewrite of the first generation passes it unchanged.
    // The second generation's keeps its input's shift.
    const int8_t out_shift = march == kMarchV31 ? 2 : 1;
    Graph g(march, {MakeElementwiseInst("abs", ElementwiseInst::ABS, {in}, Feature("y", {4, 2, 2, 3}, out_shift))});
    g.Run(0);
    const ElementwiseInst& e = At(g, 0);
    EXPECT_EQ(e.mode, ElementwiseInst::ABS_WITH_SHIFTS) << march;
    ASSERT_EQ(e.inputs.size(), 2U) << march;
    EXPECT_EQ(e.inputs[0], in) << "a feature operand keeps its batch";
    EXPECT_EQ(in->GetRealDim().n, 1U);
    // The second generation's unit reads it again for each batch of the output, as it does a
    // constant; the first generation's CPU operator reads its one batch for each.
    EXPECT_EQ(in->attributes->broadcast_flags.n, march == kMarchV31 ? 1U : 0U) << march;
    const Tensor& shifts = *e.inputs[1];
    if (march == kMarchV31) {
      EXPECT_EQ(shifts.GetRealDim().n, 1U);
      EXPECT_EQ(shifts.attributes->broadcast_flags.n, 1U);
      EXPECT_EQ(shifts.GetData<int32_t>(), (std::vector<int32_t>{0, 0, 0}));
    } else {
      EXPECT_EQ(shifts.name, "abs_shifts") << march;
      EXPECT_EQ(shifts.GetRealDim(), (T4<uint32_t>{4, 1, 1, 3})) << march;
      EXPECT_EQ(shifts.GetData<int8_t>(), std::vector<int8_t>(12, 1)) << march;
      EXPECT_TRUE(shifts.attributes->is_channel_vector);
    }
    const std::vector<std::string> lowered = g.Describe();
    EXPECT_EQ(g.RunOnce(), 0U) << march;
    g.Run(0x20);
    EXPECT_EQ(g.Describe(), lowered) << march;
  }
}

TEST(PassPreProcessElementwiseTest, SecondGenerationLowersRescalesAndOrdersOperands) {
  kernel::SQuantiParam param;
  param.output_scale = {7, 9};
  param.output_right_shift = {1};
  auto in = Input("in", {1, 4, 4, 2}, 2);
  auto scaled = Feature("scaled", {1, 4, 4, 2}, 2);
  auto rescale = std::make_shared<RescaleInst>("rs", std::vector<std::shared_ptr<Tensor>>{in},
                                               std::vector<std::shared_ptr<Tensor>>{scaled});
  rescale->SetSQuantiParam(param);
  auto row = Input("row", {1, 1, 1, 2}, 2);
  Graph g(kMarchV31,
          {rescale, MakeElementwiseInst("add", ElementwiseInst::ADD, {row, scaled}, Feature("o", {1, 4, 4, 2}, 2))});
  g.Run(0);
  EXPECT_EQ(g.Describe(),
            (std::vector<std::string>{"rs 33 in scale_of_rs rs_encoded_shift", "add 32 scaled row add_encoded_shift"}));
  EXPECT_EQ(At(g, 0).inputs[2]->GetData<int32_t>(), (std::vector<int32_t>{1, 1}));
  EXPECT_EQ(g.RunOnce(), 0U);
  g.Run(0x20);
  EXPECT_EQ(g.Describe().size(), 2U);
}

std::shared_ptr<Tensor> ScalarLiteral(const std::string& name, uint32_t type) {
  auto t = Tensor::CreateLiteral(name, type);
  t->SetDefaultDimVectorMapper(false);
  t->SetRealDimVector({1, 1, 1, 1});
  t->SetShift(3);
  if (type == ELEMENT_TYPE_INT8) t->SetData(std::vector<int8_t>{5});
  if (type == ELEMENT_TYPE_INT32) t->SetData(std::vector<int32_t>{5});
  return t;
}

TEST(PassPreProcessElementwiseTest, FirstGenerationWidensScalarConstants) {
  auto scalar = ScalarLiteral("k", ELEMENT_TYPE_INT8);
  Graph g(kMarchQ7, {MakeElementwiseInst("sh", ElementwiseInst::LOGICAL_SHIFT_WITH_SHIFTS,
                                         {Input("x", {2, 4, 4, 8}, 1), scalar}, Feature("y", {2, 4, 4, 8}, 1))});
  g.Run(0);
  EXPECT_EQ(scalar->GetRealDim(), (T4<uint32_t>{2, 1, 1, 8}));
  EXPECT_EQ(scalar->GetData<int8_t>(), std::vector<int8_t>(16, 5));
  EXPECT_EQ(scalar->GetShifts(), std::vector<int8_t>(8, 3)) << "one shift for every channel";
  EXPECT_EQ(g.RunOnce(), 0U) << "the widening counts no change";
}

// Where the shifts are packed into the unit's words, a shift moves by at most 31 bits either way and
// an absolute value keeps its input's shift; the layer is named.
TEST(PassPreProcessElementwiseDeathTest, SecondGenerationRefusesShiftsItsWordsCannotHold) {
  struct Case {
    const char* name;
    int32_t mode;
    int8_t in_shift, out_shift;
    const char* message;
  };
  const Case kCases[] = {
      {"right by 32", ElementwiseInst::ARITHMETIC_SHIFT, 4, -28,
       "layer \"layer\": an elementwise shift by 32 bits \\(input shift 4 - output shift -28, channel 0\\) is outside "
       "the unit's -31 to 31 bits"},
      {"left by 32", ElementwiseInst::LOGICAL_SHIFT, 0, 32, "an elementwise shift by -32 bits"},
      {"absolute value to a coarser shift", ElementwiseInst::ABS, 4, 2,
       "layer \"layer\": an elementwise absolute value from shift 4 to shift 2 \\(channel 0\\) is not supported on "
       "the second generation, whose unit keeps the input's shift"},
  };
  for (const Case& c : kCases) {
    EXPECT_EXIT(
        {
          auto in = Input("x", {1, 2, 2, 3}, c.in_shift);
          Graph g(kMarchV31, {MakeElementwiseInst("layer", c.mode, {in}, Feature("y", {1, 2, 2, 3}, c.out_shift))});
          g.Run(0);
        },
        ::testing::ExitedWithCode(1), std::string("unsupported model: .*") + c.message)
        << c.name;
  }
  // By 31 bits either way it runs.
  for (const int8_t out_shift : {-27, 35}) {
    Graph g(kMarchV31, {MakeElementwiseInst("layer", ElementwiseInst::ARITHMETIC_SHIFT, {Input("x", {1, 2, 2, 3}, 4)},
                                            Feature("y", {1, 2, 2, 3}, out_shift))});
    g.Run(0);
    EXPECT_EQ(At(g, 0).mode, ElementwiseInst::ARITH_SHIFT_WITH_SHIFTS) << int{out_shift};
  }
}

// A constant of one element is widened for int8 and int16 values only: an int32 one is refused
// by the rule of the elementwise input types, naming the layer and the constant, on both marches.
TEST(PassPreProcessElementwiseDeathTest, FirstGenerationWidensOnlyInt8AndInt16Scalars) {
  for (const uint32_t march : {kMarchQ7, kMarchQ7A}) {
    EXPECT_EXIT(
        {
          Graph g(march, {MakeElementwiseInst("sh", ElementwiseInst::LOGICAL_SHIFT_WITH_SHIFTS,
                                              {Input("x", {2, 4, 4, 8}, 1), ScalarLiteral("k", ELEMENT_TYPE_INT32)},
                                              Feature("y", {2, 4, 4, 8}, 1))});
          g.RunOnce();
        },
        ::testing::ExitedWithCode(1),
        "unsupported model: layer \"sh\": unsupport element-wise input types: the int32 operand \"k\" is not "
        "supported on the first generation, whose elementwise unit and CPU multiply-add read int4, int8 and int16 "
        "operands")
        << march;
  }
}

// The march's own packing, read back through its decoder: per mode the lists it packed.
std::vector<std::vector<int32_t>> Decoded(const Graph& g, size_t i) {
  const ElementwiseInst& e = At(g, i);
  EXPECT_TRUE(e.IsLastInputEncoded()) << e.name;
  return g.march->DecodeEncodedScaleShift(e.inputs.back()->GetData<int32_t>(), static_cast<uint32_t>(e.mode));
}

using Lists = std::vector<std::vector<int32_t>>;

TEST(PassPreProcessElementwiseTest, SecondGenerationPacksShiftsWithTheMarchEncoding) {
  for (uint32_t march : {kMarchV31, kMarchV3E}) {
    auto a = Input("a", {1, 4, 4, 2}, 4);
    auto b = Input("b", {1, 4, 4, 2}, 6);
    auto sum = Feature("sum", {1, 4, 4, 2}, 3);
    auto p = Input("p", {1, 4, 4, 2}, 2);
    auto q = Input("q", {1, 4, 4, 2}, 2);
    auto smul = MakeElementwiseInst("smul", ElementwiseInst::S_MUL, {p, q}, Feature("prod", {1, 4, 4, 2}, 1));
    kernel::SQuantiParam record;
    record.accu_right_shift = {1, 1};
    record.output_right_shift = {2, 2};
    record.output_scale = {300, 300};
    smul->SetSQuantiParam(record);
    // The smaller operand first: the comparison is decomposed, the larger operand leading.
    auto row = Input("row", {1, 1, 1, 2}, 4);
    Graph g(march,
            {MakeElementwiseInst("add", ElementwiseInst::ADD, {a, b}, sum),
             MakeElementwiseInst("sq", ElementwiseInst::MUL, {sum, sum}, Feature("sq_out", {1, 4, 4, 2}, 5)),
             MakeElementwiseInst("sub", ElementwiseInst::SUB, {a, b}, Feature("diff", {1, 4, 4, 2}, 3)),
             MakeElementwiseInst("abs", ElementwiseInst::ABS, {a}, Feature("abs_out", {1, 4, 4, 2}, 4)),
             MakeElementwiseInst("lsh", ElementwiseInst::LOGICAL_SHIFT, {b}, Feature("lsh_out", {1, 4, 4, 2}, 2)), smul,
             MakeElementwiseInst("gt", ElementwiseInst::GREATER, {row, a}, Feature("gt_out", {1, 4, 4, 2}, 0))},
            /*real_encoding=*/true);
    g.Run(0);
    const std::vector<std::string> want = {
        "add 32 b a add_encoded_shift",
        "sq 39 sum sq_encoded_shift",
        "sub 31 b a sub_encoded_shift",
        "abs 40 a abs_encoded_shift",
        "lsh 36 b lsh_encoded_shift",
        "FIRST_of_smul 33 p q FIRST_of_smul_encoded_shift",
        "SECOND_of_smul 33 WIP_of_prod OUTSCALE_of_smul SECOND_of_smul_encoded_shift",
        "gt_le 26 a row",
        "gt_neq 22 a row",
        "gt_and 18 gt_out_le_partial gt_out_neq_partial",
    };
    ASSERT_EQ(g.Describe(), want) << march;
    // add: the finer b first: add right shifts 4 - 6, output right shifts 6 - 3; square:
    // 3 + 3 - 5; the rsub of (b, a): 4 - 6 and 6 - 3; abs: 4 - 4 per channel; the shift: one
    // 6 - 2; the scaled product: the accumulator shift, then the output shift.
    EXPECT_EQ(Decoded(g, 0), (Lists{{-2, -2}, {3, 3}})) << march;
    EXPECT_EQ(Decoded(g, 1), (Lists{{1, 1}})) << march;
    EXPECT_EQ(Decoded(g, 2), (Lists{{-2, -2}, {3, 3}})) << march;
    EXPECT_EQ(Decoded(g, 3), (Lists{{0, 0}})) << march;
    EXPECT_EQ(Decoded(g, 4), (Lists{{4}})) << march;
    EXPECT_EQ(Decoded(g, 5), (Lists{{1, 1}})) << march;
    EXPECT_EQ(Decoded(g, 6), (Lists{{2, 2}})) << march;
    EXPECT_EQ(At(g, 6).inputs[1]->GetData<int16_t>(), (std::vector<int16_t>{300, 300})) << march;
    for (size_t i = 7; i < 10; ++i) EXPECT_FALSE(At(g, i).IsLastInputEncoded()) << march << " " << i;
    EXPECT_EQ(g.RunOnce(), 0U) << march;
    g.Run(0x20);
    EXPECT_EQ(g.Describe(), want) << march;
  }
}

// The hardware sum shifts its second operand to the first one's shift: the first operand must be
// the finer one on every channel, or the second would lose bits before the sum is rounded.
TEST(PassPreProcessElementwiseTest, SecondGenerationSumsShiftNoOperandRight) {
  struct Case {
    const char* name;
    int32_t mode;
    std::vector<int8_t> first_shifts;
    T4<uint32_t> second_dims;
    std::vector<int8_t> second_shifts;
    std::string want;
    Lists lists;  // decoded: shift A and shift B, or the factor, shift A and shift B
  };
  const Case kCases[] = {
      // 6 - 4 and 4 - 3: the finer a first already.
      {"finer first", ElementwiseInst::ADD, {6}, {1, 4, 4, 2}, {4}, "op 32 a b op_encoded_shift", {{-2, -2}, {3, 3}}},
      {"finer second, one extent",
       ElementwiseInst::ADD,
       {4},
       {1, 4, 4, 2},
       {6},
       "op 32 b a op_encoded_shift",
       {{-2, -2}, {3, 3}}},
      // The smaller b cannot lead: a is multiplied by 2^2 instead.
      {"finer second, one channel vector",
       ElementwiseInst::ADD,
       {4},
       {1, 1, 1, 2},
       {6},
       "op 38 a b op_encoded_shift",
       {{4, 4}, {0, 0}, {3, 3}}},
      // Channel 0 has the finer a, channel 1 the finer b: factors 1 and 4, b shifted left on channel 0.
      {"finer by channel",
       ElementwiseInst::ADD,
       {6, 4},
       {1, 4, 4, 2},
       {4, 6},
       "op 38 a b op_encoded_shift",
       {{1, 4}, {-2, 0}, {3, 3}}},
      // a - b runs as b's negative plus a: with the minuend a coarser it is shifted left.
      {"coarser minuend",
       ElementwiseInst::SUB,
       {4},
       {1, 4, 4, 2},
       {6},
       "op 31 b a op_encoded_shift",
       {{-2, -2}, {3, 3}}},
      // With the minuend a finer, b is multiplied by -2^2 and a is added as it is.
      {"finer minuend",
       ElementwiseInst::SUB,
       {6},
       {1, 4, 4, 2},
       {4},
       "op 38 b a op_encoded_shift",
       {{-4, -4}, {0, 0}, {3, 3}}},
  };
  for (uint32_t march : {kMarchV31, kMarchV3E, kMarchV3S}) {
    for (const Case& c : kCases) {
      SCOPED_TRACE(std::string(c.name) + " on march " + std::to_string(march));
      auto a = Input("a", {1, 4, 4, 2}, 0);
      a->SetShifts(c.first_shifts.size() == 1 ? std::vector<int8_t>(2, c.first_shifts[0]) : c.first_shifts);
      auto b = Input("b", c.second_dims, 0);
      b->SetShifts(c.second_shifts.size() == 1 ? std::vector<int8_t>(2, c.second_shifts[0]) : c.second_shifts);
      Graph g(march, {MakeElementwiseInst("op", c.mode, {a, b}, Feature("out", {1, 4, 4, 2}, 3))},
              /*real_encoding=*/true);
      g.Run(0);
      ASSERT_EQ(g.Describe(), std::vector<std::string>{c.want});
      EXPECT_EQ(Decoded(g, 0), c.lists);
      EXPECT_EQ(g.RunOnce(), 0U);
    }
  }
}

// a - b runs as b's negative plus a; a b of one channel is first repeated along C, and when it is
// the coarser operand it is multiplied by -2^2. The factor and the packed word that holds it hold
// one value per output channel: they repeat nothing along C, or a tile of C would read them whole.
TEST(PassPreProcessElementwiseTest, SecondGenerationFactorOfAnOperandRepeatedAlongCKeepsItsChannels) {
  for (uint32_t march : {kMarchV31, kMarchV3E, kMarchV3S}) {
    SCOPED_TRACE("march " + std::to_string(march));
    auto a = Input("a", {1, 4, 4, 16}, 6);
    auto b = Input("b", {1, 4, 4, 1}, 4);
    Graph g(march, {MakeElementwiseInst("op", ElementwiseInst::SUB, {a, b}, Feature("out", {1, 4, 4, 16}, 3))},
            /*real_encoding=*/true);
    g.Run(0);
    const size_t last = g.pm->insts_.size() - 1;
    ASSERT_EQ(g.Describe().at(last), "op 38 b_broadcast_c a op_encoded_shift");
    const ElementwiseInst& op = At(g, last);
    EXPECT_EQ(op.inputs[0]->attributes->broadcast_flags.c, 1U);
    const Tensor& word = *op.inputs.back();
    EXPECT_EQ(word.GetRealDim().c, 16U);
    EXPECT_EQ(word.attributes->broadcast_flags, (T4<uint32_t>{0, 0, 0, 0}));
    EXPECT_EQ(Decoded(g, last),
              (Lists{std::vector<int32_t>(16, -4), std::vector<int32_t>(16, 0), std::vector<int32_t>(16, 3)}));
    EXPECT_EQ(g.RunOnce(), 0U);
  }
}

TEST(PassPreProcessElementwiseTest, FirstGenerationRunsAdditionsOnConvolutionsAndMultipliesWithBuffers) {
  for (uint32_t march : {kMarchQ7, kMarchQ7A}) {
    auto a = Input("a", {1, 8, 8, 16}, 4);
    auto b = Input("b", {1, 8, 8, 16}, 6);
    auto sum = Feature("sum", {1, 8, 8, 16}, 3);
    auto point = Input("point", {1, 1, 1, 16}, 2);
    auto far = Input("far", {1, 8, 8, 16}, 8);
    auto near = Input("near", {1, 8, 8, 16}, 1);
    Graph g(march, {MakeElementwiseInst("add", ElementwiseInst::ADD, {a, b}, sum),
                    MakeElementwiseInst("mul", ElementwiseInst::MUL, {sum, a}, Feature("prod", {1, 8, 8, 16}, 5)),
                    MakeElementwiseInst("scale", ElementwiseInst::MUL, {point, b}, Feature("scaled", {1, 8, 8, 16}, 6)),
                    // 8 - 1 is beyond the weights' left shift: a multiply-add by -1 instead.
                    MakeElementwiseInst("sub", ElementwiseInst::SUB, {far, near}, Feature("diff", {1, 8, 8, 16}, 1))});
    ::testing::internal::CaptureStderr();
    g.Run(0);
    const std::string warnings = ::testing::internal::GetCapturedStderr();
    // Written once per process: on the first march of the loop.
    if (march == kMarchQ7) {
      EXPECT_NE(warnings.find("WARNING: cannot convert elementwise add sub to conv\n"), std::string::npos) << warnings;
    }
    const std::vector<std::string> want = {
        "conv_of_add b unit_weight rounding_bias a",
        "mul 9 sum a Buf_for_fs_mul Buf_for_f1ro_mul Buf_for_fw_mul Buf_as_fb_mul",
        "scale 8 b point BUF1_as_weight BUF2_as_bias",
        "sub 6 near sub_const_neg1 far sub_mul_right_shifts sub_add_left_shifts sub_output_right_shifts",
    };
    ASSERT_EQ(g.Describe(), want) << march;
    // near x -1 + far: product shift 1 + 0 - 1 = 0, addend 8 - 1 = 7 is finer: it is shifted
    // right by 7 before the addition and the output by 0.
    const ElementwiseInst& sub = At(g, 3);
    EXPECT_EQ(sub.inputs[3]->GetData<int8_t>(), std::vector<int8_t>(16, 0)) << march;
    EXPECT_EQ(sub.inputs[4]->GetData<int8_t>(), std::vector<int8_t>(16, 7)) << march;
    EXPECT_EQ(sub.inputs[5]->GetData<int8_t>(), std::vector<int8_t>(16, 0)) << march;
    EXPECT_EQ(sub.inputs[1]->GetData<int8_t>(), std::vector<int8_t>(16, -1)) << march << ": widened to c";
    EXPECT_EQ(g.RunOnce(), 0U) << march;
    g.Run(0x20);
    EXPECT_EQ(g.Describe(), want) << march;
  }
}

// The multiplications' scratch buffers are the instruction's own working store: nothing writes
// them, so as features the batch grouping would find them read from nowhere.
TEST(PassPreProcessElementwiseTest, FirstGenerationMultiplicationBuffersAreWorkingStore) {
  struct Case {
    const char* name;
    bool written_operand;  // the first operand is written by an earlier instruction
    T4<uint32_t> second;
    int32_t mode;
    std::vector<std::string> buffers;
  };
  const Case kCases[] = {
      {"two model inputs", false, {1, 8, 8, 16}, 9, {"Buf_for_fs_mul", "Buf_for_f1ro_mul", "Buf_for_fw_mul"}},
      {"a written operand", true, {1, 8, 8, 16}, 9, {"Buf_for_fs_mul", "Buf_for_f1ro_mul", "Buf_for_fw_mul"}},
      {"one-position operand", false, {1, 1, 1, 16}, 8, {"BUF1_as_weight"}},
  };
  for (uint32_t march : {kMarchQ7, kMarchQ7A}) {
    for (const auto& c : kCases) {
      SCOPED_TRACE(std::string(c.name) + (march == kMarchQ7 ? " on Q7" : " on Q7A"));
      auto a = Input("a", {1, 8, 8, 16}, 4);
      auto b = Input("b", c.second, 6);
      auto prod = Feature("prod", {1, 8, 8, 16}, 5);
      std::vector<std::shared_ptr<Inst>> insts;
      std::shared_ptr<Tensor> first = a;
      if (c.written_operand) {
        first = Feature("pooled", {1, 8, 8, 16}, 4);
        insts.push_back(MakeTestInst(POOLING, "pool", {a}, {first}));
      }
      insts.push_back(MakeElementwiseInst("mul", ElementwiseInst::MUL, {first, b}, prod));
      Graph g(march, insts);
      g.Run(0);
      const ElementwiseInst& mul = At(g, insts.size() - 1);
      ASSERT_EQ(mul.mode, c.mode);
      std::vector<std::string> buffers;
      for (const auto& t : mul.inputs) {
        if (t->IsSramBuffer()) buffers.push_back(t->name);
        if (t->name.rfind("Buf_for_", 0) == 0 || t->name == "BUF1_as_weight") {
          EXPECT_EQ(t->GetElementType(), ELEMENT_TYPE_INT8) << t->name;
          EXPECT_EQ(t->attributes->shifts, std::vector<int8_t>{0}) << t->name;
        }
      }
      EXPECT_EQ(buffers, c.buffers) << "in input order";

      pass::PassInitializeDynamicNSourceFeatureId().Run(*g.pm);
      EXPECT_EQ(prod->attributes->batch_mark, -2) << "the product takes the fixed N of its inputs";
      for (const auto& t : mul.inputs) {
        if (!t->IsSramBuffer()) continue;
        EXPECT_EQ(t->attributes->batch_mark, -1) << t->name << " gets no batch id";
      }
    }
  }
}

}  // namespace
}  // namespace qxdk::testing
