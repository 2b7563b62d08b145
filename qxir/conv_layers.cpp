// Convolution, deconvolution and correlation layer kinds: their archive bodies and their registration with the
// archives.
#include "qxir/conv_layers.h"

#include "qxir/archive_impl.h"

// Each body checks the stored version first, then archives the base part and the fields of
// that version in record order. Fields that joined in later versions were not always appended:
// where a version inserted one, the older record reads without it and the field keeps the
// value of the freshly built object.

namespace qxdk::qxir {

template <class Archive>
void ConvolutionLayer::serialize(Archive& ar, std::uint32_t version) {
  CheckClassVersion<ConvolutionLayer>(version);
  ar(cereal::base_class<Layer>(this), CEREAL_NVP(stride), CEREAL_NVP(padding));
  // Version 3 placed dilation between padding and align_output_shift.
  if (version >= 3) ar(CEREAL_NVP(dilation));
  if (version >= 2) ar(CEREAL_NVP(align_output_shift));
  if (version >= 4) ar(CEREAL_NVP(enable_rounding));
}

template <class Archive>
void SConvolutionLayer::serialize(Archive& ar, std::uint32_t version) {
  CheckClassVersion<SConvolutionLayer>(version);
  ar(cereal::base_class<Layer>(this), CEREAL_NVP(stride), CEREAL_NVP(padding));
  // Version 2 placed dilation right after padding, before the six vectors.
  if (version >= 2) ar(CEREAL_NVP(dilation));
  ar(CEREAL_NVP(bias_left_shift), CEREAL_NVP(output_scale), CEREAL_NVP(accu_right_shift),
     CEREAL_NVP(output_right_shift), CEREAL_NVP(sumin_left_shift), CEREAL_NVP(sumin_scale));
  if (version >= 3) ar(CEREAL_NVP(enable_rounding));
}

template <class Archive>
void DeconvolutionLayer::serialize(Archive& ar, std::uint32_t version) {
  CheckClassVersion<DeconvolutionLayer>(version);
  ar(cereal::base_class<Layer>(this), CEREAL_NVP(stride), CEREAL_NVP(padding), CEREAL_NVP(output_padding));
  if (version >= 2) ar(CEREAL_NVP(enable_rounding));
  // Unlike the convolution, the deconvolution appended its dilation at the end.
  if (version >= 3) ar(CEREAL_NVP(dilation));
}

template <class Archive>
void SDeconvolutionLayer::serialize(Archive& ar, std::uint32_t version) {
  CheckClassVersion<SDeconvolutionLayer>(version);
  ar(cereal::base_class<Layer>(this), CEREAL_NVP(stride), CEREAL_NVP(padding), CEREAL_NVP(output_padding),
     CEREAL_NVP(bias_left_shift), CEREAL_NVP(output_scale), CEREAL_NVP(accu_right_shift),
     CEREAL_NVP(output_right_shift), CEREAL_NVP(sumin_left_shift), CEREAL_NVP(sumin_scale));
  if (version >= 2) ar(CEREAL_NVP(enable_rounding));
  if (version >= 3) ar(CEREAL_NVP(dilation));
}

template <class Archive>
void Correlation::serialize(Archive& ar, std::uint32_t version) {
  CheckClassVersion<Correlation>(version);
  ar(cereal::base_class<Layer>(this), CEREAL_NVP(kernel_size), CEREAL_NVP(max_displacement), CEREAL_NVP(stride1),
     CEREAL_NVP(stride2), CEREAL_NVP(pad_size), CEREAL_NVP(is_multiply));
}

template <class Archive>
void SCorrelation::serialize(Archive& ar, std::uint32_t version) {
  CheckClassVersion<SCorrelation>(version);
  ar(cereal::base_class<Layer>(this), CEREAL_NVP(kernel_size), CEREAL_NVP(max_displacement), CEREAL_NVP(stride1),
     CEREAL_NVP(stride2), CEREAL_NVP(pad_size), CEREAL_NVP(is_multiply), CEREAL_NVP(inter_right_shift),
     CEREAL_NVP(accu_right_shift), CEREAL_NVP(output_scale), CEREAL_NVP(output_right_shift));
}

template <class Archive>
void Conv3dLayer::serialize(Archive& ar, std::uint32_t version) {
  CheckClassVersion<Conv3dLayer>(version);
  ar(cereal::base_class<Layer>(this), CEREAL_NVP(kernel_), CEREAL_NVP(padding_), CEREAL_NVP(stride_),
     CEREAL_NVP(dilation_), CEREAL_NVP(group_number_), CEREAL_NVP(enable_rounding), CEREAL_NVP(bias_left_shift_),
     CEREAL_NVP(output_scale_), CEREAL_NVP(accu_right_shift_), CEREAL_NVP(output_right_shift_),
     CEREAL_NVP(sumin_left_shift_), CEREAL_NVP(sumin_scale_));
}

}  // namespace qxdk::qxir

QXIR_REGISTER_LAYER(ConvolutionLayer)
QXIR_REGISTER_LAYER(DeconvolutionLayer)
QXIR_REGISTER_LAYER(SConvolutionLayer)
QXIR_REGISTER_LAYER(SDeconvolutionLayer)
QXIR_REGISTER_LAYER(Correlation)
QXIR_REGISTER_LAYER(SCorrelation)
QXIR_REGISTER_LAYER(Conv3dLayer)
QXIR_REGISTER_LAYER_FAMILY(conv)
