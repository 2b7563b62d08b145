// PassReluX and the routines that lower a ReluX.
#include "pass/lowering/relux_lowering.h"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <memory>
#include <numeric>
#include <string>
#include <vector>

#include "common/report.h"
#include "inst/lut_insts.h"
#include "inst/tensor.h"
#include "march/interface/compiler_options.h"
#include "march/interface/lowering_march_facts.h"
#include "march/interface/march_config.h"
#include "march/interface/support_rules.h"
#include "pass/graph/lowering_services.h"
#include "pass/passes.h"

namespace qxdk::pass {

namespace {

using InstList = std::vector<std::shared_ptr<Inst>>;

bool AllEqual(const std::vector<int8_t>& shifts) {
  return std::all_of(shifts.begin(), shifts.end(), [&](int8_t s) { return s == shifts.front(); });
}

// A bound at or above this value clips nothing.
constexpr int32_t kNoBound = std::numeric_limits<int32_t>::max();

void CheckSecondGeneration(const ReluX& relux) {
  const Tensor& in = *relux.inputs.at(0);
  const Tensor& out = *relux.outputs.at(0);
  const std::vector<int8_t> in_shifts = in.GetShifts();
  const std::vector<int8_t> out_shifts = out.GetShifts();
  if (in_shifts != out_shifts) QXDK_INTERNAL_ERROR("the input shift should be same to output shift.");
  // The model legality check refuses every other element type.
  if (in.GetElementType() != ELEMENT_TYPE_INT8 && in.GetElementType() != ELEMENT_TYPE_INT16) QXDK_INTERNAL_ERROR();
}

// The second generation's convolutions rectify int8 values and clip them at 127 alone, and read
// every channel at one shift. A lower bound, an int16 feature or channels of different shifts are
// clipped by a clamp instead: an element-wise maximum with 0 and, below the largest value of the
// type, a minimum with the bound, each constant at its channel's shift.
bool NeedsClamp(const ReluX& relux) {
  return relux.inputs.at(0)->GetElementType() != ELEMENT_TYPE_INT8 || relux.relu_max_ < 127 ||
         !AllEqual(relux.inputs.at(0)->GetShifts());
}

std::shared_ptr<ClampInst> MakeClampOfReluX(ReluX& relux) {
  const uint32_t largest = relux.inputs.at(0)->GetElementType() == ELEMENT_TYPE_INT16 ? 32767 : 127;
  auto clamp = std::make_shared<ClampInst>(relux.name, relux.inputs, relux.outputs);
  clamp->clamp_min_ = 0;
  clamp->clamp_max_ = relux.relu_max_ < largest ? static_cast<int32_t>(relux.relu_max_) : kNoBound;
  clamp->SetOriginalInst(OriginOf(relux));
  return clamp;
}

// The producer's bias values plus `offset` at aligned shifts, or false when a value leaves int32.
bool OffsetBias(Tensor& bias, int32_t offset, int32_t shift) {
  const uint32_t type = bias.GetElementType();
  std::vector<int32_t> values;
  if (type == ELEMENT_TYPE_INT8) {
    const std::vector<int8_t>& data = bias.GetData<int8_t>();
    values.assign(data.begin(), data.end());
  } else if (type == ELEMENT_TYPE_INT32) {
    values = bias.GetData<int32_t>();
  } else {
    QXDK_INTERNAL_ERROR("Unexpected element_type ", type);
  }
  if (bias.IsEncoded()) QXDK_INTERNAL_ERROR();
  std::vector<int8_t> shifts = bias.GetShifts();
  if (shifts.size() != values.size()) QXDK_INTERNAL_ERROR();
  std::vector<int32_t> new_values(values.size());
  std::vector<int8_t> new_shifts(values.size());
  for (size_t i = 0; i < values.size(); ++i) {
    const int32_t t = std::max<int32_t>(shifts[i], shift);
    // Computed wide: a doubling past int32 makes the fold unsound, so the caller falls back.
    const int64_t scaled = static_cast<int64_t>(values[i]) * (int64_t{1} << std::min(t - shifts[i], 40));
    const int64_t added = static_cast<int64_t>(offset) * (int64_t{1} << std::min(t - shift, 40));
    const int64_t sum = scaled + added;
    if (t - shifts[i] > 31 || t - shift > 31 || sum < std::numeric_limits<int32_t>::min() ||
        sum > std::numeric_limits<int32_t>::max()) {
      return false;
    }
    new_values[i] = static_cast<int32_t>(sum);
    new_shifts[i] = static_cast<int8_t>(t);
  }
  if (type == ELEMENT_TYPE_INT8) {
    if (!bias.IsRoot()) QXDK_INTERNAL_ERROR("attributes must be set from root tensors");
    bias.SetData(std::vector<int8_t>{});
    bias.attributes->element_type = ELEMENT_TYPE_INT32;
  }
  bias.SetData(std::move(new_values));
  bias.SetShifts(std::move(new_shifts));
  return true;
}

// The identity weight of a unit convolution of `c` channels in groups of `l`.
std::vector<int8_t> UnitWeightData(uint32_t c, uint32_t l) {
  std::vector<int8_t> data(static_cast<size_t>(c) * l, 0);
  for (uint32_t i = 0; i < c; ++i) data[static_cast<size_t>(i) * l + i % l] = 1;
  return data;
}

}  // namespace

std::shared_ptr<lut::LutAttrV31ForInt8> MakeBoundedReluTable(uint32_t bound) {
  if (bound > 126) QXDK_INTERNAL_ERROR("a clip at ", bound, " needs no table");
  auto attr = lut::LutAttrV31ForInt8::Create();
  // Both tables are indexed by the input byte: value v at v modulo 256.
  for (int32_t v = -128; v <= 127; ++v) {
    const auto index = static_cast<uint8_t>(v);
    const auto clipped = static_cast<int8_t>(std::clamp<int32_t>(v, 0, static_cast<int32_t>(bound)));
    attr->even_channel_table[index] = clipped;
    attr->odd_channel_table[index] = clipped;
  }
  return attr;
}

std::shared_ptr<lut::LutAttrV31ConvLut> MakeBoundedReluFastTable(uint32_t bound) {
  if (bound > kLargestFastTableBound) QXDK_INTERNAL_ERROR("a clip at ", bound, " passes the fast table's range");
  auto attr = lut::LutAttrV31ConvLut::Create();
  // The unit writes the high byte of the entry for an int8 output: every line gives 256 times the
  // value it writes. Up to 0 the left line gives 0 and past the bound the right one 256 times it.
  attr->boundary_left = 0;
  attr->boundary_right = static_cast<int16_t>(bound);
  attr->left_ploy_shift = 3;
  attr->right_ploy_b = static_cast<int32_t>(bound) * 256 * 8;
  attr->right_ploy_shift = 3;
  // Between them the position is 256 x: slot x / 4, its fraction 256 (x % 4) of 1024, and the
  // entries 1024 a slot interpolate it exactly in both directions, so the entry is 256 x.
  attr->mapping_k = 2048;
  attr->mapping_shift = 3;
  for (size_t j = 0; j < attr->params_list.size(); ++j) {
    const int32_t slot = j < 32 ? static_cast<int32_t>(j) : static_cast<int32_t>(j) - 64;
    attr->params_list[j] = static_cast<int16_t>(slot * 1024);
  }
  return attr;
}

std::shared_ptr<ConvInst> MakeUnitConv(const std::string& name, const std::shared_ptr<Tensor>& input,
                                       const std::shared_ptr<Tensor>& output, int8_t bias_value, int8_t bias_shift,
                                       uint32_t group_size) {
  if (input == nullptr || output == nullptr) QXDK_INTERNAL_ERROR();
  if (output->GetParentOrSelf()->attributes->real_dim_mapper.empty()) {
    QXDK_INTERNAL_ERROR("should SetRealDimVectorAndMapper first");
  }
  const uint32_t c = output->GetRealDim().c;
  const uint32_t l = c % group_size == 0 ? group_size : c;
  if (output->GetShifts().size() != c)
    QXDK_INTERNAL_ERROR("unit convolution output ", output->name, " needs ", c, " shifts");

  auto weight = Tensor::CreateWeight("unit_weight", ELEMENT_TYPE_INT8);
  weight->SetDefaultDimVectorMapper(false);
  weight->SetRealDimVector({c, 1, 1, l});
  weight->SetData(UnitWeightData(c, l));
  weight->SetShifts(std::vector<int8_t>(c, 0));

  auto bias = Tensor::CreateBias("const_bias", ELEMENT_TYPE_INT32);
  bias->SetDimVectorMapper({0});
  bias->SetRealDimVector({c});
  bias->SetData(std::vector<int32_t>(c, bias_value));
  bias->SetShifts(std::vector<int8_t>(c, bias_shift));

  auto conv = MakeConvInst(name, input, weight, bias, nullptr, output, {1, 1}, {0, 0}, {1, 1}, c / l);
  conv->conv_type = c % group_size != 0 ? NORMAL : GROUP_BY_SW;
  return conv;
}

namespace {

// Whether a depthwise convolution reads `t`.
bool ReadByDepthwise(const PassManager& pm, const Tensor& t) {
  const bool depthwise =
      pm.compiler_options_ != nullptr && pm.compiler_options_->detailed_optimizations.at(kDepthwise).enabled != 0;
  if (!depthwise) return false;
  for (const auto& inst : pm.insts_) {
    if (inst->GetType() != CONV || inst->outputs.size() != 1 || inst->inputs.size() < 2) continue;
    if (inst->inputs[0].get() != &t) continue;
    // Only a convolution of one input channel per group can be depthwise; the kind of the others
    // is not asked, as their group counts may not be set yet.
    const auto* conv = dynamic_cast<const ConvInst*>(inst.get());
    if (conv == nullptr || conv->group_number <= 1 || conv->group_input_channel != 1) continue;
    if (pm.march_config_->GetConvKind(*conv, true, false) == ConvKind::DEPTHWISE) return true;
  }
  return false;
}

// The channels per group of a bounded ReLU's unit convolution `unit` on the first generation:
// the fewest that divide its channels and that the march's group convolutions take for its kernel
// as they are (a group is a convolution of its own, whose cost grows with its channels squared);
// 0 when none does.
uint32_t BoundedUnitConvGroup(const PassManager& pm, ConvInst& unit, bool depthwise_reader) {
  const MarchConfig& march = *pm.march_config_;
  const uint32_t c = unit.outputs.at(0)->GetRealDim().c;
  const uint32_t out_alignment = march.GetGroupConvOutputChannelAlignment(unit);
  // A group convolution writes the 16-channel blocks that a depthwise convolution reads only in
  // whole 16-channel groups; otherwise the depthwise convolution's input is converted first.
  const uint32_t step = depthwise_reader ? std::lcm(out_alignment, 16u) : out_alignment;
  const uint32_t groups = unit.group_number;
  const uint32_t per_group = unit.group_input_channel;
  uint32_t found = 0;
  for (uint32_t l = step; l <= c && found == 0; l += step) {
    if (c % l != 0) continue;
    // The alignment asked of the convolution as grouped by `l`.
    unit.group_number = c / l;
    unit.group_input_channel = unit.group_number > 1 ? l : 0;
    // Groups as the march's group convolutions take them, so that no later widening pads the
    // producer's channels with zeros (each padded channel costs the producer a full channel).
    if (l % march.GetGroupConvInputChannelAlignment(unit) == 0) found = l;
  }
  unit.group_number = groups;
  unit.group_input_channel = per_group;
  // Past a depthwise reader's whole blocks, groups the march takes as they are.
  if (found == 0 && depthwise_reader) return BoundedUnitConvGroup(pm, unit, false);
  return found;
}

// The identity weight of a unit convolution of `c` channels in groups of `l` over a 1 x `k`
// window: only the window's centre column copies.
std::vector<int8_t> CentreTapWeightData(uint32_t c, uint32_t l, uint32_t k) {
  std::vector<int8_t> data(static_cast<size_t>(c) * k * l, 0);
  for (uint32_t i = 0; i < c; ++i) data[(static_cast<size_t>(i) * k + k / 2) * l + i % l] = 1;
  return data;
}

// The first generation's unit convolution of a bounded ReLU, regrouped for the march and for the
// reader of `clipped`, the ReLU's output. With `widening_producer` (the convolution that writes
// its input pays for every channel that a widening adds), a channel count that no group of a 1 x 1
// kernel divides (velna2 reads at least 12 channels a group there: 8 or 40 channels) takes a 1 x 3
// window with its centre column alone, whose groups the march reads 4 channels at a time, rather
// than groups that a later widening pads up to that rule.
void RegroupBoundedUnitConv(const PassManager& pm, ConvInst& unit, const Tensor& clipped, bool widening_producer) {
  const uint32_t c = unit.outputs.at(0)->GetRealDim().c;
  const bool depthwise_reader = ReadByDepthwise(pm, clipped);
  uint32_t l = BoundedUnitConvGroup(pm, unit, depthwise_reader);
  uint32_t k = 1;
  if (l == 0 && widening_producer) {
    unit.kernel = {1, 3};
    unit.padding = {0, 1};
    l = BoundedUnitConvGroup(pm, unit, depthwise_reader);
    if (l != 0) {
      k = 3;
    } else {
      unit.kernel = {1, 1};
      unit.padding = {0, 0};
    }
  }
  if (l == 0 || (k == 1 && l == c / unit.GetGroupNumber())) return;
  Tensor& weight = *unit.inputs.at(1);
  weight.SetRealDimVector({c, 1, k, l});
  weight.SetData(k == 1 ? UnitWeightData(c, l) : CentreTapWeightData(c, l, k));
  unit.SetGroupNumber(c / l);
  unit.conv_type = GROUP_BY_SW;
}

// Whether `conv` runs as a depthwise convolution. Its output is not widened for the clip's groups,
// and the 1 x 1 window runs faster there than the 1 x 3 one.
bool IsDepthwise(const PassManager& pm, const ConvInst& conv) {
  if (conv.group_number <= 1 || conv.group_input_channel != 1) return false;
  const bool depthwise =
      pm.compiler_options_ != nullptr && pm.compiler_options_->detailed_optimizations.at(kDepthwise).enabled != 0;
  return depthwise && pm.march_config_->GetConvKind(conv, true, false) == ConvKind::DEPTHWISE;
}

// The instruction before the ReluX (at `index`) that writes its input, or none.
Inst* Producer(const PassManager& pm, const ReluX& relux, size_t index) {
  const InstList& old = pm.insts_;
  const std::shared_ptr<Tensor> in = relux.inputs.at(0);
  std::shared_ptr<Inst> producer;
  for (size_t i = 0; i < index && i < old.size(); ++i) {
    // An earlier ReluX is already folded or replaced in the new list: it writes nothing now.
    if (old[i]->GetType() == RELU_X) continue;
    const auto& outs = old[i]->outputs;
    if (std::none_of(outs.begin(), outs.end(), [&](const auto& t) { return t == in; })) continue;
    if (producer != nullptr) QXDK_INTERNAL_ERROR();
    producer = old[i];
  }
  return producer.get();
}

// The instruction that alone writes the ReluX's input when the ReluX is that input's only reader
// and the input is no model output; otherwise none.
Inst* SoleProducer(const PassManager& pm, const ReluX& relux, size_t index) {
  const std::shared_ptr<Tensor> in = relux.inputs.at(0);
  size_t consumers = 0;
  for (const auto& inst : pm.insts_) {
    if (std::any_of(inst->inputs.begin(), inst->inputs.end(), [&](const auto& t) { return t == in; })) ++consumers;
  }
  if (consumers != 1) return nullptr;
  // A model output must keep its writer: folding would leave it unwritten.
  if (in->IsModelOutput()) return nullptr;
  return Producer(pm, relux, index);
}

ConvInst* SoleConvolutionProducer(const PassManager& pm, const ReluX& relux, size_t index) {
  Inst* producer = SoleProducer(pm, relux, index);
  if (producer == nullptr || producer->GetType() != CONV) return nullptr;
  return dynamic_cast<ConvInst*>(producer);
}

// A plain ReLU of the sum of two features is rectified by an element-wise maximum with 0: a unit
// convolution would pass every element through the convolution engine for the same values. So
// too where the sum's other readers are element-wise layers (Xception's middle flow, each block's
// sum read by the next block's ReLU and its addition); a sum that a convolution reads besides
// (the shortcuts of Xception's entry and exit flows) keeps the unit convolution, which reads it in
// the layout that convolution takes.
bool RectifiesSum(const PassManager& pm, const ReluX& relux, size_t index) {
  if (relux.inputs.at(0)->GetElementType() != ELEMENT_TYPE_INT8 || relux.relu_max_ < 127) return false;
  const Inst* producer = Producer(pm, relux, index);
  if (producer == nullptr || producer->GetType() != ELEMENTWISE) return false;
  const std::shared_ptr<Tensor> in = relux.inputs.at(0);
  if (in->IsModelOutput()) return false;
  for (const auto& inst : pm.insts_) {
    if (inst.get() == &relux || inst->GetType() == ELEMENTWISE) continue;
    if (std::any_of(inst->inputs.begin(), inst->inputs.end(), [&](const auto& t) { return t == in; })) return false;
  }
  const int32_t mode = static_cast<const ElementwiseInst*>(producer)->mode;
  return mode == ElementwiseInst::ADD || mode == ElementwiseInst::ADD_WITH_SHIFTS || mode == ElementwiseInst::S_ADD;
}

// Whether the convolution unit clips the output of `conv` by its fast table as it writes it: for
// a convolution of int8 values without a table of its own. A sum-in or an output scale keeps the
// byte table after the convolution, as the fast table is not taken with those post-processes
// here. With two modules, a convolution with a table runs on one of them: split between them it
// would read its one table from the same slices, which the pair's rule of slices apart refuses.
bool ClipsInConvolution(const ConvInst& conv, const Tensor& in, uint32_t bound) {
  if (bound > kLargestFastTableBound) return false;
  if (conv.outputs.size() != 1 || conv.outputs[0].get() != &in) return false;
  if (conv.lut_attr != nullptr || conv.GetSuminInput() != nullptr || conv.sq_param != nullptr) return false;
  return conv.inputs.at(0)->GetElementType() == ELEMENT_TYPE_INT8;
}

// The second generation's clip of an int8 ReLU bounded below 127 after the convolution that alone
// writes its input. Where it can, the convolution unit clips the 16-bit result by its fast table
// as it writes the output, which costs no pass of its own; otherwise one pass of the byte table
// over the convolution's output. The rectifying convolution's element-wise minimum costs as much a
// pass, and it loads its bound as a constant widened along the feature's rows and columns besides.
bool ClipByTable(const PassManager& pm, InstList& result, ReluX& relux, size_t index) {
  const std::shared_ptr<Tensor> in = relux.inputs.at(0);
  const std::shared_ptr<Tensor> out = relux.outputs.at(0);
  if (in->GetElementType() != ELEMENT_TYPE_INT8 || relux.relu_max_ >= 127) return false;
  if (!AllEqual(in->GetShifts())) return false;
  ConvInst* conv = SoleConvolutionProducer(pm, relux, index);
  if (conv == nullptr) return false;
  if (ClipsInConvolution(*conv, *in, relux.relu_max_)) {
    // The march encodes the table as the last input of a table instruction; the convolution takes
    // it over, as the fusion of a fast table into the convolution writing its input does.
    LutInst encoded(relux.name, in, out, MakeBoundedReluFastTable(relux.relu_max_));
    pm.march_config_->InitLut(encoded);
    conv->inputs.push_back(encoded.inputs.back());
    conv->lut_attr = encoded.lut_attr;
    conv->SetOutput(out);
    return true;
  }
  auto table = std::make_shared<LutInst>(relux.name, in, out, MakeBoundedReluTable(relux.relu_max_));
  table->SetOriginalInst(OriginOf(relux));
  result.push_back(std::move(table));
  return true;
}

// Whether the first generation still encodes the bias of the depthwise convolution `conv` with
// `offset` added at `shift`: a depthwise convolution takes no constant sum-in for the part of a
// bias past the encoding's mantissa (velna's has 8 bits), as other convolutions do, so a clip
// whose offset leaves that encoding runs after the convolution instead.
bool DepthwiseBiasEncodesWithOffset(const PassManager& pm, const ConvInst& conv, int32_t offset, int32_t shift) {
  std::shared_ptr<Tensor> bias = conv.GetBiasInputStrict()->Clone();
  bias->DetachFromParent();
  if (!OffsetBias(*bias, offset, shift)) return false;
  const int32_t s_in = conv.GetFeatureInput()->GetShifts().at(0);
  const std::vector<int8_t> s_w = conv.GetWeightInputStrict()->GetShifts();
  const std::vector<int8_t> s_b = bias->GetShifts();
  const std::vector<int32_t>& values = bias->GetData<int32_t>();
  if (s_w.empty()) QXDK_INTERNAL_ERROR();
  for (size_t c = 0; c < values.size(); ++c) {
    const int32_t d = s_in + s_w[std::min(c, s_w.size() - 1)] - s_b.at(c);
    int64_t mantissa = 0;
    int32_t exponent = 0;
    if (!pm.march_config_->EncodeBiasValue(values[c], d, &mantissa, &exponent)) return false;
  }
  return true;
}

}  // namespace

bool FoldReluXIntoProducer(PassManager& pm, InstList& result, ReluX& relux, size_t index, uint32_t group_size,
                           int32_t offset, int32_t shift) {
  const std::shared_ptr<Tensor> in = relux.inputs.at(0);
  const std::shared_ptr<Tensor> out = relux.outputs.at(0);
  ConvInst* conv_ptr = SoleConvolutionProducer(pm, relux, index);
  if (conv_ptr == nullptr) return false;
  ConvInst& conv = *conv_ptr;
  if (offset == 0) {
    conv.has_relu = true;
    conv.SetOutput(out);
    return true;
  }
  if (conv.GetSuminInput() != nullptr) return false;
  // A post-process with an output scale (a scale-quantised convolution, or the one that gives a
  // mean on velna2) scales the bias with the sum: an offset in the output's units is no bias.
  if (conv.sq_param != nullptr) return false;
  const bool first = IsFirstGenerationMarch(pm.march_config_->march);
  const bool depthwise = IsDepthwise(pm, conv);
  if (first && depthwise && !DepthwiseBiasEncodesWithOffset(pm, conv, offset, shift)) return false;
  if (!OffsetBias(*conv.GetBiasInputStrict(), offset, shift)) return false;
  if (conv.outputs.size() != 1 || conv.outputs[0] != in) QXDK_INTERNAL_ERROR();
  std::shared_ptr<Tensor> fresh = in->Clone();
  fresh->DetachFromParent();
  fresh->name = "new_" + out->name;
  conv.ReplaceOutput(in.get(), fresh);
  relux.ReplaceInput(in.get(), fresh);
  if (conv.outputs.size() != 1 || conv.outputs[0] != fresh) QXDK_INTERNAL_ERROR();
  auto conv2 = MakeUnitConv("conv2_of_" + relux.name, fresh, out, static_cast<int8_t>(-offset),
                            static_cast<int8_t>(shift), group_size);
  conv2->has_relu = true;
  conv2->SetOriginalInst(OriginOf(relux));
  if (first) RegroupBoundedUnitConv(pm, *conv2, *out, !depthwise);
  result.push_back(conv2);
  return true;
}

// A unit convolution reads its input at one shift for every channel, and the legality check
// refuses a convolution of a map whose channels have different shifts.
[[noreturn]] void RefuseChannelShifts(const ReluX& relux) {
  RefuseByRule(SupportRuleId::kFirstGenerationChannelShiftsRelu, "layer \"", relux.name,
               "\": on the first generation a ReLU of values whose channels have different shifts must be "
               "unbounded and follow the convolution that writes them: its convolutions read one shift "
               "for every channel");
}

void LowerReluX(PassManager& pm, InstList& result, const std::shared_ptr<Inst>& entry, size_t index,
                uint32_t group_size) {
  auto& relux = static_cast<ReluX&>(*entry);
  const std::shared_ptr<Tensor> in = relux.inputs.at(0);
  const std::shared_ptr<Tensor> out = relux.outputs.at(0);
  if (in->GetShifts().at(0) != out->GetShifts().at(0)) QXDK_INTERNAL_ERROR();
  const int32_t u = out->GetShifts().at(0);
  const uint32_t w = std::min<uint32_t>(relux.relu_max_, 127);
  const auto a = static_cast<int32_t>(127 - w);
  // Only a plain ReLU folds without a unit convolution after its producer.
  const bool channel_shifts = !AllEqual(in->GetShifts());
  if (channel_shifts && a > 0) RefuseChannelShifts(relux);
  if (FoldReluXIntoProducer(pm, result, relux, index, group_size, a, u)) return;
  if (channel_shifts) RefuseChannelShifts(relux);
  if (a == 0) {
    auto conv = MakeUnitConv("conv_of_" + relux.name, in, out, 0, 0, group_size);
    conv->has_relu = true;
    conv->SetOriginalInst(OriginOf(relux));
    result.push_back(conv);
    return;
  }
  std::shared_ptr<Tensor> internal = in->Clone();
  internal->DetachFromParent();
  internal->name = "internal_of_" + relux.name;
  internal->ResetFeatureType();
  internal->SetInputSource(kInputFromDdr);
  auto conv1 =
      MakeUnitConv("conv1_of_" + relux.name, in, internal, static_cast<int8_t>(a), static_cast<int8_t>(u), group_size);
  conv1->SetOriginalInst(OriginOf(relux));
  const bool first = IsFirstGenerationMarch(pm.march_config_->march);
  if (first) RegroupBoundedUnitConv(pm, *conv1, *internal, false);
  result.push_back(conv1);
  auto conv2 = MakeUnitConv("conv2_of_" + relux.name, internal, out, static_cast<int8_t>(-a), static_cast<int8_t>(u),
                            group_size);
  conv2->has_relu = true;
  conv2->SetOriginalInst(OriginOf(relux));
  if (first) RegroupBoundedUnitConv(pm, *conv2, *out, false);
  result.push_back(conv2);
}

void PassReluX::Run(PassManager& pm) {
  const uint32_t march = pm.march_config_->march;
  const bool first = march == kMarchQ7 || march == kMarchQ7A;
  const bool second = march == kMarchV31 || march == kMarchV3E || march == kMarchV3S;
  if (!first && !second) return;
  const uint32_t group_size = first ? 8 : 4;
  InstList result;
  result.reserve(pm.insts_.size());
  for (size_t index = 0; index < pm.insts_.size(); ++index) {
    const std::shared_ptr<Inst>& entry = pm.insts_[index];
    if (entry->GetType() != RELU_X) {
      result.push_back(entry);
      continue;
    }
    ++pm.num_changes_;
    auto& relux = static_cast<ReluX&>(*entry);
    if (second) {
      CheckSecondGeneration(relux);
      if (NeedsClamp(relux)) {
        // A plain int8 ReLU of channels of different shifts still folds into its producer.
        const bool plain = relux.inputs.at(0)->GetElementType() == ELEMENT_TYPE_INT8 && relux.relu_max_ >= 127;
        const bool folded = plain ? FoldReluXIntoProducer(pm, result, relux, index, group_size, 0, 0)
                                  : ClipByTable(pm, result, relux, index);
        if (!folded) result.push_back(MakeClampOfReluX(relux));
        continue;
      }
      if (RectifiesSum(pm, relux, index)) {
        result.push_back(MakeClampOfReluX(relux));
        continue;
      }
    }
    LowerReluX(pm, result, entry, index, group_size);
  }
  pm.insts_ = std::move(result);
}

}  // namespace qxdk::pass
