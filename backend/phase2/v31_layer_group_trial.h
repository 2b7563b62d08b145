// What the second-generation layer group's trial lends to the code generation around it: binding
// an instruction's SRAM operands to the trial's placements (with the two-unit split of shared
// convolutions), the cost counters of an instruction list, the fake-compression marks of loads
// and stores, and the timing of a pre-free store on the group's SRAM slice timeline.
#pragma once

#include <memory>
#include <vector>

#include "backend/layer_group/layer_group.h"
#include "common/tqf_base.h"

namespace qxdk {

class Inst;
class Tensor;
struct LayerGroupRunInfo;

/// The instructions to emit for `inst` once its SRAM tensors are bound to the places of
/// `result`: the Inst itself, a bundle of its two convolution-unit halves, or two Insts that
/// address the two copies of dual-allocated operands. `kept` maps kept-in-SRAM tensors to their
/// SRAM children; an entry leaves the map when its tensor is bound.
std::vector<std::shared_ptr<Inst>> PlaceInstOperands(const LayerGroup& group, const std::shared_ptr<Inst>& inst,
                                                     const LayerGroup::TryAllocationResult& result,
                                                     TileTensorMap& kept);

/// The tensors a large global pooling addresses, one per input and output, with its regions made
/// to fit the march's address list; `aligned_split` when the transfers take the aligned split.
std::vector<Tensor*> ExpandLargeGlobalPooling(const LayerGroup& group, Inst& inst, bool aligned_split);

/// Sets the nine cost counters of `result` from `insts` (loads of features, other loads, stores,
/// convolutions and bundles, the rest), checking the marks of every load and store. A result
/// whose status is not SUCCESS is an internal error. `estimates`, when given, holds the march's
/// estimate of each instruction of `insts`, already made: the instructions are not estimated
/// again.
void AccumulateInstCosts(const LayerGroup& group, LayerGroup::TryAllocationResult& result,
                         const std::vector<std::shared_ptr<Inst>>& insts,
                         const std::vector<std::shared_ptr<TQFBase>>* estimates = nullptr);

/// Checks the kept-tensor mark of the load `load` and sets its fake-compression mark when its root
/// tensor is one the group compresses. An Inst that is no load is the internal error
/// "not load inst?".
void MarkLoadFakeCompression(const LayerGroup& group, Inst& load);

/// The same for the store `store` under the choices of `result`; an Inst that is no store is the
/// internal error "not store inst?".
void MarkStoreFakeCompression(const LayerGroup& group, const LayerGroup::TryAllocationResult& result, Inst& store);

/// Places the pre-free store `store` on the slice timeline of `run_info`: it starts when every
/// slice it reads is free and holds them until it ends. A store that cannot end inside the group
/// or after the last recorded use of its tensor throws LgException "Invalid end cycle.".
void SchedulePrefreeStore(const LayerGroup& group, LayerGroupRunInfo& run_info, const std::shared_ptr<Inst>& store);

}  // namespace qxdk
