// The SRAM allocator of the layer groups: the occupancy that earlier groups left in the on-chip
// SRAM, the placement records of the tensors placed together, the allocation record of one
// tensor and the per-tensor requests the placement steps read. A trial works on its own clone;
// the chosen trial's allocator goes on to the next group.
//
// Occupancy is kept twice per slice: which placements (tenant numbers, at most 256) use the
// slice, and which of its 64 row blocks (1/64 of the slice height each) are taken.
#pragma once

#include <bitset>
#include <cstdint>
#include <map>
#include <memory>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "backend/occupancy_snapshot.h"
#include "backend/sorted_tensor_set.h"
#include "backend/tensor_flat_map.h"
#include "common/sram_range.h"
#include "common/t4.h"
#include "inst/layer_group_sram_views.h"
#include "march/interface/march_types.h"

namespace qxdk {

/// The row blocks of one slice: the bits of its row-block word (`SramAllocator::slice_row_blocks`).
inline constexpr uint32_t kRowBlocksPerSlice = 64;

class LayerGroup;
class MarchConfig;
class Tensor;
struct layer_group_choices_t;

/// Tensors placed or handled together, in a meaningful order.
using SramTensorList = std::vector<const Tensor*>;

/// One group of tensors placed together (one in-place tensor group; the last is the
/// representative).
struct SramGroupPlacement {
  /// A free record: no tensors, every number -1.
  SramGroupPlacement() = default;
  /// The record of `group`, each tensor held at `dim`; the numbers still -1.
  SramGroupPlacement(const MarchConfig* config, SramTensorList group, const T4<uint32_t>& dim);

  /// Slices per slice group: the block units of the representative.
  uint32_t GetGroupWidth() const;
  /// Back to the free state; the tenant number becomes free.
  void Clear();

  const MarchConfig* march_config = nullptr;
  SramTensorList tensors;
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
  int32_t first_h_offset = 0;  ///< written by the trial after the allocation; 0 until then
  bool is_group_tensor = false;
  bool shares_slices = false;
  bool is_chosen_one = false;  ///< other tensors were given this tensor's place too
  bool fixed_at_first_position = false;
  bool keeps_touching_roi_only = false;
  bool transient = false;
};

/// Allocation records by tensor id, the largest first.
using TensorSramAllocationMap = TensorFlatMap<TensorSramAllocation>;

/// An allocation map read through the instruction IR's interface; lookups of a tensor the map
/// lacks throw std::out_of_range.
class AllocationMapResults : public SramAllocatorResults {
 public:
  explicit AllocationMapResults(const TensorSramAllocationMap& map) : map_(map) {}
  T4<uint32_t> GetAllocatedDim(const Tensor& tensor) const override;
  const std::vector<SramRange>& GetRanges(const Tensor& tensor) const override;
  const std::vector<SramPosition>& GetPositions(const Tensor& tensor) const override;

