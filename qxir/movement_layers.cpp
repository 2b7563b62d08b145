// Data-movement layer kinds: their archive bodies and their registration with the archives.
#include "qxir/movement_layers.h"

#include <cstdint>

#include "qxir/archive_impl.h"

namespace qxdk::qxir {

template <class Archive>
void TopKLayer::serialize(Archive& ar, std::uint32_t version) {
  CheckClassVersion<TopKLayer>(version);
  ar(cereal::base_class<Layer>(this), CEREAL_NVP(topk), CEREAL_NVP(score_channel_index));
}

QXIR_SERIALIZE_BASE_ONLY(TileLayer)

template <class Archive>
void ViewLayer::serialize(Archive& ar, std::uint32_t version) {
  CheckClassVersion<ViewLayer>(version);
  ar(cereal::base_class<Layer>(this), CEREAL_NVP(shape));
}

template <class Archive>
void TransposeLayer::serialize(Archive& ar, std::uint32_t version) {
  CheckClassVersion<TransposeLayer>(version);
  ar(cereal::base_class<Layer>(this), CEREAL_NVP(perm));
}

template <class Archive>
void CropLayer::serialize(Archive& ar, std::uint32_t version) {
  CheckClassVersion<CropLayer>(version);
  ar(cereal::base_class<Layer>(this), CEREAL_NVP(rect));
}

QXIR_SERIALIZE_BASE_ONLY(ScatterLayer)

template <class Archive>
void RollLayer::serialize(Archive& ar, std::uint32_t version) {
  CheckClassVersion<RollLayer>(version);
  ar(cereal::base_class<Layer>(this), CEREAL_NVP(shifts), CEREAL_NVP(dims));
}

QXIR_SERIALIZE_BASE_ONLY(RleLayer)

template <class Archive>
void SpaceToBatchLayer::serialize(Archive& ar, std::uint32_t version) {
  CheckClassVersion<SpaceToBatchLayer>(version);
  ar(cereal::base_class<Layer>(this), CEREAL_NVP(factor));
}

template <class Archive>
void BatchToSpaceLayer::serialize(Archive& ar, std::uint32_t version) {
  CheckClassVersion<BatchToSpaceLayer>(version);
  ar(cereal::base_class<Layer>(this), CEREAL_NVP(factor));
}

template <class Archive>
void GatherLayer::serialize(Archive& ar, std::uint32_t version) {
  CheckClassVersion<GatherLayer>(version);
  // The record has always carried the base part twice in a row. Both copies are read into this
  // layer (the second replaces the first); in the second the tensors are only references.
  ar(cereal::base_class<Layer>(this), cereal::base_class<Layer>(this));
  ar(CEREAL_NVP(voxel_size), CEREAL_NVP(coors_range));
  // Version 2 inserted the normalisation before the two counts and appended use_max.
  if (version >= 2) ar(CEREAL_NVP(norm_dims), CEREAL_NVP(norm_range));
  ar(CEREAL_NVP(max_points), CEREAL_NVP(max_voxel));
  if (version >= 2) ar(CEREAL_NVP(use_max));
}

template <class Archive>
void OnnxGatherLayer::serialize(Archive& ar, std::uint32_t version) {
  CheckClassVersion<OnnxGatherLayer>(version);
  ar(cereal::base_class<Layer>(this), CEREAL_NVP(axis_));
}

template <class Archive>
void GatherElementsLayer::serialize(Archive& ar, std::uint32_t version) {
  CheckClassVersion<GatherElementsLayer>(version);
  ar(cereal::base_class<Layer>(this), CEREAL_NVP(axis_));
}

template <class Archive>
void TopKElementsLayer::serialize(Archive& ar, std::uint32_t version) {
  CheckClassVersion<TopKElementsLayer>(version);
  ar(cereal::base_class<Layer>(this), CEREAL_NVP(k), CEREAL_NVP(dim), CEREAL_NVP(largest), CEREAL_NVP(sorted),
     CEREAL_NVP(index));
}

template <class Archive>
void InputOutputOrderLayer::serialize(Archive& ar, std::uint32_t version) {
  CheckClassVersion<InputOutputOrderLayer>(version);
  ar(cereal::base_class<Layer>(this), CEREAL_NVP(input_tensor_name_list_), CEREAL_NVP(output_tensor_name_list_));
}

}  // namespace qxdk::qxir

QXIR_REGISTER_LAYER(TopKLayer)
QXIR_REGISTER_LAYER(TileLayer)
QXIR_REGISTER_LAYER(ViewLayer)
QXIR_REGISTER_LAYER(TransposeLayer)
QXIR_REGISTER_LAYER(CropLayer)
QXIR_REGISTER_LAYER(ScatterLayer)
QXIR_REGISTER_LAYER(RollLayer)
QXIR_REGISTER_LAYER(RleLayer)
QXIR_REGISTER_LAYER(SpaceToBatchLayer)
QXIR_REGISTER_LAYER(BatchToSpaceLayer)
QXIR_REGISTER_LAYER(GatherLayer)
QXIR_REGISTER_LAYER(OnnxGatherLayer)
QXIR_REGISTER_LAYER(GatherElementsLayer)
QXIR_REGISTER_LAYER(TopKElementsLayer)
QXIR_REGISTER_LAYER(InputOutputOrderLayer)
QXIR_REGISTER_LAYER_FAMILY(movement)
