// The --shape values of an MXNet model: its input shapes, then shape inference over the graph.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

namespace qxdk {

class Inst;

/// Gives model input i (in model-input order) the dimensions `shapes[i]`, then infers the shapes
/// of every instruction in list order; an output with a zero axis stops the compile.
void ApplyMxnetInputShapes(const std::vector<std::shared_ptr<Inst>>& insts,
                           const std::vector<std::vector<uint32_t>>& shapes);

}  // namespace qxdk
