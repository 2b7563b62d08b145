// Steps shared by the converters of the remaining layer kinds.
#include "compiler/convert/layer_conversion_steps.h"

#include "common/report.h"
#include "compiler/convert/layer_converters.h"
#include "compiler/convert/tensor_list_conversion.h"

namespace qxdk {

void CheckLayerCounts(const qxir::Layer& layer, size_t inputs, const char* input_ending, size_t outputs) {
  CheckTensorCount(layer.name, layer.input_tensors.size(), inputs, input_ending);
  if (layer.output_tensors.size() != outputs) {
    ReportErrorAndExit(layer.name, " has ", layer.output_tensors.size(), " outputs, should be ", outputs);
  }
}

ConvertedTensors ConvertFeatureLists(ConvertQXIR& converter, const qxir::Layer& layer) {
  const auto ins = layer.GetInputTensors();
  const auto outs = layer.GetOutputTensors();
  return {ConvertTensorList(converter, ins, {FEATURE}, layer.name),
          ConvertTensorList(converter, outs, {FEATURE}, layer.name)};
}

ConvertedTensors ConvertOneInOneOut(ConvertQXIR& converter, const qxir::Layer& layer) {
  CheckLayerCounts(layer, 1, " inputs, should be 1");
  return ConvertFeatureLists(converter, layer);
}

void ReportInvalidLayerItem(const qxir::Layer& layer, const char* item) {
  ReportErrorAndExit(layer.name, " has invalid ", item);
}

}  // namespace qxdk
