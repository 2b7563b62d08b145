// The matrix products: the matrix multiply with its optional summand and the general product.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "inst/inst.h"
#include "inst/inst_class_macros.h"
#include "inst/squanti_inst.h"

namespace qxdk {

/// Matrix product; inputs A, B and buffers, with an output-shaped summand when has_sumin_.
class MatrixMultiplyInst : public Inst, public SQuantiInst {
 public:
  using Inst::Inst;
  QXDK_INST_CLASS_OPERATIONS();

  // Small per-class operations.
  void SetOutputKind() override;
  int32_t GetMustInPlaceInputIndex(const MarchConfig& march) const override;

  // Shape inference, dim-vector legality and SRAM sharing.
  void InferShape() override;

  /// The summand is input 2 of three inputs, input 4 of five.
  bool has_sumin_ = false;
  bool enable_rounding_ = false;

  // ROI inference of the class beyond the math rule.
  std::vector<Roi> InferTouchingRoiBackward(const std::vector<Roi>& output_rois,
                                            const RoiInferOptions& options) const override;
  std::vector<Roi> InferAlignedRoiBackward(const std::vector<Roi>& output_rois,
                                           const RoiInferOptions& options) const override;
  /// The ROI list of the forms with five to seven tensors.
  static std::vector<Roi> AppendExtraInputRois(const Roi& a_roi, const Roi& b_roi, const Roi& x_roi, const Roi& o,
                                               bool wide, bool extra);
  /// The summand's input index in the five-input form.
  static int32_t GetSuminIndex(const MarchConfig& march);
};

/// General matrix product op(A) x op(B) (+ C); inputs A, B and an optional C, one output.
class GemmInst : public Inst, public SQuantiInst {
 public:
  GemmInst(std::string name, std::vector<std::shared_ptr<Tensor>> ins, std::vector<std::shared_ptr<Tensor>> outs,
           int32_t alpha, int32_t beta, bool transpose_a, bool transpose_b);

  QXDK_INST_CLASS_OPERATIONS();

  // ---- Instruction queries ----
  void SetOutputKind() override;

  // Shape inference, dim-vector legality and SRAM sharing.
  void InferShape() override;
  bool CheckDimConsistency() const override;
  std::vector<std::vector<int32_t>> GetPreferredDimVectorMappers() const override;

  int32_t alpha_ = 1;         ///< must be 1
  int32_t beta_ = 0;          ///< must be 0
  bool transpose_a_ = false;  ///< M from A's C and K from A's W (else M from W, K from C)
  bool transpose_b_ = false;  ///< N from B's W and K from B's C (else N from C, K from W)
  uint32_t gemm_m_ = 0;       ///< rows of op(A): the output's W
  uint32_t gemm_n_ = 0;       ///< columns of op(B): the output's C
  uint32_t gemm_k_ = 0;       ///< the dimension op(A) and op(B) share
  bool gemm_flag_ = true;
};

}  // namespace qxdk
