// TensorAttributes, the record of data facts that a root tensor shares with all its views, and
// the tensor kinds, feature types and stage-flag positions it uses.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "common/cache_line.h"
#include "common/t4.h"
#include "inst/tensor_data.h"
#include "runtime/base/element_type.h"
#include "runtime/layout/layout_table.h"

namespace qxdk {

class Tensor;

/// Tensor kinds (`TensorAttributes::tensor_type`); the label letter of each is in Tensor::GetKindAndId.
enum TensorKind : int32_t {
  kTensorFeature = 0,  ///< computed at run time
  kTensorWeight = 1,
  kTensorBias = 2,
  kTensorPadded = 3,           ///< carries a padding value
  kTensorLiteral = 4,          ///< a constant known to the compiler
  kTensorLiteralFeature = 5,   ///< a feature whose values are known; no instruction defines it
  kTensorSramBuffer = 6,       ///< working storage of one instruction
  kTensorAssemblerBuffer = 7,  ///< work buffer of the first-generation assembler
};

/// Feature types (`TensorAttributes::region`): the role of a tensor in the model.
enum FeatureType : int32_t {
  kFeatureNormal = 0,
  kFeatureModelInput = 1,
  kFeatureModelOutput = 2,
  kFeatureIntermediate = 3,  ///< used by more than one segment
};

/// Where a model input comes from (`TensorAttributes::input_source`).
enum InputSource : int32_t {
  kInputFromDdr = 0,
  kInputFromResizer = 1,
  kInputFromPyramid = 2,
};

/// Positions in `TensorAttributes::stage_flags` that this library reads or names.
enum StageFlag : size_t {
  kSkipAlignmentCheck = 1,  ///< load/store alignment may be below the layout block; DDR dims taken as given
  kFullyConnected = 3,      ///< output of a fully connected convolution
  kEncoded = 6,             ///< the data is encoded
  kLayoutDetermined = 12,   ///< set together with the layout when a pass fixes it
  kIsRigid = 14,            ///< set once by the pass that makes a tensor rigid
  kStageFlagCount = 16,
};

/// A set of tensors that iterates in insertion order, so that walking it never depends on where
/// the tensors happen to live in memory.
class TensorSet {
 public:
  using const_iterator = std::vector<std::shared_ptr<Tensor>>::const_iterator;

  /// Adds `tensor` unless it is already present; true when it was added.
  bool insert(const std::shared_ptr<Tensor>& tensor);
  /// Removes `tensor`; true when it was present.
  bool erase(const Tensor* tensor);
  bool contains(const Tensor* tensor) const;
  size_t size() const { return items_.size(); }
  bool empty() const { return items_.empty(); }
  void clear() { items_.clear(); }
  const_iterator begin() const { return items_.begin(); }
  const_iterator end() const { return items_.end(); }

 private:
  std::vector<std::shared_ptr<Tensor>> items_;
};

/// Orders regions element by element: the coordinate (n, h, w, c), then the size.
struct RoiElementwiseLess {
  bool operator()(const Roi& a, const Roi& b) const {
    const auto key = [](const Roi& r) {
      return std::array<int64_t, 8>{r.coord.n, r.coord.h, r.coord.w, r.coord.c, r.size.n, r.size.h, r.size.w, r.size.c};
    };
    return key(a) < key(b);
  }
};

/// The data facts of a root tensor, shared by the root and all its views. Written only through
/// the root (every writing operation of Tensor refuses a child). Copied member by member when a
/// view is detached. The values below are those of a new record. Aligned to a cache line (see
/// kCacheLineBytes): every view made of a root writes this record's reference count.
struct alignas(kCacheLineBytes) TensorAttributes {
  // ---- Read for every tensor by the DDR placement and the size rules ----
  // Kept together in the record's first 64 bytes, so that a walk over many tensors reads one or
  // two cache lines of each instead of several far apart.
  int32_t tensor_type = kTensorFeature;
  int32_t region = kFeatureNormal;
  int32_t located_region = 0;      ///< region code of where the tensor is placed; 0 unassigned
  int32_t ddr_index = 2147483647;  ///< offset in its DDR region; 2147483647 until placed
  uint32_t ddr_alignment = 0;      ///< byte alignment of the DDR offset; 0 none
  uint32_t sram_byte_size = 0;     ///< explicit SRAM bytes; 0 means computed from ddr_dim
  uint32_t ddr_byte_size = 0;      ///< fixed byte size in DDR; 0 means computed from ddr_dim
  uint32_t element_type = ELEMENT_TYPE_UNKNOWN;
  T4<uint32_t> ddr_dim;
  uint32_t header_size = 0;  ///< header bytes stored once per batch element before the data
  bool is_sram_needed = true;
  bool compressed = false;
  bool reduced_alignment_set = false;      ///< stored in DDR in reduced_alignment_layout
  bool has_variable_output = false;        ///< output whose length depends on the data
  bool is_filter_output = false;           ///< output of a filter operation
  bool is_dpp_output = false;              ///< output of a detection post-process
  bool channel_max_output = false;         ///< output of a channel maximum
  bool channel_max_split_output = false;   ///< output of a split channel maximum
  bool special_output = false;             ///< run-length-encoded or channel-max output
  bool rle_encoded = false;                ///< a model output the RLE lowering asks to be written run-length encoded
  std::weak_ptr<Tensor> ddr_share_target;  ///< the tensor whose DDR this one shares

