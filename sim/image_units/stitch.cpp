// The stitch unit model and its export.
#include "sim/image_units/stitch.h"

#include <emmintrin.h>

#include <algorithm>
#include <iostream>

#include "runtime/base/status.h"
#include "sim/image_units/qxsim.h"

namespace qxsim_ipu {

// The gain counts in 1/256, so 256 leaves a byte unchanged. Sixteen bytes are handled at a time
// with unaligned loads and stores, and the loop at the end takes the up to 15 left over.
void GainCopy(const uint8_t* src, uint8_t* dst, uint32_t n, uint32_t gain) {
  uint32_t i = 0;
  const __m128i g = _mm_set1_epi16(static_cast<int16_t>(gain));
  const __m128i zero = _mm_setzero_si128();
  // (s·gain) >> 8 from the 32-bit product's two halves; packus clamps at 255.
  auto scaled = [&](__m128i v) {
    // For a sample of 200 and a gain of 512 the product is 102400: lo is 0x9000 and hi is 1, so
    // the halves join as 144 + 256 = 400, which is then stored as 255.
    const __m128i lo = _mm_mullo_epi16(v, g);
    const __m128i hi = _mm_mulhi_epu16(v, g);
    return _mm_or_si128(_mm_srli_epi16(lo, 8), _mm_slli_epi16(hi, 8));
  };
  for (; i + 16 <= n; i += 16) {
    const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + i));
    const __m128i a = scaled(_mm_unpacklo_epi8(x, zero));
    const __m128i b = scaled(_mm_unpackhi_epi8(x, zero));
    // packus reads its input as signed 16-bit, so a scaled value must stay below 32768. The 11-bit
    // gains from Decode reach at most 255·2047 >> 8 = 2039.
    _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + i), _mm_packus_epi16(a, b));
  }
  for (; i < n; ++i) dst[i] = StitchGain(src[i], gain);
}

// Turns the signed distance t from the seam into the weight of source 0: 128 on the seam, rising
// with t and flat beyond ±k. With k 16 and s 1024, t = 10 gives 128 + 80 = 208 and t = -10 gives
// 48. A width of 0 makes a hard edge.
int32_t RampWeight(int32_t t, int32_t k, int32_t s) {
  if (k == 0) return t >= 0 ? 255 : 0;
  // std::clamp needs its lower bound not above the upper, so k must not be negative; Decode takes
  // it from 16 unsigned bits.
  t = std::clamp(t, -k, k);
  const int32_t a = 128 + static_cast<int32_t>(static_cast<int64_t>(t) * s >> 7);
  // A weight below 0 (K·S above 16384) is the lowest weight, 0.
  return std::clamp(a, 0, 255);
}

