// The index-driven kinds: Scatter, OnnxGather, GatherElements and TopKElements, each made in place.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "common/report.h"
#include "compiler/convert/layer_conversion_steps.h"
#include "compiler/convert/layer_converters.h"
#include "compiler/convert/tensor_list_conversion.h"

namespace qxdk {

namespace {

// Indices are plain integers: given without a shift (as a model's index literal usually is), they
// are read with a shift of 0, so that the quantisation checks find one shift for the whole tensor.
void GiveIndicesTheirShift(Tensor& indices) {
  Tensor& root = *indices.GetParentOrSelf();
  if (root.attributes->shifts.empty()) root.SetShift(0);
}

}  // namespace

InstList ConvertScatter(ConvertQXIR& converter, const qxir::ScatterLayer& layer) {
  CheckTensorCount(layer.name, layer.output_tensors.size(), 1, " outputs, should be 1");
  ConvertedTensors t = ConvertFeatureLists(converter, layer);
  return {std::make_shared<ScatterInst>(layer.name, t.inputs, t.outputs)};
}

InstList ConvertOnnxGather(ConvertQXIR& converter, const qxir::OnnxGatherLayer& layer) {
  // The data and indices shapes are read from the layer's first two inputs.
  if (layer.input_tensors.size() < 2)
    CheckTensorCount(layer.name, layer.input_tensors.size(), 2, " inputs, should be 2");
  if (layer.output_tensors.empty()) CheckTensorCount(layer.name, 0, 1, " outputs, should be 1");
  ConvertedTensors t = ConvertFeatureLists(converter, layer);
  auto gather = std::make_shared<OnnxGatherInst>(layer.name, t.inputs, t.outputs);
  GiveIndicesTheirShift(*t.inputs.at(1));
  // In order: the data shape, the indices shape, the axis and the two ranks.
  const std::vector<uint32_t>& data_shape = layer.input_tensors[0]->shape;
  const std::vector<uint32_t>& indices_shape = layer.input_tensors[1]->shape;
  gather->indices_ = data_shape;
  gather->gather_shape_ = indices_shape;
  gather->axis_ = layer.axis_;
  gather->gather_param_a_ = static_cast<uint32_t>(data_shape.size());
  gather->gather_param_b_ = static_cast<uint32_t>(indices_shape.size());
  return {gather};
}

InstList ConvertGatherElements(ConvertQXIR& converter, const qxir::GatherElementsLayer& layer) {
  if (layer.input_tensors.size() < 2)
    CheckTensorCount(layer.name, layer.input_tensors.size(), 2, " inputs, should be 2");
  if (layer.output_tensors.empty()) CheckTensorCount(layer.name, 0, 1, " outputs, should be 1");
  const auto ins = layer.GetInputTensors();
  const auto outs = layer.GetOutputTensors();
  auto inputs = ConvertTensorList(converter, {ins[0], ins[1]}, {FEATURE}, layer.name);
  auto outputs = ConvertTensorList(converter, {outs[0]}, {FEATURE}, layer.name);
  GiveIndicesTheirShift(*inputs.at(1));
  auto gather = std::make_shared<GatherElementsInst>(layer.name, std::move(inputs), std::move(outputs));
  gather->axis_ = layer.axis_;
  return {gather};
}

InstList ConvertTopKElements(ConvertQXIR& converter, const qxir::TopKElementsLayer& layer) {
  if (layer.input_tensors.empty()) CheckTensorCount(layer.name, 0, 1, " inputs, should be 1");
  if (layer.output_tensors.empty()) QXDK_INTERNAL_ERROR();
  auto inputs = ConvertTensorList(converter, {layer.input_tensors.front()}, {FEATURE}, layer.name);
  // An absent output (the indices, say) is left out rather than reported.
  std::vector<std::shared_ptr<Tensor>> outputs;
  for (const auto& out : layer.output_tensors) {
    if (out != nullptr) outputs.push_back(ConvertTensor(converter, out, FEATURE, {}));
  }
  auto topk = std::make_shared<TopKInst>(layer.name, std::move(inputs), std::move(outputs));
  topk->axis_ = layer.dim;
  topk->largest_ = layer.largest;
  topk->k_ = layer.k;
  topk->sorted_ = layer.sorted;
  topk->topk_flag_ = true;
  return {topk};
}

}  // namespace qxdk
