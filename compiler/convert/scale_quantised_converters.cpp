// The scale-quantised arithmetic kinds: the four S element-wise kinds, SSum, SMean, Rescale,
// Softmax and LayerNorm, one instruction each carrying its requantisation record.
#include <memory>
#include <string>
#include <vector>

#include "common/report.h"
#include "compiler/convert/layer_conversion_steps.h"
#include "compiler/convert/layer_converters.h"

namespace qxdk {
namespace {

// Each converter checks the counts, converts the tensors and builds its instruction, then fills a
// requantisation record from the layer's scales and shifts. The record is checked against the
// output tensor in the form that suits the kind, set on the instruction, and followed by
// ShiftRecordDefinedOutput on the same output. The element-wise kinds share one template and
// differ by the mode codes below, their input count and whether they carry input scales. Softmax
// makes a record only in its three-input form.
constexpr int32_t kSAddMode = 12;
constexpr int32_t kSSubMode = 13;
constexpr int32_t kSMulMode = 14;
constexpr int32_t kSDivMode = 15;

// Counts as the element-wise kinds report them, then both lists as features.
ConvertedTensors ConvertElementwiseCounts(ConvertQXIR& converter, const qxir::Layer& layer, size_t inputs,
                                          int32_t mode) {
  if (layer.input_tensors.size() != inputs) PrintInputCountError(layer.name, layer.input_tensors.size(), inputs, mode);
  CheckTensorCount(layer.name, layer.output_tensors.size(), 1, " outputs, should be 1");
  return ConvertFeatureLists(converter, layer);
}

// Fills the three output-side fields and leaves the rest of the record at its defaults. The two
// shift lists have the same type, so swapping them in a call would still compile; the
// accumulator's comes first.
kernel::SQuantiParam OutputParam(const std::vector<int32_t>& output_scale, const std::vector<int8_t>& accu_right_shift,
                                 const std::vector<int8_t>& output_right_shift) {
  kernel::SQuantiParam param;
  param.accu_right_shift = accu_right_shift;
  param.output_scale = output_scale;
  param.output_right_shift = output_right_shift;
  return param;
}

// Common path of the four element-wise kinds. Add and Sub ask for the input and sum-in fields to
// be carried over; Mul and Div pass false and keep only the output-side fields.
template <typename Layer>
InstList ConvertSElementwise(ConvertQXIR& converter, const Layer& layer, size_t inputs, int32_t mode,
                             bool with_inputs_and_sumin) {
  ConvertedTensors t = ConvertElementwiseCounts(converter, layer, inputs, mode);
  auto inst = MakeElementwiseInst(layer.name, mode, t.inputs, t.outputs.front());
  inst->param = ToInstRoundMode(layer.round_mode, layer.enable_rounding);
  kernel::SQuantiParam param = OutputParam(layer.output_scale, layer.accu_right_shift, layer.output_right_shift);
  // Decided at compile time: for a layer type without an input_scale member the block is
  // discarded, so the members it reads need not exist there. For the other types the flag still
  // decides at run time.
  if constexpr (requires { layer.input_scale; }) {
    if (with_inputs_and_sumin) {
      param.sumin_scale = layer.sumin_scale;
      param.sumin_left_shift = layer.sumin_left_shift;
      param.input_scale = layer.input_scale;
      param.input_left_shift = layer.input_left_shift;
    }
  }
  // The check comes after the optional input fields are filled, so it sees the record exactly as
  // the instruction will get it.
  CheckScaledRecord(layer.name, param, *t.outputs.front(), ScaledRecordForm::kElementwise);
  inst->SetSQuantiParam(param);
  ShiftRecordDefinedOutput(*t.outputs.front());
  return {inst};
}

// Low 8 bits of each value, two's complement.
std::vector<int8_t> LowBytes(const std::vector<int32_t>& values) {
  // Values within the int8 range come out unchanged and others wrap without a report: 300 gives
  // 44, 200 gives -56 and -1 stays -1.
  std::vector<int8_t> bytes;
  bytes.reserve(values.size());
  for (int32_t v : values) bytes.push_back(static_cast<int8_t>(static_cast<uint8_t>(v & 0xFF)));
  return bytes;
}

}  // namespace

InstList ConvertSElementwiseAdd(ConvertQXIR& converter, const qxir::SElementwiseAdd& layer) {
  return ConvertSElementwise(converter, layer, 2, kSAddMode, true);
}
InstList ConvertSElementwiseSub(ConvertQXIR& converter, const qxir::SElementwiseSub& layer) {
  return ConvertSElementwise(converter, layer, 2, kSSubMode, true);
}
InstList ConvertSElementwiseMul(ConvertQXIR& converter, const qxir::SElementwiseMul& layer) {
  return ConvertSElementwise(converter, layer, 2, kSMulMode, false);
}
// The only one of the four that takes three inputs.
InstList ConvertSElementwiseDiv(ConvertQXIR& converter, const qxir::SElementwiseDiv& layer) {
  return ConvertSElementwise(converter, layer, 3, kSDivMode, false);
}

InstList ConvertSSum(ConvertQXIR& converter, const qxir::SSumLayer& layer) {
  ConvertedTensors t = ConvertOneInOneOut(converter, layer);
  auto sum = std::make_shared<SumInst>(layer.name, t.inputs, t.outputs);
  // The index keeps the layer's value as given, while the direction below falls back to 3 outside
  // 0 to 3: a dim of -1 is stored as index -1 with direction 3.
  sum->reduce_dim_index = layer.dim;
  sum->param_b = 0;
  sum->param_c = static_cast<uint32_t>(-1);
  sum->reduce_direction = layer.dim >= 0 && layer.dim <= 3 ? layer.dim : 3;
  kernel::SQuantiParam param = OutputParam(layer.output_scale, layer.accu_right_shift, layer.output_right_shift);
  CheckScaledRecord(layer.name, param, *t.outputs.front(), ScaledRecordForm::kReduction);
  // Runs between the check and the hand-over, so the check judges the layer's own values, and the
  // instruction receives the record as this step leaves it.
  GiveReductionAUnitScaleStage(layer.name, param, *t.outputs.front(), false);
  sum->SetSQuantiParam(param);
  ShiftRecordDefinedOutput(*t.outputs.front());
  return {sum};
}

InstList ConvertSMean(ConvertQXIR& converter, const qxir::SMeanLayer& layer) {
  ConvertedTensors t = ConvertOneInOneOut(converter, layer);
  // Unlike SSum, which falls back to 3, a mean refuses a dimension outside 0 to 3.
  if (layer.dim < 0 || layer.dim > 3) ReportInvalidLayerItem(layer, "dim");
  auto mean = std::make_shared<MeanInst>(layer.name, layer.dim, t.inputs.front(), t.outputs.front());
  kernel::SQuantiParam param = OutputParam(layer.output_scale, layer.accu_right_shift, layer.output_right_shift);
  CheckScaledRecord(layer.name, param, *t.outputs.front(), ScaledRecordForm::kReduction);
  // The fields a mean has no values for are filled with zeros, one for each output scale, so that
  // the lists agree in length: 8 scales give three lists of 8 zeros. This happens after the check,
  // which sees only the layer's own lists.
  const size_t n = layer.output_scale.size();
  param.bias_left_shift.assign(n, 0);
  param.sumin_scale.assign(n, 0);
  param.sumin_left_shift.assign(n, 0);
  mean->SetSQuantiParam(param);
  ShiftRecordDefinedOutput(*t.outputs.front());
  return {mean};
}

// The layer supplies no accumulator shift, so that field stays at its default and the check uses
// the form for a rescale.
InstList ConvertRescale(ConvertQXIR& converter, const qxir::Rescale& layer) {
  ConvertedTensors t = ConvertOneInOneOut(converter, layer);
  auto rescale = std::make_shared<RescaleInst>(layer.name, t.inputs, t.outputs);
  rescale->rescale_flag_ = layer.enable_rounding;
  kernel::SQuantiParam param;
  param.output_scale = layer.output_scale;
  param.output_right_shift = layer.output_right_shift;
  CheckScaledRecord(layer.name, param, *t.outputs.front(), ScaledRecordForm::kRescale);
  rescale->SetSQuantiParam(param);
  ShiftRecordDefinedOutput(*t.outputs.front());
  return {rescale};
}

InstList ConvertSoftmax(ConvertQXIR& converter, const qxir::SoftmaxLayer& layer) {
  const size_t inputs = layer.input_tensors.size();
  // With neither 1 nor 3 inputs the comparison against 1 is bound to fail, so this call serves
  // only to report the count; the message names both accepted values.
  if (inputs != 1 && inputs != 3) CheckTensorCount(layer.name, inputs, 1, " inputs, should be 1 or 3");
  CheckTensorCount(layer.name, layer.output_tensors.size(), 1, " outputs, should be 1");
  ConvertedTensors t = ConvertFeatureLists(converter, layer);
  auto softmax = std::make_shared<SoftmaxOutputInst>(layer.name, t.inputs,
                                                     std::vector<std::shared_ptr<Tensor>>{t.outputs.front()});
  softmax->preserve_shape_ = layer.preserve_shape;
  softmax->max_value_only_ = layer.max_value_only ? 1 : 0;
  softmax->exp_table_ = layer.exp_table;
  softmax->exp_shift_ = layer.exp_shift;
  // The three-input form carries the tables of its requantisation.
  if (inputs == 3) {
    const kernel::SQuantiParam param =
        OutputParam(layer.output_scale, layer.accu_right_shift, layer.output_right_shift);
    CheckScaledRecord(layer.name, param, *t.outputs.front(), ScaledRecordForm::kProduct);
    softmax->SetSQuantiParam(param);
    // The round mode is stored only along with a record; the one-input form leaves this field as
    // the constructor set it.
    softmax->softmax_param_d_ = ToInstRoundMode(layer.round_mode, layer.enable_rounding);
    ShiftRecordDefinedOutput(*t.outputs.front());
  }
  // Set in both forms, whether or not there is a record.
  softmax->softmax_flag_a_ = layer.middle_right_shift;
  return {softmax};
}

// The two inputs are converted as features, while gamma and beta come from the layer's own lists
// and are stored in the instruction as values, not as tensors.
InstList ConvertLayerNorm(ConvertQXIR& converter, const qxir::LayerNormLayer& layer) {
  CheckLayerCounts(layer, 2, " inputs, should be 2");
  ConvertedTensors t = ConvertFeatureLists(converter, layer);
  auto norm =
      std::make_shared<LayerNormInst>(layer.name, t.inputs, std::vector<std::shared_ptr<Tensor>>{t.outputs.front()});
  norm->gamma_values_.assign(layer.gamma_.begin(), layer.gamma_.end());
  norm->beta_values_.assign(layer.beta_.begin(), layer.beta_.end());
  // The layer holds these shifts as int32 and the instruction as int8, so only the low byte of
  // each is kept.
  norm->gamma_shifts_ = LowBytes(layer.gamma_shift_);
  norm->beta_shifts_ = LowBytes(layer.beta_shift_);
  const kernel::SQuantiParam param = OutputParam(layer.output_scale, layer.accu_right_shift, layer.output_right_shift);
  CheckScaledRecord(layer.name, param, *t.outputs.front(), ScaledRecordForm::kProduct);
  norm->SetSQuantiParam(param);
  norm->layer_norm_param_ = ToInstRoundMode(layer.round_mode, layer.enable_rounding);
  ShiftRecordDefinedOutput(*t.outputs.front());
  return {norm};
}

}  // namespace qxdk
