// The rule that a layer-IR constant's bytes fill its shape: the readers of .qxir models, the
// reference evaluator and every tool that takes a model from them hold a constant to it, as the
// compile and the evaluators index a constant by its shape and element type alone.
#pragma once

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "qxir/layer.h"

namespace qxdk::qxir {

/// The first constant of `model` whose bytes are not its shape's element count times its element
/// type's size, as "layer c1 (Convolution): constant w holds 3 bytes where its shape of int8 needs
/// 8"; the empty text when every constant fills its shape. A constant is an input tensor with
/// bytes that no layer of the model writes; layers and constants are taken in model order.
std::string ConstantBytesFault(const std::vector<std::shared_ptr<Layer>>& model);

/// What the .qxir readers raise for a model that reads whole but holds a constant at fault: the
/// archive is well formed, the model is not. Its text is ConstantBytesFault's, after the file's
/// name where the reader was given one.
class ConstantBytesError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

}  // namespace qxdk::qxir
