// The overlap test and the merge of touched line ranges.
#include "backend/slot_tracker/touched_range.h"

#include <algorithm>

#include "common/report.h"

namespace qxdk {

namespace {

// The touched lines as one or two half-open pieces.
struct Pieces {
  uint32_t count = 0;
  uint32_t begin[2] = {0, 0};
  uint32_t end[2] = {0, 0};
};

Pieces PiecesOf(const TouchedRange& r) {
  Pieces p;
  if (!r.IsWrapped()) {
    p.count = 1;
    p.begin[0] = r.touched_begin;
    p.end[0] = r.touched_end;
    return p;
  }
  p.count = 2;
  p.begin[0] = r.touched_begin;
  p.end[0] = r.range_end;
  p.begin[1] = r.range_begin;
  p.end[1] = r.touched_end;
  return p;
}

}  // namespace

bool TouchedRange::Overlaps(const TouchedRange& other) const {
  if (IsEmpty() || other.IsEmpty()) return false;
  if (!other.IsWellFormed()) QXDK_INTERNAL_ERROR("Invalid touched in range.");
  if (range_begin >= other.range_end || other.range_begin >= range_end) return false;
  const Pieces mine = PiecesOf(*this);
  const Pieces theirs = PiecesOf(other);
  for (uint32_t i = 0; i < mine.count; ++i) {
    for (uint32_t j = 0; j < theirs.count; ++j) {
      if (mine.begin[i] < theirs.end[j] && theirs.begin[j] < mine.end[i]) return true;
    }
  }
  return false;
}

void TouchedRange::Merge(const TouchedRange& other) {
  const uint16_t old_range_begin = range_begin;
  const uint16_t old_range_end = range_end;
  const uint16_t lo = std::min(range_begin, other.range_begin);
  const uint16_t hi = std::max(range_end, other.range_end);
  range_begin = lo;
  range_end = hi;
  if (touched_begin < touched_end) {
    if (touched_end == hi && other.touched_begin == lo) {
      // This access runs to the end of the owned lines and the other starts at their beginning:
      // together they wrap, unless the other reaches back into this one.
      if (other.touched_end < touched_begin) {
        touched_end = other.touched_end;
      } else {
        touched_begin = lo;
      }
    } else {
      touched_begin = std::min(touched_begin, other.touched_begin);
      touched_end = std::max(touched_end, other.touched_end);
    }
  } else {
    touched_begin = std::min(old_range_begin, other.touched_begin);
    touched_end = std::max(other.touched_end, old_range_end);
  }
  const bool well_formed =
      lo <= touched_begin && touched_begin < hi && lo <= touched_end && touched_end <= hi && hi != kUnsetEnd;
  if (!well_formed) QXDK_INTERNAL_ERROR("Invalid touched offsets in range.");
}

}  // namespace qxdk
