// The alignment-reducing move of a model tensor: a compact copy becomes the model tensor in DDR.
#pragma once

#include <memory>

#include "inst/movement_insts.h"

namespace qxdk::pass {

/// For the model input or output `tensor`, a copy with only the alignment its layout needs and a
/// move between the two (the copy is read for an input, written for an output); null when the
/// tensor is already compact and takes no part in DDR sharing.
std::shared_ptr<MoveTensorInst> MakeReduceAlignmentMove(const std::shared_ptr<Tensor>& tensor);

}  // namespace qxdk::pass
