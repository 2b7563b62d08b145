// The windowed list scheduler of the slot trackers: one algorithm over the slot capacity N and the
// configuration (precise or coarse), and the binding of an issued convolution to its module.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "backend/slot_tracker/resource_demand.h"
#include "backend/slot_tracker/schedule_result.h"
#include "backend/slot_tracker/slot_tracker_entry.h"

namespace qxdk {

class Inst;
class MarchConfig;

/// Puts `insts` into issue order and estimates its cycles. The list passes through a window of
/// Config::kWindow entries that slides by half a window once every Inst of its older half has
/// completed. An Inst issues when every earlier Inst of the window it depends on has completed and
/// its modules and slots are free; time moves only at completions. Ready Insts issue by priority
/// (longest cost path to the end of the window; ties: the later position first), in-flight ones
/// complete by finish cycle (ties: the earlier position first). Each completed Inst's check
/// instruction (from the assembler) follows the Insts issued before that completion. The precise
/// configuration first cuts long loads and stores (SplitLongLoadStores). A march whose slot count
/// (slices / `slice_unit`) is above N is the internal error "slot number not enough".
template <uint32_t N, typename Config>
void WindowedListSchedule(ScheduleResult& result, const MarchConfig& march, SchedulingContext& context,
                          std::vector<std::shared_ptr<Inst>> insts, uint32_t slice_unit);

/// A length that WindowedListSchedule of `insts` never comes in under: an exclusive module serves
/// one Inst at a time, so the cycles are at least the costs of the Insts demanding it added up
/// (counted modules bound nothing here). With `split_long_transfers` the costs are those of the
/// pieces the precise configuration cuts long loads and stores into. A caller that only asks
/// whether the bound lies above `stop_above` gets, once one module's costs pass it, those costs
/// (above it, and at most the bound) without the rest of the list being priced.
uint64_t ScheduleLengthLowerBound(const MarchConfig& march, const std::vector<std::shared_ptr<Inst>>& insts,
                                  bool split_long_transfers, uint64_t stop_above = UINT64_MAX);

/// Binds an issued CONV to the convolution module it was granted in `demand`: CONV_A on a march
/// with one module; with two, CONV_A for unit 0 and CONV_B otherwise, from CONV_ANY only. Other
/// Insts are left alone.
void AssignConvModule(const MarchConfig& march_config, const ResourceDemand& demand, Inst& inst);

}  // namespace qxdk
