// The instructions that rearrange a tensor's elements in SRAM: transposes, padding, slices,
// rolls, crops, gathers and scatters, channel shuffles, space-batch moves, dilation, folding,
// interleaving, flattening, tiling and broadcasting.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "common/t4.h"
#include "inst/inst.h"
#include "inst/inst_class_macros.h"

namespace qxdk {

/// Permutation of one tensor's axes.
class TransposeInst : public Inst {
 public:
  TransposeInst(std::string name, std::shared_ptr<Tensor> in, std::shared_ptr<Tensor> out);
  QXDK_INST_CLASS_OPERATIONS();

  // ---- Instruction queries ----
  bool IsLayoutFlexible() const override;
  T4<uint32_t> GetComputeDim() const override;

  // Shape inference, dim-vector legality and SRAM sharing.
  void InferShape() override;
  bool IsShapePreserving() const override;
  bool CheckDimConsistency() const override;
  /// Sets perm_ (a permutation of 0 to 3) and perm_vector_, its form over the input's dim vector.
  void SetPerm(const std::vector<uint32_t>& perm);

  // ---- Permutation over the dim vector (inst/transpose_perm_vector.cpp) ----
  /// Stores `perm` (one entry per real axis of the output) as perm_vector_ and derives perm_ from
  /// it: directly up to rank 4; above it through the input's mapper, when perm_ is already set or
  /// `force` is. A list that is not a permutation of 0 to rank - 1 is the user's error.
  void SetPermVector(const std::vector<uint32_t>& perm, bool force);
  /// perm_vector_; empty is the internal error "SetPermVector first".
  const std::vector<uint32_t>& GetPermVector() const;
  /// perm_ when set, else perm_vector_; both empty is "SetPermVector or SetPerm first".
  const std::vector<uint32_t>& GetPerm() const;

  std::vector<uint32_t> perm_;         ///< permutation of N, H, W, C
  std::vector<uint32_t> perm_vector_;  ///< permutation of the dim-vector entries
  int32_t buffer_mode_ = 0;            ///< 0 no buffer input; 1 and 2 one buffer input
};

// ---- Creation used by the layer conversion and the passes (inst/layer_inst_construction.cpp) ----
/// A new transpose from `in` to `out`; both permutations empty until set.
std::shared_ptr<TransposeInst> MakeTransposeInst(std::string name, std::shared_ptr<Tensor> in,
                                                 std::shared_ptr<Tensor> out);

/// Padding of one feature (plus optional SRAM buffer inputs).
class PadInst : public Inst {
 public:
  PadInst(std::string name, std::shared_ptr<Tensor> in, std::shared_ptr<Tensor> out);
  QXDK_INST_CLASS_OPERATIONS();

  // Small per-class operations.
  bool IsLayoutFlexible() const override;
  bool IsSupportedByMarch(const MarchConfig& march) const override;
  bool IsPointwise(uint32_t input) const override;
  bool IsPointwiseStyleInput(uint32_t input) const override;

  // Shape inference, dim-vector legality and SRAM sharing.
  void InferShape() override;

  int32_t pad_mode_ = 0;  ///< 0 constant, 1 edge
  int32_t pad_value_ = 0;
  std::vector<uint32_t> pad_before_;  ///< per dim-vector entry
  std::vector<uint32_t> pad_after_;

  // ---- Queries of the pad passes ----
  /// Whether the padding before (or, when given, after) the dims mapped to H or W is non-zero; an
  /// axis missing from the input's dimension mapper throws std::out_of_range.
  bool IsPaddedOnHW() const;

  // ROI inference of the class beyond the math rule.
  std::vector<Roi> InferTouchingRoiBackward(const std::vector<Roi>& output_rois,
                                            const RoiInferOptions& options) const override;
  std::vector<Roi> InferMathRoiForward(const std::vector<Roi>& input_rois,
                                       const RoiInferOptions& options) const override;
  /// Whether the pad pads the N (or C) axis: that axis's entry of either pad list is non-zero.
  bool IsPaddedOnN() const;
  bool IsPaddedOnC() const;
};

/// The index of the first entry of the first input's dimension mapper that folds into `axis`
/// (0 N, 1 H, 2 W, 3 C); -1 when none does.
int32_t FindIndexInInstIntList(const Inst& inst, int32_t axis);

std::shared_ptr<PadInst> MakePadInst(std::string name, std::shared_ptr<Tensor> in, std::shared_ptr<Tensor> out);

/// A slice of the input written into a window of the output.
class SliceFillInst : public Inst {
 public:
  SliceFillInst(std::string name, std::vector<std::shared_ptr<Tensor>> ins, std::vector<std::shared_ptr<Tensor>> outs,
                const T4<int32_t>& begin, const T4<int32_t>& end, const T4<int32_t>& step,
                const T4<int32_t>& output_begin, const T4<int32_t>& output_end, const T4<int32_t>& output_step);
  QXDK_INST_CLASS_OPERATIONS();

