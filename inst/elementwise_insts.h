// The element-wise instructions: arithmetic of one to six inputs, activations, clamps,
// requantisation and element-type conversions.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "inst/inst.h"
#include "inst/inst_class_macros.h"
#include "inst/squanti_inst.h"

namespace qxdk {

/// An element-wise operation of one to six inputs; one output.
class ElementwiseInst : public Inst, public SQuantiInst {
 public:
  /// Operation codes with a fixed meaning; the others are numbered only.
  enum elementwise_mode_t : int32_t {
    ADD = 0,
    MUL = 1,
    SUB = 2,  ///< first input minus second
    DIV = 3,
    MUL_ADD = 4,  ///< A x B + C
    S_ADD = 12,   ///< 12 to 15 requantise with the SQuantiParam
    S_SUB = 13,
    S_MUL = 14,
    S_DIV = 15,
    AND = 18,
    OR = 19,
    XOR = 20,
    EQUAL = 21,
    NOT_EQUAL = 22,
    GREATER = 23,
    LESS = 24,
    GREATER_EQUAL = 25,
    LESS_EQUAL = 26,
    LOGICAL_SHIFT = 34,
    ARITHMETIC_SHIFT = 35,
    // The hardware forms the lowering passes rewrite into: the shift parameters follow the
    // operands as int8 literal inputs.
    SQUARE_ADD = 5,              ///< A x A + B
    MUL_ADD_WITH_SHIFTS = 6,     ///< MUL_ADD, then product, addend and output shifts
    SQUARE_ADD_WITH_SHIFTS = 7,  ///< SQUARE_ADD, then product, addend and output shifts
    Q7_BROADCAST_MUL = 8,
    Q7_BUFFERED_MUL = 9,
    Q7_BROADCAST_MUL_SQUANTI = 10,
    Q7_BUFFERED_MUL_SQUANTI = 11,
    ABS = 28,
    RSUB = 30,                       ///< second input minus first
    RSUB_WITH_SHIFTS = 31,           ///< RSUB, then add and output shifts
    ADD_WITH_SHIFTS = 32,            ///< ADD, then add and output shifts
    MUL_WITH_SHIFTS = 33,            ///< MUL, then output shifts
    LOGICAL_SHIFT_WITH_SHIFTS = 36,  ///< LOGICAL_SHIFT, then its shifts
    ARITH_SHIFT_WITH_SHIFTS = 37,    ///< ARITHMETIC_SHIFT, then its shifts
    SCALED_MUL_ADD = 38,
    SQUARE_WITH_SHIFTS = 39,  ///< A x A, then output shifts
    ABS_WITH_SHIFTS = 40,     ///< ABS, then its shifts
  };

  /// The number of inputs must be the one that `mode` needs.
  ElementwiseInst(std::string name, int32_t mode, std::vector<std::shared_ptr<Tensor>> ins,
                  std::shared_ptr<Tensor> out);

  QXDK_INST_CLASS_OPERATIONS();

  // ---- Instruction queries ----
  void SetOutputKind() override;
  bool IsPointwise(uint32_t input) const override;
  bool IsPointwiseStyleInput(uint32_t input) const override;
  T4<uint32_t> GetBlockUnit() const override;

  // Shape inference, dim-vector legality and SRAM sharing.
  void InferShape() override;
  bool IsShapePreserving() const override;
  bool CheckDimConsistency() const override;
  /// The feature operands of `mode`: 1, 2 or 3.
  int32_t GetOperandNumber() const;
  /// The full ROI list of modes 9 and 11 (six inputs, then the output) for the output region `output`.
  std::array<Roi, 7> MakeModeConfig(const Roi& output) const;

  // ---- ROI inference ----
  std::vector<Roi> InferTouchingRoiBackward(const std::vector<Roi>& output_rois,
                                            const RoiInferOptions& options) const override;
  std::vector<Roi> InferAlignedRoiBackward(const std::vector<Roi>& output_rois,
                                           const RoiInferOptions& options) const override;

  /// The inputs that operation `mode` needs, with the last input encoded or not. Code 29 and
  /// codes above 41 have no operation: the unreachable-code report.
  static uint32_t GetExpectedInputNumber(int32_t mode, bool last_input_encoded);

  // ---- Output shift ----
  /// The right shift of the result: first shift of input 0 plus the second shift of input 1 in
  /// the multiplying modes (1, 4, 14), else the larger of the two, minus the output's first shift.
  /// Computed on every call.
  int32_t GetOutputRightShift() const;

