// The scale lookup table, the scale-quantised correlation and Gemm, the linear polynomial and the
// channel shuffle, one instruction each.
#include <array>
#include <cstdint>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "common/lut_attr.h"
#include "common/report.h"
#include "compiler/convert/layer_conversion_steps.h"
#include "compiler/convert/layer_converters.h"
#include "compiler/convert/tensor_list_conversion.h"
#include "march/interface/support_rules.h"

namespace qxdk {
namespace {

// Each converter turns its layer into one instruction, and those that requantise attach a record
// to it. The lookup table flattens its six zones into one list with the helper below and writes
// that list into the record by position, so the order of appending must match the order of the
// record's fields. Gemm reduces each of its scale and shift lists to a single value repeated for
// every output channel, and refuses a list whose values differ. The shuffle checks its index
// against the input's channels before building, and the linear polynomial passes its settings on
// as they are.
void AppendZone(const qxir::SLutZone& zone, std::vector<int32_t>& values) {
  values.insert(values.end(),
                {zone.k, zone.b, zone.lsh, zone.rsh, zone.min, zone.max, zone.neg_min, zone.neg_max, zone.neg_k});
}

// Table entries are refused outside -32768 to 32767 instead of being cut to 16 bits, which is what
// happens to the fit parameters. The second argument only names the table in the report.
std::vector<int16_t> ToInt16Table(const std::vector<int32_t>& table, const char* which) {
  std::vector<int16_t> result;
  result.reserve(table.size());
  for (int32_t v : table) {
    if (v < std::numeric_limits<int16_t>::min() || v > std::numeric_limits<int16_t>::max()) {
      ReportErrorAndExit(which, " table value ", v, " is out of int16 range");
    }
    result.push_back(static_cast<int16_t>(v));
  }
  return result;
}

// K copies of the one value that `values` repeats, or `fallback` for an empty list. The matrix
// product applies one requantisation to its whole output, so a list `what` whose values differ by
// channel is a model it cannot run.
template <typename T>
std::vector<T> Uniform(const std::vector<T>& values, uint32_t k, std::vector<T> fallback, const std::string& name,
                       const char* what) {
  // The fallback is returned as it is, without being resized to k, so the caller decides its
  // length and may pass an empty list.
  if (values.empty()) return fallback;
  for (const T& v : values) {
    if (v != values.front()) {
      RefuseByRule(SupportRuleId::kScaledProductScalesByChannel, "layer \"", name, "\": ", what,
                   " differs by channel, and a scale-quantised matrix product applies one for all channels");
    }
  }
  // Only the value counts, not the length of the list given: {7} and {7, 7, 7} with k = 64 both
  // give 64 sevens.
  return std::vector<T>(k, values.front());
}

}  // namespace

InstList ConvertSLut(ConvertQXIR& converter, const qxir::SLutLayer& layer) {
  // The record is taken, and its tables checked, before the counts.
  auto attr = lut::LutAttrForZ9::Create();
  const qxir::SLutLayerAttr& a = layer.attr;
  std::vector<int32_t> values;
  values.reserve(lut::LutAttrForZ9::kZoneValueCount);
  // Six zones of nine values take positions 0 to 53, in this order, and the two symmetry values
  // follow at 54 and 55. The k of the sparse zone, for example, is at position 9.
  for (const qxir::SLutZone* zone : {&a.dense, &a.sparse, &a.left, &a.right, &a.xmin, &a.xmax}) {
    AppendZone(*zone, values);
  }
  values.push_back(a.symmetry_k);
  values.push_back(a.symmetry_b);
  // The list holds pointers to the record's members, and value i is written through pointer i. The
  // size check below keeps that loop inside both lists; it cannot notice two values that changed
  // places.
  const auto& fields = lut::LutAttrForZ9::ZoneValueFields();
  QXDK_CHECK(values.size() == fields.size());
  // Fit parameters keep their low 16 bits.
  for (size_t i = 0; i < fields.size(); ++i) (*attr).*fields[i] = static_cast<int16_t>(values[i]);
  attr->sparse_table = ToInt16Table(a.sparse_table, "Sparse");
  attr->dense_table = ToInt16Table(a.dense_table, "Dense");
  attr->enable_symmetry = a.enable_symmetry;
  attr->enable_rounding = a.enable_rounding;
  ConvertedTensors t = ConvertOneInOneOut(converter, layer);
  return {std::make_shared<LutInst>(layer.name, t.inputs.front(), t.outputs.front(), attr)};
}

// The first input and the second are passed on in the layer's order, and the first output is the
// one that receives the result. The sum-in and bias fields of the record stay at their defaults.
InstList ConvertSCorrelation(ConvertQXIR& converter, const qxir::SCorrelation& layer) {
  CheckLayerCounts(layer, 2, " inputs, should be 2");
  ConvertedTensors t = ConvertFeatureLists(converter, layer);
  CorrelationParams params;
  params.kernel_size = static_cast<int32_t>(layer.kernel_size);
  params.max_displacement = static_cast<int32_t>(layer.max_displacement);
  params.stride1 = static_cast<int32_t>(layer.stride1);
  params.stride2 = static_cast<int32_t>(layer.stride2);
  params.pad_size = static_cast<int32_t>(layer.pad_size);
  params.is_multiply = layer.is_multiply ? 1 : 0;
  auto corr = MakeCorrelationInst(layer.name, t.inputs[0], t.inputs[1], t.outputs.front(), params);
  kernel::SQuantiParam q;
  q.accu_right_shift = layer.accu_right_shift;
  q.output_scale = layer.output_scale;
  q.output_right_shift = layer.output_right_shift;
  // Every march's correlation writes int8 alone: its rules refuse a wider output whatever its record holds.
  if (t.outputs.front()->GetElementBitSize() == 8) {
    CheckScaledRecord(layer.name, q, *t.outputs.front(), ScaledRecordForm::kProduct);
  }
  // A 1x1 kernel takes its intermediate shift from the accumulator shift.
  int32_t inter_shift = static_cast<int32_t>(layer.inter_right_shift);
  // A record without it reaches here only for an output wider than 8 bits, which the march's
  // rules refuse.
  if (layer.kernel_size == 1) inter_shift = layer.accu_right_shift.empty() ? 0 : layer.accu_right_shift.front();
  // For a kernel of 3 with an inter_right_shift of 5 this stores 5. For a kernel of 1 with
  // accumulator shifts {2, 2} it stores 2 and the layer's inter_right_shift is ignored.
  corr->index_value = static_cast<uint32_t>(inter_shift);
  corr->SetSQuantiParam(q);
  ShiftRecordDefinedOutput(*t.outputs.front());
  return {corr};
}

InstList ConvertLinearPolynomial(ConvertQXIR& converter, const qxir::LinearPolynomial& layer) {
  CheckLayerCounts(layer, 3, " inputs, should be 3");
  // Roles go by position, so the layer must list its inputs as feature, weight, bias. The count
  // check above ensures there is one tensor for each role.
  auto inputs = ConvertTensorList(converter, layer.GetInputTensors(), {FEATURE, WEIGHT, BIAS}, layer.name);
  auto outputs = ConvertTensorList(converter, layer.GetOutputTensors(), {FEATURE}, layer.name);
  return {std::make_shared<LinearPolynomial>(layer.name, std::move(inputs), std::move(outputs), layer.precision,
                                             layer.per_channel_mode)};
}

InstList ConvertShuffle(ConvertQXIR& converter, const qxir::ShuffleLayer& layer) {
  ConvertedTensors t = ConvertOneInOneOut(converter, layer);
  // The index names, for each output channel, the input channel it copies.
  const std::vector<int32_t>& index = layer.shuffle_index;
  // When the input is part of another tensor, the channels are counted on that parent, so the
  // index has to cover the parent's channels.
  const uint32_t channels = t.inputs.front()->GetParentOrSelf()->GetRealDim().c;
  if (index.size() != channels) {
    RefuseByRule(SupportRuleId::kShuffleIndexPermutation, "layer \"", layer.name, "\": its shuffle_index has ",
                 index.size(), index.size() == 1 ? " entry" : " entries",
                 ", but a channel shuffle takes one for each of the ", channels, " input channels");
  }
  // Each entry must lie in 0 to channels - 1. With 3 channels, {2, 0, 1} passes, while an entry of
  // 3 or -1 is refused. The sign is tested first, so the cast sees only non-negative values.
  for (const int32_t channel : index) {
    if (channel < 0 || static_cast<uint32_t>(channel) >= channels) {
      RefuseByRule(SupportRuleId::kShuffleIndexPermutation, "layer \"", layer.name,
                   "\": its shuffle_index names channel ", channel, ", which is not one of the ", channels,
                   " input channels");
    }
  }
  return {std::make_shared<ShuffleInst>(layer.name, t.inputs.front(), t.outputs.front(), layer.shuffle_index)};
}

InstList ConvertSGemm(ConvertQXIR& converter, const qxir::SGemmLayer& layer) {
  CheckTensorCount(layer.name, layer.output_tensors.size(), 1, " outputs, should be 1");
  const auto ins = layer.GetInputTensors();
  // Each input gets the FEATURE role, however many there are, so the role list is made as long as
  // the input list.
  auto inputs = ConvertTensorList(converter, ins, std::vector<int32_t>(ins.size(), FEATURE), layer.name);
  auto outputs = ConvertTensorList(converter, layer.GetOutputTensors(), {FEATURE}, layer.name);
  auto gemm = std::make_shared<GemmInst>(layer.name, std::move(inputs), std::move(outputs), layer.alpha_, layer.beta_,
                                         layer.is_transa_, layer.is_transb_);
  gemm->gemm_flag_ = layer.enable_rounding_;
  // Read back from the instruction, because the local list was moved into it.
  const Tensor& out = *gemm->outputs.front();
  const uint32_t k = out.GetRealDim().c;
  // Decides what an empty list stands for. With 64 channels, an output of up to 16 bits gets 64
  // scales of 1 and 64 accumulator shifts of 0; a wider one keeps both lists empty. The output
  // right shift falls back to 64 zeros in either case.
  const bool narrow = out.GetElementBitSize() <= 16;
  kernel::SQuantiParam q;
  q.bias_left_shift.assign(k, 0);
  q.output_scale = Uniform<int32_t>(
      layer.output_scale_, k, narrow ? std::vector<int32_t>(k, 1) : std::vector<int32_t>{}, layer.name, "output_scale");
  q.output_right_shift =
      Uniform<int8_t>(layer.output_right_shift_, k, std::vector<int8_t>(k, 0), layer.name, "output_right_shift");
  q.accu_right_shift =
      Uniform<int8_t>(layer.accu_right_shift_, k, narrow ? std::vector<int8_t>(k, 0) : std::vector<int8_t>{},
                      layer.name, "accu_right_shift");
  // The layer has no sum-in or bias values, so these fields are zeros, one for each output
  // channel, matching the length of the repeated lists.
  q.sumin_scale.assign(k, 0);
  q.sumin_left_shift.assign(k, 0);
  gemm->SetSQuantiParam(q);
  ShiftRecordDefinedOutput(*gemm->outputs.front());
  return {gemm};
}

}  // namespace qxdk
