// The second generation's lowering of COMPOSITE: one strided slice fill per grid cell that the
// written output region meets.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <vector>

#include "common/t4.h"

namespace qxdk {

class Inst;
class Tensor;
class V31Config;

/// Appends to `result` the fills that interleave the cells of `composite`'s grid {rows, columns}
/// into its only output: cell k (row-major) reads `cell_inputs[k]` over `cell_regions[k]` (root
/// coordinates, the extent of the whole written region). The fills come in phase order, starting
/// at the phase of the written region's first row and column; a phase without rows or columns in
/// the written region, or one that misses its reference extent, gets none.
void BuildCompositeFills(std::vector<std::shared_ptr<Inst>>& result, const V31Config& config, const Inst& composite,
                         const std::vector<std::shared_ptr<Tensor>>& cell_inputs, const std::vector<Roi>& cell_regions,
                         const std::array<uint32_t, 2>& grid);

}  // namespace qxdk
