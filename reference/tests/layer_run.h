// Small fixtures for the evaluator tests: tensors built from integers, one-layer models evaluated
// from given inputs, and the text of the user error an evaluation ends with.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "common/report.h"
#include "qxir/layer.h"
#include "qxir/tensor.h"
#include "reference/evaluate.h"
#include "reference/values.h"

namespace qxdk::reference::evaltest {

using TensorPtr = std::shared_ptr<qxir::Tensor>;
using LayerPtr = std::shared_ptr<qxir::Layer>;

/// A tensor without contents: a model input or a layer output.
inline TensorPtr Tensor(const std::string& name, std::vector<std::uint32_t> shape,
                        qxir::Tensor::element_type_t type = qxir::Tensor::INT8, std::vector<std::int32_t> shift = {}) {
  auto t = std::make_shared<qxir::Tensor>(name, std::move(shape), type);
  t->shift = std::move(shift);
  return t;
}

/// `tensor`'s record holding `ints` as its elements.
inline qxir::Tensor WithInts(const qxir::Tensor& tensor, const std::vector<std::int64_t>& ints) {
  qxir::Tensor filled = tensor;
  filled.data.assign(ints.size() * ElementBytes(tensor.element_type), 0);
  for (std::size_t i = 0; i < ints.size(); ++i) SetInt(filled, i, ints[i]);
  return filled;
}

/// A constant tensor: its contents are `ints`.
inline TensorPtr Constant(const std::string& name, std::vector<std::uint32_t> shape, qxir::Tensor::element_type_t type,
                          const std::vector<std::int64_t>& ints, std::vector<std::int32_t> shift = {}) {
  auto t = Tensor(name, std::move(shape), type, std::move(shift));
  *t = WithInts(*t, ints);
  return t;
}

/// The elements of an integer tensor.
inline std::vector<std::int64_t> Ints(const qxir::Tensor& tensor) {
  std::vector<std::int64_t> ints(ElementCount(tensor.shape));
  for (std::size_t i = 0; i < ints.size(); ++i) ints[i] = GetInt(tensor, i);
  return ints;
}

/// A model input and its values.
struct Given {
  TensorPtr tensor;
  std::vector<std::int64_t> ints;
};

/// Evaluates `model` with `inputs`.
inline Evaluation EvaluateWith(const std::vector<LayerPtr>& model, const std::vector<Given>& inputs,
                               const EvaluateOptions& options = {}) {
  TensorValues values;
  for (const Given& given : inputs) values.emplace(given.tensor->name, WithInts(*given.tensor, given.ints));
  return Evaluate(model, values, options);
}

/// The elements of output `index` of a one-layer model evaluated with `inputs`.
inline std::vector<std::int64_t> RunLayer(const LayerPtr& layer, const std::vector<Given>& inputs,
                                          std::size_t index = 0) {
  const Evaluation evaluation = EvaluateWith({layer}, inputs);
  return Ints(evaluation.tensors.at(layer->output_tensors.at(index)->name));
}

/// The text of the user error `run` ends with, or "" when it ends without one.
template <class F>
std::string ErrorOf(F run) {
  ScopedUserErrorsAsExceptions as_exceptions;
  try {
    run();
  } catch (const UserError& e) {
    return e.text();
  }
  return "";
}

}  // namespace qxdk::reference::evaltest
