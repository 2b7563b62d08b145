// Pooling and reduction layer kinds: their archive bodies and their registration with the archives.
#include "qxir/pool_layers.h"

#include "qxir/archive_impl.h"

// A serialize body begins with CheckClassVersion<Class>(version), then archives the base part
// (cereal::base_class<Layer>(this)) and the fields of that version in record order, each under
// its key (CEREAL_NVP(field), or cereal::make_nvp("attr.field", attr.field)).

namespace qxdk::qxir {

QXIR_SERIALIZE_BASE_ONLY(AvgPoolingLayer)
QXIR_SERIALIZE_BASE_ONLY(MaxPoolingLayer)
QXIR_SERIALIZE_BASE_ONLY(GlobalAvgPoolingLayer)
QXIR_SERIALIZE_BASE_ONLY(GlobalMaxPoolingLayer)
QXIR_SERIALIZE_BASE_ONLY(ChannelMaxLayer)
QXIR_SERIALIZE_BASE_ONLY(ChannelSumLayer)
QXIR_SERIALIZE_BASE_ONLY(SAvgPoolingLayer)
QXIR_SERIALIZE_BASE_ONLY(SGlobalAvgPoolingLayer)
QXIR_SERIALIZE_BASE_ONLY(MeanLayer)
QXIR_SERIALIZE_BASE_ONLY(SMeanLayer)
QXIR_SERIALIZE_BASE_ONLY(ReduceMaxLayer)
QXIR_SERIALIZE_BASE_ONLY(SSumLayer)

}  // namespace qxdk::qxir

QXIR_REGISTER_LAYER(AvgPoolingLayer)
QXIR_REGISTER_LAYER(MaxPoolingLayer)
QXIR_REGISTER_LAYER(GlobalAvgPoolingLayer)
QXIR_REGISTER_LAYER(GlobalMaxPoolingLayer)
QXIR_REGISTER_LAYER(ChannelMaxLayer)
QXIR_REGISTER_LAYER(ChannelSumLayer)
QXIR_REGISTER_LAYER(SAvgPoolingLayer)
QXIR_REGISTER_LAYER(SGlobalAvgPoolingLayer)
QXIR_REGISTER_LAYER(MeanLayer)
QXIR_REGISTER_LAYER(SMeanLayer)
QXIR_REGISTER_LAYER(ReduceMaxLayer)
QXIR_REGISTER_LAYER(SSumLayer)
QXIR_REGISTER_LAYER_FAMILY(pool)
