// The layout series of the second generation's feature layouts; not built yet.
#include "common/report.h"
#include "march/v31_config.h"

namespace qxdk {

uint32_t V31Config::GetFeatureLayoutSeries(uint32_t) const {
  QXDK_NOT_IMPLEMENTED("V31Config::GetFeatureLayoutSeries");
}

uint32_t V31Config::GetLayoutBySeries(uint32_t, uint32_t) const {
  QXDK_NOT_IMPLEMENTED("V31Config::GetLayoutBySeries");
}

}  // namespace qxdk
