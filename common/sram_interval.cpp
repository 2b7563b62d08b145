// The list overlap test of SramInterval.
#include "common/sram_interval.h"

#include <cstddef>

namespace qxdk {

bool SramInterval::OverlapsAny(const std::vector<SramInterval>& intervals) const {
  for (const SramInterval& interval : intervals) {
    if (Overlaps(interval)) return true;
  }
  return false;
}

}  // namespace qxdk
