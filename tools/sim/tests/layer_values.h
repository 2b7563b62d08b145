// The integers a layer-IR model's layers define, computed by direct loops over their inputs,
// weights and biases: what the whole-road tests hold the simulator's outputs to.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "qxir/layer.h"

namespace qxdk {

/// A tensor's integers in the row-major order of its shape (NHWC for a 4-D feature).
struct LayerValues {
  std::vector<std::uint32_t> shape;
  std::vector<std::int32_t> data;
};

using TensorValues = std::map<const qxir::Tensor*, LayerValues>;

/// Evaluates `layers` in order; `values` holds the model inputs on entry and every layer output
/// on return. A kind without a loop here fails the test and leaves its outputs out.
void EvaluateLayers(const std::vector<std::shared_ptr<qxir::Layer>>& layers, TensorValues& values);

}  // namespace qxdk
