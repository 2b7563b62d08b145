// Layout-table look-ups and native layout conversion.
#include "common/layout_lookup.h"

#include "common/layout_helpers.h"
#include "common/report.h"
#include "runtime/layout_convert.h"
#include "runtime/layout_table.h"
#include "runtime/log.h"
#include "runtime/status.h"

namespace qxdk {

namespace {

// Answers look-ups in the runtime's layout table and converts tensor data between the native
// layout 0 and device layouts. The look-ups fetch a row through LayoutEntryOrDie, which ends the
// process on an illegal id, and the search for an order variant then compares rows with
// SameBlocking. The three conversions differ only in which side is native and which region they
// name; they go through Convert, which returns the runtime's status for the caller to check.
constexpr uint32_t kNativeLayout = 0;

// The caller passes its own __LINE__, so the report points at the look-up that received the bad id
// instead of this helper. The dereference below relies on the fatal check not returning.
const qxrt_layout_info_t& LayoutEntryOrDie(uint32_t layout, int line) {
  const qxrt_layout_info_t* info = nullptr;
  if (qxrtInternalGetLayoutInfo(&info, layout) != 0 || info == nullptr) {
    RuntimeFatalCheck(qxrtErrorIllegalLayout, QXDK_SOURCE_ID, line);
  }
  return *info;
}

// The order type is left out on purpose: FindLayoutWithOrder looks for rows that differ in just
// that.
bool SameBlocking(const qxrt_layout_info_t& a, const qxrt_layout_info_t& b) {
  return a.block_n == b.block_n && a.block_h == b.block_h && a.block_w == b.block_w && a.block_c == b.block_c &&
         a.s2d_factor == b.s2d_factor && a.s2d_flag == b.s2d_flag && a.pe_count == b.pe_count && a.pe_dim == b.pe_dim &&
         a.zigzag_dim[0] == b.zigzag_dim[0] && a.zigzag_dim[1] == b.zigzag_dim[1];
}

int32_t Convert(void* dst, uint32_t dst_layout, const void* src, uint32_t src_layout, uint32_t element_type,
                const T4<uint32_t>& dims, const T4<uint32_t>& begin, const T4<uint32_t>& size) {
  const uint32_t dims_words[4] = {dims.n, dims.h, dims.w, dims.c};
  const uint32_t begin_words[4] = {begin.n, begin.h, begin.w, begin.c};
  const uint32_t size_words[4] = {size.n, size.h, size.w, size.c};
  return qxrtConvertLayoutRoi(dst, dst_layout, src, src_layout, element_type, 0, dims_words, begin_words, size_words);
}

}  // namespace

std::array<int32_t, 4> GetLayoutDimOrder(uint32_t layout) {
  return OrderTypeToDimPermutation(LayoutEntryOrDie(layout, __LINE__).order_type);
}

uint32_t FindLayoutWithOrder(uint32_t layout, uint32_t order_type, bool required) {
  const qxrt_layout_info_t& entry = LayoutEntryOrDie(layout, __LINE__);
  // Tested before the search so that a layout already in the wanted order keeps its own id, even
  // when a lower id has the same order and blocking.
  if (entry.order_type == order_type) return layout;
  const qxrt_layout_info_t* rows = LayoutTableRows();
  for (uint32_t id = 0; id < LAYOUT_NUM; ++id) {
    if (rows[id].order_type == order_type && SameBlocking(rows[id], entry)) return id;
  }
  if (required) QXDK_INTERNAL_ERROR("no this order variant");
  return LAYOUT_NUM;
}

int32_t ConvertLayoutFromNative(void* dst, uint32_t dst_layout, const void* src, uint32_t element_type,
                                const T4<uint32_t>& dims) {
  // A default begin with `dims` as the size selects the whole tensor as the region.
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
