// The reductions over one dimension and the element-wise extremes: ChannelSum, ChannelMax, Mean,
// ElementwiseMax and ElementwiseMin.
#include <memory>
#include <string>
#include <vector>

#include "common/numeric.h"
#include "common/report.h"
#include "compiler/convert/layer_conversion_steps.h"
#include "compiler/convert/layer_converters.h"

namespace qxdk {
namespace {

// Turns a reduction or extreme layer into a list holding one instruction. The tensors are
// converted first, through ConvertOneInOneOut or, for the extremes, ConvertFeatureLists, and the
// instruction is then built on the results and given the layer's settings. Element-wise maximum
// and minimum share one template, which checks the tensor counts before converting anything, and
// differ only in the flag they pass, 1 or 0.
template <typename Layer>
InstList ConvertMinMax(ConvertQXIR& converter, const Layer& layer, int32_t is_max) {
  const size_t inputs = layer.input_tensors.size();
  if (inputs < 2) ReportErrorAndExit(layer.name, " has ", inputs, " inputs, should be more than 1");
  CheckTensorCount(layer.name, layer.output_tensors.size(), 1, " outputs, should be 1");
  ConvertedTensors t = ConvertFeatureLists(converter, layer);
  return {std::make_shared<MinMaxInst>(layer.name, t.inputs, t.outputs, is_max)};
}

}  // namespace

InstList ConvertChannelSum(ConvertQXIR& converter, const qxir::ChannelSumLayer& layer) {
  ConvertedTensors t = ConvertOneInOneOut(converter, layer);
  return {std::make_shared<ChannelSumInst>(layer.name, t.inputs.front(), t.outputs.front())};
}

InstList ConvertChannelMax(ConvertQXIR& converter, const qxir::ChannelMaxLayer& layer) {
  ConvertedTensors t = ConvertOneInOneOut(converter, layer);
  // Has to precede the cast and the division below: zero would be a divisor, and a negative number
  // would wrap to a huge unsigned one.
  if (layer.group_number < 1) ReportInvalidLayerItem(layer, "group_number");
  auto max = std::make_shared<ChannelMaxInst>(layer.name, t.inputs.front(), t.outputs.front());
  // keep_score matters only together with keep_index; without keep_index the values are returned,
  // even when keep_score is off too.
  if (layer.keep_index) {
    max->return_choice = layer.keep_score ? ChannelMaxInst::INDEX_AND_VALUE : ChannelMaxInst::INDEX_ONLY;
  } else {
    max->return_choice = ChannelMaxInst::VALUE_ONLY;
  }
  max->run_length_encoding = layer.run_length_encoding ? 1 : 0;
  max->class_offset = layer.class_offset;
  max->group_number = static_cast<uint32_t>(layer.group_number);
  max->reserved = 1;
  const Tensor& in = *max->inputs.front();
  if (in.attributes->real_dim_mapper.empty()) ReportMissingDimVectorMapper();
  // Works on the real channel count: 12 channels in 3 groups give 4 per group.
  max->channel_per_group = DivExactly(in.GetRealDim().c, static_cast<uint64_t>(layer.group_number));
  return {max};
}

InstList ConvertMean(ConvertQXIR& converter, const qxir::MeanLayer& layer) {
  ConvertedTensors t = ConvertOneInOneOut(converter, layer);
  // The range test comes before the unsigned cast, where -1 would become 4294967295.
  if (layer.dim < 0 || layer.dim > 3) ReportInvalidLayerItem(layer, "dim");
  auto mean = std::make_shared<MeanInst>(layer.name, layer.dim, t.inputs.front(), t.outputs.front());
  mean->dim_index_ = static_cast<uint32_t>(layer.dim);
  return {mean};
}

InstList ConvertElementwiseMax(ConvertQXIR& converter, const qxir::ElementwiseMax& layer) {
  return ConvertMinMax(converter, layer, 1);
}

InstList ConvertElementwiseMin(ConvertQXIR& converter, const qxir::ElementwiseMin& layer) {
  return ConvertMinMax(converter, layer, 0);
}

}  // namespace qxdk
