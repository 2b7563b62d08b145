// Conversions of whole tensors and regions between the native layout and a device layout.
#include "common/native_layout_conversion.h"

#include "runtime/layout_convert.h"

namespace qxdk {

namespace {

constexpr uint32_t kNativeLayout = 0;

int32_t Convert(void* dst, uint32_t dst_layout, const void* src, uint32_t src_layout, uint32_t element_type,
                const T4<uint32_t>& dims, const T4<uint32_t>& begin, const T4<uint32_t>& size) {
  const uint32_t dims_words[4] = {dims.n, dims.h, dims.w, dims.c};
  const uint32_t begin_words[4] = {begin.n, begin.h, begin.w, begin.c};
  const uint32_t size_words[4] = {size.n, size.h, size.w, size.c};
  return qxrtConvertLayoutRoi(dst, dst_layout, src, src_layout, element_type, 0, dims_words, begin_words, size_words);
}

}  // namespace

int32_t ConvertLayoutFromNative(void* dst, uint32_t dst_layout, const void* src, uint32_t element_type,
                                const T4<uint32_t>& dims) {
  return Convert(dst, dst_layout, src, kNativeLayout, element_type, dims, T4<uint32_t>(), dims);
}

int32_t ConvertLayoutToNative(void* dst, const void* src, uint32_t src_layout, uint32_t element_type,
                              const T4<uint32_t>& dims) {
  return Convert(dst, kNativeLayout, src, src_layout, element_type, dims, T4<uint32_t>(), dims);
}

int32_t ConvertLayoutRoiFromNative(void* dst, uint32_t dst_layout, const void* src, uint32_t element_type,
                                   const T4<uint32_t>& dims, const T4<uint32_t>& roi_begin,
                                   const T4<uint32_t>& roi_size) {
  return Convert(dst, dst_layout, src, kNativeLayout, element_type, dims, roi_begin, roi_size);
}

}  // namespace qxdk
