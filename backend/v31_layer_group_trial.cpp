// The second-generation trial's helpers for code generation: operand binding, cost counters,
// transfer marks and pre-free store timing.
#include "backend/v31_layer_group_trial.h"

#include "backend/layer_group_run_info.h"
#include "common/report.h"
#include "inst/inst.h"

namespace qxdk {

// Five code-generation entry points of the layer group trial, each consisting of a single
// QXDK_NOT_IMPLEMENTED report that carries the function's own name. Their parameters are unnamed,
// so no argument is read or changed, and they neither share state nor call one another.
// PlaceInstOperands builds no operand list and leaves the tensor map as it was.
std::vector<std::shared_ptr<Inst>> PlaceInstOperands(const LayerGroup&, const std::shared_ptr<Inst>&,
                                                     const LayerGroup::TryAllocationResult&, TileTensorMap&) {
  QXDK_NOT_IMPLEMENTED("PlaceInstOperands");
}

void AccumulateInstCosts(const LayerGroup&, LayerGroup::TryAllocationResult&,
                         const std::vector<std::shared_ptr<Inst>>&) {
  QXDK_NOT_IMPLEMENTED("AccumulateInstCosts");
}

void MarkLoadFakeCompression(const LayerGroup&, Inst&) { QXDK_NOT_IMPLEMENTED("MarkLoadFakeCompression"); }

void MarkStoreFakeCompression(const LayerGroup&, const LayerGroup::TryAllocationResult&, Inst&) {
  QXDK_NOT_IMPLEMENTED("MarkStoreFakeCompression");
}

void SchedulePrefreeStore(const LayerGroup&, LayerGroupRunInfo&, const std::shared_ptr<Inst>&) {
  QXDK_NOT_IMPLEMENTED("SchedulePrefreeStore");
}

}  // namespace qxdk
