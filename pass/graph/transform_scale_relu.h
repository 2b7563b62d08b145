// The tensor builders of PassTransformScaleRelu.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "inst/tensor.h"

namespace qxdk::pass {

/// A root copy of `reference` named prefix + its name, its feature role reset and one shift 0;
/// `element_type` 0 keeps the reference's element type.
std::shared_ptr<Tensor> DeriveFeatureTensor(const std::string& prefix, Tensor& reference, uint32_t element_type);

/// A 1x1x1x1 literal of element type int8 (1) or int16 (2) holding `value` cut to that type, with
/// one right shift and its encoding mark cleared.
std::shared_ptr<Tensor> create_literal(const std::string& name, uint32_t element_type, int32_t value, int8_t shift);

}  // namespace qxdk::pass
