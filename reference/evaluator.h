// What one layer kind's evaluator sees: the layer, its inputs' values and the outputs it fills; and
// the table of evaluators by kind (reference/evaluators.def).
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "qxir/layer.h"
#include "qxir/tensor.h"
#include "reference/evaluate.h"

namespace qxdk::reference {

/// The values one layer works on. Inputs are read by slot (the layer's `input_tensors` order);
/// outputs are the layer's output records with zeroed contents of their shape's size, filled by
/// the evaluator.
/// Who writes and who reads each tensor of the model, by name.
struct ModelLinks {
  std::map<std::string, const qxir::Layer*> writer;
  std::map<std::string, std::size_t> readers;
};

class LayerValues {
 public:
  LayerValues(const qxir::Layer& layer, const TensorValues& known, const ModelLinks* links = nullptr,
              uint32_t march = kMarchUnset);

  const qxir::Layer& layer() const { return layer_; }
  /// The march whose arithmetic the evaluation takes (EvaluateOptions::march).
  uint32_t march() const { return march_; }

  /// The number of input slots of the layer, empty slots included.
  std::size_t InputCount() const { return layer_.input_tensors.size(); }
  /// Whether slot `i` exists and holds a tensor.
  bool HasInput(std::size_t i) const;
  /// The values of input slot `i`: a model input, a constant (its own contents) or an earlier
  /// layer's output. An absent slot is a user error naming the layer.
  const qxir::Tensor& Input(std::size_t i) const;

  std::size_t OutputCount() const { return outputs_.size(); }
  /// Output `i`, to be filled; its `data` already holds ElementCount x element size zero bytes.
  qxir::Tensor& Output(std::size_t i);

  /// Whether input `i` is the first output of a convolution (plain, scale-quantised, transposed or
  /// three-dimensional, or a scale-quantised linear layer) that this layer alone reads: a ReLU
  /// there is the convolution's own rectifier.
  bool SoleReaderOfConvolutionOutput(std::size_t i) const;

  /// Ends the evaluation with a user error: "layer <name> (<kind>): <message>".
  [[noreturn]] void Fail(const std::string& message) const;

  /// Takes the filled outputs.
  std::vector<qxir::Tensor> TakeOutputs() { return std::move(outputs_); }

 private:
  const qxir::Layer& layer_;
  const TensorValues& known_;
  const ModelLinks* links_;
  uint32_t march_;
  std::vector<qxir::Tensor> outputs_;
};

/// One layer kind's evaluator: reads the layer's attributes (the layer is of the kind the table
/// row names) and its inputs, and fills every output.
using LayerEvaluator = void (*)(const qxir::Layer& layer, LayerValues& values);

/// The evaluator of a kind code, or null when none is built for it.
LayerEvaluator FindEvaluator(qxir::Layer::layer_type_t kind);

// The evaluators of the table, declared from it.
#define QXDK_REFERENCE_EVALUATOR(type_name, function) void function(const qxir::Layer& layer, LayerValues& values);
#include "reference/evaluators.def"

}  // namespace qxdk::reference
