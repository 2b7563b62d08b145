// The layer group: a run of consecutive instructions that the accelerator executes tile by tile
// with their tensors held in SRAM. The object analyses its instructions and tensors when it is
// made (flags, tensor roles, in-place groups, conflicts), keeps the pre-free and keep-in-SRAM
// state the search sets, and carries the trial records: the choices of a trial, its result and
// its status codes. Also here: the candidate order of the search and the merging of tile ranges.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "backend/lg_exception.h"
#include "backend/sram_allocator.h"
#include "backend/tensor_flat_map.h"
#include "common/t4.h"
#include "march/interface/march_types.h"

namespace qxdk {

class DetectionPostProcessInst;
class KnownSramWindows;
class LayerGroupTrialAnswers;
struct V31TrialTiles;
class Inst;
class MarchConfig;
class Tensor;
struct LayerGroupRunInfo;
struct SlideWindowState;
struct SlideWindowWalk;
struct TilingResult;
struct TileRequirements;
class TileOperandPlaces;
struct TileTouchingRois;
struct TileUsingRois;

/// Bits of LayerGroup::flags_.
inline constexpr uint8_t kLgFlagDdrLayer = 0x01;          ///< holds a view instruction
inline constexpr uint8_t kLgFlagChangesView = 0x02;       ///< holds a CHANGE_VIEW or a view-changing RESHAPE
inline constexpr uint8_t kLgFlagMixedConcatSplit = 0x04;  ///< views mixed with other instructions
inline constexpr uint8_t kLgFlagMixedChangeView = 0x08;   ///< a view change beside overlapping windows
inline constexpr uint8_t kLgFlagGlobalPooling = 0x10;
/// The last detection post-process before the group has not finished its result.
inline constexpr uint8_t kLgFlagDetectionPostProcess = 0x20;
inline constexpr uint8_t kLgFlagNotSplittable = 0x40;  ///< holds a FILTER
inline constexpr uint8_t kLgFlagHoldsDetectionPostProcess = 0x80;

/// Bits of LayerGroup::flags2_.
inline constexpr uint8_t kLgFlag2MultipleFilter = 0x01;
inline constexpr uint8_t kLgFlag2KeptInputReadAfter = 0x02;  ///< instructions after the group read kept_input_
inline constexpr uint8_t kLgFlag2TooLargeConstants = 0x04;
inline constexpr uint8_t kLgFlag2AllSupported = 0x08;  ///< every instruction is supported by the march
inline constexpr uint8_t kLgFlag2Cleared = 0x10;
inline constexpr uint8_t kLgFlag2NoChangeView = 0x20;
inline constexpr uint8_t kLgFlag2BroadcastEligible = 0x40;  ///< second generation

/// Tensors of a group, in a meaningful order.
using LgTensorList = std::vector<const Tensor*>;
/// Tensors of a group, for membership only: never walked to make output.
using LgTensorSet = std::unordered_set<const Tensor*>;
/// Tensors by id, the largest first.
using LgTensorTreeSet = std::set<const Tensor*, TensorIdGreater>;
/// Per tensor an extent, by tensor id, the largest first (a trial's peak requirements).
using LgPeakMap = TensorFlatMap<T4<uint32_t>>;
/// Regions by tensor id, the largest first.
using LgRoiMap = TensorFlatMap<Roi>;
/// Extents by tensor id, the largest first.
using LgDimMap = TensorFlatMap<T4<uint32_t>>;
/// Per tensor the shared child that stands for it in one core's SRAM.
using TileTensorMap = std::map<const Tensor*, std::shared_ptr<Tensor>, TensorIdGreater>;

/// An auxiliary object a group may own; destroyed first when the group goes.
class LayerGroupAuxiliary {
 public:
  virtual ~LayerGroupAuxiliary() = default;
};

/// Orders instructions by id, the largest first.
struct InstIdGreater {
  bool operator()(const Inst* lhs, const Inst* rhs) const;
};

/// Cycles and DDR bytes of a tried layer group on the second generation.
struct LgPerformance {
  uint64_t cycles = 0;
  uint64_t ddr_bytes = 0;
};

/// The choices of one trial: how many tiles along each axis, the tensors freed early and kept,
/// and the strategy switches.
struct layer_group_choices_t {
  T4<uint32_t> sn{0, 0, 0, 0};  ///< splitting numbers N, H, W, C
  std::vector<const Tensor*> pre_free;
  std::vector<const Tensor*> keep_sram;
  uint8_t store_ram = 0;  ///< the keep candidate is stored for the next group
  uint8_t reuse_h_overlap = 0;
  uint8_t spare_flag_a = 0;  ///< carried with the record; not read by the layer groups
  uint8_t spare_flag_b = 0;  ///< the SRAM position assignment's align-to-end switch
  uint32_t spare_value = 0;  ///< the SRAM position assignment's spare slice-group rows
  uint8_t shared = 0;
  uint8_t shared2 = 0;
  uint8_t shared3 = 0;
  uint8_t fixed_sram = 0;
  uint8_t slide_window = 0;
  uint8_t start_from_end_cycle = 0;
  uint8_t allocate_with_schedule = 0;
  uint8_t load_store_buffer = 0;
  uint8_t pp_weight = 0;
  uint8_t pp_input = 0;
  uint8_t pp_output = 0;
  uint8_t aligned_split = 0;
  uint8_t share_conv_fin = 0;
  uint8_t ping_pong_single_broadcast_conv = 0;
  uint8_t core_number = 1;
  uint8_t enable_evaluate_cycles = 0;
  uint8_t is_fast_and_simple = 0;
  uint8_t enable_inst_sched = 0;
  /// The two halves of every ungrouped convolution over dual weight copies run at once as one
  /// bundle wherever they lie apart, whatever else the group holds.
  uint8_t bundle_dual_halves = 0;
  /// Installed by the search to recompute `keep_sram`; never called by the layer groups.
  std::function<void(bool, layer_group_choices_t&)> update_keep_sram;
};

/// The options of the search that the candidate order reads.
struct LgSearchOptions {
  uint32_t goal = 0;     ///< 0 cycles, 1 DDR access, 2 balance, 3 tile volume
  uint32_t balance = 2;  ///< 0 to 100
  uint32_t core_num = 1;
  uint8_t opt_level = 2;
  uint8_t inst_sched = 0;  ///< the detailed flag that enables instruction scheduling
};

/// A group of consecutive instructions compiled together. Made only by MakeLayerGroup and held
/// by shared pointers; not copyable. One group is used by one task at a time.
class LayerGroup {
 public:
  /// Outcome of a trial; each value's name is its text (StatusName).
  enum status_t : int32_t {
    SUCCESS = 0,
    H_CALCULATION_DONE = 1,
    ODD_SPLITTING_NUMBER_N = 2,
    ODD_SPLITTING_NUMBER_H = 3,
    ODD_SPLITTING_NUMBER_W = 4,
    ODD_SPLITTING_NUMBER_C = 5,
    NO_TILING_N = 6,
    NO_TILING_H = 7,
    NO_TILING_W = 8,
    NO_TILING_C = 9,
    TOO_SMALL_N = 10,
    TOO_SMALL_H = 11,
    TOO_SMALL_W = 12,
    TOO_SMALL_C = 13,
    TOO_LARGE_N = 14,
    TOO_LARGE_H = 15,
    TOO_LARGE_W = 16,
    TOO_LARGE_C = 17,
    TOO_LARGE_AREA = 18,
    OUT_OF_SRAM = 19,
    DIFFERENT_USAGE = 20,
    DIFFERENT_SPEED = 21,
    CALCULATE_WRONG = 22,
    DANGLING_DEPTHWISE = 23,
    MIXED_CONCAT_SPLIT = 24,
    MULTIPLE_FILTER = 25,
    MIXED_FILTER_AND_OTHER_ASYNC = 26,
    TOO_LARGE_CONSTANTS = 27,
    BLOATED = 28,
    CANNOT_BLOATED_ROI = 29,
    CANNOT_RUN = 30,
    SUPRESSED = 31,
    TOO_MANY_TENSORS = 32,
    TOO_LARGE_N_STRIDE = 33,
    TOO_LARGE_H_STRIDE = 34,
    TOO_LARGE_W_STRIDE = 35,
    TOO_LARGE_C_STRIDE = 36,
    MIXED_CHANGEVIEW = 37,
  };

