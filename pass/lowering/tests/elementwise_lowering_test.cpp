// The elementwise lowering routines one by one: data replication, shift inputs, rescales,
// operand order and the multiply-add split, scaled division, the multiply-add merge, and the broadcasts along h, w and
// c.
#include "pass/lowering/elementwise_lowering.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/lut_attr.h"
#include "inst/conv_insts.h"
#include "inst/elementwise_insts.h"
#include "inst/lut_insts.h"
#include "inst/shape_insts.h"
#include "testsupport/pass/pass_test_support.h"

namespace qxdk::testing {
namespace {

using pass::PassManager;

// A root tensor of `kind` with the default mapper, extent `dims` and one shift.
std::shared_ptr<Tensor> MakeTensor(const std::string& name, const T4<uint32_t>& dims, int8_t shift = 0,
                                   int32_t kind = kTensorFeature, uint32_t type = ELEMENT_TYPE_INT8) {
  // The extent is given in n, h, w, c order, so axis index 3 means c wherever a test names an axis
  // by number. The shift set here is a single value for the tensor; tests that need a value per
  // channel call SetChannelShifts afterwards.
  auto t = Tensor::Create(name, kind, type);
  t->SetDefaultDimVectorMapper(false);
  t->SetRealDimVector({dims.n, dims.h, dims.w, dims.c});
  t->SetShift(shift);
  return t;
}

// Per-channel shifts along c.
void SetChannelShifts(Tensor& t, std::vector<int8_t> shifts) {
  // Axis 3 is c in the n, h, w, c order that MakeTensor uses. The list must hold one shift per
  // channel, so a tensor of two channels takes two entries.
  t.attributes->shift_scale_axes = {3};
  t.SetShifts(std::move(shifts));
}

std::vector<int8_t> Int8Data(const std::shared_ptr<Tensor>& t) { return t->GetData<int8_t>(); }

// Comparing names in order checks both which tensors an instruction reads and the slot each one
// sits in, which matters because the lowered modes tell their shift literals apart by position.
std::vector<std::string> InputNames(const Inst& inst) {
  std::vector<std::string> names;
  for (const auto& t : inst.inputs) names.push_back(t->name);
  return names;
}

// ---- Typed data replication ----

TEST(ElementwiseDataReplicationTest, RepeatsReplicatesAndBroadcasts) {
  // The extent already says n = 2, but the data holds the three values of a single batch. The
  // repeat fills in the second batch behind the first, growing the data from 3 to 6 values in the
  // tensor itself.
  auto repeated = MakeTensor("r", {2, 1, 1, 3}, 0, kTensorLiteral);
  repeated->SetData(std::vector<int8_t>{1, 2, 3});
  EXPECT_TRUE(pass::RepeatDataAlongN(ELEMENT_TYPE_INT8, *repeated, 2));
  EXPECT_EQ(repeated->GetData<int8_t>(), (std::vector<int8_t>{1, 2, 3, 1, 2, 3}));

  // Here the copy goes from one tensor to another. Since c is the innermost axis, the four copies
  // of a value lie next to each other: 5 fills channels 0 to 3 of the first column and 7 those of
  // the second.
  auto source = MakeTensor("s", {1, 1, 2, 1}, 0, kTensorLiteral, ELEMENT_TYPE_INT16);
  source->SetData(std::vector<int16_t>{5, 7});
  auto target = MakeTensor("t", {1, 1, 2, 4}, 0, kTensorLiteral, ELEMENT_TYPE_INT16);
  EXPECT_TRUE(pass::ReplicateDataAlongC(ELEMENT_TYPE_INT16, *target, *source, 4));
  EXPECT_EQ(target->GetData<int16_t>(), (std::vector<int16_t>{5, 5, 5, 5, 7, 7, 7, 7}));

  // The row has h = 1 and the target h = 3, so the three target rows read row 0. The block of four
  // values therefore repeats as a whole, unlike the copy along c, which repeats single values.
  auto row = MakeTensor("row", {1, 1, 2, 2}, 0, kTensorLiteral, ELEMENT_TYPE_INT32);
  row->SetData(std::vector<int32_t>{10, 11, 20, 21});
  auto rows = MakeTensor("rows", {1, 3, 2, 2}, 0, kTensorLiteral, ELEMENT_TYPE_INT32);
  pass::BroadcastDataByIndex(ELEMENT_TYPE_INT32, *rows, *row, {1, 3, 2, 2});
  EXPECT_EQ(rows->GetData<int32_t>(), (std::vector<int32_t>{10, 11, 20, 21, 10, 11, 20, 21, 10, 11, 20, 21}));
}

// The helpers turn down a type in different ways. For BOOL8, RepeatDataAlongN returns false and
// leaves the decision to its caller, while for FLOAT64 it ends the process. BroadcastDataByIndex
// has no result to report with, so it ends the process on BOOL8 too.
TEST(ElementwiseDataReplicationDeathTest, RefusesTypesWithoutABody) {
  auto t = MakeTensor("b", {2, 1, 1, 1}, 0, kTensorLiteral, ELEMENT_TYPE_BOOL8);
  EXPECT_FALSE(pass::RepeatDataAlongN(ELEMENT_TYPE_BOOL8, *t, 2));
  EXPECT_DEATH(pass::RepeatDataAlongN(ELEMENT_TYPE_FLOAT64, *t, 2), "should not come here, need specialization");
  EXPECT_DEATH(pass::BroadcastDataByIndex(ELEMENT_TYPE_BOOL8, *t, *t, {2, 1, 1, 1}), "Unexpected element_type 17");
}

// ---- Shift inputs ----

struct ShiftCase {
  // Printed with a failing check, since the cases share one loop and the line number alone would
  // not tell them apart.
  const char* name;
  int32_t mode;
  uint32_t element_type;
  // Shifts of the first operand, the second operand, the addend and the output. An addition leaves
  // sc unread, and a square-add leaves sb unread because its base is the only factor.
  int8_t sa, sb, sc, so;
  int32_t want_mode;
  std::vector<std::vector<int8_t>> want;  // the appended literals, in order
};

TEST(ElementwiseShiftInputsTest, AppendsShiftLiteralsByMode) {
  // For the additions the first literal is sb - sa, the right shift that brings the second operand
  // to the first one's shift, and the second is sa - so. With 4, 6 and 3 that gives 2 and 1. With
  // 6, 4 and 3 it gives -2, a left shift, and then 3. The first operand itself is not shifted, so
  // swapping the operands changes both literals.
  const ShiftCase kCases[] = {
      {"add", ElementwiseInst::ADD, ELEMENT_TYPE_INT8, 4, 6, 0, 3, ElementwiseInst::ADD_WITH_SHIFTS, {{2, 2}, {1, 1}}},
      {"add, finer first operand",
       ElementwiseInst::ADD,
       ELEMENT_TYPE_INT8,
       6,
       4,
       0,
       3,
       ElementwiseInst::ADD_WITH_SHIFTS,
       {{-2, -2}, {3, 3}}},
      {"rsub",
       ElementwiseInst::RSUB,
       ELEMENT_TYPE_INT8,
       4,
       6,
       0,
       3,
       ElementwiseInst::RSUB_WITH_SHIFTS,
       {{2, 2}, {1, 1}}},
      {"int8 mul-add",
       ElementwiseInst::MUL_ADD,
       ELEMENT_TYPE_INT8,
       7,
       7,
       2,
       2,
       ElementwiseInst::MUL_ADD_WITH_SHIFTS,
       {{0, 0}, {-12, -12}, {12, 12}}},
      {"int16 mul-add beyond 16 bits",
       ElementwiseInst::MUL_ADD,
       ELEMENT_TYPE_INT16,
       12,
       12,
       0,
       0,
       ElementwiseInst::MUL_ADD_WITH_SHIFTS,
       {{8, 8}, {-16, -16}, {16, 16}}},
      {"square-add, finer addend",
       ElementwiseInst::SQUARE_ADD,
       ELEMENT_TYPE_INT8,
       3,
       3,
       8,
       2,
       ElementwiseInst::SQUARE_ADD_WITH_SHIFTS,
       {{0, 0}, {2, 2}, {4, 4}}},
  };
  for (const auto& c : kCases) {
    // The operands keep one shift for the tensor while the output gets a list of two, and the
    // expected literals have two entries, one per output channel.
    auto a = MakeTensor("a", {1, 2, 2, 2}, c.sa, kTensorFeature, c.element_type);
    auto b = MakeTensor("b", {1, 2, 2, 2}, c.sb, kTensorFeature, c.element_type);
    auto addend = MakeTensor("c", {1, 2, 2, 2}, c.sc, kTensorFeature, c.element_type);
    auto out = MakeTensor("o", {1, 2, 2, 2}, c.so, kTensorFeature, c.element_type);
    SetChannelShifts(*out, {c.so, c.so});
    std::vector<std::shared_ptr<Tensor>> ins;
    // The square is taken of a alone, so the product's shift is twice sa: 3 + 3 = 6 in the last
    // case. Its addend at 8 is then shifted right by 8 - 6 = 2, and the sum by 6 - 2 = 4.
    if (c.mode == ElementwiseInst::SQUARE_ADD) {
      ins = {a, addend};
    } else if (c.mode == ElementwiseInst::MUL_ADD) {
      ins = {a, b, addend};
    } else {
      ins = {a, b};
    }
    auto e = MakeElementwiseInst("e", c.mode, ins, out);
    // The shift literals are appended behind the existing operands, so the old count is the index
    // of the first literal. It has to be taken before the call.
    const size_t before = e->inputs.size();
    if (c.mode == ElementwiseInst::ADD || c.mode == ElementwiseInst::RSUB) {
      pass::AddAddShiftInputs(*e);
    } else {
      // The three literals are the product's right shift, the addend's shift and the output's
      // right shift. For int8 with 7 + 7 = 14, the addend at 2 moves by 2 - 14 = -12 and the sum
      // by 14 - 2 = 12. For int16 with 12 + 12 = 24, the product is first cut by 8 to a shift of
      // 16, and the other two follow from 16, giving -16 and 16.
      pass::AddMulAddShiftInputs(*e);
    }
    EXPECT_EQ(e->mode, c.want_mode) << c.name;
    // A fatal check, because the loop below indexes the inputs up to this count.
    ASSERT_EQ(e->inputs.size(), before + c.want.size()) << c.name;
    for (size_t i = 0; i < c.want.size(); ++i) EXPECT_EQ(Int8Data(e->inputs[before + i]), c.want[i]) << c.name;
    // Ties the new mode to the new operand count. A mode changed without its literals, or literals
    // added without the mode, would fail here even if the values were right.
    EXPECT_EQ(e->GetInputNumber(), ElementwiseInst::GetExpectedInputNumber(e->mode, false)) << c.name;
  }
}

TEST(ElementwiseShiftInputsTest, NamesTheLiteralsAfterTheInstruction) {
  // The output has one shift for four channels and no per-channel list.
  auto out = MakeTensor("o", {1, 1, 1, 4}, 2);
  auto e = MakeElementwiseInst(
      "sum", ElementwiseInst::MUL_ADD,
      {MakeTensor("a", {1, 1, 1, 4}, 7), MakeTensor("b", {1, 1, 1, 4}, 7), MakeTensor("c", {1, 1, 1, 4}, 2)}, out);
  pass::AddMulAddShiftInputs(*e);
  // The order of the names fixes the slots: operands first, then the product's, the addend's and
  // the output's shifts. The instruction's name "sum" is the prefix, so two instructions get
  // differently named literals as long as their own names differ.
  EXPECT_EQ(InputNames(*e), (std::vector<std::string>{"a", "b", "c", "sum_mul_right_shifts", "sum_add_left_shifts",
                                                      "sum_output_right_shifts"}));
  // The literal has a single axis with one entry per output channel, four here, although the
  // output's shift is the same for the whole tensor.
  EXPECT_EQ(e->inputs[5]->GetRealDimVector(), (std::vector<uint32_t>{4}));
}

TEST(ElementwiseShiftInputsDeathTest, RefusesALeftShiftOfTheOutput) {
  // Both factors have shift 0, so the product has shift 0 as well, while the output asks for 3.
  // The output's right shift would be 0 - 3 = -3, which is a left shift and ends the run as an
  // unsupported model with status 1.
  auto e = MakeElementwiseInst(
      "ma", ElementwiseInst::MUL_ADD,
      {MakeTensor("a", {1, 1, 1, 2}, 0), MakeTensor("b", {1, 1, 1, 2}, 0), MakeTensor("c", {1, 1, 1, 2}, 0)},
      MakeTensor("o", {1, 1, 1, 2}, 3));
  SetChannelShifts(*e->outputs[0], {3, 3});
  EXPECT_EXIT(pass::AddMulAddShiftInputs(*e), ::testing::ExitedWithCode(1),
              "unsupported model: Elementwise \\(ma\\): Left shift for output is not supported");
}

// ---- Rescale lowering ----

std::shared_ptr<RescaleInst> MakeRescale(const std::string& name, int8_t in_shift, int8_t out_shift,
                                         kernel::SQuantiParam param, uint32_t channels = 2) {
  // The two shifts are parameters because the lowering adds their difference to the record's right
  // shift. The tensors take their names from the rescale, which is why the tests look for "rs_in"
  // and "rs_out".
  auto rescale = std::make_shared<RescaleInst>(
      name, std::vector<std::shared_ptr<Tensor>>{MakeTensor(name + "_in", {1, 4, 4, channels}, in_shift)},
      std::vector<std::shared_ptr<Tensor>>{MakeTensor(name + "_out", {1, 4, 4, channels}, out_shift)});
  rescale->SetSQuantiParam(param);
  return rescale;
}

TEST(LowerRescaleInstsTest, SecondGenerationMultipliesWithShifts) {
  kernel::SQuantiParam param;
  // One scale per channel against a single right shift: the lowering must spread the one shift
  // over both channels. The scales are of both signs and fit in 16 signed bits.
  param.output_scale = {300, -25000};
  param.output_right_shift = {2};
  PassFixture f(kMarchV31, {MakeRescale("rs", 3, 1, param)});
  // The total right shift is the input's shift less the output's plus the record's: 3 - 1 + 2 = 4.
  // On this march it becomes the one shift literal of a multiplication.
  pass::LowerRescaleInsts(*f.pm);
  EXPECT_EQ(f.pm->num_changes_, 1U);
  ASSERT_EQ(f.pm->insts_.size(), 1U);
  // The type is checked before the static_cast below, which would not notice a rescale left in the
  // list.
  ASSERT_EQ(f.pm->insts_[0]->GetType(), ELEMENTWISE);
  const auto& mul = static_cast<const ElementwiseInst&>(*f.pm->insts_[0]);
  EXPECT_EQ(mul.name, "rs");
  EXPECT_EQ(mul.mode, ElementwiseInst::MUL_WITH_SHIFTS);
  EXPECT_EQ(InputNames(mul), (std::vector<std::string>{"rs_in", "scale_of_rs", "rs_output_right_shifts"}));
  // The scale becomes a literal of kind kTensorLiteralFeature with the channels on c, so it is
  // read as a second operand that repeats over n, h and w.
  const Tensor& scale = *mul.inputs[1];
  EXPECT_EQ(scale.GetElementType(), static_cast<uint32_t>(ELEMENT_TYPE_INT16));
  EXPECT_EQ(scale.GetTensorType(), kTensorLiteralFeature);
  EXPECT_EQ(scale.GetRealDim(), (T4<uint32_t>{1, 1, 1, 2}));
  EXPECT_EQ(scale.GetData<int16_t>(), (std::vector<int16_t>{300, -25000}));
  EXPECT_EQ(Int8Data(mul.inputs[2]), (std::vector<int8_t>{4, 4}));
  EXPECT_EQ(mul.outputs[0]->name, "rs_out");
  // The lowered list holds no rescale, so the counter must stay at the 1 it reached in the first
  // call.
  pass::LowerRescaleInsts(*f.pm);
  EXPECT_EQ(f.pm->num_changes_, 1U) << "a second call finds no rescale";
}

TEST(LowerRescaleInstsTest, FirstChipSplitsTheRightShifts) {
  kernel::SQuantiParam param;
  // Input and output shifts are equal, so the record's shifts count as they are. One is a right
  // shift and the other a left shift, so both halves of the split are needed in a single rescale.
  param.output_scale = {3, 5};
  param.output_right_shift = {2, -1};
  PassFixture f(kMarchQ7, {MakeRescale("rs", 1, 1, param)});
  pass::LowerRescaleInsts(*f.pm);
  ASSERT_EQ(f.pm->insts_.size(), 1U);
  const auto& mul_add = static_cast<const ElementwiseInst&>(*f.pm->insts_[0]);
  EXPECT_EQ(mul_add.mode, ElementwiseInst::MUL_ADD_WITH_SHIFTS);
  // The multiply-add is used here as a multiplication with a zero addend, and param 1 asks it to
  // round.
  EXPECT_EQ(mul_add.param, 1) << "rounds";
  EXPECT_EQ(InputNames(mul_add),
            (std::vector<std::string>{"rs_in", "scale_of_rs", "rs_zero", "first_output_right_shift_of_rs",
                                      "0_shift_of_rs", "output_right_shift_of_rs"}));
  // A total of 2 is a right shift and goes to the output slot, leaving 0 on the product. A total
  // of -1 is a left shift and goes to the product slot, leaving 0 on the output. The two lists
  // thus add up to the totals {2, -1}, and neither channel is shifted in both places.
  EXPECT_EQ(Int8Data(mul_add.inputs[3]), (std::vector<int8_t>{0, -1}));
  EXPECT_EQ(Int8Data(mul_add.inputs[4]), (std::vector<int8_t>{0, 0}));
  EXPECT_EQ(Int8Data(mul_add.inputs[5]), (std::vector<int8_t>{2, 0}));
  // A single zero stands for the addend of both channels. The next test shows that the addend is
  // given one value per channel once rescale_flag_ is set.
  EXPECT_EQ(Int8Data(mul_add.inputs[2]), (std::vector<int8_t>{0}));
  EXPECT_EQ(mul_add.inputs[1]->GetShifts(), (std::vector<int8_t>{1, 1})) << "the scale keeps the input's shift";
  EXPECT_EQ(mul_add.original_inst->name, "rs");
}

TEST(LowerRescaleInstsTest, FirstChipRoundsWithHalfAnOutputUnit) {
  kernel::SQuantiParam param;
  // The channels cover a large right shift with a scale near the top of the 16-bit range, a left
  // shift, and the smallest right shift that still needs rounding.
  param.output_scale = {23884, 5, 3};
  param.output_right_shift = {14, -1, 1};
  auto rescale = MakeRescale("rs", 1, 1, param, 3);
  // With this flag the addend carries the rounding instead of being zero: half an output unit,
  // which is 1 << (r - 1) for a right shift r.
  rescale->rescale_flag_ = true;
  PassFixture f(kMarchQ7, {rescale});
  pass::LowerRescaleInsts(*f.pm);
  ASSERT_EQ(f.pm->insts_.size(), 1U);
  const auto& mul_add = static_cast<const ElementwiseInst&>(*f.pm->insts_[0]);
  EXPECT_EQ(mul_add.mode, ElementwiseInst::MUL_ADD_WITH_SHIFTS);
  const std::vector<int8_t> addend = Int8Data(mul_add.inputs[2]);
  const std::vector<int8_t> product_shift = Int8Data(mul_add.inputs[3]);
  const std::vector<int8_t> addend_shift = Int8Data(mul_add.inputs[4]);
  const std::vector<int8_t> output_shift = Int8Data(mul_add.inputs[5]);
  // The half is too large for an int8 addend when r is 14, since 1 << 13 is 8192. It is stored as
  // the value 1 with an addend shift of -13. For r = 1 the half is 1 itself, so its shift is 0.
  EXPECT_EQ(addend, (std::vector<int8_t>{1, 0, 1})) << "nothing to round where the shift is a left shift";
  EXPECT_EQ(addend_shift, (std::vector<int8_t>{-13, 0, 0}));
  // The CPU multiply-add, ((C << -s_c) + (x s << -s_p)) >> s_o, gives the rescale rounded half up.
  const auto shifted = [](int64_t v, int8_t s) { return s >= 0 ? v >> s : v * (int64_t{1} << -s); };
  // The check runs over the whole int8 input range on the three channels. In channel 0, x = 2
  // gives 47768 + 8192 = 55960, and 55960 >> 14 is 3, the rounding of 2.92. Without the addend it
  // would be 2.
  for (size_t c = 0; c < 3; ++c) {
    for (int64_t x = -128; x <= 127; ++x) {
      // The addend and the product are shifted separately, then summed, and the sum is shifted
      // once. Rounding works only because the half is added before that last shift.
      const int64_t got = shifted(
          shifted(addend[c], addend_shift[c]) + shifted(x * param.output_scale[c], product_shift[c]), output_shift[c]);
      const int8_t r = param.output_right_shift[c];
      // The half exists only for a right shift. For r = 0 the term 1 << (r - 1) would be a shift
      // by a negative count, so the branch also keeps the expected value well defined.
      const int64_t want = r > 0 ? (x * param.output_scale[c] + (int64_t{1} << (r - 1))) >> r
                                 : x * param.output_scale[c] * (int64_t{1} << -r);
      ASSERT_EQ(got, want) << "channel " << c << ", x " << x;
    }
  }
}

TEST(LowerRescaleInstsDeathTest, StopsOnShiftsAndScalesTheHardwareCannotHold) {
  kernel::SQuantiParam negative;
  // Input shift 3, output shift 5 and right shift 1 make a total of 3 - 5 + 1 = -1. On kMarchV31
  // the multiplication has no separate product shift to take a left shift, so the run ends with
  // status 2, unlike the status 1 used for an unsupported scale.
  negative.output_scale = {1, 1};
  negative.output_right_shift = {1};
  EXPECT_EXIT(
      {
        PassFixture f(kMarchV31, {MakeRescale("rs", 3, 5, negative)});
        pass::LowerRescaleInsts(*f.pm);
      },
      ::testing::ExitedWithCode(2), "ERROR: convert rescale error, output right shift should >= 0, but get -1");
  // Both marches take the scale through a 16-bit multiplier, so both must refuse it. 70000 needs
  // more than 16 bits, while 40000 would fit in an unsigned 16-bit value and shows that the limit
  // is the signed 32767.
  for (uint32_t march : {kMarchV31, kMarchQ7}) {
    for (int32_t scale : {70000, 40000}) {
      kernel::SQuantiParam wide;
      wide.output_scale = {scale, 1};
      wide.output_right_shift = {0, 0};
      EXPECT_EXIT(
          {
            PassFixture f(march, {MakeRescale("rs", 0, 0, wide)});
            pass::LowerRescaleInsts(*f.pm);
          },
          ::testing::ExitedWithCode(1),
          "unsupported model: layer \"rs\": output scale " + std::to_string(scale) +
              " of its rescale is outside the -32768 to 32767 of the 16-bit multiplier that applies it")
          << scale;
    }
    // A rescale made for another layer (the rounding of an average, say) names that layer.
    kernel::SQuantiParam wide;
    // The failing rescale is called "pool_rounded" and its original instruction "pool". The
    // expected text closes the quote right after pool, so a message with the rescale's own name
    // would not match.
    wide.output_scale = {40000, 1};
    wide.output_right_shift = {0, 0};
    EXPECT_EXIT(
        {
          auto pool = MakeRescale("pool", 0, 0, wide);
          auto rounded = MakeRescale("pool_rounded", 0, 0, wide);
          rounded->SetOriginalInst(pool.get());
          PassFixture f(march, {rounded});
          pass::LowerRescaleInsts(*f.pm);
        },
        ::testing::ExitedWithCode(1), "unsupported model: layer \"pool\": output scale 40000 of its rescale")
        << march;
  }
  // A rescale without a record has neither scales nor shifts to lower. This is treated as an
  // internal error, so the test asks for a dying process and a message rather than a certain exit
  // status.
  EXPECT_DEATH(
      {
        PassFixture f(kMarchV3E,
                      {std::make_shared<RescaleInst>("bare", std::vector<std::shared_ptr<Tensor>>{MakeFeature("i")},
                                                     std::vector<std::shared_ptr<Tensor>>{MakeFeature("o")})});
        pass::LowerRescaleInsts(*f.pm);
      },
      "scale have no sparam");
}

// ---- Operand order and multiply-add split ----

TEST(SplitMulAddAndOrderOperandsTest, PutsTheLargerOperandFirstAndSplits) {
  // The inputs are extents only: the test names the tensors x0, x1 and so on by position, which
  // makes a swap visible in the printed names.
  struct Case {
    const char* name;
    int32_t mode;
    std::vector<T4<uint32_t>> inputs;
    std::vector<std::string> want;  // per resulting instruction: name, then its input names
    uint64_t changes;
  };
  // A split counts as one change although it leaves two instructions. In the split addition the
  // full-size addend comes first and the product second. An equal-shaped pair and an ordered
  // comparison are left alone here: exchanging the sides of "greater" would change its result
  // unless the mode changed as well, which is the job of LowerElementwiseComparisons.
  const Case kCases[] = {
      {"add of a scalar row and a map swaps", ElementwiseInst::ADD, {{1, 1, 1, 16}, {1, 8, 8, 16}}, {"e:x1,x0"}, 1},
      {"mul-add with a 1 x 1 factor swaps the factors",
       ElementwiseInst::MUL_ADD,
       {{1, 1, 1, 16}, {1, 8, 8, 16}, {1, 8, 8, 16}},
       {"e:x1,x0,x2"},
       1},
      {"mul-add of two 1 x 1 factors splits",
       ElementwiseInst::MUL_ADD,
       {{1, 1, 1, 16}, {1, 1, 1, 16}, {1, 8, 8, 16}},
       {"e_mulonly:x0,x1", "e_addonly:x2,out_mulonly"},
       1},
      {"square-add of a 1 x 1 base splits",
       ElementwiseInst::SQUARE_ADD,
       {{1, 1, 1, 16}, {1, 8, 8, 16}},
       {"e_squareonly:x0,x0", "e_addonly:x1,out_sqaureonly"},
       1},
      {"equal shapes stay", ElementwiseInst::EQUAL, {{1, 4, 4, 8}, {1, 4, 4, 8}}, {"e:x0,x1"}, 0},
      {"an ordered comparison keeps its order", ElementwiseInst::GREATER, {{1, 1, 1, 8}, {1, 4, 4, 8}}, {"e:x0,x1"}, 0},
  };
  for (const auto& c : kCases) {
    std::vector<std::shared_ptr<Tensor>> ins;
    for (size_t i = 0; i < c.inputs.size(); ++i) {
      // The shifts are 3, 4 and 5 by position, so the operands differ in more than their names.
      ins.push_back(MakeTensor("x" + std::to_string(i), c.inputs[i], static_cast<int8_t>(3 + i)));
    }
    PassFixture f(kMarchV31, {MakeElementwiseInst("e", c.mode, ins, MakeTensor("out", {1, 8, 8, 16}, 2))});
    pass::SplitMulAddAndOrderOperands(*f.pm);
    std::vector<std::string> got;
    // The result is turned into one line per instruction so that a single comparison covers the
    // count, the order, the names and the operand order.
    for (const auto& inst : f.pm->insts_) {
      std::string line = inst->name + ":";
      for (size_t i = 0; i < inst->inputs.size(); ++i) line += (i ? "," : "") + inst->inputs[i]->name;
      got.push_back(line);
    }
    EXPECT_EQ(got, c.want) << c.name;
    const uint64_t changes = f.pm->num_changes_;
    EXPECT_EQ(changes, c.changes) << c.name;
    // After the first call the larger operand is already in front and no multiply-add with two 1 x
    // 1 factors is left, so repeating the pass must not swap anything back.
    pass::SplitMulAddAndOrderOperands(*f.pm);
    EXPECT_EQ(f.pm->num_changes_, changes) << c.name << ": a second call changes nothing";
  }
}

TEST(SplitMulAddAndOrderOperandsTest, TheSplitProductCarriesTheSummedShifts) {
  // The factors have shifts 3 and 4, the addend 1 and the output 2, all different, so a product
  // shift copied from the wrong tensor would show.
  auto x0 = MakeTensor("x0", {1, 1, 1, 16}, 3);
  auto x1 = MakeTensor("x1", {1, 1, 1, 16}, 4);
  auto x2 = MakeTensor("x2", {1, 8, 8, 16}, 1);
  auto out = MakeTensor("out", {1, 8, 8, 16}, 2);
  PassFixture f(kMarchV31, {MakeElementwiseInst("e", ElementwiseInst::MUL_ADD, {x0, x1, x2}, out)});
  pass::SplitMulAddAndOrderOperands(*f.pm);
  ASSERT_EQ(f.pm->insts_.size(), 2U);
  const auto& mul = static_cast<const ElementwiseInst&>(*f.pm->insts_[0]);
  const auto& add = static_cast<const ElementwiseInst&>(*f.pm->insts_[1]);
  EXPECT_EQ(mul.mode, ElementwiseInst::MUL);
  EXPECT_EQ(add.mode, ElementwiseInst::ADD);
  const auto& product = mul.outputs[0];
  // The same tensor object has to link the two instructions. A second tensor of equal name and
  // extent would leave the addition reading something that nobody writes.
  EXPECT_EQ(product, add.inputs[1]);
  // Multiplying adds the shifts, 3 + 4 = 7, and the list has an entry for each of the 16 channels.
  // The intermediate product takes the sum, not the output's 2.
  EXPECT_EQ(product->GetShifts(), std::vector<int8_t>(16, 7));
  // The product has the output's full extent although both factors are 1 x 1.
  EXPECT_EQ(product->GetRealDim(), out->GetRealDim());
  EXPECT_EQ(product->GetElementType(), out->GetElementType());
  EXPECT_EQ(add.outputs[0], out);
  // The product is modelled on the output, so sharing the attributes object would be an easy slip:
  // setting the product's shift to 7 would then change the output's shift of 2 as well.
  EXPECT_NE(product->attributes, out->attributes);
}

// ---- Broadcast along h and w ----

struct BroadcastCase {
  // The small operand is the one under test; its partner has the output's extent. The extent in
  // want describes what the instruction reads after both sweeps.
  const char* name;
  uint32_t march;
  int operand;  // which operand is the small one
  T4<uint32_t> small;
  T4<uint32_t> out;
  // A feature needs an instruction that writes the widened tensor, while a literal can have its
  // data repeated at once, so the kind decides whether a fill appears.
  int32_t kind;
  T4<uint32_t> want;  // the operand's extent afterwards
  std::vector<std::string> want_insts;
};

TEST(BroadcastElementwiseOperandsTest, WidensOneRowOrColumnToTheUnit) {
  // A single row is widened to 2 rows, not to the output's 20, and a single column to 16 columns
  // on kMarchV31 and 8 on kMarchV3E. The remaining repetition is left to the instruction. A 1 x 1
  // operand stays as it is in the second place but is widened in both directions when it comes
  // first.
  const BroadcastCase kCases[] = {
      {"one row on doraq",
       kMarchV31,
       0,
       {1, 1, 32, 16},
       {1, 20, 32, 16},
       kTensorFeature,
       {1, 2, 32, 16},
       {"s_broadcast_h", "e"}},
      {"one column on doraq",
       kMarchV31,
       0,
       {1, 20, 1, 16},
       {1, 20, 32, 16},
       kTensorFeature,
       {1, 20, 16, 16},
       {"s_broadcast_w", "e"}},
      {"one column on doraq-e",
       kMarchV3E,
       0,
       {1, 20, 1, 16},
       {1, 20, 32, 16},
       kTensorFeature,
       {1, 20, 8, 16},
       {"s_broadcast_w", "e"}},
      {"a 1 x 1 second operand stays",
       kMarchV31,
       1,
       {1, 1, 1, 16},
       {1, 20, 32, 16},
       kTensorFeature,
       {1, 1, 1, 16},
       {"e"}},
      {"a 1 x 1 first operand widens along w, then h",
       kMarchV31,
       0,
       {1, 1, 1, 16},
       {1, 20, 32, 16},
       kTensorFeature,
       {1, 2, 16, 16},
       {"s_broadcast_w", "s_broadcast_w_broadcast_h", "e"}},
      {"the unit is capped by the output",
       kMarchV31,
       1,
       {1, 1, 8, 16},
       {1, 2, 8, 16},
       kTensorFeature,
       {1, 2, 8, 16},
       {"s_broadcast_h", "e"}},
      {"an output of one row needs nothing",
       kMarchV31,
       1,
       {1, 1, 8, 16},
       {1, 1, 8, 16},
       kTensorFeature,
       {1, 1, 8, 16},
       {"e"}},
      {"a constant is widened without a fill",
       kMarchV31,
       0,
       {1, 1, 32, 16},
       {1, 20, 32, 16},
       kTensorLiteral,
       {1, 2, 32, 16},
       {"e"}},
  };
  for (const auto& c : kCases) {
    auto small = MakeTensor("s", c.small, 0, c.kind);
    // The constant holds the same value throughout, so the check after widening is about the
    // element count: 1 x 2 x 32 x 16 = 1024 values instead of 512.
    if (c.kind != kTensorFeature) small->SetData(std::vector<int8_t>(c.small.reduceMultiply(), 9));
    auto big = MakeTensor("b", c.out);
    // The position is part of the case, since a 1 x 1 operand is handled differently in the first
    // and the second slot.
    std::vector<std::shared_ptr<Tensor>> ins = c.operand == 0 ? std::vector{small, big} : std::vector{big, small};
    auto e = MakeElementwiseInst("e", ElementwiseInst::ADD, ins, MakeTensor("o", c.out));
    PassFixture f(c.march, {e});
    // The sweep along w comes first. For a 1 x 1 first operand it makes a tensor of one row and 16
    // columns, and the sweep along h then widens that tensor. The expected name
    // "s_broadcast_w_broadcast_h" records this order, so exchanging the calls would change the
    // names and the fills.
    pass::BroadcastElementwiseOperandsAlongW(*f.pm);
    pass::BroadcastElementwiseOperandsAlongH(*f.pm);
    EXPECT_EQ(InstNames(f.pm->insts_), c.want_insts) << c.name;
    const auto& operand = e->inputs[c.operand];
    EXPECT_EQ(operand->GetRealDim(), c.want) << c.name;
    // The flags mark the axes that were widened, so a tensor that went through both sweeps carries
    // both. The separate attributes object matters because the flags must not appear on the small
    // tensor, which other instructions may still read.
    if (c.want != c.small) {
      EXPECT_EQ(operand->attributes->broadcast_flags.h, c.want.h != c.small.h ? 1U : 0U) << c.name;
      EXPECT_EQ(operand->attributes->broadcast_flags.w, c.want.w != c.small.w ? 1U : 0U) << c.name;
      EXPECT_NE(operand->attributes, small->attributes) << c.name;
    }
    if (c.kind != kTensorFeature && c.want != c.small) {
      EXPECT_EQ(operand->GetData<int8_t>(), std::vector<int8_t>(c.want.reduceMultiply(), 9)) << c.name;
    }
    // After the first round the operand has the unit's extent, no longer 1, and the output still
    // has more rows or columns. The second round shows that this state is recognised as finished
    // and not widened again.
    const uint64_t changes = f.pm->num_changes_;
    pass::BroadcastElementwiseOperandsAlongW(*f.pm);
    pass::BroadcastElementwiseOperandsAlongH(*f.pm);
    EXPECT_EQ(f.pm->num_changes_, changes) << c.name << ": a second sweep changes nothing";
  }
}

TEST(BroadcastElementwiseOperandsTest, TheFillRepeatsTheOnlyRow) {
  // Only the sweep along h runs here, so the list holds exactly one fill followed by the addition,
  // and the fill's fields can be checked one by one.
  auto small = MakeTensor("s", {1, 1, 32, 16});
  auto e = MakeElementwiseInst("e", ElementwiseInst::ADD, {small, MakeTensor("b", {1, 20, 32, 16})},
                               MakeTensor("o", {1, 20, 32, 16}));
  PassFixture f(kMarchV31, {e});
  pass::BroadcastElementwiseOperandsAlongH(*f.pm);
  ASSERT_EQ(f.pm->insts_.size(), 2U);
  ASSERT_EQ(f.pm->insts_[0]->GetType(), SLICE_FILL);
  const auto& fill = static_cast<const SliceFillInst&>(*f.pm->insts_[0]);
  // The fill reads the original tensor and writes the very object that the addition now reads. Its
  // place in front of the addition is what makes the data available in time.
  EXPECT_EQ(fill.inputs[0], small);
  EXPECT_EQ(fill.outputs[0], e->inputs[0]);
  // A step of 0 along h keeps the read position on row 0 while the output side advances with step
  // 1. So an input end of 1 row and an output end of 2 rows go together, and both output rows
  // receive the same data.
  EXPECT_EQ(fill.step_, (T4<int32_t>{1, 0, 1, 1}));
  EXPECT_EQ(fill.end_, (T4<int32_t>{1, 1, 32, 16}));
  EXPECT_EQ(fill.output_end_, (T4<int32_t>{1, 2, 32, 16}));
  EXPECT_EQ(fill.output_step_, (T4<int32_t>{1, 1, 1, 1}));
  EXPECT_EQ(fill.original_inst, e);
}

TEST(BroadcastElementwiseOperandsDeathTest, OnlyAnExtentOfOneBroadcasts) {
  // Three rows against 20 is neither an equal extent nor a single row, so there is no row that
  // could be repeated. The lowering stops instead of choosing one.
  EXPECT_DEATH(
      {
        auto e = MakeElementwiseInst("e", ElementwiseInst::ADD,
                                     {MakeTensor("s", {1, 3, 32, 16}), MakeTensor("b", {1, 20, 32, 16})},
                                     MakeTensor("o", {1, 20, 32, 16}));
        PassFixture f(kMarchV31, {e});
        pass::BroadcastElementwiseOperandsAlongH(*f.pm);
      },
      "internal error");
}

// ---- Broadcast along c ----

// A 1 x 1 convolution of `feature` writing `out`, with an int8 kernel per input channel.
std::shared_ptr<ConvInst> MakeConv(const std::string& name, const std::shared_ptr<Tensor>& feature,
                                   const std::shared_ptr<Tensor>& out, std::vector<int8_t> kernel) {
  auto weight = Tensor::CreateWeight<ELEMENT_TYPE_INT8>(name + "_w");
  weight->SetDefaultDimVectorMapper(false);
  // The kernel's n counts output channels and its c counts input channels. The convolution
  // therefore writes a single channel, which makes its output a candidate for widening along c.
  weight->SetRealDimVector({1, 1, 1, static_cast<uint32_t>(kernel.size())});
  weight->SetData(std::move(kernel));
  weight->SetShift(3);
  auto bias = Tensor::CreateBias<ELEMENT_TYPE_INT32>(name + "_b");
  // The bias has one axis, which maps to n like the kernel's output channels. A convolution
  // widened to eight channels then needs eight bias values along n.
  bias->SetDimVectorMapper({0});
  bias->SetRealDimVector({1});
  bias->SetData(std::vector<int32_t>{-5});
  bias->SetShift(2);
  return std::make_shared<ConvInst>(name, feature, weight, bias, nullptr, out, HwPair<uint32_t>{1, 1},
                                    HwPair<int32_t>{0, 0}, HwPair<uint32_t>{1, 1}, 1);
}

TEST(BroadcastElementwiseOperandsAlongCTest, WidensOneChannelToOneWord) {
  // The cases cross the element type, the output's channel count and the operand's producer, since
  // these decide the width and how the wider tensor comes about.
  struct Case {
    const char* name;
    uint32_t element_type;
    int32_t kind;
    T4<uint32_t> small;
    // The partner operand and the output take this channel count and share the small tensor's
    // other extents.
    uint32_t out_c;
    // Puts a convolution in front that writes the small operand. The wider operand can then be
    // computed by a copy of that convolution instead of a fill.
    bool from_conv;
    // Marks the small operand as a result of the model itself. In that case the expected list has
    // a fill and one convolution rather than two.
    bool model_output;
    T4<uint32_t> want;
    std::vector<std::string> want_insts;
  };
  // One word is 8 bytes: 8 channels of int8, 4 of int16 or 2 of int32. A 64-bit element fills the
  // word alone, so it stays. With fewer output channels than that, a fill takes the largest power
  // of two that fits: 4 for 6 or 7 channels, 2 for 3. A cloned convolution takes 6 for 6.
  const Case kCases[] = {
      {"int8 feature, 32 channels",
       ELEMENT_TYPE_INT8,
       kTensorFeature,
       {1, 4, 4, 1},
       32,
       false,
       false,
       {1, 4, 4, 8},
       {"s_broadcast_c", "e"}},
      {"int8 feature, 4 channels",
       ELEMENT_TYPE_INT8,
       kTensorFeature,
       {1, 4, 4, 1},
       4,
       false,
       false,
       {1, 4, 4, 4},
       {"s_broadcast_c", "e"}},
      // A fill widens to a power of two of channels, so that the 1024-line slice height holds whole
      // rows of the widened operand; a cloned convolution writes the output's own count.
      {"int8 feature, 6 channels",
       ELEMENT_TYPE_INT8,
       kTensorFeature,
       {1, 4, 4, 1},
       6,
       false,
       false,
       {1, 4, 4, 4},
       {"s_broadcast_c", "e"}},
      {"int8 feature, 3 channels",
       ELEMENT_TYPE_INT8,
       kTensorFeature,
       {1, 4, 4, 1},
       3,
       false,
       false,
       {1, 4, 4, 2},
       {"s_broadcast_c", "e"}},
      {"int8 feature, 7 channels",
       ELEMENT_TYPE_INT8,
       kTensorFeature,
       {1, 4, 4, 1},
       7,
       false,
       false,
       {1, 4, 4, 4},
       {"s_broadcast_c", "e"}},
      {"convolution cloned, 6 channels",
       ELEMENT_TYPE_INT8,
       kTensorFeature,
       {1, 4, 4, 1},
       6,
       true,
       false,
       {1, 4, 4, 6},
       {"q", "q", "e"}},
      {"int16 feature",
       ELEMENT_TYPE_INT16,
       kTensorFeature,
       {1, 4, 4, 1},
       32,
       false,
       false,
       {1, 4, 4, 4},
       {"s_broadcast_c", "e"}},
      {"int32 feature",
       ELEMENT_TYPE_INT32,
       kTensorFeature,
       {1, 4, 4, 1},
       32,
       false,
       false,
       {1, 4, 4, 2},
       {"s_broadcast_c", "e"}},
      {"64-bit feature stays", ELEMENT_TYPE_INT64, kTensorFeature, {1, 4, 4, 1}, 32, false, false, {1, 4, 4, 1}, {"e"}},
      {"scalar literal stays", ELEMENT_TYPE_INT8, kTensorLiteral, {1, 1, 1, 1}, 32, false, false, {1, 1, 1, 1}, {"e"}},
      {"constant widened in place",
       ELEMENT_TYPE_INT8,
       kTensorLiteral,
       {1, 2, 1, 1},
       32,
       false,
       false,
       {1, 2, 1, 8},
       {"e"}},
      {"convolution cloned",
       ELEMENT_TYPE_INT8,
       kTensorFeature,
       {1, 4, 4, 1},
       32,
       true,
       false,
       {1, 4, 4, 8},
       {"q", "q", "e"}},
      {"model output keeps its convolution",
       ELEMENT_TYPE_INT8,
       kTensorFeature,
       {1, 4, 4, 1},
       32,
       true,
       true,
       {1, 4, 4, 8},
       {"q", "s_broadcast_c", "e"}},
  };
  for (const auto& c : kCases) {
    auto small = MakeTensor("s", c.small, 1, c.kind, c.element_type);
    // In the constant of two rows the values differ, so the result shows that a row repeats its
    // own value: eight times 6, then eight times 7, not 6 and 7 in turn.
    if (c.kind != kTensorFeature) small->SetData(std::vector<int8_t>{6, 7});
    if (c.model_output) small->attributes->region = kFeatureModelOutput;
    std::vector<std::shared_ptr<Inst>> insts;
    auto conv_in = MakeTensor("x", {1, 4, 4, 3});
    // The kernel has three weights because the convolution's input has three channels.
    if (c.from_conv) insts.push_back(MakeConv("q", conv_in, small, {1, 2, 3}));
    T4<uint32_t> out = c.small;
    out.c = c.out_c;
    auto big = MakeTensor("b", out, 0, kTensorFeature, c.element_type);
    // The small operand is second here, so the tests below look at inputs[1].
    auto e = MakeElementwiseInst("e", ElementwiseInst::ADD, {big, small},
                                 MakeTensor("o", out, 0, kTensorFeature, c.element_type));
    insts.push_back(e);
    PassFixture f(kMarchV31, insts);
    pass::BroadcastElementwiseOperandsAlongC(*f.pm);
    EXPECT_EQ(InstNames(f.pm->insts_), c.want_insts) << c.name;
    const auto& operand = e->inputs[1];
    EXPECT_EQ(operand->GetRealDim(), c.want) << c.name;
    // Where nothing is to be widened, the instruction must still read the very same tensor object;
    // an equal copy would already count as a change. The checks below describe a widened tensor
    // and do not apply.
    if (c.want == c.small) {
      EXPECT_EQ(operand, small) << c.name;
      continue;
    }
    EXPECT_EQ(operand->name, "s_broadcast_c") << c.name;
    // Only the c flag is set, in n, h, w, c order, since this sweep leaves h and w alone.
    EXPECT_EQ(operand->attributes->broadcast_flags, (T4<uint32_t>{0, 0, 0, 1})) << c.name;
    // The widened tensor starts from the small one's properties but must not inherit its place
    // among the model outputs, or the model would gain a result it does not have.
    EXPECT_FALSE(operand->IsModelOutput()) << c.name;
    EXPECT_EQ(small->GetRealDim(), c.small) << c.name << ": the one-channel tensor is untouched";
    if (c.kind != kTensorFeature) {
      EXPECT_EQ(operand->GetData<int8_t>(), (std::vector<int8_t>{6, 6, 6, 6, 6, 6, 6, 6, 7, 7, 7, 7, 7, 7, 7, 7}))
          << c.name;
    }
    if (c.kind != kTensorFeature) {
      // The producer is expected directly in front of the reader, which is the last instruction,
      // so it is at size - 2. Its type then tells the two ways of widening apart.
      EXPECT_EQ(f.pm->insts_.size(), 1U) << c.name << ": a constant needs no producer";
    } else if (const Inst& producer = *f.pm->insts_.at(f.pm->insts_.size() - 2); producer.GetType() == SLICE_FILL) {
      const auto& fill = static_cast<const SliceFillInst&>(producer);
      EXPECT_EQ(fill.inputs.at(0), small) << c.name;
      // The step of 0 is along c, so the fill reads channel 0 again for the output channels it
      // writes, in the same way as the step of 0 along h repeats a row.
      EXPECT_EQ(fill.step_, (T4<int32_t>{1, 1, 1, 0})) << c.name;
      EXPECT_EQ(fill.end_, (T4<int32_t>{1, 4, 4, 1})) << c.name;
      EXPECT_EQ(fill.output_end_.c, static_cast<int32_t>(c.want.c)) << c.name;
      EXPECT_EQ(fill.output_step_, (T4<int32_t>{1, 1, 1, 1})) << c.name;
      EXPECT_EQ(fill.original_inst, e) << c.name;
      EXPECT_EQ(fill.outputs.at(0), operand) << c.name;
    } else {
      EXPECT_EQ(producer.GetType(), CONV) << c.name;
      EXPECT_EQ(producer.outputs.at(0), operand) << c.name;
    }
    if (c.from_conv) {
      // The convolution in front must go on writing the one-channel tensor. The clone writes a
      // tensor of its own, so other readers of the small one are not affected.
      EXPECT_EQ(f.pm->insts_[0]->outputs.at(0), small) << c.name << ": the original convolution still writes it";
    }
    const uint64_t changes = f.pm->num_changes_;
    // One widened tensor is one change, whether it came from a fill, a clone or repeated literal
    // data.
    EXPECT_EQ(changes, 1U) << c.name;
    pass::BroadcastElementwiseOperandsAlongC(*f.pm);
    EXPECT_EQ(f.pm->num_changes_, changes) << c.name << ": a second sweep changes nothing";
  }
}

TEST(BroadcastElementwiseOperandsAlongCTest, TheClonedConvolutionRepeatsItsKernel) {
  auto small = MakeTensor("s", {1, 4, 4, 1});
  // The kernel of 1, 2, 3 belongs to one output channel. Three different weights make it visible
  // that whole kernels are repeated and not single weights.
  auto q = MakeConv("q", MakeTensor("x", {1, 4, 4, 3}), small, {1, 2, 3});
  kernel::SQuantiParam param;
  // The record describes one output channel. A clone that writes eight channels needs eight
  // entries, so it must have its own record and not share this one.
  param.output_scale = {9};
  param.output_right_shift = {4};
  q->SetSQuantiParam(param);
  auto e = MakeElementwiseInst("e", ElementwiseInst::MUL, {MakeTensor("b", {1, 4, 4, 16}), small},
                               MakeTensor("o", {1, 4, 4, 16}));
  PassFixture f(kMarchV31, {q, e});
  pass::BroadcastElementwiseOperandsAlongC(*f.pm);
  ASSERT_EQ(f.pm->insts_.size(), 3U);
  const Inst& clone = *f.pm->insts_[1];
  ASSERT_NE(&clone, q.get());
  // The clone sits between the original convolution and the multiplication, and writes the tensor
  // that the multiplication now reads.
  EXPECT_EQ(clone.outputs.at(0), e->inputs[1]);
  const Tensor& weight = *clone.inputs.at(1);
  EXPECT_EQ(weight.name, "uint_weight");
  // The kernel goes from n = 1 to n = 8 with its three weights per channel kept, which gives 8 x 3
  // = 24 values. The eight kernels are equal, so the eight output channels carry the same data,
  // which is what a broadcast along c means.
  EXPECT_EQ(weight.GetRealDim(), (T4<uint32_t>{8, 1, 1, 3}));
  EXPECT_EQ(weight.GetData<int8_t>(),
            (std::vector<int8_t>{1, 2, 3, 1, 2, 3, 1, 2, 3, 1, 2, 3, 1, 2, 3, 1, 2, 3, 1, 2, 3, 1, 2, 3}));
  // The repeated kernel keeps the original's shift of 3. Repeating the weights does not change
  // their scale.
  EXPECT_TRUE(weight.HasUniformShift());
  EXPECT_EQ(weight.GetShifts().at(0), 3);
  const Tensor& bias = *clone.inputs.at(2);
  EXPECT_EQ(bias.name, "const_bias");
  EXPECT_EQ(bias.GetRealDim(), (T4<uint32_t>{8, 1, 1, 1}));
  EXPECT_EQ(bias.GetData<int32_t>(), std::vector<int32_t>(8, -5));
  // The original is checked after the clone has been made. If both shared the kernel or the
  // record, the one-channel convolution would now describe eight channels while its output still
  // has one.
  EXPECT_EQ(q->inputs.at(1)->GetRealDim(), (T4<uint32_t>{1, 1, 1, 3})) << "the original keeps its kernel";
  EXPECT_EQ(q->outputs.at(0), small);
  const auto& clone_param = *dynamic_cast<const SQuantiInst&>(clone).sq_param;
  EXPECT_EQ(clone_param.output_scale, std::vector<int32_t>(8, 9));
  EXPECT_EQ(clone_param.output_right_shift, std::vector<int8_t>(8, 4));
  EXPECT_EQ(q->sq_param->output_scale, (std::vector<int32_t>{9})) << "the original keeps its one-channel record";
}

TEST(BroadcastElementwiseOperandsAlongCTest, SharersOfTheSameWidthShareOneWidenedTensor) {
  // One small tensor has three readers. Two have 16 output channels, and the small tensor is
  // second in one and first in the other. The reader between them has 4 output channels.
  auto small = MakeTensor("s", {1, 4, 4, 1});
  auto first = MakeElementwiseInst("e1", ElementwiseInst::ADD, {MakeTensor("a", {1, 4, 4, 16}), small},
                                   MakeTensor("o1", {1, 4, 4, 16}));
  auto narrow = MakeElementwiseInst("e2", ElementwiseInst::ADD, {MakeTensor("c", {1, 4, 4, 4}), small},
                                    MakeTensor("o2", {1, 4, 4, 4}));
  auto second = MakeElementwiseInst("e3", ElementwiseInst::MUL, {small, MakeTensor("d", {1, 4, 4, 16})},
                                    MakeTensor("o3", {1, 4, 4, 16}));
  PassFixture f(kMarchV31, {first, narrow, second});
  pass::BroadcastElementwiseOperandsAlongC(*f.pm);
  // The producer for 8 channels stands before e1, the first of its readers, so e3 can use it too.
  // Both fills have the same name, so the name cannot serve to find a tensor of a given width.
  EXPECT_EQ(InstNames(f.pm->insts_), (std::vector<std::string>{"s_broadcast_c", "e1", "s_broadcast_c", "e2", "e3"}));
  // Two changes for three rewired instructions: the count follows the widened tensors, not their
  // readers.
  EXPECT_EQ(f.pm->num_changes_, 2U);
  EXPECT_EQ(first->inputs[1], second->inputs[0]) << "one widened tensor and one producer";
  EXPECT_EQ(first->inputs[1]->GetRealDim().c, 8U);
  EXPECT_EQ(narrow->inputs[1]->GetRealDim().c, 4U) << "another output width gets its own";
  // Both widened tensors are called "s_broadcast_c", so it takes the object comparison to show
  // that they are two.
  EXPECT_NE(narrow->inputs[1], first->inputs[1]);
}

TEST(BroadcastElementwiseOperandsAlongCDeathTest, OnlyOneChannelBroadcasts) {
  // Two channels against 16 could only be repeated as a pair, and this sweep widens a single
  // channel. It stops with a message instead of taking channel 0 alone.
  EXPECT_DEATH(
      {
        auto e = MakeElementwiseInst("e", ElementwiseInst::ADD,
                                     {MakeTensor("b", {1, 4, 4, 16}), MakeTensor("s", {1, 4, 4, 2})},
                                     MakeTensor("o", {1, 4, 4, 16}));
        PassFixture f(kMarchV31, {e});
        pass::BroadcastElementwiseOperandsAlongC(*f.pm);
      },
      "broadcast direction size should be 1");
}

// ---- Scaled division ----

// The table parameters of an int8 reciprocal: the kind, then every position's own index.
std::vector<int16_t> ReciprocalParams() {
  // The length comes from the table code for kind 1, so the test follows that layout. Index modulo
  // 100 keeps the values small and different between neighbours, for example 7 at position 7 and
  // again at 107. Position 0 is overwritten with the kind, which the lowering test later reads
  // back through GetKind.
  std::vector<int16_t> params(lut::TableParamLength(1));
  for (size_t p = 0; p < params.size(); ++p) params[p] = static_cast<int16_t>(p % 100);
  params[0] = 1;
  return params;
}

// An SDIV of a by b whose reciprocal table is `table`, with a per-tensor record.
std::shared_ptr<ElementwiseInst> MakeSDiv(const std::string& name, const std::shared_ptr<Tensor>& table) {
  // The table is an ordinary third operand here. After the lowering it is gone from the operands
  // and lives on as the lookup's attribute.
  auto e = MakeElementwiseInst(name, ElementwiseInst::S_DIV,
                               {MakeTensor(name + "_a", {1, 2, 2, 4}), MakeTensor(name + "_b", {1, 2, 2, 4}), table},
                               MakeTensor(name + "_o", {1, 2, 2, 4}));
  // The record and param 1 belong to the division's result. The lowering has to hand both to the
  // multiplication that takes its place.
  kernel::SQuantiParam param;
  param.output_scale = {3};
  param.accu_right_shift = {1};
  param.output_right_shift = {2};
  e->SetSQuantiParam(param);
  e->param = 1;
  return e;
}

std::shared_ptr<Tensor> Int16Table(const std::vector<int16_t>& params) {
  // One element per parameter, stored along c.
  auto t = MakeTensor("t16", {1, 1, 1, static_cast<uint32_t>(params.size())}, 0, kTensorLiteral, ELEMENT_TYPE_INT16);
  t->SetData(params);
  return t;
}

std::shared_ptr<Tensor> Int8TextTable(const std::vector<int16_t>& params) {
  std::string text;
  // The numbers are written in decimal and joined with "#", and every character becomes one int8
  // element. The parameters 1, 1, 2 would be the text "1#1#2" with 5 elements, so the tensor's c
  // is the length of the text and not the number of parameters.
  for (size_t i = 0; i < params.size(); ++i) text += (i ? "#" : "") + std::to_string(params[i]);
  auto t = MakeTensor("t8", {1, 1, 1, static_cast<uint32_t>(text.size())}, 0, kTensorLiteral);
  t->SetData(std::vector<int8_t>(text.begin(), text.end()));
  return t;
}

TEST(LowerElementwiseSDivTest, MultipliesByATableReciprocal) {
  const std::vector<int16_t> params = ReciprocalParams();
  // Two divisions carry the same parameters in the two storage forms, so their decoded tables can
  // be compared with each other at the end.
  auto first = MakeSDiv("d1", Int16Table(params));
  auto second = MakeSDiv("d2", Int8TextTable(params));
  PassFixture f(kMarchV31, {first, second});
  pass::LowerElementwiseSDiv(*f.pm);
  EXPECT_EQ(f.pm->num_changes_, 2U);
  // a / b becomes a times the reciprocal of b. Each division is replaced in its place by a lookup
  // on b followed by a multiplication, so the two pairs stay in order.
  ASSERT_EQ(InstNames(f.pm->insts_),
            (std::vector<std::string>{"LUT_of_reciprocald1", "SMUL_of_d1", "LUT_of_reciprocald2", "SMUL_of_d2"}));
  std::vector<std::shared_ptr<lut::LutAttrForTnx>> attrs;
  // The list is walked in steps of two: an even index is a lookup and the next one its
  // multiplication.
  for (size_t k = 0; k < 4; k += 2) {
    const auto& lookup = static_cast<const LutInst&>(*f.pm->insts_[k]);
    const auto& product = static_cast<const ElementwiseInst&>(*f.pm->insts_[k + 1]);
    const ElementwiseInst& sdiv = k == 0 ? *first : *second;
    ASSERT_EQ(lookup.GetType(), LUT);
    EXPECT_EQ(lookup.inputs.at(0), sdiv.inputs[1]);
    const auto& reciprocal = lookup.outputs.at(0);
    EXPECT_EQ(reciprocal->name, "div_lookup_table_output");
    EXPECT_EQ(reciprocal->GetTensorType(), kTensorFeature);
    // The reciprocal takes b's element type but needs its own attributes, so that later changes to
    // it do not reach b.
    EXPECT_EQ(reciprocal->GetElementType(), sdiv.inputs[1]->GetElementType());
    EXPECT_NE(reciprocal->attributes, sdiv.inputs[1]->attributes);
    EXPECT_EQ(lookup.original_inst.get(), &sdiv);
    EXPECT_EQ(product.mode, ElementwiseInst::S_MUL);
    // The table is no longer an operand: the product has two inputs, the dividend and the
    // reciprocal just looked up.
    EXPECT_EQ(product.inputs, (std::vector<std::shared_ptr<Tensor>>{sdiv.inputs[0], reciprocal}));
    EXPECT_EQ(product.outputs.at(0), sdiv.outputs[0]);
    EXPECT_EQ(product.param, 1);
    ASSERT_NE(product.sq_param, nullptr);
    EXPECT_EQ(product.sq_param->output_scale, (std::vector<int32_t>{3}));
    EXPECT_EQ(product.original_inst.get(), &sdiv);
    // The pointer is checked before it is kept, since the comparisons after the loop dereference
    // it.
    ASSERT_NE(lookup.lut_attr, nullptr);
    attrs.push_back(lookup.lut_attr);
  }
  // The intermediate tensors are both called "div_lookup_table_output". The name is therefore no
  // key, and the two lookups must not end up writing one object.
  EXPECT_NE(f.pm->insts_[0]->outputs[0], f.pm->insts_[2]->outputs[0]) << "same name, distinct tensors";
  // The kind is checked first because it justifies the cast to the int8 form of the table below.
  ASSERT_EQ(attrs[0]->GetKind(), 1);
  ASSERT_EQ(attrs[1]->GetKind(), 1);
  EXPECT_TRUE(static_cast<const lut::LutAttrV31ForInt8&>(*attrs[0]) ==
              static_cast<const lut::LutAttrV31ForInt8&>(*attrs[1]))
      << "an int8 text table gives the record of the same int16 values";
}

TEST(LowerElementwiseSDivDeathTest, RefusesOtherMarchesAndCounts) {
  // The march is checked for a well-formed division. The two cases after it use a march that has
  // the lowering, so that the operand and result counts are what stops them.
  EXPECT_DEATH(
      {
        PassFixture f(kMarchQ7, {MakeSDiv("d", Int16Table(ReciprocalParams()))});
        pass::LowerElementwiseSDiv(*f.pm);
      },
      "ElementwiseSDiv is only support by Q8 or V31");
  // Dropping the last input removes the table and leaves a and b. The message names the layer and
  // both counts, and the run ends with status 2.
  EXPECT_EXIT(
      {
        auto e = MakeSDiv("d", Int16Table(ReciprocalParams()));
        e->inputs.pop_back();
        PassFixture f(kMarchV31, {e});
        pass::LowerElementwiseSDiv(*f.pm);
      },
      ::testing::ExitedWithCode(2), "ERROR: Layer d input number should equal 3, but get 2");
  EXPECT_EXIT(
      {
        auto e = MakeSDiv("d", Int16Table(ReciprocalParams()));
        e->outputs.push_back(MakeTensor("extra", {1, 2, 2, 4}));
        PassFixture f(kMarchV31, {e});
        pass::LowerElementwiseSDiv(*f.pm);
      },
      ::testing::ExitedWithCode(2), "ERROR: Layer d output number should equal 1, but get 2");
}

// ---- Multiply-add merge ----

TEST(MergeMulAddTest, FusesAProductIntoItsOnlyAddition) {
  // A case that does not merge differs from the first one in a single property, so it shows that
  // this property alone prevents the merge.
  struct Case {
    const char* name;
    uint32_t product_type;
    // The factors have shifts 2 and 3, so an unscaled product has shift 5. A product stored with 4
    // has been rescaled on the way, and fusing it would lose that step.
    int8_t product_shift;
    bool model_output;
    bool second_reader;
    std::vector<std::string> want_insts;
  };
  const Case kCases[] = {
      {"int8 x int8 into int16", ELEMENT_TYPE_INT16, 5, false, false, {"conv1_"}},
      {"an int8 product does not hold it", ELEMENT_TYPE_INT8, 5, false, false, {"conv1_mul", "conv1_add"}},
      {"a model output stays", ELEMENT_TYPE_INT16, 5, true, false, {"conv1_mul", "conv1_add"}},
      {"two readers", ELEMENT_TYPE_INT16, 5, false, true, {"conv1_mul", "conv1_add", "other"}},
      {"the product rescales", ELEMENT_TYPE_INT16, 4, false, false, {"conv1_mul", "conv1_add"}},
  };
  for (const auto& c : kCases) {
    // The operands are int8 and the addend and sum int16. The addend and the sum share shift 5
    // with the unscaled product.
    auto x = MakeTensor("x", {1, 2, 2, 4}, 2);
    auto y = MakeTensor("y", {1, 2, 2, 4}, 3);
    auto product = MakeTensor("p", {1, 2, 2, 4}, c.product_shift, kTensorFeature, c.product_type);
    // A product that is a model output has to exist as a tensor after the pass, which it would not
    // once fused.
    if (c.model_output) product->attributes->region = kFeatureModelOutput;
    auto addend = MakeTensor("z", {1, 2, 2, 4}, 5, kTensorFeature, ELEMENT_TYPE_INT16);
    auto sum = MakeTensor("s", {1, 2, 2, 4}, 5, kTensorFeature, ELEMENT_TYPE_INT16);
    auto mul = MakeElementwiseInst("conv1_mul", ElementwiseInst::MUL, {x, y}, product);
    auto add = MakeElementwiseInst("conv1_add", ElementwiseInst::ADD, {product, addend}, sum);
    std::vector<std::shared_ptr<Inst>> insts{mul, add};
    // A second instruction that reads the product would lose its input if the multiplication
    // stopped writing it.
    if (c.second_reader) {
      insts.push_back(
          MakeElementwiseInst("other", ElementwiseInst::ADD, {product, addend}, MakeTensor("q", {1, 2, 2, 4})));
    }
    PassFixture f(kMarchQ7, insts);
    pass::MergeMulAdd(*f.pm);
    // The merged name is the common start of the two names: "conv1_mul" and "conv1_add" give
    // "conv1_".
    EXPECT_EQ(InstNames(f.pm->insts_), c.want_insts) << c.name;
    const bool merged = c.want_insts.size() == 1;
    EXPECT_EQ(f.pm->num_changes_, merged ? 1U : 0U) << c.name;
    // Without a merge the multiplication must be untouched, not merely still present, so its mode
    // is checked too.
    if (!merged) {
      EXPECT_EQ(mul->mode, ElementwiseInst::MUL) << c.name;
      continue;
    }
    // The merge rewrites the existing multiplication: it takes the addend as third input and the
    // addition's output as its own, and the addition leaves the list. That is why the test looks
    // at mul and not at a new instruction.
    EXPECT_EQ(mul->mode, ElementwiseInst::MUL_ADD) << c.name;
    EXPECT_EQ(mul->inputs, (std::vector<std::shared_ptr<Tensor>>{x, y, addend})) << c.name;
    EXPECT_EQ(mul->outputs, (std::vector<std::shared_ptr<Tensor>>{sum})) << c.name;
  }
}

TEST(MergeMulAddTest, NamesWithoutACommonStartAreNumberedPerCall) {
  std::vector<std::shared_ptr<Inst>> insts;
  std::vector<std::shared_ptr<ElementwiseInst>> muls;
  for (int k = 0; k < 2; ++k) {
    // Only the tensors are told apart by number. The instructions are called "mul" and "add" in
    // both pairs, so the names alone could not give two different results.
    const std::string id = std::to_string(k);
    auto product = MakeTensor("p" + id, {1, 2, 2, 4}, 5, kTensorFeature, ELEMENT_TYPE_INT16);
    muls.push_back(MakeElementwiseInst("mul", ElementwiseInst::MUL,
                                       {MakeTensor("x" + id, {1, 2, 2, 4}, 2), MakeTensor("y" + id, {1, 2, 2, 4}, 3)},
                                       product));
    insts.push_back(muls.back());
    insts.push_back(
        MakeElementwiseInst("add", ElementwiseInst::ADD,
                            {product, MakeTensor("z" + id, {1, 2, 2, 4}, 5, kTensorFeature, ELEMENT_TYPE_INT16)},
                            MakeTensor("s" + id, {1, 2, 2, 4}, 5, kTensorFeature, ELEMENT_TYPE_INT16)));
  }
  PassFixture f(kMarchQ7, insts);
  pass::MergeMulAdd(*f.pm);
  // "mul" and "add" have no common first letter, so there is no start to build a name from. The
  // number begins at 0 and rises with each merge in the call, which keeps the two results apart.
  EXPECT_EQ(InstNames(f.pm->insts_), (std::vector<std::string>{"merged_muladd_0", "merged_muladd_1"}));
  EXPECT_EQ(f.pm->num_changes_, 2U);
}

TEST(MergeMulAddDeathTest, TheProductMustBeTheFirstAddend) {
  // The addition reads the product as its second input here. The merge expects it first and stops,
  // so an earlier step has to put the operands in that order.
  EXPECT_DEATH(
      {
        auto product = MakeTensor("p", {1, 2, 2, 4}, 5, kTensorFeature, ELEMENT_TYPE_INT16);
        auto mul = MakeElementwiseInst("mul", ElementwiseInst::MUL,
                                       {MakeTensor("x", {1, 2, 2, 4}, 2), MakeTensor("y", {1, 2, 2, 4}, 3)}, product);
        auto add = MakeElementwiseInst("add", ElementwiseInst::ADD,
                                       {MakeTensor("z", {1, 2, 2, 4}, 5, kTensorFeature, ELEMENT_TYPE_INT16), product},
                                       MakeTensor("s", {1, 2, 2, 4}, 5, kTensorFeature, ELEMENT_TYPE_INT16));
        PassFixture f(kMarchQ7, {mul, add});
        pass::MergeMulAdd(*f.pm);
      },
      "internal error");
}

// ---- Comparisons ----

// Per instruction: "name mode input,input>output".
std::vector<std::string> DescribeInsts(const std::vector<std::shared_ptr<Inst>>& insts) {
  // The cast assumes that the list holds elementwise instructions only, which is so for the
  // lowerings that use this helper. The mode is printed as its number, because that is what tells
  // a mirrored comparison from the original.
  std::vector<std::string> lines;
  for (const auto& inst : insts) {
    std::string line = inst->name + " " + std::to_string(static_cast<const ElementwiseInst&>(*inst).mode) + " ";
    for (size_t i = 0; i < inst->inputs.size(); ++i) line += (i ? "," : "") + inst->inputs[i]->name;
    lines.push_back(line + ">" + inst->outputs[0]->name);
  }
  return lines;
}

TEST(LowerElementwiseComparisonsTest, MirrorsOrdersAndDecomposes) {
  // The wanted lines show a lowering completely: a mirrored comparison has a new mode number and
  // exchanged operands, and a decomposed one also shows its intermediate tensors.
  struct Case {
    const char* name;
    int32_t mode;
    T4<uint32_t> x, y;
    std::vector<std::string> want;
    uint64_t changes;
  };
  const T4<uint32_t> kRow{1, 1, 1, 16};
  const T4<uint32_t> kMap{1, 8, 8, 16};
  // The results use 23, greater, and 26, less-or-equal, with the full map first. x < y becomes y >
  // x. For a row x, x > y would mirror to y < x, so it is built as y <= x and y != x: 4 against 4
  // gives 1 and 0, hence 0. In the same way x <= y becomes y > x or y == x. Equality needs no new
  // mode when its operands are exchanged.
  const Case kCases[] = {
      {"less mirrors to greater", ElementwiseInst::LESS, kMap, kMap, {"e 23 y,x>o"}, 1},
      {"greater-or-equal of a row mirrors and is then in order",
       ElementwiseInst::GREATER_EQUAL,
       kRow,
       kMap,
       {"e 26 y,x>o"},
       1},
      {"greater of a row decomposes",
       ElementwiseInst::GREATER,
       kRow,
       kMap,
       {"e_le 26 y,x>o_le_partial", "e_neq 22 y,x>o_neq_partial", "e_and 18 o_le_partial,o_neq_partial>o"},
       1},
      {"less-or-equal of a row decomposes",
       ElementwiseInst::LESS_EQUAL,
       kRow,
       kMap,
       {"e_gt 23 y,x>o_gt_partial", "e_eq 21 y,x>o_eq_partial", "e_or 19 o_gt_partial,o_eq_partial>o"},
       1},
      {"equal of a scalar swaps", ElementwiseInst::EQUAL, {1, 1, 1, 1}, kMap, {"e 21 y,x>o"}, 1},
      {"greater in order stays", ElementwiseInst::GREATER, kMap, kRow, {"e 23 x,y>o"}, 0},
  };
  for (const auto& c : kCases) {
    auto e = MakeElementwiseInst("e", c.mode, {MakeTensor("x", c.x), MakeTensor("y", c.y)}, MakeTensor("o", kMap));
    PassFixture f(kMarchV31, {e});
    // The pass must both move the larger operand to the front and reach a supported order. A
    // decomposition still counts as one change.
    pass::LowerElementwiseComparisons(*f.pm);
    EXPECT_EQ(DescribeInsts(f.pm->insts_), c.want) << c.name;
    EXPECT_EQ(f.pm->num_changes_, c.changes) << c.name;
    // The instructions that come out of the first call, including the partial comparisons and the
    // final and/or, must already be in their end form.
    pass::LowerElementwiseComparisons(*f.pm);
    EXPECT_EQ(f.pm->num_changes_, c.changes) << c.name << ": a second call changes nothing";
    for (const auto& inst : f.pm->insts_) {
      // A comparison that was only mirrored is still e itself. The instructions of a decomposition
      // are new, and each must lead back to e.
      if (inst != e) {
        EXPECT_EQ(inst->original_inst, e) << c.name;
      }
    }
  }
}

TEST(LowerElementwiseComparisonsDeathTest, OnlyOneOperandMayBeRepeated) {
  // x would have to be repeated along w and y along h. Exchanging the operands cannot help,
  // because neither of them has the output's full extent.
  EXPECT_DEATH(
      {
        auto e = MakeElementwiseInst("e", ElementwiseInst::EQUAL,
                                     {MakeTensor("x", {1, 8, 1, 16}), MakeTensor("y", {1, 1, 8, 16})},
                                     MakeTensor("o", {1, 8, 8, 16}));
        PassFixture f(kMarchV31, {e});
        pass::LowerElementwiseComparisons(*f.pm);
      },
      "only support broadcast on one operand");
}

// ---- Scaled multiplication ----

std::shared_ptr<ElementwiseInst> MakeSMul(const kernel::SQuantiParam& param, uint32_t channels) {
  // The shifts 3, 4 and 2 differ from zero on purpose: the lowering clears those of the operands
  // but has to keep the output's.
  auto e = MakeElementwiseInst("sm", ElementwiseInst::S_MUL,
                               {MakeTensor("a", {1, 4, 4, channels}, 3), MakeTensor("b", {1, 4, 4, channels}, 4)},
                               MakeTensor("o", {1, 4, 4, channels}, 2));
  e->SetSQuantiParam(param);
  e->param = 1;
  return e;
}

TEST(LowerElementwiseSMulTest, SplitsIntoTwoMultiplications) {
  kernel::SQuantiParam one;
  // The record asks for a right shift of 3 after the product, a factor of 300, and a right shift
  // of 5 after that. One value each stands for the four channels.
  one.accu_right_shift = {3};
  one.output_right_shift = {5};
  one.output_scale = {300};
  auto e = MakeSMul(one, 4);
  PassFixture f(kMarchV31, {e});
  pass::LowerElementwiseSMul(*f.pm);
  EXPECT_EQ(f.pm->num_changes_, 1U);
  // The first multiplication forms a times b with the accumulator shift, the second applies the
  // output scale. Both have mode 1, the plain multiplication, and so take their right shifts from
  // the tensors' shifts.
  EXPECT_EQ(DescribeInsts(f.pm->insts_),
            (std::vector<std::string>{"FIRST_of_sm 1 a,b>WIP_of_o", "SECOND_of_sm 1 WIP_of_o,OUTSCALE_of_sm>o"}));
  const auto& second = static_cast<const ElementwiseInst&>(*f.pm->insts_[1]);
  const Tensor& wip = *second.inputs[0];
  const Tensor& scale = *second.inputs[1];
  EXPECT_EQ(wip.GetElementType(), static_cast<uint32_t>(ELEMENT_TYPE_INT16));
  // A multiplication shifts right by its operands' shifts less its output's. With a and b at 0, an
  // intermediate shift of -3 gives 0 + 0 + 3 = 3, the accumulator shift.
  EXPECT_EQ(wip.GetShifts(), std::vector<int8_t>(4, -3));
  EXPECT_EQ(scale.GetRealDim(), (T4<uint32_t>{1, 1, 1, 1}));
  // The requantisation's 3 + 5 and the output's shift 2, which the output keeps.
  EXPECT_EQ(scale.GetShifts(), (std::vector<int8_t>{10}));
  EXPECT_EQ(scale.GetData<int16_t>(), (std::vector<int16_t>{300}));
  EXPECT_EQ(scale.GetTensorType(), kTensorLiteralFeature);
  // A single scale for four channels is a scalar, not a vector along c, and its one shift does not
  // vary by channel either.
  EXPECT_FALSE(scale.attributes->is_channel_vector);
  EXPECT_FALSE(wip.attributes->per_channel_quanti);
  EXPECT_FALSE(scale.attributes->per_channel_quanti);
  EXPECT_EQ(second.param, 1);
  // The old shifts of 3 and 4 are cleared, since left in place they would add 7 to the first
  // multiplication's right shift. The index name[0] - 'a' takes "a" to input 0 and "b" to input 1.
  for (const char* name : {"a", "b"}) {
    EXPECT_EQ(f.pm->insts_[0]->inputs[name[0] - 'a']->GetShifts(), std::vector<int8_t>(4, 0)) << name;
  }
  // The layers that read the output count with its shift.
  EXPECT_EQ(second.outputs[0]->GetShifts(), std::vector<int8_t>(4, 2));
  EXPECT_EQ(f.pm->insts_[0]->original_inst, e);

  kernel::SQuantiParam per_channel;
  // Now the accumulator shift differs by channel. The intermediate takes the negated values, and
  // the scale's shift is accumulator plus output shift plus the output tensor's 2: 1 + 1 + 2 = 4
  // up to 4 + 1 + 2 = 7.
  per_channel.accu_right_shift = {1, 2, 3, 4};
  per_channel.output_right_shift = {1, 1, 1, 1};
  per_channel.output_scale = {10, 20, 30, 40};
  PassFixture g(kMarchV3E, {MakeSMul(per_channel, 4)});
  pass::LowerElementwiseSMul(*g.pm);
  const auto& second4 = static_cast<const ElementwiseInst&>(*g.pm->insts_.at(1));
  EXPECT_EQ(second4.inputs[0]->GetShifts(), (std::vector<int8_t>{-1, -2, -3, -4}));
  EXPECT_EQ(second4.inputs[1]->GetRealDim(), (T4<uint32_t>{1, 1, 1, 4}));
  EXPECT_EQ(second4.inputs[1]->GetShifts(), (std::vector<int8_t>{4, 5, 6, 7}));
  EXPECT_EQ(second4.inputs[1]->GetData<int16_t>(), (std::vector<int16_t>{10, 20, 30, 40}));
  EXPECT_TRUE(second4.inputs[1]->attributes->is_channel_vector);
  // Shifts that differ by channel mark the tensors quantised by channel, as the model check
  // requires of them.
  EXPECT_TRUE(second4.inputs[0]->attributes->per_channel_quanti);
  EXPECT_TRUE(second4.inputs[1]->attributes->per_channel_quanti);

  // An output of a shift per channel under one requantisation: a scale shift per channel.
  auto by_channel = MakeSMul(one, 4);
  Tensor& out = *by_channel->outputs[0];
  out.attributes->shift_scale_axes = {3};
  // The record's sum is 3 + 5 = 8, and the output adds 0 to 3 by channel, so the scale's shifts
  // run from 8 to 11. One scale value can no longer carry them, so 300 is repeated for the four
  // channels.
  out.SetShifts({0, 1, 2, 3});
  PassFixture h(kMarchV31, {by_channel});
  pass::LowerElementwiseSMul(*h.pm);
  const auto& second_by_channel = static_cast<const ElementwiseInst&>(*h.pm->insts_.at(1));
  EXPECT_EQ(second_by_channel.inputs[1]->GetShifts(), (std::vector<int8_t>{8, 9, 10, 11}));
  EXPECT_EQ(second_by_channel.inputs[1]->GetRealDim(), (T4<uint32_t>{1, 1, 1, 4}));
  EXPECT_EQ(second_by_channel.inputs[1]->GetData<int16_t>(), (std::vector<int16_t>(4, 300)));
  EXPECT_EQ(second_by_channel.outputs[0]->GetShifts(), (std::vector<int8_t>{0, 1, 2, 3}));
}

TEST(LowerElementwiseSMulDeathTest, RefusesRecordsTheHardwareCannotHold) {
  // Zero shifts leave the scale as the only thing wrong with this record. It is a limit of the
  // hardware met by a model, so the run ends with status 1 and names the layer.
  kernel::SQuantiParam wide;
  wide.accu_right_shift = {0};
  wide.output_right_shift = {0};
  wide.output_scale = {70000};
  EXPECT_EXIT(
      {
        PassFixture f(kMarchV31, {MakeSMul(wide, 2)});
        pass::LowerElementwiseSMul(*f.pm);
      },
      ::testing::ExitedWithCode(1),
      "unsupported model: elementwise layer\\[sm\\]: output scale 70000 exceed int16 range");
  kernel::SQuantiParam uneven;
  // Four accumulator shifts meet one output shift. The lists are added channel by channel, and
  // here a single entry is not spread over the others; the sizes must agree.
  uneven.accu_right_shift = {1, 2, 3, 4};
  uneven.output_right_shift = {1};
  uneven.output_scale = {1};
  EXPECT_DEATH(
      {
        PassFixture f(kMarchV31, {MakeSMul(uneven, 4)});
        pass::LowerElementwiseSMul(*f.pm);
      },
      "sm: squanti param output_right_shift and accu_right_shift should have the same size.");
}

// ---- Scaled addition and subtraction ----

struct SAddFixture {
  // The tensors are kept as members so that a test can still look at them after the lowering has
  // rewired or replaced the instruction. They are set up before the constructor body, which builds
  // the instruction from them.
  std::shared_ptr<Tensor> a = MakeTensor("a", {1, 4, 4, 2}, 3);
  std::shared_ptr<Tensor> b = MakeTensor("b", {1, 4, 4, 2}, 4);
  std::shared_ptr<Tensor> o = MakeTensor("o", {1, 4, 4, 2}, 2);
  std::shared_ptr<ElementwiseInst> e;

