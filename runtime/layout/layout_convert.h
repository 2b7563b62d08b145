// The runtime's layout conversion: whole tensors and regions between any two layouts of the layout
// table, and planes, channel vectors and single elements of a laid-out tensor in native order.
#pragma once

#include <cstdint>

#include "runtime/layout/layout_table.h"
#include "runtime/layout/nhwc.h"

extern "C" {

/// Converts the region (`roi_begin`, `roi_size`) of the tensor `src` of extent `dims` in
/// `src_layout` into `dst` in `dst_layout`, reversing the bytes of every element when
/// `convert_endianness` is non-zero. Whole conversion units are written: elements outside the
/// region that share a unit with it get their converted values too, nothing else is touched. The
/// same layout on both sides copies the whole tensor. Statuses: 8 a null buffer; 42 a region that
/// is empty or not inside `dims`, or dimensions too large to address; 25 dimensions not divisible
/// by a layout's units or a layout id above 530; 14 an element type above 17 or one whose bit size
/// is not a multiple of 8; 7 a temporary the host-memory hooks could not give (nothing written).
int32_t qxrtConvertLayoutRoi(void* dst, uint32_t dst_layout, const void* src, uint32_t src_layout,
                             uint32_t element_type, uint8_t convert_endianness, qxrt_nhwc_t dims, qxrt_nhwc_t roi_begin,
                             qxrt_nhwc_t roi_size);

/// qxrtConvertLayoutRoi with a last flag: when `internal` is non-zero, element types whose bit size
/// is not a multiple of 8 are accepted with one byte per started 8 bits (the compiler's entry).
int32_t qxrtInternalConvertLayoutRoi(void* dst, uint32_t dst_layout, const void* src, uint32_t src_layout,
                                     uint32_t element_type, uint8_t convert_endianness, qxrt_nhwc_t dims,
                                     qxrt_nhwc_t roi_begin, qxrt_nhwc_t roi_size, uint8_t internal);

/// The whole tensor: qxrtConvertLayoutRoi over the region (0, 0, 0, 0) of size `dims`.
int32_t qxrtConvertLayout(void* dst, uint32_t dst_layout, const void* src, uint32_t src_layout, uint32_t element_type,
                          uint8_t convert_endianness, qxrt_nhwc_t dims);

/// The H x W plane of batch `n` and channel `c` of `src` (in `layout`), row by row into `dst`.
int32_t qxrtConvertLayoutToNative1HW1(void* dst, const void* src, uint32_t layout, uint32_t element_type,
                                      qxrt_nhwc_t dims, uint8_t convert_endianness, int32_t n, int32_t c);

/// The C channel values at (`n`, `h`, `w`) of `src` (in `layout`) into `dst`. Status 51 for a
/// layout whose zig-zag pair names C.
int32_t qxrtConvertLayoutToNative111C(void* dst, const void* src, uint32_t layout, uint32_t element_type,
                                      qxrt_nhwc_t dims, uint8_t convert_endianness, int32_t n, int32_t h, int32_t w);

/// The one element at `coord` of `src` (in `layout`) into `dst`.
int32_t qxrtConvertLayoutToNative1111(void* dst, const void* src, uint32_t layout, uint32_t element_type,
                                      qxrt_nhwc_t dims, uint8_t convert_endianness, qxrt_nhwc_t coord);

/// Status 0 when every dimension is divisible by the layout's alignment unit in it (the block
/// extent times the PE count along the PE dimension, and for W times the space-to-depth factor);
/// otherwise the divisibility log line, the three-line trace and 25, as for a layout above 530.
int32_t check_dim_alignment(uint32_t layout, qxrt_nhwc_t dims);

/// The steps of the four dimensions (n, h, w, c) between neighbouring block groups of a tensor in
/// dimension order `order`: the groups form an array of extents dims / blocks / pe_multipliers
/// stored row-major in that order, outermost first. 25 and a log line for an order above 14.
int32_t qxrtInternalGetStepByOrder(uint64_t steps[4], qxrt_nhwc_t dims, qxrt_nhwc_t blocks, qxrt_nhwc_t pe_multipliers,
                                   uint32_t order);

}  // extern "C"

namespace qxdk {

enum class ConvertDirection {
  kToNative,    ///< read the tensor in the layout, write native positions
  kFromNative,  ///< read native positions, write the tensor in the layout
};

/// kFastest takes the fixed-width moves and fixed-stride extractions where they apply; kGeneral
/// always takes the general path (the two give the same bytes).
enum class ConvertPath { kFastest, kGeneral };

/// One conversion pass between the native layout and `layout` over the whole conversion units
/// that the region touches, with the region checked against `dims` (42). `element_size` bytes per
/// element; with `swap` the bytes of every 2-, 4- and 8-byte element are reversed (another size
/// with `swap`: the rows are moved as they are, the one-line trace is written and 14 returned).
/// Layouts in a form the table does not have (zig-zag other than along H on odd W with blocks of
/// one row and column and PEs along neither, a PE dimension above 3, an order above 14) are refused.
int32_t qxrtInternalConvertLayoutPass(const qxrt_layout_info_t& layout, uint32_t element_size, bool swap, void* dst,
                                      qxrt_nhwc_t dims, const void* src, ConvertDirection direction,
                                      qxrt_nhwc_t roi_begin, qxrt_nhwc_t roi_size,
                                      ConvertPath path = ConvertPath::kFastest);

/// The extractions with the path to take; the exported functions take kFastest.
int32_t ConvertLayoutToNative1HW1(void* dst, const void* src, uint32_t layout, uint32_t element_type, qxrt_nhwc_t dims,
                                  uint8_t convert_endianness, int32_t n, int32_t c, ConvertPath path);
int32_t ConvertLayoutToNative111C(void* dst, const void* src, uint32_t layout, uint32_t element_type, qxrt_nhwc_t dims,
                                  uint8_t convert_endianness, int32_t n, int32_t h, int32_t w, ConvertPath path);

}  // namespace qxdk
