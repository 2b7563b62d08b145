// Activation layer kinds of the elementwise family (scaled and bounded rectifiers, clamp, abs): their archive bodies
// and their registration with the archives.
#include "qxir/archive_impl.h"
#include "qxir/elementwise_layers.h"

// Every serialize body checks the stored version first, archives the base part, then the
// fields of that version in stored order, each under its key. The stored order is part of the
// file format and differs from the declaration order in places; do not "tidy" it.

namespace qxdk::qxir {

template <class Archive>
void ScaleRelu::serialize(Archive& ar, std::uint32_t version) {
  CheckClassVersion<ScaleRelu>(version);
  ar(cereal::base_class<Layer>(this), CEREAL_NVP(scales), CEREAL_NVP(shifts));
}

template <class Archive>
void ReluX::serialize(Archive& ar, std::uint32_t version) {
  CheckClassVersion<ReluX>(version);
  ar(cereal::base_class<Layer>(this), CEREAL_NVP(x));
}

template <class Archive>
void SPRelu::serialize(Archive& ar, std::uint32_t version) {
  CheckClassVersion<SPRelu>(version);
  ar(cereal::base_class<Layer>(this), CEREAL_NVP(positive_scale), CEREAL_NVP(positive_right_shift),
     CEREAL_NVP(accu_right_shift), CEREAL_NVP(negative_scale), CEREAL_NVP(negative_right_shift));
}

template <class Archive>
void ClampLayer::serialize(Archive& ar, std::uint32_t version) {
  CheckClassVersion<ClampLayer>(version);
  ar(cereal::base_class<Layer>(this), CEREAL_NVP(min_), CEREAL_NVP(max_));
}

template <class Archive>
void ElementwiseAbs::serialize(Archive& ar, std::uint32_t version) {
  CheckClassVersion<ElementwiseAbs>(version);
  ar(cereal::base_class<Layer>(this), CEREAL_NVP(saturated_output));
}

}  // namespace qxdk::qxir

QXIR_REGISTER_LAYER(ScaleRelu)
QXIR_REGISTER_LAYER(ReluX)
QXIR_REGISTER_LAYER(SPRelu)
QXIR_REGISTER_LAYER(ClampLayer)
QXIR_REGISTER_LAYER(ElementwiseAbs)
QXIR_REGISTER_LAYER_FAMILY(elementwise_activation)
