// The scaler unit models: output layout, the shared stages, the Q7 model with its limit checks
// and the Q7A model.
#include "sim/image_units/scaler.h"

#include <algorithm>
#include <cstring>
#include <iostream>

#include "runtime/base/status.h"
#include "sim/image_units/chroma_conversion.h"

namespace qxsim_ipu {

namespace {

// Reads past either end of the plane give 0, so a stage can run on a plane that is shorter than
// its loops expect, or empty, and still produce defined samples.
int32_t At(const Plane& p, int64_t i) { return i >= 0 && i < static_cast<int64_t>(p.size()) ? p[i] : 0; }

// A negative count gives an empty plane; otherwise all samples start at 0, which is what stays
// wherever a stage writes nothing.
Plane Sized(int64_t n) { return Plane(static_cast<size_t>(std::max<int64_t>(n, 0)), 0); }

// Fits the plane to exactly count samples: a longer input is cut off, a shorter one is followed by
// zeros. The stages index by the sizes they were given, so this fixes the length they rely on.
Plane CopyPlane(const Plane& in, int64_t count) {
  Plane out = Sized(count);
  const int64_t inside = std::min<int64_t>(count, static_cast<int64_t>(in.size()));
  if (inside > 0) std::copy(in.begin(), in.begin() + inside, out.begin());
  return out;
}

// x >> n for any n (32 bits and more give 0).
int64_t Shr(int64_t x, uint32_t n) { return n >= 32 ? 0 : x >> n; }

// out[r × G + k] = sum of n = 2^shift neighbours in[r × L + k·n ...] >> shift, for R rows.
Plane PreScaleX(const Plane& in, int64_t rows, int64_t l, uint32_t shift) {
  // Samples after the last full group are dropped: with l = 10 and shift = 2, g is 2, and samples
  // 8 and 9 of the row are not used. A row shorter than one group gives an empty plane, which
  // later stages read as zeros through At.
  const int64_t g = Shr(l, shift);
  if (g == 0) return Plane();
  if (shift == 0) return CopyPlane(in, rows * l);
  const int64_t n = int64_t{1} << shift;
  Plane out = Sized(rows * g);
  for (int64_t r = 0; r < rows; ++r) {
    for (int64_t k = 0; k < g; ++k) {
      int64_t sum = 0;
      for (int64_t t = 0; t < n; ++t) sum += At(in, r * l + k * n + t);
      // The shift truncates instead of rounding: 10 + 11 + 12 + 14 = 47, and 47 >> 2 gives 11.
      out[r * g + k] = static_cast<int32_t>(sum >> shift);
    }
  }
  return out;
}

// out[r × L + c] = sum of n = 2^shift rows >> shift, for R = rows >> shift output rows.
Plane PreScaleY(const Plane& in, int64_t rows, int64_t l, uint32_t shift) {
  // Works like PreScaleX with groups of rows: rows after the last full group are dropped, and too
  // few rows for one group give an empty plane.
  const int64_t out_rows = Shr(rows, shift);
  if (out_rows == 0) return Plane();
  if (shift == 0) return CopyPlane(in, rows * l);
  const int64_t n = int64_t{1} << shift;
  Plane out = Sized(out_rows * l);
  for (int64_t r = 0; r < out_rows; ++r) {
    for (int64_t c = 0; c < l; ++c) {
      int64_t sum = 0;
      for (int64_t t = 0; t < n; ++t) sum += At(in, (r * n + t) * l + c);
      out[r * l + c] = static_cast<int32_t>(sum >> shift);
    }
  }
  return out;
}

// Keeps the low 8 bits of each sample without clamping, so the caller must pass samples that
// already lie in 0-255. Samples missing from the plane become 0.
std::vector<uint8_t> Bytes(const Plane& p, int64_t count) {
  std::vector<uint8_t> out(static_cast<size_t>(std::max<int64_t>(count, 0)), 0);
  const int64_t inside = std::min<int64_t>(count, static_cast<int64_t>(p.size()));
  for (int64_t i = 0; i < inside; ++i) out[i] = static_cast<uint8_t>(p[i]);
  return out;
}

// Only prints; the models carry on after a mismatch. With cropping on, InputFits then refuses a
// scaler input larger than the window and accepts a smaller one.
void SizeWarning(const crop_config& crop, const scale_config& scale) {
  const uint32_t ch = crop.ed_h - crop.st_h;
  const uint32_t cw = crop.ed_w - crop.st_w;
  if (scale.st_h != ch || scale.st_w != cw) {
    std::cerr << "WARNING: IPU scaler input size does not match crop module output size! " << ch << "x" << cw
              << " != " << scale.st_h << "x" << scale.st_w << ". This may cause undefined IPU behavior! " << std::endl;
  }
}

// Whether the scaler's input fits the image it reads: the crop window, or the whole source.
bool InputFits(const crop_config& crop, const scale_config& scale) {
  // The subtraction is unsigned, so an end before its start would wrap to a huge size and pass.
  // Both models refuse such windows before they call this.
  const uint64_t rows = crop.crop_en ? static_cast<uint64_t>(crop.ed_h) - crop.st_h : crop.h;
  const uint64_t cols = crop.crop_en ? static_cast<uint64_t>(crop.ed_w) - crop.st_w : crop.w;
  return scale.st_h <= rows && scale.st_w <= cols;
}

// The luma and interleaved chroma destinations from the output planes.
void StoreLuma(uint8_t* luma, const Plane& yo, int64_t count) {
  // Writes count bytes in any case: where the plane ends early, for instance because a stage
  // returned an empty one, the rest of the image is set to 0.
  const int64_t inside = std::min<int64_t>(count, static_cast<int64_t>(yo.size()));
  for (int64_t i = 0; i < inside; ++i) luma[i] = static_cast<uint8_t>(yo[i]);
  for (int64_t i = std::max<int64_t>(inside, 0); i < count; ++i) luma[i] = 0;
}

}  // namespace

// The base version has no model to run: it reports the call and leaves the output as it was. The
// Q7 and Q7A classes define the versions that do the work.
void qxsim_scaler::process() { std::cerr << "call scaler process with ambiguous architecture!" << std::endl; }

// Sizes the output and calls model(luma, chroma) with two destinations whose rows are packed at
// the output width. When the stride is wider than the image, the model writes into temporary
// planes and the rows are spread out afterwards, so the models need no knowledge of the stride.
template <typename Model>
void qxsim_scaler::Run(Model&& model) {
  output.clear();
  const uint32_t stride = Stride();
  const uint32_t ow = scale.ed_w;
  const uint32_t oh = scale.ed_h;
  // Luma takes stride × oh bytes and interleaved chroma half as much, hence the factor 3 / 2:
  // stride 1280 and 720 rows give 1382400 bytes. The product is formed in 32 bits and can wrap;
  // the 64-bit comparison below detects that, because a wrapped size is smaller than the true one.
  output.assign(static_cast<uint32_t>(oh * 3u * stride) / 2u, 0);
  // No source yet: the output stays zero.
  const size_t pixels = static_cast<size_t>(crop.h) * crop.w;
  if (y.size() < pixels || u.size() < pixels / 2 || v.size() < pixels / 2) return;
  // Sizes past 32 bits: no output.
  if (stride < ow || static_cast<uint64_t>(oh) * 3 * stride / 2 > output.size()) return;
  // Rows without padding already have the layout the model writes, so it can fill the output
  // directly.
  if (stride == ow) {
    model(output.data(), output.data() + static_cast<size_t>(stride) * oh);
    return;
  }
  // One interleaved chroma row holds ow / 2 pairs, that is ow bytes for an even width, and there
  // is one such row for two luma rows.
  std::vector<uint8_t> luma(static_cast<size_t>(ow) * oh, 0);
  std::vector<uint8_t> chroma(static_cast<size_t>(ow) * (oh / 2), 0);
  model(luma.data(), chroma.data());
  // For ow = 1300 and a stride of 1312, row r starts at r × 1312 and its last 12 bytes keep the
  // zeros from the assign above.
  for (uint32_t r = 0; r < oh; ++r)
    std::memcpy(output.data() + static_cast<size_t>(r) * stride, luma.data() + static_cast<size_t>(r) * ow, ow);
  // The chroma plane begins after oh full luma strides, padding included, and uses the same
  // stride.
  for (uint32_t r = 0; r < oh / 2; ++r) {
    std::memcpy(output.data() + static_cast<size_t>(stride) * oh + static_cast<size_t>(r) * stride,
                chroma.data() + static_cast<size_t>(r) * ow, ow);
  }
}

// Brings both input formats to one layout: full luma plus U and V planes with half the width and
// all rows. The stages after it therefore handle only 4:2:2 chroma. The caller must have checked
// that the source buffers are large enough, as Run does before it calls a model.
void LoadSourcePlanes(const crop_config& crop, const uint8_t* y, const uint8_t* u, const uint8_t* v, Plane& y0,
                      Plane& u0, Plane& v0) {
  const uint32_t pixels = crop.h * crop.w;
  y0 = Sized(pixels);
  for (uint32_t i = 0; i < pixels; ++i) y0[i] = y[i];
  std::vector<uint8_t> u422;
  std::vector<uint8_t> v422;
  const uint8_t* us = u;
  const uint8_t* vs = v;
  // Full-width chroma is halved horizontally first; format 2 chroma is read in place. The extra
  // byte keeps the temporary buffers non-empty for an image of zero pixels.
  if (crop.input_format == 3) {
    u422.assign(pixels / 2 + 1, 0);
    v422.assign(pixels / 2 + 1, 0);
    qxsimUvConvertYuv444ToYuv422sp(u422.data(), v422.data(), static_cast<int32_t>(crop.h), static_cast<int32_t>(crop.w),
                                   u, v);
    us = u422.data();
    vs = v422.data();
  }
  u0 = Sized(pixels / 2);
  v0 = Sized(pixels / 2);
  for (uint32_t i = 0; i < pixels / 2; ++i) {
    u0[i] = us[i];
    v0[i] = vs[i];
  }
}

// Cuts the window out of 4:2:2 planes and packs its rows at the window's width. The window must
// lie inside the image: the range test below covers the whole plane, so a window past the right
// edge would pick up samples of the next row.
void CropPlanes(const crop_config& crop, const Plane& y0, const Plane& u0, const Plane& v0, Plane& yc, Plane& uc,
                Plane& vc) {
  const int64_t ch = static_cast<int64_t>(crop.ed_h) - crop.st_h;
  const int64_t cw = static_cast<int64_t>(crop.ed_w) - crop.st_w;
  const int64_t w = crop.w;
  yc = Sized(ch * cw);
  const int64_t cw2 = cw / 2;
  // With an odd cw this size is at least ch × cw2, so the rows written at pitch cw2 still fit.
  uc = Sized(ch * cw / 2);
  vc = Sized(ch * cw / 2);
  for (int64_t r = 0; r < ch; ++r) {
    const int64_t start = (crop.st_h + r) * w + crop.st_w;
    // Rows wholly inside the plane are copied in one go; others go sample by sample through At,
    // which supplies zeros outside.
    if (start >= 0 && start + cw <= static_cast<int64_t>(y0.size())) {
      std::copy(y0.begin() + start, y0.begin() + start + cw, yc.begin() + r * cw);
    } else {
      for (int64_t c = 0; c < cw; ++c) yc[r * cw + c] = At(y0, start + c);
    }
    for (int64_t c = 0; c < cw2; ++c) {
      // Chroma rows have half the luma pitch. With w = 8, st_h = 1 and st_w = 2, luma starts at 1
      // × 8 + 2 = 10 and chroma at 4 + 1 = 5, which is row 1, column 1 of a plane 4 samples wide.
      const int64_t at = (crop.st_h + r) * w / 2 + crop.st_w / 2 + c;
      uc[r * cw2 + c] = At(u0, at);
      vc[r * cw2 + c] = At(v0, at);
    }
  }
}

// Doubles the width by repeating each sample, so 10, 20 becomes 10, 10, 20, 20. Chroma then has
// the luma width and can pass the same horizontal stages with the same step. No interpolation
// happens here.
Plane WidenChroma422To444(const Plane& in, int64_t half, int64_t rows) {
  Plane out = Sized(rows * 2 * half);
  const bool inside = rows * half <= static_cast<int64_t>(in.size());
  for (int64_t r = 0; r < rows; ++r) {
    for (int64_t c = 0; c < half; ++c) {
      out[r * 2 * half + 2 * c] = out[r * 2 * half + 2 * c + 1] = inside ? in[r * half + c] : At(in, r * half + c);
    }
  }
  return out;
}

// Resamples rows of g samples to n samples at positions counted in 1/4096 of a sample. The whole
// part selects the left neighbour and the fraction, divided by 16, is the 8-bit weight b of the
// right one. With step 6144, output 1 sits at 1.5, so i = 1 and a = b = 128, and output 2 sits
// exactly on sample 3. With no rows or columns to make, out is left untouched.
void ScaleRowsLinear(const Plane& in, Plane& out, uint32_t step, int64_t rows, int64_t n, int64_t g) {
  if (rows <= 0 || n <= 0) return;
  out = Sized(rows * n);
  for (int64_t r = 0; r < rows; ++r) {
    uint32_t p = 0;
    int64_t i = 0;
    int32_t a = 256;
    int32_t b = 0;
    // Tested once per row: a row fully inside the plane is read by pointer, any other through At.
    const bool inside = g > 0 && (r + 1) * g <= static_cast<int64_t>(in.size());
    const int32_t* row = inside ? in.data() + r * g : nullptr;
    for (int64_t k = 0; k < n; ++k) {
      // Positions stay inside the row: a step past it reads the row's last sample.
      const int64_t i0 = std::clamp<int64_t>(i, 0, std::max<int64_t>(g - 1, 0));
      const int64_t i1 = std::clamp<int64_t>(i + 1, 0, std::max<int64_t>(g - 1, 0));
      const int32_t x0 = inside ? row[i0] : At(in, r * g + i0);
      const int32_t x1 = b == 0 ? 0 : inside ? row[i1] : At(in, r * g + i1);
      // The weights add up to 256 and the division truncates: 10 and 11 at equal weights give 2688
      // / 256 = 10.
      out[r * n + k] = (a * x0 + b * x1) / 256;
      p += step;
      i = static_cast<int32_t>(p) / 4096;
      b = (static_cast<int32_t>(p) % 4096) / 16;
      a = 256 - b;
    }
  }
}

// The vertical counterpart of ScaleRowsLinear, with the same position and weight arithmetic
// applied down each column of a plane whose row pitch is l.
void ScaleColumnsLinear(const Plane& in, Plane& out, uint32_t step, int64_t rows, int64_t l) {
  if (l <= 0 || rows <= 0) return;
  out = Sized(rows * l);
  // The number of input rows comes from the plane's size, so the input must be packed at pitch l.
  // That is how rows removed by a pre-scale are taken into account. An empty plane gives an
  // all-zero result.
  const int64_t in_rows = static_cast<int64_t>(in.size()) / l;
  for (int64_t c = 0; c < l; ++c) {
    uint32_t p = 0;
    int64_t e = 0;
    int32_t a = 256;
    int32_t b = 0;
    for (int64_t j = 0; j < rows; ++j) {
      const int64_t e0 = std::max<int64_t>(std::min<int64_t>(e, in_rows - 1), 0);
      const int64_t e1 = std::max<int64_t>(std::min<int64_t>(e + 1, in_rows - 1), 0);
      const int32_t x0 = in_rows > 0 ? in[e0 * l + c] : 0;
      const int32_t x1 = b == 0 || in_rows == 0 ? 0 : in[e1 * l + c];
      out[j * l + c] = (a * x0 + b * x1) / 256;
      p += step;
      e = static_cast<int32_t>(p) / 4096;
      b = (static_cast<int32_t>(p) % 4096) / 16;
      a = 256 - b;
    }
  }
}

// Differs from ScaleRowsLinear only at a step of exactly 2 samples (8192 / 4096). There it takes
// samples 0, 1, 3, 5, ... without blending, where the general routine would take 0, 2, 4, 6, ...
void ScaleRowsLinearQ7A(const Plane& in, Plane& out, uint32_t step, int64_t rows, int64_t n, int64_t g) {
  if (rows <= 0) return;
  if (step != 8192) {
    ScaleRowsLinear(in, out, step, rows, n, g);
    return;
  }
  out = Sized(rows * n);
  for (int64_t r = 0; r < rows && n > 0; ++r) {
    out[r * n] = At(in, r * g);
    for (int64_t k = 1; k < n; ++k) out[r * n + k] = At(in, r * g + std::min<int64_t>(2 * k - 1, g - 1));
  }
}

void ScaleColumnsLinearQ7A(const Plane& in, Plane& out, uint32_t step, int64_t rows, int64_t l) {
  if (l <= 0 || rows <= 0) return;
  if (step != 8192) {
    ScaleColumnsLinear(in, out, step, rows, l);
    return;
  }
  out = Sized(rows * l);
  for (int64_t j = 0; j < rows; ++j) {
    // The same selection as in ScaleRowsLinearQ7A, applied to rows: output rows 0, 1, 2, 3 come
    // from input rows 0, 1, 3, 5.
    const int64_t src = j == 0 ? 0 : 2 * j - 1;
    for (int64_t c = 0; c < l; ++c) out[j * l + c] = At(in, src * l + c);
  }
}

// Halves the row count level times by averaging neighbouring rows. Each pass truncates, so level 2
// is not the same as PreScaleY with shift 2: the values 0, 1, 1, 2 give 0 and 1, then 0, while the
// sum of four gives 4 >> 2 = 1. An odd last row is dropped in each pass.
void PreScaleRowsByPairs(const Plane& in, Plane& out, uint32_t level, int64_t rows, int64_t l) {
  auto halve = [l](const Plane& src, int64_t src_rows) {
    Plane half = Sized(src_rows / 2 * l);
    for (int64_t r = 0; r < src_rows / 2; ++r) {
      for (int64_t c = 0; c < l; ++c) half[r * l + c] = (At(src, 2 * r * l + c) + At(src, (2 * r + 1) * l + c)) >> 1;
    }
    return half;
  };
  if (level == 0) {
    out = CopyPlane(in, rows * l);
  } else if (level == 1) {
    out = halve(in, rows);
  } else if (level == 2) {
    out = halve(halve(in, rows), rows / 2);
  } else {
    // From level 3 on, the result is a zero plane with the reduced number of rows.
    out = Sized(Shr(rows, level) * l);
  }
}

}  // namespace qxsim_ipu