  SAddFixture(int32_t mode, const kernel::SQuantiParam& param) {
    // The first operand, a, is the one the input shift applies to; b is multiplied by the sumin
    // scale.
    e = MakeElementwiseInst("sa", mode, {a, b}, o);
    e->SetSQuantiParam(param);
    e->param = 1;
  }
  // Float scales per tensor: one value for every channel, or one per channel.
  void SetScales(std::vector<float> sa, std::vector<float> sb, std::vector<float> so) {
    // Without this call the tensors carry only their shifts. The scales are what the pass compares
    // to find an addition that needs no requantisation.
    for (auto [t, v] : {std::pair{a, sa}, std::pair{b, sb}, std::pair{o, so}}) {
      t->attributes->use_scale = true;
      // A list of one value stands for the whole tensor, a longer one has a value per channel. The
      // tests mix both forms in one instruction.
      if (v.size() == 1) {
        t->SetScale(v[0]);
      } else {
        t->SetScales(v);
      }
    }
  }
};

kernel::SQuantiParam SAddParam(int8_t sumin_left, int8_t input_left, int8_t accu, int8_t output_right) {
  // Entries are given for the two channels of SAddFixture. The shifts are equal on both, while the
  // scales differ by channel and by role, so a mixed-up scale shows in the literals.
  kernel::SQuantiParam p;
  p.sumin_left_shift = {sumin_left, sumin_left};
  p.input_left_shift = {input_left, input_left};
  p.accu_right_shift = {accu, accu};
  p.output_right_shift = {output_right, output_right};
  p.output_scale = {300, 400};
  p.sumin_scale = {100, 200};
  return p;
}

// A record with input left shift m, the given sumin scales and output scales, accumulator shift
// `accu` and output shifts `out`, and no sumin shift.
kernel::SQuantiParam PlainSumParam(int8_t m, std::vector<int32_t> sumin_scale, int8_t accu,
                                   std::vector<int32_t> output_scale, std::vector<int8_t> out) {
  // The sumin shift is 0, so the folding step changes nothing, and the outcome depends on whether
  // the record amounts to a + b.
  kernel::SQuantiParam p;
  p.sumin_left_shift = {0, 0};
  p.input_left_shift = {m, m};
  p.accu_right_shift = {accu, accu};
  p.output_right_shift = std::move(out);
  p.output_scale = std::move(output_scale);
  p.sumin_scale = std::move(sumin_scale);
  return p;
}

TEST(LowerElementwiseSAddTest, FoldsTheSuminShiftAndSplitsInTwo) {
  // The want fields describe the record after the sumin shift has been folded into the other three
  // and set to 0.
  struct Case {
    const char* name;
    int8_t sumin_left, input_left, accu, output_right;
    int8_t want_input_left, want_accu, want_output_right;
  };
  // A positive sumin shift s is divided out of both addends: the input shift drops by s, the
  // accumulator shift gives up what it can, and the output shift gives up the rest. With s = 3, 5
  // becomes 2, the accumulator goes from 2 to 0, and the output from 4 to 3. A negative one is
  // turned round: for -2 the input shift and the accumulator shift each grow by 2.
  const Case kCases[] = {
      {"positive, partly absorbed by the accumulator", 3, 5, 2, 4, 2, 0, 3},
      {"positive, fully absorbed", 2, 5, 3, 4, 3, 1, 4},
      {"positive, no accumulator shift", 1, 5, 0, 4, 4, 0, 3},
      {"negative", -2, 1, 0, 4, 3, 2, 4},
      {"zero", 0, 1, 1, 1, 1, 1, 1},
  };
  for (const auto& c : kCases) {
    SAddFixture fx(ElementwiseInst::S_ADD, SAddParam(c.sumin_left, c.input_left, c.accu, c.output_right));
    PassFixture f(kMarchV31, {fx.e});
    pass::LowerElementwiseSAdd(*f.pm);
    EXPECT_EQ(f.pm->num_changes_, 1U) << c.name;
    // The folded values are read from the original instruction's record, which the pass rewrites
    // in place.
    const kernel::SQuantiParam& p = *fx.e->sq_param;
    EXPECT_EQ(p.sumin_left_shift, (std::vector<int8_t>{0, 0})) << c.name;
    EXPECT_EQ(p.input_left_shift, std::vector<int8_t>(2, c.want_input_left)) << c.name;
    EXPECT_EQ(p.accu_right_shift, std::vector<int8_t>(2, c.want_accu)) << c.name;
    EXPECT_EQ(p.output_right_shift, std::vector<int8_t>(2, c.want_output_right)) << c.name;
    ASSERT_EQ(f.pm->insts_.size(), 2U) << c.name;
    const auto& first = static_cast<const ElementwiseInst&>(*f.pm->insts_[0]);
    const auto& second = static_cast<const ElementwiseInst&>(*f.pm->insts_[1]);
    // The first step scales b by the sumin scale and adds a with its input shift; the second
    // multiplies that result by the output scale and adds zero. The operand order follows from
    // this: value, addend, factor, then the two shifts.
    EXPECT_EQ(InputNames(first),
              (std::vector<std::string>{"b", "a", "Z_of_b", "input_right_shift_of_sa", "accu_right_shift_of_sa"}))
        << c.name;
    EXPECT_EQ(InputNames(second), (std::vector<std::string>{"ZB_of_o", "0_of_X_of_a", "X_of_a", "0_shift_of_sa",
                                                            "output_right_shift_of_sa"}))
        << c.name;
    EXPECT_EQ(first.name, "FIRST_of_sa");
    EXPECT_EQ(second.name, "SECOND_OF_sa");
    EXPECT_EQ(first.mode, ElementwiseInst::SCALED_MUL_ADD);
    EXPECT_EQ(second.mode, ElementwiseInst::SCALED_MUL_ADD);
    // The fixture sets param to 1, and only the second step keeps it. The first produces an
    // intermediate value.
    EXPECT_EQ(first.param, 0);
    EXPECT_EQ(second.param, 1);
    // The slot holds right shifts, so the left shift of a goes in with its sign changed: 2 becomes
    // -2.
    EXPECT_EQ(Int8Data(first.inputs[3]), std::vector<int8_t>(2, static_cast<int8_t>(-c.want_input_left))) << c.name;
    // The intermediate is int16 although the operands and the output are int8.
    EXPECT_EQ(first.outputs[0]->GetElementType(), static_cast<uint32_t>(ELEMENT_TYPE_INT16)) << "ZB is int16";
    EXPECT_EQ(first.inputs[2]->GetData<int16_t>(), (std::vector<int16_t>{100, 200}));
    EXPECT_EQ(second.inputs[2]->GetData<int16_t>(), (std::vector<int16_t>{300, 400}));
    EXPECT_EQ(second.inputs[1]->GetData<int16_t>(), (std::vector<int16_t>{0}));
    // The record's shifts already describe the whole computation, so the operand's own shift of 3
    // is cleared and cannot be counted a second time.
    EXPECT_EQ(fx.a->GetShifts(), (std::vector<int8_t>{0, 0}));
    pass::LowerElementwiseSAdd(*f.pm);
    EXPECT_EQ(f.pm->num_changes_, 1U) << c.name << ": a second call finds none";
  }
}

TEST(LowerElementwiseSAddTest, InputScalesAreReadAsLeftShifts) {
  struct Case {
    const char* name;
    std::vector<int32_t> input_scale;
    int8_t sumin_left;
    std::vector<int8_t> want_input_left, want_accu, want_output_right;
  };
  // A scale of 4 is read as 2 to the power 2, and less the sumin shift of 1 leaves 1. The
  // accumulator has nothing to give, so the output shift drops from 3 to 2. In the last case,
  // scales 2 and 8 are shifts 1 and 3, and a sumin shift of -2 raises them to 3 and 5 and the
  // accumulator to 2.
  const Case kCases[] = {
      {"scale 4 is shift 2, less the sumin shift 1", {4, 4}, 1, {1, 1}, {0, 0}, {2, 2}},
      {"scales 1 and 32 per channel", {1, 32}, 0, {0, 5}, {0, 0}, {3, 3}},
      {"a negative sumin shift adds to both", {2, 8}, -2, {3, 5}, {2, 2}, {3, 3}},
  };
  for (const auto& c : kCases) {
    kernel::SQuantiParam param = SAddParam(c.sumin_left, 0, 0, 3);
    // The list of shifts has to be empty for the scales to be used as the source of the input
    // factor.
    param.input_left_shift.clear();
    param.input_scale = c.input_scale;
    SAddFixture fx(ElementwiseInst::S_ADD, param);
    PassFixture f(kMarchV31, {fx.e});
    pass::LowerElementwiseSAdd(*f.pm);
    const kernel::SQuantiParam& p = *fx.e->sq_param;
    EXPECT_EQ(p.input_left_shift, c.want_input_left) << c.name;
    EXPECT_TRUE(p.input_scale.empty()) << c.name << ": the factor is now held by the shifts alone";
    EXPECT_EQ(p.accu_right_shift, c.want_accu) << c.name;
    EXPECT_EQ(p.output_right_shift, c.want_output_right) << c.name;
    ASSERT_EQ(InstNames(f.pm->insts_), (std::vector<std::string>{"FIRST_of_sa", "SECOND_OF_sa"})) << c.name;
    std::vector<int8_t> want_right;
    // As with shifts given directly, the literal holds the negated left shift.
    for (int8_t v : c.want_input_left) want_right.push_back(static_cast<int8_t>(-v));
    EXPECT_EQ(Int8Data(f.pm->insts_[0]->inputs[3]), want_right) << c.name;
  }
}

TEST(LowerElementwiseSAddDeathTest, RefusesInputScalesAndShiftListsItCannotRead) {
  struct Case {
    const char* name;
    std::vector<int32_t> input_scale;
    std::vector<int8_t> input_left, accu;
    int8_t sumin_left;
    // Status 1 stands for a model the hardware cannot run, here a factor that is no power of two.
    // Status 2 stands for a record whose shifts do not fit together.
    int status;
    const char* message;
  };
  // In the first case channel 0 is fine and channel 1 is not, so the check has to look beyond the
  // first entry. Scale 2 under a sumin shift of 2 is a power of two but leaves an input shift of 1
  // - 2 = -1. The last three cases have lists that are empty or shorter than the two channels.
  const Case kCases[] = {
      {"scale 3",
       {4, 3},
       {},
       {0, 0},
       1,
       1,
       "unsupported model: elementwise layer\\[sa\\]: input scale 3 is not a power of two"},
      {"scale 0",
       {0, 0},
       {},
       {0, 0},
       0,
       1,
       "unsupported model: elementwise layer\\[sa\\]: input scale 0 is not a power of two"},
      {"negative scale",
       {-4, -4},
       {},
       {0, 0},
       0,
       1,
       "unsupported model: elementwise layer\\[sa\\]: input scale -4 is not a power of two"},
      {"scale 2 under a sumin shift of 2", {2, 2}, {}, {0, 0}, 2, 2, "ERROR: Invalid SADD. Layer Name=sa"},
      {"one input shift for two sumin shifts", {}, {3}, {0, 0}, 1, 2, "ERROR: Invalid SADD. Layer Name=sa"},
      {"neither input scales nor shifts", {}, {}, {0, 0}, 1, 2, "ERROR: Invalid SADD. Layer Name=sa"},
      {"no accumulator shift", {}, {3, 3}, {}, 0, 2, "ERROR: Invalid SADD. Layer Name=sa"},
  };
  for (const auto& c : kCases) {
    // The helper fills the lists with two entries; the next lines replace the ones that the case
    // is about.
    kernel::SQuantiParam param = SAddParam(c.sumin_left, 0, 0, 3);
    param.input_scale = c.input_scale;
    param.input_left_shift = c.input_left;
    param.accu_right_shift = c.accu;
    EXPECT_EXIT(
        {
          SAddFixture fx(ElementwiseInst::S_ADD, param);
          PassFixture f(kMarchV31, {fx.e});
          pass::LowerElementwiseSAdd(*f.pm);
        },
        ::testing::ExitedWithCode(c.status), c.message)
        << c.name;
  }
}

TEST(LowerElementwiseSAddTest, EqualScalesMakeAPlainAdditionOnEveryChannel) {
  struct Case {
    const char* name;
    int32_t mode;
    std::vector<float> sa, sb, so;
    int32_t want_mode;
  };
  // For a plain addition the three scales must agree on each channel. A single value counts for
  // both channels, so 0.5 against 0.5 and 0.75 fails on channel 1.
  const Case kCases[] = {
      {"all 0.5", ElementwiseInst::S_ADD, {0.5F}, {0.5F}, {0.5F}, ElementwiseInst::ADD},
      {"all 0.5, subtraction", ElementwiseInst::S_SUB, {0.5F}, {0.5F}, {0.5F}, ElementwiseInst::SUB},
      {"per channel, equal", ElementwiseInst::S_ADD, {0.5F, 0.25F}, {0.5F, 0.25F}, {0.5F, 0.25F}, ElementwiseInst::ADD},
      {"channel 1 differs",
       ElementwiseInst::S_ADD,
       {0.5F, 0.25F},
       {0.5F, 0.75F},
       {0.5F, 0.25F},
       ElementwiseInst::SCALED_MUL_ADD},
      {"a single scale against channel 1",
       ElementwiseInst::S_ADD,
       {0.5F},
       {0.5F, 0.75F},
       {0.5F},
       ElementwiseInst::SCALED_MUL_ADD},
  };
  for (const auto& c : kCases) {
    // The record itself adds the operands unchanged, so the float scales alone decide the outcome
    // here. The next test holds the scales equal and varies the record.
    SAddFixture fx(c.mode, PlainSumParam(0, {1, 1}, 0, {1, 1}, {0, 0}));
    fx.SetScales(c.sa, c.sb, c.so);
    PassFixture f(kMarchV31, {fx.e});
    pass::LowerElementwiseSAdd(*f.pm);
    const auto& first = static_cast<const ElementwiseInst&>(*f.pm->insts_.at(0));
    EXPECT_EQ(first.mode, c.want_mode) << c.name;
    const bool plain = c.want_mode != ElementwiseInst::SCALED_MUL_ADD;
    // Turning the instruction into a plain addition is not counted as a change, although its mode
    // is new and its record is gone.
    EXPECT_EQ(f.pm->num_changes_, plain ? 0U : 1U) << c.name;
    EXPECT_EQ(fx.e->sq_param == nullptr, plain) << c.name << ": the record is dropped only for a plain addition";
    EXPECT_EQ(f.pm->insts_.size(), plain ? 1U : 2U) << c.name;
  }
}

// Equal scales make a plain addition only of a record that adds the operands unchanged; any
// other record is what the layer computes, and is lowered as it is.
TEST(LowerElementwiseSAddTest, EqualScalesKeepARecordThatIsNoPlainSum) {
  struct Case {
    const char* name;
    kernel::SQuantiParam param;
    bool plain;
  };
  // The input factor is given as scale 1 instead of shift 0, which means the same and must be
  // recognised as such.
  kernel::SQuantiParam by_scale = PlainSumParam(0, {1, 1}, 0, {1, 1}, {0, 0});
  by_scale.input_left_shift.clear();
  by_scale.input_scale = {1, 1};
  // The test is whether the record gives a + b exactly. Both doubled and halved by the accumulator
  // is (2a + 2b) >> 1 = a + b. An accumulator shift of 1 with scale 2 looks like the same trade,
  // but a sum of 3 becomes 3 >> 1 = 1 and then 2, so the low bit is lost and the record must stay.
  const Case kCases[] = {
      {"factors 1, scale 1, no shift", PlainSumParam(0, {1, 1}, 0, {1, 1}, {0, 0}), true},
      {"input scale 1 in place of a shift", by_scale, true},
      {"both doubled, the accumulator halving", PlainSumParam(1, {2, 2}, 1, {1, 1}, {0, 0}), true},
      {"both quadrupled, scale 1 and shift 2 undoing it", PlainSumParam(2, {4, 4}, 0, {1, 1}, {2, 2}), true},
      {"output shift 4 on scale 1 divides by 16", PlainSumParam(0, {1, 1}, 0, {1, 1}, {4, 4}), false},
      {"sumin scale 2 against input factor 1", PlainSumParam(0, {2, 2}, 0, {1, 1}, {0, 0}), false},
      {"channel 1 scaled by 3", PlainSumParam(0, {1, 1}, 0, {1, 3}, {0, 0}), false},
      {"an accumulator shift past the factor drops a bit", PlainSumParam(0, {1, 1}, 1, {2, 2}, {0, 0}), false},
      {"scales 100 and 300", SAddParam(0, 0, 0, 0), false},
  };
  for (const auto& c : kCases) {
    SAddFixture fx(ElementwiseInst::S_ADD, c.param);
    // The three scales are equal in each case, so a record that is kept is kept because of its own
    // content.
    fx.SetScales({0.015625F}, {0.015625F}, {0.015625F});
    PassFixture f(kMarchV31, {fx.e});
    pass::LowerElementwiseSAdd(*f.pm);
    if (c.plain) {
      EXPECT_EQ(InstNames(f.pm->insts_), (std::vector<std::string>{"sa"})) << c.name;
      EXPECT_EQ(fx.e->mode, ElementwiseInst::ADD) << c.name;
      EXPECT_EQ(fx.e->sq_param, nullptr) << c.name;
    } else {
      EXPECT_EQ(InstNames(f.pm->insts_), (std::vector<std::string>{"FIRST_of_sa", "SECOND_OF_sa"})) << c.name;
    }
  }
}

TEST(LowerElementwiseSAddTest, SubtractionNegatesTheSuminScale) {
  SAddFixture fx(ElementwiseInst::S_SUB, SAddParam(0, 0, 0, 0));
  // The sign change applies to the factor on b and to both signs of it: 100 becomes -100 and -7
  // becomes 7. The rest of the lowering can then treat a - b as an addition.
  fx.e->sq_param->sumin_scale = {100, -7};
  PassFixture f(kMarchV31, {fx.e});
  pass::LowerElementwiseSAdd(*f.pm);
  EXPECT_EQ(f.pm->insts_.at(0)->inputs[2]->GetData<int16_t>(), (std::vector<int16_t>{-100, 7}));
}

TEST(LowerElementwiseSAddDeathTest, StopsOnShiftsAndScalesOutOfRange) {
  // The lambda builds the tensors and the pass manager anew on each call, so the child process of
  // each death test starts from an instruction that has not been lowered.
  auto lower = [](int32_t mode, const kernel::SQuantiParam& p) {
    SAddFixture fx(mode, p);
    PassFixture f(kMarchV31, {fx.e});
    pass::LowerElementwiseSAdd(*f.pm);
  };
  // A sumin shift of 4 against an input shift of 3 would leave 3 - 4 = -1 for the input.
  EXPECT_EXIT(lower(ElementwiseInst::S_ADD, SAddParam(4, 3, 0, 0)), ::testing::ExitedWithCode(2),
              "ERROR: Invalid SADD. Layer Name=sa");
  kernel::SQuantiParam wide_output = SAddParam(0, 0, 0, 0);
  wide_output.output_scale = {40000, 1};
  EXPECT_EXIT(lower(ElementwiseInst::S_ADD, wide_output), ::testing::ExitedWithCode(1),
              "unsupported model: elementwise layer\\[sa\\]: output scale 40000 exceed int16 range");
  kernel::SQuantiParam wide_sumin = SAddParam(0, 0, 0, 0);
  // The message shows the scale as the record gives it, -40000, although a subtraction uses its
  // negation. Neither sign fits in 16 signed bits.
  wide_sumin.sumin_scale = {1, -40000};
  EXPECT_EXIT(lower(ElementwiseInst::S_SUB, wide_sumin), ::testing::ExitedWithCode(1),
              "unsupported model: elementwise layer\\[sa\\]: sumin scale -40000 exceed int16 range");
  // Without a record there are no scales or shifts to split, so the pass stops before it builds
  // anything.
  EXPECT_DEATH(
      {
        auto e =
            MakeElementwiseInst("bare", ElementwiseInst::S_ADD, {MakeFeature("x"), MakeFeature("y")}, MakeFeature("z"));
        PassFixture f(kMarchV31, {e});
        pass::LowerElementwiseSAdd(*f.pm);
      },
      "SADD missing SQuantiParam");
}

}  // namespace
}  // namespace qxdk::testing
