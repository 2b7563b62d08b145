// The steps of PassPreProcessDpp that other passes' tests and the sort routes reach.
#pragma once

#include "pass/pass_manager.h"

namespace qxdk::pass {

/// Emulates the stable sort of the detection post-process on a march whose unit does not sort
/// stably by itself; does nothing where it does.
void StableSortDpp(PassManager* pm);

}  // namespace qxdk::pass
