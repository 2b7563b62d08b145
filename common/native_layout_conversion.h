// The compiler's conversions of constant data between the native layout and a device layout
// through the runtime's conversion. The layout-table look-ups are in common/layout_helpers.h.
#pragma once

#include <cstdint>

#include "common/t4.h"

namespace qxdk {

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