  std::weak_ptr<Tensor> owner;               ///< the root that holds this record
  std::vector<uint32_t> real_dim_vector;     ///< dimensions in the model's own rank
  std::vector<int32_t> real_dim_mapper;      ///< per entry: direction (0 n .. 3 c) it folds into
  std::vector<uint32_t> aligned_dim_vector;  ///< parallel to real_dim_vector; empty means equal
  std::vector<int32_t> shift_scale_axes;     ///< directions whose extents count the shift/scale entries
  std::vector<int8_t> shifts;                ///< right shifts
  std::vector<float> scales;
  std::string shift_history = "anonymous_tensor_shift_history";
  std::vector<int4> int4_data;
  std::vector<uint4> uint4_data;
  std::vector<int8_t> int8_data;
  std::vector<uint8_t> uint8_data;
  std::vector<int16_t> int16_data;
  std::vector<uint16_t> uint16_data;
  std::vector<int32_t> int32_data;
  std::vector<uint32_t> uint32_data;
  std::vector<int64_t> int64_data;
  std::vector<float> float_data;
  int32_t batch_mark = -1;  ///< -1 unset, -2 marked by the batch-fixing pass, else an index
  uint8_t derived = 0;      ///< 1 on a copy given new geometry from another tensor (Tensor::CloneAsMvTensor, ...)
  uint32_t layout = LAYOUT_NHWC_NATIVE;
  T4<uint32_t> min_loadstore_alignment;
  T4<uint32_t> min_sram_layout_alignment;
  /// The minimum alignment raised by the per-Inst rules: the granule (split unit) a tile of the
  /// tensor is cut in.
  T4<uint32_t> stage_dim_a;
  uint32_t stage_int_a = 0;
  /// The SRAM layout alignment raised by the march's extra needs of the tensor's users; the layer
  /// groups align in-place tensors to it. A zero element counts as 1.
  T4<uint32_t> inplace_alignment;
  T4<uint32_t> broadcast_flags;     ///< per direction: extent 1 stands for the partner's full extent
  uint8_t special_region_id = 255;  ///< special DDR region 0 to 7; 255 none
  int32_t input_index = -1;
  int32_t output_index = -1;
  int32_t endianness = 0;  ///< 0 little endian, 1 big endian
  int32_t input_source = kInputFromDdr;
  bool use_scale = false;
  bool per_channel_quanti = false;
  bool align_output_shift = false;
  bool unsplittable = false;  ///< its loads and stores move it whole
  bool stage_flag_a = false;
  bool stage_flag_b = false;  ///< allowed on features and SRAM buffers only
  bool stage_flag_c = true;
  uint32_t ddr_offset = 0;
  TensorSet ddr_sharers;            ///< tensors placed into this tensor's DDR
  std::weak_ptr<Tensor> view_root;  ///< of a view piece: the joined tensor's root
  TensorSet view_pieces;            ///< of a joined tensor: its bound view pieces
  /// A tensor whose DDR block and layout order this one's DDR rows follow; never set: none.
  std::weak_ptr<Tensor> linked_tensor;
  bool software_transposed = false;     ///< transposed in DDR by software
  int32_t software_transpose_kind = 0;  ///< only kind 2 is built
  bool manual_valid_ddr_block = false;  ///< the valid DDR block was set by hand
  /// Second generation: the DDR channel count is a whole number of bus words.
  bool bus_aligned_channels = false;
  bool native_layout_pending = false;
  uint32_t reduced_alignment_layout = LAYOUT_NHWC_NATIVE;
  bool packet_compressed = false;
  std::vector<uint32_t> ddr_padding{0, 0, 0, 0};  ///< W before, H before, W after, H after
  double compression_ratio_low = 0.0;             ///< sparsity: the fraction of zero bytes
  double compression_ratio_high = 1.0;            ///< estimated compressed-to-plain size ratio
  int32_t compression_direction = 0;
  int32_t compressed_order = 1;  ///< layout order type used while compressed
  /// Byte offset of each compressed piece, keyed by its SRAM region, from the root's DDR start.
  std::map<Roi, uint32_t, RoiElementwiseLess> ddr_offsets;
  bool from_layer = false;  ///< produced by an accelerator layer
  bool native_layout_mark = false;
  uint32_t native_layout_value = 0;
  std::array<bool, kStageFlagCount> stage_flags{};
  bool stage_flag_f = false;
  std::vector<uint32_t> stage_vector;
  int32_t stage_int_b = 0;
  T4<uint32_t> stage_dim_c;
  std::shared_ptr<Tensor> fold_partner;  ///< set once the tensor has been folded; never the owner
  std::shared_ptr<Tensor> stage_partner_b;
  bool stage_flag_d = true;
  bool stage_flag_e = true;
  std::shared_ptr<Tensor> stage_partner_c;
  std::shared_ptr<Tensor> temp_tensor;    ///< the temporary root linked to this root
  std::weak_ptr<Tensor> temp_owner;       ///< on a temporary root: the root it belongs to
  std::shared_ptr<Tensor> source_tensor;  ///< the tensor this one was derived from
  std::weak_ptr<Tensor> derived_tensor;   ///< the root derived from this one
  std::weak_ptr<Tensor> stage_weak_link;
  uint32_t output_kind = 0;                ///< set by the instructions' output-kind operation
  std::array<uint8_t, 8> padding_value{};  ///< 0x70 in every byte for kind 3
  std::string annotation;
  bool is_lut_input = false;       ///< read by a lookup-table instruction
  bool is_lut_output = false;      ///< written by a lookup-table instruction
  bool is_warping_input = false;   ///< the image read by a plane-based warping
  bool is_warping_output = false;  ///< written by a plane-based warping
  uint32_t final_mark = 0xFFFFFFFFu;

