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
#include "runtime/element_type.h"
#include "runtime/layout_table.h"
#include "sim/q7_handlers.h"
#include "sim/q7q7a_simulator.h"

namespace qxdk {
namespace {

using ::testing::ExitedWithCode;
using ::testing::KilledBySignal;

constexpr const char* kInstructionError = "^Instruction error detected\n$";

template <typename T>
std::shared_ptr<T> With(std::initializer_list<std::pair<size_t, uint32_t>> fields) {
  auto inst = std::make_shared<T>();
  for (const auto& [index, value] : fields) inst->SetFieldValue(index, value);
  return inst;
}

// Where the operands live: groups of four slices.
constexpr uint32_t kWeightGroup = 16;  // slice 64
constexpr uint32_t kBiasGroup = 32;    // slice 128
constexpr uint32_t kOutputGroup = 34;  // slice 136
constexpr uint32_t kSuminGroup = 36;   // slice 144

// Post-process of every channel: bias 3c - 20 shifted left by 2, the sum-in shifted left by 1,
// then the output shift.
constexpr uint32_t kBiasShift = 2;
constexpr uint32_t kSuminShift = 1;
int32_t BiasOf(uint32_t c) { return 3 * static_cast<int32_t>(c % 16) - 20; }

enum class Mode { kNormal, kFullyConnected, kDepthwise };

struct ConvCase {
  const char* name;
  Mode mode;
  uint32_t h, w, c_in;  // feature
  uint32_t kh, kw;
  uint32_t k;  // output channels
  uint32_t stride;
  uint32_t pad;  // top and left
  bool int8_output;
  bool relu;
  bool residual;
  uint32_t out_shift;
};

int8_t Pattern(size_t i, int modulo, int offset) {
  return static_cast<int8_t>(static_cast<int>(i * 37 % static_cast<size_t>(modulo)) - offset);
}

// The convolution computed directly over native NHWC data: zero taps outside the feature, the
// post-process above, then the clamp of the output's width (0 from below with ReLU).
std::vector<int32_t> Reference(const ConvCase& c, const std::vector<int8_t>& feature, const std::vector<int8_t>& weight,
                               const std::vector<int8_t>& sumin, uint32_t out_h, uint32_t out_w) {
  const bool depthwise = c.mode == Mode::kDepthwise;
  const uint32_t weight_c = depthwise ? 1 : c.c_in;
  std::vector<int32_t> out(size_t{out_h} * out_w * c.k);
  for (uint32_t y = 0; y < out_h; ++y) {
    for (uint32_t x = 0; x < out_w; ++x) {
      for (uint32_t o = 0; o < c.k; ++o) {
        int64_t sum = 0;
        for (uint32_t ky = 0; ky < c.kh; ++ky) {
          for (uint32_t kx = 0; kx < c.kw; ++kx) {
            const int64_t fy = int64_t{y} * c.stride + ky - c.pad;
            const int64_t fx = int64_t{x} * c.stride + kx - c.pad;
            if (fy < 0 || fx < 0 || fy >= c.h || fx >= c.w) continue;
            for (uint32_t i = 0; i < weight_c; ++i) {
              const uint32_t channel = depthwise ? o : i;
              sum += feature[(fy * c.w + fx) * c.c_in + channel] *
                     weight[((size_t{o} * c.kh + ky) * c.kw + kx) * weight_c + i];
            }
          }
        }
        const size_t at = (size_t{y} * out_w + x) * c.k + o;
        int64_t v = sum + (int64_t{BiasOf(o)} << kBiasShift);
        if (c.residual) v += int64_t{sumin[at]} << kSuminShift;
        v >>= c.out_shift;
        const int64_t low = c.relu ? 0 : (c.int8_output ? -128 : INT32_MIN);
        out[at] = static_cast<int32_t>(std::clamp<int64_t>(v, low, c.int8_output ? 127 : INT32_MAX));
      }
    }
  }
  return out;
}

class Q7ConvTest : public ::testing::Test {
 protected:
  Q7ConvTest() : simulator_(MakeMarchConfig(kMarchQ7), 0) {}
  const MarchConfig& config() const { return simulator_.march_config(); }
  uint32_t Step(uint32_t layout, uint32_t bits) const { return config().GetBlockSizeInWords(layout, bits) & 0xFF; }
  // SRAM rows that one aligned row of one channel block takes.
  uint32_t RowsPerStep(uint32_t layout, uint32_t aligned_w) const {
    const T4<uint32_t> block = GetLayoutBlockShape(layout);
    return aligned_w / block.w * block.reduceMultiply() / (4 * Step(layout, 8));
  }

