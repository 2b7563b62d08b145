// Removing an instruction whose outputs nobody needs, and then the producers that it leaves dead.
#pragma once

#include <memory>

#include "inst/inst.h"
#include "pass/pass_manager.h"

namespace qxdk::pass {

/// Removes `inst` from pm's list when none of its outputs is read or is a model output, then tries
/// its producers, in Inst::id order (recursively); true when `inst` was removed. An `inst` no
/// longer in the list, or an input with two producers, is an internal error.
bool RemoveInstIfDead(PassManager& pm, const std::shared_ptr<Inst>& inst);

}  // namespace qxdk::pass
