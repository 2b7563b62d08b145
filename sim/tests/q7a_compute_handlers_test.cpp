// The second revision's convolution and pooling handlers on features placed in SRAM by hand: the
// results against a convolution with its post-process and a pooling computed here, the feature
// layouts by stride, the kernel, padding and channel rules, SRAM conflicts and the timing.
#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <span>
#include <string>

#include "common/tqf_base.h"
#include "isa/q7/q7_instructions.h"
#include "march/interface/march_code.h"
#include "march/interface/march_config.h"
#include "march/make_march_config.h"
#include "runtime/base/element_type.h"
#include "runtime/layout/layout_table.h"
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

class Q7AComputeTest : public ::testing::Test {
 protected:
  Q7AComputeTest() : simulator_(MakeMarchConfig(kMarchQ7A), 0) {}
  const MarchConfig& config() const { return simulator_.march_config(); }

  // Writes the native tensor `values` of `dims`, converted to `layout`, as consecutive rows of the
  // group of `step` slices at `slice`.
  void Place(const std::vector<int8_t>& values, const T4<uint32_t>& dims, uint32_t layout, uint32_t slice) {
    std::vector<uint8_t> laid(values.size());
    ASSERT_EQ(SimConvertLayout(laid.data(), layout, values.data(), ELEMENT_TYPE_INT8, dims), 0);
    const uint32_t step = config().GetBlockSizeInWords(layout, 8) & 0xFF;
    simulator_.sram_model.Write(laid.data(), MakeQ7SramRange(step, config().slice_height, slice, 1),
                                SramPosition(static_cast<int32_t>(slice), 0), static_cast<uint32_t>(laid.size()), {1},
                                {0}, 1);
  }
  std::vector<uint8_t> Rows(uint32_t slice, uint32_t step, uint32_t bytes) {
    std::vector<uint8_t> out(bytes);
    simulator_.sram_model.Read(out.data(), MakeQ7SramRange(step, config().slice_height, slice, 1),
                               SramPosition(static_cast<int32_t>(slice), 0), bytes, {1}, {0}, 1);
    return out;
  }

  Q7Q7ASimulator simulator_;
};

// ---- Pooling ----

class Q7APoolingTest : public Q7AComputeTest {
 protected:
  // A feature of h x w x 4 at slice 0, output at slice 16, both one group of 8 slices.
  void Pool(uint32_t h, uint32_t w, std::initializer_list<std::pair<size_t, uint32_t>> pooling,
            uint32_t output_group = 4) {
    simulator_.pending_settings.push_back(With<isa::Q7ASetFeatureAddr>({{4, output_group}, {6, 0}, {2, 0}, {3, 0}}));
    simulator_.pending_settings.push_back(With<isa::Q7ASetFeature>({{0, 4}, {1, 1}, {2, h - 1}, {3, w - 1}, {4, 0}}));
    auto inst = With<isa::Q7APooling>(pooling);
    inst->SetFieldValue(2, 1);  // output row stride
    inst->SetFieldValue(3, 4);  // output channel-group stride
    ExecuteQ7APooling(simulator_, inst);
  }
  // The output rows at slice 16 (widths up to 8), in native order over 8 columns.
  std::vector<int8_t> Output(uint32_t h) {
    const T4<uint32_t> aligned(1, h, 8, 4);
    const std::vector<uint8_t> laid = Rows(16, 8, aligned.reduceMultiply());
    std::vector<uint8_t> native(laid.size());
    EXPECT_EQ(SimConvertLayoutToNative(native.data(), laid.data(), LAYOUT_NHCW_8W4C, ELEMENT_TYPE_INT8, aligned), 0);
    return std::vector<int8_t>(native.begin(), native.end());
  }
  static int8_t At(const std::vector<int8_t>& v, uint32_t row, uint32_t col, uint32_t c) {
    return v[(row * 8 + col) * 4 + c];
  }
};

