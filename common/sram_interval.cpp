// The list overlap test of SramInterval.
#include "common/sram_interval.h"

#include <cstddef>

namespace qxdk {

bool SramInterval::OverlapsAny(const std::vector<SramInterval>& intervals) const {
  // Four at a time, then the rest; the tests run in list order, as in a plain walk.
  const SramInterval* p = intervals.data();
  const size_t count = intervals.size();
  size_t i = 0;
  for (; i + 4 <= count; i += 4) {
    if (Overlaps(p[i]) || Overlaps(p[i + 1]) || Overlaps(p[i + 2]) || Overlaps(p[i + 3])) return true;
  }
  for (; i < count; ++i) {
    if (Overlaps(p[i])) return true;
  }
  return false;
}

}  // namespace qxdk
