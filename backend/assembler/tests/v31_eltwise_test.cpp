// The element-wise unit's generators: element-wise operations, channel reductions, correlation
// and lookup tables.
#include <gtest/gtest.h>

#include "backend/assembler/tests/v31_test_support.h"
#include "backend/assembler/v31_assembler.h"
#include "backend/assembler/v31_generators.h"
#include "common/lut_attr.h"
#include "inst/all_insts.h"

namespace qxdk {
namespace {

using isa::V31BInstList;
using v31_test::Names;
using v31_test::PlacedFeature;

// Makes a one-element literal. The 1 x 1 x 1 x 1 shape is what lets it count as a scalar, and the
// flag marks it as needing no SRAM, so unlike Feature it gets no placement. Data is set for int32
// and int8 alone; another element type would come back without a value. An int8 value is narrowed
// by the cast, so it must lie in -128 to 127.
std::shared_ptr<Tensor> Constant(const std::string& name, uint32_t element_type, int32_t value) {
  auto t = Tensor::CreateLiteral(name, element_type);
  t->SetDefaultDimVectorMapper(true);
  t->SetRealDim({1, 1, 1, 1});
  t->attributes->is_sram_needed = false;
  if (element_type == ELEMENT_TYPE_INT32) t->SetData<int32_t>({value});
  if (element_type == ELEMENT_TYPE_INT8) t->SetData<int8_t>({static_cast<int8_t>(value)});
  return t;
}

// Finds the first element-wise word; null entries fail the dynamic cast and are passed over. The
// result refers into the list, so the list must outlive its use. With no such word the test is
// marked failed and a default word is returned, which keeps the caller's getters valid.
const isa::V31Eltwise& EltwiseOf(const V31BInstList& words) {
  for (const auto& w : words) {
    if (const auto* e = dynamic_cast<const isa::V31Eltwise*>(w.get())) return *e;
  }
  ADD_FAILURE() << "no eltwise word";
  static isa::V31Eltwise none;
  return none;
}

class V31EltwiseTest : public ::testing::Test {
 protected:
  // Operands share one shape, 1 x 2 x 16 x 8, and differ by group and layout series. Tests give
  // each operand of an instruction its own group number.
  std::shared_ptr<Tensor> Feature(const std::string& name, uint32_t group, uint32_t series = V31Config::L_2H_16W_8C) {
    return PlacedFeature(doraq, name, {1, 2, 16, 8}, series, group, 1);
  }
  V31Config doraq{kMarchV31};
};

TEST_F(V31EltwiseTest, TwoOperandsInSram) {
  auto add = MakeInst<ElementwiseInst>(
      "add", 16, std::vector<std::shared_ptr<Tensor>>{Feature("a", 0), Feature("b", 1)}, Feature("y", 2));
  const V31BInstList words = v31::assemble_elementwise(doraq, *add, {});
  // The first four words come before the input streams. From index 4 on, each input placed in SRAM
  // adds a range and a stride word, and the element-wise word closes the list: 4 + 2 * 2 + 1 = 9.
  EXPECT_EQ(Names(words), (std::vector<std::string>{"V31Repeat", "V31TensorRange", "V31TensorStride", "V31TensorSize",
                                                    "V31TensorRange", "V31TensorStride", "V31TensorRange",
                                                    "V31TensorStride", "V31Eltwise"}));
  v31_test::ExpectComplete(words);
  // The casts are unchecked and rely on the name list above, which puts range words at indices 4
  // and 6.
  EXPECT_EQ(static_cast<const isa::V31TensorRange&>(*words[4]).GetTensorSelector(), isa::tensor_selector_t::INPUT_1);
  EXPECT_EQ(static_cast<const isa::V31TensorRange&>(*words[6]).GetTensorSelector(), isa::tensor_selector_t::INPUT_2);
  EXPECT_EQ(EltwiseOf(words).GetFuncCodeA(), 2u) << "operation 8";
  EXPECT_EQ(EltwiseOf(words).GetModeValue(), 0u);
  V31Assembler assembler;
  // The same instruction through the assembler's entry point must give as many words as the
  // generator called directly; only the count is compared here.
  EXPECT_EQ(assembler.AssembleInst(doraq, CompilerOptions(), {}, *add).size(), 9u);
}

TEST_F(V31EltwiseTest, ConstantOperands) {
  // A constant operand broadcasts with value 2 and has a range word of its own.
  auto add = MakeInst<ElementwiseInst>(
      "add", 16, std::vector<std::shared_ptr<Tensor>>{Feature("a", 0), Constant("k", ELEMENT_TYPE_INT8, -7)},
      Feature("y", 2));
  const V31BInstList added = v31::assemble_elementwise(doraq, *add, {});
  v31_test::ExpectComplete(added);
  // The constant travels inside the element-wise word itself, with its sign kept.
  EXPECT_EQ(EltwiseOf(added).GetEltwiseValueA(), -7);
  EXPECT_EQ(EltwiseOf(added).GetModeValue(), 2u);
  // The place before the last word holds a range here, where two SRAM operands have a stride.
  EXPECT_EQ(added[added.size() - 2]->GetName(), "V31TensorRange");
  // A shift by a constant raises the mode value by 2; an int32 constant must fit 16 bits.
  for (int32_t value : {-32768, 40000}) {
    // -32768 is the lowest signed 16-bit value and is accepted; 40000 is above 32767 and must stop
    // the generator.
    auto shift = MakeInst<ElementwiseInst>(
        "shift", 36, std::vector<std::shared_ptr<Tensor>>{Feature("a", 0), Constant("s", ELEMENT_TYPE_INT32, value)},
        Feature("y", 2));
    if (value == 40000) {
      // The death test runs the generator in a child process, so the loop goes on afterwards;
      // there are no words to look at for this value.
      EXPECT_DEATH(v31::assemble_elementwise(doraq, *shift, {}), "internal error: scale value must be 0 for eltwise");
      continue;
    }
    const V31BInstList words = v31::assemble_elementwise(doraq, *shift, {});
    v31_test::ExpectComplete(words);
    EXPECT_EQ(EltwiseOf(words).GetModeValue(), 3u);
    EXPECT_EQ(EltwiseOf(words).GetEltwiseValueA(), -32768);
    EXPECT_EQ(EltwiseOf(words).GetEltwiseCount(), 0u);
    EXPECT_EQ(static_cast<const isa::V31TensorRange&>(*words[4]).GetTensorSelector(), isa::tensor_selector_t::INPUT_2)
        << "the shifted operand takes the second stream";
  }
}

// The shift input that the march's encoding makes: an int32 literal of the feature kind in layout
// series 5, read as the third stream (a scaled addition). A plain int32 feature is no parameter and is refused.
TEST_F(V31EltwiseTest, EncodedShiftInputTakesTheThirdStream) {
  auto shift = PlacedFeature(doraq, "add_encoded_shift", {1, 2, 16, 8}, V31Config::L_8W_8C, 3, 1, ELEMENT_TYPE_INT32);
  shift->SetTensorType(kTensorLiteralFeature);
  shift->SetEncoded();
  auto add = MakeInst<ElementwiseInst>(
      "sadd", 32, std::vector<std::shared_ptr<Tensor>>{Feature("a", 0), Feature("b", 1), shift}, Feature("y", 2));
  const V31BInstList words = v31::assemble_elementwise(doraq, *add, {});
  v31_test::ExpectComplete(words);
  // Two words more than the nine of a two-operand addition. The assertion ends the test before
  // index 8 is read from a shorter list.
  ASSERT_EQ(words.size(), 11u);
  EXPECT_EQ(static_cast<const isa::V31TensorRange&>(*words[8]).GetTensorSelector(), isa::tensor_selector_t::INPUT_3);
  // The instruction holds this same tensor, so changing its type here changes what the next call
  // sees. The encoded mark stays set, which leaves the tensor type as the sole reason for the
  // refusal.
  shift->SetTensorType(kTensorFeature);
  EXPECT_DEATH(v31::assemble_elementwise(doraq, *add, {}),
               "internal error: eltwise shift must be an int32 parameter in layout series 5");
}

TEST_F(V31EltwiseTest, RefusedInputs) {
  auto unaligned = MakeInst<ElementwiseInst>(
      "add", 16, std::vector<std::shared_ptr<Tensor>>{Feature("a", 0), Constant("k", ELEMENT_TYPE_INT8, 1)},
      Feature("y", 2));
  // Two elements along the last dimension make the constant no scalar, though its type and name
  // stay the same.
  unaligned->inputs[1]->SetRealDim({1, 1, 1, 2});
  EXPECT_DEATH(v31::assemble_elementwise(doraq, *unaligned, {}), "const value of eltwise must be scalar");
  // A constant is accepted as the second operand in the tests above; as the first it is refused,
  // even with a placed feature beside it.
  auto first_constant = MakeInst<ElementwiseInst>(
      "add", 16, std::vector<std::shared_ptr<Tensor>>{Constant("k", ELEMENT_TYPE_INT8, 1), Feature("b", 0)},
      Feature("y", 2));
  EXPECT_DEATH(v31::assemble_elementwise(doraq, *first_constant, {}), "internal error");
}

TEST_F(V31EltwiseTest, ChannelSums) {
  struct Case {
    int8_t in_shift, out_shift;
    uint32_t param;
    int expected;  // -1: fails with `message`
    const char* message;
  };
  // With param at 0xFFFFFFFF the shift comes from the tensors: 8 - 3 = 5, while 3 - 8 is negative
  // and refused. Otherwise param gives the shift: 30 exceeds the limit of 24, and 7 is used
  // although both tensor shifts are 0.
  const Case kCases[] = {
      {8, 3, 0xFFFFFFFFu, 5, ""},
      {3, 8, 0xFFFFFFFFu, -1, "invalid shift, input shift should be greater than output"},
      {0, 0, 30, -1, "v <= 24"},
      {0, 0, 7, 7, ""},
  };
  for (const Case& c : kCases) {
    auto in = Feature("x", 0, V31Config::L_ALL_W);
    auto out = Feature("y", 2, V31Config::L_ALL_W);
    in->SetShift(c.in_shift);
    out->SetShift(c.out_shift);
    auto sum = MakeInst<ChannelSumInst>("sum", in, out);
    sum->param = c.param;
    if (c.expected < 0) {
      EXPECT_DEATH(v31::assemble_channel_reduce(doraq, *sum, {}), c.message);
      continue;
    }
    const V31BInstList words = v31::assemble_channel_reduce(doraq, *sum, {});
    ASSERT_EQ(words.size(), 8u);
    v31_test::ExpectComplete(words);
    EXPECT_EQ(static_cast<const isa::V31EltwisePoolSize&>(*words[6]).GetOutputShift(),
              static_cast<uint32_t>(c.expected));
    EXPECT_EQ(EltwiseOf(words).GetFuncCodeB(), 9u) << "operation 24";
  }
  auto max = MakeInst<ChannelMaxInst>("max", Feature("x", 0, V31Config::L_ALL_W), Feature("y", 2, V31Config::L_ALL_W));
  max->inputs[0]->SetShift(0);
  max->outputs[0]->SetShift(0);
  max->return_choice = ChannelMaxInst::INDEX_AND_VALUE;
  // Returning index and value together demands an output in the named two-channel layout, so this
  // output in L_ALL_W is refused. The same instruction passes once it returns the index alone.
  EXPECT_DEATH(v31::assemble_channel_reduce(doraq, *max, {}), "layout_series::L_128W_2C");
  max->return_choice = ChannelMaxInst::INDEX_ONLY;
  EXPECT_EQ(EltwiseOf(v31::assemble_channel_reduce(doraq, *max, {})).GetFuncCodeB(), 12u) << "operation 22";
}

TEST_F(V31EltwiseTest, CorrelationWithoutThirdInput) {
  auto a = Feature("a", 0);
  auto b = Feature("b", 1);
  auto y = Feature("y", 2);
  a->SetShift(2);
  b->SetShift(2);
  y->SetShift(1);
  CorrelationParams params;
  params.kernel_size = 1;
  params.is_multiply = 1;
  auto correlation = MakeInst<CorrelationInst>("cor", a, b, y, params);
  const V31BInstList words = v31::assemble_correlation(doraq, *correlation, {});
  ASSERT_EQ(words.size(), 11u);
  EXPECT_EQ(words[8]->GetName(), "V31TensorStride");
  EXPECT_EQ(words[9]->GetName(), "V31Eltwise");
  EXPECT_EQ(words[10]->GetName(), "V31EltwisePoolSize");
  EXPECT_EQ(EltwiseOf(words).GetModeValue(), 0u);
  // The input shifts add up under multiplication and the output's is taken off: 2 + 2 - 1 = 3.
  EXPECT_EQ(static_cast<const isa::V31EltwisePoolSize&>(*words[10]).GetOutputShift(), 3u);
  v31_test::ExpectComplete(words);
}

// A scale-quantised correlation shifts its sums by the intermediate shift its layer gives, whatever
// the shifts of its tensors; a plain one by the shifts of its tensors.
TEST_F(V31EltwiseTest, CorrelationOutputShiftOfEachForm) {
  struct Case {
    const char* name;
    bool quantised;
    uint32_t intermediate;
    uint32_t want;
  };
  // All rows use tensor shifts 2, 2 and 1, so a quantised row that fell back on them would give 3
  // instead of 6 or 0. The last row shows that an intermediate shift of 0 is a real value, not a
  // missing one. The plain row never reads its intermediate field.
  const Case kCases[] = {
      {"plain: 2 + 2 - 1", false, 0xFFFFFFFFu, 3},
      {"quantised: its intermediate shift", true, 6, 6},
      {"quantised: no shift", true, 0, 0},
  };
  for (const Case& c : kCases) {
    auto a = Feature("a", 0);
    auto b = Feature("b", 1);
    auto y = Feature("y", 2);
    a->SetShift(2);
    b->SetShift(2);
    y->SetShift(1);
    CorrelationParams params;
    params.kernel_size = 1;
    params.is_multiply = 1;
    auto correlation = MakeInst<CorrelationInst>("cor", a, b, y, params);
    if (c.quantised) {
      kernel::SQuantiParam q;
      // The intermediate shift is set both here and in the instruction's index_value. The output
      // scale 3 and output right shift 1 differ from the wanted 6 and 0, so picking either by
      // mistake would show.
      q.accu_right_shift = {static_cast<int8_t>(c.intermediate)};
      q.output_scale = {3};
      q.output_right_shift = {1};
      correlation->SetSQuantiParam(q);
      correlation->index_value = c.intermediate;
    }
    const V31BInstList words = v31::assemble_correlation(doraq, *correlation, {});
    ASSERT_EQ(words.size(), 11u) << c.name;
    EXPECT_EQ(static_cast<const isa::V31EltwisePoolSize&>(*words[10]).GetOutputShift(), c.want) << c.name;
  }
}

TEST_F(V31EltwiseTest, LookupTableOfKindTwoModeTwo) {
  auto table = PlacedFeature(doraq, "table", {1, 2, 16, 8}, V31Config::L_2H_16W_8C, 1, 1, ELEMENT_TYPE_INT16);
  // PlacedFeature supplies the SRAM placement; the type is then changed so that the tensor counts
  // as a literal table. It joins the instruction as its last input, after construction.
  table->SetTensorType(kTensorLiteral);
  auto attr = lut::LutAttrV31ForInt16::Create();
  attr->symmetry_mode = 2;
  auto lut = MakeInst<LutInst>("lut", Feature("x", 0), Feature("y", 2), attr);
  lut->inputs.push_back(table);
  const V31BInstList words = v31::assemble_lut(doraq, *lut, {});
  v31_test::ExpectComplete(words);
  ASSERT_EQ(words.size(), 13u);
  EXPECT_EQ(words[5]->GetName(), "V31Check");
  // The word's mode value is 3 while the attribute's symmetry mode is 2, so the two numbers are
  // not interchangeable.
  EXPECT_EQ(static_cast<const isa::V31Eltwise&>(*words.back()).GetModeValue(), 3u);
}

}  // namespace
}  // namespace qxdk
