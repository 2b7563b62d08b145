// The NHWC-order variant of a layout, as the packed model writer and the layout rules ask it.
#include "common/layout_helpers.h"
#include "common/report.h"
#include "runtime/layout/layout_table.h"

namespace qxdk {

uint32_t FindNhwcVariant(uint32_t layout) {
  const uint32_t variant = FindLayoutWithOrder(layout, 0, false);
  if (variant == LAYOUT_NUM) QXDK_INTERNAL_ERROR("no this order variant");
  return variant;
}

}  // namespace qxdk
