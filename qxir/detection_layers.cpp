// Detection post-process layer kinds: their archive bodies and their registration with the archives.
#include "qxir/detection_layers.h"

#include <utility>

#include "qxir/archive_impl.h"

namespace qxdk::qxir {
namespace {

// One attribute field: "attr.<field>" in the flat form, "<field>" in the nested one.
#define QXIR_ATTR_FIELD(field) ::cereal::make_nvp(flat ? "attr." #field : #field, attr.field)

// The detection post-process fields in record order; `use_special_sort` came with version 5.
template <class Archive>
void ArchiveDetectionPostProcessFields(Archive& ar, DetectionPostProcessAttr& attr, std::uint32_t version, bool flat) {
  // Adding a field here changes both layouts at once, since the nested and the flat form share
  // this one list. The order matters too: cereal's binary archives drop the key names and pair
  // values by position alone.
  ar(QXIR_ATTR_FIELD(padding_value), QXIR_ATTR_FIELD(nms_threshold), QXIR_ATTR_FIELD(nms_output_bbox_num),
     QXIR_ATTR_FIELD(nms_margin), QXIR_ATTR_FIELD(score_shift), QXIR_ATTR_FIELD(box_filter_threshold),
     QXIR_ATTR_FIELD(image_h), QXIR_ATTR_FIELD(image_w), QXIR_ATTR_FIELD(initial_seed));
  ar(QXIR_ATTR_FIELD(use_clipping_list), QXIR_ATTR_FIELD(anchor_start_addr), QXIR_ATTR_FIELD(class_num_list),
     QXIR_ATTR_FIELD(class_offset_list), QXIR_ATTR_FIELD(class_threshold_indexes),
     QXIR_ATTR_FIELD(class_threshold_values), QXIR_ATTR_FIELD(feature_stride_h), QXIR_ATTR_FIELD(feature_stride_w),
     QXIR_ATTR_FIELD(num_anchors), QXIR_ATTR_FIELD(__h_block_size_list__), QXIR_ATTR_FIELD(__w_block_size_list__));
  ar(QXIR_ATTR_FIELD(skip_nms), QXIR_ATTR_FIELD(stable_sort), QXIR_ATTR_FIELD(image_size_fixed));
  // On loading an older record this member is not touched, so it keeps whatever the object held
  // before, which is the default for a newly built layer.
  if (version >= 5) ar(QXIR_ATTR_FIELD(use_special_sort));
}

// Takes no version, unlike its detection counterpart: both layouts hold the same nine fields and
// differ only in their keys.
template <class Archive>
void ArchiveRcnnPostProcessFields(Archive& ar, RcnnPostProcessAttr& attr, bool flat) {
  ar(QXIR_ATTR_FIELD(original_img_h), QXIR_ATTR_FIELD(original_img_w), QXIR_ATTR_FIELD(nms_threshold),
     QXIR_ATTR_FIELD(class_number), QXIR_ATTR_FIELD(nms_top_n), QXIR_ATTR_FIELD(score_threshold),
     QXIR_ATTR_FIELD(bbox_delta_mean), QXIR_ATTR_FIELD(bbox_delta_std), QXIR_ATTR_FIELD(image_size_fixed));
}

#undef QXIR_ATTR_FIELD

}  // namespace

template <class Archive>
void DetectionPostProcessLayer::serialize(Archive& ar, std::uint32_t version) {
  // Checked before any field is archived, because the branch below takes every version other than
  // 3 as flat.
  CheckClassVersion<DetectionPostProcessLayer>(version);
  ar(cereal::base_class<Layer>(this));
  if (version == 3) {
    // The keys go without their prefix here because the enclosing "attr" node already supplies it.
    // In version 3 padding_value is found inside "attr"; in version 4 it sits beside the base part
    // as "attr.padding_value".
    auto nested =
        Nested([this, version](auto& inner) { ArchiveDetectionPostProcessFields(inner, attr, version, false); });
    ar(cereal::make_nvp("attr", nested));
  } else {
    ArchiveDetectionPostProcessFields(ar, attr, version, true);
  }
}

template <class Archive>
void RcnnPostProcessLayer::serialize(Archive& ar, std::uint32_t version) {
  CheckClassVersion<RcnnPostProcessLayer>(version);
  ar(cereal::base_class<Layer>(this));
  // Versions count per class: the nested layout is version 2 here but version 3 for
  // DetectionPostProcessLayer, so the two tests must not be aligned.
  if (version == 2) {
    auto nested = Nested([this](auto& inner) { ArchiveRcnnPostProcessFields(inner, attr, false); });
    ar(cereal::make_nvp("attr", nested));
  } else {
    ArchiveRcnnPostProcessFields(ar, attr, true);
  }
}

template <class Archive>
void FilterLayer::serialize(Archive& ar, std::uint32_t version) {
  CheckClassVersion<FilterLayer>(version);
  ar(cereal::base_class<Layer>(this), CEREAL_NVP(anchor_dim), CEREAL_NVP(threshold), CEREAL_NVP(max_box_num),
     CEREAL_NVP(start_channel), CEREAL_NVP(end_channel));
  // A version 1 record ends at end_channel; loaded into a new layer, it leaves the mode at NONE.
  if (version >= 2) ar(CEREAL_NVP(post_process_mode));
}

template <class Archive>
void DetectionDecodeLayer::serialize(Archive& ar, std::uint32_t version) {
  // The version is only checked; there is a single layout, with the same flat "attr." keys as
  // above.
  CheckClassVersion<DetectionDecodeLayer>(version);
  ar(cereal::base_class<Layer>(this), cereal::make_nvp("attr.regression_scale", attr.regression_scale),
     cereal::make_nvp("attr.background_class_id", attr.background_class_id),
     cereal::make_nvp("attr.clip_size", attr.clip_size), cereal::make_nvp("attr.size_threshold", attr.size_threshold),
     cereal::make_nvp("attr.offset_is_absolute", attr.offset_is_absolute));
}

template <class Archive>
void NMSLayer::serialize(Archive& ar, std::uint32_t version) {
  CheckClassVersion<NMSLayer>(version);
  // These are direct members of the layer, so their keys carry no "attr." prefix.
  ar(cereal::base_class<Layer>(this), CEREAL_NVP(iou_threshold), CEREAL_NVP(score_threshold), CEREAL_NVP(pre_top_n),
     CEREAL_NVP(post_top_n));
}

}  // namespace qxdk::qxir

// The serialize templates are defined only in this source file, so the code that instantiates them
// for the archives has to be here as well.
QXIR_REGISTER_LAYER(DetectionPostProcessLayer)
QXIR_REGISTER_LAYER(RcnnPostProcessLayer)
QXIR_REGISTER_LAYER(FilterLayer)
QXIR_REGISTER_LAYER(DetectionDecodeLayer)
QXIR_REGISTER_LAYER(NMSLayer)
QXIR_REGISTER_LAYER_FAMILY(detection)
