// The march's raw critical ranges; their owner has not built them yet.
#include "march/critical_ranges.h"

#include "common/report.h"

namespace qxdk {

RawCriticalRanges FindCriticalRanges(const MarchConfig&, InstPosition, InstPosition, uint32_t) {
  QXDK_NOT_IMPLEMENTED("FindCriticalRanges");
}

}  // namespace qxdk
