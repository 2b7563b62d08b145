// The factory of the pass catalogue: a new object of any catalogued pass class.
#pragma once

#include <memory>

#include "pass/passes.h"

namespace qxdk::pass {

/// A new object of the class of `id`; `flag` is the constructor argument of the BOOL classes
/// (ignored by the others).
std::shared_ptr<Pass> MakePass(PassId id, bool flag = false);

}  // namespace qxdk::pass
