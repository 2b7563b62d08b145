// The second-generation trial of a layer group and what it lends to the code generation around
// it: the four roads of a trial (a DDR group, too many tenants, tile-and-allocate, a sliding
// window or a single broadcast convolution), the cost counters of an instruction list, the
// fake-compression marks of loads and stores and the timing of a pre-free store.
#include "backend/phase2/v31_layer_group_trial.h"

#include <algorithm>
#include <bit>
#include <string>
#include <utility>

#include "backend/layer_group/layer_group_report.h"
#include "backend/layer_group/layer_group_run_info.h"
#include "backend/layer_group/layer_group_trial.h"
#include "backend/phase2/phase2_alloc.h"
#include "backend/phase2/phase2_codegen.h"
#include "common/numeric.h"
#include "common/report.h"
#include "common/tqf_base.h"
#include "inst/conv_insts.h"
#include "inst/inst.h"
#include "inst/movement_insts.h"
#include "inst/sram_placement.h"
#include "inst/structure_insts.h"
#include "inst/tensor.h"
#include "march/interface/march_config.h"
#include "march/sram_spans.h"

namespace qxdk {

namespace {

using Result = LayerGroup::TryAllocationResult;

// The kind of a run-info entry held by a store, and the store module of the second generation.
constexpr int32_t kStoreEntryKind = 6;
constexpr uint32_t kStoreModule = 6;
constexpr size_t kMaxTenants = 256;

LgTensorList ById(const LgTensorSet& set) {
  LgTensorList sorted(set.begin(), set.end());
  std::sort(sorted.begin(), sorted.end(), TensorIdGreater());
  return sorted;
}

bool InList(const LgTensorList& list, const Tensor* tensor) {
  return std::find(list.begin(), list.end(), tensor) != list.end();
}

// Raises the extent of `tensor` in `dims` to its real dim plus extra alignment on every axis.
void RaiseToFullExtent(MinAllocatedDimMap& dims, const Tensor* tensor) {
  const T4<uint32_t> full = tensor->GetRealDim() + tensor->extra_alignment;
  T4<uint32_t>& entry = dims[tensor];
  for (uint32_t d = 0; d < 4; ++d) entry.dim(d) = std::max(entry.dim(d), full.dim(d));
}

// Every CONV of `insts` must have CONV_ALL and gets CONV_ANY.
void SetConvSelectorsToAny(const std::vector<std::shared_ptr<Inst>>& insts) {
  for (const std::shared_ptr<Inst>& inst : insts) {
    if (inst->GetType() != CONV) continue;
    auto* conv = dynamic_cast<ConvInst*>(inst.get());
    if (conv == nullptr) QXDK_INTERNAL_ERROR();
    conv->SetConvSelectorToAny(CONV_ALL);
  }
}

LoadStoreInst& AsTransfer(Inst& inst, bool load) {
  if (load) {
    auto* transfer = dynamic_cast<LoadInst*>(&inst);
    if (transfer == nullptr) QXDK_INTERNAL_ERROR("not load inst?");
    return *transfer;
  }
  auto* transfer = dynamic_cast<StoreInst*>(&inst);
  if (transfer == nullptr) QXDK_INTERNAL_ERROR("not store inst?");
  return *transfer;
}

// The fake-compression rule of a transfer whose DDR side is no RAM: a root the group compresses
// gets the mark (`set`) or must have it.
void CheckFakeCompression(const LayerGroup& group, LoadStoreInst& transfer, const Tensor* root, bool set) {
  if (group.fake_compression_tensors_.count(root) == 0) return;
  if (set) {
    transfer.fake_compression = 1;
  } else if (transfer.fake_compression == 0) {
    QXDK_INTERNAL_ERROR("should set fake compression mode early.");
  }
}

void CheckLoadMarks(const LayerGroup& group, Inst& inst, bool set) {
  LoadStoreInst& load = AsTransfer(inst, true);
  const Tensor* root = load.OutputAt()->GetParentOrSelf();
  if (root == group.kept_input_) {
    if (load.is_group_io == 0) QXDK_INTERNAL_ERROR();
    return;
  }
  if (load.is_group_io != 0) QXDK_INTERNAL_ERROR();
  CheckFakeCompression(group, load, root, set);
}

void CheckStoreMarks(const LayerGroup& group, const Result& result, Inst& inst, bool set) {
  LoadStoreInst& store = AsTransfer(inst, false);
  const Tensor* root = store.InputAt()->GetParentOrSelf();
  if (root == group.keep_candidate_ && result.choices.store_ram != 0) {
    if (store.is_group_io == 0) QXDK_INTERNAL_ERROR();
    return;
  }
  if (store.is_group_io != 0) QXDK_INTERNAL_ERROR();
  CheckFakeCompression(group, store, root, set);
}

// Gives each convolution of `insts` that is a tile's copy cut in C the group count of its views,
// and tells whether every one then sees in its operands' views as many groups as it declares, as
// the assembler demands of each instruction it is given. The halves of a bundle are assembled as
// the bundle's parts and each holds a part of the groups: they are not asked.
bool FitGroupCountsToTiles(const std::vector<std::shared_ptr<Inst>>& insts) {
  for (const std::shared_ptr<Inst>& inst : insts) {
    if (inst->GetType() != CONV) continue;
    if (!dynamic_cast<ConvInst&>(*inst).FitGroupNumberToViews()) return false;
  }
  return true;
}

// The texts a finished trial composes, only when the thread keeps a log: the report for the
// debug group or on request (whose checks run even when nobody reads it), else the one-line
// outcome.
void ComposeOutcome(const LayerGroup& group, const Result& result, const RoiHSpeedMap& speeds, uint64_t start_ns,
                    bool report) {
  const bool logged = ScopedTrialTextLog::Current() != nullptr;
  if (report && !logged) {
    CheckTrialReport(group, result);
  } else if (report) {
    LogTrialText(FormatTrialReport(group, result.choices, result, speeds, start_ns));
  } else if (logged) {
    std::string line = FormatChoices(result.choices, start_ns);
    line += result.status_code == LayerGroup::SUCCESS ? ", succeeded"
                                                      : ", failed because of " + StatusName(result.status_code);
    LogTrialText(std::move(line));
  }
}

// Whether `result` holds a convolution over two weight copies that is not part of a bundle: one of
// two halves that run one after the other.
bool RunsDualHalvesInTurn(const Result& result) {
  return std::any_of(result.generated_insts.begin(), result.generated_insts.end(), [&](const auto& inst) {
    if (inst->GetType() != CONV || dynamic_cast<const ConvInst&>(*inst).group_number != 1) return false;
    const auto weight = result.allocations.find(inst->inputs.at(1)->GetParentOrSelf());
    return weight != result.allocations.end() && weight->second.sram_ranges.size() == 2 &&
           weight->second.sram_positions.size() == 2;
  });
}

// Whether two SRAM states hold the same tenants in the same places.
bool SameSramState(const SramAllocator& a, const SramAllocator& b) {
  if (a.slice_tenants != b.slice_tenants || a.slice_row_blocks != b.slice_row_blocks ||
      a.reserved_slice_words() != b.reserved_slice_words() || a.held_before != b.held_before ||
      a.placements.size() != b.placements.size()) {
    return false;
  }
  for (size_t i = 0; i < a.placements.size(); ++i) {
    const SramGroupPlacement& x = a.placements[i];
    const SramGroupPlacement& y = b.placements[i];
    if (x.tensors != y.tensors || x.allocated_dims != y.allocated_dims || x.start_slice != y.start_slice ||
        x.slice_offset != y.slice_offset || x.size != y.size || x.group_count != y.group_count ||
        x.first_slice != y.first_slice || x.row_block_begin != y.row_block_begin ||
        x.row_block_count != y.row_block_count || x.circular != y.circular || x.ping_pong_index != y.ping_pong_index) {
      return false;
    }
  }
  return true;
}

}  // namespace

// ---- The trial ----

MinAllocatedDimMap V31LayerGroup::InitialMinAllocatedDims() const {
  MinAllocatedDimMap dims;
  for (const Tensor* tensor : ById(complete_in_sram_)) {
    if (FindInPlaceTensorGroup(tensor, in_place_groups_) != nullptr) {
      QXDK_INTERNAL_ERROR("in-place tensors should not be kept in SRAM");
    }
    RaiseToFullExtent(dims, tensor);
  }
  for (const Tensor* tensor : GetAlreadyAllocatedTensors(*begin_allocation_)) {
    if (InList(prefree_tensors_, tensor)) continue;
    if (FindInPlaceTensorGroup(tensor, in_place_groups_) != nullptr) {
      QXDK_INTERNAL_ERROR("in-place tensors should not be reused");
    }
    RaiseToFullExtent(dims, tensor);
  }
  return dims;
}

LayerGroup::TryAllocationResult V31LayerGroup::TryCompile(const layer_group_choices_t& choices, bool verbose) {
  return RepeatOrTry(choices, [&] { return Trial(choices, verbose); });
}

std::optional<LayerGroup::TryAllocationResult> V31LayerGroup::BundledWhereFaster(const TryAllocationResult& stored) {
  // Only a trial scheduled in full (-O3) is weighed closely enough for it: the fast schedule of -O1
  // and -O2 finds bundles faster where the simulator finds some slower.
  if (stored.status_code != SUCCESS || stored.choices.enable_inst_sched == 0 ||
      stored.choices.is_fast_and_simple != 0 || stored.choices.bundle_dual_halves != 0 ||
      stored.allocator_snapshot == nullptr || !RunsDualHalvesInTurn(stored)) {
    return std::nullopt;
  }
  layer_group_choices_t choices = stored.choices;
  choices.bundle_dual_halves = 1;
  TryAllocationResult bundled = TryCompile(choices, false);
  if (bundled.status_code != SUCCESS || bundled.run_info_after.cycles >= stored.run_info_after.cycles) {
    return std::nullopt;
  }
  MakeSramStateAfter(bundled);
  if (bundled.allocator_snapshot == nullptr ||
      !SameSramState(*bundled.allocator_snapshot, *stored.allocator_snapshot)) {
    return std::nullopt;
  }
  return bundled;
}

std::optional<uint64_t> V31LayerGroup::WriteBacksEnd(const layer_group_choices_t& choices) {
  if ((flags_ & kLgFlagDdrLayer) != 0 || (flags2_ & kLgFlag2NoChangeView) == 0 ||
      (flags2_ & kLgFlag2BroadcastEligible) != 0 || prefree_tensors_.empty() || run_info_ == nullptr) {
    return std::nullopt;
  }
  // The stores as GeneratePhase2Code places them, marked for the residency's choices.
  TryAllocationResult marks;
  marks.choices = choices;
  LayerGroupRunInfo timeline = *run_info_;
  try {
    for (const std::shared_ptr<Inst>& store : CreatePrefreeStores()) {
      if (store->inputs.size() != 1) return std::nullopt;
      const auto user = first_user_.find(store->inputs[0]->GetParentOrSelf());
      if (user != first_user_.end()) store->SetOriginalInst(const_cast<Inst*>(user->second));
      MarkStoreFakeCompression(*this, marks, *store);
      SchedulePrefreeStore(*this, timeline, store);
    }
  } catch (const LgException&) {
    return std::nullopt;  // the trials end the same way
  }
  return timeline.end_cycle;
}

LayerGroup::TryAllocationResult V31LayerGroup::Trial(const layer_group_choices_t& choices, bool verbose) {
  const ScopedTrialTiles tiles(*this);
  const uint64_t start_ns = TrialStartTime();
  if (GetPrepareStatus() != SUCCESS) QXDK_INTERNAL_ERROR("should filter out invalid layer groups in the caller");
  const bool debug = IsDebugLayerGroup(*this);
  TryAllocationResult result;

  if ((flags_ & kLgFlagDdrLayer) != 0) {
    // Its instructions only view DDR data: the group keeps the SRAM and costs nothing.
    result.choices = choices;
    result.choices.sn = {1, 1, 1, 1};
    result.allocator = begin_allocation_->Clone();
    result.allocator_snapshot = result.allocator;
    if (!prefree_tensors_.empty()) QXDK_INTERNAL_ERROR("DDR layer group should not pre-free tensors.");
    if (run_info_ == nullptr) QXDK_INTERNAL_ERROR("Invalid beginning run info on V31.");
    result.run_info = std::make_shared<LayerGroupRunInfo>(*run_info_);
    result.run_info_after = {result.run_info->end_cycle, result.run_info->ddr_bytes};
    return result;
  }

  size_t tenants = 0;
  for (const SramGroupPlacement& placement : begin_allocation_->placements) {
    if (!placement.tensors.empty()) ++tenants;
  }
  if (tenants + repr_tensors_.size() - prefree_tensors_.size() > kMaxTenants) {
    result.status_code = TOO_MANY_TENSORS;
    result.status_set = {TOO_MANY_TENSORS};
    result.choices = choices;
    return result;
  }
  result.choices = choices;

  MinAllocatedDimMap dims = InitialMinAllocatedDims();
  UpdateInPlaceTensors(dims);
  RoiHSpeedMap speeds;
  for (const Tensor* tensor : tensors_) {
    if (tensor->IsFeature() || tensor->IsSramBuffer()) speeds[tensor] = -1;
  }
  CheckInPlaceTensors(dims);

  if (choices.slide_window == 0) {
    TryAllocation(result, choices, dims, speeds, debug, start_ns);
    if (result.status_code != SUCCESS) return result;
    result.generated_insts = LayerGroup::GenerateCode(result, choices.core_number, debug);
    if (!WindowsFitTheirRings(*march_config_, result.generated_insts)) {
      // The tiles along H are too short for a ring that holds several images: a failed trial, and
      // the search goes on without cutting H.
      result.status_code = NO_TILING_H;
      result.status_set = {NO_TILING_H};
      result.generated_insts.clear();
      return result;
    }
    SetConvSelectorsToAny(result.generated_insts);
    LayerGroup::ScheduleInstructions(result, choices.enable_evaluate_cycles != 0, choices.core_number,
                                     choices.is_fast_and_simple != 0, choices.enable_inst_sched != 0);
    result.choices.start_from_end_cycle = 1;
    result.choices.allocate_with_schedule = 0;
    if (run_info_ == nullptr) QXDK_INTERNAL_ERROR("Invalid beginning run info on V31.");
    auto after = std::make_shared<LayerGroupRunInfo>(*run_info_);
    CloseRunInfoAsOneBlock(*after, result.cycles,
                           result.load_feature_ddr_bytes + result.load_other_ddr_bytes + result.store_ddr_bytes,
                           insts_);
    result.run_info = std::move(after);
  } else if (choices.ping_pong_single_broadcast_conv == 0) {
    GeneratePhase2Code(*this, result, dims, debug, TrialTilesGroupKey());
    CheckConvSelectors(result.generated_insts, CONV_ANY);
  } else {
    if ((flags2_ & kLgFlag2BroadcastEligible) == 0 || choices.share_conv_fin == 0) {
      QXDK_INTERNAL_ERROR("invalid choice for this try");
    }
    if (insts_.size() != 1 || insts_[0]->GetType() != CONV) QXDK_INTERNAL_ERROR("invalid inst for broadcast conv");
    TryBroadcastConv(result, dims, speeds, debug, start_ns);
    if (result.status_code != SUCCESS) return result;
    CheckConvSelectors(result.generated_insts, CONV_ANY);
  }

  if (result.status_code == SUCCESS && !FitGroupCountsToTiles(result.generated_insts)) {
    // A tile that cuts a grouped convolution's channels so that its operands hold different
    // numbers of groups (its input cut to the tile, its output kept whole) or a part of one: no
    // code can be assembled for it, so this tiling is a failed trial and the search goes on
    // without it.
    result.status_code = NO_TILING_C;
    result.status_set = {NO_TILING_C};
    result.generated_insts.clear();
    return result;
  }
  if (result.status_code == SUCCESS) {
    if (result.allocator == nullptr) QXDK_INTERNAL_ERROR("a successful trial without its SRAM state?");
    if (result.run_info != nullptr) result.run_info_after = {result.run_info->end_cycle, result.run_info->ddr_bytes};
    ComposeOutcome(*this, result, speeds, start_ns, debug || verbose);
    result.released_after = ById(transient_tensors_);
  }
  return result;
}

// ---- Costs and marks ----

void AccumulateInstCosts(const LayerGroup& group, LayerGroup::TryAllocationResult& result,
                         const std::vector<std::shared_ptr<Inst>>& insts,
                         const std::vector<std::shared_ptr<TQFBase>>* estimates) {
  if (result.status_code != LayerGroup::SUCCESS) QXDK_INTERNAL_ERROR();
  if (estimates != nullptr && estimates->size() != insts.size()) {
    QXDK_INTERNAL_ERROR("an estimate for each instruction expected");
  }
  result.load_feature_cycles = result.load_feature_ddr_bytes = 0;
  result.load_other_cycles = result.load_other_ddr_bytes = 0;
  result.store_cycles = result.store_ddr_bytes = 0;
  result.conv_ops = result.conv_cycles = result.other_cycles = 0;
  const MarchConfig& march = *group.march_config_;
  for (size_t k = 0; k < insts.size(); ++k) {
    const std::shared_ptr<Inst>& inst = insts[k];
    if (inst->GetType() == BUNDLE) {
      const auto* bundle = dynamic_cast<const BundleInst*>(inst.get());
      if (bundle == nullptr || bundle->bundle_mode_ < 0 || bundle->bundle_mode_ > 1) {
        QXDK_INTERNAL_ERROR("invalid bundle type.");
      }
    }
    const std::shared_ptr<TQFBase> record =
        estimates != nullptr ? (*estimates)[k] : march.EvaluateInstPerformance(*inst);
    const uint64_t cycles = record->cost;
    const uint64_t bytes = record->second_quantity;
    switch (inst->GetType()) {
      case LOAD: {
        CheckLoadMarks(group, *inst, false);
        if (inst->OutputAt()->GetParentOrSelf()->IsFeature()) {
          result.load_feature_cycles += cycles;
          result.load_feature_ddr_bytes += bytes;
        } else {
          result.load_other_cycles += cycles;
          result.load_other_ddr_bytes += bytes;
        }
        break;
      }
      case STORE:
        (void)inst->InputAt();
        CheckStoreMarks(group, result, *inst, false);
        result.store_cycles += cycles;
        result.store_ddr_bytes += bytes;
        break;
      case BUNDLE:
      case CONV:
        result.conv_cycles += cycles;
        result.conv_ops += record->first_quantity;
        break;
      default:
        result.other_cycles += cycles;
        break;
    }
  }
}

void MarkLoadFakeCompression(const LayerGroup& group, Inst& load) { CheckLoadMarks(group, load, true); }

void MarkStoreFakeCompression(const LayerGroup& group, const LayerGroup::TryAllocationResult& result, Inst& store) {
  CheckStoreMarks(group, result, store, true);
}

// ---- Pre-free stores ----

void SchedulePrefreeStore(const LayerGroup& group, LayerGroupRunInfo& run_info, const std::shared_ptr<Inst>& store) {
  const MarchConfig& march = *group.march_config_;
  const std::vector<uint32_t> modules = march.GetTnxModuleId(*store);
  if (modules.empty() || modules[0] != kStoreModule) QXDK_INTERNAL_ERROR("Pre-free inst is not store ?");
  const Tensor* tensor = store->InputAt();
  if (!tensor->sram_range.IsValid(&march)) QXDK_INTERNAL_ERROR("Invalid sram range.");
  if (!tensor->sram_position.IsValid(&march)) QXDK_INTERNAL_ERROR("Invalid first sram position.");
  const std::vector<SramRange> ranges{tensor->sram_range};
  const uint64_t cycles = march.EvaluateInstPerformance(*store)->cost;

  const uint32_t g = march.min_slice_group_width;
  QXDK_CHECK(g != 0);
  const auto state_index = [&](uint32_t slice) { return DivExactly<uint32_t>(slice, g); };
  const auto is_free = [](const ResourceUnitInfo& entry) {
    return entry.inst_id == ResourceUnitInfo::kFree || entry.start_cycle == -1 || entry.end_cycle == -1;
  };
  // The store starts once every slice group it reads has finished its earlier work.
  uint64_t start = 0;
  for (const SramRange& r : ranges) {
    const uint32_t first = state_index(r.slice_id);
    const uint32_t groups = AlignCeil<uint32_t>(r.size + r.slice_offset, r.slice_height) / r.slice_height;
    const uint32_t last = state_index(groups * r.slice_width + r.slice_id);
    if (last > kResourceUnitCount) QXDK_INTERNAL_ERROR("Exceed info number ?");
    for (uint32_t i = first; i < last; ++i) {
      const ResourceUnitInfo& entry = run_info.resource_infos[i];
      start = std::max(start, is_free(entry) ? run_info.start_cycle : static_cast<uint64_t>(entry.end_cycle));
    }
  }
  if (start > run_info.end_cycle) throw LgException("Invalid end cycle.");
  const uint64_t end = start + cycles;
  for (const SramRange& r : ranges) {
    const uint32_t first = state_index(r.slice_id);
    const uint32_t last = state_index(r.GetLastSlice() + 1);
    if (last > kResourceUnitCount) QXDK_INTERNAL_ERROR("Exceed info number ?");
    for (uint32_t i = first; i < last; ++i) {
      run_info.resource_infos[i] = {kStoreEntryKind, static_cast<int64_t>(start), static_cast<int64_t>(end)};
    }
  }
  const Tensor* root = tensor->GetParentOrSelf();
  if (!root->IsFeature()) QXDK_INTERNAL_ERROR("Store a non-feature ?");
  const auto known = run_info.feature_end_cycles.find(root);
  if (known != run_info.feature_end_cycles.end() && known->second >= end) throw LgException("Invalid end cycle.");
  run_info.feature_end_cycles[root] = end;
  run_info.end_cycle = std::max(run_info.end_cycle, end);
}

// ---- Operand binding ----

std::vector<Tensor*> ExpandLargeGlobalPooling(const LayerGroup&, Inst& inst, bool) {
  if (!inst.IsLargeGlobalPooling()) QXDK_INTERNAL_ERROR("Expected reduction inst.");
  // A tile's copy already names the places of its step (TransformBeforeCodegen gave the partial
  // sum's child the place the step writes): the pooling addresses its own operands, inputs first.
  std::vector<Tensor*> addressed;
  for (uint32_t i = 0; i < inst.GetInputOutputNumber(); ++i) addressed.push_back(inst.GetInputOutput(i));
  return addressed;
}

namespace {

bool CanHalveRange(const SramRange& range) {
  if (!range.IsValid()) return false;
  const uint32_t h = range.slice_height;
  const uint32_t groups = AlignCeil<uint32_t>(range.size + range.slice_offset, h) / h;
  return groups % 2 == 0 && (range.slice_offset + range.size / 2) % h == 0;
}

bool IsDual(const TensorSramAllocation& entry) {
  return entry.sram_ranges.size() == 2 && entry.sram_positions.size() == 2;
}

const TensorSramAllocation* AllocationOf(const LayerGroup::TryAllocationResult& result, const Tensor* t) {
  const auto it = result.allocations.find(t->GetParentOrSelf());
  return it == result.allocations.end() ? nullptr : &it->second;
}

// Where the root of the tile view `t` starts in `range` when the root's SRAM holds one H tile of
// it and the range cannot wrap around freely (its size is no power of two): the tiles' views then
// do not roll on through the range by their root rows, or after the first tile a view would start
// near the range's end and a transfer that reads it a little past its end (to the end of its other
// operand's layout block) would wrap around twice. Each tile's rows start at the range's start
// instead; the tile is the one holding the view's last row, since its predecessors are gone by
// then. Otherwise the root starts at `position`.
SramPosition TileViewOrigin(const LayerGroup& group, const LayerGroup::TryAllocationResult& result, const Tensor& t,
                            const SramRange& range, const SramPosition& position) {
  const Tensor* root = t.GetParent();
  if (root == nullptr || !root->IsFeature() || std::has_single_bit(range.size)) return position;
  const T4<uint32_t>& real = root->GetRealDim();
  if (real.h == 0 || root->attributes->stage_dim_a.h == 0 || t.GetRealDim().h == 0) return position;
  if (group.IsGroupTensor(root, result.choices) || group.complete_in_sram_.count(root) != 0) return position;
  const auto peak = result.peak_requirements.find(root);
  if (peak == result.peak_requirements.end() || peak->second.h >= real.h) return position;
  if (group.GetMaxSplitH(root, result.choices.sn.h) < 2) return position;
  const uint32_t step = group.GetHStep(root, result.choices.sn.h);
  if (AlignCeil<uint32_t>(peak->second.h, step) / step != 1) return position;
  const auto last_row = static_cast<uint32_t>(t.root_offset.h) + t.GetRealDim().h - 1;
  const auto first = static_cast<int32_t>(last_row / step * step);
  if (first % static_cast<int32_t>(t.GetAlignmentDim().h) != 0) return position;
  return position.Advance(group.march_config_, -GetSramRowOffset(*group.march_config_, t, {0, first, 0, 0}), range);
}

// Gives the SRAM tensor `t` its place: copy `copy` of its root's allocation, or its own place,
// which must then be valid.
void BindTensor(const LayerGroup& group, const LayerGroup::TryAllocationResult& result, Tensor& t, size_t copy = 0) {
  if (!t.IsSramNeeded()) return;
  const MarchConfig& march = *group.march_config_;
  if (const TensorSramAllocation* entry = AllocationOf(result, &t)) {
    const SramRange& range = entry->sram_ranges.at(copy);
    PlaceTensorInSramRange(march, t, range, TileViewOrigin(group, result, t, range, entry->sram_positions.at(copy)));
    return;
  }
  if (!t.sram_range.IsValid(&march) || !t.sram_position.IsValid(&march)) QXDK_INTERNAL_ERROR("Invalid sram address.");
}

// Places `t` in the second copy of its dual allocation. That copy holds the second half of the
// tensor from its own position on, as the first copy holds the first half: the root's position
// there is the one that puts the half's first block at the copy's position.
void PlaceSecondHalf(const MarchConfig& march, Tensor& t, const TensorSramAllocation& entry) {
  const Roi own(t.root_offset, t.GetRealDim());
  const T4<int32_t> offset = SplitRoiInHalves(t, own).second.coord - t.root_offset;
  const SramRange& range = entry.sram_ranges.at(1);
  const SramPosition root = entry.sram_positions.at(1).Advance(&march, -GetSramRowOffset(march, t, offset), range);
  PlaceTensorInSramRange(march, t, range, root);
}

void BindAll(const LayerGroup& group, const LayerGroup::TryAllocationResult& result, const Inst& inst) {
  for (uint32_t i = 0; i < inst.GetInputOutputNumber(); ++i) BindTensor(group, result, *inst.GetInputOutput(i));
}

void SetTensorAt(Inst& inst, uint32_t index, std::shared_ptr<Tensor> tensor) {
  if (index < inst.GetInputNumber()) {
    inst.inputs[index] = std::move(tensor);
  } else {
    inst.outputs[index - inst.GetInputNumber()] = std::move(tensor);
  }
}

std::shared_ptr<Tensor> TensorAt(const Inst& inst, uint32_t index) {
  return index < inst.GetInputNumber() ? inst.inputs[index] : inst.outputs[index - inst.GetInputNumber()];
}

// The first and last slice that one half of a shared convolution's operand `t` reaches: its own
// copy where it has two, the first or the second half of its slice groups where its range is
// halved between the units, else its whole range.
std::pair<uint32_t, uint32_t> HalfSlices(const TensorSramAllocation* entry, const Tensor& t, bool second) {
  if (entry != nullptr && IsDual(*entry)) {
    const SramRange& range = entry->sram_ranges[second ? 1 : 0];
    return {range.slice_id, range.GetLastSlice()};
  }
  const SramRange& range = entry != nullptr ? entry->sram_ranges.at(0) : t.sram_range;
  const uint32_t first = range.slice_id;
  if (!CanHalveRange(range)) return {first, range.GetLastSlice()};
  const uint32_t half = range.GetGroupCount() / 2 * range.slice_width;
  if (second) return {first + half, range.GetLastSlice()};
  return {first, first + half - 1};
}

// Whether the two halves of an ungrouped convolution whose operands have dual copies may run as
// one bundle: both modules then read the one input together and stream everything else at once,
// so every other operand of the first half must lie in slices apart from every one of the
// second's, and both halves must write regions of one size.
bool DualHalvesFitOneBundle(const LayerGroup::TryAllocationResult& result, const Inst& inst, const Roi& a_region,
                            const Roi& b_region) {
  if (!(a_region.size == b_region.size)) return false;
  const uint32_t count = inst.GetInputOutputNumber();
  for (uint32_t j = 1; j < count; ++j) {
    const Tensor& x = *inst.GetInputOutput(j);
    if (!x.IsSramNeeded()) continue;
    const auto [a_first, a_last] = HalfSlices(AllocationOf(result, &x), x, false);
    for (uint32_t k = 1; k < count; ++k) {
      const Tensor& y = *inst.GetInputOutput(k);
      if (!y.IsSramNeeded()) continue;
      const auto [b_first, b_last] = HalfSlices(AllocationOf(result, &y), y, true);
      if (a_first <= b_last && b_first <= a_last) return false;
    }
  }
  return true;
}

// Whether a bundle of the two halves of `conv` in `group` pays under `choices`. A trial that
// schedules no instructions (-O0) takes it always: its code runs in program order, where the two
// halves in turn only wait for each other, whatever the window (U-Net at -O0 runs 25,818 us on
// doraq where it ran 29,987). So does a trial whose choices bundle the halves wherever they lie
// apart, as the chosen trial of a group is made again (BundledWhereFaster): at one tiling the
// bundle, priced at its slower part, ends first in the trial as in the simulator (every such bundle
// of U-Net at -O3 made halves in turn runs 9,715 us on doraq against 7,487, ResNet-50 2,101 against
// 1,999). A trial of the search takes it only where `group` fuses several layers, every
// convolution of it is ungrouped and `conv`'s window is larger than one pixel: elsewhere the tilings
// and groups that bundles make cheapest in one group's trial lose in the whole model, as the trial
// does not see what they leave the next group. Beside a grouped convolution (a depthwise one) the
// modules already take turns between the layers' tiles, which a bundle holding both of them would
// stop; 1 x 1 windows bundled in the search make ResNet-50 run 2,030 us on doraq (2,000 under these
// rules); groups of one layer, which hold all of their weights in two copies and leave the next
// group no room to load its own early, 2,076 us, and U-Net 7,501 (7,400). At the chosen tilings,
// bundled afterwards, they run 1,965 and 7,386.
bool BundleOfDualHalvesPays(const LayerGroup& group, const layer_group_choices_t& choices, const ConvInst& conv) {
  if (choices.enable_inst_sched == 0 || choices.bundle_dual_halves != 0) return true;
  const T4<uint32_t> window = conv.inputs[1]->GetRealDim();
  if (window.h * window.w == 1) return false;
  if (group.first_index_ == group.last_index_) return false;
  return std::none_of(group.insts_.begin(), group.insts_.end(), [](const std::shared_ptr<Inst>& inst) {
    const auto* conv = dynamic_cast<const ConvInst*>(inst.get());
    return conv != nullptr && (conv->group_number != 1 || conv->conv_type == ConvKind::DEPTHWISE);
  });
}

}  // namespace

std::vector<std::shared_ptr<Inst>> PlaceInstOperands(const LayerGroup& group, const std::shared_ptr<Inst>& inst,
                                                     const LayerGroup::TryAllocationResult& result,
                                                     TileTensorMap& kept) {
  const MarchConfig& march = *group.march_config_;
  if (inst->IsLargeGlobalPooling()) {
    const bool aligned = result.choices.aligned_split != 0 && !group.contained_tensors_.empty();
    const std::vector<Tensor*> addressed = ExpandLargeGlobalPooling(group, *inst, aligned);
    if (addressed.size() != inst->GetInputOutputNumber()) QXDK_INTERNAL_ERROR("invalid tensor number");
    for (Tensor* t : addressed) BindTensor(group, result, *t);
    return {inst};
  }
  const bool shared = result.choices.share_conv_fin != 0;
  if (shared && inst->GetType() == CONV) {
    // The declared group count: a tile of a grouped convolution holds only some of its groups, so
    // the count that its own channels give (GetGroupNumber) no longer matches it.
    const bool ungrouped = dynamic_cast<const ConvInst&>(*inst).group_number == 1;
    const uint32_t count = inst->GetInputOutputNumber();
    const uint32_t last = count - 1;
    bool share = true;
    bool dual = false;
    for (uint32_t j = 0; j < count; ++j) {
      const Tensor* t = inst->GetInputOutput(j);
      if (!t->IsSramNeeded()) continue;
      const TensorSramAllocation* entry = AllocationOf(result, t);
      const bool is_dual = entry != nullptr && IsDual(*entry);
      dual = dual || is_dual;
      const bool halvable = !is_dual && CanHalveRange(entry != nullptr ? entry->sram_ranges.at(0) : t->sram_range);
      if (j == 0) {
        if (ungrouped ? is_dual : !(is_dual || halvable)) share = false;
      } else if (j == last) {
        if (!halvable) share = false;
      } else if (!(is_dual || halvable)) {
        share = false;
      }
    }
    // Both modules would read a fast table from the same slices: such a convolution runs whole.
    if (dynamic_cast<const ConvInst&>(*inst).lut_attr != nullptr) share = false;
    const int32_t bundle_type = ungrouped ? 1 : 0;
    bool whole = !share && !dual;
    if (whole) {
      for (const std::shared_ptr<Tensor>& input : inst->inputs) {
        const TensorSramAllocation* entry = AllocationOf(result, input.get());
        if (entry == nullptr && kept.count(input->GetParentOrSelf()) != 0) {
          QXDK_INTERNAL_ERROR("not share conv, cannot use dual-address");
        }
        if (entry != nullptr && IsDual(*entry)) QXDK_INTERNAL_ERROR("not share conv, can't use dual-address");
      }
    } else {
      const Roi written = inst->GetOutputWrittenRoi();
      // B takes what remains of the written region: the second half may reach past its end.
      const auto [a_region, b_half] = SplitRoiInHalves(*inst->OutputAt(0), written);
      const Roi b_region = b_half.Intersect(written);
      if (a_region.Empty() || b_region.Empty()) {
        if (!(a_region == written) && !(b_region == written)) {
          QXDK_INTERNAL_ERROR("conv a roi completely covers output roi");
        }
        whole = true;
      } else {
        std::shared_ptr<Inst> a = inst->Clone();
        a->SetOutputWrittenRoi(a_region);
        Inst::TensorMap map;
        for (const auto& [root, child] : kept) map[root] = child;
        std::shared_ptr<Inst> b = Inst::CloneWithTensorMap(*inst, map);
        b->SetOutputWrittenRoi(b_region);
        for (uint32_t j = 0; j < count; ++j) {
          const std::shared_ptr<Tensor> a_tensor = TensorAt(*a, j);
          if (!a_tensor->IsSramNeeded()) continue;
          std::shared_ptr<Tensor> b_tensor = TensorAt(*b, j);
          if (b_tensor == a_tensor) {
            b_tensor = a_tensor->Clone();
            SetTensorAt(*b, j, b_tensor);
          }
          const Tensor* root = a_tensor->GetParentOrSelf();
          if (const TensorSramAllocation* entry = AllocationOf(result, a_tensor.get())) {
            if (IsDual(*entry)) {
              PlaceTensorInSramRange(march, *a_tensor, entry->sram_ranges[0], entry->sram_positions[0]);
              PlaceSecondHalf(march, *b_tensor, *entry);
            } else {
              // Both units' views start where every other view of the tile starts (TileViewOrigin):
              // a range that holds one H tile of the tensor does not roll on by the tile's root rows,
              // and B's view rolled on so would write its channels where the tile's store and readers
              // do not take them (the block sums of a 300 x 300 global average, whose channel blocks
              // lie outside their rows).
              const SramRange& range = entry->sram_ranges[0];
              const SramPosition origin = TileViewOrigin(group, result, *a_tensor, range, entry->sram_positions[0]);
              PlaceTensorInSramRange(march, *a_tensor, range, origin);
              PlaceTensorInSramRange(march, *b_tensor, range, origin);
            }
            kept.erase(root);
          } else {
            BindTensor(group, result, *a_tensor);
            const auto held = kept.find(root);
            if (held != kept.end()) {
              if (!(a_tensor->sram_range == held->second->sram_range)) {
                QXDK_INTERNAL_ERROR("keep in sram tensor cannot use duao-address");
              }
              kept.erase(held);
            }
            b_tensor->sram_range = a_tensor->sram_range;
            b_tensor->sram_position = a_tensor->sram_position;
          }
        }
        // Two convolutions over dual copies read the one input of an ungrouped convolution at
        // different times; as one bundle both modules read it together.
        if (dual &&
            !(ungrouped && BundleOfDualHalvesPays(group, result.choices, dynamic_cast<const ConvInst&>(*inst)) &&
              DualHalvesFitOneBundle(result, *inst, a_region, b_region))) {
          return {a, b};
        }
        auto bundle =
            std::make_shared<BundleInst>("bundle_" + inst->name, std::vector<std::shared_ptr<Inst>>{a, b}, bundle_type);
        bundle->SetOriginalInst(inst->original_inst != nullptr ? inst->original_inst.get() : inst.get());
        bundle->is_batched = inst->is_batched;
        bundle->core_id = inst->core_id;
        dynamic_cast<ConvInst&>(*a).SetConvSelector(CONV_A, {CONV_ALL});
        dynamic_cast<ConvInst&>(*b).SetConvSelector(CONV_B, {CONV_ALL});
        return {bundle};
      }
    }
    (void)whole;
  } else if (shared && inst->GetType() == LOAD) {
    Tensor& t = *inst->OutputAt(0);
    const TensorSramAllocation* entry = AllocationOf(result, &t);
    if (entry == nullptr) QXDK_INTERNAL_ERROR("a load of a shared convolution's operand without SRAM?");
    if (IsDual(*entry)) {
      const Roi written = inst->GetOutputWrittenRoi();
      const auto [a_region, b_half] = SplitRoiInHalves(t, written);
      const Roi b_region = b_half.Intersect(written);
      PlaceTensorInSramRange(march, t, entry->sram_ranges[0], entry->sram_positions[0]);
      if (a_region.Empty() || b_region.Empty()) return {inst};
      Inst::TensorMap map;
      std::shared_ptr<Inst> b = Inst::CloneWithTensorMap(*inst, map);
      b->SetOutputWrittenRoi(b_region);
      PlaceSecondHalf(march, *b->OutputAt(0), *entry);
      inst->SetOutputWrittenRoi(a_region);
      return {inst, b};
    }
  }
  BindAll(group, result, *inst);
  return {inst};
}

}  // namespace qxdk
