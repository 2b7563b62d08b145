// Pooling and reduction layer kinds: their archive bodies and their registration with the archives.
#include "qxir/pool_layers.h"

#include "qxir/archive_impl.h"

// Each body checks the stored version first, then archives the base part and the fields of
// that version in record order; a field that an older version lacks keeps the value of the
// freshly built object.

namespace qxdk::qxir {

template <class Archive>
void AvgPoolingLayer::serialize(Archive& ar, std::uint32_t version) {
  CheckClassVersion<AvgPoolingLayer>(version);
  ar(cereal::base_class<Layer>(this), CEREAL_NVP(kernel), CEREAL_NVP(stride), CEREAL_NVP(padding),
     CEREAL_NVP(result_right_shift));
}

template <class Archive>
void MaxPoolingLayer::serialize(Archive& ar, std::uint32_t version) {
  CheckClassVersion<MaxPoolingLayer>(version);
  ar(cereal::base_class<Layer>(this), CEREAL_NVP(kernel), CEREAL_NVP(stride), CEREAL_NVP(padding),
     CEREAL_NVP(result_right_shift));
  if (version >= 2) ar(CEREAL_NVP(pad_mode));
  if (version >= 3) ar(CEREAL_NVP(heatmap_mode));
}

template <class Archive>
void SAvgPoolingLayer::serialize(Archive& ar, std::uint32_t version) {
  CheckClassVersion<SAvgPoolingLayer>(version);
  ar(cereal::base_class<Layer>(this), CEREAL_NVP(kernel), CEREAL_NVP(stride), CEREAL_NVP(padding),
     CEREAL_NVP(output_scale), CEREAL_NVP(accu_right_shift), CEREAL_NVP(output_right_shift));
}

template <class Archive>
void GlobalAvgPoolingLayer::serialize(Archive& ar, std::uint32_t version) {
  // Version 1 is not readable: there is no conversion from it.
  CheckClassVersion<GlobalAvgPoolingLayer>(version);
  ar(cereal::base_class<Layer>(this), CEREAL_NVP(result_right_shift), CEREAL_NVP(sum_right_shift));
}

template <class Archive>
void SGlobalAvgPoolingLayer::serialize(Archive& ar, std::uint32_t version) {
  CheckClassVersion<SGlobalAvgPoolingLayer>(version);
  ar(cereal::base_class<Layer>(this), CEREAL_NVP(output_scale), CEREAL_NVP(accu_right_shift),
     CEREAL_NVP(output_right_shift));
  if (version >= 2) ar(CEREAL_NVP(enable_rounding));
}

QXIR_SERIALIZE_BASE_ONLY(GlobalMaxPoolingLayer)

template <class Archive>
void ChannelMaxLayer::serialize(Archive& ar, std::uint32_t version) {
  CheckClassVersion<ChannelMaxLayer>(version);
  ar(cereal::base_class<Layer>(this), CEREAL_NVP(keep_score));
  // Version 3 inserted keep_index after keep_score; version 2 records keep both quantities.
  if (version >= 3) ar(CEREAL_NVP(keep_index));
  ar(CEREAL_NVP(run_length_encoding), CEREAL_NVP(class_offset), CEREAL_NVP(group_number));
}

QXIR_SERIALIZE_BASE_ONLY(ChannelSumLayer)

template <class Archive>
void SSumLayer::serialize(Archive& ar, std::uint32_t version) {
  CheckClassVersion<SSumLayer>(version);
  ar(cereal::base_class<Layer>(this), CEREAL_NVP(dim), CEREAL_NVP(output_scale), CEREAL_NVP(accu_right_shift),
     CEREAL_NVP(output_right_shift));
}

template <class Archive>
void MeanLayer::serialize(Archive& ar, std::uint32_t version) {
  CheckClassVersion<MeanLayer>(version);
  ar(cereal::base_class<Layer>(this), CEREAL_NVP(dim));
}

template <class Archive>
void SMeanLayer::serialize(Archive& ar, std::uint32_t version) {
  CheckClassVersion<SMeanLayer>(version);
  ar(cereal::base_class<Layer>(this), CEREAL_NVP(dim), CEREAL_NVP(output_scale), CEREAL_NVP(accu_right_shift),
     CEREAL_NVP(output_right_shift));
}

template <class Archive>
void ReduceMaxLayer::serialize(Archive& ar, std::uint32_t version) {
  CheckClassVersion<ReduceMaxLayer>(version);
  ar(cereal::base_class<Layer>(this));
  if (version == 1) {
    // The same axis under its old key; return_index did not exist yet.
    ar(cereal::make_nvp("reduce_axis_enum", reduce_axis));
    return;
  }
  ar(CEREAL_NVP(reduce_axis), CEREAL_NVP(return_index));
}

}  // namespace qxdk::qxir

QXIR_REGISTER_LAYER(AvgPoolingLayer)
QXIR_REGISTER_LAYER(MaxPoolingLayer)
QXIR_REGISTER_LAYER(GlobalAvgPoolingLayer)
QXIR_REGISTER_LAYER(GlobalMaxPoolingLayer)
QXIR_REGISTER_LAYER(ChannelMaxLayer)
QXIR_REGISTER_LAYER(ChannelSumLayer)
QXIR_REGISTER_LAYER(SAvgPoolingLayer)
QXIR_REGISTER_LAYER(SGlobalAvgPoolingLayer)
QXIR_REGISTER_LAYER(MeanLayer)
QXIR_REGISTER_LAYER(SMeanLayer)
QXIR_REGISTER_LAYER(ReduceMaxLayer)
QXIR_REGISTER_LAYER(SSumLayer)
QXIR_REGISTER_LAYER_FAMILY(pool)
