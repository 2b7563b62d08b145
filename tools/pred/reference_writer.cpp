// The ONNX reference model of qxdk-pred, over the simulator's own schema of the file.
#include "tools/pred/reference_writer.h"

#include <cstring>

#include "common/report.h"
#include "reference/values.h"
#include "sim/onnx_min.pb.h"
#include "tools/common/tool_files.h"

namespace qxdk {

// Turns evaluated tensors into an ONNX model file. ReferenceTensors picks tensors out of an
// evaluation by name, SerializeReferenceModel gives each one a type code, dims and raw bytes
// through OnnxDataType and ReferenceDims, and WriteReferenceModel puts the result on disk. The
// tensors travel as pointers into the evaluation's map, so the evaluation must stay alive and
// unchanged until serialisation is done. A type code of 0 is the mark for a type ONNX output
// cannot hold, and the serialiser ends the run on it.
int32_t OnnxDataType(qxir::Tensor::element_type_t type) {
  switch (type) {
    case qxir::Tensor::F32:
      return 1;
    case qxir::Tensor::UINT8:
    case qxir::Tensor::UINT1:
    case qxir::Tensor::UINT2:
    case qxir::Tensor::UINT4:
      return 2;
    case qxir::Tensor::INT8:
    case qxir::Tensor::INT1:
    case qxir::Tensor::INT2:
    case qxir::Tensor::INT4:
      return 3;
    case qxir::Tensor::UINT16:
      return 4;
    case qxir::Tensor::INT16:
      return 5;
    case qxir::Tensor::INT32:
      return 6;
    case qxir::Tensor::INT64:
      return 7;
    case qxir::Tensor::F64:
      return 11;
    case qxir::Tensor::UINT32:
      return 12;
    case qxir::Tensor::UINT64:
      return 13;
    default:
      return 0;
  }
}

// A shape {2, 4, 3, 5, 7} multiplies its first two dims and gives {8, 3, 5, 7}. An empty shape
// gives no dims at all. The product runs in 64 bits, wider than the dims.
std::vector<int64_t> ReferenceDims(const std::vector<uint32_t>& shape) {
  if (shape.size() <= 4) return std::vector<int64_t>(shape.begin(), shape.end());
  int64_t leading = 1;
  for (size_t i = 0; i + 3 < shape.size(); ++i) leading *= shape[i];
  return {leading, shape[shape.size() - 3], shape[shape.size() - 2], shape[shape.size() - 1]};
}

std::vector<const qxir::Tensor*> ReferenceTensors(const reference::Evaluation& evaluation,
                                                  const std::vector<std::shared_ptr<qxir::Layer>>& layers,
                                                  bool all_layers) {
  std::vector<std::string> names;
  if (all_layers) {
    names = evaluation.order;
  } else {
    for (const auto& output : reference::ModelOutputs(layers)) names.push_back(output->name);
  }
  std::vector<const qxir::Tensor*> tensors;
  for (const std::string& name : names) {
    const auto found = evaluation.tensors.find(name);
    QXDK_CHECK(found != evaluation.tensors.end(), "the evaluation holds no tensor ", name);
    // Points at the map's own value, not a copy; the order of `names` becomes the order of the
    // initializers.
    tensors.push_back(&found->second);
  }
  return tensors;
}

std::string SerializeReferenceModel(const std::vector<const qxir::Tensor*>& tensors) {
  onnx_min::ModelProto model;
  onnx_min::GraphProto& graph = *model.mutable_graph();
  for (const qxir::Tensor* tensor : tensors) {
    const int32_t data_type = OnnxDataType(tensor->element_type);
    if (data_type == 0) {
      ReportErrorAndExit("tensor ", tensor->name, " has the element type ", qxir::ElementTypeName(tensor->element_type),
                         ", which a reference model cannot hold");
    }
    const size_t count = reference::ElementCount(tensor->shape);
    const size_t bytes = reference::ElementBytes(tensor->element_type);
    // Both copies below rely on this size: an int16 tensor of 1x1x2x3 must hold 12 bytes.
    QXDK_CHECK(tensor->data.size() == count * bytes, "tensor ", tensor->name, " holds ", tensor->data.size(),
               " bytes for ", count, " elements");
    onnx_min::TensorProto& initializer = *graph.add_initializer();
    initializer.set_name(tensor->name);
    initializer.set_data_type(data_type);
    for (const int64_t dim : ReferenceDims(tensor->shape)) initializer.add_dims(dim);
    std::string raw(tensor->data.size(), '\0');
    // The range test needs the sub-byte types to stay next to each other in the enum. GetInt
    // extends the sign, so an int4 -1 held as 0x0f is written as 0xff.
    if (tensor->element_type >= qxir::Tensor::INT1 && tensor->element_type <= qxir::Tensor::UINT4) {
      // A sub-byte element keeps its value in its byte's low bits; the simulator reads whole bytes.
      for (size_t i = 0; i < count; ++i) raw[i] = static_cast<char>(reference::GetInt(*tensor, i));
    } else if (!raw.empty()) {
      std::memcpy(raw.data(), tensor->data.data(), raw.size());
    }
    initializer.set_raw_data(std::move(raw));
  }
  std::string bytes;
  QXDK_CHECK(model.SerializeToString(&bytes), "the reference model does not serialise");
  return bytes;
}

void WriteReferenceModel(const std::string& path, const std::vector<const qxir::Tensor*>& tensors) {
  const std::string bytes = SerializeReferenceModel(tensors);
  WriteFileReplacing(path, std::vector<uint8_t>(bytes.begin(), bytes.end()));
}

}  // namespace qxdk
