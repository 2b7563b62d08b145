// Region-of-interest layer kinds: their archive bodies and their registration with the archives.
#include "qxir/roi_layers.h"

#include <utility>

#include "qxir/archive_impl.h"

namespace qxdk::qxir {
namespace {

// One field of the ROIAlign record: "attr.<field>" in the flat form, "<field>" in the nested one.
#define QXIR_ROI_ALIGN_FIELD(field) ::cereal::make_nvp(flat ? "attr." #field : #field, attr.field)

// The ROIAlign fields of `version` in record order. Later versions appended fields, except that
// version 7 put `correct_roi` before the `roi_shift` of version 6 and version 8 put the box scale
// after the box augmentation.
template <class Archive>
void ArchiveRoiAlignFields(Archive& ar, RoiAlignAttr& attr, std::uint32_t version, bool flat) {
  ar(QXIR_ROI_ALIGN_FIELD(output_shape), QXIR_ROI_ALIGN_FIELD(feature_stride_h), QXIR_ROI_ALIGN_FIELD(feature_stride_w),
     QXIR_ROI_ALIGN_FIELD(base_image_scale), QXIR_ROI_ALIGN_FIELD(middle_layer_id),
     QXIR_ROI_ALIGN_FIELD(ignore_score_value), QXIR_ROI_ALIGN_FIELD(num_pooling), QXIR_ROI_ALIGN_FIELD(max_num_pooling),
     QXIR_ROI_ALIGN_FIELD(pool_method), QXIR_ROI_ALIGN_FIELD(padding_mode), QXIR_ROI_ALIGN_FIELD(area_index),
     QXIR_ROI_ALIGN_FIELD(clip_box), QXIR_ROI_ALIGN_FIELD(box_augmentation),
     QXIR_ROI_ALIGN_FIELD(box_augmentation_params));
  if (version >= 8) ar(QXIR_ROI_ALIGN_FIELD(use_box_scale), QXIR_ROI_ALIGN_FIELD(box_scale_params));
  if (version >= 4) ar(QXIR_ROI_ALIGN_FIELD(is_fpn_roiresize), QXIR_ROI_ALIGN_FIELD(legacy_roi));
  if (version >= 5) {
    ar(QXIR_ROI_ALIGN_FIELD(light_inter_linear), QXIR_ROI_ALIGN_FIELD(aligned), QXIR_ROI_ALIGN_FIELD(step_shift));
  }
  if (version >= 7) ar(QXIR_ROI_ALIGN_FIELD(correct_roi));
  if (version >= 6) ar(QXIR_ROI_ALIGN_FIELD(roi_shift));
}

#undef QXIR_ROI_ALIGN_FIELD

}  // namespace

template <class Archive>
void ROIAlignLayer::serialize(Archive& ar, std::uint32_t version) {
  CheckClassVersion<ROIAlignLayer>(version);
  ar(cereal::base_class<Layer>(this));
  if (version == 2) {
    auto nested = Nested([this, version](auto& inner) { ArchiveRoiAlignFields(inner, attr, version, false); });
    ar(cereal::make_nvp("attr", nested));
  } else {
    ArchiveRoiAlignFields(ar, attr, version, true);
  }
}

template <class Archive>
void RoiResizeLayer::serialize(Archive& ar, std::uint32_t version) {
  CheckClassVersion<RoiResizeLayer>(version);
  ar(cereal::base_class<Layer>(this));
  if (version <= 3) {
    auto nested = Nested([this](auto& inner) {
      inner(cereal::make_nvp("left", roi_.left), cereal::make_nvp("top", roi_.top),
            cereal::make_nvp("right", roi_.right), cereal::make_nvp("bottom", roi_.bottom));
    });
    ar(cereal::make_nvp("roi_", nested));
  } else {
    ar(cereal::make_nvp("roi_.left", roi_.left), cereal::make_nvp("roi_.top", roi_.top),
       cereal::make_nvp("roi_.right", roi_.right), cereal::make_nvp("roi_.bottom", roi_.bottom));
  }
  if (version >= 3) ar(CEREAL_NVP(pad_mode_));
  if (version >= 4) ar(CEREAL_NVP(align_mode_));
  // Version 10 put the interpolation mode in the middle of the record.
  if (version >= 10) ar(CEREAL_NVP(interpolation_mode_));
  if (version >= 5) ar(CEREAL_NVP(is_interpolate_twice));
  if (version >= 6) ar(CEREAL_NVP(precision_bit_num_));
  if (version >= 7) ar(CEREAL_NVP(start_offset_));
  if (version >= 8) ar(CEREAL_NVP(step_));
  if (version >= 9) ar(CEREAL_NVP(calibrate_step_block_size_));
  if (version >= 10) {
    ar(CEREAL_NVP(pad_value_), CEREAL_NVP(pad_value_uv_), CEREAL_NVP(is_input_uint8_), CEREAL_NVP(is_output_uint8_));
  }
  // Versions 8 to 10 marked a missing step as (-1, -1); version 11 stores every step as it is.
  // Saving always runs with version 11 and so never rewrites a step.
  if (version >= 8 && version <= 10 && step_ == SpatialPair{-1, -1}) step_ = {kNoStep, kNoStep};
}

}  // namespace qxdk::qxir

QXIR_REGISTER_LAYER(ROIAlignLayer)
QXIR_REGISTER_LAYER(RoiResizeLayer)
QXIR_REGISTER_LAYER_FAMILY(roi)
