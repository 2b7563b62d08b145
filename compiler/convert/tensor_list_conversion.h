// The conversion of a layer's list of layer-IR tensors into instruction-level tensors, with one
// conversion mode per tensor and the last mode repeated for the rest.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "compiler/convert/convert_qxir.h"
#include "inst/tensor.h"
#include "qxir/tensor.h"

namespace qxdk {

/// Converts one non-null layer-IR tensor with one conversion mode.
using TensorConversion = std::function<std::shared_ptr<Tensor>(const std::shared_ptr<qxir::Tensor>&, int32_t mode)>;

/// One instruction-level tensor per layer tensor, in order, each converted by `converter` with
/// modes[i], or the last mode once the modes run out. `modes` must be non-empty and no longer
/// than `tensors` (internal error), so an empty tensor list is always refused. A null tensor is
/// the user's model error
/// "converting a nullptr of QXTensor, that should not be nullptr" (+ " in " + the layer's name).
std::vector<std::shared_ptr<Tensor>> ConvertTensorList(ConvertQXIR& converter,
                                                       const std::vector<std::shared_ptr<qxir::Tensor>>& tensors,
                                                       const std::vector<int32_t>& modes,
                                                       const std::string& layer_name);

/// The same rule over any single-tensor conversion.
std::vector<std::shared_ptr<Tensor>> ConvertTensorList(const TensorConversion& convert,
                                                       const std::vector<std::shared_ptr<qxir::Tensor>>& tensors,
                                                       const std::vector<int32_t>& modes,
                                                       const std::string& layer_name);

}  // namespace qxdk