  /// The outcome of one trial, returned by value from TryCompile.
  struct TryAllocationResult {
    static constexpr uint64_t kUnset = ~uint64_t{0};

    status_t status_code = SUCCESS;
    std::unordered_set<int> status_set;  ///< every status recorded for this result
    layer_group_choices_t choices;
    LgPeakMap peak_requirements;
    TensorSramAllocationMap allocations;
    std::shared_ptr<SramAllocator> allocator;
    /// The SRAM state after the group; only the chosen result needs it, so a trial leaves it
    /// null and names in `released_after` what it gives up (MakeSramStateAfter makes it).
    std::shared_ptr<SramAllocator> allocator_snapshot;
    LgTensorList released_after;
    bool scheduled = false;
    uint64_t cycles = kUnset;
    uint64_t load_feature_cycles = kUnset;
    uint64_t load_feature_ddr_bytes = kUnset;
    uint64_t load_other_cycles = kUnset;
    uint64_t load_other_ddr_bytes = kUnset;
    uint64_t store_cycles = kUnset;
    uint64_t store_ddr_bytes = kUnset;
    uint64_t conv_ops = kUnset;
    uint64_t conv_cycles = kUnset;
    uint64_t other_cycles = kUnset;
    /// Second generation: the times an instruction of this trial found no room in SRAM and
    /// waited for a running one to give some back; the search raises it to the most of any
    /// trial it made on the way to this one, as it gathers their statuses.
    uint64_t sram_waits = 0;
    std::vector<std::shared_ptr<Inst>> generated_insts;
    /// The single-core code a first-generation trial generated to check its rings; the first
    /// single-core scheduling takes it instead of generating the same list again. Never copied
    /// with a remembered answer, so that no two results share (and mark) one list.
    std::vector<std::shared_ptr<Inst>> trial_code;
    /// The SRAM windows of `trial_code` the ring check walked, which its scheduling takes.
    std::shared_ptr<const KnownSramWindows> trial_windows;
    std::shared_ptr<LayerGroupRunInfo> run_info;
    // What the search keeps with a candidate.
    uint32_t pe_count = 1;         ///< PEs the candidate could use when split
    LgPerformance run_info_after;  ///< second generation
  };

  /// Makes the SRAM state that the successful `result` hands to the next group when its trial
  /// left it to be made: a clone of its allocator with `released_after` released.
  static void MakeSramStateAfter(TryAllocationResult& result);

  LayerGroup(const MarchConfig* march_config, void* search_context, std::shared_ptr<SramAllocator> begin_allocation,
             std::shared_ptr<LayerGroupRunInfo> run_info, const Tensor* kept_input,
             const std::vector<std::shared_ptr<Inst>>& all_insts, uint32_t first_index, uint32_t last_index,
             std::string name, bool even_position, int32_t core_count, LgTensorSet fake_compression_tensors);
  LayerGroup(const LayerGroup&) = delete;
  LayerGroup& operator=(const LayerGroup&) = delete;