  int32_t mode = ADD;
  int32_t param = 0;
  uint8_t flag = 1;
};

std::shared_ptr<ElementwiseInst> MakeElementwiseInst(std::string name, int32_t mode,
                                                     std::vector<std::shared_ptr<Tensor>> ins,
                                                     std::shared_ptr<Tensor> out);

/// The regions of the four inputs of operations 8 and 10 for one output region, then the output
/// region: the feature, the per-channel row, the packed kernel, the channel column, the output.
std::array<Roi, 5> MakeBlockLayoutDescriptor(const Roi& output);

/// A polynomial per element or per channel; inputs feature, weight, bias and shift; one output.
class LinearPolynomial : public Inst {
 public:
  LinearPolynomial(std::string name, std::vector<std::shared_ptr<Tensor>> ins,
                   std::vector<std::shared_ptr<Tensor>> outs, uint32_t bits, bool channel_mode);

  QXDK_INST_CLASS_OPERATIONS();

  // ---- ROI inference ----
  std::vector<Roi> InferMathRoiForward(const std::vector<Roi>& input_rois,
                                       const RoiInferOptions& options) const override;

  // Shape inference, dim-vector legality and SRAM sharing.
  void InferShape() override;

  uint32_t precision = 8;  ///< bit precision
  int32_t output_channel_num = 3;
  /// One set of coefficients per channel; clear when one set is shared by all channels.
  bool is_channel_mode_ = false;
};

/// ReLU clipped at an upper bound.
class ReluX : public Inst {
 public:
  using Inst::Inst;
  QXDK_INST_CLASS_OPERATIONS();

  // Small per-class operations.
  bool IsPointwise(uint32_t input) const override;
  bool IsPointwiseStyleInput(uint32_t input) const override;

  // Shape inference, dim-vector legality and SRAM sharing.
  void InferShape() override;
  bool IsShapePreserving() const override;

  uint32_t relu_max_ = 0;

  // ROI inference of the class beyond the math rule.
  std::vector<Roi> InferMathRoiForward(const std::vector<Roi>& input_rois,
                                       const RoiInferOptions& options) const override;
};

/// Clamp to a range.
class ClampInst : public Inst {
 public:
  using Inst::Inst;
  QXDK_INST_CLASS_OPERATIONS();

  // Small per-class operations.
  bool IsPointwise(uint32_t input) const override;
  bool IsPointwiseStyleInput(uint32_t input) const override;

  // Shape inference, dim-vector legality and SRAM sharing.
  void InferShape() override;

  int32_t clamp_min_ = 0;
  int32_t clamp_max_ = 0;

  // ROI inference of the class beyond the math rule.
  std::vector<Roi> InferMathRoiForward(const std::vector<Roi>& input_rois,
                                       const RoiInferOptions& options) const override;
};

/// ReLU with a per-channel scale of the negative part; one feature input, one output.
class ScaleRelu : public Inst {
 public:
  using Inst::Inst;
  QXDK_INST_CLASS_OPERATIONS();

  // Small per-class operations.
  void SetOutputKind() override;
  bool IsPointwise(uint32_t input) const override;
  bool IsPointwiseStyleInput(uint32_t input) const override;

  // Shape inference, dim-vector legality and SRAM sharing.
  void InferShape() override;

  std::string scale_name_;        ///< the variable that holds the scales
  std::string scale_shift_name_;  ///< the variable that holds their shifts
  std::vector<int32_t> scale_values_;
  std::vector<int8_t> scale_shifts_;
  std::vector<int32_t> relu_values_a_;
  std::vector<int8_t> relu_shifts_a_;
  std::vector<int8_t> relu_shifts_b_;
  std::vector<int32_t> relu_values_b_;
  std::vector<int8_t> relu_shifts_c_;

  // ROI inference of the class beyond the math rule.
  std::vector<Roi> InferMathRoiForward(const std::vector<Roi>& input_rois,
                                       const RoiInferOptions& options) const override;
};

/// Requantisation of one input.
class RescaleInst : public Inst, public SQuantiInst {
 public:
  using Inst::Inst;
  QXDK_INST_CLASS_OPERATIONS();

  // ---- Instruction queries ----
  void SetOutputKind() override;

  // Shape inference, dim-vector legality and SRAM sharing.
  void InferShape() override;
  bool IsShapePreserving() const override;

