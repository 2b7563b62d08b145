// What the model front ends share about the instruction graph they build: the first tensor a
// graph node produced.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "inst/tensor.h"

namespace qxdk {

/// The first tensor of node `node`'s output list (sharing ownership), or null when that list is
/// empty. A node index past the lists throws std::out_of_range.
std::shared_ptr<Tensor> GetFirstNodeOutput(const std::vector<std::vector<std::shared_ptr<Tensor>>>& node_outputs,
                                           uint32_t node);

}  // namespace qxdk
