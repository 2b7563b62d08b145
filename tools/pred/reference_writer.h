// The reference model that qxdk-sim -r compares a run with: an ONNX model whose graph holds one
// initializer per tensor, named after the tensor, with its values in the element type the
// simulator reads back.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "qxir/layer.h"
#include "qxir/tensor.h"
#include "reference/evaluate.h"

namespace qxdk {

/// The ONNX data type an initializer of `type` is stored as: the type's own (int8 3, uint8 2,
/// int16 5, uint16 4, int32 6, int64 7, float32 1, float64 11, uint32 12, uint64 13); the signed
/// sub-byte types as int8 and the unsigned ones as uint8, one element per byte. 0 for none.
int32_t OnnxDataType(qxir::Tensor::element_type_t type);

/// The initializer's dims of a tensor of `shape`: the shape itself up to four dims (the simulator
/// fills n, h, w, c from the right, as the compiler maps a shape onto them), and for more the
/// product of all but the last three followed by those three.
std::vector<int64_t> ReferenceDims(const std::vector<uint32_t>& shape);

/// The tensors a reference holds: every model output of `layers`, in output order; with
/// `all_layers`, every layer output in the order the evaluation computed them.
std::vector<const qxir::Tensor*> ReferenceTensors(const reference::Evaluation& evaluation,
                                                  const std::vector<std::shared_ptr<qxir::Layer>>& layers,
                                                  bool all_layers);

/// The bytes of the ONNX model holding `tensors` in order, each one initializer with its values
/// as raw data in host byte order.
std::string SerializeReferenceModel(const std::vector<const qxir::Tensor*>& tensors);

/// Writes SerializeReferenceModel(tensors) to `path` through a temporary file renamed over it.
void WriteReferenceModel(const std::string& path, const std::vector<const qxir::Tensor*>& tensors);

}  // namespace qxdk
