// The layout table shared by the runtime and the compiler: the 531 layout ids and one constant
// record per layout (order type, block extents, space-to-depth, PE spreading, zig-zag, name).
#pragma once

#include <cstdint>

extern "C" {

/// Layout ids; fixed, because packed models store them. LAYOUT_NUM stands for no layout.
enum qxrt_layout_type_t : uint32_t {
#define QXRT_LAYOUT(id, name, order, bn, bh, bw, bc, factor, s2d, pe_count, pe_dim, z0, z1) LAYOUT_##name = id,
#include "runtime/layout/layout_table.def"
  LAYOUT_NUM = 531,
};

/// One row of the layout table (48 bytes).
struct qxrt_layout_info_t {
  uint32_t id;          ///< the layout id, equal to the row index
  uint32_t order_type;  ///< storage order of the blocks, outermost first: 0 NHWC, 1 NHCW, 2 NCHW, ... 14 HWNC
  uint32_t block_n;
  uint32_t block_h;
  uint32_t block_w;
  uint32_t block_c;
  uint32_t s2d_factor;    ///< 2 in the two space-to-depth layouts, else 1
  uint32_t s2d_flag;      ///< 1 in the two space-to-depth layouts, else 0
  uint32_t pe_count;      ///< processing elements the blocks are dealt to: 1, 2, 4 or 8
  uint8_t pe_dim;         ///< direction the PEs split along (0 n, 1 h, 2 w, 3 c); no effect with one PE
  uint8_t zigzag_dim[2];  ///< 1 and 2 (h reversed on odd w) in the ZHW layouts, else 255 and 255
  uint8_t reserved;
  const char* name;  ///< e.g. "NHWC_NATIVE"
};

/// The name of `layout` ("NHWC_NATIVE", ...; "LAYOUT_NUM" for 531). Status 0; 25 with the
/// three-line error trace above 531, 8 with it for a null slot; the slot is written only on success.
int32_t qxrtGetLayoutName(const char** name, uint32_t layout);

/// The table record of `layout`: status 0 and `*info` set for ids 0 to 530; status 25
/// (qxrtErrorIllegalLayout) for larger ids, leaving `*info` unchanged; status 8 when `info` is null.
int32_t qxrtInternalGetLayoutInfo(const qxrt_layout_info_t** info, uint32_t layout);

/// The variant of `layout` for `pe_count` PEs: the same order, block and space-to-depth words,
/// spread over that many PEs (along the same direction, unless `pe_count` is 1). `layout` itself
/// when it already has that count. An id above 530 is reported as status 25 and gives
/// LAYOUT_NUM; so does a layout without such a variant, after a level-1 log line (0 would be
/// NHWC_NATIVE, a real layout).
uint32_t qxrtInternalGetLayoutVariant(uint32_t layout, uint32_t pe_count);

}  // extern "C"

namespace qxdk {
/// The whole table in id order, for callers that walk it (LAYOUT_NUM rows).
const qxrt_layout_info_t* LayoutTableRows();
}  // namespace qxdk