  // ---- Instruction queries ----
  int32_t GetMustInPlaceInputIndex(const MarchConfig& march) const override;
  std::array<int32_t, 4> GetDirectionFlags() const override;
  bool IsSupportedByMarch(const MarchConfig& march) const override;

  // Shape inference, dim-vector legality and SRAM sharing.
  void InferShape() override;
  bool IsShapePreserving() const override;
  bool CheckDimConsistency() const override;
  /// Resolves the -1 sentinels of `begin`, `end` and `step` against `input` and clamps `end` to it.
  void NormalizeSliceParams(const T4<uint32_t>& input, T4<int32_t>& begin, T4<int32_t>& end, T4<int32_t>& step) const;

  /// -1 stands for 0, the input extent and 1 respectively; the end is exclusive.
  T4<int32_t> begin_;
  T4<int32_t> end_;
  T4<int32_t> step_;
  T4<int32_t> output_begin_;  ///< the window written in the output
  T4<int32_t> output_end_;
  T4<int32_t> output_step_;
  /// The same six over the dim-vector entries, for more than four dimensions.
  std::array<std::vector<uint32_t>, 6> slice_vectors_;
  std::vector<uint32_t> slice_dims_;  ///< the dim-vector entries that are sliced
  int32_t work_mode_ = 0;

  /// Rebuilds the six four-axis parameters from slice_vectors_ through input 0's mapper
  /// (inst/dim_vector_fold.cpp): starts fold with an unmapped axis at 0, the others as extents.
  void DeriveFourAxisParams();

  // ROI inference of the class beyond the math rule.
  std::vector<Roi> InferTouchingRoiBackward(const std::vector<Roi>& output_rois,
                                            const RoiInferOptions& options) const override;
  std::vector<Roi> InferMathRoiForward(const std::vector<Roi>& input_rois,
                                       const RoiInferOptions& options) const override;
  std::string DescribeRestrictions() const override;
  Roi GetInputRoiForTensor(const Tensor* tensor) const override;
};

std::shared_ptr<SliceFillInst> MakeSliceFillInst(std::string name, std::vector<std::shared_ptr<Tensor>> ins,
                                                 std::vector<std::shared_ptr<Tensor>> outs, const T4<int32_t>& begin,
                                                 const T4<int32_t>& end, const T4<int32_t>& step,
                                                 const T4<int32_t>& output_begin, const T4<int32_t>& output_end,
                                                 const T4<int32_t>& output_step);

/// Rolls elements along axes.
class RollInst : public Inst {
 public:
  RollInst(std::string name, std::vector<std::shared_ptr<Tensor>> ins, std::vector<std::shared_ptr<Tensor>> outs,
           const std::vector<int32_t>& shifts, const std::vector<uint32_t>& axes);
  QXDK_INST_CLASS_OPERATIONS();

  // Shape inference, dim-vector legality and SRAM sharing.
  bool IsShapePreserving() const override;
  bool CheckDimConsistency() const override;

  std::vector<int32_t> shifts_;  ///< per rolled axis
  std::vector<uint32_t> axes_;
  /// Made by the legalisation of rolls over five or more dimensions: `axes_` are already the four
  /// axes, although the input keeps its longer dim vector, so a later sweep leaves it alone.
  bool legalized_ = false;
};

class CropInst : public Inst {
 public:
  using Inst::Inst;
  QXDK_INST_CLASS_OPERATIONS();

  std::vector<uint32_t> crop_params_;  ///< the window: left (W offset), top (H offset), right, bottom
};

class GatherInst : public Inst {
 public:
  using Inst::Inst;
  QXDK_INST_CLASS_OPERATIONS();

