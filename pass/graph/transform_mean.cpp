// PassTransformMean: a mean over one axis becomes a 1x1 convolution with a constant weight on the
// first generation, and a channel sum followed by a multiplication by a constant on the second,
// with transposes around them when the mean is not over the channels; a scale-quantised mean on
// the second generation becomes a convolution of weights one that applies its record.
#include <cmath>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "common/report.h"
#include "inst/conv_insts.h"
#include "inst/elementwise_insts.h"
#include "inst/pool_insts.h"
#include "inst/shape_insts.h"
#include "inst/tensor.h"
#include "inst/tensor_attributes.h"
#include "march/derived_tensor_copy.h"
#include "pass/graph/lowering_services.h"
#include "pass/passes.h"

namespace qxdk::pass {
namespace {

uint32_t& AxisOf(T4<uint32_t>& dims, int32_t axis) {
  switch (axis) {
    case 0:
      return dims.n;
    case 1:
      return dims.h;
    case 2:
      return dims.w;
    case 3:
      return dims.c;
    default:
      QXDK_INTERNAL_ERROR("invalid index for direction ", axis);
  }
}

uint32_t ExtentOn(const T4<uint32_t>& dims, int32_t axis) {
  T4<uint32_t> copy = dims;
  return AxisOf(copy, axis);
}

// w / 2^a approximates 1 / C with 64 <= w < 128.
std::pair<int8_t, int8_t> FirstGenerationWeight(uint32_t c) {
  if (c == 1) return {1, 0};
  if (c == 0) return {0, 6};
  const int32_t b = static_cast<int32_t>(std::floor(std::log2(static_cast<double>(c - 1))));
  const double w = std::ldexp(1.0, b) / static_cast<double>(c) * 128.0;
  return {static_cast<int8_t>(std::trunc(w)), static_cast<int8_t>(b + 7)};
}

uint32_t BitLength(uint32_t v) {
  uint32_t bits = 0;
  for (; v != 0; v >>= 1) ++bits;
  return bits;
}

struct SecondGenerationConstants {
  int32_t sum_shift;
  int16_t multiplier;
  int8_t multiplier_shift;
};

// The channel sum shifts right by s; m / 2^shift then approximates 2^s / C.
SecondGenerationConstants SecondGenerationConstantsFor(uint32_t c, bool int16_output) {
  const uint32_t l = c <= 1 ? 0 : BitLength(c - 1);
  const int32_t s = int16_output ? static_cast<int32_t>(l) : std::max(0, static_cast<int32_t>(l) - 8);
  int e = 0;
  const double f = std::frexp(std::ldexp(1.0, s) / static_cast<double>(c), &e);
  const int32_t shift = 15 - e;
  if (s > 31 || shift > 31) QXDK_INTERNAL_ERROR();
  return {s, static_cast<int16_t>(std::trunc(f * 32768.0)), static_cast<int8_t>(shift)};
}

void LowerMeanFirstGeneration(MeanInst& mean, std::vector<std::shared_ptr<Inst>>& out) {
  if (mean.axis_ != 3) ReportErrorAndExit("calculate mean on other axis is not implement.");
  mean.OutputAt();
  const std::shared_ptr<Tensor>& y = mean.outputs[0];
  if (ExtentOn(y->GetRealDim(), mean.axis_) != 1) QXDK_INTERNAL_ERROR("mean inst: invalid output feature dim.");
  if (mean.inputs.size() != 1) QXDK_INTERNAL_ERROR();
  const std::shared_ptr<Tensor>& x = mean.inputs[0];
  if (x->GetElementType() != ELEMENT_TYPE_INT8) QXDK_INTERNAL_ERROR("mean on velna/velna2 only support int8 input.");
  if (y->GetElementType() != ELEMENT_TYPE_INT8) QXDK_INTERNAL_ERROR("mean on velna/velna2 only support int8 output.");
  const uint32_t c = x->GetRealDim().c;
  const auto [w, a] = FirstGenerationWeight(c);

  const std::string conv_name = "CONV_of_" + mean.name;
  const T4<uint32_t> weight_dims{1, 1, 1, c};
  auto weight = Tensor::CreateWeight("Weight_for_" + conv_name + weight_dims.ToShapeString(), ELEMENT_TYPE_INT8);
  weight->SetDefaultDimVectorMapper(false);
  weight->SetRealDim(weight_dims);
  weight->SetShift(a);
  std::vector<int8_t> weight_data(c, w);
  if (weight_data.size() != weight_dims.reduceMultiply())
    QXDK_INTERNAL_ERROR("Weight data size does not agree with the dim.");
  weight->SetData(std::move(weight_data));

  const T4<uint32_t> bias_dims{1, 1, 1, 1};
  auto bias = Tensor::Create("Bias_for_" + conv_name + bias_dims.ToShapeString(), kTensorBias, ELEMENT_TYPE_INT8);
  bias->SetDefaultDimVectorMapper(false);
  bias->SetRealDim(bias_dims);
  bias->SetShift(0);
  std::vector<int8_t> bias_data(1, 0);
  if (bias_data.size() != bias_dims.reduceMultiply()) QXDK_INTERNAL_ERROR("Bias data size does not agree with the dim");
  bias->SetData(std::move(bias_data));

  auto conv = MakeConvInst(conv_name, x, weight, bias, nullptr, y, HwPair<uint32_t>{1, 1}, HwPair<int32_t>{0, 0},
                           HwPair<uint32_t>{1, 1}, 1);
  if (mean.sq_param != nullptr) conv->SetSQuantiParam(*mean.sq_param);
  conv->SetOriginalInst(OriginOf(mean));
  out.push_back(conv);
}

// A transposed copy moves the channels to another axis, so a shift list of one entry per channel
// no longer fits it. Shifts that agree become the copy's single shift; shifts that differ would
// follow the channels to an axis a shift list cannot describe.
void FitShiftsToChannels(const MeanInst& mean, const Tensor& source, Tensor& copy, const char* role) {
  if (copy.attributes->shifts.size() <= 1) return;
  if (!source.HasUniformShift()) {
    ReportUnsupportedModel("Layer \"", mean.name, "\" (", mean.GetTypeName(),
                           "): ", " does not support vector-quantized ", role, " (", source.name, ")");
  }
  copy.SetShift(copy.attributes->shifts.front());
}

void LowerMeanSecondGeneration(MeanInst& mean, std::vector<std::shared_ptr<Inst>>& out) {
  if (mean.inputs.size() != 1) QXDK_INTERNAL_ERROR();
  const std::shared_ptr<Tensor>& x = mean.inputs[0];
  mean.OutputAt();
  const std::shared_ptr<Tensor>& y = mean.outputs[0];
  const int32_t axis = mean.axis_;
  std::shared_ptr<Tensor> mean_in = x;
  std::shared_ptr<Tensor> mean_out = y;
  std::shared_ptr<TransposeInst> in_transpose;
  std::shared_ptr<TransposeInst> out_transpose;
  if (axis != 3) {
    std::vector<uint32_t> perm = {0, 1, 2, 3};
    std::swap(perm[ExtentOn({0, 1, 2, 3}, axis)], perm[3]);
    auto swapped = [axis](const Tensor& t) {
      T4<uint32_t> dims = t.GetRealDim();
      std::swap(AxisOf(dims, axis), dims.c);
      return dims;
    };
    mean_in = MakeDerivedCopy(*x, "transposed_" + x->name);
    FitShiftsToChannels(mean, *x, *mean_in, "input");
    mean_in->SetRealDim(swapped(*x));
    in_transpose = std::make_shared<TransposeInst>("TRANS_" + x->name, x, mean_in);
    in_transpose->SetPerm(perm);
    mean_out = MakeDerivedCopy(*y, "transposed_" + y->name);
    FitShiftsToChannels(mean, *y, *mean_out, "output");
    mean_out->SetRealDim(swapped(*y));
    out_transpose = std::make_shared<TransposeInst>("TRANS_" + y->name, mean_out, y);
    out_transpose->SetPerm(perm);
  }
  if (mean_out->GetRealDim().c != 1) QXDK_INTERNAL_ERROR("mean inst: invalid output feature dim.");
  const uint32_t y_type = y->GetElementType();
  if (y_type != ELEMENT_TYPE_INT8 && y_type != ELEMENT_TYPE_INT16) {
    ReportErrorAndExit("MeanInst : Invalid input/output element type.");
  }
  const bool int16_output = y_type == ELEMENT_TYPE_INT16;
  const SecondGenerationConstants k = SecondGenerationConstantsFor(mean_in->GetRealDim().c, int16_output);

  auto sum_feature = MakeDerivedCopy(*mean_out, "CHANNEL_SUM_FEATURE_of_" + mean.name);
  SetRootElementType(*sum_feature, ELEMENT_TYPE_INT16);
  auto channel_sum = MakeChannelSumInst("CHANNEL_SUM_of_" + mean.name, mean_in, sum_feature);
  channel_sum->param = static_cast<uint32_t>(k.sum_shift);

  auto multiplier = MakeDerivedCopy(*mean_out, "ELEMENTWISE_MUL_FEATURE_of_" + mean.name);
  multiplier->SetTensorType(kTensorLiteralFeature);
  SetRootElementType(*multiplier, ELEMENT_TYPE_INT16);
  multiplier->SetData(std::vector<int16_t>(multiplier->GetRealDim().reduceMultiply(), k.multiplier));
  multiplier->SetShift(k.multiplier_shift);
  auto multiply =
      MakeElementwiseInst("ELEMENTWISE_MUL_of_" + mean.name, ElementwiseInst::MUL, {sum_feature, multiplier}, mean_out);

  Inst* origin = OriginOf(mean);
  for (const std::shared_ptr<Inst>& inst :
       std::vector<std::shared_ptr<Inst>>{in_transpose, channel_sum, multiply, out_transpose}) {
    if (inst == nullptr) continue;
    inst->SetOriginalInst(origin);
    out.push_back(inst);
  }
}

// A list of one entry stands for every one of `count` channels.
template <typename T>
std::vector<T> ForEveryChannel(const std::vector<T>& values, uint32_t count) {
  if (values.size() == 1 && count > 1) return std::vector<T>(count, values[0]);
  return values;
}

// A scale-quantised mean is the sum over its axis requantised by its record. It runs as a
// convolution of weights one over that axis (one 1 x 1 kernel over the channels, or a depthwise
// kernel along H or W, which keeps the per-channel record on its channels), whose post-process
// applies the record exactly as the layer defines it. Returns false for a mean over N.
bool LowerScaledMeanSecondGeneration(MeanInst& mean, std::vector<std::shared_ptr<Inst>>& out) {
  const int32_t axis = mean.axis_;
  if (axis < 1 || axis > 3) return false;
  if (mean.inputs.size() != 1) QXDK_INTERNAL_ERROR();
  const std::shared_ptr<Tensor>& x = mean.inputs[0];
  mean.OutputAt();
  const std::shared_ptr<Tensor>& y = mean.outputs[0];
  if (ExtentOn(y->GetRealDim(), axis) != 1) QXDK_INTERNAL_ERROR("mean inst: invalid output feature dim.");
  const T4<uint32_t> xd = x->GetRealDim();
  const bool over_channels = axis == 3;
  const uint32_t kernels = over_channels ? 1 : xd.c;
  const HwPair<uint32_t> kernel{axis == 1 ? xd.h : 1, axis == 2 ? xd.w : 1};
  const T4<uint32_t> weight_dims{kernels, kernel[0], kernel[1], over_channels ? xd.c : 1};
  const std::string conv_name = "CONV_of_" + mean.name;

  auto weight = Tensor::CreateWeight("Weight_for_" + conv_name + weight_dims.ToShapeString(), ELEMENT_TYPE_INT8);
  weight->SetDefaultDimVectorMapper(false);
  weight->SetRealDim(weight_dims);
  weight->SetShift(0);
  weight->SetData(std::vector<int8_t>(weight_dims.reduceMultiply(), 1));

  auto bias = Tensor::CreateBias("Bias_for_" + conv_name, ELEMENT_TYPE_INT32);
  bias->SetDimVectorMapper({0});
  bias->SetRealDimVector({kernels});
  bias->SetData(std::vector<int32_t>(kernels, 0));
  bias->SetShift(0);

  kernel::SQuantiParam record = *mean.sq_param;
  record.output_scale = ForEveryChannel(record.output_scale, kernels);
  record.accu_right_shift = ForEveryChannel(record.accu_right_shift, kernels);
  record.output_right_shift = ForEveryChannel(record.output_right_shift, kernels);
  record.bias_left_shift.assign(kernels, 0);
  record.sumin_scale.clear();
  record.sumin_left_shift.clear();

  auto conv = MakeConvInst(conv_name, x, weight, bias, nullptr, y, kernel, HwPair<int32_t>{0, 0},
                           HwPair<uint32_t>{1, 1}, over_channels ? 1 : xd.c);
  conv->SetSQuantiParam(record);
  conv->SetOriginalInst(OriginOf(mean));
  out.push_back(conv);
  return true;
}

}  // namespace

void PassTransformMean::Run(PassManager& pm) {
  const uint32_t march = pm.march_config_->march;
  const bool first = march == kMarchQ7 || march == kMarchQ7A;
  const bool second = march == kMarchV31 || march == kMarchV3E || march == kMarchV3S;
  if (!first && !second) return;
  const std::vector<std::shared_ptr<Inst>> snapshot = pm.insts_;
  std::vector<std::shared_ptr<Inst>> insts;
  insts.reserve(snapshot.size());
  bool replaced = false;
  for (const std::shared_ptr<Inst>& inst : snapshot) {
    if (inst->GetType() != MEAN) {
      insts.push_back(inst);
      continue;
    }
    auto& mean = dynamic_cast<MeanInst&>(*inst);
    if (first) {
      LowerMeanFirstGeneration(mean, insts);
    } else if (mean.sq_param == nullptr || !LowerScaledMeanSecondGeneration(mean, insts)) {
      LowerMeanSecondGeneration(mean, insts);
    }
    replaced = true;
  }
  pm.insts_ = std::move(insts);
  if (replaced) ++pm.num_changes_;
}

}  // namespace qxdk::pass
