// The element-wise unit: the operation checks of its words, the lookup-table load and
// application, the channel maximum, reductions and correlation with their narrowing, and the
// pooling with its input limit.
#include "hwmodel/v31_eltwise_unit.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <cstdlib>

#include "common/layout_helpers.h"
#include "hwmodel/tests/v31_unit_sram.h"
#include "hwmodel/v31_unit_support.h"
#include "isa/v31/eltwise_func_op_mode.h"
#include "march/interface/march_config.h"

namespace qxdk {
namespace {

using ::testing::KilledBySignal;
using testing::Placement;
using testing::Ramp;
using testing::UnitSram;

// Checks the element-wise unit at two levels: free helper functions called directly on small
// vectors, and whole instructions run through a simulator's unit. The instruction tests share one
// fixture and one path: place operands in simulated memory, write the range, stride and size
// registers, choose function, operation and mode, execute, then read the output placement back and
// compare it with values worked out in the test. A lookup table must be loaded by one execution
// before a later one can apply it, and it stays in the unit in between. Refused instructions
// abort, so they run inside EXPECT_EXIT, whose child process leaves the parent's unit unchanged
// for the statements that follow.
constexpr const char* kInstructionError = "Instruction error detected\n";

TEST(EltwiseNarrowingTest, LookupAndReductionResults) {
  // Type 2 keeps 16 bits and type 1 keeps 8. Without saturation the value wraps, 40000 - 65536 =
  // -25536 and 200 - 256 = -56; with it the value stops at the nearest limit of the type.
  EXPECT_EQ(NarrowLutResult(40000, 2, false), -25536);
  EXPECT_EQ(NarrowLutResult(40000, 2, true), 32767);
  EXPECT_EQ(NarrowLutResult(200, 1, false), -56);
  EXPECT_EQ(NarrowLutResult(-200, 1, true), -128);
  struct Case {
    int32_t value;
    uint32_t type;
    bool saturate;
    uint32_t shift;
    uint32_t round;
    int32_t expected;
  };
  // Rounding applies to the bits shifted out: 301 / 2 = 150.5 gives 150 in mode 0 (down) and 151
  // in mode 1 (nearest), while -301 / 2 = -150.5 gives -150 in mode 2 (up). -7 shifted by 1 gives
  // -4, so mode 0 goes towards minus infinity, not zero. The INT32_MAX row pins that rounding with
  // a shift of 0 adds nothing that could overflow.
  const Case kCases[] = {
      {300, 1, false, 0, 0, 44},     {300, 1, true, 0, 0, 127},
      {-300, 1, true, 0, 0, -128},   {301, 2, false, 1, 0, 150},
      {301, 2, false, 1, 1, 151},    {-301, 2, false, 1, 2, -150},
      {70000, 2, false, 0, 0, 4464}, {70000, 2, true, 0, 0, 32767},
      {-7, 3, true, 1, 0, -4},       {INT32_MAX, 3, true, 0, 1, INT32_MAX},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.value);
    EXPECT_EQ(NarrowReduceResults({c.value}, c.type, c.saturate, c.shift, c.round), std::vector<int32_t>{c.expected});
  }
  EXPECT_DEATH(NarrowReduceResults({1}, 13, false, 0, 0), "Unexpected element_type 13");
}

TEST(EltwiseChannelMaxTest, IndicesTiesAndInitialValues) {
  // The two sevens tie at channels 1 and 2. The lower channel wins, and the base of 10 is added to
  // it, giving 11.
  ChannelMaxResult r = ComputeChannelMax({3, 7, 7, 2}, {1, 1, 1, 4}, 10, {}, {});
  EXPECT_EQ(r.values, std::vector<int32_t>{7});
  EXPECT_EQ(r.indices, std::vector<int32_t>{11});
  // The initial 9 beats both channels, so its own index 0 comes back as given, without the base of
  // 10.
  r = ComputeChannelMax({3, 7}, {1, 1, 1, 2}, 10, {9}, {0});
  EXPECT_EQ(r.values, std::vector<int32_t>{9});
  EXPECT_EQ(r.indices, std::vector<int32_t>{0});
  // Two positions: the maximum of each.
  r = ComputeChannelMax({-5, -9, 4, 4}, {1, 1, 2, 2}, 0, {}, {});
  EXPECT_EQ(r.values, (std::vector<int32_t>{-5, 4}));
  // The second position ties at 4 in both channels and again reports the first. Indices count
  // channels within a position, not elements of the input.
  EXPECT_EQ(r.indices, (std::vector<int32_t>{0, 0}));
  std::vector<int32_t> values;
  std::vector<int32_t> indices;
  // With the flag false the value is the signed top byte: 0xFD is -3 and 0x7F is 127. The index
  // comes from the low bits and is unsigned, so 0xFFFF reads as 65535 and not -1.
  SplitChannelMaxInit({static_cast<int32_t>(0xFD000005U), static_cast<int32_t>(0x7F00FFFFU)}, false, &values, &indices);
  EXPECT_EQ(values, (std::vector<int32_t>{-3, 127}));
  EXPECT_EQ(indices, (std::vector<int32_t>{5, 65535}));
  // With the flag true the value takes the upper 16 bits, 0xFFFE = -2, and the index the lower 16.
  SplitChannelMaxInit({static_cast<int32_t>(0xFFFE0007U)}, true, &values, &indices);
  EXPECT_EQ(values, std::vector<int32_t>{-2});
  EXPECT_EQ(indices, std::vector<int32_t>{7});
  // An initial value without its index is fatal rather than ignored; both vectors are given or
  // both are empty.
  EXPECT_DEATH(ComputeChannelMax({1, 2}, {1, 1, 1, 2}, 0, {1}, {}),
               "channel max must provide init value and index in pair.");
}

TEST(EltwiseCorrelationTest, TermsAndDisplacements) {
  // With the flag false a term is the absolute difference, |-128 - 127| = 255, which is why terms
  // are 16 bits wide. With it true a term is the product, -128 x 127 = -16256.
  EXPECT_EQ(CorrelationTerms({-128}, {127}, false), std::vector<int16_t>{255});
  EXPECT_EQ(CorrelationTerms({-128, 3}, {127, -4}, true), (std::vector<int16_t>{-16256, -12}));
  for (const uint32_t d : {0U, 1U, 16U, 32U, 64U, 128U}) EXPECT_TRUE(IsValidCorrelationDisplacement(d)) << d;
  // 17, 31, 33 and 127 sit right beside accepted values, so a plain range check would not pass
  // here.
  for (const uint32_t d : {17U, 31U, 33U, 127U, 255U}) EXPECT_FALSE(IsValidCorrelationDisplacement(d)) << d;
}

TEST(EltwisePoolingTest, InputReachLimitAndRecord) {
  PoolingParams params;
  params.output_dim = {1, 16, 1, 256};
  params.stride_h = 256;
  params.kernel_h = 256;
  // The reach is (output - 1) x stride + kernel: 15 x 256 + 256 = 4096, exactly at the limit. The
  // call has no expectation around it because passing means returning instead of aborting.
  CheckPoolingInputReach(params);
  // Now 16 x 256 + 1 = 4097, one past the limit even with the smallest kernel.
  params.output_dim.h = 17;
  params.kernel_h = 1;
  EXPECT_DEATH(CheckPoolingInputReach(params),
               "Hardware limitations require that the input h/w plus pad bottom/right should not exceed 4096");
  // An average pooling with extra parameters is requantized: the pool value becomes the
  // multiplier, parameter a the accumulator shift and parameter b the output shift. Three distinct
  // numbers make a swap of two fields visible.
  params.is_max = false;
  params.has_extra_params = true;
  params.pool_value = {7};
  params.pool_param_a = {2};
  params.pool_param_b = {3};
  params.pad_third = 99;
  const PoolComputeData data = ToPoolComputeData(params);
  EXPECT_TRUE(data.enable_requant);
  EXPECT_EQ(data.multiplier, std::vector<int16_t>{7});
  EXPECT_EQ(data.accu_rshift, std::vector<uint8_t>{2});
  EXPECT_EQ(data.out_rshift, std::vector<uint8_t>{3});
  EXPECT_EQ(data.pad_value, 99) << "the third pad field is the value of the taps outside the input";
  params.has_extra_params = false;
  EXPECT_FALSE(ToPoolComputeData(params).enable_requant);
}

class EltwiseUnitTest : public ::testing::Test {
 protected:
  // The round mode is written explicitly because a freshly made instruction word is refused by the
  // table application, as a later test shows. A count of 0 selects wrapping results and 1
  // saturating ones.
  explicit EltwiseUnitTest(uint32_t march = kMarchV31) : sram_(march), unit_(sram_.simulator.eltwise_module) {
    sram_.Prepare(unit_);
    unit_.eltwise.SetSquantiMode(isa::squanti_mode_t::MODE_0);
    unit_.eltwise.SetEltwiseCount(0);
  }

