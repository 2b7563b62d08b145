// SramRange, the rows of on-chip SRAM owned by a tensor or buffer, and SramPosition, one place in
// SRAM: containment, offsets, circular advancing and validity for a march.
//
// The SRAM is a grid of slices (columns) of equal height. A range runs through consecutive slice
// groups of `slice_width` slices, row by row and group after group; group g holds the range's
// linear rows g * slice_height to (g + 1) * slice_height - 1, and the range covers the linear rows
// slice_offset to slice_offset + size - 1. A position stands for all slices of its group at its
// row, so its slice id is always the first slice of a group.
//
// The operations that consult a march configuration are templates over the configuration type,
// so that this folder does not depend on the march folder; they read the configuration's
// slice_num, slice_height, slice_word, pe_num and slice_group_map.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "common/numeric.h"
#include "common/report.h"

namespace qxdk {

class SramPosition;

namespace detail {
/// Reported with the source identifier and line of the module that compiles Advance.
[[noreturn]] void FailAdvanceOutsideRange(const char* source_id, int line);
[[noreturn]] void FailMalformedSramGroupWidth(uint32_t width);
}  // namespace detail

/// A run of SRAM rows over consecutive slice groups.
class SramRange {
 public:
  static constexpr uint16_t kUnset = 0xffff;

  /// The unset range of a new tensor: not valid.
  SramRange() = default;
  /// Every field given. The range must be valid (without a configuration) once built.
  SramRange(uint32_t slice_width, uint32_t slice_height, uint32_t first_slice, uint32_t start_row, uint32_t size);
  /// `count` whole slice groups from `first_slice`.
  SramRange(uint32_t slice_width, uint32_t slice_height, uint32_t first_slice, uint32_t count);
  /// One whole slice group at `first_slice`.
  static SramRange OneGroup(uint32_t slice_width, uint32_t slice_height, uint32_t first_slice);
  /// `count` whole slice groups from slice 0.
  static SramRange FromSliceZero(uint32_t slice_width, uint32_t slice_height, uint32_t count);
  /// `count` whole slice groups of width 4 from `first_slice`.
  static SramRange WidthFour(uint32_t slice_height, uint32_t first_slice, uint32_t count);

  uint32_t GetSize() const { return size; }
  uint32_t GetSliceHeight() const { return slice_height; }

  /// True when set (no unset field, no zero extent). Never fails.
  bool IsValid(std::nullptr_t = nullptr) const {
    return slice_id != kUnset && slice_offset != kUnset && size != 0 && slice_width != 0 && slice_height != 0;
  }
  /// True when set and fitting the SRAM geometry of `march_config` (null: as IsValid()). A slice
  /// group width that the march does not know is a user error.
  template <typename MarchConfigT>
  bool IsValid(const MarchConfigT* march_config) const;

  /// The last slice id the range touches: first slice + groups * width - 1.
  uint32_t GetLastSlice() const;
  /// The number of slice groups the range touches.
  uint32_t GetGroupCount() const;
  /// The first slice of the group that holds the range's last row.
  uint32_t GetLastGroupSliceId() const;
  /// The range's first row: its first slice at its start row.
  SramPosition GetFirstPosition() const;
  /// The range's last row, in the group that holds it.
  SramPosition GetLastPosition() const;
  /// The index of `position`'s slice group within the range; the position must lie in the range.
  uint32_t GetSliceIndex(const SramPosition& position) const;

  /// "slice 8~15(4x2, circular)": first and last slice, width x groups, the circular mark.
  std::string ToString() const;

  bool operator==(const SramRange& rhs) const = default;

  uint32_t size = 0;               ///< rows covered, counted over all groups
  uint16_t slice_id = kUnset;      ///< first slice of the first group
  uint16_t slice_offset = kUnset;  ///< row at which the range begins in its first group
  uint16_t slice_height = 0;       ///< rows per slice; equals the march's slice_height
  uint8_t slice_width = 0;         ///< slices per group, and the slice step from group to group
  uint8_t circular = 1;            ///< walks past the last row continue at the first row

 private:
  static SramRange Groups(uint32_t slice_width, uint32_t slice_height, uint32_t first_slice, uint32_t count);
};

/// One place in SRAM: a slice, a row in it, the PE and the byte inside the SRAM word.
class SramPosition {
 public:
  static constexpr int32_t kUnset = 2147483647;

