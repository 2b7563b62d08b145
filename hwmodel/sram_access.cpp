// The segment builders over the range and stride registers, the access-error report and the
// element bit-width checks.
#include "hwmodel/sram_access.h"

#include <cstdio>
#include <sstream>

#include "common/layout_helpers.h"
#include "common/report.h"
#include "hwmodel/simulator.h"
#include "hwmodel/v31_modules.h"
#include "hwmodel/v31_unit_support.h"
#include "march/interface/march_config.h"

namespace qxdk {

namespace {

// Turns the range and stride registers of an operand into the pattern that SramModel::Read and
// SramModel::Write walk, and judges the result of that walk. A segment gets its range, start
// position and wrap limit from one of the two range setters, and its loop levels from the append
// calls. Levels collect in shared vectors, so the order of those calls is the loop order, with
// level 0 moving fastest. The element width read from the range register decides how many slices a
// block spans. Register values that cannot form an access end the run with the instruction error.
uint32_t Component(const T4<uint32_t>& value, int32_t direction) {
  switch (direction) {
    case 0:
      return value.n;
    case 1:
      return value.h;
    case 2:
      return value.w;
    default:
      return value.c;
  }
}

}  // namespace

void SramAccessSegment::SetPlainRange(const MarchConfig* march_config, uint32_t slice_id, uint32_t slice_offset,
                                      uint32_t slice_width) {
  QXDK_ASSERT(slice_offset < march_config->slice_height);
  // Leaves room for at least one whole column, which together with the offset check keeps the
  // range size below above 0.
  QXDK_ASSERT((slice_id + slice_width) <= march_config->slice_num);
  range = SramRange();
  range.slice_width = static_cast<uint8_t>(slice_width);
  range.slice_height = static_cast<uint16_t>(march_config->slice_height);
  range.slice_id = static_cast<uint16_t>(slice_id);
  range.slice_offset = static_cast<uint16_t>(slice_offset);
  // Slices left over after the last whole column are not part of the range. With 64 slices of
  // height 512, slice 10, width 4 and offset 100, 54 / 4 gives 13 columns and 13 x 512 - 100 =
  // 6556 rows.
  range.size = march_config->slice_height * ((march_config->slice_num - slice_id) / slice_width) - slice_offset;
  range.circular = 0;
  position = SramPosition(static_cast<int32_t>(slice_id), static_cast<int32_t>(slice_offset));
  // The walk fails as soon as its loop count exceeds this limit, so 0 refuses the first row after
  // a wrap.
  max_loop_count = 0;
}

void SramAccessSegment::SetRangedSlices(const MarchConfig* march_config, uint32_t range_slice_id,
                                        uint32_t range_slice_offset, uint32_t slice_width, uint32_t range_size,
                                        uint32_t start, bool circular) {
  QXDK_ASSERT(range_slice_offset < march_config->slice_height);
  const uint32_t height = march_config->slice_height;
  // Rounds up to the columns the range reaches into, in 64 bits so that a large size cannot
  // overflow. Height 512, offset 500 and size 20 need (500 + 20 + 511) / 512 = 2 columns.
  const uint64_t columns = (uint64_t{range_slice_offset} + range_size + height - 1) / height;
  if (range_slice_id + slice_width * columns > march_config->slice_num) {
    QXDK_INTERNAL_ERROR("range_slice_id = ", range_slice_id, ", slice_width = ", slice_width,
                        ", range_slice_offset = ", range_slice_offset, ", range_size = ", range_size,
                        ", march_config->slice_height = ", height,
                        ", march_config->slice_num = ", march_config->slice_num);
  }
  range = SramRange();
  range.slice_width = static_cast<uint8_t>(slice_width);
  range.slice_height = static_cast<uint16_t>(height);
  range.slice_id = static_cast<uint16_t>(range_slice_id);
  range.slice_offset = static_cast<uint16_t>(range_slice_offset);
  range.size = range_size;
  // Set for both kinds of declared range; only the loop limit below tells them apart. The flag
  // also turns on the height check that SramModel::Write makes before it walks.
  range.circular = 1;
  // The start counts rows from the beginning of the range and may lie in a later column: offset
  // 500 plus start 15 is row 515, which at height 512 is offset 3, one slice width further on.
  const uint64_t row = uint64_t{range_slice_offset} + start;
  position = SramPosition(static_cast<int32_t>(range_slice_id + slice_width * (row / height)),
                          static_cast<int32_t>(row % height));
  if (!circular) {
    max_loop_count = 1;
    return;
  }
  // A power of two shares no bit with its predecessor: 64 & 63 is 0, while 96 & 95 is 64. Zero
  // would pass that test and is refused separately.
  if (range_size == 0 || (range_size & (range_size - 1)) != 0) {
    QXDK_INTERNAL_ERROR("range size (", range_size, ") is claimed to be power of 2");
  }
  max_loop_count = 0xffffffff;
}

void SramAccessSegment::SetCountsAndStrides(const std::vector<uint32_t>& raw_counts,
                                            const std::vector<uint32_t>& raw_strides) {
  QXDK_ASSERT(raw_counts.size() == raw_strides.size());
  for (size_t level = 0; level < raw_counts.size(); ++level) {
    if (raw_counts[level] == 0) QXDK_INTERNAL_ERROR("count should not be 0");
    uint32_t stride = raw_strides[level];
    // The previous level may come from an earlier call, since levels accumulate in the segment.
    // After a level of count 4 and stride 2, the packed stride is 8.
    if (stride == 0xffffffff) stride = counts.empty() ? 1 : counts.back() * strides.back();
    counts.push_back(raw_counts[level]);
    strides.push_back(stride);
  }
}

void SramAccessSegment::AddFeatureBlocks(uint32_t layout, const T4<uint32_t>& dims, const T4<uint32_t>& block_strides) {
  const T4<uint32_t> block = GetLayoutBlockShape(layout);
  const auto order = GetLayoutDimOrder(layout);
  for (int32_t direction : order) {
    // Component returns c for every value other than 0 to 2, so a bad direction has to be caught
    // before it is used.
    if (direction < 0 || direction > 3) QXDK_INTERNAL_ERROR("invalid index for direction ", direction);
    const uint32_t extent = Component(dims, direction);
    const uint32_t size = Component(block, direction);
    QXDK_CHECK(size != 0, "");
    // A partly filled block counts as a whole one: extent 33 with block size 16 gives 3 blocks. An
    // extent of 0 gives 0 and is refused below.
    const uint32_t count = (extent + size - 1) / size;
    if (count == 0) QXDK_INTERNAL_ERROR("count should not be 0");
    // Each direction is appended on its own, so a packed stride continues from the direction
    // before it in the layout's order.
    SetCountsAndStrides({count}, {Component(block_strides, direction)});
  }
}

SramAccessSegment BuildFeatureSramAccess(const V31ComputingModule& module, const T4<uint32_t>& dims, uint32_t layout,
                                         const isa::V31TensorRange& tensor_range,
                                         const isa::V31TensorStride& tensor_stride) {
  QXDK_CHECK(module.owner != nullptr, "");
  const MarchConfig* march_config = &module.owner->march_config();
  const uint32_t bits = CheckTensorBitWidth(tensor_range, {4, 8, 16, 32});
  const uint32_t slice_width = march_config->GetBlockSizeInWords(layout, bits);
  // No loop level for rows inside a block is added here; layouts that need one go through
  // BuildMultiOffsetSramAccess.
  if (march_config->GetBlockOffsetCount(layout, bits) != 1) {
    QXDK_INTERNAL_ERROR("feature block should always use 1 offset");
  }
  SramAccessSegment segment;
  // A range size of 0 means that no range is declared and selects the plain form.
  if (tensor_range.GetRangeSize() != 0) {
    if (tensor_range.GetRangeStart() >= tensor_range.GetRangeSize()) AbortInstructionError();
    segment.SetRangedSlices(march_config, tensor_range.GetRangeSliceId(), tensor_range.GetRangeSliceOffset(),
                            slice_width, tensor_range.GetRangeSize(), tensor_range.GetRangeStart(),
                            tensor_range.GetRangeSizePow2());
  } else {
    // The plain form has no parameter for a start row, so a non-zero start cannot be honoured.
    if (tensor_range.GetRangeStart() != 0) AbortInstructionError();
    segment.SetPlainRange(march_config, tensor_range.GetRangeSliceId(), tensor_range.GetRangeSliceOffset(),
                          slice_width);
  }
  // The register stores C, W, H, N.
  const T4<uint32_t> strides(tensor_stride.GetStrideN(), tensor_stride.GetStrideH(), tensor_stride.GetStrideW(),
                             tensor_stride.GetStrideC());
  segment.AddFeatureBlocks(layout, dims, strides);
  return segment;
}

SramAccessSegment BuildMultiOffsetSramAccess(const V31ComputingModule& module, const T4<uint32_t>& dims,
                                             uint32_t layout, uint32_t element_bits, uint32_t slice_id,
                                             uint32_t slice_offset, const T4<uint32_t>& strides) {
  QXDK_CHECK(module.owner != nullptr, "");
  const MarchConfig* march_config = &module.owner->march_config();
  const uint32_t slice_width = march_config->GetBlockSizeInWords(layout, element_bits);
  const uint32_t offsets = march_config->GetBlockOffsetCount(layout, element_bits);
  SramAccessSegment segment;
  segment.SetPlainRange(march_config, slice_id, slice_offset, slice_width);
  // Must come before the block loops: the rows of one block are then walked first, and a packed
  // stride in the first direction steps over the whole block. With 4 offsets that stride becomes 4
  // x 1 instead of 1.
  if (offsets > 1) segment.SetCountsAndStrides({offsets}, {1});
  segment.AddFeatureBlocks(layout, dims, strides);
  return segment;
}

void ReportSramAccessError(const Simulator& simulator, const SramAccessResult& result, const std::string& stream_name) {
  std::ostringstream text;
  text << (result.is_read ? "When read sram" : "When write sram");
  if (!stream_name.empty()) text << " of " << stream_name;
  text << ", ";
  if (!result.success) {
    text << "Fail to access sram position " << result.position.ToString();
    for (size_t pe = 0; pe < result.loop_counts.size(); ++pe) {
      // Only the first PE that went round more than once is named. A plain range refused at its
      // first wrap has count 1 and prints no loop note.
      if (result.loop_counts[pe] > 1) {
        text << "(sram loop count is " << result.loop_counts[pe] << ", at pe " << pe << ")";
        break;
      }
    }
    // Flushing standard output first keeps earlier output ahead of this line when both streams go
    // to the same place.
    std::fflush(stdout);
    std::fprintf(stderr, "%s\n", text.str().c_str());
    const MarchConfig& config = simulator.march_config();
    // A result whose tables do not fit the march was not made for this configuration, so it ends
    // as an internal error instead of an instruction error.
    bool shape_matches = result.touched_slices.size() == config.pe_num && result.loop_counts.size() == config.pe_num;
    for (const auto& slices : result.touched_slices) shape_matches = shape_matches && slices.size() == config.slice_num;
    if (!shape_matches) QXDK_INTERNAL_ERROR();
    AbortInstructionError();
  }
  if (result.has_warning) {
    text << "has a warning";
    std::fflush(stdout);
    std::fprintf(stderr, "%s\n", text.str().c_str());
  }
}

uint32_t CheckTensorBitWidth(const isa::V31TensorRange& tensor_range, const std::vector<uint32_t>& supported_widths) {
  static const std::map<uint32_t, uint32_t> kBitsByCode = {{0, 4}, {1, 8}, {2, 16}, {3, 32}};
  // at() throws for a type code outside 0 to 3, so an unknown code never yields a width.
  const uint32_t bits = kBitsByCode.at(static_cast<uint32_t>(tensor_range.GetElementType()));
  for (uint32_t supported : supported_widths) {
    if (supported == bits) return bits;
  }
  std::ostringstream text;
  // For selector 0, supported widths 8 and 16 and a 32-bit register, the line reads "tensor0
  // supports 8/16-bit, but 32-bit is provided".
  text << "tensor" << static_cast<uint32_t>(tensor_range.GetTensorSelector()) << " supports ";
  for (size_t i = 0; i < supported_widths.size(); ++i) text << (i == 0 ? "" : "/") << supported_widths[i];
  text << "-bit, but " << bits << "-bit is provided";
  std::fflush(stdout);
  std::fprintf(stderr, "%s\n", text.str().c_str());
  AbortInstructionError();
}

uint32_t GetHardwareBitWidthIndex(const V31ComputingModule&, const isa::V31TensorRange& tensor_range,
                                  const std::vector<uint32_t>& supported_widths) {
  // Only the 4-bit entry differs from the register's own type code: code 2 gives 16 bits and index
  // 2, but code 0 gives 4 bits and index 13. Every width the check can return has an entry, so
  // this lookup cannot throw.
  static const std::map<uint32_t, uint32_t> kTypeByBits = {{4, 13}, {8, 1}, {16, 2}, {32, 3}};
  return kTypeByBits.at(CheckTensorBitWidth(tensor_range, supported_widths));
}

}  // namespace qxdk