  // Places operand `a` (and its size register) over `dims`.
  void PlaceA(const T4<uint32_t>& dims, uint32_t series, uint32_t bits) {
    // The size registers hold each extent minus one, so an extent of 0 would wrap around and must
    // not be passed. The batch extent has no register here.
    const Placement where = sram_.Place(dims, series, bits);
    unit_.a_range = where.range;
    unit_.a_stride = where.stride;
    unit_.a_size.SetSizeH(dims.h - 1);
    unit_.a_size.SetSizeW(dims.w - 1);
    unit_.a_size.SetSizeC(dims.c - 1);
  }
  // Does for the output what PlaceA does for the operand, and returns the placement so that the
  // test can read the result back after executing.
  Placement PlaceFout(const T4<uint32_t>& dims, uint32_t series, uint32_t bits) {
    const Placement where = sram_.Place(dims, series, bits);
    unit_.fout_range = where.range;
    unit_.fout_stride = where.stride;
    unit_.fout_size.SetSizeH(dims.h - 1);
    unit_.fout_size.SetSizeW(dims.w - 1);
    unit_.fout_size.SetSizeC(dims.c - 1);
    return where;
  }
  void SetOperation(int32_t func_op, uint32_t mode) {
    // func_op is an index into the table of operations, not a hardware code; the entry supplies
    // the function and operation pair that the word carries.
    const isa::EltwiseFuncOpMode::Info& info = isa::EltwiseFuncOpMode::GetInfos().at(func_op);
    unit_.eltwise.SetFuncCodeA(info.func);
    unit_.eltwise.SetFuncCodeB(info.op);
    unit_.eltwise.SetModeValue(mode);
  }
  T4<uint32_t> BlockOf(uint32_t series, uint32_t bits) {
    // The layout comes from the simulator's own march, so the same test code gets the right block
    // shape in the fixture for the smaller march.
    return GetLayoutBlockShape(sram_.simulator.march_config().GetLayoutBySeries(series, bits));
  }
  // An int8 table of `bytes` bytes in series 0, loaded by func_op 0.
  void LoadTable(uint32_t bytes, const std::vector<int8_t>& values) {
    // The table spans one block in height and width and takes its length from the channels. The
    // assertion rejects a byte count that does not fill whole blocks, since alignment would then
    // make the placed table longer than asked. A failed assertion leaves this helper, not the
    // calling test.
    const T4<uint32_t> block = BlockOf(0, 8);
    const T4<uint32_t> dims(1, block.h, block.w, bytes / (block.h * block.w));
    ASSERT_EQ(dims.AlignCeil(block).reduceMultiply(), bytes) << block.ToShapeString();
    PlaceA(dims, 0, 8);
    sram_.Put<int8_t>({unit_.a_range, unit_.a_stride}, dims, 0, values);
    SetOperation(0, 0);
    unit_.Execute();
  }