 private:
  const TensorSramAllocationMap& map_;
};

/// The request of one tensor of a trial: what the grouping and placement steps read about it.
struct TensorSramInfo {
  const Tensor* tensor = nullptr;
  const SramTensorList* in_place_group = nullptr;  ///< the tensors that share its buffer, or none
  std::unordered_set<const Tensor*> conflicts;     ///< tensors that may not share SRAM with it
  T4<uint32_t> allocated_dim;                      ///< extent to allocate
  int32_t reserved_slice_begin = 0;
  int32_t reserved_slice_count = 0;  ///< 0: no slices reserved for the tensor
  int32_t extra_rows = 0;            ///< rows added to the tensor's need
  int32_t w_bloat_size = 0;          ///< W added by bloating so far
  int32_t roi_h_speed = 0;           ///< rows of H advanced per tile step; -1 none
  bool is_repr = false;              ///< represents its in-place group
  bool is_group_tensor = false;      ///< stays at one place for the whole group
  bool keeps_size = false;           ///< the allocated dim may not be bloated
  bool is_contained = false;
  bool is_group_input = false;
  bool is_group_output = false;
  bool ping_pong = false;  ///< gets two buffers
  bool is_load_buffer = false;
  bool is_store_buffer = false;
  bool power_of_two_rows = false;  ///< the row count is rounded up to a power of two
  bool is_shared_conv_output = false;
};

/// Requests by tensor id, the largest first.
using TensorSramInfoMap = std::map<const Tensor*, TensorSramInfo, TensorIdGreater>;

/// Per tensor of a trial the least SRAM extent it needs, by tensor id, the largest first.
using MinAllocatedDimMap = TensorFlatMap<T4<uint32_t>>;
/// Per tensor of a trial its rows of H per tile step (-1 unset), by tensor id, the largest first.
using RoiHSpeedMap = std::map<const Tensor*, int32_t, TensorIdGreater>;

/// The record by which code generation places one tensor while it schedules a group.
struct TensorAllocInfo {
  const Tensor* tensor = nullptr;
  const SramTensorList* inplace_group = nullptr;  ///< the group's list, not a copy; or none
  /// Each conflicting tensor given by the last member of its in-place group; membership only.
  SortedTensorSet conflicts;
  T4<uint32_t> peak_dim;  ///< the extent to allocate
  bool is_repr = false;
  bool is_group_tensor = false;
  bool is_large_kernel_input = false;  ///< its row count is rounded up to a power of two
  bool shared_conv_candidate = false;  ///< asks for the dual-address placement
};

/// Records by tensor; looked up only, never walked.
using TensorAllocInfoMap = std::unordered_map<const Tensor*, TensorAllocInfo>;

/// A closed interval [first, last] of slices.
using SliceRun = std::pair<uint32_t, uint32_t>;

/// Row blocks of one tensor: its own, and those of one layout-block row kept free before the
/// next tensor of its group when their steps do not line up with the layout block.
struct RowBlockNeed {
  uint32_t need = 0;
  uint32_t gap = 0;
  bool operator==(const RowBlockNeed&) const = default;
};

/// The allocator of one march generation. Copyable; held by shared pointers.
class SramAllocator {
 public:
  static constexpr size_t kMaxPlacements = 256;
  /// FindFreeSlices found no run.
  static constexpr uint32_t kNoFreeSlices = 0xffff;
  /// Slice-group rows a range holding a partial feature may span, on both generations.
  static constexpr uint32_t kMaxPartialGroupRows = 16;

  explicit SramAllocator(const MarchConfig* march_config);

  // ---- Virtual operations, in table order ----
  virtual ~SramAllocator();
  /// A copy for the same march, independent of this one.
  virtual std::shared_ptr<SramAllocator> Clone() const = 0;
  /// The ranges, positions and allocated dim of every placed in-place group, keyed by its
  /// representative.
  virtual TensorSramAllocationMap ComputeAllocatedDims() const;
  /// Whether ComputeAllocatedDims keys `tensor`, without building the map: the walks of a trial
  /// ask it of every tensor of every tile.
  virtual bool IsAllocationMapKey(const Tensor* tensor) const;
  /// The entry of ComputeAllocatedDims for `tensor` alone (an empty map when it has none).
  virtual TensorSramAllocationMap ComputeAllocatedDimsOf(const Tensor* tensor) const;
  /// Places one final group of tensors (same width, same double buffering) in one run of free
  /// slices, stacked one after the other; empty when it does not fit.
  virtual TensorSramAllocationMap PlaceGroupInFreeSlices(const SramTensorList& group, const TensorSramInfoMap& infos,
                                                         bool from_bottom, int32_t spare_rows, bool align_to_end);
  /// Partitions the tensors to allocate into the ordered final groups that share slices; the
  /// first generation may bloat W of some tensors in `infos` to merge groups.
  virtual std::vector<SramTensorList> AllocateGroups(const LayerGroup& group, const layer_group_choices_t& choices,
                                                     const SramTensorList& tensors, TensorSramInfoMap& infos,
                                                     bool verbose) const;
  /// Places every tensor of one trial of `group`; empty when the trial cannot be allocated.
  virtual TensorSramAllocationMap AssignPositions(const LayerGroup& group, const layer_group_choices_t& choices,
                                                  MinAllocatedDimMap& min_dims, const RoiHSpeedMap& speeds,
                                                  bool verbose);
  /// The allocation of the single broadcast convolution mode; only the second generation has it
  /// (elsewhere the unreachable-code report "should implement this function in derived class").
  virtual TensorSramAllocationMap AllocateSpecialTensors(const LayerGroup& group, const layer_group_choices_t& choices,
                                                         MinAllocatedDimMap& min_dims, const RoiHSpeedMap& speeds,
                                                         bool four_buffers, bool verbose);

