// Placing child views in SRAM ranges, origins from known positions, two-halved range footprints
// and region halves.
#include "inst/sram_placement.h"

#include <algorithm>

#include "common/layout_helpers.h"
#include "common/numeric.h"
#include "common/report.h"
#include "inst/tensor.h"
#include "inst/tensor_attributes.h"
#include "march/interface/march_config.h"

namespace qxdk {

namespace {

// Row offset of `offset` in blocks of `block`, with the tensor's SRAM steps. The products are
// taken in 64 bits: a large tensor's step times its block index passes 2^32 well before the
// position itself stops being representable, and wrapping there would place it silently wrong.
int32_t RowOffsetInBlocks(const MarchConfig& march, const Tensor& tensor, const T4<int32_t>& offset,
                          const T4<uint32_t>& block) {
  const T4<uint32_t> steps = tensor.GetSramByteSteps(march);
  int64_t rows = 0;
  for (uint32_t d = 0; d < 4; ++d) {
    // Both operands are cast to signed 64 bits before dividing, so a negative offset stays
    // negative. An offset of 32 with blocks of 8 and a step of 64 adds 4 * 64 = 256.
    rows +=
        static_cast<int64_t>(offset.dim(d)) / static_cast<int64_t>(block.dim(d)) * static_cast<int64_t>(steps.dim(d));
  }
  return CheckedCast<int32_t, int64_t>(rows);
}

}  // namespace

int32_t GetSramRowOffset(const MarchConfig& march, const Tensor& tensor, const T4<int32_t>& offset) {
  return RowOffsetInBlocks(march, tensor, offset, tensor.GetAlignmentDim());
}

void PlaceTensorInSramRange(const MarchConfig& march, Tensor& tensor, const SramRange& range,
                            const SramPosition& root_position) {
  const T4<uint32_t> block = tensor.GetAlignmentDim();
  const T4<int32_t> offset(0, tensor.root_offset.h, 0, 0);
  // The division in RowOffsetInBlocks drops any remainder, so a row offset inside a block would
  // silently get the position of the block's start.
  if (!offset.IsAligned(block)) {
    QXDK_INTERNAL_ERROR("getting SRAM position of coord ", offset.ToString(true), ", should be aligned to ",
                        block.ToShapeString());
  }
  tensor.sram_range = range;
  tensor.sram_position = root_position.Advance(&march, RowOffsetInBlocks(march, tensor, offset, block), range);
}

SramPosition GetTensorOriginSramPosition(const MarchConfig& march, const Tensor& tensor, const SramRange& range,
                                         const SramPosition& position, const T4<int32_t>& root_coord) {
  // Turns the root coordinate into the tensor's own, whose distance from the first element is then
  // walked backwards.
  const T4<int32_t> offset = root_coord - tensor.root_offset;
  const int64_t rows = GetSramRowOffset(march, tensor, offset);
  // The negation happens in 64 bits, where even the lowest 32-bit value has a positive
  // counterpart; the cast then reports it if it does not fit.
  return position.Advance(&march, CheckedCast<int32_t, int64_t>(-rows), range);
}

bool Tensor::MatchesSplitSramRange(const SramRange& range, const MarchConfig& march, bool accept) const {
  if (!range.IsValid()) return false;
  const uint64_t size = range.size;
  const uint64_t offset = range.slice_offset;
  const uint64_t height = range.slice_height;
  if (size % 2 != 0) return false;
  // Counts the slices from the start of the first one to the end of the range, rounded up, and
  // needs an even number. With a height of 32, offset 16 and size 96 give 143 / 32 = 4, which
  // passes.
  if ((offset + size + height - 1) / height % 2 != 0) return false;
  // The midpoint must fall on a slice boundary so that neither half shares a slice with the other:
  // 16 + 96 / 2 = 64 is a multiple of 32.
  if (march.slice_height == 0 || (offset + size / 2) % march.slice_height != 0) return false;
  // With `accept` set, the shape of the range is enough and the tensor's own footprint is not
  // compared.
  if (accept) return true;
  const T4<uint32_t> split_unit = attributes->stage_dim_a;
  const bool by_batch = GetTensorType() == kTensorWeight || GetTensorType() == kTensorBias;
  // Twice the split unit, so that each half is a whole number of split units.
  const T4<uint32_t> unit =
      by_batch ? T4<uint32_t>(2 * split_unit.n, 1, 1, 1) : T4<uint32_t>(1, 1, 1, 2 * split_unit.c);
  const T4<uint32_t> block = GetAlignmentDim();
  const T4<uint32_t> aligned = GetAlignedDim().AlignCeil(unit);
  const T4<int32_t> last_block =
      T4<int32_t>::FromInt64(static_cast<int64_t>(aligned.n) - block.n, static_cast<int64_t>(aligned.h) - block.h,
                             static_cast<int64_t>(aligned.w) - block.w, static_cast<int64_t>(aligned.c) - block.c);
  // The footprint ends where the last block does: the offset of that block's start plus the bytes
  // of one block. It must fill the range exactly.
  const int64_t rows =
      static_cast<int64_t>(RowOffsetInBlocks(march, *this, last_block, block)) + GetSramBlockBytes(march);
  return rows == static_cast<int64_t>(size);
}

std::pair<Roi, Roi> SplitRoiInHalves(const Tensor& tensor, const Roi& roi) {
  const bool by_batch = tensor.GetTensorType() == kTensorWeight || tensor.GetTensorType() == kTensorBias;
  const uint32_t axis = by_batch ? 0 : 3;
  T4<uint32_t> unit(1, 1, 1, 1);
  unit.dim(axis) = 2 * tensor.attributes->stage_dim_a.dim(axis);
  const T4<uint32_t> aligned = roi.size.AlignCeil(unit);
  // Both halves get this width, so the second can reach past the region. With a split unit of 8,
  // an extent of 20 rounds up to 32 and gives 16 and 16. The minimum keeps the first half inside a
  // region shorter than one unit.
  const uint32_t half = std::min(aligned.dim(axis) / 2, roi.size.dim(axis));
  // Both halves start as copies of the region, so the other three axes keep their coordinates and
  // extents.
  std::pair<Roi, Roi> halves(roi, roi);
  halves.first.size.dim(axis) = half;
  halves.second.coord.dim(axis) = CheckedCast<int32_t, int64_t>(static_cast<int64_t>(roi.coord.dim(axis)) + half);
  halves.second.size.dim(axis) = half;
  return halves;
}

}  // namespace qxdk
