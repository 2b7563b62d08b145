// Whether a later Inst of a tracker window must wait for an earlier one.
#pragma once

#include <cstdint>

#include "backend/slot_tracker/slot_tracker_entry.h"

namespace qxdk {

class Inst;
class MarchConfig;

/// True when `later` depends on `earlier` (both of one window): they share a slot (coarse), or in
/// a shared slot the earlier one's written lines meet the later one's accessed lines or its read
/// lines meet the later one's written lines (fine; two reads never depend); they share a special
/// region or a register; one moves between SRAM and DDR a root tensor that the other moves or
/// views; or they are broadcast-convolution bundles of one output whose weights lie at different
/// places; or they share an extra register.
template <uint32_t N, uint32_t W>
bool AnalyzeDependency(const MarchConfig& march, const SlotTrackerEntry<N, W>& earlier,
                       const SlotTrackerEntry<N, W>& later, bool coarse, uint32_t slice_unit);

/// For two BUNDLEs of broadcast convolutions that write one output: whether their weights (second
/// inputs) lie at different places, so that the later one must wait. A second input that is no
/// weight, or a weight without a valid SRAM range and position, is an internal error.
bool BundleWeightsApart(const MarchConfig& march, const Inst& earlier, const Inst& later);

}  // namespace qxdk