  // ---- Virtual operations, in table order ----
  virtual ~LayerGroup();
  /// Sets flags_ and flags2_ from the group's instructions and those before it.
  virtual void ComputeFlags(const std::vector<std::shared_ptr<Inst>>& all_insts);
  /// False when a global pooling, an unfinished detection post-process before the group or a
  /// filter keeps the group whole.
  virtual bool IsSplittable() const;
  virtual void MarkTensorFields() = 0;
  /// The flags, then the tensor analysis when the group is acceptable.
  virtual void Prepare(const std::vector<std::shared_ptr<Inst>>& all_insts);
  /// Whether `tensor` stays at one SRAM place for the whole group.
  virtual bool IsGroupTensor(const Tensor* tensor, const layer_group_choices_t& choices) const;
  virtual void SetPrefreeTensor(const Tensor* tensor);
  virtual void SetKeepInSramTensor(const Tensor* tensor);
  virtual void PrepareConvInsts() {}
  virtual T4<uint32_t> GetMaxTileDim(const layer_group_choices_t& choices) const = 0;
  virtual T4<uint32_t> GetOutputTileLimit() const;
  virtual TilingResult ComputeTiling(const layer_group_choices_t& choices, const T4<uint32_t>& tile_index) const;
  /// The ODD_SPLITTING_NUMBER status that the plain tiling (no sliding window) gives every tile of
  /// `sn` when `sn` does not cut some output into that many tiles, else SUCCESS: the shapes
  /// alone decide it, before any tile is walked. Every element of `sn` is at least 1.
  virtual status_t OddSplittingStatus(const T4<uint32_t>& sn) const;
  virtual TileRequirements CollectTileRequirements(const layer_group_choices_t& choices,
                                                   const T4<uint32_t>& tile_index) const;
  /// The requirements CollectTileRequirements gives, read where the group keeps them for the
  /// running trial, else computed into `scratch`: valid while that trial or `scratch` lasts.
  virtual const TileRequirements& TileRequirementsOf(const layer_group_choices_t& choices,
                                                     const T4<uint32_t>& tile_index, TileRequirements& scratch) const;
  /// Raises the extents of `peak` so that tensors sharing storage agree.
  virtual void UpdateInPlaceTensors(LgPeakMap& peak) const;
  /// Internal error when the extents of tensors sharing storage disagree.
  virtual void CheckInPlaceTensors(const LgPeakMap& peak) const;
  virtual TryAllocationResult TryCompile(const layer_group_choices_t& choices, bool verbose) = 0;
  /// The chosen trial `stored`, scheduled in full, made again at its own choices with
  /// `bundle_dual_halves`, where its code runs the two halves of a convolution over two weight
  /// copies one after the other, when the new trial ends first and leaves the SRAM to the next
  /// group as `stored` does (the next groups' code was made for that SRAM); else none. None on the
  /// first generation.
  virtual std::optional<TryAllocationResult> BundledWhereFaster(const TryAllocationResult& stored);
  /// The end cycle of the write-backs of the pre-freed tensors on the record of the groups before,
  /// under the residency `choices` as applied to the group: no successful trial of that residency
  /// ends before it. None where the group's trials may not place them so (the first generation,
  /// DDR groups, groups without the sliding window or that may run broadcast) or none is freed.
  virtual std::optional<uint64_t> WriteBacksEnd(const layer_group_choices_t& choices);
  virtual void ScheduleInstructions(TryAllocationResult& result, bool enable_evaluate_cycles, int32_t core_number,
                                    bool is_fast_and_simple, bool enable_inst_sched);
  /// Cycles that ScheduleInstructions with instruction scheduling on `core_number` cores never
  /// gives `result` less of, from the single-core code of a first-generation trial without
  /// scheduling it; 0 when there is no such code or `result` is scheduled already. Past
  /// `stop_above` it may stop short (ScheduleLengthLowerBound), still above that figure.
  uint64_t CyclesLowerBound(TryAllocationResult& result, int32_t core_number, bool is_fast_and_simple,
                            uint64_t stop_above = UINT64_MAX);
  /// Whether the scheduling marks a transfer of `root` (not the group's kept tensor) fake-compressed.
  bool IsFakeCompressed(const Tensor* root) const;
  /// Whether a load or store (`type`) of `root` moves the group's kept input or its stored
  /// keep candidate under `result`'s choices, the transfers the group hands over.
  bool IsGroupIoTransfer(int32_t type, const Tensor* root, const TryAllocationResult& result) const;
  virtual std::shared_ptr<Tensor> PrepareSlidingWindow(const TryAllocationResult& result, const Tensor* tensor,
                                                       const Roi& region, const std::string& suffix,
                                                       TileTensorMap& tile_tensors, bool flag,
                                                       const Tensor* reference) = 0;
  virtual std::shared_ptr<Tensor> NextSlidingWindowTile(const TryAllocationResult& result, const Tensor* tensor,
                                                        const Roi& region, const std::string& suffix,
                                                        TileTensorMap& tile_tensors, bool after_move) = 0;
  virtual std::shared_ptr<Tensor> CloneForTile(const TryAllocationResult& result, const Tensor* old_tensor,
                                               const Roi& roi, const T4<uint32_t>& tile_index,
                                               const std::string& suffix, const Tensor* placement, bool use_load_buffer,
                                               bool use_store_buffer, uint32_t load_buffer_position,
                                               uint32_t store_buffer_position) = 0;
  virtual void TransformBeforeCodegen(const std::shared_ptr<Inst>& inst, const TryAllocationResult* result,
                                      const T4<uint32_t>& sn, const T4<uint32_t>& tile_index,
                                      const T4<uint32_t>& reverse_axes);
  virtual std::vector<std::shared_ptr<Inst>> GenerateCode(const TryAllocationResult& result, uint32_t core_number,
                                                          bool debug_layer);

