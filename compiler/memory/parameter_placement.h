// Placement of the parameter tensors (weights, biases, literals) of a scheduled graph in the
// parameter region, the last placement step of the DDR allocation.
#pragma once

#include <memory>
#include <vector>

namespace qxdk {

class Compiler;
class Inst;

/// Appends the parameter roots of `order` (and the assembler buffers) to `Compiler::ddr_tensors`
/// and places each parameter in the parameter region, in first-use order.
void PlaceParameters(Compiler& compiler, bool use_compressed_size, const std::vector<std::shared_ptr<Inst>>& order);

}  // namespace qxdk
