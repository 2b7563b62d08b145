// How far a layer group can be cut: the split-unit counts of a tensor, the largest splitting
// numbers of a first-generation group and of its independent outputs, and the H tile count of
// one tensor.
#include <algorithm>
#include <cstdint>

#include "backend/layer_group/layer_group.h"
#include "backend/layer_group/layer_group_tile_helpers.h"
#include "backend/layer_group/layer_group_tiling.h"
#include "common/report.h"
#include "inst/inst.h"
#include "inst/tensor.h"
#include "inst/view_insts.h"
#include "march/interface/march_config.h"

namespace qxdk {

using tile_detail::FindDefiners;
using tile_detail::kUnlimited;
using tile_detail::Min;

namespace {

bool InList(const LgTensorList& list, const Tensor* tensor) {
  return std::find(list.begin(), list.end(), tensor) != list.end();
}

// True when at least one axis is marked reduced. The two limit functions below leave such an
// output's own unit count out of their minimum.
bool IsReduced(const Tensor& tensor) {
  const T4<uint32_t>& axes = tensor.attributes->reduced_axes;
  return axes.n != 0 || axes.h != 0 || axes.w != 0 || axes.c != 0;
}

bool ReadsResizer(const std::vector<std::shared_ptr<Tensor>>& tensors) {
  return std::any_of(tensors.begin(), tensors.end(),
                     [](const auto& t) { return t->attributes->input_source == kInputFromResizer; });
}

// The limit of a large global pooling: the split units of its output, and on the axes the
// pooling reduces to 1 those of its input when the output leaves the group. `not_feature` is the
// message of an output that is not a feature.
T4<uint32_t> LargeGlobalPoolingLimit(const Inst& inst, bool output_is_independent, const char* not_feature) {
  // The counts are checked before outputs[0] and inputs[0] are indexed, so a pooling of another
  // shape stops here with an internal error.
  if (inst.GetOutputNumber() != 1) QXDK_INTERNAL_ERROR();
  const Tensor& output = *inst.outputs[0];
  if (!output.IsFeature()) QXDK_INTERNAL_ERROR(not_feature);
  const T4<uint32_t>& dims = output.GetRealDim();
  T4<uint32_t> limit = TensorBlockCount(output);
  if (output_is_independent) {
    if (inst.GetInputNumber() != 1) QXDK_INTERNAL_ERROR();
    const T4<uint32_t> input_units = TensorBlockCount(*inst.inputs[0]);
    for (uint32_t d = 0; d < 4; ++d) {
      // An output extent of 1 would give one unit and forbid a cut, though the input can still be
      // divided there. With 56 input rows in units of 8, the H limit becomes 7 instead of 1.
      if (dims.dim(d) == 1) limit.dim(d) = input_units.dim(d);
    }
  }
  return limit;
}

}  // namespace

// Counts the stage units that cover the aligned tensor, per axis; a tile count above this would
// leave some tile without a unit.
T4<uint32_t> TensorBlockCount(const Tensor& tensor) {
  const T4<uint32_t> aligned = tensor.GetAlignedDim();
  const T4<uint32_t>& unit = tensor.attributes->stage_dim_a;
  if (tensor.attributes->special_output) {
    // A run-length-encoded tensor is counted, and cut, along N only.
    return T4<uint32_t>(aligned.n, 1, 1, 1).DivCeil(T4<uint32_t>(unit.n, 1, 1, 1));
  }
  const T4<uint32_t> alignment = tensor.GetMinAlignment();
  for (uint32_t d = 0; d < 4; ++d) {
    // A zero unit cannot divide, and a unit finer than the minimum alignment would let a cut fall
    // inside an aligned block.
    if (unit.dim(d) == 0 || unit.dim(d) < alignment.dim(d)) QXDK_INTERNAL_ERROR();
  }
  // Rounding up counts a partial last unit: 20 aligned rows in units of 8 give 3.
  return aligned.DivCeil(unit);
}

// Starts from no limit and only ever lowers it axis by axis, so a group with no independent
// outputs and no instructions stays unlimited.
T4<uint32_t> Q7LayerGroup::GetMaxTileDim(const layer_group_choices_t& choices) const {
  T4<uint32_t> result = kUnlimited;
  for (const Tensor* t : independent_outputs_) {
    if (!t->IsFeature()) QXDK_INTERNAL_ERROR("independent output tensor", t->name, " must be a feature");
    if (!IsReduced(*t)) result = Min(result, TensorBlockCount(*t));
  }
  if (!march_config_->resizer_input_splittable) {
    const bool from_resizer = std::any_of(input_tensors_.begin(), input_tensors_.end(), [](const Tensor* t) {
      return t->attributes->input_source == kInputFromResizer;
    });
    // One tile must span all rows and columns here; N and C stay divisible, and the minimums below
    // cannot raise H or W again.
    if (from_resizer) result.h = result.w = 1;
  }
  for (const auto& inst : insts_) {
    T4<uint32_t> limit;
    if (inst->IsLargeGlobalPooling()) {
      const bool independent = inst->GetOutputNumber() == 1 && InList(independent_outputs_, inst->outputs[0].get());
      limit = LargeGlobalPoolingLimit(*inst, independent, "");
    } else {
      limit = inst->GetComputeDim();
      if (choices.core_number == 2 && inst->GetType() == CONCAT_SPLIT && inst->GetInputNumber() >= 2) {
        // Two cores cannot share the pieces of a concatenation across its joined axis.
        const auto* concat = dynamic_cast<const ConcatSplitInst*>(inst.get());
        if (concat == nullptr) QXDK_INTERNAL_ERROR();
        // The direction is signed and indexes one of four axes, so it is checked before the cast.
        if (concat->direction < 0 || concat->direction > 3) FailInvalidDirection(concat->direction);
        limit.dim(static_cast<uint32_t>(concat->direction)) = 1;
      }
    }
    result = Min(result, limit);
  }
  return result;
}

// Unlike GetMaxTileDim, this asks only the instructions that write the independent outputs, and
// takes no account of the core number.
T4<uint32_t> LayerGroup::GetOutputTileLimit() const {
  T4<uint32_t> result = kUnlimited;
  for (const Tensor* t : independent_outputs_) {
    if (!t->IsFeature()) QXDK_INTERNAL_ERROR("independent output is not a feature?");
    if (!IsReduced(*t)) result = Min(result, TensorBlockCount(*t));
    const std::vector<const Inst*> definers = FindDefiners(insts_, t);
    // Each independent output needs exactly one writer in the group; none is as much an error as
    // several.
    if (definers.size() != 1) QXDK_INTERNAL_ERROR("tensor ", t->name, " has multi definers?");
    const Inst& inst = *definers[0];
    if (!march_config_->resizer_input_splittable && ReadsResizer(inst.inputs)) result.h = result.w = 1;
    const T4<uint32_t> limit = inst.IsLargeGlobalPooling()
                                   ? LargeGlobalPoolingLimit(inst, true, "independent output is not a feature?")
                                   : inst.GetComputeDim();
    result = Min(result, limit);
  }
  return result;
}

// Clamps `requested` to the tensor's H limit. During a trial the limit is kept, not the clamped
// answer, so one entry serves every request: with a limit of 7, a request for 16 gives 7 and a
// later one for 4 gives 4.
uint32_t LayerGroup::GetMaxSplitH(const Tensor* tensor, uint32_t requested) const {
  if (tensor->GetParent() != nullptr) QXDK_INTERNAL_ERROR("must be root tensor");
  if (trial_h_limits_ == nullptr) return std::min(requested, MaxSplitHLimit(tensor));
  // The 0 is a placeholder, filled on the next line when the entry is new. Entries hold only while
  // the group's tensors and instructions stay unchanged.
  const auto [entry, added] = trial_h_limits_->try_emplace(tensor, 0);
  if (added) entry->second = MaxSplitHLimit(tensor);
  return std::min(requested, entry->second);
}

uint32_t LayerGroup::MaxSplitHLimit(const Tensor* tensor) const {
  // An output of the group takes the H limit shared by all independent outputs, not just its own.
  if (InList(output_tensors_, tensor)) return GetOutputTileLimit().h;
  const uint32_t blocks = TensorBlockCount(*tensor).h;
  const std::vector<const Inst*> definers = FindDefiners(insts_, tensor);
  // No instruction of the group computes this tensor, so only its own units bound the cut.
  if (definers.empty()) return blocks;
  if (definers.size() > 1) QXDK_INTERNAL_ERROR("a tensor has more than one definer?");
  return std::min(blocks, definers[0]->GetComputeDim().h);
}

}  // namespace qxdk
