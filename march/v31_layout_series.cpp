// The layout series of the second generation: from a series and an element width to a layout.
#include "common/report.h"
#include "march/v31_config.h"

namespace qxdk {

uint32_t V31Config::GetLayoutBySeries(uint32_t, uint32_t) const {
  QXDK_NOT_IMPLEMENTED("V31Config::GetLayoutBySeries");
}

}  // namespace qxdk
