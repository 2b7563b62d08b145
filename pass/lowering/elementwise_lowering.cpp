// The elementwise lowering routines that every march runs: typed data replication, shift inputs
// and the rescale lowering.
#include "pass/lowering/elementwise_lowering.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "common/lut_attr.h"
#include "common/numeric.h"
#include "common/report.h"
#include "inst/conv_insts.h"
#include "inst/inst.h"
#include "inst/lut_insts.h"
#include "inst/pass_utilities.h"
#include "inst/roi_insts.h"
#include "inst/shape_insts.h"
#include "inst/tensor_data.h"
#include "march/interface/legality_march_facts.h"
#include "march/interface/support_rules.h"
#include "pass/lowering/elementwise_lowering_internal.h"

namespace qxdk::pass {
namespace {

// Calls body(T{}) with the storage type of `element_type`; false when it has none here.
template <typename F>
bool VisitReplicableType(uint32_t element_type, F&& body) {
  switch (element_type) {
    case ELEMENT_TYPE_INT8:
      body(int8_t{});
      return true;
    case ELEMENT_TYPE_INT16:
      body(int16_t{});
      return true;
    case ELEMENT_TYPE_INT32:
      body(int32_t{});
      return true;
    case ELEMENT_TYPE_INT64:
      body(int64_t{});
      return true;
    case ELEMENT_TYPE_FLOAT32:
      body(float{});
      return true;
    case ELEMENT_TYPE_UINT8:
      body(uint8_t{});
      return true;
    case ELEMENT_TYPE_UINT16:
      body(uint16_t{});
      return true;
    case ELEMENT_TYPE_UINT32:
      body(uint32_t{});
      return true;
    case ELEMENT_TYPE_INT4:
      body(int4{});
      return true;
    case ELEMENT_TYPE_UINT4:
      body(uint4{});
      return true;
    case ELEMENT_TYPE_FLOAT64:
    case ELEMENT_TYPE_UINT64:
      // No tensor stores data of these types.
      QXDK_UNREACHABLE("should not come here, need specialization");
    default:
      return false;
  }
}

}  // namespace

// ---- Typed data replication ----

bool RepeatDataAlongN(uint32_t element_type, Tensor& tensor, uint32_t n) {
  return VisitReplicableType(element_type, [&](auto storage) {
    using T = decltype(storage);
    const std::vector<T>& old_values = tensor.GetData<T>();
    std::vector<T> new_values;
    new_values.reserve(old_values.size() * n);
    for (uint32_t b = 0; b < n; ++b) new_values.insert(new_values.end(), old_values.begin(), old_values.end());
    QXDK_ASSERT(new_values.size() == tensor.GetRealDim().reduceMultiply());
    tensor.SetData(std::move(new_values));
  });
}

bool ReplicateDataAlongC(uint32_t element_type, Tensor& target, const Tensor& source, uint32_t d) {
  if (element_type == ELEMENT_TYPE_INT4 || element_type == ELEMENT_TYPE_UINT4) return false;
  return VisitReplicableType(element_type, [&](auto storage) {
    using T = decltype(storage);
    const std::vector<T>& block = source.GetData<T>();
    const T4<uint32_t> source_dims = source.GetRealDim();
    T4<uint32_t> target_dims = source_dims;
    target_dims.c = d;
    std::vector<T> values(block.size() * d);
    for (uint32_t i = 0; i < d; ++i) {
      SetRoiData(values, block, target_dims, Roi({0, 0, 0, static_cast<int32_t>(i)}, source_dims));
    }
    target.SetData(std::move(values));
  });
}

void BroadcastDataByIndex(uint32_t element_type, Tensor& target, const Tensor& source, const T4<uint32_t>& dims) {
  const bool handled = VisitReplicableType(element_type, [&](auto storage) {
    using T = decltype(storage);
    const std::vector<T>& from = source.GetData<T>();
    const T4<uint32_t> from_dims = source.GetRealDim();
    std::vector<T> values(dims.reduceMultiply());
    for (uint32_t k = 0; k < values.size(); ++k) {
      T4<uint32_t> coord = T4<uint32_t>::GetCoordFromIndex(dims, k);
      coord.n = std::min(coord.n, from_dims.n - 1);
      coord.h = std::min(coord.h, from_dims.h - 1);
      coord.w = std::min(coord.w, from_dims.w - 1);
      coord.c = std::min(coord.c, from_dims.c - 1);
      values[k] = from.at(T4<uint32_t>::GetLinearIndex(from_dims, coord));
    }
    target.SetData(std::move(values));
  });
  if (!handled) QXDK_INTERNAL_ERROR("Unexpected element_type ", element_type);
}

// ---- Shift inputs ----

std::shared_ptr<Tensor> MakeShiftLiteral(std::string name, std::vector<int8_t> values) {
  auto literal = Tensor::CreateLiteral<ELEMENT_TYPE_INT8>(std::move(name));
  literal->SetChannelDimVectorMapper();
  literal->SetRealDimVector({static_cast<uint32_t>(values.size())});
  literal->SetData(std::move(values));
  literal->SetShift(0);
  return literal;
}

void AddAddShiftInputs(ElementwiseInst& inst) {
  if (inst.mode == ElementwiseInst::ADD) {
    inst.mode = ElementwiseInst::ADD_WITH_SHIFTS;
  } else if (inst.mode == ElementwiseInst::RSUB) {
    inst.mode = ElementwiseInst::RSUB_WITH_SHIFTS;
  } else {
    QXDK_INTERNAL_ERROR();
  }
  const uint32_t channels = inst.outputs.at(0)->GetRealDim().c;
  const std::vector<int8_t> sa = inst.inputs.at(0)->GetShifts();
  (void)inst.inputs.at(1);
  const std::vector<int8_t> sb = inst.inputs.back()->GetShifts();
  const std::vector<int8_t> so = inst.outputs[0]->GetShifts();
  std::vector<int8_t> add_right(channels);
  std::vector<int8_t> output_right(channels);
  for (uint32_t i = 0; i < channels; ++i) {
    add_right[i] = static_cast<int8_t>(ShiftAt(sb, i) - ShiftAt(sa, i));
    output_right[i] = static_cast<int8_t>(ShiftAt(sa, i) - ShiftAt(so, i));
  }
  inst.inputs.push_back(MakeShiftLiteral(inst.name + "_add_right_shifts", std::move(add_right)));
  inst.inputs.push_back(MakeShiftLiteral(inst.name + "_output_right_shifts", std::move(output_right)));
}

void AddMulAddShiftInputs(ElementwiseInst& inst) {
  if (inst.mode == ElementwiseInst::MUL_ADD) {
    inst.mode = ElementwiseInst::MUL_ADD_WITH_SHIFTS;
  } else if (inst.mode == ElementwiseInst::SQUARE_ADD) {
    inst.mode = ElementwiseInst::SQUARE_ADD_WITH_SHIFTS;
  } else {
    QXDK_INTERNAL_ERROR();
  }
  const uint32_t channels = inst.outputs.at(0)->GetRealDim().c;
  const size_t count = inst.inputs.size();
  const std::vector<int8_t> sa = inst.inputs.at(0)->GetShifts();
  const std::vector<int8_t> sb = inst.inputs.at(count - 2)->GetShifts();
  const std::vector<int8_t> sc = inst.inputs.at(count - 1)->GetShifts();
  const std::vector<int8_t> so = inst.outputs[0]->GetShifts();
  const int32_t limit = inst.inputs[0]->GetElementBitSize() == 8 ? 24 : 16;
  std::vector<int8_t> mul_right(channels);
  std::vector<int8_t> add_left(channels);
  std::vector<int8_t> output_right(channels);
  for (uint32_t i = 0; i < channels; ++i) {
    const int32_t h = ShiftAt(sa, i) + ShiftAt(sb, i) - ShiftAt(so, i);
    const int32_t l = ShiftAt(sc, i) - ShiftAt(so, i);
    int32_t m = 0;
    int32_t d = l - h;
    int32_t q = h;
    if (h < l) {
      const auto add_right_shift = static_cast<int8_t>(d);
      QXDK_ASSERT((add_right_shift >= 0) && "Add should do right shift here");
    } else if (h - l > limit) {
      m = h - l - limit;
      d = -limit;
      q = l + limit;
      const auto mul_right_shift = static_cast<int8_t>(m);
      QXDK_ASSERT((mul_right_shift > 0) && "Mul should do right shift here");
    }
    if (static_cast<int8_t>(q) < 0) {
      RefuseByRule(SupportRuleId::kElementwiseOutputLeftShift, "Elementwise (", inst.name,
                   "): Left shift for output is not supported");
    }
    mul_right[i] = static_cast<int8_t>(m);
    add_left[i] = static_cast<int8_t>(d);
    output_right[i] = static_cast<int8_t>(q);
  }
  inst.inputs.push_back(MakeShiftLiteral(inst.name + "_mul_right_shifts", std::move(mul_right)));
  inst.inputs.push_back(MakeShiftLiteral(inst.name + "_add_left_shifts", std::move(add_left)));
  inst.inputs.push_back(MakeShiftLiteral(inst.name + "_output_right_shifts", std::move(output_right)));
}

// ---- Rescale lowering ----

namespace {

// The "scale_of_" tensor of a rescale: a root clone of its input holding the per-channel scales
// as int16 constants of extent 1 x 1 x 1 x c.
// `layer` is the user's layer the rescale computes, or whose rounding it does.
std::shared_ptr<Tensor> MakeRescaleScale(const RescaleInst& rescale, const std::string& inst_name,
                                         const std::string& layer) {
  auto scale = DetachedClone(rescale.inputs.at(0), "scale_of_" + inst_name);
  if (!scale->IsRoot()) QXDK_INTERNAL_ERROR("attributes must be set from root tensors");
  scale->attributes->element_type = ELEMENT_TYPE_INT16;
  scale->SetTensorType(kTensorLiteralFeature);
  const uint32_t c = scale->GetRealDim().c;
  scale->ResetRealDim({1, 1, 1, c});
  std::vector<int16_t> values;
  values.reserve(rescale.sq_param->output_scale.size());
  for (int32_t v : rescale.sq_param->output_scale) {
    // The hardware multiplier reads 16 bits: a scale it cannot hold is a model it cannot run.
    if (v < INT16_MIN || v > INT16_MAX) {
      RefuseByRule(SupportRuleId::kRescaleScaleInt16, "layer \"", layer, "\": output scale ", v,
                   " of its rescale is outside the -32768 to 32767 of the 16-bit multiplier that applies it");
    }
    values.push_back(static_cast<int16_t>(v));
  }
  scale->SetData(std::move(values));
  return scale;
}

// The rescale of one value: x times the scale, shifted right by `right` (rounding half up when
// `rounding`; a negative shift is a left shift), saturated to [lo, hi].
int64_t RescaleValue(int64_t x, int64_t scale, int32_t right, bool rounding, int64_t lo, int64_t hi) {
  int64_t v = x * scale;
  if (right > 0) {
    const int32_t s = std::min(right, 62);
    v = (v + (rounding ? int64_t{1} << (s - 1) : 0)) >> s;
  } else if (right < 0) {
    v *= int64_t{1} << std::min(-right, 31);
  }
  return std::clamp(v, lo, hi);
}

// Rescales one constant: every value times its channel's scale, shifted right with the rescale's
// rounding, saturated to the element type.
template <typename T>
std::vector<T> FoldRescale(const std::vector<T>& data, uint32_t channels, const kernel::SQuantiParam& param,
                           bool rounding) {
  std::vector<T> folded;
  folded.reserve(data.size());
  for (size_t i = 0; i < data.size(); ++i) {
    const size_t c = i % channels;
    folded.push_back(
        static_cast<T>(RescaleValue(data[i], param.output_scale.at(c), param.output_right_shift.at(c), rounding,
                                    std::numeric_limits<T>::min(), std::numeric_limits<T>::max())));
  }
  return folded;
}

// One channel of the Q7A identity convolution of a rescale: the weight 2^`weight_shift`, the bias
// added to the accumulator and the output right shift.
struct IdentityChannel {
  int32_t weight_shift = 0;
  int32_t bias = 0;
  int32_t right = 0;
};

// The Q7A post-process multiplies after its bias and truncates its last shift, so a rounded
// rescale of int8 x, (x s + 2^(r-1)) >> r, is exact only through a bias b and a weight 2^m with
// ((2^m x + b) s) >> (r + m) equal to it for every x. Gives such a channel, trying the finest
// weights first, or nothing when none is.
std::optional<IdentityChannel> RoundingIdentityChannel(int32_t scale, int32_t right) {
  for (int32_t m = 6; m >= 0; --m) {
    if (right + m > 31) continue;
    const int64_t half = int64_t{1} << (right - 1 + m);
    const int64_t nearest = half / scale;
    for (int64_t b = nearest - 2; b <= nearest + 3; ++b) {
      if (b < INT16_MIN || b > INT16_MAX) continue;
      bool exact = true;
      for (int64_t x = INT8_MIN; x <= INT8_MAX && exact; ++x) {
        const int64_t d = std::clamp<int64_t>((x << m) + b, INT16_MIN, INT16_MAX);
        const int64_t got = std::clamp<int64_t>((d * scale) >> (right + m), INT8_MIN, INT8_MAX);
        exact = got == RescaleValue(x, scale, right, true, INT8_MIN, INT8_MAX);
      }
      if (exact) return IdentityChannel{m, static_cast<int32_t>(b), right + m};
    }
  }
  return std::nullopt;
}

// The channels of the Q7A identity convolution of a rescale that does not fold: a truncating one
// takes weight 1, bias 0 and its own shift; a rounding one the exact channels above. Nothing when
// a rounding channel has none, or its input or output is not int8.
std::optional<std::vector<IdentityChannel>> IdentityChannels(const RescaleInst& rescale, uint32_t channels) {
  const kernel::SQuantiParam& param = *rescale.sq_param;
  std::vector<IdentityChannel> result(channels);
  for (uint32_t j = 0; j < channels; ++j) {
    const int32_t right = param.output_right_shift.at(j);
    result[j].right = right;
    if (!rescale.rescale_flag_ || right <= 0) continue;
    if (rescale.inputs[0]->GetElementType() != ELEMENT_TYPE_INT8 ||
        rescale.outputs.at(0)->GetElementType() != ELEMENT_TYPE_INT8) {
      return std::nullopt;
    }
    const std::optional<IdentityChannel> exact = RoundingIdentityChannel(param.output_scale.at(j), right);
    if (!exact.has_value()) return std::nullopt;
    result[j] = *exact;
  }
  return result;
}

// Q7A: a constant input is rescaled now and the rescale dropped (null result); any other input
// goes through a 1 x 1 identity convolution whose post-process carries the rescale's parameters,
// or `fallback` where the convolution has no form: a 16-bit input (the convolution unit reads
// 8-bit features, and cuts a 16-bit one into bytes only against 16-bit weights), an output type
// the convolution unit does not write (int16), or a rounding channel with no exact convolution.
std::shared_ptr<Inst> LowerQ7ARescale(const MarchConfig& march, RescaleInst& rescale, const std::shared_ptr<Inst>& inst,
                                      const std::function<std::shared_ptr<Inst>()>& fallback) {
  kernel::SQuantiParam& param = *rescale.sq_param;
  const std::shared_ptr<Tensor>& input = rescale.inputs[0];
  const std::shared_ptr<Tensor>& output = rescale.outputs.at(0);
  const uint32_t out_channels = output->GetRealDim().c;
  if (param.accu_right_shift.empty()) param.accu_right_shift.assign(out_channels, 0);
  if (input->IsLiteral()) {
    const uint32_t channels = input->GetRealDim().c;
    const uint32_t type = input->GetElementType();
    if (type == ELEMENT_TYPE_INT8) {
      output->SetData(FoldRescale(input->GetData<int8_t>(), channels, param, rescale.rescale_flag_));
    } else if (type == ELEMENT_TYPE_INT16) {
      output->SetData(FoldRescale(input->GetData<int16_t>(), channels, param, rescale.rescale_flag_));
    } else {
      QXDK_INTERNAL_ERROR("Unexpected element_type ", type);
    }
    output->SetTensorType(kTensorLiteralFeature);
    return nullptr;
  }
  if (input->GetElementType() != ELEMENT_TYPE_INT8 ||
      ConvOutputElementTypes(march).count(output->GetElementType()) == 0) {
    return fallback();
  }
  const uint32_t c = out_channels;
  param.output_scale = PerChannel(param.output_scale, c);
  param.output_right_shift = PerChannel(param.output_right_shift, c);
  const std::optional<std::vector<IdentityChannel>> channels = IdentityChannels(rescale, c);
  if (!channels.has_value()) return fallback();
  const uint32_t k = c % 8 == 0 ? 8 : c;
  std::vector<int8_t> kernels(static_cast<size_t>(c) * k, 0);
  std::vector<int32_t> bias(c);
  for (uint32_t j = 0; j < c; ++j) {
    const IdentityChannel& channel = (*channels)[j];
    kernels[static_cast<size_t>(j) * k + j % k] = static_cast<int8_t>(1 << channel.weight_shift);
    bias[j] = channel.bias;
    param.output_right_shift[j] = static_cast<int8_t>(channel.right);
  }
  param.bias_left_shift.assign(c, 0);
  auto weight = Tensor::CreateWeight<ELEMENT_TYPE_INT8>("uint_weight");
  weight->SetDefaultDimVectorMapper(false);
  weight->SetRealDimVector({c, 1, 1, k});
  weight->SetData(std::move(kernels));
  weight->SetShift(0);
  auto bias_tensor = Tensor::CreateBias<ELEMENT_TYPE_INT32>("const_bias");
  bias_tensor->SetDimVectorMapper({0});
  bias_tensor->SetRealDimVector({c});
  bias_tensor->SetData(std::move(bias));
  bias_tensor->SetShift(0);
  auto conv = MakeConvInst(rescale.name, input, weight, bias_tensor, nullptr, output, {1, 1}, {0, 0}, {1, 1},
                           DivExactly<uint32_t>(c, k));
  conv->conv_type = c % 8 == 0 ? ConvKind::GROUP_BY_SW : ConvKind::NORMAL;
  conv->SetSQuantiParam(param);
  conv->SetOriginalInst(rescale.original_inst != nullptr ? rescale.original_inst.get() : inst.get());
  return conv;
}

}  // namespace

// The first chip's multiply-add ((C >> s_c) + ((x scale) >> s_p)) >> s_o with a constant C: its
// first shift takes the left-shifting (non-positive) part of the rescale's shifts and the last the
// right-shifting part. C is 0, or for a rounding rescale half an output unit (1 shifted left by
// r - 1) in every channel that shifts right by r, so the operator's truncating shift rounds.
std::shared_ptr<Inst> LowerRescaleToMulAdd(const RescaleInst& rescale, const std::shared_ptr<Inst>& original) {
  const kernel::SQuantiParam& param = *rescale.sq_param;
  const std::shared_ptr<Tensor>& input = rescale.inputs.at(0);
  const std::shared_ptr<Tensor>& output = rescale.outputs.at(0);
  const uint32_t channels = input->GetRealDim().c;
  auto scale =
      MakeRescaleScale(rescale, rescale.name, original != nullptr ? original->GetLayerName() : rescale.GetLayerName());
  std::vector<int8_t> non_positive(channels);
  std::vector<int8_t> non_negative(channels);
  std::vector<int8_t> halves(channels, 0);
  std::vector<int8_t> half_shifts(channels, 0);
  for (uint32_t i = 0; i < channels; ++i) {
    const int8_t r = param.output_right_shift.at(i);
    non_positive[i] = std::min<int8_t>(r, 0);
    non_negative[i] = std::max<int8_t>(r, 0);
    if (rescale.rescale_flag_ && r > 0) {
      halves[i] = 1;
      half_shifts[i] = static_cast<int8_t>(1 - r);
    }
  }
  const bool rounds = std::find(halves.begin(), halves.end(), 1) != halves.end();
  auto first = MakeShiftLiteral("first_output_right_shift_of_" + rescale.name, std::move(non_positive));
  auto last = MakeShiftLiteral("output_right_shift_of_" + rescale.name, std::move(non_negative));
  auto addend_shifts =
      MakeShiftLiteral(rounds ? "half_shift_of_" + rescale.name : "0_shift_of_" + rescale.name, std::move(half_shifts));
  auto addend = rounds ? MakeShiftLiteral(rescale.name + "_half", std::move(halves))
                       : MakeShiftLiteral(rescale.name + "_zero", {0});
  auto mul_add = MakeElementwiseInst(rescale.name, ElementwiseInst::MUL_ADD_WITH_SHIFTS,
                                     {input, scale, addend, first, addend_shifts, last}, output);
  mul_add->param = 1;
  mul_add->SetOriginalInst(original.get());
  return mul_add;
}

void LowerRescaleInsts(PassManager& pm) {
  const MarchConfig& march = *pm.march_config_;
  std::vector<std::shared_ptr<Inst>> result;
  result.reserve(pm.insts_.size());
  for (const auto& inst : pm.insts_) {
    if (inst->GetType() != RESCALE) {
      result.push_back(inst);
      continue;
    }
    auto& rescale = static_cast<RescaleInst&>(*inst);
    ++pm.num_changes_;
    if (march.march == kMarchQ7A) {
      if (rescale.inputs.size() != 1) QXDK_INTERNAL_ERROR();
      if (rescale.sq_param == nullptr) QXDK_INTERNAL_ERROR("scale have no sparam");
      std::shared_ptr<Inst> conv = LowerQ7ARescale(march, rescale, inst, [&] {
        return LowerRescaleToMulAdd(rescale, rescale.original_inst != nullptr ? rescale.original_inst : inst);
      });
      if (conv != nullptr) result.push_back(conv);
      continue;
    }
    if (rescale.sq_param == nullptr) QXDK_INTERNAL_ERROR("scale have no sparam");
    const kernel::SQuantiParam& param = *rescale.sq_param;
    const std::shared_ptr<Tensor>& input = rescale.inputs.at(0);
    const std::shared_ptr<Tensor>& output = rescale.outputs.at(0);
    const uint32_t channels = input->GetRealDim().c;
    std::shared_ptr<Inst> original = rescale.original_inst != nullptr ? rescale.original_inst : inst;
    if (IsSecondGeneration(march)) {
      auto scale = MakeRescaleScale(rescale, rescale.name, original->GetLayerName());
      scale->SetShift(0);
      const std::vector<int8_t> si = input->GetShifts();
      const std::vector<int8_t> so = output->GetShifts();
      std::vector<int8_t> shifts(channels);
      for (uint32_t i = 0; i < channels; ++i) {
        const int32_t v = ShiftAt(si, i) - ShiftAt(so, i) + ShiftAt(param.output_right_shift, i);
        if (v < 0)
          RefuseByRuleAsError(SupportRuleId::kRescaleNegativeShift,
                              "convert rescale error, output right shift should >= 0, but get ", v);
        shifts[i] = static_cast<int8_t>(v);
      }
      auto literal = MakeShiftLiteral(rescale.name + "_output_right_shifts", std::move(shifts));
      auto mul = MakeElementwiseInst(rescale.name, ElementwiseInst::MUL_WITH_SHIFTS, {input, scale, literal}, output);
      mul->param = rescale.rescale_flag_ ? 1 : 0;
      mul->SetOriginalInst(original.get());
      result.push_back(mul);
      continue;
    }
    result.push_back(LowerRescaleToMulAdd(rescale, original));
  }
  pm.insts_ = std::move(result);
}
}  // namespace qxdk::pass
