// The evaluator of the optical pyramid in its native form (one pixel per element) and of the levels
// of its folded form (four pixels of a row per element): the grey image,
// its bytes read as unsigned and moved into the signed range, is scaled down level by level by the
// 5 x 5 binomial filter at the even rows and columns (the sum plus 128, divided by 256), and the
// chosen levels are output as images and as their Scharr gradients along W and H. Borders are
// zeros for the filter and -128 for the gradients, or the map mirrored without its edge pixel.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "qxir/input_layers.h"
#include "reference/evaluator.h"
#include "reference/requant.h"
#include "reference/values.h"

namespace qxdk::reference {

namespace {

using Pyramid = qxir::OpticalPyramidLayer;

// One level in the signed range, H x W.
struct Plane {
  std::int64_t h = 0, w = 0;
  std::vector<std::int64_t> v;
};

// The index of `i` mirrored into [0, n) without repeating the edge: -1 is 1, n is n - 2.
std::int64_t Mirror(std::int64_t i, std::int64_t n) {
  if (i < 0) return -i;
  if (i >= n) return 2 * (n - 1) - i;
  return i;
}

// The value at (y, x), beyond the plane the mirrored one or `outside`.
std::int64_t At(const Plane& p, std::int64_t y, std::int64_t x, bool mirrored, std::int64_t outside) {
  if (mirrored) return p.v[static_cast<std::size_t>(Mirror(y, p.h) * p.w + Mirror(x, p.w))];
  if (y < 0 || x < 0 || y >= p.h || x >= p.w) return outside;
  return p.v[static_cast<std::size_t>(y * p.w + x)];
}

// The next level: the binomial filter at every second row and column, rounded half up.
Plane ScaledDown(const Plane& p, bool mirrored) {
  static constexpr std::int64_t kTaps[5] = {1, 4, 6, 4, 1};
  Plane next;
  next.h = (p.h + 1) / 2;
  next.w = (p.w + 1) / 2;
  next.v.resize(static_cast<std::size_t>(next.h * next.w));
  for (std::int64_t y = 0; y < next.h; ++y) {
    for (std::int64_t x = 0; x < next.w; ++x) {
      std::int64_t sum = 0;
      for (int r = 0; r < 5; ++r) {
        for (int s = 0; s < 5; ++s) sum += kTaps[r] * kTaps[s] * At(p, 2 * y + r - 2, 2 * x + s - 2, mirrored, 0);
      }
      next.v[static_cast<std::size_t>(y * next.w + x)] = std::clamp<std::int64_t>((sum + 128) >> 8, -128, 127);
    }
  }
  return next;
}

struct Gradient {
  std::int64_t along_w = 0, along_h = 0;
};

// The Scharr gradients along W and along H at (y, x), -128 or the mirrored level beyond it.
Gradient Gradients(const Plane& p, std::int64_t y, std::int64_t x, bool mirrored) {
  static constexpr std::int64_t kAlongW[3][3] = {{-3, 0, 3}, {-10, 0, 10}, {-3, 0, 3}};
  static constexpr std::int64_t kAlongH[3][3] = {{-3, -10, -3}, {0, 0, 0}, {3, 10, 3}};
  Gradient g;
  for (int r = 0; r < 3; ++r) {
    for (int s = 0; s < 3; ++s) {
      const std::int64_t v = At(p, y + r - 1, x + s - 1, mirrored, -128);
      g.along_w += kAlongW[r][s] * v;
      g.along_h += kAlongH[r][s] * v;
    }
  }
  return g;
}

// The folded form's gradients of `level`: the first generation narrows the 32-bit sums into
// their two low bytes, low first, with no shift; each pixel's element of 4 int8 values holds
// the gradient along W, then along H (both within 16 bits: at most 16 x 255 in size).
void FoldedGradients(const LayerValues& values, const Plane& level, bool mirrored, std::int32_t l, qxir::Tensor& out) {
  const std::vector<std::uint32_t> shape = {1, static_cast<std::uint32_t>(level.h), static_cast<std::uint32_t>(level.w),
                                            4};
  if (out.element_type != qxir::Tensor::INT8 || out.shape != shape) {
    values.Fail("gradient output of level " + std::to_string(l) + " of the folded form is not int8 1 x " +
                std::to_string(level.h) + " x " + std::to_string(level.w) + " x 4");
  }
  auto low_byte = [](std::int64_t v) { return static_cast<std::int64_t>(static_cast<std::int8_t>(v & 0xFF)); };
  for (std::int64_t y = 0; y < level.h; ++y) {
    for (std::int64_t x = 0; x < level.w; ++x) {
      const Gradient g = Gradients(level, y, x, mirrored);
      const std::size_t at = static_cast<std::size_t>((y * level.w + x) * 4);
      SetInt(out, at, low_byte(g.along_w));
      SetInt(out, at + 1, low_byte(g.along_w >> 8));
      SetInt(out, at + 2, low_byte(g.along_h));
      SetInt(out, at + 3, low_byte(g.along_h >> 8));
    }
  }
}

}  // namespace

void EvaluateOpticalPyramid(const qxir::Layer& layer, LayerValues& values) {
  const auto& pyramid = static_cast<const Pyramid&>(layer);
  if (values.InputCount() != 1) values.Fail("has " + std::to_string(values.InputCount()) + " inputs, needs 1");
  // The folded form of the first generation holds four pixels of a row in the channels of each
  // element: its levels are the native form's, folded the same way, and its gradients the
  // native ones unshifted, each pixel's two as int16 bytes, low first, in four int8 elements.
  const bool folded = pyramid.input_mode_ == Pyramid::FOLD_W_TO_C_4;
  if (!folded && pyramid.input_mode_ != Pyramid::NATIVE) values.Fail("the input mode is neither NATIVE nor folded");
  const std::uint32_t fold = folded ? 4 : 1;
  const bool mirrored = pyramid.border_mode_ == Pyramid::BORDER_REFLECT_101;
  if (!mirrored && pyramid.border_mode_ != Pyramid::BORDER_CONSTANT) {
    values.Fail("a border mode other than BORDER_REFLECT_101 and BORDER_CONSTANT is not evaluated");
  }
  if (pyramid.scalar_element_type_ != "int8" && pyramid.scalar_element_type_ != "uint8") {
    values.Fail("scalar_element_type_ is neither int8 nor uint8");
  }
  if (!folded && pyramid.gradient_element_type_ != "int16") {
    values.Fail("a gradient of another type than int16 is not evaluated");
  }
  const qxir::Tensor& image = values.Input(0);
  if (image.shape.size() != 4 || image.shape[0] != 1 || image.shape[3] != fold ||
      (image.element_type != qxir::Tensor::INT8 && image.element_type != qxir::Tensor::UINT8)) {
    values.Fail(folded ? "the folded image must be 1 x H x W x 4 of bytes"
                       : "the image must be 1 x H x W x 1 of bytes");
  }
  const std::int32_t top = pyramid.pyramid_level_;
  const std::set<std::int32_t> scalars(pyramid.scalar_outputs_.begin(), pyramid.scalar_outputs_.end());
  const std::set<std::int32_t> grads(pyramid.grad_outputs_.begin(), pyramid.grad_outputs_.end());
  if (top < 1) values.Fail("pyramid_level_ must be at least 1");
  if (scalars.count(0) != 0) values.Fail("level 0 is the input and no scalar output");
  for (const std::int32_t l : scalars) {
    if (l < 0 || l > top) values.Fail("scalar output level " + std::to_string(l) + " is not a level");
  }
  for (const std::int32_t l : grads) {
    if (l < 0 || l > top) values.Fail("gradient output level " + std::to_string(l) + " is not a level");
  }
  if (values.OutputCount() != scalars.size() + grads.size()) {
    values.Fail("has " + std::to_string(values.OutputCount()) + " outputs, one per scalar and gradient level needs " +
                std::to_string(scalars.size() + grads.size()));
  }
  const bool unsigned_scalars = pyramid.scalar_element_type_ == "uint8";

  // Level 0: the image's bytes as unsigned values less 128, element (h, w, c) of the folded form
  // pixel 4 w + c of its row, which is where it lies in the element order.
  Plane level;
  level.h = image.shape[1];
  level.w = std::int64_t{image.shape[2]} * fold;
  for (std::size_t i = 0; i < ElementCount(image.shape); ++i) {
    level.v.push_back(static_cast<std::int8_t>(static_cast<std::uint8_t>((GetInt(image, i) + 128) & 0xFF)));
  }
  const std::int32_t last = std::max(scalars.empty() ? 0 : *scalars.rbegin(), grads.empty() ? 0 : *grads.rbegin());
  std::size_t output = 0;
  for (std::int32_t l = 0; l <= last; ++l) {
    if (l > 0) {
      if (level.h < 3 || level.w < 3) values.Fail("level " + std::to_string(l - 1) + " is too small to scale down");
      if (level.w % (2 * fold) != 0) values.Fail("level " + std::to_string(l - 1) + " has an odd width");
      level = ScaledDown(level, mirrored);
    }
    if (scalars.count(l) != 0) {
      qxir::Tensor& out = values.Output(output++);
      const std::vector<std::uint32_t> shape = {1, static_cast<std::uint32_t>(level.h),
                                                static_cast<std::uint32_t>(level.w / fold), fold};
      if (out.shape != shape) {
        values.Fail("scalar output of level " + std::to_string(l) + " is not 1 x " + std::to_string(shape[1]) + " x " +
                    std::to_string(shape[2]) + " x " + std::to_string(fold));
      }
      // Unsigned scalars are the level moved back by 128, in the output's bytes.
      for (std::size_t i = 0; i < level.v.size(); ++i) SetInt(out, i, level.v[i] + (unsigned_scalars ? 128 : 0));
    }
  }
  // The gradients, after the scalar outputs, from the levels again; each level's values are held
  // at the image's shift, or at that of the scalar output that holds the level.
  level.h = image.shape[1];
  level.w = std::int64_t{image.shape[2]} * fold;
  level.v.clear();
  for (std::size_t i = 0; i < ElementCount(image.shape); ++i) {
    level.v.push_back(static_cast<std::int8_t>(static_cast<std::uint8_t>((GetInt(image, i) + 128) & 0xFF)));
  }
  int level_shift = TensorShift(values, image, 0);
  std::size_t scalar_output = 0;
  for (std::int32_t l = 0; l <= last; ++l) {
    if (l > 0) {
      level = ScaledDown(level, mirrored);
      if (scalars.count(l) != 0) level_shift = TensorShift(values, values.Output(scalar_output++), 0);
    }
    if (grads.count(l) == 0) continue;
    qxir::Tensor& out = values.Output(output++);
    if (folded) {
      FoldedGradients(values, level, mirrored, l, out);
      continue;
    }
    if (out.element_type != qxir::Tensor::INT16 ||
        out.shape != std::vector<std::uint32_t>{1, static_cast<std::uint32_t>(level.h),
                                                static_cast<std::uint32_t>(level.w), 2}) {
      values.Fail("gradient output of level " + std::to_string(l) + " is not int16 1 x " + std::to_string(level.h) +
                  " x " + std::to_string(level.w) + " x 2");
    }
    // The convolution shifts its sum from the level's shift to the output's, rounding down.
    const int shift = level_shift - TensorShift(values, out, 0);
    for (std::int64_t y = 0; y < level.h; ++y) {
      for (std::int64_t x = 0; x < level.w; ++x) {
        const Gradient g = Gradients(level, y, x, mirrored);
        const std::int64_t gw = g.along_w, gh = g.along_h;
        const std::size_t at = static_cast<std::size_t>((y * level.w + x) * 2);
        SetInt(out, at, Saturate(ShiftRound(gw, shift, Rounding::kFloor), qxir::Tensor::INT16));
        SetInt(out, at + 1, Saturate(ShiftRound(gh, shift, Rounding::kFloor), qxir::Tensor::INT16));
      }
    }
  }
}

}  // namespace qxdk::reference
