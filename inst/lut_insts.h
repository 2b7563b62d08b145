// The table instructions: lookup-table activation, stepwise fit, softmax and its division by the
// channel sum, and layer normalisation.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "common/lut_attr.h"
#include "inst/inst.h"
#include "inst/inst_class_macros.h"
#include "inst/squanti_inst.h"

namespace qxdk {

/// The piecewise table parameters of a lookup-table instruction: a dense and a sparse table with
/// their affine parameters, the two linear tails and the input range.
struct LutParams {
  int32_t dense_shift = 0;
  int32_t dense_scale = 0;
  int32_t dense_beta = 0;
  int32_t dense_min = 0;
  int32_t dense_max = 0;
  std::vector<int32_t> dense_table;
  int32_t sparse_shift = 0;
  int32_t sparse_scale = 0;
  int32_t sparse_beta = 0;
  int32_t sparse_min = 0;
  int32_t sparse_max = 0;
  std::vector<int32_t> sparse_table;
  int32_t left_shift = 0;
  int32_t left_scale = 0;
  int32_t left_beta = 0;
  int32_t right_shift = 0;
  int32_t right_scale = 0;
  int32_t right_beta = 0;
  int32_t x_min = 0;
  int32_t x_max = 0;
  uint8_t enable_symmetry = 0;
  uint8_t symmetry_flag = 0;
  int32_t lut_kind = 0;  ///< -1 tanh; 1 the exp, log and sigmoid tables
  int32_t symmetry_value = 0;
  int32_t idx_bits = 0;
  uint8_t share_table = 0;
  uint8_t pointwise_shift = 0;
  float dense_min_float = 0.0f;
  float dense_max_float = 0.0f;
  float sparse_min_float = 0.0f;
  float sparse_max_float = 0.0f;
  float x_min_float = 0.0f;
  float x_max_float = 0.0f;
  uint8_t use_float_min_max = 0;
};

/// Lookup-table activation; one feature input, one output.
class LutInst : public Inst {
 public:
  /// `attr` may be null; the parameters start zero.
  LutInst(std::string name, std::shared_ptr<Tensor> in, std::shared_ptr<Tensor> out,
          std::shared_ptr<lut::LutAttrForTnx> attr);

  QXDK_INST_CLASS_OPERATIONS();

  // ---- ROI inference ----
  std::vector<Roi> InferAlignedRoiBackward(const std::vector<Roi>& output_rois,
                                           const RoiInferOptions& options) const override;

  // Small per-class operations.
  void SetOutputKind() override;
  bool IsPointwise(uint32_t input) const override;
  bool IsPointwiseStyleInput(uint32_t input) const override;

  // Shape inference, dim-vector legality and SRAM sharing.
  void InferShape() override;
  bool IsShapePreserving() const override;

  LutParams params;
  std::shared_ptr<lut::LutAttrForTnx> lut_attr;  ///< the encoded table for the target; shared by clones
};

/// A LutInst with `lut_params` and no encoded table.
std::shared_ptr<LutInst> MakeLutInst(std::string name, std::shared_ptr<Tensor> in, std::shared_ptr<Tensor> out,
                                     const LutParams& lut_params);

/// A step function given by a boundary table; inputs feature and table, one output.
class StepwiseFitInst : public Inst {
 public:
  /// Boundaries of a table: none, or this many.
  static constexpr size_t kBoundaryCount = 255;
  /// Output values of a table: one per interval.
  static constexpr size_t kValueCount = 256;

  using Inst::Inst;

  QXDK_INST_CLASS_OPERATIONS();

  // Small per-class operations.
  void SetOutputKind() override;
  bool IsStepwiseFitIdentity() const override;
  T4<uint32_t> GetBlockUnit() const override;
  std::array<int32_t, 4> GetQ7TilingFlags(const Tensor* tensor, const T4<uint32_t>& tile, uint32_t first_row,
                                          const MarchConfig& march) const override;
  bool IsPointwise(uint32_t input) const override;
  bool IsPointwiseStyleInput(uint32_t input) const override;

  // Shape inference, dim-vector legality and SRAM sharing.
  void InferShape() override;
  bool IsShapePreserving() const override;
  bool CheckDimConsistency() const override;
  std::vector<std::vector<int32_t>> GetPreferredDimVectorMappers() const override;

  /// Takes `table` after checking it (both failures end the program with status 2).
  void SetBoundaryTable(std::vector<int32_t> table);
  /// Takes `values` when there is one per interval; otherwise keeps the old ones and returns false.
  bool SetStepwiseValues(std::vector<int8_t> values);

