// TouchedRange: the lines of one slot row that an Inst reads or writes, inside the lines its
// tensor's SRAM range owns in that row; the overlap test and the widening of one access by another.
#pragma once

#include <cstdint>

namespace qxdk {

/// Lines of one slot row. The touched lines may wrap: `touched_begin` above `touched_end` stands
/// for the lines from `touched_begin` to `range_end` - 1 and from `range_begin` to
/// `touched_end` - 1. Equal touched ends touch nothing; a new range is empty.
struct TouchedRange {
  static constexpr uint16_t kUnsetEnd = 0xFFFF;

  uint16_t range_begin = 0;        ///< first line the tensor's range owns in the row
  uint16_t range_end = kUnsetEnd;  ///< end (exclusive) of the lines it owns there
  uint16_t touched_begin = 0;      ///< first line accessed
  uint16_t touched_end = 0;        ///< end (exclusive) of the lines accessed

  bool IsEmpty() const { return touched_begin == touched_end; }
  bool IsWrapped() const { return touched_begin > touched_end; }
  /// Whether the touched lines lie inside the owned lines and the owned end is set: what Overlaps
  /// asks of its argument.
  bool IsWellFormed() const {
    return range_begin <= touched_begin && touched_begin < range_end && range_begin <= touched_end &&
           touched_end <= range_end && range_end != kUnsetEnd;
  }

  /// Whether some line is touched by both. `other` must be well formed (its touched lines inside
  /// its owned lines, its end set), else the internal error "Invalid touched in range."; this
  /// range is not checked.
  bool Overlaps(const TouchedRange& other) const;
  /// Widens this (non-empty) range by the unwrapped `other`. The owned lines become the span of
  /// both. An access that ends at the end of that span joined by one that starts at its beginning
  /// wraps round (unless the two meet, when they cover the span); other unwrapped accesses become
  /// the span of both, and a wrapped one the span from the old owned beginning to the old owned
  /// end. A result outside its owned lines is the internal error "Invalid touched offsets in range.".
  void Merge(const TouchedRange& other);

  bool operator==(const TouchedRange&) const = default;
};

}  // namespace qxdk
