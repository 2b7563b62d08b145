// The def-use and anti-dependence relations between the instructions that phase-2 code generation
// produced for a layer group, found through the H blocks of their tensors.
#pragma once

#include <memory>
#include <vector>

#include "backend/depgraph/dep_graph.h"
#include "backend/layer_group/layer_group.h"

namespace qxdk {

/// Fills the two empty maps for `insts` (the generated list, in generation order) of `group`
/// under `trial`: a reader depends on the writer of every block it reads (def-use); a writer that
/// evicts a block (the tensor's SRAM holds as many blocks as its peak requirement allows) or
/// starts a new cycle of blocks must wait for the readers of what it replaces (anti-dependence),
/// and the filters of one detection post-process run in the order of the boxes they write.
void BuildPhase2Dependences(const LayerGroup& group, InstDependenceMap& def_use, InstDependenceMap& anti_dep,
                            const LayerGroup::TryAllocationResult& trial,
                            const std::vector<std::shared_ptr<Inst>>& insts);

}  // namespace qxdk
