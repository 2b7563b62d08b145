// The filling of a tracker window entry from one Inst: its SRAM slots and touched lines, registers,
// special regions, DDR-side root tensors, module demand and cost.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>

#include "backend/slot_tracker/slot_tracker_entry.h"
#include "common/sram_range.h"

namespace qxdk {

class Inst;
class MarchConfig;

/// Records one SRAM access of the entry's Inst, from `start` to the last position `end` of the
/// valid range `range`, as a write or a read. Coarse marking sets every slot from the start slice
/// to the end of the last row; fine marking walks the rows from `start` to `end` and records per
/// slot the lines touched and the lines the range owns in that row, merged with what the slot
/// already holds. A start slice or a slice step that is no multiple of `slice_unit` is an
/// internal error.
template <uint32_t N, uint32_t W>
void MarkSramAccess(SlotTrackerEntry<N, W>& entry, uint32_t slice_unit, bool coarse, const MarchConfig& march,
                    const SramPosition& start, const SramPosition& end, const SramRange& range, bool write);

/// The cycles an entry of `inst` holds its modules: the march's estimate (taken as 32 bits), and
/// the smallest cost for a store with a linked Inst. `cycles`, when given, is the march's estimate
/// of `inst`, already made.
uint32_t TrackerEntryCost(const MarchConfig& march, const Inst& inst, std::optional<uint64_t> cycles = std::nullopt);

/// Resets `entry` and fills it for `inst`, which it takes (the caller's pointer is empty after the
/// call), at list position `index`. `slot_size` is the slice unit; `coarse` selects the marking.
/// A march whose slot count (slices / `slot_size`) is above N is the internal error "slot number
/// is not enough". `cycles`, when given, is the march's estimate of `inst`, already made.
template <uint32_t N, uint32_t W>
void BuildTrackerEntry(const MarchConfig& march, std::shared_ptr<Inst>&& inst, uint32_t index,
                       SlotTrackerEntry<N, W>& entry, bool coarse, uint32_t slot_size,
                       std::optional<uint64_t> cycles = std::nullopt);

}  // namespace qxdk
