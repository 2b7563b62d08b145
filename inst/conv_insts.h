// The window instructions that compute with weights: 2-D convolution, transposed convolution,
// 3-D convolution and correlation, with the convolution's group, sum-in and selector operations.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "common/lut_attr.h"
#include "inst/inst.h"
#include "inst/inst_class_macros.h"
#include "inst/squanti_inst.h"
#include "inst/stencil2d_inst.h"
#include "march/interface/march_types.h"

namespace qxdk {

/// Two-dimensional convolution. Inputs: 0 the feature, 1 the weight, 2 the bias, then the
/// optional sum-in feature (added to the result) and, when lut_attr is set, the merged table as
/// the last input. One feature output, whose root carries output kind 1.
class ConvInst : public Inst, public SQuantiInst, public Stencil2DInst {
 public:
  /// `sumin` may be null. Sets the group counts through SetGroupNumber when the output's
  /// dimension mapper is set; otherwise they stay 0 until SetGroupNumber runs.
  ConvInst(std::string name, std::shared_ptr<Tensor> feature, std::shared_ptr<Tensor> weight,
           std::shared_ptr<Tensor> bias, std::shared_ptr<Tensor> sumin, std::shared_ptr<Tensor> out,
           const HwPair<uint32_t>& kernel_hw, const HwPair<int32_t>& padding_hw, const HwPair<uint32_t>& stride_hw,
           uint32_t group);

  QXDK_INST_CLASS_OPERATIONS();

  // ---- Instruction queries ----
  void SetOutputKind() override;
  bool IsPointwise(uint32_t input) const override;
  bool IsPointwiseStyleInput(uint32_t input) const override;

  // Shape inference, dim-vector legality and SRAM sharing.
  void InferShape() override;
  int32_t GetMustInPlaceInputIndex(const MarchConfig& march) const override;
  std::string DescribeRestrictions() const override;
  bool Validate(bool report) const override;
  std::array<int32_t, 4> GetQ7TilingFlags(const Tensor* tensor, const T4<uint32_t>& tile, uint32_t first_row,
                                          const MarchConfig& march) const override;
  void GetWindowParams(WindowParams& params) const override;

  /// Stores `group` and the per-group channel counts (0 for one group), then validates with the
  /// report flag set.
  bool SetGroupNumber(uint32_t group);
  /// The group count that the per-group counts and the channels give.
  uint32_t GetGroupNumber() const;
  /// Whether the channels of the feature and of the output, in their own views, give the declared
  /// group count, as GetGroupNumber demands; asked without stopping. An ungrouped convolution
  /// always answers true.
  bool ChannelsHoldGroupNumber() const;
  /// For a copy that reads and writes views of some of the groups (a tile cut in C): when the
  /// group count does not hold and both views hold the same whole number of groups, at least two,
  /// from a group's first channel on, that number becomes the group count. Returns whether the
  /// group count holds now.
  bool FitGroupNumberToViews();
  /// Input channels per group and the remainder of the last group.
  std::pair<uint32_t, uint32_t> GetGroupInputChannel() const;
  /// Output channels per group and, with `check`, the remainder of the last group.
  std::pair<uint32_t, uint32_t> GetChannelPerGroup(bool check) const;
  /// Whether the convolution takes one window only: its kernel covers the whole feature and its
  /// output is one position, so that its stride reads nothing. A kernel that covers a padded
  /// feature may still take several windows, each a stride apart.
  bool TakesOneWindow() const;
  /// The index of the optional sum-in input, or -1.
  int32_t GetSuminIndex() const;
  /// The sum-in feature, or null.
  Tensor* GetSuminInput() const;
  /// The sum-in input and its tensor kind, or (null, 0).
  std::pair<Tensor*, int32_t> GetSuminInputAndKind() const;

  // ---- Sum-in of the conv-like instructions without a merged table ----
  /// Input 3 when there are at least four inputs and it is a feature, else null.
  Tensor* GetSuminInputOrBuffer() const;

  const std::string& GetConvTypeName() const { return qxdk::GetConvTypeName(conv_type); }
  /// Changes the selector when the current one is in `allowed` (an empty set allows any).
  void SetConvSelector(conv_selector_t selector, const std::set<conv_selector_t>& allowed);
  /// The report of a selector change whose only allowed old selector is `expected`.
  [[noreturn]] void FailSetConvSelector(conv_selector_t selector, conv_selector_t expected) const;

  // ---- ROI inference and operand helpers ----
  /// The selector must be `expected`; it becomes CONV_ANY.
  void SetConvSelectorToAny(conv_selector_t expected);
  std::vector<Roi> InferTouchingRoiBackward(const std::vector<Roi>& output_rois,
                                            const RoiInferOptions& options) const override;
  std::vector<Roi> InferAlignedRoiBackward(const std::vector<Roi>& output_rois,
                                           const RoiInferOptions& options) const override;
  /// From input rows 0 to E - 1 (whole in n, w and c) to the output rows they complete.
  std::vector<Roi> InferMathRoiForward(const std::vector<Roi>& input_rois,
                                       const RoiInferOptions& options) const override;

