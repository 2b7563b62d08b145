// The Q8 pyramid unit model: configuration check, creation, input, processing and kernels.
#include "sim/image_units/pyramid_q8.h"

#include <algorithm>
#include <cstring>
#include <iostream>

#include "runtime/base/source_tag.h"

namespace qxsim_q8_ipu {

namespace {

// The five luma and chroma layer sizes of both pyramids of a W × H input.
struct LayerDims {
  // Entry 0 holds the first reduced layer, half the input size; the input itself has no entry.
  std::array<uint32_t, 5> bl_width{}, bl_height{}, gs_width{}, gs_height{};
  std::array<uint32_t, 5> bl_uv_width{}, bl_uv_height{}, gs_uv_width{}, gs_uv_height{};
};

// The sizes must match what BilinearChain and GaussianChain produce, since process() allocates the
// working planes from them. Width 35 gives 17, 8, 4, 2, 1 for the bilinear pyramid and 18, 9, 5,
// 3, 2 for the Gaussian one.
LayerDims ComputeDims(uint32_t w, uint32_t h) {
  LayerDims d;
  uint32_t gw = w;
  uint32_t gh = h;
  uint32_t guw = w >> 1;
  uint32_t guh = h >> 1;
  for (uint32_t k = 1; k <= 5; ++k) {
    d.bl_width[k - 1] = w >> k;
    d.bl_height[k - 1] = h >> k;
    // Chroma is halved once before the layer shift, so small inputs can reach 0: a width of 32
    // gives chroma widths 8, 4, 2, 1, 0.
    d.bl_uv_width[k - 1] = (w >> 1) >> k;
    d.bl_uv_height[k - 1] = (h >> 1) >> k;
    // Gaussian sizes round up at each layer, so they have to be derived from the preceding layer.
    gw = (gw + 1) >> 1;
    gh = (gh + 1) >> 1;
    guw = (guw + 1) >> 1;
    guh = (guh + 1) >> 1;
    d.gs_width[k - 1] = gw;
    d.gs_height[k - 1] = gh;
    d.gs_uv_width[k - 1] = guw;
    d.gs_uv_height[k - 1] = guh;
  }
  return d;
}

// One range check: the value must lie in [lo, hi]; a failure writes the check's line.
bool InRange(int line, const char* expression, int64_t value, int64_t lo, int64_t hi) {
  if (value >= lo && value <= hi) return true;
  std::cerr << QXRT_SOURCE_TAG << " line " << line << " CHECK RANGE FAILED! " << expression << " should be in range ["
            << lo << ", " << hi << "], but " << value << std::endl;
  return false;
}

// The macro returns false from the function that uses it, so it fits only functions returning
// bool. Being a macro, it reports the line of the check itself.
#define QXSIM_RANGE(expr, value, lo, hi)                                                       \
  do {                                                                                         \
    if (!InRange(__LINE__, expr, static_cast<int64_t>(value), static_cast<int64_t>(lo), hi)) { \
      return false;                                                                            \
    }                                                                                          \
  } while (0)
// The field name is turned into text, so the message shows the same config-> expression that is
// tested.
#define QXSIM_FIELD(field, lo, hi) QXSIM_RANGE("config->" #field, config->field, lo, hi)

constexpr int64_t kIntMax = 2147483647;

bool CheckRoi(const qxsim_pym_vorlek_roi_config_t& r, bool up, uint32_t layer) {
  const char* p = up ? "config->us_roi_config[layer]." : "config->ds_roi_config[layer].";
  const std::string prefix = p;
  auto range = [&](const char* field, int64_t value, int64_t lo, int64_t hi) {
    // Because the line number is taken inside the lambda, the checks made through it report this
    // one line; the field name tells them apart.
    return InRange(__LINE__, (prefix + field).c_str(), value, lo, hi);
  };
  // An upsampling factor is the source step itself in 1/65536 samples, so 16384 means a quarter
  // sample, or four times enlargement. A downsampling factor is added to 65536, so 0 means full
  // size.
  const int64_t factor_lo = up ? 16384 : 0;
  // A negative upsampling phase starts up to one whole sample before the region; process() folds
  // it into left and top.
  const int64_t phase_lo = up ? -65536 : 0;
  if (!range("factor_horizon", r.factor_horizon, factor_lo, 65535)) return false;
  if (!range("factor_vertical", r.factor_vertical, factor_lo, 65535)) return false;
  if (!range("phase_horizon", r.phase_horizon, phase_lo, 65535)) return false;
  if (!range("phase_vertical", r.phase_vertical, phase_lo, 65535)) return false;
  if (!range("left", r.left, 0, 4095)) return false;
  if (!range("top", r.top, 0, 4095)) return false;
  if (!range("out_w", r.out_w, 2, 4096)) return false;
  if (!up) {
    if (!range("out_h", r.out_h, 2, 4096)) return false;
    // The selector picks the source plane: 0 is the input, 1 the bilinear and 2 the Gaussian
    // pyramid, with basic_layer as the index into the latter two.
    if (!range("basic_sel", r.basic_sel, 0, 2)) return false;
    if (!range("basic_layer", r.basic_layer, 0, 4)) return false;
  }
  // The stride of a layer is never below its width, which the output rows fill.
  if (!range("stride", r.stride, r.out_w, kIntMax)) return false;
  const char* kind = up ? "us roi layer " : "ds roi layer ";
  // Chroma uses half the stride, so an even luma stride divides exactly; a multiple of 4 keeps the
  // halved upsampling stride even as well.
  if (up ? r.stride % 4 != 0 : r.stride % 2 != 0) {
    std::cerr << kind << layer << (up ? " stride should be 4-aligned, but " : " stride should be 2-aligned, but ")
              << r.stride << std::endl;
    return false;
  }
  // Even sizes let ChromaRoi halve them without losing a row or column.
  if (r.out_w % 2 != 0 || r.out_h % 2 != 0) {
    std::cerr << kind << layer << " out_h/out_w should be even, but " << r.out_h << "/" << r.out_w << std::endl;
    return false;
  }
  return true;
}

// Checks the record on its own. Whether its window fits the layer is tested later, once the layer
// sizes are known.
bool CheckBasic(const qxsim_pym_basic_config_t& b, bool gaussian, uint32_t layer) {
  const std::string prefix =
      gaussian ? "config->gaussian_basic_config[layer]." : "config->bilinear_basic_config[layer].";
  auto range = [&](const char* field, int64_t value, int64_t lo, int64_t hi) {
    return InRange(__LINE__, (prefix + field).c_str(), value, lo, hi);
  };
  if (!range("start_w", b.start_w, 0, 4095)) return false;
  if (!range("start_h", b.start_h, 0, 4095)) return false;
  if (!range("output_length_w", b.output_length_w, 2, 4096)) return false;
  if (!range("output_length_h", b.output_length_h, 2, 4096)) return false;
  if (!range("stride", b.stride, b.output_length_w, kIntMax)) return false;
  const char* kind = gaussian ? "gaussian basic layer " : "bilinear basic layer ";
  // Gaussian layers need a stride in multiples of 16, bilinear layers only an even one.
  if (gaussian ? b.stride % 16 != 0 : b.stride % 2 != 0) {
    std::cerr << kind << layer
              << (gaussian ? " stride should be 16-aligned, but " : " stride should be 2-aligned, but ") << b.stride
              << std::endl;
    return false;
  }
  if (b.output_length_w % 2 != 0 || b.output_length_h % 2 != 0) {
    std::cerr << kind << layer << " out_h/out_w should be even, but " << b.output_length_h << "/" << b.output_length_w
              << std::endl;
    return false;
  }
  return true;
}

// The extent of a ROI layer in 64 bits, so that no product wraps into the accepted range.
int64_t Extent(int32_t start, uint32_t count, int64_t step) {
  return start + static_cast<int64_t>(count) * step / qxsim_pyramid_q8::SNSTEP_;
}

}  // namespace

// The pointer must not be null. Plain field ranges come first, then the enabled layer records,
// then the checks that relate a record to the image or pyramid size; the first failure ends the
// run. The constructor does not repeat these checks.
bool checkVorlekPyramidConfigLegacy(const qxsim_pym_vorlek_config_t* config) {
  // As SetInput shows, 1 stands for yuv420sp and 2 for yuv422sp.
  if (config->input_format != 1 && config->input_format != 2) {
    std::cerr << "vorlek pyramid input image format illegal" << std::endl;
    return false;
  }
  QXSIM_FIELD(input_width, 32, 4096);
  QXSIM_FIELD(input_height, 32, 4096);
  // These fields are bit masks with one bit per layer: 31 covers five layers, 63 covers six and 1
  // covers one.
  QXSIM_FIELD(bilinear_out_layer_enable, 0, 31);
  QXSIM_FIELD(bilinear_out_uv_bypass, 0, 31);
  QXSIM_FIELD(gaussian_out_layer_enable, 0, 31);
  QXSIM_FIELD(gaussian_out_uv_bypass, 0, 31);
  QXSIM_FIELD(ds_layer_en, 0, 63);
  QXSIM_FIELD(ds_uv_bypass, 0, 63);
  QXSIM_FIELD(us_layer_en, 0, 1);
  QXSIM_FIELD(us_uv_bypass, 0, 1);
  QXSIM_FIELD(pad_mode, 0, 2);
  // The model holds five layers of each pyramid.
  QXSIM_FIELD(bilinear_layer_num, 0, 5);
  QXSIM_FIELD(gaussian_layer_num, 0, 5);
  for (int i = 0; i < 5; ++i) {
    // The range keeps the GaussianChain sums well inside 32 bits: one pass reaches at most 5 * 32
    // * 255 = 40800 in magnitude, and the second at most 160 times that, 6528000.
    QXSIM_RANGE("config->gaussian_filter_coef_y.vertical[i]", config->gaussian_filter_coef_y.vertical[i], -32, 31);
    QXSIM_RANGE("config->gaussian_filter_coef_y.horizon[i]", config->gaussian_filter_coef_y.horizon[i], -32, 31);
    QXSIM_RANGE("config->gaussian_filter_coef_uv.vertical[i]", config->gaussian_filter_coef_uv.vertical[i], -32, 31);
    QXSIM_RANGE("config->gaussian_filter_coef_uv.horizon[i]", config->gaussian_filter_coef_uv.horizon[i], -32, 31);
  }
  QXSIM_FIELD(gaussian_filter_coef_y.right_shift, 0, 15);
  QXSIM_FIELD(gaussian_filter_coef_uv.right_shift, 0, 15);
  for (uint32_t i = 0; i < 6; ++i) {
    if ((config->ds_layer_en >> i) & 1u) {
      if (!CheckRoi(config->ds_roi_config[i], false, i)) return false;
    }
  }
  if (config->us_layer_en & 1u) {
    if (!CheckRoi(config->us_roi_config[0], true, 0)) return false;
  }
  for (uint32_t k = 0; k < 5; ++k) {
    if ((config->bilinear_out_layer_enable >> k) & 1) {
      if (!CheckBasic(config->bilinear_basic_config[k], false, k)) return false;
    }
  }
  for (uint32_t k = 0; k < 5; ++k) {
    if ((config->gaussian_out_layer_enable >> k) & 1) {
      if (!CheckBasic(config->gaussian_basic_config[k], true, k)) return false;
    }
  }
  // Every basic record sizes its buffers, enabled or not.
  for (uint32_t k = 0; k < 5; ++k) {
    const qxsim_pym_basic_config_t& b = config->bilinear_basic_config[k];
    QXSIM_RANGE("config->bilinear_basic_config[layer].output_length_h", b.output_length_h, 0, kIntMax);
    QXSIM_RANGE("config->bilinear_basic_config[layer].output_length_w", b.output_length_w, 0, kIntMax);
    QXSIM_RANGE("config->bilinear_basic_config[layer].stride", b.stride, 0, kIntMax);
  }
  for (uint32_t k = 0; k < 5; ++k) {
    const qxsim_pym_basic_config_t& b = config->gaussian_basic_config[k];
    QXSIM_RANGE("config->gaussian_basic_config[layer].output_length_h", b.output_length_h, 0, kIntMax);
    QXSIM_RANGE("config->gaussian_basic_config[layer].output_length_w", b.output_length_w, 0, kIntMax);
    QXSIM_RANGE("config->gaussian_basic_config[layer].stride", b.stride, 0, kIntMax);
  }
  const uint32_t img_width = config->input_width;
  const uint32_t img_height = config->input_height;
  // This fails only when both dimensions are odd: 33 x 32 passes and 33 x 33 does not.
  if (!(((img_width % 2) == 0) || ((img_height % 2) == 0))) {
    std::cerr << QXRT_SOURCE_TAG << " line " << __LINE__
              << " CHECK FAILED! ((img_width % 2) == 0) || ((img_height % 2) == 0)" << std::endl;
    return false;
  }
  const int64_t w = img_width;
  const int64_t h = img_height;
  const LayerDims dims = ComputeDims(img_width, img_height);
  if (config->us_layer_en & 1u) {
    const qxsim_pym_vorlek_roi_config_t& r = config->us_roi_config[0];
    // The limit is one sample beyond the input. Upsampling reads from a copy with a replicated
    // sample on each side.
    QXSIM_RANGE("((out_w * step_h / qxsim_pyramid_q8::SNSTEP_) + left)", Extent(r.left, r.out_w, r.factor_horizon), 0,
                w + 1);
    QXSIM_RANGE("((out_h * step_v / qxsim_pyramid_q8::SNSTEP_) + top)", Extent(r.top, r.out_h, r.factor_vertical), 0,
                h + 1);
  }
  for (uint32_t i = 0; i < 6; ++i) {
    if (((config->ds_layer_en >> i) & 1u) == 0) continue;
    const qxsim_pym_vorlek_roi_config_t& r = config->ds_roi_config[i];
    // The step is built as in process(): factor 32768 gives 98304, or 1.5 source samples per
    // output sample.
    const int64_t extent_h = Extent(r.left, r.out_w, static_cast<int64_t>(r.factor_horizon) + 65536);
    const int64_t extent_v = Extent(r.top, r.out_h, static_cast<int64_t>(r.factor_vertical) + 65536);
    int64_t limit_w = w;
    int64_t limit_h = h;
    if (r.basic_sel == 1) {
      // The index must be known to be good before dims is read with it. With a layer count of 0
      // the range becomes [0, -1], so no layer can be selected.
      QXSIM_RANGE("basic_layer", r.basic_layer, 0, static_cast<int64_t>(config->bilinear_layer_num) - 1);
      limit_w = dims.bl_width[r.basic_layer];
      limit_h = dims.bl_height[r.basic_layer];
    } else if (r.basic_sel == 2) {
      QXSIM_RANGE("basic_layer", r.basic_layer, 0, static_cast<int64_t>(config->gaussian_layer_num) - 1);
      limit_w = dims.gs_width[r.basic_layer];
      limit_h = dims.gs_height[r.basic_layer];
    }
    QXSIM_RANGE("((out_w * step_h / qxsim_pyramid_q8::SNSTEP_) + left)", extent_h, 0, limit_w);
    QXSIM_RANGE("((out_h * step_v / qxsim_pyramid_q8::SNSTEP_) + top)", extent_v, 0, limit_h);
  }
  for (uint32_t k = 0; k < 5; ++k) {
    if ((config->bilinear_out_layer_enable >> k) & 1) {
      const qxsim_pym_basic_config_t& b = config->bilinear_basic_config[k];
      // A layer beyond the configured count is never computed by the chains, so enabling its
      // output is refused.
      QXSIM_RANGE("layer", k, 0, static_cast<int64_t>(config->bilinear_layer_num) - 1);
      // The sum is formed in 64 bits. For an input width of 1920, layer 0 is 960 wide: start 100
      // with length 860 just fits.
      QXSIM_RANGE("config->bilinear_basic_config[layer].start_w + config->bilinear_basic_config[layer].output_length_w",
                  static_cast<int64_t>(b.start_w) + b.output_length_w, 0, dims.bl_width[k]);
      QXSIM_RANGE("config->bilinear_basic_config[layer].start_h + config->bilinear_basic_config[layer].output_length_h",
                  static_cast<int64_t>(b.start_h) + b.output_length_h, 0, dims.bl_height[k]);
    }
    if ((config->gaussian_out_layer_enable >> k) & 1) {
      const qxsim_pym_basic_config_t& b = config->gaussian_basic_config[k];
      QXSIM_RANGE("layer", k, 0, static_cast<int64_t>(config->gaussian_layer_num) - 1);
      QXSIM_RANGE("config->gaussian_basic_config[layer].start_w + config->gaussian_basic_config[layer].output_length_w",
                  static_cast<int64_t>(b.start_w) + b.output_length_w, 0, dims.gs_width[k]);
      QXSIM_RANGE("config->gaussian_basic_config[layer].start_h + config->gaussian_basic_config[layer].output_length_h",
                  static_cast<int64_t>(b.start_h) + b.output_length_h, 0, dims.gs_height[k]);
    }
  }
  return true;
}

// --- Kernels -------------------------------------------------------------------------------------

void BilinearChain(const uint8_t* source, uint32_t w, uint32_t h, int32_t count, uint8_t* const* layers) {
  // Each layer is computed from the one before it, in place in the caller's buffers, which must
  // therefore be distinct and hold the rounded-down layer size. Rows are packed at the layer
  // width.
  const uint8_t* in = source;
  uint32_t iw = w;
  uint32_t ih = h;
  for (int32_t k = 0; k < count; ++k) {
    // Rounding down drops an odd last column or row: a width of 17 gives 8 and leaves column 16
    // unread.
    const uint32_t ow = iw >> 1;
    const uint32_t oh = ih >> 1;
    uint8_t* out = layers[k];
    for (uint32_t y = 0; y < oh; ++y) {
      const uint8_t* r0 = in + static_cast<size_t>(2 * y) * iw;
      const uint8_t* r1 = r0 + iw;
      uint8_t* o = out + static_cast<size_t>(y) * ow;
      for (uint32_t x = 0; x < ow; ++x) {
        // Adding 2 before the shift rounds the mean to nearest: 1, 2, 2, 2 sum to 7, and (7 + 2)
        // >> 2 is 2.
        o[x] = static_cast<uint8_t>((r0[2 * x] + r0[2 * x + 1] + r1[2 * x] + r1[2 * x + 1] + 2) >> 2);
      }
    }
    in = out;
    iw = ow;
    ih = oh;
  }
}

namespace {

// The index that border rule `mode` reads for position i of n samples (-2 <= i < n + 2).
int64_t BorderIndex(int64_t i, int64_t n, int32_t mode) {
  // The plane needs at least one sample, or the clamp below would have its bounds reversed.
  if (i >= 0 && i < n) return i;
  if (mode == 0) {
    // Mirror without repeating the edge; a plane of fewer than three samples keeps the mirrored
    // position inside it.
    const int64_t m = i < 0 ? -i : 2 * (n - 1) - i;
    // With n = 5, positions -2, -1, 5 and 6 read 2, 1, 3 and 2. With n = 1, position -2 mirrors to
    // 2 and is clamped to 0.
    return std::clamp<int64_t>(m, 0, n - 1);
  }
  // Other modes repeat the edge sample. GaussianChain handles mode 2 itself and does not call this
  // function for positions outside the plane.
  return i < 0 ? 0 : n - 1;
}

}  // namespace

// Filters with five vertical and then five horizontal taps and keeps every second sample, feeding
// each layer into the next. The caller's buffers must hold the rounded-up sizes, with rows packed
// at the layer width.
void GaussianChain(const uint8_t* source, uint32_t w, uint32_t h, int32_t count, int32_t pad_mode, uint8_t pad,
                   const qxsim_pym_filter_coef_t& coef, uint8_t* const* layers) {
  const uint8_t* in = source;
  uint32_t iw = w;
  uint32_t ih = h;
  const uint32_t s = coef.right_shift;
  // Half of the final divisor, for rounding to nearest. A shift of 0 needs its own case, because
  // shifting by -1 is undefined.
  const int32_t rnd = s > 0 ? 1 << (s - 1) : 0;
  // Both scratch buffers live outside the loop, so that the smaller later layers reuse the storage
  // of the first.
  std::vector<uint8_t> work;
  std::vector<int32_t> t;
  for (int32_t k = 0; k < count; ++k) {
    const uint32_t ow = (iw + 1) / 2;
    const uint32_t oh = (ih + 1) / 2;
    uint8_t* out = layers[k];
    // An empty plane ends the chain; BorderIndex could not handle it.
    if (iw == 0 || ih == 0) return;
    // The working plane: two samples more on every side.
    const size_t ww = static_cast<size_t>(iw) + 4;
    const size_t wh = static_cast<size_t>(ih) + 4;
    // Filling with pad first means that mode 2 only has to leave the border alone, while the other
    // modes overwrite it.
    work.assign(ww * wh, pad);
    for (int64_t r = -2; r < static_cast<int64_t>(ih) + 2; ++r) {
      uint8_t* row = work.data() + static_cast<size_t>(r + 2) * ww;
      if (pad_mode == 2 && (r < 0 || r >= ih)) continue;
      const uint8_t* src = in + static_cast<size_t>(BorderIndex(r, ih, pad_mode)) * iw;
      for (int64_t c = -2; c < static_cast<int64_t>(iw) + 2; ++c) {
        if (pad_mode == 2 && (c < 0 || c >= iw)) continue;
        row[c + 2] = src[BorderIndex(c, iw, pad_mode)];
      }
    }
    t.resize(ww);
    for (uint32_t y = 0; y < oh; ++y) {
      const uint8_t* rows[5];
      // The two-row margin shifts the index, so these are source rows 2y - 2 to 2y + 2. For 5
      // rows, the last output row y = 2 uses working rows 4 to 8, and 8 is the last of the 9.
      for (int j = 0; j < 5; ++j) rows[j] = work.data() + (static_cast<size_t>(2 * y) + j) * ww;
      // The margin columns are summed too, because the horizontal taps of the first and last
      // outputs read them.
      for (size_t c = 0; c < ww; ++c) {
        t[c] = coef.vertical[0] * rows[0][c] + coef.vertical[1] * rows[1][c] + coef.vertical[2] * rows[2][c] +
               coef.vertical[3] * rows[3][c] + coef.vertical[4] * rows[4][c];
      }
      uint8_t* o = out + static_cast<size_t>(y) * ow;
      for (uint32_t x = 0; x < ow; ++x) {
        // Offset 2x in the padded row is source column 2x - 2, so the middle tap p[2] falls on
        // column 2x.
        const int32_t* p = t.data() + 2 * static_cast<size_t>(x);
        const int32_t a = coef.horizon[0] * p[0] + coef.horizon[1] * p[1] + coef.horizon[2] * p[2] +
                          coef.horizon[3] * p[3] + coef.horizon[4] * p[4];
        // The single shift covers the gain of both passes. Taps 1, 4, 6, 4, 1 in both directions
        // with shift 8 turn a flat 100 into 25600, then (25600 + 128) >> 8 = 100. Negative taps
        // can leave 0 to 255, hence the clamp.
        o[x] = static_cast<uint8_t>(std::clamp((a + rnd) >> s, 0, 255));
      }
    }
    in = out;
    iw = ow;
    ih = oh;
  }
}

// Bilinear resampling with positions in 1/65536 of a source sample. The caller must provide out_h
// rows of stride bytes in dst; only the source side is bounded here, by clamping coordinates.
void ResampleRoi(const uint8_t* source, uint32_t pitch, uint32_t source_w, uint32_t source_h, int32_t top, int32_t left,
                 uint32_t out_w, uint32_t out_h, uint32_t step_h, uint32_t step_v, int32_t phase_h, int32_t phase_v,
                 uint8_t* dst, size_t stride) {
  // With an empty source, the unsigned subtractions below would wrap; dst is left as it was.
  if (source_w == 0 || source_h == 0) return;
  const int64_t last_col = source_w - 1;
  const int64_t last_row = source_h - 1;
  // Column positions and weights, the same for every row.
  std::vector<uint32_t> c0(out_w), c1(out_w);
  std::vector<int32_t> wx(out_w);
  for (uint32_t j = 0; j < out_w; ++j) {
    // With step 98304 and phase 0, j = 3 gives 294912: whole part 4 and weight 128, so the sample
    // lies halfway between columns left + 4 and left + 5.
    const int64_t fx = phase_h + static_cast<int64_t>(j) * step_h;
    const int64_t cx = left + (fx >> 16);
    c0[j] = static_cast<uint32_t>(std::clamp<int64_t>(cx, 0, last_col));
    // Each neighbour is clamped separately. At the last column both are the same sample, so the
    // weight has no effect there.
    c1[j] = static_cast<uint32_t>(std::clamp<int64_t>(cx + 1, 0, last_col));
    wx[j] = static_cast<int32_t>((fx >> 8) & 255);
  }
  for (uint32_t i = 0; i < out_h; ++i) {
    const int64_t fy = phase_v + static_cast<int64_t>(i) * step_v;
    const int64_t ry = top + (fy >> 16);
    const int32_t wy = static_cast<int32_t>((fy >> 8) & 255);
    // Row positions beyond the plane repeat its first or last row, in the same way as the columns.
    const uint8_t* r0 = source + static_cast<size_t>(std::clamp<int64_t>(ry, 0, last_row)) * pitch;
    const uint8_t* r1 = source + static_cast<size_t>(std::clamp<int64_t>(ry + 1, 0, last_row)) * pitch;
    uint8_t* o = dst + static_cast<size_t>(i) * stride;
    for (uint32_t j = 0; j < out_w; ++j) {
      // The vertical blend stays scaled by 256 so that rounding happens just once, at the end. The
      // largest scaled value, 255 * 65536, fits easily in 32 bits.
      const int32_t a = r0[c0[j]] * 256 + (r1[c0[j]] - r0[c0[j]]) * wy;
      const int32_t b = r0[c1[j]] * 256 + (r1[c1[j]] - r0[c1[j]]) * wy;
      const int32_t v = a * 256 + (b - a) * wx[j];
      // Neighbours 100 and 200 with wx = 128 and wy = 0 give a = 25600, b = 51200 and v = 9830400,
      // which becomes 150.
      o[j] = static_cast<uint8_t>((v + 32768) >> 16);
    }
  }
}

// The result is packed at w + 2, and source sample (r, c) moves to (r + 1, c + 1), so callers must
// add 1 to their top and left.
std::vector<uint8_t> EdgeReplicatedCopy(const uint8_t* source, uint32_t w, uint32_t h) {
  const size_t ow = static_cast<size_t>(w) + 2;
  std::vector<uint8_t> out(ow * (static_cast<size_t>(h) + 2), 0);
  if (w == 0 || h == 0) return out;
  for (uint32_t r = 0; r < h; ++r) {
    uint8_t* row = out.data() + (static_cast<size_t>(r) + 1) * ow;
    std::memcpy(row + 1, source + static_cast<size_t>(r) * w, w);
    // The side columns must be filled before the top and bottom rows are copied, since those
    // copies then carry the corners along.
    row[0] = row[1];
    row[w + 1] = row[w];
  }
  std::memcpy(out.data(), out.data() + ow, ow);
  std::memcpy(out.data() + (static_cast<size_t>(h) + 1) * ow, out.data() + static_cast<size_t>(h) * ow, ow);
  return out;
}

// --- Model ---------------------------------------------------------------------------------------

namespace {

// A negative factor counts as 0, so a product of two negative numbers cannot turn into a large
// size.
size_t Bytes(int64_t a, int64_t b) { return static_cast<size_t>(std::max<int64_t>(a, 0) * std::max<int64_t>(b, 0)); }

}  // namespace

// Relies on a configuration that has passed checkVorlekPyramidConfigLegacy, because strides and
// heights go straight into allocation sizes. Basic layer planes are allocated whether enabled or
// not, ROI planes only when enabled.
qxsim_pyramid_q8::qxsim_pyramid_q8(const qxsim_pym_vorlek_config_t& configuration)
    : qxsim_pyramid(QXSIM_MARCH_V31, configuration.input_height, configuration.input_width), config(configuration) {
  for (uint32_t k = 0; k < 5; ++k) {
    const qxsim_pym_basic_config_t& b = config.bilinear_basic_config[k];
    bl_y[k].assign(Bytes(b.output_length_h, b.stride), 0);
    bl_u[k].assign(Bytes(b.stride / 2, b.output_length_h / 2), 0);
    bl_v[k].assign(Bytes(b.stride / 2, b.output_length_h / 2), 0);
    bl_uv[k].assign(Bytes(b.output_length_h / 2, b.stride), 0);
    const qxsim_pym_basic_config_t& g = config.gaussian_basic_config[k];
    gs_y[k].assign(Bytes(g.output_length_h, g.stride), 0);
    // The halves are rounded up, with the addition done in 64 bits so that a stride of 2147483647
    // in a disabled record does not overflow.
    gs_u[k].assign(Bytes((static_cast<int64_t>(g.stride) + 1) / 2, (static_cast<int64_t>(g.output_length_h) + 1) / 2),
                   0);
    gs_v[k].assign(gs_u[k].size(), 0);
    gs_uv[k].assign(Bytes((static_cast<int64_t>(g.output_length_h) + 1) / 2, g.stride), 0);
  }
  auto size_roi = [](const qxsim_pym_vorlek_roi_config_t& r, bool enabled, bool bypass, std::vector<uint8_t>& y,
                     std::vector<uint8_t>& u, std::vector<uint8_t>& v, std::vector<uint8_t>& uv) {
    // A disabled layer keeps empty vectors; a bypassed one gets only its luma plane.
    if (!enabled) return;
    y.assign(Bytes(r.out_h, r.stride), 0);
    if (bypass) return;
    u.assign(Bytes(r.stride / 2, r.out_h / 2), 0);
    v.assign(u.size(), 0);
    uv.assign(Bytes(r.stride, r.out_h / 2), 0);
  };
  for (uint32_t i = 0; i < 6; ++i) {
    size_roi(config.ds_roi_config[i], (config.ds_layer_en >> i) & 1u, (config.ds_uv_bypass >> i) & 1u, ds_y[i], ds_u[i],
             ds_v[i], ds_uv[i]);
  }
  size_roi(config.us_roi_config[0], config.us_layer_en & 1u, config.us_uv_bypass & 1u, us_y, us_u, us_v, us_uv);
  // Kept as members because process() needs the same sizes for its working planes.
  const LayerDims d = ComputeDims(config.input_width, config.input_height);
  bl_width = d.bl_width;
  bl_height = d.bl_height;
  gs_width = d.gs_width;
  gs_height = d.gs_height;
  bl_uv_width = d.bl_uv_width;
  bl_uv_height = d.bl_uv_height;
  gs_uv_width = d.gs_uv_width;
  gs_uv_height = d.gs_uv_height;
}

// Copies the luma and splits the chroma into separate planes. y must point to w * h readable
// bytes; uv may be null, in which case both chroma planes stay zero.
void qxsim_pyramid_q8::SetInput(const uint8_t* y, const uint8_t* uv) {
  const uint32_t w = img_width;
  const uint32_t h = img_height;
  const size_t pixels = static_cast<size_t>(w) * h;
  if (config.input_format == 1) {
    y_data.assign(pixels, 0);
    u_data.assign(pixels / 4, 0);
    v_data.assign(pixels / 4, 0);
    std::memcpy(y_data.data(), y, pixels);
    if (uv != nullptr && w >= 2) qxsim_ipu::SplitChromaPlanes(uv, w / 2, h, u_data.data(), v_data.data());
  } else if (config.input_format == 2) {
    y_data.assign(pixels, 0);
    // In 4:2:2 chroma is halved only horizontally, so each plane holds twice as many samples as in
    // 4:2:0.
    u_data.assign(pixels / 2, 0);
    v_data.assign(pixels / 2, 0);
    std::memcpy(y_data.data(), y, pixels);
    if (uv != nullptr) qxsim_ipu::SplitChromaPlanes(uv, w, h, u_data.data(), v_data.data());
  } else {
    // Planes stored by an earlier call are left in place.
    std::cerr << "vorlek input image format illegal. Only yuv420sp and yuv422sp are supported." << std::endl;
  }
}

namespace {

qxsim_pym_vorlek_roi_config_t ChromaRoi(const qxsim_pym_vorlek_roi_config_t& r) {
  // The scaling factors are kept unchanged, since source and output are both halved.
  qxsim_pym_vorlek_roi_config_t c = r;
  c.left = r.left >> 1;
  c.top = r.top >> 1;
  // The bit lost in halving left moves into the phase: left = 5 with phase 0 becomes left 2 with
  // phase 32768, that is 2.5. The same arithmetic holds for left = -1, which process() can
  // produce.
  c.phase_horizon = static_cast<int32_t>(((static_cast<int64_t>(r.left & 1) * 65536) + r.phase_horizon) >> 1);
  c.phase_vertical = static_cast<int32_t>(((static_cast<int64_t>(r.top & 1) * 65536) + r.phase_vertical) >> 1);
  c.out_w = r.out_w >> 1;
  c.out_h = r.out_h >> 1;
  c.stride = r.stride >> 1;
  return c;
}

qxsim_pym_basic_config_t HalfBasic(const qxsim_pym_basic_config_t& b) {
  // The initializer is positional, so its order must follow the member order of the record.
  return {b.start_h / 2, b.start_w / 2, b.output_length_h / 2, b.output_length_w / 2, b.stride / 2};
}

// One plane with its size and pitch.
struct PlaneView {
  // Borrowed, not owned: the buffer behind it must outlive the view. Rows are packed, so w also
  // serves as the pitch.
  const uint8_t* data = nullptr;
  uint32_t w = 0;
  uint32_t h = 0;
};

// Copies the window of a basic layer out of its layer plane into dst at the record's stride.
void CopyWindow(const PlaneView& layer, const qxsim_pym_basic_config_t& b, std::vector<uint8_t>& dst) {
  // The guards repeat part of the configuration check, so a bad window yields fewer rows instead
  // of an access outside either buffer.
  if (b.output_length_h <= 0 || b.output_length_w <= 0 || b.start_h < 0 || b.start_w < 0) return;
  const size_t stride = static_cast<size_t>(std::max(b.stride, 0));
  for (int32_t r = 0; r < b.output_length_h; ++r) {
    const int64_t sr = static_cast<int64_t>(b.start_h) + r;
    if (sr >= layer.h) break;
    const size_t at = static_cast<size_t>(r) * stride;
    // A window reaching past the right edge is narrowed; one starting beyond it gives n <= 0 and
    // ends the copy.
    const int64_t n = std::min<int64_t>(b.output_length_w, static_cast<int64_t>(layer.w) - b.start_w);
    if (n <= 0 || at + static_cast<size_t>(n) > dst.size()) break;
    std::memcpy(dst.data() + at, layer.data + static_cast<size_t>(sr) * layer.w + b.start_w, static_cast<size_t>(n));
  }
}

// Runs the resampler of a ROI record into dst, bounded by the destination's rows.
void Resample(const PlaneView& source, const qxsim_pym_vorlek_roi_config_t& r, int32_t top, int32_t left,
              uint32_t step_h, uint32_t step_v, std::vector<uint8_t>& dst) {
  // An empty destination marks a plane the constructor did not allocate, and a zero stride would
  // break the division below.
  if (r.stride <= 0 || dst.empty()) return;
  const size_t stride = static_cast<size_t>(r.stride);
  // Width is limited to the stride and height to the rows that fit, because ResampleRoi does not
  // check its destination.
  const uint32_t out_w = static_cast<uint32_t>(std::min<size_t>(r.out_w, stride));
  const uint32_t out_h = static_cast<uint32_t>(std::min<size_t>(r.out_h, dst.size() / stride));
  ResampleRoi(source.data, source.w, source.w, source.h, top, left, out_w, out_h, step_h, step_v, r.phase_horizon,
              r.phase_vertical, dst.data(), stride);
}

}  // namespace

// Derives the chroma records, builds both pyramids for the three planes, then cuts the basic
// windows, resamples the ROI layers and finally interleaves chroma. The order matters, as ROI
// layers may read from the pyramids.
void qxsim_pyramid_q8::process() {
  if (y_data.empty()) return;  // no input yet: the outputs stay as they are
  const uint32_t w = config.input_width;
  const uint32_t h = config.input_height;
  const uint32_t cw = w >> 1;
  const uint32_t ch = h >> 1;
  // 4:2:0 chroma: a yuv422sp input is converted into working planes, the stored input stays.
  std::vector<uint8_t> u420;
  std::vector<uint8_t> v420;
  const uint8_t* u_plane = u_data.data();
  const uint8_t* v_plane = v_data.data();
  if (config.input_format == 2) {
    u420.resize(static_cast<size_t>(cw) * ch);
    v420.resize(u420.size());
    for (uint32_t r = 0; r < ch; ++r) {
      for (uint32_t j = 0; j < cw; ++j) {
        const size_t a = static_cast<size_t>(2 * r) * cw + j;
        // Rows 2r and 2r + 1 are averaged with halves rounded up: 10 and 11 give 11.
        u420[static_cast<size_t>(r) * cw + j] = static_cast<uint8_t>((u_data[a] + u_data[a + cw] + 1) >> 1);
        v420[static_cast<size_t>(r) * cw + j] = static_cast<uint8_t>((v_data[a] + v_data[a + cw] + 1) >> 1);
      }
    }
    u_plane = u420.data();
    v_plane = v420.data();
  }

  for (uint32_t i = 0; i < 6; ++i) {
    ds_roi_uv[i] = ChromaRoi(config.ds_roi_config[i]);
    ds_enable[i] = (config.ds_layer_en >> i) & 1u;
    ds_uv_enable[i] = ds_enable[i] && ((config.ds_uv_bypass >> i) & 1u) == 0;
  }
  // A reference, so the folding below changes the stored configuration. A repeated call finds
  // phases that are no longer negative and does not shift the region again.
  qxsim_pym_vorlek_roi_config_t& u = config.us_roi_config[0];
  // The position stays the same: a phase of -16384 becomes 49152 with top reduced by 1, still a
  // quarter sample above the old top.
  if (u.phase_vertical < 0) {
    u.phase_vertical += 65536;
    u.top -= 1;
  }
  if (u.phase_horizon < 0) {
    u.phase_horizon += 65536;
    u.left -= 1;
  }
  // The chroma record must be derived after the folding, so that it halves the adjusted values.
  us_roi_uv = ChromaRoi(u);
  us_enable = config.us_layer_en & 1u;
  us_uv_enable = us_enable && (config.us_uv_bypass & 1u) == 0;
  for (uint32_t k = 0; k < 5; ++k) {
    bl_basic_uv[k] = HalfBasic(config.bilinear_basic_config[k]);
    gs_basic_uv[k] = HalfBasic(config.gaussian_basic_config[k]);
  }

  // The pyramids of the three planes: plane 0 luma, 1 U, 2 V; each layer at a pitch of its width.
  const PlaneView inputs[3] = {{y_data.data(), w, h}, {u_plane, cw, ch}, {v_plane, cw, ch}};
  std::array<std::array<std::vector<uint8_t>, 5>, 3> bl_work, gs_work;
  std::array<std::array<PlaneView, 5>, 3> bl_layers, gs_layers;
  // The counts are clamped to the five entries of the pointer arrays passed to the chains.
  const int32_t bl_count = std::clamp(config.bilinear_layer_num, 0, 5);
  const int32_t gs_count = std::clamp(config.gaussian_layer_num, 0, 5);
  for (int p = 0; p < 3; ++p) {
    uint8_t* bl_ptrs[5];
    uint8_t* gs_ptrs[5];
    for (uint32_t k = 0; k < 5; ++k) {
      const uint32_t bw = p == 0 ? bl_width[k] : bl_uv_width[k];
      const uint32_t bh = p == 0 ? bl_height[k] : bl_uv_height[k];
      const uint32_t gw = p == 0 ? gs_width[k] : gs_uv_width[k];
      const uint32_t gh = p == 0 ? gs_height[k] : gs_uv_height[k];
      // The extra byte keeps the vector non-empty when a small chroma layer has size 0.
      bl_work[p][k].assign(static_cast<size_t>(bw) * bh + 1, 0);
      gs_work[p][k].assign(static_cast<size_t>(gw) * gh + 1, 0);
      bl_ptrs[k] = bl_work[p][k].data();
      gs_ptrs[k] = gs_work[p][k].data();
      // Views are recorded for all five layers. Those beyond the layer count stay zero-filled,
      // because the chains do not reach them.
      bl_layers[p][k] = {bl_ptrs[k], bw, bh};
      gs_layers[p][k] = {gs_ptrs[k], gw, gh};
    }
    BilinearChain(inputs[p].data, inputs[p].w, inputs[p].h, bl_count, bl_ptrs);
    const qxsim_pym_filter_coef_t& coef = p == 0 ? config.gaussian_filter_coef_y : config.gaussian_filter_coef_uv;
    GaussianChain(inputs[p].data, inputs[p].w, inputs[p].h, gs_count, config.pad_mode,
                  static_cast<uint8_t>(config.pad_value & 0xffu), coef, gs_ptrs);
  }

  for (uint32_t k = 0; k < 5; ++k) {
    // Bit k selects layer k; the window is taken from the pyramid plane, and chroma uses the
    // halved record.
    if ((config.bilinear_out_layer_enable >> k) & 1) {
      CopyWindow(bl_layers[0][k], config.bilinear_basic_config[k], bl_y[k]);
      if (((config.bilinear_out_uv_bypass >> k) & 1) == 0) {
        CopyWindow(bl_layers[1][k], bl_basic_uv[k], bl_u[k]);
        CopyWindow(bl_layers[2][k], bl_basic_uv[k], bl_v[k]);
      }
    }
    if ((config.gaussian_out_layer_enable >> k) & 1) {
      CopyWindow(gs_layers[0][k], config.gaussian_basic_config[k], gs_y[k]);
      if (((config.gaussian_out_uv_bypass >> k) & 1) == 0) {
        CopyWindow(gs_layers[1][k], gs_basic_uv[k], gs_u[k]);
        CopyWindow(gs_layers[2][k], gs_basic_uv[k], gs_v[k]);
      }
    }
  }

  // The same selector serves luma and chroma; p picks the plane, so a chroma ROI reads the
  // matching layer of the U or V pyramid.
  auto source_of = [&](const qxsim_pym_vorlek_roi_config_t& r, int p) -> PlaneView {
    if (r.basic_sel == 1 && r.basic_layer < 5) return bl_layers[p][r.basic_layer];
    if (r.basic_sel == 2 && r.basic_layer < 5) return gs_layers[p][r.basic_layer];
    return inputs[p];
  };
  for (uint32_t i = 0; i < 6; ++i) {
    if (!ds_enable[i]) continue;
    const qxsim_pym_vorlek_roi_config_t& r = config.ds_roi_config[i];
    Resample(source_of(r, 0), r, r.top, r.left, r.factor_horizon + 65536, r.factor_vertical + 65536, ds_y[i]);
  }
  if (us_enable) {
    // Upsampling reads from the input plane, not from a pyramid layer. The replicated border gives
    // a top or left of -1 a valid sample to read.
    const std::vector<uint8_t> copy = EdgeReplicatedCopy(y_data.data(), w, h);
    // Adding 1 to top and left makes up for the border of the copy: a folded top of -1 becomes row
    // 0.
    Resample({copy.data(), w + 2, h + 2}, u, u.top + 1, u.left + 1, u.factor_horizon, u.factor_vertical, us_y);
  }
  for (int p = 1; p <= 2; ++p) {
    for (uint32_t i = 0; i < 6; ++i) {
      if (!ds_enable[i] || !ds_uv_enable[i]) continue;
      const qxsim_pym_vorlek_roi_config_t& r = ds_roi_uv[i];
      Resample(source_of(r, p), r, r.top, r.left, r.factor_horizon + 65536, r.factor_vertical + 65536,
               p == 1 ? ds_u[i] : ds_v[i]);
    }
    if (us_enable && us_uv_enable) {
      // For a yuv422sp input this is the converted 4:2:0 plane, not the stored one.
      const std::vector<uint8_t> copy = EdgeReplicatedCopy(inputs[p].data, cw, ch);
      const qxsim_pym_vorlek_roi_config_t& r = us_roi_uv;
      Resample({copy.data(), cw + 2, ch + 2}, r, r.top + 1, r.left + 1, r.factor_horizon, r.factor_vertical,
               p == 1 ? us_u : us_v);
    }
  }

  // n is the chroma stride, so row padding is interleaved as well and each uv row fills the full
  // luma stride.
  auto interleave = [](int64_t rows, int64_t n, const std::vector<uint8_t>& pu, const std::vector<uint8_t>& pv,
                       std::vector<uint8_t>& uv) {
    if (rows <= 0 || n <= 0) return;
    qxsim_ipu::InterleaveChroma(pu, pv, static_cast<size_t>(rows * n), uv);
  };
  for (uint32_t k = 0; k < 5; ++k) {
    // Basic layers are tested by allocation, not by their enable bit, so a disabled layer with a
    // sized record is interleaved from its zero-filled planes.
    if (!bl_uv[k].empty())
      interleave(bl_basic_uv[k].output_length_h, bl_basic_uv[k].stride, bl_u[k], bl_v[k], bl_uv[k]);
    if (!gs_uv[k].empty())
      interleave(gs_basic_uv[k].output_length_h, gs_basic_uv[k].stride, gs_u[k], gs_v[k], gs_uv[k]);
  }
  for (uint32_t i = 0; i < 6; ++i) {
    // Disabled or bypassed ROI layers have no chroma planes to read, so the enable flag is what
    // decides here.
    if (ds_uv_enable[i]) interleave(ds_roi_uv[i].out_h, ds_roi_uv[i].stride, ds_u[i], ds_v[i], ds_uv[i]);
  }
  if (us_uv_enable) interleave(us_roi_uv.out_h, us_roi_uv.stride, us_u, us_v, us_uv);
}

}  // namespace qxsim_q8_ipu
