// The instruction-IR side of compiling a layer group: child views that carry the SRAM place the
// allocator gave a tensor, the slice intervals an operand touches, the aligned operand sizes of
// the largest tile of a channel split plan, and the region each tensor covers.
//
// The allocator and the layer group live above this folder; they answer through the two read
// interfaces declared here.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "common/sram_range.h"
#include "common/t4.h"
#include "inst/roi_infer_options.h"
#include "march/interface/march_types.h"

namespace qxdk {

class Inst;
class Tensor;

/// What SRAM allocation decided for each tensor: one range and one first position per buffer (a
/// double-buffered tensor has two). Every lookup of a tensor the allocator never saw throws
/// std::out_of_range.
class SramAllocatorResults {
 public:
  virtual ~SramAllocatorResults() = default;
  virtual T4<uint32_t> GetAllocatedDim(const Tensor& tensor) const = 0;
  virtual const std::vector<SramRange>& GetRanges(const Tensor& tensor) const = 0;
  virtual const std::vector<SramPosition>& GetPositions(const Tensor& tensor) const = 0;
};

/// The blocks a layer group aligns some tensors to instead of their minimum alignment.
class LayerGroupAlignmentOverrides {
 public:
  virtual ~LayerGroupAlignmentOverrides() = default;
  /// The override block of `tensor`, or none.
  virtual std::optional<T4<uint32_t>> GetAlignmentOverride(const Tensor& tensor) const = 0;
};

/// Per operand (inputs, then outputs) the closed intervals of slice ids it touches.
using TouchedSliceSets = std::vector<std::set<std::pair<int32_t, int32_t>>>;
/// The latest region recorded for each tensor.
using TensorRegions = std::map<std::shared_ptr<Tensor>, Roi, TensorIdLess>;
/// The latest aligned size recorded for each operand.
using OperandSizes = std::map<std::shared_ptr<Tensor>, T4<uint32_t>, TensorIdLess>;

/// A child view of the whole `tensor` with the allocator's aligned dims, range and position; the
/// tensor must have exactly one of each.
std::shared_ptr<Tensor> MakeAllocatedSramView(const SramAllocatorResults& results, Tensor& tensor);

/// A child view of `tensor` for `region`, placed in the allocator's buffer `buffer`; with a layer
/// group override its aligned dims are the region's size aligned up to the override, which the
/// view keeps as its alignment override.
std::shared_ptr<Tensor> MakeAllocatedSramViewOfRoi(const LayerGroupAlignmentOverrides& group,
                                                   const SramAllocatorResults& results, Tensor& tensor,
                                                   const Roi& region, uint32_t buffer);
/// The same, with the view named `name`.
std::shared_ptr<Tensor> MakeAllocatedSramViewOfRoi(const LayerGroupAlignmentOverrides& group,
                                                   const SramAllocatorResults& results, Tensor& tensor,
                                                   const Roi& region, uint32_t buffer, const std::string& name);

/// Adds the slice intervals of an operand's SRAM ranges to `set`: one range gives its first and
/// last slice; two ranges give both intervals when they do not overlap (touching counts as
/// apart), else one interval over both. More than two ranges is an internal error.
void AddTouchedSliceIntervals(const std::vector<SramRange>& ranges, std::set<std::pair<int32_t, int32_t>>& set);

/// The binding of ComputeLargestTileSizes: the group's inference options (whose split pair is
/// changed), the group's output extent, the channel unit of the plan, the instruction and the
/// group's overrides.
struct LargestTileContext {
  RoiInferOptions* options = nullptr;
  T4<uint32_t> extent;
  uint32_t channel_unit = 1;
  const Inst* inst = nullptr;
  const LayerGroupAlignmentOverrides* group = nullptr;
};

/// The index of the first largest tile of `plan` (4294967295 for an empty plan) and its size.
std::pair<uint32_t, uint32_t> FindLargestTile(const std::vector<uint32_t>& plan);

/// Records for every operand of the instruction its aligned size for the largest tile of the
/// channel split `plan` (tile sizes in channel units).
void ComputeLargestTileSizes(const std::vector<uint32_t>& plan, OperandSizes& sizes, const LargestTileContext& context);

/// Records `region` for `tensor`, replacing an earlier one; the tensor's dims must be set.
void RecordTensorRoi(const std::shared_ptr<Tensor>& tensor, const Roi& region, TensorRegions& regions);

}  // namespace qxdk
