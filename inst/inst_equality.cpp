// Inst::IsEqual of the instruction classes of the core and the shared comparison rules. The
// caller (common-subexpression elimination) has already checked the kinds, the inputs and the
// outputs' shapes, types, layouts, quantisation and roles; IsEqual compares what the tensors do
// not show, and every member that changes what the Inst computes.
#include <cmath>
#include <limits>

#include "inst/all_insts.h"
#include "inst/inst_compare.h"

namespace qxdk {
namespace {

using namespace inst_compare;

// Reads the same fields as DetectionAttrHash in inst/inst_hash.cpp. A field added to one has to be
// added to the other: if the hash alone saw it, two records that compare equal here would carry
// different keys.
bool SameDetectionAttr(const DetectionPostProcessAttr& a, const DetectionPostProcessAttr& b) {
  // The anchor, class, stride and block-size members and num_anchors are vectors, so == asks for
  // the same length and the same values in the same order. Class thresholds 10, 20 and 20, 10 make
  // two different records.
  return a.padding_value == b.padding_value && a.nms_threshold == b.nms_threshold &&
         a.nms_output_bbox_num == b.nms_output_bbox_num && a.nms_margin == b.nms_margin &&
         a.score_shift == b.score_shift && a.box_filter_threshold == b.box_filter_threshold && a.image_h == b.image_h &&
         a.image_w == b.image_w && a.initial_seed == b.initial_seed && a.use_clipping_list == b.use_clipping_list &&
         a.anchor_start_addr == b.anchor_start_addr && a.class_num_list == b.class_num_list &&
         a.class_offset_list == b.class_offset_list && a.class_threshold_indexes == b.class_threshold_indexes &&
         a.class_threshold_values == b.class_threshold_values && a.feature_stride_h == b.feature_stride_h &&
         a.feature_stride_w == b.feature_stride_w && a.num_anchors == b.num_anchors &&
         a.__h_block_size_list__ == b.__h_block_size_list__ && a.__w_block_size_list__ == b.__w_block_size_list__ &&
         a.skip_nms == b.skip_nms && a.stable_sort == b.stable_sort && a.image_size_fixed == b.image_size_fixed &&
         a.use_special_sort == b.use_special_sort;
}

// Covers the fields that LutInst::Hash reads from this struct. Integer and float bounds are both
// compared whatever use_float_min_max holds, so a difference in either set keeps two tables apart.
bool SameLutParams(const LutParams& a, const LutParams& b) {
  // The six float bounds go through SameFloat: 0.0 matches -0.0, and a NaN bound makes two records
  // unequal even when they are copies of each other.
  return a.dense_shift == b.dense_shift && a.dense_scale == b.dense_scale && a.dense_beta == b.dense_beta &&
         a.dense_min == b.dense_min && a.dense_max == b.dense_max && a.dense_table == b.dense_table &&
         a.sparse_shift == b.sparse_shift && a.sparse_scale == b.sparse_scale && a.sparse_beta == b.sparse_beta &&
         a.sparse_min == b.sparse_min && a.sparse_max == b.sparse_max && a.sparse_table == b.sparse_table &&
         a.left_shift == b.left_shift && a.left_scale == b.left_scale && a.left_beta == b.left_beta &&
         a.right_shift == b.right_shift && a.right_scale == b.right_scale && a.right_beta == b.right_beta &&
         a.x_min == b.x_min && a.x_max == b.x_max && a.enable_symmetry == b.enable_symmetry &&
         a.symmetry_flag == b.symmetry_flag && a.lut_kind == b.lut_kind && a.symmetry_value == b.symmetry_value &&
         a.idx_bits == b.idx_bits && a.share_table == b.share_table && a.pointwise_shift == b.pointwise_shift &&
         SameFloat(a.dense_min_float, b.dense_min_float) && SameFloat(a.dense_max_float, b.dense_max_float) &&
         SameFloat(a.sparse_min_float, b.sparse_min_float) && SameFloat(a.sparse_max_float, b.sparse_max_float) &&
         SameFloat(a.x_min_float, b.x_min_float) && SameFloat(a.x_max_float, b.x_max_float) &&
         a.use_float_min_max == b.use_float_min_max;
}

}  // namespace

// Compares the requantisation by value, so two Insts that hold separate parameter objects can
// still match. The convolution, deconvolution, correlation, elementwise and sum classes call it
// from their IsEqual.
bool SQuantiInst::IsSameParam(const SQuantiInst& other) const {
  const kernel::SQuantiParam* a = sq_param.get();
  const kernel::SQuantiParam* b = other.sq_param.get();
  // Settles absent parameters before anything is dereferenced. With one pointer null, a == b is
  // false; with both null it is true, so two Insts without parameters match.
  if (a == nullptr || b == nullptr) return a == b;
  return a->accu_right_shift == b->accu_right_shift && a->output_right_shift == b->output_right_shift &&
         a->sumin_left_shift == b->sumin_left_shift && a->bias_left_shift == b->bias_left_shift &&
         a->input_left_shift == b->input_left_shift && a->output_scale == b->output_scale &&
         a->sumin_scale == b->sumin_scale && a->input_scale == b->input_scale;
}

// The comparison that LoadInst and StoreInst share. It sees only the base class and does not look
// at the kind, so a caller has to match the kinds first, or a load could equal a store.
bool LoadStoreInst::IsSameTransfer(const LoadStoreInst& o) const {
  return fake_compression == o.fake_compression && is_group_io == o.is_group_io &&
         direction_flags == o.direction_flags && range_begin == o.range_begin;
}

// ---- Kind only ----

#define QXDK_KIND_ONLY_IS_EQUAL(Class) \
  bool Class::IsEqual(const Inst& other) const { return other.GetType() == GetType(); }
// No member is read for these classes, so the kind decides and no cast is needed. This holds as
// long as whatever shapes their result shows in the tensors the caller has compared; a class that
// gains a member that does not show there needs an IsEqual of its own further down.
QXDK_KIND_ONLY_IS_EQUAL(BroadcastInst)
QXDK_KIND_ONLY_IS_EQUAL(ConcatYuvInst)
QXDK_KIND_ONLY_IS_EQUAL(ConvertBetweenInt8AndUint8)
QXDK_KIND_ONLY_IS_EQUAL(ConvertEndianInst)
QXDK_KIND_ONLY_IS_EQUAL(ConvertGradientInst)
QXDK_KIND_ONLY_IS_EQUAL(FetchRoiInst)
QXDK_KIND_ONLY_IS_EQUAL(FoldArgmaxResultInst)
QXDK_KIND_ONLY_IS_EQUAL(NopInst)
QXDK_KIND_ONLY_IS_EQUAL(QuantiInputInst)
QXDK_KIND_ONLY_IS_EQUAL(RleInst)
QXDK_KIND_ONLY_IS_EQUAL(SplitChannelMaxOutInst)
QXDK_KIND_ONLY_IS_EQUAL(SplitYuvInst)
// A tile's repetition shows in its output's dims, which the caller compares.
QXDK_KIND_ONLY_IS_EQUAL(TileInst)
#undef QXDK_KIND_ONLY_IS_EQUAL

// ---- Classes with attributes ----

bool BorderInterpolateInst::IsEqual(const Inst& other) const {
  const auto* o = SameKind(*this, other);
  // SameKind returns null for an Inst of another kind and && stops there, so the null test has to
  // stay in front of the first use of o. The functions below rely on the same order.
  return o != nullptr && border_mode == o->border_mode && padding_pixel == o->padding_pixel && values == o->values;
}

bool ChangeViewInst::IsEqual(const Inst& other) const {
  // Two views of one square tensor can differ in their kind alone (a transposing view against a
  // plain one), and the output shows neither.
  const auto* o = SameKind(*this, other);
  // A 4x4 tensor is still 4x4 after a transpose, so the caller's shape check passes for both views
  // and change_kind has to part them.
  return o != nullptr && change_kind == o->change_kind && view_mode == o->view_mode;
}

bool ChannelMaxInst::IsEqual(const Inst& other) const {
  const auto* o = SameKind(*this, other);
  // The field named reserved counts like the others here and in Hash, so two Insts that differ in
  // it alone are not merged.
  return o != nullptr && return_choice == o->return_choice && run_length_encoding == o->run_length_encoding &&
         class_offset == o->class_offset && group_number == o->group_number && reserved == o->reserved &&
         channel_per_group == o->channel_per_group;
}

bool ChannelMaxPostProcessInst::IsEqual(const Inst& other) const {
  const auto* o = SameKind(*this, other);
  return o != nullptr && height_divisor == o->height_divisor && second_param == o->second_param;
}

bool ChannelSumInst::IsEqual(const Inst& other) const {
  const auto* o = SameKind(*this, other);
  return o != nullptr && param == o->param;
}

// Hash leaves the checked Insts out, so two checks over the same tensors share a hash and this
// comparison is what keeps them apart.
bool CheckInst::IsEqual(const Inst& other) const {
  // Membership by identity: the set is ordered by id, and ids are unique.
  const auto* o = SameKind(*this, other);
  // Equal sizes turn the one-way search below into set equality. Without this test {1, 2} would
  // match {1, 2, 3}, since both of its members are found there. Two empty sets are equal.
  if (o == nullptr || checked_insts.size() != o->checked_insts.size()) return false;
  for (const auto& inst : checked_insts) {
    auto it = o->checked_insts.find(inst);
    // find goes by the set's order, that is by id, and the pointer test then confirms that the
    // entry found is the very same Inst.
    if (it == o->checked_insts.end() || it->get() != inst.get()) return false;
  }
  return true;
}

bool CompositeInst::IsEqual(const Inst& other) const {
  const auto* o = SameKind(*this, other);
  // The factors are compared per axis, so 2 by 4 does not match 4 by 2 although both products are
  // 8.
  return o != nullptr && mode == o->mode && factor_h == o->factor_h && factor_w == o->factor_w;
}

bool ConcatSplitInst::IsEqual(const Inst& other) const {
  const auto* o = SameKind(*this, other);
  // split_size_ is compared in order: parts of 16 and 48 do not match parts of 48 and 16, though
  // both add up to 64.
  return o != nullptr && direction == o->direction && split_size_ == o->split_size_ &&
         fixed_offset == o->fixed_offset && extra_inputs_mode == o->extra_inputs_mode && view_mode == o->view_mode &&
         aligned_parts == o->aligned_parts;
}

bool ConvInst::IsEqual(const Inst& other) const {
  // The dilation and a merged table change the result without showing in the outputs; the
  // selector only chooses the unit that computes it.
  const auto* o = SameKind(*this, other);
  // The null test comes first because IsSameParam takes *o. A different requantisation ends the
  // comparison here.
  if (o == nullptr || !IsSameParam(*o)) return false;
  if (kernel != o->kernel || padding != o->padding || stride != o->stride) return false;
  if (group_number != o->group_number || group_input_channel != o->group_input_channel ||
      group_output_channel != o->group_output_channel || conv_type != o->conv_type ||
      zero_left_column_number != o->zero_left_column_number || has_relu != o->has_relu ||
      enable_rounding != o->enable_rounding || dilation != o->dilation) {
    return false;
  }
  // SameLutAttr calls two absent records unequal, so the common case of no merged table has to be
  // answered first; without this line two plain convolutions would never match.
  if (lut_attr == nullptr && o->lut_attr == nullptr) return true;
  // Reached with at least one table present. If just one side has it the answer is false; if both
  // do, the kinds and the contents decide.
  return SameLutAttr(lut_attr, o->lut_attr);
}

bool CorrelationInst::IsEqual(const Inst& other) const {
  // The requantisation changes the result, so it is compared as for every scale-quantised class.
  const auto* o = SameKind(*this, other);
  return o != nullptr && kernel_size == o->kernel_size && max_displacement == o->max_displacement &&
         stride1 == o->stride1 && stride2 == o->stride2 && pad_size == o->pad_size && is_multiply == o->is_multiply &&
         mode == o->mode && aux_slot_map == o->aux_slot_map && IsSameParam(*o);
}

bool CpuCopyFillInst::IsEqual(const Inst& other) const {
  const auto* o = SameKind(*this, other);
  // The shapes do not show where a copy reads or writes: two rows taken from row 0 and two taken
  // from row 2 have the same size. Hence both coordinates are compared, and the fill value too.
  return o != nullptr && src_coord == o->src_coord && dst_coord == o->dst_coord && copy_size == o->copy_size &&
         fill_value == o->fill_value;
}

bool DeconvInst::IsEqual(const Inst& other) const {
  const auto* o = SameKind(*this, other);
  // The output size does not determine the window. By the usual rule (in - 1) * stride - 2 *
  // padding + kernel, 4 inputs at stride 2 give 8 outputs with kernel 4 and padding 1, and also
  // with kernel 2 and padding 0.
  return o != nullptr && IsSameParam(*o) && kernel == o->kernel && padding == o->padding && stride == o->stride &&
         output_padding == o->output_padding && filter_number == o->filter_number && group_number == o->group_number &&
         option_a == o->option_a;
}

bool DetectionPostProcessInst::IsEqual(const Inst& other) const {
  const auto* o = SameKind(*this, other);
  // The auxiliary tensors are compared by pointer, not by content: two Insts match only when they
  // share the same tensor objects or both have none. Hash uses the tensors' content, so separate
  // but alike tensors can hash the same and still be unequal here.
  return o != nullptr && SameDetectionAttr(attributes, o->attributes) && flag_a == o->flag_a && flag_b == o->flag_b &&
         flag_c == o->flag_c && flag_d == o->flag_d && aux_tensor_a == o->aux_tensor_a &&
         aux_tensor_b == o->aux_tensor_b && input_regions == o->input_regions && tail_flag_a == o->tail_flag_a &&
         tail_flag_b == o->tail_flag_b && tail_flag_c == o->tail_flag_c;
}

bool DilateInst::IsEqual(const Inst& other) const {
  const auto* o = SameKind(*this, other);
  return o != nullptr && dilation == o->dilation && element_type == o->element_type;
}

bool DppStableSortInst::IsEqual(const Inst& other) const {
  const auto* o = SameKind(*this, other);
  return o != nullptr && param_a == o->param_a && param_b == o->param_b && param_c == o->param_c &&
         list_a == o->list_a && list_b == o->list_b && flag == o->flag;
}

bool ElementTypeConversionInst::IsEqual(const Inst& other) const {
  const auto* o = SameKind(*this, other);
  return o != nullptr && conversion_flag == o->conversion_flag;
}

bool ElementwiseInst::IsEqual(const Inst& other) const {
  const auto* o = SameKind(*this, other);
  return o != nullptr && IsSameParam(*o) && mode == o->mode && param == o->param;
}

bool FilterInst::IsEqual(const Inst& other) const {
  // The channel count of the filter decides which channels are read, so it is compared too.
  const auto* o = SameKind(*this, other);
  // Channel ranges 0 to 4 and 4 to 8 are equally long, so the bounds themselves are compared and
  // not their difference.
  return o != nullptr && anchor_dim == o->anchor_dim && threshold == o->threshold &&
         max_output_num == o->max_output_num && channel_begin == o->channel_begin && channel_end == o->channel_end &&
         post_process_mode == o->post_process_mode && filter_channel_num == o->filter_channel_num;
}

bool FilterPostProcess::IsEqual(const Inst& other) const {
  const auto* o = SameKind(*this, other);
  return o != nullptr && param == o->param && filter_type == o->filter_type && anchor_dim == o->anchor_dim &&
         max_output_num == o->max_output_num;
}

bool FoldInst::IsEqual(const Inst& other) const {
  const auto* o = SameKind(*this, other);
  return o != nullptr && fold_param == o->fold_param;
}

bool LinearPolynomial::IsEqual(const Inst& other) const {
  const auto* o = SameKind(*this, other);
  return o != nullptr && precision == o->precision && output_channel_num == o->output_channel_num &&
         is_channel_mode_ == o->is_channel_mode_;
}

bool LoadInst::IsEqual(const Inst& other) const {
  const auto* o = SameKind(*this, other);
  // Only the presence of second_copy is compared, so two loads that each own a different second
  // copy can match. Neither this nor copies_for_second_unit enters LoadInst::Hash; loads that
  // differ only there share a hash and are told apart here.
  return o != nullptr && IsSameTransfer(*o) && copies_for_second_unit == o->copies_for_second_unit &&
         (second_copy == nullptr) == (o->second_copy == nullptr);
}

bool StoreInst::IsEqual(const Inst& other) const {
  const auto* o = SameKind(*this, other);
  return o != nullptr && IsSameTransfer(*o);
}

bool LutInst::IsEqual(const Inst& other) const {
  const auto* o = SameKind(*this, other);
  // Unlike ConvInst, there is no shortcut for two absent records: SameLutAttr returns false for
  // them, so LutInsts without lut_attr do not match whatever their params hold.
  return o != nullptr && SameLutParams(params, o->params) && SameLutAttr(lut_attr, o->lut_attr);
}

bool MoveTensorInst::IsEqual(const Inst& other) const {
  const auto* o = SameKind(*this, other);
  return o != nullptr && move_flag == o->move_flag;
}

bool OpticalPyramidInst::IsEqual(const Inst& other) const {
  const auto* o = SameKind(*this, other);
  // The index maps tie a level to an output's position. {0: 0, 1: 1} and {0: 1, 1: 0} name the
  // same levels and positions, yet place the results differently, so they are unequal.
  return o != nullptr && scalar_output_index == o->scalar_output_index && grad_output_index == o->grad_output_index &&
         level_dims == o->level_dims && scalar_unsigned == o->scalar_unsigned &&
         scalar_output_levels == o->scalar_output_levels && grad_output_levels == o->grad_output_levels &&
         pyramid_level == o->pyramid_level && padding_pixel == o->padding_pixel && border_mode == o->border_mode &&
         scalar_type == o->scalar_type && fold_channels == o->fold_channels;
}

bool SumInst::IsEqual(const Inst& other) const {
  const auto* o = SameKind(*this, other);
  // right_shift is compared as stored, so an unset -1 does not match an explicit 0, just as the
  // two hash differently.
  return o != nullptr && reduce_dim_index == o->reduce_dim_index && right_shift == o->right_shift && IsSameParam(*o);
}

}  // namespace qxdk
