// The resampling instructions: ROI resize, ROI align, warping by a field, the optical pyramid
// and its border extension.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "common/t4.h"
#include "inst/inst.h"
#include "inst/inst_class_macros.h"

namespace qxdk {

/// Resize of a region of the input; one input, one output. Starts and steps are fixed point
/// with step_decimal_bit_num_ fractional bits.
class RoiResizeInst : public Inst {
 public:
  /// No align mode, the given region size and step.
  RoiResizeInst(std::string name, std::shared_ptr<Tensor> in, std::shared_ptr<Tensor> out,
                const HwPair<int32_t>& coord_with_decimal, const HwPair<int32_t>& roi_size,
                const HwPair<int32_t>& step_with_decimal, const HwPair<int32_t>& step_decimal_bits, int32_t pad_mode,
                int32_t intermediate_result_type);
  /// The whole input as the region and the step not yet computed.
  RoiResizeInst(std::string name, std::shared_ptr<Tensor> in, std::shared_ptr<Tensor> out,
                const HwPair<int32_t>& coord_with_decimal, int32_t align_mode, const HwPair<int32_t>& step_decimal_bits,
                int32_t pad_mode, int32_t intermediate_result_type);
  QXDK_INST_CLASS_OPERATIONS();

  // ---- Instruction queries ----
  void SetOutputKind() override;
  T4<uint32_t> GetComputeDim() const override;

  // Shape inference, dim-vector legality and SRAM sharing.
  void InferShape() override;

  float ratio_h_ = 0.0f;  ///< printed as the temp resizing ratio
  float ratio_w_ = 0.0f;
  int32_t align_mode_ = 0;  ///< printed as the temp align mode: 0 none, 1 center
  HwPair<int32_t> resizing_roi_coord_with_decimal_{0, 0};
  HwPair<int32_t> resizing_roi_size_{0, 0};                    ///< 0, 0: the whole input
  HwPair<int32_t> step_with_decimal_{2147483647, 2147483647};  ///< 2147483647: not computed yet
  HwPair<int32_t> step_decimal_bit_num_{0, 0};
  int32_t pad_mode_ = 0;
  int32_t interpolation_mode_ = 0;
  /// 2 interpolates twice with rounding; the layer converters pass their pass count here.
  int32_t intermediate_result_type_ = 0;
  bool interpolate_with_rounding_ = false;
  int32_t calibrate_step_block_size_ = -1;           ///< not positive: no calibration
  HwPair<int32_t> step_with_16bit_decimal_{-1, -1};  ///< -1: not set
  HwPair<int32_t> interpolation_weight_bit_num_{8, 8};
  int32_t padding_value_ = 0;
  int32_t padding_value_uv_ = 0;  ///< of the chroma plane
  bool is_input_uint8_ = false;
  bool is_output_uint8_ = false;
  /// Samples that all lie past the input along an axis read its last row (column), whose padding
  /// the unit gives them, as the second generation's resizer does; the first generation's writes
  /// what lies past its input by itself and reads nothing there.
  bool reads_edge_past_end_ = false;

  // ROI inference of the class beyond the math rule.
  std::vector<Roi> InferTouchingRoiBackward(const std::vector<Roi>& output_rois,
                                            const RoiInferOptions& options) const override;
  std::vector<Roi> InferMathRoiForward(const std::vector<Roi>& input_rois,
                                       const RoiInferOptions& options) const override;
  std::string DescribeRestrictions() const override;
  T4<uint32_t> GetTensorRoi(const MarchConfig* march, const Tensor* tensor) const override;
  /// Fills the steps not computed yet and turns the center align mode into start offsets; true
  /// when the Inst changed.
  bool EnsureSteps();
  /// The start positions (h, w) of the ROI rule: the center offset applied and, for a negative
  /// step, the far end of the output.
  HwPair<int32_t> GetStartOffsets() const;
  /// Converts the starts and steps to new fractional bit counts; false, with nothing changed, when
  /// the conversion cannot be exact.
  bool RescaleFixedPointPair(uint32_t bits_h, uint32_t bits_w);
};

std::shared_ptr<RoiResizeInst> MakeRoiResizeInst(std::string name, std::shared_ptr<Tensor> in,
                                                 std::shared_ptr<Tensor> out, const HwPair<int32_t>& coord_with_decimal,
                                                 int32_t align_mode, const HwPair<int32_t>& step_decimal_bits,
                                                 int32_t pad_mode, int32_t intermediate_result_type);

/// The attribute record of a ROI align, kept whole by the instruction: 132 bytes whose offsets
/// the code generation and the packed model read.
struct RoiAlignAttr {
  /// Bits of roi_flags.
  static constexpr uint8_t kLegacyRoi = 1u << 0;
  static constexpr uint8_t kFloatRois = 1u << 1;  ///< the ROI input holds float32 values
  static constexpr uint8_t kAligned = 1u << 2;
  static constexpr uint8_t kCorrectRoi = 1u << 3;

