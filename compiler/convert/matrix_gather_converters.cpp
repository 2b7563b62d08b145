// The kinds built straight from their layer with one instruction each: Dilate, Gather, the
// int8/uint8 conversion, Tile and Gemm.
#include <memory>
#include <string>
#include <vector>

#include "common/report.h"
#include "compiler/convert/layer_conversion_steps.h"
#include "compiler/convert/layer_converters.h"
#include "compiler/convert/tensor_list_conversion.h"

namespace qxdk {

// Turns each layer into exactly one instruction, with its tensors converted as features and its
// attributes handed over almost unchanged. Most kinds use ConvertFeatureLists, which checks no
// counts, so a kind that needs a count checks it before converting. Gemm converts its two lists
// separately instead, because it fixes the number of outputs but not of inputs.
InstList ConvertDilate(ConvertQXIR& converter, const qxir::DilateLayer& layer) {
  ConvertedTensors t = ConvertFeatureLists(converter, layer);
  uint32_t type = 0;
  // The match is exact and case-sensitive: 'INT8' ends the run.
  if (layer.element_type_ == "int8") {
    type = ELEMENT_TYPE_INT8;
  } else if (layer.element_type_ == "uint8") {
    type = ELEMENT_TYPE_UINT8;
  } else {
    ReportErrorAndExit(
        "Invalid dilate element type, the element type should be 'int8' or 'uint8', the default is 'uint8'");
  }
  const HwPair<uint32_t> kernel{static_cast<uint32_t>(layer.kernel.first), static_cast<uint32_t>(layer.kernel.second)};
  return {std::make_shared<DilateInst>(layer.name, t.inputs.front(), t.outputs.front(), kernel, type)};
}

InstList ConvertGather(ConvertQXIR& converter, const qxir::GatherLayer& layer) {
  ConvertedTensors t = ConvertFeatureLists(converter, layer);
  auto gather = std::make_shared<GatherInst>(layer.name, t.inputs, t.outputs);
  // The instruction's field names do not follow the layer's, so these assignments are the only
  // record of which attribute goes where.
  gather->gather_values_a_ = layer.voxel_size;
  gather->gather_values_b_ = layer.coors_range;
  gather->gather_list_d_ = layer.norm_dims;
  gather->norm_range_ = layer.norm_range;
  gather->gather_param_a_ = layer.max_points;
  gather->gather_param_b_ = layer.max_voxel;
  return {gather};
}

InstList ConvertConvertBetweenInt8AndUint8(ConvertQXIR& converter, const qxir::ConvertBetweenInt8AndUint8Layer& layer) {
  ConvertedTensors t = ConvertFeatureLists(converter, layer);
  // Only the tensors are passed; the direction of the conversion is not given as a parameter.
  return {std::make_shared<ConvertBetweenInt8AndUint8>(layer.name, t.inputs, t.outputs)};
}

InstList ConvertTile(ConvertQXIR& converter, const qxir::TileLayer& layer) {
  // The repetition follows from the shapes of the first input and the output; further inputs
  // are dropped, a layer without one has nothing to repeat.
  CheckTensorCount(layer.name, layer.output_tensors.size(), 1, " outputs, should be 1");
  // The count is passed as 0 only when the list is empty, so this call then ends the run, while
  // two or more inputs pass.
  if (layer.input_tensors.empty()) CheckTensorCount(layer.name, 0, 1, " inputs, should be 1");
  ConvertedTensors t = ConvertFeatureLists(converter, layer);
  // An input of shape {1, 2, 4} with an output of {1, 6, 4} means three repetitions along the
  // second dimension.
  return {std::make_shared<TileInst>(layer.name, std::vector<std::shared_ptr<Tensor>>{t.inputs.front()},
                                     std::vector<std::shared_ptr<Tensor>>{t.outputs.front()})};
}

InstList ConvertGemm(ConvertQXIR& converter, const qxir::GemmLayer& layer) {
  CheckTensorCount(layer.name, layer.output_tensors.size(), 1, " outputs, should be 1");
  const auto ins = layer.GetInputTensors();
  const auto outs = layer.GetOutputTensors();
  // The role list is sized from the inputs, so layers with two or three inputs both get one
  // FEATURE per tensor. The single role for the outputs below relies on the output count checked
  // above.
  auto inputs = ConvertTensorList(converter, ins, std::vector<int32_t>(ins.size(), FEATURE), layer.name);
  auto outputs = ConvertTensorList(converter, outs, {FEATURE}, layer.name);
  return {std::make_shared<GemmInst>(layer.name, std::move(inputs), std::move(outputs), layer.alpha_, layer.beta_,
                                     layer.is_transa_, layer.is_transb_)};
}

}  // namespace qxdk
