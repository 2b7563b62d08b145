// The DSU unit: pooling set-up, padding rules and outputs of every width against plain loops,
// partial sums of global pooling, the fixed-point resize and the motion-vector resize.
#include "hwmodel/v31_dsu_unit.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <stdexcept>

#include "hwmodel/dsu_compute.h"
#include "hwmodel/tests/v31_unit_sram.h"

namespace qxdk {
namespace {

using ::testing::KilledBySignal;
using testing::Placement;
using testing::Ramp;
using testing::UnitSram;

// Printed before the unit aborts on a register state it refuses. The tests match it together with
// SIGABRT, so a crash by another signal or with another message does not pass.
constexpr const char* kInstructionError = "Instruction error detected\n";

TEST(DsuPoolSetupTest, AverageMultipliersAndBottomRightPadding) {
  // Both values equal 512 / (k x k) truncated: 512 / 9 gives 56 and 512 / 4 gives 128. They belong
  // with a right shift of 9, as in PlainPool below.
  EXPECT_EQ(DsuAverageMultiplier(3), 56);
  EXPECT_EQ(DsuAverageMultiplier(2), 128);
  // Kernel 3, stride 1, pad top 1 over a fin of height 4.
  PoolComputeData data;
  data.kernel_h = data.kernel_w = 3;
  data.pad_top = data.pad_left = 1;
  data.fin_dim = {1, 4, 4, 8};
  data.fout_dim = {1, 4, 4, 8};
  // The padding needed at the end is (fout - 1) x stride + kernel - pad - fin, here 3 + 3 - 1 - 4
  // = 1 for both height and width. With a fout of 3 it is 2 + 3 - 1 - 4 = 0.
  EXPECT_EQ(CheckDsuPoolPadding(data), std::make_pair(int64_t{1}, int64_t{1}));
  data.fout_dim = {1, 3, 3, 8};
  EXPECT_EQ(CheckDsuPoolPadding(data), std::make_pair(int64_t{0}, int64_t{0}));
  data.fout_dim = {1, 2, 4, 8};
  EXPECT_DEATH(CheckDsuPoolPadding(data), "Dsu pooling pad bottom/right should not greater than 1");
}

TEST(DsuPoolSetupTest, ElementsAtTheBorder) {
  PoolComputeData data;
  data.fin_dim = data.fin_aligned_dim = {1, 2, 2, 1};
  // Rows are {10, 20} and {30, 40}. The aligned size equals the real one, so there are no filler
  // elements between them.
  data.fin_data = {10, 20, 30, 40};
  data.kernel_h = data.kernel_w = 2;
  data.pad_value = 5;
  // A window wholly in the padding (two rows above the fin) gives the pad value.
  data.pad_top = 2;
  EXPECT_EQ(ComputeDsuPoolElement(data, {0, 0, 0, 0}), 5);
  EXPECT_FALSE(IsDsuPoolWindowInside(data, {0, 0, 0, 0}));
  // With edge repeat the row above the fin repeats row 0: max(10, 20, 10, 20), sum 60.
  data.pad_top = 1;
  data.clamp_to_edge = true;
  EXPECT_EQ(ComputeDsuPoolElement(data, {0, 0, 0, 0}), 20);
  data.is_max = false;
  // Without requantization the average mode returns the bare sum; the division comes only from the
  // multiplier and shifts set further down.
  EXPECT_EQ(ComputeDsuPoolElement(data, {0, 0, 0, 0}), 60);
  // Partial sums start the sum; the scaling shifts, multiplies and shifts with rounding.
  data.clamp_to_edge = false;
  data.pad_top = 0;
  data.init_data = {7};
  data.init_aligned_dim = {1, 1, 1, 1};
  // The window now covers the whole fin, 10 + 20 + 30 + 40 = 100, and the partial sum 7 is added
  // to it.
  EXPECT_EQ(ComputeDsuPoolElement(data, {0, 0, 0, 0}), 107);
  data.enable_requant = true;
  data.accu_rshift = {1};
  data.multiplier = {3};
  data.out_rshift = {2};
  data.round_mode = 1;
  // In numbers: (107 + 1) >> 1 = 54, 54 x 3 = 162, and (162 + 2) >> 2 = 41. Each shift adds half
  // of its divisor first.
  EXPECT_EQ(ComputeDsuPoolElement(data, {0, 0, 0, 0}), (((107 + 1) >> 1) * 3 + 2) >> 2);
}

// A DSU with its fin and fout placed in SRAM.
class DsuUnitTest : public ::testing::Test {
 protected:
  DsuUnitTest() : unit_(sram_.simulator.dsu_module) {
    sram_.Prepare(unit_);
    // -128 is the lowest int8 value, so a padded position cannot win a max. These are starting
    // values that single tests override; flag A off selects pooling and on selects resizing.
    unit_.dsu.SetPaddingValue(-128);
    unit_.dsu.SetPaddingValueUv(0);
    unit_.dsu.SetPadMode(isa::pad_mode_t::MODE_0);
    unit_.dsu.SetDsuFlagA(isa::dsu_flag_t::OFF);
    unit_.dsu.SetInterpolationMode(isa::interpolation_mode_t::MODE_0);
  }

