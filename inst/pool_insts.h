// The pooling and reduction instructions: window pooling, mean and sum along one axis, and the
// channel sum and channel maximum.
#pragma once

#include <cstdint>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "inst/inst.h"
#include "inst/inst_class_macros.h"
#include "inst/squanti_inst.h"
#include "inst/stencil2d_inst.h"

namespace qxdk {

/// Two-dimensional pooling: one feature input, one feature output.
class PoolingInst : public Inst, public SQuantiInst, public Stencil2DInst {
 public:
  /// `mode`: 0 maximum, 1 average, 2 global average.
  PoolingInst(std::string name, std::shared_ptr<Tensor> in, std::shared_ptr<Tensor> out,
              const HwPair<uint32_t>& kernel_hw, const HwPair<int32_t>& padding_hw, const HwPair<uint32_t>& stride_hw,
              int32_t mode);

  QXDK_INST_CLASS_OPERATIONS();

  // ---- Instruction queries ----
  void SetOutputKind() override;
  bool IsGlobalPooling() const override;
  bool IsInt16PoolingMode() const override;
  bool IsLargeGlobalPooling() const override;
  T4<uint32_t> GetBlockUnit() const override;

  // Shape inference, dim-vector legality and SRAM sharing.
  void InferShape() override;
  void GetWindowParams(WindowParams& params) const override;

  int32_t pooling_mode_ = 0;
  int32_t pooling_option_a_ = 0;   ///< the pad mode: 0 constant padding, 1 the border value repeated
  uint32_t avg_shift_ = 0;         ///< the result right shift: of the fixed-point reciprocal of the window area
  uint32_t pooling_option_b_ = 0;  ///< the right shift of the window sum of a global average
  uint32_t avg_multiplier_ = 1;    ///< fixed-point reciprocal of the window area
  bool pooling_flag_a_ = false;    ///< rounding of the scale-quantised output
  bool pooling_flag_b_ = false;    ///< the heat-map form of maximum pooling
  bool pooling_flag_c_ = false;
  bool ceil_mode_ = false;  ///< the output size rounds up

  // ROI inference of the class beyond the math rule.
  std::vector<Roi> InferAlignedRoiBackward(const std::vector<Roi>& output_rois,
                                           const RoiInferOptions& options) const override;
  std::vector<Roi> InferMathRoiForward(const std::vector<Roi>& input_rois,
                                       const RoiInferOptions& options) const override;
  /// The two buffer ROIs of an int8 global average pooling over `tensor` (its own real dims).
  static std::vector<Roi> GetGlobalAverageBufferRois(const Tensor& tensor);
};

/// Mean along one axis; one feature input, one output. Both tensors need uniform scales.
class MeanInst : public Inst, public SQuantiInst {
 public:
  MeanInst(std::string name, int32_t axis, std::shared_ptr<Tensor> in, std::shared_ptr<Tensor> out);

  QXDK_INST_CLASS_OPERATIONS();

  // ---- Instruction queries ----
  void SetOutputKind() override;

  // Shape inference, dim-vector legality and SRAM sharing.
  void InferShape() override;
  bool IsShapePreserving() const override;
  bool CheckDimConsistency() const override;

  int32_t axis_ = 0;                                           ///< 0 N, 1 H, 2 W, 3 C
  uint32_t dim_index_ = std::numeric_limits<uint32_t>::max();  ///< reduced dim-vector entry; all ones: not known yet
};

/// Sum along one axis.
class SumInst : public Inst, public SQuantiInst {
 public:
  using Inst::Inst;

  QXDK_INST_CLASS_OPERATIONS();

  // ---- Instruction queries ----
  void SetOutputKind() override;

  // Shape inference, dim-vector legality and SRAM sharing.
  bool IsShapePreserving() const override;
  bool CheckDimConsistency() const override;

  int32_t reduce_dim_index = std::numeric_limits<int32_t>::max();  ///< reduced dim-vector entry; INT32_MAX: not given
  int32_t param_b = 0;                                             ///< the work mode: 0, or 1 with a second input
  uint32_t param_c = 0;
  int32_t reduce_direction = 0;  ///< 0 N, 1 H, 2 W, 3 C
  int32_t right_shift = -1;      ///< of the accumulated sum; -1: not set yet
};

/// Sum over the channels; inputs the feature and two parameter tensors, one output.
class ChannelSumInst : public Inst {
 public:
  ChannelSumInst(std::string name, std::shared_ptr<Tensor> in, std::shared_ptr<Tensor> out);

  QXDK_INST_CLASS_OPERATIONS();

  // Small per-class operations.
  void SetOutputKind() override;
  bool IsPointwise(uint32_t input) const override;

  // Shape inference, dim-vector legality and SRAM sharing.
  void InferShape() override;

  uint32_t param = 0xFFFFFFFFu;  ///< all ones: not set
};

std::shared_ptr<ChannelSumInst> MakeChannelSumInst(std::string name, std::shared_ptr<Tensor> in,
                                                   std::shared_ptr<Tensor> out);

// The maker the mean converters and front ends share.
/// A shared MeanInst reducing `direction` (0 N, 1 H, 2 W, 3 C) of `in` into `out`; the
/// constructor's scale checks apply.
std::shared_ptr<MeanInst> MakeMeanInst(std::string name, int32_t direction, std::shared_ptr<Tensor> in,
                                       std::shared_ptr<Tensor> out);

/// Maximum and its index over groups of channels; one feature input, one output of kind 5.
class ChannelMaxInst : public Inst {
 public:
  enum ReturnChoice : int32_t {
    INDEX_ONLY = 1,       ///< one output channel per group
    VALUE_ONLY = 2,       ///< one output channel per group
    INDEX_AND_VALUE = 3,  ///< two output channels per group
  };

  ChannelMaxInst(std::string name, std::shared_ptr<Tensor> in, std::shared_ptr<Tensor> out);

  QXDK_INST_CLASS_OPERATIONS();

  // ---- ROI inference ----
  std::vector<Roi> InferTouchingRoiBackward(const std::vector<Roi>& output_rois,
                                            const RoiInferOptions& options) const override;

  // Small per-class operations.
  bool IsPointwise(uint32_t input) const override;
  void SetOutputKind() override;
  /// On a second-generation march an output of one channel keeps its kind.
  void SetOutputKind(const MarchConfig* march);

  // Shape inference, dim-vector legality and SRAM sharing.
  void InferShape() override;
  bool IsShapePreserving() const override;
  bool CheckDimConsistency() const override;

  int32_t return_choice = INDEX_AND_VALUE;
  uint8_t run_length_encoding = 0;
  int32_t class_offset = 0;   ///< added to the returned indices
  uint32_t group_number = 1;  ///< input and output C must be multiples of it
  int32_t reserved = 1;
  uint32_t channel_per_group = 0;
};

std::shared_ptr<ChannelMaxInst> MakeChannelMaxInst(std::string name, std::shared_ptr<Tensor> in,
                                                   std::shared_ptr<Tensor> out);

/// The channel maximum of a split channel: one value per batch and row.
class SplitChannelMaxOutInst : public Inst {
 public:
  using Inst::Inst;

  QXDK_INST_CLASS_OPERATIONS();

  // ---- Instruction queries ----
  /// The only output, a root, carries output kind 7.
  void SetOutputKind() override;
  /// (1, AlignCeil(H, q) / q, 1, 1) with q the rows of one 8 KiB unit of each batch entry of the
  /// output's aligned extent.
  T4<uint32_t> GetBlockUnit() const override;

  // Shape inference, dim-vector legality and SRAM sharing.
  void InferShape() override;
};

}  // namespace qxdk
