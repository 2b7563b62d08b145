// The kinds that bring data into the model or rearrange it without arithmetic: QuantiInput,
// Reshape, NearestUpsample, QuantiFlatten and RLE, one instruction each.
#include <memory>
#include <string>
#include <vector>

#include "common/report.h"
#include "compiler/convert/layer_converters.h"
#include "compiler/convert/tensor_list_conversion.h"

namespace qxdk {
namespace {

struct Converted {
  std::vector<std::shared_ptr<Tensor>> inputs, outputs;
};

void CheckOneInOneOut(const qxir::Layer& layer) {
  CheckTensorCount(layer.name, layer.input_tensors.size(), 1, " inputs, should be 1");
  CheckTensorCount(layer.name, layer.output_tensors.size(), 1, " outputs, should be 1");
}

Converted ConvertBoth(ConvertQXIR& converter, const qxir::Layer& layer, TensorRole role) {
  const auto ins = layer.GetInputTensors();
  const auto outs = layer.GetOutputTensors();
  return {ConvertTensorList(converter, ins, {role}, layer.name),
          ConvertTensorList(converter, outs, {role}, layer.name)};
}

// Layer mode to ReshapeInst mode; -1 for a mode the instruction does not have.
int32_t ToReshapeInstMode(int32_t mode) {
  constexpr int32_t kModes[] = {0, 2, 4, 9, 11, 12, 1};
  if (mode < 0 || mode > 6) return -1;
  return kModes[mode];
}

constexpr int32_t kNearestUpsampling = 1;

}  // namespace

InstList ConvertQuantiInput(ConvertQXIR& converter, const qxir::QuantiInputLayer& layer) {
  CheckOneInOneOut(layer);
  // The rois of a RoiAlign layer are a box list: its last input, read by nothing else.
  TensorRole role = FEATURE;
  const std::shared_ptr<qxir::Tensor>& out = layer.output_tensors.front();
  const auto it = converter.consumers().find(out.get());
  if (it != converter.consumers().end() && !it->second.empty()) {
    const qxir::Layer& first = *it->second.front();
    if (first.GetLayerType() == qxir::Layer::RoiAlign && !first.input_tensors.empty() &&
        first.input_tensors.back() == out) {
      if (it->second.size() != 1) ReportErrorAndExit("rois tensor ", out->name, " used by more than 1 layer?");
      role = BOX;
    }
  }
  Converted t = ConvertBoth(converter, layer, role);
  return {std::make_shared<QuantiInputInst>(layer.name, t.inputs, t.outputs)};
}

InstList ConvertReshape(ConvertQXIR& converter, const qxir::ReshapeLayer& layer) {
  CheckOneInOneOut(layer);
  Converted t = ConvertBoth(converter, layer, FEATURE);
  auto reshape = MakeReshapeInst(layer.name, t.inputs.front(), t.outputs.front());
  const int32_t mode = ToReshapeInstMode(layer.mode);
  if (mode < 0) ReportErrorAndExit("Unsupported Reshape mode!");
  reshape->reshape_mode_ = mode;
  if (layer.mode == 3) {
    const Tensor& out = *t.outputs.front();
    if (out.attributes->real_dim_mapper.empty()) ReportMissingDimVectorMapper();
    reshape->reshape_shape_ = out.GetRealDim();
  }
  reshape->factor_h_ = layer.factor.first;
  reshape->factor_w_ = layer.factor.second;
  return {reshape};
}

InstList ConvertNearestUpsample(ConvertQXIR& converter, const qxir::NearestUpsample& layer) {
  CheckOneInOneOut(layer);
  Converted t = ConvertBoth(converter, layer, FEATURE);
  auto composite = std::make_shared<CompositeInst>(layer.name, t.inputs, t.outputs.front());
  composite->mode = kNearestUpsampling;
  if (layer.deprecated_factor == qxir::NearestUpsample::kUnsetFactor) {
    composite->factor_h = static_cast<int32_t>(layer.factor.first);
    composite->factor_w = static_cast<int32_t>(layer.factor.second);
  } else {
    composite->factor_h = layer.deprecated_factor;
    composite->factor_w = layer.deprecated_factor;
  }
  return {composite};
}

InstList ConvertQuantiFlatten(ConvertQXIR& converter, const qxir::QuantiFlatten& layer) {
  CheckOneInOneOut(layer);
  Converted t = ConvertBoth(converter, layer, FEATURE);
  return {MakeQuantiFlattenInst(layer.name, t.inputs.front(), t.outputs.front())};
}

InstList ConvertRle(ConvertQXIR& converter, const qxir::RleLayer& layer) {
  CheckOneInOneOut(layer);
  Converted t = ConvertBoth(converter, layer, FEATURE);
  return {std::make_shared<RleInst>(layer.name, t.inputs, t.outputs)};
}

}  // namespace qxdk