  // ---- Occupancy ----
  /// Copies the occupancy and every placement record of `source` (tensors shared, not cloned).
  void CopyStateFrom(const SramAllocator& source);
  /// The first slice of a free run of `count` slices starting on a multiple of `alignment`:
  /// the lowest with `from_bottom`, else the highest start in the highest run that fits;
  /// kNoFreeSlices when none fits.
  uint32_t FindFreeSlices(uint32_t count, uint32_t alignment, bool from_bottom) const;
  /// FindFreeSlices for a group's weights and biases: a run outside the slices the group before
  /// held (`held_before`) when one fits, in the same direction, else FindFreeSlices's run. Their
  /// loads then need not wait for the group before to end.
  uint32_t FindFreeSlicesForWeights(uint32_t count, uint32_t alignment, bool from_bottom) const;
  /// Marks in `held_before` every slice that has a tenant now: the state handed to the next
  /// group keeps which slices its predecessor held, also those it then gives up.
  void MarkHeldSlices();
  /// True when `count` is 0 or no slice of [first, first + count) has a tenant or is reserved.
  bool AreSlicesFree(uint32_t first, uint32_t count) const;
  /// Records `placement` under the lowest free tenant number and marks its slices and row
  /// blocks; false, with nothing changed, when all 256 tenant numbers are in use.
  bool CommitPlacement(SramGroupPlacement&& placement);
  bool IsSliceFree(uint32_t slice) const {
    return (((tenanted_slices_[slice / 64] | reserved_slices_[slice / 64]) >> (slice % 64)) & 1) == 0;
  }
  /// The free slices of word `word` of the slice index: bit b for slice 64 * word + b, set when
  /// the slice has no tenant and is not reserved (never past the last slice).
  uint64_t FreeSliceWord(size_t word) const { return ~(tenanted_slices_[word] | reserved_slices_[word]); }
  /// Whether the slice has at least one tenant.
  bool IsSliceTenanted(uint32_t slice) const { return ((tenanted_slices_[slice / 64] >> (slice % 64)) & 1) != 0; }
  /// Word `word` of the tenanted slices, laid out as FreeSliceWord's.
  uint64_t TenantedSliceWord(size_t word) const { return tenanted_slices_[word]; }
  /// Whether `slice` is kept out of every placement.
  bool IsSliceReserved(uint32_t slice) const { return ((reserved_slices_[slice / 64] >> (slice % 64)) & 1) != 0; }
  /// Keeps `slice` out of every placement, or gives it back; the free-slice index follows.
  void SetSliceReserved(uint32_t slice, bool reserved);
  /// The reserved slices, laid out as FreeSliceWord's; the bits past the last slice are set.
  const std::vector<uint64_t>& reserved_slice_words() const { return reserved_slices_; }
  /// Whether some placement holds `tensor`.
  bool IsPlaced(const Tensor* tensor) const;
  /// The range of a placement as the allocation map gives it.
  SramRange PlacementRange(const SramGroupPlacement& placement) const;
  /// Rows of one row block.
  uint32_t RowsPerBlock() const;

  // ---- Row blocks of a request ----
  /// Row blocks of `tensor` held at `dim` with `extra_rows` more rows; with `gap_wanted` also
  /// those of one layout-block row.
  RowBlockNeed ComputeRowBlocks(const Tensor* tensor, const T4<uint32_t>& dim, bool gap_wanted, int32_t extra_rows,
                                bool power_of_two) const;
  /// The need of the representative `tensor` at its allocated dim, with the gap before `next`
  /// (none: no gap); checks its in-place group against `infos` and the placements.
  RowBlockNeed ComputeTensorRowBlocks(const Tensor* tensor, const TensorSramInfoMap& infos, const Tensor* next) const;
  /// The same at `dim`, without the in-place checks.
  RowBlockNeed ComputeRowBlocksForDim(const Tensor* tensor, const TensorSramInfoMap& infos, const T4<uint32_t>& dim,
                                      const Tensor* next) const;
  /// The need of a feature when its allocated dim is rounded up to its members' allocation
  /// alignments (0 for other kinds).
  uint32_t ComputeAlignedRowBlocks(const Tensor* tensor, const TensorSramInfoMap& infos) const;

