// Shape helpers that the layer builders share: 2-D pairs, pooling output shapes, broadcasting
// and the text of a shape in messages.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "qxir/attr_types.h"
#include "qxir/tensor.h"

namespace qxir_helper {

namespace qxir = qxdk::qxir;

/// (height, width) of the layer IR's 2-D attributes.
using Shape2D = qxir::SpatialPair;

/// A two-element list as (height = first, width = second); any other length raises.
Shape2D ToShape2D(const std::vector<std::int32_t>& values);

/// N, out_h, out_w, C of a 2-D pooling over a 4-dimensional shape (padding on both sides).
/// Sizes are computed in 64 bits: a window larger than the padded input and a stride below 1
/// raise instead of wrapping.
std::vector<std::uint32_t> InferPoolingOutputShape(const std::vector<std::uint32_t>& shape, Shape2D kernel,
                                                   Shape2D stride, Shape2D padding, bool ceil);

/// The shapes aligned at their last dimension, each dimension the larger one (no compatibility
/// check).
std::vector<std::uint32_t> BroadcastShapes(const qxir::Tensor& a, const qxir::Tensor& b);

/// The values in decimal joined by "," (unsigned, resp. signed).
std::string FormatUIntList(const std::vector<std::uint32_t>& values);
std::string FormatIntList(const std::vector<std::int32_t>& values);

}  // namespace qxir_helper
