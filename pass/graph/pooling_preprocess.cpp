// The pooling preprocessing: every pooling rewritten for the march before its lowering. On the
// second generation average multipliers and global-average requantisation are fixed and max
// poolings go through the cost-based lowering choice; on the first generation quantised poolings
// become depthwise convolutions ("Q7A"), heat-map max poolings are expanded, and every pooling
// goes through the transform chain.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/numeric.h"
#include "common/report.h"
#include "inst/conv_insts.h"
#include "inst/detection_insts.h"
#include "inst/pool_insts.h"
#include "inst/squanti_inst.h"
#include "inst/tensor.h"
#include "march/interface/q7a_rounding_scale.h"
#include "march/interface/support_rules.h"
#include "pass/graph/lowering_services.h"
#include "pass/graph/pooling_native.h"
#include "pass/graph/pooling_transform.h"
#include "pass/passes.h"

namespace qxdk::pass {

namespace {

using InstList = std::vector<std::shared_ptr<Inst>>;

enum : int32_t { kMaxPooling = 0, kAveragePooling = 1, kGlobalAveragePooling = 2 };

PoolingInst& AsPooling(Inst& inst) {
  auto* pooling = dynamic_cast<PoolingInst*>(&inst);
  if (pooling == nullptr) FailNotPoolingInst();
  return *pooling;
}

// The fixed-point reciprocal of the window area at the pooling's output shift, in single
// precision as the hardware's reference computes it.
uint32_t AverageMultiplier(const PoolingInst& pooling) {
  const uint32_t area = pooling.kernel[0] * pooling.kernel[1];
  QXDK_CHECK(area != 0, "empty window of average pooling ", pooling.name);
  const float reciprocal = static_cast<float>(1.0 / area);
  return static_cast<uint32_t>(reciprocal * std::ldexp(1.0f, static_cast<int>(pooling.avg_shift_ % 32)));
}

// Each requantisation list of a global average holds one value for every channel.
template <typename T>
void CheckOneValue(const std::vector<T>& values) {
  for (const T& v : values) {
    if (v != values.front()) QXDK_INTERNAL_ERROR();
  }
}

// Sets `field` from the list's value when the list has one; returns whether it changed.
template <typename T>
bool TakeFirst(const std::vector<T>& values, uint32_t& field) {
  if (values.empty()) return false;
  const auto value = static_cast<uint32_t>(static_cast<int32_t>(values.front()));
  return std::exchange(field, value) != value;
}

// The three fields of a global average taken from its quantisation lists; one change for any.
bool TakeGlobalAverageQuantisation(PoolingInst& pooling) {
  const kernel::SQuantiParam& param = *pooling.sq_param;
  CheckOneValue(param.accu_right_shift);
  CheckOneValue(param.output_scale);
  CheckOneValue(param.output_right_shift);
  bool changed = TakeFirst(param.output_scale, pooling.avg_multiplier_);
  changed |= TakeFirst(param.accu_right_shift, pooling.pooling_option_b_);
  changed |= TakeFirst(param.output_right_shift, pooling.avg_shift_);
  return changed;
}

// A scale-quantised average of one position is that position requantised by the record: a
// depthwise 1 x 1 convolution of weight one whose post-process is the record, after a plain copy
// that takes the window's stride and padding. The convolution shifts its accumulator rounding
// down where the average rounds it half up, so only a record without that shift runs so.
InstList LowerScaledOneByOneAverage(PassManager& pm, const std::shared_ptr<Inst>& inst) {
  PoolingInst& pooling = AsPooling(*inst);
  const kernel::SQuantiParam& q = *pooling.sq_param;
  const Inst& layer = inst->original_inst != nullptr ? *inst->original_inst : *inst;
  const bool no_accumulator_shift =
      std::all_of(q.accu_right_shift.begin(), q.accu_right_shift.end(), [](int8_t s) { return s == 0; });
  if (!no_accumulator_shift) {
    RefuseByRule(SupportRuleId::kSecondGenerationScaledOnePositionAverage, "layer \"", layer.name,
                 "\": a scale-quantised average pooling of a 1 x 1 window with an accumulator shift is not "
                 "supported on the second generation, whose pooling units average windows of two positions "
                 "or more");
  }
  const std::shared_ptr<Tensor> x = pooling.inputs.at(0);
  const std::shared_ptr<Tensor> y = pooling.outputs.at(0);
  const T4<uint32_t> yd = y->GetRealDim();
  Inst* origin = OriginOf(pooling);
  InstList result;
  std::shared_ptr<Tensor> source = x;
  if (pooling.stride[0] != 1 || pooling.stride[1] != 1 || pooling.padding[0] != 0 || pooling.padding[1] != 0) {
    std::shared_ptr<Tensor> strided = x->Clone();
    strided->DetachFromParent();
    strided->name = "Strided_" + x->name;
    strided->SetDefaultDimVectorMapper(true);
    strided->SetRealDim(yd);
    strided->ResetFeatureType();
    auto copy = std::make_shared<PoolingInst>(pooling.name + "_stride", x, strided, HwPair<uint32_t>{1, 1},
                                              pooling.padding, pooling.stride, kAveragePooling);
    copy->SetOriginalInst(origin);  // what the copy's lowering makes links to the pooling's origin
    result = GetPoolingCallbacks().lower_one_wide(pm, copy);
    source = strided;
  }
  const uint32_t c = yd.c;
  auto weight = Tensor::CreateWeight("Weight_of_" + pooling.name, ELEMENT_TYPE_INT8);
  weight->SetDefaultDimVectorMapper(false);
  weight->SetRealDim({c, 1, 1, 1});
  weight->SetShift(0);
  weight->SetData(std::vector<int8_t>(c, 1));
  auto bias = Tensor::CreateBias("Bias_of_" + pooling.name, ELEMENT_TYPE_INT32);
  bias->SetDimVectorMapper({0});
  bias->SetRealDimVector({c});
  bias->SetData(std::vector<int32_t>(c, 0));
  bias->SetShift(0);
  kernel::SQuantiParam record = q;
  record.output_scale = ForEveryChannel(record.output_scale, c);
  record.accu_right_shift = ForEveryChannel(record.accu_right_shift, c);
  record.output_right_shift = ForEveryChannel(record.output_right_shift, c);
  record.bias_left_shift.assign(c, 0);
  record.sumin_scale.clear();
  record.sumin_left_shift.clear();
  auto conv = MakeConvInst(pooling.name, source, weight, bias, nullptr, y, HwPair<uint32_t>{1, 1},
                           HwPair<int32_t>{0, 0}, HwPair<uint32_t>{1, 1}, c);
  conv->SetSQuantiParam(record);
  conv->enable_rounding = true;  // the average rounds its output shift half up
  conv->SetOriginalInst(origin);
  result.push_back(conv);
  ++pm.num_changes_;
  return result;
}

// The element-wise unit averages windows of two positions or more. The average of one position
// at a multiplier of 2^s and a shift of s is that position itself, so a plain 1 x 1 average keeps
// only its stride and padding, which the one-wide lowering turns into a resize, a slice or a pad.
InstList LowerOneByOneAverage(PassManager& pm, const std::shared_ptr<Inst>& inst) {
  if (AsPooling(*inst).sq_param != nullptr) return LowerScaledOneByOneAverage(pm, inst);
  return GetPoolingCallbacks().lower_one_wide(pm, inst);
}

// The second generation's pooling units shift a window sum right by the pooling's sum shift and
// hold the result in a 16-bit stage before they multiply it by the 16-bit reciprocal of the window
// area; a larger sum saturates there. An int32 output of the DSU's global average is its raw sum.
// Whether the units give a plain average of int8 windows: its output is not int32, and every
// window sum and the reciprocal fit those stages.
bool PoolingUnitHoldsAverage(const PoolingInst& pooling) {
  if (pooling.outputs.at(0)->GetElementType() == ELEMENT_TYPE_INT32) return false;
  const int64_t area = int64_t{pooling.kernel[0]} * pooling.kernel[1];
  const uint32_t shift = std::min<uint32_t>(pooling.pooling_option_b_, 62);
  const int64_t lowest = (-128 * area) >> shift;
  const int64_t highest = (127 * area) >> shift;
  return lowest >= -32768 && highest <= 32767 && pooling.avg_multiplier_ <= 32767;
}

// A plain average that the pooling units do not give becomes a depthwise convolution, whose 32-bit
// accumulator holds the sum; a sum that the layer shifts before the multiplier needs the units'
// 16-bit stage and is refused.
InstList LowerAverageBeyondPoolingUnits(PassManager& pm, const std::shared_ptr<Inst>& inst) {
  PoolingInst& pooling = AsPooling(*inst);
  if (pooling.pooling_option_b_ != 0) {
    const Inst& layer = inst->original_inst != nullptr ? *inst->original_inst : *inst;
    if (pooling.outputs.at(0)->GetElementType() == ELEMENT_TYPE_INT32) {
      RefuseByRule(SupportRuleId::kSecondGenerationInt32GlobalAverageShift, "layer \"", layer.name,
                   "\": a global average pooling with sum_right_shift ", pooling.pooling_option_b_,
                   " and an int32 output is not supported on the second generation, whose DSU writes the "
                   "raw window sum as int32 output");
    }
    RefuseByRule(SupportRuleId::kSecondGenerationGlobalAverageSumBits, "layer \"", layer.name,
                 "\": a global average pooling of ", pooling.kernel[0], " x ", pooling.kernel[1],
                 " positions whose sum_right_shift ", pooling.pooling_option_b_,
                 " leaves sums above 16 bits is not supported on the second generation, whose pooling "
                 "units hold the shifted sum in 16 bits");
  }
  InstList result;
  ConvertToAveragingDepthwise(pm, pooling, inst, result);
  return result;
}

void RunSecondGeneration(PassManager& pm) {
  const InstList snapshot = pm.insts_;
  InstList result;
  result.reserve(snapshot.size());
  for (const auto& inst : snapshot) {
    if (inst->GetType() != POOLING || inst->IsInt16PoolingMode()) {
      result.push_back(inst);
      continue;
    }
    PoolingInst& pooling = AsPooling(*inst);
    if (pooling.pooling_mode_ == kMaxPooling) {
      InstList replacement = ChooseMaxPoolingLowering(pm, inst);
      result.insert(result.end(), replacement.begin(), replacement.end());
      continue;
    }
    if (pooling.pooling_mode_ == kAveragePooling && pooling.kernel[0] == 1 && pooling.kernel[1] == 1) {
      InstList replacement = LowerOneByOneAverage(pm, inst);
      result.insert(result.end(), replacement.begin(), replacement.end());
      continue;
    }
    if (pooling.pooling_mode_ == kAveragePooling) {
      const uint32_t multiplier = AverageMultiplier(pooling);
      if (std::exchange(pooling.avg_multiplier_, multiplier) != multiplier) ++pm.num_changes_;
    } else if (pooling.pooling_mode_ == kGlobalAveragePooling && pooling.sq_param != nullptr) {
      if (TakeGlobalAverageQuantisation(pooling)) ++pm.num_changes_;
    }
    if (pooling.sq_param == nullptr && !PoolingUnitHoldsAverage(pooling)) {
      InstList replacement = LowerAverageBeyondPoolingUnits(pm, inst);
      result.insert(result.end(), replacement.begin(), replacement.end());
      continue;
    }
    // The DSU pads at most one row below and one column right of a window; a ceil-mode average
    // whose last window hangs two past the map needs the rest padded in front, as a max pooling's.
    if (pooling.pooling_mode_ == kAveragePooling && pm.march_config_->IsDsuPooling(pooling)) {
      InstList replacement = GetPoolingCallbacks().legalize_padding(pm, inst);
      result.insert(result.end(), replacement.begin(), replacement.end());
      continue;
    }
    result.push_back(inst);
  }
  pm.insts_ = std::move(result);
  const PoolingCallbacks callbacks = GetPoolingCallbacks();
  callbacks.peel_padding_outputs(pm);
  callbacks.decompose_int16_max(pm);
}

std::shared_ptr<Tensor> MakeZeroBias(uint32_t channels) {
  auto bias = Tensor::Create("zero_bias", kTensorBias, ELEMENT_TYPE_INT32);
  bias->SetDimVectorMapper({0});
  bias->SetRealDimVector({channels});
  bias->SetShift(0);
  if (bias->GetElementType() != ELEMENT_TYPE_INT32) {
    QXDK_INTERNAL_ERROR("Unexpected element_type ", bias->GetElementType());
  }
  bias->SetData(std::vector<int32_t>(channels, 0));
  return bias;
}

std::shared_ptr<Tensor> MakeOnesWeight(uint32_t channels, uint32_t kh, uint32_t kw) {
  auto weight = Tensor::Create("ones_weight", kTensorWeight, ELEMENT_TYPE_INT8);
  weight->SetDimVectorMapper({0, 1, 2, 3});
  weight->SetRealDimVector({channels, kh, kw, 1});
  weight->SetShift(0);
  if (weight->GetElementType() != ELEMENT_TYPE_INT8) {
    QXDK_INTERNAL_ERROR("Unexpected element_type ", weight->GetElementType());
  }
  weight->SetData(std::vector<int8_t>(static_cast<size_t>(channels) * kh * kw, 1));
  return weight;
}

// The scales and right shifts of a rescaled quantised pooling that "Q7A"'s post-process word
// holds: a scale of 1 .. 32767 and shifts of 0 .. 31 for every channel; any other is a user error
// naming the layer.
void CheckWordHoldsQuantisation(const PoolingInst& pooling, const kernel::SQuantiParam& param, uint32_t channels) {
  const std::string& layer = pooling.GetLayerName();
  if (param.output_scale.empty()) ReportErrorAndExit("layer \"", layer, "\": output_scale is empty");
  for (const auto& [name, size] : {std::pair{"output_scale", param.output_scale.size()},
                                   std::pair{"accu_right_shift", param.accu_right_shift.size()},
                                   std::pair{"output_right_shift", param.output_right_shift.size()}}) {
    if (size > 1 && size != channels) {
      ReportErrorAndExit("layer \"", layer, "\": ", name, " holds ", size, " entries for ", channels,
                         " channels (one entry, or one per channel)");
    }
  }
  for (uint32_t c = 0; c < channels; ++c) {
    const auto entry = [c](const auto& values) -> int64_t {
      if (values.empty()) return 0;
      return values.size() == 1 ? values[0] : values[c];
    };
    const int64_t scale = entry(param.output_scale);
    if (scale < 1 || scale > 32767) {
      RefuseByRuleAsError(SupportRuleId::kPoolingOutputScaleRange, "layer \"", layer, "\": output scale ", scale,
                          " of channel ", c, " is invalid: the post-process scales by 1 .. 32767");
    }
    for (const auto& [name, shift] : {std::pair{"accu_right_shift", entry(param.accu_right_shift)},
                                      std::pair{"output_right_shift", entry(param.output_right_shift)}}) {
      if (shift < 0 || shift > 31) {
        RefuseByRuleAsError(SupportRuleId::kPoolingOutputShiftRange, "layer \"", layer, "\": ", name, " ", shift,
                            " of channel ", c, " is invalid: the post-process shifts right by 0 .. 31");
      }
    }
  }
}

// The bias and the truncating scale stages that round both shifts of a rescaled quantised window
// average half up, exactly, for every channel: the bias holds half of the accumulator shift's unit
// and the stage's own bias. A record whose stages the words cannot round is split before this,
// into the int32 sum and CPU stages; one that is left is an unsupported model.
void FoldAverageRounding(const PoolingInst& pooling, uint32_t channels, std::vector<int32_t>& values,
                         kernel::SQuantiParam& param) {
  const std::string& layer = pooling.GetLayerName();
  const auto entry = [](const auto& list, uint32_t c) { return list.size() == 1 ? list[0] : list.at(c); };
  std::vector<int32_t> scales(channels);
  std::vector<int8_t> accu(channels);
  std::vector<int8_t> rights(channels);
  std::vector<int8_t> lefts(channels);
  values.assign(channels, 0);
  for (uint32_t c = 0; c < channels; ++c) {
    const int32_t scale = entry(param.output_scale, c);
    const int32_t a = entry(param.accu_right_shift, c);
    const int32_t t = entry(param.output_right_shift, c);
    const std::optional<RoundingAverageWord> word = FindRoundingAverageWord(scale, a, t);
    if (!word.has_value()) {
      RefuseByRule(SupportRuleId::kVelna2TruncatedRoundingScale, "layer \"", layer, "\": output channel ", c,
                   " rounds its scale ", scale, " and right shifts ", a, " and ", t,
                   ", which velna2's truncating post-process cannot");
    }
    scales[c] = word->stage.scale;
    accu[c] = static_cast<int8_t>(a);
    rights[c] = static_cast<int8_t>(word->stage.right);
    values[c] = word->value;
    lefts[c] = static_cast<int8_t>(word->left);
  }
  param.output_scale = std::move(scales);
  param.accu_right_shift = std::move(accu);
  param.output_right_shift = std::move(rights);
  param.bias_left_shift = std::move(lefts);
}

// A quantised window pooling as the depthwise convolution with weights of one that "Q7A" runs
// with its output scales.
std::shared_ptr<ConvInst> ConvertToDepthwiseConv(PoolingInst& pooling) {
  const std::shared_ptr<Tensor>& x = pooling.inputs.at(0);
  const std::shared_ptr<Tensor>& y = pooling.outputs.at(0);
  const uint32_t channels = x->GetRealDim().c;
  const bool rescaled = y->GetElementType() != ELEMENT_TYPE_INT32;

  std::shared_ptr<Tensor> bias = MakeZeroBias(channels);
  // A copy: the pooling's record may be shared with its clones, which keep their own bias shifts.
  kernel::SQuantiParam param = *pooling.sq_param;
  if (rescaled) {
    if (bias->GetElementType() != ELEMENT_TYPE_INT32) QXDK_INTERNAL_ERROR();
    if (pooling.pooling_flag_a_) {
      std::vector<int32_t> values;
      FoldAverageRounding(pooling, channels, values, param);
      bias->SetData(std::move(values));
    } else {
      // A truncating average (a global one over a map the window covers): the zero bias and the
      // truncating stages are the record's own.
      param.bias_left_shift.assign(channels, 0);
    }
  }
  std::shared_ptr<Tensor> weight = MakeOnesWeight(channels, pooling.kernel[0], pooling.kernel[1]);
  auto conv = std::make_shared<ConvInst>(pooling.name, x, weight, bias, nullptr, y, pooling.kernel, pooling.padding,
                                         pooling.stride, channels);
  if (rescaled) {
    param.sumin_scale.clear();
    param.sumin_left_shift.clear();
    conv->SetSQuantiParam(param);
    // The bias and the truncating stages already round both shifts: the bias encoding must not
    // add a half unit of its own on top.
    conv->enable_rounding = false;
  }
  conv->SetOriginalInst(OriginOf(pooling));
  return conv;
}

void ConvertQuantisedPoolings(PassManager& pm) {
  const InstList snapshot = pm.insts_;
  InstList result;
  result.reserve(snapshot.size());
  for (const auto& inst : snapshot) {
    if (inst->GetType() == POOLING) {
      PoolingInst& pooling = AsPooling(*inst);
      // Every rescaled average, the global ones included, runs with the record in its words.
      if (pooling.sq_param != nullptr && pooling.outputs.at(0)->GetElementType() != ELEMENT_TYPE_INT32) {
        CheckWordHoldsQuantisation(pooling, *pooling.sq_param, pooling.inputs.at(0)->GetRealDim().c);
      }
      if (pooling.sq_param != nullptr && pooling.pooling_mode_ != kGlobalAveragePooling) {
        result.push_back(ConvertToDepthwiseConv(pooling));
        ++pm.num_changes_;
        continue;
      }
    }
    result.push_back(inst);
  }
  pm.insts_ = std::move(result);
}

// Output channel k = (g x S + s) x K8 + y x kw + x copies window element (y, x) of input channel
// s of group g; the last K8 - kh x kw channels of every block of K8 are padding.
std::shared_ptr<Tensor> MakeHeatMapWeight(const std::string& name, uint32_t channels, uint32_t per_group,
                                          uint32_t block, uint32_t kh, uint32_t kw) {
  auto weight = Tensor::Create("WEIGHT_of_" + name, kTensorWeight, ELEMENT_TYPE_INT8);
  weight->SetDefaultDimVectorMapper(false);
  weight->SetRealDimVector({channels * block, kh, kw, per_group});
  std::vector<int8_t> data(static_cast<size_t>(channels) * block * kh * kw * per_group, 0);
  const uint32_t groups = channels / per_group;
  for (uint32_t g = 0; g < groups; ++g) {
    for (uint32_t s = 0; s < per_group; ++s) {
      for (uint32_t y = 0; y < kh; ++y) {
        for (uint32_t x = 0; x < kw; ++x) {
          const size_t k = static_cast<size_t>(g * per_group + s) * block + y * kw + x;
          data[((k * kh + y) * kw + x) * per_group + s] = 1;
        }
      }
    }
  }
  weight->SetData(std::move(data));
  // The copies are exact: weight and input share the shift of the convolution's sum.
  weight->SetShift(0);
  return weight;
}

// -128 on the padding channels, so that they never win the channel maximum.
std::shared_ptr<Tensor> MakeHeatMapBias(const std::string& name, uint32_t channels, uint32_t block, uint32_t area,
                                        int8_t shift) {
  auto bias = Tensor::Create("BIAS_of_" + name, kTensorBias, ELEMENT_TYPE_INT32);
  bias->SetDimVectorMapper({0});
  bias->SetRealDimVector({channels * block});
  std::vector<int32_t> data(static_cast<size_t>(channels) * block, 0);
  for (size_t i = 0; i < data.size(); ++i) {
    if (i % block >= area) data[i] = -128;
  }
  bias->SetData(std::move(data));
  bias->SetShift(shift);
  return bias;
}

// A heat-map max pooling as a convolution that spreads every window over channels, a channel
// maximum per window, and the post-process on the CPU.
InstList ExpandHeatMapPooling(PoolingInst& pooling) {
  if (pooling.pooling_mode_ != kMaxPooling) QXDK_INTERNAL_ERROR("heatmap pooling must be max pooling");
  const std::shared_ptr<Tensor>& x = pooling.inputs.at(0);
  const std::shared_ptr<Tensor>& y = pooling.outputs.at(0);
  const std::string& name = pooling.name;
  Inst* origin = OriginOf(pooling);
  const uint32_t channels = x->GetRealDim().c;
  const uint32_t per_group = channels % 4 == 0 ? 4 : channels;
  const uint32_t groups = channels / per_group;
  const uint32_t kh = pooling.kernel[0];
  const uint32_t kw = pooling.kernel[1];
  const uint32_t block = AlignCeil<uint32_t>(kh * kw, 8);
  const int8_t y_shift = y->GetShifts().at(0);

  auto weight = MakeHeatMapWeight(name, channels, per_group, block, kh, kw);
  auto bias = MakeHeatMapBias(name, channels, block, kh * kw, y_shift);

  std::shared_ptr<Tensor> spread = y->Clone();
  spread->DetachFromParent();
  spread->name = "Intermediate_of_" + name;
  spread->ResetFeatureType();
  const T4<uint32_t>& y_dims = y->GetRealDim();
  spread->SetRealDim({y_dims.n, y_dims.h, y_dims.w, channels * block});
  spread->SetShift(y_shift);

  std::shared_ptr<Tensor> maxima = y->Clone();
  maxima->DetachFromParent();
  maxima->name = "Tnx_output_of_" + name;
  maxima->ResetFeatureType();

  auto conv = MakeConvInst("CONV_of_" + name, x, weight, bias, nullptr, spread, pooling.kernel, pooling.padding,
                           pooling.stride, groups);
  conv->SetOriginalInst(origin);

  auto channel_max = std::make_shared<ChannelMaxInst>("CHANNELMAX_of_" + name, spread, maxima);
  channel_max->return_choice = ChannelMaxInst::INDEX_ONLY;
  channel_max->group_number = y_dims.c;
  channel_max->channel_per_group = spread->GetRealDim().c / y_dims.c;
  channel_max->SetOriginalInst(origin);

  auto post_process = std::make_shared<HeatMapPostProcessInst>(
      name + "_post_process", std::vector<std::shared_ptr<Tensor>>{maxima}, std::vector<std::shared_ptr<Tensor>>{y});
  post_process->fold_factor_ = groups;
  post_process->SetOriginalInst(origin);
  return {conv, channel_max, post_process};
}

void ExpandHeatMapPoolings(PassManager& pm) {
  const InstList snapshot = pm.insts_;
  InstList result;
  result.reserve(snapshot.size());
  for (const auto& inst : snapshot) {
    if (inst->GetType() == POOLING && AsPooling(*inst).pooling_flag_b_) {
      InstList expanded = ExpandHeatMapPooling(AsPooling(*inst));
      result.insert(result.end(), expanded.begin(), expanded.end());
      continue;
    }
    result.push_back(inst);
  }
  pm.insts_ = std::move(result);
}

void ApplyChainToEveryPooling(PassManager& pm) {
  const InstList snapshot = pm.insts_;
  InstList result;
  result.reserve(snapshot.size());
  for (const auto& inst : snapshot) {
    if (inst->GetType() != POOLING) {
      result.push_back(inst);
      continue;
    }
    InstList replacement = ApplyPoolingTransformChain(pm, inst);
    result.insert(result.end(), replacement.begin(), replacement.end());
  }
  pm.insts_ = std::move(result);
}

void RunFirstGeneration(PassManager& pm) {
  if (pm.march_config_->march == kMarchQ7A) ConvertQuantisedPoolings(pm);
  ExpandHeatMapPoolings(pm);
  ApplyChainToEveryPooling(pm);
}

}  // namespace

void PassPreProcessPooling::Run(PassManager& pm) {
  const uint32_t march = pm.march_config_->march;
  if (march == kMarchV31 || march == kMarchV3E || march == kMarchV3S) {
    RunSecondGeneration(pm);
  } else {
    RunFirstGeneration(pm);
  }
}

}  // namespace qxdk::pass
