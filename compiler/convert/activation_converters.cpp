// The clipping and rectifying activations: Relu and ReLUX to ReluX, Clamp to ClampInst, ScaleRelu
// and SPRelu to ScaleRelu.
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "common/report.h"
#include "compiler/convert/convert_qxir.h"
#include "compiler/convert/layer_converters.h"
#include "compiler/convert/tensor_list_conversion.h"

namespace qxdk {
namespace {

// The instruction tensors of one layer, inputs and outputs in the layer's own order.
struct Converted {
  std::vector<std::shared_ptr<Tensor>> inputs, outputs;
};

// Counts are checked before any tensor is converted, so the callers can use front() on the inputs
// and outputs. The ending completes the message about a wrong input count.
Converted ConvertFeatures(ConvertQXIR& converter, const qxir::Layer& layer, size_t inputs, const char* input_ending) {
  const auto ins = layer.GetInputTensors();
  const auto outs = layer.GetOutputTensors();
  CheckTensorCount(layer.name, ins.size(), inputs, input_ending);
  CheckTensorCount(layer.name, outs.size(), 1, " outputs, should be 1");
  return {ConvertTensorList(converter, ins, {FEATURE}, layer.name),
          ConvertTensorList(converter, outs, {FEATURE}, layer.name)};
}

// The bound of a plain ReLU: the largest value of an int8 or int16 input, else 6.
constexpr uint32_t kDefaultReluBound = 6;

}  // namespace

// The bound depends on the input's element type, not the output's, so the input has to be
// converted before the instruction is filled in.
InstList ConvertRelu(ConvertQXIR& converter, const qxir::ReluLayer& layer) {
  Converted t = ConvertFeatures(converter, layer, 1, " inputs, should be 1");
  const uint32_t type = t.inputs.front()->GetElementType();
  auto relu = std::make_shared<ReluX>(layer.name, t.inputs, t.outputs);
  // For integer inputs the upper bound is the type's own maximum, so no positive value is clipped:
  // an int8 100 stays 100. Other types are clipped at 6.
  relu->relu_max_ = type == ELEMENT_TYPE_INT8 ? 127 : type == ELEMENT_TYPE_INT16 ? 32767 : kDefaultReluBound;
  return {relu};
}

// Same instruction as ConvertRelu, but the bound is the layer's x whatever the element type.
InstList ConvertReluX(ConvertQXIR& converter, const qxir::ReluX& layer) {
  Converted t = ConvertFeatures(converter, layer, 1, " inputs, should be 1");
  auto relu = std::make_shared<ReluX>(layer.name, t.inputs, t.outputs);
  relu->relu_max_ = layer.x;
  return {relu};
}

// Both limits are copied as the layer gives them, without comparing them or adapting them to the
// element type.
InstList ConvertClamp(ConvertQXIR& converter, const qxir::ClampLayer& layer) {
  Converted t = ConvertFeatures(converter, layer, 1, " inputs, should be 1");
  auto clamp = std::make_shared<ClampInst>(layer.name, t.inputs, t.outputs);
  clamp->clamp_min_ = layer.min_;
  clamp->clamp_max_ = layer.max_;
  return {clamp};
}

// Fills the scale_values_ and scale_shifts_ fields; ConvertSPRelu builds the same instruction
// class but fills the relu_ fields instead.
InstList ConvertScaleRelu(ConvertQXIR& converter, const qxir::ScaleRelu& layer) {
  Converted t = ConvertFeatures(converter, layer, 1, " inputs, should be 1");
  auto relu = std::make_shared<ScaleRelu>(layer.name, t.inputs, t.outputs);
  relu->scale_values_ = layer.scales;
  relu->scale_shifts_ = layer.shifts;
  return {relu};
}

// Takes two inputs, unlike the other converters here, and passes both to the instruction in layer
// order.
InstList ConvertSPRelu(ConvertQXIR& converter, const qxir::SPRelu& layer) {
  Converted t = ConvertFeatures(converter, layer, 2, " inputs, should be 2");
  // Each part is rescaled by its own entries; none has a default.
  const std::pair<const char*, bool> entries[] = {
      {"positive_scale", layer.positive_scale.empty()},
      {"positive_right_shift", layer.positive_right_shift.empty()},
      {"accu_right_shift", layer.accu_right_shift.empty()},
      {"negative_scale", layer.negative_scale.empty()},
      {"negative_right_shift", layer.negative_right_shift.empty()},
  };
  // Stops at the first empty entry in table order. The message picks the part by the first letter,
  // so accu_right_shift is reported with the negative part.
  for (const auto& [entry, missing] : entries) {
    if (!missing) continue;
    ReportErrorAndExit("layer \"", layer.name, "\": ", entry, " is empty: a PReLU rescales its ",
                       entry[0] == 'p' ? "positive part" : "negative part", " by it (one entry, or one per channel)");
  }
  // Built after the loop, so all five lists copied below hold at least one entry.
  auto relu = std::make_shared<ScaleRelu>(layer.name, t.inputs, t.outputs);
  relu->relu_values_a_ = layer.positive_scale;
  relu->relu_shifts_a_ = layer.positive_right_shift;
  relu->relu_shifts_b_ = layer.accu_right_shift;
  relu->relu_values_b_ = layer.negative_scale;
  relu->relu_shifts_c_ = layer.negative_right_shift;
  // The scales carry the whole requantisation: an output the model gives no shift is at shift 0.
  ShiftRecordDefinedOutput(*t.outputs.front());
  return {relu};
}

}  // namespace qxdk