TEST_F(Q7APoolingTest, TwoByTwoMaxAndAverage) {
  // 4 x 4 x 4: value 10 x (2r' + c') + 10 in each 2 x 2 window, plus the channel.
  std::vector<int8_t> in(4 * 8 * 4, 0);
  for (uint32_t r = 0; r < 4; ++r) {
    for (uint32_t c = 0; c < 4; ++c) {
      for (uint32_t ch = 0; ch < 4; ++ch)
        in[(r * 8 + c) * 4 + ch] = static_cast<int8_t>(10 * (2 * (r % 2) + c % 2) + 10 + ch);
    }
  }
  Place(in, T4<uint32_t>(1, 4, 8, 4), LAYOUT_NHCW_8W4C, 0);
  Pool(4, 4, {});
  std::vector<int8_t> out = Output(2);
  EXPECT_EQ(At(out, 1, 1, 0), 40);
  EXPECT_EQ(At(out, 0, 1, 3), 43);
  TQFBase& record = *simulator_.tqf_records.back();
  EXPECT_EQ(record.name, "pooling");
  EXPECT_EQ(record.cost, 1u * 2 * 1 + 10);
  // Average of 10, 20, 30, 40: (100 x 128) >> 9 = 25.
  Pool(4, 4, {{5, 1}});
  out = Output(2);
  EXPECT_EQ(At(out, 0, 0, 0), 25);
  EXPECT_EQ(At(out, 1, 0, 0), 25);
  // Input and output in the same slices.
  EXPECT_EXIT(Pool(4, 4, {}, 0), KilledBySignal(SIGABRT), kInstructionError);
}

TEST_F(Q7APoolingTest, ThreeByThreeWithPaddingTaps) {
  std::vector<int8_t> nines(5 * 8 * 4, 0);
  for (uint32_t r = 0; r < 5; ++r) {
    for (uint32_t c = 0; c < 5; ++c) {
      for (uint32_t ch = 0; ch < 4; ++ch) nines[(r * 8 + c) * 4 + ch] = 9;
    }
  }
  Place(nines, T4<uint32_t>(1, 5, 8, 4), LAYOUT_NHCW_8W4C, 0);
  // Average, kernel 3, top and left padding: a 3 x 3 output; inside (81 x 56) >> 9 = 8, at the
  // corner four taps and five padding zeros: (36 x 56) >> 9 = 3.
  Pool(5, 5, {{0, 1}, {1, 1}, {5, 1}, {6, 1}});
  std::vector<int8_t> out = Output(3);
  EXPECT_EQ(At(out, 1, 1, 2), 8);
  EXPECT_EQ(At(out, 0, 0, 2), 3);
  // Max over -100: the padding taps (-128) never win.
  std::vector<int8_t> negative = nines;
  for (int8_t& v : negative) v = v == 9 ? int8_t{-100} : v;
  Place(negative, T4<uint32_t>(1, 5, 8, 4), LAYOUT_NHCW_8W4C, 0);
  Pool(5, 5, {{0, 1}, {1, 1}, {6, 1}});
  out = Output(3);
  EXPECT_EQ(At(out, 0, 0, 0), -100);
}

TEST_F(Q7APoolingTest, KernelRules) {
  EXPECT_EXIT(Pool(4, 4, {{0, 1}}), ExitedWithCode(2),
              "ERROR: Pooling instruction does not support padding for kernel size 2.\n");
  EXPECT_EXIT(Pool(5, 5, {{1, 1}, {6, 1}}), ExitedWithCode(2),
              "ERROR: Pooling instruction must have left padding for kernel size 3.\n");
  // Before the snapshot start only the settings are consumed and the record made.
  simulator_.snapshot_start = false;
  Pool(4, 4, {{0, 1}});
  EXPECT_TRUE(simulator_.pending_settings.empty());
  EXPECT_EQ(simulator_.tqf_records.back()->cost, 0u);
}