  bool rescale_flag_ = false;
};

/// Element-wise minimum or maximum of two or more equally shaped features.
class MinMaxInst : public Inst {
 public:
  using Inst::Inst;
  QXDK_INST_CLASS_OPERATIONS();

  // ---- Construction and mapper legality (inst/min_max_inst.cpp) ----
  /// `is_max`: 1 maximum, 0 minimum; fewer than two inputs is an internal error.
  MinMaxInst(std::string name, std::vector<std::shared_ptr<Tensor>> ins, std::vector<std::shared_ptr<Tensor>> outs,
             int32_t is_max);
  /// Per input, the output dim-vector positions (not 1 in the output) where the input differs
  /// from the output at the same index or has no entry.
  std::vector<std::vector<bool>> GetMismatchMarks() const;
  bool CheckDimConsistency() const override;

  // Small per-class operations.
  bool IsPointwise(uint32_t input) const override;
  bool IsPointwiseStyleInput(uint32_t input) const override;

  // Shape inference, dim-vector legality and SRAM sharing.
  void InferShape() override;
  bool IsShapePreserving() const override;

  int32_t min_max_mode_ = 0;
};

/// Conversion of the element type.
class ElementTypeConversionInst : public Inst {
 public:
  using Inst::Inst;
  /// One input and one output; the conversion flag is set.
  ElementTypeConversionInst(std::string name, std::shared_ptr<Tensor> input, std::shared_ptr<Tensor> output);
  QXDK_INST_CLASS_OPERATIONS();

  // Small per-class operations.
  bool IsPointwise(uint32_t input) const override;

  // Shape inference, dim-vector legality and SRAM sharing.
  void InferShape() override;

  uint8_t conversion_flag = 0;
};

/// Byte-order conversion.
class ConvertEndianInst : public Inst {
 public:
  using Inst::Inst;
  QXDK_INST_CLASS_OPERATIONS();

  // ---- ROI inference ----
  std::vector<Roi> InferMathRoiForward(const std::vector<Roi>& input_rois,
                                       const RoiInferOptions& options) const override;

  // Small per-class operations.
  bool IsPointwise(uint32_t input) const override;
  bool IsPointwiseStyleInput(uint32_t input) const override;

  // Shape inference, dim-vector legality and SRAM sharing.
  void InferShape() override;
};

/// Conversion between int8 and uint8 data.
class ConvertBetweenInt8AndUint8 : public Inst {
 public:
  // Construction with its output-count check (inst/layer_inst_construction.cpp).
  ConvertBetweenInt8AndUint8(std::string name, std::vector<std::shared_ptr<Tensor>> ins,
                             std::vector<std::shared_ptr<Tensor>> outs);
  QXDK_INST_CLASS_OPERATIONS();

  // ---- ROI inference ----
  std::vector<Roi> InferTouchingRoiBackward(const std::vector<Roi>& output_rois,
                                            const RoiInferOptions& options) const override;
  std::vector<Roi> InferAlignedRoiBackward(const std::vector<Roi>& output_rois,
                                           const RoiInferOptions& options) const override;
  std::vector<Roi> InferMathRoiForward(const std::vector<Roi>& input_rois,
                                       const RoiInferOptions& options) const override;

  // Small per-class operations.
  bool IsPointwise(uint32_t input) const override;
  bool IsPointwiseStyleInput(uint32_t input) const override;

  // Shape inference, dim-vector legality and SRAM sharing.
  void InferShape() override;
};

/// Conversion of a gradient image: narrows the 32-bit gradients of a convolution into the
/// four-byte-per-pixel gradient output.
class ConvertGradientInst : public Inst {
 public:
  /// Inputs: the int32 gradient feature, the narrowing weight, the narrowing bias and a buffer;
  /// one output. Other counts, or a first input that is not int32, are internal errors.
  ConvertGradientInst(std::string name, std::vector<std::shared_ptr<Tensor>> ins,
                      std::vector<std::shared_ptr<Tensor>> outs);
  QXDK_INST_CLASS_OPERATIONS();

  // ---- ROI inference ----
  std::vector<Roi> InferMathRoiForward(const std::vector<Roi>& input_rois,
                                       const RoiInferOptions& options) const override;

  // Small per-class operations.
  T4<uint32_t> GetComputeDim() const override;

  // Shape inference, dim-vector legality and SRAM sharing.
  void InferShape() override;
};

}  // namespace qxdk
