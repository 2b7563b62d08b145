// Shape and data-movement layer kinds: their archive bodies and their registration with the archives.
#include "qxir/shape_layers.h"

#include "qxir/archive_impl.h"

// A serialize body begins with CheckClassVersion<Class>(version), then archives the base part
// (cereal::base_class<Layer>(this)) and the fields of that version in record order, each under
// its key (CEREAL_NVP(field), or cereal::make_nvp("attr.field", attr.field)).

namespace qxdk::qxir {

QXIR_SERIALIZE_BASE_ONLY(SplitLayer)
QXIR_SERIALIZE_BASE_ONLY(ConcatLayer)

template <class Archive>
void SliceLayer::serialize(Archive& ar, std::uint32_t version) {
  CheckClassVersion<SliceLayer>(version);
  // The record keeps `step` before `end`, unlike the declaration.
  ar(cereal::base_class<Layer>(this), CEREAL_NVP(begin), CEREAL_NVP(step), CEREAL_NVP(end));
}

template <class Archive>
void ReshapeLayer::serialize(Archive& ar, std::uint32_t version) {
  CheckClassVersion<ReshapeLayer>(version);
  ar(cereal::base_class<Layer>(this), CEREAL_NVP(mode));
  if (version == 1) {
    // The oldest record holds one factor under "tmp" for both directions. Only loading meets
    // this version: saving always writes the current one.
    std::uint8_t tmp = factor.first;
    ar(CEREAL_NVP(tmp));
    factor = {tmp, tmp};
    return;
  }
  ar(CEREAL_NVP(factor));
  if (version >= 3) ar(CEREAL_NVP(output_shape));
}

QXIR_SERIALIZE_BASE_ONLY(QuantiFlatten)

template <class Archive>
void NearestUpsample::serialize(Archive& ar, std::uint32_t version) {
  CheckClassVersion<NearestUpsample>(version);
  ar(cereal::base_class<Layer>(this));
  if (version == 1) {
    ar(CEREAL_NVP(deprecated_factor));
    // The current record has no place for the single factor: carry it in `factor` as well, so
    // that saving this layer again keeps it. The conversion reads the same factor either way.
    if (deprecated_factor != kUnsetFactor) factor = {deprecated_factor, deprecated_factor};
    return;
  }
  ar(CEREAL_NVP(factor));
}

template <class Archive>
void ShuffleLayer::serialize(Archive& ar, std::uint32_t version) {
  CheckClassVersion<ShuffleLayer>(version);
  ar(cereal::base_class<Layer>(this), CEREAL_NVP(shuffle_index));
}

template <class Archive>
void PadLayer::serialize(Archive& ar, std::uint32_t version) {
  CheckClassVersion<PadLayer>(version);
  ar(cereal::base_class<Layer>(this), CEREAL_NVP(mode), CEREAL_NVP(constant_value), CEREAL_NVP(pad_before),
     CEREAL_NVP(pad_after));
}

QXIR_SERIALIZE_BASE_ONLY(ConvertBetweenInt8AndUint8Layer)

template <class Archive>
void DilateLayer::serialize(Archive& ar, std::uint32_t version) {
  CheckClassVersion<DilateLayer>(version);
  ar(cereal::base_class<Layer>(this), CEREAL_NVP(kernel), CEREAL_NVP(element_type_));
}

}  // namespace qxdk::qxir

QXIR_REGISTER_LAYER(SplitLayer)
QXIR_REGISTER_LAYER(ConcatLayer)
QXIR_REGISTER_LAYER(SliceLayer)
QXIR_REGISTER_LAYER(ReshapeLayer)
QXIR_REGISTER_LAYER(QuantiFlatten)
QXIR_REGISTER_LAYER(NearestUpsample)
QXIR_REGISTER_LAYER(ShuffleLayer)
QXIR_REGISTER_LAYER(PadLayer)
QXIR_REGISTER_LAYER(ConvertBetweenInt8AndUint8Layer)
QXIR_REGISTER_LAYER(DilateLayer)
QXIR_REGISTER_LAYER_FAMILY(shape)