  /// The unset position of a new tensor: not valid.
  SramPosition() = default;
  SramPosition(int32_t slice, int32_t row) : slice_id(slice), slice_offset(row) {}
  explicit SramPosition(int32_t slice) : slice_id(slice), slice_offset(0) {}

  int32_t GetSliceId() const { return slice_id; }
  int32_t GetSliceOffset() const { return slice_offset; }

  /// Slice and row in 0 to 2147483646. Never fails.
  bool IsValid(std::nullptr_t = nullptr) const {
    return static_cast<uint32_t>(slice_id) <= 2147483646u && static_cast<uint32_t>(slice_offset) <= 2147483646u;
  }
  /// Also inside the march's slices, rows, PEs and SRAM word (null: as IsValid()).
  template <typename MarchConfigT>
  bool IsValid(const MarchConfigT* march_config) const {
    if (!IsValid()) return false;
    if (march_config == nullptr) return true;
    return static_cast<uint32_t>(slice_id) < march_config->slice_num &&
           static_cast<uint32_t>(slice_offset) < march_config->slice_height && pe_id < march_config->pe_num &&
           byte_offset < march_config->slice_word;
  }

  /// True when the position is the start of one of the range's groups at a row the range covers.
  bool IsInSramRange(const SramRange& sram_range) const;
  /// The position's row counted from the range's first row; the position must lie in the range.
  uint32_t GetOffsetInRange(const SramRange& sram_range) const;

  /// The position `offset` rows further (or back, when negative) inside the range, wrapping
  /// around its ends; PE and byte are kept. When `wrap_count` is given, the number of times the
  /// walk passed the range's end (negative when it passed the start) is added to it.
  template <typename MarchConfigT>
  SramPosition Advance(const MarchConfigT* march_config, int32_t offset, const SramRange& sram_range,
                       int32_t* wrap_count = nullptr) const;

  /// The forward distance, inside the circular range, from `begin_pos` to this position.
  template <typename MarchConfigT>
  uint32_t GetOffsetFrom(const MarchConfigT* march_config, const SramRange& sram_range,
                         const SramPosition& begin_pos) const;

  /// "[128, 0]", "[3, 17, PE1]", "[3, 17, byte 2]".
  std::string ToString() const;

  bool operator==(const SramPosition& rhs) const = default;

  int32_t slice_id = kUnset;      ///< the slice (the first slice of a group inside a range)
  int32_t slice_offset = kUnset;  ///< the row inside the slice
  uint8_t pe_id = 0;              ///< the processing element, 0 for the first
  uint8_t byte_offset = 0;        ///< the byte inside an SRAM word

