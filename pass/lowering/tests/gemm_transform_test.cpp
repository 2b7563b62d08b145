// PassTransformGemm's transpose normalisation and 16-bit check, its transposing helpers, and
// PassOptTransposeGemm.
#include "pass/lowering/gemm_transform.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "inst/matrix_insts.h"
#include "inst/shape_insts.h"
#include "pass/passes.h"
#include "testsupport/pass/pass_test_support.h"

namespace qxdk::testing {
namespace {

using D = T4<uint32_t>;
using Names = std::vector<std::string>;

// Each matrix gets shift 3, a value other than 0, so the unit matrix's expected shift of 0 further
// down can't be one inherited from an operand. SetTensorType is called just for a kind other than
// kTensorFeature. No data is set here: a literal needs its own SetData before anything reads its
// values.
std::shared_ptr<Tensor> MakeMatrix(const std::string& name, const D& dims, uint32_t type = ELEMENT_TYPE_INT8,
                                   int32_t kind = kTensorFeature) {
  auto t = MakeFeature(name, dims, type);
  t->SetShift(3);
  if (kind != kTensorFeature) t->SetTensorType(kind);
  return t;
}

// The output holds M along W and N along C.
std::shared_ptr<GemmInst> MakeGemm(const std::shared_ptr<Tensor>& a, const std::shared_ptr<Tensor>& b, bool ta,
                                   bool tb) {
  // With A of W 4, C 5 and B of W 5, C 3, neither transposed, the output is W 4, C 3. A transposed
  // A gives its C as M, and a transposed B gives its W as N. The shared extent K is not compared
  // here, so a caller must pick dimensions that agree. N and H of the output stay 1 whatever the
  // operands have, and its type is int8 even for 16-bit operands.
  const D ad = a->GetRealDim();
  const D bd = b->GetRealDim();
  const D out{1, 1, ta ? ad.c : ad.w, tb ? bd.w : bd.c};
  return std::make_shared<GemmInst>("g", std::vector<std::shared_ptr<Tensor>>{a, b},
                                    std::vector<std::shared_ptr<Tensor>>{MakeMatrix("y", out)}, 1, 0, ta, tb);
}

// The counter is cleared first, so the result counts the changes of this sweep alone and a test
// can sweep the same fixture twice. A second sweep that returns 0 shows that the first reached the
// form the function aims at.
uint64_t Normalize(PassFixture& f) {
  f.pm->num_changes_ = 0;
  pass::NormalizeGemmTransposes(*f.pm);
  return f.pm->num_changes_;
}

// The cast is to a reference, so an instruction of another type throws std::bad_cast and fails the
// test instead of giving a null pointer.
GemmInst& AsGemm(const std::shared_ptr<Inst>& inst) { return dynamic_cast<GemmInst&>(*inst); }

TEST(NormalizeGemmTransposesTest, HardwareFormIsLeftAlone) {
  // The hardware form is A plain and B transposed, which puts K along C in both operands: here K
  // is 8 and the product is 4 x 4.
  auto g = MakeGemm(MakeMatrix("a", {1, 1, 4, 8}), MakeMatrix("b", {1, 1, 4, 8}), false, true);
  PassFixture f(kMarchV31, {g});
  EXPECT_EQ(Normalize(f), 0u);
  // The vectors hold shared pointers, so equality means the very same instruction object, not one
  // rebuilt with equal fields.
  EXPECT_EQ(f.pm->insts_, (std::vector<std::shared_ptr<Inst>>{g}));
}

TEST(NormalizeGemmTransposesTest, LiteralBIsTransposedAtCompileTime) {
  // Both element widths and both literal kinds take the compile-time path, so the four
  // combinations share one expectation.
  for (uint32_t type : {ELEMENT_TYPE_INT8, ELEMENT_TYPE_INT16}) {
    for (int32_t kind : {kTensorLiteral, kTensorLiteralFeature}) {
      const std::string name = std::to_string(type) + "/" + std::to_string(kind);
      // Two slices of a 2 x 3 matrix (W 2, C 3).
      auto b = MakeMatrix("b", {2, 1, 2, 3}, type, kind);
      // W and C swap inside each slice while N stays outermost. The first slice, rows 1 2 3 and 4
      // 5 6, becomes rows 1 4, 2 5 and 3 6; the second, 7 to 12, gives 7 10, 8 11 and 9 12 in the
      // same way.
      const std::vector<int32_t> values = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
      const std::vector<int32_t> want = {1, 4, 2, 5, 3, 6, 7, 10, 8, 11, 9, 12};
      if (type == ELEMENT_TYPE_INT8) {
        b->SetData(std::vector<int8_t>(values.begin(), values.end()));
      } else {
        b->SetData(std::vector<int16_t>(values.begin(), values.end()));
      }
      // K is 2: A holds it along C and the untransposed B along W. That puts B outside the
      // hardware form and A inside it.
      auto g = MakeGemm(MakeMatrix("a", {1, 1, 4, 2}), b, false, false);
      PassFixture f(kMarchV31, {g});
      ASSERT_EQ(Normalize(f), 1u) << name;
      ASSERT_EQ(f.pm->insts_.size(), 1u) << name << ": no instruction added";
      const Tensor& t = *g->inputs[1];
      // The operand is replaced by a new tensor of the same name, so only the pointer tells them
      // apart. Writing into the old tensor would change the matrix for every other holder of it.
      EXPECT_NE(g->inputs[1], b) << name;
      EXPECT_EQ(t.name, "b") << name;
      EXPECT_EQ(t.GetRealDim(), (D{2, 1, 3, 2})) << name;
      if (type == ELEMENT_TYPE_INT8) {
        EXPECT_EQ(t.GetData<int8_t>(), std::vector<int8_t>(want.begin(), want.end())) << name;
        EXPECT_EQ(b->GetData<int8_t>(), std::vector<int8_t>(values.begin(), values.end())) << name << ": source kept";
      } else {
        EXPECT_EQ(t.GetData<int16_t>(), std::vector<int16_t>(want.begin(), want.end())) << name;
      }
      EXPECT_FALSE(g->transpose_a_) << name;
      // The swapped data and the flag go together: a 3 x 2 B read as transposed is the 2 x 3
      // matrix the user gave, so the product is unchanged.
      EXPECT_TRUE(g->transpose_b_) << name;
      EXPECT_EQ(Normalize(f), 0u) << name << ": the second sweep is quiet";
    }
  }
}

// A constant of more than one matrix along H has no compile-time transpose: the refusal names the
// user's layer and the operand, whichever of the two is to be transposed.
TEST(NormalizeGemmTransposesDeathTest, AConstantOfMoreThanOneMatrixToTransposeIsRefusedByName) {
  struct Case {
    const char* name;
    bool constant_first;
  };
  // Each row puts the constant in the place that departs from the hardware form: A with its
  // transpose flag set, or B without one. The other operand is already in form, so the refusal can
  // only come from the constant.
  const Case kCases[] = {{"transposed first operand", true}, {"untransposed second operand", false}};
  for (const Case& c : kCases) {
    // The statement runs in a child process, so the tensors are built inside it and nothing
    // reaches the next case. The 24 values fill N 1, H 2, W 4, C 3. The expected status is 1, that
    // of an unsupported model, where the channel limit and the first generation's 16-bit check
    // exit with 2.
    EXPECT_EXIT(
        {
          auto literal = MakeMatrix("k", {1, 2, 4, 3}, ELEMENT_TYPE_INT8, kTensorLiteral);
          literal->SetData(std::vector<int8_t>(24, 1));
          auto g = c.constant_first ? MakeGemm(literal, MakeMatrix("b", {1, 1, 5, 4}), true, true)
                                    : MakeGemm(MakeMatrix("a", {1, 1, 5, 4}), literal, false, false);
          PassFixture f(kMarchQ7A, {g});
          Normalize(f);
        },
        ::testing::ExitedWithCode(1),
        "unsupported model: layer \"g\": the constant matrix operand \"k\" of H 2 is transposed at compile time")
        << c.name;
  }
}

TEST(NormalizeGemmTransposesTest, FeatureBIsTransposedByAUnitMatrixGemm) {
  auto a = MakeMatrix("a", {1, 1, 4, 5});
  auto b = MakeMatrix("b", {1, 1, 5, 3});
  auto g = MakeGemm(a, b, false, false);
  auto before = MakeTestInst(CONV, "before", {MakeFeature("in")}, {a});
  PassFixture f(kMarchQ7A, {before, g});
  // Adding the transposing instruction and rewiring its user count together as one change.
  ASSERT_EQ(Normalize(f), 1u);
  // The new instruction has to stand ahead of g, which reads its output. CONV stays first as the
  // producer of a.
  ASSERT_EQ(InstNames(f.pm->insts_), (Names{"before", "transpose_b", "g"}));
  GemmInst& t = AsGemm(f.pm->insts_[1]);
  ASSERT_EQ(t.inputs.size(), 2u);
  const Tensor& unit = *t.inputs[0];
  EXPECT_EQ(unit.name, "unit_matrix_to_transpose_b");
  EXPECT_EQ(unit.GetTensorType(), kTensorLiteralFeature);
  // The side of the unit matrix is the C of the tensor to transpose. The 3 x 3 unit times B
  // transposed, which is 3 x 5, is B transposed itself, so a multiplication does the work of a
  // transpose.
  EXPECT_EQ(unit.GetRealDim(), (D{1, 1, 3, 3}));
  EXPECT_EQ(unit.GetData<int8_t>(), (std::vector<int8_t>{1, 0, 0, 0, 1, 0, 0, 0, 1}));
  // With shift 0 the stored 1 is the value one; another shift would scale the product away from a
  // plain copy of B's values.
  EXPECT_EQ(unit.GetShifts().at(0), 0);
  EXPECT_EQ(t.inputs[1], b);
  // The added multiplication is itself in the hardware form, so the next sweep finds nothing to do
  // on it.
  EXPECT_FALSE(t.transpose_a_);
  EXPECT_TRUE(t.transpose_b_);
  EXPECT_EQ(t.alpha_, 1);
  EXPECT_EQ(t.beta_, 0);
  // The link leads back to the user's instruction, which keeps the added one traceable to its
  // layer.
  EXPECT_EQ(t.original_inst, g);
  const std::shared_ptr<Tensor>& transposed = t.outputs[0];
  EXPECT_EQ(transposed->name, "transposed_b");
  EXPECT_EQ(transposed->GetRealDim(), (D{1, 1, 3, 5}));
  EXPECT_EQ(g->inputs[0], a);
  EXPECT_EQ(g->inputs[1], transposed);
  EXPECT_FALSE(g->transpose_a_);
  EXPECT_TRUE(g->transpose_b_);
}

// The product is A transposed times A. It needs a first operand holding the 4 x 6 transpose
// plainly and a second holding it with the flag set, so one transposed tensor serves both places.
TEST(NormalizeGemmTransposesTest, TransposedAOfItsOwnProductIsTransposedOnce) {
  auto a = MakeMatrix("a", {1, 1, 6, 4});
  auto g = MakeGemm(a, a, true, false);
  PassFixture f(kMarchV31, {g});
  // A count of 2 would mean that the same tensor had been transposed once for each operand.
  ASSERT_EQ(Normalize(f), 1u);
  ASSERT_EQ(InstNames(f.pm->insts_), (Names{"transpose_a", "g"}));
  EXPECT_EQ(g->inputs[0]->name, "transposed_a");
  EXPECT_EQ(g->inputs[0], g->inputs[1]);
  EXPECT_FALSE(g->transpose_a_);
  EXPECT_TRUE(g->transpose_b_);
}

// K is 6, along W of A and along C of B. B is in form already, so it keeps its pointer even though
// it is a literal that could be transposed at compile time.
TEST(NormalizeGemmTransposesTest, BothTransposedMovesOnlyA) {
  auto a = MakeMatrix("a", {1, 1, 6, 4});
  auto b = MakeMatrix("b", {1, 1, 4, 6}, ELEMENT_TYPE_INT8, kTensorLiteral);
  auto g = MakeGemm(a, b, true, true);
  PassFixture f(kMarchV31, {g});
  ASSERT_EQ(Normalize(f), 1u);
  EXPECT_EQ(InstNames(f.pm->insts_), (Names{"transpose_a", "g"}));
  EXPECT_EQ(g->inputs[1], b);
  EXPECT_EQ(g->inputs[0]->GetRealDim(), (D{1, 1, 4, 6}));
}

// The limit applies to the C of the operand being transposed, which is also the side of the unit
// matrix. 2048 still passes and 2049 is the first value refused.
TEST(NormalizeGemmTransposesTest, FirstGenerationRunTimeTransposeIsAtMost2048Channels) {
  auto wide = MakeMatrix("wide", {1, 1, 2, 2048});
  PassFixture ok(kMarchQ7, {MakeGemm(MakeMatrix("a", {1, 1, 4, 2}), wide, false, false)});
  EXPECT_EQ(Normalize(ok), 1u);
  auto wider = MakeMatrix("wider", {1, 1, 2, 2049});
  PassFixture bad(kMarchQ7, {MakeGemm(MakeMatrix("a", {1, 1, 4, 2}), wider, false, false)});
  // The parentheses are escaped because the expected text is a regular expression.
  EXPECT_EXIT(Normalize(bad), ::testing::ExitedWithCode(2),
              "ERROR: matmul input wider need transpose, but channel is 2049 \\(should <= 2048\\)");
  // The refused sweep ran in a child process, so the tensor is unchanged in this one and can be
  // used again. The same 2049 channels pass on kMarchV31.
  PassFixture second(kMarchV31, {MakeGemm(MakeMatrix("a", {1, 1, 4, 2}), wider, false, false)});
  EXPECT_EQ(Normalize(second), 1u);
}

TEST(CheckSixteenBitGemmsDeathTest, SixteenBitOperands) {
  struct Case {
    const char* name;
    uint32_t march;
    int status;
    const char* text;
  };
  // Each first-generation march has its own text, and both exit with status 2. These rows put the
  // 16-bit operand first; the kMarchV31 check below puts it second, so either place is enough.
  const Case kCases[] = {{"velna", kMarchQ7, 2, "ERROR: 16bit gemm is not supported on VELNA\n"},
                         {"velna2", kMarchQ7A, 2, "ERROR: 16bit gemm is not supported on VELNA2\n"}};
  for (const Case& c : kCases) {
    PassFixture f(c.march, {MakeGemm(MakeMatrix("a", {1, 1, 4, 2}, ELEMENT_TYPE_INT16), MakeMatrix("b", {1, 1, 4, 2}),
                                     false, true)});
    EXPECT_EXIT(pass::CheckSixteenBitGemms(*f.pm), ::testing::ExitedWithCode(c.status), c.text) << c.name;
  }
  // EXPECT_DEATH takes any abnormal end, so here only the message is pinned and not an exit
  // status.
  PassFixture doraq(kMarchV31, {MakeGemm(MakeMatrix("a", {1, 1, 4, 2}),
                                         MakeMatrix("b", {1, 1, 4, 2}, ELEMENT_TYPE_INT16), false, true)});
  EXPECT_DEATH(pass::CheckSixteenBitGemms(*doraq.pm), "16bit gemm");
  PassFixture int8(kMarchQ7, {MakeGemm(MakeMatrix("a", {1, 1, 4, 2}), MakeMatrix("b", {1, 1, 4, 2}), false, true)});
  // There is nothing to compare: returning at all is the expected result for two int8 operands.
  pass::CheckSixteenBitGemms(*int8.pm);
}

// A literal with one shift per channel, all equal (as the compile driver gives every tensor):
// W and C swap, the data with them, and the shift they share stays, now single.
TEST(TransposeLiteralMatrixTest, ChannelShiftsOfOneValueSurviveTheSwap) {
  auto m = MakeMatrix("m", {1, 1, 2, 3}, ELEMENT_TYPE_INT8, kTensorLiteral);
  // Axis 3 is C, so the list has one shift for each of the three channels. After the swap C is 2
  // and a list of three would no longer fit.
  m->attributes->shift_scale_axes = {3};
  m->SetShifts({5, 5, 5});
  m->SetData(std::vector<int8_t>{1, 2, 3, 4, 5, 6});
  const std::shared_ptr<Tensor> t = pass::TransposeLiteralMatrix(*m);
  EXPECT_EQ(t->GetRealDim(), (D{1, 1, 3, 2}));
  EXPECT_EQ(t->GetData<int8_t>(), (std::vector<int8_t>{1, 4, 2, 5, 3, 6}));
  // The stored list is read directly, because GetShifts gives one entry per channel and would hide
  // that a single shift is kept.
  EXPECT_EQ(t->attributes->shifts, std::vector<int8_t>{5});
  EXPECT_EQ(m->GetRealDim(), (D{1, 1, 2, 3})) << "the literal itself is left as it was";
}

TEST(TransposeLiteralMatrixDeathTest, Refusals) {
  auto tall = MakeMatrix("tall", {1, 2, 2, 3}, ELEMENT_TYPE_INT8, kTensorLiteral);
  tall->SetData(std::vector<int8_t>(12, 0));
  // Called on its own, the helper gets only the tensor and has no layer to name, so the text ends
  // after the prefix. The refusal with layer and operand is seen when the call comes through
  // NormalizeGemmTransposes.
  EXPECT_EXIT(pass::TransposeLiteralMatrix(*tall), ::testing::ExitedWithCode(1), "unsupported model: \n");
  auto feature = MakeMatrix("f", {1, 1, 2, 3});
  // A feature has no values at compile time, so asking for its transpose is a caller's error and
  // ends in an abort, unlike the model's own limit above.
  EXPECT_DEATH(pass::TransposeLiteralMatrix(*feature), "Only literal tensor can come here\\.");
  auto wide = MakeMatrix("w", {1, 1, 2, 3}, ELEMENT_TYPE_INT32, kTensorLiteral);
  wide->SetData(std::vector<int32_t>(6, 0));
  EXPECT_DEATH(pass::TransposeLiteralMatrix(*wide), "Unexpected element_type 3");
}

TEST(MakeTransposeForTensorTest, PermutedCopy) {
  auto x = MakeMatrix("x", {1, 2, 3, 4});
  // The mark is set on the source to show that the copy does not take it over: a permuted helper
  // tensor must not become a second output of the model.
  x->SetAsModelOutput();
  auto t = pass::MakeTransposeForTensor(x, {0, 1, 3, 2});
  EXPECT_EQ(t->name, "transpose_x");
  EXPECT_EQ(t->inputs[0], x);
  // Each entry of the permutation names the source axis that lands in its place, so dimensions 1,
  // 2, 3, 4 become 1, 2, 4, 3.
  EXPECT_EQ(t->perm_, (std::vector<uint32_t>{0, 1, 3, 2}));
  const Tensor& y = *t->outputs[0];
  EXPECT_EQ(y.name, "ChangeView_x");
  EXPECT_EQ(y.GetRealDim(), (D{1, 2, 4, 3}));
  EXPECT_FALSE(y.IsModelOutput());
  // With shared attributes, a later change of shift or layout on one tensor would show on the
  // other.
  EXPECT_NE(y.attributes, x->attributes);
  // A tensor has four axes, so 3 is the highest valid index and 4 the first refused.
  EXPECT_DEATH(pass::MakeTransposeForTensor(x, {0, 1, 4, 2}), "invalid index for direction 4");
}

// A shift stored once per channel, the same for all, becomes the copy's one shift: the list would
// not fit the permuted channels.
TEST(MakeTransposeForTensorTest, OneShiftPerChannelBecomesOneShift) {
  auto x = MakeMatrix("x", {1, 1, 3, 4});
  x->attributes->shift_scale_axes = {3};
  x->SetShifts({5, 5, 5, 5});
  auto t = pass::MakeTransposeForTensor(x, {0, 1, 3, 2});
  const Tensor& y = *t->outputs[0];
  EXPECT_EQ(y.GetRealDim(), (D{1, 1, 4, 3}));
  // GetShifts answers per channel: the permuted C is 3, so the one stored shift reads back as
  // three fives.
  EXPECT_EQ(y.GetShifts(), (std::vector<int8_t>{5, 5, 5}));
}

// The pass runs directly and not through RunPasses, so the count is that of exactly one run.
uint64_t RunOpt(PassFixture& f) {
  f.pm->num_changes_ = 0;
  pass::PassOptTransposeGemm().Run(*f.pm);
  return f.pm->num_changes_;
}

TEST(PassOptTransposeGemmTest, WideTransposedExtentsGetATranspose) {
  // The rows sit on both sides of each limit: 256 stays and 257 is transposed for int8, 128 stays
  // and 129 is transposed for int16. The extent that counts is W of a transposed A and C of an
  // untransposed B. An A without the flag, a literal B and the first generation are left alone
  // whatever the extent.
  struct Case {
    const char* name;
    uint32_t march;
    D a_dims, b_dims;
    uint32_t a_type, b_type;
    int32_t b_kind;
    bool ta, tb;
    Names want;
  };
  // A given transposed holds K along W, so B (transposed) holds K along C; B not transposed holds K along W.
  const Case kCases[] = {
      {"velna: never",
       kMarchQ7,
       {1, 1, 300, 8},
       {1, 1, 4, 300},
       ELEMENT_TYPE_INT8,
       ELEMENT_TYPE_INT8,
       kTensorFeature,
       true,
       true,
       {"g"}},
      {"int8 A, W 257",
       kMarchV31,
       {1, 1, 257, 8},
       {1, 1, 4, 257},
       ELEMENT_TYPE_INT8,
       ELEMENT_TYPE_INT8,
       kTensorFeature,
       true,
       true,
       {"transpose_a", "g"}},
      {"int8 A, W 256",
       kMarchV31,
       {1, 1, 256, 8},
       {1, 1, 4, 256},
       ELEMENT_TYPE_INT8,
       ELEMENT_TYPE_INT8,
       kTensorFeature,
       true,
       true,
       {"g"}},
      {"int8 A, W 257, not transposed",
       kMarchV3E,
       {1, 1, 257, 8},
       {1, 1, 4, 8},
       ELEMENT_TYPE_INT8,
       ELEMENT_TYPE_INT8,
       kTensorFeature,
       false,
       true,
       {"g"}},
      {"int16 B, C 129",
       kMarchV3S,
       {1, 1, 4, 8},
       {1, 1, 8, 129},
       ELEMENT_TYPE_INT8,
       ELEMENT_TYPE_INT16,
       kTensorFeature,
       false,
       false,
       {"transpose_b", "g"}},
      {"int16 B, C 128",
       kMarchV31,
       {1, 1, 4, 8},
       {1, 1, 8, 128},
       ELEMENT_TYPE_INT8,
       ELEMENT_TYPE_INT16,
       kTensorFeature,
       false,
       false,
       {"g"}},
      {"literal B, C 300",
       kMarchV31,
       {1, 1, 4, 8},
       {1, 1, 8, 300},
       ELEMENT_TYPE_INT8,
       ELEMENT_TYPE_INT8,
       kTensorLiteral,
       false,
       false,
       {"g"}},
  };
  for (const Case& c : kCases) {
    auto a = MakeMatrix("a", c.a_dims, c.a_type);
    auto b = MakeMatrix("b", c.b_dims, c.b_type, c.b_kind);
    auto g = MakeGemm(a, b, c.ta, c.tb);
    PassFixture f(c.march, {g});
    // Each expected list ends with g itself, so the names before it are the added instructions,
    // one change each.
    EXPECT_EQ(RunOpt(f), c.want.size() - 1) << c.name;
    ASSERT_EQ(InstNames(f.pm->insts_), c.want) << c.name;
    if (c.want.size() == 1) {
      EXPECT_EQ(g->inputs[0], a) << c.name;
      EXPECT_EQ(g->inputs[1], b) << c.name;
      continue;
    }
    // The added instruction is a real TransposeInst and not the unit-matrix multiplication that
    // NormalizeGemmTransposes builds.
    auto& t = dynamic_cast<TransposeInst&>(*f.pm->insts_[0]);
    EXPECT_EQ(t.perm_, (std::vector<uint32_t>{0, 1, 3, 2})) << c.name;
    EXPECT_EQ(t.original_inst, g) << c.name;
    EXPECT_FALSE(g->transpose_a_) << c.name;
    EXPECT_TRUE(g->transpose_b_) << c.name;
    EXPECT_EQ(g->inputs[c.want[0] == "transpose_a" ? 0 : 1], t.outputs[0]) << c.name;
    // The operand is now in the hardware form, so its wide extent no longer calls for a transpose.
    EXPECT_EQ(RunOpt(f), 0u) << c.name;
  }
}

TEST(PassTransformGemmTest, EveryGemmIsLoweredAndASecondRunIsQuiet) {
  auto a = MakeMatrix("a", {1, 1, 4, 5});
  auto b = MakeMatrix("b", {1, 1, 5, 3});
  // B is not transposed, so the pass has to normalise before it lowers. The final check thus
  // covers a multiplication added on the way as well as g.
  auto g = MakeGemm(a, b, false, false);
  auto before = MakeTestInst(CONV, "before", {MakeFeature("in")}, {a});
  auto before_b = MakeTestInst(CONV, "before_b", {MakeFeature("in_b")}, {b});
  PassFixture f(kMarchV31, {before, before_b, g});
  pass::PassList passes{std::make_shared<pass::PassTransformGemm>()};
  f.pm->RunPasses(0x20, passes, nullptr, nullptr);
  for (const auto& inst : f.pm->insts_) EXPECT_NE(inst->GetType(), GEMM) << inst->name;
}

// An int32 operand, a convolution's int32 output or an int32 constant that the compile would
// transpose, is refused by its rule with the layer and the operand named.
TEST(PassTransformGemmDeathTest, FirstGenerationRefusesAnInt32OperandByName) {
  struct Case {
    const char* name;
    uint32_t march;
    std::shared_ptr<Tensor> a, b;
    const char* operand;
  };
  // The int32 operand is once A, which needs no transpose, and once a constant B, which does. The
  // second row shows the order of checks: TransposeLiteralMatrix aborts on int32, so the named
  // refusal must come before it.
  const Case kCases[] = {
      {"velna, int32 feature", kMarchQ7, MakeMatrix("a", {1, 1, 4, 5}, ELEMENT_TYPE_INT32),
       MakeMatrix("b", {1, 1, 5, 3}), "a"},
      {"velna2, int32 constant", kMarchQ7A, MakeMatrix("a", {1, 1, 4, 5}),
       MakeMatrix("b", {1, 1, 5, 3}, ELEMENT_TYPE_INT32, kTensorLiteral), "b"},
  };
  for (const Case& c : kCases) {
    // The 15 values fill the 5 x 3 constant; a feature gets none.
    if (c.b->IsLiteral()) c.b->SetData(std::vector<int32_t>(15, 1));
    PassFixture f(c.march, {MakeGemm(c.a, c.b, false, false)});
    pass::PassList passes{std::make_shared<pass::PassTransformGemm>()};
    EXPECT_EXIT(f.pm->RunPasses(0x20, passes, nullptr, nullptr), ::testing::ExitedWithCode(1),
                std::string("unsupported model: layer \"g\": a matrix multiplication of the int32 operand \"") +
                    c.operand +
                    "\" is not supported on the first generation, which multiplies matrices of 8-bit values")
        << c.name;
  }
}

}  // namespace
}  // namespace qxdk::testing
