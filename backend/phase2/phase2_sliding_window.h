// Phase 2's sliding-window generation of one H step of a column: the rows every tensor still
// needs, computed backwards through their definers, with loads of group inputs and stores of
// finished output rows.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <unordered_map>
#include <utility>
#include <vector>

#include "backend/layer_group/layer_group.h"
#include "common/t4.h"

namespace qxdk {

class Inst;
class Tensor;

/// The rows of each tensor one step needs, processed in order.
using SlidingWindowRequests = std::vector<std::pair<const Tensor*, Roi>>;

/// One operand of an instruction of a column as the peak walk reads it: the operand's root, the
/// H blocks [first, end) of the root it touches, whether the instruction defines them (its
/// output) and the instruction's position in the column.
struct Phase2BlockUse {
  const Tensor* root = nullptr;
  uint32_t first = 0;
  uint32_t end = 0;
  uint32_t position = 0;
  bool defines = false;
  /// The definer is a large global pooling, whose steps each write the same blocks again.
  bool reduction = false;

  bool operator==(const Phase2BlockUse&) const = default;
};

/// The operands of a column's instructions, in instruction order and within one instruction
/// inputs first; `count` is the number of instructions.
struct Phase2ColumnRecord {
  std::vector<Phase2BlockUse> uses;
  uint32_t count = 0;
};

/// Appends the operands of `inst` (made for the column of `tile_index`, H index 0) to `record`
/// as the next instruction, with the H blocks SplitRoisByHTile finds.
void AppendInstBlockUses(const LayerGroup& group, const Inst& inst, const layer_group_choices_t& choices,
                         const T4<uint32_t>& tile_index, Phase2ColumnRecord& record);

/// What the steps of one walk over a group's columns share, found once for the walk: the shared
/// operands and the definers of the group's instructions and the tensors its beginning allocation
/// places (neither changes while a trial runs); and whether the instructions get names, which
/// only instructions that become code need.
class SlidingWindowWalk {
 public:
  SlidingWindowWalk(const LayerGroup& group, bool named);

  bool named() const { return named_; }
  /// The shared pointer by which the group's instructions hold `tensor`, the first in their
  /// order; internal error when none holds it.
  const std::shared_ptr<Tensor>& SharedOf(const Tensor* tensor) const;
  /// The one instruction of the group whose output `tensor` is; "More than one definer?" when
  /// there is none or more.
  const std::shared_ptr<Inst>& DefinerOf(const Tensor* tensor) const;
  /// Whether the beginning allocation places `tensor` as a group's representative.
  bool PlacedAtBeginning(const Tensor* tensor) const;
  /// The group's GetHStep(tensor, requested), found once per tensor and request for the walk.
  uint32_t HStep(const Tensor* tensor, uint32_t requested) const;

 private:
  const LayerGroup& group_;
  bool named_;
  /// The shared pointers of the group's instructions themselves, not copies: a group's
  /// instructions and tensors are often the model's, which every worker thread of the search
  /// walks at once, and a copy would write their reference counts.
  std::unordered_map<const Tensor*, const std::shared_ptr<Tensor>*> operands_;
  /// Per output, its definer and how many instructions define it.
  std::unordered_map<const Tensor*, std::pair<const std::shared_ptr<Inst>*, int>> definers_;
  mutable std::optional<TensorSramAllocationMap> placed_;
  /// A group has few tensors: a list sorted by address and request serves them, asked for a step
  /// at each use a column records.
  struct KnownStep {
    const Tensor* tensor;
    uint32_t requested;
    uint32_t step;
  };
  uint32_t SearchedHStep(const Tensor* tensor, uint32_t requested) const;
  mutable std::vector<KnownStep> steps_;
  /// The steps asked for lately, by the tensor's id: the pieces of a column ask for the steps of
  /// the group's tensors again and again, and a step found here is not searched.
  mutable std::array<KnownStep, 64> recent_{};
};

/// Appends to `out` the instructions of one sliding-window step of `group`: for every request the
/// rows not yet in `done` are loaded (a group input) or computed, H tile by H tile, by a clone of
/// the tensor's definer after its own inputs (recursively); finished rows of group outputs are
/// stored. `touching` and `using_rois` are the tile requirements' maps; `done` records the rows
/// made so far and is kept by the caller across steps. Returns SUCCESS, CALCULATE_WRONG or the
/// status of CheckInstRoiLimits when an instruction cannot be cut as asked. `walk`, made for
/// `group`, is shared by the steps of one walk; without it the step finds what it needs itself
/// and names its instructions.
LayerGroup::status_t GenerateSlidingWindowStep(LayerGroup& group, std::vector<std::shared_ptr<Inst>>& out,
                                               const SlidingWindowRequests& requests, const LgRoiMap& touching,
                                               const LgRoiMap& using_rois, LgRoiMap& done,
                                               const layer_group_choices_t& choices, const T4<uint32_t>& tile_index,
                                               const T4<uint32_t>& reverse_axes,
                                               const SlidingWindowWalk* walk = nullptr);

/// The same step, but instead of the instructions it appends to `record` what each of them
/// would touch: only the instructions that must be made to be measured (the partial-sum steps
/// of reductions) are made, and none is kept.
LayerGroup::status_t RecordSlidingWindowStep(LayerGroup& group, Phase2ColumnRecord& record,
                                             const SlidingWindowRequests& requests, const LgRoiMap& touching,
                                             const LgRoiMap& using_rois, LgRoiMap& done,
                                             const layer_group_choices_t& choices, const T4<uint32_t>& tile_index,
                                             const SlidingWindowWalk& walk);

}  // namespace qxdk