  // ---- Facts that the march configuration's classification, size and compression rules read ----
  bool is_fc_output = false;                  ///< output of a convolution classified fully connected
  bool has_header = false;                    ///< the data follows a header (filter results)
  bool alternate_reduced_alignment = false;   ///< excludes reduced_alignment_set; reduced to the same layout
  int32_t storage_kind = 0;                   ///< the pipeline's storage class; 5 is kept by the layer groups
  std::weak_ptr<Tensor> shared_data;          ///< a tensor whose data this one shares (may have expired)
  std::shared_ptr<const void> external_data;  ///< an attached outside data record, or null

  // ---- Exemptions of model tensors of special operations from the native DDR layout ----
  // Set by the passes that meet those operations. Each takes the tensor out of the native-layout
  // checks; a, b and c also out of the software conversions, d only together with the requested
  // mode 4, e only out of the checks.
  bool native_exemption_a = false;
  bool native_exemption_b = false;
  bool native_exemption_c = false;
  bool native_exemption_d = false;
  bool native_exemption_e = false;

  // ---- Marks read by the march configuration's per-instruction facts and register needs ----
  bool in_sram = true;          ///< cleared for a tensor that lives outside ordinary SRAM
  bool on_accelerator = false;  ///< an input or output of an Inst that runs on the accelerator
  bool dpp_marked = false;      ///< prepared by the detection post-process preprocessing

