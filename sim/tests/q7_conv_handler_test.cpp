// The first chip's convolution on operands placed in SRAM by hand: normal (both strides, int8 and
// 32-bit outputs, ReLU, a sum-in), fully connected and depthwise results against a convolution
// computed here, the big-endian 32-bit words, and the refused convolutions.
#include "sim/q7_conv_handler.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <string>
#include <vector>

#include "common/layout_helpers.h"
#include "common/tqf_base.h"
#include "isa/q7/q7_instructions.h"
#include "march/interface/march_code.h"
#include "march/interface/march_config.h"
#include "march/make_march_config.h"
#include "runtime/base/element_type.h"
#include "runtime/layout/layout_table.h"
#include "sim/q7_handlers.h"
#include "sim/q7q7a_simulator.h"
#include "sim/tests/q7_conv_fixture.h"

namespace qxdk {
namespace {

using ::testing::ExitedWithCode;
using ::testing::KilledBySignal;

constexpr const char* kInstructionError = "^Instruction error detected\n$";

using namespace q7_conv_fixture;  // NOLINT(google-build-using-namespace)

class Q7ConvTest : public ::testing::Test {
 protected:
  Q7ConvTest() : simulator_(MakeMarchConfig(kMarchQ7), 0) {}
  const MarchConfig& config() const { return simulator_.march_config(); }

  // Writes `laid` as consecutive rows of the column of `step` slices at `slice`.
  void WriteRun(const std::vector<uint8_t>& laid, uint32_t step, uint32_t slice) {
    if (laid.empty()) return;
    simulator_.sram_model.Write(laid.data(), MakeQ7SramRange(step, config().slice_height, slice, 1),
                                SramPosition(static_cast<int32_t>(slice), 0), static_cast<uint32_t>(laid.size()), {1},
                                {0}, 1);
  }
  std::vector<uint8_t> ReadRun(uint32_t step, uint32_t slice, size_t bytes) {
    std::vector<uint8_t> out(bytes);
    simulator_.sram_model.Read(out.data(), MakeQ7SramRange(step, config().slice_height, slice, 1),
                               SramPosition(static_cast<int32_t>(slice), 0), static_cast<uint32_t>(bytes), {1}, {0}, 1);
    return out;
  }

  // Places the operands of `c` and queues its settings; the convolution instruction.
  std::shared_ptr<isa::Q7Conv> Settle(const ConvCase& c, uint32_t output_group = kOutputGroup) {
    ops_ = MakeConvOperands(config(), c, output_group);
    WriteRun(ops_.feature_laid, ops_.feature_step, 0);
    WriteRun(ops_.weight_laid, ops_.weight_step, 4 * kWeightGroup);
    WriteRun(ops_.bias_laid, ops_.bias_step, 4 * kBiasGroup);
    WriteRun(ops_.sumin_laid, ops_.out_step, 4 * kSuminGroup);
    for (const auto& setting : ops_.settings) simulator_.pending_settings.push_back(setting);
    return ops_.conv;
  }
  // The output in plain order.
  std::vector<int32_t> Output(const ConvCase& c, uint32_t group = kOutputGroup) {
    return PlainOutput(c, ops_, ReadRun(ops_.out_step, 4 * group, ops_.OutputBytes()));
  }

