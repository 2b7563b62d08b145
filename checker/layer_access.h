// Access to a layer's attributes and tensors for the layer checkers: the layer seen as its concrete
// class, and the tests that the tensor entries a checker reads are there.
#pragma once

#include <algorithm>
#include <cstddef>
#include <string>

#include "checker/checker_helpers.h"
#include "checker/checker_manager.h"
#include "common/report.h"
#include "qxir/layer.h"

namespace qxdk::checker {

/// The layer as the class of its kind; a layer object of another class is an internal error
/// with `message` (the checker sets hand each checker only the kinds it is registered for).
template <class LayerClass>
QXDK_REPORTS_AT_CALLER const LayerClass& LayerAs(const qxir::Layer& layer, const char* message = "") {
  const auto* typed = dynamic_cast<const LayerClass*>(&layer);
  if (typed == nullptr) QXDK_INTERNAL_ERROR(message);
  return *typed;
}

/// The tensor in `slot` of `tensors` (the caller has checked that the slot exists); records the
/// null-tensor message for "<role> <slot>" and returns null when the entry is empty.
inline const qxir::Tensor* PresentTensor(const std::vector<std::shared_ptr<qxir::Tensor>>& tensors, size_t slot,
                                         const char* role, const qxir::Layer& layer, CheckerManager& manager) {
  const qxir::Tensor* tensor = tensors[slot].get();
  if (tensor == nullptr) manager.AddErrorMessage(MakeNullTensorMessage(FormatToString(role, " ", slot)), layer.name);
  return tensor;
}
inline const qxir::Tensor* PresentInput(const qxir::Layer& layer, size_t slot, CheckerManager& manager) {
  return PresentTensor(layer.input_tensors, slot, "input", layer, manager);
}
inline const qxir::Tensor* PresentOutput(const qxir::Layer& layer, size_t slot, CheckerManager& manager) {
  return PresentTensor(layer.output_tensors, slot, "output", layer, manager);
}

/// True when none of the first `inputs` input entries and the first `outputs` output entries is
/// null (entries past the end of a list are not asked for). Otherwise records "Tensor input <i>
/// cannot be null" or "Tensor output <i> cannot be null" for each null entry, in list order, and
/// returns false.
inline bool CheckTensorsPresent(const qxir::Layer& layer, CheckerManager& manager, size_t inputs, size_t outputs) {
  bool present = true;
  for (size_t i = 0; i < std::min(inputs, layer.input_tensors.size()); ++i) {
    if (layer.input_tensors[i] != nullptr) continue;
    manager.AddErrorMessage(MakeNullTensorMessage(FormatToString("input ", i)), layer.name);
    present = false;
  }
  for (size_t i = 0; i < std::min(outputs, layer.output_tensors.size()); ++i) {
    if (layer.output_tensors[i] != nullptr) continue;
    manager.AddErrorMessage(MakeNullTensorMessage(FormatToString("output ", i)), layer.name);
    present = false;
  }
  return present;
}

/// CheckTensorsPresent over every input and output entry of the layer.
inline bool CheckAllTensorsPresent(const qxir::Layer& layer, CheckerManager& manager) {
  return CheckTensorsPresent(layer, manager, layer.input_tensors.size(), layer.output_tensors.size());
}

}  // namespace qxdk::checker