  /// True when each value of the table differs from the one before it (from 0 before the first)
  /// by an int8: the table is then the sum of its rises at the inputs where they occur.
  bool HasInt8Rises() const;

  std::vector<int32_t> boundary_table_;  ///< empty, or kBoundaryCount strictly increasing values
  std::vector<int8_t> stepwise_values_;  ///< the output value of each interval
  uint32_t fit_mode_ = 0;                ///< 0 direct, 1 computed through a convolution (first generation)
};

/// A StepwiseFitInst of exactly one input and one output, with the output kind of its input.
std::shared_ptr<StepwiseFitInst> MakeStepwiseFitInst(std::string name, std::vector<std::shared_ptr<Tensor>> ins,
                                                     std::vector<std::shared_ptr<Tensor>> outs);

/// Softmax; one feature input plus optional table inputs, one output.
class SoftmaxOutputInst : public Inst, public SQuantiInst {
 public:
  using Inst::Inst;
  QXDK_INST_CLASS_OPERATIONS();

  // Small per-class operations.
  bool IsPointwise(uint32_t input) const override;
  bool IsPointwiseStyleInput(uint32_t input) const override;

  // Shape inference, dim-vector legality and SRAM sharing.
  void InferShape() override;

  int8_t softmax_flag_a_ = 0;
  int8_t softmax_flag_b_ = 0;
  bool preserve_shape_ = false;
  uint8_t max_value_only_ = 0;  ///< non-zero: the output has one channel
  std::vector<int32_t> exp_table_;
  int8_t exp_shift_ = 0;
  uint32_t softmax_param_a_ = 0;
  int32_t softmax_param_b_ = 0;
  int32_t softmax_param_c_ = 0;
  std::shared_ptr<lut::LutAttrForTnx> softmax_lut_;  ///< the encoded table for the target, or null
  int32_t softmax_param_d_ = 0;

  // The exponent table's classification, set by the first-generation exponent-table pass.
  int32_t exp_table_type_ = 0;    ///< element type of the table values: 0 undecided, 1 int8, 7 uint8 stored less 128
  int32_t exp_sum_offset_ = 0;    ///< of a uint8 table: 128 x the input's channels
  int32_t exp_value_offset_ = 0;  ///< of a uint8 table: 128
};

/// Division by the channel sum, run on the CPU.
class SoftmaxDivSumInst : public Inst {
 public:
  using Inst::Inst;
  QXDK_INST_CLASS_OPERATIONS();

  // ---- Instruction queries ----
  bool IsCpuOnly() const override;

  // ---- Operations used by the graph passes ----
  /// Output kind 1 on the first output, as a convolution's; the output must be a root.
  void SetOutputKind() override;

  bool max_value_only_ = false;  ///< the output has one channel; input 0 is read over all channels
};

/// Layer normalisation.
class LayerNormInst : public Inst, public SQuantiInst {
 public:
  using Inst::Inst;
  QXDK_INST_CLASS_OPERATIONS();

  // Shape inference, dim-vector legality and SRAM sharing.
  void InferShape() override;

  int32_t layer_norm_param_ = 0;
  std::vector<int16_t> gamma_values_;
  std::vector<int16_t> beta_values_;
  std::vector<int8_t> gamma_shifts_;
  std::vector<int8_t> beta_shifts_;
};

// ---- The convolution form of the stepwise fit ----
/// A five-axis region, (n, h, w, d, c) each, of the 3-D convolution rule.
struct Roi5D {
  std::array<int32_t, 5> coord{};
  std::array<int32_t, 5> size{};
};

/// The regions of the chain of convolutions that evaluates a stepwise fit on the first generation.
struct StepwiseFitConvParams {
  bool channel_major = false;
  Roi output_region;
  Roi input_view;
  std::array<Roi, 3> stage_views;
  Roi result_view;
  Roi output_region_copy;
  std::array<Roi, 3> weight_blocks;
  std::array<Roi, 3> bias_blocks;
  std::vector<Roi> buffer_rois;  ///< the three stage views, the weight and the bias buffers
  std::array<int64_t, 7> constants{};
};

/// The convolution-form regions for one output ROI. In the form of `rises` (a table of int8 rises)
/// the second buffer holds only the result, as no stage writes 1024 channels into it.
StepwiseFitConvParams BuildStepwiseFitParams(const Roi& o, bool rises);

}  // namespace qxdk
