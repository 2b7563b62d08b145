// The occupancy snapshot of the layer-group scheduler.
#include "backend/occupancy_snapshot.h"

#include <algorithm>

#include "common/report.h"

namespace qxdk {

void TakeOccupancySnapshot::operator()(int64_t cycle) const {
  busy_insts_.clear();
  busy_ranges_.clear();
  uint64_t earliest = ~uint64_t{0};
  size_t first = 0;
  for (size_t i = 0; i < table_.size(); ++i) {
    if (i + 1 != table_.size() && table_[i + 1] == table_[i]) continue;
    if (first > i) QXDK_INTERNAL_ERROR("invalid info index");
    const ResourceUnitInfo& run = table_[first];
    const auto end = static_cast<uint64_t>(run.end_cycle);
    if (run.inst_id != ResourceUnitInfo::kFree && run.start_cycle != -1 && run.end_cycle != -1 &&
        static_cast<uint64_t>(cycle) < end) {
      busy_insts_.insert(run.inst_id);
      const int64_t k = unit_size_;
      busy_ranges_[{static_cast<int32_t>(static_cast<int64_t>(first) * k),
                    static_cast<int32_t>(static_cast<int64_t>(i + 1) * k - 1)}] = run.end_cycle - cycle;
      earliest = std::min(earliest, end);
    }
    first = i + 1;
  }
  earliest_end_ = static_cast<int64_t>(earliest);
}

}  // namespace qxdk