  uint32_t group_number = 1;
  uint32_t group_input_channel = 0;   ///< 0 whenever group_number is 1
  uint32_t group_output_channel = 0;  ///< 0 whenever group_number is 1
  HwPair<uint32_t> dilation{1, 1};
  int32_t conv_type = UNKNOWN;
  conv_selector_t conv_selector = CONV_ALL;
  uint32_t zero_left_column_number = 0;
  bool has_relu = false;
  bool enable_rounding = false;
  /// The lookup table merged into the convolution (shared with the LutInst it came from), or null.
  std::shared_ptr<lut::LutAttrForTnx> lut_attr;
  /// The merged table's input (the last literal input) when `lut_attr` is set, else null; what
  /// Inst::FindLastKind45Input answers for a convolution, without finding out its kind first.
  Tensor* LookupTableInput() const;

  // ---- Read by the second-generation estimate ----
  /// The convolution runs on one of the march's convolution modules only (no split between them).
  /// True by default: the simulator runs every convolution whole on one module, and the code
  /// generators never split one between the modules.
  bool single_module = true;

 private:
  uint32_t InputTotalChannels(bool of_roots) const;
  uint32_t OutputTotalChannels(bool of_roots) const;
};

/// Every CONV Inst of `insts` has the selector `expected` (other kinds are skipped).
void CheckConvSelectors(const std::vector<std::shared_ptr<Inst>>& insts, conv_selector_t expected);
/// Every CONV Inst of `insts` has one of the selectors `allowed`.
void CheckConvSelectorsIn(const std::vector<std::shared_ptr<Inst>>& insts, const std::set<conv_selector_t>& allowed);

std::shared_ptr<ConvInst> MakeConvInst(std::string name, std::shared_ptr<Tensor> feature,
                                       std::shared_ptr<Tensor> weight, std::shared_ptr<Tensor> bias,
                                       std::shared_ptr<Tensor> sumin, std::shared_ptr<Tensor> out,
                                       const HwPair<uint32_t>& kernel, const HwPair<int32_t>& padding,
                                       const HwPair<uint32_t>& stride, uint32_t group);

/// Transposed convolution. Inputs feature, weight, bias and the optional sum-in; one feature
/// output, whose root carries output kind 1.
class DeconvInst : public Inst, public SQuantiInst {
 public:
  DeconvInst(std::string name, std::shared_ptr<Tensor> feature, std::shared_ptr<Tensor> weight,
             std::shared_ptr<Tensor> bias, std::shared_ptr<Tensor> sumin, std::shared_ptr<Tensor> out,
             const HwPair<uint32_t>& kernel_hw, const HwPair<int32_t>& padding_hw, const HwPair<int32_t>& adj_hw,
             const HwPair<uint32_t>& stride_hw, uint32_t filters, uint32_t group, bool relu);

  QXDK_INST_CLASS_OPERATIONS();

  // ---- ROI inference ----
  std::vector<Roi> InferMathRoiForward(const std::vector<Roi>& input_rois,
                                       const RoiInferOptions& options) const override;

  // ---- Instruction queries ----
  void SetOutputKind() override;

  // Shape inference, dim-vector legality and SRAM sharing.
  void InferShape() override;

  HwPair<uint32_t> kernel{0, 0};
  HwPair<int32_t> padding{0, 0};
  HwPair<uint32_t> stride{1, 1};
  HwPair<int32_t> output_padding{0, 0};  ///< extra output rows and columns
  uint32_t filter_number = 0;
  uint32_t group_number = 1;
  uint8_t option_a = 0;  ///< a ReLU is applied to the result
  uint8_t option_b = 0;

  // Set by the layer converters after construction.
  bool enable_rounding = false;  ///< rounding of the result is enabled
};

/// Three-dimensional convolution over five-entry dimension vectors; the layer converter sets
/// every member.
class Conv3dInst : public Inst, public SQuantiInst {
 public:
  using Inst::Inst;

  QXDK_INST_CLASS_OPERATIONS();

  // ---- Instruction queries ----
  void SetOutputKind() override;
  bool IsPointwise(uint32_t input) const override;
  bool IsPointwiseStyleInput(uint32_t input) const override;

  // Shape inference, dim-vector legality and SRAM sharing.
  void InferShape() override;
  bool CheckDimConsistency() const override;

