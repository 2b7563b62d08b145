// The detection and post-process instructions: anchor decoding with suppression, the second
// stage of a two-stage detector, box filters, sorts and the host-side result folds.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "common/detection_post_process_attr.h"
#include "common/t4.h"
#include "inst/inst.h"
#include "inst/inst_class_macros.h"

namespace qxdk {

/// Anchor decoding, thresholding and suppression of detection outputs. Inputs: the feature
/// inputs, then one to four trailing table and image-information inputs.
class DetectionPostProcessInst : public Inst {
 public:
  /// Caches the two trailing tables, records one region per feature input and marks every
  /// output not already of kind 2, 4 or 6 with kind 2. Too few inputs is std::out_of_range.
  DetectionPostProcessInst(std::string name, std::vector<std::shared_ptr<Tensor>> ins,
                           std::vector<std::shared_ptr<Tensor>> outs, DetectionPostProcessAttr attr);
  QXDK_INST_CLASS_OPERATIONS();

  // Small per-class operations.
  int32_t GetMustInPlaceInputIndex(const MarchConfig& march) const override;
  void SetOutputKind() override;
  T4<uint32_t> GetComputeDim() const override;

  // Shape inference, dim-vector legality and SRAM sharing.
  void InferShape() override;
  bool IsShapePreserving() const override;

  /// A copy of the inputs without the trailing ones.
  std::vector<std::shared_ptr<Tensor>> GetFeatureInputs() const;

  // ---- Encoded table ----
  /// The anchor and exponent tables have been encoded into the one trailing table input.
  bool GetIsTableEncoded() const { return flag_d != 0; }

  // ---- Feature inputs and hardware regions ----
  /// Whether `tensor` is one of the feature inputs (by identity).
  bool IsFeatureInput(const Tensor* tensor) const;
  /// The image-information input: the first trailing input. Absent (flag_a) is an internal error.
  std::shared_ptr<Tensor> GetImInfoInput() const;
  /// Checks and stores the hardware regions, one per feature input, each inside its feature and
  /// with N and C zero.
  void SetRoisInOriginalFeature(std::vector<Roi> rois);

  std::vector<uint32_t> extra_values{0, 0, 0, 0, 0};  ///< one input shift per feature input
  DetectionPostProcessAttr attributes;
  uint8_t flag_a = 1;  ///< no image-information input; when clear there is one more trailing input
  uint8_t flag_b = 0;
  uint8_t flag_c = 1;
  uint8_t flag_d = 0;                    ///< one trailing table input instead of two or three
  std::shared_ptr<Tensor> aux_tensor_a;  ///< the first of the two trailing tables
  std::shared_ptr<Tensor> aux_tensor_b;  ///< the last of the two trailing tables
  std::vector<Roi> input_regions;        ///< per feature input; empty for one without a mapper
  uint8_t tail_flag_a = 0;
  uint8_t tail_flag_b = 0;
  uint8_t tail_flag_c = 0;
};

/// The sixteen words that parameterise the second detection stage, in member order.
struct RcnnPostProcessParams {
  std::array<float, 4> bbox_delta_mean{};
  std::array<float, 4> bbox_delta_std{};
  float nms_threshold = 0.0f;
  float score_threshold = 0.0f;
  uint32_t image_h = 0;
  uint32_t image_w = 0;
  uint32_t num_classes = 0;
  uint32_t max_box_num = 0;
  uint32_t nms_output_bbox_num = 0;
  int8_t image_size_fixed = 0;
  int8_t class_agnostic = 0;
  std::array<uint8_t, 2> reserved{};
};

static_assert(sizeof(RcnnPostProcessParams) == 64);

/// Second-stage box decoding and suppression: the boxes of the detection post-process, two
/// delta tables and the image information in (four inputs at most); two outputs.
class RCNNPostProcessInst : public Inst {
 public:
  static constexpr size_t kMaxInputs = 4;

  RCNNPostProcessInst(std::string name, std::vector<std::shared_ptr<Tensor>> ins,
                      std::vector<std::shared_ptr<Tensor>> outs, const RcnnPostProcessParams& params);
  QXDK_INST_CLASS_OPERATIONS();

  // ---- Instruction queries ----
  void SetOutputKind() override;

  // Shape inference, dim-vector legality and SRAM sharing.
  void InferShape() override;
  bool IsShapePreserving() const override;

  std::array<float, 4> bbox_delta_mean_{};
  std::array<float, 4> bbox_delta_std_{};
  float nms_threshold_ = 0.0f;
  float score_threshold_ = 0.0f;
  uint32_t image_h_ = 0;
  uint32_t image_w_ = 0;
  uint32_t num_classes_ = 0;
  uint32_t max_box_num_ = 0;  ///< boxes kept: the W of both outputs
  uint32_t nms_output_bbox_num_ = 0;
  int8_t image_size_fixed_ = 0;  ///< non-zero: the image size is fixed, not read from an input
  int8_t class_agnostic_ = 0;
  std::array<uint8_t, 2> rcnn_reserved_{};

