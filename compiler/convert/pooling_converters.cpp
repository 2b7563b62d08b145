// The pooling kinds, one PoolingInst each, and ReduceMax: a column or row max pooling, a channel
// maximum over the last axis, or a channel maximum between two transposes.
#include <algorithm>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "common/report.h"
#include "compiler/convert/layer_conversion_steps.h"
#include "compiler/convert/layer_converters.h"
#include "qxir/average_multiplier.h"

namespace qxdk {
namespace {

// Builds pooling instructions for windowed and global layers, and lowers a maximum over one axis
// to whichever instructions can compute it. The pooling converters share a path: check counts and
// convert tensors, build the instruction with a mode, then fill in the averaging fields. Global
// kinds start with an empty window and take it from the converted input, which must happen before
// a multiplier is derived from it. The scale-quantised kinds carry a record instead, which is
// checked, completed and only then attached.
constexpr int32_t kMaxPooling = 0;
constexpr int32_t kAveragePooling = 1;
constexpr int32_t kGlobalAveragePooling = 2;
// A global window fits in one position, so this stride does not change the output size: for a
// height of 8, (8 - 8) / 2 + 1 = 1.
constexpr HwPair<uint32_t> kGlobalStride{2, 2};

HwPair<uint32_t> Unsigned(const qxir::SpatialPair& pair) {
  return {static_cast<uint32_t>(pair.first), static_cast<uint32_t>(pair.second)};
}
// Padding keeps its sign, while kernel and stride go through Unsigned.
HwPair<int32_t> Signed(const qxir::SpatialPair& pair) { return {pair.first, pair.second}; }

// Reads the front of both lists, so the caller must have checked that each holds a tensor.
std::shared_ptr<PoolingInst> MakePooling(const qxir::Layer& layer, const ConvertedTensors& t,
                                         const HwPair<uint32_t>& kernel, const HwPair<int32_t>& padding,
                                         const HwPair<uint32_t>& stride, int32_t mode) {
  return std::make_shared<PoolingInst>(layer.name, t.inputs.front(), t.outputs.front(), kernel, padding, stride, mode);
}

// The window of a global pooling: the whole H and W of its one input.
void SetGlobalWindow(PoolingInst& pooling) {
  // The window comes from the converted tensor rather than the layer's shape, so the dim mapper
  // must be set before h and w are read.
  if (pooling.inputs.size() != 1) QXDK_INTERNAL_ERROR();
  const Tensor& in = *pooling.inputs.front();
  if (in.attributes->real_dim_mapper.empty()) ReportMissingDimVectorMapper();
  pooling.kernel = {in.GetRealDim().h, in.GetRealDim().w};
}

// The fixed-point reciprocal of the window area, scaled by 2^result_right_shift, computed in
// single precision and truncated, as the accelerator's reference does.
void SetAverageMultiplier(PoolingInst& pooling) {
  // Both kernel and avg_shift_ feed this value, so a caller that sets either must do so first. By
  // the formula above, a 7 x 7 window with a shift of 10 gives 1024 / 49 = 20.9, truncated to 20.
  pooling.avg_multiplier_ = qxir::AverageMultiplier(pooling.kernel[0] * pooling.kernel[1], pooling.avg_shift_);
}

kernel::SQuantiParam PoolingQuantiParam(const std::vector<int32_t>& output_scale,
                                        const std::vector<int8_t>& accu_right_shift,
                                        const std::vector<int8_t>& output_right_shift) {
  kernel::SQuantiParam param;
  // An int32 output has output shifts alone.
  const size_t n = std::max({output_scale.size(), accu_right_shift.size(), output_right_shift.size()});
  param.accu_right_shift = accu_right_shift;
  param.output_scale = output_scale;
  param.output_right_shift = output_right_shift;
  // The entries a pooling layer does not supply are filled with zeros to the longest given list:
  // 64 output shifts and no scales still give 64 zeros in each of these three.
  param.bias_left_shift.assign(n, 0);
  param.sumin_scale.assign(n, 0);
  param.sumin_left_shift.assign(n, 0);
  return param;
}

// Builds a maximum over all channels of the input, yielding either the index or the value, never
// both.
std::shared_ptr<ChannelMaxInst> MakeReduceChannelMax(std::string name, std::shared_ptr<Tensor> in,
                                                     std::shared_ptr<Tensor> out, bool return_index) {
  auto max = std::make_shared<ChannelMaxInst>(std::move(name), std::move(in), std::move(out));
  max->return_choice = return_index ? ChannelMaxInst::INDEX_ONLY : ChannelMaxInst::VALUE_ONLY;
  max->run_length_encoding = 0;
  max->class_offset = 0;
  max->group_number = 1;
  max->reserved = 1;
  const Tensor& source = *max->inputs.front();
  if (source.attributes->real_dim_mapper.empty()) ReportMissingDimVectorMapper();
  // With one group, the group must span the whole channel dimension for the maximum to cover it.
  max->channel_per_group = source.GetRealDim().c;
  return max;
}

// A root copy of `like` with its own attributes, dim vector `dims` and a default mapper.
std::shared_ptr<Tensor> MakeBetweenTensor(Tensor& like, const std::vector<uint32_t>& dims, std::string name) {
  auto tensor = like.Clone();
  tensor->DetachFromParent();
  tensor->SetRealDimVector(dims);
  tensor->ResetFeatureType();
  tensor->name = std::move(name);
  tensor->SetDefaultDimVectorMapper(static_cast<uint32_t>(dims.size()), true);
  return tensor;
}

}  // namespace

InstList ConvertAvgPooling(ConvertQXIR& converter, const qxir::AvgPoolingLayer& layer) {
  ConvertedTensors t = ConvertOneInOneOut(converter, layer);
  auto pooling =
      MakePooling(layer, t, Unsigned(layer.kernel), Signed(layer.padding), Unsigned(layer.stride), kAveragePooling);
  pooling->avg_shift_ = layer.result_right_shift;
  return {pooling};
}

InstList ConvertMaxPooling(ConvertQXIR& converter, const qxir::MaxPoolingLayer& layer) {
  ConvertedTensors t = ConvertOneInOneOut(converter, layer);
  auto pooling =
      MakePooling(layer, t, Unsigned(layer.kernel), Signed(layer.padding), Unsigned(layer.stride), kMaxPooling);
  pooling->avg_shift_ = layer.result_right_shift;
  // Other pad modes, and a layer without heatmap mode, leave these options as the instruction was
  // constructed.
  if (layer.pad_mode == qxir::MaxPoolingLayer::BOUNDARY) pooling->pooling_option_a_ = 1;
  if (layer.heatmap_mode) pooling->pooling_flag_b_ = true;
  return {pooling};
}

InstList ConvertGlobalAvgPooling(ConvertQXIR& converter, const qxir::GlobalAvgPoolingLayer& layer) {
  ConvertedTensors t = ConvertOneInOneOut(converter, layer);
  // The zero window is a placeholder that SetGlobalWindow replaces on the next line.
  auto pooling = MakePooling(layer, t, {0, 0}, {0, 0}, kGlobalStride, kGlobalAveragePooling);
  SetGlobalWindow(*pooling);
  pooling->avg_shift_ = layer.result_right_shift;
  pooling->pooling_option_b_ = layer.sum_right_shift;
  // Comes last because it reads the window and the shift set above.
  SetAverageMultiplier(*pooling);
  return {pooling};
}

InstList ConvertGlobalMaxPooling(ConvertQXIR& converter, const qxir::GlobalMaxPoolingLayer& layer) {
  ConvertedTensors t = ConvertOneInOneOut(converter, layer);
  auto pooling = MakePooling(layer, t, {0, 0}, {0, 0}, kGlobalStride, kMaxPooling);
  SetGlobalWindow(*pooling);
  SetAverageMultiplier(*pooling);
  return {pooling};
}

InstList ConvertSAvgPooling(ConvertQXIR& converter, const qxir::SAvgPoolingLayer& layer) {
  ConvertedTensors t = ConvertOneInOneOut(converter, layer);
  const std::vector<uint32_t>& shape = layer.input_tensors.front()->shape;
  // Dimensions 1 and 2 are read next as H and W, so a shorter shape must end the run here.
  if (shape.size() < 3) ReportInvalidLayerItem(layer, "input shape");
  // A window over the whole H and W of an NHWC input is a global average.
  const bool whole =
      static_cast<uint32_t>(layer.kernel.first) == shape[1] && static_cast<uint32_t>(layer.kernel.second) == shape[2];
  // A 7 x 7 kernel on an input of {1, 7, 7, 64} selects the global mode, and on {1, 14, 14, 64}
  // the plain one. The layer's own padding and stride are kept in both cases.
  auto pooling = MakePooling(layer, t, Unsigned(layer.kernel), Signed(layer.padding), Unsigned(layer.stride),
                             whole ? kGlobalAveragePooling : kAveragePooling);
  pooling->avg_shift_ = 0;
  pooling->pooling_option_b_ = 0;
  pooling->pooling_flag_a_ = true;
  kernel::SQuantiParam param = PoolingQuantiParam(layer.output_scale, layer.accu_right_shift, layer.output_right_shift);
  // The check goes first: it refuses a half-given scale stage, so the next step meets either a
  // complete stage or none. The `true` given there matches pooling_flag_a_ above.
  CheckScaledRecord(layer.name, param, *t.outputs.front(), ScaledRecordForm::kReduction);
  GiveReductionAUnitScaleStage(layer.name, param, *t.outputs.front(), true);
  pooling->SetSQuantiParam(param);
  ShiftRecordDefinedOutput(*t.outputs.front());
  return {pooling};
}

InstList ConvertSGlobalAvgPooling(ConvertQXIR& converter, const qxir::SGlobalAvgPoolingLayer& layer) {
  ConvertedTensors t = ConvertOneInOneOut(converter, layer);
  auto pooling = MakePooling(layer, t, {0, 0}, {0, 0}, kGlobalStride, kGlobalAveragePooling);
  SetGlobalWindow(*pooling);
  pooling->avg_shift_ = 0;
  pooling->pooling_option_b_ = 0;
  pooling->pooling_flag_a_ = layer.enable_rounding;
  kernel::SQuantiParam param = PoolingQuantiParam(layer.output_scale, layer.accu_right_shift, layer.output_right_shift);
  CheckScaledRecord(layer.name, param, *t.outputs.front(), ScaledRecordForm::kReduction);
  // The same rounding flag goes to the instruction and to this step, which treats rounding and
  // truncating sums differently; the two must agree.
  GiveReductionAUnitScaleStage(layer.name, param, *t.outputs.front(), layer.enable_rounding);
  pooling->SetSQuantiParam(param);
  ShiftRecordDefinedOutput(*t.outputs.front());
  return {pooling};
}

namespace {

// The instructions of a reduction are named after the layer; they compute that layer.
InstList OfLayer(const qxir::Layer& layer, InstList insts) {
  // Instruction names carry prefixes or suffixes, so layer_name is what ties all of them back to
  // one layer.
  for (const auto& inst : insts) inst->layer_name = layer.name;
  return insts;
}

}  // namespace

InstList ConvertReduceMax(ConvertQXIR& converter, const qxir::ReduceMaxLayer& layer) {
  ConvertedTensors t = ConvertOneInOneOut(converter, layer);
  const std::vector<uint32_t>& shape = layer.input_tensors.front()->shape;
  const size_t r = shape.size();
  const uint32_t a = layer.reduce_axis;
  // This also stops a shape with no dimensions, since any axis is >= 0, so r - 1 below cannot
  // wrap.
  if (a >= r) ReportInvalidLayerItem(layer, "reduce_axis");
  const std::shared_ptr<Tensor>& in = t.inputs.front();
  const std::shared_ptr<Tensor>& out = t.outputs.front();

  const auto within = [](uint32_t v) { return v >= 1 && v <= 256; };
  // One max pooling suffices for H or W of an int8 NHWC input when values are wanted. Both H and W
  // must lie in 1 to 256, even though only one is reduced; a height of 257 takes the transposes
  // below.
  if (r == 4 && (a == 1 || a == 2) && within(shape[1]) && within(shape[2]) && !layer.return_index &&
      in->GetElementType() == ELEMENT_TYPE_INT8) {
    // The window spans the reduced axis alone: with a shape of {1, 8, 16, 32} and axis 1 it is {8,
    // 1}, and stride 1 without padding gives {1, 1, 16, 32}.
    const HwPair<uint32_t> kernel = a == 1 ? HwPair<uint32_t>{shape[1], 1} : HwPair<uint32_t>{1, shape[2]};
    return OfLayer(layer, {std::make_shared<PoolingInst>(layer.name + "max_pooling", in, out, kernel,
                                                         HwPair<int32_t>{0, 0}, HwPair<uint32_t>{1, 1}, kMaxPooling)});
  }
  if (a == r - 1)
    return OfLayer(layer, {MakeReduceChannelMax(layer.name + "channel_max", in, out, layer.return_index)});

  // Any other axis is moved to the last place, reduced there, and moved back.
  std::vector<uint32_t> perm(r);
  // Starts from the identity and swaps two places. For a shape of {2, 3, 4, 5} and axis 1, perm is
  // {0, 3, 2, 1} and the moved shape is {2, 5, 4, 3}.
  for (uint32_t i = 0; i < r; ++i) perm[i] = i;
  std::swap(perm[a], perm[r - 1]);
  std::vector<uint32_t> moved = shape;
  std::swap(moved[a], moved[r - 1]);
  auto moved_tensor = MakeBetweenTensor(*out, moved, "trans_layer_output." + layer.name);
  auto there = MakeTransposeInst("trans." + layer.name, in, moved_tensor);
  there->SetPermVector(perm, false);
  std::vector<uint32_t> reduced = moved;
  // The reduced axis is now last and shrinks to 1: {2, 5, 4, 3} becomes {2, 5, 4, 1}.
  reduced.back() = 1;
  auto reduced_tensor = MakeBetweenTensor(*moved_tensor, reduced, "channel_max_output." + layer.name);
  auto max = MakeReduceChannelMax("channel_max." + layer.name, moved_tensor, reduced_tensor, layer.return_index);
  auto back = MakeTransposeInst("post_trans_" + layer.name, reduced_tensor, out);
  // A swap of two axes is its own inverse, so the same perm restores the order: {2, 5, 4, 1}
  // becomes {2, 1, 4, 5}.
  back->SetPermVector(perm, false);
  // The list is in run order, each instruction reading the tensor the one before it wrote.
  return OfLayer(layer, {there, max, back});
}

}  // namespace qxdk
