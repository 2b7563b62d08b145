// Elementwise and activation layer kinds: their archive bodies and their registration with the archives.
#include "qxir/elementwise_layers.h"

#include "qxir/archive_impl.h"

// A serialize body begins with CheckClassVersion<Class>(version), then archives the base part
// (cereal::base_class<Layer>(this)) and the fields of that version in record order, each under
// its key (CEREAL_NVP(field), or cereal::make_nvp("attr.field", attr.field)).

namespace qxdk::qxir {

QXIR_SERIALIZE_BASE_ONLY(ReluLayer)
QXIR_SERIALIZE_BASE_ONLY(ElementwiseMul)
QXIR_SERIALIZE_BASE_ONLY(ElementwiseAdd)
QXIR_SERIALIZE_BASE_ONLY(ElementwiseSub)
QXIR_SERIALIZE_BASE_ONLY(ElementwiseDiv)
QXIR_SERIALIZE_BASE_ONLY(SElementwiseDiv)
QXIR_SERIALIZE_BASE_ONLY(ScaleRelu)
QXIR_SERIALIZE_BASE_ONLY(ReluX)
QXIR_SERIALIZE_BASE_ONLY(SElementwiseAdd)
QXIR_SERIALIZE_BASE_ONLY(SElementwiseMul)
QXIR_SERIALIZE_BASE_ONLY(ElementwiseMin)
QXIR_SERIALIZE_BASE_ONLY(ElementwiseMax)
QXIR_SERIALIZE_BASE_ONLY(Rescale)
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
QXIR_SERIALIZE_BASE_ONLY(SElementwiseSub)
QXIR_SERIALIZE_BASE_ONLY(SPRelu)
QXIR_SERIALIZE_BASE_ONLY(ClampLayer)
QXIR_SERIALIZE_BASE_ONLY(ElementwiseAbs)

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
