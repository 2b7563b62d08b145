// The forced pre-free tensors, the keep-in-SRAM candidates, the keep selector and the large-kernel
// inputs of a layer group.
#include "backend/search/residency_candidates.h"

#include <algorithm>
#include <optional>
#include <string>
#include <utility>

#include "backend/layer_group/layer_group_trial.h"
#include "common/layout_helpers.h"
#include "common/report.h"
#include "inst/conv_insts.h"
#include "inst/inst.h"
#include "inst/tensor.h"
#include "march/interface/layer_group_march_facts.h"
#include "march/interface/lowering_march_facts.h"
#include "march/interface/march_config.h"

namespace qxdk {

namespace {

// The SRAM bytes from which a second-generation map of a separable convolution that conflicts
// with another resident map may stay where it lies when the two are in different slices (see
// CollectForcedPrefreeTensors).
constexpr uint64_t kMinKeptConflictingBytes = 128 * 1024;

bool Contains(const std::vector<const Tensor*>& list, const Tensor* tensor) {
  return std::find(list.begin(), list.end(), tensor) != list.end();
}

bool IsInPlace(const LayerGroup& group, const Tensor* tensor) {
  return FindInPlaceTensorGroup(tensor, group.in_place_groups_) != nullptr;
}

bool IsInputOf(const Inst& inst, const Tensor* tensor) {
  for (const auto& input : inst.inputs) {
    if (input.get() == tensor) return true;
  }
  return false;
}

// Whether `t` fits the SRAM and the march's step limits when it stays whole.
bool FitsWhole(const MarchConfig& march, const Tensor* t) {
  const uint32_t units = TensorBlockUnits(*t, march);
  const uint64_t block_bytes = t->GetSramBlockBytes(march);
  const T4<uint32_t> aligned = t->GetRealDim() + t->extra_alignment;
  const T4<uint32_t> block = GetLayoutBlockShape(t->GetLayout());
  (void)t->GetAlignmentDim();  // checks the stored minimum alignment against the block shape
  const uint64_t blocks = aligned.DivExactly(block).reduceMultiply();
  const uint64_t height = march.slice_height;
  const uint64_t rows = (block_bytes * blocks + height - 1) / height * height / height;
  if (rows * units >= march.slice_num) return false;
  const T4<uint32_t> steps = ComputeLayoutSteps(GetLayoutOrderType(t->GetLayout()), block, aligned, false);
  const T4<uint32_t> limits = MaxSramSteps(march);
  const T4<uint32_t> fields = SramStepFields(march);
  for (uint32_t d = 0; d < 4; ++d) {
    if (steps.dim(d) > limits.dim(d) && aligned.dim(d) > block.dim(d)) return false;
    // A map kept whole is addressed with its whole steps, which its instructions' fields must
    // hold: a first-generation map more than 511 blocks wide cannot stay (its channel step).
    if (uint64_t{steps.dim(d)} * block_bytes > fields.dim(d)) return false;
  }
  return true;
}

bool IsDepthwiseConv(const Inst& inst) {
  const auto* conv = inst.GetType() == CONV ? dynamic_cast<const ConvInst*>(&inst) : nullptr;
  return conv != nullptr &&
         (conv->conv_type == ConvKind::DEPTHWISE || (conv->group_number > 1 && conv->group_input_channel == 1));
}

// Whether `t` is the output of a 1 x 1 convolution of a depthwise convolution's output among
// `insts`: the second half of a separable convolution, which runs as a group of its own on both
// units of the second generation, so that its output reaches the sum after it resident.
bool IsSeparableConvOutput(const std::vector<std::shared_ptr<Inst>>& insts, const Tensor* t) {
  const Inst* writer = nullptr;
  for (const auto& inst : insts) {
    if (inst->outputs.size() == 1 && inst->outputs[0].get() == t) writer = inst.get();
  }
  const auto* conv = writer != nullptr && writer->GetType() == CONV ? dynamic_cast<const ConvInst*>(writer) : nullptr;
  if (conv == nullptr || conv->group_number != 1 || conv->kernel != HwPair<uint32_t>{1, 1} || conv->inputs.empty()) {
    return false;
  }
  const Tensor* input = conv->inputs[0].get();
  return std::any_of(insts.begin(), insts.end(), [&](const std::shared_ptr<Inst>& inst) {
    return inst->outputs.size() == 1 && inst->outputs[0].get() == input && IsDepthwiseConv(*inst);
  });
}

// The runs of slices [first, last] that the placements of `tensor` in the group's beginning
// allocator cover: one, or two for a double-buffered tensor.
std::vector<std::pair<uint32_t, uint32_t>> ResidentSliceRuns(const LayerGroup& group, const Tensor* tensor) {
  std::vector<std::pair<uint32_t, uint32_t>> runs;
  for (const SramGroupPlacement& placement : group.begin_allocation_->placements) {
    if (placement.tensors.empty() || placement.tensors.back() != tensor) continue;
    const SramRange range = group.begin_allocation_->PlacementRange(placement);
    runs.emplace_back(range.slice_id, range.GetLastSlice());
  }
  return runs;
}

// Whether the resident tensors `a` and `b` lie in slices of which one is shared, as the group's
// instructions may not read them when they conflict.
bool ShareResidentSlices(const LayerGroup& group, const Tensor* a, const Tensor* b) {
  for (const auto& [a_first, a_last] : ResidentSliceRuns(group, a)) {
    for (const auto& [b_first, b_last] : ResidentSliceRuns(group, b)) {
      if (a_first <= b_last && b_first <= a_last) return true;
    }
  }
  return false;
}

}  // namespace

std::vector<const Tensor*> ResidentTensors(const LayerGroup& group) {
  std::vector<const Tensor*> resident;
  if (group.begin_allocation_ == nullptr) return resident;
  for (const SramGroupPlacement& placement : group.begin_allocation_->placements) {
    if (!placement.tensors.empty()) resident.push_back(placement.tensors.back());
  }
  std::sort(resident.begin(), resident.end(), TensorIdLess());
  resident.erase(std::unique(resident.begin(), resident.end()), resident.end());
  return resident;
}

TensorIdOrderedSet CollectForcedPrefreeTensors(const LayerGroup& group,
                                               const std::vector<std::shared_ptr<Inst>>* insts) {
  TensorIdOrderedSet result;
  std::vector<const Tensor*> deferred;
  const bool ddr_group = (group.flags_ & kLgFlagDdrLayer) != 0;
  for (const Tensor* t : ResidentTensors(group)) {
    if (const LgTensorList* in_place = FindInPlaceTensorGroup(t, group.in_place_groups_);
        in_place != nullptr && in_place->back() != t) {
      result.insert(t);
      continue;
    }
    if (ddr_group && !group.insts_.empty() && IsInputOf(*group.insts_.front(), t)) {
      result.insert(t);
      continue;
    }
    // A conflict asks only that the two tensors lie in different slices: a large map of a
    // separable convolution already apart from the resident map it conflicts with may stay where
    // it lies (see TrialDriver).
    const auto may_stay_apart = [&] {
      return insts != nullptr && group.march_config_->IsV31Family() &&
             t->GetBypeSizeInSram() >= kMinKeptConflictingBytes && IsSeparableConvOutput(*insts, t);
    };
    const auto conflicts = group.conflicts_.find(t);
    bool conflicting = false;
    std::optional<bool> apart;
    if (conflicts != group.conflicts_.end()) {
      for (const Tensor* d : deferred) {
        if (conflicts->second.count(d) == 0) continue;
        if (!apart) apart = may_stay_apart();
        if (!*apart || ShareResidentSlices(group, t, d)) conflicting = true;
      }
    }
    if (conflicting) {
      result.insert(t);
    } else {
      deferred.push_back(t);
    }
  }
  return result;
}

std::vector<const Tensor*> CollectKeepInSramCandidates(const LayerGroup& group,
                                                       const std::vector<std::shared_ptr<Inst>>& insts, bool store) {
  std::vector<const Tensor*> candidates;
  const uint32_t last = group.last_index_;
  if (insts.empty() || static_cast<size_t>(last) + 1 >= insts.size()) return candidates;
  const MarchConfig& march = *group.march_config_;
  LgTensorSet view_outputs;
  for (const auto& inst : group.insts_) {
    if (!inst->GetViewMode()) continue;
    for (const auto& out : inst->outputs) view_outputs.insert(out.get());
  }
  // The look-ahead ends at the last instruction before a view instruction, at most half the
  // look-ahead count after the group.
  size_t window_end = static_cast<size_t>(last) + 1;
  const uint64_t limit = uint64_t{last} + march.look_ahead_count / 2;
  for (size_t i = window_end; i < insts.size(); ++i) {
    if (insts[i]->GetViewMode() || i > limit) break;
    window_end = i;
  }
  bool fully_connected_after = false;
  for (size_t i = static_cast<size_t>(last) + 1; i < insts.size(); ++i) {
    if (insts[i]->GetType() != CONV) continue;
    const auto* conv = dynamic_cast<const ConvInst*>(insts[i].get());
    if (conv != nullptr && conv->conv_type == 2) fully_connected_after = true;
  }
  for (const Tensor* t : group.output_tensors_) {
    if (view_outputs.count(t) != 0 || !Contains(group.independent_outputs_, t)) continue;
    if (group.consecutive_tensors_.count(t) != 0) continue;  // marked by MarkTensorFields
    if (t->GetTensorType() != kTensorFeature || t->attributes->region != kFeatureNormal) continue;
    if (IsInPlace(group, t)) continue;
    if (!FitsWhole(march, t)) continue;
    if (IsFirstGenerationMarch(march.march) &&
        uint64_t{march.slice_word} * march.slice_height * TensorBlockUnits(*t, march) < t->GetBypeSizeInSram() &&
        fully_connected_after) {
      continue;
    }
    // A DDR layer reads its input from DDR: its group would have to free the kept copy first, and
    // a DDR layer's group cannot run with its input freed.
    const bool read_in_ddr = std::any_of(insts.begin() + static_cast<std::ptrdiff_t>(last) + 1, insts.end(),
                                         [t](const auto& inst) { return inst->GetViewMode() && IsInputOf(*inst, t); });
    bool found = false;
    size_t last_user = 0;
    for (size_t i = static_cast<size_t>(last) + 1; i < insts.size(); ++i) {
      if (!IsInputOf(*insts[i], t)) continue;
      found = true;
      last_user = i;
      if (i > window_end) break;
    }
    if (!found || read_in_ddr) continue;
    if (store && last_user > window_end) continue;
    candidates.push_back(t);
  }
  return candidates;
}

LgTensorSet UnstoredTensors(const LayerGroup& group) {
  LgTensorSet tensors = group.no_sram_tensors_;
  tensors.insert(group.contained_tensors_.begin(), group.contained_tensors_.end());
  return tensors;
}

LgTensorSet CollectLargeKernelInputs(const MarchConfig& march, const LgTensorSet& tensors,
                                     const std::vector<std::shared_ptr<Inst>>& insts) {
  LgTensorSet result;
  for (const Tensor* r : tensors) {
    if (!r->IsFeature()) continue;
    for (const auto& inst : insts) {
      if (!IsInputOf(*inst, r)) continue;
      const int32_t type = inst->GetType();
      const bool large =
          (type == CONV && march.IsLargeConvKernel(*inst)) || (type == CONV3D && march.IsLargeConv3dKernel(*inst));
      if (!large) continue;
      if (inst->GetInputNumber() == 0 || !inst->inputs[0]->IsFeature()) QXDK_INTERNAL_ERROR();
      if (inst->inputs[0].get() == r) {
        result.insert(r);
        break;
      }
    }
  }
  return result;
}

void KeepSelector(LayerGroup& group, layer_group_choices_t& driver_choices,
                  const std::vector<std::shared_ptr<Inst>>& insts, bool store_in_ram, KeepSelectorState& state,
                  bool flag, layer_group_choices_t& choices) {
  if (flag != state.cached_flag) {
    state.cached_flag = flag;
    std::vector<const Tensor*> kept = CollectKeepInSramCandidates(group, insts, flag);
    if (store_in_ram) {
      kept.erase(std::remove(kept.begin(), kept.end(), group.keep_candidate_), kept.end());
    }
    driver_choices.keep_sram = std::move(kept);
    LogTrialText("try to keep " + std::to_string(driver_choices.keep_sram.size()) + " features in SRAM");
    group.ResetKeepInSram();
    for (const Tensor* t : driver_choices.keep_sram) group.SetKeepInSramTensor(t);
  }
  choices.keep_sram = driver_choices.keep_sram;
}

bool CallKeepSelector(layer_group_choices_t& choices, bool flag) {
  if (!choices.update_keep_sram) return true;
  choices.update_keep_sram(flag, choices);
  return !choices.keep_sram.empty();
}

}  // namespace qxdk