  // ---- Placement during code generation ----
  /// Places the tensors of `tensors` that no placement holds yet and that need SRAM, widest
  /// slice group first, outside the ranges of their conflicts and the `reserved` intervals; the
  /// records go to `allocations`. When one does not fit, everything of the call is rolled back
  /// and the result is false.
  bool AllocateAtCodegen(TensorSramAllocationMap& allocations, const SramTensorList& tensors,
                         const TensorAllocInfoMap& infos, const BusyRanges& reserved, bool share_slices);
  /// The least SRAM a placement during code generation of `tensor` with the record `info` takes,
  /// whichever road it is given (one place, or when it asks for the dual-address placement the
  /// halves, which give way to one place when they do not fit): its places' row blocks times
  /// their group width, and their slices.
  struct CodegenNeed {
    uint64_t row_blocks = 0;
    uint64_t slices = 0;
  };
  CodegenNeed LeastCodegenNeed(const Tensor* tensor, const TensorAllocInfo& info) const;
  /// Frees every placement whose representative is listed, checking its marks on the way.
  void ReleaseTensors(const SramTensorList& tensors);
  /// Frees the placement of tenant number `tenant`, checking its marks on the way.
  void ReleasePlacement(size_t tenant);
  /// The first place of `row_blocks` free row blocks in the whole slice groups of `range`,
  /// groups of `group_width` slices, from `start_row` when it is not -1; x = y = unset when
  /// nothing fits.
  SramPosition FindRowBlockRun(const SramRange& range, uint32_t row_blocks, uint32_t group_width,
                               int32_t start_row) const;

  /// What one AllocateAtCodegen call is placing at the moment.
  struct CodegenStep {
    TensorSramAllocationMap* allocations = nullptr;
    const TensorAllocInfoMap* infos = nullptr;
    const Tensor* tensor = nullptr;
    uint32_t group_width = 0;
    uint32_t row_blocks = 0;
    bool share_slices = false;
    /// The other members of the tensor's in-place group whose records this call created, so
    /// that a roll-back removes them too.
    SramTensorList* created = nullptr;
  };
  /// Places the current tensor of `step` in the free `runs` (ascending): `required_slices`
  /// slices, data from `start_row` (-1: any), `rows` rows; true when placed and committed.
  bool PlaceInFreeSlices(CodegenStep& step, const std::vector<SliceRun>& runs, const T4<uint32_t>& dims,
                         uint32_t required_slices, int32_t start_row, uint32_t rows);
  /// Records `range` and `position` for the current tensor's in-place group and commits them.
  bool CommitTensorPlacement(const CodegenStep& step, const SramRange& range, const SramPosition& position,
                             const T4<uint32_t>& dims);

  const MarchConfig* march_config;
  std::vector<std::bitset<kMaxPlacements>> slice_tenants;  ///< per slice: the placements using it
  std::vector<uint64_t> slice_row_blocks;                  ///< per slice: the row blocks taken
  std::vector<bool> held_before;               ///< per slice: the group before this state had a tenant there
  std::vector<SramGroupPlacement> placements;  ///< index = tenant number; an empty tensor list is free

 private:
  // One bit per slice, set while the slice has a tenant: with the reserved bits beside it, the
  // index of free slices that the searches read a word (64 slices) at a time instead of reading
  // each slice's whole tenant set. CommitPlacement and ReleasePlacement keep it with the tenant
  // sets, SetSliceReserved the reserved bits. The bits past the last slice count as reserved,
  // so that no search finds free slices there.
  std::vector<uint64_t> tenanted_slices_;
  std::vector<uint64_t> reserved_slices_;

