// The kinds with many scalar parameters or tensors routed by position: Filter, RCNNPostProcess,
// Warping, Correlation and DetectionPostProcess, and the Split and Concat kinds whose axis comes
// from the shapes.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "common/report.h"
#include "compiler/convert/layer_conversion_steps.h"
#include "compiler/convert/layer_converters.h"
#include "compiler/convert/tensor_list_conversion.h"

namespace qxdk {

// A second input is optional, and its presence alone turns multi_input_mode on. The single output
// is required because the instruction takes it on its own, not as a list.
InstList ConvertFilter(ConvertQXIR& converter, const qxir::FilterLayer& layer) {
  const size_t count = layer.input_tensors.size();
  // Every refused count is reported against 1.
  if (count != 1 && count != 2) CheckTensorCount(layer.name, count, 1, " inputs, should be 1");
  CheckTensorCount(layer.name, layer.output_tensors.size(), 1, " outputs, should be 1");
  // Conversion follows both count checks, so outputs.front() below has an element to return.
  ConvertedTensors t = ConvertFeatureLists(converter, layer);
  auto filter = std::make_shared<FilterInst>(layer.name, t.inputs, t.outputs.front(), false);
  filter->anchor_dim = layer.anchor_dim;
  filter->threshold = layer.threshold;
  filter->max_output_num = static_cast<int32_t>(layer.max_box_num);
  filter->channel_begin = static_cast<int32_t>(layer.start_channel);
  filter->channel_end = static_cast<int32_t>(layer.end_channel);
  filter->multi_input_mode = count == 2 ? 1 : 0;
  // The mode is read as a signed number so that the range test catches values below 0 as well as
  // above 3. The unsigned field is filled after that test, when the value is known to be 0 to 3.
  const int32_t mode = static_cast<int32_t>(layer.post_process_mode);
  if (mode < 0 || mode > 3) ReportErrorAndExit("Unknown filter post process mode");
  filter->post_process_mode = static_cast<uint32_t>(mode);
  return {filter};
}

// Four inputs are demanded even when the image size is fixed. The last one is dropped after the
// check, so the instruction then receives three tensors instead of four.
InstList ConvertRcnnPostProcess(ConvertQXIR& converter, const qxir::RcnnPostProcessLayer& layer) {
  CheckLayerCounts(layer, 4, " inputs, should be 4", 2);
  // This is a copy of the layer's list, so removing its last entry leaves the layer unchanged. The
  // count check above ensures that there is an entry to remove.
  std::vector<std::shared_ptr<qxir::Tensor>> ins = layer.GetInputTensors();
  // A fixed image size needs no image-information input.
  if (layer.attr.image_size_fixed) ins.pop_back();
  // The roles go by position: the first input is the box list, and FEATURE stands for what follows
  // it. Reordering the layer's inputs would convert the boxes under the wrong role.
  auto inputs = ConvertTensorList(converter, ins, {BOX, FEATURE}, layer.name);
  auto outputs = ConvertTensorList(converter, layer.GetOutputTensors(), {BOX}, layer.name);
  const qxir::RcnnPostProcessAttr& a = layer.attr;
  // Both arrays must be tested before the copy loop, which reads elements 0 to 3 of each without a
  // bounds check.
  if (a.bbox_delta_mean.size() != 4) {
    ReportErrorAndExit("Layer ", layer.name, " box delta mean params illegal. It must be a 4-element array.");
  }
  if (a.bbox_delta_std.size() != 4) {
    ReportErrorAndExit("Layer ", layer.name, " box delta std params illegal. It must be a 4-element array.");
  }
  RcnnPostProcessParams params{};
  for (size_t i = 0; i < 4; ++i) {
    params.bbox_delta_mean[i] = a.bbox_delta_mean[i];
    params.bbox_delta_std[i] = a.bbox_delta_std[i];
  }
  params.nms_threshold = a.nms_threshold;
  params.score_threshold = a.score_threshold;
  // The image size is copied whether it is fixed or not; image_size_fixed below records which case
  // applies.
  params.image_h = a.original_img_h;
  params.image_w = a.original_img_w;
  params.num_classes = a.class_number;
  params.max_box_num = a.nms_top_n;
  // The box input was converted as a 2-D or 3-D box, so its shape has a dimension 1.
  params.nms_output_bbox_num = layer.input_tensors.front()->shape.at(1);
  // This must agree with the inputs passed along: 1 goes with the three-tensor list, 0 with the
  // list that still ends in the image information.
  params.image_size_fixed = a.image_size_fixed ? 1 : 0;
  return {MakeRCNNPostProcessInst(layer.name, std::move(inputs), std::move(outputs), params)};
}

// The two inputs are handed over by position, 0 then 1, and the rest of the layer is copied field
// by field into the finished instruction.
InstList ConvertWarping(ConvertQXIR& converter, const qxir::WarpingLayer& layer) {
  CheckLayerCounts(layer, 2, " inputs, should be 2");
  ConvertedTensors t = ConvertFeatureLists(converter, layer);
  auto warping = MakeWarpingInst(layer.name, t.inputs[0], t.inputs[1], t.outputs.front());
  // The mode goes over as the bare number of its enumerator, as do the interpolation and pad modes
  // below, so renumbering one of those enums changes what the instruction holds.
  warping->warping_mode_ = static_cast<int32_t>(layer.mode);
  // In these pairs the first member is the height value and the second the width value. The
  // layer's mapping offset lands in the pad fields.
  warping->pad_h_ = layer.mapping_offset.first;
  warping->pad_w_ = layer.mapping_offset.second;
  warping->stride_h_ = static_cast<uint32_t>(layer.stride.first);
  warping->stride_w_ = static_cast<uint32_t>(layer.stride.second);
  warping->kernel_h_ = static_cast<uint32_t>(layer.kernel_shape.first);
  warping->kernel_w_ = static_cast<uint32_t>(layer.kernel_shape.second);
  warping->warping_param_a_ = layer.padding_value;
  // In some of its layouts the unit pads the middle two channels of each four with its second
  // value; a feature map's channels are all padded with the layer's one value.
  const bool planes = layer.mode == qxir::WarpingLayer::YUV || layer.mode == qxir::WarpingLayer::UV;
  // With padding_value 16 and padding_value_uv 128, a YUV or UV layer gives parameters a = 16 and
  // b = 128, while a layer of another mode gives 16 for both.
  warping->warping_param_b_ = planes ? layer.padding_value_uv : layer.padding_value;
  warping->map_order_yx_ = layer.is_mapping_y_then_x;
  warping->is_input_uint8_ = layer.IsInputUint8();
  warping->is_output_uint8_ = layer.IsOutputUint8();
  warping->warping_flag_ = layer.enable_rounding ? 1 : 0;
  warping->warping_param_d_ = static_cast<int32_t>(layer.interpolation_mode);
  warping->warping_param_e_ = static_cast<int32_t>(layer.pad_mode);
  return {warping};
}

// The count check must come first, because the inputs are then taken by index 0 and 1.
InstList ConvertCorrelation(ConvertQXIR& converter, const qxir::Correlation& layer) {
  CheckLayerCounts(layer, 2, " inputs, should be 2");
  ConvertedTensors t = ConvertFeatureLists(converter, layer);
  CorrelationParams params;
  params.kernel_size = static_cast<int32_t>(layer.kernel_size);
  params.max_displacement = static_cast<int32_t>(layer.max_displacement);
  params.stride1 = static_cast<int32_t>(layer.stride1);
  params.stride2 = static_cast<int32_t>(layer.stride2);
  params.pad_size = static_cast<int32_t>(layer.pad_size);
  params.is_multiply = layer.is_multiply ? 1 : 0;
  return {MakeCorrelationInst(layer.name, t.inputs[0], t.inputs[1], t.outputs.front(), params)};
}

// The layer's last three inputs have fixed meanings and whatever precedes them is a feature map,
// so roles are assigned by counting from the end. The attributes are passed to the instruction
// whole.
InstList ConvertDetectionPostProcess(ConvertQXIR& converter, const qxir::DetectionPostProcessLayer& layer) {
  const size_t n = layer.input_tensors.size();
  if (n < 4) ReportErrorAndExit(layer.name, " has ", n, " inputs, should greater than 3");
  const DetectionPostProcessAttr& attr = layer.attr;
  // A second output is expected just when the special sort is on and the stable sort is off; the
  // other three combinations need exactly one.
  const size_t outputs_expected = attr.use_special_sort && !attr.stable_sort ? 2 : 1;
  if (layer.output_tensors.size() != outputs_expected) {
    ReportErrorAndExit(layer.name, " has ", layer.output_tensors.size(), " outputs, should be ", outputs_expected);
  }
  // Feature maps, then the anchor table, the exponent table and the image information.
  std::vector<std::shared_ptr<qxir::Tensor>> ins = layer.GetInputTensors();
  // The subtraction is unsigned and relies on the refusal of fewer than four inputs above. With n
  // = 7 there are four FEATURE roles, then the two table roles, and a last FEATURE for the image
  // information.
  std::vector<int32_t> roles(n - 3, FEATURE);
  roles.push_back(CHANNEL_TABLE);
  roles.push_back(CHANNEL_VECTOR);
  // Both branches keep roles and tensors the same length. For n = 7 a fixed image size leaves six
  // of each, otherwise there are seven of each.
  if (attr.image_size_fixed) {
    ins.pop_back();
  } else {
    roles.push_back(FEATURE);
  }
  auto inputs = ConvertTensorList(converter, ins, roles, layer.name);
  auto outputs = ConvertTensorList(converter, layer.GetOutputTensors(), {BOX}, layer.name);
  return {std::make_shared<DetectionPostProcessInst>(layer.name, std::move(inputs), std::move(outputs), attr)};
}

// The layer's axis is not read; it is found by comparing shapes. Input [1, 16, 16, 32] with
// outputs [1, 16, 16, 8] and [1, 16, 16, 24] gives axis 3 and sizes {8, 24}, which add up to 32.
InstList ConvertSplit(ConvertQXIR& converter, const qxir::SplitLayer& layer) {
  CheckTensorCount(layer.name, layer.input_tensors.size(), 1, " inputs, should be 1");
  if (layer.output_tensors.size() < 2) {
    ReportErrorAndExit(layer.name, " has ", layer.output_tensors.size(), " outputs, should be more than 1");
  }
  ConvertedTensors t = ConvertFeatureLists(converter, layer);
  const std::vector<uint32_t>& in_dims = t.inputs.front()->GetRealDimVector();
  std::vector<const std::vector<uint32_t>*> out_dims;
  // These are pointers into the converted tensors, not copies, so they hold as long as t keeps
  // those tensors alive.
  for (const auto& out : t.outputs) out_dims.push_back(&out->GetRealDimVector());
  if (in_dims.empty()) QXDK_INTERNAL_ERROR("input/output dims are the same");
  const std::vector<uint32_t>& first = *out_dims.front();
  // The axis is the first dimension in which output 0 is smaller than the input. The other outputs
  // are not consulted for this choice, but the loops below hold them to it.
  size_t axis = 0;
  while (axis < in_dims.size() && !(axis < first.size() && first[axis] < in_dims[axis])) ++axis;
  // Output 0 is nowhere smaller than the input, so no split direction can be derived.
  if (axis == in_dims.size()) QXDK_INTERNAL_ERROR("input/output dims are the same");
  std::vector<int32_t> sizes(t.outputs.size(), 0);
  // The sum is 64 bits wide so that 32-bit sizes cannot wrap round and match the input's size by
  // accident.
  uint64_t total = 0;
  for (size_t j = 0; j < in_dims.size(); ++j) {
    for (size_t k = 0; k < out_dims.size(); ++k) {
      const std::vector<uint32_t>& dims = *out_dims[k];
      // An output with fewer dimensions than the input is refused here, before dims[j] is read.
      if (j >= dims.size()) QXDK_INTERNAL_ERROR("input/output dims are the same");
      // Along the axis the outputs may differ from the input and from each other, so their sizes
      // are collected. In the other dimensions each output must equal the input, or the direction
      // would be ambiguous.
      if (j == axis) {
        sizes[k] = static_cast<int32_t>(dims[j]);
        total += dims[j];
      } else if (dims[j] != in_dims[j]) {
        QXDK_INTERNAL_ERROR("Only support split on one direction, but can not determine the direction is ", axis,
                            " or ", j, " according to the output size.");
      }
    }
  }
  // The pieces must cover the input exactly: sizes 8 and 16 against an input of 32 are refused.
  if (total != in_dims[axis]) QXDK_INTERNAL_ERROR("Invalid split size on ", axis);
  // The axis counts positions in the real dimension vector. The mapper translates it to the
  // dimension number the instruction takes, while dim_index keeps the untranslated position.
  const std::vector<int32_t>& mapper = t.outputs.front()->attributes->real_dim_mapper;
  if (axis >= mapper.size()) ReportMissingDimVectorMapper();
  auto split = std::make_shared<ConcatSplitInst>(layer.name, mapper[axis], t.inputs, t.outputs, std::move(sizes));
  split->dim_index = static_cast<int32_t>(axis);
  return {split};
}

// The axis is the one dimension in which input 0 and the output differ. Input 0 of [1, 8, 8, 16]
// and an output of [1, 8, 8, 48] give axis 3.
InstList ConvertConcat(ConvertQXIR& converter, const qxir::ConcatLayer& layer) {
  if (layer.input_tensors.size() < 2) {
    ReportErrorAndExit(layer.name, " has ", layer.input_tensors.size(), " inputs, should be more than 1");
  }
  CheckTensorCount(layer.name, layer.output_tensors.size(), 1, " outputs, should be 1");
  ConvertedTensors t = ConvertFeatureLists(converter, layer);
  // Only input 0 is compared with the output.
  const std::vector<uint32_t>& s_in = layer.input_tensors.front()->shape;
  const std::vector<uint32_t>& s_out = layer.output_tensors.front()->shape;
  // Equal ranks are needed because the loop below reads both shapes with one index.
  if (s_in.size() != s_out.size()) QXDK_INTERNAL_ERROR();
  const size_t rank = s_in.size();
  // The rank serves as the "not found" value, since a real axis is always smaller. A second
  // differing dimension finds axis already set and is refused.
  size_t axis = rank;
  for (size_t i = 0; i < rank; ++i) {
    if (s_in[i] == s_out[i]) continue;
    if (axis != rank) QXDK_INTERNAL_ERROR();
    axis = i;
  }
  // Input 0 already has the output's shape, so the shapes do not show a direction.
  if (axis == rank) QXDK_INTERNAL_ERROR();
  // Shapes of rank 4 or less are aligned to the end of N, H, W, C.
  const uint32_t t4_axis = axis <= 3 && rank <= 4 ? static_cast<uint32_t>(axis + 4 - rank) : 3;
  // For [8, 16] joined into [24, 16], axis 0 of rank 2 becomes 0 + 4 - 2 = 2. For rank 5 and above
  // the result is 3 whatever the axis.
  const uint32_t size = t.outputs.front()->GetRealDim().dim(t4_axis);
  if (size == 0) QXDK_INTERNAL_ERROR("the size of the dim should be larger than zero");
  // The size list has one entry, the output's whole extent along the axis, where a split passes
  // one entry per output.
  auto concat = std::make_shared<ConcatSplitInst>(layer.name, static_cast<int32_t>(t4_axis), t.inputs, t.outputs,
                                                  std::vector<int32_t>{static_cast<int32_t>(size)});
  // This is the axis in the layer's own shape, before the alignment to four dimensions.
  concat->dim_index = static_cast<int32_t>(axis);
  return {concat};
}

}  // namespace qxdk