  // ---- Mark of the outputs of lowerings that stand between two Insts of one replaced Inst ----
  bool intermediate_mark = false;

  // ---- Marks read by the model input and output layout rules ----
  bool cpu_op_flag = false;         ///< used by an Inst that runs on the CPU
  bool tnx_op_flag = false;         ///< used by an Inst that runs on the accelerator
  int32_t cpu_op_code = 0;          ///< that Inst's CPU operator (1 to 20); 0 none
  bool channel_sum_output = false;  ///< output of a channel sum
  int32_t special_ddr_role = 0;     ///< 3: the magic output of --dev-magic-output; 4, 5 its loads
  bool schedule_fixed = false;      ///< the scheduler keeps the Insts that touch it apart

  // ---- Marks of the ROI passes ----
  /// The dims are already in the box-list layout of the unit that reads or writes the tensor.
  bool hw_layout_formatted = false;
  bool roi_align_output_mark = false;  ///< output of a ROI align

  // ---- Written by the compile pipeline ----
  /// Axes (N, H, W, C; 1 reduced) that a large global pooling output is reduced along.
  T4<uint32_t> reduced_axes;
  /// Block the code generation moves an SRAM buffer in.
  T4<uint32_t> buffer_block;
  /// The buffer a second-generation channel maximum reorders its result through.
  bool is_reorder_buffer = false;
  /// Which work buffer of the first-generation assembler the tensor is (0 the reorder save
  /// buffer, 1 the convolution save buffer); -1 for every other tensor.
  int32_t workaround_buffer_index = -1;

  // ---- Elementwise shift literals ----
  /// An int8 shift literal holding one value per channel (the elementwise lowering sets it).
  bool is_channel_vector = false;

  // ---- Marks read by the layer groups ----
  /// The tensor is best held whole in SRAM for the whole layer group.
  bool whole_in_sram_hint = false;
  /// First generation: the tensor must be held whole in SRAM for the whole layer group.
  bool q7_whole_in_sram = false;
  /// Set once the layer groups' field marking has seen the tensor; a group expects it clear.
  bool field_marked = false;
  /// A feature read by an instruction is held to the march's maximum input dims.
  bool limit_input_size = false;

  bool skip_alignment_check() const { return stage_flags[kSkipAlignmentCheck]; }
  bool encoded() const { return stage_flags[kEncoded]; }

  // ---- Second-generation compression ----
  /// The dimensions of the separately compressed parts of a root tensor; empty: one part.
  std::vector<T4<uint32_t>> compressed_parts;

  // ---- Rigid weights ----
  /// Set by Tensor::MarkRigid.
  bool rigid() const { return stage_flags[kIsRigid]; }
  /// The weight a reordered (rigid) weight was made from; empty for any other tensor.
  std::shared_ptr<Tensor> rigid_weight_source;

  // ---- Read by the first-generation instruction generators ----
  /// Per axis (n, h, w, c): the c flag marks the feature and output of a convolution whose 4 real
  /// channels are computed as 8.
  std::array<uint8_t, 4> axis_flags{0, 0, 0, 0};
  /// Where a model output is written inside a larger DDR output: entry 0 the column offset, entry
  /// 1 the row offset.
  std::vector<int32_t> output_offset{0, 0, 0, 0};

  /// The checks that guard cloning and detaching: the owner is alive, is a root and holds this
  /// record; the dimension vector and mapper agree in length; both minimum alignments (the
  /// load/store one unless skip_alignment_check) are multiples of the layout block; only a model
  /// input has a non-zero input source and non-features keep the normal role; at most one of the
  /// native, reduced, packet-compressed and compressed marks; a DDR-sharing target only without
  /// sharers; the fold partner is not the owner.
  bool IsConsistentWithOwner() const;
  /// The same checks with the owner expected to be `root`, which the caller holds: false unless
  /// `root` is the owner. Takes no reference of its own to the owner.
  bool IsConsistentWithOwner(const std::shared_ptr<Tensor>& root) const;
};

}  // namespace qxdk
