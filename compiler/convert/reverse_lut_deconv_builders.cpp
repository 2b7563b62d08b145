// The reverse builders of lookup-table, detection post-process and deconvolution instructions.
#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "common/lut_attr.h"
#include "common/report.h"
#include "compiler/convert/convert_ir.h"
#include "inst/tensor_data.h"
#include "qxir/conv_layers.h"
#include "qxir/detection_layers.h"
#include "qxir/elementwise_layers.h"
#include "qxir/lut_layers.h"
#include "qxir/zoned_lut_layers.h"

namespace qxdk {
namespace {

using LayerList = ConvertIR::LayerList;
using LayerTensorList = ConvertIR::LayerTensorList;

template <typename T>
qxir::SpatialPair ToPair(const std::array<T, 2>& p) {
  return {static_cast<int32_t>(p[0]), static_cast<int32_t>(p[1])};
}

// The classic parameters of a lookup-table instruction as the LutLayer record: the inverse of the
// forward conversion, which keeps the mirrored side's k and b in lut_kind and symmetry_value.
qxir::LutLayerAttr ToLutLayerAttr(const LutParams& p) {
  qxir::LutLayerAttr a;
  a.dense_shift = p.dense_shift;
  a.dense_scale = p.dense_scale;
  a.dense_beta = p.dense_beta;
  a.dense_min = p.dense_min;
  a.dense_max = p.dense_max;
  a.dense_table = p.dense_table;
  a.sparse_shift = p.sparse_shift;
  a.sparse_scale = p.sparse_scale;
  a.sparse_beta = p.sparse_beta;
  a.sparse_min = p.sparse_min;
  a.sparse_max = p.sparse_max;
  a.sparse_table = p.sparse_table;
  a.left_shift = p.left_shift;
  a.left_scale = p.left_scale;
  a.left_beta = p.left_beta;
  a.right_shift = p.right_shift;
  a.right_scale = p.right_scale;
  a.right_beta = p.right_beta;
  a.x_min = p.x_min;
  a.x_max = p.x_max;
  a.enable_symmetry = p.enable_symmetry != 0;
  a.symmetry_k = p.lut_kind;
  a.symmetry_b = p.symmetry_value;
  a.idx_bits = p.idx_bits;
  a.share_table = p.share_table != 0;
  a.pointwise_shift = p.pointwise_shift != 0;
  a.dense_min_float = p.dense_min_float;
  a.dense_max_float = p.dense_max_float;
  a.sparse_min_float = p.sparse_min_float;
  a.sparse_max_float = p.sparse_max_float;
  a.x_min_float = p.x_min_float;
  a.x_max_float = p.x_max_float;
  a.use_float_min_max = p.use_float_min_max != 0;
  return a;
}

// The 56 numbers of an SLutLayer record in the zoned record's order: the nine values of each
// zone from dense to xmax, then the symmetry line.
std::array<int32_t*, lut::LutAttrForZ9::kZoneValueCount> SLutValues(qxir::SLutLayerAttr& a) {
  std::array<int32_t*, lut::LutAttrForZ9::kZoneValueCount> values{};
  size_t i = 0;
  for (qxir::SLutZone* zone : {&a.dense, &a.sparse, &a.left, &a.right, &a.xmin, &a.xmax}) {
    for (int32_t* v : {&zone->k, &zone->b, &zone->lsh, &zone->rsh, &zone->min, &zone->max, &zone->neg_min,
                       &zone->neg_max, &zone->neg_k}) {
      values[i++] = v;
    }
  }
  values[i++] = &a.symmetry_k;
  values[i++] = &a.symmetry_b;
  QXDK_CHECK(i == values.size());
  return values;
}

// The zoned record widened to int32: every number and table entry sign-extended, the tables at
// whatever length they have.
qxir::SLutLayerAttr ToSLutLayerAttr(const lut::LutAttrForZ9& z9) {
  qxir::SLutLayerAttr a;
  const auto& fields = lut::LutAttrForZ9::ZoneValueFields();
  const auto values = SLutValues(a);
  for (size_t i = 0; i < fields.size(); ++i) *values[i] = z9.*fields[i];
  a.sparse_table.assign(z9.sparse_table.begin(), z9.sparse_table.end());
  a.dense_table.assign(z9.dense_table.begin(), z9.dense_table.end());
  a.enable_symmetry = z9.enable_symmetry;
  a.enable_rounding = z9.enable_rounding;
  return a;
}

// The int16 record as the Lut2Layer record; a symmetry or round code without a layer mode ends
// the run (the symmetry code is looked at first).
qxir::Lut2LayerAttr ToLut2LayerAttr(const lut::LutAttrV31ForInt16& r) {
  qxir::Lut2LayerAttr a;
  a.tables = r.tables;
  a.left_line_range = r.left_line_range;
  a.table_zone_ranges = r.table_zone_ranges;
  a.right_line_range = r.right_line_range;
  a.symmetry_mode = ConvertSymmetryModeBack(r.symmetry_mode);
  a.round_mode = ConvertRoundModeBack(r.round_mode);
  a.enable_saturate = r.enable_saturate;
  return a;
}

qxir::LutFastLayerAttr ToLutFastLayerAttr(const lut::LutAttrV31ConvLut& r) {
  using Shift = qxir::LutFastLayerAttr::Shift;
  qxir::LutFastLayerAttr a;
  a.boundary_left = r.boundary_left;
  a.boundary_right = r.boundary_right;
  a.left_ploy_k = r.left_ploy_k;
  a.left_ploy_b = r.left_ploy_b;
  a.left_ploy_shift = static_cast<Shift>(static_cast<uint32_t>(r.left_ploy_shift));
  a.mapping_k = r.mapping_k;
  a.mapping_b = r.mapping_b;
  a.mapping_shift = static_cast<Shift>(static_cast<uint32_t>(r.mapping_shift));
  a.params_list = r.params_list;
  a.right_ploy_k = r.right_ploy_k;
  a.right_ploy_b = r.right_ploy_b;
  a.right_ploy_shift = static_cast<Shift>(static_cast<uint32_t>(r.right_ploy_shift));
  return a;
}

// The record of `attr` as its own class; a record whose class does not match its code is an
// internal error.
template <typename Record>
const Record& RecordOfKind(const lut::LutAttrForTnx& attr) {
  const auto* record = dynamic_cast<const Record*>(&attr);
  QXDK_CHECK(record != nullptr, "lookup-table record of kind ", attr.GetKind(), " has another class");
  return *record;
}

// The one-input, one-output lookup-table layer of `inst` with `record`.
template <typename Layer, typename Record>
LayerList MakeLutLayer(ConvertIR& converter, const LutInst& inst, Record record) {
  const auto ins = ConvertIR::CollectInputTensors(inst);
  const auto outs = ConvertIR::CollectOutputTensors(inst);
  if (ins.size() != 1) ReportErrorAndExit(inst.name, " has ", ins.size(), " inputs, should be 1");
  if (outs.size() != 1) ReportErrorAndExit(inst.name, " has ", outs.size(), " outputs, should be 1");
  auto layer = std::make_shared<Layer>(inst.name, ConvertTensorsBack(converter, ins, {FEATURE}, inst.name),
                                       ConvertTensorsBack(converter, outs, {FEATURE}, inst.name));
  layer->attr = std::move(record);
  return {layer};
}

}  // namespace

ConvertIR::LayerList ConvertIR::BuildLut(const LutInst& inst) {
  // Each record is read before the counts are checked, so that a bad code in it is reported
  // first. The int8 form has no layer of its own: the classic parameters describe that table.
  const int32_t kind = inst.lut_attr != nullptr ? inst.lut_attr->GetKind() : -1;
  switch (kind) {
    case 0:
      return MakeLutLayer<qxir::SLutLayer>(*this, inst,
                                           ToSLutLayerAttr(RecordOfKind<lut::LutAttrForZ9>(*inst.lut_attr)));
    case 2:
      return MakeLutLayer<qxir::Lut2Layer>(*this, inst,
                                           ToLut2LayerAttr(RecordOfKind<lut::LutAttrV31ForInt16>(*inst.lut_attr)));
    case 3:
      return MakeLutLayer<qxir::LutFastLayer>(*this, inst,
                                              ToLutFastLayerAttr(RecordOfKind<lut::LutAttrV31ConvLut>(*inst.lut_attr)));
    default:
      return MakeLutLayer<qxir::LutLayer>(*this, inst, ToLutLayerAttr(inst.params));
  }
}

ConvertIR::LayerList ConvertIR::BuildDetectionPostProcess(const DetectionPostProcessInst& inst) {
  const auto ins = CollectInputTensors(inst);
  const auto outs = CollectOutputTensors(inst);
  const DetectionPostProcessAttr& attr = inst.attributes;
  const size_t n = ins.size();
  if (n < 3) ReportErrorAndExit(inst.name, " has ", n, " inputs, should greater than 2");
  // The special sort without the stable one writes a second output.
  const size_t want_outputs = attr.use_special_sort && !attr.stable_sort ? 2 : 1;
  if (outs.size() != want_outputs) ReportErrorAndExit(inst.name, " has ", outs.size(), " outputs, should be 1");

  // The feature maps, then the anchor table [c, 1] and the exponent table [c], then the image
  // information when the image size is not fixed.
  std::vector<TensorRole> roles(n - 3, FEATURE);
  if (attr.image_size_fixed) {
    roles.insert(roles.end(), {FEATURE, CHANNEL_TABLE, CHANNEL_VECTOR});
  } else {
    if (n < 4) ReportErrorAndExit(inst.name, " has ", n, " inputs, should greater than 3");
    roles.insert(roles.end(), {CHANNEL_TABLE, CHANNEL_VECTOR, FEATURE});
  }
  LayerTensorList layer_ins = ConvertTensorsBack(*this, ins, roles, inst.name);
  LayerTensorList layer_outs = ConvertTensorsBack(*this, outs, {BOX}, inst.name);
  // The layer always has an image-information slot; a fixed image size leaves it empty.
  if (attr.image_size_fixed) layer_ins.push_back(nullptr);
  return {
      std::make_shared<qxir::DetectionPostProcessLayer>(inst.name, std::move(layer_ins), std::move(layer_outs), attr)};
}

ConvertIR::LayerList ConvertIR::BuildDeconv(const DeconvInst& inst) {
  const auto ins = CollectInputTensors(inst);
  const auto outs = CollectOutputTensors(inst);
  if (ins.size() < 3) ReportErrorAndExit(inst.name, " has ", ins.size(), " inputs, should larger or equal to 3");
  if (outs.size() != 1) ReportErrorAndExit(inst.name, " has ", outs.size(), " outputs, should be 1");
  if (inst.group_number == 0) ReportErrorAndExit(inst.name, " has group number 0");

  // Input 3 is a sum-in when it is a feature; an absent input 3 reads as a sum-in that did not
  // convert, not as a missing one.
  const bool has_sumin = ins.size() >= 4 && (ins[3] == nullptr || ins[3]->IsFeature());
  auto feature = ConvertTensorBack(*this, ins[0], FEATURE);
  auto weight = ConvertTensorBack(*this, ins[1], WEIGHT);
  auto bias = ConvertTensorBack(*this, ins[2], BIAS);
  std::shared_ptr<qxir::Tensor> sumin = has_sumin ? ConvertTensorBack(*this, ins[3], FEATURE) : nullptr;
  auto output = ConvertTensorBack(*this, outs[0], FEATURE);

  // The instruction keeps each group's kernels and channels swapped; the layer IR has them the
  // other way. The layer tensor is shared through the cache, so a weight that another
  // deconvolution re-laid already is taken as it is: re-laying it again would undo that.
  if (weight != nullptr) {
    const int8_t* values = weight->GetData<int8_t>();
    const size_t count = weight->GetDataSize<int8_t>();
    if (weight->element_type == qxir::Tensor::INT8 && count != 0 && !relaid_weights_.count(weight.get())) {
      const std::vector<uint32_t>& s = weight->shape;
      QXDK_CHECK(s.size() == 4, "deconvolution weight ", weight->name, " is not 4-dimensional");
      auto regrouped = RegroupChannelData(std::vector<int8_t>(values, values + count),
                                          T4<uint32_t>(s[0], s[1], s[2], s[3]), inst.group_number);
      const T4<uint32_t>& d = regrouped.second;
      weight->SetData(regrouped.first.data(), d.reduceMultiply());
      weight->shape = {d.n, d.h, d.w, d.c};
      relaid_weights_.insert(weight.get());
    }
  }

  if (feature == nullptr) ReportErrorAndExit(inst.name, " cannot convert input feature");
  if (weight == nullptr) ReportErrorAndExit(inst.name, " cannot convert weight");
  if (ins[2] != nullptr && !ins[2]->IsBias()) QXDK_INTERNAL_ERROR();
  if (bias == nullptr) ReportErrorAndExit(inst.name, " cannot convert bias");
  if (has_sumin && sumin == nullptr) ReportErrorAndExit(inst.name, " cannot convert sumin");
  if (output == nullptr) ReportErrorAndExit(inst.name, " cannot convert output feature");

  // A fused ReLU comes back as a layer of its own after the deconvolution.
  const bool fused_relu = inst.option_a != 0;
  std::shared_ptr<qxir::Tensor> deconv_out = fused_relu ? MakeTensorBeforeFusedRelu(*output) : output;
  LayerTensorList layer_ins = {feature, weight, bias, sumin};
  LayerTensorList layer_outs = {deconv_out};
  std::shared_ptr<qxir::Layer> deconv;
  if (inst.sq_param != nullptr) {
    const kernel::SQuantiParam& q = *inst.sq_param;
    auto s = std::make_shared<qxir::SDeconvolutionLayer>(inst.name, std::move(layer_ins), std::move(layer_outs));
    s->stride = ToPair(inst.stride);
    s->padding = ToPair(inst.padding);
    s->output_padding = ToPair(inst.output_padding);
    s->bias_left_shift = q.bias_left_shift;
    s->output_scale = q.output_scale;
    s->accu_right_shift = q.accu_right_shift;
    s->output_right_shift = q.output_right_shift;
    s->sumin_left_shift = q.sumin_left_shift;
    s->sumin_scale = q.sumin_scale;
    s->enable_rounding = false;
    s->dilation = {1, 1};
    deconv = s;
  } else {
    deconv = std::make_shared<qxir::DeconvolutionLayer>(inst.name, std::move(layer_ins), std::move(layer_outs),
                                                        ToPair(inst.stride), ToPair(inst.padding),
                                                        ToPair(inst.output_padding));
  }
  if (!fused_relu) return {deconv};
  return {deconv, MakeFusedReluLayer(inst.name, deconv_out, output)};
}

}  // namespace qxdk
