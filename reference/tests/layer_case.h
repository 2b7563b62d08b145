// Test support of the evaluator tests: tensors with integer contents, the evaluation of a one-layer
// model, and the text of the user error an evaluation ends with.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "common/report.h"
#include "qxir/layer.h"
#include "qxir/tensor.h"
#include "reference/evaluate.h"
#include "reference/values.h"

namespace qxdk::reference::testing {

using TensorPtr = std::shared_ptr<qxir::Tensor>;
using Ints = std::vector<std::int64_t>;

/// A tensor without contents (a model input or a layer output) with the given shifts.
inline TensorPtr Feature(const std::string& name, std::vector<std::uint32_t> shape,
                         qxir::Tensor::element_type_t type = qxir::Tensor::INT8,
                         std::vector<std::int32_t> shift = {0}) {
  auto t = std::make_shared<qxir::Tensor>(name, std::move(shape), type);
  t->shift = std::move(shift);
  return t;
}

/// `tensor`'s record holding `values` (one per element, stored in its element type).
inline qxir::Tensor Filled(const qxir::Tensor& tensor, const Ints& values) {
  qxir::Tensor out = tensor;
  out.data.assign(values.size() * ElementBytes(tensor.element_type), 0);
  for (std::size_t i = 0; i < values.size(); ++i) SetInt(out, i, values[i]);
  return out;
}

/// A constant tensor (weights, a bias) holding `values`.
inline TensorPtr Constant(const std::string& name, std::vector<std::uint32_t> shape, qxir::Tensor::element_type_t type,
                          const Ints& values, std::vector<std::int32_t> shift = {0}) {
  auto t = Feature(name, std::move(shape), type, std::move(shift));
  *t = Filled(*t, values);
  return t;
}

/// Evaluates the one-layer model `layer` with `inputs` (tensor and values of each model input) and
/// returns the values of its first output.
inline Ints OutputOf(const std::shared_ptr<qxir::Layer>& layer, const std::vector<std::pair<TensorPtr, Ints>>& inputs,
                     const EvaluateOptions& options = {}) {
  TensorValues given;
  for (const auto& [tensor, values] : inputs) given[tensor->name] = Filled(*tensor, values);
  const Evaluation result = Evaluate({layer}, given, options);
  const qxir::Tensor& out = result.tensors.at(layer->output_tensors.at(0)->name);
  Ints values(ElementCount(out.shape));
  for (std::size_t i = 0; i < values.size(); ++i) values[i] = GetInt(out, i);
  return values;
}

/// The text of the user error that `run` ends with, or "" when it ends without one.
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

}  // namespace qxdk::reference::testing
