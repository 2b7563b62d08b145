// The second-generation correlation lowering.
#pragma once

#include "pass/pass_manager.h"

namespace qxdk::pass {

/// Rewrites every correlation of `pm` not lowered yet into an int16 correlation over aligned
/// inputs, an optional strided slice and an averaging product, with its work buffers attached as
/// further inputs; one change per correlation rewritten.
void LowerCorrelations(PassManager& pm);

}  // namespace qxdk::pass