  // ---- Set by the layer conversion: the normalisation bounds of the normalised columns ----
  std::vector<float> norm_range_;

  std::vector<float> gather_values_a_;
  std::vector<float> gather_values_b_;
  std::vector<uint32_t> gather_list_c_;
  std::vector<int32_t> gather_list_d_;
  uint32_t gather_param_a_ = 0;
  uint32_t gather_param_b_ = 0;
};

class OnnxGatherInst : public Inst {
 public:
  using Inst::Inst;
  QXDK_INST_CLASS_OPERATIONS();

  std::vector<uint32_t> indices_;
  std::vector<uint32_t> gather_shape_;
  uint32_t axis_ = 0;
  uint32_t gather_param_a_ = 0;
  uint32_t gather_param_b_ = 0;
};

class GatherElementsInst : public Inst {
 public:
  using Inst::Inst;
  QXDK_INST_CLASS_OPERATIONS();

  // ---- Instruction queries ----
  void SetOutputKind() override;

  // Shape inference, dim-vector legality and SRAM sharing.
  bool IsShapePreserving() const override;
  bool CheckDimConsistency() const override;

  uint32_t axis_ = 0;
};

class ScatterInst : public Inst {
 public:
  using Inst::Inst;
  QXDK_INST_CLASS_OPERATIONS();
};

/// Channel shuffle: one input, the shuffle table as a literal input, one output.
class ShuffleInst : public Inst {
 public:
  /// With the index of SetShuffleIndex.
  ShuffleInst(std::string name, std::shared_ptr<Tensor> in, std::shared_ptr<Tensor> out,
              std::vector<int32_t> shuffle_index);
  ShuffleInst(std::string name, std::shared_ptr<Tensor> in, std::shared_ptr<Tensor> out);
  QXDK_INST_CLASS_OPERATIONS();

  // Small per-class operations.
  TensorIndexPairs GetSramSharingPairs(sram_sharing_category_t category, const MarchConfig* march) const override;
  T4<uint32_t> GetComputeDim() const override;
  bool IsPointwise(uint32_t input) const override;

  // Shape inference, dim-vector legality and SRAM sharing.
  void InferShape() override;

  /// Stores the input channel of each output channel (one per channel of the first input's
  /// root) and rebuilds channel_ranges_.
  void SetShuffleIndex(std::vector<int32_t> shuffle_index);
  /// True when the input's C is a multiple of 4 and every run starts at a multiple of 4 and
  /// covers a number of channels that is not a multiple of 4.
  bool HasAlignedRanges() const;

  int32_t axis_ = 3;
  std::vector<int32_t> shuffle_index_;
  /// The runs of consecutive input channels of shuffle_index_, in output order: (first, last).
  std::vector<std::pair<int32_t, int32_t>> channel_ranges_;
  bool shuffle_flag_ = true;  ///< the compute extent is the output's, else N, H, W, 1
};

class BatchToSpaceInst : public Inst {
 public:
  using Inst::Inst;
  // Construction from one input and one output (inst/layer_inst_construction.cpp).
  BatchToSpaceInst(std::string name, std::shared_ptr<Tensor> in, std::shared_ptr<Tensor> out);
  QXDK_INST_CLASS_OPERATIONS();

  // ---- Instruction queries ----
  T4<uint32_t> GetComputeDim() const override;

  // Shape inference, dim-vector legality and SRAM sharing.
  void InferShape() override;

  uint32_t block_h_ = 2;
  uint32_t block_w_ = 2;
};

class SpaceToBatchInst : public Inst {
 public:
  using Inst::Inst;
  // Construction from one input and one output (inst/layer_inst_construction.cpp).
  SpaceToBatchInst(std::string name, std::shared_ptr<Tensor> in, std::shared_ptr<Tensor> out);
  QXDK_INST_CLASS_OPERATIONS();

  // ---- Instruction queries ----
  T4<uint32_t> GetComputeDim() const override;

  // Shape inference, dim-vector legality and SRAM sharing.
  void InferShape() override;

