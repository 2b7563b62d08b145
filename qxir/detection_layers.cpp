// Detection post-process layer kinds: their archive bodies and their registration with the archives.
#include "qxir/detection_layers.h"

#include "qxir/archive_impl.h"

// A serialize body begins with CheckClassVersion<Class>(version), then archives the base part
// (cereal::base_class<Layer>(this)) and the fields of that version in record order, each under
// its key (CEREAL_NVP(field), or cereal::make_nvp("attr.field", attr.field)).

namespace qxdk::qxir {

QXIR_SERIALIZE_BASE_ONLY(DetectionPostProcessLayer)
QXIR_SERIALIZE_BASE_ONLY(RcnnPostProcessLayer)
QXIR_SERIALIZE_BASE_ONLY(FilterLayer)
QXIR_SERIALIZE_BASE_ONLY(DetectionDecodeLayer)
QXIR_SERIALIZE_BASE_ONLY(NMSLayer)

}  // namespace qxdk::qxir

QXIR_REGISTER_LAYER(DetectionPostProcessLayer)
QXIR_REGISTER_LAYER(RcnnPostProcessLayer)
QXIR_REGISTER_LAYER(FilterLayer)
QXIR_REGISTER_LAYER(DetectionDecodeLayer)
QXIR_REGISTER_LAYER(NMSLayer)
QXIR_REGISTER_LAYER_FAMILY(detection)