namespace {

// Weights count in 1/256: 200 and 100 with weights 208 and 47 give 46300 >> 8 = 180. Weights that
// add up to 255 darken slightly, so two samples of 255 give 254. The cap matters when alpha and
// beta together exceed 256.
uint8_t Mix(uint32_t x0, uint32_t x1, int32_t a, int32_t b) {
  const uint32_t v = (x0 * static_cast<uint32_t>(a) + x1 * static_cast<uint32_t>(b)) >> 8;
  return static_cast<uint8_t>(v > 255 ? 255 : v);
}

struct Region {
  uint32_t mode, uv_en, roi_w, roi_h, blend_dir;
  uint32_t src0_y_stride, src1_y_stride, src0_uv_stride, src1_uv_stride, dst_y_stride, dst_uv_stride;
  int32_t ramp_width, ramp_slope;
  uint32_t y_gain0, y_gain1, y_flag, u_gain0, u_gain1, u_flag, v_gain0, v_gain1, v_flag;
};

// Unpacks one region from 16 words (64 bytes); words 1 to 8 are not read. Word 0 holds, from the
// top, 3 bits of mode, 1 of uv_en, 13 of width, 13 of height and 2 of direction, so 0x61400780 is
// mode 3, no chroma, 640x480, direction 0.
Region Decode(const uint32_t* w) {
  Region r{};
  r.mode = w[0] >> 29;
  r.uv_en = (w[0] >> 28) & 1;
  r.roi_w = (w[0] >> 15) & 0x1fff;
  r.roi_h = (w[0] >> 2) & 0x1fff;
  r.blend_dir = w[0] & 3;
  r.src0_y_stride = w[9] >> 16;
  r.src1_y_stride = w[9] & 0xffff;
  r.src0_uv_stride = w[10] >> 16;
  r.src1_uv_stride = w[10] & 0xffff;
  r.dst_y_stride = w[11] >> 16;
  r.dst_uv_stride = w[11] & 0xffff;
  r.ramp_width = static_cast<int32_t>(w[12] >> 16);
  r.ramp_slope = static_cast<int32_t>(w[12] & 0xffff);
  // Two 11-bit gains fill the top 22 bits and the flag the low 8; bits 8 and 9 are ignored.
  auto gains = [](uint32_t word, uint32_t& g0, uint32_t& g1, uint32_t& flag) {
    g0 = word >> 21;
    g1 = (word >> 10) & 0x7ff;
    flag = word & 0xff;
  };
  gains(w[13], r.y_gain0, r.y_gain1, r.y_flag);
  gains(w[14], r.u_gain0, r.u_gain1, r.u_flag);
  gains(w[15], r.v_gain0, r.v_gain1, r.v_flag);
  return r;
}

template <typename T>
T* Ptr(uint64_t address) {
  return reinterpret_cast<T*>(static_cast<uintptr_t>(address));
}

// Whether every address the region's mode reads or writes is given.
bool AddressesGiven(const Region& r, const qxsim_stitch_address_t& a) {
  bool ok = a.src_y_address_0 != 0 && a.dst_y_address != 0;
  if (r.uv_en) ok = ok && a.src_uv_address_0 != 0 && a.dst_uv_address != 0;
  // Mode 3 copies source 0 alone. Every other mode reads both sources, even mode 5, where source 1
  // gets weight 0.
  if (r.mode != 3) {
    ok = ok && a.src_y_address_1 != 0;
    if (r.uv_en) ok = ok && a.src_uv_address_1 != 0;
  }
  if (r.mode == 1 || r.mode == 2 || r.mode == 5) ok = ok && a.alpha_address != 0;
  if (r.mode == 2) ok = ok && a.beta_address != 0;
  return ok;
}

// Expects a region that has passed the checks in qxsimStitch, because it tests neither mode nor
// addresses itself.
void Stitch(const Region& r, const qxsim_stitch_address_t& a) {
  const uint8_t* s0y = Ptr<const uint8_t>(a.src_y_address_0);
  const uint8_t* s1y = Ptr<const uint8_t>(a.src_y_address_1);
  const uint8_t* s0uv = Ptr<const uint8_t>(a.src_uv_address_0);
  const uint8_t* s1uv = Ptr<const uint8_t>(a.src_uv_address_1);
  uint8_t* dy = Ptr<uint8_t>(a.dst_y_address);
  uint8_t* duv = Ptr<uint8_t>(a.dst_uv_address);
  const uint8_t* alpha = Ptr<const uint8_t>(a.alpha_address);
  const uint8_t* beta = Ptr<const uint8_t>(a.beta_address);
  if (r.mode == 3) {
    for (uint32_t i = 0; i < r.roi_h; ++i) {
      GainCopy(s0y + static_cast<size_t>(i) * r.src0_y_stride, dy + static_cast<size_t>(i) * r.dst_y_stride, r.roi_w,
               r.y_gain0);
    }
    if (!r.uv_en) return;
    // Chroma has half the rows of luma, and each row interleaves U and V bytes, which have
    // separate gains. That is why it can't go through GainCopy, which applies a single gain.
    for (uint32_t k = 0; k < r.roi_h / 2; ++k) {
      const uint8_t* s = s0uv + static_cast<size_t>(k) * r.src0_uv_stride;
      uint8_t* d = duv + static_cast<size_t>(k) * r.dst_uv_stride;
      for (uint32_t m = 0; m < r.roi_w / 2; ++m) {
        d[2 * m] = StitchGain(s[2 * m], r.u_gain0);
        d[2 * m + 1] = StitchGain(s[2 * m + 1], r.v_gain0);
      }
    }
    return;
  }
  for (uint32_t i = 0; i < r.roi_h; ++i) {
    for (uint32_t j = 0; j < r.roi_w; ++j) {
      int32_t wa = 0;
      int32_t wb = 0;
      // Alpha and beta maps have no stride of their own: their rows are roi_w bytes, packed
      // without gaps.
      const size_t at = static_cast<size_t>(i) * r.roi_w + j;
      if (r.mode == 0) {
        // Signed copies are needed because t goes negative on one side of the seam. With w 100, i
        // 10 and j 20, directions 0 to 3 give t = -10, 10, 70 and -70.
        const int32_t ii = static_cast<int32_t>(i);
        const int32_t jj = static_cast<int32_t>(j);
        const int32_t w = static_cast<int32_t>(r.roi_w);
        const int32_t t = r.blend_dir == 0   ? ii - jj
                          : r.blend_dir == 1 ? jj - ii
                          : r.blend_dir == 2 ? w - ii - jj
                                             : ii + jj - w;
        wa = RampWeight(t, r.ramp_width, r.ramp_slope);
        wb = 255 - wa;
      } else {
        wa = alpha[at];
        // Mode 1 gives source 1 the rest of 255, mode 2 takes its weight from beta, and mode 5
        // leaves it at 0.
        wb = r.mode == 1 ? 255 - wa : r.mode == 2 ? beta[at] : 0;
      }
      dy[static_cast<size_t>(i) * r.dst_y_stride + j] =
          Mix(StitchGain(s0y[static_cast<size_t>(i) * r.src0_y_stride + j], r.y_gain0),
              StitchGain(s1y[static_cast<size_t>(i) * r.src1_y_stride + j], r.y_gain1), wa, wb);
      // One U and V pair serves a 2x2 block of luma and reuses the weights of the block's top left
      // pixel. As j is even, it is also the byte offset of the pair in its row.
      if (r.uv_en && i % 2 == 0 && j % 2 == 0) {
        const size_t k = i / 2;
        const uint8_t* c0 = s0uv + k * r.src0_uv_stride;
        const uint8_t* c1 = s1uv + k * r.src1_uv_stride;
        uint8_t* d = duv + k * r.dst_uv_stride;
        d[j] = Mix(StitchGain(c0[j], r.u_gain0), StitchGain(c1[j], r.u_gain1), wa, wb);
        d[j + 1] = Mix(StitchGain(c0[j + 1], r.v_gain0), StitchGain(c1[j + 1], r.v_gain1), wa, wb);
      }
    }
  }
}

}  // namespace
}  // namespace qxsim_ipu

