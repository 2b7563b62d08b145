// The element-wise unit's arithmetic: operation selection, rounded shifts, the operation codes,
// broadcasting, narrowing, and whole instructions over SRAM operands.
#include "hwmodel/eltwise_compute.h"

#include <gtest/gtest.h>

#include <climits>
#include <csignal>
#include <memory>
#include <string>
#include <vector>

#include "hwmodel/feature_io.h"
#include "hwmodel/tqf_records.h"
#include "hwmodel/v31_simulator.h"
#include "hwmodel/v31_unit_support.h"
#include "isa/v31/eltwise_func_op_mode.h"
#include "isa/v31/v31_binst.h"
#include "march/interface/march_code.h"
#include "testsupport/fake_march_config.h"

namespace qxdk {
namespace {

using ::testing::KilledBySignal;

TEST(EltwiseSelectionTest, FunctionOpPairsAndOperationCodes) {
  EXPECT_EQ(isa::EltwiseFuncOpMode::FindFuncOp(1, 3, 2), std::make_pair(5, 2));
  EXPECT_EQ(isa::EltwiseFuncOpMode::FindFuncOp(2, 7, 0), std::make_pair(14, 0));
  EXPECT_EQ(isa::EltwiseFuncOpMode::FindFuncOp(7, 7, 0), std::make_pair(INT_MAX, INT_MAX));
  const int32_t expected[4] = {41, 42, 41, 42};
  for (uint32_t mode = 0; mode < 4; ++mode) EXPECT_EQ(GetEltwiseOperationCode(6, mode), expected[mode]) << mode;
  EXPECT_EQ(GetEltwiseOperationCode(2, 3), 33);
  EXPECT_EQ(GetEltwiseOperationCode(10, 0), 27);
  EXPECT_EQ(GetEltwiseOperationCode(13, 0), 26);
  EXPECT_DEATH(GetEltwiseOperationCode(18, 0), "invalid eltwise func/op/mode");
}

TEST(EltwiseArithmeticTest, RoundedShift) {
  struct Case {
    int64_t x;
    int32_t s;
    int32_t floor, round, ceil;
  };
  const Case cases[] = {
      {300, 2, 75, 75, 75}, {303, 2, 75, 76, 76}, {-5, 1, -3, -2, -2}, {7, 0, 7, 7, 7}, {-1, 31, -1, 0, 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(EltwiseRoundedShift(c.x, c.s, 0), c.floor) << c.x << " " << c.s;
    EXPECT_EQ(EltwiseRoundedShift(c.x, c.s, 1), c.round) << c.x << " " << c.s;
    EXPECT_EQ(EltwiseRoundedShift(c.x, c.s, 2), c.ceil) << c.x << " " << c.s;
    // The operations round the same way: R(sh(x, 0), s) of code 41.
    const int32_t p[3] = {static_cast<int32_t>(c.x), 0, c.s};
    for (uint32_t mode = 0; mode < 3; ++mode) {
      EXPECT_EQ(EvaluateEltwiseOperation(41, p, mode, 1), EltwiseRoundedShift(c.x, c.s, mode))
          << c.x << " " << c.s << " mode " << mode;
    }
  }
  // The sum is formed in 64 bits before the shift; the result keeps the low 32 bits.
  EXPECT_EQ(EltwiseRoundedShift(int64_t{INT32_MAX}, 1, 1), 1 << 30);
  EXPECT_DEATH(EltwiseRoundedShift(1, 1, 3), "Unknown round mode");
  // An operation's shift or round mode out of range is reported as the rounded shift reports it.
  const int32_t too_far[3] = {1, 0, 32};
  EXPECT_DEATH(EvaluateEltwiseOperation(41, too_far, 0, 1), "rounded shift by 32");
  const int32_t negative[3] = {1, 0, -1};
  EXPECT_DEATH(EvaluateEltwiseOperation(41, negative, 0, 1), "rounded shift by -1");
  const int32_t in_range[3] = {1, 0, 1};
  EXPECT_DEATH(EvaluateEltwiseOperation(41, in_range, 3, 1), "Unknown round mode");
}

TEST(EltwiseArithmeticTest, OperationCodes) {
  struct Case {
    int32_t code;
    std::vector<int32_t> p;
    uint32_t round_mode;
    uint32_t data_type;
    int32_t expected;
  };
  const Case cases[] = {
      {16, {-3, 2}, 0, 1, 2},
      {17, {-3, 2}, 0, 1, -3},
      {18, {6, 3}, 0, 1, 2},
      {19, {6, 3}, 0, 1, 7},
      {20, {6, 3}, 0, 1, 5},
      {21, {4, 4}, 0, 1, 1},
      {22, {4, 4}, 0, 1, 0},
      {23, {5, 4}, 0, 1, 1},
      {26, {5, 4}, 0, 1, 0},
      {26, {4, 4}, 0, 1, 1},
      {27, {10, 20, 3}, 0, 1, 10},
      {27, {10, 20, 2}, 0, 1, 20},
      // R(sh(b, s1) - a, s2) and R(sh(b, s1) + a, s2): b = 3 shifted left by 2.
      {31, {2, 3, -2, 1}, 1, 1, 5},
      {32, {2, 3, -2, 1}, 1, 1, 7},
      {33, {100, 3, 2}, 2, 1, 75},
      {33, {101, 3, 2}, 2, 1, 76},
      // a x c + sh(b, s1): 4 x 5 + (64 >> 3), then >> 1.
      {38, {4, 64, 5, 3, 1}, 0, 1, 14},
      {40, {-7, 1}, 1, 1, 4},
      {40, {INT32_MIN, 0}, 0, 1, INT32_MIN},
      // s1 = -2 multiplies by 4; no rounding is involved.
      {41, {-5, -2, 0}, 2, 1, -20},
      {41, {-5, 1, 0}, 0, 1, -3},
      // The unsigned shift masks to the data width: int8 -1 is 255, 255 >> 4 is 15.
      {42, {-1, 4, 0}, 0, 1, 15},
      {42, {-1, 0, 0}, 0, 13, 15},
      {42, {-1, -4, 0}, 0, 2, 0xFFFF0},
      // Products wrap in 32 bits.
      {33, {65536, 65536, 0}, 0, 2, 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(EvaluateEltwiseOperation(c.code, c.p.data(), c.round_mode, c.data_type), c.expected) << c.code;
  }
  const int32_t p[2] = {1, 2};
  EXPECT_DEATH(EvaluateEltwiseOperation(36, p, 0, 1), "element-wise operation code 36 is not evaluated by the unit");
}

TEST(EltwiseArithmeticTest, NarrowingWrapsOrSaturates) {
  struct Case {
    int32_t value;
    uint32_t type;
    int32_t wrapped, saturated;
  };
  const Case cases[] = {
      {200, 1, -56, 127}, {-129, 1, 127, -128}, {40000, 2, -25536, 32767},
      {9, 13, -7, 7},     {-9, 13, 7, -8},      {-3, 13, -3, -3},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(NarrowEltwiseResult(c.value, c.type, false), c.wrapped) << c.value << " " << c.type;
    EXPECT_EQ(NarrowEltwiseResult(c.value, c.type, true), c.saturated) << c.value << " " << c.type;
  }
  EXPECT_DEATH(NarrowEltwiseResult(1, 3, false), "Unexpected element_type 3");
}

TEST(EltwiseArithmeticTest, BroadcastOperandsRepeatAlongTheirUnitDirections) {
  const T4<uint32_t> out(2, 2, 3, 2);
  std::vector<int32_t> a(out.reduceMultiply());
  for (size_t i = 0; i < a.size(); ++i) a[i] = static_cast<int32_t>(i);
  // One value per image and channel, and one scalar.
  const EltwiseOperand per_channel{{100, 200, 300, 400}, T4<uint32_t>(2, 1, 1, 2), 1};
  const EltwiseOperand scalar{{1}, T4<uint32_t>(1, 1, 1, 1), 3};
  const std::vector<int32_t> sums =
      EvaluateEltwise(32, {{a, out, 1}, per_channel, {{0}, T4<uint32_t>(1, 1, 1, 1), 3}, scalar}, out, 0);
  ASSERT_EQ(sums.size(), a.size());
  for (uint32_t n = 0; n < 2; ++n) {
    for (uint32_t hw = 0; hw < 6; ++hw) {
      for (uint32_t c = 0; c < 2; ++c) {
        const size_t i = (n * 6 + hw) * 2 + c;
        // (per-channel value + a) >> 1
        EXPECT_EQ(sums[i], (per_channel.values[n * 2 + c] + a[i]) >> 1) << i;
      }
    }
  }
  EXPECT_DEATH(EvaluateEltwise(16, {{a, out, 1}, per_channel}, T4<uint32_t>(2, 2, 3, 4), 0),
               "output extent 2x2x3x4 is not the operands' 2x2x3x2");
  EXPECT_DEATH(EvaluateEltwise(16, {{{1, 2}, T4<uint32_t>(1, 1, 1, 3), 1}}, T4<uint32_t>(1, 1, 1, 3), 0),
               "operand of 2 values for extent 1x1x1x3");
}

// Every code's evaluation, whichever loop serves it, gives at each output position the operation
// on the operands' values there, each operand read modulo its own extent; with one operand more
// than the code takes, the extra one is read and not used.
TEST(EltwiseArithmeticTest, EveryCodeOverBroadcastOperandsIsItsOperationPerPosition) {
  struct Case {
    int32_t code;
    size_t operands;  // as many as the code takes
  };
  const Case kCases[] = {{16, 2}, {17, 2}, {18, 2}, {21, 2}, {23, 2}, {27, 3}, {31, 4},
                         {32, 4}, {33, 3}, {38, 5}, {40, 2}, {41, 3}, {42, 3}};
  const T4<uint32_t> out(2, 3, 2, 5);
  // The operand extents cycle through a whole one, one per image and channel, one per row, a
  // scalar and one per column; shift operands keep to 0 .. 3 so that every code is defined.
  const T4<uint32_t> extents[] = {
      out, T4<uint32_t>(2, 1, 1, 5), T4<uint32_t>(1, 3, 1, 1), T4<uint32_t>(1, 1, 1, 1), T4<uint32_t>(1, 1, 2, 1), out};
  for (const Case& c : kCases) {
    for (const size_t count : {c.operands, c.operands + 1}) {
      std::vector<EltwiseOperand> operands;
      for (size_t j = 0; j < count; ++j) {
        const T4<uint32_t>& e = extents[j];
        EltwiseOperand operand{std::vector<int32_t>(e.reduceMultiply()), e, j == 0 ? 1u : 3u};
        for (size_t i = 0; i < operand.values.size(); ++i) {
          operand.values[i] = j == 0 ? static_cast<int32_t>(i * 7 % 23) - 11 : static_cast<int32_t>((i + j) % 4);
        }
        operands.push_back(std::move(operand));
      }
      const std::vector<int32_t> results = EvaluateEltwise(c.code, operands, out, 1);
      ASSERT_EQ(results.size(), out.reduceMultiply()) << c.code;
      size_t i = 0;
      for (uint32_t n = 0; n < out.n; ++n) {
        for (uint32_t h = 0; h < out.h; ++h) {
          for (uint32_t w = 0; w < out.w; ++w) {
            for (uint32_t ch = 0; ch < out.c; ++ch, ++i) {
              std::vector<int32_t> p;
              for (const EltwiseOperand& o : operands) {
                const T4<uint32_t>& e = o.extent;
                p.push_back(o.values[((n % e.n * e.h + h % e.h) * e.w + w % e.w) * e.c + ch % e.c]);
              }
              ASSERT_EQ(results[i], EvaluateEltwiseOperation(c.code, p.data(), 1, 1))
                  << "code " << c.code << " with " << count << " operands at " << n << "," << h << "," << w << ","
                  << ch;
            }
          }
        }
      }
    }
  }
}

// Whole instructions: operands in series 0, one block of 2 x 16 x 8 8-bit values (32 slices), a
// at row 1, b at row 2, the output at row 0, parameter words at row 3.
const T4<uint32_t> kExtent(1, 2, 16, 8);

std::unique_ptr<MarchConfig> TestMarch() {
  auto march = std::make_unique<testing::FakeMarchConfig>(kMarchV31, 8, 32);
  march->pe_num = 1;
  march->slice_num = 64;
  march->slice_height = 32;
  march->register_num = 16;
  return march;
}

class EltwiseInstructionTest : public ::testing::Test {
 protected:
  EltwiseInstructionTest() : simulator_(TestMarch()), unit_(simulator_.eltwise_module) {
    simulator_.tqf_records.push_back(MakeTQFForSim(nullptr));
    unit_.tqf_index = 0;
    unit_.repeat.SetRepeatRegister(15);
    unit_.a_size.SetSizeH(kExtent.h - 1);
    unit_.a_size.SetSizeW(kExtent.w - 1);
    unit_.a_size.SetSizeC(kExtent.c - 1);
    Place(unit_.fout_range, 0, isa::element_type_t::BITS_8);
    Place(unit_.a_range, 1, isa::element_type_t::BITS_8);
    Place(unit_.b_range, 2, isa::element_type_t::BITS_8);
    Place(unit_.s_range, 3, isa::element_type_t::BITS_32);
    for (isa::V31TensorStride* stride : {&unit_.fout_stride, &unit_.a_stride, &unit_.b_stride, &unit_.s_stride}) {
      stride->SetStrideC(1);
      stride->SetStrideW(1);
      stride->SetStrideH(1);
      stride->SetStrideN(1);
    }
    unit_.eltwise.SetSquantiMode(isa::squanti_mode_t::MODE_0);
    unit_.eltwise.SetEltwiseCount(0);
  }

  static void Place(isa::V31TensorRange& range, uint32_t row, isa::element_type_t type) {
    range.SetRangeSliceId(0);
    range.SetRangeSliceOffset(row);
    // A range of one row; the range size also marks the stream as present.
    range.SetRangeSize(1);
    range.SetElementType(type);
  }

  template <typename T>
  void Put(const isa::V31TensorRange& range, const isa::V31TensorStride& stride, const T4<uint32_t>& dims,
           uint32_t series, const std::vector<FeatureValue<T>>& values) {
    unit_.AddSramAccessRecords({"setup"}, false);
    WriteFeatureToSram<T>(unit_, "setup", dims, series, range, stride, values, T4<uint32_t>(0, 1, 1, 1),
                          T4<uint32_t>(0, 0, 0, 0));
    unit_.sram_access_records.clear();
  }

  std::vector<int8_t> Output() {
    return V31ReadFeatureUnaligned<int8_t>(unit_, kDoNotRecordStream, kExtent, 0, unit_.fout_range, unit_.fout_stride,
                                           T4<uint32_t>(0, 0, 0, 0));
  }

  static std::vector<int8_t> Ramp() {
    std::vector<int8_t> values(kExtent.reduceMultiply());
    for (size_t i = 0; i < values.size(); ++i) values[i] = static_cast<int8_t>(static_cast<int>(i % 61) - 30);
    return values;
  }

  V31Simulator simulator_;
  V31EltwiseModule& unit_;
};

TEST_F(EltwiseInstructionTest, MaximumWithAPerChannelOperand) {
  const std::vector<int8_t> a = Ramp();
  const std::vector<int8_t> b = {-40, -10, 0, 5, 10, 20, 25, 40};
  Put<int8_t>(unit_.a_range, unit_.a_stride, kExtent, 0, a);
  Put<int8_t>(unit_.b_range, unit_.b_stride, T4<uint32_t>(1, 1, 1, 8), 0, b);
  unit_.eltwise.SetBroadcastFuncOp(8, 1);
  ComputeEltwiseArithmetic(unit_, 2, false);
  const std::vector<int8_t> out = Output();
  ASSERT_EQ(out.size(), a.size());
  for (size_t i = 0; i < a.size(); ++i) ASSERT_EQ(out[i], std::max(a[i], b[i % 8])) << i;
  for (const char* stream : {"a", "b", "fout"}) EXPECT_EQ(unit_.sram_access_records.count(stream), 1u) << stream;
  // Comparisons write int8 only; a 16-bit output is refused.
  unit_.fout_range.SetElementType(isa::element_type_t::BITS_16);
  unit_.eltwise.SetBroadcastFuncOp(11, 1);
  EXPECT_EXIT(ComputeEltwiseArithmetic(unit_, 2, false), KilledBySignal(SIGABRT), "Instruction error detected");
}

TEST_F(EltwiseInstructionTest, ProductWithAConstantAndPerChannelShifts) {
  Put<int8_t>(unit_.a_range, unit_.a_stride, kExtent, 0, std::vector<int8_t>(kExtent.reduceMultiply(), 101));
  // Channel c shifts right by c % 3 (the low 5 bits of its parameter word).
  std::vector<int32_t> words(8);
  for (uint32_t c = 0; c < 8; ++c) words[c] = static_cast<int32_t>(c % 3);
  Put<int32_t>(unit_.s_range, unit_.s_stride, T4<uint32_t>(1, 1, 1, 8), 5, words);
  unit_.eltwise.SetBroadcastFuncOp(2, 2);
  unit_.eltwise.SetEltwiseValueA(3);
  unit_.eltwise.SetSquantiMode(isa::squanti_mode_t::MODE_1);
  ComputeEltwiseArithmetic(unit_, 2, true);
  // 303 wraps to 47 unshifted; 303 >> 1 rounds to 152, wrapped -104; 303 >> 2 rounds to 76.
  const int8_t expected[3] = {47, -104, 76};
  std::vector<int8_t> out = Output();
  for (size_t i = 0; i < out.size(); ++i) ASSERT_EQ(out[i], expected[(i % 8) % 3]) << i;
  unit_.eltwise.SetEltwiseCount(1);
  ComputeEltwiseArithmetic(unit_, 2, true);
  const int8_t saturated[3] = {127, 127, 76};
  out = Output();
  for (size_t i = 0; i < out.size(); ++i) ASSERT_EQ(out[i], saturated[(i % 8) % 3]) << i;

  // Mode 3 (b a copy of a) is for the multiply, add and subtract alone.
  unit_.eltwise.SetBroadcastFuncOp(8, 2);
  unit_.eltwise.SetModeValue(3);
  EXPECT_EXIT(ComputeEltwiseArithmetic(unit_, 2, false), KilledBySignal(SIGABRT), "Instruction error detected");
  // A fresh word's round mode is refused.
  unit_.eltwise = *MakeV31Eltwise();
  unit_.eltwise.SetBroadcastFuncOp(2, 3);
  EXPECT_EXIT(ComputeEltwiseArithmetic(unit_, 2, true), KilledBySignal(SIGABRT), "Instruction error detected");
}

TEST_F(EltwiseInstructionTest, ShiftsByTheConstantWord) {
  std::vector<int8_t> b(kExtent.reduceMultiply(), 5);
  b[1] = -1;
  Put<int8_t>(unit_.b_range, unit_.b_stride, kExtent, 0, b);
  // Mode 2: shift left by 2 (magnitude 2 with the sign bit 13), no right shift.
  unit_.eltwise.SetShiftFuncOp(2);
  unit_.eltwise.SetEltwiseValueA(0x2200);
  ComputeEltwiseArithmetic(unit_, 1, false);
  std::vector<int8_t> out = Output();
  EXPECT_EQ(out[0], 20);
  EXPECT_EQ(out[1], -4);
  // Mode 3, the unsigned shift: -1 is 255, right by 4 gives 15.
  unit_.eltwise.SetShiftFuncOp(3);
  unit_.eltwise.SetEltwiseValueA(0x0400);
  ComputeEltwiseArithmetic(unit_, 1, false);
  out = Output();
  EXPECT_EQ(out[0], 0);
  EXPECT_EQ(out[1], 15);
  // An int16 to int4 shift is not one the unit has.
  unit_.b_range.SetElementType(isa::element_type_t::BITS_16);
  unit_.fout_range.SetElementType(isa::element_type_t::BITS_4);
  EXPECT_EXIT(ComputeEltwiseArithmetic(unit_, 1, false), KilledBySignal(SIGABRT), "Instruction error detected");
}

}  // namespace
}  // namespace qxdk

namespace qxdk {
namespace {

TEST_F(EltwiseInstructionTest, CorrelationPartialSums) {
  const T4<uint32_t> extent(1, 1, 4, 1);
  unit_.eltwise.SetReduceCorrFuncOp(19, 0);
  EXPECT_TRUE(ReadCorrInitSums(unit_, extent).empty());
  EXPECT_TRUE(unit_.sram_access_records.empty());

  const std::vector<int32_t> sums = {-70000, 1, 250, 2147483647};
  Put<int32_t>(unit_.s_range, unit_.s_stride, extent, 4, sums);
  unit_.eltwise.SetReduceCorrFuncOp(19, 1);
  EXPECT_EQ(ReadCorrInitSums(unit_, extent), sums);
  EXPECT_EQ(unit_.sram_access_records.count("fs"), 1u);
  EXPECT_EQ(simulator_.stream_pairs.count({"2fs", "2fa"}), 1u);
  EXPECT_EQ(simulator_.stream_pairs.count({"2fb", "2fs"}), 1u);

  unit_.s_range.SetRangeSize(0);
  EXPECT_EXIT(ReadCorrInitSums(unit_, extent), KilledBySignal(SIGABRT), "Instruction error detected");
  unit_.eltwise.SetModeValue(2);
  EXPECT_DEATH(ReadCorrInitSums(unit_, extent), "unrecognized reudce corr mode.");
}

}  // namespace
}  // namespace qxdk