 private:
  // The linear row inside the range's groups, or -1 when the position starts no group of it.
  int64_t LinearRowIn(const SramRange& sram_range) const;
};

/// Cuts `count` rows from `begin` inside the circular range into contiguous pieces (first, last),
/// both inclusive: one piece, or two when the rows wrap past the range's end. More than one wrap,
/// or more rows than the range holds, is an internal error.
template <typename MarchConfigT>
std::vector<std::pair<SramPosition, SramPosition>> SplitSramSpan(const SramPosition& begin,
                                                                 const MarchConfigT* march_config, uint32_t count,
                                                                 const SramRange& sram_range);

/// The position of one element block: the dot product of `index` and `row_steps` (over as many
/// axes as the index has) advanced from `start` inside the range; the wraps go to `*wrap_count`,
/// which is reset first.
template <typename MarchConfigT>
SramPosition SramPositionFromCoord(const std::vector<uint32_t>& index, const std::vector<uint32_t>& row_steps,
                                   const SramPosition& start, const MarchConfigT* march_config,
                                   const SramRange& sram_range, int32_t* wrap_count);

/// One odometer step over `index` within `shape`, element 0 fastest; false (with the index all
/// zeros again) once every element has wrapped.
bool IncrementMultiIndex(std::vector<uint32_t>& index, const std::vector<uint32_t>& shape);

template <typename MarchConfigT>
bool SramRange::IsValid(const MarchConfigT* march_config) const {
  if (!IsValid()) return false;
  if (march_config == nullptr) return true;
  if (slice_height != march_config->slice_height) return false;
  const auto width = march_config->slice_group_map.find(slice_width);
  if (width == march_config->slice_group_map.end()) detail::FailMalformedSramGroupWidth(slice_width);
  if (slice_id > march_config->slice_num) return false;
  if (width->second != 0 && slice_id % width->second != 0) return false;
  if (slice_offset > march_config->slice_height) return false;
  return GetLastSlice() < march_config->slice_num;
}

template <typename MarchConfigT>
QXDK_REPORTS_AT_CALLER SramPosition SramPosition::Advance(const MarchConfigT* march_config, int32_t offset,
                                                          const SramRange& sram_range, int32_t* wrap_count) const {
  if (!IsInSramRange(sram_range)) detail::FailAdvanceOutsideRange(QXDK_SOURCE_ID, __LINE__);
  QXDK_ASSERT(march_config->slice_height == sram_range.GetSliceHeight());
  const int64_t range_size = sram_range.GetSize();
  // 64-bit, so that an offset near the ends of the int32 range does not wrap before the reduction.
  int64_t new_offset_in_range = static_cast<int64_t>(offset) + GetOffsetInRange(sram_range);
  // Floor division: the walk passed the range's end this many times (negative: its start). A walk
  // back by exactly k sizes passed the start k times, so it counts -k (a truncating quotient minus
  // one would count one pass too many there).
  int64_t wraps = new_offset_in_range / range_size;
  if (new_offset_in_range % range_size < 0) --wraps;
  new_offset_in_range -= wraps * range_size;
  QXDK_ASSERT((0 <= new_offset_in_range) && (new_offset_in_range < range_size));
  if (wrap_count != nullptr) *wrap_count += static_cast<int32_t>(wraps);
  const uint64_t row = sram_range.slice_offset + static_cast<uint64_t>(new_offset_in_range);
  SramPosition result = *this;
  result.slice_id =
      static_cast<int32_t>(sram_range.slice_id + sram_range.slice_width * (row / sram_range.slice_height));
  result.slice_offset = static_cast<int32_t>(row % sram_range.slice_height);
  return result;
}

template <typename MarchConfigT>
uint32_t SramPosition::GetOffsetFrom(const MarchConfigT* march_config, const SramRange& sram_range,
                                     const SramPosition& begin_pos) const {
  int64_t distance = static_cast<int64_t>(GetOffsetInRange(sram_range)) - begin_pos.GetOffsetInRange(sram_range);
  if (distance < 0) distance += sram_range.GetSize();
  const int32_t offset = CheckedCast<int32_t, int64_t>(distance);
  QXDK_ASSERT(begin_pos.Advance(march_config, offset, sram_range) == (*this));
  return static_cast<uint32_t>(offset);
}

template <typename MarchConfigT>
std::vector<std::pair<SramPosition, SramPosition>> SplitSramSpan(const SramPosition& begin,
                                                                 const MarchConfigT* march_config, uint32_t count,
                                                                 const SramRange& sram_range) {
  std::vector<std::pair<SramPosition, SramPosition>> pieces;
  if (count == 0) return pieces;
  int32_t wraps = 0;
  const SramPosition end = begin.Advance(march_config, static_cast<int32_t>(count - 1), sram_range, &wraps);
  if (wraps > 1) QXDK_INTERNAL_ERROR();
  // A count beyond the range's size would come back round to a row already covered.
  if (static_cast<uint64_t>(end.GetOffsetFrom(march_config, sram_range, begin)) + 1 != count) QXDK_INTERNAL_ERROR();
  if (wraps == 0) {
    pieces.emplace_back(begin, end);
    return pieces;
  }
  SramPosition last = sram_range.GetLastPosition();
  SramPosition first = sram_range.GetFirstPosition();
  last.pe_id = first.pe_id = begin.pe_id;
  last.byte_offset = first.byte_offset = 0;
  const uint64_t rows = static_cast<uint64_t>(last.GetOffsetInRange(sram_range) - begin.GetOffsetInRange(sram_range)) +
                        (end.GetOffsetInRange(sram_range) - first.GetOffsetInRange(sram_range)) + 2;
  if (rows != count) QXDK_INTERNAL_ERROR();
  pieces.emplace_back(begin, last);
  pieces.emplace_back(first, end);
  return pieces;
}

template <typename MarchConfigT>
SramPosition SramPositionFromCoord(const std::vector<uint32_t>& index, const std::vector<uint32_t>& row_steps,
                                   const SramPosition& start, const MarchConfigT* march_config,
                                   const SramRange& sram_range, int32_t* wrap_count) {
  *wrap_count = 0;
  uint32_t offset = 0;
  for (size_t axis = 0; axis < index.size(); ++axis) offset += index[axis] * row_steps.at(axis);
  return start.Advance(march_config, static_cast<int32_t>(offset), sram_range, wrap_count);
}

}  // namespace qxdk