  // ---- The tensor analysis ----
  void PrepareTensors(const std::vector<std::shared_ptr<Inst>>& all_insts);
  void ClassifyTensors(const std::vector<std::shared_ptr<Inst>>& all_insts);
  void BuildConflicts();
  /// Records the must-in-place input of each instruction and chains them into in-place groups.
  void BuildInPlaceGroups();
  /// Why the group is unusable (24, 25, 27 or 37), else SUCCESS.
  status_t GetPrepareStatus() const;
  /// Empties the keep-in-SRAM sets, then SetKeepInSramTensor(nullptr).
  void ResetKeepInSram();
  /// Whether `tensor` is double-buffered under `choices`.
  bool UsePingPong(const Tensor* tensor, const layer_group_choices_t& choices) const;
  /// Second generation: at most one load-buffer and one store-buffer placeholder tensor, made
  /// after the first qualifying input and output; fills the buffer sets and candidate lists.
  void CreateBufferPlaceholders();

  // ---- The trial allocation shared by both generations ----
  /// Walks every tile of `choices` (N, then C, then W, then H innermost), raises `peak` to what
  /// each tile needs, checks the tensors held whole against the march's limits, and allocates on
  /// a fresh clone of the begin allocation at the first tile and at every tile that raised a
  /// peak. Writes the status, peak requirements, allocations and allocator of `result`; leaves
  /// `status_code` as it is when everything fits. With `debug_layer` a failure composes the trial
  /// report. A tile whose region of a tensor of `block_starts` starts inside one of the tensor's
  /// layout blocks along W or C fails NO_TILING_W or NO_TILING_C.
  void TryAllocation(TryAllocationResult& result, const layer_group_choices_t& choices, LgPeakMap& peak,
                     const RoiHSpeedMap& speeds, bool debug_layer, uint64_t start_ns,
                     const LgTensorSet& block_starts = {}) const;

  // ---- Small operations ----
  /// Stores the chosen result once ("can only set once") with its SRAM state after the group
  /// (MakeSramStateAfter); the remembered trial answers go.
  TryAllocationResult& SetResult(TryAllocationResult&& result);
  /// Lets go of the remembered trial answers, the tiles and the tile code of every trial so far:
  /// once the search of the group has chosen, they are most of what it holds and nothing reads
  /// them again, while its outcome may wait long for the search to weigh it.
  void ForgetTrialAnswers();
  /// The answer of an earlier trial of this group with the same choices under the same residency
  /// (TrialAnswerKey), or else what `trial` answers, then remembered until the result is set. A
  /// trial that writes its texts (a thread's trial log, the debug group) always runs.
  TryAllocationResult RepeatOrTry(const layer_group_choices_t& choices,
                                  const std::function<TryAllocationResult()>& trial);
  /// Whether the feature or SRAM buffer `tensor` is kept in SRAM after the group.
  bool ContainsTensor(const Tensor* tensor) const;
  /// Bit number *counter of *mask (non-zero when set); advances the counter. Bits 0 to 31.
  static uint32_t NextOptionBit(const uint32_t* mask, uint8_t* counter);

  // ---- Tiling (backend/layer_group/layer_group_tile_*.cpp) ----
  /// The number of H tiles of the root `tensor` when the group asks for `requested`; a child is
  /// the internal error "must be root tensor".
  uint32_t GetMaxSplitH(const Tensor* tensor, uint32_t requested) const;
  /// The number of H tiles GetMaxSplitH allows the root `tensor` whatever is asked: the output
  /// tile limit of an output, else its H blocks, at most the H its definer computes.
  uint32_t MaxSplitHLimit(const Tensor* tensor) const;
  /// Rows of one H tile of the root `tensor` for the H splitting number `requested`: the rows
  /// divided by GetMaxSplitH, rounded up, then up to the tensor's H split unit.
  uint32_t GetHStep(const Tensor* tensor, uint32_t requested) const;
  /// Grows `roi` of `tensor` to whole H tiles of the H splitting number of `choices`, taking N, W
  /// and C from the tensor's entry of `using_rois` when that is not empty.
  void ExpandRoiToHTiles(const Tensor* tensor, Roi& roi, const layer_group_choices_t& choices,
                         const LgRoiMap& using_rois) const;
  /// The same with the tensor's H step (GetHStep of the H splitting number) already known.
  void ExpandRoiToHTilesOfStep(const Tensor* tensor, Roi& roi, uint32_t step, const LgRoiMap& using_rois) const;
  /// Per operand of `inst` (inputs, then outputs) the H tiles of its root that the instruction
  /// touches, ascending.
  std::vector<std::vector<uint32_t>> SplitRoisByHTile(const Inst& inst, const layer_group_choices_t& choices,
                                                      const T4<uint32_t>& tile_index) const;
  /// The places of the operands of `insts_`, made again when the instructions have changed.
  const TileOperandPlaces& OperandPlaces() const;
  /// The backward pass of the tile requirements: the region every operand is used with.
  TileUsingRois InferTileUsingRois(const LgRoiMap& output_rois, const layer_group_choices_t& choices,
                                   const T4<uint32_t>& tile_index) const;
  /// The forward pass of the tile requirements: every instruction's operand regions, grown to the
  /// alignment when asked, checked against the hardware, and their union per tensor.
  TileTouchingRois InferTileTouchingRois(const LgRoiMap& using_rois, const layer_group_choices_t& choices,
                                         const T4<uint32_t>& tile_index) const;
  /// Whether the operand regions `rois` of `inst` (inputs, then outputs) fit the hardware. An input
  /// too large along N alone is the user error "<dims> is not supported?".
  status_t CheckInstRoiLimits(const std::vector<Roi>& rois, const Inst& inst) const;