// A pooling word whose kernel code (field 6) holds 2, which the one-bit field of the real class
// cannot.
class WideKernelPooling final : public isa::Q7ABInst {
 public:
  uint32_t GetInstKind() const override { return 10; }
  uint32_t GetOpcode() const override { return 38; }
  std::string GetName() const override { return "m"; }
  uint32_t GetEncodedSize() const override { return 8; }
  void Encode(uint8_t*) const override {}
  bool AllFieldsAreSet() const override { return true; }
  std::shared_ptr<BInst> Clone() const override { return std::make_shared<WideKernelPooling>(); }
  std::span<const isa::Q7Field> GetFields() const override { return {}; }
  uint32_t GetFieldValue(size_t index) const override { return index == 6 ? 2 : 0; }
  void SetFieldValue(size_t, uint32_t) override {}
  uint64_t EncodeWord() const override { return 0; }
};

TEST_F(Q7APoolingTest, KernelCodeBeyondThree) {
  simulator_.pending_settings.push_back(With<isa::Q7ASetFeatureAddr>({}));
  simulator_.pending_settings.push_back(With<isa::Q7ASetFeature>({}));
  EXPECT_EXIT(ExecuteQ7APooling(simulator_, std::make_shared<WideKernelPooling>()), ExitedWithCode(2),
              "^ERROR: Unexpected kernel size4\n");
}

// ---- Convolution ----

// The convolution and its post-process computed directly: each output is the sum over the
// kernel of feature x weight (zero outside the feature), plus the channel's bias, shifted right
// by 1, clamped to 16 bits, times 3, shifted right by 2.
std::vector<int32_t> ReferenceConv(const std::vector<int8_t>& feature, uint32_t h, uint32_t w, uint32_t c,
                                   const std::vector<int8_t>& weight, uint32_t k, uint32_t stride,
                                   const std::vector<int32_t>& bias, uint32_t out_h, uint32_t out_w, bool scaled) {
  std::vector<int32_t> out(size_t{out_h} * out_w * k);
  for (uint32_t y = 0; y < out_h; ++y) {
    for (uint32_t x = 0; x < out_w; ++x) {
      for (uint32_t o = 0; o < k; ++o) {
        int64_t sum = 0;
        for (uint32_t ky = 0; ky < 3; ++ky) {
          for (uint32_t kx = 0; kx < 3; ++kx) {
            const int64_t fy = int64_t{y} * stride + ky - 1;
            const int64_t fx = int64_t{x} * stride + kx - 1;
            if (fy < 0 || fx < 0 || fy >= h || fx >= w) continue;
            for (uint32_t i = 0; i < c; ++i) {
              sum += feature[(fy * w + fx) * c + i] * weight[((size_t{o} * 3 + ky) * 3 + kx) * c + i];
            }
          }
        }
        // Scaled: the accumulator shift 1 into 16 bits, the output scale 3; then the output shift 2.
        const int64_t shifted = scaled ? std::clamp<int64_t>((sum + bias[o]) >> 1, -32768, 32767) * 3 : sum + bias[o];
        out[(size_t{y} * out_w + x) * k + o] = static_cast<int32_t>(shifted >> 2);
      }
    }
  }
  return out;
}

