// SramRange construction, slice arithmetic and text; SramPosition containment, offset and text.
#include "common/sram_range.h"

namespace qxdk {

namespace detail {

void FailAdvanceOutsideRange(const char* source_id, int line) {
  ReportInternalError(source_id, line, "when advancing in SRAM range, must starts within the range");
}

void FailMalformedSramGroupWidth(uint32_t width) { ReportErrorAndExit("malformed sram group width = ", width); }

}  // namespace detail

SramRange::SramRange(uint32_t slice_width, uint32_t slice_height, uint32_t first_slice, uint32_t start_row,
                     uint32_t size)
    : size(size),
      slice_id(CheckedCast<uint16_t, uint32_t>(first_slice)),
      slice_offset(CheckedCast<uint16_t, uint32_t>(start_row)),
      slice_height(CheckedCast<uint16_t, uint32_t>(slice_height)),
      slice_width(CheckedCast<uint8_t, uint32_t>(slice_width)),
      circular(1) {
  // The casts let 65535 through, but as a first slice or start row it equals kUnset, so this
  // assertion refuses it along with any zero extent.
  QXDK_ASSERT(IsValid(nullptr));
}

SramRange::SramRange(uint32_t slice_width, uint32_t slice_height, uint32_t first_slice, uint32_t count)
    : SramRange(Groups(slice_width, slice_height, first_slice, count)) {}

SramRange SramRange::OneGroup(uint32_t slice_width, uint32_t slice_height, uint32_t first_slice) {
  return Groups(slice_width, slice_height, first_slice, 1);
}

SramRange SramRange::FromSliceZero(uint32_t slice_width, uint32_t slice_height, uint32_t count) {
  return Groups(slice_width, slice_height, 0, count);
}

SramRange SramRange::WidthFour(uint32_t slice_height, uint32_t first_slice, uint32_t count) {
  return Groups(4, slice_height, first_slice, count);
}

SramRange SramRange::Groups(uint32_t slice_width, uint32_t slice_height, uint32_t first_slice, uint32_t count) {
  // The row count is formed in 64 bits: a product past 32 bits is a lossy narrowing, not a wrap.
  const uint32_t rows = CheckedCast<uint32_t, uint64_t>(static_cast<uint64_t>(slice_height) * count);
  // Starting at row 0 makes the rows fill whole groups. A `count` of 0 gives size 0, which the
  // constructor's assertion refuses.
  return SramRange(slice_width, slice_height, first_slice, 0, rows);
}

uint32_t SramRange::GetGroupCount() const {
  // The message calls ToString, which calls back here only when the slice height is nonzero;
  // without that guard the two would recurse.
  QXDK_CHECK(slice_height != 0, "SRAM range ", ToString(), " has no slice height");
  const uint64_t rows = static_cast<uint64_t>(slice_offset) + size;
  // The rows skipped before the start still occupy the first group, so they count: start row 10,
  // size 10 and height 16 give 20 rows, rounded up to 32, hence 2 groups.
  return static_cast<uint32_t>(AlignCeil<uint64_t>(rows, slice_height) / slice_height);
}

uint32_t SramRange::GetLastSlice() const {
  return static_cast<uint32_t>(slice_id + static_cast<uint64_t>(GetGroupCount()) * slice_width - 1);
}

// The range must touch at least one group, because the subtraction is unsigned.
uint32_t SramRange::GetLastGroupSliceId() const {
  return static_cast<uint32_t>(slice_id + static_cast<uint64_t>(GetGroupCount() - 1) * slice_width);
}

SramPosition SramRange::GetFirstPosition() const { return SramPosition(slice_id, slice_offset); }

SramPosition SramRange::GetLastPosition() const {
  // With start row 10, size 10 and height 16 the last linear row is 19, which is row 3 of the
  // second group.
  const uint64_t last_row = static_cast<uint64_t>(slice_offset) + size - 1;
  return SramPosition(static_cast<int32_t>(GetLastGroupSliceId()), static_cast<int32_t>(last_row % slice_height));
}

bool IncrementMultiIndex(std::vector<uint32_t>& index, const std::vector<uint32_t>& shape) {
  for (size_t i = 0; i < index.size() && i < shape.size(); ++i) {
    // An element that reaches its extent returns to zero and carries into the next: {1, 0} within
    // {2, 3} becomes {0, 1}. An empty index returns false at once.
    if (++index[i] < shape[i]) return true;
    index[i] = 0;
  }
  return false;
}

uint32_t SramRange::GetSliceIndex(const SramPosition& position) const {
  // Checked first because the division below truncates and would give an index even to a slice
  // inside a group.
  if (!position.IsInSramRange(*this)) QXDK_INTERNAL_ERROR();
  return (static_cast<uint32_t>(position.slice_id) - slice_id) / slice_width;
}

std::string SramRange::ToString() const {
  // An unset range has no slice height and so no groups; print it without dividing by zero.
  const int64_t groups = slice_height == 0 ? 0 : GetGroupCount();
  // Signed arithmetic, with zero groups for an unset range, which prints as "slice
  // 65535~65534(0x0, circular)".
  const int64_t last_slice = slice_id + groups * slice_width - 1;
  std::string text = "slice " + std::to_string(slice_id) + "~" + std::to_string(last_slice) + "(" +
                     std::to_string(slice_width) + "x" + std::to_string(groups);
  if (circular != 0) text += ", circular";
  return text + ")";
}

int64_t SramPosition::LinearRowIn(const SramRange& sram_range) const {
  if (sram_range.slice_width == 0) return -1;
  // Unsigned, so that a position left of the range becomes a huge distance, never a group.
  const uint32_t d = static_cast<uint32_t>(slice_id) - sram_range.slice_id;
  // Only the first slice of a group passes: in a range from slice 8 with width 4, slice 12 does
  // and slice 10 does not.
  if (d % sram_range.slice_width != 0) return -1;
  // A negative row is no row of any slice (in 32-bit arithmetic it would alias the row before).
  if (slice_offset < 0) return -1;
  // Counted from row 0 of the first group, not from the range's start row: slice 12, row 3 at
  // height 16 gives 19.
  return static_cast<int64_t>(d / sram_range.slice_width) * sram_range.slice_height + slice_offset;
}

bool SramPosition::IsInSramRange(const SramRange& sram_range) const {
  const int64_t row = LinearRowIn(sram_range);
  // A position in the first group but above the start row is outside, even in a circular range.
  return row >= 0 && row >= sram_range.slice_offset &&
         row < static_cast<int64_t>(sram_range.slice_offset) + sram_range.GetSize();
}

uint32_t SramPosition::GetOffsetInRange(const SramRange& sram_range) const {
  // Must hold before the subtraction, since a result of -1 from LinearRowIn would turn into a huge
  // unsigned offset.
  QXDK_ASSERT(IsInSramRange(sram_range));
  const auto result = static_cast<uint32_t>(LinearRowIn(sram_range) - sram_range.slice_offset);
  QXDK_ASSERT(result < sram_range.GetSize());
  return result;
}

std::string SramPosition::ToString() const {
  // Printed unsigned, so a negative slice or row shows as a large number: -1 as 4294967295.
  std::string text = "[" + std::to_string(static_cast<uint32_t>(slice_id)) + ", " +
                     std::to_string(static_cast<uint32_t>(slice_offset));
  if (pe_id != 0) text += ", PE" + std::to_string(pe_id);
  if (byte_offset != 0) text += ", byte " + std::to_string(byte_offset);
  return text + "]";
}

}  // namespace qxdk