  // ROI inference of the class beyond the math rule.
  std::vector<Roi> InferMathRoiForward(const std::vector<Roi>& input_rois,
                                       const RoiInferOptions& options) const override;
};

/// The instruction with the output kinds of its inputs.
std::shared_ptr<RCNNPostProcessInst> MakeRCNNPostProcessInst(std::string name, std::vector<std::shared_ptr<Tensor>> ins,
                                                             std::vector<std::shared_ptr<Tensor>> outs,
                                                             const RcnnPostProcessParams& params);

/// Keeps the boxes of a feature map whose score passes a threshold; one or two inputs, one
/// output of kind 8.
class FilterInst : public Inst {
 public:
  FilterInst(std::string name, std::vector<std::shared_ptr<Tensor>> ins, std::shared_ptr<Tensor> out, bool flag);
  QXDK_INST_CLASS_OPERATIONS();

  // Small per-class operations.
  T4<uint32_t> GetBlockUnit() const override;
  void SetOutputKind() override;
  T4<uint32_t> GetComputeDim() const override;

  // Shape inference, dim-vector legality and SRAM sharing.
  void InferShape() override;

  int32_t anchor_dim = 0;  ///< channels per anchor
  int32_t filter_channel_num = 0;
  int32_t threshold = 0;
  int32_t max_output_num = 100;
  int32_t channel_begin = 0;
  int32_t channel_end = 0;
  uint32_t post_process_mode = 3;  ///< 0 to 3
  uint8_t option_a = 0;
  uint32_t option_b = 1;          ///< the score channel; only 1 is supported
  uint8_t option_c = 0;           ///< the score channels must first be gathered behind the others
  uint8_t option_d = 0;           ///< the compute extent is N, H, 1, 1 (else N, H, W, 1)
  uint32_t multi_input_mode = 0;  ///< 1 with a second input (a channel max of the scores first)
  /// Set on the last Filter Inst of a run writing one output root, and on the last of a segment.
  bool ends_output_group = false;
  /// Set on the filters a detection post-process was lowered into; the pieces of one such filter
  /// run in the order of the boxes they write.
  uint8_t comes_from_dpp = 0;
};

std::shared_ptr<FilterInst> MakeFilterInst(std::string name, std::shared_ptr<Tensor> in, std::shared_ptr<Tensor> out,
                                           bool flag);

class FilterPostProcess : public Inst {
 public:
  using Inst::Inst;
  QXDK_INST_CLASS_OPERATIONS();

  // Small per-class operations.
  T4<uint32_t> GetComputeDim() const override;

  // Shape inference, dim-vector legality and SRAM sharing.
  void InferShape() override;

  uint32_t param = 0;
  int32_t filter_type = 0;
  int32_t anchor_dim = 0;
  int32_t max_output_num = 0;
};

/// Stable sort of detection results on the CPU.
class DppStableSortInst : public Inst {
 public:
  using Inst::Inst;
  QXDK_INST_CLASS_OPERATIONS();

  // Small per-class operations.
  void SetOutputKind() override;
  bool IsCpuOnly() const override;

  // Shape inference, dim-vector legality and SRAM sharing.
  void InferShape() override;

  // ---- Compute extent ----
  /// (output N, 1, 1, 1); exactly one output.
  T4<uint32_t> GetComputeDim() const override;

  int32_t param_a = 0;
  int32_t param_b = 0;
  int32_t param_c = 0;
  std::vector<int8_t> list_a;  ///< block sizes along H (powers of 2)
  std::vector<int8_t> list_b;  ///< block sizes along W
  uint8_t flag = 0;
};

class HeatMapPostProcessInst : public Inst {
 public:
  using Inst::Inst;
  QXDK_INST_CLASS_OPERATIONS();

  // ---- Instruction queries ----
  bool IsCpuOnly() const override;

  // Shape inference, dim-vector legality and SRAM sharing.
  void InferShape() override;

  uint32_t fold_factor_ = 0;  ///< H is divided by it and C multiplied by it
};

class ChannelMaxPostProcessInst : public Inst {
 public:
  using Inst::Inst;
  QXDK_INST_CLASS_OPERATIONS();

  // ---- Instruction queries ----
  bool IsCpuOnly() const override;
  /// The only output, a root, carries output kind 5.
  void SetOutputKind() override;

  // Shape inference, dim-vector legality and SRAM sharing.
  void InferShape() override;

  uint32_t height_divisor = 0;
  int32_t second_param = 0;
};

class FoldArgmaxResultInst : public Inst {
 public:
  using Inst::Inst;
  QXDK_INST_CLASS_OPERATIONS();
};

class TopKInst : public Inst {
 public:
  using Inst::Inst;
  QXDK_INST_CLASS_OPERATIONS();

  // Shape inference, dim-vector legality and SRAM sharing.
  bool IsShapePreserving() const override;
  bool CheckDimConsistency() const override;

  uint32_t axis_ = 0;
  bool largest_ = false;  ///< the largest values are taken
  uint32_t k_ = 0;
  bool sorted_ = false;
  bool topk_flag_ = false;
};

/// The kind POST_PROCESS_DPP_RESULT: declared for its kind only; no stage makes one.
class PostProcessDppResult : public Inst {
 public:
  using Inst::Inst;
  int32_t GetType() const override;

  int32_t leading_param = 0;
  std::vector<int32_t> result_table;  ///< six entries when recorded
  int32_t second_param = 0;
  int32_t third_param = 0;
};

}  // namespace qxdk