class Q7AConvTest : public Q7AComputeTest, public ::testing::WithParamInterface<uint32_t> {
 protected:
  // The settings of a 3 x 3 convolution of a 4 x 16 x 4 feature (slice 0) into 8 int32 channels
  // (slice 64), weights at slice 32, bias words at slice 48. A feature row is 64 bytes: one or two
  // SRAM rows, by the width of the layout's slice group.
  void Settle(uint32_t stride, uint32_t out_h, uint32_t out_w, uint32_t output_group) {
    const uint32_t layout = stride == 1 ? LAYOUT_NHCW_8W4C : LAYOUT_NHCW_8W4C_S2D;
    const uint32_t row_stride = 64 / (4 * (config().GetBlockSizeInWords(layout, 8) & 0xFF));
    simulator_.pending_settings.push_back(With<isa::Q7ASetFeatureAddr>({{4, output_group}, {6, 0}}));
    simulator_.pending_settings.push_back(With<isa::Q7ASetConvAddr>({{0, 0}, {1, 8}, {2, 0}}));
    simulator_.pending_settings.push_back(With<isa::Q7ASetFeature>({{0, 4}, {1, row_stride}, {2, 3}, {3, 15}, {4, 0}}));
    simulator_.pending_settings.push_back(
        With<isa::Q7ASetOutput>({{1, 1}, {6, out_w}, {7, 32}, {8, out_h - 1}, {9, out_w / 8 - 1}}));
  }
  std::shared_ptr<isa::Q7AConv> Conv(uint32_t stride, uint32_t kh, uint32_t kw, uint32_t pad_top, uint32_t pad_left,
                                     uint32_t comp_kcp = 0) {
    return With<isa::Q7AConv>({{0, 12},
                               {2, 9},
                               {3, 9},
                               {4, kh - 1},
                               {5, kw},
                               {6, 0},
                               {7, pad_left},
                               {8, pad_top},
                               {9, stride - 1},
                               {10, stride - 1},
                               {11, comp_kcp}});
  }
};

TEST_P(Q7AConvTest, MatchesTheConvolutionAndPostProcess) {
  const uint32_t stride = GetParam();
  const uint32_t out_h = 4 / stride;
  const uint32_t out_w = 16 / stride;
  std::vector<int8_t> feature(4 * 16 * 4);
  for (size_t i = 0; i < feature.size(); ++i) feature[i] = static_cast<int8_t>(static_cast<int>(i * 37 % 23) - 11);
  std::vector<int8_t> weight(8 * 3 * 3 * 4);
  for (size_t i = 0; i < weight.size(); ++i) weight[i] = static_cast<int8_t>(static_cast<int>(i * 13 % 9) - 4);
  // The stride decides the feature's layout: its space-to-depth form for stride 2.
  Place(feature, T4<uint32_t>(1, 4, 16, 4), stride == 1 ? LAYOUT_NHCW_8W4C : LAYOUT_NHCW_8W4C_S2D, 0);
  Place(weight, T4<uint32_t>(8, 3, 3, 4), LAYOUT_NCHW_8N4C, 32);
  // Bias words, big-endian: bias 10k - 20, output scale 3, accumulator shift 1, output shift 2.
  std::vector<int32_t> bias(8);
  std::vector<uint8_t> words(8 * 8);
  for (uint32_t k = 0; k < 8; ++k) {
    bias[k] = 10 * static_cast<int32_t>(k) - 20;
    const uint64_t word =
        uint64_t{static_cast<uint16_t>(bias[k])} | uint64_t{3} << 16 | uint64_t{1} << 46 | uint64_t{2} << 51;
    for (int b = 0; b < 8; ++b) words[8 * k + b] = static_cast<uint8_t>(word >> (8 * (7 - b)));
  }
  const uint32_t bias_step = config().GetBlockSizeInWords(LAYOUT_NHWC_4N, 64) & 0xFF;
  std::vector<uint8_t> laid(words.size());
  ASSERT_EQ(SimConvertLayout(laid.data(), LAYOUT_NHWC_4N, words.data(), ELEMENT_TYPE_INT64, T4<uint32_t>(8, 1, 1, 1)),
            0);
  simulator_.sram_model.Write(laid.data(), MakeQ7SramRange(bias_step, config().slice_height, 48, 1),
                              SramPosition(48, 0), static_cast<uint32_t>(laid.size()), {1}, {0}, 1);

  Settle(stride, out_h, out_w, 16);
  ExecuteQ7AConv(simulator_, Conv(stride, 3, 3, 1, 1));

  // NCHW_8C int32 words, big-endian: one 8-slice row per output pixel.
  const T4<uint32_t> out_dims(1, out_h, out_w, 8);
  std::vector<uint8_t> raw = Rows(64, 8, out_dims.reduceMultiply() * 4);
  for (size_t at = 0; at < raw.size(); at += 4) std::reverse(raw.begin() + at, raw.begin() + at + 4);
  std::vector<int32_t> native(out_dims.reduceMultiply());
  ASSERT_EQ(SimConvertLayoutToNative(native.data(), raw.data(), LAYOUT_NCHW_8C, ELEMENT_TYPE_INT32, out_dims), 0);
  // A 32-bit output takes no output scale: the sum and the bias, shifted right by the output shift.
  EXPECT_EQ(native, ReferenceConv(feature, 4, 16, 4, weight, 8, stride, bias, out_h, out_w, false));

  TQFBase& record = *simulator_.tqf_records.back();
  EXPECT_EQ(record.name, "conv");
  // The output width counts units of 8 columns.
  const uint64_t f = uint64_t{out_h} * (out_w / 8) * 3 * 3 * 1 * 1 + 30;
  EXPECT_EQ(record.cost, f);
  EXPECT_EQ(record.first_quantity, f * 2 * config().conv_config.module_num * config().macs_per_cycle * config().pe_num);
  EXPECT_EQ(simulator_.outstanding.back().second.accesses.size(), 5u);
}

