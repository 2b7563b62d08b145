// The check of an instruction graph against the march's model restrictions.
#pragma once

#include <cstdint>

#include "pass/pass_manager.h"

namespace qxdk::pass {

/// Checks the graph of `pm` in `phase` (0 before the layout steps, 1 after them). An unsupported
/// construct is reported as an unsupported model (status 1); returns when the model passes.
void CheckModelLegality(PassManager& pm, uint32_t phase);

}  // namespace qxdk::pass
