// The resource-aware scheduler of a second-generation layer group.
#include "backend/phase2/phase2_schedule.h"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "backend/layer_group/layer_group_run_info.h"
#include "backend/phase2/phase2_alloc.h"
#include "backend/phase2/v31_layer_group_trial.h"
#include "backend/sram_allocator.h"
#include "common/report.h"
#include "common/sram_range.h"
#include "common/tqf_base.h"
#include "inst/conv_insts.h"
#include "inst/inst.h"
#include "inst/roi_infer_options.h"
#include "inst/sram_regions.h"
#include "inst/tensor.h"
#include "march/sram_spans.h"
#include "march/tensor_sram_ranges.h"
#include "march/v31_config.h"

namespace qxdk {
namespace {

// The convolution units' module selector values.
constexpr int32_t kConvUnitA = 1;
constexpr int32_t kConvUnitB = 7;

constexpr uint64_t kNoEvent = ~uint64_t{0};

// Whether every scheduler also takes the long way beside each of its shortcuts, and how many
// times the two have been found to agree.
std::atomic<bool> cross_check{false};
std::atomic<uint64_t> cross_checks{0};

const Tensor* RootOf(const Tensor& tensor) { return tensor.GetParentOrSelf(); }

bool IsFeature(const Tensor& tensor) { return tensor.GetTensorType() == 0 || tensor.GetTensorType() == 5; }

// A node's predecessors still to finish, in insertion order; a node has few, so a search of the
// list answers membership.
class PendingSet {
 public:
  void Insert(DepGNode* node) {
    if (!Contains(node)) order_.push_back(node);
  }
  bool Contains(DepGNode* node) const { return std::find(order_.begin(), order_.end(), node) != order_.end(); }
  bool Empty() const { return order_.empty(); }
  void Clear() { order_.clear(); }
  // Removes `node` when present; false when it was not.
  bool Remove(DepGNode* node) {
    const auto it = std::find(order_.begin(), order_.end(), node);
    if (it == order_.end()) return false;
    order_.erase(it);
    return true;
  }

 private:
  std::vector<DepGNode*> order_;
};

// CheckConvSelectors of a list of one, without making the list: the same report.
void CheckConvSelector(const std::shared_ptr<Inst>& inst, conv_selector_t expected) {
  if (inst->GetType() == CONV && static_cast<const ConvInst&>(*inst).conv_selector != expected) {
    CheckConvSelectors({inst}, expected);
  }
}

struct RunningNode {
  DepGNode* node;
  uint64_t start;
  uint64_t end;
  int32_t module;
};

// Two closed slice intervals overlap when each begins at most where the other ends.
bool Overlap(const std::pair<int32_t, int32_t>& a, const std::pair<int32_t, int32_t>& b) {
  return a.first <= b.second && b.first <= a.second;
}

// The per-node lists of a scheduler, handed from one scheduler to the next on the same thread
// (the search runs a group's trials one after another on each of its threads): each trial made
// them, and a list of predecessors per node, anew from the heap. A scheduler clears what it takes
// over before use and gives back no instruction.
struct SchedulerRoom {
  std::vector<PendingSet> pending;           // as many as the largest graph so far
  std::vector<TouchedSliceSets> slice_sets;  // likewise
  std::vector<std::vector<std::shared_ptr<Inst>>> generated;
  std::vector<std::optional<ScheduleWorkItem>> items;
  std::vector<std::shared_ptr<Inst>> insts;
  std::vector<int32_t> types;
  std::vector<int32_t> modules;
  std::vector<uint64_t> handled_round;
  std::vector<char> in_work_list;
  std::vector<char> built;
  std::vector<uint32_t> slot_by_added;
};

std::unique_ptr<SchedulerRoom>& SpareSchedulerRoom() {
  thread_local std::unique_ptr<SchedulerRoom> spare;
  return spare;
}

class Scheduler {
 public:
  Scheduler(const LayerGroup& group, LayerGroup::TryAllocationResult& trial, const DepGraph& graph,
            const Phase2ScheduleServices& services, TensorAllocInfoMap* infos)
      : group_(group), trial_(trial), graph_(graph), services_(services) {
    if (infos != nullptr) {
      infos_ = std::move(*infos);
      infos_built_ = true;
    }
    march_ = dynamic_cast<const V31Config*>(group.march_config_);
    QXDK_CHECK(march_ != nullptr);
    QXDK_CHECK(trial.run_info != nullptr);
    run_ = trial.run_info.get();
    cross_check_ = cross_check.load(std::memory_order_relaxed);
    if (std::unique_ptr<SchedulerRoom>& spare = SpareSchedulerRoom(); spare != nullptr) TakeRoom(*spare);
  }
  ~Scheduler() {
    std::unique_ptr<SchedulerRoom>& spare = SpareSchedulerRoom();
    if (spare == nullptr) spare = std::make_unique<SchedulerRoom>();
    GiveRoom(*spare);
  }
  Scheduler(const Scheduler&) = delete;
  Scheduler& operator=(const Scheduler&) = delete;

