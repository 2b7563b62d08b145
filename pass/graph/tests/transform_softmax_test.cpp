// PassTransformSoftmax on the second generation: six Insts per softmax, computed in int16.
#include <gtest/gtest.h>

#include <string>

#include "common/lut_attr.h"
#include "inst/elementwise_insts.h"
#include "inst/lut_insts.h"
#include "inst/movement_insts.h"
#include "inst/pool_insts.h"
#include "pass/passes.h"
#include "testsupport/pass/pass_test_support.h"

namespace qxdk::testing {
namespace {

using D = T4<uint32_t>;

// The marches that must give the same lowering; tests loop over them where the march could matter.
constexpr uint32_t kSecondGeneration[] = {kMarchV31, kMarchV3E, kMarchV3S};
// Goes in through softmax_param_d_ and must come out as the parameter of both the subtraction and
// the division.
constexpr int32_t kRoundMode = 2;
// Goes in through softmax_flag_a_ and must come out as the parameter of the channel sum; being
// negative, it also shows how the sign is carried into an unsigned field.
constexpr int8_t kMiddleShift = -3;

// Makes a 1x1x1 literal with size elements and no data. A caller whose table is to be parsed sets
// the data itself; the reciprocal table stays empty because the tests follow it by pointer only.
std::shared_ptr<Tensor> MakeTable(const std::string& name, uint32_t element_type, uint32_t size) {
  auto t = Tensor::Create(name, kTensorLiteral, element_type);
  t->SetDefaultDimVectorMapper(false);
  t->SetRealDimVector({1, 1, 1, size});
  return t;
}

// The table parameters as text, as an int8 table tensor carries them.
std::shared_ptr<Tensor> MakeTextTable(const std::string& text) {
  // One element per character and no terminating zero, so "2#5#-3" makes a table of 6 bytes.
  auto t = MakeTable("exp_table", ELEMENT_TYPE_INT8, static_cast<uint32_t>(text.size()));
  t->SetData(std::vector<int8_t>(text.begin(), text.end()));
  return t;
}

// Values that are easy to recognise when the quantisation record turns up again on the division.
kernel::SQuantiParam OutputParam() {
  kernel::SQuantiParam p;
  p.output_scale = {77};
  p.output_right_shift = {9};
  return p;
}

// Handles for checking where each tensor ends up: x feeds the copy, the reciprocal table and y go
// to the division, and the exponent table is read by the pass and feeds no new instruction.
struct SoftmaxGraph {
  std::shared_ptr<Tensor> x;
  std::shared_ptr<Tensor> exp_table;
  std::shared_ptr<Tensor> reciprocal;
  std::shared_ptr<Tensor> y;
  std::shared_ptr<SoftmaxOutputInst> softmax;
};

// x -> softmax(x, exp table, reciprocal table) -> y, with every restriction of the second
// generation met.
SoftmaxGraph MakeSoftmax(const std::string& suffix, uint32_t element_type = ELEMENT_TYPE_INT8,
                         const D& dims = {1, 2, 3, 5}) {
  SoftmaxGraph g;
  g.x = MakeFeature("x" + suffix, dims, element_type);
  // The input has shift 2 and the output shift 4, so a new tensor that took over either one would
  // stand out against the expected 0 or 1.
  g.x->SetShift(2);
  // Zoned int16 tables (kind 2): the int16 differences are looked up into int16 exponents.
  g.exp_table = MakeTextTable("2#5#-3");
  g.reciprocal = MakeTable("reciprocal" + suffix, ELEMENT_TYPE_INT16, 256);
  g.y = MakeFeature("y" + suffix, dims, element_type);
  g.y->SetShift(4);
  // Marks y alone as a model output; the tensors made in between must not take over the mark.
  g.y->SetAsModelOutput();
  g.softmax = std::make_shared<SoftmaxOutputInst>("sm" + suffix,
                                                  std::vector<std::shared_ptr<Tensor>>{g.x, g.exp_table, g.reciprocal},
                                                  std::vector<std::shared_ptr<Tensor>>{g.y});
  // A scale quantisation record and a preserved shape are required; without either the pass
  // refuses the layer, as the death test shows.
  g.softmax->SetSQuantiParam(OutputParam());
  g.softmax->preserve_shape_ = true;
  g.softmax->softmax_param_d_ = kRoundMode;
  g.softmax->softmax_flag_a_ = kMiddleShift;
  return g;
}

// Goes through the pass manager, which sweeps again after a change, so a lowering that kept
// producing new work would show in num_runs_. The fixture is returned because it holds the
// instructions the caller inspects.
std::unique_ptr<PassFixture> RunTransform(std::vector<std::shared_ptr<Inst>> insts, uint32_t march = kMarchV31) {
  auto f = std::make_unique<PassFixture>(march, std::move(insts));
  pass::PassList passes{std::make_shared<pass::PassTransformSoftmax>()};
  f->pm->RunPasses(0x20, passes, nullptr, nullptr);
  return f;
}

// Throws std::bad_cast for an instruction of another type, so a wrong kind fails the test at once.
template <typename T>
T& As(const std::shared_ptr<Inst>& inst) {
  return dynamic_cast<T&>(*inst);
}

// The six steps compute exp(x - max) / sum(exp(x - max)) over the channels. Subtracting the
// maximum does not change the quotient, and it keeps every exponent at or below 0, so the largest
// exponential is 1.
TEST(PassTransformSoftmaxTest, EachSoftmaxBecomesSixInstsInPlace) {
  for (uint32_t march : kSecondGeneration) {
    SoftmaxGraph a = MakeSoftmax("_a");
    SoftmaxGraph b = MakeSoftmax("_b");
    // Unrelated instructions stand before and between the two softmaxes, so the test sees that
    // each group of six lands where its softmax was.
    auto before = MakeTestInst(MOVE_TENSOR, "before", {}, {a.x, b.x});
    auto between = MakeTestInst(CONV, "between", {a.y}, {MakeFeature("z")});
    auto f = RunTransform({before, a.softmax, between, b.softmax}, march);
    EXPECT_EQ(f->pm->num_runs_, 4u) << "two changes in the first sweep, none in the second";
    const auto& insts = f->pm->insts_;
    ASSERT_EQ(InstNames(insts),
              (std::vector<std::string>{"before", "x_a_copy", "MAX_F2_y_a", "ElementwiseSub_F4_y_a",
                                        "Exp_Lookup_Table_F5_y_a", "SUM_F6_y_a", "Elementwise_Div_y_a", "between",
                                        "x_b_copy", "MAX_F2_y_b", "ElementwiseSub_F4_y_b", "Exp_Lookup_Table_F5_y_b",
                                        "SUM_F6_y_b", "Elementwise_Div_y_b"}))
        << march;
    // The first group starts after "before" at index 1; six instructions and "between" later, the
    // second starts at 1 + 6 + 1 = 8.
    for (size_t first : {size_t{1}, size_t{8}}) {
      const SoftmaxGraph& g = first == 1 ? a : b;
      std::vector<int32_t> types;
      for (size_t i = first; i < first + 6; ++i) types.push_back(insts[i]->GetType());
      EXPECT_EQ(types, (std::vector<int32_t>{MOVE_TENSOR, CHANNEL_MAX, ELEMENTWISE, LUT, CHANNELSUM, ELEMENTWISE}));

      const Inst& move = *insts[first];
      EXPECT_EQ(move.inputs[0], g.x);
      const std::shared_ptr<Tensor> x_copy = move.outputs[0];

      auto& max = As<ChannelMaxInst>(insts[first + 1]);
      EXPECT_EQ(max.inputs[0], x_copy);
      EXPECT_EQ(max.return_choice, ChannelMaxInst::VALUE_ONLY);
      // All 5 channels form one group, so the maximum leaves a single channel per position.
      EXPECT_EQ(max.channel_per_group, 5u);
      const std::shared_ptr<Tensor> f2 = max.outputs[0];

      auto& sub = As<ElementwiseInst>(insts[first + 2]);
      EXPECT_EQ(sub.mode, ElementwiseInst::SUB);
      // The subtraction reads the copy and not x, so x has the copy as its only reader among the
      // six.
      EXPECT_EQ(sub.inputs, (std::vector<std::shared_ptr<Tensor>>{x_copy, f2}));
      EXPECT_EQ(sub.param, kRoundMode);
      const std::shared_ptr<Tensor> f4 = sub.outputs[0];

      auto& lut = As<LutInst>(insts[first + 3]);
      EXPECT_EQ(lut.inputs, (std::vector<std::shared_ptr<Tensor>>{f4}));
      ASSERT_NE(lut.lut_attr, nullptr);
      EXPECT_EQ(lut.lut_attr->GetKind(), 2) << "zoned int16 tables, read from the text";
      const std::shared_ptr<Tensor> f5 = lut.outputs[0];

      auto& sum = As<ChannelSumInst>(insts[first + 4]);
      EXPECT_EQ(sum.inputs, (std::vector<std::shared_ptr<Tensor>>{f5}));
      // As an unsigned 32-bit value, -3 is 2^32 - 3 = 0xFFFFFFFD.
      EXPECT_EQ(sum.param, 0xFFFFFFFDu) << "the middle right shift -3, sign-extended";
      const std::shared_ptr<Tensor> f6 = sum.outputs[0];

      auto& div = As<ElementwiseInst>(insts[first + 5]);
      EXPECT_EQ(div.mode, ElementwiseInst::S_DIV);
      // The exponentials are divided by their sum; the softmax's third input, the reciprocal
      // table, is handed on as the same tensor.
      EXPECT_EQ(div.inputs, (std::vector<std::shared_ptr<Tensor>>{f5, f6, g.reciprocal}));
      EXPECT_EQ(div.outputs[0], g.y);
      EXPECT_EQ(div.param, kRoundMode);
      ASSERT_NE(div.sq_param, nullptr);
      // With a record of its own, a later change to the division's quantisation does not reach the
      // original softmax, which original_inst still refers to.
      EXPECT_NE(div.sq_param, g.softmax->sq_param) << "a copy, not the softmax's record";
      EXPECT_EQ(div.sq_param->output_scale, std::vector<int32_t>{77});
      EXPECT_EQ(div.sq_param->output_right_shift, std::vector<int8_t>{9});

      // The int8 form: the copy and the maximum stay int8, the rest is int16; no shift anywhere.
      struct Want {
        const Tensor* t;
        const char* name;
        D dims;
        uint32_t type;
      };
      const std::string y = g.y->name;
      // The difference of two int8 values can go down to -128 - 127 = -255, which is why F4 needs
      // int16. The maximum and the sum shrink the 5 channels to 1.
      const Want kWants[] = {
          {x_copy.get(), "copy", {1, 2, 3, 5}, ELEMENT_TYPE_INT8}, {f2.get(), "F2_", {1, 2, 3, 1}, ELEMENT_TYPE_INT8},
          {f4.get(), "F4_", {1, 2, 3, 5}, ELEMENT_TYPE_INT16},     {f5.get(), "F5_", {1, 2, 3, 5}, ELEMENT_TYPE_INT16},
          {f6.get(), "F6_", {1, 2, 3, 1}, ELEMENT_TYPE_INT16},
      };
      for (const Want& w : kWants) {
        const std::string want_name = w.t == x_copy.get() ? g.x->name + "_copy" : w.name + y;
        EXPECT_EQ(w.t->name, want_name);
        EXPECT_TRUE(w.t->IsRoot()) << w.name;
        EXPECT_EQ(w.t->GetRealDim(), w.dims) << w.name;
        EXPECT_EQ(w.t->GetElementType(), w.type) << w.name;
        // Shifts are read from the root's attributes. A single 0 is expected although x came in
        // with shift 2.
        EXPECT_EQ(w.t->GetParentOrSelf()->attributes->shifts, std::vector<int8_t>{0}) << w.name;
        EXPECT_FALSE(w.t->IsModelOutput()) << w.name;
      }
      for (size_t i = first; i < first + 6; ++i) EXPECT_EQ(insts[i]->original_inst, g.softmax) << insts[i]->name;
    }
  }
}

// Only the copy and the maximum differ from the int8 form: they keep the int16 input type and get
// shift 1 in place of x's own 2. From the subtraction on, types and shifts are the same as for
// int8.
TEST(PassTransformSoftmaxTest, Int16InputsComputeWithShiftOne) {
  SoftmaxGraph g = MakeSoftmax("", ELEMENT_TYPE_INT16);
  auto f = RunTransform({g.softmax});
  const auto& insts = f->pm->insts_;
  ASSERT_EQ(insts.size(), 6u);
  const Tensor& x_copy = *insts[0]->outputs[0];
  const Tensor& f2 = *insts[1]->outputs[0];
  EXPECT_EQ(x_copy.GetElementType(), ELEMENT_TYPE_INT16);
  EXPECT_EQ(f2.GetElementType(), ELEMENT_TYPE_INT16);
  EXPECT_EQ(x_copy.attributes->shifts, std::vector<int8_t>{1});
  EXPECT_EQ(f2.attributes->shifts, std::vector<int8_t>{1});
  for (size_t i : {2, 3, 4}) {
    const Tensor& t = *insts[i]->outputs[0];
    EXPECT_EQ(t.GetElementType(), ELEMENT_TYPE_INT16) << t.name;
    EXPECT_EQ(t.attributes->shifts, std::vector<int8_t>{0}) << t.name;
  }
}

TEST(PassTransformSoftmaxTest, TheCopyReadsAChildAndCopiesItsRoot) {
  SoftmaxGraph g = MakeSoftmax("");
  auto root = MakeFeature("whole", {1, 4, 3, 5});
  root->SetShift(2);
  // The child covers rows 1 and 2 of the root's 4 rows, so its dims are 1x2x3x5 against 1x4x3x5.
  std::shared_ptr<Tensor> child = root->CreateChild(Roi({0, 1, 0, 0}, {1, 2, 3, 5}));
  g.softmax->inputs[0] = child;
  auto producer = MakeTestInst(MOVE_TENSOR, "producer", {}, {root});
  auto f = RunTransform({producer, g.softmax});
  const Inst& move = *f->pm->insts_.at(1);
  EXPECT_EQ(move.GetType(), MOVE_TENSOR);
  EXPECT_EQ(move.name, "whole_copy");
  // The move reads just the child, but its output is made after the child's root: the root's name
  // and its full dims, with attributes of its own. Setting the copy's shift therefore cannot
  // change the root's.
  EXPECT_EQ(move.inputs[0], child);
  const Tensor& copy = *move.outputs[0];
  EXPECT_EQ(copy.name, "whole_copy");
  EXPECT_TRUE(copy.IsRoot());
  EXPECT_NE(copy.attributes, root->attributes);
  EXPECT_EQ(copy.GetRealDim(), (D{1, 4, 3, 5}));
  EXPECT_EQ(f->pm->insts_.at(3)->outputs[0]->GetRealDim(), (D{1, 4, 3, 5})) << "F4 has the root's dims";
  EXPECT_EQ(root->GetShifts().at(0), 2) << "the root keeps its shift";
}

TEST(PassTransformSoftmaxTest, TheExponentTableComesFromTheTableTensor) {
  // An int8 table tensor: the parameters as text (kind 2, then the left line's b and k).
  {
    // The text "2#5#-3" is split at each #: kind 2, then b = 5 and k = -3. Fields the text does
    // not reach stay 0, as sum_rsh shows.
    SoftmaxGraph g = MakeSoftmax("");
    auto f = RunTransform({g.softmax});
    auto& lut = As<LutInst>(f->pm->insts_.at(3));
    auto& attr = dynamic_cast<lut::LutAttrV31ForInt16&>(*lut.lut_attr);
    EXPECT_EQ(attr.left_line_range.b, 5);
    EXPECT_EQ(attr.left_line_range.k, -3);
    EXPECT_EQ(attr.left_line_range.sum_rsh, 0);
    EXPECT_EQ(lut.inputs.size(), 1u) << "the table tensor feeds no new Inst";
  }
  // An int16 table tensor: the parameters as values.
  {
    SoftmaxGraph g = MakeSoftmax("", ELEMENT_TYPE_INT16);
    std::vector<int16_t> params(428, 0);
    params[0] = 2;
    params[1] = -7;                // left line b
    // The table entries start at index 1 + 8 * 5 = 41, and a zone holds 64 of them, so the second
    // begins at 105. A distinct value at each start shows a shifted layout at once.
    params[1 + 8 * 5] = 1234;      // first entry of the first table zone
    params[1 + 8 * 5 + 64] = -99;  // first entry of the second
    auto table = MakeTable("exp16", ELEMENT_TYPE_INT16, 428);
    table->SetData(params);
    g.softmax->inputs[1] = table;
    auto f = RunTransform({g.softmax});
    auto& attr = dynamic_cast<lut::LutAttrV31ForInt16&>(*As<LutInst>(f->pm->insts_.at(3)).lut_attr);
    EXPECT_EQ(attr.left_line_range.b, -7);
    EXPECT_EQ(attr.tables[0][0], 1234);
    EXPECT_EQ(attr.tables[1][0], -99);
  }
  // More than three inputs: a zero table of the input's width.
  struct Case {
    const char* name;
    uint32_t element_type;
    int32_t kind;
  };
  const Case kCases[] = {{"int8", ELEMENT_TYPE_INT8, 1}, {"int16", ELEMENT_TYPE_INT16, 2}};
  for (const Case& c : kCases) {
    SoftmaxGraph g = MakeSoftmax("", c.element_type);
    // The exponent table is still input 1 and its text still says kind 2, but a fourth input makes
    // the pass ignore it: the int8 case comes out as kind 1, equal to a freshly created table.
    g.softmax->inputs.push_back(MakeTable("extra", ELEMENT_TYPE_INT8, 1));
    auto f = RunTransform({g.softmax});
    const auto& attr = As<LutInst>(f->pm->insts_.at(3)).lut_attr;
    ASSERT_NE(attr, nullptr) << c.name;
    EXPECT_EQ(attr->GetKind(), c.kind) << c.name;
    if (c.kind == 1) {
      EXPECT_EQ(*std::dynamic_pointer_cast<lut::LutAttrV31ForInt8>(attr), *lut::LutAttrV31ForInt8::Create()) << c.name;
    } else {
      EXPECT_EQ(*std::dynamic_pointer_cast<lut::LutAttrV31ForInt16>(attr), *lut::LutAttrV31ForInt16::Create())
          << c.name;
    }
  }
}

// The softmax in the list is a clone, yet the new instructions point to the softmax it was cloned
// from. Origins stay one step deep, with no chain through the clone.
TEST(PassTransformSoftmaxTest, ACloneRecordsItsOrigin) {
  SoftmaxGraph g = MakeSoftmax("");
  std::shared_ptr<Inst> clone = g.softmax->Clone();
  ASSERT_EQ(clone->original_inst, g.softmax);
  auto f = RunTransform({clone});
  ASSERT_EQ(f->pm->insts_.size(), 6u);
  for (const auto& inst : f->pm->insts_) EXPECT_EQ(inst->original_inst, g.softmax) << inst->name;
}

TEST(PassTransformSoftmaxTest, NothingToLowerNothingChanged) {
  SoftmaxGraph g = MakeSoftmax("");
  auto a = MakeTestInst(MOVE_TENSOR, "a", {}, {g.x});
  auto b = MakeTestInst(CONV, "b", {g.x}, {g.y});
  // The same two instructions can be used for every march because the pass must leave them
  // untouched.
  for (uint32_t march : kSecondGeneration) {
    auto f = RunTransform({a, b}, march);
    EXPECT_EQ(f->pm->insts_, (std::vector<std::shared_ptr<Inst>>{a, b})) << march;
    // With no change in the first sweep the manager stops: 2 runs, against the 4 counted when a
    // second sweep follows.
    EXPECT_EQ(f->pm->num_runs_, 2u) << march;
  }
  // A march of neither generation keeps its softmaxes.
  PassFixture f(kMarchV31, {g.softmax});
  // Replaced after construction, so the fixture itself is set up for a known march. The softmax
  // stays in the list and nothing is reported.
  f.march->march = 0x00505050;
  pass::PassList passes{std::make_shared<pass::PassTransformSoftmax>()};
  f.pm->RunPasses(0x20, passes, nullptr, nullptr);
  EXPECT_EQ(f.pm->insts_, (std::vector<std::shared_ptr<Inst>>{g.softmax}));
  EXPECT_EQ(f.pm->num_runs_, 2u);
}

// Each case starts from a graph the pass accepts and breaks one restriction, so the message can
// come only from that one. These refusals end with status 1, as an unsupported model.
TEST(PassTransformSoftmaxDeathTest, RefusesSoftmaxesTheSecondGenerationCannotRun) {
  struct Case {
    const char* name;
    void (*change)(SoftmaxOutputInst&);
    const char* message;
  };
  const Case kCases[] = {
      {"no scale quantisation", [](SoftmaxOutputInst& s) { s.sq_param.reset(); },
       "^unsupported model: Softmax layer should be choose quantitative method by scale in doraq\\.\n$"},
      {"shape not preserved", [](SoftmaxOutputInst& s) { s.preserve_shape_ = false; },
       "^unsupported model: Softmax layer should be preserve shape in doraq\\.\n$"},
      {"maximum only", [](SoftmaxOutputInst& s) { s.max_value_only_ = 1; },
       "^unsupported model: Softmax layer should not be output max value only in doraq\n$"},
  };
  for (const Case& c : kCases) {
    SoftmaxGraph g = MakeSoftmax("");
    c.change(*g.softmax);
    EXPECT_EXIT(RunTransform({g.softmax}), ::testing::ExitedWithCode(1), c.message) << c.name;
  }
  // Checked in this order: all three broken reports the first.
  SoftmaxGraph g = MakeSoftmax("");
  g.softmax->sq_param.reset();
  g.softmax->preserve_shape_ = false;
  g.softmax->max_value_only_ = 1;
  EXPECT_EXIT(RunTransform({g.softmax}), ::testing::ExitedWithCode(1), "choose quantitative method by scale");

  // The message names the layer, the table and its type. Only the table is float32 here, and input
  // and output stay int8.
  SoftmaxGraph float_table = MakeSoftmax("");
  float_table.softmax->inputs[1] = MakeTable("exp_f", ELEMENT_TYPE_FLOAT32, 4);
  EXPECT_EXIT(RunTransform({float_table.softmax}), ::testing::ExitedWithCode(1),
              "^unsupported model: layer \"sm\": the exponent table \"exp_f\" has element type float32: table "
              "parameters are int16 values, or int8 bytes that write them as text\n$");
  // A float32 input is not reported as an unsupported model: the process dies with an internal
  // error.
  SoftmaxGraph float_input = MakeSoftmax("", ELEMENT_TYPE_FLOAT32);
  EXPECT_DEATH(RunTransform({float_input.softmax}), "internal error");
}

}  // namespace
}  // namespace qxdk::testing
