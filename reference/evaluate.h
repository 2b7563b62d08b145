// The layer IR's integer semantics: the values of every tensor of a model, computed from its inputs
// and constants layer by layer, as each layer kind defines them.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "march/interface/march_code.h"
#include "qxir/layer.h"
#include "qxir/tensor.h"

namespace qxdk::reference {

/// Tensor values by tensor name. Each entry is the tensor's record (name, shape, element type,
/// shifts, scales, model-output flag) with `data` holding its elements in the tensor's own order:
/// row-major over its shape, so a feature's elements run N, H, W, C with C innermost; host byte
/// order; one byte per element for the sub-byte types (int1 .. uint4).
using TensorValues = std::map<std::string, qxir::Tensor>;

/// What Evaluate computed.
struct Evaluation {
  /// Every tensor of the model with its values: the model inputs, the constants the layers read
  /// and every layer output.
  TensorValues tensors;
  /// The layer output tensors' names in the order they were computed (a layer's outputs in its
  /// output order, layers in an order where each comes after the layers it reads).
  std::vector<std::string> order;
};

/// The model inputs of `model`: tensors that some layer reads, that no layer writes and that hold
/// no constant contents, in the order of their first reading (layers in model order, each layer's
/// inputs in slot order), each once.
std::vector<std::shared_ptr<qxir::Tensor>> ModelInputs(const std::vector<std::shared_ptr<qxir::Layer>>& model);

/// The model outputs of `model`: the tensors written by a layer and flagged `is_model_output`, in
/// layer order and each layer's output order, each once.
std::vector<std::shared_ptr<qxir::Tensor>> ModelOutputs(const std::vector<std::shared_ptr<qxir::Layer>>& model);

/// How the evaluation computes.
struct EvaluateOptions {
  /// The march code (march/interface/march_code.h) whose arithmetic a layer takes where the march
  /// computes only an approximation of the layer's value, as its lowering does (a mean that no
  /// convolution of the march divides exactly, march/interface/mean_arithmetic.h; the first
  /// generation's stable sort of a detection post-process through a second run of its unit);
  /// kMarchUnset for every layer's exact value. Every value the march computes exactly is the same
  /// either way.
  uint32_t march = kMarchUnset;
};

/// Evaluates every layer of `model`. `inputs` holds the values of every model input by name (each
/// with the element type and the element count of the model's tensor; its shape is taken from the
/// model). A model input without values or with values of another size, a tensor read before any
/// layer writes it, a tensor two layers write, a layer of a kind that has no evaluator ("not
/// evaluated: <kind>") and a layer whose attributes its kind does not define a value for end as
/// user errors (RaiseUserError, status 2) naming the layer and its kind; nothing is guessed.
Evaluation Evaluate(const std::vector<std::shared_ptr<qxir::Layer>>& model, const TensorValues& inputs,
                    const EvaluateOptions& options = {});

}  // namespace qxdk::reference
