// Quantisation of float32 tensors to fixed point and back, by per-channel scales or shifts.
#pragma once

#include <cstdint>

extern "C" {

// The tensor is n x h x w rows of c elements, c innermost; channel j of every row uses the j-th
// of the c scales or shifts. The fixed-point element type is one of int8, int16, int32, int64,
// uint8, uint16, uint32, uint64. All checks run before the first element is written, so a failure
// leaves the output untouched. Statuses: 8 a null buffer; 14 an element type above 17 (with the
// error trace) or one outside the eight (with a log line); 9 a shift too large for the type or a
// scale too close to 0; 40 buffers that overlap (only the same start is allowed, and only where
// the element widths are equal or the conversion narrows them); 9 a tensor too large to address.

/// float32 to fixed point: q = floor(x / scale + 0.5), saturated to the type.
int32_t qxrtQuantizeByScale(void* output, uint32_t element_type, uint32_t n, uint32_t h, uint32_t w, uint32_t c,
                            const float* scales, const float* input);

/// float32 to fixed point: q = floor(x * 2^shift), saturated to the type.
int32_t qxrtQuantize(void* output, uint32_t element_type, uint32_t n, uint32_t h, uint32_t w, uint32_t c,
                     const uint8_t* shifts, const float* input);

/// Fixed point to float32: y = float(x) * scale.
int32_t qxrtUnquantizeByScale(float* output, uint32_t element_type, uint32_t n, uint32_t h, uint32_t w, uint32_t c,
                              const float* scales, const void* input);

/// Fixed point to float32: y = x / 2^shift.
int32_t qxrtUnquantize(float* output, uint32_t element_type, uint32_t n, uint32_t h, uint32_t w, uint32_t c,
                       const uint8_t* shifts, const void* input);

}  // extern "C"