  // ---- Code generation (backend/layer_group/layer_group_codegen*.cpp) ----
  /// Records that the core whose map is `sram_rois` now holds `roi` of `tensor`: merged with what
  /// was held, cut to the tensor's last peak rows when its buffer wraps around, and taken away
  /// from the tensors that share its buffer in place. `roi` is updated to what is recorded.
  void RecordSramRoi(const TryAllocationResult& result, const Tensor* tensor, Roi& roi, const std::string& reason,
                     LgRoiMap& sram_rois) const;
  /// The whole-tensor child of `tensor`, named with `suffix`, placed where the begin allocation
  /// holds it.
  std::shared_ptr<Tensor> CreateKeptInSramTensor(const Tensor* tensor, const std::string& suffix) const;
  /// The stores that write back the tensors leaving SRAM when the group begins, largest id first.
  std::vector<std::shared_ptr<Inst>> CreatePrefreeStores() const;
  /// The sliding-window load of the region `doing` of the group input `tensor`; the state
  /// records of the tile are in `state`.
  std::vector<std::shared_ptr<Inst>> GenerateSlideWindowLoad(const Tensor* tensor, const Roi& doing,
                                                             SlideWindowState& state);
  /// The sliding-window store of the band `band` that `computed` finished; appends to `state.out`.
  /// `store_buffer` false keeps the rows out of the store buffer whatever the choices say.
  void GenerateSlideWindowStore(const Inst& computed, const Roi& band, const std::string& suffix,
                                const T4<uint32_t>& split_number, const T4<uint32_t>& tile_index,
                                SlideWindowState& state, bool store_buffer = true);
  /// Serves the requests of one sliding-window tile: 0, CALCULATE_WRONG or the status of
  /// CheckInstRoiLimits. Throws LgException when a piece does not fit.
  int32_t GenerateSlideWindowTileCode(const std::vector<std::pair<const Tensor*, Roi>>& requests,
                                      SlideWindowState& state);
  /// The phase-2 twin of GenerateSlideWindowTileCode: the SRAM views come from
  /// PrepareSlidingWindow and are placed later, group inputs are loaded one H piece at a time,
  /// there is no load or store buffer, and `state`'s region maps are those of the whole W column
  /// (an empty entry falls back to the region being produced). Every inconsistency is an
  /// internal error.
  void GenerateSlideWindowTileCodePhase2(const std::vector<std::pair<const Tensor*, Roi>>& requests,
                                         SlideWindowState& state);
  /// The phase-2 loads of the rows `doing` of the group input `tensor`, one per H piece, appended
  /// to `state.out`.
  void GenerateSlideWindowLoadPhase2(const Tensor* tensor, const Roi& doing, SlideWindowState& state);
  /// The walk over the requests of one sliding-window tile that both generators above take; `walk`
  /// names the steps in which they differ. 0 or the status of a piece's checks.
  int32_t WalkSlideWindowTile(const std::vector<std::pair<const Tensor*, Roi>>& requests, SlideWindowState& state,
                              const SlideWindowWalk& walk);
  /// Schedules the instructions of one core through the slot scheduler (the group's
  /// `search_context_` is its SchedulingContext; `is_fast_and_simple` picks the coarse tracker),
  /// replacing `insts` by the scheduled list, which holds no check instructions (the list is
  /// measured, not kept); returns its length in cycles.
  virtual uint64_t ScheduleCoreInsts(std::vector<std::shared_ptr<Inst>>& insts, bool is_fast_and_simple);

  // ---- Members set from the constructor's arguments ----
  const MarchConfig* march_config_;
  void* search_context_;
  std::shared_ptr<SramAllocator> begin_allocation_;
  std::shared_ptr<LayerGroupRunInfo> run_info_;
  const Tensor* kept_input_;
  std::vector<std::shared_ptr<Inst>> insts_;
  uint32_t first_index_;
  uint32_t last_index_;
  std::string name_;

