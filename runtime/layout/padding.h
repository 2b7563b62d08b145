// Moving tensors between dense buffers and padded ones (four-dimensional NHWC with aligned
// dimensions, or any rank with byte strides), and reversing the byte order of a buffer.
#pragma once

#include <cstdint>

#include "runtime/layout/nhwc.h"

extern "C" {

/// Copies the valid part (`valid_dims`) of the NHWC tensor `src` of extent `aligned_dims` densely
/// into `dst`. The buffers may start at the same address; any other overlap is refused (8, with a
/// log line). Statuses: 8 a null buffer; 42 a valid dimension below 1 or above its aligned one;
/// 14 an element type above 17 or of 2 bits or fewer.
int32_t qxrtRemovePadding(void* dst, qxrt_nhwc_t valid_dims, const void* src, qxrt_nhwc_t aligned_dims,
                          uint32_t element_type);

/// Places the dense NHWC tensor `src` of extent `valid_dims` into `dst` of extent `aligned_dims` and
/// zeroes every other element of `dst`. The checks of qxrtRemovePadding.
int32_t qxrtAddPadding(void* dst, qxrt_nhwc_t aligned_dims, const void* src, qxrt_nhwc_t valid_dims,
                       uint32_t element_type);

/// Copies the tensor `src` of `dim_count` dimensions `dims` with byte strides `strides` (one per
/// dimension, in any order) densely into `dst`, row-major by decreasing stride. Statuses: 8 a null
/// pointer or overlapping buffers that start apart; 65 no dimensions; 66 an element size of 0; 42 a
/// zero dimension or a stride below 1; 64 a stride that is not a multiple of the element size or
/// strides that leave less room than the inner dimensions need; 7 no room for the sorted copies.
int32_t qxrtRemovePaddingWithStride(void* dst, const void* src, uint32_t dim_count, const uint32_t* dims,
                                    const int32_t* strides, uint32_t element_size);

/// The inverse of qxrtRemovePaddingWithStride: the strides are those of `dst`, whose bytes between
/// the elements are zeroed.
int32_t qxrtAddPaddingWithStride(void* dst, const void* src, uint32_t dim_count, const uint32_t* dims,
                                 const int32_t* strides, uint32_t element_size);

/// Writes the `size` bytes of `src` into `dst` in reverse order (byte i of `dst` is byte
/// size - 1 - i of `src`). `dst` equal to `src` reverses in place; a `dst` that overlaps `src`
/// otherwise is refused with 8, as is a null pointer.
int32_t qxrtConvertEndianness(void* dst, const void* src, uint64_t size);

}  // extern "C"

namespace qxdk {

/// kVector reverses 16-byte chunks with one vector shuffle each where it can; kScalar reverses
/// byte by byte. Both give the same bytes.
enum class ReversePath { kVector, kScalar };

/// qxrtConvertEndianness with the path to take; the exported function takes kVector.
int32_t ConvertEndianness(void* dst, const void* src, uint64_t size, ReversePath path);

}  // namespace qxdk
