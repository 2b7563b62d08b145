// The maker of a concat that gives the joined result a tensor of its own.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "inst/view_insts.h"

namespace qxdk::pass {

/// A concat of `inputs` along `direction` (0 N, 1 H, 2 W, 3 C) with a new output tensor
/// "output_of_concat_inst_" + the Inst's id: input 0's extent with the extent along `direction`
/// summed over all inputs.
std::shared_ptr<ConcatSplitInst> MakeConcatInst(std::string name, int32_t direction,
                                                std::vector<std::shared_ptr<Tensor>> inputs);

}  // namespace qxdk::pass