  // Writes `laid` as consecutive rows of the column of `step` slices at `slice`.
  void WriteRun(const std::vector<uint8_t>& laid, uint32_t step, uint32_t slice) {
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
  // The native int8 tensor `values` of `dims` (aligned to the layout's block) in `layout` at `slice`.
  void Place(const std::vector<int8_t>& values, const T4<uint32_t>& dims, uint32_t layout, uint32_t slice) {
    std::vector<uint8_t> laid(values.size());
    ASSERT_EQ(SimConvertLayout(laid.data(), layout, values.data(), ELEMENT_TYPE_INT8, dims), 0);
    WriteRun(laid, Step(layout, 8), slice);
  }

  // Places the operands of `c` and queues its settings; the convolution instruction.
  std::shared_ptr<isa::Q7Conv> Settle(const ConvCase& c, uint32_t output_group = kOutputGroup) {
    feature_layout_ = c.mode == Mode::kFullyConnected ? LAYOUT_NCHW_32C
                      : c.mode == Mode::kDepthwise    ? (c.stride == 1 ? LAYOUT_NHCW_16W16C : LAYOUT_NHCW_16W16C_S2D)
                                                      : (c.stride == 1 ? LAYOUT_NHCW_8W4C : LAYOUT_NHCW_8W4C_S2D);
    const uint32_t weight_layout = c.mode == Mode::kFullyConnected ? LAYOUT_NCHW_8N32C
                                   : c.mode == Mode::kDepthwise    ? LAYOUT_NCHW_16N
                                                                   : LAYOUT_NCHW_8N4C;
    const bool depthwise = c.mode == Mode::kDepthwise;
    out_h_ = c.mode == Mode::kFullyConnected ? 1 : (c.h + 2 * c.pad - c.kh) / c.stride + 1;
    out_w_ = c.mode == Mode::kFullyConnected ? 1 : (c.w + 2 * c.pad - c.kw) / c.stride + 1;
    const uint32_t width_unit = c.mode == Mode::kFullyConnected ? 1 : (depthwise ? 16 : 8);

    const T4<uint32_t> fin = T4<uint32_t>(1, c.h, c.w, c.c_in).AlignCeil(GetLayoutBlockShape(feature_layout_));
    feature_.assign(fin.reduceMultiply(), 0);
    for (uint32_t y = 0; y < c.h; ++y) {
      for (uint32_t x = 0; x < c.w; ++x) {
        for (uint32_t i = 0; i < c.c_in; ++i) {
          feature_[(size_t{y} * fin.w + x) * fin.c + i] = Pattern((size_t{y} * c.w + x) * c.c_in + i, 23, 11);
        }
      }
    }
    Place(feature_, fin, feature_layout_, 0);
    // The reference reads the feature unpadded.
    std::vector<int8_t> plain(size_t{c.h} * c.w * c.c_in);
    for (size_t i = 0; i < plain.size(); ++i) plain[i] = Pattern(i, 23, 11);
    feature_ = plain;

    const T4<uint32_t> wdim(c.k, c.kh, c.kw, depthwise ? 1 : c.c_in);
    weight_.resize(wdim.reduceMultiply());
    for (size_t i = 0; i < weight_.size(); ++i) weight_[i] = Pattern(i * 13, 9, 4);
    Place(weight_, wdim, weight_layout, 4 * kWeightGroup);

    // Bias words, big-endian: bias, its left shift, the output shift and the sum-in shift.
    std::vector<int32_t> words(c.k);
    for (uint32_t o = 0; o < c.k; ++o) {
      words[o] = static_cast<int32_t>(static_cast<uint8_t>(BiasOf(o)) | kBiasShift << 8 | c.out_shift << 13 |
                                      kSuminShift << 18);
    }
    std::vector<uint8_t> laid(words.size() * 4);
    EXPECT_EQ(
        SimConvertLayout(laid.data(), LAYOUT_NHWC_4N, words.data(), ELEMENT_TYPE_INT32, T4<uint32_t>(c.k, 1, 1, 1)), 0);
    for (size_t at = 0; at < laid.size(); at += 4) std::reverse(laid.begin() + at, laid.begin() + at + 4);
    WriteRun(laid, Step(LAYOUT_NHWC_4N, 32), 4 * kBiasGroup);

    const uint32_t out_layout = c.int8_output ? LAYOUT_NHCW_8W4C : LAYOUT_NCHW_8C;
    const T4<uint32_t> out_aligned = T4<uint32_t>(1, out_h_, AlignCeil<uint32_t>(out_w_, width_unit), c.k)
                                         .AlignCeil(GetLayoutBlockShape(out_layout));
    const uint32_t out_rows = RowsPerStep(LAYOUT_NHCW_8W4C, out_aligned.w);
    if (c.residual) {
      sumin_.assign(size_t{out_h_} * out_w_ * c.k, 0);
      std::vector<int8_t> padded(out_aligned.reduceMultiply(), 0);
      for (uint32_t y = 0; y < out_h_; ++y) {
        for (uint32_t x = 0; x < out_w_; ++x) {
          for (uint32_t o = 0; o < c.k; ++o) {
            const size_t at = (size_t{y} * out_w_ + x) * c.k + o;
            sumin_[at] = Pattern(at * 7, 41, 20);
            padded[(size_t{y} * out_aligned.w + x) * out_aligned.c + o] = sumin_[at];
          }
        }
      }
      Place(padded, out_aligned, LAYOUT_NHCW_8W4C, 4 * kSuminGroup);
    }

    const uint32_t feature_rows = RowsPerStep(feature_layout_, fin.w);
    const uint32_t feature_blocks = fin.c / GetLayoutBlockShape(feature_layout_).c;
    const uint32_t weight_rows = wdim.AlignCeil(GetLayoutBlockShape(weight_layout)).h *
                                 wdim.AlignCeil(GetLayoutBlockShape(weight_layout)).w *
                                 GetLayoutBlockShape(weight_layout).reduceMultiply() / (4 * Step(weight_layout, 8));
    const uint32_t weight_c_blocks =
        wdim.AlignCeil(GetLayoutBlockShape(weight_layout)).c / GetLayoutBlockShape(weight_layout).c;
    const uint32_t out_blocks = out_aligned.c / 4;
    simulator_.pending_settings.push_back(
        With<isa::Q7SetFeatureAddr>({{4, output_group}, {6, 0}, {2, 0}, {3, 0}, {0, 0}, {1, 0}}));
    simulator_.pending_settings.push_back(With<isa::Q7SetConvAddr>(
        {{0, kBiasGroup}, {1, 0}, {2, kWeightGroup}, {3, 0}, {4, 0}, {5, 0}, {6, kSuminGroup}, {7, 0}}));
    const uint32_t feature_groups = c.mode == Mode::kFullyConnected ? fin.c / 32 : (depthwise ? 1 : fin.c / 4);
    // Rows of all channel blocks in turn; a fully connected feature holds each block's rows together.
    const bool by_block = c.mode == Mode::kFullyConnected;
    simulator_.pending_settings.push_back(
        With<isa::Q7SetFeature>({{0, by_block ? feature_rows * c.h : feature_rows},
                                 {1, by_block ? feature_rows : feature_rows * feature_blocks},
                                 {2, c.h - 1},
                                 {3, c.w - 1},
                                 {4, feature_groups - 1}}));
    simulator_.pending_settings.push_back(With<isa::Q7SetOutput>({{0, c.relu ? 1u : 0u},
                                                                  {1, 1},
                                                                  {2, c.int8_output ? 1u : 0u},
                                                                  {3, 0},
                                                                  {5, 0},
                                                                  {6, out_rows * out_blocks},
                                                                  {7, out_rows},
                                                                  {8, out_h_ - 1},
                                                                  {9, (out_w_ + width_unit - 1) / width_unit - 1}}));
    const uint32_t comp_kcp = c.mode == Mode::kFullyConnected ? 1 : (depthwise ? 2 : 0);
    return With<isa::Q7Conv>({{3, weight_rows * weight_c_blocks},
                              {4, weight_rows},
                              {5, c.kh - 1},
                              {6, c.kw},
                              {7, c.k / (depthwise ? 16 : 8) - 1},
                              {8, c.pad},
                              {9, c.pad},
                              {10, c.stride - 1},
                              {11, c.stride - 1},
                              {12, comp_kcp},
                              {13, depthwise ? 2u : (c.residual ? 1u : 0u)}});
  }

  // The output in native order over its unpadded extent.
  std::vector<int32_t> Output(const ConvCase& c) {
    const uint32_t width_unit = c.mode == Mode::kFullyConnected ? 1 : (c.mode == Mode::kDepthwise ? 16 : 8);
    const uint32_t out_layout = c.int8_output ? LAYOUT_NHCW_8W4C : LAYOUT_NCHW_8C;
    const T4<uint32_t> aligned = T4<uint32_t>(1, out_h_, AlignCeil<uint32_t>(out_w_, width_unit), c.k)
                                     .AlignCeil(GetLayoutBlockShape(out_layout));
    std::vector<int32_t> native(aligned.reduceMultiply());
    if (c.int8_output) {
      const std::vector<uint8_t> laid = ReadRun(Step(out_layout, 8), 4 * kOutputGroup, native.size());
      std::vector<int8_t> bytes(native.size());
      EXPECT_EQ(SimConvertLayoutToNative(bytes.data(), laid.data(), out_layout, ELEMENT_TYPE_INT8, aligned), 0);
      std::copy(bytes.begin(), bytes.end(), native.begin());
    } else {
      std::vector<uint8_t> raw = ReadRun(Step(out_layout, 32), 4 * kOutputGroup, native.size() * 4);
      for (size_t at = 0; at < raw.size(); at += 4) std::reverse(raw.begin() + at, raw.begin() + at + 4);
      EXPECT_EQ(SimConvertLayoutToNative(native.data(), raw.data(), out_layout, ELEMENT_TYPE_INT32, aligned), 0);
    }
    std::vector<int32_t> plain;
    for (uint32_t y = 0; y < out_h_; ++y) {
      for (uint32_t x = 0; x < out_w_; ++x) {
        for (uint32_t o = 0; o < c.k; ++o) plain.push_back(native[(size_t{y} * aligned.w + x) * aligned.c + o]);
      }
    }
    return plain;
  }

  Q7Q7ASimulator simulator_;
  uint32_t feature_layout_ = 0;
  uint32_t out_h_ = 0;
  uint32_t out_w_ = 0;
  std::vector<int8_t> feature_;
  std::vector<int8_t> weight_;
  std::vector<int8_t> sumin_;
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
    EXPECT_EQ(Output(c), Reference(c, feature_, weight_, sumin_, out_h_, out_w_));
    TQFBase& record = *simulator_.tqf_records.back();
    EXPECT_EQ(record.name, "conv");
    EXPECT_TRUE(record.GetFlag4());
    ASSERT_EQ(simulator_.outstanding.size(), 1u);
    EXPECT_EQ(simulator_.outstanding.back().second.accesses.size(), 5u);
    EXPECT_EQ(simulator_.outstanding.back().second.units, std::vector<int32_t>{4});
  }
}

TEST_F(Q7ConvTest, ThirtyTwoBitOutputsAreBigEndianWords) {
  const ConvCase c = {"", Mode::kNormal, 4, 16, 8, 3, 3, 16, 1, 1, false, false, false, 0};
  RunConv(simulator_, Settle(c));
  const std::vector<int32_t> want = Reference(c, feature_, weight_, sumin_, out_h_, out_w_);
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