  std::vector<std::shared_ptr<Inst>> Run();

 private:
  // The snapshot of the table at `cur`, taken over the units that may be busy.
  void Rebuild() {
    const TakeOccupancySnapshot::UnitSpan span = Snapshot().Take(static_cast<int64_t>(cur_), units_begin_, units_end_);
    units_begin_ = span.begin;
    units_end_ = span.end;
    RefreshEvents();
  }
  TakeOccupancySnapshot Snapshot() {
    return TakeOccupancySnapshot(run_->resource_infos, static_cast<int32_t>(march_->min_slice_group_width),
                                 busy_owners_, busy_slices_, earliest_);
  }
  // The busy modules and the next event from the snapshot and the running nodes.
  void RefreshEvents() {
    next_ = static_cast<uint64_t>(earliest_);
    // A running node that claims no slices leaves no trace in the table: its module stays busy and
    // its end is an event all the same.
    busy_modules_.clear();
    for (const RunningNode& running : running_) {
      if (running.end > cur_) busy_modules_.push_back(running.module);
      next_ = std::min(next_, running.end);
    }
    // The end of everything claimed so far is an event as well (a feature an earlier group
    // still uses may be waited for without any claim of the table left to end).
    if (run_->end_cycle > cur_) next_ = std::min(next_, run_->end_cycle);
  }
  // After a launch at `cur` claimed `slice_sets`: the claimed units join the snapshot as a new
  // one would take them, which walks the table only where the claim meets what it holds.
  void AddClaim(const TouchedSliceSets& slice_sets);
  // At the start of a round, the snapshot at `cur`: the one of the last round moved on when it
  // is there (no claim writes the table between rounds), else one taken anew.
  void SnapshotForRound() {
    if (!snapshot_taken_) {
      snapshot_taken_ = true;
      Rebuild();
      return;
    }
    const TakeOccupancySnapshot::UnitSpan span = Snapshot().Advance(static_cast<int64_t>(cur_));
    units_begin_ = span.begin;
    units_end_ = span.end;
    RefreshEvents();
    CheckSnapshot("at the start of a round");
  }
  bool snapshot_taken_ = false;
  // Under the cross-check, compares the snapshot and the events with a new walk of the whole
  // table at `cur`.
  void CheckSnapshot(const char* when);
  // The march's estimate of `generated`, one of the instructions placed for `node`; `own` when it
  // is the node's instruction itself and the only one.
  std::shared_ptr<TQFBase> EstimateAtLaunch(const DepGNode& node, const Inst& generated, bool own) const;
  bool Evaluate(const ScheduleWorkItem& item);
  // The slice intervals the instructions generated for `node` hold (bundles through their parts),
  // found anew from their tensors.
  std::vector<std::pair<int32_t, int32_t>> HeldIntervals(const DepGNode* node) const;
  void Retire();
  std::string NoRunningNodeMessage() const;
  void TakeRoom(SchedulerRoom& room) {
    pending_.swap(room.pending);
    slice_sets_.swap(room.slice_sets);
    generated_.swap(room.generated);
    items_.swap(room.items);
    insts_.swap(room.insts);
    types_.swap(room.types);
    modules_.swap(room.modules);
    handled_round_.swap(room.handled_round);
    in_work_list_.swap(room.in_work_list);
    built_.swap(room.built);
    slot_by_added_.swap(room.slot_by_added);
  }
  // Gives the lists back without the instructions they hold, so that no trial's code outlives it.
  void GiveRoom(SchedulerRoom& room) {
    for (std::vector<std::shared_ptr<Inst>>& list : generated_) list.clear();
    generated_.clear();
    items_.clear();
    insts_.clear();
    types_.clear();
    TakeRoom(room);
  }

  const LayerGroup& group_;
  LayerGroup::TryAllocationResult& trial_;
  const DepGraph& graph_;
  const Phase2ScheduleServices& services_;
  const V31Config* march_ = nullptr;
  LayerGroupRunInfo* run_ = nullptr;
  bool cross_check_ = false;
  bool CrossChecking() const { return cross_check_; }
  static void CountCrossCheck() { cross_checks.fetch_add(1, std::memory_order_relaxed); }

