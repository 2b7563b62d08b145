// The tensor selections of the residency choices of a trial: the tensors in SRAM at a group's
// beginning that must be freed first, the features that may stay in SRAM after it, the selector
// that recomputes the kept features during a trial, and the large-kernel convolution inputs.
#pragma once

#include <memory>
#include <set>
#include <vector>

#include "backend/layer_group/layer_group.h"

namespace qxdk {

class Inst;
class MarchConfig;

/// Tensors by id from the smallest: the order of every selection here.
using TensorIdOrderedSet = std::set<const Tensor*, TensorIdLess>;

/// The tensors resident in SRAM when `group` begins (the last tensor of every placement of its
/// beginning allocator), by id from the smallest.
std::vector<const Tensor*> ResidentTensors(const LayerGroup& group);

/// The resident tensors that must be freed before `group` runs: members of its in-place groups
/// other than their last, inputs of the first instruction of a DDR group, and tensors in
/// conflict with one resident tensor already kept. Given the instructions `insts` of the segment, a
/// second-generation map of at least 128 KiB that a 1 x 1 convolution of a depthwise convolution's
/// output wrote stays when it lies in other slices than the kept tensor it conflicts with.
TensorIdOrderedSet CollectForcedPrefreeTensors(const LayerGroup& group,
                                               const std::vector<std::shared_ptr<Inst>>* insts = nullptr);

/// The outputs of `group` that may stay in SRAM for the instructions after it, in the order of
/// its output tensors; with `store` every user must lie within the look-ahead.
std::vector<const Tensor*> CollectKeepInSramCandidates(const LayerGroup& group,
                                                       const std::vector<std::shared_ptr<Inst>>& insts, bool store);

/// The tensors of `group` that no store of the group writes to DDR: those that need no SRAM, and
/// the outputs it keeps complete in SRAM for the groups after it, which read them from there.
LgTensorSet UnstoredTensors(const LayerGroup& group);

/// The features among `tensors` that are the first input of a convolution or 3-D convolution of
/// `insts` whose kernel the march calls large (IsLargeConvKernel, IsLargeConv3dKernel). A large-kernel
/// convolution that reads one of them through another input must read a feature first.
LgTensorSet CollectLargeKernelInputs(const MarchConfig& march, const LgTensorSet& tensors,
                                     const std::vector<std::shared_ptr<Inst>>& insts);

/// The keep selector of one residency combination: called with (flag, choices) it recomputes the
/// driver's kept features when the flag changed since the last call and copies them into
/// `choices`. `driver_choices` and the cached flag belong to the driver.
struct KeepSelectorState {
  bool cached_flag = false;
};
void KeepSelector(LayerGroup& group, layer_group_choices_t& driver_choices,
                  const std::vector<std::shared_ptr<Inst>>& insts, bool store_in_ram, KeepSelectorState& state,
                  bool flag, layer_group_choices_t& choices);

/// Calls the keep selector of `choices` (when set) with `flag`; whether the keep list is not empty
/// afterwards. Without a selector: true.
bool CallKeepSelector(layer_group_choices_t& choices, bool flag);

}  // namespace qxdk
