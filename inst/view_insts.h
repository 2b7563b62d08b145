// The instructions that rearrange data in DDR (the DdrInst classes): view changes, concatenation
// and split, the YUV plane joins and splits, and reshapes.
#pragma once

#include <cstdint>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "common/t4.h"
#include "inst/ddr_inst.h"
#include "inst/inst_class_macros.h"

namespace qxdk {

// Every DDR-layer class declares IsJoining and GetSmallTensorOffset; most bodies are not built yet.
#define QXDK_DDR_INST_OPERATIONS() \
  QXDK_INST_CLASS_OPERATIONS();    \
  bool IsJoining() const override; \
  T4<int32_t> GetSmallTensorOffset(const Tensor* tensor, uint32_t index) const override

/// A new view of one tensor: exactly one input and one output.
class ChangeViewInst : public DdrInst {
 public:
  /// Works as a DDR layer from the start; `kind` is the kind of view change.
  ChangeViewInst(std::string name, std::shared_ptr<Tensor> in, std::shared_ptr<Tensor> out, int32_t kind);
  QXDK_DDR_INST_OPERATIONS();

  // ---- Instruction queries ----
  bool GetViewMode() const override;
  bool IsLayoutFlexible() const override;

  // Shape inference, dim-vector legality and SRAM sharing.
  bool IsShapePreserving() const override;

  uint8_t view_mode = 0;  ///< the Inst works as a DDR layer
  int32_t change_kind = 0;

  // ---- ROI inference ----
  /// The blocked layout that a reinterpreting view (kinds 8 and 9) stands for, by input 0's
  /// element size; `wide` selects the wider block.
  static uint32_t GetBlockLayout(const ChangeViewInst& inst, bool wide);
  /// The inner axes the view leaves unchanged (equal extents from the innermost axis outwards),
  /// outermost first.
  static std::vector<int32_t> GetUnchangedInnerAxes(const ChangeViewInst& inst);
};

/// Joins several inputs into one output, or cuts one input into several outputs, along one axis.
class ConcatSplitInst : public DdrInst {
 public:
  /// `sizes`: the extent of each output along `axis`, one entry per output.
  ConcatSplitInst(std::string name, int32_t axis, std::vector<std::shared_ptr<Tensor>> ins,
                  std::vector<std::shared_ptr<Tensor>> outs, std::vector<int32_t> sizes);
  /// Joins `ins` along `axis` into a new output "output_of_concat_inst_" + id: input 0's extent
  /// with the `axis` element summed over all inputs.
  ConcatSplitInst(std::string name, int32_t axis, std::vector<std::shared_ptr<Tensor>> ins);
  // ---- The split form ----
  /// Cuts `in` along `axis` into one output per entry of `sizes` (at least two, all zero or
  /// none zero), each a detached clone of `in` named in + "_split_" + i.
  ConcatSplitInst(std::string name, int32_t axis, std::shared_ptr<Tensor> in, std::vector<int32_t> sizes);
  QXDK_DDR_INST_OPERATIONS();

  // ---- Instruction queries ----
  bool GetViewMode() const override;
  bool IsPointwise(uint32_t input) const override;
  bool IsLayoutFlexible() const override;
  bool IsSupportedByMarch(const MarchConfig& march) const override;

  // Shape inference, dim-vector legality and SRAM sharing.
  void InferShape() override;
  bool IsShapePreserving() const override;
  bool CheckDimConsistency() const override;
  TensorIndexPairs GetSramSharingPairs(sram_sharing_category_t category, const MarchConfig* march) const override;

  int32_t direction = 0;  ///< 0 N, 1 H, 2 W, 3 C
  std::vector<int32_t> split_size_{0};
  int32_t fixed_offset = std::numeric_limits<int32_t>::max();  ///< of the only part; INT32_MAX: none
  int32_t extra_inputs_mode = 0;
  uint8_t view_mode = 0;  ///< the Inst works as a DDR layer
  bool aligned_parts = false;
  int32_t dim_index = -1;  ///< the dim-vector entry joined or cut; -1: not given
};

std::shared_ptr<ConcatSplitInst> MakeConcatSplitInst(std::string name, int32_t axis,
                                                     std::vector<std::shared_ptr<Tensor>> ins,
                                                     std::vector<std::shared_ptr<Tensor>> outs,
                                                     std::vector<int32_t> sizes);
/// A concatenation of `ins` along `axis` with an output of its own (attach the one wanted with
/// Inst::SetOutput).
std::shared_ptr<ConcatSplitInst> MakeConcatSplitInst(std::string name, int32_t axis,
                                                     std::vector<std::shared_ptr<Tensor>> ins);

/// Joins the planes of a YUV image.
class ConcatYuvInst : public DdrInst {
 public:
  using DdrInst::DdrInst;
  QXDK_DDR_INST_OPERATIONS();

  // ---- Instruction queries ----
  bool GetViewMode() const override;
  bool Validate(bool report) const override;
};

/// Cuts a YUV image into its planes.
class SplitYuvInst : public DdrInst {
 public:
  using DdrInst::DdrInst;
  QXDK_DDR_INST_OPERATIONS();

  // ---- Instruction queries ----
  bool GetViewMode() const override;
  bool Validate(bool report) const override;
};

/// Reshape of one tensor in one of the modes 0 to 12.
class ReshapeInst : public DdrInst {
 public:
  ReshapeInst(std::string name, std::shared_ptr<Tensor> in, std::shared_ptr<Tensor> out);
  QXDK_DDR_INST_OPERATIONS();

  // ---- Instruction queries ----
  bool GetViewMode() const override;

  // Shape inference, dim-vector legality and SRAM sharing.
  void InferShape() override;

  int32_t reshape_mode_ = 0;
  uint32_t factor_h_ = 2;  ///< of the modes that fold or unfold a 2 x 2 block
  uint32_t factor_w_ = 2;
  T4<uint32_t> reshape_shape_;  ///< target extent of the modes that cast to another shape
  bool is_ddr_layer_ = false;

  // ROI inference of the class beyond the math rule.
  std::vector<Roi> InferMathRoiForward(const std::vector<Roi>& input_rois,
                                       const RoiInferOptions& options) const override;
};

std::shared_ptr<ReshapeInst> MakeReshapeInst(std::string name, std::shared_ptr<Tensor> in, std::shared_ptr<Tensor> out);

// Reshape mode names.
/// The name of reshape mode `mode` (0 to 12); std::out_of_range for any other value.
const std::string& GetLayoutConvertModeName(int32_t mode);

}  // namespace qxdk
