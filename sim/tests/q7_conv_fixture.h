// Convolutions of the first chip for the simulator's tests: a case (mode, feature, kernel, output),
// its operands laid out as the chip keeps them in SRAM with the settings and convolution
// instruction that name them, the result computed directly, and the output read back from its
// laid-out bytes.
#pragma once

#include <algorithm>
#include <cstdint>
#include <memory>
#include <vector>

#include "common/layout_helpers.h"
#include "common/numeric.h"
#include "common/t4.h"
#include "isa/q7/q7_instructions.h"
#include "march/interface/march_config.h"
#include "runtime/base/element_type.h"
#include "runtime/layout/layout_table.h"
#include "sim/q7_handlers.h"

namespace qxdk::q7_conv_fixture {

// Where the operands live, in groups of four slices: the feature at group 0.
constexpr uint32_t kWeightGroup = 16;  // slice 64
constexpr uint32_t kBiasGroup = 32;    // slice 128
constexpr uint32_t kOutputGroup = 34;  // slice 136
constexpr uint32_t kSuminGroup = 36;   // slice 144

// Post-process of every channel: bias 3c - 20 shifted left by 2, the sum-in shifted left by 1,
// then the case's output shift.
constexpr uint32_t kBiasShift = 2;
constexpr uint32_t kSuminShift = 1;
inline int32_t BiasOf(uint32_t c) { return 3 * static_cast<int32_t>(c % 16) - 20; }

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

inline int8_t Pattern(size_t i, int modulo, int offset) {
  return static_cast<int8_t>(static_cast<int>(i * 37 % static_cast<size_t>(modulo)) - offset);
}

template <typename T>
std::shared_ptr<T> With(std::initializer_list<std::pair<size_t, uint32_t>> fields) {
  auto inst = std::make_shared<T>();
  for (const auto& [index, value] : fields) inst->SetFieldValue(index, value);
  return inst;
}

/// A case's operands: the plain (NHWC, unpadded) values, their SRAM images (each a run of rows of
/// its column of `*_step` slices), the settings and the convolution.
struct ConvOperands {
  std::vector<int8_t> feature, weight, sumin;
  std::vector<uint8_t> feature_laid, weight_laid, bias_laid, sumin_laid;
  uint32_t feature_step = 0, weight_step = 0, bias_step = 0, out_step = 0;
  std::vector<std::shared_ptr<BInst>> settings;  // SetFeatureAddr, SetConvAddr, SetFeature, SetOutput
  std::shared_ptr<isa::Q7Conv> conv;
  uint32_t out_h = 0, out_w = 0, out_layout = 0;
  T4<uint32_t> out_aligned;
  /// Bytes of the output's SRAM image.
  size_t OutputBytes() const { return size_t{out_aligned.reduceMultiply()} * (out_layout == LAYOUT_NCHW_8C ? 4 : 1); }
};

inline uint32_t StepOf(const MarchConfig& config, uint32_t layout, uint32_t bits) {
  return config.GetBlockSizeInWords(layout, bits) & 0xFF;
}

inline std::vector<uint8_t> Laid(const std::vector<int8_t>& values, const T4<uint32_t>& dims, uint32_t layout) {
  std::vector<uint8_t> laid(values.size());
  if (SimConvertLayout(laid.data(), layout, values.data(), ELEMENT_TYPE_INT8, dims) != 0) laid.clear();
  return laid;
}

inline ConvOperands MakeConvOperands(const MarchConfig& config, const ConvCase& c,
                                     uint32_t output_group = kOutputGroup) {
  ConvOperands ops;
  const bool fc = c.mode == Mode::kFullyConnected;
  const bool depthwise = c.mode == Mode::kDepthwise;
  const uint32_t feature_layout = fc          ? LAYOUT_NCHW_32C
                                  : depthwise ? (c.stride == 1 ? LAYOUT_NHCW_16W16C : LAYOUT_NHCW_16W16C_S2D)
                                              : (c.stride == 1 ? LAYOUT_NHCW_8W4C : LAYOUT_NHCW_8W4C_S2D);
  const uint32_t weight_layout = fc ? LAYOUT_NCHW_8N32C : depthwise ? LAYOUT_NCHW_16N : LAYOUT_NCHW_8N4C;
  ops.out_h = fc ? 1 : (c.h + 2 * c.pad - c.kh) / c.stride + 1;
  ops.out_w = fc ? 1 : (c.w + 2 * c.pad - c.kw) / c.stride + 1;
  const uint32_t width_unit = fc ? 1 : (depthwise ? 16 : 8);
  // SRAM rows that one aligned row of one channel block takes.
  const auto rows_per_step = [&](uint32_t layout, uint32_t aligned_w) {
    const T4<uint32_t> block = GetLayoutBlockShape(layout);
    return aligned_w / block.w * block.reduceMultiply() / (4 * StepOf(config, layout, 8));
  };

  const T4<uint32_t> fin = T4<uint32_t>(1, c.h, c.w, c.c_in).AlignCeil(GetLayoutBlockShape(feature_layout));
  std::vector<int8_t> padded(fin.reduceMultiply(), 0);
  ops.feature.resize(size_t{c.h} * c.w * c.c_in);
  for (size_t i = 0; i < ops.feature.size(); ++i) ops.feature[i] = Pattern(i, 23, 11);
  for (uint32_t y = 0; y < c.h; ++y) {
    for (uint32_t x = 0; x < c.w; ++x) {
      for (uint32_t i = 0; i < c.c_in; ++i) {
        padded[(size_t{y} * fin.w + x) * fin.c + i] = ops.feature[(size_t{y} * c.w + x) * c.c_in + i];
      }
    }
  }
  ops.feature_laid = Laid(padded, fin, feature_layout);
  ops.feature_step = StepOf(config, feature_layout, 8);

  const T4<uint32_t> wdim(c.k, c.kh, c.kw, depthwise ? 1 : c.c_in);
  ops.weight.resize(wdim.reduceMultiply());
  for (size_t i = 0; i < ops.weight.size(); ++i) ops.weight[i] = Pattern(i * 13, 9, 4);
  ops.weight_laid = Laid(ops.weight, wdim, weight_layout);
  ops.weight_step = StepOf(config, weight_layout, 8);

  // Bias words, big-endian: bias, its left shift, the output shift and the sum-in shift.
  std::vector<int32_t> words(c.k);
  for (uint32_t o = 0; o < c.k; ++o) {
    words[o] =
        static_cast<int32_t>(static_cast<uint8_t>(BiasOf(o)) | kBiasShift << 8 | c.out_shift << 13 | kSuminShift << 18);
  }
  ops.bias_laid.resize(words.size() * 4);
  if (SimConvertLayout(ops.bias_laid.data(), LAYOUT_NHWC_4N, words.data(), ELEMENT_TYPE_INT32,
                       T4<uint32_t>(c.k, 1, 1, 1)) != 0) {
    ops.bias_laid.clear();
  }
  for (size_t at = 0; at + 4 <= ops.bias_laid.size(); at += 4) {
    std::reverse(ops.bias_laid.begin() + at, ops.bias_laid.begin() + at + 4);
  }
  ops.bias_step = StepOf(config, LAYOUT_NHWC_4N, 32);

  ops.out_layout = c.int8_output ? LAYOUT_NHCW_8W4C : LAYOUT_NCHW_8C;
  ops.out_aligned = T4<uint32_t>(1, ops.out_h, AlignCeil<uint32_t>(ops.out_w, width_unit), c.k)
                        .AlignCeil(GetLayoutBlockShape(ops.out_layout));
  ops.out_step = StepOf(config, ops.out_layout, c.int8_output ? 8 : 32);
  const uint32_t out_rows = rows_per_step(LAYOUT_NHCW_8W4C, ops.out_aligned.w);
  if (c.residual) {
    ops.sumin.resize(size_t{ops.out_h} * ops.out_w * c.k);
    std::vector<int8_t> sumin_padded(ops.out_aligned.reduceMultiply(), 0);
    for (uint32_t y = 0; y < ops.out_h; ++y) {
      for (uint32_t x = 0; x < ops.out_w; ++x) {
        for (uint32_t o = 0; o < c.k; ++o) {
          const size_t at = (size_t{y} * ops.out_w + x) * c.k + o;
          ops.sumin[at] = Pattern(at * 7, 41, 20);
          sumin_padded[(size_t{y} * ops.out_aligned.w + x) * ops.out_aligned.c + o] = ops.sumin[at];
        }
      }
    }
    ops.sumin_laid = Laid(sumin_padded, ops.out_aligned, LAYOUT_NHCW_8W4C);
  }

  const uint32_t feature_rows = rows_per_step(feature_layout, fin.w);
  const uint32_t feature_blocks = fin.c / GetLayoutBlockShape(feature_layout).c;
  const T4<uint32_t> weight_block = GetLayoutBlockShape(weight_layout);
  const T4<uint32_t> weight_aligned = wdim.AlignCeil(weight_block);
  const uint32_t weight_rows =
      weight_aligned.h * weight_aligned.w * weight_block.reduceMultiply() / (4 * ops.weight_step);
  const uint32_t weight_c_blocks = weight_aligned.c / weight_block.c;
  const uint32_t out_blocks = ops.out_aligned.c / 4;
  ops.settings.push_back(With<isa::Q7SetFeatureAddr>({{4, output_group}, {6, 0}, {2, 0}, {3, 0}, {0, 0}, {1, 0}}));
  ops.settings.push_back(With<isa::Q7SetConvAddr>(
      {{0, kBiasGroup}, {1, 0}, {2, kWeightGroup}, {3, 0}, {4, 0}, {5, 0}, {6, kSuminGroup}, {7, 0}}));
  const uint32_t feature_groups = fc ? fin.c / 32 : (depthwise ? 1 : fin.c / 4);
  // Rows of all channel blocks in turn; a fully connected feature holds each block's rows together.
  ops.settings.push_back(With<isa::Q7SetFeature>({{0, fc ? feature_rows * c.h : feature_rows},
                                                  {1, fc ? feature_rows : feature_rows * feature_blocks},
                                                  {2, c.h - 1},
                                                  {3, c.w - 1},
                                                  {4, feature_groups - 1}}));
  ops.settings.push_back(With<isa::Q7SetOutput>({{0, c.relu ? 1u : 0u},
                                                 {1, 1},
                                                 {2, c.int8_output ? 1u : 0u},
                                                 {3, 0},
                                                 {5, 0},
                                                 {6, out_rows * out_blocks},
                                                 {7, out_rows},
                                                 {8, ops.out_h - 1},
                                                 {9, (ops.out_w + width_unit - 1) / width_unit - 1}}));
  const uint32_t comp_kcp = fc ? 1 : (depthwise ? 2 : 0);
  ops.conv = With<isa::Q7Conv>({{3, weight_rows * weight_c_blocks},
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
  return ops;
}

/// The output in plain order (NHWC over its unpadded extent) from the bytes of its SRAM image;
/// 32-bit words are big-endian there. Empty when the layout conversion fails.
inline std::vector<int32_t> PlainOutput(const ConvCase& c, const ConvOperands& ops, std::vector<uint8_t> laid) {
  const T4<uint32_t>& aligned = ops.out_aligned;
  std::vector<int32_t> native(aligned.reduceMultiply());
  if (c.int8_output) {
    std::vector<int8_t> bytes(native.size());
    if (SimConvertLayoutToNative(bytes.data(), laid.data(), ops.out_layout, ELEMENT_TYPE_INT8, aligned) != 0) return {};
    std::copy(bytes.begin(), bytes.end(), native.begin());
  } else {
    for (size_t at = 0; at + 4 <= laid.size(); at += 4) std::reverse(laid.begin() + at, laid.begin() + at + 4);
    if (SimConvertLayoutToNative(native.data(), laid.data(), ops.out_layout, ELEMENT_TYPE_INT32, aligned) != 0) {
      return {};
    }
  }
  std::vector<int32_t> plain;
  for (uint32_t y = 0; y < ops.out_h; ++y) {
    for (uint32_t x = 0; x < ops.out_w; ++x) {
      for (uint32_t o = 0; o < c.k; ++o) plain.push_back(native[(size_t{y} * aligned.w + x) * aligned.c + o]);
    }
  }
  return plain;
}

/// The convolution computed directly over the plain values: zero taps outside the feature, the
/// post-process above, then the clamp of the output's width (0 from below with ReLU).
inline std::vector<int32_t> Reference(const ConvCase& c, const ConvOperands& ops) {
  const bool depthwise = c.mode == Mode::kDepthwise;
  const uint32_t weight_c = depthwise ? 1 : c.c_in;
  std::vector<int32_t> out(size_t{ops.out_h} * ops.out_w * c.k);
  for (uint32_t y = 0; y < ops.out_h; ++y) {
    for (uint32_t x = 0; x < ops.out_w; ++x) {
      for (uint32_t o = 0; o < c.k; ++o) {
        int64_t sum = 0;
        for (uint32_t ky = 0; ky < c.kh; ++ky) {
          for (uint32_t kx = 0; kx < c.kw; ++kx) {
            const int64_t fy = int64_t{y} * c.stride + ky - c.pad;
            const int64_t fx = int64_t{x} * c.stride + kx - c.pad;
            if (fy < 0 || fx < 0 || fy >= c.h || fx >= c.w) continue;
            for (uint32_t i = 0; i < weight_c; ++i) {
              const uint32_t channel = depthwise ? o : i;
              sum += ops.feature[(fy * c.w + fx) * c.c_in + channel] *
                     ops.weight[((size_t{o} * c.kh + ky) * c.kw + kx) * weight_c + i];
            }
          }
        }
        const size_t at = (size_t{y} * ops.out_w + x) * c.k + o;
        int64_t v = sum + (int64_t{BiasOf(o)} << kBiasShift);
        if (c.residual) v += int64_t{ops.sumin[at]} << kSuminShift;
        v >>= c.out_shift;
        const int64_t low = c.relu ? 0 : (c.int8_output ? -128 : INT32_MIN);
        out[at] = static_cast<int32_t>(std::clamp<int64_t>(v, low, c.int8_output ? 127 : INT32_MAX));
      }
    }
  }
  return out;
}

}  // namespace qxdk::q7_conv_fixture
