// The first output of a graph node for the model front ends.
#include "frontend/frontend_helpers.h"

namespace qxdk {

std::shared_ptr<Tensor> GetFirstNodeOutput(const std::vector<std::vector<std::shared_ptr<Tensor>>>& node_outputs,
                                           uint32_t node) {
  const std::vector<std::shared_ptr<Tensor>>& outputs = node_outputs.at(node);
  return outputs.empty() ? nullptr : outputs.front();
}

}  // namespace qxdk
