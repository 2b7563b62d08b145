// The chroma conversions of the image units and their two exports.
#include "sim/image_units/chroma_conversion.h"

#include <emmintrin.h>

#include <algorithm>
#include <vector>

#include "runtime/base/status.h"
#include "sim/image_units/qxsim.h"

namespace qxsim_ipu {

// Halves chroma resolution with rounded averages, across columns in AveragePairs and across rows
// in AverageRows. The 4:4:4 export runs the first on each row, the 4:2:2 export runs the second on
// each pair of rows, and UvConvertYuv422spToInterleaved420 does the same into temporary planes
// before weaving U and V together. Both helpers work in blocks of 16 outputs and finish the rest
// one by one with the same rounding.
void AveragePairs(const uint8_t* in, uint8_t* out, int32_t n) {
  int32_t i = 0;
  // _mm_avg_epu8 is (a + b + 1) >> 1 per byte: the even and the odd bytes of 32 inputs.
  const __m128i low = _mm_set1_epi16(0x00ff);
  // A block reads 32 input bytes ending at 2 * i + 32, which is at most 2 * n, so the loads stay
  // inside the pairs. With n = 20, one block runs and four outputs are left to the loop below.
  for (; i + 16 <= n; i += 16) {
    const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + 2 * i));
    const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + 2 * i + 16));
    // Masking keeps the even bytes and shifting the odd ones. Each 16-bit lane is then at most
    // 255, so the saturating pack changes no value.
    const __m128i even = _mm_packus_epi16(_mm_and_si128(a, low), _mm_and_si128(b, low));
    const __m128i odd = _mm_packus_epi16(_mm_srli_epi16(a, 8), _mm_srli_epi16(b, 8));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i), _mm_avg_epu8(even, odd));
  }
  for (; i < n; ++i) out[i] = RoundedAverage(in[2 * i], in[2 * i + 1]);
}

// The loads and stores are unaligned ones, so rows may start at any address, as they do when the
// row pitch is not a multiple of 16.
void AverageRows(const uint8_t* a, const uint8_t* b, uint8_t* out, int32_t n) {
  int32_t i = 0;
  for (; i + 16 <= n; i += 16) {
    const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(a + i));
    const __m128i y = _mm_loadu_si128(reinterpret_cast<const __m128i*>(b + i));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i), _mm_avg_epu8(x, y));
  }
  for (; i < n; ++i) out[i] = RoundedAverage(a[i], b[i]);
}

void UvConvertYuv422spToInterleaved420(uint8_t* out, const uint8_t* u, const uint8_t* v, int32_t width,
                                       int32_t height) {
  const int32_t rows = height / 2;
  const int32_t half = width / 2;
  // Sizes too small for one output row or pair leave `out` untouched.
  if (rows <= 0 || half <= 0) return;
  // The averaged planes, large enough for the rows they are read from also for an odd width.
  const size_t size = std::max<size_t>(static_cast<size_t>(width) * height / 4, static_cast<size_t>(rows) * half) + 1;
  std::vector<uint8_t> u420(size, 0);
  std::vector<uint8_t> v420(size, 0);
  // Row r comes from input rows 2r and 2r + 1, so the last row of an odd height is unused: height
  // 5 gives two rows.
  for (int32_t r = 0; r < rows; ++r) {
    AverageRows(u + static_cast<size_t>(2 * r) * half, u + static_cast<size_t>(2 * r + 1) * half,
                u420.data() + static_cast<size_t>(r) * half, half);
    AverageRows(v + static_cast<size_t>(2 * r) * half, v + static_cast<size_t>(2 * r + 1) * half,
                v420.data() + static_cast<size_t>(r) * half, half);
  }
  for (int32_t r = 0; r < rows; ++r) {
    // For an even width this is where the averaged row was stored: width 6 and r = 2 give 6, the
    // same as r * half.
    const size_t base = static_cast<size_t>(r) * width / 2;
    uint8_t* o = out + static_cast<size_t>(r) * width;
    for (int32_t c = 0; c < half; ++c) {
      const size_t at = base + c;
      o[2 * c] = at < size ? u420[at] : 0;
      o[2 * c + 1] = at < size ? v420[at] : 0;
    }
  }
}

}  // namespace qxsim_ipu

extern "C" {

// Height comes before width here, the reverse of UvConvertYuv422spToInterleaved420. Input rows are
// `width` apart but 2 * half bytes of each are read: at width 7 the last column is dropped and the
// next row still starts at 7.
int qxsimUvConvertYuv444ToYuv422sp(uint8_t* u_out, uint8_t* v_out, int32_t height, int32_t width, const uint8_t* u_in,
                                   const uint8_t* v_in) {
  const int32_t half = width / 2;
  if (height <= 0 || half <= 0) return qxrtSuccess;
  for (int32_t r = 0; r < height; ++r) {
    qxsim_ipu::AveragePairs(u_in + static_cast<size_t>(r) * width, u_out + static_cast<size_t>(r) * half, half);
    qxsim_ipu::AveragePairs(v_in + static_cast<size_t>(r) * width, v_out + static_cast<size_t>(r) * half, half);
  }
  return qxrtSuccess;
}

int qxsimUvConvertYuv422spToYuv420sp(uint8_t* u_out, uint8_t* v_out, int32_t height, int32_t width, const uint8_t* u_in,
                                     const uint8_t* v_in) {
  const int32_t rows = height / 2;
  const int32_t half = width / 2;
  // An image too small to yield output counts as success with nothing written.
  if (rows <= 0 || half <= 0) return qxrtSuccess;
  for (int32_t r = 0; r < rows; ++r) {
    // The offsets are multiplied in size_t, so large planes don't overflow a 32-bit int.
    const size_t a = static_cast<size_t>(2 * r) * half;
    const size_t b = static_cast<size_t>(2 * r + 1) * half;
    qxsim_ipu::AverageRows(u_in + a, u_in + b, u_out + static_cast<size_t>(r) * half, half);
    qxsim_ipu::AverageRows(v_in + a, v_in + b, v_out + static_cast<size_t>(r) * half, half);
  }
  return qxrtSuccess;
}

}  // extern "C"
