// The segments the first-generation instruction generators share: layout lookups, the SRAM address
// group of an operand, the operand clipping, the slice-code tables and the exit-status-2 report.
#include "backend/assembler/q7_generator_support.h"

#include <map>

#include "common/layout_helpers.h"
#include "inst/tensor.h"
#include "march/q7q7a_config.h"
#include "runtime/base/log.h"

namespace qxdk::q7_generators {

// Turns tensors, SRAM ranges and coordinates into the small numbers that instruction fields carry,
// and ends the run with a report when an operand doesn't fit its place. An address group is built
// by checking the placement first, then asking the tensor for the coordinate's position, then
// expressing that position relative to the range. PositionOfBlockCoord is the second route to a
// position, for callers that have already made those checks. Nothing is remembered between calls
// except the constant slice-code tables.
const qxrt_layout_info_t& LayoutInfoOrDie(uint32_t layout, const char* source_id, int line) {
  const qxrt_layout_info_t* info = nullptr;
  const int32_t status = qxrtInternalGetLayoutInfo(&info, layout);
  // The check has to come before the dereference, since `info` may still be null after a failed
  // lookup.
  if (status != 0) RuntimeFatalCheck(static_cast<uint32_t>(status), source_id, line);
  return *info;
}

// A failed lookup is reported at this line, not at the caller's, because no caller location is
// passed in.
const char* LayoutName(uint32_t layout) { return LayoutInfoOrDie(layout, QXDK_SOURCE_ID, __LINE__).name; }

void ReportInternalErrorAndExit(const char* source_id, int line, const std::string& message) {
  RaiseUserError(FormatToString(source_id, ':', line, ", in <>, internal error: "),
                 message + "\n\nPlease contact QXDK team", 2);
}

uint32_t LastSliceIndex(const SramRange& range) {
  // With offset 6, size 11 and slice height 8, 17 rows round up to 24, which is 3 groups and gives
  // 2. The range must not be empty: zero groups minus one would wrap in unsigned arithmetic.
  return AlignCeil<uint32_t>(uint32_t{range.slice_offset} + range.size, range.slice_height) / range.slice_height - 1;
}

void CheckOperandPlacement(const Q7Q7AConfig& march, const Tensor& tensor, const SramRange& range,
                           const char* source_id, int line) {
  // These reports carry no message, so the line offset is the only thing that tells which check
  // failed. Callers should leave the following line numbers free for them.
  if (!tensor.sram_position.IsValid(&march)) ReportInternalError(source_id, line);
  if (!range.IsValid(&march)) ReportInternalError(source_id, line + 1);
  if (!tensor.sram_position.IsInSramRange(tensor.sram_range)) ReportInternalError(source_id, line + 2);
}

SramAddressGroup GetSramAddressGroup(const Q7Q7AConfig& march, const Tensor& tensor, const SramRange& range,
                                     const T4<int32_t>& coord, const char* source_id, int line) {
  CheckOperandPlacement(march, tensor, range, source_id, line);
  const SramPosition start = tensor.GetSramPositionOfCoordEx(march, coord, false);
  // The position is worked out from the tensor, while `range` comes from the caller and may be
  // another one, so it is tested before GetSliceIndex relies on it.
  if (!start.IsInSramRange(range)) ReportInternalError(source_id, line + 3);
  SramAddressGroup group;
  // Counted in steps of four slices: slice_id 12 gives 3.
  group.base = range.slice_id / 4u;
  group.last_slice = LastSliceIndex(range);
  group.row = static_cast<uint32_t>(start.slice_offset);
  group.slice = range.GetSliceIndex(start);
  return group;
}

SramPosition PositionOfBlockCoord(const Q7Q7AConfig& march, const Tensor& tensor, const SramRange& range,
                                  const T4<int32_t>& coord, const T4<uint32_t>& block, const T4<uint32_t>& steps) {
  const SramRange& own = tensor.sram_range;
  // When the two ranges are equal, the caller's earlier check of `range` already covers this one.
  if (!(own == range) && !own.IsValid(&march)) QXDK_INTERNAL_ERROR("Tensor ", tensor.name, "'s sram range is invalid.");
  if (own.slice_width != TensorBlockUnits(tensor, march)) {
    QXDK_INTERNAL_ERROR("Tensor ", tensor.name, "'s sram group width is incorrect.");
  }
  // The divisions below truncate, so an unaligned coordinate would silently yield the position of
  // its block's start.
  if (!coord.IsAligned(block)) {
    QXDK_INTERNAL_ERROR("getting SRAM position of coord ", coord.ToString(true), ", should be aligned to ",
                        block.ToShapeString());
  }
  // For h 4 and w 32 with block h 2 and w 16, and steps h 8 and w 1, this is 2 * 8 + 2 * 1 = 18; a
  // GetSize() of 16 then leaves an advance of 2. Widening before each multiplication keeps the
  // products from overflowing 32 bits.
  const uint64_t rows = uint64_t{static_cast<uint32_t>(coord.n) / block.n} * steps.n +
                        uint64_t{static_cast<uint32_t>(coord.h) / block.h} * steps.h +
                        uint64_t{static_cast<uint32_t>(coord.w) / block.w} * steps.w +
                        uint64_t{static_cast<uint32_t>(coord.c) / block.c} * steps.c;
  // The range's size bounds any walk inside it; the remainder gives the same position.
  const int32_t offset = static_cast<int32_t>(rows % own.GetSize());
  return tensor.sram_position.Advance(&march, offset, own);
}

Roi ClipToTensor(const Tensor& tensor, const Roi& requested, Roi* own) {
  const Roi local = tensor.RoiFromParent(requested);
  // Stored before the intersection, so a caller can compare both regions and see how much was cut
  // off at each border.
  if (own != nullptr) *own = local;
  return local.Intersect(Roi(T4<int32_t>(0, 0, 0, 0), tensor.GetRealDim()));
}

T4<uint32_t> CheckedLayoutBlock(const Tensor& tensor) {
  const T4<uint32_t> block = GetLayoutBlockShape(tensor.GetLayout());
  if (!tensor.GetMinAlignment().IsAligned(block)) FailTensorAlignmentDim(tensor);
  return block;
}

int32_t LoadSliceCode(uint32_t slices) {
  static const std::map<uint32_t, int32_t> kCodes = {{4, 0}, {8, 1}, {64, 2}};
  const auto found = kCodes.find(slices);
  // Callers must test for -1 before encoding the code; 16 slices, which a store accepts, end up
  // here.
  return found == kCodes.end() ? -1 : found->second;
}

int32_t StoreSliceCode(uint32_t slices) {
  static const std::map<uint32_t, int32_t> kCodes = {{4, 0}, {8, 1}, {64, 2}, {16, 3}};
  // Unlike the load lookup, at() throws std::out_of_range for a count outside the table, so there
  // is no -1 to test for.
  return kCodes.at(slices);
}

}  // namespace qxdk::q7_generators
