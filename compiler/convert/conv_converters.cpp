// The two-dimensional convolution family: Convolution, SConvolution and SLinear to ConvInst,
// Deconvolution and SDeconvolution to DeconvInst, each optionally with the ReLU it absorbs.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "common/numeric.h"
#include "common/report.h"
#include "compiler/convert/layer_conversion_steps.h"
#include "compiler/convert/layer_converters.h"

namespace qxdk {
namespace {

using LayerTensors = std::vector<std::shared_ptr<qxir::Tensor>>;

// Step A: four inputs (feature, weight, bias, sum-in; bias and sum-in may be empty), one output.
void CheckConvCounts(const std::string& name, const LayerTensors& inputs, const LayerTensors& outputs) {
  // Later steps index inputs 0 to 3 and output 0 directly, so this has to run before them. It
  // checks the counts and not the pointers; an absent bias or sum-in still holds its slot as null.
  CheckTensorCount(name, inputs.size(), 4, " inputs, should be 4");
  CheckTensorCount(name, outputs.size(), 1, " outputs, should be 1");
}

// The N, H, W, C view of a tensor depends on its dimension mapper, so this goes before the
// GetRealDim calls whose result decides a group number or a kernel count.
void RequireMapper(const Tensor& tensor) {
  if (tensor.attributes->real_dim_mapper.empty()) ReportMissingDimVectorMapper();
}

// Attributes are written through the root tensor, so callers use this before they set one.
void RequireRoot(const Tensor& tensor) {
  if (!tensor.IsRoot()) QXDK_INTERNAL_ERROR("attributes must be set from root tensors");
}

// The int32 zero bias of a layer without one: K zeros, mapper {0}, shift 0.
std::shared_ptr<Tensor> MakeDummyBias(const std::string& layer_name, uint32_t kernels) {
  // The bias has one dimension, the kernel count: 64 kernels give 64 int32 zeros. The mapper is
  // set before the dimension vector that it maps.
  auto bias = Tensor::CreateBias<ELEMENT_TYPE_INT32>(layer_name + "_bias_dummy");
  bias->SetDimVectorMapper({0});
  bias->SetRealDimVector({kernels});
  bias->SetData(std::vector<int32_t>(kernels, 0));
  bias->SetShift(0);
  return bias;
}

// Step E: the absorbed ReLU's output is the instruction's output.
std::shared_ptr<Tensor> ConvertOutput(ConvertQXIR& converter, const LayerTensors& outputs,
                                      const qxir::ReluLayer* relu) {
  // Without a ReLU the layer's single output is converted. With one, the tensor between the layer
  // and the ReLU is left out and no instruction writes it.
  if (relu == nullptr) return ConvertTensor(converter, outputs[0], FEATURE, {});
  CheckTensorCount(relu->name, relu->input_tensors.size(), 1, " inputs, should be 1");
  CheckTensorCount(relu->name, relu->output_tensors.size(), 1, " outputs");
  return ConvertTensor(converter, relu->output_tensors[0], FEATURE, {});
}

// Step B6: the group number is the feature channels over the weight channels.
uint32_t InferGroupNumber(const std::string& name, const Tensor& feature, const Tensor& weight) {
  // Both mappers are needed, as the channel counts below are read through the mapped dimensions.
  RequireMapper(weight);
  RequireMapper(feature);
  const uint32_t f = feature.GetRealDim().c;
  const uint32_t w = weight.GetRealDim().c;
  // A weight without channels would divide by zero; it can only come from a broken model file.
  if (w == 0) ReportErrorAndExit(name, " has weight channel 0");
  // The division has to be exact. Feature channels 32 over weight channels 32 give group 1, and 32
  // over 1 give 32; 32 over 12 leaves 8 and is refused.
  if (f % w != 0) ReportErrorAndExit("infer group number error. feature channel is ", f, " weight channel is ", w);
  return f / w;
}

// The converted feature, weight, bias and sum-in of a ConvInst or DeconvInst, with the dummy bias
// made and the weight and bias marked per-channel quantised (steps B1 to B4).
struct ConvOperands {
  // After ConvertConvOperands the feature, weight and bias are set, while sumin stays null for a
  // layer that adds nothing in.
  std::shared_ptr<Tensor> feature, weight, bias, sumin;
};

// Takes the four layer tensors separately, so that the deconvolutions can hand in their regrouped
// weight copy in place of the layer's weight.
ConvOperands ConvertConvOperands(ConvertQXIR& converter, const std::string& name,
                                 const std::shared_ptr<qxir::Tensor>& feature,
                                 const std::shared_ptr<qxir::Tensor>& weight, const std::shared_ptr<qxir::Tensor>& bias,
                                 const std::shared_ptr<qxir::Tensor>& sumin) {
  ConvOperands ops;
  ops.feature = ConvertTensor(converter, feature, FEATURE, {});
  ops.weight = ConvertTensor(converter, weight, WEIGHT, {});
  ops.bias = ConvertTensor(converter, bias, BIAS, {});
  ops.sumin = ConvertTensor(converter, sumin, FEATURE, {});
  // Checked on the converted tensors, before the weight is dereferenced for the dummy bias. A null
  // bias or sum-in is no error.
  if (ops.feature == nullptr || ops.weight == nullptr) ReportErrorAndExit(name, " feature and weight cannot null");
  if (ops.bias == nullptr) {
    // The zero bias needs one entry per kernel, and that count is N of the converted weight. For a
    // deconvolution this is the regrouped weight, so N is the output channels.
    RequireMapper(*ops.weight);
    ops.bias = MakeDummyBias(name, ops.weight->GetRealDim().n);
  }
  return ops;
}

// Sets the flag whatever the number of shifts; ConvertDeconvolution later replaces it on the
// weight with the result of comparing the shifts.
void MarkVectorQuantised(Tensor& tensor) {
  RequireRoot(tensor);
  tensor.attributes->per_channel_quanti = true;
}

HwPair<int32_t> Pair(const qxir::SpatialPair& p) { return {p.first, p.second}; }
// For strides and dilations, which the layer keeps signed. The values must be non-negative, since
// the cast would wrap a negative one.
HwPair<uint32_t> UnsignedPair(const qxir::SpatialPair& p) {
  return {static_cast<uint32_t>(p.first), static_cast<uint32_t>(p.second)};
}

// Step G: the record of the scale-quantised kinds; an empty bias shift list becomes K zeros.
template <typename Layer>
kernel::SQuantiParam MakeConvSQuantiParam(const Layer& layer, uint32_t kernels) {
  // Works for the layers whose fields carry these names. The bias shifts alone get a default,
  // sized by `kernels`; the remaining lists are copied even when empty and left to
  // CheckScaledRecord.
  kernel::SQuantiParam param;
  param.bias_left_shift = layer.bias_left_shift.empty() ? std::vector<int8_t>(kernels, 0) : layer.bias_left_shift;
  param.output_scale = layer.output_scale;
  param.accu_right_shift = layer.accu_right_shift;
  param.output_right_shift = layer.output_right_shift;
  param.sumin_left_shift = layer.sumin_left_shift;
  param.sumin_scale = layer.sumin_scale;
  return param;
}

// Steps B of Convolution and SConvolution up to the built instruction.
template <typename Layer>
std::shared_ptr<ConvInst> BuildConv(ConvertQXIR& converter, const Layer& layer, const qxir::ReluLayer* relu) {
  // Shared by the plain and the scale-quantised convolution, which differ in what they add to the
  // returned instruction.
  const LayerTensors inputs = layer.GetInputTensors();
  const LayerTensors outputs = layer.GetOutputTensors();
  const std::string name = layer.name;
  CheckConvCounts(name, inputs, outputs);
  // Slot order is feature, weight, bias, sum-in. The operands come before the group number, which
  // is read from the converted channel counts.
  ConvOperands ops = ConvertConvOperands(converter, name, inputs[0], inputs[1], inputs[2], inputs[3]);
  MarkVectorQuantised(*ops.weight);
  MarkVectorQuantised(*ops.bias);
  std::shared_ptr<Tensor> out = ConvertOutput(converter, outputs, relu);
  const uint32_t group = InferGroupNumber(name, *ops.feature, *ops.weight);
  // Each group writes as many output channels as every other: a count the groups do not share
  // evenly is the model's fault, not the compiler's.
  RequireMapper(*out);
  // With group 32, 64 output channels pass as 2 per group, while 48 leave a remainder of 16 and
  // are refused. The group is at least 1 for a non-empty feature, as InferGroupNumber returns an
  // exact quotient.
  const uint32_t out_c = out->GetRealDim().c;
  if (out_c % group != 0) {
    ReportErrorAndExit("layer \"", name, "\": its ", out_c, " output channels are no multiple of its group number ",
                       group, " (", ops.feature->GetRealDim().c, " feature channels over ", ops.weight->GetRealDim().c,
                       " weight channels)");
  }
  // The kernel size is not read from the layer: it is H and W of the weight, so the two cannot
  // disagree.
  const T4<uint32_t>& w = ops.weight->GetRealDim();
  auto conv = MakeConvInst(name, ops.feature, ops.weight, ops.bias, ops.sumin, out, {w.h, w.w}, Pair(layer.padding),
                           UnsignedPair(layer.stride), group);
  conv->dilation = UnsignedPair(layer.dilation);
  conv->has_relu = relu != nullptr;
  conv->enable_rounding = layer.enable_rounding;
  return conv;
}

// Steps D1 to D3 of the two deconvolution kinds, and the regrouped weight copy.
void CheckFourDims(const std::vector<uint32_t>& shape) {
  // Keeps the fixed indices 0 to 3 used by RegroupedWeight within the shape, so it has to be
  // called first.
  if (shape.size() != 4) QXDK_INTERNAL_ERROR("Only support 4-dimensional tensors for DeconvRelu!");
}

// A fused deconvolution takes its output channels from the ReLU's output shape, index 3, so that
// shape is checked before RegroupedWeight reads it. No ReLU is fine.
void CheckDeconvRelu(const qxir::ReluLayer* relu) {
  if (relu == nullptr) return;
  if (relu->output_tensors.size() != 1 || relu->output_tensors[0] == nullptr ||
      relu->output_tensors[0]->shape.size() != 4) {
    QXDK_INTERNAL_ERROR("qx_relu should either be empty or has 1 output and the shape is 4.");
  }
}

std::shared_ptr<qxir::Tensor> RegroupedWeight(const std::string& name, const std::shared_ptr<qxir::Tensor>& copy,
                                              const qxir::Layer& layer, const qxir::ReluLayer* relu) {
  // The output that the instruction will write decides the channel count: the ReLU's when fused,
  // else the layer's.
  const std::vector<uint32_t> out_shape =
      relu != nullptr ? relu->output_tensors[0]->shape : layer.output_tensors[0]->shape;
  const std::vector<uint32_t>& s = copy->shape;
  if (s[3] == 0) ReportErrorAndExit(name, " has weight channel 0");
  // The weight's last axis holds the output channels of one group. With 64 output channels and a
  // last axis of 16 there are 4 groups, and a first axis of 128 splits into 32 input channels for
  // each. Fewer output channels than the last axis give 0 groups, which is refused before the
  // modulo divides by it.
  const uint32_t groups = out_shape[3] / s[3];
  // Each group reads as many input channels as every other.
  if (groups == 0 || s[0] % groups != 0) {
    ReportErrorAndExit("layer \"", name, "\": weight ", copy->name, " holds ", s[0], " input channels, no multiple of ",
                       "its ", groups, " groups (", out_shape[3], " output channels over ", s[3], " per group)");
  }
  // An int16 weight is regrouped two bytes an element, as it is stored.
  const size_t element_bytes = copy->element_type == qxir::Tensor::INT16 ? 2 : 1;
  // Changes the order of the stored bytes and returns the new data with its new dimensions; the
  // checks above ensure that the groups split the first axis evenly.
  const auto regrouped = RegroupChannelData(copy->data, T4<uint32_t>(s[0], s[1], s[2], s[3]), groups, element_bytes);
  // Regrouped, the weight's first axis is the output channels: its shifts are one for all of them
  // or one for each.
  const size_t shifts = copy->shift.size();
  // With 64 output channels, 1 or 64 shifts pass and 128 are refused. An empty list passes here
  // and is left to the caller.
  if (shifts > 1 && shifts != regrouped.second.n) {
    ReportErrorAndExit("layer \"", name, "\": weight ", copy->name, " has ", shifts, " shifts for ", regrouped.second.n,
                       " output channels (one shift, or one per output channel)");
  }
  // Shape and data are replaced together, since one describes the layout of the other. The
  // argument itself is modified and returned, so the callers may ignore the return value.
  copy->shape = {regrouped.second.n, regrouped.second.h, regrouped.second.w, regrouped.second.c};
  copy->data = regrouped.first;
  return copy;
}

// Needs the operands made from the regrouped weight: the group number divides the feature channels
// by that weight's channels, and its N is passed on as the number of output channels.
std::shared_ptr<DeconvInst> MakeDeconv(const std::string& name, const ConvOperands& ops,
                                       const std::shared_ptr<Tensor>& out, const qxir::SpatialPair& padding,
                                       const qxir::SpatialPair& output_padding, const qxir::SpatialPair& stride,
                                       bool relu) {
  const uint32_t group = InferGroupNumber(name, *ops.feature, *ops.weight);
  const T4<uint32_t>& w = ops.weight->GetRealDim();
  return std::make_shared<DeconvInst>(name, ops.feature, ops.weight, ops.bias, ops.sumin, out,
                                      HwPair<uint32_t>{w.h, w.w}, Pair(padding), Pair(output_padding),
                                      UnsignedPair(stride), w.n, group, relu);
}

}  // namespace

// Adds to the shared build the layer's request about aligning the output shift. It is an attribute
// of the output tensor, which is the ReLU's output when one is absorbed.
InstList ConvertConvolution(ConvertQXIR& converter, const qxir::ConvolutionLayer& layer, const qxir::ReluLayer* relu) {
  auto conv = BuildConv(converter, layer, relu);
  Tensor& out = *conv->outputs[0];
  RequireRoot(out);
  out.attributes->align_output_shift = layer.align_output_shift;
  return {conv};
}

// Matches the two-argument call that the single-layer candidate makes; a null ReLU leaves has_relu
// false.
InstList ConvertConvolution(ConvertQXIR& converter, const qxir::ConvolutionLayer& layer) {
  return ConvertConvolution(converter, layer, nullptr);
}

// The record is checked against the converted output before the instruction takes it, so a faulty
// record ends in a report on the layer.
InstList ConvertSConvolution(ConvertQXIR& converter, const qxir::SConvolutionLayer& layer,
                             const qxir::ReluLayer* relu) {
  auto conv = BuildConv(converter, layer, relu);
  // Input 1 is the weight, and its N is the kernel count that sizes the default bias shifts.
  const kernel::SQuantiParam param = MakeConvSQuantiParam(layer, conv->GetInput(1)->GetRealDim().n);
  CheckScaledRecord(layer.name, param, *conv->outputs.at(0), ScaledRecordForm::kConvolution);
  conv->SetSQuantiParam(param);
  ShiftRecordDefinedOutput(*conv->outputs.at(0));
  return {conv};
}

InstList ConvertSConvolution(ConvertQXIR& converter, const qxir::SConvolutionLayer& layer) {
  return ConvertSConvolution(converter, layer, nullptr);
}

// A linear layer becomes a convolution with a 1x1 kernel. It does not go through BuildConv,
// because the kernel count is read from the layer's weight shape and the group is fixed at 1.
InstList ConvertSLinear(ConvertQXIR& converter, const qxir::SLinear& layer, const qxir::ReluLayer* relu) {
  const LayerTensors inputs = layer.GetInputTensors();
  const LayerTensors outputs = layer.GetOutputTensors();
  const std::string name = layer.name;
  CheckConvCounts(name, inputs, outputs);
  // The null checks stand before conversion here, since the shapes of both layer tensors are read
  // next.
  if (inputs[0] == nullptr || inputs[1] == nullptr) ReportErrorAndExit(name, " feature and weight cannot null");
  if (inputs[0]->shape.empty()) ReportErrorAndExit(name, "The input tensor shouldn't be empty");
  // K comes from the layer weight: a weight without a shape names no kernel count.
  if (inputs[1]->shape.empty()) ReportErrorAndExit(name, " weight shape shouldn't be empty");
  auto feature = ConvertTensor(converter, inputs[0], FEATURE, {});
  auto weight = ConvertTensor(converter, inputs[1], WEIGHT, {});
  auto bias = ConvertTensor(converter, inputs[2], BIAS, {});
  auto sumin = ConvertTensor(converter, inputs[3], FEATURE, {});
  // The first dimension of the weight: a weight of shape {1000, 512} gives 1000 kernels, and as
  // many zeros in a missing bias or bias shift list.
  const uint32_t kernels = inputs[1]->shape[0];
  if (bias == nullptr) bias = MakeDummyBias(name, kernels);
  std::shared_ptr<Tensor> out = ConvertOutput(converter, outputs, relu);
  // Kernel 1x1, no padding, stride 1 and one group: every output channel reads all input channels
  // of a single position.
  auto conv = MakeConvInst(name, feature, weight, bias, sumin, out, {1, 1}, {0, 0}, {1, 1}, 1);
  conv->dilation = {1, 1};
  conv->has_relu = relu != nullptr;
  conv->enable_rounding = layer.enable_rounding;
  // Filled in by hand because the fields of this layer end in an underscore, so
  // MakeConvSQuantiParam does not fit it. The defaults are the same.
  kernel::SQuantiParam param;
  param.bias_left_shift = layer.bias_left_shift_.empty() ? std::vector<int8_t>(kernels, 0) : layer.bias_left_shift_;
  param.output_scale = layer.output_scale_;
  param.accu_right_shift = layer.accu_right_shift_;
  param.output_right_shift = layer.output_right_shift_;
  param.sumin_left_shift = layer.sumin_left_shift_;
  param.sumin_scale = layer.sumin_scale_;
  CheckScaledRecord(name, param, *conv->outputs.at(0), ScaledRecordForm::kConvolution, "_");
  conv->SetSQuantiParam(param);
  ShiftRecordDefinedOutput(*conv->outputs.at(0));
  return {conv};
}

InstList ConvertSLinear(ConvertQXIR& converter, const qxir::SLinear& layer) {
  return ConvertSLinear(converter, layer, nullptr);
}

// The weight is regrouped first and then converted, so the operands, the dummy bias and the group
// number all see the output channels on the first axis.
InstList ConvertDeconvolution(ConvertQXIR& converter, const qxir::DeconvolutionLayer& layer,
                              const qxir::ReluLayer* relu) {
  const LayerTensors inputs = layer.GetInputTensors();
  const LayerTensors outputs = layer.GetOutputTensors();
  const std::string name = layer.name;
  CheckConvCounts(name, inputs, outputs);
  const std::shared_ptr<qxir::Tensor>& layer_weight = inputs[1];
  if (inputs[0] == nullptr || layer_weight == nullptr) ReportErrorAndExit(name, " feature and weight cannot null");
  // The same layer may be converted twice, alone and with its ReLU, as two candidates of the
  // search. Regrouping the layer's own weight would make the second conversion regroup it again.
  auto copy = std::make_shared<qxir::Tensor>(*layer_weight);
  // The rank and ReLU checks come before RegroupedWeight, which indexes the shapes without looking
  // at their length.
  CheckFourDims(copy->shape);
  CheckFourDims(outputs[0]->shape);
  CheckDeconvRelu(relu);
  RegroupedWeight(name, copy, layer, relu);
  ConvOperands ops = ConvertConvOperands(converter, name, inputs[0], copy, inputs[2], inputs[3]);
  MarkVectorQuantised(*ops.weight);
  MarkVectorQuantised(*ops.bias);
  std::shared_ptr<Tensor> out = ConvertOutput(converter, outputs, relu);
  // A fused deconvolution is known by its ReLU's name (its dummy bias keeps the layer's).
  const std::string inst_name = relu != nullptr ? relu->name : name;

  // The weight takes the layer weight's own shifts; shifts that differ make it per-channel.
  const std::vector<int32_t>& shifts = layer_weight->shift;
  // At least one shift is needed, as front() is read below.
  if (shifts.empty()) ReportErrorAndExit(name, " weight has no shift");
  Tensor& weight = *ops.weight;
  RequireRoot(weight);
  // One shift applies to the whole weight; a longer list holds one per output channel, as
  // RegroupedWeight has checked. Layer shifts are int32 and go through a checked cast to int8.
  if (shifts.size() == 1) {
    weight.SetShift(CheckedCast<int8_t, int32_t>(shifts.front()));
  } else {
    weight.SetShifts(CheckedCastVector<int8_t, int32_t>(shifts));
  }
  // A list such as {7, 7, 7} is uniform and clears the per-channel flag set above, while {7, 6, 7}
  // keeps it. The bias stays marked in both cases.
  bool uniform = true;
  for (int32_t s : shifts) uniform = uniform && s == shifts.front();
  weight.attributes->per_channel_quanti = !uniform;

  auto deconv = MakeDeconv(inst_name, ops, out, layer.padding, layer.output_padding, layer.stride, relu != nullptr);
  deconv->enable_rounding = layer.enable_rounding;
  return {deconv};
}

InstList ConvertDeconvolution(ConvertQXIR& converter, const qxir::DeconvolutionLayer& layer) {
  return ConvertDeconvolution(converter, layer, nullptr);
}

// Follows ConvertDeconvolution up to the operands, then attaches a quantisation record in place of
// working out weight shifts. The instruction keeps the layer's name even when a ReLU is absorbed.
InstList ConvertSDeconvolution(ConvertQXIR& converter, const qxir::SDeconvolutionLayer& layer,
                               const qxir::ReluLayer* relu) {
  const LayerTensors inputs = layer.GetInputTensors();
  const LayerTensors outputs = layer.GetOutputTensors();
  const std::string name = layer.name;
  CheckConvCounts(name, inputs, outputs);
  if (inputs[0] == nullptr || inputs[1] == nullptr) ReportErrorAndExit(name, " feature and weight cannot null");
  CheckDeconvRelu(relu);
  // A copy for the same reason as in ConvertDeconvolution: the layer's weight must stay in its own
  // order for another conversion.
  auto copy = std::make_shared<qxir::Tensor>(*inputs[1]);
  CheckFourDims(copy->shape);
  CheckFourDims(outputs[0]->shape);
  RegroupedWeight(name, copy, layer, relu);
  ConvOperands ops = ConvertConvOperands(converter, name, inputs[0], copy, inputs[2], inputs[3]);
  MarkVectorQuantised(*ops.weight);
  MarkVectorQuantised(*ops.bias);
  std::shared_ptr<Tensor> out = ConvertOutput(converter, outputs, relu);
  auto deconv = MakeDeconv(name, ops, out, layer.padding, layer.output_padding, layer.stride, relu != nullptr);
  deconv->enable_rounding = layer.enable_rounding;
  // K is N of the regrouped weight, so a missing bias shift list gets one zero per output channel
  // and not per input channel.
  const kernel::SQuantiParam param = MakeConvSQuantiParam(layer, ops.weight->GetRealDim().n);
  CheckScaledRecord(name, param, *deconv->outputs.at(0), ScaledRecordForm::kConvolution);
  deconv->SetSQuantiParam(param);
  // Comes last, after the record has been checked and stored, as in the other scale-quantised
  // converters.
  ShiftRecordDefinedOutput(*deconv->outputs.at(0));
  return {deconv};
}

// The form for a layer converted alone; the output channels are then read from the layer's own
// output shape.
InstList ConvertSDeconvolution(ConvertQXIR& converter, const qxir::SDeconvolutionLayer& layer) {
  return ConvertSDeconvolution(converter, layer, nullptr);
}

}  // namespace qxdk