  uint32_t kernel_d_ = 0;
  uint32_t kernel_w_ = 0;
  uint32_t kernel_h_ = 0;
  uint32_t pad_d_ = 0;
  uint32_t pad_w_ = 0;
  uint32_t pad_h_ = 0;
  uint32_t stride_d_ = 0;
  uint32_t stride_w_ = 0;
  uint32_t stride_h_ = 0;
  uint32_t depth_factor_ = 0;  ///< weight C / kernel_d_ times this is the depth extent
  uint32_t dilation_d_ = 1;
  uint32_t dilation_w_ = 1;
  uint32_t dilation_h_ = 1;
  int32_t conv3d_option_ = 0;
  bool conv3d_flag_a_ = false;
  bool conv3d_flag_b_ = false;
  /// 1, 1, then the feature depth, the feature channels and the filter count.
  std::array<uint32_t, 5> conv3d_params_{1, 1, 0, 0, 0};
  std::map<std::pair<int32_t, uint32_t>, int32_t> conv3d_map_;
  int32_t conv_type = 0;  ///< UNKNOWN, NORMAL, FULLY_CONNECTED, DEPTHWISE or GROUP_BY_SW
  uint32_t group_number = 1;
  bool has_relu = false;

  /// The channel stride of one depth slice of the first input (its C over its depth entry).
  uint32_t GetInputChannelStride() const;
  /// The same for the only output.
  uint32_t GetOutputChannelStride() const;
  /// Output channels per output depth: the real C of the only output's root over the depth entry
  /// (entry 3) of its five-entry dimension vector, which must divide it.
  uint32_t GetOutputChannelPerDepth() const;

  // The dimension-vector mappers the operands should take, one per operand (feature, weight, bias,
  // the sum-in when there is one, output); the mapper pass applies them.
  std::vector<std::vector<int32_t>> GetPreferredDimVectorMappers() const override;

  // ROI inference of the class beyond the math rule.
  std::vector<Roi> InferTouchingRoiBackward(const std::vector<Roi>& output_rois,
                                            const RoiInferOptions& options) const override;
  std::vector<Roi> InferAlignedRoiBackward(const std::vector<Roi>& output_rois,
                                           const RoiInferOptions& options) const override;
};

/// The six words of a correlation's parameters, in this order.
struct CorrelationParams {
  int32_t kernel_size = 0;
  int32_t max_displacement = 0;
  int32_t stride1 = 0;
  int32_t stride2 = 0;
  int32_t pad_size = 0;
  int32_t is_multiply = 0;  ///< only its first byte is read
};

/// Correlation of two features, the second shifted over a displacement window. Inputs feature
/// A, feature B, then the auxiliary inputs registered in aux_slot_map; one output.
class CorrelationInst : public Inst, public SQuantiInst {
 public:
  CorrelationInst(std::string name, std::shared_ptr<Tensor> in_a, std::shared_ptr<Tensor> in_b,
                  std::shared_ptr<Tensor> out, const CorrelationParams& params);

  QXDK_INST_CLASS_OPERATIONS();

  // ---- ROI inference ----
  std::vector<Roi> InferTouchingRoiBackward(const std::vector<Roi>& output_rois,
                                            const RoiInferOptions& options) const override;
  std::vector<Roi> InferMathRoiForward(const std::vector<Roi>& input_rois,
                                       const RoiInferOptions& options) const override;

  // ---- Instruction queries ----
  void SetOutputKind() override;

  // Shape inference, dim-vector legality and SRAM sharing.
  void InferShape() override;

  /// The input registered for auxiliary slot `slot`, or null when none is; a registered index
  /// past the inputs is std::out_of_range.
  Tensor* GetBufferInput(uint8_t slot) const;

  uint32_t kernel_size = 0;
  uint32_t max_displacement = 0;
  uint32_t stride1 = 0;
  uint32_t stride2 = 0;
  int32_t pad_size = 0;
  bool is_multiply = false;  ///< multiply the patches; subtract them when clear
  int32_t mode = 0;
  std::map<uint8_t, uint8_t> aux_slot_map;  ///< auxiliary slot (0 to 4) to input index
  uint8_t flag = 0;
  uint32_t index_value = 0xFFFFFFFFu;  ///< all ones: not set
  std::map<std::shared_ptr<Tensor>, uint32_t, TensorIdLess> tensor_values;

  // ---- ROI inference switches ----
  bool extra_aux_rois = false;     ///< mode 2: the region of the shifted image and, for kernels above 1, four more
  bool repeat_output_roi = false;  ///< the output region is listed twice
};

// ---- Creation used by the layer conversion (inst/layer_inst_construction.cpp) ----
/// A new correlation of `in_a` and `in_b` into `out`; the name is copied, the tensors shared.
std::shared_ptr<CorrelationInst> MakeCorrelationInst(const std::string& name, const std::shared_ptr<Tensor>& in_a,
                                                     const std::shared_ptr<Tensor>& in_b,
                                                     const std::shared_ptr<Tensor>& out,
                                                     const CorrelationParams& params);

}  // namespace qxdk
