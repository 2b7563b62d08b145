// The scheduling entries of the slot scheduler: the slice-group width and slot count it works
// with, the dispatch to the precise or the coarse tracker, and the cutting of long loads and
// stores into pieces along H before they are scheduled.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "backend/slot_tracker/schedule_result.h"
#include "inst/inst.h"
#include "march/interface/march_config.h"

namespace qxdk {

/// Slices per slice group (a power of two) and the number of slice groups (slots) of the SRAM.
struct SliceGroupGeometry {
  uint32_t width = 0;
  uint32_t slot_count = 0;
};

/// The width: 4 on the first-generation marches; otherwise the next power of two of the slice
/// count, lowered to the block units of every SRAM tensor of `insts`, and never below the
/// march's minimum (a tensor that would lower it further is an internal error).
SliceGroupGeometry ComputeSliceGroupGeometry(const MarchConfig& march, const std::vector<std::shared_ptr<Inst>>& insts);

/// Schedules `insts` through the slot scheduler with the geometry above: the coarse tracker with
/// `second_variant`, else the precise one.
void ComputeSliceGroupWidth(ScheduleResult& result, const MarchConfig& march, SchedulingContext& context,
                            std::vector<std::shared_ptr<Inst>> insts, bool second_variant = false);

/// The slot scheduler for `slot_count` slots (at most 192) of `width` slices: RunCoarseSlotTracker
/// with `second_variant`, else RunSlotTracker (which first cuts long loads and stores with
/// SplitLongLoadStores). `trace` changes nothing.
void ScheduleSlots(ScheduleResult& result, const MarchConfig& march, SchedulingContext& context,
                   std::vector<std::shared_ptr<Inst>> insts, uint32_t slot_count, uint32_t width, bool trace,
                   bool second_variant);

/// Estimated cycles above which one transfer blocks a slot too long.
inline constexpr uint64_t kLongTransferCycles = 524287;

/// `insts` with every simple load or store estimated above kLongTransferCycles, and writing its
/// output without an H margin on either side, replaced in place by clones that each write a run
/// of rows (the budget is 524288 cycles a piece, rows rounded up to the tensor's H granule).
/// With `cycles`, also the march's estimate of each Inst of the result that the cut priced and left
/// whole (every Inst but a BUNDLE and the clones a long one is cut into), so that the caller need
/// not price it again.
std::vector<std::shared_ptr<Inst>> SplitLongLoadStores(const MarchConfig& march,
                                                       const std::vector<std::shared_ptr<Inst>>& insts,
                                                       std::vector<std::optional<uint64_t>>* cycles = nullptr);

/// While one lives, SplitLongLoadStores on its thread takes the march's estimate of the Insts of a
/// list from it instead of asking the march again, as long as the Insts it asks about come one
/// after the other in the order of the list (any other Inst is priced by the march). For a caller
/// that priced the very Insts it schedules and changed nothing they are priced from since. Scopes
/// nest; the innermost one answers.
class KnownInstCostsScope {
 public:
  /// `insts` with, for each, its estimate or none (the march prices it).
  KnownInstCostsScope(const std::vector<std::shared_ptr<Inst>>* insts,
                      const std::vector<std::optional<uint64_t>>* costs);
  ~KnownInstCostsScope();
  KnownInstCostsScope(const KnownInstCostsScope&) = delete;
  KnownInstCostsScope& operator=(const KnownInstCostsScope&) = delete;

  /// The estimate of `inst` when it is the list's next Inst and has one.
  std::optional<uint64_t> Take(const Inst& inst);
  static KnownInstCostsScope* Current();

 private:
  const std::vector<std::shared_ptr<Inst>>* insts_;
  const std::vector<std::optional<uint64_t>>* costs_;
  size_t next_ = 0;
  KnownInstCostsScope* outer_;
};

}  // namespace qxdk