  // The size registers hold each dimension less one, so a dimension of 0 cannot be expressed. The
  // batch dimension n has no register here and is ignored.
  void SetSizes(const T4<uint32_t>& fin, const T4<uint32_t>& fout) {
    unit_.fin_size.SetSizeH(fin.h - 1);
    unit_.fin_size.SetSizeW(fin.w - 1);
    unit_.fin_size.SetSizeC(fin.c - 1);
    unit_.fout_size.SetSizeH(fout.h - 1);
    unit_.fout_size.SetSizeW(fout.w - 1);
    unit_.fout_size.SetSizeC(fout.c - 1);
  }
  // Placing must come before PutFin, which finds its addresses through the range and stride stored
  // here. The series picks the memory layout and must be the same in both calls.
  void PlaceFin(const T4<uint32_t>& dims, uint32_t series, uint32_t bits = 8) {
    const Placement where = sram_.Place(dims, series, bits);
    unit_.fin_range = where.range;
    unit_.fin_stride = where.stride;
  }
  void PlaceFout(const T4<uint32_t>& dims, uint32_t series, uint32_t bits = 8) {
    const Placement where = sram_.Place(dims, series, bits);
    unit_.fout_range = where.range;
    unit_.fout_stride = where.stride;
  }
  // The second input serves two purposes: partial sums in global pooling and motion vectors in the
  // resize.
  void PlaceSecond(const T4<uint32_t>& dims, uint32_t series, uint32_t bits) {
    const Placement where = sram_.Place(dims, series, bits);
    unit_.second_range = where.range;
    unit_.second_stride = where.stride;
  }
  template <typename T>
  void PutFin(const T4<uint32_t>& dims, uint32_t series, const std::vector<FeatureValue<T>>& data) {
    sram_.Put<T>({unit_.fin_range, unit_.fin_stride}, dims, series, data);
  }
  template <typename T>
  std::vector<FeatureValue<T>> GetFout(const T4<uint32_t>& dims, uint32_t series) {
    return sram_.Get<T>({unit_.fout_range, unit_.fout_stride}, dims, series);
  }

