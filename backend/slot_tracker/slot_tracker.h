// The entries of the slot trackers: the tracker instance sized for the slot count, precise or
// coarse.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "backend/slot_tracker/schedule_result.h"

namespace qxdk {

class Inst;
class MarchConfig;

/// Schedules `insts` with the precise tracker of the smallest capacity (32, 48, 64, 96, 128 or
/// 192 slots) that holds `slot_count`; `slice_unit` slices make a slot. A slot count above 192 is
/// the unreachable-code report "invalid slot num, check above code and comments, search
/// NOTE-slot-num". `trace` changes nothing.
void RunSlotTracker(ScheduleResult& result, const MarchConfig& march, SchedulingContext& context,
                    std::vector<std::shared_ptr<Inst>> insts, uint32_t slot_count, uint32_t slice_unit, bool trace);

/// The same with the coarse trackers.
void RunCoarseSlotTracker(ScheduleResult& result, const MarchConfig& march, SchedulingContext& context,
                          std::vector<std::shared_ptr<Inst>> insts, uint32_t slot_count, uint32_t slice_unit,
                          bool trace);

}  // namespace qxdk