namespace qxsim_q7_ipu {

using qxsim_ipu::Plane;

// Returns true when the configuration is refused. The checks do not stop at the first failure, so
// one call reports each limit that is broken.
bool qxsimCheckCropConfigLegacy(const crop_config& c) {
  bool failed = false;
  auto line = [&failed](auto... parts) {
    ((std::cerr << parts), ...);
    std::cerr << std::endl;
    failed = true;
  };
  if (c.h > 4096) line("IPU crop module input image height exceeded limit! ", c.h, " > ", 4096);
  if (c.w > 4096) line("IPU crop module input image width exceeded limit! ", c.w, " > ", 4096);
  if (c.h % 2 != 0) line("IPU crop module input image height is odd! ", c.h, "%2 != 0 ");
  if (c.w % 2 != 0) line("IPU crop module input image width is odd! ", c.w, "%2 != 0 ");
  // For h = 0 the limit h - 1 wraps to the largest 32-bit value and this line lets any start pass.
  // The end checks below still force such a window to be empty at 0.
  if (c.st_h > c.h - 1) line("IPU crop module start h exceeded limit! ", c.st_h, " > ", c.h - 1);
  if (c.st_w > c.w - 1) line("IPU crop module start w exceeded limit! ", c.st_w, " > ", c.w - 1);
  if (c.ed_h > c.h) line("IPU crop module end h exceeded limit! ", c.ed_h, " > ", c.h);
  if (c.ed_w > c.w) line("IPU crop module end w exceeded limit! ", c.ed_w, " > ", c.w);
  if (c.ed_h < c.st_h) line("IPU crop module end h ", c.ed_h, " < ", c.st_h);
  if (c.ed_w < c.st_w) line("IPU crop module end w ", c.ed_w, " < ", c.st_w);
  // For a reversed window these differences wrap, but the failure is already recorded by then, and
  // wrapping does not change whether a value is odd.
  const uint32_t ch = c.ed_h - c.st_h;
  const uint32_t cw = c.ed_w - c.st_w;
  if (ch % 2 != 0 || cw % 2 != 0) {
    line("IPU crop module output height or width is odd! output h = ", ch, ", output w = ", cw);
  }
  return failed;
}

// Returns true when the configuration is refused, after testing all limits. Accepted outputs are
// 1280 to 2560 wide and 720 to 1440 high.
bool qxsimCheckScaleConfigLegacy(const scale_config& s) {
  bool failed = false;
  auto line = [&failed](auto... parts) {
    ((std::cerr << parts), ...);
    std::cerr << std::endl;
    failed = true;
  };
  if (s.st_h > 4096) line("IPU scaler input image height exceed limit! ", s.st_h, " > ", 4096);
  if (s.st_w > 4096) line("IPU scaler input image width exceed limit! ", s.st_w, " > ", 4096);
  if (s.ed_h > 1440) line("IPU scaler output image height exceed limit! ", s.ed_h, " > ", 1440);
  if (s.ed_w > 2560) line("IPU scaler output image width exceed limit! ", s.ed_w, " > ", 2560);
  if (s.ed_h < 720) line("IPU scaler output image height exceed limit! ", s.ed_h, " < ", 720);
  if (s.ed_w < 1280) line("IPU scaler output image width exceed limit! ", s.ed_w, " < ", 1280);
  if (s.pre_scale_x > 7) line("IPU scaler pre-scale x exceed limit! ", s.pre_scale_x, " > ", 7);
  if (s.pre_scale_y > 7) line("IPU scaler pre-scale y exceed limit! ", s.pre_scale_y, " > ", 7);
  return failed;
}

// Works horizontally first: chroma is widened to luma width, the three planes are pre-scaled and
// resized in x, chroma is narrowed again, and then each plane is pre-scaled and resized in y.
// Every refusal comes before the first write, so the destinations keep what the caller put there.
int Q7ScalerModel(uint8_t* luma, uint8_t* chroma, const uint8_t* y, const uint8_t* u, const uint8_t* v,
                  const crop_config& crop, const scale_config& scale) {
  // A refused crop record ends the call here, so the scale record's messages appear only when the
  // crop record has passed.
  if (qxsimCheckCropConfigLegacy(crop)) return qxrtErrorInvalidConfig;
  if (qxsimCheckScaleConfigLegacy(scale)) return qxrtErrorInvalidConfig;
  qxsim_ipu::SizeWarning(crop, scale);
  if (crop.input_format != 2 && crop.input_format != 3) return qxrtErrorIllegalMARCH;
  const int64_t sw = scale.st_w, sh = scale.st_h, ow = scale.ed_w, oh = scale.ed_h;
  const uint32_t px = scale.pre_scale_x, py = scale.pre_scale_y;
  // Inputs the stages would read past: no output.
  if (!qxsim_ipu::InputFits(crop, scale) || (scale.bypass_x && qxsim_ipu::Shr(sw, px) < ow) ||
      (scale.bypass_y && qxsim_ipu::Shr(sh, py) < oh)) {
    // A bypassed direction is only copied, so the pre-scale must leave enough samples by itself:
    // sw = 1920 with px = 1 leaves 960 columns, too few for an output 1280 wide.
    return qxrtErrorInvalidConfig;
  }
  Plane y0, u0, v0, yc, uc, vc;
  qxsim_ipu::LoadSourcePlanes(crop, y, u, v, y0, u0, v0);
  if (crop.crop_en) {
    qxsim_ipu::CropPlanes(crop, y0, u0, v0, yc, uc, vc);
  } else {
    yc = std::move(y0);
    uc = std::move(u0);
    vc = std::move(v0);
  }
  // A bypassed direction gets step 0, which is not used because the resize is replaced by a copy.
  const uint32_t step_x = scale.bypass_x ? 0 : qxsim_ipu::ResizeStep(scale.st_w, px, scale.ed_w);
  const uint32_t step_y = scale.bypass_y ? 0 : qxsim_ipu::ResizeStep(scale.st_h, py, scale.ed_h);
  Plane uw = qxsim_ipu::WidenChroma422To444(uc, sw / 2, sh);
  Plane vw = qxsim_ipu::WidenChroma422To444(vc, sw / 2, sh);
  const int64_t g = qxsim_ipu::Shr(sw, px);
  // Without a pre-scale the planes go on as they are.
  Plane planes[3];
  if (px == 0) {
    planes[0] = std::move(yc);
    planes[1] = std::move(uw);
    planes[2] = std::move(vw);
  } else {
    planes[0] = qxsim_ipu::PreScaleX(yc, sh, sw, px);
    planes[1] = qxsim_ipu::PreScaleX(uw, sh, sw, px);
    planes[2] = qxsim_ipu::PreScaleX(vw, sh, sw, px);
  }
  for (Plane& p : planes) {
    Plane out;
    if (!scale.bypass_x) {
      qxsim_ipu::ScaleRowsLinear(p, out, step_x, sh, ow, g);
    } else {
      out = qxsim_ipu::CopyPlane(p, sh * ow);
    }
    p = std::move(out);
  }
  // Returns chroma to half width before the vertical stages. The pair mean truncates (10 and 11
  // give 10), whereas the Q7A model calls RoundedAverage at the corresponding point.
  const int64_t m = ow / 2;
  Plane narrow[2];
  for (int k = 0; k < 2; ++k) {
    narrow[k] = qxsim_ipu::Sized(sh * m);
    const Plane& x = planes[k + 1];
    const bool inside = sh * 2 * m <= static_cast<int64_t>(x.size());
    for (int64_t r = 0; r < sh; ++r) {
      for (int64_t c = 0; c < m; ++c) {
        const int64_t at = r * 2 * m + 2 * c;
        narrow[k][r * m + c] =
            inside ? (x[at] + x[at + 1]) >> 1 : (qxsim_ipu::At(x, at) + qxsim_ipu::At(x, at + 1)) >> 1;
      }
    }
  }
  const Plane* ins[3] = {&planes[0], &narrow[0], &narrow[1]};
  Plane outs[3];
  for (int k = 0; k < 3; ++k) {
    const int64_t l = k == 0 ? ow : m;
    // Declared outside the condition because q may refer to it until the end of the iteration.
    // Without a vertical pre-scale, q refers to the input plane and nothing is copied.
    Plane scaled;
    if (py != 0) scaled = qxsim_ipu::PreScaleY(*ins[k], sh, l, py);
    const Plane& q = py != 0 ? scaled : *ins[k];
    if (!scale.bypass_y) {
      qxsim_ipu::ScaleColumnsLinear(q, outs[k], step_y, oh, l);
    } else {
      outs[k] = qxsim_ipu::CopyPlane(q, oh * l);
    }
  }
  qxsim_ipu::StoreLuma(luma, outs[0], oh * ow);
  // Up to here chroma has one row per output luma row; the conversion below brings it into the
  // interleaved buffer of ow × (oh / 2) bytes.
  const std::vector<uint8_t> ub = qxsim_ipu::Bytes(outs[1], oh * m);
  const std::vector<uint8_t> vb = qxsim_ipu::Bytes(outs[2], oh * m);
  qxsim_ipu::UvConvertYuv422spToInterleaved420(chroma, ub.data(), vb.data(), static_cast<int32_t>(ow),
                                               static_cast<int32_t>(oh));
  return qxrtSuccess;
}

// The model's status is not passed on: after a refusal the output is the zeroed image that Run
// prepared.
void qxsim_scaler_q7::process() {
  Run([this](uint8_t* luma, uint8_t* chroma) {
    Q7ScalerModel(luma, chroma, y.data(), u.data(), v.data(), crop, scale);
  });
}

}  // namespace qxsim_q7_ipu

