// The reverse builders of element-wise and quantised arithmetic instructions: the layer class of
// each element-wise mode, the attributes taken from the instructions and their quantisation
// records, the round modes, the count checks and one graph through the whole conversion.
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "compiler/convert/convert_ir.h"
#include "qxir/conv_layers.h"
#include "qxir/elementwise_layers.h"
#include "qxir/input_layers.h"
#include "qxir/matrix_layers.h"
#include "qxir/pool_layers.h"
#include "qxir/zoned_lut_layers.h"

namespace qxdk {
namespace {

using Tensors = std::vector<std::shared_ptr<Tensor>>;
// Marks a combination of mode and record that has no layer class. The test of the layer types
// skips the entries holding it and the death test runs exactly those, so between them the two
// tests cover each row of the table both with and without a record.
constexpr auto kNone = static_cast<qxir::Layer::layer_type_t>(-1);

// The defaults give an int8 feature of 1 x 4 x 4 x 8, which is enough for tests that only count or
// copy. Tests that look at shapes or tensor kinds pass their own values.
std::shared_ptr<Tensor> InstTensor(const std::string& name, std::vector<uint32_t> dims = {1, 4, 4, 8},
                                   int32_t kind = kTensorFeature, uint32_t type = ELEMENT_TYPE_INT8) {
  auto t = Tensor::Create(name, kind, type);
  t->SetDefaultDimVectorMapper(false);
  t->SetRealDimVector(std::move(dims));
  return t;
}

// `count` features named prefix0, prefix1, ...
Tensors Features(const std::string& prefix, size_t count) {
  Tensors tensors;
  for (size_t i = 0; i < count; ++i) tensors.push_back(InstTensor(prefix + std::to_string(i)));
  return tensors;
}

// InstT needs a constructor taking a name, the inputs and the outputs. Tensor names come from the
// instruction's name: MakeInst<SumInst>("sum", 3) gets sum_in0 to sum_in2 and sum_out0. The counts
// are not checked here, which lets the count tests build instructions that a builder must refuse.
template <typename InstT>
std::shared_ptr<InstT> MakeInst(const std::string& name, size_t inputs = 1, size_t outputs = 1) {
  return std::make_shared<InstT>(name, Features(name + "_in", inputs), Features(name + "_out", outputs));
}

// A record whose every vector is set and tells its source apart.
kernel::SQuantiParam FullRecord() {
  // Each vector has two entries and no value is used twice, so a builder that copies from the
  // wrong vector, or keeps only the first entry, fails the comparison.
  kernel::SQuantiParam q;
  q.accu_right_shift = {1, 2};
  q.output_scale = {300, 301};
  q.output_right_shift = {3, 4};
  q.sumin_scale = {500, 501};
  q.sumin_left_shift = {5, 6};
  q.bias_left_shift = {7, 8};
  q.input_scale = {700, 701};
  q.input_left_shift = {9, 10};
  return q;
}

// Builders are called directly on single instructions, so the converter is made over an empty
// instruction list and Convert is not run in these tests.
class ReverseArithmeticTest : public ::testing::Test {
 protected:
  // The one layer of a builder's result, as its class; the fixture keeps the layer alive.
  template <typename LayerT>
  const LayerT& Only(const ConvertIR::LayerList& layers) {
    // This is EXPECT because the ASSERT macros can only be used in functions returning void. An
    // empty list still ends the test, since at(0) then throws.
    EXPECT_EQ(layers.size(), 1u);
    // Callers often pass the builder's result as a temporary that dies at the end of their
    // statement. This copy of the shared pointers keeps the returned reference valid until the
    // fixture is destroyed.
    kept_.insert(kept_.end(), layers.begin(), layers.end());
    // The cast checks the class of the layer itself, not just its type code, and gives null on a
    // mismatch. Throwing then stops the test before a null reference could be returned.
    const auto* layer = dynamic_cast<const LayerT*>(layers.at(0).get());
    if (layer == nullptr) throw std::runtime_error("the layer is not of the expected class");
    return *layer;
  }

