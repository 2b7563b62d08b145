// The kinds that bring data into the model or rearrange it without arithmetic: QuantiInput,
// Reshape, NearestUpsample, QuantiFlatten and RLE, one instruction each (a nearest upsampling of
// a single pixel: one tile per axis it grows along).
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

namespace {

// A nearest upsampling of a 1 x 1 map repeats its one pixel: the tiles along H and then W, which
// every march runs whatever the factors, where the composite makes only some (the image pooling
// of an atrous pyramid grows the pixel back to the map's 14 x 14 or 28 x 28). Nothing for a map
// of more pixels, or for a layer whose output is no whole repetition of its input.
InstList TileSinglePixel(ConvertQXIR& converter, const qxir::NearestUpsample& layer) {
  const std::shared_ptr<qxir::Tensor>& in = layer.input_tensors.front();
  const std::shared_ptr<qxir::Tensor>& out = layer.output_tensors.front();
  if (in == nullptr || out == nullptr || in->shape.size() != 4 || out->shape.size() != 4) return {};
  const std::vector<uint32_t>& x = in->shape;
  const std::vector<uint32_t>& y = out->shape;
  const bool single = layer.deprecated_factor != qxir::NearestUpsample::kUnsetFactor;
  const uint32_t fh = single ? layer.deprecated_factor : layer.factor.first;
  const uint32_t fw = single ? layer.deprecated_factor : layer.factor.second;
  if (x[1] != 1 || x[2] != 1 || y[0] != x[0] || y[1] != fh || y[2] != fw || y[3] != x[3]) return {};
  if (fh == 0 || fw == 0 || (fh == 1 && fw == 1)) return {};
  Converted t = ConvertBoth(converter, layer, FEATURE);
  std::shared_ptr<Tensor> current = t.inputs.front();
  InstList tiles;
  if (y[1] > 1 && y[2] > 1) {
    // The rows of the repeated pixel, one column wide, quantised as the output.
    auto rows = std::make_shared<qxir::Tensor>(*out);
    rows->name = out->name + "_rows";
    rows->shape = {y[0], y[1], 1, y[3]};
    rows->data.clear();
    rows->is_model_output = false;
    std::shared_ptr<Tensor> tiled = ConvertTensor(converter, rows, FEATURE, {});
    tiles.push_back(std::make_shared<TileInst>(layer.name + "_rows", std::vector<std::shared_ptr<Tensor>>{current},
                                               std::vector<std::shared_ptr<Tensor>>{tiled}));
    // A refusal of the rows' tile names the user's upsampling.
    tiles.back()->layer_name = layer.name;
    current = tiled;
  }
  tiles.push_back(std::make_shared<TileInst>(layer.name, std::vector<std::shared_ptr<Tensor>>{current},
                                             std::vector<std::shared_ptr<Tensor>>{t.outputs.front()}));
  return tiles;
}

}  // namespace

InstList ConvertNearestUpsample(ConvertQXIR& converter, const qxir::NearestUpsample& layer) {
  CheckOneInOneOut(layer);
  if (InstList tiles = TileSinglePixel(converter, layer); !tiles.empty()) return tiles;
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
