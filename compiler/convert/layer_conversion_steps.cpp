// Steps shared by the converters of the remaining layer kinds.
#include "compiler/convert/layer_conversion_steps.h"

#include <algorithm>
#include <utility>

#include "common/report.h"
#include "compiler/convert/layer_converters.h"
#include "compiler/convert/tensor_list_conversion.h"
#include "inst/output_tensor_description.h"
#include "march/interface/support_rules.h"

namespace qxdk {

// The expected number of inputs is given twice, as a number and inside the message ending, and the
// two must be kept in step. The text for outputs is composed from the number itself.
void CheckLayerCounts(const qxir::Layer& layer, size_t inputs, const char* input_ending, size_t outputs) {
  CheckTensorCount(layer.name, layer.input_tensors.size(), inputs, input_ending);
  if (layer.output_tensors.size() != outputs) {
    ReportErrorAndExit(layer.name, " has ", layer.output_tensors.size(), " outputs, should be ", outputs);
  }
}

namespace {

// What an entry of the record does, for the message that names it missing.
const char* EntryRole(ScaledRecordForm form, const std::string& entry) {
  // For a rescale the caller asks about output_scale or output_right_shift, so the second text can
  // stand for whatever is not the scale.
  if (form == ScaledRecordForm::kRescale) {
    return entry == "output_scale" ? "a rescale multiplies its input by it before its output right shift"
                                   : "a rescale shifts its scaled input right by it into its output";
  }
  if (form == ScaledRecordForm::kElementwise) {
    if (entry == "accu_right_shift") {
      return "a scale-quantised element-wise layer shifts its result right by it into the 16 bits its output scale "
             "multiplies";
    }
    if (entry == "output_scale") {
      return "a scale-quantised element-wise layer multiplies its 16-bit result by it before its output right shift";
    }
    return "a scale-quantised element-wise layer shifts its scaled result right by it into its output";
  }
  if (form == ScaledRecordForm::kProduct) {
    if (entry == "accu_right_shift") {
      return "the layer shifts its products right by it into the 16 bits its output scale multiplies";
    }
    if (entry == "output_scale") return "the layer multiplies its 16-bit products by it before its output right shift";
    return "the layer shifts its scaled products right by it into its output";
  }
  // The remaining forms require nothing but output_right_shift, so one text is enough for them.
  return "a scale-quantised layer shifts its sums right by it into its output";
}

}  // namespace

// Checks a quantisation record in two steps: first that the entries the form always needs are
// present, then, for the other forms, that the scale and the accumulator shift are given together
// or not at all. The suffix is appended to entry names in the messages.
void CheckScaledRecord(const std::string& layer, const kernel::SQuantiParam& param, const Tensor& output,
                       ScaledRecordForm form, const std::string& suffix) {
  // The element-wise kinds write at most 16 bits: the march's rules refuse a wider output whatever
  // its record holds (the module's fill gives one into int32 its output shift alone).
  const bool whole_stage = form == ScaledRecordForm::kElementwise || form == ScaledRecordForm::kProduct;
  if (whole_stage && output.GetElementBitSize() > 16) return;
  // Each entry is paired with whether it is needed and absent; one the form does not need counts
  // as present. When several are absent, the order here decides which is reported.
  const std::vector<std::pair<const char*, bool>> required = {
      {"accu_right_shift", whole_stage && param.accu_right_shift.empty()},
      {"output_scale", (whole_stage || form == ScaledRecordForm::kRescale) && param.output_scale.empty()},
      {"output_right_shift", param.output_right_shift.empty()},
  };
  for (const auto& [entry, missing] : required) {
    if (!missing) continue;
    ReportErrorAndExit("layer \"", layer, "\": ", entry, suffix, " is empty: ", EntryRole(form, entry),
                       " (one entry, or one per output channel)");
  }
  // These forms have had their required entries checked above, so the pairing rule below is not
  // for them.
  if (whole_stage || form == ScaledRecordForm::kRescale) return;
  // A convolution with an output wider than 16 bits is excused from the pairing rule, though its
  // output_right_shift was still required above.
  if (form == ScaledRecordForm::kConvolution && output.GetElementBitSize() > 16) return;
  // Both empty means no scale stage and both filled means a complete one. Just one of them filled
  // falls through to the error, which names the empty one as missing.
  if (param.output_scale.empty() == param.accu_right_shift.empty()) return;
  const bool has_scale = !param.output_scale.empty();
  ReportErrorAndExit("layer \"", layer, "\": ", has_scale ? "accu_right_shift" : "output_scale", suffix,
                     " is empty while ", has_scale ? "output_scale" : "accu_right_shift", suffix,
                     " is given: the scale stage of its ", GetElementTypeName(output.GetElementType()),
                     " output is not defined");
}

// Splits each output shift into an accumulator shift of at most 16 and a remainder, with a scale
// of 1 between them. Without rounding, a shift of 20 becomes 16, scale 1, then 4; a shift of 10
// becomes 10, scale 1, then 0.
void GiveReductionAUnitScaleStage(const std::string& layer, kernel::SQuantiParam& param, const Tensor& output,
                                  bool rounding) {
  // A record that already holds either part of a scale stage is left alone, as is an output wider
  // than 16 bits.
  if (output.GetElementBitSize() > 16 || !param.output_scale.empty() || !param.accu_right_shift.empty()) return;
  constexpr int8_t kWidestAccumulatorShift = 16;
  std::vector<int8_t> accu, rest;
  // The record is not touched until every shift has been accepted. If there are no shifts, the
  // loop does nothing and the three lists end up empty.
  for (const int8_t shift : param.output_right_shift) {
    // Rounding twice can differ from rounding once. Dividing 5 by 4 rounds to 1, but halving it
    // rounds 2.5 up to 3, and halving again rounds 1.5 up to 2. A shift of exactly 16 fits one
    // stage and passes.
    if (shift > kWidestAccumulatorShift && rounding) {
      RefuseByRule(SupportRuleId::kUnscaledRoundingAverageShift, "layer \"", layer,
                   "\": a rounding scale-quantised average without a scale stage, shifted right by ", int{shift},
                   ", is not supported: the post-process, which shifts by at most ", int{kWidestAccumulatorShift},
                   " at its accumulator stage, rounds a shift above ", int{kWidestAccumulatorShift}, " at two stages");
    }
    // The accumulator part must be stored first, because the next line subtracts it. A negative
    // shift is below the limit, so it goes here whole and leaves a remainder of 0.
    accu.push_back(std::min(shift, kWidestAccumulatorShift));
    rest.push_back(static_cast<int8_t>(shift - accu.back()));
  }
  param.accu_right_shift = std::move(accu);
  // The three lists keep one entry per original shift, so a per-channel record stays per channel.
  param.output_scale.assign(param.output_right_shift.size(), 1);
  param.output_right_shift = std::move(rest);
}

// No counts are checked here, so callers that index the result must do that first. The braces fix
// the order: inputs are converted before outputs.
ConvertedTensors ConvertFeatureLists(ConvertQXIR& converter, const qxir::Layer& layer) {
  const auto ins = layer.GetInputTensors();
  const auto outs = layer.GetOutputTensors();
  return {ConvertTensorList(converter, ins, {FEATURE}, layer.name),
          ConvertTensorList(converter, outs, {FEATURE}, layer.name)};
}

// The check comes before the conversion, so a layer with the wrong number of tensors is refused
// before any is converted.
ConvertedTensors ConvertOneInOneOut(ConvertQXIR& converter, const qxir::Layer& layer) {
  CheckLayerCounts(layer, 1, " inputs, should be 1");
  return ConvertFeatureLists(converter, layer);
}

// The item completes the sentence after "has invalid", so callers pass a noun, not a whole
// message.
void ReportInvalidLayerItem(const qxir::Layer& layer, const char* item) {
  ReportErrorAndExit(layer.name, " has invalid ", item);
}

}  // namespace qxdk
