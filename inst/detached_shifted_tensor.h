// MakeDetachedShiftedTensor: a root copy of a tensor with its own attributes, a new name, one
// shift and an element type, for the partial results of split operands.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "inst/tensor.h"

namespace qxdk {

/// A clone of `source` detached from its parent (a root with its own attributes and data), named
/// `name`, with the one shift `shift`, element type `element_type` and the normal feature role.
std::shared_ptr<Tensor> MakeDetachedShiftedTensor(const std::string& name, const std::shared_ptr<Tensor>& source,
                                                  int8_t shift, uint32_t element_type);

}  // namespace qxdk
