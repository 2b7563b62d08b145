// The evaluators of the resampling kinds: the image warping, where every output pixel samples the
// image at its grid position moved by a fixed-point motion vector (in the deformable mode one
// vector per kernel tap, each writing a copy of the image's channels), and the ROI resize, which
// samples one rectangle on a fixed-point grid; both with the bilinear or nearest weights, the
// border or a padding value for samples outside the image, and the rounding of the second
// generation's DSU unit or, for a resize that interpolates twice, the truncation of each stage.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <string>
#include <vector>

#include "march/interface/march_code.h"
#include "qxir/input_layers.h"
#include "qxir/roi_layers.h"
#include "reference/evaluator.h"
#include "reference/requant.h"
#include "reference/values.h"

namespace qxdk::reference {

namespace {

// Positions are clamped to 4096 pixels either side of the grid point.
constexpr int kCoordinateBits = 12;
// The unit's motion vectors carry at most 8 fraction bits.
constexpr int kMaxFractionBits = 8;

std::int64_t FloorDiv(std::int64_t a, std::int64_t b) { return a >= 0 ? a / b : -((-a + b - 1) / b); }

// An 8-bit element as the unit computes with it: unsigned data moved into the signed range.
std::int64_t Signed8(std::int64_t value, bool from_unsigned) {
  const auto byte = static_cast<std::uint8_t>(static_cast<std::uint64_t>(value) & 0xFF);
  return static_cast<std::int8_t>(from_unsigned ? static_cast<std::uint8_t>(byte - 128) : byte);
}

// The unit's fixed-point positions: 16 fraction bits, of which the weights take the upper 8.
constexpr int kPositionBits = 16;
constexpr int kWeightBits = 8;

}  // namespace

void EvaluateWarping(const qxir::Layer& layer, LayerValues& values) {
  const auto& warp = static_cast<const qxir::WarpingLayer&>(layer);
  if (values.InputCount() != 2 || values.OutputCount() != 1) {
    values.Fail("has " + std::to_string(values.InputCount()) + " inputs and " + std::to_string(values.OutputCount()) +
                " outputs, needs 2 and 1");
  }
  // The plane modes split an image into planes: only the warping of a feature map by one vector
  // per position, or by one per kernel tap (the deformable mode), is evaluated.
  const bool deformable = warp.mode == qxir::WarpingLayer::DFCONV;
  if (warp.mode != qxir::WarpingLayer::NORMAL && !deformable) {
    values.Fail("a warping of mode " + std::to_string(static_cast<int>(warp.mode)) + " is not evaluated");
  }
  const qxir::Tensor& image = values.Input(0);
  const qxir::Tensor& field = values.Input(1);
  qxir::Tensor& out = values.Output(0);
  if (image.shape.size() != 4 || field.shape.size() != 4 || out.shape.size() != 4) {
    values.Fail("image, motion vectors and output must be 4-dimensional");
  }
  RequireIntegerTensor(values, field, "motion vectors");
  const std::uint32_t n = image.shape[0], h = image.shape[1], w = image.shape[2], c = image.shape[3];
  const std::uint32_t oh = field.shape[1], ow = field.shape[2];
  if (field.shape[0] != 1 && field.shape[0] != n) values.Fail("motion vectors of another batch than the image");
  const std::uint32_t pairs = field.shape[3] / 2;
  if (deformable ? field.shape[3] % 2 != 0 || pairs == 0 : field.shape[3] != 2) {
    values.Fail("motion vectors of " + std::to_string(field.shape[3]) + " values, not " +
                (deformable ? "a positive even number" : "2"));
  }
  if (out.shape != std::vector<std::uint32_t>{n, oh, ow, c * pairs}) {
    values.Fail("output is not image batch x vector grid x image channels per vector pair");
  }
  if (deformable && warp.kernel_shape.second < 0) {
    values.Fail("kernel width " + std::to_string(warp.kernel_shape.second) + " is negative");
  }
  if (warp.stride.first != warp.stride.second || warp.stride.first < 1 || warp.stride.first > 2) {
    values.Fail("stride must be 1 or 2, the same in height and width");
  }
  if (warp.interpolation_mode != qxir::WarpingLayer::BILINEAR &&
      warp.interpolation_mode != qxir::WarpingLayer::NEAREST) {
    values.Fail("interpolation mode " + std::to_string(static_cast<int>(warp.interpolation_mode)) +
                " is not evaluated");
  }
  const int f = TensorShift(values, field, 0);
  if (f < 0 || f > kMaxFractionBits) values.Fail("motion vector shift " + std::to_string(f) + " is not in [0, 8]");

  const bool in_unsigned = warp.IsInputUint8();
  const bool out_unsigned = warp.IsOutputUint8();
  const bool replicate = warp.pad_mode == qxir::WarpingLayer::BOUNDARY;
  const bool nearest = warp.interpolation_mode == qxir::WarpingLayer::NEAREST;
  const std::int64_t pad = Signed8(warp.padding_value, in_unsigned);
  const std::int64_t s = std::int64_t{1} << f;
  const std::int64_t limit = std::int64_t{1} << (f + kCoordinateBits);
  const std::int64_t stride = warp.stride.first;
  auto sample = [&](std::uint32_t b, std::int64_t row, std::int64_t col, std::uint32_t ch) {
    const bool inside = row >= 0 && col >= 0 && row < h && col < w;
    if (!inside && !replicate) return pad;
    row = std::clamp<std::int64_t>(row, 0, h - 1);
    col = std::clamp<std::int64_t>(col, 0, w - 1);
    return Signed8(
        GetInt(image, Index4(image.shape, b, static_cast<std::size_t>(row), static_cast<std::size_t>(col), ch)),
        in_unsigned);
  };
  for (std::uint32_t b = 0; b < n; ++b) {
    const std::uint32_t vb = field.shape[0] == 1 ? 0 : b;
    for (std::uint32_t k = 0; k < oh; ++k) {
      for (std::uint32_t l = 0; l < ow; ++l) {
        for (std::uint32_t p = 0; p < pairs; ++p) {
          const std::int64_t first = GetInt(field, Index4(field.shape, vb, k, l, 2 * p));
          const std::int64_t second = GetInt(field, Index4(field.shape, vb, k, l, 2 * p + 1));
          const std::int64_t dx = warp.is_mapping_y_then_x ? second : first;
          const std::int64_t dy = warp.is_mapping_y_then_x ? first : second;
          // Pair p belongs to the kernel tap p counted row by row over taps of the kernel's width:
          // its grid starts that many rows and columns further. Without a width every pair samples
          // from the same grid.
          const std::int64_t width = warp.kernel_shape.second;
          const std::int64_t tap_y = width == 0 ? 0 : p / width;
          const std::int64_t tap_x = width == 0 ? 0 : p % width;
          const std::int64_t x = std::clamp<std::int64_t>(
              dx + ((warp.mapping_offset.second + tap_x) * (std::int64_t{1} << f)), -limit, limit - 1);
          const std::int64_t y = std::clamp<std::int64_t>(
              dy + ((warp.mapping_offset.first + tap_y) * (std::int64_t{1} << f)), -limit, limit - 1);
          const std::int64_t x0 = FloorDiv(x, s) + l * stride;
          const std::int64_t y0 = FloorDiv(y, s) + k * stride;
          std::int64_t fx = x - FloorDiv(x, s) * s;
          std::int64_t fy = y - FloorDiv(y, s) * s;
          if (f == 0) {
            fx = fy = 0;
          } else if (nearest) {
            fx = fx < s / 2 ? 0 : s;
            fy = fy < s / 2 ? 0 : s;
          }
          for (std::uint32_t ch = 0; ch < c; ++ch) {
            std::int64_t acc = (sample(b, y0, x0, ch) * (s - fx) + sample(b, y0, x0 + 1, ch) * fx) * (s - fy) +
                               fy * (sample(b, y0 + 1, x0, ch) * (s - fx) + sample(b, y0 + 1, x0 + 1, ch) * fx);
            if (warp.enable_rounding && f > 0) acc += std::int64_t{1} << (2 * f - 1);
            // An arithmetic shift, the low 8 bits kept.
            std::int64_t v = FloorDiv(acc, std::int64_t{1} << (2 * f));
            if (out_unsigned) v -= 128;
            SetInt(out, Index4(out.shape, b, k, l, p * c + ch),
                   static_cast<std::int64_t>(static_cast<std::uint8_t>(v & 0xFF)));
          }
        }
      }
    }
  }
}

void EvaluateRoiResize(const qxir::Layer& layer, LayerValues& values) {
  const auto& resize = static_cast<const qxir::RoiResizeLayer&>(layer);
  if (values.InputCount() != 1 || values.OutputCount() != 1) {
    values.Fail("has " + std::to_string(values.InputCount()) + " inputs and " + std::to_string(values.OutputCount()) +
                " outputs, needs 1 and 1");
  }
  const qxir::Tensor& image = values.Input(0);
  qxir::Tensor& out = values.Output(0);
  if (image.shape.size() != 4 || out.shape.size() != 4) values.Fail("input and output must be 4-dimensional");
  const std::uint32_t n = image.shape[0], h = image.shape[1], w = image.shape[2], c = image.shape[3];
  const std::uint32_t oh = out.shape[1], ow = out.shape[2];
  if (out.shape[0] != n || out.shape[3] != c) values.Fail("output of another batch or channel count than the input");
  // A calibrated resize (a block size in calibrate_step_block_size_) re-synchronises its samples
  // every block on the first generation; the second generation's compile drops the calibration
  // (with a warning), its steps of 16 fraction bits needing none, and samples at even steps.
  const std::int32_t block = resize.calibrate_step_block_size_;
  const bool calibrated = block > 0 && (values.march() == kMarchQ7 || values.march() == kMarchQ7A);
  if (block > 0 && values.march() == kMarchUnset) {
    values.Fail("a calibrated step is evaluated as the march computes it, which needs the march (--march)");
  }
  if (resize.pad_mode_ == qxir::RoiResizeLayer::CONSTANT) values.Fail("a constant padding is not evaluated");
  const std::uint32_t bits[2] = {resize.precision_bit_num_.first, resize.precision_bit_num_.second};
  if (bits[0] > 31 || bits[1] > 31) values.Fail("precision_bit_num_ above 31 is not a fixed-point position");
  const std::int64_t roi_size[2] = {std::int64_t{resize.roi_.bottom} - resize.roi_.top,
                                    std::int64_t{resize.roi_.right} - resize.roi_.left};
  const std::uint32_t out_size[2] = {oh, ow};
  const bool no_step =
      resize.step_.first == qxir::RoiResizeLayer::kNoStep && resize.step_.second == qxir::RoiResizeLayer::kNoStep;
  const bool no_offset = resize.start_offset_.first == std::numeric_limits<std::int32_t>::min() &&
                         resize.start_offset_.second == std::numeric_limits<std::int32_t>::min();
  const std::int32_t corner[2] = {resize.roi_.top, resize.roi_.left};
  const std::int32_t offset[2] = {resize.start_offset_.first, resize.start_offset_.second};
  const std::int32_t given_step[2] = {resize.step_.first, resize.step_.second};
  if (calibrated && !no_step) {
    values.Fail("a calibrated resize with a given step is not evaluated on the first generation");
  }
  std::int64_t start[2], step[2], block_step[2] = {0, 0};
  for (int i = 0; i < 2; ++i) {
    if (no_step) {
      if (roi_size[i] <= 0 || out_size[i] == 0) values.Fail("an empty region or output is not resized");
      step[i] = (roi_size[i] << bits[i]) / out_size[i];
      // The step of a whole block at 16 fraction bits, from the region's extent.
      if (calibrated) block_step[i] = (roi_size[i] << kPositionBits) / out_size[i];
    } else {
      step[i] = given_step[i];
    }
    // The region's corner in fixed point, wrapping in 32 bits as the layer holds it.
    std::uint32_t a = static_cast<std::uint32_t>(corner[i]) << bits[i];
    if (!no_offset) a += static_cast<std::uint32_t>(offset[i]);
    start[i] = static_cast<std::int32_t>(a);
    // Centre alignment: the first sample sits half a step minus half a pixel into the region.
    if (resize.align_mode_ == qxir::RoiResizeLayer::CENTER)
      start[i] += (std::abs(step[i]) - (std::int64_t{1} << bits[i])) >> 1;
    // A negative step walks the region backwards from its far end.
    if (step[i] < 0) start[i] -= step[i] * (static_cast<std::int64_t>(out_size[i]) - 1);
    if (bits[i] <= static_cast<std::uint32_t>(kPositionBits)) {
      start[i] *= std::int64_t{1} << (kPositionBits - bits[i]);
      step[i] *= std::int64_t{1} << (kPositionBits - bits[i]);
    } else {
      // Finer positions are taken as every march takes them: rescaled to its coarser fraction
      // bits, which only a start and a step that are whole multiples of it survive.
      const std::int64_t unit = std::int64_t{1} << (bits[i] - kPositionBits);
      if (start[i] % unit != 0 || step[i] % unit != 0) {
        values.Fail("a start " + std::to_string(start[i]) + " or step " + std::to_string(step[i]) + " at " +
                    std::to_string(bits[i]) + " fraction bits that is not a multiple of 1/" +
                    std::to_string(std::int64_t{1} << kPositionBits) + " is not evaluated");
      }
      start[i] /= unit;
      step[i] /= unit;
    }
  }
  // The position of output `index` along axis `i` at 16 fraction bits. The first generation's
  // calibrated resizer starts each block of `block` outputs at whole blocks of the block step,
  // moves by the plain step inside it, and keeps its own 8 fraction bits of the sum.
  auto position = [&](int i, std::int64_t index) {
    if (!calibrated) return start[i] + index * step[i];
    const std::int64_t sum = start[i] + (index % block) * step[i] + block * (index / block) * block_step[i];
    constexpr std::int64_t kFirstGenerationUnit = std::int64_t{1} << (kPositionBits - 8);
    return FloorDiv(sum, kFirstGenerationUnit) * kFirstGenerationUnit;
  };
  const bool in_unsigned = resize.is_input_uint8_;
  const bool out_unsigned = resize.is_output_uint8_;
  const bool replicate = resize.pad_mode_ == qxir::RoiResizeLayer::BOUNDARY;
  const bool nearest = resize.interpolation_mode_ == qxir::RoiResizeLayer::NEAREST;
  const std::int64_t one = std::int64_t{1} << kWeightBits;
  auto sample = [&](std::uint32_t b, std::int64_t row, std::int64_t col, std::uint32_t ch) -> std::int64_t {
    const bool inside = row >= 0 && col >= 0 && row < h && col < w;
    // Outside the image: the padding of zeros, or the border.
    if (!inside && !replicate) return 0;
    row = std::clamp<std::int64_t>(row, 0, h - 1);
    col = std::clamp<std::int64_t>(col, 0, w - 1);
    return Signed8(
        GetInt(image, Index4(image.shape, b, static_cast<std::size_t>(row), static_cast<std::size_t>(col), ch)),
        in_unsigned);
  };
  for (std::uint32_t b = 0; b < n; ++b) {
    for (std::uint32_t k = 0; k < oh; ++k) {
      const std::int64_t y = position(0, k);
      const std::int64_t iy = FloorDiv(y, std::int64_t{1} << kPositionBits);
      std::int64_t fy = FloorDiv(y, std::int64_t{1} << (kPositionBits - kWeightBits)) & (one - 1);
      if (nearest) fy = fy < one / 2 ? 0 : one;
      for (std::uint32_t l = 0; l < ow; ++l) {
        const std::int64_t x = position(1, l);
        const std::int64_t ix = FloorDiv(x, std::int64_t{1} << kPositionBits);
        std::int64_t fx = FloorDiv(x, std::int64_t{1} << (kPositionBits - kWeightBits)) & (one - 1);
        if (nearest) fx = fx < one / 2 ? 0 : one;
        for (std::uint32_t ch = 0; ch < c; ++ch) {
          const std::int64_t top = sample(b, iy, ix, ch) * (one - fx) + sample(b, iy, ix + 1, ch) * fx;
          const std::int64_t bottom = sample(b, iy + 1, ix, ch) * (one - fx) + sample(b, iy + 1, ix + 1, ch) * fx;
          std::int64_t v = 0;
          if (resize.is_interpolate_twice) {
            // Two stages, each truncated to whole values: along the width, then along the height
            // between the two blended rows.
            v = FloorDiv(FloorDiv(top, one) * (one - fy) + FloorDiv(bottom, one) * fy, one);
          } else {
            // One interpolation, rounded half up.
            v = FloorDiv(top * (one - fy) + bottom * fy + (one * one / 2), one * one);
          }
          if (out_unsigned) v -= 128;
          SetInt(out, Index4(out.shape, b, k, l, ch), static_cast<std::int64_t>(static_cast<std::uint8_t>(v & 0xFF)));
        }
      }
    }
  }
}

}  // namespace qxdk::reference