  // ---- Members initialised empty or with constants ----
  std::string text_a_;
  std::string text_b_;
  std::unique_ptr<LayerGroupAuxiliary> owned_object_;
  bool even_position_;
  bool is_debug_layer_ = true;
  int32_t core_count_;
  uint8_t flags_ = 0;   ///< kLgFlag... bits
  uint8_t flags2_ = 0;  ///< kLgFlag2... bits
  LgTensorList tensors_;
  LgTensorList input_tensors_;
  LgTensorList output_tensors_;
  const Tensor* keep_candidate_ = nullptr;
  LgTensorList independent_outputs_;
  LgTensorList internal_tensors_;
  LgTensorTreeSet chain_pointwise_;
  LgTensorTreeSet chain_pointwise_style_;
  LgTensorSet live_out_inputs_;
  LgTensorSet consecutive_tensors_;
  LgTensorSet no_sram_tensors_;
  std::map<const Tensor*, std::pair<uint32_t, uint32_t>, TensorIdGreater> scratch_buffers_;  ///< (bytes, alignment)
  std::map<const Tensor*, uint32_t, TensorIdGreater> roi_overrun_;
  std::map<const Inst*, int32_t, InstIdGreater> must_in_place_index_;
  std::vector<LgTensorList> in_place_groups_;
  std::vector<LgTensorSet> linked_tensor_sets_;
  std::map<const Tensor*, LgTensorSet, TensorIdGreater> conflicts_;
  LgTensorSet fixed_tensors_;
  LgTensorList prefree_tensors_;
  LgTensorList repr_tensors_;
  LgTensorList nonresident_tensors_;
  LgTensorSet contained_tensors_;
  LgTensorSet complete_in_sram_;
  LgTensorSet transient_tensors_;
  LgTensorSet transient_candidates_;
  std::map<const Tensor*, const Inst*, TensorIdGreater> first_user_;
  std::shared_ptr<Tensor> load_buffer_tensor_;
  std::shared_ptr<Tensor> store_buffer_tensor_;
  LgTensorList load_buffer_list_;
  LgTensorSet load_buffer_set_;
  LgTensorList store_buffer_list_;
  LgTensorSet store_buffer_set_;
  LgTensorSet large_kernel_conv_inputs_;
  std::unordered_map<const Tensor*, int32_t> conv_use_counts_;
  LgTensorSet view_inputs_;
  LgTensorSet fake_compression_tensors_;
  std::unordered_map<const Tensor*, T4<uint32_t>> extra_alignments_;
  /// The group's own recorded alignments, before those of its outputs kept in SRAM are raised.
  std::unordered_map<const Tensor*, T4<uint32_t>> own_extra_alignments_;
  /// Per output the alignment that the instructions of later groups reading it ask of it, where
  /// it exceeds the output's own: an output kept in SRAM is read there as this group lays it out.
  std::unordered_map<const Tensor*, T4<uint32_t>> later_read_alignments_;
  TryAllocationResult result_;
  /// The answers of the trials so far and the requirements of the tiles they asked for, until the
  /// result is set; mutable as the requirements are remembered where they are asked for.
  mutable std::unique_ptr<LayerGroupTrialAnswers> trial_answers_;
  /// The operand places of the requirement walks (OperandPlaces).
  mutable std::shared_ptr<const TileOperandPlaces> operand_places_;
  /// While a second-generation trial runs (V31LayerGroup::ScopedTrialTiles), MaxSplitHLimit per
  /// root tensor as far as asked; else null.
  mutable std::unordered_map<const Tensor*, uint32_t>* trial_h_limits_ = nullptr;
  /// While a first-generation trial runs, the largest output region of each instruction of
  /// `insts_` (MarchConfig::DetermineMaxOutputRoi) as far as its tiles asked: a trial changes
  /// neither the instructions nor their tensors, and every tile asks again. Else null.
  mutable std::vector<std::optional<T4<uint32_t>>>* trial_output_limits_ = nullptr;
  /// The largest output region of `insts_`[`index`], from `trial_output_limits_` when a trial
  /// runs.
  T4<uint32_t> OutputLimitOf(size_t index) const;
};

/// Whether every output limit a trial remembers is also worked out again where it is asked and
/// compared (an internal error when they differ), and how many have been compared.
void SetTrialOutputLimitsCrossCheck(bool on);
uint64_t TrialOutputLimitsCrossChecks();

/// The layer group of the first-generation marches "Q7 " and "Q7A".
class Q7LayerGroup : public LayerGroup {
 public:
  Q7LayerGroup(const MarchConfig* march_config, void* search_context, std::shared_ptr<SramAllocator> begin_allocation,
               std::shared_ptr<LayerGroupRunInfo> run_info, const Tensor* kept_input,
               const std::vector<std::shared_ptr<Inst>>& all_insts, uint32_t first_index, uint32_t last_index,
               std::string name, bool even_position, int32_t core_count, LgTensorSet fake_compression_tensors);

  void MarkTensorFields() override;
  void Prepare(const std::vector<std::shared_ptr<Inst>>& all_insts) override;
  T4<uint32_t> GetMaxTileDim(const layer_group_choices_t& choices) const override;
  TilingResult ComputeTiling(const layer_group_choices_t& choices, const T4<uint32_t>& tile_index) const override;
  void UpdateInPlaceTensors(LgPeakMap& peak) const override;
  void CheckInPlaceTensors(const LgPeakMap& peak) const override;
  /// The trial, or the answer of the same trial made before (RepeatOrTry).
  TryAllocationResult TryCompile(const layer_group_choices_t& choices, bool verbose) override;
  /// The requirements of a tile (CollectTileRequirements); while a trial runs, a tile asked for
  /// again with the trial's choices, in this trial or in one of the group's latest trials with the
  /// same splitting and aligned split under the same pre-freed tensors (TileRequirementsKey), is
  /// answered from the first time, valid until the trial ends.
  const TileRequirements& TileRequirementsOf(const layer_group_choices_t& choices, const T4<uint32_t>& tile_index,
                                             TileRequirements& scratch) const override;
  /// The first generation has no sliding window: the unreachable-code report.
  std::shared_ptr<Tensor> PrepareSlidingWindow(const TryAllocationResult& result, const Tensor* tensor,
                                               const Roi& region, const std::string& suffix,
                                               TileTensorMap& tile_tensors, bool flag,
                                               const Tensor* reference) override;
  std::shared_ptr<Tensor> NextSlidingWindowTile(const TryAllocationResult& result, const Tensor* tensor,
                                                const Roi& region, const std::string& suffix,
                                                TileTensorMap& tile_tensors, bool after_move) override;
  std::shared_ptr<Tensor> CloneForTile(const TryAllocationResult& result, const Tensor* old_tensor, const Roi& roi,
                                       const T4<uint32_t>& tile_index, const std::string& suffix,
                                       const Tensor* placement, bool use_load_buffer, bool use_store_buffer,
                                       uint32_t load_buffer_position, uint32_t store_buffer_position) override;

 protected:
  /// Whether the code of a successful trial's tiles keeps every SRAM window within its ring: a
  /// tile whose instruction reads past its region (a convolution rounding its input channels up,
  /// say) on a tensor laid out with channel blocks before W walks more rows than the ring holds,
  /// and the tiling cannot run. The code it checks is kept in the result's `trial_code`.
  virtual bool TileCodeFitsItsRings(TryAllocationResult& result);

 private:
  /// The tiles of the running trial, by tile index, and the choices they were asked with.
  struct TrialTiles;
  TryAllocationResult Trial(const layer_group_choices_t& choices, bool verbose);
  /// The tiles of the running trial, else null.
  mutable TrialTiles* trial_tiles_ = nullptr;
};

/// The layer group of the second-generation marches "V31", "V3E" and "V3S".
class V31LayerGroup : public LayerGroup {
 public:
  V31LayerGroup(const MarchConfig* march_config, void* search_context, std::shared_ptr<SramAllocator> begin_allocation,
                std::shared_ptr<LayerGroupRunInfo> run_info, const Tensor* kept_input,
                const std::vector<std::shared_ptr<Inst>>& all_insts, uint32_t first_index, uint32_t last_index,
                std::string name, bool even_position, int32_t core_count, LgTensorSet fake_compression_tensors);

