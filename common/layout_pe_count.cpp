// The PE-count variants of a layout.
#include "common/layout_helpers.h"
#include "common/report.h"
#include "runtime/base/log.h"
#include "runtime/base/status.h"
#include "runtime/layout/layout_table.h"

namespace qxdk {

// Reads a layout's PE count from the layout table and finds the sibling layout that has another PE
// count. Both functions pass the runtime's own status to the fatal check, and both need that check
// to end the process, because `info` is null until a look-up succeeds.
uint32_t GetLayoutPeNumber(uint32_t layout) {
  const qxrt_layout_info_t* info = nullptr;
  const int32_t status = qxrtInternalGetLayoutInfo(&info, layout);
  if (status != qxrtSuccess) RuntimeFatalCheck(static_cast<uint32_t>(status), QXDK_SOURCE_ID, __LINE__);
  return info->pe_count;
}

uint32_t FindLayoutWithPeCount(uint32_t layout, uint32_t pe_count) {
  const qxrt_layout_info_t* info = nullptr;
  const int32_t status = qxrtInternalGetLayoutInfo(&info, layout);
  if (status != qxrtSuccess) RuntimeFatalCheck(static_cast<uint32_t>(status), QXDK_SOURCE_ID, __LINE__);
  if (info->pe_count == pe_count) return layout;
  // Lowest id first, so that the answer does not depend on anything but the table.
  const qxrt_layout_info_t* rows = LayoutTableRows();
  for (uint32_t id = 0; id < LAYOUT_NUM; ++id) {
    const qxrt_layout_info_t& row = rows[id];
    if (row.pe_count != pe_count || row.order_type != info->order_type) continue;
    if (row.block_n != info->block_n || row.block_h != info->block_h || row.block_w != info->block_w ||
        row.block_c != info->block_c || row.s2d_factor != info->s2d_factor || row.s2d_flag != info->s2d_flag) {
      continue;
    }
    // With one PE there is nothing to spread, so the direction is ignored: going from 4 PEs to 1
    // accepts a row with any `pe_dim`, while going from 4 to 2 needs the same direction.
    if (pe_count != 1 && row.pe_dim != info->pe_dim) continue;
    return id;
  }
  return LAYOUT_NUM;
}

}  // namespace qxdk
