// Elementwise layer kinds with quantisation parameters (the S-kinds and Rescale): their archive bodies and their
// registration with the archives.
#include "qxir/archive_impl.h"
#include "qxir/elementwise_layers.h"

// Every serialize body checks the stored version first, archives the base part, then the
// fields of that version in stored order, each under its key. The stored order is part of the
// file format and differs from the declaration order in places; do not "tidy" it.

namespace qxdk::qxir {

template <class Archive>
void SElementwiseDiv::serialize(Archive& ar, std::uint32_t version) {
  CheckClassVersion<SElementwiseDiv>(version);
  ar(cereal::base_class<Layer>(this), CEREAL_NVP(output_scale), CEREAL_NVP(accu_right_shift),
     CEREAL_NVP(output_right_shift), CEREAL_NVP(enable_rounding));
  // Version 2 put the flag between the rounding fields.
  if (version >= 2) ar(CEREAL_NVP(table_param_is_str));
  ar(CEREAL_NVP(round_mode));
}

template <class Archive>
void SElementwiseAdd::serialize(Archive& ar, std::uint32_t version) {
  CheckClassVersion<SElementwiseAdd>(version);
  // The sum-in pair is stored before the input pair, and the input's shift before its scale.
  ar(cereal::base_class<Layer>(this), CEREAL_NVP(output_scale), CEREAL_NVP(accu_right_shift),
     CEREAL_NVP(output_right_shift), CEREAL_NVP(sumin_scale), CEREAL_NVP(sumin_left_shift),
     CEREAL_NVP(input_left_shift));
  if (version >= 3) ar(CEREAL_NVP(input_scale));
  ar(CEREAL_NVP(enable_rounding));
  if (version >= 4) ar(CEREAL_NVP(round_mode));
}

template <class Archive>
void SElementwiseMul::serialize(Archive& ar, std::uint32_t version) {
  CheckClassVersion<SElementwiseMul>(version);
  ar(cereal::base_class<Layer>(this));
  if (version == 1) {
    // The first records carried bias and sum-in parameters, which later versions dropped.
    ar(CEREAL_NVP(bias_left_shift), CEREAL_NVP(output_scale), CEREAL_NVP(accu_right_shift),
       CEREAL_NVP(output_right_shift), CEREAL_NVP(sumin_left_shift), CEREAL_NVP(sumin_scale));
    return;
  }
  ar(CEREAL_NVP(output_scale), CEREAL_NVP(accu_right_shift), CEREAL_NVP(output_right_shift),
     CEREAL_NVP(enable_rounding));
  if (version >= 3) ar(CEREAL_NVP(round_mode));
}

template <class Archive>
void Rescale::serialize(Archive& ar, std::uint32_t version) {
  CheckClassVersion<Rescale>(version);
  ar(cereal::base_class<Layer>(this), CEREAL_NVP(output_scale), CEREAL_NVP(output_right_shift));
  if (version >= 2) ar(CEREAL_NVP(enable_rounding));
}

template <class Archive>
void SElementwiseSub::serialize(Archive& ar, std::uint32_t version) {
  CheckClassVersion<SElementwiseSub>(version);
  // Stored in the same order as SElementwiseAdd's records.
  ar(cereal::base_class<Layer>(this), CEREAL_NVP(output_scale), CEREAL_NVP(accu_right_shift),
     CEREAL_NVP(output_right_shift), CEREAL_NVP(sumin_scale), CEREAL_NVP(sumin_left_shift),
     CEREAL_NVP(input_left_shift), CEREAL_NVP(input_scale), CEREAL_NVP(enable_rounding), CEREAL_NVP(round_mode));
}

}  // namespace qxdk::qxir

QXIR_REGISTER_LAYER(SElementwiseDiv)
QXIR_REGISTER_LAYER(SElementwiseAdd)
QXIR_REGISTER_LAYER(SElementwiseMul)
QXIR_REGISTER_LAYER(Rescale)
QXIR_REGISTER_LAYER(SElementwiseSub)
QXIR_REGISTER_LAYER_FAMILY(elementwise_quantized)
