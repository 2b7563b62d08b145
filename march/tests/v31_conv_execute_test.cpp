// The second-generation convolution unit's own rules: the lookup table a mode-1 word needs, the
// repeat count of 0, the refusals of the "V3E" march and of an output without range, and the
// operand steps' rules (the bias step first, the 4-bit pad value, the sum-in and accumulator
// shifts kept or zeroed, the output limits).
#include <gtest/gtest.h>

#include <csignal>
#include <memory>
#include <vector>

#include "hwmodel/conv_compute.h"
#include "hwmodel/conv_kernel.h"
#include "hwmodel/tqf_records.h"
#include "hwmodel/v31_simulator.h"
#include "isa/v31/v31_binst.h"
#include "march/interface/conv_post_process.h"
#include "march/interface/march_code.h"
#include "march/make_march_config.h"

namespace qxdk {
namespace {

using isa::element_type_t;
using ::testing::KilledBySignal;

// The exit tests match this as a regular expression against what the dying child process wrote to
// stderr.
constexpr const char* kInstructionError = "Instruction error detected\n";

class ConvExecuteTest : public ::testing::TestWithParam<uint32_t> {
 protected:
  // gtest builds a new fixture for each test, so a test may change the unit freely without
  // affecting the next one.
  ConvExecuteTest() : simulator_(MakeMarchConfig(GetParam())) {
    V31ConvModule& conv = unit();
    conv.repeat.SetRepeatRegister(15);
    // weight_range also carries the sum-in operand: the "4-bit sumin" case below sets its element
    // type. All three ranges start at 8 bits, which both marches accept.
    for (isa::V31TensorRange* range : {&conv.fout_range, &conv.fin_range, &conv.weight_range}) {
      range->SetRangeSize(64);
      range->SetRangeSizePow2(true);
      range->SetElementType(element_type_t::BITS_8);
    }
    conv.fout_range.SetRangeSliceId(64);
    conv.weight_range.SetRangeSliceId(128);
    conv.conv.SetConvFlag7(true);
    // tqf_index 0 refers to this entry, so the record list must hold it before the unit executes.
    simulator_.tqf_records.push_back(MakeTQFForSim(nullptr));
    conv.tqf_index = 0;
  }
  V31ConvModule& unit() { return simulator_.conv_a_module; }
  // Inside EXPECT_EXIT this runs in a child process, so the mode and any other change it makes are
  // gone afterwards. Called directly, it changes the fixture's own unit.
  void Execute(uint32_t mode) {
    unit().conv.SetConvPass(mode);
    unit().Execute();
  }
  // Gives null when the data holds no post-process record or one of another type, so tests that
  // dereference the result set an empty record first.
  std::shared_ptr<V31ConvPostProcess> Record(ConvComputeData& data) {
    return std::dynamic_pointer_cast<V31ConvPostProcess>(data.post_process);
  }

