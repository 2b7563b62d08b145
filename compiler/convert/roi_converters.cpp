// The region-of-interest kinds: ROIAlign, which pools boxes from up to five feature maps, and
// RoiResize, which resizes one fixed region; and the optical pyramid.
#include <algorithm>
#include <cstdint>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "common/report.h"
#include "compiler/convert/layer_conversion_steps.h"
#include "compiler/convert/layer_converters.h"
#include "compiler/convert/tensor_list_conversion.h"
#include "march/interface/support_rules.h"

namespace qxdk {
namespace {

// Each converter checks its layer's attributes, converts the tensors and returns a list with a
// single instruction. ROIAlign also looks up which layer produces its box list and records the
// answer as one of the three codes below. RoiResize joins the region's corner and the start offset
// into one fixed-point start before it builds its instruction, then sets the remaining fields on
// it. The optical pyramid converts its tensors first, because its checks read the real dimensions
// of the converted input.
constexpr int32_t kRoiFromDetectionPostProcess = 0;
constexpr int32_t kRoiFromRcnnPostProcess = 1;
constexpr int32_t kRoiFromModelInput = 2;

// Finds the producer by the address of the layer tensor, so it needs the original box tensor and
// not the converted one. A tensor without an entry, or one written by a quantising input layer,
// counts as a model input. More than one producer, or a producer of another kind, ends the
// conversion with a report.
int32_t RoiSource(const ConvertQXIR& converter, const qxir::ROIAlignLayer& layer, const qxir::Tensor* rois) {
  const auto& producers = converter.producers();
  const auto found = producers.find(rois);
  if (found == producers.end()) return kRoiFromModelInput;
  if (found->second.size() != 1) {
    ReportErrorAndExit("Layer ", layer.name, " ROI input comes from multiple operators.");
  }
  switch (found->second.front()->GetLayerType()) {
    case qxir::RcnnPostProcessLayer::kLayerType:
      return kRoiFromRcnnPostProcess;
    case qxir::DetectionPostProcessLayer::kLayerType:
      return kRoiFromDetectionPostProcess;
    case qxir::QuantiInputLayer::kLayerType:
      return kRoiFromModelInput;
    default:
      ReportErrorAndExit("Layer ", layer.name,
                         " ROI input comes from unknown operators. Only RCNNPOSTProcess_Q7, DetectionPostProcess_Q7 "
                         "output can be input of RoiAlign_Q7");
  }
}

}  // namespace

// The inputs are the feature maps followed by the box list in last place. The roles follow that
// order: six inputs give five FEATURE roles and one BOX.
InstList ConvertROIAlign(ConvertQXIR& converter, const qxir::ROIAlignLayer& layer) {
  const size_t n = layer.input_tensors.size();
  if (n < 2) ReportErrorAndExit(layer.name, " has ", n, " inputs, should greater than 1");
  CheckTensorCount(layer.name, layer.output_tensors.size(), 1, " outputs, should be 1");
  // The box list is (boxes, 6) or (1, boxes, 6): each box its corners, score and class.
  const qxir::Tensor* boxes = layer.input_tensors.back().get();
  // The rank has to be settled before the box count is taken further down: that step reads
  // dimension 0 of a 2-D shape and dimension 1 of anything else, so (100, 6) and (1, 100, 6) both
  // give 100.
  if (boxes != nullptr && boxes->shape.size() != 2 && boxes->shape.size() != 3) {
    RefuseByRule(SupportRuleId::kRoiAlignBoxListRank, "layer \"", layer.name, "\": a box list \"", boxes->name,
                 "\" of ", boxes->shape.size(),
                 " dimensions is not supported: ROIAlign reads its boxes as (boxes, 6) or (1, boxes, 6)");
  }
  // The feature maps, then the box list.
  std::vector<int32_t> roles(n - 1, FEATURE);
  roles.push_back(BOX);
  auto inputs = ConvertTensorList(converter, layer.GetInputTensors(), roles, layer.name);
  auto outputs = ConvertTensorList(converter, layer.GetOutputTensors(), {FEATURE}, layer.name);
  const qxir::RoiAlignAttr& a = layer.attr;
  // Exactly five values are copied below, so a shorter list would be read past its end. Values
  // after the fifth are ignored.
  if (a.box_augmentation_params.size() < 5) {
    ReportErrorAndExit("Layer ", layer.name, " box augmentation params illegal. It must be a 5-element array.");
  }
  // The level count is taken from the height strides alone, so both lists must have the same
  // length for it to hold for the widths too. Five strides are accepted; empty lists pass and give
  // a level count of 0.
  if (a.feature_stride_h.size() > 5 || a.feature_stride_h.size() != a.feature_stride_w.size()) {
    ReportErrorAndExit("Layer ", layer.name,
                       " feature stride h/w params illegal. They must be less-than-5-element arrays and feature stride "
                       "h length must be the same as feature stride w length.");
  }
  // The four scale values are required only when box scaling is on; otherwise a shorter list is
  // accepted and copied as far as it goes.
  if (a.use_box_scale && a.box_scale_params.size() < 4) {
    ReportErrorAndExit("Layer ", layer.name, " box scale params illegal. It must be a 4-element array.");
  }
  const qxir::Tensor& rois = *layer.input_tensors.back();
  RoiAlignAttr attr;
  attr.area_index = a.area_index;
  attr.base_image_scale = a.base_image_scale;
  std::copy_n(a.box_augmentation_params.begin(), 5, attr.box_augmentation_params.begin());
  attr.clip_box = a.clip_box;
  attr.roi_shift = static_cast<uint8_t>(a.roi_shift);
  attr.step_shift = static_cast<uint8_t>(a.step_shift);
  attr.use_box_scale = a.use_box_scale;
  attr.feature_level_count = static_cast<int32_t>(a.feature_stride_h.size());
  std::copy(a.feature_stride_h.begin(), a.feature_stride_h.end(), attr.feature_stride_h.begin());
  std::copy(a.feature_stride_w.begin(), a.feature_stride_w.end(), attr.feature_stride_w.begin());
  attr.num_pooling = a.num_pooling;
  attr.max_num_pooling = a.max_num_pooling;
  attr.middle_layer_id = a.middle_layer_id;
  attr.output_shape = {a.output_shape.first, a.output_shape.second};
  const int32_t padding = static_cast<int32_t>(a.padding_mode);
  // Modes 1 to 3 are kept as they are and any other value becomes 0, so a mode of 7 is stored as 0
  // without a report.
  attr.padding_mode = padding >= 1 && padding <= 3 ? padding : 0;
  // Only AVG gives 0; each other pooling method is stored as 1.
  attr.pool_method = a.pool_method != qxir::RoiAlignAttr::AVG ? 1 : 0;
  attr.box_augmentation = a.box_augmentation;
  attr.light_inter_linear = a.light_inter_linear;
  // Packs four independent conditions into one byte. Three come from the layer's attributes, while
  // the float flag comes from the element type of the box tensor itself.
  uint8_t flags = 0;
  if (a.legacy_roi) flags |= RoiAlignAttr::kLegacyRoi;
  if (rois.element_type == qxir::Tensor::F32) flags |= RoiAlignAttr::kFloatRois;
  if (a.aligned) flags |= RoiAlignAttr::kAligned;
  if (a.correct_roi) flags |= RoiAlignAttr::kCorrectRoi;
  attr.roi_flags = flags;
  attr.is_fpn_roiresize = a.is_fpn_roiresize;
  // The source is looked up with the layer's own box tensor, since the producers are keyed by
  // layer tensors. This call can still end the conversion, when the boxes come from a producer
  // that is not accepted.
  attr.roi_source = RoiSource(converter, layer, &rois);
  // The box list was converted as a 2-D or 3-D box.
  attr.box_count = static_cast<int32_t>(rois.shape.size() == 2 ? rois.shape.at(0) : rois.shape.at(1));
  // Without box scaling a short list leaves the rest at 0.
  std::copy_n(a.box_scale_params.begin(), std::min<size_t>(4, a.box_scale_params.size()),
              attr.box_scale_params.begin());
  return {std::make_shared<RoiAlignInst>(layer.name, std::move(inputs), std::move(outputs), attr)};
}

// The start position goes into the instruction as fixed point, with separate fraction bits for the
// vertical and the horizontal direction. In each pair the vertical value comes first. The tensors
// are converted only after the modes and bit counts have passed.
InstList ConvertRoiResize(ConvertQXIR& converter, const qxir::RoiResizeLayer& layer) {
  // The input's rank and the two modes are checked before the counts.
  if (!layer.input_tensors.empty() && layer.input_tensors.front() != nullptr &&
      layer.input_tensors.front()->shape.size() != 4) {
    QXDK_INTERNAL_ERROR("Input has to be 4 dimensions, [n, h, w, c]");
  }
  const int32_t pad_mode = static_cast<int32_t>(layer.pad_mode_);
  // No march's compile lowers a constant padding.
  if (pad_mode != 0 && pad_mode != 1) {
    RefuseByRuleAsError(SupportRuleId::kRoiResizeConstantPadding, "roi resize only support pad mode ZERO/BOUNDARY");
  }
  const int32_t align_mode = static_cast<int32_t>(layer.align_mode_);
  if (align_mode != 0 && align_mode != 1) ReportErrorAndExit("roi resize only support align mode ORIGIN/CENTER");
  // A 32-bit shift by 32 or more has no defined result.
  const auto& bits = layer.precision_bit_num_;
  if (bits.first > 31 || bits.second > 31) ReportInvalidLayerItem(layer, "precision_bit_num_");
  // Wrapping 32-bit fixed point, as the hardware holds it.
  auto fixed = [](int32_t value, uint32_t shift) {
    // The shift is done on the unsigned value, so a negative corner is defined as well: 5 with 8
    // bits gives 1280, and -3 with 4 bits gives -48.
    return static_cast<int32_t>(static_cast<uint32_t>(value) << shift);
  };
  HwPair<int32_t> start{fixed(layer.roi_.top, bits.first), fixed(layer.roi_.left, bits.second)};
  // The smallest int32 in both halves stands for no offset. If only one half holds it, the pair
  // counts as an offset and both halves are added.
  constexpr int32_t kNoOffset = std::numeric_limits<int32_t>::min();
  if (!(layer.start_offset_.first == kNoOffset && layer.start_offset_.second == kNoOffset)) {
    // The offset is added as it stands, without the shift the corner went through, so it has to be
    // in the same fixed point already: a corner of 1280 and an offset of 64 start at 1344. Adding
    // as unsigned makes an overflow wrap instead of being undefined.
    start[0] = static_cast<int32_t>(static_cast<uint32_t>(start[0]) + static_cast<uint32_t>(layer.start_offset_.first));
    start[1] =
        static_cast<int32_t>(static_cast<uint32_t>(start[1]) + static_cast<uint32_t>(layer.start_offset_.second));
  }
  ConvertedTensors t = ConvertOneInOneOut(converter, layer);
  // The last argument is 1 when the layer interpolates twice and 2 when it does not; it is never
  // 0.
  auto resize = MakeRoiResizeInst(layer.name, t.inputs.front(), t.outputs.front(), start, align_mode,
                                  {static_cast<int32_t>(bits.first), static_cast<int32_t>(bits.second)}, pad_mode,
                                  layer.is_interpolate_twice ? 1 : 2);
  // The size is a plain difference of the corners, in the region's own units and without the
  // fixed-point shift: top 10 and bottom 42 give a height of 32.
  resize->resizing_roi_size_ = {layer.roi_.bottom - layer.roi_.top, layer.roi_.right - layer.roi_.left};
  resize->step_with_decimal_ = {layer.step_.first, layer.step_.second};
  resize->interpolation_mode_ = static_cast<int32_t>(layer.interpolation_mode_);
  resize->calibrate_step_block_size_ = layer.calibrate_step_block_size_;
  resize->padding_value_ = layer.pad_value_;
  resize->padding_value_uv_ = layer.pad_value_uv_;
  resize->is_input_uint8_ = layer.is_input_uint8_;
  resize->is_output_uint8_ = layer.is_output_uint8_;
  return {resize};
}

InstList ConvertOpticalPyramid(ConvertQXIR& converter, const qxir::OpticalPyramidLayer& layer) {
  ConvertedTensors t = ConvertFeatureLists(converter, layer);
  // The pyramid is built from a grey image: one channel, or four with the width folded into them.
  if (t.inputs.size() == 1 && t.inputs.front()->GetRealDim().c != 1 && t.inputs.front()->GetRealDim().c != 4) {
    RefuseByRule(SupportRuleId::kOpticalPyramidChannels, "layer \"", layer.name,
                 "\": an optical pyramid of an input \"", t.inputs.front()->name, "\" of ",
                 t.inputs.front()->GetRealDim().c,
                 " channels is not supported: it reads a grey image of 1 channel, or of 4 with the width "
                 "folded into the channels");
  }
  // Each level is the one before filtered at its even columns, which the pyramid builds from an
  // even width only; the levels above the highest output are not built.
  if (t.inputs.size() == 1) {
    // Starts at 0, so a layer that outputs nothing above level 0 skips the loop below and may have
    // an odd width.
    int32_t highest = 0;
    for (const int32_t l : layer.scalar_outputs_) highest = std::max(highest, l);
    for (const int32_t l : layer.grad_outputs_) highest = std::max(highest, l);
    uint32_t width = t.inputs.front()->GetRealDim().w;
    // Level l is built from the width of level l - 1, so the width is tested before it is halved.
    // A width of 100 gives 50 and then 25: outputs up to level 2 pass, while an output at level 3
    // is refused because it would halve 25. The layer's own level count also limits the walk.
    for (int32_t l = 1; l <= std::min(highest, layer.pyramid_level_); ++l) {
      if (width % 2 != 0) {
        RefuseByRule(SupportRuleId::kOpticalPyramidOddWidth, "layer \"", layer.name, "\": level ", l,
                     " of the optical pyramid is scaled down from a width of ", width,
                     ", which is not supported: each level halves an even width");
      }
      // The width is even at this point, so the rounding adds nothing: 50 becomes 25.
      width = (width + 1) / 2;
    }
  }
  auto pyramid = std::make_shared<OpticalPyramidInst>(layer.name, t.inputs, t.outputs, layer.scalar_outputs_,
                                                      layer.grad_outputs_, layer.pyramid_level_, layer.padding_pixel_,
                                                      static_cast<int32_t>(layer.border_mode_),
                                                      layer.scalar_element_type_, layer.gradient_element_type_);
  pyramid->fold_channels = static_cast<int32_t>(layer.input_mode_);
  return {pyramid};
}

}  // namespace qxdk
