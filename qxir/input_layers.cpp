// Input, pyramid and warping layer kinds: their archive bodies and their registration with the archives.
#include "qxir/input_layers.h"

#include "qxir/archive_impl.h"

// A serialize body begins with CheckClassVersion<Class>(version), then archives the base part
// (cereal::base_class<Layer>(this)) and the fields of that version in record order, each under
// its key (CEREAL_NVP(field), or cereal::make_nvp("attr.field", attr.field)).

namespace qxdk::qxir {

QXIR_SERIALIZE_BASE_ONLY(QuantiInputLayer)
QXIR_SERIALIZE_BASE_ONLY(WarpingLayer)
QXIR_SERIALIZE_BASE_ONLY(SQuantiInputLayer)
QXIR_SERIALIZE_BASE_ONLY(OpticalPyramidLayer)

}  // namespace qxdk::qxir

QXIR_REGISTER_LAYER(QuantiInputLayer)
QXIR_REGISTER_LAYER(WarpingLayer)
QXIR_REGISTER_LAYER(SQuantiInputLayer)
QXIR_REGISTER_LAYER(OpticalPyramidLayer)
QXIR_REGISTER_LAYER_FAMILY(input)
