// The evaluator of RoiAlign: each box of the box list is given a pyramid level, sampled on that
// level's map on a grid 2^U times finer than the pooled size by bilinear interpolation in integer
// fixed point, and the grid is reduced by U 2 x 2 poolings (average or maximum) to the pooled size.
// The arithmetic is the runtime's RoiAlign segment: its preparation of the boxes (corners in
// quarter pixels, the level formula, the intersection test) and its computation of each region.
// On doraq and doraq-e the segment generates the instructions of every region it can at run time,
// and those regions take the DSU's arithmetic (its taps inside the rows and columns it loads, one
// rounding of both weights); the others, and every region on the other marches, the CPU's.
#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "march/interface/march_code.h"
#include "qxir/roi_layers.h"
#include "reference/evaluator.h"
#include "reference/values.h"
#include "runtime/base/preset_programs.h"
#include "runtime/layout/layout_table.h"
#include "runtime/resize/roi_align_levels.h"

namespace qxdk::reference {

namespace {

constexpr int kMaxLevels = 5;
// Box corners are in quarter pixels of the model's input image.
constexpr float kQuarters = 4.0f;

std::int32_t Low32(std::int64_t v) { return static_cast<std::int32_t>(static_cast<std::uint32_t>(v)); }

// Rounding to the nearest integer with halves away from zero, on a single-precision value.
std::int32_t RoundHalfAway(float v) { return static_cast<std::int32_t>(std::round(v)); }

// trunc(log2(stride)) + 2: the fraction bits of a box corner on a level of that stride.
int LevelShift(std::uint32_t stride) {
  return static_cast<int>(std::trunc(std::log2(static_cast<double>(stride)))) + 2;
}

struct Level {
  const qxir::Tensor* map = nullptr;
  std::int32_t h = 0, w = 0, c = 0;
  std::uint32_t stride_h = 1, stride_w = 1;
  int sh = 2, sw = 2;