  /// Sets flags_ and flags2_ from the group's own instructions: views, global poolings, filters,
  /// view changes, the constants of four or more convolutions, the two-unit convolutions and
  /// whether the group is one convolution that may run broadcast (kLgFlag2BroadcastEligible).
  void ComputeFlags(const std::vector<std::shared_ptr<Inst>>& all_insts) override;
  /// A detection post-process before the group does not keep it whole.
  bool IsSplittable() const override;
  void MarkTensorFields() override {}
  /// The flags, the tensor analysis of an acceptable group, the buffer placeholders, the use
  /// counts of convolution operands and the recorded tile alignments.
  void Prepare(const std::vector<std::shared_ptr<Inst>>& all_insts) override;
  /// A feature held at one SRAM place for the whole group.
  bool IsGroupTensor(const Tensor* tensor, const layer_group_choices_t& choices) const override;
  void SetPrefreeTensor(const Tensor* tensor) override;
  void SetKeepInSramTensor(const Tensor* tensor) override;
  /// The recorded alignments again, with each output kept in SRAM raised to what the later
  /// groups reading it ask of it.
  void ApplyKeptOutputAlignments();
  /// The feature inputs of large-kernel convolutions, whose rows are allocated in powers of two.
  void PrepareConvInsts() override;
  T4<uint32_t> GetMaxTileDim(const layer_group_choices_t& choices) const override;
  T4<uint32_t> GetOutputTileLimit() const override;
  TilingResult ComputeTiling(const layer_group_choices_t& choices, const T4<uint32_t>& tile_index) const override;
  /// The requirements of a tile (ComputeTileRequirements); inside a ScopedTrialTiles a tile asked
  /// for again, in this trial or an earlier one, with the same splitting, sliding window and
  /// aligned split under the same residency (TileRequirementsKey) is answered from the first time.
  TileRequirements CollectTileRequirements(const layer_group_choices_t& choices,
                                           const T4<uint32_t>& tile_index) const override;
  const TileRequirements& TileRequirementsOf(const layer_group_choices_t& choices, const T4<uint32_t>& tile_index,
                                             TileRequirements& scratch) const override;
  /// The shared requirements of a tile, each tensor the group recorded an alignment for rounded
  /// to it, and the running sum of a cut global pooling as large as its output.
  TileRequirements ComputeTileRequirements(const layer_group_choices_t& choices, const T4<uint32_t>& tile_index) const;
  /// For its lifetime (one trial, which changes neither the group nor its tensors' shapes) the
  /// group answers the requirements of a tile from those remembered since its trials began, and
  /// keeps the H split limits of its tensors; nested, the outermost one keeps.
  class ScopedTrialTiles {
   public:
    explicit ScopedTrialTiles(const V31LayerGroup& group);
    ~ScopedTrialTiles();
    ScopedTrialTiles(const ScopedTrialTiles&) = delete;
    ScopedTrialTiles& operator=(const ScopedTrialTiles&) = delete;

