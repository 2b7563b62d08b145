// Matrix, softmax and normalisation layer kinds: their archive bodies and their registration with the archives.
#include "qxir/matrix_layers.h"

#include "qxir/archive_impl.h"

// Each body serves loading and saving in both archive forms: the version check, the base part,
// then the fields of that version in record order under their keys. Saving always passes the
// registered version; a field that an older stored version lacks keeps its constructed default.

namespace qxdk::qxir {

template <class Archive>
void LayerNormLayer::serialize(Archive& ar, std::uint32_t version) {
  CheckClassVersion<LayerNormLayer>(version);
  ar(cereal::base_class<Layer>(this), CEREAL_NVP(enable_rounding));
  if (version >= 2) ar(CEREAL_NVP(table_param_is_str));
  ar(CEREAL_NVP(round_mode), CEREAL_NVP(gamma_), CEREAL_NVP(beta_), CEREAL_NVP(gamma_shift_), CEREAL_NVP(beta_shift_),
     CEREAL_NVP(output_scale), CEREAL_NVP(accu_right_shift), CEREAL_NVP(output_right_shift));
}

template <class Archive>
void SoftmaxLayer::serialize(Archive& ar, std::uint32_t version) {
  CheckClassVersion<SoftmaxLayer>(version);
  ar(cereal::base_class<Layer>(this), CEREAL_NVP(preserve_shape));
  if (version < 3) return;
  ar(CEREAL_NVP(max_value_only));
  if (version >= 6) ar(CEREAL_NVP(table_param_is_str));
  ar(CEREAL_NVP(exp_table), CEREAL_NVP(exp_shift));
  if (version >= 5) ar(CEREAL_NVP(middle_right_shift));
  if (version < 4) return;
  ar(CEREAL_NVP(output_scale), CEREAL_NVP(accu_right_shift), CEREAL_NVP(output_right_shift),
     CEREAL_NVP(enable_rounding), CEREAL_NVP(round_mode));
}

template <class Archive>
void SLinear::serialize(Archive& ar, std::uint32_t version) {
  CheckClassVersion<SLinear>(version);
  ar(cereal::base_class<Layer>(this), CEREAL_NVP(enable_rounding), CEREAL_NVP(bias_left_shift_),
     CEREAL_NVP(output_scale_), CEREAL_NVP(accu_right_shift_), CEREAL_NVP(output_right_shift_),
     CEREAL_NVP(sumin_left_shift_), CEREAL_NVP(sumin_scale_));
}

template <class Archive>
void LinearPolynomial::serialize(Archive& ar, std::uint32_t version) {
  CheckClassVersion<LinearPolynomial>(version);
  ar(cereal::base_class<Layer>(this), CEREAL_NVP(precision), CEREAL_NVP(per_channel_mode));
}

template <class Archive>
void GemmLayer::serialize(Archive& ar, std::uint32_t version) {
  // A version this body has no branch for must stop the load: handing back an unread layer
  // would silently turn a model into one with default matrices.
  CheckClassVersion<GemmLayer>(version);
  ar(cereal::base_class<Layer>(this), CEREAL_NVP(alpha_), CEREAL_NVP(beta_), CEREAL_NVP(is_transa_),
     CEREAL_NVP(is_transb_));
}

template <class Archive>
void SGemmLayer::serialize(Archive& ar, std::uint32_t version) {
  CheckClassVersion<SGemmLayer>(version);
  ar(cereal::base_class<Layer>(this), CEREAL_NVP(alpha_), CEREAL_NVP(beta_), CEREAL_NVP(is_transa_),
     CEREAL_NVP(is_transb_), CEREAL_NVP(output_scale_), CEREAL_NVP(accu_right_shift_), CEREAL_NVP(output_right_shift_));
  // The rounding flag joined the record after the vectors, so it travels last.
  if (version >= 2) ar(CEREAL_NVP(enable_rounding_));
}

}  // namespace qxdk::qxir

QXIR_REGISTER_LAYER(LayerNormLayer)
QXIR_REGISTER_LAYER(SoftmaxLayer)
QXIR_REGISTER_LAYER(SLinear)
QXIR_REGISTER_LAYER(LinearPolynomial)
QXIR_REGISTER_LAYER(GemmLayer)
QXIR_REGISTER_LAYER(SGemmLayer)
QXIR_REGISTER_LAYER_FAMILY(matrix)
