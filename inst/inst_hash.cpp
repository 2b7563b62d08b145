// Inst::Hash of the instruction classes of the core, Inst::HashInputsOutputs and the window hash
// of Stencil2DInst. The values are content keys stored in the layer-group search cache: no
// address, id or name enters them, and a container keyed by identity is walked in content order.
#include <algorithm>
#include <utility>
#include <vector>

#include "inst/all_insts.h"
#include "inst/hash_mix.h"
#include "inst/inst_hash_items.h"

namespace qxdk {
namespace {

using namespace inst_hash;

// A missing tensor counts as 0 instead of being skipped, so it still takes its place in the
// sequence.
uint64_t TensorHash(const Tensor* t) { return t == nullptr ? 0 : t->Hash(); }

uint64_t ByteSeq(const std::vector<uint8_t>& values) {
  return HashSequence(values, [](uint8_t v) { return B(v); });
}

// A class whose hash is its tensors and its kind.
uint64_t KindOnly(const Inst& inst) { return Start(inst); }

// Hashes the fields that SameDetectionAttr compares. The order of the calls is part of the result,
// and the result ends up in stored keys, so moving or adding a field makes earlier cache entries
// unreachable for the same attributes.
uint64_t DetectionAttrHash(const DetectionPostProcessAttr& a) {
  uint64_t h = kHashSeed;
  for (int32_t v : {a.padding_value, a.nms_threshold, a.nms_output_bbox_num, a.nms_margin, a.score_shift,
                    a.box_filter_threshold, a.image_h, a.image_w, a.initial_seed}) {
    HashCombine(h, S(v));
  }
  HashCombine(h, ByteSeq(a.use_clipping_list));
  // Pointers are listed because a braced list of the vectors themselves would copy each of them.
  for (const std::vector<int32_t>* list :
       {&a.anchor_start_addr, &a.class_num_list, &a.class_offset_list, &a.class_threshold_indexes,
        &a.class_threshold_values, &a.feature_stride_h, &a.feature_stride_w, &a.num_anchors, &a.__h_block_size_list__,
        &a.__w_block_size_list__}) {
    HashCombine(h, SignedSeq(*list));
  }
  for (bool flag : {a.skip_nms, a.stable_sort, a.image_size_fixed, a.use_special_sort}) HashCombine(h, B(flag));
  return h;
}

}  // namespace

// The common part of the hashes: the inputs in order, then the outputs in order. Each list is
// preceded by its count and closed by a fold, so two inputs with one output do not run together
// with one input and two outputs.
uint64_t Inst::HashInputsOutputs() const {
  // The lists are copied so that their tensors stay alive while they are walked.
  const std::vector<std::shared_ptr<Tensor>> ins = inputs;
  // The count goes in first, so an Inst without inputs still contributes a 0 here.
  uint64_t h = HashList({ins.size()});
  for (const auto& t : ins) HashCombine(h, TensorHash(t.get()));
  HashFold(h);
  const std::vector<std::shared_ptr<Tensor>> outs = outputs;
  HashCombine(h, outs.size());
  for (const auto& t : outs) HashCombine(h, TensorHash(t.get()));
  HashFold(h);
  return h;
}

// Each pair is hashed on its own and the three results are then hashed as a list, so kernel,
// padding and stride stay separate groups. Padding passes through S, as signed values do in this
// file, while kernel and stride pass through U.
uint64_t Stencil2DInst::HashWindow() const {
  return HashList({HashList({U(kernel[0]), U(kernel[1])}), HashList({S(padding[0]), S(padding[1])}),
                   HashList({U(stride[0]), U(stride[1])})});
}

// ---- Classes whose hash is the tensors and the kind ----

uint64_t BroadcastInst::Hash() const { return KindOnly(*this); }
// Checks of different Insts over the same tensors therefore collide, and CheckInst::IsEqual has to
// separate them.
uint64_t CheckInst::Hash() const { return KindOnly(*this); }  // the checked Insts do not enter
uint64_t ConcatYuvInst::Hash() const { return KindOnly(*this); }
uint64_t ConvertBetweenInt8AndUint8::Hash() const { return KindOnly(*this); }
uint64_t ConvertEndianInst::Hash() const { return KindOnly(*this); }
uint64_t ConvertGradientInst::Hash() const { return KindOnly(*this); }
uint64_t FetchRoiInst::Hash() const { return KindOnly(*this); }
uint64_t FoldArgmaxResultInst::Hash() const { return KindOnly(*this); }
uint64_t NopInst::Hash() const { return KindOnly(*this); }
uint64_t QuantiInputInst::Hash() const { return KindOnly(*this); }
uint64_t RleInst::Hash() const { return KindOnly(*this); }
uint64_t SplitChannelMaxOutInst::Hash() const { return KindOnly(*this); }
uint64_t SplitYuvInst::Hash() const { return KindOnly(*this); }
uint64_t TileInst::Hash() const { return KindOnly(*this); }

// ---- Classes with attributes ----

uint64_t BorderInterpolateInst::Hash() const {
  // Start already covers the tensors and the kind, so only the members are left to mix in. The
  // functions below begin the same way unless noted.
  uint64_t h = Start(*this);
  HashCombine(h, S(border_mode));
  HashCombine(h, S(padding_pixel));
  HashCombine(h, UnsignedSeq(values));
  return h;
}

uint64_t ChangeViewInst::Hash() const {
  uint64_t h = Start(*this);
  HashCombine(h, B(view_mode));
  HashCombine(h, S(change_kind));
  return h;
}

uint64_t ChannelMaxInst::Hash() const {
  uint64_t h = Start(*this);
  HashCombine(h, U(return_choice));
  HashCombine(h, B(run_length_encoding));
  HashCombine(h, S(class_offset));
  HashCombine(h, U(group_number));
  HashCombine(h, S(reserved));
  HashCombine(h, U(channel_per_group));
  return h;
}

uint64_t ChannelMaxPostProcessInst::Hash() const {
  uint64_t h = Start(*this);
  HashCombine(h, S(static_cast<int32_t>(height_divisor)));
  HashCombine(h, S(second_param));
  return h;
}

uint64_t ChannelSumInst::Hash() const {
  uint64_t h = Start(*this);
  HashCombine(h, U(param));
  return h;
}

uint64_t CompositeInst::Hash() const {
  uint64_t h = Start(*this);
  HashCombine(h, S(mode));
  HashCombine(h, HashList({U(factor_h), U(factor_w)}));
  return h;
}

uint64_t ConcatSplitInst::Hash() const {
  uint64_t h = Start(*this);
  HashCombine(h, S(direction));
  // The sizes enter as a sequence in their stored order, matching the ordered comparison in
  // IsEqual.
  HashCombine(h, UnsignedSeq(split_size_));
  HashCombine(h, S(fixed_offset));
  HashCombine(h, S(extra_inputs_mode));
  HashCombine(h, B(view_mode));
  HashCombine(h, B(aligned_parts));
  HashCombine(h, U(dim_index));
  return h;
}

uint64_t ConvInst::Hash() const {
  // The window enters before the kind.
  uint64_t h = HashList({HashInputsOutputs()});
  // Start would mix in the kind before the window, which is why the steps are written out here.
  // Calling Start instead would change the stored keys of convolutions.
  HashCombine(h, HashWindow());
  HashCombine(h, S(GetType()));
  HashCombine(h, U(group_number));
  HashCombine(h, U(group_input_channel));
  HashCombine(h, U(group_output_channel));
  HashCombine(h, HashList({U(dilation[0]), U(dilation[1])}));
  HashCombine(h, S(conv_type));
  HashCombine(h, S(static_cast<int32_t>(conv_selector)));
  HashCombine(h, U(zero_left_column_number));
  HashCombine(h, B(has_relu));
  HashCombine(h, B(enable_rounding));
  HashCombine(h, LutKind(lut_attr));
  return h;
}

uint64_t CorrelationInst::Hash() const {
  uint64_t h = Start(*this);
  HashCombine(h, U(kernel_size));
  HashCombine(h, U(max_displacement));
  HashCombine(h, U(stride1));
  HashCombine(h, U(stride2));
  HashCombine(h, U(pad_size));
  HashCombine(h, B(is_multiply));
  HashCombine(h, S(mode));
  for (const auto& [slot, input] : aux_slot_map) {
    HashCombine(h, B(slot));
    HashCombine(h, B(input));
  }
  HashCombine(h, B(flag));
  HashCombine(h, U(index_value));
  // Folded in the order of (tensor hash, value), not of the tensors' identity, so that the hash
  // is the same in every run.
  std::vector<std::pair<uint64_t, uint32_t>> entries;
  // The entries hold hashes in place of pointers, so nothing that depends on memory addresses
  // remains to be sorted.
  entries.reserve(tensor_values.size());
  for (const auto& [tensor, value] : tensor_values) entries.emplace_back(TensorHash(tensor.get()), value);
  // Pairs sort by tensor hash and then by value: (9, 1), (4, 7), (4, 2) becomes (4, 2), (4, 7),
  // (9, 1). The second key matters when two tensors have the same content, as their order would
  // otherwise follow the container's. Entries equal in both are interchangeable.
  std::sort(entries.begin(), entries.end());
  for (const auto& [tensor_hash, value] : entries) {
    HashCombine(h, tensor_hash);
    HashCombine(h, U(value));
  }
  return h;
}

uint64_t CpuCopyFillInst::Hash() const {
  uint64_t h = Start(*this);
  HashCombine(h, HashT4(src_coord));
  HashCombine(h, HashT4(dst_coord));
  HashCombine(h, HashT4(copy_size));
  HashCombine(h, S(fill_value));
  return h;
}

uint64_t DeconvInst::Hash() const {
  uint64_t h = Start(*this);
  // The pairs are mixed in one after another. HashWindow puts such pairs into one nested list and
  // passes padding through S, so it is no drop-in replacement: the stored keys would change.
  HashCombine(h, HashList({U(kernel[0]), U(kernel[1])}));
  HashCombine(h, HashList({U(padding[0]), U(padding[1])}));
  HashCombine(h, HashList({U(stride[0]), U(stride[1])}));
  HashCombine(h, HashList({U(output_padding[0]), U(output_padding[1])}));
  HashCombine(h, U(filter_number));
  HashCombine(h, U(group_number));
  HashCombine(h, B(option_a));
  HashCombine(h, B(option_b));
  return h;
}

uint64_t DetectionPostProcessInst::Hash() const {
  uint64_t h = Start(*this);
  HashCombine(h, UnsignedSeq(extra_values));
  HashCombine(h, DetectionAttrHash(attributes));
  for (uint8_t flag : {flag_a, flag_b, flag_c, flag_d}) HashCombine(h, B(flag));
  // An absent auxiliary tensor adds 0, so a tensor present only as aux_tensor_a is not confused
  // with one present only as aux_tensor_b.
  HashCombine(h, TensorHash(aux_tensor_a.get()));
  HashCombine(h, TensorHash(aux_tensor_b.get()));
  // The count marks how many region hashes follow, which keeps them distinct from the tail flags
  // mixed in after them.
  HashCombine(h, input_regions.size());
  for (const Roi& roi : input_regions) HashCombine(h, HashRoi(roi));
  for (uint8_t flag : {tail_flag_a, tail_flag_b, tail_flag_c}) HashCombine(h, B(flag));
  return h;
}

uint64_t DilateInst::Hash() const {
  uint64_t h = Start(*this);
  HashCombine(h, HashList({U(dilation[0]), U(dilation[1])}));
  HashCombine(h, U(element_type));
  return h;
}

uint64_t DppStableSortInst::Hash() const {
  uint64_t h = Start(*this);
  HashCombine(h, S(param_a));
  HashCombine(h, S(param_b));
  HashCombine(h, S(param_c));
  // The list elements are widened from 8 bits with their sign, and each list is hashed as a
  // sequence of its own, so a value moved from the end of list_a to the start of list_b is not the
  // same input.
  HashCombine(h, HashSequence(list_a, WidenSigned8));
  HashCombine(h, HashSequence(list_b, WidenSigned8));
  HashCombine(h, B(flag));
  return h;
}

uint64_t ElementTypeConversionInst::Hash() const {
  uint64_t h = Start(*this);
  HashCombine(h, B(conversion_flag));
  return h;
}

uint64_t ElementwiseInst::Hash() const {
  uint64_t h = Start(*this);
  HashCombine(h, S(mode));
  HashCombine(h, S(param));
  HashCombine(h, B(flag));
  return h;
}

uint64_t FilterInst::Hash() const {
  uint64_t h = Start(*this);
  HashCombine(h, S(anchor_dim));
  HashCombine(h, U(filter_channel_num));
  HashCombine(h, S(threshold));
  HashCombine(h, U(max_output_num));
  HashCombine(h, U(channel_begin));
  HashCombine(h, U(channel_end));
  HashCombine(h, U(post_process_mode));
  HashCombine(h, B(option_a));
  HashCombine(h, U(option_b));
  HashCombine(h, B(option_c));
  HashCombine(h, U(multi_input_mode));  // option_d does not enter
  return h;
}

uint64_t FilterPostProcess::Hash() const {
  uint64_t h = Start(*this);
  HashCombine(h, U(param));
  HashCombine(h, U(filter_type));
  HashCombine(h, U(anchor_dim));
  HashCombine(h, U(max_output_num));
  return h;
}

uint64_t FoldInst::Hash() const {
  uint64_t h = Start(*this);
  HashCombine(h, U(fold_param));
  return h;
}

uint64_t LinearPolynomial::Hash() const {
  uint64_t h = Start(*this);
  HashCombine(h, U(precision));
  HashCombine(h, U(output_channel_num));
  HashCombine(h, B(is_channel_mode_));
  return h;
}

uint64_t LoadStoreInst::Hash() const {
  // Packs the four flags into one word. With flags of 0 or 1 each has a bit of its own, at 17, 11,
  // 9 and 0: flags 1, 0, 1, 1 give 131072 + 512 + 1 = 131585.
  const uint32_t d = (uint32_t{direction_flags[0]} << 17) + (uint32_t{direction_flags[1]} << 11) +
                     (uint32_t{direction_flags[2]} << 9) + uint32_t{direction_flags[3]};
  // GetType is virtual, so the kind of the concrete class enters here and a load and a store of
  // the same transfer already differ at this point.
  return HashList({HashInputsOutputs(), S(GetType()), B(fake_compression), B(is_group_io), S(static_cast<int32_t>(d)),
                   U(range_begin), U(range_end)});
}

// The qualified call runs the base version; an unqualified Hash() would call this function again
// without end. The kind enters a second time, and dropping it would change the stored keys.
uint64_t LoadInst::Hash() const { return HashList({LoadStoreInst::Hash(), S(GetType())}); }

uint64_t StoreInst::Hash() const {
  // The call is virtual, so the related Inst contributes its full hash, and a related store brings
  // in its own related Inst in turn. The chain must not lead back to this store, or the recursion
  // would not end. No related Inst counts as 0.
  const uint64_t related = related_inst == nullptr ? 0 : related_inst->Hash();
  return HashList({LoadStoreInst::Hash(), S(GetType()), B(store_flag), S(store_index), related});
}

uint64_t LutInst::Hash() const {
  // A reference, so the two tables are not copied for hashing.
  const LutParams& p = params;
  uint64_t h = Start(*this);
  // Dense, sparse, left and right parameters enter in a fixed order. The same number in dense_min
  // and in sparse_min thus lands at a different step.
  for (int32_t v : {p.dense_shift, p.dense_scale, p.dense_beta, p.dense_min, p.dense_max}) HashCombine(h, S(v));
  HashCombine(h, SignedSeq(p.dense_table));
  for (int32_t v : {p.sparse_shift, p.sparse_scale, p.sparse_beta, p.sparse_min, p.sparse_max}) HashCombine(h, S(v));
  HashCombine(h, SignedSeq(p.sparse_table));
  for (int32_t v :
       {p.left_shift, p.left_scale, p.left_beta, p.right_shift, p.right_scale, p.right_beta, p.x_min, p.x_max}) {
    HashCombine(h, S(v));
  }
  HashCombine(h, B(p.enable_symmetry));
  HashCombine(h, B(p.symmetry_flag));
  for (int32_t v : {p.lut_kind, p.symmetry_value, p.idx_bits}) HashCombine(h, S(v));
  HashCombine(h, B(p.share_table));
  HashCombine(h, B(p.pointwise_shift));
  for (float v :
       {p.dense_min_float, p.dense_max_float, p.sparse_min_float, p.sparse_max_float, p.x_min_float, p.x_max_float}) {
    HashCombine(h, HashFloat(v));
  }
  HashCombine(h, B(p.use_float_min_max));
  // Closes the parameters before the lut_attr part. The fold alters h, so it belongs to the key as
  // much as the fields do.
  HashFold(h);
  HashCombine(h, LutKind(lut_attr));
  return h;
}

uint64_t MoveTensorInst::Hash() const {
  uint64_t h = Start(*this);
  HashCombine(h, B(move_flag));
  return h;
}

uint64_t OpticalPyramidInst::Hash() const {
  uint64_t h = Start(*this);
  // No counts are mixed in for the two maps and the two level lists; the fold after each one marks
  // its end. Scalar levels {1, 2} with gradient level {3} therefore fold at another point than {1}
  // with {2, 3}.
  for (const auto& [level, index] : scalar_output_index) {
    HashCombine(h, S(level));
    HashCombine(h, S(index));
  }
  HashFold(h);
  for (const auto& [level, index] : grad_output_index) {
    HashCombine(h, S(level));
    HashCombine(h, S(index));
  }
  HashFold(h);
  for (const T4<uint32_t>& dims : level_dims) HashCombine(h, HashT4(dims));
  HashCombine(h, B(scalar_unsigned));
  for (int32_t level : scalar_output_levels) HashCombine(h, S(level));
  HashFold(h);
  for (int32_t level : grad_output_levels) HashCombine(h, S(level));
  HashFold(h);
  HashCombine(h, S(pyramid_level));
  HashCombine(h, S(padding_pixel));
  HashCombine(h, S(border_mode));
  HashCombine(h, HashString(scalar_type));
  HashCombine(h, HashString(grad_type));
  HashCombine(h, S(fold_channels));
  return h;
}

// For right_shift, -1 means unset and is left out, while 0 is a real value and is mixed in, so the
// two give different hashes.
uint64_t SumInst::Hash() const {
  uint64_t h = Start(*this);
  HashCombine(h, S(reduce_dim_index));
  HashCombine(h, S(param_b));
  HashCombine(h, U(param_c));
  HashCombine(h, S(reduce_direction));
  // Mixed in only once set, so a sum that has none hashes as it did before the field existed.
  if (right_shift != -1) HashCombine(h, S(right_shift));
  return h;
}

}  // namespace qxdk