INSTANTIATE_TEST_SUITE_P(Strides, Q7AConvTest, ::testing::Values(1u, 2u));

TEST_F(Q7AConvTest, Int8OutputsOfSeveralChannelBlocksSaturateWithReLU) {
  // A 4 x 16 x 8 feature (two channel blocks) into 16 int8 channels (two kernel blocks) with ReLU.
  std::vector<int8_t> feature(4 * 16 * 8);
  for (size_t i = 0; i < feature.size(); ++i) feature[i] = static_cast<int8_t>(static_cast<int>(i * 37 % 23) - 11);
  std::vector<int8_t> weight(16 * 3 * 3 * 8);
  for (size_t i = 0; i < weight.size(); ++i) weight[i] = static_cast<int8_t>(static_cast<int>(i * 13 % 9) - 4);
  Place(feature, T4<uint32_t>(1, 4, 16, 8), LAYOUT_NHCW_8W4C, 0);
  Place(weight, T4<uint32_t>(16, 3, 3, 8), LAYOUT_NCHW_8N4C, 32);
  std::vector<int32_t> bias(16);
  std::vector<uint8_t> words(16 * 8);
  for (uint32_t k = 0; k < 16; ++k) {
    bias[k] = 10 * static_cast<int32_t>(k) - 80;
    const uint64_t word =
        uint64_t{static_cast<uint16_t>(bias[k])} | uint64_t{3} << 16 | uint64_t{1} << 46 | uint64_t{2} << 51;
    for (int b = 0; b < 8; ++b) words[8 * k + b] = static_cast<uint8_t>(word >> (8 * (7 - b)));
  }
  std::vector<uint8_t> laid(words.size());
  ASSERT_EQ(SimConvertLayout(laid.data(), LAYOUT_NHWC_4N, words.data(), ELEMENT_TYPE_INT64, T4<uint32_t>(16, 1, 1, 1)),
            0);
  const uint32_t bias_step = config().GetBlockSizeInWords(LAYOUT_NHWC_4N, 64) & 0xFF;
  simulator_.sram_model.Write(laid.data(), MakeQ7SramRange(bias_step, config().slice_height, 48, 1),
                              SramPosition(48, 0), static_cast<uint32_t>(laid.size()), {1}, {0}, 1);
  // Rows of 16 columns of one channel block are two SRAM rows; a kernel block of one channel
  // block is nine. The output width is in units of 8 columns.
  simulator_.pending_settings.push_back(With<isa::Q7ASetFeatureAddr>({{4, 16}, {6, 0}}));
  simulator_.pending_settings.push_back(With<isa::Q7ASetConvAddr>({{0, 0}, {1, 8}, {2, 0}}));
  simulator_.pending_settings.push_back(With<isa::Q7ASetFeature>({{0, 2}, {1, 4}, {2, 3}, {3, 15}, {4, 1}}));
  simulator_.pending_settings.push_back(
      With<isa::Q7ASetOutput>({{0, 1}, {1, 1}, {2, 1}, {6, 8}, {7, 2}, {8, 3}, {9, 1}}));
  auto conv = Conv(1, 3, 3, 1, 1);
  conv->SetFieldValue(2, 18);  // kernel-block stride
  conv->SetFieldValue(3, 9);   // channel-block stride
  conv->SetFieldValue(6, 1);   // two kernel blocks
  ExecuteQ7AConv(simulator_, conv);

  const T4<uint32_t> out_dims(1, 4, 16, 16);
  const std::vector<uint8_t> out_laid = Rows(64, 8, out_dims.reduceMultiply());
  std::vector<int8_t> native(out_dims.reduceMultiply());
  ASSERT_EQ(SimConvertLayoutToNative(native.data(), out_laid.data(), LAYOUT_NHCW_8W4C, ELEMENT_TYPE_INT8, out_dims), 0);
  std::vector<int32_t> want = ReferenceConv(feature, 4, 16, 8, weight, 16, 1, bias, 4, 16, true);
  for (int32_t& v : want) v = std::clamp(v, 0, 127);
  EXPECT_EQ(std::vector<int32_t>(native.begin(), native.end()), want);
  EXPECT_NE(std::count(want.begin(), want.end(), 127), 0);
  EXPECT_NE(std::count(want.begin(), want.end(), 0), 0);
}