  uint32_t block_h_ = 2;
  uint32_t block_w_ = 2;
};

/// Dilation of one feature by inserting elements.
class DilateInst : public Inst {
 public:
  DilateInst(std::string name, std::shared_ptr<Tensor> in, std::shared_ptr<Tensor> out,
             const HwPair<uint32_t>& dilation_hw, uint32_t type);
  QXDK_INST_CLASS_OPERATIONS();

  // ---- ROI inference ----
  std::vector<Roi> InferMathRoiForward(const std::vector<Roi>& input_rois,
                                       const RoiInferOptions& options) const override;

  // ---- Instruction queries ----
  T4<uint32_t> GetComputeDim() const override;

  HwPair<uint32_t> dilation{1, 1};
  uint32_t element_type = ELEMENT_TYPE_INT8;  ///< int8 or uint8
};

class FoldInst : public Inst {
 public:
  using Inst::Inst;
  QXDK_INST_CLASS_OPERATIONS();

  // Small per-class operations.
  bool IsPointwise(uint32_t input) const override;
  bool IsPointwiseStyleInput(uint32_t input) const override;

  uint32_t fold_param = 0;  ///< the fold factor
};

/// Interleaves four equally shaped inputs into one output.
class CompositeInst : public Inst {
 public:
  CompositeInst(std::string name, std::vector<std::shared_ptr<Tensor>> ins, std::shared_ptr<Tensor> out);
  /// One input, one output; mode 0 and factors 2 x 2 until the creator sets its own.
  CompositeInst(std::string name, std::shared_ptr<Tensor> in, std::shared_ptr<Tensor> out);
  QXDK_INST_CLASS_OPERATIONS();

  // ---- Instruction queries ----
  T4<uint32_t> GetComputeDim() const override;

  // Shape inference, dim-vector legality and SRAM sharing.
  void InferShape() override;
  TensorIndexPairs GetSramSharingPairs(sram_sharing_category_t category, const MarchConfig* march) const override;

  // ROI inference of the class beyond the math rule.
  std::vector<Roi> InferMathRoiForward(const std::vector<Roi>& input_rois,
                                       const RoiInferOptions& options) const override;

  int32_t mode = 0;
  int32_t factor_h = 2;  ///< the output is the input extent times the factors
  int32_t factor_w = 2;
};

class QuantiFlattenInst : public Inst {
 public:
  using Inst::Inst;
  QXDK_INST_CLASS_OPERATIONS();

  // Shape inference, dim-vector legality and SRAM sharing.
  void InferShape() override;

  // ROI inference of the class beyond the math rule.
  std::vector<Roi> InferMathRoiForward(const std::vector<Roi>& input_rois,
                                       const RoiInferOptions& options) const override;
};

std::shared_ptr<QuantiFlattenInst> MakeQuantiFlattenInst(const std::string& name, const std::shared_ptr<Tensor>& in,
                                                         const std::shared_ptr<Tensor>& out);

class RleInst : public Inst {
 public:
  using Inst::Inst;
  QXDK_INST_CLASS_OPERATIONS();

  // Shape inference, dim-vector legality and SRAM sharing.
  void InferShape() override;
};

class ResizeInputInst : public Inst {
 public:
  using Inst::Inst;
  QXDK_INST_CLASS_OPERATIONS();

  // Shape inference, dim-vector legality and SRAM sharing.
  void InferShape() override;

  // ROI inference of the class beyond the math rule.
  std::vector<Roi> InferMathRoiForward(const std::vector<Roi>& input_rois,
                                       const RoiInferOptions& options) const override;
};

class TileInst : public Inst {
 public:
  using Inst::Inst;
  QXDK_INST_CLASS_OPERATIONS();

  // ---- Layer-group queries ----
  /// The one axis (0 N, 1 H, 2 W, 3 C) along which input 0 and output 0 differ; any other
  /// number of differing axes is an internal error.
  uint32_t GetTileDirection() const;
  // Shape inference, dim-vector legality and SRAM sharing.
  void InferShape() override;
  bool IsShapePreserving() const override;
  bool CheckDimConsistency() const override;
};

class BroadcastInst : public Inst {
 public:
  using Inst::Inst;
  QXDK_INST_CLASS_OPERATIONS();

  // ---- Operations used by the graph passes ----
  /// 0: the first input shares its storage with the output.
  int32_t GetMustInPlaceInputIndex(const MarchConfig& march) const override;
};

}  // namespace qxdk