// Regions run in order and the first bad one ends the call, so the output of earlier regions has
// already been written when an error is returned. Zero regions with a size of 0 succeed without
// touching the configuration.
extern "C" int qxsimStitch(qxsim_stitch_param_t param) {
  if (param.config_size % 64 != 0) {
    std::cerr << "The configuration word is not an integer multiple of 64 !" << std::endl;
    return qxrtErrorInvalidConfig;
  }
  if (param.config_size / 64 != param.roi_num) {
    std::cerr << "The configuration word is inconsistent with roi_num !" << std::endl;
    return qxrtErrorInvalidConfig;
  }
  // The loop indexes addressMessage by region, so the count must be bounded before it starts.
  if (param.roi_num > QXSIM_STITCH_MAX_ROI) {
    std::cerr << "roi_num exceeds the address records !" << std::endl;
    return qxrtErrorInvalidConfig;
  }
  const auto* words = reinterpret_cast<const uint32_t*>(static_cast<uintptr_t>(param.config_word));
  for (uint32_t r = 0; r < param.roi_num; ++r) {
    std::cout << "roi " << r << " start..." << std::endl;
    std::cout << "start parse config word..." << std::endl;
    if (words == nullptr) {
      std::cerr << "address error !" << std::endl;
      return qxrtErrorInvalidConfig;
    }
    const qxsim_ipu::Region region = qxsim_ipu::Decode(words + 16 * r);
    // Only modes 0, 1, 2, 3 and 5 go on; Stitch would run any of the others as mode 5.
    if (region.mode == 4 || region.mode == 6 || region.mode == 7) {
      std::cerr << "mode error !" << std::endl;
      std::cout << "parse completed" << std::endl;
      return qxrtErrorIllegalElementType;
    }
    // With an odd width the last even column would write its V byte past the row: width 5 reaches
    // byte 5 at j = 4.
    if (region.uv_en && (region.roi_w % 2 != 0 || region.roi_h % 2 != 0)) {
      std::cerr << "The uv_en field is inconsistent with roi_h, roi_w !" << std::endl;
      std::cout << "parse completed" << std::endl;
      return qxrtErrorIllegalElementType;
    }
    if (region.y_flag != 0xF7 && region.u_flag != 0x28 && region.v_flag != 0xF8) {
      std::cerr << "flag error !" << std::endl;
      std::cout << "parse completed" << std::endl;
      return qxrtErrorInvalidConfig;
    }
    std::cout << "parse completed" << std::endl;
    // A region whose mode needs an address that was not given is not run.
    if (!qxsim_ipu::AddressesGiven(region, param.addressMessage[r])) {
      std::cerr << "address error !" << std::endl;
      return qxrtErrorInvalidConfig;
    }
    std::cout << "start stitch image..." << std::endl;
    qxsim_ipu::Stitch(region, param.addressMessage[r]);
    std::cout << "stitch completed" << std::endl;
  }
  return qxrtSuccess;
}
