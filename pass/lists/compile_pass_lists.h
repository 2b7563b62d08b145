// The eight pass lists of a compile (A to H), made from the catalogue by class.
#pragma once

#include "pass/pass_manager.h"

namespace qxdk::pass {

/// The lists in the order a compile runs them; D runs only with the "sort-layer" switch.
enum class CompilePassList : char { A = 'A', B = 'B', C = 'C', D = 'D', E = 'E', F = 'F', G = 'G', H = 'H' };

/// New pass objects of `list`, in run order (a class standing twice is made twice).
PassList MakeCompilePassList(CompilePassList list);

}  // namespace qxdk::pass
