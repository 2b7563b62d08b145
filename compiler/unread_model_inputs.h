// The model inputs that no result reads: still inputs of the packed model.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <vector>

#include "march/interface/compiler_options.h"
#include "march/interface/march_config.h"

namespace qxdk {

class Tensor;

/// The inputs of `model_inputs` (by input index, as the passes last saw them) whose index no model
/// input of `ddr_tensors` holds: inputs that no result reads, which the instructions left out. Each
/// is made ready for its feature record: stored in DDR at the start of its own input region, in the
/// native layout the model's inputs ask for (NHWC unless NCHW) with its real dims, unless a later
/// step left it out after its layout was decided, and with no dynamic N. An input from the resizer
/// or the pyramid cannot be left unread: it ends in an unsupported-model error naming it.
std::vector<std::shared_ptr<Tensor>> DescribeUnreadModelInputs(
    const std::map<int32_t, std::shared_ptr<Tensor>>& model_inputs,
    const std::vector<std::shared_ptr<Tensor>>& ddr_tensors, const MarchConfig& march, const CompilerOptions& options);

}  // namespace qxdk
