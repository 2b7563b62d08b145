// Gather, scatter, top-k and run-length layer kinds of the data-movement family: their archive
// bodies and their registration with the archives.
#include <cstdint>

#include "qxir/archive_impl.h"
#include "qxir/movement_layers.h"

namespace qxdk::qxir {

template <class Archive>
void TopKLayer::serialize(Archive& ar, std::uint32_t version) {
  CheckClassVersion<TopKLayer>(version);
  ar(cereal::base_class<Layer>(this), CEREAL_NVP(topk), CEREAL_NVP(score_channel_index));
}

QXIR_SERIALIZE_BASE_ONLY(ScatterLayer)

QXIR_SERIALIZE_BASE_ONLY(RleLayer)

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

}  // namespace qxdk::qxir

QXIR_REGISTER_LAYER(TopKLayer)
QXIR_REGISTER_LAYER(ScatterLayer)
QXIR_REGISTER_LAYER(RleLayer)
QXIR_REGISTER_LAYER(GatherLayer)
QXIR_REGISTER_LAYER(OnnxGatherLayer)
QXIR_REGISTER_LAYER(GatherElementsLayer)
QXIR_REGISTER_LAYER(TopKElementsLayer)
QXIR_REGISTER_LAYER_FAMILY(movement_gather)
