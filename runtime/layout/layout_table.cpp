// The rows of the layout table and its look-up.
#include "runtime/layout/layout_table.h"

#include <cstdio>

#include "runtime/base/log.h"
#include "runtime/base/source_tag.h"
#include "runtime/base/status.h"

namespace {

// Expands the shared .def list into one constant record per layout id and answers look-ups by id.
// Name and record queries index the table directly with the id, so they depend on each row
// standing at its own id, which the build checks. The variant query instead scans the rows for one
// with the same order, blocks and space-to-depth words but another PE count. Records are handed
// out as pointers into the constant table, so callers neither free nor change them.
constexpr qxrt_layout_info_t kLayoutTable[] = {
#define QXRT_LAYOUT(id, name, order, bn, bh, bw, bc, factor, s2d, pe_count, pe_dim, z0, z1) \
  {id, order, bn, bh, bw, bc, factor, s2d, pe_count, pe_dim, {z0, z1}, 0, #name},
#include "runtime/layout/layout_table.def"
};

static_assert(sizeof(qxrt_layout_info_t) == 48, "the layout record is 48 bytes");
static_assert(sizeof(kLayoutTable) / sizeof(kLayoutTable[0]) == LAYOUT_NUM, "one row per layout id");

// Runs at compile time: a .def row out of place stops the build, where it would otherwise make the
// look-ups return another layout's record.
constexpr bool RowsAreInIdOrder() {
  for (uint32_t i = 0; i < LAYOUT_NUM; ++i) {
    if (kLayoutTable[i].id != i) return false;
  }
  return true;
}
static_assert(RowsAreInIdOrder(), "the record of layout k is row k");

}  // namespace

extern "C" int32_t qxrtGetLayoutName(const char** name, uint32_t layout) {
  if (name == nullptr) {
    QXRT_REPORT_ERROR_TRACE(qxrtErrorMemoryOverflow);
    return qxrtErrorMemoryOverflow;
  }
  // LAYOUT_NUM has a name but no row, so it is answered before the table is indexed.
  if (layout == LAYOUT_NUM) {
    *name = "LAYOUT_NUM";
    return qxrtSuccess;
  }
  if (layout > LAYOUT_NUM) {
    QXRT_REPORT_ERROR_TRACE(qxrtErrorIllegalLayout);
    return qxrtErrorIllegalLayout;
  }
  *name = kLayoutTable[layout].name;
  return qxrtSuccess;
}

extern "C" int32_t qxrtInternalGetLayoutInfo(const qxrt_layout_info_t** info, uint32_t layout) {
  if (layout >= LAYOUT_NUM) return qxrtErrorIllegalLayout;
  // A missing output slot is refused like the runtime's other output slots.
  if (info == nullptr) return qxrtErrorMemoryOverflow;
  *info = &kLayoutTable[layout];
  return qxrtSuccess;
}

extern "C" uint32_t qxrtInternalGetLayoutVariant(uint32_t layout, uint32_t pe_count) {
  if (layout >= LAYOUT_NUM) {
    QXRT_REPORT_ERROR(qxrtErrorIllegalLayout);
    return LAYOUT_NUM;
  }
  const qxrt_layout_info_t& from = kLayoutTable[layout];
  if (from.pe_count == pe_count) return layout;
  // Rows are tried in id order and the first match wins, so the lowest matching id is returned.
  for (const qxrt_layout_info_t& row : kLayoutTable) {
    if (row.order_type != from.order_type || row.block_n != from.block_n || row.block_h != from.block_h ||
        row.block_w != from.block_w || row.block_c != from.block_c || row.s2d_factor != from.s2d_factor ||
        row.s2d_flag != from.s2d_flag || row.pe_count != pe_count) {
      continue;
    }
    // With one PE there is no direction to split along, so any direction matches.
    if (pe_count == 1 || row.pe_dim == from.pe_dim) return row.id;
  }
  qxdk::qxrtLogAtLevel(1, 1, qxdk::GetStderrDetail(), __LINE__, "qxrtInternalGetLayoutVariant", QXRT_SOURCE_TAG,
                       "no variant for %u PE (change_block=%s) for %s\n", pe_count, "false", from.name);
  std::fflush(qxdk::GetStderrDetail());
  return LAYOUT_NUM;
}

namespace qxdk {
const qxrt_layout_info_t* LayoutTableRows() { return kLayoutTable; }
}  // namespace qxdk
