// The resource-aware scheduler of a second-generation layer group: a cycle-driven list scheduler
// over the group's instruction dependence graph that allocates SRAM for every instruction when it
// launches it.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <set>
#include <vector>

#include "backend/depgraph/dep_graph.h"
#include "backend/layer_group/layer_group.h"
#include "backend/occupancy_snapshot.h"
#include "backend/sram_allocator.h"
#include "common/tqf_base.h"

namespace qxdk {

class Inst;

/// The order of the work list: the longer critical path first, then the larger instruction id.
struct CompareSchedulePriority {
  bool operator()(const DepGNode* a, const DepGNode* b) const;
};

/// One candidate of the work list with the keys of CompareSchedulePriority taken once.
struct ScheduleWorkItem {
  uint64_t priority = 0;
  uint32_t id = 0;
  DepGNode* node = nullptr;
  uint32_t slot = 0;  ///< the scheduler's number of the node (its position in the node list)
  explicit ScheduleWorkItem(DepGNode* candidate, uint32_t node_slot = 0);
  /// The order of CompareSchedulePriority.
  bool operator<(const ScheduleWorkItem& other) const {
    return priority != other.priority ? priority > other.priority : id > other.id;
  }
};

/// The scheduler's candidates, the most urgent first.
using ScheduleWorkList = std::set<ScheduleWorkItem>;

/// Inserts `node` (numbered `slot`) into `work_list` unless it is there already.
void InsertIntoWorkList(ScheduleWorkList& work_list, DepGNode* node, uint32_t slot = 0);

/// Clears `shared_conv_candidate` of the records of the tensors at positions first to end - 1 of
/// `tensors` (tensors without a record are passed over); whether any was set.
bool ClearSharedConvCandidates(TensorAllocInfoMap& infos, const SramTensorList& tensors, size_t first, size_t end);

/// What the scheduler asks of the code around it, replaceable for tests: the instructions
/// generated for an IR instruction (with the generator's state kept between calls), the SRAM
/// placement of a tensor list at the current moment, and the trial statistics of the final list.
struct Phase2ScheduleServices {
  std::function<std::vector<std::shared_ptr<Inst>>(const std::shared_ptr<Inst>& inst, TileTensorMap& state)> generate;
  std::function<bool(const SramTensorList& tensors, const TensorAllocInfoMap& infos, const BusyRanges& busy)> allocate;
  /// With the march's estimate of each instruction, made when it was placed.
  std::function<void(const std::vector<std::shared_ptr<Inst>>& insts,
                     const std::vector<std::shared_ptr<TQFBase>>& estimates)>
      account;
  /// Whether the instructions given (all a schedule or the placement in program order would
  /// place) can be given SRAM in no order, with the allocation records of the trial; optional.
  std::function<bool(const std::vector<std::shared_ptr<Inst>>& insts, const TensorAllocInfoMap& infos,
                     bool representatives)>
      cannot_fit;
  /// Told of every launch (the IR instruction, its module, its start and end cycle); optional.
  std::function<void(const Inst& inst, int32_t module, uint64_t start, uint64_t end)> on_launch;
  /// Places and generates a candidate again each time it is evaluated, also after an SRAM hazard
  /// made it wait, instead of keeping what its first placement built; for tests that compare the
  /// two.
  bool rebuild_waiting = false;
};

/// The services of the trial: PlaceInstOperands, the trial allocator's AllocateAtCodegen with the
/// trial's allocations and `shared`, AccumulateInstCosts, and Phase2TilesCannotFit on the trial
/// allocator.
Phase2ScheduleServices MakePhase2ScheduleServices(const LayerGroup& group, LayerGroup::TryAllocationResult& trial,
                                                  uint8_t shared);

/// Schedules the instructions of `graph` cycle by cycle from the trial's run info and allocates
/// SRAM for each at its launch. On success the generated instructions in launch order, with
/// `status_code` SUCCESS, `cycles` and the statistics set and the run info updated; when the
/// tensors of a ready instruction cannot fit at a moment after which nothing is released,
/// `status_code` OUT_OF_SRAM and an empty list.
std::vector<std::shared_ptr<Inst>> ScheduleAndAllocate(const LayerGroup& group, LayerGroup::TryAllocationResult& trial,
                                                       const DepGraph& graph, uint8_t shared);

/// The same with the services given; `infos`, when given, are the allocation records of the trial
/// (BuildTensorAllocInfos) as its allocator and peak dims stand, which the scheduler then takes
/// instead of building them again.
std::vector<std::shared_ptr<Inst>> ScheduleAndAllocate(const LayerGroup& group, LayerGroup::TryAllocationResult& trial,
                                                       const DepGraph& graph, const Phase2ScheduleServices& services,
                                                       TensorAllocInfoMap* infos = nullptr);

/// While on, every scheduler takes the long way beside each shortcut it takes (the occupancy
/// snapshot after a launch, taken anew from the whole table; the estimate of a launch, made anew
/// where the graph's is kept; the slices a running instruction holds, found anew from its tensors;
/// the slices an operand within one slice group touches, from the rows its window walks; the
/// free slices a tensor is placed in, from a scan of every slice, naming the tensor)
/// and stops with an internal error naming the layer group where the two differ; for the tests
/// that compile whole models.
void SetPhase2ScheduleCrossCheck(bool on);

/// How many times a shortcut and its long way have been found to agree.
uint64_t Phase2ScheduleCrossChecks();

}  // namespace qxdk
