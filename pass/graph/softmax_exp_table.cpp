// The exponent table of the first-generation softmax: computed from the input's shift when the
// model brings none, classified as int8 or uint8 when it does.
#include <cmath>
#include <cstdint>
#include <string>

#include "common/report.h"
#include "inst/lut_insts.h"
#include "march/interface/support_rules.h"
#include "pass/passes.h"

namespace qxdk::pass {

namespace {

// Entry k belongs to the input difference k - 255, so the last entry is exp(0) in 6 fraction bits.
constexpr int32_t kExpShift = 6;
constexpr int32_t kTableTypeInt8 = ELEMENT_TYPE_INT8;
constexpr int32_t kTableTypeUint8 = ELEMENT_TYPE_UINT8;

void ComputeExpTable(SoftmaxOutputInst& softmax, const Tensor& input) {
  if (!input.HasUniformShift())
    RefuseByRule(SupportRuleId::kSoftmaxInputShifts, "softmax input's channel shifts must be same");
  const uint8_t shift = static_cast<uint8_t>(input.GetShifts().at(0));
  // The fixed-point step of one input unit; a shift of 31 or more wraps as the hardware's does.
  const float q = static_cast<float>(static_cast<int32_t>(uint32_t{1} << (shift % 32)));
  std::vector<int32_t> table;
  table.reserve(256);
  for (int32_t i = -255; i <= 0; ++i) {
    table.push_back(static_cast<int32_t>(roundf(64.0f * expf(static_cast<float>(i) / q))));
  }
  softmax.exp_table_ = std::move(table);
  softmax.exp_shift_ = kExpShift;
  softmax.exp_table_type_ = kTableTypeInt8;
}

void ClassifyExpTable(SoftmaxOutputInst& softmax) {
  const std::string& layer = softmax.GetLayerName();
  bool is_signed = false;
  bool is_unsigned = false;
  for (int32_t v : softmax.exp_table_) {
    if (v < -128 || v > 255) {
      RefuseByRuleAsError(SupportRuleId::kSoftmaxExpTableRange,
                          "the value of exp table should be in [-128, 255]: layer \"", layer, "\"'s exp_table holds ",
                          v);
    }
    if (v < 0) is_signed = true;
    if (v > 127) is_unsigned = true;
  }
  if (is_signed && is_unsigned) {
    RefuseByRuleAsError(SupportRuleId::kSoftmaxExpTableType,
                        "the value of exp table can only be represented by int8 or uint8: layer \"", layer,
                        "\"'s exp_table holds both negative values and values above 127");
  }
  if (!is_unsigned) {
    softmax.exp_table_type_ = kTableTypeInt8;
    return;
  }
  for (int32_t& v : softmax.exp_table_) v -= 128;
  softmax.exp_table_type_ = kTableTypeUint8;
  softmax.exp_value_offset_ = 128;
  softmax.exp_sum_offset_ = static_cast<int32_t>(128 * softmax.inputs.at(0)->GetRealDim().c);
  // The CPU division adds the 128 back: to each numerator, and once per summed value to each
  // row's sum, a row being one position's channels, or one batch's whole map.
  const T4<uint32_t> dims = softmax.inputs.at(0)->GetRealDim();
  const uint32_t row = softmax.preserve_shape_ ? dims.c : dims.h * dims.w * dims.c;
  softmax.softmax_param_b_ = static_cast<int32_t>(128 * row);
  softmax.softmax_param_c_ = softmax.exp_value_offset_;
}

}  // namespace

void PassSetSoftmaxExpTable::Run(PassManager& pm) {
  const uint32_t march = pm.march_config_->march;
  if (march != kMarchQ7 && march != kMarchQ7A) return;
  for (const auto& inst : pm.insts_) {
    if (inst->GetType() != SOFTMAX_OUTPUT) continue;
    auto& softmax = dynamic_cast<SoftmaxOutputInst&>(*inst);
    if (softmax.exp_table_.empty()) {
      const Tensor& input = *softmax.inputs.at(0);
      const uint32_t type = input.GetElementType();
      if (type == ELEMENT_TYPE_INT8 || type == ELEMENT_TYPE_INT32) ComputeExpTable(softmax, input);
    } else if (softmax.exp_table_type_ == 0) {
      ClassifyExpTable(softmax);
    }
  }
}

}  // namespace qxdk::pass
