// Matrix, softmax and normalisation layer kinds: their archive bodies and their registration with the archives.
#include "qxir/matrix_layers.h"

#include "qxir/archive_impl.h"

// A serialize body begins with CheckClassVersion<Class>(version), then archives the base part
// (cereal::base_class<Layer>(this)) and the fields of that version in record order, each under
// its key (CEREAL_NVP(field), or cereal::make_nvp("attr.field", attr.field)).

namespace qxdk::qxir {

QXIR_SERIALIZE_BASE_ONLY(LayerNormLayer)
QXIR_SERIALIZE_BASE_ONLY(SoftmaxLayer)
QXIR_SERIALIZE_BASE_ONLY(SLinear)
QXIR_SERIALIZE_BASE_ONLY(LinearPolynomial)
QXIR_SERIALIZE_BASE_ONLY(GemmLayer)
QXIR_SERIALIZE_BASE_ONLY(SGemmLayer)

}  // namespace qxdk::qxir

QXIR_REGISTER_LAYER(LayerNormLayer)
QXIR_REGISTER_LAYER(SoftmaxLayer)
QXIR_REGISTER_LAYER(SLinear)
QXIR_REGISTER_LAYER(LinearPolynomial)
QXIR_REGISTER_LAYER(GemmLayer)
QXIR_REGISTER_LAYER(SGemmLayer)
QXIR_REGISTER_LAYER_FAMILY(matrix)
