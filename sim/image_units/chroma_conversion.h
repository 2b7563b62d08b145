// The chroma conversions of the image units: 4:4:4 to 4:2:2, 4:2:2 to 4:2:0 and 4:2:2 to the
// interleaved 4:2:0 rows of a semi-planar image, all with rounded pair averages.
#pragma once

#include <cstdint>

namespace qxsim_ipu {

/// (a + b + 1) >> 1.
inline uint8_t RoundedAverage(uint32_t a, uint32_t b) { return static_cast<uint8_t>((a + b + 1) >> 1); }

/// Rounded averages of n pairs: out[i] = avg(in[2i], in[2i + 1]), 16 outputs at a time.
void AveragePairs(const uint8_t* in, uint8_t* out, int32_t n);
/// Rounded averages of two rows: out[i] = avg(a[i], b[i]), 16 outputs at a time.
void AverageRows(const uint8_t* a, const uint8_t* b, uint8_t* out, int32_t n);

/// The scaler's chroma output: height / 2 rows of width bytes, U and V interleaved, each the
/// rounded average of two 4:2:2 rows.
void UvConvertYuv422spToInterleaved420(uint8_t* out, const uint8_t* u, const uint8_t* v, int32_t width, int32_t height);

}  // namespace qxsim_ipu