  int32_t area_index = 0;
  int32_t base_image_scale = 0;
  std::array<float, 5> box_augmentation_params{};
  uint8_t clip_box = 0;
  uint8_t roi_shift = 0;   ///< output shift of the ROI coordinates
  uint8_t step_shift = 0;  ///< shift of the steps
  uint8_t use_box_scale = 0;
  int32_t feature_level_count = 0;  ///< used entries of the stride lists (0 to 5)
  std::array<int32_t, 5> feature_stride_h{};
  std::array<int32_t, 5> feature_stride_w{};
  int32_t num_pooling = 0;
  int32_t max_num_pooling = 0;
  int32_t middle_layer_id = 0;
  std::array<int32_t, 2> output_shape{};  ///< output H and W per ROI
  int32_t padding_mode = 0;               ///< 0 shrink, 1 zero, 2 nearest, 3 border
  int32_t pool_method = 0;                ///< 0 average, 1 max
  uint8_t box_augmentation = 0;
  uint8_t light_inter_linear = 0;
  uint8_t roi_flags = 0;  ///< kLegacyRoi, kFloatRois, kAligned, kCorrectRoi
  uint8_t is_fpn_roiresize = 0;
  int32_t box_count = 0;   ///< ROIs per batch (output N); 0: taken from the ROI input
  int32_t roi_source = 0;  ///< 0 detection post-process, 1 RCNN post-process, 2 model input
  std::array<float, 4> box_scale_params{};
};

static_assert(sizeof(RoiAlignAttr) == 132);
static_assert(offsetof(RoiAlignAttr, box_augmentation_params) == 8);
static_assert(offsetof(RoiAlignAttr, clip_box) == 28);
static_assert(offsetof(RoiAlignAttr, use_box_scale) == 31);
static_assert(offsetof(RoiAlignAttr, feature_level_count) == 32);
static_assert(offsetof(RoiAlignAttr, feature_stride_h) == 36);
static_assert(offsetof(RoiAlignAttr, feature_stride_w) == 56);
static_assert(offsetof(RoiAlignAttr, num_pooling) == 76);
static_assert(offsetof(RoiAlignAttr, middle_layer_id) == 84);
static_assert(offsetof(RoiAlignAttr, output_shape) == 88);
static_assert(offsetof(RoiAlignAttr, padding_mode) == 96);
static_assert(offsetof(RoiAlignAttr, box_augmentation) == 104);
static_assert(offsetof(RoiAlignAttr, roi_flags) == 106);
static_assert(offsetof(RoiAlignAttr, box_count) == 108);
static_assert(offsetof(RoiAlignAttr, roi_source) == 112);
static_assert(offsetof(RoiAlignAttr, box_scale_params) == 116);

/// ROI align and FPN ROI resize: one or more features and the ROI list as the last input (six
/// inputs at most); one output.
class RoiAlignInst : public Inst {
 public:
  static constexpr size_t kMaxInputs = 6;

  RoiAlignInst(std::string name, std::vector<std::shared_ptr<Tensor>> ins, std::vector<std::shared_ptr<Tensor>> outs,
               RoiAlignAttr attr);
  /// A copy that keeps the source's id.
  QXDK_INST_CLASS_OPERATIONS();

  // Shape inference, dim-vector legality and SRAM sharing.
  void InferShape() override;
  bool IsShapePreserving() const override;

  RoiAlignAttr attr_;

  // ROI inference of the class beyond the math rule.
  std::vector<Roi> InferMathRoiForward(const std::vector<Roi>& input_rois,
                                       const RoiInferOptions& options) const override;
};

std::shared_ptr<RoiAlignInst> MakeRoiAlignInst(const std::string& name, const std::vector<std::shared_ptr<Tensor>>& ins,
                                               std::vector<std::shared_ptr<Tensor>> outs, const RoiAlignAttr& attr);

/// Resampling of a feature by a motion or offset field; inputs feature and field, one output.
class WarpingInst : public Inst {
 public:
  WarpingInst(std::string name, std::shared_ptr<Tensor> feature, std::shared_ptr<Tensor> field,
              std::shared_ptr<Tensor> out);
  QXDK_INST_CLASS_OPERATIONS();

  // ---- Instruction queries ----
  T4<uint32_t> GetComputeDim() const override;

  // Shape inference, dim-vector legality and SRAM sharing.
  void InferShape() override;

