// SRAM access bookkeeping of the second-generation units: the access pattern (segment) of an
// operand built from its range and stride registers, the per-instruction access recorder, the
// report of a failed access and the element bit-width checks.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <unordered_map>
#include <vector>

#include "common/sram_range.h"
#include "common/t4.h"
#include "hwmodel/sram_model.h"
#include "isa/v31/v31_binst.h"

namespace qxdk {

class MarchConfig;
class Simulator;
class V31ComputingModule;

/// The pattern SramModel::Read and SramModel::Write walk for one operand.
struct SramAccessSegment {
  /// From (slice id, slice offset) to the end of the last whole column of `slice_width` slices;
  /// no wrap allowed.
  void SetPlainRange(const MarchConfig* march_config, uint32_t slice_id, uint32_t slice_offset, uint32_t slice_width);
  /// Over a declared range of `range_size` rows from (range slice id, range slice offset),
  /// starting `start` rows into it; circular addressing (a power-of-two size) wraps without
  /// limit, otherwise once.
  void SetRangedSlices(const MarchConfig* march_config, uint32_t range_slice_id, uint32_t range_slice_offset,
                       uint32_t slice_width, uint32_t range_size, uint32_t start, bool circular);
  /// Appends loop levels; a stride of 0xffffffff follows the previous level (its count x its
  /// stride, 1 for the first level).
  void SetCountsAndStrides(const std::vector<uint32_t>& raw_counts, const std::vector<uint32_t>& raw_strides);
  /// Appends the four block loops of a feature of `dims` in `layout`, in the layout's order.
  void AddFeatureBlocks(uint32_t layout, const T4<uint32_t>& dims, const T4<uint32_t>& strides);

  SramRange range;
  SramPosition position;
  std::vector<uint32_t> counts;
  std::vector<uint32_t> strides;
  uint32_t max_loop_count = 0;
};

/// The segment of a feature of `dims` in `layout` (one SRAM offset per block) addressed by a
/// tensor range and stride register.
SramAccessSegment BuildFeatureSramAccess(const V31ComputingModule& module, const T4<uint32_t>& dims, uint32_t layout,
                                         const isa::V31TensorRange& tensor_range,
                                         const isa::V31TensorStride& tensor_stride);
/// The segment of a plain block that fills several offsets per block.
SramAccessSegment BuildMultiOffsetSramAccess(const V31ComputingModule& module, const T4<uint32_t>& dims,
                                             uint32_t layout, uint32_t element_bits, uint32_t slice_id,
                                             uint32_t slice_offset, const T4<uint32_t>& strides);

/// What the simulator keeps for one instruction while it is outstanding.
struct SramAccessRecorder {
  std::map<std::string, int32_t> flags;
  std::vector<SramAccessResult> results;
  /// The instruction's unit tags; no tag may belong to two instructions.
  std::vector<uint32_t> claims;
  /// Every checked device-memory access: address to size.
  std::unordered_map<uint32_t, uint32_t> addresses;
  /// The instruction's timing record; 0xffffffff until set.
  uint32_t record_index = 0xffffffff;
};

/// A failed `result` writes "When read sram of <stream>, Fail to access sram position ..." and
/// ends the run with the instruction error; a warned one writes its line with "has a warning"
/// and returns; any other returns at once.
void ReportSramAccessError(const Simulator& simulator, const SramAccessResult& result, const std::string& stream_name);

/// The element bits (4, 8, 16, 32) of the register; a width not in `supported_widths` is
/// reported and ends the run with the instruction error.
uint32_t CheckTensorBitWidth(const isa::V31TensorRange& tensor_range, const std::vector<uint32_t>& supported_widths);
/// The element type of the checked width: 13 int4, 1 int8, 2 int16, 3 int32.
uint32_t GetHardwareBitWidthIndex(const V31ComputingModule& module, const isa::V31TensorRange& tensor_range,
                                  const std::vector<uint32_t>& supported_widths);

}  // namespace qxdk