  // A map value as a signed byte; a position beyond the map is the zero padding of its storage.
  std::int32_t At(std::int64_t row, std::int64_t col, std::int64_t ch) const {
    if (row < 0 || col < 0 || row >= h || col >= w) return 0;
    return static_cast<std::int32_t>(GetInt(*map, ((static_cast<std::size_t>(row) * w) + col) * c + ch));
  }
};

// A prepared box: its corners in quarter pixels and its level.
struct Region {
  std::int32_t left = 0, top = 0, right = 0, bottom = 0;
  int level = 0;
};

// The level of a box w x h pixels: floor(middle + log2(sqrt(w h) / base)) within the levels.
int LevelOf(const qxir::RoiAlignAttr& a, int levels, float w, float h) {
  if (levels <= 1) return 0;
  const double level = std::floor(
      a.middle_layer_id + std::log2(std::sqrt(static_cast<double>(w) * h) / static_cast<double>(a.base_image_scale)));
  if (!(level >= 0)) return 0;
  return level > levels - 1 ? levels - 1 : static_cast<int>(level);
}

// The stage count a region chooses for itself from its extent on its level (single precision).
int ChosenStages(const qxir::RoiAlignAttr& a, const Region& r, const Level& f, int ph, int pw) {
  const auto clamp = [](float v, float hi) { return std::max(std::min(v, hi), 0.0f); };
  const float sy = kQuarters * static_cast<float>(f.stride_h), sx = kQuarters * static_cast<float>(f.stride_w);
  const float ya = clamp(static_cast<float>(r.top) / sy, static_cast<float>(f.h - 1));
  const float yb = clamp(static_cast<float>(r.bottom) / sy, static_cast<float>(f.h - 1));
  const float xa = clamp(static_cast<float>(r.left) / sx, static_cast<float>(f.w - 1));
  const float xb = clamp(static_cast<float>(r.right) / sx, static_cast<float>(f.w - 1));
  const int rows = RoundHalfAway(std::log2((yb - ya + 1.0f) / static_cast<float>(ph)));
  const int cols = RoundHalfAway(std::log2((xb - xa + 1.0f) / static_cast<float>(pw)));
  const int stages = std::max({0, rows, cols});
  return a.max_num_pooling > 0 && stages > a.max_num_pooling ? a.max_num_pooling : stages;
}

// One sample of channel `ch` at (y, x) in the level's fixed point.
std::int32_t Sample(const Level& f, int padding, std::int32_t y, std::int32_t x, std::int64_t ch) {
  const bool outside = y < 0 || y > (f.h << f.sh) || x < 0 || x > (f.w << f.sw);
  std::int64_t y0 = std::max(y, 0) >> f.sh;
  std::int64_t x0 = std::max(x, 0) >> f.sw;
  if (!(padding == qxir::RoiAlignAttr::ZERO && outside)) {
    // Beyond the last row or column the border mode keeps the last one, and every mode stays on
    // the map; the fractions below are not clamped, so such samples extrapolate.
    if (padding == qxir::RoiAlignAttr::BORDER && y > ((f.h - 1) << f.sh)) y0 = f.h - 1;
    if (padding == qxir::RoiAlignAttr::BORDER && x > ((f.w - 1) << f.sw)) x0 = f.w - 1;
    y0 = std::min<std::int64_t>(y0, f.h - 1);
    x0 = std::min<std::int64_t>(x0, f.w - 1);
  }
  const std::int32_t fy = Low32(y - (y0 << f.sh));
  const std::int32_t fx = Low32(x - (x0 << f.sw));
  const std::int32_t one_x = 1 << f.sw, one_y = 1 << f.sh;
  const std::int32_t top =
      Low32(std::int64_t{f.At(y0, x0, ch)} * (one_x - fx) + std::int64_t{f.At(y0, x0 + 1, ch)} * fx);
  const std::int32_t bot =
      Low32(std::int64_t{f.At(y0 + 1, x0, ch)} * (one_x - fx) + std::int64_t{f.At(y0 + 1, x0 + 1, ch)} * fx);
  return Low32(std::int64_t{top >> f.sw} * (one_y - fy) + std::int64_t{bot >> f.sw} * fy) >> f.sh;
}

// One sample as the first generation's resizer takes it: the CPU's arithmetic, but a tap beyond the
// map's last row or column reads that row or column.
std::int32_t ResizerSample(const Level& f, std::int32_t y, std::int32_t x, std::int64_t ch) {
  const std::int64_t y0 = std::max(y, 0) >> f.sh, x0 = std::max(x, 0) >> f.sw;
  const auto tap = [&](std::int64_t row, std::int64_t col) {
    return std::int64_t{f.At(std::min<std::int64_t>(row, f.h - 1), std::min<std::int64_t>(col, f.w - 1), ch)};
  };
  const std::int32_t fy = Low32(y - (y0 << f.sh));
  const std::int32_t fx = Low32(x - (x0 << f.sw));
  const std::int32_t one_x = 1 << f.sw, one_y = 1 << f.sh;
  const std::int32_t top = Low32(tap(y0, x0) * (one_x - fx) + tap(y0, x0 + 1) * fx);
  const std::int32_t bot = Low32(tap(y0 + 1, x0) * (one_x - fx) + tap(y0 + 1, x0 + 1) * fx);
  return Low32(std::int64_t{top >> f.sw} * (one_y - fy) + std::int64_t{bot >> f.sw} * fy) >> f.sh;
}

// The layout blocks the generated RoiAlign works in on `march`: the loaded rows (index 8 of the
// SRAM geometry) and the pooling buffer (index 6).
struct GeneratedBlocks {
  const std::uint32_t* geometry = nullptr;
  std::int64_t row_block = 2, pool_channels = 8;
};

bool GeneratedBlocksOf(std::uint32_t march, GeneratedBlocks* blocks) {
  if (march != kMarchV31 && march != kMarchV3E) return false;
  const QxrtV31HardwareParams* params = qxrtInternalGetV31HardwareParams(march);
  if (params == nullptr) return false;
  const qxrt_layout_info_t *rows = nullptr, *pool = nullptr;
  if (qxrtInternalGetLayoutInfo(&rows, params->words[8]) != 0 ||
      qxrtInternalGetLayoutInfo(&pool, params->words[6]) != 0) {
    return false;
  }
  blocks->geometry = params->words;
  blocks->row_block = rows->block_h;
  blocks->pool_channels = pool->block_c;
  return true;
}

// A value with `from` fraction bits in 8 fraction bits.
std::int64_t To8Bits(std::int64_t value, int from) { return from < 9 ? value << (8 - from) : value >> (from - 8); }

// The sample grid of a region whose instructions the segment generates, tile by tile as `plan`
// cuts its rows: each tile's DSU resize reads the rows `first` to `last` and the columns c0 to c1
// of the level, its row start being the fraction of the tile's first row from `first`, and
// replicates (border) or pads with 0 (zero) its taps beyond them.
std::vector<std::int8_t> GeneratedGrid(const Level& f, bool border, const Region& r, const QxrtRoiSizeRecord& plan,
                                       const GeneratedBlocks& blocks, std::uint32_t channels) {
  std::vector<std::int8_t> grid(static_cast<std::size_t>(plan.gh * plan.gw) * channels);
  const std::int64_t tiles = (plan.gh + plan.nt - 1) / plan.nt;
  const std::int64_t fin_w = plan.c1 - plan.c0 + 1;
  for (std::int64_t j = 0; j < tiles; ++j) {
    const std::int64_t tj = r.top + j * plan.nt * plan.sh;
    const std::int64_t rows = j + 1 == tiles && plan.gh % plan.nt != 0 ? plan.gh % plan.nt : plan.nt;
    const std::int64_t first = std::min<std::int64_t>(f.h - 1, tj >> plan.u) / blocks.row_block * blocks.row_block;
    const std::int64_t one_row = std::int64_t{1} << plan.u;
    const std::int64_t last = std::min<std::int64_t>(f.h - 1, (plan.sh * (rows - 1) + tj + one_row - 1) >> plan.u);
    const std::int64_t fin_h = last - first + 1;
    const std::int64_t row_start = (To8Bits(tj, plan.u) & 0x1FF) << 8;
    for (std::int64_t oh = 0; oh < rows; ++oh) {
      const std::int64_t y = row_start + oh * std::int64_t{plan.sh16};
      const std::int64_t wy1 = (y >> 8) & 0xFF, wy0 = 256 - wy1;
      for (std::int64_t ow = 0; ow < plan.gw; ++ow) {
        const std::int64_t x = std::int64_t{plan.x16} + ow * std::int64_t{plan.sw16};
        const std::int64_t wx1 = (x >> 8) & 0xFF, wx0 = 256 - wx1;
        for (std::uint32_t c = 0; c < channels; ++c) {
          const auto tap = [&](std::int64_t row, std::int64_t col) -> std::int64_t {
            const std::int64_t rr = std::clamp<std::int64_t>(row, 0, fin_h - 1);
            const std::int64_t cc = std::clamp<std::int64_t>(col, 0, fin_w - 1);
            if (!border && (rr != row || cc != col)) return 0;
            return f.At(first + rr, plan.c0 + cc, c);
          };
          const std::int64_t iy = y >> 16, ix = x >> 16;
          const std::int64_t top = wx0 * tap(iy, ix) + wx1 * tap(iy, ix + 1);
          const std::int64_t bottom = wx0 * tap(iy + 1, ix) + wx1 * tap(iy + 1, ix + 1);
          // A sum of 32 bits, rounded once.
          const auto sum = static_cast<std::uint32_t>(top * wy0 + bottom * wy1) + (std::uint32_t{1} << 15);
          const std::int32_t value = static_cast<std::int32_t>(sum) >> 16;
          grid[static_cast<std::size_t>(((j * plan.nt + oh) * plan.gw + ow) * channels + c)] =
              static_cast<std::int8_t>(static_cast<std::uint8_t>(value & 0xFF));
        }
      }
    }
  }
  return grid;
}

// `stages` 2 x 2 poolings of the rows x cols grid: the maximum, or the average rounded down.
void Pool(const qxir::RoiAlignAttr& a, int stages, std::int64_t rows, std::int64_t cols, std::uint32_t channels,
          std::vector<std::int8_t>& grid) {
  std::int64_t h_now = rows, w_now = cols;
  for (int s = 0; s < stages; ++s) {
    std::vector<std::int8_t> next(static_cast<std::size_t>((h_now / 2) * (w_now / 2)) * channels);
    for (std::int64_t y = 0; y < h_now / 2; ++y) {
      for (std::int64_t x = 0; x < w_now / 2; ++x) {
        for (std::uint32_t c = 0; c < channels; ++c) {
          const auto at = [&](std::int64_t yy, std::int64_t xx) {
            return std::int32_t{grid[static_cast<std::size_t>(yy * w_now + xx) * channels + c]};
          };
          const std::int32_t p[4] = {at(2 * y, 2 * x), at(2 * y, 2 * x + 1), at(2 * y + 1, 2 * x),
                                     at(2 * y + 1, 2 * x + 1)};
          // Any method other than the average takes the maximum; the average rounds down.
          const std::int32_t v = a.pool_method != qxir::RoiAlignAttr::AVG ? std::max({p[0], p[1], p[2], p[3]})
                                                                          : (p[0] + p[1] + p[2] + p[3]) >> 2;
          next[static_cast<std::size_t>(y * (w_now / 2) + x) * channels + c] = static_cast<std::int8_t>(v);
        }
      }
    }
    grid = std::move(next);
    h_now /= 2;
    w_now /= 2;
  }
}

// Whether the segment generates the region's instructions on the march of `blocks`, as its level
// driver decides: the plan of its size and tiles, with the output's channels aligned to the
// pooling buffer's block, within the SRAM budget of the march.
bool GeneratesRegion(const qxir::RoiAlignAttr& a, const Region& r, const Level& f, int ph, int pw,
                     std::uint32_t channels, const GeneratedBlocks& blocks, std::uint32_t march,
                     QxrtRoiSizeRecord* plan) {
  constexpr std::int32_t kMaxExtent = 65536;
  if (f.h > kMaxExtent || f.w > kMaxExtent || f.c > kMaxExtent) return false;
  const auto aligned_channels = static_cast<std::int32_t>((std::int64_t{channels} + blocks.pool_channels - 1) /
                                                          blocks.pool_channels * blocks.pool_channels);
  return qxrtInternalPlanRoiAlignV31(
             r.left, r.top, r.right, r.bottom, a.max_num_pooling, a.num_pooling, static_cast<std::int32_t>(f.stride_h),
             static_cast<std::int32_t>(f.stride_w), static_cast<std::int32_t>(a.padding_mode), f.h, f.w, ph, pw,
             static_cast<std::int32_t>(channels), aligned_channels, blocks.geometry[2], plan, march) == 0;
}

// Division rounding towards minus infinity.
std::int64_t FloorDivide(std::int64_t a, std::int64_t b) { return a >= 0 ? a / b : -((-a + b - 1) / b); }

// Truncation of a double to int32, kept inside the integer range.
std::int64_t TruncTo32(double v) {
  if (!(v > -2147483648.0)) return INT32_MIN;
  return v >= 2147483648.0 ? INT32_MAX : static_cast<std::int64_t>(static_cast<std::int32_t>(v));
}

// A hardware-format box on its level: (x, y, width, height) in pixels of the level's map with the
// generation's fraction bits.
struct FpnBox {
  int level = 0;
  std::int64_t x = 0, y = 0, w = 0, h = 0;
};

// The preparation of an int16 corner box (left, top, right, bottom, the box holding its last
// pixel; `fraction` fraction bits) as the segment's fixed-point mode does it: false when the box
// is skipped, `*counted` then telling whether it counts towards the first level.
bool PrepareFpnBox(const qxir::RoiAlignAttr& a, const std::vector<Level>& maps, int fraction, int q, int g,
                   const std::int32_t corner[4], FpnBox* box, bool* counted) {
  const std::int32_t bw = corner[2] + (1 << fraction) - corner[0], bh = corner[3] + (1 << fraction) - corner[1];
  const double wp = std::ldexp(static_cast<double>(bw), -fraction);
  const double hp = std::ldexp(static_cast<double>(bh), -fraction);
  *counted = true;
  if (!(wp > 0.0) || !(hp > 0.0)) return false;
  *counted = false;
  box->level = LevelOf(a, static_cast<int>(maps.size()), static_cast<float>(wp), static_cast<float>(hp));
  const Level& f = maps[static_cast<std::size_t>(box->level)];
  const int shift = q - fraction + static_cast<int>(std::trunc(std::log2(static_cast<double>(f.stride_h))));
  const auto scaled = [&](std::int32_t v) { return static_cast<float>(std::ldexp(static_cast<double>(v), shift - q)); };
  float x = scaled(corner[0]), y = scaled(corner[1]), w = scaled(bw), h = scaled(bh);
  // The box's factors: index 1 makes it square, 2 and 3 scale its height and width.
  const auto factor = [&](std::size_t i) {
    return i < a.box_augmentation_params.size() ? a.box_augmentation_params[i] : 0.0f;
  };
  y -= (factor(2) - 1.0f) * h / 2.0f;
  h *= factor(2);
  x -= (factor(3) - 1.0f) * w / 2.0f;
  w *= factor(3);
  if (std::fabs(factor(1)) > 1e-9f) {
    if (w > h) {
      y -= (w / h - 1.0f) * h / 2.0f;
      h = w;
    } else if (w < h) {
      x -= (h / w - 1.0f) * w / 2.0f;
      w = h;
    }
  }
  const float ws = static_cast<float>(f.w), hs = static_cast<float>(f.h);
  const float xs = std::fmin(std::fmax(x, 0.0f), ws), xe = std::fmax(std::fmin(ws, x + w), 0.0f);
  const float ys = std::fmin(std::fmax(y, 0.0f), hs), ye = std::fmax(std::fmin(hs, y + h), 0.0f);
  const double one = std::ldexp(1.0, q);
  const std::int64_t qx = TruncTo32(xs * one), qy = TruncTo32(ys * one);
  const std::int64_t qw = TruncTo32((xe - xs) * one), qh = TruncTo32((ye - ys) * one);
  if (qx >= TruncTo32(one * ws) || qy >= TruncTo32(one * hs) || qx + qw < 0 || qy + qh < 0) return false;
  const auto moved = [&](std::int64_t v) { return TruncTo32(std::ldexp(static_cast<double>(v), g - q)); };
  box->x = moved(qx);
  box->y = moved(qy);
  box->w = moved(qw);
  box->h = moved(qh);
  return true;
}

// The preparation of a float box (xa, ya, xb, yb in pixels of the image) as the segment's float
// mode does it: moved inwards by the layer's box scale without rounding, its level taken from its
// size (its last pixel not included), its corners in pixels of its level's map with q fraction
// bits, each moved by half a pixel unless the layer is aligned, and the box placed as (x, y, width,
// height) with its origin half a step of the output grid less half a pixel from its corner; the
// generated code reads the four values at its own fraction bits. False when the box is skipped,
// `*counted` then telling whether it counts towards the first level.
bool PrepareFloatFpnBox(const qxir::RoiAlignAttr& a, const std::vector<Level>& maps, int q, std::int64_t ho,
                        std::int64_t wo, const float corner[4], FpnBox* box, bool* counted) {
  float xa = corner[0], ya = corner[1], xb = corner[2], yb = corner[3];
  if (a.use_box_scale) {
    const std::vector<float>& r = a.box_scale_params;
    const float nxa = (xb - xa) * r[0] + xa, nya = (yb - ya) * r[1] + ya;
    const float nxb = xb - (xb - xa) * r[2], nyb = yb - (yb - ya) * r[3];
    xa = nxa, ya = nya, xb = nxb, yb = nyb;
  }
  const float w = xb - xa, h = yb - ya;
  *counted = true;
  if (!(w > 0.0f) || !(h > 0.0f)) return false;
  *counted = false;
  box->level = LevelOf(a, static_cast<int>(maps.size()), w, h);
  const Level& f = maps[static_cast<std::size_t>(box->level)];
  const int lw = static_cast<int>(std::trunc(std::log2(static_cast<double>(f.stride_w))));
  const int lh = static_cast<int>(std::trunc(std::log2(static_cast<double>(f.stride_h))));
  std::int64_t fxa = TruncTo32(std::ldexp(1.0, q - lw) * xa), fxb = TruncTo32(std::ldexp(1.0, q - lw) * xb);
  std::int64_t fya = TruncTo32(std::ldexp(1.0, q - lh) * ya), fyb = TruncTo32(std::ldexp(1.0, q - lh) * yb);
  const std::int64_t one = std::int64_t{1} << q;
  if (!(fxa < f.w * one && fya < f.h * one && fxb >= 0 && fxa < fxb && fyb >= 0 && fya < fyb)) return false;
  if (!a.aligned && q >= 1) {
    const std::int64_t half = one / 2;
    fxa += half, fxb += half, fya += half, fyb += half;
  }
  box->w = TruncTo32(static_cast<double>(fxb - fxa));
  box->h = TruncTo32(static_cast<double>(fyb - fya));
  box->x = TruncTo32(static_cast<double>(fxa + ((box->w / wo - 65536) >> 1)));
  box->y = TruncTo32(static_cast<double>(fya + ((box->h / ho - 65536) >> 1)));
  return true;
}

// The feature maps of a RoiAlign, each a 1 x H x W x C int8 map of at least `channels` channels at
// its level's strides.
std::vector<Level> CheckedLevels(const qxir::RoiAlignAttr& a, int levels, std::uint32_t channels, LayerValues& values) {
  std::vector<Level> maps(static_cast<std::size_t>(levels));
  for (int l = 0; l < levels; ++l) {
    Level& f = maps[static_cast<std::size_t>(l)];
    f.map = &values.Input(static_cast<std::size_t>(l));
    if (f.map->element_type != qxir::Tensor::INT8 || f.map->shape.size() != 4 || f.map->shape[0] != 1 ||
        f.map->shape[3] < channels) {
      values.Fail("feature map " + std::to_string(l) + " is not a 1 x H x W x C int8 map of at least the output's " +
                  std::to_string(channels) + " channels");
    }
    f.h = static_cast<std::int32_t>(f.map->shape[1]);
    f.w = static_cast<std::int32_t>(f.map->shape[2]);
    f.c = static_cast<std::int32_t>(f.map->shape[3]);
    f.stride_h = a.feature_stride_h[static_cast<std::size_t>(l)];
    f.stride_w = a.feature_stride_w[static_cast<std::size_t>(l)];
    if (f.stride_h == 0 || f.stride_w == 0) values.Fail("a feature stride of 0");
    f.sh = LevelShift(f.stride_h);
    f.sw = LevelShift(f.stride_w);
  }
  return maps;
}

// The extent (height, width) of a level's storage in the packed model, which a box grown with
// clip_box is clipped to: the march keeps a RoiAlign's maps in blocks of 8 columns on the first
// generation (NHCW_8W4C) and of 2 rows by 2 columns on the second (2H x 2W x 64C). None without a
// march.
struct StoredExtent {
  bool known = false;
  std::int32_t row_block = 1, column_block = 1;
};

StoredExtent StoredExtentOf(std::uint32_t march) {
  if (march == kMarchQ7 || march == kMarchQ7A) return {true, 1, 8};
  if (march == kMarchV31 || march == kMarchV3E || march == kMarchV3S) return {true, 2, 2};
  return {};
}

std::int32_t AlignUp(std::int32_t v, std::int32_t block) { return (v + block - 1) / block * block; }

// Float to int32 by truncation, kept inside the integer range.
std::int32_t TruncFloat(float v) {
  if (!(v > -2147483648.0f)) return INT32_MIN;
  return v >= 2147483648.0f ? INT32_MAX : static_cast<std::int32_t>(v);
}

// A box corner as the segment reads it: an int16 in quarter pixels of the image.
float BoxCorner(const qxir::Tensor& boxes, std::size_t index) {
  return static_cast<float>(static_cast<std::int16_t>(GetInt(boxes, index)));
}

// The preparation of a box (its corners xa, ya, xb, yb in quarter pixels) as the segment's normal
// mode does it, in single precision. The layer's box scale moves the corners inwards by its four
// ratios of the box's width and height, each rounded to the nearest with halves away from 0; the
// box's size in pixels (its last pixel included) gives its level; the layer's box augmentation
// then grows it about its centre: the width by 1 + p1 + p2, the height by 1 + p3 + p4, the
// shorter side to the ratio p0 of height to width, the corners truncated to quarter pixels, with
// clip_box each corner first kept within the level's stored extent in the image and at 0 when
// not positive. (The compile writes the layer's box augmentation where the segment reads its
// growth, and the layer's box scale where it reads the inward move.) False when the box is
// skipped: of no positive size, or without a quarter pixel on its level's map.
bool PrepareRegion(const qxir::RoiAlignAttr& a, const std::vector<Level>& maps, const StoredExtent& stored,
                   const float corner[4], Region* r) {
  const float xa = corner[0], ya = corner[1], xb = corner[2], yb = corner[3];
  if (a.use_box_scale) {
    const std::vector<float>& q = a.box_scale_params;
    r->left = TruncFloat(std::round((xb - xa) * q[0] + xa));
    r->top = TruncFloat(std::round((yb - ya) * q[1] + ya));
    r->right = TruncFloat(std::round(xb - (xb - xa) * q[2]));
    r->bottom = TruncFloat(std::round(yb - (yb - ya) * q[3]));
  } else {
    r->left = static_cast<std::int32_t>(xa);
    r->top = static_cast<std::int32_t>(ya);
    r->right = static_cast<std::int32_t>(xb);
    r->bottom = static_cast<std::int32_t>(yb);
  }
  const float left = static_cast<float>(r->left) / kQuarters, top = static_cast<float>(r->top) / kQuarters;
  const float right = static_cast<float>(r->right) / kQuarters, bottom = static_cast<float>(r->bottom) / kQuarters;
  const float w = right - left + 1.0f, h = bottom - top + 1.0f;
  if (a.correct_roi ? (right - left <= 0.0f || bottom - top <= 0.0f) : (w <= 0.0f || h <= 0.0f)) return false;
  r->level = LevelOf(a, static_cast<int>(maps.size()), w, h);
  const Level& f = maps[static_cast<std::size_t>(r->level)];
  if (a.box_augmentation) {
    const std::vector<float>& p = a.box_augmentation_params;
    const float cx = (left + right) / 2.0f, cy = (top + bottom) / 2.0f;
    const float wide = (1.0f + p[1] + p[2]) * w, tall = (1.0f + p[3] + p[4]) * h;
    const float ratio = p[0];
    const bool by_width = ratio * wide > tall;
    const float new_w = by_width ? wide : tall / ratio, new_h = by_width ? ratio * wide : tall;
    const float ex = (new_w - 1.0f) / 2.0f, ey = (new_h - 1.0f) / 2.0f;
    if (a.clip_box) {
      const float xlim = static_cast<float>(AlignUp(f.w, stored.column_block)) * static_cast<float>(f.stride_w) - 1.0f;
      const float ylim = static_cast<float>(AlignUp(f.h, stored.row_block)) * static_cast<float>(f.stride_h) - 1.0f;
      const auto clip = [](float v, float lim) {
        const float m = v < lim ? v : lim;
        return m > 0.0f ? TruncFloat(kQuarters * m) : 0;
      };
      r->left = clip(cx - ex, xlim);
      r->top = clip(cy - ey, ylim);
      r->right = clip(cx + ex, xlim);
      r->bottom = clip(cy + ey, ylim);
    } else {
      r->left = TruncFloat(kQuarters * (cx - ex));
      r->top = TruncFloat(kQuarters * (cy - ey));
      r->right = TruncFloat(kQuarters * (cx + ex));
      r->bottom = TruncFloat(kQuarters * (cy + ey));
    }
  }
  if (!(std::int64_t{r->left} < (std::int64_t{f.w} << f.sw) && std::int64_t{r->top} < (std::int64_t{f.h} << f.sh) &&
        r->right >= 0 && r->bottom >= 0)) {
    return false;
  }
  // The shrinking padding keeps the box on the level: a start at or past the last valid row or
  // column moves to the last stored one, a negative start to 0, and an end at or past the last
  // stored row or column onto it.
  if (a.padding_mode == qxir::RoiAlignAttr::SHRINK) {
    const std::int64_t wa = AlignUp(f.w, stored.column_block), ha = AlignUp(f.h, stored.row_block);
    r->left = (r->left >> f.sw) >= f.w - 1 ? static_cast<std::int32_t>((wa - 1) << f.sw) : std::max(r->left, 0);
    r->top = (r->top >> f.sh) >= f.h - 1 ? static_cast<std::int32_t>((ha - 1) << f.sh) : std::max(r->top, 0);
    if ((r->right >> f.sw) >= wa - 1) r->right = static_cast<std::int32_t>((wa - 1) << f.sw);
    if ((r->bottom >> f.sh) >= ha - 1) r->bottom = static_cast<std::int32_t>((ha - 1) << f.sh);
  }
  return true;
}

// The FPN resize: each box of the list is given a level, moved onto that level's map and resized
// bilinearly to the output size, as the runtime's segment prepares hardware-format boxes and the
// march's generated code resizes them (there is no CPU computation of this form).
//  - The first generation's ROI resize works in 8 fraction bits: steps of size / output size, or
//    with the shrinking padding (size - 1) / (output size - 1), and two blends each truncated.
//  - The second generation's DSU works in 16 fraction bits with the weights in the upper 8 of
//    them: steps of size / output size and one rounding of both blends in 32 bits.
// Both read the map's valid rows and columns alone: a tap beyond them is 0, or the last row or
// column (on the first generation with every padding but zero, on the second with the border).
void EvaluateFpnResize(const qxir::RoiAlignAttr& a, int levels, LayerValues& values) {
  const std::uint32_t march = values.march();
  const bool first_generation = march == kMarchQ7 || march == kMarchQ7A;
  if (!first_generation && march != kMarchV31 && march != kMarchV3E && march != kMarchV3S) {
    values.Fail("the FPN resize computes a march's arithmetic: a march must be given");
  }
  const qxir::Tensor& boxes = values.Input(static_cast<std::size_t>(levels));
  // Float corners take the segment's float mode; int16 corners (legacy_roi) its fixed-point mode,
  // which the run time refuses to move inwards.
  const bool floats = boxes.element_type == qxir::Tensor::F32;
  if (!floats && (boxes.element_type != qxir::Tensor::INT16 || !a.legacy_roi)) {
    values.Fail("boxes other than float32 or int16 corners (legacy_roi) are not evaluated");
  }
  if (!floats && a.use_box_scale) values.Fail("use_box_scale with an FPN resize of int16 boxes is not evaluated");
  if (a.use_box_scale && a.box_scale_params.size() < 4) {
    values.Fail("box_scale_params holds " + std::to_string(a.box_scale_params.size()) +
                " values, use_box_scale takes 4");
  }
  const std::vector<std::uint32_t>& bs = boxes.shape;
  if (bs.size() < 2 || bs.back() < 4) values.Fail("boxes must be (boxes, 4 or more) or (1, boxes, 4 or more)");
  // The float mode reads a box list given as a model input in entries of four floats a row.
  if (floats && bs.back() != 4) {
    values.Fail("float boxes in rows of " + std::to_string(bs.back()) +
                " values: the segment reads them as entries of 4 values");
  }
  qxir::Tensor& out = values.Output(0);
  if (out.element_type != qxir::Tensor::INT8 || out.shape.size() != 4) values.Fail("output must be 4-D int8");
  const std::int64_t ho = out.shape[1], wo = out.shape[2];
  const std::uint32_t channels = out.shape[3];
  if (ho != a.output_shape.first || wo != a.output_shape.second || ho < 1 || wo < 1) {
    values.Fail("output is not (boxes, " + std::to_string(a.output_shape.first) + ", " +
                std::to_string(a.output_shape.second) + ", channels)");
  }
  const std::vector<Level> maps = CheckedLevels(a, levels, channels, values);
  const int fraction = a.roi_shift, q = a.step_shift;
  if (fraction < 0 || fraction > 15 || q < 0 || q > 16) {
    values.Fail("roi_shift " + std::to_string(fraction) + " and step_shift " + std::to_string(q) +
                " are not in [0, 15] and [0, 16]");
  }
  const int g = first_generation ? 8 : 16;
  // The first generation's resize repeats the border unless the padding is zero; the second's
  // with the border alone.
  const bool shrink = a.padding_mode == qxir::RoiAlignAttr::SHRINK;
  const bool replicate =
      first_generation ? a.padding_mode != qxir::RoiAlignAttr::ZERO : a.padding_mode == qxir::RoiAlignAttr::BORDER;

  const std::size_t width = bs.back();
  const std::size_t count = std::min<std::size_t>(bs[bs.size() - 2], out.shape[0]);
  const std::size_t slot = static_cast<std::size_t>(ho * wo) * channels;
  // A box skipped for its size counts towards the first level, whose generated code clears the
  // slots of the boxes skipped; a box outside its level is skipped without being counted.
  std::vector<char> skipped(count, 0);
  bool first_level_runs = false;
  for (std::size_t i = 0; i < count; ++i) {
    FpnBox box;
    bool counted = false;
    bool prepared = false;
    if (floats) {
      float corner[4];
      for (std::size_t k = 0; k < 4; ++k) corner[k] = static_cast<float>(GetFloat(boxes, i * width + k));
      prepared = PrepareFloatFpnBox(a, maps, q, ho, wo, corner, &box, &counted);
    } else {
      std::int32_t corner[4];
      for (std::size_t k = 0; k < 4; ++k) corner[k] = static_cast<std::int32_t>(GetInt(boxes, i * width + k));
      prepared = PrepareFpnBox(a, maps, fraction, q, g, corner, &box, &counted);
    }
    if (!prepared) {
      skipped[i] = 1;
      first_level_runs = first_level_runs || counted;
      continue;
    }
    first_level_runs = first_level_runs || box.level == 0;
    const Level& f = maps[static_cast<std::size_t>(box.level)];
    std::int64_t step_h = 0, step_w = 0;
    const auto divide = [](std::int64_t n, std::int64_t d) { return d == 0 ? std::int64_t{0} : n / d; };
    if (first_generation && shrink) {
      step_h = divide(box.h * 256 - 65536, ho * 256 - 256);
      step_w = divide(box.w * 256 - 65536, wo * 256 - 256);
    } else if (first_generation) {
      step_h = divide(box.h * 256, ho * 256);
      step_w = divide(box.w * 256, wo * 256);
    } else {
      step_h = box.h / ho;
      step_w = box.w / wo;
      // The generation refuses a step of 256 pixels or more, which fails the run.
      if (std::llabs(step_h) >= (std::int64_t{1} << 24) || std::llabs(step_w) >= (std::int64_t{1} << 24)) {
        values.Fail("box " + std::to_string(i) + " has a step of 256 pixels or more, which the march refuses");
      }
    }
    const auto tap = [&](std::int64_t row, std::int64_t col, std::uint32_t c) -> std::int64_t {
      if (row >= 0 && col >= 0 && row < f.h && col < f.w) return f.At(row, col, c);
      if (!replicate) return 0;
      return f.At(std::clamp<std::int64_t>(row, 0, f.h - 1), std::clamp<std::int64_t>(col, 0, f.w - 1), c);
    };
    for (std::int64_t r = 0; r < ho; ++r) {
      const std::int64_t py = box.y + r * step_h;
      const std::int64_t iy = py >> g, wy1 = (py >> (g - 8)) & 0xFF, wy0 = 256 - wy1;
      for (std::int64_t k = 0; k < wo; ++k) {
        const std::int64_t px = box.x + k * step_w;
        const std::int64_t ix = px >> g, wx1 = (px >> (g - 8)) & 0xFF, wx0 = 256 - wx1;
        for (std::uint32_t c = 0; c < channels; ++c) {
          const std::int64_t top = wx0 * tap(iy, ix, c) + wx1 * tap(iy, ix + 1, c);
          const std::int64_t bottom = wx0 * tap(iy + 1, ix, c) + wx1 * tap(iy + 1, ix + 1, c);
          std::int64_t v = 0;
          if (first_generation) {
            v = FloorDivide(FloorDivide(top, 256) * wy0 + FloorDivide(bottom, 256) * wy1, 256);
          } else {
            const auto sum = static_cast<std::uint32_t>(top * wy0 + bottom * wy1) + (std::uint32_t{1} << 15);
            v = static_cast<std::int32_t>(sum) >> 16;
          }
          SetInt(out, i * slot + static_cast<std::size_t>((r * wo + k) * channels + c),
                 static_cast<std::int8_t>(static_cast<std::uint8_t>(v & 0xFF)));
        }
      }
    }
  }
  for (std::size_t i = 0; i < count; ++i) {
    if (!skipped[i]) continue;
    if (!first_level_runs) values.Fail("box " + std::to_string(i) + " is skipped where no generated code clears it");
    for (std::size_t e = 0; e < slot; ++e) SetInt(out, i * slot + e, 0);
  }
}

}  // namespace

void EvaluateRoiAlign(const qxir::Layer& layer, LayerValues& values) {
  const auto& align = static_cast<const qxir::ROIAlignLayer&>(layer);
  const qxir::RoiAlignAttr& a = align.attr;
  if (values.InputCount() < 2 || values.OutputCount() != 1) {
    values.Fail("has " + std::to_string(values.InputCount()) + " inputs and " + std::to_string(values.OutputCount()) +
                " outputs, needs 2 to 6 and 1");
  }
  const int levels = static_cast<int>(values.InputCount()) - 1;
  if (levels > kMaxLevels) values.Fail("has " + std::to_string(levels) + " feature maps, at most 5");
  if (a.feature_stride_h.size() != static_cast<std::size_t>(levels) ||
      a.feature_stride_w.size() != static_cast<std::size_t>(levels)) {
    values.Fail("has " + std::to_string(levels) + " feature maps but " + std::to_string(a.feature_stride_h.size()) +
                " and " + std::to_string(a.feature_stride_w.size()) + " feature strides");
  }
  if (a.is_fpn_roiresize) {
    EvaluateFpnResize(a, levels, values);
    return;
  }
  // The forms the runtime computes in another mode, or that the marches refuse, have no value here.
  // The shrinking padding, whose grid spans the box from its first edge to its last, is the first
  // generation's; the second generation's check refuses it, and its values there are the CPU's.
  const bool shrink = a.padding_mode == qxir::RoiAlignAttr::SHRINK;
  if (a.padding_mode != qxir::RoiAlignAttr::ZERO && a.padding_mode != qxir::RoiAlignAttr::BORDER && !shrink) {
    values.Fail("a padding mode other than shrink, zero and border is not evaluated");
  }
  if (a.box_augmentation && a.box_augmentation_params.size() < 5) {
    values.Fail("box_augmentation_params holds " + std::to_string(a.box_augmentation_params.size()) +
                " values, box_augmentation takes 5");
  }
  if (a.use_box_scale && a.box_scale_params.size() < 4) {
    values.Fail("box_scale_params holds " + std::to_string(a.box_scale_params.size()) +
                " values, use_box_scale takes 4");
  }
  const StoredExtent aligned = StoredExtentOf(values.march());
  if (a.box_augmentation && a.clip_box && !aligned.known) {
    values.Fail(
        "box_augmentation with clip_box clips each box to its level's stored extent, which is the march's: a "
        "march must be given");
  }
  const qxir::Tensor& boxes = values.Input(static_cast<std::size_t>(levels));
  // The segment reads int16 corners whatever the list holds: no values of another type are its.
  if (boxes.element_type != qxir::Tensor::INT16) {
    values.Fail("boxes of another element type than int16 are not evaluated");
  }
  const std::vector<std::uint32_t>& bs = boxes.shape;
  if (bs.size() < 2 || bs.back() < 4) values.Fail("boxes must be (boxes, 4 or more) or (1, boxes, 4 or more)");
  qxir::Tensor& out = values.Output(0);
  if (out.element_type != qxir::Tensor::INT8 || out.shape.size() != 4) values.Fail("output must be 4-D int8");
  const int ph = static_cast<int>(out.shape[1]), pw = static_cast<int>(out.shape[2]);
  const std::uint32_t channels = out.shape[3];
  if (ph != a.output_shape.first || pw != a.output_shape.second || ph < 1 || pw < 1) {
    values.Fail("output is not (boxes, " + std::to_string(a.output_shape.first) + ", " +
                std::to_string(a.output_shape.second) + ", channels)");
  }

  const std::vector<Level> maps = CheckedLevels(a, levels, channels, values);
  // The work buffers hold the grid of this many stages; a region that needs more is refused.
  int buffer_stages = a.max_num_pooling;
  if (buffer_stages < 0) {
    const auto stages = [](std::int32_t extent, int pooled) {
      return RoundHalfAway(std::log2(static_cast<float>(extent + 1) / static_cast<float>(pooled)));
    };
    buffer_stages = std::max({0, stages(maps[0].h, ph), stages(maps[0].w, pw)});
  }

  GeneratedBlocks blocks;
  const bool generates = GeneratedBlocksOf(values.march(), &blocks);
  const bool first_generation = values.march() == kMarchQ7 || values.march() == kMarchQ7A;
  if (shrink && !aligned.known) {
    values.Fail(
        "the shrinking padding keeps each box inside its level's stored extent, which is the march's: a march "
        "must be given");
  }

  // A detection post-process's list is read behind its header, as many boxes as it counts.
  const BoxListView list = BoxListOf(boxes);
  const std::size_t width = list.width;
  const std::size_t count = std::min<std::size_t>(list.count, out.shape[0]);
  const std::size_t slot = static_cast<std::size_t>(ph) * pw * channels;
  for (std::size_t i = 0; i < count; ++i) {
    float corner[4];
    for (std::size_t k = 0; k < 4; ++k) corner[k] = BoxCorner(boxes, list.first + i * width + k);
    Region r;
    if (!PrepareRegion(a, maps, aligned, corner, &r)) continue;
    const Level& f = maps[static_cast<std::size_t>(r.level)];
    if (std::int64_t{r.bottom} - r.top < -3 || std::int64_t{r.right} - r.left < -3) continue;

    QxrtRoiSizeRecord plan;
    if (generates && !shrink && GeneratesRegion(a, r, f, ph, pw, channels, blocks, values.march(), &plan)) {
      std::vector<std::int8_t> grid =
          GeneratedGrid(f, a.padding_mode == qxir::RoiAlignAttr::BORDER, r, plan, blocks, channels);
      Pool(a, plan.k, plan.gh, plan.gw, channels, grid);
      for (std::size_t e = 0; e < slot; ++e) SetInt(out, i * slot + e, grid[e]);
      continue;
    }
    const int stages = a.num_pooling >= 0 ? a.num_pooling : ChosenStages(a, r, f, ph, pw);
    if (stages > buffer_stages) {
      values.Fail("box " + std::to_string(i) + " needs " + std::to_string(stages) + " pooling stages, more than the " +
                  std::to_string(buffer_stages) + " that max_num_pooling allows");
    }
    const std::int64_t rows = std::int64_t{ph} << stages, cols = std::int64_t{pw} << stages;
    // Steps by unsigned 32-bit division: the grid spans the box and one pixel more, or with the
    // shrinking padding the box alone, its first and last samples on its edges.
    const auto step = [shrink](std::int32_t from, std::int32_t to, int shift, std::int64_t cells) {
      const std::uint32_t num = static_cast<std::uint32_t>(to - from + (shrink ? 0 : 1 << shift)) << shift;
      const std::uint32_t den = static_cast<std::uint32_t>(shrink ? cells - 1 : cells) << shift;
      return den == 0 ? 0u : num / den;
    };
    const std::uint32_t step_y = step(r.top, r.bottom, f.sh, rows);
    const std::uint32_t step_x = step(r.left, r.right, f.sw, cols);
    // The first generation's run time resizes a box of the shrinking padding that starts on the
    // map with its resizer; one that starts past it (moved onto the last stored column or row) is
    // the CPU's.
    const bool resized = shrink && first_generation && std::int64_t{r.left} < (std::int64_t{f.w} << f.sw) &&
                         std::int64_t{r.top} < (std::int64_t{f.h} << f.sh);
    std::vector<std::int8_t> grid(static_cast<std::size_t>(rows * cols) * channels);
    for (std::int64_t j = 0; j < rows; ++j) {
      const std::int32_t y = Low32(r.top + static_cast<std::int64_t>(static_cast<std::uint32_t>(j) * step_y));
      for (std::int64_t k = 0; k < cols; ++k) {
        const std::int32_t x = Low32(r.left + static_cast<std::int64_t>(static_cast<std::uint32_t>(k) * step_x));
        for (std::uint32_t c = 0; c < channels; ++c) {
          // The low 8 bits, without saturation.
          grid[static_cast<std::size_t>(j * cols + k) * channels + c] =
              static_cast<std::int8_t>(static_cast<std::uint8_t>(
                  (resized ? ResizerSample(f, y, x, c) : Sample(f, a.padding_mode, y, x, c)) & 0xFF));
        }
      }
    }
    Pool(a, stages, rows, cols, channels, grid);
    for (std::size_t e = 0; e < slot; ++e) SetInt(out, i * slot + e, grid[e]);
  }
}

}  // namespace qxdk::reference