  // A tensor AllocateAtCodegen placed, with the number of ranges it had then.
  struct CodegenPlaced {
    const Tensor* tensor;
    size_t ranges;
  };
  // AllocateAtCodegen's lists, kept from call to call so that a trial's placements reuse their
  // storage; no part of the state (CopyStateFrom leaves them).
  struct CodegenScratch {
    std::vector<const Tensor*> queries;
    std::vector<std::pair<const Tensor*, size_t>> found;
    SramTensorList sorted;
    std::vector<uint32_t> widths;
    std::vector<SliceRun> reserved_runs;
    std::vector<SliceRun> blocked;
    std::vector<SliceRun> runs;
    std::vector<SliceRun> cut;
    std::vector<SramRange> ranges;
    std::vector<CodegenPlaced> placed_here;
    SramTensorList added;
    SramTensorList created;
  };
  CodegenScratch codegen_scratch_;

  // FindFreeSlices over the slices for which `usable` holds as well as IsSliceFree.
  template <typename Usable>
  uint32_t FindFreeSlicesWhere(uint32_t count, uint32_t alignment, bool from_bottom, Usable usable) const;
};

/// The allocator of the first-generation marches "Q7 " and "Q7A".
class Q7SramAllocator : public SramAllocator {
 public:
  explicit Q7SramAllocator(const MarchConfig* march_config);
  std::shared_ptr<SramAllocator> Clone() const override;
  TensorSramAllocationMap AssignPositions(const LayerGroup& group, const layer_group_choices_t& choices,
                                          MinAllocatedDimMap& min_dims, const RoiHSpeedMap& speeds,
                                          bool verbose) override;
};

/// The allocator of the second-generation marches "V31", "V3E" and "V3S".
class V31SramAllocator : public SramAllocator {
 public:
  explicit V31SramAllocator(const MarchConfig* march_config);
  std::shared_ptr<SramAllocator> Clone() const override;
  TensorSramAllocationMap ComputeAllocatedDims() const override;
  TensorSramAllocationMap ComputeAllocatedDimsOf(const Tensor* tensor) const override;
  TensorSramAllocationMap PlaceGroupInFreeSlices(const SramTensorList& group, const TensorSramInfoMap& infos,
                                                 bool from_bottom, int32_t spare_rows, bool align_to_end) override;
  std::vector<SramTensorList> AllocateGroups(const LayerGroup& group, const layer_group_choices_t& choices,
                                             const SramTensorList& tensors, TensorSramInfoMap& infos,
                                             bool verbose) const override;
  TensorSramAllocationMap AssignPositions(const LayerGroup& group, const layer_group_choices_t& choices,
                                          MinAllocatedDimMap& min_dims, const RoiHSpeedMap& speeds,
                                          bool verbose) override;
  TensorSramAllocationMap AllocateSpecialTensors(const LayerGroup& group, const layer_group_choices_t& choices,
                                                 MinAllocatedDimMap& min_dims, const RoiHSpeedMap& speeds,
                                                 bool four_buffers, bool verbose) override;
};

/// A new allocator for the march of `march_config`; another march is the unreachable-code report
/// "invalid march".
std::shared_ptr<SramAllocator> MakeSramAllocator(const MarchConfig* march_config);

/// The PE count of the tensor's layout; a layout id above 530 ends with the runtime's
/// illegal-layout report.
uint32_t GetLayoutPeCount(const Tensor& tensor);

/// The maximal runs of slices 0 to slice_num - 1 that no interval of `blocked` covers, ascending.
std::vector<SliceRun> CollectFreeSliceRuns(uint32_t slice_num, const std::vector<SliceRun>& blocked);
/// CollectFreeSliceRuns into `runs`, reusing its storage; `blocked` is left clipped and sorted.
void CollectFreeSliceRunsInto(uint32_t slice_num, std::vector<SliceRun>& blocked, std::vector<SliceRun>& runs);

/// The highest placement number in `tenants`, which must not be empty.
size_t HighestTenant(const std::bitset<SramAllocator::kMaxPlacements>& tenants);

/// While on, every place PlaceInFreeSlices finds through the free-slice index is found again by
/// the slice-by-slice scan the index replaced, and a difference stops with an internal error
/// naming the tensor; for the tests that compile whole models.
void SetSramFreeSliceCrossCheck(bool on);

/// How many times the index and the scan have been found to agree.
uint64_t SramFreeSliceCrossChecks();

}  // namespace qxdk
