// Bitwise, shift and comparison layer kinds of the elementwise family: their archive bodies and
// their registration with the archives.
#include "qxir/archive_impl.h"
#include "qxir/elementwise_layers.h"

// These kinds hold the base part alone.

namespace qxdk::qxir {

QXIR_SERIALIZE_BASE_ONLY(ElementwiseBitAnd)
QXIR_SERIALIZE_BASE_ONLY(ElementwiseBitOr)
QXIR_SERIALIZE_BASE_ONLY(ElementwiseBitXor)
QXIR_SERIALIZE_BASE_ONLY(ElementwiseLogicalShift)
QXIR_SERIALIZE_BASE_ONLY(ElementwiseArithShift)
QXIR_SERIALIZE_BASE_ONLY(ElementwiseEqual)
QXIR_SERIALIZE_BASE_ONLY(ElementwiseNotEqual)
QXIR_SERIALIZE_BASE_ONLY(ElementwiseGreater)
QXIR_SERIALIZE_BASE_ONLY(ElementwiseLessOrEqual)
QXIR_SERIALIZE_BASE_ONLY(ElementwiseGreaterOrEqual)
QXIR_SERIALIZE_BASE_ONLY(ElementwiseLess)

}  // namespace qxdk::qxir

QXIR_REGISTER_LAYER(ElementwiseBitAnd)
QXIR_REGISTER_LAYER(ElementwiseBitOr)
QXIR_REGISTER_LAYER(ElementwiseBitXor)
QXIR_REGISTER_LAYER(ElementwiseLogicalShift)
QXIR_REGISTER_LAYER(ElementwiseArithShift)
QXIR_REGISTER_LAYER(ElementwiseEqual)
QXIR_REGISTER_LAYER(ElementwiseNotEqual)
QXIR_REGISTER_LAYER(ElementwiseGreater)
QXIR_REGISTER_LAYER(ElementwiseLessOrEqual)
QXIR_REGISTER_LAYER(ElementwiseGreaterOrEqual)
QXIR_REGISTER_LAYER(ElementwiseLess)
QXIR_REGISTER_LAYER_FAMILY(elementwise_compare)
