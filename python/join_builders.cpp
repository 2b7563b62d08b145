// The concatenation and RoiAlign constructors.
#include "python/join_builders.h"

#include <memory>

#include "python/argument_checks.h"
#include "python/builder_support.h"
#include "python/model_context.h"
#include "python/module_report.h"
#include "python/tensor_data.h"
#include "qxir/roi_layers.h"
#include "qxir/shape_layers.h"

namespace qxir_helper {

namespace {

using TensorPtr = std::shared_ptr<qxir::Tensor>;

// Keeps the low 16 bits of each value, in order: 7 stays 7, and 65537 becomes 1. An empty list
// gives an empty list. CreateRoiAlignLayer uses it to bring the feature strides to the 16-bit
// elements of the layer's record.
std::vector<std::uint16_t> LowHalves(const std::vector<std::uint32_t>& values) {
  std::vector<std::uint16_t> out;
  out.reserve(values.size());
  for (std::uint32_t v : values) out.push_back(static_cast<std::uint16_t>(v));
  return out;
}

}  // namespace

// Works in three stages: look up the inputs, check them all against the first one while adding up
// their sizes along the axis, then create the output and register the layer. The returned text is
// the name of the output tensor. Example: shapes {1, 8, 8, 16} and {1, 8, 8, 32} with axis 3 give
// {1, 8, 8, 48}.
std::string CreateConcatLayer(const std::vector<std::string>& inputs, const std::string& layer_name, int axis,
                              const std::string& output_type, const std::string& output) {
  // Two inputs are enough to pass. The check also makes the later read of tensors[0] valid.
  QXPY_CHECK(inputs.size() >= 2, "input tensor number must greater than 2.");
  std::vector<TensorPtr> tensors;
  for (std::size_t i = 0; i < inputs.size(); ++i) tensors.push_back(LookupRequiredInput(inputs[i], layer_name, i));
  const std::vector<std::uint32_t>& first = tensors[0]->shape;
  // The axis is not counted from the end, so -1 is refused; for rank 4 the valid values are 0 to
  // 3. A first input of rank 0 has no valid axis at all.
  QXPY_CHECK(axis >= 0 && static_cast<std::size_t>(axis) < first.size(),
             "Wrong dim given, dim should larger than or equal to zero and smaller than input' shape for ConCatLayer!");
  const auto a = static_cast<std::size_t>(axis);
  // Summed in 64 bits so that the total reaches CheckedDimension unwrapped: two sizes of
  // 3000000000 make 6000000000, which 32 bits would turn into 1705032704.
  std::uint64_t sum = 0;
  for (const TensorPtr& t : tensors) {
    // An input of another rank has no position to compare, or positions the first one lacks.
    QXPY_CHECK(t->shape.size() == first.size(), "input layer shapes mismatch!");
    for (std::size_t d = 0; d < first.size(); ++d) {
      // The axis itself is exempt, since sizes may differ there; every other position must equal
      // the first input's.
      QXPY_CHECK(d == a || t->shape[d] == first[d], "input layer shapes mismatch!");
    }
    sum += t->shape[a];
  }
  std::vector<std::uint32_t> shape = first;
  shape[a] = CheckedDimension(sum);
  const TensorPtr out = GetOrCreateTensor(output, shape, ElementTypeArgument(__func__, "output_type", output_type));
  RegisterLayerInContext(
      std::make_shared<qxir::ConcatLayer>(layer_name, std::move(tensors), std::vector<TensorPtr>{out}));
  return out->name;
}

// The features come first in the layer's input list and the boxes last. The first feature supplies
// the rank and the channel count of the output, the boxes supply its leading dimension, and
// output_shape the two in between. Example: a first feature {1, 32, 32, 256}, boxes {1, 100, 4}
// and output_shape {7, 7} give {100, 7, 7, 256}.
std::string CreateRoiAlignLayer(const std::vector<std::string>& features, const std::string& layer_name,
                                const std::string& boxes, const std::vector<std::int32_t>& output_shape,
                                const std::vector<std::uint32_t>& feature_stride_h,
                                const std::vector<std::uint32_t>& feature_stride_w, std::int32_t base_image_scale,
                                std::int32_t middle_layer_id, float ignore_score_value, std::int32_t num_pooling,
                                std::int32_t max_num_pooling, const std::string& pool_method,
                                const std::string& padding_mode, std::int32_t area_index, bool clip_box,
                                bool box_augmentation, const std::vector<float>& box_augmentation_params,
                                bool use_box_scale, const std::vector<float>& box_scale_params, bool legacy_roi,
                                bool is_fpn_roiresize, bool light_inter_linear, bool aligned, std::int32_t step_shift,
                                bool correct_roi, const std::string& output_type, const std::string& output) {
  QXPY_CHECK(output_shape.size() == 2, "invalid roi_output_shape setting");
  std::vector<TensorPtr> inputs;
  for (std::size_t i = 0; i < features.size(); ++i) {
    const TensorPtr feature = LookupRequiredInput(features[i], layer_name, i);
    QXPY_CHECK(feature->element_type == qxir::Tensor::INT8,
               "Error: RoiAlignLayer input feature only support int8 type");
    inputs.push_back(feature);
  }
  // Must come before inputs[0] is read below, and before the boxes are appended, after which the
  // list could no longer be empty.
  QXPY_WRITTEN_CHECK(!inputs.empty(), "The input is empty!");
  // The boxes' position is the number of features, because they are appended right behind them.
  const TensorPtr box = LookupRequiredInput(boxes, layer_name, inputs.size());
  QXPY_WRITTEN_CHECK(box->shape.size() >= 2, "The shape of bbox should larger or equal to 2 for RoiAlignLayer!");
  // Boxes of rank 2 are counted by their first dimension, {100, 4} giving 100; from rank 3 on the
  // second one counts, {1, 100, 4} also giving 100.
  const std::uint32_t box_count = box->shape.size() == 2 ? box->shape[0] : box->shape[1];
  inputs.push_back(box);
  // A copy, so the edits below leave the first feature's own shape alone. Position 3, the
  // channels, is kept from it.
  std::vector<std::uint32_t> shape = inputs[0]->shape;
  QXPY_WRITTEN_CHECK(shape.size() == 4, "Only support 4-dimensional output for RoiAlignLayer!");
  shape[0] = box_count;
  shape[1] = static_cast<std::uint32_t>(output_shape[0]);
  shape[2] = static_cast<std::uint32_t>(output_shape[1]);
  const TensorPtr out = GetOrCreateTensor(output, shape, ElementTypeArgument(__func__, "output_type", output_type));

  qxir::RoiAlignAttr attr;
  attr.output_shape = {output_shape[0], output_shape[1]};
  // An empty list leaves the value that the attribute record was constructed with; the same holds
  // for the width strides and for the two parameter lists further down.
  if (!feature_stride_h.empty()) attr.feature_stride_h = LowHalves(feature_stride_h);
  if (!feature_stride_w.empty()) attr.feature_stride_w = LowHalves(feature_stride_w);
  attr.base_image_scale = base_image_scale;
  attr.middle_layer_id = middle_layer_id;
  attr.ignore_score_value = ignore_score_value;
  attr.num_pooling = num_pooling;
  attr.max_num_pooling = max_num_pooling;
  // Only the exact text "avg" selects averaging; every other text selects the maximum.
  attr.pool_method = pool_method == "avg" ? qxir::RoiAlignAttr::AVG : qxir::RoiAlignAttr::MAX;
  if (padding_mode == "zero") {
    attr.padding_mode = qxir::RoiAlignAttr::ZERO;
  } else if (padding_mode == "nearest") {
    attr.padding_mode = qxir::RoiAlignAttr::NEAREST;
  } else if (padding_mode == "border") {
    attr.padding_mode = qxir::RoiAlignAttr::BORDER;
  } else {
    attr.padding_mode = qxir::RoiAlignAttr::SHRINK;  // "shrink" and every other text
  }
  attr.area_index = area_index;
  attr.clip_box = clip_box;
  attr.box_augmentation = box_augmentation;
  if (!box_augmentation_params.empty()) attr.box_augmentation_params = box_augmentation_params;
  attr.use_box_scale = use_box_scale;
  if (!box_scale_params.empty()) attr.box_scale_params = box_scale_params;
  attr.legacy_roi = legacy_roi;
  attr.is_fpn_roiresize = is_fpn_roiresize;
  attr.light_inter_linear = light_inter_linear;
  attr.aligned = aligned;
  attr.step_shift = static_cast<std::int8_t>(step_shift);
  attr.correct_roi = correct_roi;
  RegisterLayerInContext(std::make_shared<qxir::ROIAlignLayer>(layer_name, std::move(inputs),
                                                               std::vector<TensorPtr>{out}, std::move(attr)));
  return out->name;
}

}  // namespace qxir_helper
