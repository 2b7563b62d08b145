// The SRAM allocator of the layer groups: the occupancy that earlier groups left in the on-chip
// SRAM, the placement records of the tensors placed together, and the allocation record of one
// tensor. A trial works on its own clone; the chosen trial's allocator goes on to the next group.
#pragma once

#include <bitset>
#include <cstdint>
#include <map>
#include <memory>
#include <vector>

#include "common/sram_range.h"
#include "common/t4.h"
#include "march/interface/march_types.h"

namespace qxdk {

class MarchConfig;
class Tensor;

/// One group of tensors placed together (one in-place tensor group; the last is the
/// representative).
struct SramGroupPlacement {
  const MarchConfig* march_config = nullptr;
  std::vector<const Tensor*> tensors;
  std::vector<T4<uint32_t>> allocated_dims;  ///< parallel to `tensors`
  int32_t start_slice = -1;
  int32_t slice_offset = -1;  ///< first row inside the start slice
  int32_t size = -1;          ///< rows of the range
  int32_t group_count = -1;   ///< slice-group rows the range spans
  int32_t first_slice = -1;   ///< slice where the data begins
  int32_t row_block_begin = -1;
  int32_t row_block_count = -1;
  bool circular = true;
  int32_t ping_pong_index = 0;  ///< 1 for the second buffer of a double-buffered tensor
};

/// What the allocator gave one tensor.
struct TensorSramAllocation {
  std::vector<SramRange> sram_ranges;        ///< one per buffer; two for a double-buffered tensor
  std::vector<SramPosition> sram_positions;  ///< parallel to `sram_ranges`
  T4<uint32_t> allocated_dim;
  int32_t w_bloat_size = 0;
  int32_t roi_h_speed = 0;
  int32_t first_h_offset = 0;  ///< written by the trial after the allocation
  bool is_group_tensor = false;
  bool shares_slices = false;
  bool is_chosen_one = false;
  bool fixed_at_first_position = false;
  bool keeps_touching_roi_only = false;
  bool transient = false;
};

/// Allocation records by tensor id, the largest first.
using TensorSramAllocationMap = std::map<const Tensor*, TensorSramAllocation, TensorIdGreater>;

/// The allocator of one march generation. Copyable; held by shared pointers.
class SramAllocator {
 public:
  static constexpr size_t kMaxPlacements = 256;

  explicit SramAllocator(const MarchConfig* march_config);
  virtual ~SramAllocator();

  /// A copy for the same march, independent of this one.
  virtual std::shared_ptr<SramAllocator> Clone() const = 0;

  const MarchConfig* march_config;
  std::vector<std::bitset<kMaxPlacements>> slice_tenants;  ///< per slice: the placements using it
  std::vector<uint64_t> slice_row_blocks;                  ///< per slice: the row blocks taken
  std::vector<bool> reserved_slices;
  std::vector<SramGroupPlacement> placements;  ///< index = tenant number; an empty tensor list is free
};

/// The allocator of the first-generation marches "Q7 " and "Q7A".
class Q7SramAllocator : public SramAllocator {
 public:
  explicit Q7SramAllocator(const MarchConfig* march_config);
  std::shared_ptr<SramAllocator> Clone() const override;
};

/// The allocator of the second-generation marches "V31", "V3E" and "V3S".
class V31SramAllocator : public SramAllocator {
 public:
  explicit V31SramAllocator(const MarchConfig* march_config);
  std::shared_ptr<SramAllocator> Clone() const override;
};

/// A new allocator for the march of `march_config`; another march is the unreachable-code report
/// "invalid march".
std::shared_ptr<SramAllocator> MakeSramAllocator(const MarchConfig* march_config);

}  // namespace qxdk