  V31Simulator simulator_;
};

TEST_P(ConvExecuteTest, LookupTableConvolutionNeedsALoadedTable) {
  EXPECT_TRUE(unit().lut_table.empty());
  EXPECT_EXIT(Execute(1), KilledBySignal(SIGABRT), kInstructionError);
  // Mode 2 loads 76 entries from the bias slice; mode 3 does nothing.
  unit().AddSramReadRecords({"lut_table"});
  // This runs in the test process itself, so the loaded table stays in the unit and can be
  // counted. The read record above has to be there before the load.
  Execute(2);
  EXPECT_EQ(unit().lut_table.size(), 76u);
  EXPECT_EQ(unit().repeat.GetRepeatRegister(), 15u);
  Execute(3);
}

TEST_P(ConvExecuteTest, RepeatZeroDoesNothingNotEvenTheTableLoad) {
  // Register 2 supplies the count, which stays 0 although the repeat size below is 1.
  simulator_.registers[2] = 0;
  unit().repeat.SetRepeatRegister(2);
  unit().repeat.SetRepeatSize(1);
  Execute(2);
  // No read record was added in this test either: the load has to be skipped before it touches
  // SRAM, not merely have its result dropped.
  EXPECT_TRUE(unit().lut_table.empty());
  EXPECT_TRUE(unit().sram_access_records.empty());
}

TEST_P(ConvExecuteTest, OutputWithoutRangeIsRefused) {
  unit().fout_range.SetRangeSize(0);
  EXPECT_EXIT(Execute(0), KilledBySignal(SIGABRT), kInstructionError);
}

TEST_P(ConvExecuteTest, SecondMarchRefusesWhatItLacks) {
  struct Case {
    const char* name;
    // A plain function pointer is enough because the lambdas below capture nothing.
    void (*set)(V31ConvModule&);
  };
  const Case cases[] = {
      {"sparse", [](V31ConvModule& c) { c.conv.SetConvFlag3(true); }},
      {"4-bit output flag", [](V31ConvModule& c) { c.conv.SetConvFlag11(true); }},
      {"4-bit fout", [](V31ConvModule& c) { c.fout_range.SetElementType(element_type_t::BITS_4); }},
      {"4-bit fin", [](V31ConvModule& c) { c.fin_range.SetElementType(element_type_t::BITS_4); }},
      {"4-bit sumin", [](V31ConvModule& c) { c.weight_range.SetElementType(element_type_t::BITS_4); }},
  };
  for (const Case& c : cases) {
    if (GetParam() != kMarchV3E) continue;
    // The setter runs in the child process, so the flags of one case do not pile up in the next.
    // Mode 3 does no work of its own, which leaves the unit's checks as the source of the abort.
    EXPECT_EXIT(
        {
          c.set(unit());
          Execute(3);
        },
        KilledBySignal(SIGABRT), kInstructionError)
        << c.name;
  }
  if (GetParam() == kMarchV3E) {
    EXPECT_EXIT(simulator_.conv_b_module.Execute(), KilledBySignal(SIGABRT), kInstructionError) << "unit 7";
  } else {
    // The first march takes them: mode 3 returns.
    unit().conv.SetConvFlag3(true);
    Execute(3);
  }
}

TEST_P(ConvExecuteTest, WaitLimitChecksTheSubKernelsAndTheFlagCombination) {
  // These settings are made in the test process and therefore persist from one exit check to the
  // next.
  unit().conv.SetConvReservedA(200);
  unit().conv.SetConvFlag2(true);  // stride 2 with a single-width input
  EXPECT_EXIT(Execute(0), ::testing::ExitedWithCode(2),
              "ERROR: invalid conv binst config combination. dws/s2/fin_w2/fout_w2 = 0/1/0/0\n");
  // The flag must be cleared again, or the combination error would end the run before the sub
  // kernels are counted.
  unit().conv.SetConvFlag2(false);
  // The stored count is one less than the number meant: 1 is reported as 2 sub kernels, while one
  // is received.
  unit().conv.SetSubKernelCount(1);
  unit().sub_kernels[0].SetKernelHMinus1(2);
  EXPECT_EXIT(Execute(0), ::testing::ExitedWithCode(2),
              "ERROR: sub kernel number mismatch, conv inst indicates 2 sub kernels, but received only 1 ones.\n");
}

TEST_P(ConvExecuteTest, BiasStepComesFirst) {
  ConvComputeData data;
  // A post-process record that already exists is what the bias step takes as proof that another
  // step ran before it.
  data.post_process = simulator_.march_config().MakeEmptyV31PostProcess();
  EXPECT_DEATH(unit().FillBiasInfo(data), "FillBiasInfo must be called first before others modifying PP");
}

TEST_P(ConvExecuteTest, FourBitPadValueMustHoldOneValueTwice) {
  // The second march refuses 4-bit inputs altogether, so the pad rule can be reached on the first
  // one alone.
  if (GetParam() == kMarchV3E) return;
  unit().fin_range.SetElementType(element_type_t::BITS_4);
  // The fields hold the size less one, so 0 and 0 give a 1 x 1 kernel.
  unit().sub_kernels[0].SetKernelHMinus1(0);
  unit().sub_kernels[0].SetKernelWMinus1(0);
  unit().AddSramReadRecords({"weight&bias"});
  ConvComputeData data;
  data.fout_dim = {1, 2, 16, 16};
  data.fin_dim = {1, 2, 16, 7};
  // The two halves of the byte are 1 and 2, which differ.
  unit().conv.SetConvReservedB(0x12);
  EXPECT_DEATH(unit().FillWeightInfo(data, 0), "fin int4 pad value are two int4 values, must be identical");
  // 0xdd holds -3 twice; seven channels are read as four stored bytes per kernel position.
  unit().conv.SetConvReservedB(static_cast<int8_t>(0xDD));
  unit().FillWeightInfo(data, 0);
  EXPECT_EQ(data.pad_value, -3);
  EXPECT_EQ(data.weight_dim, T4<uint32_t>(16, 1, 1, 7));
  // One entry per weight value, not per stored byte: 16 x 7 = 112 entries, although 16 kernels of
  // 4 bytes take 64 bytes.
  EXPECT_EQ(data.weight_data.size(), 16u * 7);
}

TEST_P(ConvExecuteTest, SuminShiftsOutsideTheirRangeAreZeroed) {
  unit().conv.SetSuminEnable(true);
  unit().AddSramReadRecords({"sumin"});
  ConvComputeData data;
  data.fout_dim = {1, 2, 16, 8};
  data.post_process = simulator_.march_config().MakeEmptyV31PostProcess();
  // Both edges are probed from either side: -13 and 22 are kept, -14 and 23 become 0. Values are
  // replaced by 0, not clamped to the nearest limit.
  Record(data)->sumin_rshift = {-14, -13, 22, 23, 0, 8, -8, 5};
  unit().FillSuminInfo(data);
  EXPECT_EQ(Record(data)->sumin_rshift, (std::vector<int8_t>{0, -13, 22, 0, 0, 8, -8, 5}));
  EXPECT_EQ(Record(data)->sumin_data.size(), Record(data)->sumin_aligned_dim.reduceMultiply());
}

TEST_P(ConvExecuteTest, PostProcessLimitsFollowTheOutputAndAccumulatorShiftsAbove17AreZeroed) {
  struct Case {
    const char* name;
    element_type_t fout;
    uint32_t mode;
    bool relu;
    bool int4_flag;
    int32_t low;
    int32_t high;
  };
  // With the lookup table (mode 1) the limits are those of 16 bits although the output element has
  // 8, and relu raises just the lower limit to 0.
  const Case cases[] = {
      {"int8", element_type_t::BITS_8, 0, false, false, -128, 127},
      {"int8 relu", element_type_t::BITS_8, 0, true, false, 0, 127},
      {"int8 as int4", element_type_t::BITS_8, 0, false, true, -8, 7},
      {"int16", element_type_t::BITS_16, 0, false, false, -32768, 32767},
      {"int32", element_type_t::BITS_32, 0, false, false, INT32_MIN, INT32_MAX},
      {"lookup table", element_type_t::BITS_8, 1, false, false, -32768, 32767},
      {"lookup table relu", element_type_t::BITS_8, 1, true, false, 0, 32767},
  };
  // One unit serves all cases, so each iteration sets the type, mode and both flags again and
  // leaves nothing over from the case before.
  for (const Case& c : cases) {
    unit().fout_range.SetElementType(c.fout);
    unit().conv.SetConvPass(c.mode);
    unit().conv.SetConvFlag9(c.relu);
    unit().conv.SetConvFlag11(c.int4_flag);
    unit().conv.SetOutputScaleEnable(true);
    ConvComputeData data;
    data.post_process = simulator_.march_config().MakeEmptyV31PostProcess();
    // 17 is the largest shift kept. The step edits the record in place, hence a new record for
    // each case.
    Record(data)->accu_rshift = {17, 18, 0, 255};
    unit().SetupPostProcess(data);
    EXPECT_EQ(Record(data)->saturate_min, c.low) << c.name;
    EXPECT_EQ(Record(data)->saturate_max, c.high) << c.name;
    EXPECT_TRUE(Record(data)->enable_out_scale) << c.name;
    EXPECT_EQ(Record(data)->accu_rshift, (std::vector<uint8_t>{17, 0, 0, 0})) << c.name;
  }
  // Without a record the step makes an empty one.
  ConvComputeData empty;
  unit().SetupPostProcess(empty);
  EXPECT_NE(Record(empty), nullptr);
}

// The convolution unit's split of a large output: 2^30 multiply-accumulates run on the calling
// thread, one more over an N extent of 1 and an H extent of 4 in two H halves.
TEST(ConvUnitSplitTest, JustAboveTheThreadWorkTwoHalvesOfH) {
  // The second argument is a size, not an end. The work is passed separately and is not derived
  // from this region.
  const Roi region({0, 0, 0, 0}, {1, 4, 16, 64});
  EXPECT_EQ(conv_kernel::SplitConvRegion(region, uint64_t{1} << 30), std::vector<Roi>{region});
  // The halves start at rows 0 and 2 with 2 rows each, so together they cover the 4 rows without
  // overlap.
  EXPECT_EQ(conv_kernel::SplitConvRegion(region, (uint64_t{1} << 30) + 1),
            (std::vector<Roi>{Roi({0, 0, 0, 0}, {1, 2, 16, 64}), Roi({0, 2, 0, 0}, {1, 2, 16, 64})}));
}

INSTANTIATE_TEST_SUITE_P(Marches, ConvExecuteTest, ::testing::Values(kMarchV31, kMarchV3E),
                         [](const ::testing::TestParamInfo<uint32_t>& info) {
                           // Any value other than the first march is named V3E, so a third march
                           // in the list would give a duplicate test name, which gtest rejects.
                           return info.param == kMarchV31 ? std::string("V31") : std::string("V3E");
                         });

}  // namespace
}  // namespace qxdk
