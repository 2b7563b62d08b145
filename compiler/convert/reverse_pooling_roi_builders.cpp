// The reverse builders of pooling, ROI and detection instructions: pooling, ROI resize, ROI
// align, RCNN post-process, filter and channel maximum.
#include <algorithm>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "common/report.h"
#include "compiler/convert/convert_ir.h"
#include "qxir/detection_layers.h"
#include "qxir/pool_layers.h"
#include "qxir/roi_layers.h"

namespace qxdk {
namespace {

using LayerTensorList = ConvertIR::LayerTensorList;

constexpr int32_t kMaxPooling = 0;
constexpr int32_t kAveragePooling = 1;
constexpr int32_t kGlobalAveragePooling = 2;

// The feature levels a ROI align reads at most.
constexpr uint32_t kMaxFeatureLevels = 5;

void CheckCount(const std::string& name, size_t count, size_t want, const char* text) {
  if (count != want) ReportErrorAndExit(name, " has ", count, text);
}

// The converted inputs and outputs of an instruction with one input and one output, both features.
struct OneInOneOut {
  LayerTensorList inputs;
  LayerTensorList outputs;
};

OneInOneOut ConvertOneInOneOutBack(ConvertIR& converter, const Inst& inst) {
  const ConvertIR::TensorList ins = ConvertIR::CollectInputTensors(inst);
  const ConvertIR::TensorList outs = ConvertIR::CollectOutputTensors(inst);
  CheckCount(inst.name, ins.size(), 1, " inputs, should be 1");
  CheckCount(inst.name, outs.size(), 1, " outputs, should be 1");
  return {ConvertTensorsBack(converter, ins, {FEATURE}, inst.name),
          ConvertTensorsBack(converter, outs, {FEATURE}, inst.name)};
}

template <typename T>
qxir::SpatialPair ToSpatialPair(const HwPair<T>& pair) {
  return {static_cast<int32_t>(pair[0]), static_cast<int32_t>(pair[1])};
}

// A maximum pooling without padding or stride whose window is the whole input and whose output
// is one pixel is the global maximum.
bool IsGlobalMaxPooling(const PoolingInst& inst) {
  if (inst.padding[0] != 0 || inst.padding[1] != 0 || inst.stride[0] != 0 || inst.stride[1] != 0) return false;
  const T4<uint32_t>& in = inst.GetInput(0)->GetRealDim();
  const T4<uint32_t>& out = inst.GetOutput(0)->GetRealDim();
  return inst.kernel[0] == in.h && inst.kernel[1] == in.w && out.h == 1 && out.w == 1;
}

template <typename Layer>
void SetWindow(Layer& layer, const PoolingInst& inst) {
  layer.kernel = ToSpatialPair(inst.kernel);
  layer.stride = ToSpatialPair(inst.stride);
  layer.padding = ToSpatialPair(inst.padding);
}

// Entry 1 of a converted box tensor's shape: its box count. A box tensor converted earlier in a
// form of fewer than two dimensions has none.
uint32_t BoxCountOfShape(const qxir::Tensor& boxes) {
  if (boxes.shape.size() < 2) QXDK_INTERNAL_ERROR("box tensor ", boxes.name, " has no box dimension");
  return boxes.shape[1];
}

void CheckMaxBoxNum(const std::string& name, uint32_t max_box_num, const qxir::Tensor& boxes) {
  const uint32_t count = BoxCountOfShape(boxes);
  if (max_box_num != count) {
    ReportErrorAndExit(name, " input max box num ", max_box_num, " should equal to bbox tensor shape[1] ", count);
  }
}

}  // namespace

ConvertIR::LayerList ConvertIR::BuildPooling(const PoolingInst& inst) {
  // The mode decides the class before anything else is looked at; the global test of a maximum
  // pooling reads the real dims before the counts are checked.
  const int32_t mode = inst.pooling_mode_;
  if (mode == kAveragePooling) {
    OneInOneOut t = ConvertOneInOneOutBack(*this, inst);
    auto layer = std::make_shared<qxir::AvgPoolingLayer>(inst.name, std::move(t.inputs), std::move(t.outputs));
    SetWindow(*layer, inst);
    layer->result_right_shift = inst.avg_shift_;
    return {layer};
  }
  if (mode == kGlobalAveragePooling) {
    OneInOneOut t = ConvertOneInOneOutBack(*this, inst);
    auto layer = std::make_shared<qxir::GlobalAvgPoolingLayer>(inst.name, std::move(t.inputs), std::move(t.outputs));
    layer->result_right_shift = inst.avg_shift_;
    layer->sum_right_shift = inst.pooling_option_b_;
    return {layer};
  }
  if (mode != kMaxPooling) ReportErrorAndExit("unknown pooling mode ", static_cast<uint32_t>(mode));
  if (IsGlobalMaxPooling(inst)) {
    OneInOneOut t = ConvertOneInOneOutBack(*this, inst);
    return {std::make_shared<qxir::GlobalMaxPoolingLayer>(inst.name, std::move(t.inputs), std::move(t.outputs))};
  }
  OneInOneOut t = ConvertOneInOneOutBack(*this, inst);
  auto layer = std::make_shared<qxir::MaxPoolingLayer>(inst.name, std::move(t.inputs), std::move(t.outputs));
  SetWindow(*layer, inst);
  layer->result_right_shift = inst.avg_shift_;
  // Only the border mode has a layer value of its own; every other pad mode is constant padding.
  layer->pad_mode = inst.pooling_option_a_ == 1 ? qxir::MaxPoolingLayer::BOUNDARY : qxir::MaxPoolingLayer::CONSTANT;
  layer->heatmap_mode = inst.pooling_flag_b_;
  return {layer};
}

ConvertIR::LayerList ConvertIR::BuildRoiResize(const RoiResizeInst& inst) {
  CheckRoiResizePadModeBack(inst.pad_mode_);
  if (inst.align_mode_ != 0 && inst.align_mode_ != 1) {
    ReportErrorAndExit("roi resize only support pad mode ORIGIN/CENTER");
  }
  OneInOneOut t = ConvertOneInOneOutBack(*this, inst);
  const qxir::Tensor& input = *t.inputs.front();
  auto layer = std::make_shared<qxir::RoiResizeLayer>(inst.name, std::move(t.inputs), std::move(t.outputs));
  // The start of the region is carried by the start offset; the rectangle starts at the origin.
  const int32_t roi_h = inst.resizing_roi_size_[0];
  const int32_t roi_w = inst.resizing_roi_size_[1];
  layer->roi_.left = 0;
  layer->roi_.top = 0;
  if (roi_w == 0 && roi_h == 0) {
    // No size is the whole input: its W and H.
    if (input.shape.size() < 3) QXDK_INTERNAL_ERROR("roi resize input ", input.name, " is not a feature map");
    layer->roi_.right = static_cast<int32_t>(input.shape[2]);
    layer->roi_.bottom = static_cast<int32_t>(input.shape[1]);
  } else {
    layer->roi_.right = roi_w;
    layer->roi_.bottom = roi_h;
  }
  layer->pad_mode_ = static_cast<qxir::RoiResizeLayer::pad_mode_t>(inst.pad_mode_);
  layer->align_mode_ = static_cast<qxir::RoiResizeLayer::align_mode_t>(inst.align_mode_);
  layer->interpolation_mode_ = static_cast<qxir::RoiResizeLayer::interpolation_mode_t>(inst.interpolation_mode_);
  layer->is_interpolate_twice = inst.intermediate_result_type_ == 1;
  layer->precision_bit_num_ = {static_cast<uint32_t>(inst.step_decimal_bit_num_[0]),
                               static_cast<uint32_t>(inst.step_decimal_bit_num_[1])};
  layer->start_offset_ = ToSpatialPair(inst.resizing_roi_coord_with_decimal_);
  layer->step_ = ToSpatialPair(inst.step_with_decimal_);
  layer->calibrate_step_block_size_ = inst.calibrate_step_block_size_;
  layer->pad_value_ = inst.padding_value_;
  layer->pad_value_uv_ = inst.padding_value_uv_;
  layer->is_input_uint8_ = inst.is_input_uint8_;
  layer->is_output_uint8_ = inst.is_output_uint8_;
  return {layer};
}

ConvertIR::LayerList ConvertIR::BuildRoiAlign(const RoiAlignInst& inst) {
  const TensorList ins = CollectInputTensors(inst);
  const TensorList outs = CollectOutputTensors(inst);
  if (ins.size() < 2) ReportErrorAndExit(inst.name, " has ", ins.size(), " inputs, should greater than 1");
  CheckCount(inst.name, outs.size(), 1, " outputs, should be 1");
  // The feature maps, then the box list.
  std::vector<TensorRole> roles(ins.size() - 1, FEATURE);
  roles.push_back(BOX);
  LayerTensorList inputs = ConvertTensorsBack(*this, ins, roles, inst.name);
  LayerTensorList outputs = ConvertTensorsBack(*this, outs, {FEATURE}, inst.name);

  const RoiAlignAttr& a = inst.attr_;
  qxir::RoiAlignAttr attr;
  attr.output_shape = {a.output_shape[0], a.output_shape[1]};
  const uint32_t levels = std::min(static_cast<uint32_t>(a.feature_level_count), kMaxFeatureLevels);
  attr.feature_stride_h.clear();
  attr.feature_stride_w.clear();
  for (uint32_t i = 0; i < levels; ++i) {
    attr.feature_stride_h.push_back(static_cast<uint16_t>(a.feature_stride_h[i]));
    attr.feature_stride_w.push_back(static_cast<uint16_t>(a.feature_stride_w[i]));
  }
  attr.base_image_scale = a.base_image_scale;
  attr.middle_layer_id = a.middle_layer_id;
  attr.ignore_score_value = -128.0f;
  attr.num_pooling = a.num_pooling;
  attr.max_num_pooling = a.max_num_pooling;
  attr.pool_method = a.pool_method == 1 ? qxir::RoiAlignAttr::MAX : qxir::RoiAlignAttr::AVG;
  attr.padding_mode = a.padding_mode >= 0 && a.padding_mode <= 3
                          ? static_cast<qxir::RoiAlignAttr::padding_mode_t>(a.padding_mode)
                          : qxir::RoiAlignAttr::SHRINK;
  attr.area_index = a.area_index;
  attr.clip_box = a.clip_box != 0;
  attr.box_augmentation = a.box_augmentation != 0;
  attr.box_augmentation_params.assign(a.box_augmentation_params.begin(), a.box_augmentation_params.end());
  attr.use_box_scale = false;
  attr.box_scale_params = {0.0f, 0.0f, 0.0f, 0.0f};
  attr.is_fpn_roiresize = a.is_fpn_roiresize != 0;
  attr.legacy_roi = true;
  attr.light_inter_linear = a.light_inter_linear != 0;
  attr.aligned = false;
  attr.step_shift = static_cast<int8_t>(a.step_shift);
  attr.roi_shift = static_cast<int8_t>(a.roi_shift);
  attr.correct_roi = false;

  CheckMaxBoxNum(inst.name, static_cast<uint32_t>(a.box_count), *inputs.back());
  return {std::make_shared<qxir::ROIAlignLayer>(inst.name, std::move(inputs), std::move(outputs), std::move(attr))};
}

ConvertIR::LayerList ConvertIR::BuildRCNNPostProcess(const RCNNPostProcessInst& inst) {
  const TensorList ins = CollectInputTensors(inst);
  const TensorList outs = CollectOutputTensors(inst);
  const bool image_size_fixed = inst.image_size_fixed_ != 0;
  // A fixed image size needs no image-size input.
  CheckCount(inst.name, ins.size(), image_size_fixed ? 3 : 4, " inputs, should be 3, (or 4 if image size not fixed)");
  CheckCount(inst.name, outs.size(), 2, " outputs, should be 2");
  LayerTensorList inputs = ConvertTensorsBack(*this, ins, {BOX, FEATURE}, inst.name);
  LayerTensorList outputs = ConvertTensorsBack(*this, outs, {BOX}, inst.name);
  // The layer always has the image-size slot; it stays empty when the size is fixed.
  if (image_size_fixed) inputs.push_back(nullptr);

  qxir::RcnnPostProcessAttr attr;
  attr.original_img_h = inst.image_h_;
  attr.original_img_w = inst.image_w_;
  attr.nms_threshold = inst.nms_threshold_;
  attr.class_number = inst.num_classes_;
  // The boxes kept after the suppression.
  attr.nms_top_n = inst.max_box_num_;
  attr.score_threshold = inst.score_threshold_;
  attr.bbox_delta_mean.assign(inst.bbox_delta_mean_.begin(), inst.bbox_delta_mean_.end());
  attr.bbox_delta_std.assign(inst.bbox_delta_std_.begin(), inst.bbox_delta_std_.end());
  attr.image_size_fixed = image_size_fixed;

  // The boxes coming in: the count the instruction was built for must be the box tensor's.
  CheckMaxBoxNum(inst.name, inst.nms_output_bbox_num_, *inputs.front());
  return {
      std::make_shared<qxir::RcnnPostProcessLayer>(inst.name, std::move(inputs), std::move(outputs), std::move(attr))};
}

ConvertIR::LayerList ConvertIR::BuildFilter(const FilterInst& inst) {
  OneInOneOut t = ConvertOneInOneOutBack(*this, inst);
  auto layer = std::make_shared<qxir::FilterLayer>(inst.name, std::move(t.inputs), std::move(t.outputs));
  layer->anchor_dim = inst.anchor_dim;
  layer->threshold = inst.threshold;
  layer->max_box_num = static_cast<uint32_t>(inst.max_output_num);
  layer->start_channel = static_cast<uint32_t>(inst.channel_begin);
  layer->end_channel = static_cast<uint32_t>(inst.channel_end);
  if (inst.post_process_mode > 3) ReportErrorAndExit("Unknown filter post process mode");
  layer->post_process_mode = static_cast<qxir::FilterLayer::post_process_mode_t>(inst.post_process_mode);
  return {layer};
}

ConvertIR::LayerList ConvertIR::BuildChannelMax(const ChannelMaxInst& inst) {
  OneInOneOut t = ConvertOneInOneOutBack(*this, inst);
  auto layer = std::make_shared<qxir::ChannelMaxLayer>(inst.name, std::move(t.inputs), std::move(t.outputs));
  layer->run_length_encoding = inst.run_length_encoding != 0;
  layer->class_offset = inst.class_offset;
  layer->group_number = static_cast<int32_t>(inst.group_number);
  // Any other choice keeps neither; it is not refused.
  const int32_t choice = inst.return_choice;
  layer->keep_score = choice == ChannelMaxInst::VALUE_ONLY || choice == ChannelMaxInst::INDEX_AND_VALUE;
  layer->keep_index = choice == ChannelMaxInst::INDEX_ONLY || choice == ChannelMaxInst::INDEX_AND_VALUE;
  return {layer};
}

}  // namespace qxdk
