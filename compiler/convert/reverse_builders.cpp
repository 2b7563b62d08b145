// The layers that replace an input instruction and a convolution instruction in the reverse
// conversion.
#include <memory>
#include <string>
#include <vector>

#include "common/report.h"
#include "compiler/convert/convert_ir.h"
#include "qxir/conv_layers.h"
#include "qxir/elementwise_layers.h"
#include "qxir/input_layers.h"

namespace qxdk {
namespace {

using LayerList = std::vector<std::shared_ptr<qxir::Layer>>;

// Rebuilds qxir layers from instructions, converting the tensors first and then making the layer
// around them. An input instruction gives one layer, whose tensors take their role from the
// consumer of its output. A convolution gives a quantised or a plain layer, depending on whether
// sq_param is set, and a fused ReLU adds a second layer, joined to the first by an extra tensor.
// The two helpers at the end make that tensor and that layer; they need no converter, so the
// deconvolution builder uses them as well.
template <typename T>
qxir::SpatialPair ToPair(const std::array<T, 2>& p) {
  return {static_cast<int32_t>(p[0]), static_cast<int32_t>(p[1])};
}

}  // namespace

LayerList ConvertQuantiInputBack(ConvertIR& converter, const QuantiInputInst& inst) {
  const auto& ins = inst.inputs;
  const auto& outs = inst.outputs;
  if (ins.size() != 1) ReportErrorAndExit(inst.name, " has ", ins.size(), " inputs, should be 1");
  if (outs.size() != 1) ReportErrorAndExit(inst.name, " has ", outs.size(), " outputs, should be 1");
  // The rois of a ROI_ALIGN instruction are a box list: its last input, read by nothing else.
  TensorRole role = FEATURE;
  // The first consumer alone decides the role; an output that nothing consumes stays a feature.
  const auto it = converter.consumers().find(outs.front().get());
  if (it != converter.consumers().end() && !it->second.empty()) {
    const Inst& first = *it->second.front();
    if (first.GetType() == ROI_ALIGN && !first.inputs.empty() && first.inputs.back() == outs.front()) {
      // The tensor is converted under a single role, so a second consumer that might read it as a
      // feature cannot be served.
      if (it->second.size() != 1) ReportErrorAndExit("rois tensor ", outs.front()->name, " used by more than 1 layer?");
      role = BOX;
    }
  }
  auto layer_ins = ConvertTensorsBack(converter, ins, {role}, inst.name);
  auto layer_outs = ConvertTensorsBack(converter, outs, {role}, inst.name);
  return {std::make_shared<qxir::QuantiInputLayer>(inst.name, std::move(layer_ins), std::move(layer_outs))};
}

LayerList ConvertConvBack(ConvertIR& converter, const ConvInst& inst) {
  const auto& ins = inst.inputs;
  const auto& outs = inst.outputs;
  if (ins.size() < 3) ReportErrorAndExit(inst.name, " has ", ins.size(), " inputs, should larger or equal to 3");
  if (outs.size() != 1) ReportErrorAndExit(inst.name, " has ", outs.size(), " outputs, should be 1");
  auto feature = ConvertTensorBack(converter, ins[0], FEATURE);
  auto weight = ConvertTensorBack(converter, ins[1], WEIGHT);
  auto bias = ConvertTensorBack(converter, ins[2], BIAS);
  const int32_t sumin_index = inst.GetSuminIndex();
  std::shared_ptr<qxir::Tensor> sumin;
  // A negative index means no sum-in. An index past the end, such as 3 with three inputs, also
  // leaves sumin null, and the check further down reports it if the instruction does have one.
  if (sumin_index >= 0 && static_cast<size_t>(sumin_index) < ins.size()) {
    sumin = ConvertTensorBack(converter, ins[sumin_index], FEATURE);
  }
  auto output = ConvertTensorBack(converter, outs[0], FEATURE);
  if (feature == nullptr) ReportErrorAndExit(inst.name, " cannot convert input feature");
  if (weight == nullptr) ReportErrorAndExit(inst.name, " cannot convert weight");
  // A null bias is accepted when the instruction has none; only one that is present and did not
  // convert is an error.
  if (inst.GetBiasInput() != nullptr && bias == nullptr) ReportErrorAndExit(inst.name, " cannot convert bias");
  if (inst.GetSuminInputAndKind().first != nullptr && sumin == nullptr) {
    ReportErrorAndExit(inst.name, " cannot convert sumin");
  }
  if (output == nullptr) ReportErrorAndExit(inst.name, " cannot convert output feature");

  // A fused ReLU comes back as a layer of its own after the convolution.
  std::shared_ptr<qxir::Tensor> conv_out = inst.has_relu ? MakeTensorBeforeFusedRelu(*output) : output;
  // Four fixed places: an absent bias or sum-in stays as a null entry, so the others keep their
  // positions.
  std::vector<std::shared_ptr<qxir::Tensor>> layer_ins = {feature, weight, bias, sumin};
  std::shared_ptr<qxir::Layer> conv;
  if (inst.sq_param != nullptr) {
    const kernel::SQuantiParam& q = *inst.sq_param;
    auto s = std::make_shared<qxir::SConvolutionLayer>(inst.name, layer_ins,
                                                       std::vector<std::shared_ptr<qxir::Tensor>>{conv_out});
    s->stride = ToPair(inst.stride);
    s->padding = ToPair(inst.padding);
    s->dilation = ToPair(inst.dilation);
    s->bias_left_shift = q.bias_left_shift;
    s->output_scale = q.output_scale;
    s->accu_right_shift = q.accu_right_shift;
    s->output_right_shift = q.output_right_shift;
    s->sumin_left_shift = q.sumin_left_shift;
    s->sumin_scale = q.sumin_scale;
    s->enable_rounding = inst.enable_rounding;
    conv = s;
  } else {
    auto c = std::make_shared<qxir::ConvolutionLayer>(inst.name, layer_ins,
                                                      std::vector<std::shared_ptr<qxir::Tensor>>{conv_out},
                                                      ToPair(inst.stride), ToPair(inst.padding));
    c->dilation = ToPair(inst.dilation);
    // Comes from the output tensor's attributes, not from the instruction itself; the quantised
    // branch does not copy it.
    c->align_output_shift = inst.GetOutput()->attributes->align_output_shift;
    c->enable_rounding = inst.enable_rounding;
    conv = c;
  }
  if (!inst.has_relu) return {conv};
  // The convolution goes first because the ReLU reads conv_out; the ReLU in turn writes the
  // original output tensor.
  return {conv, MakeFusedReluLayer(inst.name, conv_out, output)};
}

// Works on a copy, so the final output keeps its own name and flag; an output "out" gives
// "out_without_relu".
std::shared_ptr<qxir::Tensor> MakeTensorBeforeFusedRelu(const qxir::Tensor& output) {
  auto before = std::make_shared<qxir::Tensor>(output);
  before->name = output.name + "_without_relu";
  // The tensor between the layer and its ReLU is no model output, even when the ReLU's is.
  before->is_model_output = false;
  return before;
}

// The suffix keeps the two layers of one instruction apart: "conv1" gives "conv1_relu".
std::shared_ptr<qxir::Layer> MakeFusedReluLayer(const std::string& inst_name, std::shared_ptr<qxir::Tensor> before,
                                                std::shared_ptr<qxir::Tensor> output) {
  return std::make_shared<qxir::ReluLayer>(inst_name + "_relu",
                                           std::vector<std::shared_ptr<qxir::Tensor>>{std::move(before)},
                                           std::vector<std::shared_ptr<qxir::Tensor>>{std::move(output)});
}

}  // namespace qxdk
