// The dispatch of a scheduling request to the tracker instance of its slot count.
#include "backend/slot_tracker/slot_tracker.h"

#include <utility>

#include "backend/slot_tracker/windowed_list_schedule.h"
#include "common/report.h"

namespace qxdk {

namespace {

// The capacities are those of QXDK_FOR_EACH_SLOT_CAPACITY (see NOTE-slot-num).
template <typename Config>
void DispatchBySlotCount(ScheduleResult& result, const MarchConfig& march, SchedulingContext& context,
                         std::vector<std::shared_ptr<Inst>> insts, uint32_t slot_count, uint32_t slice_unit) {
// The capacity is a template argument and must be known at compile time, so the runtime count is
// matched by a chain of tests. The return ends the chain once the list has been moved away;
// without it the next larger capacity would match too and run on the moved-from list.
#define QXDK_DISPATCH_CAPACITY(N)                                                          \
  if (slot_count <= N) {                                                                   \
    WindowedListSchedule<N, Config>(result, march, context, std::move(insts), slice_unit); \
    return;                                                                                \
  }
  // The capacities are tested in ascending order, so the first match is the smallest fit: 50 slots
  // fail 32 and 48 and take 64.
  QXDK_FOR_EACH_SLOT_CAPACITY(QXDK_DISPATCH_CAPACITY)
#undef QXDK_DISPATCH_CAPACITY
  QXDK_UNREACHABLE("invalid slot num, check above code and comments, search NOTE-slot-num");
}

}  // namespace

void RunSlotTracker(ScheduleResult& result, const MarchConfig& march, SchedulingContext& context,
                    std::vector<std::shared_ptr<Inst>> insts, uint32_t slot_count, uint32_t slice_unit, bool) {
  // The configuration type fixes the window size and the cutting of long transfers at compile
  // time.
  DispatchBySlotCount<PreciseTracking>(result, march, context, std::move(insts), slot_count, slice_unit);
}

void RunCoarseSlotTracker(ScheduleResult& result, const MarchConfig& march, SchedulingContext& context,
                          std::vector<std::shared_ptr<Inst>> insts, uint32_t slot_count, uint32_t slice_unit, bool) {
  DispatchBySlotCount<CoarseTracking>(result, march, context, std::move(insts), slot_count, slice_unit);
}

}  // namespace qxdk
