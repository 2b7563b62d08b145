// The first generation's region handlers: the fetch of a column window of a feature from one SRAM
// area into another, the bilinear resize of a feature, and the walk over a block-aligned feature that the computing
// handlers share. One body serves both chips' instruction classes.
#pragma once

#include <cstdint>
#include <memory>

#include "common/t4.h"
#include "hwmodel/sram_model.h"

namespace qxdk {

class BInst;
class Q7Q7ASimulator;

/// One block-aligned feature in SRAM: its layout (8-bit elements), aligned extent, range (start
/// group of 4 slices, group count), block offset, row, and the strides of its walk.
struct Q7FeaturePlace {
  uint32_t layout = 0;
  T4<uint32_t> aligned;
  uint32_t start_group = 0;
  uint32_t group_count = 1;
  uint32_t block_offset = 0;
  uint32_t row = 0;
  uint32_t group_stride = 0;
  uint32_t row_stride = 0;
};

/// Reads (or writes) the feature from `bytes` (into): one aligned row of one channel block per
/// step, channel blocks, then rows.
SramAccessResult AccessQ7Feature(Q7Q7ASimulator& simulator, const Q7FeaturePlace& place, uint8_t* bytes, bool read);

/// Copies columns [left, left + width) of a feature in NHCW_8W4C or NHCW_16W16C from the input
/// area of the pending SetFeatureAddr to its output area, occupying the fetch-ROI unit. It takes
/// exactly one pending SetFetchRoi ("Instruction error detected" otherwise); with the in-place
/// check flag its read and write must not share a slice.
void RunFetchRoi(Q7Q7ASimulator& simulator, const std::shared_ptr<const BInst>& inst);
/// Resizes a feature in NHCW_8W4C bilinearly with 8-bit fixed-point starts and steps, each blend
/// truncated, the samples beyond the input the edge's (pad bit 1) or 0 (pad bit 0), and writes it
/// in the output layout of its SetOutput,
/// occupying the ROI-resize unit. The first chip refuses inputs wider than 2043, both chips a
/// source span past 0x7FFFF and an output whose first block meets the input's; the second revision
/// also checks its column rule and the block of the previous resize.
void RunRoiResize(Q7Q7ASimulator& simulator, const std::shared_ptr<const BInst>& inst);

}  // namespace qxdk
