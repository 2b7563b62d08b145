// Elementwise and activation layer kinds: their archive bodies and their registration with the archives.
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

QXIR_SERIALIZE_BASE_ONLY(ElementwiseMin)
QXIR_SERIALIZE_BASE_ONLY(ElementwiseMax)

template <class Archive>
void Rescale::serialize(Archive& ar, std::uint32_t version) {
  CheckClassVersion<Rescale>(version);
  ar(cereal::base_class<Layer>(this), CEREAL_NVP(output_scale), CEREAL_NVP(output_right_shift));
  if (version >= 2) ar(CEREAL_NVP(enable_rounding));
}

QXIR_SERIALIZE_BASE_ONLY(ElementwiseBitAnd)
QXIR_SERIALIZE_BASE_ONLY(ElementwiseBitOr)
QXIR_SERIALIZE_BASE_ONLY(ElementwiseBitXor)
QXIR_SERIALIZE_BASE_ONLY(ElementwiseEqual)
QXIR_SERIALIZE_BASE_ONLY(ElementwiseNotEqual)
QXIR_SERIALIZE_BASE_ONLY(ElementwiseGreater)
QXIR_SERIALIZE_BASE_ONLY(ElementwiseLessOrEqual)
QXIR_SERIALIZE_BASE_ONLY(ElementwiseGreaterOrEqual)
QXIR_SERIALIZE_BASE_ONLY(ElementwiseLess)
QXIR_SERIALIZE_BASE_ONLY(ElementwiseLogicalShift)
QXIR_SERIALIZE_BASE_ONLY(ElementwiseArithShift)

template <class Archive>
void SElementwiseSub::serialize(Archive& ar, std::uint32_t version) {
  CheckClassVersion<SElementwiseSub>(version);
  // Stored in the same order as SElementwiseAdd's records.
  ar(cereal::base_class<Layer>(this), CEREAL_NVP(output_scale), CEREAL_NVP(accu_right_shift),
     CEREAL_NVP(output_right_shift), CEREAL_NVP(sumin_scale), CEREAL_NVP(sumin_left_shift),
     CEREAL_NVP(input_left_shift), CEREAL_NVP(input_scale), CEREAL_NVP(enable_rounding), CEREAL_NVP(round_mode));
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

QXIR_REGISTER_LAYER(ReluLayer)
QXIR_REGISTER_LAYER(ElementwiseMul)
QXIR_REGISTER_LAYER(ElementwiseAdd)
QXIR_REGISTER_LAYER(ElementwiseSub)
QXIR_REGISTER_LAYER(ElementwiseDiv)
QXIR_REGISTER_LAYER(SElementwiseDiv)
QXIR_REGISTER_LAYER(ScaleRelu)
QXIR_REGISTER_LAYER(ReluX)
QXIR_REGISTER_LAYER(SElementwiseAdd)
QXIR_REGISTER_LAYER(SElementwiseMul)
QXIR_REGISTER_LAYER(ElementwiseMin)
QXIR_REGISTER_LAYER(ElementwiseMax)
QXIR_REGISTER_LAYER(Rescale)
QXIR_REGISTER_LAYER(ElementwiseBitAnd)
QXIR_REGISTER_LAYER(ElementwiseBitOr)
QXIR_REGISTER_LAYER(ElementwiseBitXor)
QXIR_REGISTER_LAYER(ElementwiseEqual)
QXIR_REGISTER_LAYER(ElementwiseNotEqual)
QXIR_REGISTER_LAYER(ElementwiseGreater)
QXIR_REGISTER_LAYER(ElementwiseLessOrEqual)
QXIR_REGISTER_LAYER(ElementwiseGreaterOrEqual)
QXIR_REGISTER_LAYER(ElementwiseLess)
QXIR_REGISTER_LAYER(ElementwiseLogicalShift)
QXIR_REGISTER_LAYER(ElementwiseArithShift)
QXIR_REGISTER_LAYER(SElementwiseSub)
QXIR_REGISTER_LAYER(SPRelu)
QXIR_REGISTER_LAYER(ClampLayer)
QXIR_REGISTER_LAYER(ElementwiseAbs)
QXIR_REGISTER_LAYER_FAMILY(elementwise)