  Q7Q7ASimulator simulator_;
  ConvOperands ops_;
};

TEST_F(Q7ConvTest, ResultsEqualTheConvolutionComputedDirectly) {
  const ConvCase kCases[] = {
      {"3x3, stride 1, 32-bit", Mode::kNormal, 4, 16, 8, 3, 3, 16, 1, 1, false, false, false, 1},
      {"3x3, stride 2 (space-to-depth input), 32-bit", Mode::kNormal, 4, 16, 8, 3, 3, 16, 2, 1, false, false, false, 1},
      {"3x3, stride 1, int8 with ReLU", Mode::kNormal, 4, 16, 8, 3, 3, 16, 1, 1, true, true, false, 3},
      {"3x3, stride 1, int8, residual", Mode::kNormal, 4, 16, 8, 3, 3, 16, 1, 1, true, false, true, 3},
      {"1x1, 32 channels, int8", Mode::kNormal, 2, 8, 32, 1, 1, 8, 1, 0, true, false, false, 2},
      {"fully connected 2x3x64 to 8, 32-bit", Mode::kFullyConnected, 2, 3, 64, 2, 3, 8, 1, 0, false, false, false, 0},
      {"depthwise 3x3 of 16 channels, int8", Mode::kDepthwise, 4, 16, 16, 3, 3, 16, 1, 1, true, false, false, 1},
  };
  for (const ConvCase& c : kCases) {
    SCOPED_TRACE(c.name);
    for (auto& pe : simulator_.sram_model.image) {
      for (auto& slice : pe) std::fill(slice.begin(), slice.end(), uint8_t{0});
    }
    simulator_.outstanding.clear();
    const auto conv = Settle(c);
    RunConv(simulator_, conv);
    EXPECT_TRUE(simulator_.pending_settings.empty());
    EXPECT_EQ(Output(c), Reference(c, ops_));
    TQFBase& record = *simulator_.tqf_records.back();
    EXPECT_EQ(record.name, "conv");
    EXPECT_TRUE(record.GetFlag4());
    ASSERT_EQ(simulator_.outstanding.size(), 1u);
    EXPECT_EQ(simulator_.outstanding.back().second.accesses.size(), 5u);
    EXPECT_EQ(simulator_.outstanding.back().second.units, std::vector<int32_t>{4});
  }
}

TEST_F(Q7ConvTest, ResidualOutputOverItsSumIn) {
  // As the compiler places it: the output written where the sum-in is read.
  const ConvCase c = {"", Mode::kNormal, 4, 16, 8, 3, 3, 16, 1, 1, true, false, true, 3};
  RunConv(simulator_, Settle(c, kSuminGroup));
  EXPECT_EQ(Output(c, kSuminGroup), Reference(c, ops_));
}

TEST_F(Q7ConvTest, ThirtyTwoBitOutputsAreBigEndianWords) {
  const ConvCase c = {"", Mode::kNormal, 4, 16, 8, 3, 3, 16, 1, 1, false, false, false, 0};
  RunConv(simulator_, Settle(c));
  const std::vector<int32_t> want = Reference(c, ops_);
  // NCHW_8C: the first word is output (0, 0, channel 0), most significant byte first.
  std::vector<uint8_t> raw = ReadRun(8, 4 * kOutputGroup, 32);
  raw.resize(8);
  const auto word = static_cast<uint32_t>(want[0]);
  EXPECT_EQ(raw, (std::vector<uint8_t>{static_cast<uint8_t>(word >> 24), static_cast<uint8_t>(word >> 16),
                                       static_cast<uint8_t>(word >> 8), static_cast<uint8_t>(word),
                                       static_cast<uint8_t>(want[1] >> 24), static_cast<uint8_t>(want[1] >> 16),
                                       static_cast<uint8_t>(want[1] >> 8), static_cast<uint8_t>(want[1])}));
}

TEST_F(Q7ConvTest, RefusedConvolutions) {
  const ConvCase normal = {"", Mode::kNormal, 4, 16, 8, 3, 3, 16, 1, 1, false, false, false, 0};
  // ReLU needs an int8 output.
  auto conv = Settle({"", Mode::kNormal, 4, 16, 8, 3, 3, 16, 1, 1, false, true, false, 0});
  EXPECT_EXIT(RunConv(simulator_, conv), KilledBySignal(SIGABRT), kInstructionError);
  // A fully connected residual convolution is an unsupported model.
  simulator_.pending_settings.clear();
  const ConvCase fc = {"", Mode::kFullyConnected, 2, 3, 64, 2, 3, 8, 1, 0, false, false, false, 0};
  conv = Settle(fc);
  conv->SetLayerType(1);
  EXPECT_EXIT(RunConv(simulator_, conv), ExitedWithCode(1),
              "^unsupported model: resnet convolution \\(unknown_feature\\) cannot be fully-connected\n$");
  // A 1x1 kernel over 8 channels into 32-bit words needs 4 x ceil(8 / 1) = 32 channels.
  simulator_.pending_settings.clear();
  const ConvCase narrow = {"", Mode::kNormal, 2, 8, 8, 1, 1, 8, 1, 0, false, false, false, 0};
  conv = Settle(narrow);
  EXPECT_DEATH(RunConv(simulator_, conv), "internal error: not enough channel for convolution");
  // A top padding of 2 for a 3x3 kernel.
  simulator_.pending_settings.clear();
  conv = Settle(normal);
  conv->SetParam9(2);
  EXPECT_EXIT(RunConv(simulator_, conv), KilledBySignal(SIGABRT),
              "^Invalid convolution kernel and padding\nInstruction error detected\n$");
  // The output written over the feature's slices.
  simulator_.pending_settings.clear();
  conv = Settle(normal, 0);
  EXPECT_EXIT(RunConv(simulator_, conv), KilledBySignal(SIGABRT), kInstructionError);
  // A normal kernel of 32 x 15 taps over 72 channels: 34560 weights per output channel, past 32767.
  simulator_.pending_settings.clear();
  conv = Settle(normal);
  conv->SetParam5(31);
  conv->SetParam6(15);
  simulator_.pending_settings[2] = With<isa::Q7SetFeature>({{0, 2}, {1, 36}, {2, 3}, {3, 15}, {4, 17}});
  EXPECT_EXIT(RunConv(simulator_, conv), KilledBySignal(SIGABRT), kInstructionError);
  // A fully connected feature that would run past the last row of its slices.
  simulator_.pending_settings.clear();
  conv = Settle(fc);
  simulator_.pending_settings[0] = With<isa::Q7SetFeatureAddr>({{4, kOutputGroup}, {6, 0}, {7, 1020}});
  EXPECT_EXIT(RunConv(simulator_, conv), KilledBySignal(SIGABRT), kInstructionError);
  // A missing SetOutput.
  simulator_.pending_settings.clear();
  conv = Settle(normal);
  simulator_.pending_settings.pop_back();
  EXPECT_EXIT(RunConv(simulator_, conv), KilledBySignal(SIGABRT), kInstructionError);
}

TEST_F(Q7ConvTest, WithoutFunctionalSimulationOnlyTheSettingsAreTaken) {
  const ConvCase c = {"", Mode::kNormal, 4, 16, 8, 3, 3, 16, 1, 1, false, false, false, 0};
  simulator_.run_functional = 0;
  RunConv(simulator_, Settle(c));
  EXPECT_TRUE(simulator_.pending_settings.empty());
  EXPECT_EQ(ReadRun(8, 4 * kOutputGroup, 64), std::vector<uint8_t>(64, 0));
  EXPECT_EQ(simulator_.outstanding.back().second.units, std::vector<int32_t>{4});
}

}  // namespace
}  // namespace qxdk
