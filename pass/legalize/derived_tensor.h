// A tensor derived from another for a rewrite: a root copy with its own name, one shift and its
// own element type.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "inst/tensor.h"

namespace qxdk::pass {

/// A root copy of `source` (clone, then detached) named `name`, with the single shift `shift`,
/// element type `element_type` and no model role. Dims, mapper and kind come from `source`.
std::shared_ptr<Tensor> MakeDerivedTensor(const std::string& name, Tensor& source, int8_t shift, uint32_t element_type);

}  // namespace qxdk::pass
