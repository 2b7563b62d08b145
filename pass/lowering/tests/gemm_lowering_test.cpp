// The gemm lowering steps: matrix multiplies, 1x1 convolutions and the matrix-multiply buffers.
#include "pass/lowering/gemm_lowering.h"

#include <gtest/gtest.h>

#include "inst/conv_insts.h"
#include "inst/matrix_insts.h"
#include "inst/shape_insts.h"
#include "inst/squanti_inst.h"
#include "testsupport/pass/pass_test_support.h"

namespace qxdk::pass {
namespace {

using qxdk::testing::InstNames;
using qxdk::testing::MakeFeature;
using qxdk::testing::PassFixture;
using Tensors = std::vector<std::shared_ptr<Tensor>>;

// Builds an int8 constant operand. Its shift of 4 and its non-uniform data let a test tell whether
// both reach the tensor that a lowering makes from it.
std::shared_ptr<Tensor> MakeLiteral(const std::string& name, const T4<uint32_t>& dims) {
  auto t = Tensor::CreateLiteral(name, ELEMENT_TYPE_INT8);
  t->SetDefaultDimVectorMapper(false);
  t->SetRealDim(dims);
  t->SetShift(4);
  std::vector<int8_t> data(dims.reduceMultiply());
  // The values cycle through -3 to 3. The subtraction is unsigned, so for i = 0 it wraps around,
  // and the narrowing cast brings it back to -3; i = 6 gives 3 and i = 7 starts again at -3.
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<int8_t>(i % 7 - 3);
  t->SetData(data);
  return t;
}

// The output shape follows the operands: A is W rows by C columns, and so is B.
std::shared_ptr<GemmInst> MakeGemm(const std::shared_ptr<Tensor>& a, const std::shared_ptr<Tensor>& b,
                                   bool transpose_a = false, bool transpose_b = true) {
  // Each operand gives the output the dimension that is not summed over. With the defaults, A {1,
  // 1, 6, 32} and B {1, 1, 10, 32} give y {1, 1, 6, 10}; a transposed A {1, 1, 32, 6} gives the
  // same 6 through its channels.
  const uint32_t m = transpose_a ? a->GetRealDim().c : a->GetRealDim().w;
  const uint32_t n = transpose_b ? b->GetRealDim().w : b->GetRealDim().c;
  auto y = MakeFeature("y", {1, 1, m, n});
  return std::make_shared<GemmInst>("g", Tensors{a, b}, Tensors{y}, 1, 0, transpose_a, transpose_b);
}

struct Counts {
  uint64_t changes, postponed;
};

// Runs one lowering step on the fixture's pass manager and returns what that run alone counted.
Counts RunStep(PassFixture& f, void (*step)(PassManager&)) {
  // The counters live in the pass manager and outlast a step. Without the reset, a second run on
  // the same fixture would still report the first run's change, and the checks for a quiet second
  // run would fail.
  f.pm->num_changes_ = 0;
  f.pm->num_postponed_changes_ = 0;
  step(*f.pm);
  return {f.pm->num_changes_, f.pm->num_postponed_changes_};
}

TEST(LowerGemmInstsTest, ALiteralBBecomesAOneByOneConvolution) {
  auto a = MakeFeature("A", {1, 1, 6, 32});
  auto b = MakeLiteral("B", {1, 1, 10, 32});
  auto gemm = MakeGemm(a, b);
  auto origin = qxdk::testing::MakeTestInst(GEMM, "layer", {}, {});
  // The origin is set by hand so that the test can see the new convolution inherit it from the
  // gemm it replaces.
  gemm->original_inst = origin;
  PassFixture f(kMarchV31, {gemm});
  EXPECT_EQ(RunStep(f, LowerGemmInsts).changes, 1U);
  ASSERT_EQ(InstNames(f.pm->insts_), std::vector<std::string>{"conv_g"});
  auto* conv = dynamic_cast<ConvInst*>(f.pm->insts_[0].get());
  ASSERT_NE(conv, nullptr);
  EXPECT_EQ(conv->original_inst, origin);
  EXPECT_EQ(conv->inputs[0], a);
  // The test's own pointer keeps the gemm alive after it has left the list, so its outputs can
  // still be compared.
  EXPECT_EQ(conv->outputs, gemm->outputs);
  Tensor* w = conv->GetWeightInputStrict();
  EXPECT_EQ(w->name, "Weight_B");
  // Each of B's 10 rows becomes one 1x1 kernel over 32 channels: {1, 1, 10, 32} turns into {10, 1,
  // 1, 32}. The element order is the same in both shapes, which is why the data below must match
  // unchanged.
  EXPECT_EQ(w->GetRealDim(), T4<uint32_t>(10, 1, 1, 32));
  EXPECT_EQ(w->GetData<int8_t>(), b->GetData<int8_t>());
  EXPECT_EQ(w->attributes->shifts, std::vector<int8_t>{4});
  Tensor* bias = conv->GetBiasInputStrict();
  EXPECT_EQ(bias->name, "B_bias_dummy");
  // The gemm has no bias of its own, so the convolution gets a zero one with an int32 entry for
  // each of the 10 output channels.
  EXPECT_EQ(bias->GetData<int32_t>(), std::vector<int32_t>(10, 0));
  EXPECT_EQ(conv->GetSuminInput(), nullptr);
  // Nothing left: a second run is quiet.
  EXPECT_EQ(RunStep(f, LowerGemmInsts).changes, 0U);
}

// When B is a feature the result is a matrix multiply in both cases, and the instruction's name
// tells which of the two paths made it.
TEST(LowerGemmInstsTest, FeaturesAndLiteralAGiveMatrixMultiplies) {
  struct Case {
    const char* name;
    bool a_literal;
    const char* want;
  };
  const Case kCases[] = {{"two features", false, "g_MM"}, {"a literal A", true, "mat_mul_g"}};
  for (const auto& c : kCases) {
    auto a = c.a_literal ? MakeLiteral("A", {1, 1, 6, 32}) : MakeFeature("A", {1, 1, 6, 32});
    auto b = MakeFeature("B", {1, 1, 10, 32});
    PassFixture f(kMarchV31, {MakeGemm(a, b)});
    EXPECT_EQ(RunStep(f, LowerGemmInsts).changes, 1U) << c.name;
    ASSERT_EQ(InstNames(f.pm->insts_), std::vector<std::string>{c.want}) << c.name;
    EXPECT_EQ(f.pm->insts_[0]->GetType(), MATRIX_MULTIPLY) << c.name;
    EXPECT_EQ(f.pm->insts_[0]->inputs, (Tensors{a, b})) << c.name;
    if (c.a_literal) {
      // The multiply still holds the very tensor passed in, so the type is read from the operand
      // itself and not from a copy.
      EXPECT_EQ(a->GetTensorType(), kTensorLiteralFeature);
    }
  }
}

// A shared dimension of one channel with B a model input: on the second generation both operands
// get an explicit zero channel first (one pad when B is A itself); a B that a layer writes, two
// channels and the first generation keep the operands.
TEST(LowerGemmInstsTest, OneChannelFeaturesGetAZeroChannelOnTheSecondGeneration) {
  // The want list is in execution order: the pads first, the matrix multiply last. The checks
  // below derive the number of pads from its length.
  struct Case {
    const char* name;
    uint32_t march;
    uint32_t k;
    bool same;
    bool b_is_model_input;
    std::vector<std::string> want;
  };
  const Case kCases[] = {
      {"two features", kMarchV31, 1, false, true, {"pad_A_with_zero_channel", "pad_B_with_zero_channel", "g_MM"}},
      {"A times its transpose", kMarchV3E, 1, true, true, {"pad_A_with_zero_channel", "g_MM"}},
      {"B written by a layer", kMarchV31, 1, false, false, {"g_MM"}},
      {"two channels", kMarchV31, 2, false, true, {"g_MM"}},
      {"the first generation", kMarchQ7A, 1, false, true, {"g_MM"}},
  };
  for (const auto& c : kCases) {
    auto a = MakeFeature("A", {1, 1, 7, c.k});
    // Sharing one tensor object, not two equal ones, is what makes the second case a product of A
    // with itself. The region set on b then applies to A as well.
    auto b = c.same ? a : MakeFeature("B", {1, 1, 5, c.k});
    if (c.b_is_model_input) b->attributes->region = kFeatureModelInput;
    PassFixture f(c.march, {MakeGemm(a, b)});
    // The count is per gemm replaced: inserting one or two pads along with the multiply still
    // reports a single change.
    EXPECT_EQ(RunStep(f, LowerGemmInsts).changes, 1U) << c.name;
    ASSERT_EQ(InstNames(f.pm->insts_), c.want) << c.name;
    const auto& mm = *f.pm->insts_.back();
    // A lone multiply must keep its operands. Leaving the loop body here also protects the index
    // want.size() - 2 further down, which would wrap around for a list of one.
    if (c.want.size() == 1) {
      EXPECT_EQ(mm.inputs, (Tensors{a, b})) << c.name;
      continue;
    }
    for (size_t i = 0; i + 1 < c.want.size(); ++i) {
      const auto* pad = dynamic_cast<const PadInst*>(f.pm->insts_[i].get());
      ASSERT_NE(pad, nullptr) << c.name;
      // One element is added at the end of the channel dimension only, taking it from 1 to 2. The
      // added products are 0 * 0, so the result of the multiply does not change.
      EXPECT_EQ(pad->pad_after_, (std::vector<uint32_t>{0, 0, 0, 1})) << c.name;
      EXPECT_EQ(pad->outputs.at(0)->GetRealDim().c, 2U) << c.name;
    }
    EXPECT_EQ(mm.inputs.at(0), f.pm->insts_[0]->outputs.at(0)) << c.name;
    // With three instructions the index is 1, the pad of B. With two it is 0, so both inputs come
    // from the single pad of A.
    EXPECT_EQ(mm.inputs.at(1), f.pm->insts_[c.want.size() - 2]->outputs.at(0)) << c.name;
  }
}

TEST(LowerGemmInstsTest, NonInt8GemmsStayAndTransposedAPostpones) {
  auto a16 = MakeFeature("A", {1, 1, 6, 32}, ELEMENT_TYPE_INT16);
  PassFixture f16(kMarchV31, {MakeGemm(a16, MakeFeature("B", {1, 1, 10, 32}))});
  // A copy of the pointer list: the comparison below demands the same instruction objects, not
  // merely equal ones.
  const auto before = f16.pm->insts_;
  const Counts c16 = RunStep(f16, LowerGemmInsts);
  EXPECT_EQ(c16.changes, 0U);
  EXPECT_EQ(f16.pm->insts_, before);
  // The gemm is still in the list here, and the buffer step must pass over it too.
  EXPECT_EQ(RunStep(f16, AddMatrixMultiplyBuffers).changes, 0U);

  // The second gemm has the plain form that other tests see lowered. It is here to show that one
  // postponed gemm holds back the whole list: nothing is counted as changed and both stay in
  // place.
  PassFixture ft(kMarchV31, {MakeGemm(MakeFeature("A", {1, 1, 32, 6}), MakeFeature("B", {1, 1, 32, 10}), true, false),
                             MakeGemm(MakeFeature("A2", {1, 1, 6, 32}), MakeFeature("B2", {1, 1, 10, 32}))});
  const auto listed = ft.pm->insts_;
  const Counts ct = RunStep(ft, LowerGemmInsts);
  EXPECT_EQ(ct.postponed, 1U);
  EXPECT_EQ(ct.changes, 0U);
  EXPECT_EQ(ft.pm->insts_, listed) << "the list stays as it was";
}

// Unsupported models must exit with code 1 and a message, while broken internal conditions must
// abort. Each death check runs its statement in a child process, so a and b can be reused from
// block to block.
TEST(LowerGemmInstsTest, RefusedForms) {
  auto a = MakeFeature("A", {1, 1, 6, 32});
  auto b = MakeFeature("B", {1, 1, 10, 32});
  {
    auto gemm = MakeGemm(a, b);
    gemm->inputs.push_back(MakeFeature("C", {1, 1, 6, 10}));
    PassFixture f(kMarchV31, {gemm});
    EXPECT_EXIT(LowerGemmInsts(*f.pm), ::testing::ExitedWithCode(1),
                "^unsupported model: 3 inputs general matrix multiply\n");
  }
  {
    auto gemm = MakeGemm(a, b);
    gemm->alpha_ = 2;  // the constructor refuses other values already; the lowering checks again
    PassFixture f(kMarchV31, {gemm});
    EXPECT_EXIT(LowerGemmInsts(*f.pm), ::testing::ExitedWithCode(1),
                "^unsupported model: alpha != 1, and only support input a is not transposed and b is transposed\\.\n");
  }
  {
    // The sizes do fit, 6x32 times 32x10, so the refusal comes from the untransposed B alone and
    // not from a shape mismatch.
    PassFixture f(kMarchV31, {MakeGemm(a, MakeFeature("Bt", {1, 1, 32, 10}), false, false)});
    EXPECT_DEATH(LowerGemmInsts(*f.pm),
                 "Only support a is non-transposed and b is transposed when both a and b is feature tensor");
  }
  {
    // Weight-kind operands: no form takes them, and keeping them would sweep for ever.
    auto wa = Tensor::CreateWeight("WA", ELEMENT_TYPE_INT8);
    wa->SetDefaultDimVectorMapper(false);
    wa->SetRealDim({1, 1, 6, 32});
    auto wb = Tensor::CreateWeight("WB", ELEMENT_TYPE_INT8);
    wb->SetDefaultDimVectorMapper(false);
    wb->SetRealDim({1, 1, 10, 32});
    PassFixture f(kMarchV31, {MakeGemm(wa, wb)});
    // The g at the end of the message is the name that MakeGemm gives to each gemm.
    EXPECT_DEATH(LowerGemmInsts(*f.pm), "internal error: unsupported gemm operands in g");
  }
}

// On Q7A a scale-quantised product with a constant B rounds through its convolution, which keeps
// the flag; its matrix multiply truncates (the model check refuses one whose output it shifts).
TEST(LowerGemmInstsTest, RoundingOnTheQ7AMarch) {
  // The flag is set in every case, so a cleared rounding flag on the result can only come from the
  // lowering.
  auto make = [](bool with_record, bool constant_b) {
    auto b = constant_b ? MakeLiteral("B", {1, 1, 10, 32}) : MakeFeature("B", {1, 1, 10, 32});
    auto gemm = MakeGemm(MakeFeature("A", {1, 1, 6, 32}), b);
    gemm->gemm_flag_ = true;
    if (with_record) {
      kernel::SQuantiParam q;
      q.output_scale = {3};
      // The gemm has just two inputs and no sum-in. These two fields are filled so that the checks
      // at the end can show them emptied while output_scale survives.
      q.sumin_scale = {1};
      q.sumin_left_shift = {2};
      gemm->SetSQuantiParam(q);
    }
    return gemm;
  };
  struct Case {
    const char* name;
    uint32_t march;
    bool with_record;
    bool constant_b;
    bool want;
  };
  // Only the first row expects truncation. Each later row changes one condition, the constant B,
  // the missing record or the march, and any one of them is enough to keep rounding.
  const Case kCases[] = {{"Q7A record, two features", kMarchQ7A, true, false, false},
                         {"Q7A record, constant B", kMarchQ7A, true, true, true},
                         {"Q7A no record, two features", kMarchQ7A, false, false, true},
                         {"V31 record, two features", kMarchV31, true, false, true}};
  for (const Case& c : kCases) {
    PassFixture f(c.march, {make(c.with_record, c.constant_b)});
    LowerGemmInsts(*f.pm);
    ASSERT_EQ(f.pm->insts_.size(), 1U) << c.name;
    // Both result types convert to this base, so the record is checked once for either path.
    const SQuantiInst* made = nullptr;
    if (c.constant_b) {
      auto* conv = dynamic_cast<ConvInst*>(f.pm->insts_[0].get());
      ASSERT_NE(conv, nullptr) << c.name;
      EXPECT_EQ(conv->enable_rounding, c.want) << c.name;
      made = conv;
    } else {
      auto* mm = dynamic_cast<MatrixMultiplyInst*>(f.pm->insts_[0].get());
      ASSERT_NE(mm, nullptr) << c.name;
      EXPECT_EQ(mm->enable_rounding_, c.want) << c.name;
      made = mm;
    }
    if (!c.with_record) continue;
    ASSERT_NE(made->sq_param, nullptr) << c.name;
    EXPECT_EQ(made->sq_param->output_scale, std::vector<int32_t>{3}) << c.name;
    EXPECT_TRUE(made->sq_param->sumin_scale.empty()) << c.name;
    EXPECT_TRUE(made->sq_param->sumin_left_shift.empty()) << c.name;
  }
}

// A gemm without a quantisation record rounds the shift of its product by its own flag; the
// matrix multiply or convolution that replaces it keeps the flag on every march.
TEST(LowerGemmInstsTest, APlainGemmsRoundingFlagIsKept) {
  struct Case {
    const char* name;
    uint32_t march;
    bool constant_b;
    bool flag;
    bool want;
  };
  // The rows with a cleared flag matter as much as the others: a lowering that switched rounding
  // on regardless would pass without them.
  const Case kCases[] = {{"V31 two features", kMarchV31, false, true, true},
                         {"V31 constant B", kMarchV31, true, true, true},
                         {"V3E two features, flag cleared", kMarchV3E, false, false, false},
                         {"Q7 constant B", kMarchQ7, true, true, true},
                         {"Q7A two features", kMarchQ7A, false, true, true},
                         {"Q7A constant B", kMarchQ7A, true, true, true},
                         {"Q7A two features, flag cleared", kMarchQ7A, false, false, false}};
  for (const auto& c : kCases) {
    auto b = c.constant_b ? MakeLiteral("B", {1, 1, 10, 32}) : MakeFeature("B", {1, 1, 10, 32});
    auto gemm = MakeGemm(MakeFeature("A", {1, 1, 6, 32}), b);
    gemm->gemm_flag_ = c.flag;
    PassFixture f(c.march, {gemm});
    LowerGemmInsts(*f.pm);
    ASSERT_EQ(f.pm->insts_.size(), 1U) << c.name;
    Inst* made = f.pm->insts_[0].get();
    if (c.constant_b) {
      auto* conv = dynamic_cast<ConvInst*>(made);
      ASSERT_NE(conv, nullptr) << c.name;
      EXPECT_EQ(conv->enable_rounding, c.want) << c.name;
      // The lowering must not invent a quantisation record for a gemm that had none.
      EXPECT_EQ(conv->sq_param, nullptr) << c.name;
    } else {
      auto* mm = dynamic_cast<MatrixMultiplyInst*>(made);
      ASSERT_NE(mm, nullptr) << c.name;
      EXPECT_EQ(mm->enable_rounding_, c.want) << c.name;
      EXPECT_EQ(mm->sq_param, nullptr) << c.name;
    }
  }
}

TEST(AddMatrixMultiplyBuffersTest, BuffersPerMarch) {
  struct Case {
    const char* name;
    uint32_t march;
    T4<uint32_t> want;
    int32_t kind;  // every march fills the buffer inside the matrix multiply's lowering
  };
  // B's w is 20, not a multiple of 8, so the rounding is visible: 20 becomes 24 on the Q7 marches,
  // while the 16 channels stay as they are.
  const Case kCases[] = {{"Q7 rounds w up to 8", kMarchQ7, {1, 1, 24, 16}, kTensorSramBuffer},
                         {"Q7A rounds w up to 8", kMarchQ7A, {1, 1, 24, 16}, kTensorSramBuffer},
                         {"V31 keeps B's dims", kMarchV31, {1, 1, 20, 16}, kTensorSramBuffer},
                         {"V3E keeps B's dims", kMarchV3E, {1, 1, 20, 16}, kTensorSramBuffer},
                         {"V3S keeps B's dims", kMarchV3S, {1, 1, 20, 16}, kTensorSramBuffer}};
  for (const auto& c : kCases) {
    auto a = MakeFeature("A", {1, 1, 6, 16});
    auto b = MakeFeature("B", {1, 1, 20, 16});
    // A shift set on B alone shows that the weight buffer takes its shift from B.
    b->SetShift(6);
    auto y = MakeFeature("Y", {1, 1, 6, 20});
    // The multiply is built directly, so this step is tested without running LowerGemmInsts first.
    auto mm = std::make_shared<MatrixMultiplyInst>("mm", Tensors{a, b}, Tensors{y});
    PassFixture f(c.march, {mm});
    EXPECT_EQ(RunStep(f, AddMatrixMultiplyBuffers).changes, 1U) << c.name;
    ASSERT_EQ(mm->inputs.size(), 4U) << c.name;
    EXPECT_EQ(mm->inputs[0], a);
    EXPECT_EQ(mm->inputs[1], b);
    const Tensor& w = *mm->inputs[2];
    EXPECT_EQ(w.name, "Buffer_as_weight_for_mm") << c.name;
    EXPECT_EQ(w.GetRealDim(), c.want) << c.name;
    EXPECT_EQ(w.GetTensorType(), c.kind) << c.name;
    EXPECT_EQ(w.attributes->shifts, std::vector<int8_t>{6}) << c.name;
    EXPECT_TRUE(w.attributes->intermediate_mark) << c.name;
    EXPECT_TRUE(b->attributes->intermediate_mark) << c.name << ": a feature B is marked";
    const Tensor& bias = *mm->inputs[3];
    EXPECT_EQ(bias.name, "Buffer_as_bias_for_mm") << c.name;
    // The bias has one zero for each of B's 20 real rows, even on the marches where the weight
    // buffer is rounded up to 24.
    EXPECT_EQ(bias.GetData<int32_t>(), std::vector<int32_t>(20, 0)) << c.name;
    EXPECT_EQ(bias.GetElementType(), static_cast<uint32_t>(ELEMENT_TYPE_INT32)) << c.name;
    // Four inputs now: the step leaves it alone.
    EXPECT_EQ(RunStep(f, AddMatrixMultiplyBuffers).changes, 0U) << c.name;
    EXPECT_EQ(mm->inputs.size(), 4U) << c.name;
  }
}

// The buffers take the fixed places 2 and 3, so a sum-in that was third has to move to the end.
TEST(AddMatrixMultiplyBuffersTest, TheSumInMovesBehindTheBuffers) {
  auto a = MakeFeature("A", {1, 1, 6, 16});
  auto b = MakeLiteral("B", {1, 1, 20, 16});
  auto s = MakeFeature("S", {1, 1, 6, 20});
  auto y = MakeFeature("Y", {1, 1, 6, 20});
  auto mm = std::make_shared<MatrixMultiplyInst>("mm", Tensors{a, b, s}, Tensors{y});
  // The flag goes with the third input: it marks S as a sum-in to be added, with the same shape as
  // the 6x20 product.
  mm->has_sumin_ = true;
  PassFixture f(kMarchV31, {mm});
  AddMatrixMultiplyBuffers(*f.pm);
  ASSERT_EQ(mm->inputs.size(), 5U);
  // The inputs go from A, B, S to A, B, weight buffer, bias buffer, S, so S moves from index 2 to
  // index 4.
  EXPECT_EQ(mm->inputs[4], s);
  EXPECT_FALSE(b->attributes->intermediate_mark) << "a constant B is not marked";
}

}  // namespace
}  // namespace qxdk::pass
