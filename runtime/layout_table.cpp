// The rows of the layout table and its look-up.
#include "runtime/layout_table.h"

#include "runtime/status.h"

namespace {

constexpr qxrt_layout_info_t kLayoutTable[] = {
#define QXRT_LAYOUT(id, name, order, bn, bh, bw, bc, factor, s2d, pe_count, pe_dim, z0, z1) \
  {id, order, bn, bh, bw, bc, factor, s2d, pe_count, pe_dim, {z0, z1}, 0, #name},
#include "runtime/layout_table.def"
};

static_assert(sizeof(qxrt_layout_info_t) == 48, "the layout record is 48 bytes");
static_assert(sizeof(kLayoutTable) / sizeof(kLayoutTable[0]) == LAYOUT_NUM, "one row per layout id");

constexpr bool RowsAreInIdOrder() {
  for (uint32_t i = 0; i < LAYOUT_NUM; ++i) {
    if (kLayoutTable[i].id != i) return false;
  }
  return true;
}
static_assert(RowsAreInIdOrder(), "the record of layout k is row k");

}  // namespace

extern "C" int32_t qxrtInternalGetLayoutInfo(const qxrt_layout_info_t** info, uint32_t layout) {
  if (layout >= LAYOUT_NUM) return qxrtErrorIllegalLayout;
  // A missing output slot is refused like the runtime's other output slots.
  if (info == nullptr) return qxrtErrorMemoryOverflow;
  *info = &kLayoutTable[layout];
  return qxrtSuccess;
}

namespace qxdk {
const qxrt_layout_info_t* LayoutTableRows() { return kLayoutTable; }
}  // namespace qxdk
