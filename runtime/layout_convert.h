// The runtime's layout conversion of a tensor region, as the compiler calls it for constant data.
#pragma once

#include <cstdint>

extern "C" {

/// Copies the region (`roi_begin`, `roi_size`) of the source tensor of extent `dims` (n, h, w, c)
/// in `src_layout` into `dst` in `dst_layout`, swapping each element's bytes when
/// `convert_endianness` is 1. Returns a runtime status (0 on success).
int32_t qxrtConvertLayoutRoi(void* dst, uint32_t dst_layout, const void* src, uint32_t src_layout,
                             uint32_t element_type, uint8_t convert_endianness, const uint32_t* dims,
                             const uint32_t* roi_begin, const uint32_t* roi_size);

}  // extern "C"