   private:
    const V31LayerGroup& group_;
    bool owner_ = false;
  };
  /// The trial of the second generation: a DDR group is accepted as it is, too many SRAM tenants
  /// are refused, otherwise the group is tiled and allocated, run as a sliding window, or run as
  /// one broadcast convolution, as the choices say. A trial made before answers at once
  /// (RepeatOrTry).
  TryAllocationResult TryCompile(const layer_group_choices_t& choices, bool verbose) override;
  std::optional<TryAllocationResult> BundledWhereFaster(const TryAllocationResult& stored) override;
  /// The end of the write-backs as the sliding-window road schedules them ahead of the group's
  /// code, which both its roads take as their record.
  std::optional<uint64_t> WriteBacksEnd(const layer_group_choices_t& choices) override;
  /// The trial itself, as TryCompile describes it.
  TryAllocationResult Trial(const layer_group_choices_t& choices, bool verbose);
  /// The tiles of the running trial (ScopedTrialTiles), else null.
  mutable std::shared_ptr<V31TrialTiles> trial_tiles_;
  /// The TileRequirementsGroupKey of the running trial (ScopedTrialTiles), else null.
  const std::string* TrialTilesGroupKey() const;
  /// What the SRAM of a trial must at least hold: the kept-in-SRAM tensors and the tensors still
  /// resident from earlier groups (the pre-freed ones aside), each at its full extent.
  MinAllocatedDimMap InitialMinAllocatedDims() const;
  /// The broadcast road of TryCompile: the output channels of the group's one convolution cut in
  /// ranges that the two convolution units compute in pairs. Raises `dims` to the accepted plan.
  void TryBroadcastConv(TryAllocationResult& result, MinAllocatedDimMap& dims, const RoiHSpeedMap& speeds,
                        bool debug_layer, uint64_t start_ns);
  /// The code of an accepted broadcast plan (range sizes in channel units of `unit` channels,
  /// adding up to `half`; `odd` when a middle unit is left) into the result's instructions;
  /// returns how many of them, at the front, are write-back stores.
  size_t GenerateBroadcastConvCode(TryAllocationResult& result, const std::vector<uint32_t>& plan, uint32_t unit,
                                   uint32_t half, uint32_t odd);
  /// The schedule, costs and run info of a broadcast convolution's code.
  void ScheduleBroadcastConv(TryAllocationResult& result, size_t write_backs);
  /// The figures come from the group's trial; nothing is scheduled here.
  void ScheduleInstructions(TryAllocationResult&, bool, int32_t, bool, bool) override {}
  std::shared_ptr<Tensor> PrepareSlidingWindow(const TryAllocationResult& result, const Tensor* tensor,
                                               const Roi& region, const std::string& suffix,
                                               TileTensorMap& tile_tensors, bool flag,
                                               const Tensor* reference) override;
  std::shared_ptr<Tensor> NextSlidingWindowTile(const TryAllocationResult& result, const Tensor* tensor,
                                                const Roi& region, const std::string& suffix,
                                                TileTensorMap& tile_tensors, bool after_move) override;
  std::shared_ptr<Tensor> CloneForTile(const TryAllocationResult& result, const Tensor* old_tensor, const Roi& roi,
                                       const T4<uint32_t>& tile_index, const std::string& suffix,
                                       const Tensor* placement, bool use_load_buffer, bool use_store_buffer,
                                       uint32_t load_buffer_position, uint32_t store_buffer_position) override;
  /// The running partial sum of a global pooling cut in H or W: the tile's copy writes a child
  /// of the partial-sum root or, in the last tile, the output, alternating between their places.
  void TransformBeforeCodegen(const std::shared_ptr<Inst>& inst, const TryAllocationResult* result,
                              const T4<uint32_t>& sn, const T4<uint32_t>& tile_index,
                              const T4<uint32_t>& reverse_axes) override;
  /// A DDR group's write-back stores and instruction clones; otherwise the chosen trial's list.
  std::vector<std::shared_ptr<Inst>> GenerateCode(const TryAllocationResult& result, uint32_t core_number,
                                                  bool debug_layer) override;
  /// The sliding window's reuse of the clone `tile_tensors` holds for `tensor` from the previous
  /// tile: true with `reused` set when that clone covers `region` (and `force_new` is clear);
  /// otherwise false, with `working` cut to the rows the previous clone does not hold yet when
  /// the new region continues it; a window that is not `allocated_rows` high must end at the
  /// tensor's last row.
  bool ContinuePreviousClone(const Tensor* tensor, const Roi& region, const TileTensorMap& tile_tensors, bool force_new,
                             uint32_t allocated_rows, Roi& working, std::shared_ptr<Tensor>& reused) const;
};

/// Makes and prepares the group of instructions first_index to last_index (inclusive) of
/// `all_insts` for the march of `march_config`; another march code is the unreachable-code report
/// "invalid march".
std::shared_ptr<LayerGroup> MakeLayerGroup(const MarchConfig* march_config, void* search_context,
                                           std::shared_ptr<SramAllocator> begin_allocation,
                                           std::shared_ptr<LayerGroupRunInfo> run_info, const Tensor* kept_input,
                                           const std::vector<std::shared_ptr<Inst>>& all_insts, uint32_t first_index,
                                           uint32_t last_index, std::string name, bool even_position,
                                           int32_t core_count, LgTensorSet fake_compression_tensors);

// ---- In-place tensor groups ----
/// The list of `groups` that holds `tensor`, or null; a tensor in two lists is the internal error
/// "<name> appears in multiple in-place-tensors".
const LgTensorList* FindInPlaceTensorGroup(const Tensor* tensor, const std::vector<LgTensorList>& groups);
/// A copy of the list that holds `tensor`, or a list of `tensor` alone.
LgTensorList GetInPlaceGroupOrSelf(const Tensor* tensor, const std::vector<LgTensorList>& groups);

// ---- Instruction predicates of the flags ----
/// Whether every output element is computed from its own window of each input, windows not
/// overlapping. A type without an answer is the unreachable-code report "invalid inst type.".
bool HasDisjointWindows(const Inst& inst);
/// The first input after the feature inputs of a detection post-process that has one.
std::shared_ptr<Tensor> GetDppSelectedOutput(const DetectionPostProcessInst& dpp);

// ---- Resident tensors ----
/// The tensors resident in SRAM at `allocator`'s moment: the last tensor of every tenant, by id
/// from the largest.
std::set<const Tensor*, TensorIdGreater> GetAlreadyAllocatedTensors(const SramAllocator& allocator);

// ---- Texts of a trial ----
/// The name of `status`; a value above 37 is an internal error.
const std::string& StatusName(LayerGroup::status_t status);
/// The one-line text of `choices` with the milliseconds since `start_ns` (a monotonic clock).
std::string FormatChoices(const layer_group_choices_t& choices, uint64_t start_ns);

/// The order of the search's candidate list: whether a is at least as good as b for the goal of
/// `options`. Equal candidates give true (except under the balance goal) and the balance goal is
/// not transitive, so it is no strict weak ordering: it serves linear best-of scans, never
/// std::sort or std::set. Before the comparison each candidate is brought up to date by `group`
/// (splittability, then scheduling).
struct CompareCandidatesByGoal {
  const LgSearchOptions& options;
  LayerGroup& group;
  bool second_generation;

  bool operator()(LayerGroup::TryAllocationResult& a, LayerGroup::TryAllocationResult& b) const;
};

/// Tile sizes a group may use: element-wise bounds and the Insts that set them.
struct TileRange {
  T4<uint32_t> lower;
  T4<uint32_t> upper;
  std::set<uint32_t> inst_indices;
};

/// The search's range record: two bound pairs, an optional fixed direction and two index sets.
struct TileRangeRecord {
  static constexpr int32_t kNoDirection = -1;
  T4<uint32_t> first_lower;
  T4<uint32_t> first_upper;
  T4<uint32_t> second_lower;
  T4<uint32_t> second_upper;
  int32_t fixed_direction = kNoDirection;  ///< 0 to 3, or kNoDirection
  std::set<uint32_t> first_indices;
  std::set<uint32_t> second_indices;
};

/// Narrows `target` by `source`: the larger lower bounds, the smaller upper bounds, both index sets.
void MergeTileRange(const TileRange& source, TileRange& target);
/// The same for both bound pairs; a fixed direction of `source` then pins the first lower bound
/// of `target` in that direction to its first upper bound.
void MergeTileRangeRecord(const TileRangeRecord& source, TileRangeRecord& target);

}  // namespace qxdk