  TensorAllocInfoMap infos_;
  bool infos_built_ = false;
  // Per node, by its position in the node list: its pending predecessors.
  std::vector<PendingSet> pending_;
  // Per node, by its position, the last Retire round that handled it and whether it is in the
  // work list.
  std::vector<uint64_t> handled_round_;
  std::vector<char> in_work_list_;
  // The work list is the nodes marked in in_work_list_; each node is enlisted only when unmarked.
  void Enlist(uint32_t slot) {
    in_work_list_[slot] = 1;
    ++enlisted_;
  }
  void Delist(uint32_t slot) {
    if (in_work_list_[slot] == 0) QXDK_INTERNAL_ERROR("launched node not in work list?");
    in_work_list_[slot] = 0;
    --enlisted_;
  }
  // A candidate is evaluated only while no predecessor is pending: the ones that are form the
  // ready list, in the order of the work list (the most urgent first), so that a round does not
  // walk the waiting ones. The list is short: a sorted vector holds it without a node per entry.
  void MarkIfReady(uint32_t slot) {
    if (in_work_list_[slot] == 0 || !pending_[slot].Empty()) return;
    if (!items_[slot].has_value()) QXDK_INTERNAL_ERROR("the root is no candidate");
    const ScheduleWorkItem& item = *items_[slot];
    const auto at = std::lower_bound(ready_.begin(), ready_.end(), item);
    if (at == ready_.end() || item < *at) ready_.insert(at, item);
  }
  void Unready(const ScheduleWorkItem& item) {
    const auto at = std::lower_bound(ready_.begin(), ready_.end(), item);
    if (at != ready_.end() && !(item < *at)) ready_.erase(at);
  }
  size_t enlisted_ = 0;
  // Per node, by its slot: its keys, taken once (none for the root, which holds no instruction).
  std::vector<std::optional<ScheduleWorkItem>> items_;
  std::vector<ScheduleWorkItem> ready_;
  std::vector<ScheduleWorkItem> unready_;  // of one round: made to wait by the hazard check
  uint64_t retire_round_ = 0;
  // A node's slot by its number of addition to the graph: the node list may have been reordered
  // since, and a hash look-up per edge cost more than the rest of a retirement.
  std::vector<uint32_t> slot_by_added_;
  uint32_t SlotOf(const DepGNode* node) const {
    const uint32_t slot = node->added_index < slot_by_added_.size() ? slot_by_added_[node->added_index] : kNoSlot;
    if (slot == kNoSlot || graph_.nodes()[slot] != node) QXDK_INTERNAL_ERROR("node not in the scheduled graph");
    return slot;
  }
  static constexpr uint32_t kNoSlot = ~uint32_t{0};
  PendingSet& PendingOf(const DepGNode* node) { return pending_[SlotOf(node)]; }
  // Per running node the candidates it was made a predecessor of by the SRAM hazard check.
  std::unordered_map<const DepGNode*, std::vector<DepGNode*>> dynamic_waiters_;  // looked up only
  std::vector<RunningNode> running_;
  std::vector<DepGNode*> launched_;
  // The busy owners are those of the table's snapshot and the busy modules of the running nodes,
  // a few, kept apart so that a round takes no set nodes from the heap for them.
  std::set<int32_t> busy_owners_;
  std::vector<int32_t> busy_modules_;
  bool IsBusy(int32_t module) const {
    return busy_owners_.count(module) != 0 ||
           std::find(busy_modules_.begin(), busy_modules_.end(), module) != busy_modules_.end();
  }
  BusyRanges busy_slices_;
  int64_t earliest_ = 0;  // the snapshot's first end of a busy unit, -1 for none
  // The units of the table that may be busy: those busy at the last snapshot and those claimed
  // since (cycles only grow, so a unit that is not busy stays so until it is claimed again).
  size_t units_begin_ = 0;
  size_t units_end_ = kResourceUnitCount;
  void AddClaimedUnits(const TouchedSliceSets& slice_sets) {
    const uint32_t width = march_->min_slice_group_width;
    for (const auto& slices : slice_sets) {
      for (const auto& [first, last] : slices) {
        const size_t begin = static_cast<uint32_t>(first) / width;
        const size_t end = (static_cast<uint32_t>(last) + 1) / width;
        if (units_end_ <= units_begin_) {
          units_begin_ = begin;
          units_end_ = end;
        } else {
          units_begin_ = std::min(units_begin_, begin);
          units_end_ = std::max(units_end_, end);
        }
      }
    }
  }
  // Per node, by its slot: its instruction (none for the root) and that instruction's type, taken
  // once, as a candidate is evaluated in many rounds before it launches; the module of a node
  // that does not run on a convolution unit, found at its first evaluation (kUnknownModule till
  // then); and the instructions generated at its launch, kept for the hazard checks of later
  // candidates.
  static constexpr int32_t kUnknownModule = -1;
  std::vector<std::shared_ptr<Inst>> insts_;
  std::vector<int32_t> types_;
  std::vector<int32_t> modules_;
  std::vector<std::vector<std::shared_ptr<Inst>>> generated_;
  // Per node, by its slot: the slices its generated instructions touch, and whether the two are
  // built (the candidate then waits only for a hazard).
  std::vector<TouchedSliceSets> slice_sets_;
  std::vector<char> built_;
  TileTensorMap generator_state_;
  // The tensors of the candidate being placed, in room kept from candidate to candidate.
  SramTensorList tensors_to_place_;
  std::map<const Tensor*, uint64_t, TensorIdLess> feature_end_;
  uint32_t extra_count_ = 0;
  std::vector<std::shared_ptr<Inst>> output_;
  // The march's estimate of each instruction of output_, made at its launch.
  std::vector<std::shared_ptr<TQFBase>> estimates_;
  uint64_t cur_ = 0;
  uint64_t next_ = 0;
  bool out_of_sram_ = false;
};

std::vector<std::pair<int32_t, int32_t>> Scheduler::HeldIntervals(const DepGNode* node) const {
  std::vector<std::pair<int32_t, int32_t>> intervals;
  const auto add = [&](const Inst& inst) {
    for (uint32_t i = 0; i < inst.GetInputOutputNumber(); ++i) {
      for (const SramRange& range : GetTensorSramRanges(*march_, inst, *inst.GetInputOutput(i))) {
        if (!range.IsValid(static_cast<const MarchConfig*>(march_))) QXDK_INTERNAL_ERROR("Invalid sram range.");
        intervals.emplace_back(range.slice_id, static_cast<int32_t>(range.GetLastSlice()));
      }
    }
  };
  for (const std::shared_ptr<Inst>& inst : generated_[SlotOf(node)]) {
    if (inst->GetType() == BUNDLE) {
      for (const std::shared_ptr<Inst>& part : inst->inner_insts) add(*part);
    } else {
      add(*inst);
    }
  }
  return intervals;
}

bool Scheduler::Evaluate(const ScheduleWorkItem& item) {
  if (!pending_[item.slot].Empty()) return false;
  DepGNode* node = item.node;
  const std::shared_ptr<Inst>& inst = insts_[item.slot];
  const int32_t type = types_[item.slot];
  if (type == CONV && static_cast<const ConvInst&>(*inst).conv_selector != CONV_ALL) {
    CheckConvSelectors({inst}, CONV_ALL);
  }
  const layer_group_choices_t& choices = trial_.choices;

  int32_t module = 0;
  if (type == CONV || type == MATRIX_MULTIPLY || type == CONV3D) {
    const bool a_busy = IsBusy(kConvUnitA);
    const bool b_busy = IsBusy(kConvUnitB);
    if (choices.share_conv_fin != 0) {
      if (a_busy || b_busy) return false;
      module = kConvUnitA;
    } else if (!a_busy) {
      module = kConvUnitA;
    } else if (!b_busy) {
      module = kConvUnitB;
    } else {
      return false;
    }
  } else {
    int32_t& known = modules_[item.slot];
    if (known == kUnknownModule) known = static_cast<int32_t>(march_->GetTnxModule(*inst));
    module = known;
    if (IsBusy(module)) return false;
  }

  for (uint32_t i = 0; i < inst->GetInputOutputNumber(); ++i) {
    const Tensor* root = RootOf(*inst->GetInputOutput(i));
    if (!IsFeature(*root)) continue;
    const auto it = run_->feature_end_cycles.find(root);
    if (it != run_->feature_end_cycles.end() && it->second > cur_) return false;
  }

  // A candidate that an SRAM hazard made wait keeps its placement (nothing is released while the
  // group is scheduled), so its instructions and the slices they touch stay as they were built.
  std::vector<std::shared_ptr<Inst>>& generated = generated_[item.slot];
  TouchedSliceSets& slice_sets = slice_sets_[item.slot];
  if (built_[item.slot] == 0) {
    const bool w_reversed = choices.aligned_split != 0 && !group_.contained_tensors_.empty();
    SramTensorList& tensors = tensors_to_place_;
    Phase2TensorsToPlace(group_, *inst, w_reversed, true, tensors);

    bool placed = services_.allocate(tensors, infos_, busy_slices_);
    if (!placed && choices.share_conv_fin != 0 && cur_ == run_->end_cycle && !tensors.empty()) {
      const size_t n = tensors.size();
      if (ClearSharedConvCandidates(infos_, tensors, 0, n - 1))
        placed = services_.allocate(tensors, infos_, busy_slices_);
      if (!placed && ClearSharedConvCandidates(infos_, tensors, n - 1, n)) {
        placed = services_.allocate(tensors, infos_, busy_slices_);
      }
    }
    if (!placed) {
      if (cur_ != run_->end_cycle) {
        ++trial_.sram_waits;
        return false;
      }
      out_of_sram_ = true;
      return false;
    }

    CheckConvSelector(inst, CONV_ALL);
    generated = services_.generate(inst, generator_state_);
    CheckConvSelector(inst, CONV_ALL);
    CheckConvSelectors(generated, CONV_ALL);

    slice_sets.assign(inst->GetInputOutputNumber(), {});
    const auto collect = [&](const Inst& g) {
      if (g.GetInputOutputNumber() > slice_sets.size()) QXDK_INTERNAL_ERROR("invalid input instruction index.");
      CollectTouchedSramSlices(slice_sets, *march_, g);
    };
    for (const std::shared_ptr<Inst>& g : generated) {
      if (g->GetType() == BUNDLE) {
        for (const std::shared_ptr<Inst>& part : g->inner_insts) collect(*part);
      } else {
        collect(*g);
      }
    }
    built_[item.slot] = services_.rebuild_waiting ? 0 : 1;
  }

  std::vector<std::pair<int32_t, int32_t>> overlapping;
  for (const auto& entry : busy_slices_) {
    const auto& busy = entry.first;
    for (const auto& set : slice_sets) {
      if (std::any_of(set.begin(), set.end(), [&](const auto& interval) { return Overlap(busy, interval); })) {
        overlapping.push_back(busy);
        break;
      }
    }
  }
  if (!overlapping.empty()) {
    for (const RunningNode& running : running_) {
      if (!(running.start <= cur_ && cur_ < running.end)) QXDK_INTERNAL_ERROR("Invalid start/current/end cycle?");
      // The slices a running node holds are those its launch claimed, collected when it was
      // placed: its tensors keep their places while the group is scheduled.
      const TouchedSliceSets& held_sets = slice_sets_[SlotOf(running.node)];
      const bool holds = std::any_of(overlapping.begin(), overlapping.end(), [&](const auto& busy) {
        return std::any_of(held_sets.begin(), held_sets.end(), [&](const auto& set) {
          return std::any_of(set.begin(), set.end(), [&](const auto& interval) { return Overlap(busy, interval); });
        });
      });
      if (CrossChecking()) {
        const auto held = HeldIntervals(running.node);
        const bool found = std::any_of(overlapping.begin(), overlapping.end(), [&](const auto& busy) {
          return std::any_of(held.begin(), held.end(), [&](const auto& interval) { return Overlap(busy, interval); });
        });
        if (found != holds) {
          QXDK_INTERNAL_ERROR("the slices a running instruction of layer group ", group_.name_, " holds at cycle ",
                              cur_, " are not those its launch claimed");
        }
        CountCrossCheck();
      }
      if (holds && !pending_[item.slot].Contains(running.node)) {
        if (pending_[item.slot].Empty()) unready_.push_back(item);
        pending_[item.slot].Insert(running.node);
        dynamic_waiters_[running.node].push_back(node);
      }
    }
    return false;
  }

  launched_.push_back(node);
  if (generated.size() > 1) extra_count_ += static_cast<uint32_t>(generated.size() - 1);
  if (output_.empty()) run_->start_cycle = cur_;
  uint64_t end = cur_;
  for (const std::shared_ptr<Inst>& g : generated) {
    if (g->GetType() == CONV) static_cast<ConvInst&>(*g).SetConvSelectorToAny(CONV_ALL);
    output_.push_back(g);
    estimates_.push_back(EstimateAtLaunch(*node, *g, generated.size() == 1 && g == inst));
    end += estimates_.back()->cost;
  }
  for (const RunningNode& running : running_) {
    if (running.node == node) QXDK_INTERNAL_ERROR("node is launched more than once?");
  }
  running_.push_back({node, cur_, end, module});
  ClaimResourceInfos(*march_, *run_, module, cur_, end, slice_sets);
  const bool claims_slices =
      std::any_of(slice_sets.begin(), slice_sets.end(), [](const auto& set) { return !set.empty(); });
  if (claims_slices) {
    AddClaimedUnits(slice_sets);
    AddClaim(slice_sets);
  } else {
    // The table is as it was at `cur`: only the new running node adds its module and its end.
    busy_modules_.push_back(module);
    next_ = std::min(next_, end);
    if (run_->end_cycle > cur_) next_ = std::min(next_, run_->end_cycle);
  }

  if (services_.on_launch) services_.on_launch(*inst, module, cur_, end);

  const bool transfer = type == LOAD || type == STORE;
  std::vector<Roi> rois;
  for (uint32_t i = 0; i < inst->GetInputOutputNumber(); ++i) {
    const Tensor& operand = *inst->GetInputOutput(i);
    if (!IsFeature(operand) || !operand.IsSramNeeded()) continue;
    if (!transfer) {
      if (rois.empty()) {
        RoiInferOptions options;
        options.march_config = march_;
        options.align_touching = choices.aligned_split != 0;
        options.bloat_to_alignment = choices.aligned_split != 0;
        options.split_count = inst->split_count;
        options.split_index = inst->split_index;
        rois = inst->InferAllRoisBackward({inst->GetOutputWrittenRoi()}, options);
      }
      if (rois.at(i).Empty()) continue;
    }
    uint64_t& entry = feature_end_.try_emplace(RootOf(operand), 0).first->second;
    entry = std::max(entry, end);
  }
  return true;
}

std::shared_ptr<TQFBase> Scheduler::EstimateAtLaunch(const DepGNode& node, const Inst& generated, bool own) const {
  // Placing an instruction's operands gives its tensors SRAM ranges and positions, of which an
  // estimate reads only whether two operands share slices (such a transfer within SRAM takes
  // twice as long): an instruction that placement left itself (one neither halved between the
  // convolution units nor given the tensors of a large global pooling) whose operands overlap as
  // they did when the graph was built costs what the graph found.
  const bool kept = own && node.estimate != nullptr && !generated.IsLargeGlobalPooling() &&
                    generated.GetSramOverlapPairs() == node.estimate_overlaps;
  if (!kept) return march_->EvaluateInstPerformance(generated);
  if (CrossChecking()) {
    const std::shared_ptr<TQFBase> made = march_->EvaluateInstPerformance(generated);
    const TQFBase& known = *node.estimate;
    if (made->cost != known.cost || made->first_quantity != known.first_quantity ||
        made->second_quantity != known.second_quantity || made->name != known.name ||
        made->time_value != known.time_value || made->record_id != known.record_id ||
        made->first_word != known.first_word || made->second_word != known.second_word ||
        made->second_cost != known.second_cost) {
      QXDK_INTERNAL_ERROR("the estimate of ", generated.name, " in layer group ", group_.name_, " at its launch (",
                          made->cost, " cycles) is not the one of its graph (", known.cost, " cycles)");
    }
    CountCrossCheck();
  }
  return node.estimate;
}

void Scheduler::AddClaim(const TouchedSliceSets& slice_sets) {
  const uint32_t width = march_->min_slice_group_width;
  std::vector<TakeOccupancySnapshot::UnitSpan> claimed;
  size_t spans = 0;
  for (const auto& slices : slice_sets) spans += slices.size();
  claimed.reserve(spans);
  for (const auto& slices : slice_sets) {
    for (const auto& [first, last] : slices) {
      claimed.push_back({static_cast<uint32_t>(first) / width, (static_cast<uint32_t>(last) + 1) / width});
    }
  }
  if (Snapshot().AddClaim(static_cast<int64_t>(cur_), std::move(claimed))) {
    RefreshEvents();
  } else {
    Rebuild();
  }
  CheckSnapshot("after a launch");
}

void Scheduler::CheckSnapshot(const char* when) {
  if (!CrossChecking()) return;
  // The snapshot and events a whole walk of the table gives now.
  std::set<int32_t> owners;
  BusyRanges slices;
  int64_t earliest = 0;
  TakeOccupancySnapshot(run_->resource_infos, static_cast<int32_t>(march_->min_slice_group_width), owners, slices,
                        earliest)
      .Take(static_cast<int64_t>(cur_), 0, kResourceUnitCount);
  const std::vector<int32_t> modules = busy_modules_;
  const uint64_t next = next_;
  std::swap(owners, busy_owners_);
  std::swap(slices, busy_slices_);
  std::swap(earliest, earliest_);
  RefreshEvents();
  if (owners != busy_owners_ || slices != busy_slices_ || earliest != earliest_ || modules != busy_modules_ ||
      next != next_) {
    QXDK_INTERNAL_ERROR("the occupancy of layer group ", group_.name_, " ", when, " at cycle ", cur_,
                        " is not the one a new snapshot takes");
  }
  CountCrossCheck();
}

void Scheduler::Retire() {
  std::vector<DepGNode*> finished;
  for (const RunningNode& running : running_) {
    if (running.end < next_) QXDK_INTERNAL_ERROR("Invalid end cycle of running node.");
    if (running.end == next_) finished.push_back(running.node);
  }
  for (DepGNode* done : finished) {
    // Each target once, however many edges lead to it: marked with this round's number.
    ++retire_round_;
    for (const DepGEdge* edge : done->edges) {
      DepGNode* target = edge->target;
      const uint32_t slot = SlotOf(target);
      if (handled_round_[slot] == retire_round_) continue;
      handled_round_[slot] = retire_round_;
      if (in_work_list_[slot] != 0) {
        if (!pending_[slot].Remove(done)) QXDK_INTERNAL_ERROR("Invalid predecessor.");
      } else {
        Enlist(slot);
        pending_[slot].Remove(done);
      }
      MarkIfReady(slot);
    }
    // The hazard check's predecessors: only the candidates it gave `done` to can hold it.
    const auto waiters = dynamic_waiters_.find(done);
    if (waiters != dynamic_waiters_.end()) {
      for (DepGNode* waiting : waiters->second) {
        const uint32_t slot = SlotOf(waiting);
        if (in_work_list_[slot] != 0 && pending_[slot].Remove(done)) MarkIfReady(slot);
      }
      dynamic_waiters_.erase(waiters);
    }
    const auto it =
        std::find_if(running_.begin(), running_.end(), [&](const RunningNode& r) { return r.node == done; });
    if (it == running_.end()) QXDK_INTERNAL_ERROR("node not in running list?");
    running_.erase(it);
  }
}

std::string Scheduler::NoRunningNodeMessage() const {
  const T4<uint32_t>& sn = trial_.choices.sn;
  return FormatToString("Can not find running node in lg_", group_.first_index_, "_", group_.last_index_, "_sn", sn.n,
                        "x", sn.h, "x", sn.w, "x", sn.c);
}

std::vector<std::shared_ptr<Inst>> Scheduler::Run() {
  if (!infos_built_) BuildTensorAllocInfos(group_, infos_, trial_);
  handled_round_.assign(graph_.nodes().size(), 0);
  in_work_list_.assign(graph_.nodes().size(), 0);
  uint32_t added_end = 0;
  for (const DepGNode* node : graph_.nodes()) added_end = std::max(added_end, node->added_index + 1);
  slot_by_added_.assign(added_end, kNoSlot);
  // The per-node lists of an earlier trial keep their room: each slot starts empty.
  const size_t node_count = graph_.nodes().size();
  if (pending_.size() < node_count) pending_.resize(node_count);
  if (slice_sets_.size() < node_count) slice_sets_.resize(node_count);
  for (size_t slot = 0; slot < node_count; ++slot) {
    pending_[slot].Clear();
    slice_sets_[slot].clear();
  }
  items_.clear();
  items_.reserve(node_count);
  generated_.clear();
  generated_.resize(node_count);
  built_.assign(graph_.nodes().size(), 0);
  insts_.clear();
  insts_.reserve(node_count);
  types_.clear();
  types_.reserve(node_count);
  modules_.assign(graph_.nodes().size(), kUnknownModule);
  for (DepGNode* node : graph_.nodes()) {
    const auto slot = static_cast<uint32_t>(items_.size());
    slot_by_added_[node->added_index] = slot;
    if (node->kind == DepGNode::kRoot) {
      items_.emplace_back();
      insts_.emplace_back();
      types_.push_back(0);
    } else {
      items_.emplace_back(ScheduleWorkItem(node, slot));
      insts_.push_back(node->GetInst());
      types_.push_back(insts_.back()->GetType());
    }
    PendingSet& pending = pending_[slot];
    for (DepGNode* predecessor : node->predecessors) pending.Insert(predecessor);
  }
  DepGNode* root = graph_.root();
  if (root == nullptr) {
    QXDK_INTERNAL_ERROR("Root node is not available yet. Graph construction may still be in progress.");
  }
  for (const DepGEdge* edge : root->edges) {
    if (!PendingOf(edge->target).Remove(root)) QXDK_INTERNAL_ERROR("Invalid predecessors.");
    const uint32_t slot = SlotOf(edge->target);
    Enlist(slot);
    MarkIfReady(slot);
  }
  cur_ = trial_.choices.start_from_end_cycle != 0 ? run_->end_cycle : run_->start_cycle;
  next_ = run_->end_cycle;

  while (enlisted_ != 0 || !running_.empty()) {
    SnapshotForRound();
    launched_.clear();
    unready_.clear();
    for (const ScheduleWorkItem& item : ready_) {
      // Evaluate leaves the ready list as it is: what it changes is applied after the round.
      Evaluate(item);
      if (out_of_sram_) {
        trial_.status_code = LayerGroup::OUT_OF_SRAM;
        trial_.status_set.insert(LayerGroup::OUT_OF_SRAM);
        return {};
      }
    }
    for (DepGNode* node : launched_) {
      const uint32_t slot = SlotOf(node);
      Delist(slot);
      Unready(*items_[slot]);
    }
    for (const ScheduleWorkItem& item : unready_) Unready(item);
    if (running_.empty()) {
      // Nothing runs and nothing is claimed after this moment: no later event can make room.
      if (cur_ == run_->end_cycle || next_ == kNoEvent) QXDK_INTERNAL_ERROR(NoRunningNodeMessage());
    } else {
      Retire();
    }
    cur_ = next_;
  }

  if (output_.size() + 1 != graph_.nodes().size() + extra_count_) {
    QXDK_INTERNAL_ERROR("Pre-schedule inst size:", graph_.nodes().size() - 1,
                        ", but After-schedule inst size:", output_.size(), " (extra inst size ", extra_count_, ")");
  }
  trial_.status_code = LayerGroup::SUCCESS;
  trial_.status_set.insert(LayerGroup::SUCCESS);
  trial_.cycles = cur_ - run_->start_cycle;
  MergeFeatureEndCycles(*run_, feature_end_);
  services_.account(output_, estimates_);
  CheckConvSelectors(output_, CONV_ANY);
  return std::move(output_);
}

}  // namespace

void SetPhase2ScheduleCrossCheck(bool on) {
  cross_check.store(on, std::memory_order_relaxed);
  SetTouchedSramSlicesCrossCheck(on);
  SetSramFreeSliceCrossCheck(on);
}

uint64_t Phase2ScheduleCrossChecks() { return cross_checks.load(std::memory_order_relaxed); }

bool CompareSchedulePriority::operator()(const DepGNode* a, const DepGNode* b) const {
  if (a->priority != b->priority) return a->priority > b->priority;
  return static_cast<uint32_t>(a->GetInst()->id) > static_cast<uint32_t>(b->GetInst()->id);
}

ScheduleWorkItem::ScheduleWorkItem(DepGNode* candidate, uint32_t node_slot)
    : priority(candidate->priority),
      id(static_cast<uint32_t>(candidate->GetInst()->id)),
      node(candidate),
      slot(node_slot) {}

void InsertIntoWorkList(ScheduleWorkList& work_list, DepGNode* node, uint32_t slot) {
  work_list.insert(ScheduleWorkItem(node, slot));
}

bool ClearSharedConvCandidates(TensorAllocInfoMap& infos, const SramTensorList& tensors, size_t first, size_t end) {
  bool any = false;
  for (size_t i = first; i < end && i < tensors.size(); ++i) {
    const auto it = infos.find(tensors[i]);
    if (it == infos.end()) continue;
    any = any || it->second.shared_conv_candidate;
    it->second.shared_conv_candidate = false;
  }
  return any;
}

Phase2ScheduleServices MakePhase2ScheduleServices(const LayerGroup& group, LayerGroup::TryAllocationResult& trial,
                                                  uint8_t shared) {
  Phase2ScheduleServices services;
  services.generate = [&group, &trial](const std::shared_ptr<Inst>& inst, TileTensorMap& state) {
    return PlaceInstOperands(group, inst, trial, state);
  };
  services.allocate = [&trial, shared](const SramTensorList& tensors, const TensorAllocInfoMap& infos,
                                       const BusyRanges& busy) {
    return trial.allocator->AllocateAtCodegen(trial.allocations, tensors, infos, busy, shared != 0);
  };
  services.account = [&group, &trial](const std::vector<std::shared_ptr<Inst>>& insts,
                                      const std::vector<std::shared_ptr<TQFBase>>& estimates) {
    AccumulateInstCosts(group, trial, insts, &estimates);
  };
  services.cannot_fit = [&group, &trial, shared](const std::vector<std::shared_ptr<Inst>>& insts,
                                                 const TensorAllocInfoMap& infos, bool representatives) {
    const bool w_reversed = trial.choices.aligned_split != 0 && !group.contained_tensors_.empty();
    return Phase2TilesCannotFit(group, *trial.allocator, infos, insts, w_reversed, representatives, shared != 0);
  };
  return services;
}

std::vector<std::shared_ptr<Inst>> ScheduleAndAllocate(const LayerGroup& group, LayerGroup::TryAllocationResult& trial,
                                                       const DepGraph& graph, uint8_t shared) {
  const Phase2ScheduleServices services = MakePhase2ScheduleServices(group, trial, shared);
  return ScheduleAndAllocate(group, trial, graph, services);
}

std::vector<std::shared_ptr<Inst>> ScheduleAndAllocate(const LayerGroup& group, LayerGroup::TryAllocationResult& trial,
                                                       const DepGraph& graph, const Phase2ScheduleServices& services,
                                                       TensorAllocInfoMap* infos) {
  // Placing, building and launching each instruction asks for the block units, layout block and
  // SRAM steps of the same tile tensors over and over: they are worked out once per tensor.
  const SramGeometryMemo geometry;
  Scheduler scheduler(group, trial, graph, services, infos);
  return scheduler.Run();
}

}  // namespace qxdk
