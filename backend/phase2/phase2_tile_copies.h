// Copies of the tile instructions of a phase-2 trial, so that the trials of one tiling that
// differ only in their scheduling or slice-sharing choices make the tiles and their dependences
// once: the copies name new tensors where the tiles name tensors made for them and the same
// tensors elsewhere, and keep the order of creation of both.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "backend/depgraph/dep_graph.h"

namespace qxdk {

class Inst;

/// A relation between the instructions of a list by position: each source with its dependents,
/// in the order of the map the relation was read from.
using PositionDependences = std::vector<std::pair<uint32_t, std::vector<uint32_t>>>;

/// Whether CopyTileInsts can copy `insts`: none is a bundle or names tensors besides its inputs
/// and outputs, and every tensor with the id `first_tensor_id` or a larger one is a child.
bool TileInstsCopyable(const std::vector<std::shared_ptr<Inst>>& insts, uint32_t first_tensor_id);

/// A copy of every instruction of `insts`, in the same order, with the same fields and original
/// Inst: the tensors with the id `first_tensor_id` or a larger one are copied (one copy each, its
/// users sharing it), the others shared. Instructions and tensors are copied in the order they
/// were made, so that the copies' ids keep the order of the sources'.
std::vector<std::shared_ptr<Inst>> CopyTileInsts(const std::vector<std::shared_ptr<Inst>>& insts,
                                                 uint32_t first_tensor_id);

/// Empty when `made` (with `made_first_tensor_id`) is what `kept` (with `kept_first_tensor_id`)
/// would copy to: the same instructions in the same order and order of creation, with the same
/// fields, naming tensors that are equal field by field and shared alike; else what differs first.
std::string DescribeTileInstsDifference(const std::vector<std::shared_ptr<Inst>>& kept, uint32_t kept_first_tensor_id,
                                        const std::vector<std::shared_ptr<Inst>>& made, uint32_t made_first_tensor_id);

/// `relation` over the instructions `insts` by their positions.
PositionDependences DependencesByPosition(const std::vector<std::shared_ptr<Inst>>& insts,
                                          const InstDependenceMap& relation);

/// The relation `positions` over the instructions `insts`.
InstDependenceMap DependencesOfPositions(const std::vector<std::shared_ptr<Inst>>& insts,
                                         const PositionDependences& positions);

}  // namespace qxdk
