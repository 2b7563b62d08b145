// The move that takes the place of a transpose that changes nothing: a slice-fill copying the
// whole input into the whole output.
#pragma once

#include <memory>

#include "inst/shape_insts.h"

namespace qxdk::pass {

/// "Inserted_Move_" + `in`'s name from `in` to `out` (both shared, not copied), windows covering
/// each tensor's real dims with step 1, linked to `replaced`'s original (or to `replaced`). Both
/// tensors must have mappers ("should SetRealDimVectorAndMapper first"; `out` is checked first).
std::shared_ptr<SliceFillInst> MakeWholeTensorMove(Inst& replaced, const std::shared_ptr<Tensor>& in,
                                                   const std::shared_ptr<Tensor>& out);

}  // namespace qxdk::pass
