// Inst::Hash of the operation classes (windows, tables, matrices, resampling, rearranging,
// post-process and bundles). Every value is the record hash of the tensor-list hash, the kind and
// the class's members in declaration order, each widened by its type; the layer-group search
// stores these values in its cache file, so the order and the widening of every item are fixed.
// Nothing here allocates: vectors, arrays and pairs are walked in place.
#include <array>
#include <cstdint>
#include <vector>

#include "inst/all_insts.h"
#include "inst/hash_mix.h"
#include "inst/inst_hash_items.h"

namespace qxdk {
namespace {

using namespace inst_hash;

// A byte widened with its sign, whatever the signedness it is stored with.
uint64_t S8(uint8_t v) { return WidenSigned8(static_cast<int8_t>(v)); }
uint64_t S8(int8_t v) { return WidenSigned8(v); }

// A T4 packed in unsigned arithmetic and widened with zeros, also for signed elements.
template <typename T>
uint64_t PackedT4(const T4<T>& t) {
  return HashT4(T4<uint32_t>(static_cast<uint32_t>(t.n), static_cast<uint32_t>(t.h), static_cast<uint32_t>(t.w),
                             static_cast<uint32_t>(t.c)));
}

uint64_t FloatSeq(const std::vector<float>& values) { return HashSequence(values, HashFloat); }

// A fixed-size array: the record of its element count, then its elements.
template <typename T, size_t N, typename Widen>
uint64_t ArrayHash(const std::array<T, N>& values, Widen widen) {
  uint64_t h = kHashSeed;
  HashCombine(h, N);
  for (const T& v : values) HashCombine(h, widen(v));
  return h;
}
template <size_t N>
uint64_t FloatArray(const std::array<float, N>& values) {
  return ArrayHash(values, HashFloat);
}

uint64_t SignedPair(const HwPair<int32_t>& p) { return HashList({S(p[0]), S(p[1])}); }
uint64_t UnsignedPair(const HwPair<int32_t>& p) { return HashList({U(p[0]), U(p[1])}); }
uint64_t UnsignedPair(uint32_t a, uint32_t b) { return HashList({U(a), U(b)}); }

// Three members combined straight into the running hash, then folded.
void FoldTriple(uint64_t& h, uint32_t a, uint32_t b, uint32_t c) {
  HashCombine(h, U(a));
  HashCombine(h, U(b));
  HashCombine(h, U(c));
  HashFold(h);
}

}  // namespace

// ---- Tensors and kind only ----

uint64_t QuantiFlattenInst::Hash() const { return Start(*this); }
uint64_t ResizeInputInst::Hash() const { return Start(*this); }
uint64_t ScatterInst::Hash() const { return Start(*this); }
// The requantisation enters through the tensors' quantisation.
uint64_t RescaleInst::Hash() const { return Start(*this); }

// ---- Windows and reductions ----

uint64_t PoolingInst::Hash() const {
  // The window comes between the tensors and the kind.
  uint64_t h = HashList({HashInputsOutputs()});
  HashCombine(h, HashWindow());
  HashCombine(h, S(GetType()));
  for (uint64_t v : {S(pooling_mode_), S(pooling_option_a_), U(avg_shift_), U(pooling_option_b_), U(avg_multiplier_),
                     B(pooling_flag_a_), B(pooling_flag_b_), B(pooling_flag_c_), B(ceil_mode_)}) {
    HashCombine(h, v);
  }
  return h;
}

uint64_t Conv3dInst::Hash() const {
  // Each triple is declared depth first and combined height first.
  uint64_t h = Start(*this);
  FoldTriple(h, kernel_h_, kernel_w_, kernel_d_);
  FoldTriple(h, pad_h_, pad_w_, pad_d_);
  FoldTriple(h, stride_h_, stride_w_, stride_d_);
  HashCombine(h, U(depth_factor_));
  FoldTriple(h, dilation_h_, dilation_w_, dilation_d_);
  HashCombine(h, S(conv3d_option_));
  HashCombine(h, B(conv3d_flag_a_));
  HashCombine(h, B(conv3d_flag_b_));
  for (uint32_t v : conv3d_params_) HashCombine(h, U(v));
  for (const auto& [key, value] : conv3d_map_) {
    HashCombine(h, S(key.first));
    HashCombine(h, U(key.second));
    HashFold(h);
    HashCombine(h, S(value));
  }
  return h;
}

uint64_t MeanInst::Hash() const {
  uint64_t h = Start(*this);
  HashCombine(h, S(axis_));
  HashCombine(h, U(dim_index_));
  return h;
}

// ---- Matrices ----

uint64_t GemmInst::Hash() const {
  uint64_t h = Start(*this);
  for (uint64_t v :
       {S(alpha_), S(beta_), B(transpose_a_), B(transpose_b_), U(gemm_m_), U(gemm_n_), U(gemm_k_), B(gemm_flag_)}) {
    HashCombine(h, v);
  }
  return h;
}

uint64_t MatrixMultiplyInst::Hash() const {
  uint64_t h = Start(*this);
  HashCombine(h, B(has_sumin_));
  HashCombine(h, B(enable_rounding_));
  return h;
}

// ---- Tables and activations ----

uint64_t SoftmaxOutputInst::Hash() const {
  uint64_t h = Start(*this);
  HashCombine(h, S8(softmax_flag_a_));
  HashCombine(h, S8(softmax_flag_b_));
  HashCombine(h, HashList({B(preserve_shape_), B(max_value_only_), SignedSeq(exp_table_), S8(exp_shift_),
                           U(softmax_param_a_), S(softmax_param_b_), S(softmax_param_c_)}));
  HashCombine(h, LutKind(softmax_lut_));
  HashCombine(h, S(softmax_param_d_));
  return h;
}

uint64_t SoftmaxDivSumInst::Hash() const {
  uint64_t h = Start(*this);
  HashCombine(h, B(max_value_only_));
  return h;
}

uint64_t LayerNormInst::Hash() const {
  uint64_t h = Start(*this);
  HashCombine(h, S(layer_norm_param_));
  HashCombine(h, SignedSeq(gamma_values_));
  HashCombine(h, SignedSeq(beta_values_));
  HashCombine(h, SignedSeq(gamma_shifts_));
  HashCombine(h, SignedSeq(beta_shifts_));
  return h;
}

uint64_t StepwiseFitInst::Hash() const {
  uint64_t h = Start(*this);
  HashCombine(h, SignedSeq(boundary_table_));
  HashCombine(h, SignedSeq(stepwise_values_));
  HashCombine(h, U(fit_mode_));
  return h;
}

uint64_t ScaleRelu::Hash() const {
  // The names and the scale vectors are compared by IsEqual instead.
  uint64_t h = Start(*this);
  HashCombine(h, SignedSeq(relu_values_a_));
  HashCombine(h, SignedSeq(relu_shifts_a_));
  HashCombine(h, SignedSeq(relu_shifts_b_));
  HashCombine(h, SignedSeq(relu_values_b_));
  HashCombine(h, SignedSeq(relu_shifts_c_));
  return h;
}

uint64_t ReluX::Hash() const {
  uint64_t h = Start(*this);
  HashCombine(h, U(relu_max_));
  return h;
}

uint64_t ClampInst::Hash() const {
  uint64_t h = Start(*this);
  HashCombine(h, S(clamp_min_));
  HashCombine(h, S(clamp_max_));
  return h;
}

uint64_t MinMaxInst::Hash() const {
  uint64_t h = Start(*this);
  HashCombine(h, S(min_max_mode_));
  return h;
}

// ---- Movement and rearrangement ----

uint64_t ReorderInst::Hash() const {
  uint64_t h = Start(*this);
  HashCombine(h, S(reorder_mode));
  return h;
}

uint64_t ReshapeInst::Hash() const {
  uint64_t h = Start(*this);
  HashCombine(h, S(reshape_mode_));
  HashCombine(h, UnsignedPair(factor_h_, factor_w_));
  HashCombine(h, PackedT4(reshape_shape_));
  HashCombine(h, B(is_ddr_layer_));
  return h;
}

uint64_t TransposeInst::Hash() const {
  uint64_t h = Start(*this);
  HashCombine(h, UnsignedSeq(perm_));
  HashCombine(h, UnsignedSeq(perm_vector_));
  return h;
}

uint64_t PadInst::Hash() const {
  uint64_t h = Start(*this);
  HashCombine(h, S(pad_mode_));
  HashCombine(h, S(pad_value_));
  HashCombine(h, UnsignedSeq(pad_before_));
  HashCombine(h, UnsignedSeq(pad_after_));
  return h;
}

uint64_t SliceFillInst::Hash() const {
  uint64_t h = Start(*this);
  for (const T4<int32_t>* t : {&begin_, &end_, &step_, &output_begin_, &output_end_, &output_step_}) {
    HashCombine(h, PackedT4(*t));
  }
  for (const std::vector<uint32_t>& v : slice_vectors_) HashCombine(h, UnsignedSeq(v));
  HashCombine(h, UnsignedSeq(slice_dims_));
  HashCombine(h, S(work_mode_));
  return h;
}

uint64_t SetConstantInst::Hash() const {
  uint64_t h = Start(*this);
  HashCombine(h, S(constant_mode_));
  HashCombine(h, S(constant_value_));
  return h;
}

uint64_t ShuffleInst::Hash() const {
  uint64_t h = Start(*this);
  HashCombine(h, S(axis_));
  HashCombine(h, SignedSeq(shuffle_index_));
  HashCombine(h, channel_ranges_.size());
  for (const auto& [first, last] : channel_ranges_) HashCombine(h, HashList({S(first), S(last)}));
  HashCombine(h, B(shuffle_flag_));
  return h;
}

uint64_t SpaceToBatchInst::Hash() const {
  uint64_t h = Start(*this);
  HashCombine(h, UnsignedPair(block_h_, block_w_));
  return h;
}

uint64_t BatchToSpaceInst::Hash() const {
  uint64_t h = Start(*this);
  HashCombine(h, UnsignedPair(block_h_, block_w_));
  return h;
}

uint64_t CropInst::Hash() const {
  uint64_t h = Start(*this);
  HashCombine(h, UnsignedSeq(crop_params_));
  return h;
}

uint64_t RollInst::Hash() const {
  uint64_t h = Start(*this);
  HashCombine(h, SignedSeq(shifts_));
  HashCombine(h, UnsignedSeq(axes_));
  HashCombine(h, static_cast<uint64_t>(legalized_));
  return h;
}

uint64_t GatherInst::Hash() const {
  uint64_t h = Start(*this);
  HashCombine(h, FloatSeq(gather_values_a_));
  HashCombine(h, FloatSeq(gather_values_b_));
  HashCombine(h, U(gather_param_a_));
  HashCombine(h, U(gather_param_b_));
  return h;
}

uint64_t OnnxGatherInst::Hash() const {
  uint64_t h = Start(*this);
  HashCombine(h, UnsignedSeq(indices_));
  HashCombine(h, UnsignedSeq(gather_shape_));
  HashCombine(h, U(axis_));
  HashCombine(h, U(gather_param_a_));
  HashCombine(h, U(gather_param_b_));
  return h;
}

uint64_t GatherElementsInst::Hash() const {
  uint64_t h = Start(*this);
  HashCombine(h, U(axis_));
  return h;
}

uint64_t TopKInst::Hash() const {
  uint64_t h = Start(*this);
  for (uint64_t v : {U(axis_), B(largest_), U(k_), B(sorted_), B(topk_flag_)}) HashCombine(h, v);
  return h;
}

// ---- Resampling ----

uint64_t RoiResizeInst::Hash() const {
  // The ratios and the align mode are temporaries that IsEqual compares.
  uint64_t h = Start(*this);
  HashCombine(h, SignedPair(resizing_roi_coord_with_decimal_));
  HashCombine(h, SignedPair(resizing_roi_size_));
  HashCombine(h, SignedPair(step_with_decimal_));
  HashCombine(h, UnsignedPair(step_decimal_bit_num_));
  HashCombine(h, S(pad_mode_));
  HashCombine(h, S(interpolation_mode_));
  HashCombine(h, U(intermediate_result_type_));
  HashCombine(h, B(interpolate_with_rounding_));
  HashCombine(h, S(calibrate_step_block_size_));
  HashCombine(h, UnsignedPair(step_with_16bit_decimal_));
  HashCombine(h, UnsignedPair(interpolation_weight_bit_num_));
  HashCombine(h, S(padding_value_));
  HashCombine(h, S(padding_value_uv_));
  HashCombine(h, B(is_input_uint8_));
  HashCombine(h, B(is_output_uint8_));
  return h;
}

uint64_t RoiAlignInst::Hash() const {
  // The record's fields go straight into the running hash, in their byte order, then fold.
  const RoiAlignAttr& a = attr_;
  uint64_t h = Start(*this);
  HashCombine(h, S(a.area_index));
  HashCombine(h, S(a.base_image_scale));
  HashCombine(h, FloatArray(a.box_augmentation_params));
  for (uint8_t v : {a.clip_box, a.roi_shift, a.step_shift, a.use_box_scale}) HashCombine(h, S8(v));
  HashCombine(h, U(a.feature_level_count));
  HashCombine(h, ArrayHash(a.feature_stride_h, [](int32_t v) { return S(v); }));
  HashCombine(h, ArrayHash(a.feature_stride_w, [](int32_t v) { return S(v); }));
  HashCombine(h, S(a.num_pooling));
  HashCombine(h, S(a.max_num_pooling));
  HashCombine(h, S(a.middle_layer_id));
  HashCombine(h, ArrayHash(a.output_shape, [](int32_t v) { return S(v); }));
  HashCombine(h, U(a.padding_mode));
  HashCombine(h, U(a.pool_method));
  for (uint8_t v : {a.box_augmentation, a.light_inter_linear, a.roi_flags, a.is_fpn_roiresize}) HashCombine(h, S8(v));
  HashCombine(h, U(a.box_count));
  HashCombine(h, U(a.roi_source));
  HashCombine(h, FloatArray(a.box_scale_params));
  HashFold(h);
  return h;
}

uint64_t WarpingInst::Hash() const {
  // is_output_uint8_ is compared by IsEqual and not hashed.
  uint64_t h = Start(*this);
  HashCombine(h, S(warping_mode_));
  HashCombine(h, SignedPair({pad_h_, pad_w_}));
  HashCombine(h, UnsignedPair(stride_h_, stride_w_));
  HashCombine(h, UnsignedPair(kernel_h_, kernel_w_));
  HashCombine(h, S(warping_param_a_));
  HashCombine(h, S(warping_param_b_));
  HashCombine(h, S(warping_param_c_));
  HashCombine(h, B(map_order_yx_));
  HashCombine(h, B(is_input_uint8_));
  HashCombine(h, B(warping_flag_));
  HashCombine(h, S(warping_param_d_));
  HashCombine(h, S(warping_param_e_));
  HashCombine(h, PackedT4(warping_cache_));
  return h;
}

// ---- Post-process ----

uint64_t RCNNPostProcessInst::Hash() const {
  uint64_t h = Start(*this);
  HashCombine(h, FloatArray(bbox_delta_mean_));
  HashCombine(h, FloatArray(bbox_delta_std_));
  HashCombine(h, HashFloat(nms_threshold_));
  HashCombine(h, HashFloat(score_threshold_));
  for (uint32_t v : {image_h_, image_w_, num_classes_, max_box_num_, nms_output_bbox_num_}) HashCombine(h, U(v));
  HashCombine(h, S8(image_size_fixed_));
  HashCombine(h, S8(class_agnostic_));
  HashCombine(h, ArrayHash(rcnn_reserved_, [](uint8_t v) { return S8(v); }));
  return h;
}

uint64_t HeatMapPostProcessInst::Hash() const {
  uint64_t h = Start(*this);
  HashCombine(h, U(fold_factor_));
  return h;
}

// ---- Bundles ----

uint64_t BundleInst::Hash() const {
  // The inner hashes go straight into the running hash, without a fold.
  uint64_t h = Start(*this);
  HashCombine(h, S(bundle_mode_));
  HashCombine(h, GetInstNumber());
  for (const auto& inner : inner_insts) HashCombine(h, inner->Hash());
  return h;
}

}  // namespace qxdk