namespace qxsim_q7a_ipu {

using qxsim_ipu::Plane;

// Works vertically first, the reverse of the Q7 model, so chroma passes the vertical stages at
// half width and is widened only for the horizontal ones. The limit checks of the Q7 model are not
// applied here.
int Q7AScalerModel(uint8_t* luma, uint8_t* chroma, const uint8_t* y, const uint8_t* u, const uint8_t* v,
                   const crop_config& crop, const scale_config& scale) {
  qxsim_ipu::SizeWarning(crop, scale);
  if (crop.input_format != 2 && crop.input_format != 3) return qxrtErrorIllegalMARCH;
  const int64_t sw = scale.st_w, sh = scale.st_h, ow = scale.ed_w, oh = scale.ed_h;
  const uint32_t px = scale.pre_scale_x, py = scale.pre_scale_y;
  // Here a nonzero bypass_x selects the resizing paths and zero the plain copy; bypass_y is not
  // read.
  const bool resize = scale.bypass_x != 0;
  // Configurations without a defined result: no output.
  if (ow == 1 || oh == 1) return qxrtErrorInvalidConfig;
  // Must stay ahead of InputFits, whose unsigned window size relies on ordered bounds. It also
  // keeps the window inside the image, as CropPlanes requires.
  if (crop.crop_en && (crop.ed_h < crop.st_h || crop.ed_w < crop.st_w || crop.ed_h > crop.h || crop.ed_w > crop.w)) {
    return qxrtErrorInvalidConfig;
  }
  if (!qxsim_ipu::InputFits(crop, scale)) return qxrtErrorInvalidConfig;
  // The plain copy moves samples in sequence, so only the totals have to agree: 100 × 20 may
  // become 50 × 40, both 2000 samples.
  if (!resize && sw * sh != ow * oh) return qxrtErrorInvalidConfig;
  Plane y0, u0, v0, yc, uc, vc;
  qxsim_ipu::LoadSourcePlanes(crop, y, u, v, y0, u0, v0);
  if (crop.crop_en) {
    qxsim_ipu::CropPlanes(crop, y0, u0, v0, yc, uc, vc);
  } else {
    yc = std::move(y0);
    uc = std::move(u0);
    vc = std::move(v0);
  }
  const uint32_t step_x = qxsim_ipu::ResizeStep(scale.st_w, px, scale.ed_w);
  const uint32_t step_y = qxsim_ipu::ResizeStep(scale.st_h, py, scale.ed_h);
  Plane yo, uo, vo;
  if (!resize) {
    uo = qxsim_ipu::WidenChroma422To444(uc, sw / 2, sh);
    vo = qxsim_ipu::WidenChroma422To444(vc, sw / 2, sh);
    yo = qxsim_ipu::CopyPlane(yc, sw * sh);
    // For an odd sw the widened rows hold sw - 1 samples, so the plane is shorter than the output
    // and is filled up with zeros.
    uo.resize(static_cast<size_t>(ow * oh), 0);
    vo.resize(static_cast<size_t>(ow * oh), 0);
  } else if (sw < ow) {
    Plane yy, uy, vy;
    qxsim_ipu::ScaleColumnsLinearQ7A(yc, yy, step_y, oh, sw);
    qxsim_ipu::ScaleColumnsLinearQ7A(uc, uy, step_y, oh, sw / 2);
    qxsim_ipu::ScaleColumnsLinearQ7A(vc, vy, step_y, oh, sw / 2);
    const Plane uw = qxsim_ipu::WidenChroma422To444(uy, sw / 2, oh);
    const Plane vw = qxsim_ipu::WidenChroma422To444(vy, sw / 2, oh);
    qxsim_ipu::ScaleRowsLinearQ7A(yy, yo, step_x, oh, ow, sw);
    qxsim_ipu::ScaleRowsLinearQ7A(uw, uo, step_x, oh, ow, sw);
    qxsim_ipu::ScaleRowsLinearQ7A(vw, vo, step_x, oh, ow, sw);
  } else {
    Plane yv, uv, vv;
    qxsim_ipu::PreScaleRowsByPairs(yc, yv, py, sh, sw);
    qxsim_ipu::PreScaleRowsByPairs(uc, uv, py, sh, sw / 2);
    qxsim_ipu::PreScaleRowsByPairs(vc, vv, py, sh, sw / 2);
    Plane yy, uy, vy;
    // When the pre-scale alone reaches the output height, as with sh = 2160, py = 1 and oh = 1080,
    // the rows are taken unchanged and the resampler's row selection is skipped. The test g == ow
    // below does the same for columns.
    if (qxsim_ipu::Shr(sh, py) == oh) {
      yy = qxsim_ipu::CopyPlane(yv, oh * sw);
      uy = qxsim_ipu::CopyPlane(uv, oh * (sw / 2));
      vy = qxsim_ipu::CopyPlane(vv, oh * (sw / 2));
    } else {
      qxsim_ipu::ScaleColumnsLinearQ7A(yv, yy, step_y, oh, sw);
      qxsim_ipu::ScaleColumnsLinearQ7A(uv, uy, step_y, oh, sw / 2);
      qxsim_ipu::ScaleColumnsLinearQ7A(vv, vy, step_y, oh, sw / 2);
    }
    const Plane uw = qxsim_ipu::WidenChroma422To444(uy, sw / 2, oh);
    const Plane vw = qxsim_ipu::WidenChroma422To444(vy, sw / 2, oh);
    const int64_t g = qxsim_ipu::Shr(sw, px);
    Plane* outs[3] = {&yo, &uo, &vo};
    const Plane* ins[3] = {&yy, &uw, &vw};
    for (int k = 0; k < 3; ++k) {
      const Plane p = qxsim_ipu::PreScaleX(*ins[k], oh, sw, px);
      if (g == ow) {
        *outs[k] = qxsim_ipu::CopyPlane(p, oh * ow);
      } else {
        qxsim_ipu::ScaleRowsLinearQ7A(p, *outs[k], step_x, oh, ow, g);
      }
    }
  }
  qxsim_ipu::StoreLuma(luma, yo, oh * ow);
  const int64_t m = ow / 2;
  // The extra element keeps both buffers non-empty even when the output has no chroma samples.
  std::vector<uint8_t> u422(static_cast<size_t>(std::max<int64_t>(oh * m, 0)) + 1, 0);
  std::vector<uint8_t> v422(u422.size(), 0);
  for (int64_t r = 0; r < oh; ++r) {
    for (int64_t c = 0; c < m; ++c) {
      u422[r * m + c] = qxsim_ipu::RoundedAverage(static_cast<uint32_t>(qxsim_ipu::At(uo, r * ow + 2 * c)),
                                                  static_cast<uint32_t>(qxsim_ipu::At(uo, r * ow + 2 * c + 1)));
      v422[r * m + c] = qxsim_ipu::RoundedAverage(static_cast<uint32_t>(qxsim_ipu::At(vo, r * ow + 2 * c)),
                                                  static_cast<uint32_t>(qxsim_ipu::At(vo, r * ow + 2 * c + 1)));
    }
  }
  qxsim_ipu::UvConvertYuv422spToInterleaved420(chroma, u422.data(), v422.data(), static_cast<int32_t>(ow),
                                               static_cast<int32_t>(oh));
  return qxrtSuccess;
}

// As in the Q7 class, a refused configuration shows only as an output that stays zero.
void qxsim_scaler_q7a::process() {
  Run([this](uint8_t* luma, uint8_t* chroma) {
    Q7AScalerModel(luma, chroma, y.data(), u.data(), v.data(), crop, scale);
  });
}

}  // namespace qxsim_q7a_ipu
