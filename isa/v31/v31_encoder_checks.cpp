// The shared rules about finished second-generation words: strides, SRAM ranges, share-mode
// registers, compute modes and element widths.
#include "isa/v31/v31_encoder_checks.h"

#include <algorithm>
#include <cstdlib>
#include <iostream>

#include "common/report.h"

namespace qxdk::isa {

// Tests finished words against rules that span two words or several settings, and derives small
// numbers from such settings: slice spans, compute modes, weight rows, element widths. A passing
// check returns silently, while a broken rule ends in an error report. A stride of 0 acts as a
// wildcard, so 0 and 64 agree but 32 and 64 do not. The range check first compares slice spans and
// goes into detail only when they overlap.
void CheckSramStrides(const V31TensorStride& x, const V31TensorStride& y) {
  const auto agree = [](uint32_t a, uint32_t b) { return a == b || a == 0 || b == 0; };
  if (!agree(x.GetStrideN(), y.GetStrideN())) QXDK_INTERNAL_ERROR("sram N stride must be the same");
  if (!agree(x.GetStrideC(), y.GetStrideC())) QXDK_INTERNAL_ERROR("sram C stride must be the same");
  if (!agree(x.GetStrideH(), y.GetStrideH())) QXDK_INTERNAL_ERROR("sram H stride must be the same");
  if (!agree(x.GetStrideW(), y.GetStrideW())) QXDK_INTERNAL_ERROR("sram W stride must be the same");
}

std::pair<int64_t, int64_t> GetRangeSliceSpan(uint32_t slice_height, const V31TensorRange& range,
                                              uint32_t block_width) {
  QXDK_CHECK(slice_height > 0, "slice height 0");
  // A range of no rows still starts in its first slice.
  const int64_t rows = int64_t{range.GetRangeSliceOffset()} + std::max<int64_t>(range.GetRangeSize(), 1);
  // Rounds up to whole slices: with height 100, offset 90 and size 20, 110 rows take 2 slice rows;
  // from slice 3 with block width 4 the span is 3 to 10.
  const int64_t slice_rows = (rows + slice_height - 1) / slice_height;
  const int64_t first = range.GetRangeSliceId();
  return {first, first + int64_t{block_width} * slice_rows - 1};
}

void CheckSramRangeConflict(const MarchConfig& march, const V31TensorRange& x, const V31TensorRange& y,
                            uint32_t block_width) {
  const int64_t h = march.slice_height;
  // Comes before the early return, so the element types must match even for disjoint slices.
  if (x.GetElementType() != y.GetElementType()) QXDK_INTERNAL_ERROR();
  const auto [x_first, x_last] = GetRangeSliceSpan(march.slice_height, x, block_width);
  const auto [y_first, y_last] = GetRangeSliceSpan(march.slice_height, y, block_width);
  if (x_last < y_first || y_last < x_first) return;

  // Overlapping slices: only the two halves of one circular range may share them.
  if (x.GetRangeSizePow2() != y.GetRangeSizePow2() || x.GetRangeSize() != y.GetRangeSize() ||
      x.GetRangeSliceId() != y.GetRangeSliceId() || x.GetRangeSliceOffset() != y.GetRangeSliceOffset() ||
      x.GetRangeStart() == y.GetRangeStart()) {
    QXDK_INTERNAL_ERROR();
  }
  const int64_t size = x.GetRangeSize();
  // The remainders below would divide by zero.
  if (size == 0) QXDK_INTERNAL_ERROR();
  // Adding the size lifts a negative remainder: starts 2 and 6 in a range of 8 give -4, then 4.
  // The distance is the shorter way around the circle.
  const int64_t forward = ((int64_t{x.GetRangeStart()} - y.GetRangeStart()) % size + size) % size;
  const int64_t distance = std::min(forward, size - forward);
  // A gap below the slice height passes only at exactly half the range: with height 6 and size 8,
  // 4 passes and 3 fails.
  if (distance < h && 2 * distance != size) QXDK_INTERNAL_ERROR();
  const int64_t offset = x.GetRangeSliceOffset();
  // Counts x's slice from the shared first slice by the slice rows between the two starts; it
  // equals that first slice exactly when both starts lie in one slice row.
  const int64_t x_slice = int64_t{x.GetRangeSliceId()} +
                          int64_t{block_width} * ((offset + x.GetRangeStart()) / h - (offset + y.GetRangeStart()) / h);
  if (x_slice == y.GetRangeSliceId()) QXDK_INTERNAL_ERROR();
}

void CheckShareModeRegister(const V31BInst& written, const V31BInst& x, const V31BInst& y, uint64_t mask) {
  if (x.GetOperationCode() == written.GetOperationCode()) return;
  // The comparison covers a single 64-bit word, so a longer encoding would be compared only in
  // part.
  QXDK_ASSERT(x.GetEncodedSize() == sizeof(uint64_t));
  if (((x.EncodeWord() ^ y.EncodeWord()) & mask) != 0) ReportSramConflict("", "");
}

void ReportSramConflict(const std::string&, const std::string&) {
  AbortOnInstructionError("Instruction error detected");
}

uint32_t GetConvComputeMode(bool two_wide_input, bool double_kernel_weight, bool stride_2, bool depthwise,
                            bool sparse) {
  // Sparse is decided first, so the depthwise argument has no effect on it.
  if (sparse) {
    if (two_wide_input) QXDK_INTERNAL_ERROR("2w fin is illegal to sparse conv");
    if (stride_2) QXDK_INTERNAL_ERROR("stride 2 is illegal to sparse conv");
    if (!double_kernel_weight) QXDK_INTERNAL_ERROR("single k weight is illegal to sparse conv");
    return 13;
  }
  if (depthwise) {
    if (double_kernel_weight) QXDK_INTERNAL_ERROR("double k weight is illegal to dws");
    if (!stride_2) return two_wide_input ? 12 : 11;
    if (two_wide_input) return 12;
    QXDK_INTERNAL_ERROR("1w fin is illegal to stride 2 dws");
  }
  if (!stride_2) {
    if (two_wide_input) return double_kernel_weight ? 10 : 9;
    return double_kernel_weight ? 8 : 7;
  }
  if (!two_wide_input) QXDK_INTERNAL_ERROR("1w fin is illegal to stride 2 conv");
  // Modes 8 and 10 also occur at stride 1, so the number alone does not tell the stride.
  return double_kernel_weight ? 8 : 10;
}

uint64_t CountBigKernelWeightRows(const std::vector<uint32_t>& sub_kernel_taps, uint32_t block_w, uint32_t block_c,
                                  uint32_t channel_groups) {
  QXDK_CHECK(block_w > 0 && block_c > 0, "a weight block without extent");
  uint64_t taps = 0;
  // Each sub-kernel is rounded up by itself: taps 5 and 3 at width 4 become 8 + 4 = 12, or 3 rows;
  // 10 channel groups in blocks of 8 double that to 6.
  for (uint32_t t : sub_kernel_taps) taps += (uint64_t{t} + block_w - 1) / block_w * block_w;
  return taps / block_w * ((uint64_t{channel_groups} + block_c - 1) / block_c);
}

uint32_t GetElementBitWidth(uint32_t element_code) {
  switch (element_code) {
    case 0:
      return 4;
    case 1:
      return 8;
    case 2:
      return 16;
    case 3:
      return 32;
    case 4:
      QXDK_UNREACHABLE("Invalid element type");
    default:
      QXDK_INTERNAL_ERROR();
  }
}

void FailInvalidDirection(uint32_t index) { QXDK_INTERNAL_ERROR("invalid index for direction ", index); }

}  // namespace qxdk::isa
