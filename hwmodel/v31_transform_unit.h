// The register rules of the second-generation transform unit: the layout series and widths of
// each mode, the word alignment of an output, the regions and steps of a strided copy and of a
// fill, the fill value and the padding of a layout-series change.
#pragma once

#include <cstdint>
#include <vector>

#include "common/t4.h"
#include "isa/v31/v31_binst.h"

namespace qxdk {

/// What a transform mode reads and writes.
struct TransformModeInfo {
  uint32_t input_series = 0;  ///< unused by the fill
  uint32_t output_series = 0;
  std::vector<uint32_t> widths;  ///< the element widths in bits it takes
};

/// The series and widths of `mode`; a mode without an operation is the internal error "invalid
/// transform mode".
const TransformModeInfo& GetTransformModeInfo(uint32_t mode);

/// `extent` rounded up to whole 64-bit words of `bits`-bit elements in `series`: (1, 1, 2,
/// 64 / (2 x bits)) for series 1, (1, 1, 64 / bits, 1) for series 4, (1, 1, 1, 64 / bits)
/// otherwise; a series above 4 is an internal error.
T4<uint32_t> AlignToWords(const T4<uint32_t>& extent, uint32_t series, uint32_t bits);

/// The regions of a strided copy or a fill: where the input is read, where the output is merged,
/// and the steps of both grids.
struct TransformPlan {
  Roi input;
  Roi output;
  T4<uint32_t> input_steps;
  T4<uint32_t> output_steps;
};

/// The copy of modes 0 to 2 from the output extent `extent` (already rounded to the block) and
/// the series' block of the element type: the input spans step x (E - 1) + 1 from its offset,
/// the output (E - 1) x (gap + 1) + 1 from its own (mode 2 counts the output width offset in
/// words of `bits`-bit elements). Register states the hardware refuses (offsets outside the first
/// block, gaps with input steps, offsets above 1 with steps, an odd output offset in mode 1) are
/// "Instruction error detected".
TransformPlan PlanStridedCopy(const isa::V31Transform& transform, uint32_t mode, const T4<uint32_t>& extent,
                              const T4<uint32_t>& block, uint32_t bits);

/// The fill of mode 3: the output region as for a copy, its offsets inside the first block and,
/// with a gap, both 0 or 1 ("Instruction error detected" otherwise).
TransformPlan PlanTransformFill(const isa::V31Transform& transform, const T4<uint32_t>& extent,
                                const T4<uint32_t>& block);

/// The fill constant at the output width: the low 4 bits sign-extended, or the low 8, 16 or 32.
int32_t TransformFillValue(int32_t constant, uint32_t bits);

/// How a layout-series change pads its input: the alignment it rounds the region to and the
/// align modes of the write (2 in the padded direction).
struct SeriesChangePadding {
  T4<uint32_t> alignment{1, 1, 1, 1};
  T4<uint32_t> align_modes{0, 0, 0, 0};
};

/// The padding of series-change `mode` on `march_code` for `bits`-bit data written in a block of
/// `output_block`: channels to half the block on "V31" for mode 4, height to half the block
/// (which must be 1) for mode 5, width to half the block (128 on "V31", 64 on "V3E") for mode 6
/// with 8-bit data.
SeriesChangePadding GetSeriesChangePadding(uint32_t mode, uint32_t march_code, uint32_t bits,
                                           const T4<uint32_t>& output_block);

}  // namespace qxdk
