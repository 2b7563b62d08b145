// The quantisation records a read model must carry: shifts of the element-wise operands and
// results, and the per-channel scales and shifts of the scaling activations.
#include "qxir/quantisation_records.h"

#include <cereal/details/helpers.hpp>
#include <cstddef>
#include <string>

#include "common/report.h"
#include "qxir/elementwise_layers.h"

namespace qxdk::qxir {
namespace {

bool IsIntegerType(Tensor::element_type_t type) {
  return type != Tensor::UNKNOWN && type != Tensor::F32 && type != Tensor::F64;
}

// The kinds whose operands are aligned at their shifts and whose result is brought to its
// output's shift: no integer tensor of theirs may leave its shift out.
bool ReadsOperandShifts(Layer::layer_type_t kind) {
  return kind == Layer::ElementwiseAdd || kind == Layer::ElementwiseSub || kind == Layer::ElementwiseMul;
}

std::size_t ChannelCount(const Tensor& tensor) { return tensor.shape.empty() ? 1 : tensor.shape.back(); }

[[noreturn]] void RefuseTensor(const Layer& layer, const char* role, const Tensor& tensor, const std::string& what) {
  throw cereal::Exception(FormatToString("layer \"", layer.name, "\" (", LayerTypeName(layer.GetLayerType()),
                                         "): ", role, " \"", tensor.name, "\" ", what));
}

void CheckTensorShifts(const Layer& layer, const char* role, const Tensor& tensor, bool needed) {
  const std::size_t channels = ChannelCount(tensor);
  const std::size_t count = tensor.shift.size();
  if (count == 0 && needed) {
    RefuseTensor(layer, role, tensor,
                 FormatToString("is ", ElementTypeName(tensor.element_type),
                                " and has no shift: it takes one shift, or one per channel (", channels, ")"));
  }
  if (count > 1 && count != channels) {
    RefuseTensor(layer, role, tensor, FormatToString("holds ", count, " shifts for ", channels, " channels"));
  }
}

// A per-channel record of the layer's own, read for every channel of its first output: one
// entry serves them all, else there is one per channel. An empty one is left to the model check
// where `empty_checked` says that its refusal there names what the layer does with it.
template <class T>
void CheckChannelRecord(const Layer& layer, const char* field, const std::vector<T>& record,
                        bool empty_checked = false) {
  if (layer.output_tensors.empty() || layer.output_tensors[0] == nullptr) return;
  const std::size_t channels = ChannelCount(*layer.output_tensors[0]);
  if (record.size() == 1 || record.size() == channels || (record.empty() && empty_checked)) return;
  throw cereal::Exception(FormatToString("layer \"", layer.name, "\" (", LayerTypeName(layer.GetLayerType()),
                                         "): ", field, " holds ", record.size(), " values for ", channels,
                                         " channels: it takes one value, or one per channel"));
}

void CheckLayerRecords(const Layer& layer) {
  if (layer.GetLayerType() == Layer::ScaleRelu) {
    const auto& relu = static_cast<const ScaleRelu&>(layer);
    CheckChannelRecord(layer, "scales", relu.scales);
    CheckChannelRecord(layer, "shifts", relu.shifts);
  } else if (layer.GetLayerType() == Layer::RESCALE) {
    const auto& rescale = static_cast<const Rescale&>(layer);
    CheckChannelRecord(layer, "output_scale", rescale.output_scale, true);
    CheckChannelRecord(layer, "output_right_shift", rescale.output_right_shift, true);
  }
}

}  // namespace

void CheckQuantisationRecords(const std::vector<std::shared_ptr<Layer>>& model) {
  for (const auto& layer : model) {
    if (layer == nullptr) continue;
    CheckLayerRecords(*layer);
    if (!ReadsOperandShifts(layer->GetLayerType())) continue;
    for (const auto& tensor : layer->input_tensors) {
      if (tensor != nullptr) CheckTensorShifts(*layer, "input", *tensor, IsIntegerType(tensor->element_type));
    }
    for (const auto& tensor : layer->output_tensors) {
      if (tensor != nullptr) CheckTensorShifts(*layer, "output", *tensor, IsIntegerType(tensor->element_type));
    }
  }
}

}  // namespace qxdk::qxir
