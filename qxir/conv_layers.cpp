// Convolution, deconvolution and correlation layer kinds: their archive bodies and their registration with the archives.
#include "qxir/conv_layers.h"

#include "qxir/archive_impl.h"

// A serialize body begins with CheckClassVersion<Class>(version), then archives the base part
// (cereal::base_class<Layer>(this)) and the fields of that version in record order, each under
// its key (CEREAL_NVP(field), or cereal::make_nvp("attr.field", attr.field)).

namespace qxdk::qxir {

QXIR_SERIALIZE_BASE_ONLY(ConvolutionLayer)
QXIR_SERIALIZE_BASE_ONLY(DeconvolutionLayer)
QXIR_SERIALIZE_BASE_ONLY(SConvolutionLayer)
QXIR_SERIALIZE_BASE_ONLY(SDeconvolutionLayer)
QXIR_SERIALIZE_BASE_ONLY(Correlation)
QXIR_SERIALIZE_BASE_ONLY(SCorrelation)
QXIR_SERIALIZE_BASE_ONLY(Conv3dLayer)

}  // namespace qxdk::qxir

QXIR_REGISTER_LAYER(ConvolutionLayer)
QXIR_REGISTER_LAYER(DeconvolutionLayer)
QXIR_REGISTER_LAYER(SConvolutionLayer)
QXIR_REGISTER_LAYER(SDeconvolutionLayer)
QXIR_REGISTER_LAYER(Correlation)
QXIR_REGISTER_LAYER(SCorrelation)
QXIR_REGISTER_LAYER(Conv3dLayer)
QXIR_REGISTER_LAYER_FAMILY(conv)
