// Layout-table look-ups of the compiler (direction order, order variants) and its conversions of
// constant data between the native layout and a device layout through the runtime's conversion.
#pragma once

#include <array>
#include <cstdint>

#include "common/t4.h"

namespace qxdk {

/// The directions (0 n, 1 h, 2 w, 3 c) of the layout's order type, innermost first. A layout id
/// above 530 ends the process with the runtime's illegal-layout report.
std::array<int32_t, 4> GetLayoutDimOrder(uint32_t layout);

/// `layout` itself when it has `order_type`, else the lowest id with that order type that blocks
/// data the same way; without one, LAYOUT_NUM (531), or an internal error when `required`.
uint32_t FindLayoutWithOrder(uint32_t layout, uint32_t order_type, bool required);

/// Converts a whole native (layout 0) tensor of extent `dims` into `dst_layout`; a runtime status.
int32_t ConvertLayoutFromNative(void* dst, uint32_t dst_layout, const void* src, uint32_t element_type,
                                const T4<uint32_t>& dims);
/// Converts a whole tensor in `src_layout` into the native layout; a runtime status.
int32_t ConvertLayoutToNative(void* dst, const void* src, uint32_t src_layout, uint32_t element_type,
                              const T4<uint32_t>& dims);
/// Converts the region (`roi_begin`, `roi_size`) of a native tensor into `dst_layout`.
int32_t ConvertLayoutRoiFromNative(void* dst, uint32_t dst_layout, const void* src, uint32_t element_type,
                                   const T4<uint32_t>& dims, const T4<uint32_t>& roi_begin,
                                   const T4<uint32_t>& roi_size);

}  // namespace qxdk