  int32_t warping_mode_ = 0;  ///< 0 "fmap", 1 "dconv", 2 "yuv", 3 "uv"
  int32_t pad_h_ = 0;         ///< the negated padding of the operator
  int32_t pad_w_ = 0;
  uint32_t stride_h_ = 1;
  uint32_t stride_w_ = 1;
  uint32_t kernel_h_ = 0;
  uint32_t kernel_w_ = 0;
  int32_t warping_param_a_ = 0;
  int32_t warping_param_b_ = 0;
  int32_t warping_param_c_ = 0;
  bool map_order_yx_ = false;  ///< the field holds (y, x) pairs instead of (x, y)
  bool is_input_uint8_ = false;
  bool is_output_uint8_ = false;
  uint8_t warping_flag_ = 1;
  int32_t warping_param_d_ = 0;
  int32_t warping_param_e_ = 0;
  T4<int32_t> warping_cache_{-1, -1, -1, -1};  ///< the compute extent of the instruction

  // ROI inference of the class beyond the math rule.
  std::vector<Roi> InferTouchingRoiBackward(const std::vector<Roi>& output_rois,
                                            const RoiInferOptions& options) const override;
  std::vector<Roi> InferMathRoiForward(const std::vector<Roi>& input_rois,
                                       const RoiInferOptions& options) const override;
};

std::shared_ptr<WarpingInst> MakeWarpingInst(std::string name, std::shared_ptr<Tensor> feature,
                                             std::shared_ptr<Tensor> field, std::shared_ptr<Tensor> out);

/// Image pyramid with optional gradient outputs; one grey-image input.
class OpticalPyramidInst : public Inst {
 public:
  using Inst::Inst;
  // ---- Construction from the layer's settings (inst/optical_pyramid_inst.cpp) ----
  /// Checks the one input, the element types and the levels, and derives the shape of every
  /// level and the output numbering: the scalar outputs by ascending level, then the gradients.
  OpticalPyramidInst(std::string name, std::vector<std::shared_ptr<Tensor>> ins,
                     std::vector<std::shared_ptr<Tensor>> outs, const std::vector<int32_t>& scalar_outputs,
                     const std::vector<int32_t>& grad_outputs, int32_t pyramid_level, int32_t padding_pixel,
                     int32_t border_mode, std::string scalar_element_type, std::string gradient_element_type);
  QXDK_INST_CLASS_OPERATIONS();

  // ---- ROI inference ----
  std::vector<Roi> InferMathRoiForward(const std::vector<Roi>& input_rois,
                                       const RoiInferOptions& options) const override;

  // Shape inference, dim-vector legality and SRAM sharing.
  void InferShape() override;

  std::map<int32_t, int32_t> scalar_output_index;  ///< level to output index
  std::map<int32_t, int32_t> grad_output_index;    ///< level to output index, after the scalar outputs
  std::vector<T4<uint32_t>> level_dims;            ///< extent of each level, level 0 the input's
  uint8_t scalar_unsigned = 0;
  std::set<int32_t> scalar_output_levels;  ///< never 0, none above pyramid_level
  std::set<int32_t> grad_output_levels;    ///< none above pyramid_level
  int32_t pyramid_level = 0;
  int32_t padding_pixel = 0;
  int32_t border_mode = 0;
  std::string scalar_type;  ///< "int8" or "uint8"
  std::string grad_type;    ///< "int8" or "int16"
  int32_t fold_channels = 0;
};

/// Border extension of pyramid images: the mirrored border of a folded image (four pixels per
/// group along C) built by the border unit.
class BorderInterpolateInst : public Inst {
 public:
  /// Inputs: the feature, the left weight, the bias, the right weight and the unit's two buffers;
  /// one output, the extended feature. Other counts are internal errors. The border mode starts
  /// at 2, the fold mode (padding_pixel) at 1, the padding list empty.
  BorderInterpolateInst(std::string name, std::vector<std::shared_ptr<Tensor>> ins,
                        std::vector<std::shared_ptr<Tensor>> outs);
  QXDK_INST_CLASS_OPERATIONS();

  // Small per-class operations.
  T4<uint32_t> GetComputeDim() const override;

  // Shape inference, dim-vector legality and SRAM sharing.
  void InferShape() override;

  int32_t border_mode = 2;
  int32_t padding_pixel = 1;     ///< the fold mode: 1, four pixels per group
  std::vector<uint32_t> values;  ///< left, top, right, bottom, in groups and rows

  // ROI inference of the class beyond the math rule.
  std::vector<Roi> InferTouchingRoiBackward(const std::vector<Roi>& output_rois,
                                            const RoiInferOptions& options) const override;
  std::vector<Roi> InferMathRoiForward(const std::vector<Roi>& input_rois,
                                       const RoiInferOptions& options) const override;
};

// ---- Fixed-point steps of the ROI resizer ----
/// (size << bits) / out_size: the fixed-point source step per output pixel.
int32_t ComputeResizeStep(uint32_t size, uint32_t out_size, uint32_t bits);

}  // namespace qxdk