  UnitSram sram_;
  // This refers to the module inside the simulator owned by sram_, so sram_ must stay declared
  // before it.
  V31EltwiseModule& unit_;
};

TEST_F(EltwiseUnitTest, OperationChecks) {
  // func 0, op 2 passes with any mode up to 3 and changes nothing.
  SetOperation(1, 3);
  unit_.Execute();
  // No access record at all means that the operation touched no memory, although no operand was
  // ever placed.
  EXPECT_TRUE(unit_.sram_access_records.empty());
  // A mode above the operation's largest, and a pair that names no operation.
  SetOperation(5, 2);
  unit_.eltwise.SetModeValue(3);
  EXPECT_EXIT(unit_.Execute(), KilledBySignal(SIGABRT), kInstructionError);
  // Each field may be valid by itself; it is the pair of function 2 and operation 3 that is
  // refused. The mode goes back to 0 so that it cannot be the cause.
  unit_.eltwise.SetFuncCodeA(2);
  unit_.eltwise.SetFuncCodeB(3);
  unit_.eltwise.SetModeValue(0);
  EXPECT_EXIT(unit_.Execute(), KilledBySignal(SIGABRT), kInstructionError);
}

TEST_F(EltwiseUnitTest, Int8TableLoadsOnceAndApplies) {
  std::vector<int8_t> table(1024);
  // The step of 7 wraps within a byte but is odd, so any 256 neighbouring entries differ and a
  // lookup that is off by one shows.
  for (size_t k = 0; k < table.size(); ++k) table[k] = static_cast<int8_t>(k * 7 + 3);
  // Repeated five times, the table is still read once.
  unit_.repeat.SetRepeatRegister(1);
  unit_.repeat.SetRepeatStart(0);
  unit_.repeat.SetRepeatSize(5);
  sram_.simulator.registers.at(1) = 5;
  // Confirms that the repetition is really in force; otherwise the single load would prove
  // nothing.
  ASSERT_EQ(unit_.GetRepeatCount(), 5u);
  LoadTable(1024, table);
  // 1024 bytes make 512 entries of 16 bits. Appending on each of the five repeats would give 2560.
  ASSERT_EQ(unit_.lut_table.size(), 512u);
  EXPECT_EQ(unit_.repeat.GetRepeatRegister(), 1u);
  // Bytes pair up with the lower address in the low half: table[2] = 17 and table[3] = 24 make 24
  // x 256 + 17 = 6161.
  EXPECT_EQ(static_cast<uint16_t>(unit_.lut_table[1]),
            (static_cast<uint8_t>(table[3]) << 8) | static_cast<uint8_t>(table[2]));
  // Register 1 still holds 5, so the selector is moved off it before the application, whose
  // expected values describe one pass.
  unit_.repeat.SetRepeatRegister(15);

  const T4<uint32_t> dims = BlockOf(0, 8);
  PlaceA(dims, 0, 8);
  const std::vector<int8_t> in = Ramp<int8_t>(dims.reduceMultiply(), -128, 5);
  sram_.Put<int8_t>({unit_.a_range, unit_.a_stride}, dims, 0, in);
  const Placement out = PlaceFout(dims, 0, 8);
  sram_.Prepare(unit_);
  SetOperation(18, 0);
  unit_.Execute();
  std::vector<int8_t> expected(in.size());
  for (size_t i = 0; i < in.size(); ++i) {
    const uint8_t index = static_cast<uint8_t>(in[i]);
    // The input's raw bits are the index, so -128 looks up entry 128, not a negative one. Each
    // entry holds two results: even channels take the low byte and odd channels the high byte. For
    // -128 these are table[256] = 3 and table[257] = 10.
    expected[i] = table[2 * index + (i % dims.c) % 2];
  }
  EXPECT_EQ(sram_.Get<int8_t>(out, dims, 0), expected);
}

TEST_F(EltwiseUnitTest, Int16TableResultsWrapOrSaturate) {
  // A 16-bit table whose left line, 2 x u, covers every input: entry 448 on is its b, k, shifts and
  // upper bound.
  const T4<uint32_t> block = BlockOf(0, 16);
  const T4<uint32_t> table_dims(1, block.h, block.w, 512 / (block.h * block.w));
  ASSERT_EQ(table_dims.AlignCeil(block).reduceMultiply(), 512u);
  std::vector<int16_t> entries(512, 0);
  // Entry 449 is the slope k and entry 451 the upper bound. The bound of 32767 keeps every 16-bit
  // input on the left line, and the zeros elsewhere mean no offset and no shift.
  entries[449] = 2;
  entries[451] = 32767;
  PlaceA(table_dims, 0, 16);
  sram_.Put<int16_t>({unit_.a_range, unit_.a_stride}, table_dims, 0, entries);
  SetOperation(0, 0);
  unit_.Execute();
  ASSERT_EQ(unit_.lut_table, entries);

  PlaceA(block, 0, 16);
  // 20000 x 2 = 40000 is beyond 16 bits, which makes the two narrowing modes differ: -25536 when
  // wrapping, 32767 when saturating.
  sram_.Put<int16_t>({unit_.a_range, unit_.a_stride}, block, 0, std::vector<int16_t>(block.reduceMultiply(), 20000));
  const Placement out = PlaceFout(block, 0, 16);
  SetOperation(18, 0);
  for (const bool saturate : {false, true}) {
    SCOPED_TRACE(saturate);
    sram_.Prepare(unit_);
    unit_.eltwise.SetEltwiseCount(saturate ? 1 : 0);
    unit_.Execute();
    EXPECT_EQ(sram_.Get<int16_t>(out, block, 0),
              std::vector<int16_t>(block.reduceMultiply(), static_cast<int16_t>(saturate ? 32767 : -25536)));
  }
  // Table mode 2 and round mode 3 are refused.
  unit_.eltwise.SetModeValue(2);
  EXPECT_EXIT(unit_.Execute(), KilledBySignal(SIGABRT), kInstructionError);
  unit_.eltwise.SetModeValue(0);
  // A new word drops the round mode 0 set by the fixture. SetOperation writes function, operation
  // and mode but not the round mode, so the refused one stays in place.
  unit_.eltwise = *MakeV31Eltwise();
  SetOperation(18, 0);
  EXPECT_EXIT(unit_.Execute(), KilledBySignal(SIGABRT), kInstructionError);
}

TEST_F(EltwiseUnitTest, Int16TableShiftsOutsideTheirFieldAreInstructionErrors) {
  // The left line of the table above with a right shift (the low byte of entry 450) that no
  // sum takes: one past the field, and a negative one.
  const T4<uint32_t> block = BlockOf(0, 16);
  const T4<uint32_t> table_dims(1, block.h, block.w, 512 / (block.h * block.w));
  // 32 is the first shift past the field, 0xFF is -1 as a signed byte, and 31 is the largest
  // accepted shift, kept as the control case.
  for (const int16_t shifts : {int16_t{32}, int16_t{0xFF}, int16_t{31}}) {
    SCOPED_TRACE(shifts);
    std::vector<int16_t> entries(512, 0);
    entries[449] = 2;
    entries[450] = shifts;
    entries[451] = 32767;
    PlaceA(table_dims, 0, 16);
    sram_.Put<int16_t>({unit_.a_range, unit_.a_stride}, table_dims, 0, entries);
    SetOperation(0, 0);
    // The load runs outside any exit check: a table with a bad shift loads normally, and the error
    // comes when an input is applied to it.
    unit_.Execute();
    PlaceA(block, 0, 16);
    sram_.Put<int16_t>({unit_.a_range, unit_.a_stride}, block, 0, std::vector<int16_t>(block.reduceMultiply(), 20000));
    const Placement out = PlaceFout(block, 0, 16);
    sram_.Prepare(unit_);
    SetOperation(18, 0);
    if (shifts == 31) {
      // 2 x 20000 shifted right by 31 bits, rounded down.
      unit_.Execute();
      EXPECT_EQ(sram_.Get<int16_t>(out, block, 0), std::vector<int16_t>(block.reduceMultiply(), 0));
    } else {
      EXPECT_EXIT(unit_.Execute(), KilledBySignal(SIGABRT), kInstructionError);
    }
  }
}

TEST_F(EltwiseUnitTest, ApplyingNeedsAWholeTable) {
  const T4<uint32_t> dims = BlockOf(0, 8);
  PlaceA(dims, 0, 8);
  PlaceFout(dims, 0, 8);
  SetOperation(18, 0);
  // Each test gets a new fixture and this one never runs the load, so the operands are in order
  // and the table is what is lacking.
  EXPECT_EXIT(unit_.Execute(), KilledBySignal(SIGABRT), kInstructionError);
}

// The same unit on the smaller march, in the same process as the tests above.
class EltwiseUnitV3ETest : public EltwiseUnitTest {
 protected:
  EltwiseUnitV3ETest() : EltwiseUnitTest(kMarchV3E) {}
};

TEST_F(EltwiseUnitV3ETest, TableLengthFollowsTheUnitsMarch) {
  EXPECT_EQ(EltwiseLutTableBytes(kMarchV31), 1024u);
  EXPECT_EQ(EltwiseLutTableBytes(kMarchV3E), 896u);
  // The length that suits the larger march is refused here. Placement and load both happen in the
  // child process, so the load of 896 bytes below starts from an untouched unit.
  EXPECT_EXIT(LoadTable(1024, std::vector<int8_t>(1024, 1)), KilledBySignal(SIGABRT), kInstructionError);
  LoadTable(896, std::vector<int8_t>(896, 1));
  EXPECT_EQ(unit_.lut_table.size(), 448u);
}

TEST_F(EltwiseUnitTest, ArithmeticOperationsRunWithTheirOperandsAndParameters) {
  const T4<uint32_t> dims = BlockOf(0, 8);
  // One value per channel, shared by all positions; it shapes both the mode 1 operand and the
  // parameter words.
  const T4<uint32_t> per_channel(1, 1, 1, dims.c);
  PlaceA(dims, 0, 8);
  const Placement b_full = sram_.Place(dims, 0, 8);
  const Placement b_channel = sram_.Place(per_channel, 0, 8);
  const Placement s = sram_.Place(per_channel, 5, 32);
  const Placement out = PlaceFout(dims, 0, 8);
  unit_.s_range = s.range;
  unit_.s_stride = s.stride;
  // One instruction with uniform operands, so a single number describes the whole expected output.
  struct Case {
    const char* name;
    int32_t func_op;
    uint32_t mode;
    int8_t a;
    int8_t b;          // in "b" over the whole extent, or per channel in mode 1
    int32_t constant;  // the word's first value field
    int32_t word;      // the per-channel parameter word
    isa::squanti_mode_t round;
    bool saturate;
    int8_t expected;
  };
  using R = isa::squanti_mode_t;
  // The rows with 300 / 4 = 75 are exact, so all round modes must agree; 303 / 4 = 75.75 separates
  // floor from the other two. In the shift rows the amount sits from bit 8 up: 0x0400 is 4 to the
  // right, and 0x2200 is 2 with the sign bit set, to the left. A signed shift of -1 would give -1
  // instead of 15.
  const Case kCases[] = {
      // 100 x 3 >> 2 and 101 x 3 >> 2 under the three round modes.
      {"product floor", 2, 2, 100, 0, 3, 2, R::MODE_0, true, 75},
      {"product round", 2, 2, 100, 0, 3, 2, R::MODE_1, true, 75},
      {"product ceil", 2, 2, 100, 0, 3, 2, R::MODE_2, true, 75},
      {"product 303 floor", 2, 2, 101, 0, 3, 2, R::MODE_0, true, 75},
      {"product 303 round", 2, 2, 101, 0, 3, 2, R::MODE_1, true, 76},
      {"product 303 ceil", 2, 2, 101, 0, 3, 2, R::MODE_2, true, 76},
      // 100 x 2 = 200 wraps to -56, or saturates to 127.
      {"product wraps", 2, 2, 100, 0, 2, 0, R::MODE_0, false, -56},
      {"product saturates", 2, 2, 100, 0, 2, 0, R::MODE_0, true, 127},
      // The unsigned shift on "b" = -1 by the constant word (right by 4): 255 >> 4.
      {"unsigned shift", 6, 3, 0, -1, 0x0400, 0, R::MODE_0, true, 15},
      // The signed shift left by 2 (sign bit 13) multiplies by 4.
      {"left shift", 6, 2, 0, 7, 0x2200, 0, R::MODE_0, true, 28},
      // Maximum with a per-channel operand, read once per channel.
      {"max per channel", 8, 1, -20, 9, 0, 0, R::MODE_0, true, 9},
      {"max per channel, a larger", 8, 1, 30, 9, 0, 0, R::MODE_0, true, 30},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    sram_.Prepare(unit_);
    sram_.Put<int8_t>({unit_.a_range, unit_.a_stride}, dims, 0, std::vector<int8_t>(dims.reduceMultiply(), c.a));
    // In mode 1 the operand has one value per channel, so the unit must be pointed at the small
    // placement; the other modes use the one over the full extent.
    const bool channel_b = c.mode == 1;
    const Placement& b = channel_b ? b_channel : b_full;
    unit_.b_range = b.range;
    unit_.b_stride = b.stride;
    sram_.Put<int8_t>(b, channel_b ? per_channel : dims, 0,
                      std::vector<int8_t>((channel_b ? per_channel : dims).reduceMultiply(), c.b));
    // Parameter word and constant are written for every row, even as zero, because the rows share
    // one unit and one placement and would otherwise inherit the previous row's values.
    sram_.Put<int32_t>(s, per_channel, 5, std::vector<int32_t>(per_channel.c, c.word));
    SetOperation(c.func_op, c.mode);
    unit_.eltwise.SetEltwiseValueA(c.constant);
    unit_.eltwise.SetSquantiMode(c.round);
    unit_.eltwise.SetEltwiseCount(c.saturate ? 1 : 0);
    unit_.Execute();
    EXPECT_EQ(sram_.Get<int8_t>(out, dims, 0), std::vector<int8_t>(dims.reduceMultiply(), c.expected));
  }
}

// The reductions work on whole blocks of series 4 along the width: every tensor here spans one
// block width W, and the positions after the first few hold zeros.
std::vector<int8_t> Padded(const std::vector<int8_t>& head, size_t count) {
  // The head must not be longer than count, because the copy does not check the room it has.
  std::vector<int8_t> values(count, 0);
  std::copy(head.begin(), head.end(), values.begin());
  return values;
}

TEST_F(EltwiseUnitTest, ChannelMaximumValuesThroughTheUnit) {
  const uint32_t w = BlockOf(4, 8).w;
  const T4<uint32_t> dims(1, 1, w, 4);
  PlaceA(dims, 4, 8);
  // Channels are innermost, so each group of four is one position: {3, 7, 7, 2} gives 7 and {-1,
  // -6, 5, 5} gives 5.
  sram_.Put<int8_t>({unit_.a_range, unit_.a_stride}, dims, 4,
                    Padded({3, 7, 7, 2, -1, -6, 5, 5}, dims.reduceMultiply()));
  const T4<uint32_t> out_dims(1, 1, w, 1);
  const Placement out = PlaceFout(out_dims, 4, 8);
  SetOperation(21, 0);
  // The 10 must not leak into the output, which holds the plain maxima 7 and 5.
  unit_.eltwise.SetEltwiseValueB(10);
  unit_.Execute();
  EXPECT_EQ(sram_.Get<int8_t>(out, out_dims, 4), Padded({7, 5}, w));
}

TEST_F(EltwiseUnitTest, ChannelSumWithInitialValuesAndShift) {
  const uint32_t w = BlockOf(4, 8).w;
  const T4<uint32_t> dims(1, 1, w, 4);
  PlaceA(dims, 4, 8);
  sram_.Put<int8_t>({unit_.a_range, unit_.a_stride}, dims, 4,
                    Padded({100, 100, 100, -50, 1, 2, 3, 4}, dims.reduceMultiply()));
  const T4<uint32_t> sums(1, 1, w, 1);
  // The initial sums are 32-bit, one per position, and reach the unit through the s operand.
  const Placement init = sram_.Place(sums, 4, 32);
  std::vector<int32_t> initial(w, 0);
  initial[0] = 10;
  initial[1] = -30;
  sram_.Put<int32_t>(init, sums, 4, initial);
  unit_.s_range = init.range;
  unit_.s_stride = init.stride;
  const Placement out = PlaceFout(sums, 4, 16);
  SetOperation(24, 1);
  // The output shift is a field of the pool size register, although this operation is a reduction.
  // It applies after the initial value is added: 260 / 2 = 130, which also needs the 16-bit
  // output.
  unit_.pool_size.SetOutputShift(1);
  unit_.eltwise.SetSquantiMode(isa::squanti_mode_t::MODE_1);
  unit_.Execute();
  // (250 + 10) >> 1 = 130; (10 - 30) >> 1 = -10; zeros elsewhere.
  std::vector<int16_t> expected(w, 0);
  expected[0] = 130;
  expected[1] = -10;
  EXPECT_EQ(sram_.Get<int16_t>(out, sums, 4), expected);
}

TEST_F(EltwiseUnitTest, CorrelationDisplacesTheSecondInput) {
  const uint32_t w = BlockOf(4, 8).w;
  const T4<uint32_t> dims(1, 1, w, 2);
  PlaceA(dims, 4, 8);
  sram_.Put<int8_t>({unit_.a_range, unit_.a_stride}, dims, 4, Padded({-128, 1, 5, 5, 0, 0}, dims.reduceMultiply()));
  const uint32_t displacement = 2;
  // The second input is wider by the displacement, so the last positions of the first input still
  // find a partner inside it.
  const T4<uint32_t> wide(1, 1, w + displacement, 2);
  const Placement b = sram_.Place(wide, 4, 8);
  unit_.b_range = b.range;
  unit_.b_stride = b.stride;
  // With two channels per position, the four nines fill the two positions that the displacement
  // skips. Position 0 of the first input meets {127, 3}, so a nine in any sum would reveal a
  // missing displacement.
  sram_.Put<int8_t>(b, wide, 4, Padded({9, 9, 9, 9, 127, 3, 1, 10, 7, -7}, wide.reduceMultiply()));
  const T4<uint32_t> sums(1, 1, w, 1);
  const Placement out = PlaceFout(sums, 4, 16);
  SetOperation(20, 0);
  unit_.pool_size.SetPoolSizeReserved(displacement);
  unit_.Execute();
  // |-128 - 127| + |1 - 3| = 257; |5 - 1| + |5 - 10| = 9; |0 - 7| + |0 + 7| = 14; zeros after.
  std::vector<int16_t> expected(w, 0);
  expected[0] = 257;
  expected[1] = 9;
  expected[2] = 14;
  EXPECT_EQ(sram_.Get<int16_t>(out, sums, 4), expected);
  // The reads of the second input must be recorded as well, under their own name.
  EXPECT_FALSE(unit_.sram_access_records.at("fb").positions.empty());
  sram_.Prepare(unit_);
  // 17 is one of the displacements that the validity check refuses; here the whole instruction has
  // to abort on it.
  unit_.pool_size.SetPoolSizeReserved(17);
  EXPECT_EXIT(unit_.Execute(), KilledBySignal(SIGABRT), kInstructionError);
}

TEST_F(EltwiseUnitTest, MaxPoolingThroughTheUnit) {
  const T4<uint32_t> fin(1, 4, 4, 256);
  const T4<uint32_t> fout(1, 2, 2, 256);
  PlaceA(fin, 3, 8);
  const std::vector<int8_t> in = Ramp<int8_t>(fin.reduceMultiply(), -100, 3);
  sram_.Put<int8_t>({unit_.a_range, unit_.a_stride}, fin, 3, in);
  const Placement out = PlaceFout(fout, 3, 8);
  SetOperation(25, 0);
  // Kernel and stride fields hold the size minus one, so four ones mean a 2 x 2 window moving by
  // 2, which takes 4 x 4 positions to 2 x 2.
  unit_.pool_size.SetKernelHMinus1(1);
  unit_.pool_size.SetKernelWMinus1(1);
  unit_.pool_size.SetStrideHMinus1(1);
  unit_.pool_size.SetStrideWMinus1(1);
  unit_.Execute();
  std::vector<int8_t> expected(fout.reduceMultiply());
  for (uint32_t h = 0; h < 2; ++h) {
    for (uint32_t w = 0; w < 2; ++w) {
      for (uint32_t c = 0; c < 256; ++c) {
        int8_t m = -128;
        for (uint32_t r = 0; r < 2; ++r) {
          // The index is row x 4 + column, times 256 channels. Output (1, 0) covers rows 2 and 3
          // and columns 0 and 1, which are positions 8, 9, 12 and 13.
          for (uint32_t q = 0; q < 2; ++q) m = std::max(m, in[((2 * h + r) * 4 + 2 * w + q) * 256 + c]);
        }
        expected[(h * 2 + w) * 256 + c] = m;
      }
    }
  }
  EXPECT_EQ(sram_.Get<int8_t>(out, fout, 3), expected);
}

// The taps of a window outside the input read the pad register's value: -128 for a max pooling,
// which then gives the largest value inside the input however negative, and any other value is
// taken as it is.
TEST_F(EltwiseUnitTest, PaddedMaxPoolingReadsThePadValue) {
  const T4<uint32_t> fin(1, 4, 4, 256);
  const T4<uint32_t> fout(1, 4, 4, 256);
  std::vector<int8_t> in(fin.reduceMultiply());
  // Inputs run from -1 to -100 and are never zero or positive, so padding with 0 by mistake would
  // win every border window.
  for (size_t i = 0; i < in.size(); ++i) in[i] = static_cast<int8_t>(-1 - static_cast<int32_t>(i * 7 % 100));
  // -128 can never beat an input, while -30 wins wherever all the inputs in a border window are
  // lower, so the pair shows that the register's value is really used.
  for (const int8_t pad : {int8_t{-128}, int8_t{-30}}) {
    SCOPED_TRACE(static_cast<int>(pad));
    PlaceA(fin, 3, 8);
    sram_.Put<int8_t>({unit_.a_range, unit_.a_stride}, fin, 3, in);
    const Placement out = PlaceFout(fout, 3, 8);
    SetOperation(25, 0);
    // A 3 x 1 window, stride 1, one padded row above (and, by the output's height, one below).
    unit_.pool_size.SetKernelHMinus1(2);
    unit_.pool_size.SetKernelWMinus1(0);
    unit_.pool_size.SetStrideHMinus1(0);
    unit_.pool_size.SetStrideWMinus1(0);
    // The register gives the padding above. With four output rows the last window covers rows 2 to
    // 4, and row 4 lies outside the input as well.
    unit_.pool_pad.SetPadH(1);
    unit_.pool_pad.SetPadW(0);
    unit_.pool_pad.SetPadValue(pad);
    unit_.Execute();
    std::vector<int8_t> expected(fout.reduceMultiply());
    for (uint32_t h = 0; h < 4; ++h) {
      for (uint32_t w = 0; w < 4; ++w) {
        for (uint32_t c = 0; c < 256; ++c) {
          int8_t m = -128;
          // The row is signed because the first window starts at -1; an unsigned row would wrap
          // and the loop would not run.
          for (int32_t r = static_cast<int32_t>(h) - 1; r <= static_cast<int32_t>(h) + 1; ++r) {
            // The pad test comes first, so the cast back to unsigned and the array access happen
            // for rows 0 to 3 alone.
            m = std::max(m, r < 0 || r > 3 ? pad : in[((static_cast<uint32_t>(r) * 4) + w) * 256 + c]);
          }
          expected[(h * 4 + w) * 256 + c] = m;
        }
      }
    }
    EXPECT_EQ(sram_.Get<int8_t>(out, fout, 3), expected);
  }
}

}  // namespace
}  // namespace qxdk
