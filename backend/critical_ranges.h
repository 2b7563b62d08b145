// The critical ranges of an instruction list as code generation relies on them: sorted,
// disjoint, non-empty and each on one core.
#pragma once

#include <utility>
#include <vector>

#include "march/critical_ranges.h"

namespace qxdk {

/// A half-open range [first, second) of Insts.
using CriticalRange = std::pair<InstPosition, InstPosition>;

/// The critical ranges of [begin, end): the march's raw ranges, merged.
std::vector<CriticalRange> CollectCriticalRanges(const MarchConfig& march, InstPosition begin, InstPosition end);

/// The raw ranges (first and last Inst) as half-open ranges, sorted, with overlapping ones merged
/// and touching ones kept apart; a range that is empty, spans two cores or overlaps another is an
/// internal error.
std::vector<CriticalRange> MergeCriticalRanges(const RawCriticalRanges& raw);

}  // namespace qxdk
