// Conversions of whole tensors and regions between the native layout and a device layout.
#include "common/native_layout_conversion.h"

#include "runtime/layout/layout_convert.h"

namespace qxdk {

namespace {

// Converts tensor data by passing every request through one helper to the runtime's region
// conversion. The direction follows from which side is given kNativeLayout, and a whole tensor is
// a region that starts at a default-constructed begin and has the tensor's own extent. The
// runtime's status comes back unchanged, so acting on a failure is left to the caller.
constexpr uint32_t kNativeLayout = 0;

// The casts to the runtime's signed fields are unchecked, so each component must be at most
// 2147483647 to keep its value.
qxrt_nhwc_t Nhwc(const T4<uint32_t>& v) {
  return {static_cast<int32_t>(v.n), static_cast<int32_t>(v.h), static_cast<int32_t>(v.w), static_cast<int32_t>(v.c)};
}

// The compiler's entry of the runtime's conversion: sub-byte element types take one byte each.
int32_t Convert(void* dst, uint32_t dst_layout, const void* src, uint32_t src_layout, uint32_t element_type,
                const T4<uint32_t>& dims, const T4<uint32_t>& begin, const T4<uint32_t>& size) {
  return qxrtInternalConvertLayoutRoi(dst, dst_layout, src, src_layout, element_type, 0, Nhwc(dims), Nhwc(begin),
                                      Nhwc(size), 1);
}

}  // namespace

int32_t ConvertLayoutFromNative(void* dst, uint32_t dst_layout, const void* src, uint32_t element_type,
                                const T4<uint32_t>& dims) {
  // dims is passed twice: first as the extent of the tensor, then as the size of the region.
  return Convert(dst, dst_layout, src, kNativeLayout, element_type, dims, T4<uint32_t>(), dims);
}

int32_t ConvertLayoutToNative(void* dst, const void* src, uint32_t src_layout, uint32_t element_type,
                              const T4<uint32_t>& dims) {
  return Convert(dst, kNativeLayout, src, src_layout, element_type, dims, T4<uint32_t>(), dims);
}

int32_t ConvertLayoutRoiFromNative(void* dst, uint32_t dst_layout, const void* src, uint32_t element_type,
                                   const T4<uint32_t>& dims, const T4<uint32_t>& roi_begin,
                                   const T4<uint32_t>& roi_size) {
  // dims stays the extent of the whole tensor even though only the region is converted.
  return Convert(dst, dst_layout, src, kNativeLayout, element_type, dims, roi_begin, roi_size);
}

}  // namespace qxdk
