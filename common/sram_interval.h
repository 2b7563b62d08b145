// SramInterval, the SRAM positions an access touches from a first to a last position (both
// inclusive), and its overlap tests against another interval and against a list of them.
#pragma once

#include <cstdint>
#include <tuple>
#include <vector>

#include "common/sram_range.h"

namespace qxdk {

/// Positions are ordered by PE, then slice, row and byte, each compared unsigned: the PE decides
/// first because each PE has an SRAM of its own. An access that wraps past the end of its SRAM
/// range is described by two intervals.
struct SramInterval {
  SramPosition first;
  SramPosition last;

  /// True when the two intervals share at least one position.
  bool Overlaps(const SramInterval& other) const {
    // The second comparison is skipped when the first fails.
    return !Before(other.last, first) && !Before(last, other.first);
  }

  /// True when the interval overlaps one of `intervals`; false for none. The first overlapping
  /// interval, in list order, ends the walk.
  bool OverlapsAny(const std::vector<SramInterval>& intervals) const;

  /// The position order of the overlap tests.
  static bool Before(const SramPosition& a, const SramPosition& b) {
    return std::make_tuple(a.pe_id, static_cast<uint32_t>(a.slice_id), static_cast<uint32_t>(a.slice_offset),
                           a.byte_offset) < std::make_tuple(b.pe_id, static_cast<uint32_t>(b.slice_id),
                                                            static_cast<uint32_t>(b.slice_offset), b.byte_offset);
  }
};

static_assert(sizeof(SramInterval) == 24);

}  // namespace qxdk