  // `unit_` refers to a module inside `sram_`, so `sram_` has to be declared first: members are
  // constructed in the order of declaration.
  UnitSram sram_;
  V31DsuModule& unit_;
};

// The max or average of each k x k window at stride s with pad (top, left), in plain loops.
std::vector<int8_t> PlainPool(const std::vector<int8_t>& in, const T4<uint32_t>& fin, const T4<uint32_t>& fout,
                              uint32_t k, uint32_t s, uint32_t pad, bool max, int8_t pad_value) {
  std::vector<int8_t> out(fout.reduceMultiply());
  for (uint32_t oh = 0; oh < fout.h; ++oh) {
    for (uint32_t ow = 0; ow < fout.w; ++ow) {
      for (uint32_t c = 0; c < fout.c; ++c) {
        // The max starts from the lowest int8 value, so the first element always replaces or
        // equals it.
        int32_t acc = max ? -128 : 0;
        for (uint32_t r = 0; r < k; ++r) {
          for (uint32_t q = 0; q < k; ++q) {
            // Both terms are made signed before the subtraction. For the first row with pad 1 the
            // result must be -1, where unsigned arithmetic would wrap to a huge index.
            const int32_t ih = static_cast<int32_t>(oh * s + r) - static_cast<int32_t>(pad);
            const int32_t iw = static_cast<int32_t>(ow * s + q) - static_cast<int32_t>(pad);
            int32_t v = pad_value;
            if (ih >= 0 && iw >= 0 && ih < static_cast<int32_t>(fin.h) && iw < static_cast<int32_t>(fin.w)) {
              v = in[(static_cast<uint32_t>(ih) * fin.w + static_cast<uint32_t>(iw)) * fin.c + c];
            }
            // Padded positions take part as `pad_value`, and the average still divides by the full
            // window, so border averages are pulled towards the pad value.
            acc = max ? std::max(acc, v) : acc + v;
          }
        }
        // Average: x 56 (3 x 3) with a shift of 9, rounded half up.
        if (!max) acc = (acc * 56 + 256) >> 9;
        // The 56 and the shift of 9 fit k = 3 only. Nine values of 127 give (1143 x 56 + 256) >> 9
        // = 125, so for that kernel the clamp is a guard that is not reached.
        out[(oh * fout.w + ow) * fout.c + c] = static_cast<int8_t>(std::clamp(acc, -128, 127));
      }
    }
  }
  return out;
}

TEST_F(DsuUnitTest, MaxAndAveragePoolingMatchPlainLoops) {
  // The sizes cover both cases of end padding: the height needs 2 x 2 + 3 - 1 - 6 = 0 rows at the
  // bottom, the width 2 x 2 + 3 - 1 - 5 = 1 column at the right.
  const T4<uint32_t> fin(1, 6, 5, 16);
  const T4<uint32_t> fout(1, 3, 3, 16);
  for (const bool max : {true, false}) {
    SCOPED_TRACE(max ? "max" : "average");
    sram_.Prepare(unit_);
    SetSizes(fin, fout);
    PlaceFin(fin, 0);
    PlaceFout(fout, 0);
    const std::vector<int8_t> in = Ramp<int8_t>(fin.reduceMultiply(), -100, 7);
    PutFin<int8_t>(fin, 0, in);
    // The register takes a code, not the size: 1 goes with the 3 x 3 window that PlainPool is
    // given below.
    unit_.pool.SetPoolKernel(1);
    unit_.pool.SetPoolMode(max ? isa::pool_mode_t::MAX : isa::pool_mode_t::AVERAGE);
    unit_.pool.SetPoolStride2(true);
    unit_.pool.SetPoolPadH(true);
    unit_.pool.SetPoolPadW(true);
    // The pad value has to be neutral for the operation: -128 for a max, 0 for a sum. PlainPool is
    // given the same pair.
    unit_.dsu.SetPaddingValue(max ? -128 : 0);
    unit_.dsu.SetDsuFlagE(true);
    unit_.Execute();
    EXPECT_EQ(GetFout<int8_t>(fout, 0), PlainPool(in, fin, fout, 3, 2, 1, max, max ? -128 : 0));
    EXPECT_FALSE(unit_.sram_access_records.at("fin").positions.empty());
    EXPECT_FALSE(unit_.sram_access_records.at("fout").positions.empty());
  }
}

TEST_F(DsuUnitTest, GlobalPoolingReadsPartialSumsOnlyWithoutTheFirstPartFlag) {
  const T4<uint32_t> fin(1, 3, 4, 8);
  const T4<uint32_t> fout(1, 1, 1, 8);
  SetSizes(fin, fout);
  PlaceFin(fin, 0);
  PlaceFout(fout, 3, 32);
  PlaceSecond(fout, 3, 32);
  const std::vector<int8_t> in = Ramp<int8_t>(fin.reduceMultiply(), -50, 3);
  PutFin<int8_t>(fin, 0, in);
  const std::vector<int32_t> partial = Ramp<int32_t>(8, 1000, 1000);
  sram_.Put<int32_t>({unit_.second_range, unit_.second_stride}, fout, 3, partial);
  unit_.pool.SetPoolMode(isa::pool_mode_t::GLOBAL_AVERAGE);
  std::vector<int32_t> sums(8, 0);
  // Channels are the innermost dimension, so i % 8 is the channel, and each sum collects the 12
  // positions of the 3 x 4 fin.
  for (uint32_t i = 0; i < in.size(); ++i) sums[i % 8] += in[i];
  // The partial sums stay in SRAM through both passes and only the flag changes, so a first part
  // that read them would give wrong sums.
  for (const bool first_part : {true, false}) {
    SCOPED_TRACE(first_part ? "first part" : "with partial sums");
    sram_.Prepare(unit_);
    unit_.pool.SetGlobalSingleInput(first_part);
    unit_.Execute();
    std::vector<int32_t> expected = sums;
    if (!first_part) {
      for (size_t c = 0; c < 8; ++c) expected[c] += partial[c];
    }
    EXPECT_EQ(sram_.Get<int32_t>({unit_.fout_range, unit_.fout_stride}, fout, 3), expected);
    EXPECT_EQ(unit_.sram_access_records.at("gap_psum").positions.empty(), first_part);
    // The pair is recorded only when the fin and the partial sums are both read, so it must be
    // absent for the first part.
    EXPECT_EQ(unit_.sharing_pairs.count({"4fin", "4gap_psum"}), first_part ? 0u : 1u);
  }
}

TEST_F(DsuUnitTest, GlobalPoolingScalesIntoInt16) {
  const T4<uint32_t> fin(1, 2, 2, 8);
  const T4<uint32_t> fout(1, 1, 1, 8);
  SetSizes(fin, fout);
  PlaceFin(fin, 0);
  PlaceFout(fout, 3, 16);
  // Four positions of 100 make 400 per channel, where the worked values below start. The scaled
  // 409587 would become 16371 if it were cut to 16 bits, so saturation and wrapping give different
  // results.
  std::vector<int8_t> in(fin.reduceMultiply(), 100);
  PutFin<int8_t>(fin, 0, in);
  unit_.pool.SetPoolMode(isa::pool_mode_t::GLOBAL_AVERAGE);
  unit_.pool.SetGlobalSingleInput(true);
  unit_.pool.SetGlobalOutputNotInt32(true);
  unit_.pool.SetGlobalParamA(1);      // 400 >> 1 = 200
  unit_.pool.SetGlobalParamB(32767);  // x 32767
  unit_.pool.SetGlobalShift(4);       // >> 4 = 409587, saturated
  unit_.Execute();
  EXPECT_EQ(sram_.Get<int16_t>({unit_.fout_range, unit_.fout_stride}, fout, 3), std::vector<int16_t>(8, 32767));
}

// The steps build on each other. EXPECT_EXIT runs Execute in a child process, so the registers of
// this process stay as set for the next step.
TEST_F(DsuUnitTest, RefusedRegisterStates) {
  SetSizes({1, 4, 4, 8}, {1, 2, 2, 8});
  PlaceFin({1, 4, 4, 8}, 0);
  // No fout range.
  EXPECT_EXIT(unit_.Execute(), KilledBySignal(SIGABRT), kInstructionError);
  unit_.dsu.SetDsuFlagA(isa::dsu_flag_t::ON);
  // A resize layout selector never set holds 2, which has no series.
  PlaceFout({1, 2, 2, 8}, 2);
  EXPECT_THROW(unit_.Execute(), std::out_of_range);
  // The motion-vector precision is at most 8.
  unit_.dsu.SetDsuFlagB(true);
  unit_.dsu.SetMvShift(9);
  // The layout selector is still unset here, so reaching the abort instead of std::out_of_range
  // shows that the precision is checked before the layout is looked up.
  EXPECT_EXIT(unit_.Execute(), KilledBySignal(SIGABRT), kInstructionError);
  // A freshly built instruction has no mode chosen, neither pooling nor resizing, and Execute dies
  // on that.
  isa::V31Dsu unset;
  unit_.dsu = unset;
  EXPECT_DEATH(unit_.Execute(), "invalid dsu mode");
}

TEST_F(DsuUnitTest, RepeatCountZeroTouchesNothing) {
  // No sizes or ranges are placed, which would abort a normal run as in the test above. The zero
  // count therefore has to be acted on before the registers are checked.
  unit_.repeat.SetRepeatRegister(0);
  unit_.repeat.SetRepeatStart(5);
  unit_.Execute();
  EXPECT_TRUE(unit_.sram_access_records.empty());
}

// A resize of one channel with 8-bit weights and 16 fraction bits.
RoiResizeParams Resize(double start_x, double step_x, uint32_t method, bool edge, int8_t pad = 0) {
  RoiResizeParams p;
  // Positions are fixed-point numbers with 65536 as one pixel, so 0.5 becomes 32768. Method 0 is
  // bilinear and 1 is nearest.
  p.start_x = static_cast<int64_t>(start_x * 65536);
  p.step_x = static_cast<int64_t>(step_x * 65536);
  p.step_y = 65536;
  p.method = method;
  p.edge = edge;
  p.pad_values = {pad};
  return p;
}

TEST(RoiResizeTest, WeightsBordersAndRounding) {
  const std::vector<int8_t> row = {10, 50, 90};
  const T4<uint32_t> fin(1, 1, 3, 1);
  // Only a single output pixel is computed, so the result depends on the start position and not on
  // the step.
  const auto first = [&](const RoiResizeParams& p) { return ComputeRoiResize(row, fin, {1, 1, 1, 1}, p)[0]; };
  // Half way between columns 0 and 1: 128/128 each, (10 + 50) / 2.
  EXPECT_EQ(first(Resize(0.5, 1, 0, true)), 30);
  // Nearest: fraction 127/256 takes column 0, 128/256 column 1.
  EXPECT_EQ(first(Resize(127.0 / 256, 1, 1, true)), 10);
  EXPECT_EQ(first(Resize(128.0 / 256, 1, 1, true)), 50);
  // Start -0.5: column -1 is the pad value in pad mode, column 0 again in edge mode.
  EXPECT_EQ(first(Resize(-0.5, 1, 0, false, 50)), 30);
  EXPECT_EQ(first(Resize(-0.5, 1, 0, true, 50)), 10);
  // A quarter step: (3 x 10 + 1 x 50) / 4 = 20; 5/256 weights 251 x 10 + 5 x 50 = 2760 / 256 =
  // 10.78, truncated to 10 and rounded to 11.
  EXPECT_EQ(first(Resize(0.25, 1, 0, true)), 20);
  EXPECT_EQ(first(Resize(5.0 / 256, 1, 0, true)), 10);
  RoiResizeParams rounded = Resize(5.0 / 256, 1, 0, true);
  rounded.round = true;
  // Rounding adds half of the divisor: (2760 + 128) / 256 = 11.28, which is cut to 11.
  EXPECT_EQ(first(rounded), 11);
  RoiResizeParams other = Resize(0, 1, 2, true);
  EXPECT_DEATH(first(other), "RoiResize only supports 'bilinear' or 'nearest' method.");
}

TEST(RoiResizeTest, PadValuesAndDims) {
  // When the last argument is true, the values repeat in groups of four channels, with the second
  // value at positions 1 and 2. When it is false, all channels take the first value.
  EXPECT_EQ(GetResizePadValues(6, 1, 2, true), (std::vector<int8_t>{1, 2, 2, 1, 1, 2}));
  EXPECT_EQ(GetResizePadValues(3, 1, 2, false), (std::vector<int8_t>{1, 1, 1}));
  // The flip toggles the top bit of the byte: 0x80 becomes 0x00, and 0x05 becomes 0x85, which
  // reads as -123.
  EXPECT_EQ(FlipSign(-128), 0);
  EXPECT_EQ(FlipSign(5), -123);
  UnitSram sram;
  V31DsuModule& unit = sram.simulator.dsu_module;
  sram.Prepare(unit);
  unit.fout_size.SetSizeH(2);
  unit.fout_size.SetSizeW(4);
  unit.fout_size.SetSizeC(2);
  unit.fin_size.SetSizeH(5);
  unit.fin_size.SetSizeW(6);
  using Dims = std::pair<T4<uint32_t>, T4<uint32_t>>;
  // The registers give a fout of 3 x 5 x 3 and a fin of 6 x 7, and the fin takes its channel count
  // from the fout. Series 1 widens the fout to 6 and the channels to 4, series 2 only raises the
  // channels to 8, and series 0 leaves all as is.
  EXPECT_EQ(GetResizeDims(unit, 1), Dims({1, 6, 7, 4}, {1, 3, 6, 4}));
  EXPECT_EQ(GetResizeDims(unit, 2), Dims({1, 6, 7, 8}, {1, 3, 5, 8}));
  EXPECT_EQ(GetResizeDims(unit, 0), Dims({1, 6, 7, 3}, {1, 3, 5, 3}));
}

TEST_F(DsuUnitTest, UnitStepResizeReproducesTheInputInBothMethods) {
  const T4<uint32_t> dims(1, 4, 6, 8);
  SetSizes(dims, dims);
  PlaceFin(dims, 2);
  PlaceFout(dims, 2);
  const std::vector<int8_t> in = Ramp<int8_t>(dims.reduceMultiply(), -90, 5);
  PutFin<int8_t>(dims, 2, in);
  unit_.dsu.SetDsuFlagA(isa::dsu_flag_t::ON);
  unit_.dsu.SetResizingLayout(isa::resizing_layout_t::NHWC_2H2W32C);
  // A step of exactly one pixel lands on whole positions with no fraction, so bilinear and nearest
  // both pick the input element itself.
  unit_.resize_step.SetStepHInteger(1);
  unit_.resize_step.SetStepWInteger(1);
  for (const auto method : {isa::interpolation_mode_t::MODE_0, isa::interpolation_mode_t::MODE_1}) {
    sram_.Prepare(unit_);
    unit_.dsu.SetInterpolationMode(method);
    unit_.Execute();
    EXPECT_EQ(GetFout<int8_t>(dims, 2), in);
  }
  // With both sign conversions the values come back unchanged as well.
  sram_.Prepare(unit_);
  // Changing the sign twice is the identity, 5 to -123 and back to 5, and the unit step mixes no
  // neighbours in between.
  unit_.dsu.SetDsuFlagC(true);
  unit_.dsu.SetDsuFlagD(true);
  unit_.Execute();
  EXPECT_EQ(GetFout<int8_t>(dims, 2), in);
}

TEST_F(DsuUnitTest, SeriesOneWidthStepStaysBelowFour) {
  const T4<uint32_t> dims(1, 2, 4, 4);
  SetSizes(dims, {1, 2, 2, 4});
  PlaceFin(dims, 1);
  PlaceFout({1, 2, 2, 4}, 1);
  PutFin<int8_t>(dims, 1, Ramp<int8_t>(dims.reduceMultiply()));
  unit_.dsu.SetDsuFlagA(isa::dsu_flag_t::ON);
  unit_.dsu.SetResizingLayout(isa::resizing_layout_t::NHCW_2H16W4C);
  unit_.dsu.SetInterpolationMode(isa::interpolation_mode_t::MODE_1);
  unit_.dsu.SetPadMode(isa::pad_mode_t::MODE_1);
  unit_.resize_step.SetStepHInteger(1);
  unit_.resize_step.SetStepWInteger(3);
  // The fraction 0xFFFF makes the step 3 + 65535 / 65536, the largest value below 4 that the
  // registers can hold.
  unit_.resize_step.SetStepWFraction(0xFFFF);
  unit_.Execute();
  // Columns 0 and 3.99998, nearest: 0 and 4, which repeats the edge column 3.
  const std::vector<int8_t> out = GetFout<int8_t>({1, 2, 2, 4}, 1);
  // Element 4 is channel 0 of the second output column. It comes from input column 3, element 12,
  // where the ramp holds 13.
  EXPECT_EQ(out[4], 13);
  sram_.Prepare(unit_);
  // A step of exactly 4 is the first one refused for this layout.
  unit_.resize_step.SetStepWInteger(4);
  unit_.resize_step.SetStepWFraction(0);
  EXPECT_EXIT(unit_.Execute(), KilledBySignal(SIGABRT), kInstructionError);
}

TEST_F(DsuUnitTest, MotionVectorResizeIsTheWarpOfItsRegisters) {
  const T4<uint32_t> fin(1, 6, 6, 8);
  const T4<uint32_t> fout(1, 3, 3, 8);
  SetSizes(fin, fout);
  PlaceFin(fin, 2);
  PlaceFout(fout, 2);
  const T4<uint32_t> mv_dims(1, 3, 3, 4);
  PlaceSecond(mv_dims, 0, 16);
  const std::vector<int8_t> in = Ramp<int8_t>(fin.reduceMultiply(), -120, 3);
  PutFin<int8_t>(fin, 2, in);
  // Channels 2 and 3 hold the vectors (the first option), x second (the second option).
  std::vector<int16_t> mv(mv_dims.reduceMultiply());
  std::vector<int16_t> vectors;
  for (uint32_t p = 0; p < 9; ++p) {
    // The arithmetic is unsigned and wraps for small p, and the cast to int16 brings back the
    // negative value: p = 0 gives -20. With 4 fraction bits that is -1.25 pixels.
    mv[p * 4 + 2] = static_cast<int16_t>(5 * p - 20);
    mv[p * 4 + 3] = static_cast<int16_t>(30 - 7 * p);
    vectors.push_back(mv[p * 4 + 2]);
    vectors.push_back(mv[p * 4 + 3]);
  }
  sram_.Put<int16_t>({unit_.second_range, unit_.second_stride}, mv_dims, 0, mv);
  unit_.dsu.SetDsuFlagA(isa::dsu_flag_t::ON);
  unit_.dsu.SetDsuFlagB(true);
  unit_.dsu.SetResizingLayout(isa::resizing_layout_t::NHWC_2H2W32C);
  unit_.dsu.SetPaddingValue(9);
  unit_.dsu.SetMvShift(4);
  unit_.dsu.SetDsuFlagE(true);
  unit_.dsu.SetDsuFlagF(true);
  unit_.dsu.SetDsuFlagG(true);
  unit_.dsu.SetStrideMinus1(1);
  unit_.resize_start.SetStartHInteger(1);
  unit_.resize_start.SetStartWInteger(-1);
  unit_.Execute();

  // Each warp parameter repeats a register set above: the start of 1 and -1 as the base, the shift
  // of 4 as the fraction bits. A change on one side needs the same change on the other.
  WarpParams warp;
  warp.swap_xy = true;
  warp.block = {2, 2};
  warp.fraction_bits = 4;
  warp.grid = {1, 1};
  warp.base_y = 1;
  warp.base_x = -1;
  // One entry for each of the 8 channels, all holding the padding register's 9; the separate Uv
  // padding value of 0 plays no part in this layout.
  warp.padded_values = std::vector<int32_t>(8, 9);
  warp.round = true;
  Roi roi;
  const std::vector<int8_t> expected = ComputeWarp(in, fin, vectors, {1, 3, 3, 2}, warp, roi);
  EXPECT_EQ(GetFout<int8_t>(fout, 2), expected);
  EXPECT_EQ(unit_.sharing_pairs.count({"4fin", "4motion_vector"}), 1u);
}

}  // namespace
}  // namespace qxdk
