// Inst::IsEqual of the operation classes (windows, tables, matrices, resampling, rearranging,
// post-process and bundles). Each body asks the other Inst for its kind, views it as this class
// and compares, in declaration order, the members that change the result but do not show in the
// tensors. Classes that hold a requantisation record compare it too: two requantisations of one
// input that differ only there compute different outputs.
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <vector>

#include "common/report.h"
#include "inst/all_insts.h"
#include "inst/inst_compare.h"

namespace qxdk {
namespace {

using namespace inst_compare;

bool SameRoiAlignAttr(const RoiAlignAttr& a, const RoiAlignAttr& b) {
  return a.area_index == b.area_index && a.base_image_scale == b.base_image_scale &&
         SameFloats(a.box_augmentation_params, b.box_augmentation_params) && a.clip_box == b.clip_box &&
         a.roi_shift == b.roi_shift && a.step_shift == b.step_shift && a.use_box_scale == b.use_box_scale &&
         a.feature_level_count == b.feature_level_count && a.feature_stride_h == b.feature_stride_h &&
         a.feature_stride_w == b.feature_stride_w && a.num_pooling == b.num_pooling &&
         a.max_num_pooling == b.max_num_pooling && a.middle_layer_id == b.middle_layer_id &&
         a.output_shape == b.output_shape && a.padding_mode == b.padding_mode && a.pool_method == b.pool_method &&
         a.box_augmentation == b.box_augmentation && a.light_inter_linear == b.light_inter_linear &&
         a.roi_flags == b.roi_flags && a.is_fpn_roiresize == b.is_fpn_roiresize && a.box_count == b.box_count &&
         a.roi_source == b.roi_source && SameFloats(a.box_scale_params, b.box_scale_params);
}

}  // namespace

// ---- Kind only ----

#define QXDK_KIND_ONLY_IS_EQUAL(Class) \
  bool Class::IsEqual(const Inst& other) const { return other.GetType() == GetType(); }
QXDK_KIND_ONLY_IS_EQUAL(QuantiFlattenInst)
QXDK_KIND_ONLY_IS_EQUAL(ResizeInputInst)
QXDK_KIND_ONLY_IS_EQUAL(ScatterInst)
#undef QXDK_KIND_ONLY_IS_EQUAL

bool RescaleInst::IsEqual(const Inst& other) const {
  const auto* o = SameKind(*this, other);
  return o != nullptr && IsSameParam(*o);
}

// ---- Windows and reductions ----

bool Conv3dInst::IsEqual(const Inst& other) const {
  const auto* o = SameKind(*this, other);
  return o != nullptr && IsSameParam(*o) && kernel_h_ == o->kernel_h_ && kernel_w_ == o->kernel_w_ &&
         kernel_d_ == o->kernel_d_ && pad_h_ == o->pad_h_ && pad_w_ == o->pad_w_ && pad_d_ == o->pad_d_ &&
         stride_h_ == o->stride_h_ && stride_w_ == o->stride_w_ && stride_d_ == o->stride_d_ &&
         dilation_h_ == o->dilation_h_ && dilation_w_ == o->dilation_w_ && dilation_d_ == o->dilation_d_ &&
         depth_factor_ == o->depth_factor_ && conv3d_option_ == o->conv3d_option_ &&
         conv3d_flag_b_ == o->conv3d_flag_b_ && conv3d_flag_a_ == o->conv3d_flag_a_;
}

bool PoolingInst::IsEqual(const Inst& other) const {
  const auto* o = SameKind(*this, other);
  return o != nullptr && IsSameParam(*o) && kernel == o->kernel && padding == o->padding && stride == o->stride &&
         pooling_mode_ == o->pooling_mode_ && pooling_option_a_ == o->pooling_option_a_ &&
         avg_shift_ == o->avg_shift_ && pooling_option_b_ == o->pooling_option_b_ &&
         avg_multiplier_ == o->avg_multiplier_ && pooling_flag_a_ == o->pooling_flag_a_ && ceil_mode_ == o->ceil_mode_;
}

bool MeanInst::IsEqual(const Inst& other) const {
  const auto* o = SameKind(*this, other);
  return o != nullptr && IsSameParam(*o) && axis_ == o->axis_ && dim_index_ == o->dim_index_;
}

// ---- Matrices ----

bool GemmInst::IsEqual(const Inst& other) const {
  const auto* o = SameKind(*this, other);
  return o != nullptr && alpha_ == o->alpha_ && beta_ == o->beta_ && transpose_a_ == o->transpose_a_ &&
         transpose_b_ == o->transpose_b_ && gemm_m_ == o->gemm_m_ && gemm_n_ == o->gemm_n_ && gemm_k_ == o->gemm_k_ &&
         IsSameParam(*o);
}

bool MatrixMultiplyInst::IsEqual(const Inst& other) const {
  const auto* o = SameKind(*this, other);
  return o != nullptr && has_sumin_ == o->has_sumin_ && IsSameParam(*o);
}

// ---- Tables and activations ----

bool LayerNormInst::IsEqual(const Inst& other) const {
  const auto* o = SameKind(*this, other);
  return o != nullptr && layer_norm_param_ == o->layer_norm_param_ && SameBytes(gamma_values_, o->gamma_values_) &&
         SameBytes(beta_values_, o->beta_values_) && SameBytes(gamma_shifts_, o->gamma_shifts_) &&
         SameBytes(beta_shifts_, o->beta_shifts_) && IsSameParam(*o);
}

bool SoftmaxOutputInst::IsEqual(const Inst& other) const {
  const auto* o = SameKind(*this, other);
  return o != nullptr && preserve_shape_ == o->preserve_shape_ && max_value_only_ == o->max_value_only_ &&
         SameBytes(exp_table_, o->exp_table_) && exp_shift_ == o->exp_shift_ &&
         softmax_param_d_ == o->softmax_param_d_ && SameLutAttr(softmax_lut_, o->softmax_lut_) && IsSameParam(*o) &&
         // The exponent table's kind and offsets, set by the table pass, change what the table means.
         exp_table_type_ == o->exp_table_type_ && exp_sum_offset_ == o->exp_sum_offset_ &&
         exp_value_offset_ == o->exp_value_offset_;
}

bool SoftmaxDivSumInst::IsEqual(const Inst& other) const {
  const auto* o = SameKind(*this, other);
  return o != nullptr && max_value_only_ == o->max_value_only_;
}

bool StepwiseFitInst::IsEqual(const Inst& other) const {
  const auto* o = SameKind(*this, other);
  return o != nullptr && SameBytes(boundary_table_, o->boundary_table_) &&
         SameBytes(stepwise_values_, o->stepwise_values_) && fit_mode_ == o->fit_mode_;
}

bool ReluX::IsEqual(const Inst& other) const {
  const auto* o = SameKind(*this, other);
  return o != nullptr && relu_max_ == o->relu_max_;
}

bool ClampInst::IsEqual(const Inst& other) const {
  const auto* o = SameKind(*this, other);
  return o != nullptr && clamp_min_ == o->clamp_min_ && clamp_max_ == o->clamp_max_;
}

bool ScaleRelu::IsEqual(const Inst& other) const {
  // The scales are compared by their values and by the variables that hold them.
  const auto* o = SameKind(*this, other);
  return o != nullptr && SameBytes(scale_values_, o->scale_values_) && SameBytes(scale_shifts_, o->scale_shifts_) &&
         scale_name_ == o->scale_name_ && scale_shift_name_ == o->scale_shift_name_;
}

bool MinMaxInst::IsEqual(const Inst& other) const {
  const auto* o = SameKind(*this, other);
  return o != nullptr && min_max_mode_ == o->min_max_mode_;
}

// ---- Movement and rearrangement ----

bool ReorderInst::IsEqual(const Inst& other) const {
  const auto* o = SameKind(*this, other);
  return o != nullptr && reorder_mode == o->reorder_mode;
}

bool ReshapeInst::IsEqual(const Inst& other) const {
  const auto* o = SameKind(*this, other);
  return o != nullptr && reshape_mode_ == o->reshape_mode_ && factor_h_ == o->factor_h_ && factor_w_ == o->factor_w_ &&
         reshape_shape_ == o->reshape_shape_ && is_ddr_layer_ == o->is_ddr_layer_;
}

bool TransposeInst::IsEqual(const Inst& other) const {
  // perm_ follows from perm_vector_ and the shapes.
  const auto* o = SameKind(*this, other);
  return o != nullptr && SameBytes(perm_vector_, o->perm_vector_);
}

bool PadInst::IsEqual(const Inst& other) const {
  const auto* o = SameKind(*this, other);
  return o != nullptr && pad_mode_ == o->pad_mode_ && pad_value_ == o->pad_value_ &&
         SameBytes(pad_before_, o->pad_before_) && SameBytes(pad_after_, o->pad_after_);
}

bool SliceFillInst::IsEqual(const Inst& other) const {
  const auto* o = SameKind(*this, other);
  return o != nullptr && begin_ == o->begin_ && end_ == o->end_ && step_ == o->step_ &&
         output_begin_ == o->output_begin_ && output_end_ == o->output_end_ && output_step_ == o->output_step_ &&
         work_mode_ == o->work_mode_;
}

bool SetConstantInst::IsEqual(const Inst& other) const {
  const auto* o = SameKind(*this, other);
  return o != nullptr && constant_mode_ == o->constant_mode_ && constant_value_ == o->constant_value_;
}

bool ShuffleInst::IsEqual(const Inst& other) const {
  const auto* o = SameKind(*this, other);
  return o != nullptr && axis_ == o->axis_ && SameBytes(shuffle_index_, o->shuffle_index_) &&
         channel_ranges_ == o->channel_ranges_;
}

bool BatchToSpaceInst::IsEqual(const Inst& other) const {
  const auto* o = SameKind(*this, other);
  return o != nullptr && block_h_ == o->block_h_ && block_w_ == o->block_w_;
}

bool SpaceToBatchInst::IsEqual(const Inst& other) const {
  const auto* o = SameKind(*this, other);
  return o != nullptr && block_h_ == o->block_h_ && block_w_ == o->block_w_;
}

bool CropInst::IsEqual(const Inst& other) const {
  const auto* o = SameKind(*this, other);
  return o != nullptr && SameBytes(crop_params_, o->crop_params_);
}

bool GatherElementsInst::IsEqual(const Inst& other) const {
  const auto* o = SameKind(*this, other);
  return o != nullptr && axis_ == o->axis_;
}

bool GatherInst::IsEqual(const Inst& other) const {
  const auto* o = SameKind(*this, other);
  return o != nullptr && SameBytes(gather_values_a_, o->gather_values_a_) &&
         SameBytes(gather_values_b_, o->gather_values_b_) && gather_param_a_ == o->gather_param_a_ &&
         gather_param_b_ == o->gather_param_b_;
}

bool OnnxGatherInst::IsEqual(const Inst& other) const {
  const auto* o = SameKind(*this, other);
  return o != nullptr && SameBytes(indices_, o->indices_) && SameBytes(gather_shape_, o->gather_shape_) &&
         axis_ == o->axis_ && gather_param_a_ == o->gather_param_a_ && gather_param_b_ == o->gather_param_b_;
}

bool RollInst::IsEqual(const Inst& other) const {
  const auto* o = SameKind(*this, other);
  return o != nullptr && SameBytes(shifts_, o->shifts_) && SameBytes(axes_, o->axes_) && legalized_ == o->legalized_;
}

bool TopKInst::IsEqual(const Inst& other) const {
  const auto* o = SameKind(*this, other);
  return o != nullptr && axis_ == o->axis_ && largest_ == o->largest_ && k_ == o->k_ && sorted_ == o->sorted_ &&
         topk_flag_ == o->topk_flag_;
}

// ---- Resampling ----

bool WarpingInst::IsEqual(const Inst& other) const {
  // warping_cache_ is the compute extent, derived from the shapes.
  const auto* o = SameKind(*this, other);
  return o != nullptr && warping_mode_ == o->warping_mode_ && pad_h_ == o->pad_h_ && pad_w_ == o->pad_w_ &&
         stride_h_ == o->stride_h_ && stride_w_ == o->stride_w_ && kernel_h_ == o->kernel_h_ &&
         kernel_w_ == o->kernel_w_ && warping_param_a_ == o->warping_param_a_ &&
         warping_param_b_ == o->warping_param_b_ && warping_param_c_ == o->warping_param_c_ &&
         map_order_yx_ == o->map_order_yx_ && is_input_uint8_ == o->is_input_uint8_ &&
         is_output_uint8_ == o->is_output_uint8_ && warping_flag_ == o->warping_flag_ &&
         warping_param_d_ == o->warping_param_d_ && warping_param_e_ == o->warping_param_e_;
}

bool RoiResizeInst::IsEqual(const Inst& other) const {
  // The ratios are the temporary values the step was computed from: plain equality.
  const auto* o = SameKind(*this, other);
  return o != nullptr && ratio_h_ == o->ratio_h_ && ratio_w_ == o->ratio_w_ && align_mode_ == o->align_mode_ &&
         resizing_roi_coord_with_decimal_ == o->resizing_roi_coord_with_decimal_ &&
         resizing_roi_size_ == o->resizing_roi_size_ && step_with_decimal_ == o->step_with_decimal_ &&
         step_decimal_bit_num_ == o->step_decimal_bit_num_ && pad_mode_ == o->pad_mode_ &&
         interpolation_mode_ == o->interpolation_mode_ && intermediate_result_type_ == o->intermediate_result_type_ &&
         interpolate_with_rounding_ == o->interpolate_with_rounding_ &&
         calibrate_step_block_size_ == o->calibrate_step_block_size_ &&
         step_with_16bit_decimal_ == o->step_with_16bit_decimal_ &&
         interpolation_weight_bit_num_ == o->interpolation_weight_bit_num_ && padding_value_ == o->padding_value_ &&
         padding_value_uv_ == o->padding_value_uv_ && is_input_uint8_ == o->is_input_uint8_ &&
         is_output_uint8_ == o->is_output_uint8_ && reads_edge_past_end_ == o->reads_edge_past_end_;
}

bool RoiAlignInst::IsEqual(const Inst& other) const {
  const auto* o = SameKind(*this, other);
  return o != nullptr && SameRoiAlignAttr(attr_, o->attr_);
}

// ---- Post-process ----

bool RCNNPostProcessInst::IsEqual(const Inst& other) const {
  const auto* o = SameKind(*this, other);
  return o != nullptr && SameFloats(bbox_delta_mean_, o->bbox_delta_mean_) &&
         SameFloats(bbox_delta_std_, o->bbox_delta_std_) && SameFloat(nms_threshold_, o->nms_threshold_) &&
         SameFloat(score_threshold_, o->score_threshold_) && image_h_ == o->image_h_ && image_w_ == o->image_w_ &&
         num_classes_ == o->num_classes_ && max_box_num_ == o->max_box_num_ &&
         nms_output_bbox_num_ == o->nms_output_bbox_num_ && image_size_fixed_ == o->image_size_fixed_ &&
         class_agnostic_ == o->class_agnostic_ && rcnn_reserved_ == o->rcnn_reserved_;
}

bool HeatMapPostProcessInst::IsEqual(const Inst& other) const {
  const auto* o = SameKind(*this, other);
  return o != nullptr && fold_factor_ == o->fold_factor_;
}

// ---- Bundles ----

bool BundleInst::IsEqual(const Inst& other) const {
  // bundle_mode_ follows from the inner Insts.
  const auto* o = SameKind(*this, other);
  if (o == nullptr || GetInstNumber() != o->GetInstNumber()) return false;
  for (uint32_t i = 0; i < GetInstNumber(); ++i) {
    if (i >= o->inner_insts.size()) QXDK_INTERNAL_ERROR("invalid input instruction index.");
    const Inst& mine = *inner_insts[i];
    const Inst& theirs = *o->inner_insts[i];
    if (mine.GetType() == BUNDLE || theirs.GetType() == BUNDLE) {
      QXDK_INTERNAL_ERROR("not support nested bundle inst now.");
    }
    if (mine.GetType() != theirs.GetType() || !mine.IsEqual(theirs)) return false;
  }
  return true;
}

}  // namespace qxdk
