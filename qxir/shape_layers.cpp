// Shape and data-movement layer kinds: their archive bodies and their registration with the archives.
#include "qxir/shape_layers.h"

#include "qxir/archive_impl.h"

// A serialize body begins with CheckClassVersion<Class>(version), then archives the base part
// (cereal::base_class<Layer>(this)) and the fields of that version in record order, each under
// its key (CEREAL_NVP(field), or cereal::make_nvp("attr.field", attr.field)).

namespace qxdk::qxir {

QXIR_SERIALIZE_BASE_ONLY(SplitLayer)
QXIR_SERIALIZE_BASE_ONLY(ConcatLayer)
QXIR_SERIALIZE_BASE_ONLY(SliceLayer)
QXIR_SERIALIZE_BASE_ONLY(ReshapeLayer)
QXIR_SERIALIZE_BASE_ONLY(QuantiFlatten)
QXIR_SERIALIZE_BASE_ONLY(NearestUpsample)
QXIR_SERIALIZE_BASE_ONLY(ShuffleLayer)
QXIR_SERIALIZE_BASE_ONLY(PadLayer)
QXIR_SERIALIZE_BASE_ONLY(ConvertBetweenInt8AndUint8Layer)
QXIR_SERIALIZE_BASE_ONLY(DilateLayer)

}  // namespace qxdk::qxir

QXIR_REGISTER_LAYER(SplitLayer)
QXIR_REGISTER_LAYER(ConcatLayer)
QXIR_REGISTER_LAYER(SliceLayer)
QXIR_REGISTER_LAYER(ReshapeLayer)
QXIR_REGISTER_LAYER(QuantiFlatten)
QXIR_REGISTER_LAYER(NearestUpsample)
QXIR_REGISTER_LAYER(ShuffleLayer)
QXIR_REGISTER_LAYER(PadLayer)
QXIR_REGISTER_LAYER(ConvertBetweenInt8AndUint8Layer)
QXIR_REGISTER_LAYER(DilateLayer)
QXIR_REGISTER_LAYER_FAMILY(shape)