  // Must stay declared before the converter: members are initialised in declaration order, and the
  // converter's initialiser takes this list.
  std::vector<std::shared_ptr<Inst>> insts_;
  ConvertIR converter_{insts_};
  ConvertIR::LayerList kept_;
};

using ReverseArithmeticDeathTest = ReverseArithmeticTest;

// ---- Element-wise ----

std::shared_ptr<ElementwiseInst> Elementwise(int32_t mode, bool quantised, int32_t round_code = 0) {
  // The instruction is made as an ADD and its mode is then overwritten, so the tests can set
  // values that name no operation, such as -1.
  auto inst = MakeElementwiseInst("e", ElementwiseInst::ADD, Features("e_in", 2), InstTensor("e_out"));
  inst->mode = mode;
  // For the arithmetic modes this field holds the round code; the comparison, bitwise and shift
  // modes ignore it.
  inst->param = round_code;
  if (quantised) inst->SetSQuantiParam(FullRecord());
  return inst;
}

// One mode with the layer type expected without a quantisation record and the one expected with
// it. No row of the table has both: a mode is either plain, quantised or refused in both forms.
struct ModeCase {
  int32_t mode;
  qxir::Layer::layer_type_t plain;
  qxir::Layer::layer_type_t quantised;
};
// Multiply and subtract change places between the two groups: modes 1 and 2 are multiply and
// subtract, while 13 and 14 are subtract and multiply. The quantised codes can therefore not be
// derived from the plain ones by adding 12.
const ModeCase kModeCases[] = {
    {0, qxir::Layer::ElementwiseAdd, kNone},
    {1, qxir::Layer::ElementwiseMul, kNone},
    {2, qxir::Layer::ElementwiseSub, kNone},
    {3, qxir::Layer::ElementwiseDiv, kNone},
    {12, kNone, qxir::Layer::SELEMENTWISE_ADD},
    {13, kNone, qxir::Layer::SELEMENTWISE_SUB},
    {14, kNone, qxir::Layer::SELEMENTWISE_MUL},
    {15, kNone, qxir::Layer::SElementwiseDiv},
    {18, qxir::Layer::ElmentwiseBitAnd, kNone},
    {19, qxir::Layer::ElmentwiseBitOr, kNone},
    {20, qxir::Layer::ElmentwiseBitXor, kNone},
    {21, qxir::Layer::ElmentwiseEqual, kNone},
    {22, qxir::Layer::ElmentwiseNotEqual, kNone},
    {23, qxir::Layer::ElmentwiseGreater, kNone},
    {24, qxir::Layer::ElmentwiseLess, kNone},
    {25, qxir::Layer::ElmentwiseGreaterOrEqual, kNone},
    {26, qxir::Layer::ElmentwiseLessOrEqual, kNone},
    {34, qxir::Layer::ElmentwiseLogicalShift, kNone},
    {35, qxir::Layer::ElmentwiseArithShift, kNone},
    // Modes of the hardware forms have no layer of their own.
    {4, kNone, kNone},
    {28, kNone, kNone},
    {38, kNone, kNone},
    {-1, kNone, kNone},
};

// Runs the 19 combinations that have a class: 15 plain modes without a record and 4 quantised
// modes with one.
TEST_F(ReverseArithmeticTest, EveryElementwiseModeGivesItsClassWithOrWithoutRecord) {
  for (const auto& c : kModeCases) {
    for (const bool quantised : {false, true}) {
      const auto want = quantised ? c.quantised : c.plain;
      if (want == kNone) continue;
      const auto layers = converter_.BuildElementwise(*Elementwise(c.mode, quantised));
      // Has to be ASSERT, because the checks after it index the first layer.
      ASSERT_EQ(layers.size(), 1u) << c.mode;
      EXPECT_EQ(layers[0]->GetLayerType(), want)
          << "mode " << c.mode << (quantised ? " with" : " without") << " record";
      EXPECT_EQ(layers[0]->name, "e");
      EXPECT_EQ(layers[0]->input_tensors.size(), 2u);
      EXPECT_EQ(layers[0]->output_tensors.size(), 1u);
    }
  }
}

// Runs the other 27 combinations of the table: plain modes given a record, quantised modes lacking
// one, and modes refused either way. GoogleTest runs suites whose name ends in DeathTest before
// the others, which is why the fixture has a second name.
TEST_F(ReverseArithmeticDeathTest, ElementwiseModesWithoutTheirClassEndTheRun) {
  for (const auto& c : kModeCases) {
    for (const bool quantised : {false, true}) {
      if ((quantised ? c.quantised : c.plain) != kNone) continue;
      // The message prints the mode as an unsigned number, so -1 is expected as 4294967295.
      const std::string want = "ERROR: cannot convert " + std::to_string(static_cast<uint32_t>(c.mode)) + "\n";
      // The statement runs in a child process, so the exit with code 2 does not stop the loop and
      // the fixture's converter is unchanged for the next case.
      EXPECT_EXIT(converter_.BuildElementwise(*Elementwise(c.mode, quantised)), ::testing::ExitedWithCode(2), want)
          << "mode " << c.mode << (quantised ? " with" : " without") << " record";
    }
  }
  // The loop's pattern may match anywhere in the error output. These two are anchored at both
  // ends, so nothing else may be printed. Mode 0 is a valid plain mode and is refused here only
  // because of its record.
  EXPECT_EXIT(converter_.BuildElementwise(*Elementwise(0, true)), ::testing::ExitedWithCode(2),
              "^ERROR: cannot convert 0\n$");
  EXPECT_EXIT(converter_.BuildElementwise(*Elementwise(-1, false)), ::testing::ExitedWithCode(2),
              "^ERROR: cannot convert 4294967295\n$");
}

TEST_F(ReverseArithmeticTest, ElementwiseRoundCodesBecomeRoundModes) {
  struct Case {
    int32_t code;
    qxir::round_mode_t mode;
    bool rounding;
  };
  // Only code 1 switches rounding on. Floor and ceil set the round mode but leave enable_rounding
  // false, so a check of the flag alone could not tell 0 from 2.
  const Case kCases[] = {{0, qxir::round_mode_t::FLOOR, false},
                         {1, qxir::round_mode_t::ROUND, true},
                         {2, qxir::round_mode_t::CEIL, false}};
  for (const auto& c : kCases) {
    const auto& add = Only<qxir::ElementwiseAdd>(converter_.BuildElementwise(*Elementwise(0, false, c.code)));
    EXPECT_EQ(add.round_mode, c.mode) << c.code;
    EXPECT_EQ(add.enable_rounding, c.rounding) << c.code;
    const auto& div = Only<qxir::ElementwiseDiv>(converter_.BuildElementwise(*Elementwise(3, false, c.code)));
    EXPECT_EQ(div.round_mode, c.mode) << c.code;
    EXPECT_EQ(div.enable_rounding, c.rounding) << c.code;
  }
  // The comparison, bitwise and shift modes do not read the round code.
  EXPECT_EQ(converter_.BuildElementwise(*Elementwise(34, false, 7))[0]->GetLayerType(),
            qxir::Layer::ElmentwiseLogicalShift);
  // Neither 7 nor -3 is a valid round code. That the layers are built at all shows the code is not
  // looked at; an arithmetic mode would end the run, as the next test shows.
  EXPECT_EQ(converter_.BuildElementwise(*Elementwise(21, false, -3))[0]->GetLayerType(), qxir::Layer::ElmentwiseEqual);
}

// Tries the values just outside the valid range of 0 to 2, one on a plain mode and one on a
// quantised mode. Unlike the mode in the other message, the round code is printed signed.
TEST_F(ReverseArithmeticDeathTest, AnInvalidRoundCodeEndsTheRun) {
  EXPECT_EXIT(converter_.BuildElementwise(*Elementwise(1, false, 3)), ::testing::ExitedWithCode(2),
              "^ERROR: cannot handle qxdk round mode 3\n$");
  EXPECT_EXIT(converter_.BuildElementwise(*Elementwise(12, true, -1)), ::testing::ExitedWithCode(2),
              "^ERROR: cannot handle qxdk round mode -1\n$");
}

TEST_F(ReverseArithmeticTest, QuantisedElementwiseLayersTakeTheirRecordVectors) {
  const kernel::SQuantiParam q = FullRecord();
  // Add and subtract carry all seven vectors; the round code decides over the class default.
  const auto& add = Only<qxir::SElementwiseAdd>(converter_.BuildElementwise(*Elementwise(12, true, 2)));
  // Comparing against one shared record shows that each field is filled from the vector of the
  // same name.
  EXPECT_EQ(add.output_scale, q.output_scale);
  EXPECT_EQ(add.accu_right_shift, q.accu_right_shift);
  EXPECT_EQ(add.output_right_shift, q.output_right_shift);
  EXPECT_EQ(add.sumin_scale, q.sumin_scale);
  EXPECT_EQ(add.sumin_left_shift, q.sumin_left_shift);
  EXPECT_EQ(add.input_scale, q.input_scale);
  EXPECT_EQ(add.input_left_shift, q.input_left_shift);
  // The instruction was built with round code 2, which gives ceil and leaves the rounding flag
  // off.
  EXPECT_EQ(add.round_mode, qxir::round_mode_t::CEIL);
  EXPECT_FALSE(add.enable_rounding);
  // Subtract is only sampled: two of the vectors and the round code, this time 1, so that the flag
  // is also seen switched on.
  const auto& sub = Only<qxir::SElementwiseSub>(converter_.BuildElementwise(*Elementwise(13, true, 1)));
  EXPECT_EQ(sub.sumin_scale, q.sumin_scale);
  EXPECT_EQ(sub.input_left_shift, q.input_left_shift);
  EXPECT_EQ(sub.round_mode, qxir::round_mode_t::ROUND);
  EXPECT_TRUE(sub.enable_rounding);

  // Multiply and divide take only the requantisation of the result.
  const auto& mul = Only<qxir::SElementwiseMul>(converter_.BuildElementwise(*Elementwise(14, true, 0)));
  EXPECT_EQ(mul.output_scale, q.output_scale);
  EXPECT_EQ(mul.accu_right_shift, q.accu_right_shift);
  EXPECT_EQ(mul.output_right_shift, q.output_right_shift);
  // The record has values for these vectors, so finding them empty means the builder left them
  // out, not that there was nothing to copy.
  EXPECT_TRUE(mul.sumin_scale.empty());
  EXPECT_TRUE(mul.sumin_left_shift.empty());
  EXPECT_TRUE(mul.bias_left_shift.empty());
  EXPECT_EQ(mul.round_mode, qxir::round_mode_t::FLOOR);
  const auto& div = Only<qxir::SElementwiseDiv>(converter_.BuildElementwise(*Elementwise(15, true, 1)));
  EXPECT_EQ(div.output_scale, q.output_scale);
  EXPECT_EQ(div.output_right_shift, q.output_right_shift);
  EXPECT_TRUE(div.enable_rounding);
  EXPECT_FALSE(div.table_param_is_str);
}

TEST_F(ReverseArithmeticTest, ElementwiseConstantOperandsKeepFourDimensions) {
  // A bias of 4 x 1 x 1 x 1 would be [4] as a bias and a literal of 1 x 1 x 1 x 8 would be [8]
  // as a channel vector; operands keep all four dimensions whatever their tensor type.
  auto bias = InstTensor("bias", {4, 1, 1, 1}, kTensorBias, ELEMENT_TYPE_INT32);
  auto literal = InstTensor("lit", {1, 1, 1, 8}, kTensorLiteralFeature);
  // One value for each of the 8 channels. The values all differ, so the data check further down
  // would also notice a changed order.
  literal->SetData<int8_t>(std::vector<int8_t>{1, 2, 3, 4, 5, 6, 7, 8});
  // The bias is placed first and the literal second, and the checks below rely on the layer
  // keeping that order.
  auto inst = MakeElementwiseInst("e", ElementwiseInst::ADD, {bias, literal}, InstTensor("out"));
  const auto layers = converter_.BuildElementwise(*inst);
  ASSERT_EQ(layers.size(), 1u);
  EXPECT_EQ(layers[0]->input_tensors[0]->shape, (std::vector<uint32_t>{4, 1, 1, 1}));
  // The element type comes from the tensor too: the bias stays int32 beside an int8 literal.
  EXPECT_EQ(layers[0]->input_tensors[0]->element_type, qxir::Tensor::INT32);
  EXPECT_EQ(layers[0]->input_tensors[1]->shape, (std::vector<uint32_t>{1, 1, 1, 8}));
  EXPECT_EQ(layers[0]->input_tensors[1]->data, (std::vector<int8_t>{1, 2, 3, 4, 5, 6, 7, 8}));
  EXPECT_EQ(layers[0]->output_tensors[0]->shape, (std::vector<uint32_t>{1, 4, 4, 8}));
}

TEST_F(ReverseArithmeticDeathTest, AMissingElementwiseOperandIsReported) {
  auto inst = Elementwise(0, false);
  // The list still has two entries, so the input count is right and the null itself is what gets
  // reported. The message names the instruction, as there is no tensor to name.
  inst->inputs[1] = nullptr;
  EXPECT_EXIT(converter_.BuildElementwise(*inst), ::testing::ExitedWithCode(2),
              "^ERROR: converting a nullptr of Tensor, that should not be nullptr in e\n$");
}

// ---- Softmax ----

TEST_F(ReverseArithmeticTest, SoftmaxTakesItsTableAndShiftsAndOnlyARecordsRounding) {
  auto inst = MakeInst<SoftmaxOutputInst>("s");
  inst->preserve_shape_ = true;
  // The instruction holds a number where the layer has a flag. A value of 2 shows that other
  // non-zero values than 1 also become true.
  inst->max_value_only_ = 2;
  inst->exp_table_ = {10, 20, 30};
  // A negative shift must reach the layer with its sign.
  inst->exp_shift_ = -5;
  inst->softmax_flag_a_ = 7;
  inst->softmax_param_d_ = 9;  // not a round code; not read without a record
  const auto& plain = Only<qxir::SoftmaxLayer>(converter_.BuildSoftmaxOutput(*inst));
  EXPECT_EQ(plain.name, "s");
  EXPECT_TRUE(plain.preserve_shape);
  EXPECT_TRUE(plain.max_value_only);
  EXPECT_EQ(plain.exp_table, (std::vector<int32_t>{10, 20, 30}));
  EXPECT_EQ(plain.exp_shift, -5);
  EXPECT_EQ(plain.middle_right_shift, 7);
  EXPECT_FALSE(plain.table_param_is_str);
  // Without a record the requantisation vectors stay empty and the round mode stays UNSET. The 9
  // set above is not a round code, so reading it here would not go unnoticed.
  EXPECT_TRUE(plain.output_scale.empty());
  EXPECT_TRUE(plain.accu_right_shift.empty());
  EXPECT_TRUE(plain.output_right_shift.empty());
  EXPECT_EQ(plain.round_mode, qxir::round_mode_t::UNSET);
  EXPECT_FALSE(plain.enable_rounding);
  EXPECT_EQ(plain.input_tensors[0]->shape, (std::vector<uint32_t>{1, 4, 4, 8}));

  auto quantised = MakeInst<SoftmaxOutputInst>("sq");
  quantised->SetSQuantiParam(FullRecord());
  // With a record this field is read as the round code, and 1 gives ROUND with the rounding flag
  // on.
  quantised->softmax_param_d_ = 1;
  const auto& s = Only<qxir::SoftmaxLayer>(converter_.BuildSoftmaxOutput(*quantised));
  // Neither flag was set on this instruction, so both are expected false in the layer.
  EXPECT_FALSE(s.preserve_shape);
  EXPECT_FALSE(s.max_value_only);
  EXPECT_EQ(s.output_scale, FullRecord().output_scale);
  EXPECT_EQ(s.accu_right_shift, FullRecord().accu_right_shift);
  EXPECT_EQ(s.output_right_shift, FullRecord().output_right_shift);
  EXPECT_EQ(s.round_mode, qxir::round_mode_t::ROUND);
  EXPECT_TRUE(s.enable_rounding);
}

// ---- Rescale, stepwise fit, sum ----

TEST_F(ReverseArithmeticTest, RescaleTakesScalesAndShiftsAndKeepsRounding) {
  auto inst = MakeInst<RescaleInst>("r");
  // The layer is expected to have rounding on even though this flag is false, so the flag does not
  // decide the layer's rounding.
  inst->rescale_flag_ = false;
  inst->SetSQuantiParam(FullRecord());
  const auto& r = Only<qxir::Rescale>(converter_.BuildRescale(*inst));
  EXPECT_EQ(r.output_scale, FullRecord().output_scale);
  EXPECT_EQ(r.output_right_shift, FullRecord().output_right_shift);
  EXPECT_TRUE(r.enable_rounding);

  // A rescale without a record is accepted and gives empty vectors, whereas a sum or a layer norm
  // without one is an internal error.
  const auto& bare = Only<qxir::Rescale>(converter_.BuildRescale(*MakeInst<RescaleInst>("bare")));
  EXPECT_TRUE(bare.output_scale.empty());
  EXPECT_TRUE(bare.output_right_shift.empty());
}

TEST_F(ReverseArithmeticTest, StepwiseFitCopiesBothTables) {
  auto inst = MakeInst<StepwiseFitInst>("fit");
  inst->boundary_table_ = {-100, 0, 100};
  // This table has one entry more than the boundaries, 4 against 3, so a builder that swapped the
  // two would fail.
  inst->stepwise_values_ = {-128, 0, 5, 127};
  const auto& fit = Only<qxir::StepwiseFit>(converter_.BuildStepwiseFit(*inst));
  EXPECT_EQ(fit.boundary_table, inst->boundary_table_);
  EXPECT_EQ(fit.output_table, inst->stepwise_values_);
}

TEST_F(ReverseArithmeticTest, SumTakesItsDimAndRecord) {
  auto inst = MakeInst<SumInst>("sum");
  inst->reduce_dim_index = 2;
  // A sum cannot do without its record; the test after this one leaves it out.
  inst->SetSQuantiParam(FullRecord());
  const auto& sum = Only<qxir::SSumLayer>(converter_.BuildSum(*inst));
  EXPECT_EQ(sum.dim, 2);
  EXPECT_EQ(sum.output_scale, FullRecord().output_scale);
  EXPECT_EQ(sum.accu_right_shift, FullRecord().accu_right_shift);
  EXPECT_EQ(sum.output_right_shift, FullRecord().output_right_shift);
}

TEST_F(ReverseArithmeticDeathTest, ASumWithoutRecordIsAnInternalError) {
  // EXPECT_DEATH accepts any failing end of the process and checks only the message, unlike the
  // ordinary conversion errors, which must exit with code 2.
  EXPECT_DEATH(converter_.BuildSum(*MakeInst<SumInst>("sum")),
               "internal error: sum sum has no quantisation parameters");
}

// ---- Correlation ----

std::shared_ptr<CorrelationInst> Correlation(bool is_multiply) {
  // The five sizes are all different, so two fields exchanged on the way to the layer would show.
  CorrelationParams params;
  params.kernel_size = 3;
  params.max_displacement = 4;
  params.stride1 = 2;
  params.stride2 = 5;
  params.pad_size = 6;
  params.is_multiply = is_multiply ? 1 : 0;
  auto a = InstTensor("a", {1, 4, 4, 2});
  auto b = InstTensor("b", {1, 4, 4, 2});
  auto out = InstTensor("out", {1, 4, 4, 2});
  // Only the 7 is used for the inter shift. The 1 here and the 2 in the other operand are there to
  // expose a wrong index: using that 2 would make the multiply case 7 + 2 - 3 = 6, not 9.
  a->SetShifts({7, 1});
  b->SetShifts({2, 5});  // the second entry counts
  out->SetShift(3);
  return MakeCorrelationInst("corr", a, b, out, params);
}

TEST_F(ReverseArithmeticTest, CorrelationWithoutRecordLeavesTheInterShiftUncomputed) {
  auto inst = Correlation(false);
  const auto& corr = Only<qxir::Correlation>(converter_.BuildCorrelation(*inst));
  EXPECT_EQ(corr.kernel_size, 3u);
  EXPECT_EQ(corr.max_displacement, 4u);
  EXPECT_EQ(corr.stride1, 2u);
  EXPECT_EQ(corr.stride2, 5u);
  EXPECT_EQ(corr.pad_size, 6u);
  EXPECT_FALSE(corr.is_multiply);
  // All bits set means that no inter shift has been computed yet. The plain builder leaves this
  // mark in place.
  EXPECT_EQ(inst->index_value, 0xFFFFFFFFu);
}

TEST_F(ReverseArithmeticTest, QuantisedCorrelationComputesTheInterShiftOnceAndKeepsIt) {
  struct Case {
    const char* name;
    bool is_multiply;
    uint32_t want;
  };
  // Shifts: first of input 0 is 7, second of input 1 is 5, the output's is 3.
  const Case kCases[] = {{"multiply: 7 + 5 - 3", true, 9}, {"subtract: max(7, 5) - 3", false, 4}};
  for (const auto& c : kCases) {
    auto inst = Correlation(c.is_multiply);
    inst->SetSQuantiParam(FullRecord());
    // Building also writes to the instruction: the mark for an uncomputed shift is replaced by the
    // result, which the check of index_value reads back.
    const auto& corr = Only<qxir::SCorrelation>(converter_.BuildCorrelation(*inst));
    EXPECT_EQ(corr.inter_right_shift, c.want) << c.name;
    EXPECT_EQ(inst->index_value, c.want) << c.name;
    EXPECT_EQ(corr.is_multiply, c.is_multiply) << c.name;
    EXPECT_EQ(corr.kernel_size, 3u) << c.name;
    EXPECT_EQ(corr.pad_size, 6u) << c.name;
    EXPECT_EQ(corr.accu_right_shift, FullRecord().accu_right_shift) << c.name;
    EXPECT_EQ(corr.output_scale, FullRecord().output_scale) << c.name;
    EXPECT_EQ(corr.output_right_shift, FullRecord().output_right_shift) << c.name;
  }

  // A value already kept is used as it is, even when the shifts say otherwise.
  auto kept = Correlation(true);
  kept->SetSQuantiParam(FullRecord());
  // The shifts would give 9, so reading 12 proves that the kept value wins. Changing the shifts
  // after a quantised build therefore does not change the inter shift of later builds.
  kept->index_value = 12;
  EXPECT_EQ(Only<qxir::SCorrelation>(converter_.BuildCorrelation(*kept)).inter_right_shift, 12u);

  // The second operand needs a second shift.
  auto short_list = Correlation(true);
  short_list->SetSQuantiParam(FullRecord());
  // The replacement has a single shift, so reading its second entry throws. This failure is an
  // exception and not an exit with code 2. The inter shift of this instruction is still
  // uncomputed, so the shifts really are read.
  short_list->inputs[1] = InstTensor("b1", {1, 4, 4, 1});
  short_list->inputs[1]->SetShift(2);
  EXPECT_THROW(converter_.BuildCorrelation(*short_list), std::out_of_range);
}

// ---- Scaled ReLU ----

TEST_F(ReverseArithmeticTest, ScaleReluFormFollowsThePositiveShifts) {
  auto one_sided = MakeInst<ScaleRelu>("relu");
  one_sided->scale_values_ = {11, 12};
  one_sided->scale_shifts_ = {1, 2};
  // Filling the values without the shifts keeps the instruction one-sided, because relu_shifts_a_
  // alone selects the form.
  one_sided->relu_values_a_ = {99};  // read only by the two-sided form
  const auto& scale = Only<qxir::ScaleRelu>(converter_.BuildScaleRelu(*one_sided));
  EXPECT_EQ(scale.scales, (std::vector<int32_t>{11, 12}));
  EXPECT_EQ(scale.shifts, (std::vector<int8_t>{1, 2}));

  // The two-sided form needs a second input, and the layer must list both.
  auto two_sided = MakeInst<ScaleRelu>("prelu", 2);
  // Not read by this form; the 99 would show up if the builder took the one-sided scales.
  two_sided->scale_values_ = {99};
  two_sided->relu_values_a_ = {21};
  // A non-empty list here is what selects the two-sided layer. The three shift lists go to
  // different places: a to the positive side, b to the accumulator and c to the negative side.
  two_sided->relu_shifts_a_ = {3};
  two_sided->relu_shifts_b_ = {4};
  two_sided->relu_values_b_ = {22};
  two_sided->relu_shifts_c_ = {5};
  const auto& prelu = Only<qxir::SPRelu>(converter_.BuildScaleRelu(*two_sided));
  EXPECT_EQ(prelu.positive_scale, (std::vector<int32_t>{21}));
  EXPECT_EQ(prelu.positive_right_shift, (std::vector<int8_t>{3}));
  EXPECT_EQ(prelu.accu_right_shift, (std::vector<int8_t>{4}));
  EXPECT_EQ(prelu.negative_scale, (std::vector<int32_t>{22}));
  EXPECT_EQ(prelu.negative_right_shift, (std::vector<int8_t>{5}));
  EXPECT_EQ(prelu.input_tensors.size(), 2u);
}

// ---- Layer norm ----

TEST_F(ReverseArithmeticTest, LayerNormWidensItsParametersWithTheirSign) {
  auto inst = MakeInst<LayerNormInst>("norm", 2);
  // The ends of the signed 16-bit range and -1. Widened without their sign, -32768 would arrive as
  // 32768 and -1 as 65535.
  inst->gamma_values_ = {-32768, 32767, -1};
  inst->beta_values_ = {5, -6};
  // The same check for the 8-bit shifts: -1 must not become 255, nor the -128 below become 128.
  inst->gamma_shifts_ = {-1, 127};
  inst->beta_shifts_ = {-128};
  // This is the layer norm's round code; 2 is expected as ceil with the rounding flag off.
  inst->layer_norm_param_ = 2;
  inst->SetSQuantiParam(FullRecord());
  const auto& norm = Only<qxir::LayerNormLayer>(converter_.BuildLayerNorm(*inst));
  EXPECT_EQ(norm.gamma_, (std::vector<int32_t>{-32768, 32767, -1}));
  EXPECT_EQ(norm.beta_, (std::vector<int32_t>{5, -6}));
  EXPECT_EQ(norm.gamma_shift_, (std::vector<int32_t>{-1, 127}));
  EXPECT_EQ(norm.beta_shift_, (std::vector<int32_t>{-128}));
  EXPECT_EQ(norm.output_scale, FullRecord().output_scale);
  EXPECT_EQ(norm.accu_right_shift, FullRecord().accu_right_shift);
  EXPECT_EQ(norm.output_right_shift, FullRecord().output_right_shift);
  EXPECT_EQ(norm.round_mode, qxir::round_mode_t::CEIL);
  EXPECT_FALSE(norm.enable_rounding);
  EXPECT_FALSE(norm.table_param_is_str);
}

TEST_F(ReverseArithmeticDeathTest, ALayerNormWithoutRecordIsAnInternalError) {
  // The instruction has the two inputs a layer norm needs, so the absent record is the only thing
  // wrong with it.
  EXPECT_DEATH(converter_.BuildLayerNorm(*MakeInst<LayerNormInst>("norm", 2)), "internal error: \nPlease contact");
}

// ---- Count checks ----

TEST_F(ReverseArithmeticDeathTest, WrongCountsEndTheRunInputsFirst) {
  struct Case {
    const char* what;
    std::function<void(ConvertIR&)> build;
    const char* message;
  };
  // Adds a record so that sums and layer norms reach their count check and cannot end in the
  // internal error for an absent record.
  auto quantised = [](auto inst) {
    inst->SetSQuantiParam(FullRecord());
    return inst;
  };
  // Setting the positive shifts makes the instruction two-sided, which raises the required number
  // of inputs from 1 to 2.
  auto prelu = [](size_t inputs) {
    auto inst = MakeInst<ScaleRelu>("p", inputs);
    inst->relu_shifts_a_ = {1};
    return inst;
  };
  // Cuts or pads the lists of a valid correlation. With 1 and 2 it drops the second input and adds
  // an output; with 2 and 2 the inputs stay as they are and only the outputs are wrong.
  auto correlation = [](size_t inputs, size_t outputs) {
    auto inst = Correlation(true);
    inst->inputs.resize(inputs, InstTensor("extra"));
    inst->outputs.resize(outputs, InstTensor("extra_out"));
    return inst;
  };
  // The patterns are anchored at both ends, so each must match the whole error output. A second
  // message after the first would fail the case.
  const Case kCases[] = {
      {"softmax inputs", [](ConvertIR& c) { c.BuildSoftmaxOutput(*MakeInst<SoftmaxOutputInst>("s", 2)); },
       "^ERROR: s has 2 inputs, should be 1\n$"},
      {"softmax outputs", [](ConvertIR& c) { c.BuildSoftmaxOutput(*MakeInst<SoftmaxOutputInst>("s", 1, 2)); },
       "^ERROR: s has 2 outputs, should be 1\n$"},
      {"rescale inputs", [&](ConvertIR& c) { c.BuildRescale(*quantised(MakeInst<RescaleInst>("r", 2))); },
       "^ERROR: r has 2 inputs, should 1\n$"},
      {"rescale outputs", [&](ConvertIR& c) { c.BuildRescale(*quantised(MakeInst<RescaleInst>("r", 1, 0))); },
       "^ERROR: r has 0 outputs, should be 1\n$"},
      {"stepwise fit inputs", [](ConvertIR& c) { c.BuildStepwiseFit(*MakeInst<StepwiseFitInst>("f", 2)); },
       "^ERROR: f has 2 inputs, should be 1\n$"},
      {"stepwise fit outputs", [](ConvertIR& c) { c.BuildStepwiseFit(*MakeInst<StepwiseFitInst>("f", 1, 2)); },
       "^ERROR: f has 2 outputs, should be 1\n$"},
      {"correlation inputs", [&](ConvertIR& c) { c.BuildCorrelation(*correlation(1, 2)); },
       "^ERROR: corr has 1 inputs, should be 2\n$"},
      {"correlation outputs", [&](ConvertIR& c) { c.BuildCorrelation(*correlation(2, 2)); },
       "^ERROR: corr has 2 outputs, should be 1\n$"},
      {"scale relu inputs", [](ConvertIR& c) { c.BuildScaleRelu(*MakeInst<ScaleRelu>("p", 2)); },
       "^ERROR: p has 2 inputs, should be 1\n$"},
      {"two-sided scale relu with one input", [&](ConvertIR& c) { c.BuildScaleRelu(*prelu(1)); },
       "^ERROR: p has 1 inputs, should be 2\n$"},
      {"two-sided scale relu outputs",
       [&](ConvertIR& c) {
         // The helper gives two inputs and one output, so the output added next is the only wrong
         // count.
         auto inst = prelu(2);
         inst->outputs.push_back(InstTensor("o2"));
         c.BuildScaleRelu(*inst);
       },
       "^ERROR: p has 2 outputs, should be 1\n$"},
      {"sum inputs", [&](ConvertIR& c) { c.BuildSum(*quantised(MakeInst<SumInst>("sum", 3))); },
       "^ERROR: sum has 3 inputs, should be 1\n$"},
      {"sum outputs", [&](ConvertIR& c) { c.BuildSum(*quantised(MakeInst<SumInst>("sum", 1, 2))); },
       "^ERROR: sum has 2 outputs, should be 1\n$"},
      {"layer norm inputs", [&](ConvertIR& c) { c.BuildLayerNorm(*quantised(MakeInst<LayerNormInst>("n", 1, 2))); },
       "^ERROR: n has 1 inputs, should be 2\n$"},
      {"layer norm outputs", [&](ConvertIR& c) { c.BuildLayerNorm(*quantised(MakeInst<LayerNormInst>("n", 2, 2))); },
       "^ERROR: n has 2 outputs, should be 1\n$"},
  };
  for (const auto& c : kCases) {
    // Each case ends a child process, so one converter serves them all.
    EXPECT_EXIT(c.build(converter_), ::testing::ExitedWithCode(2), c.message) << c.what;
  }
}

// ---- A whole graph ----

TEST(ReverseArithmeticGraphTest, InputAddAndSoftmaxComeBackSharingTheirTensors) {
  auto raw = InstTensor("raw");
  auto x = InstTensor("x");
  auto bias = InstTensor("c", {1, 1, 1, 8}, kTensorLiteralFeature);
  // Eight equal values, one per channel of the 1 x 1 x 1 x 8 literal.
  bias->SetData<int8_t>(std::vector<int8_t>(8, 3));
  auto sum = InstTensor("sum");
  auto probs = InstTensor("probs");
  probs->SetAsModelOutput();
  auto add = MakeElementwiseInst("add", ElementwiseInst::ADD, {x, bias}, sum);
  // Round code 1, which the last check expects back as ROUND in the layer.
  add->param = 1;
  auto softmax = std::make_shared<SoftmaxOutputInst>("softmax", Tensors{sum}, Tensors{probs});
  // The instructions are linked only by shared tensors: x is the output of the input instruction
  // and an operand of the add, and sum links the add to the softmax.
  const std::vector<std::shared_ptr<Inst>> insts = {std::make_shared<QuantiInputInst>("in", Tensors{raw}, Tensors{x}),
                                                    add, softmax};
  ConvertIR back(insts);
  const auto layers = back.Convert();
  // Three instructions give three layers. The literal gets no layer of its own; its data is found
  // on the add's second input instead.
  ASSERT_EQ(layers.size(), 3u);
  EXPECT_EQ(layers[0]->GetLayerType(), qxir::Layer::QuantiInput);
  EXPECT_EQ(layers[1]->GetLayerType(), qxir::Layer::ElementwiseAdd);
  EXPECT_EQ(layers[2]->GetLayerType(), qxir::Layer::Softmax);
  // Compares pointers, not contents: the reader must hold the very tensor its writer produced. Two
  // equal copies would fail.
  EXPECT_EQ(layers[1]->input_tensors[0], layers[0]->output_tensors[0]);
  EXPECT_EQ(layers[1]->input_tensors[1]->data, std::vector<int8_t>(8, 3));
  EXPECT_EQ(layers[2]->input_tensors[0], layers[1]->output_tensors[0]);
  EXPECT_TRUE(layers[2]->output_tensors[0]->is_model_output);
  EXPECT_EQ(dynamic_cast<const qxir::ElementwiseAdd&>(*layers[1]).round_mode, qxir::round_mode_t::ROUND);
}

}  // namespace
}  // namespace qxdk
