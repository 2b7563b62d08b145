// Binding the learned data of MXNet models: convolution and deconvolution weights and biases,
// the quantisation records of scale-quantised convolutions, linear polynomials and the constant
// inputs of element-wise instructions.
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "common/report.h"
#include "frontend/mxnet/mxnet_kind_binding.h"
#include "frontend/mxnet/mxnet_reader.h"
#include "inst/all_insts.h"
#include "inst/tensor_data.h"
#include "march/interface/support_rules.h"

namespace qxdk {
namespace {

// Marks a layer that has no bias. SetZeroBias compares against it to tell such a layer from one
// whose bias data is missing from the parameter file.
constexpr const char* kZeroBiasName = "zero_bias";

// The two keys use different fields: the shift goes by shift_history and the data by the tensor's
// own name. A weight "w" with shift history "s" is looked up as "aux:s" and "arg:w".
std::string ShiftKey(const Tensor& tensor) { return "aux:" + tensor.attributes->shift_history; }
std::string DataKey(const Tensor& tensor) { return "arg:" + tensor.name; }

[[noreturn]] void ReportShapeMismatch(const Inst& inst, const T4<uint32_t>& tensor, const T4<uint32_t>& param) {
  ReportUnsupportedModel("Layer \"", inst.name, "\": Feature shape ", tensor.ToString(true), " != param shape ",
                         param.ToString(true));
}

// The output has a shift record but no data, so this is all that a plain convolution or a
// deconvolution binds for it.
void BindOnlyOutputShift(const ParamMap& map, Inst& inst) {
  Tensor& output = *inst.GetOutput();
  SetShiftsFromParam(output, GetInt8Param(map, ShiftKey(output)));
}

// Bias data is int32; an int8 array is widened.
std::vector<int32_t> BiasData(const MxnetParamArray& record) {
  // Int32 data wins if there is any. A record with neither type gives an empty vector, which the
  // callers' count check then reports with its hint about the accepted types.
  if (!record.int32_data.empty()) return record.int32_data;
  return std::vector<int32_t>(record.int8_data.begin(), record.int8_data.end());
}

// Zeros are filled in only under the reserved name. With any other name the layer does expect a
// bias, and silent zeros would hide that its data is missing.
void SetZeroBias(const Inst& inst, Tensor& bias) {
  if (bias.name != kZeroBiasName) {
    ReportUnsupportedModel("Layer \"", inst.name, "\": Its bias name must be \"zero_bias\"");
  }
  bias.SetShift(0);
  // The length comes from the bias's own dimensions, so these must be known before binding.
  bias.SetData(std::vector<int32_t>(CountElements(bias.GetRealDim()), 0));
}

// The bias of a plain convolution or deconvolution: shift and data both given, or neither for
// the zero bias of a layer without one.
void BindConvBias(const ParamMap& map, const Inst& inst, Tensor& bias) {
  // Both keys are looked up before anything is written, so the four combinations are told apart
  // first: both bind, one alone is refused, and none falls back to the zero bias.
  const std::string shift_key = ShiftKey(bias);
  const std::string data_key = DataKey(bias);
  const bool has_shift = map.count(shift_key) != 0;
  const bool has_data = map.count(data_key) != 0;
  if (has_shift && has_data) {
    SetShiftsFromParam(bias, GetInt8Param(map, shift_key));
    const MxnetParamArray& record = GetCheckedArgParam(map, inst, bias);
    std::vector<int32_t> data = BiasData(record);
    // Checked on the widened copy, before it is moved into the tensor; data is not usable after
    // the move.
    CheckParamElementCount(inst, data.size(), bias,
                           "Hint: only int8/int32 type param data is accepted for " + bias.name);
    bias.SetData(std::move(data));
  } else if (has_shift || has_data) {
    // The message names the one key that was found, which points to its missing partner.
    ReportUnsupportedModel("Layer \"", inst.name,
                           "\": The shift and data of bias of the layer should not exist at the same time. But the ",
                           has_shift ? "shift is " : "data is ", has_shift ? shift_key : data_key);
  } else {
    SetZeroBias(inst, bias);
  }
}

// Output shift, weight shift, weight data and then the bias. This path is for convolutions without
// an sq_param record.
void BindPlainConv(const ParamMap& map, ConvInst& conv) {
  BindOnlyOutputShift(map, conv);
  Tensor& weight = *conv.GetWeightInputStrict();
  SetShiftsFromParam(weight, GetInt8Param(map, ShiftKey(weight)));
  const MxnetParamArray& record = GetCheckedArgParam(map, conv, weight);
  // Counts the int8 bytes rather than trusting the record's dimensions. An array of another type
  // has none, so it fails here with the hint instead of binding an empty weight.
  CheckParamElementCount(conv, record.int8_data.size(), weight,
                         "Hint: only int8 type param data is accepted for " + weight.name);
  weight.SetData(record.int8_data);
  BindConvBias(map, conv, *conv.GetBiasInputStrict());
}

// Each quantisation array holds one value per filter.
template <typename T>
std::vector<T> FilterValues(const ParamMap& map, const std::string& name, uint32_t filters, int32_t code) {
  // T and code must agree, since the array returned is picked by T alone. The calls below pair
  // int8_t with 5 and int32_t with 4, the same flags that BindMxnetElementwiseConstants tests.
  const MxnetParamArray& record = GetSQuantiAuxParam(map, name, filters, code);
  // A compile-time branch is needed: with an ordinary if, both returns would have to compile, and
  // a vector of one element type does not convert to a vector of the other.
  if constexpr (std::is_same_v<T, int8_t>) {
    return record.int8_data;
  } else {
    return record.int32_data;
  }
}

// Binds the weight, the bias and the output with shift 0 and reads no shift records for them; the
// per-filter arrays named in sq_param are loaded instead. The weight comes first because its
// dimensions give the filter count that each of these arrays is read with.
void BindSQuantiConv(const ParamMap& map, ConvInst& conv) {
  Tensor& weight = *conv.GetWeightInputStrict();
  const MxnetParamArray& weight_record = GetCheckedArgParam(map, conv, weight);
  CheckParamElementCount(conv, weight_record.int8_data.size(), weight);
  // Comes after the count check, so a record of the wrong size is reported as such before the
  // tensor's type is looked at.
  if (weight.GetElementType() != ELEMENT_TYPE_INT8) {
    RefuseByRule(SupportRuleId::kMxnetScaledConvolutionWeightType, "SAlphaPlusConvoluton weight ", weight.name,
                 " type should be int8, but get ", weight.GetElementType());
  }
  weight.SetData(weight_record.int8_data);
  weight.SetShift(0);

  Tensor& bias = *conv.GetBiasInputStrict();
  // Remembered because the bias shift name below must agree with it: a bias without a shift name,
  // or a shift name without a bias, ends the conversion.
  const bool has_bias = map.count(DataKey(bias)) != 0;
  if (has_bias) {
    const MxnetParamArray& bias_record = GetCheckedArgParam(map, conv, bias);
    // Only int32 data counts here. An int8 bias is not widened as it is in BindConvBias, and fails
    // this check instead.
    CheckParamElementCount(conv, bias_record.int32_data.size(), bias);
    if (bias.GetElementType() != ELEMENT_TYPE_INT32) {
      RefuseByRule(SupportRuleId::kMxnetScaledConvolutionBiasType, "SAlphaPlusConvoluton bias ", bias.name,
                   " type should be int32, but get ", bias.GetElementType());
    }
    bias.SetData(bias_record.int32_data);
  } else {
    SetZeroBias(conv, bias);
  }
  bias.SetShift(0);

  const uint32_t filters = weight.GetRealDim().n;
  // With no filters each per-filter array would be empty, so this stops before any of them is
  // requested.
  if (filters == 0) FailAssertion("filter_number", QXDK_SOURCE_ID, __LINE__);
  Tensor& output = *conv.GetOutput();
  output.SetShift(0);
  // Decides below whether the scale and right shift names may be left empty.
  const bool float_output = output.GetElementType() == ELEMENT_TYPE_FLOAT32;
  if (float_output) {
    if (!output.IsRoot()) QXDK_INTERNAL_ERROR("attributes must be set from root tensors");
    output.attributes->use_scale = true;
    // The name is passed without the "aux:" prefix that ShiftKey adds. Code 0 goes with the
    // float32 array, and there is one scale per filter.
    output.SetScales(GetSQuantiAuxParam(map, output.attributes->shift_history, filters, 0).float32_data);
  }

  // Works on a copy: the names are read from it and the arrays are filled into it, and the
  // instruction gets the finished record in one call at the end. sq_param is known to be set, as
  // BindMxnetConv takes this path only then.
  kernel::SQuantiParam param = *conv.sq_param;
  const std::string& conv_name = conv.name;
  if (param.bias_left_shift_name.empty()) {
    if (has_bias) ReportErrorAndExit("SAlphaPlusConvoluton ", conv_name, " has bias but not have bias shift");
    // The zero bias still gets one shift per filter: 3 filters give {0, 0, 0}.
    param.bias_left_shift.assign(filters, 0);
  } else {
    if (!has_bias) ReportErrorAndExit("SAlphaPlusConvoluton ", conv_name, " has bias shift but not have bias");
    param.bias_left_shift = FilterValues<int8_t>(map, param.bias_left_shift_name, filters, 5);
  }
  // Without these three names the requantisation happens on the float output.
  auto require_float_output = [&](const char* what) {
    // Returns quietly when the output is float, so the caller can go on with an empty name; with
    // any other output type an empty name is refused.
    if (!float_output) ReportUnsupportedModel("SAlphaPlusConvoluton ", conv_name, what, " data name cannot be empty");
  };
  if (param.output_scale_name.empty()) {
    // With a float output nothing is loaded, and output_scale keeps what the copied record held.
    // The accumulator shift below behaves the same way.
    require_float_output("aux scale");
  } else {
    param.output_scale = FilterValues<int32_t>(map, param.output_scale_name, filters, 4);
  }
  if (param.accu_right_shift_name.empty()) {
    require_float_output("aux right shift");
  } else {
    param.accu_right_shift = FilterValues<int8_t>(map, param.accu_right_shift_name, filters, 5);
  }
  if (param.output_right_shift_name.empty()) {
    require_float_output("aux out shift");
    // Unlike the two arrays before it, this one is filled with zeros, one per filter, when its
    // name is empty.
    param.output_right_shift.assign(filters, 0);
  } else {
    param.output_right_shift = FilterValues<int8_t>(map, param.output_right_shift_name, filters, 5);
  }
  const bool has_sumin = conv.GetSuminInput() != nullptr;
  // The sum input and its two names must be present together or absent together. Returns true if
  // both the name and the input exist and false if neither does, so the callers load an array only
  // in the first case.
  auto check_sumin = [&](const std::string& name, const char* what) {
    if (name.empty() && has_sumin) {
      ReportErrorAndExit("SAlphaPlusConvoluton ", conv_name, " has sumin but not have sumin ", what);
    }
    if (!name.empty() && !has_sumin) {
      ReportErrorAndExit("SAlphaPlusConvoluton ", conv_name, " has sumin ", what, " but not have sumin");
    }
    return !name.empty();
  };
  if (check_sumin(param.sumin_scale_name, "scale")) {
    param.sumin_scale = FilterValues<int32_t>(map, param.sumin_scale_name, filters, 4);
  }
  if (check_sumin(param.sumin_left_shift_name, "shift")) {
    param.sumin_left_shift = FilterValues<int8_t>(map, param.sumin_left_shift_name, filters, 5);
  }
  // Last, because it hands over the copy with all its arrays filled.
  conv.SetSQuantiParam(param);
}

}  // namespace

// The presence of sq_param alone picks the path: without it shifts are read from the file, with it
// the per-filter arrays are.
void BindMxnetConv(const ParamMap& map, Inst& inst) {
  auto* conv = dynamic_cast<ConvInst*>(&inst);
  if (conv == nullptr) QXDK_INTERNAL_ERROR();
  if (conv->sq_param == nullptr) {
    BindPlainConv(map, *conv);
  } else {
    BindSQuantiConv(map, *conv);
  }
}

// Differs from BindPlainConv in the weight: its data is stored in another channel grouping, so the
// record is fetched as it is, regrouped by the group number, and only then compared with the
// tensor.
void BindMxnetDeconv(const ParamMap& map, Inst& inst) {
  auto* deconv = dynamic_cast<DeconvInst*>(&inst);
  if (deconv == nullptr) QXDK_INTERNAL_ERROR();
  BindOnlyOutputShift(map, inst);
  Tensor& weight = *inst.GetInput(1);
  SetShiftsFromParam(weight, GetInt8Param(map, ShiftKey(weight)));
  const MxnetParamArray& record = GetParamRecord(map, DataKey(weight));
  const std::string hint = "Hint: only int8 type param data is accepted for " + weight.name;
  const T4<uint32_t> stored = GetParamDims(record);
  // Data of another type leaves no int8 bytes; that is the count message, not a regrouping of
  // bytes that are not there.
  if (record.int8_data.size() != CountElements(stored)) {
    CheckParamElementCount(inst, record.int8_data.size(), weight, hint);
  }
  auto [bytes, dims] = RegroupChannelData(record.int8_data, stored, deconv->group_number);
  CheckParamElementCount(inst, bytes.size(), weight, hint);
  // The count alone would let a wrong shape through, as 2 x 3 and 3 x 2 both hold 6 values, so the
  // regrouped dimensions are compared as well.
  if (!(dims == weight.GetRealDim())) ReportShapeMismatch(inst, weight.GetRealDim(), dims);
  weight.SetData(std::move(bytes));
  Tensor& bias = *inst.GetInput(2);
  // The bias is taken by position, so its kind is checked before BindConvBias treats it as one.
  if (bias.GetTensorType() != kTensorBias) QXDK_INTERNAL_ERROR();
  BindConvBias(map, inst, bias);
}

// Expects feature, weight and bias at positions 0, 1 and 2. The precision selects which array of
// the weight record is read: int8 for 8, int32 for any other value.
void BindMxnetLinearPolynomial(const ParamMap& map, Inst& inst) {
  auto* poly = dynamic_cast<LinearPolynomial*>(&inst);
  if (poly == nullptr || inst.GetInputNumber() != 3) QXDK_INTERNAL_ERROR("has 3 inputs (feature, weight ,bias)");
  Tensor& weight = *inst.GetInput(1);
  SetShiftsFromParam(weight, GetInt8Param(map, ShiftKey(weight)));
  const MxnetParamArray& record = GetParamRecord(map, DataKey(weight));
  // The coefficients are stored as a matrix (d0, d1).
  const T4<uint32_t> param_dims = T4<uint32_t>::FromUint64(record.dims[0], 1, 1, record.dims[1]);
  if (!(weight.GetRealDim() == param_dims)) ReportShapeMismatch(inst, weight.GetRealDim(), param_dims);
  if (poly->precision == 8) {
    CheckParamElementCount(inst, record.int8_data.size(), weight,
                           "Hint: the param data type of " + weight.name + " should be int8");
    weight.SetData(record.int8_data);
  } else {
    CheckParamElementCount(inst, record.int32_data.size(), weight,
                           "Hint: the param data type of " + weight.name + " should be int32");
    for (size_t i = 0; i < record.int32_data.size(); ++i) {
      const int32_t v = record.int32_data[i];
      if (v < -4096 || v > 4094) {
        QXDK_INTERNAL_ERROR("Layer \"", inst.name, "\": ", weight.name, "'s precision should be 14bit, but the ", i,
                            " data is beyond the 14-bit range.");
      }
    }
    weight.SetData(record.int32_data);
  }
  Tensor& bias = *inst.GetInput(2);
  const std::string shift_key = ShiftKey(bias);
  if (map.count(shift_key) != 0) {
    SetShiftsFromParam(bias, GetInt8Param(map, shift_key));
  } else {
    // A bias without a shift record takes the weight's first shift, so the weight's shifts must be
    // set before this point.
    bias.SetShift(weight.GetShifts().at(0));
  }
  // There is no zero bias here: the data record is always fetched, even when the shift was taken
  // from the weight.
  const MxnetParamArray& bias_record = GetCheckedArgParam(map, inst, bias);
  std::vector<int32_t> data = BiasData(bias_record);
  CheckParamElementCount(inst, data.size(), bias, "Hint: only int8/int32 type param data is accepted for " + bias.name);
  bias.SetData(std::move(data));
  // Runs at the end, when the shifts of both the weight and the bias are settled.
  PropagateShiftScale(inst);
}

// Here the file decides the constant's shape and type: the dimensions and element type are copied
// from the record to the tensor, whereas the weight binders above check the record against a
// tensor that already has them.
void BindMxnetElementwiseConstants(const ParamMap& map, Inst& inst) {
  for (const auto& input : inst.inputs) {
    if (input == nullptr) continue;
    const int32_t kind = input->GetTensorType();
    // Inputs of other kinds are left untouched.
    if (kind != kTensorLiteral && kind != kTensorLiteralFeature) continue;
    const std::string key = DataKey(*input);
    // Checked ahead of the lookup so that a missing constant is reported with its full key, for
    // example "arg:c" for a tensor named "c".
    if (map.count(key) == 0) {
      ReportCorruptedMxnetText("cannot find constant tensor data in param file. " + key);
    }
    const MxnetParamArray& record = GetParamRecord(map, key);
    input->SetRealDim(GetParamDims(record));
    // Tested only for the two accepted types, so a record of another type reaches the refusal
    // below rather than this internal error.
    if (record.type_flag == 5 || record.type_flag == 4) {
      if (!input->IsRoot()) QXDK_INTERNAL_ERROR("attributes must be set from root tensors");
    }
    if (record.type_flag == 5) {
      // Set together with the data, so the tensor's declared type matches the array it receives.
      input->attributes->element_type = ELEMENT_TYPE_INT8;
      input->SetData(record.int8_data);
    } else if (record.type_flag == 4) {
      input->attributes->element_type = ELEMENT_TYPE_INT32;
      input->SetData(record.int32_data);
    } else {
      RefuseByRule(SupportRuleId::kMxnetMulAddConstantType,
                   "elementwise (mul_add) constant input type support int8,int32, get ", record.type_flag);
    }
    SetShiftsFromParam(*input, GetInt8Param(map, ShiftKey(*input)));
  }
}

}  // namespace qxdk
