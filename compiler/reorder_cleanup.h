// The list rewrites that follow the layout search: N-outermost copies of batched model inputs and
// outputs, and the removal of reorders that change nothing.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "inst/inst.h"
#include "march/interface/march_config.h"

namespace qxdk {

/// A model input or output with N > 1 whose layout puts another axis outermost takes the NHWC
/// order of its layout's block; a "move_" + name + "_to_NHWC" converts between it and a copy
/// "moved_" + name in the chosen layout, which the graph reads or writes instead.
void InsertModelIoBatchMoves(std::vector<std::shared_ptr<Inst>>& insts);

/// Drops reorders between equal layouts, turns second-generation reorders between layouts of one
/// block into moves, and drops a reorder whose target layout is found up its chain of reorders.
void SubpassDeleteStupidReorder(std::vector<std::shared_ptr<Inst>>& insts, const MarchConfig& march);

/// The nearest tensor up the chain of reorders that write `x` whose layout is `layout`; null
/// when there is none.
std::shared_ptr<Tensor> FindTensorInLayoutThroughReorders(const std::vector<std::shared_ptr<Inst>>& insts,
                                                          const Tensor& x, uint32_t layout);

}  // namespace qxdk
