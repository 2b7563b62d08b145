// Elementwise arithmetic layer kinds (plain rectifier, add, sub, mul, div, min, max): their archive
// bodies and their registration with the archives.
#include "qxir/elementwise_layers.h"

#include "qxir/archive_impl.h"

// Every serialize body checks the stored version first, archives the base part, then the
// fields of that version in stored order, each under its key. The stored order is part of the
// file format and differs from the declaration order in places; do not "tidy" it.

namespace qxdk::qxir {

namespace {

// Add, Sub and Mul gained the flag at version 2 and the selector at version 3.
template <class Archive, class T>
void SerializeGrownRounding(Archive& ar, T& layer, std::uint32_t version) {
  CheckClassVersion<T>(version);
  ar(cereal::base_class<Layer>(&layer));
  if (version >= 2) ar(cereal::make_nvp("enable_rounding", layer.enable_rounding));
  if (version >= 3) ar(cereal::make_nvp("round_mode", layer.round_mode));
}

}  // namespace

QXIR_SERIALIZE_BASE_ONLY(ReluLayer)

template <class Archive>
void ElementwiseMul::serialize(Archive& ar, std::uint32_t version) {
  SerializeGrownRounding(ar, *this, version);
}

template <class Archive>
void ElementwiseAdd::serialize(Archive& ar, std::uint32_t version) {
  SerializeGrownRounding(ar, *this, version);
}

template <class Archive>
void ElementwiseSub::serialize(Archive& ar, std::uint32_t version) {
  SerializeGrownRounding(ar, *this, version);
}

template <class Archive>
void ElementwiseDiv::serialize(Archive& ar, std::uint32_t version) {
  CheckClassVersion<ElementwiseDiv>(version);
  ar(cereal::base_class<Layer>(this), CEREAL_NVP(enable_rounding), CEREAL_NVP(round_mode));
}

QXIR_SERIALIZE_BASE_ONLY(ElementwiseMin)
QXIR_SERIALIZE_BASE_ONLY(ElementwiseMax)

}  // namespace qxdk::qxir

QXIR_REGISTER_LAYER(ReluLayer)
QXIR_REGISTER_LAYER(ElementwiseMul)
QXIR_REGISTER_LAYER(ElementwiseAdd)
QXIR_REGISTER_LAYER(ElementwiseSub)
QXIR_REGISTER_LAYER(ElementwiseDiv)
QXIR_REGISTER_LAYER(ElementwiseMin)
QXIR_REGISTER_LAYER(ElementwiseMax)
QXIR_REGISTER_LAYER_FAMILY(elementwise)