TEST_F(Q7AConvTest, ResidualOutputOverItsSumIn) {
  // The sum-in read from the output's own place (group 16), as the compiler places a residual
  // convolution, is no conflict: the output replaces it.
  Settle(1, 4, 16, 16);
  simulator_.pending_settings[1] = With<isa::Q7ASetConvAddr>({{0, 0}, {1, 8}, {2, 0}, {5, 16}});
  auto conv = Conv(1, 3, 3, 1, 1);
  conv->SetLayerType(1);
  ExecuteQ7AConv(simulator_, conv);
  ASSERT_EQ(simulator_.outstanding.size(), 1u);
  EXPECT_EQ(simulator_.outstanding.back().second.accesses.size(), 5u);
}

TEST_F(Q7AConvTest, RefusedConvolutions) {
  // A 1 x 1 kernel needs 4 x ceil(8 / 1) = 32 channels; the feature has 4.
  Settle(1, 4, 16, 16);
  EXPECT_DEATH(ExecuteQ7AConv(simulator_, Conv(1, 1, 1, 0, 0)), "internal error: not enough channel for convolution");
  // A top padding of 2 for a 3 x 3 kernel.
  EXPECT_EXIT(ExecuteQ7AConv(simulator_, Conv(1, 3, 3, 2, 1)), KilledBySignal(SIGABRT),
              "^Invalid convolution kernel and padding\nInstruction error detected\n$");
  // The output in the feature's slices.
  simulator_.pending_settings.clear();
  Settle(1, 4, 16, 0);
  EXPECT_EXIT(ExecuteQ7AConv(simulator_, Conv(1, 3, 3, 1, 1)), KilledBySignal(SIGABRT), kInstructionError);
  // A residual convolution cannot be fully connected (a user error, status 1).
  auto residual_fc = Conv(1, 3, 3, 0, 0, 1);
  residual_fc->SetLayerType(1);
  EXPECT_EXIT(ExecuteQ7AConv(simulator_, residual_fc), ExitedWithCode(1),
              "unsupported model: resnet convolution \\(unknown_feature\\) cannot be fully-connected\n");
  // Computation mode 3 does not exist.
  EXPECT_DEATH(ExecuteQ7AConv(simulator_, Conv(1, 3, 3, 1, 1, 3)), "unreachable code: ");
}

}  // namespace
}  // namespace qxdk
