// Region-of-interest layer kinds: their archive bodies and their registration with the archives.
#include "qxir/roi_layers.h"

#include "qxir/archive_impl.h"

// A serialize body begins with CheckClassVersion<Class>(version), then archives the base part
// (cereal::base_class<Layer>(this)) and the fields of that version in record order, each under
// its key (CEREAL_NVP(field), or cereal::make_nvp("attr.field", attr.field)).

namespace qxdk::qxir {

QXIR_SERIALIZE_BASE_ONLY(ROIAlignLayer)
QXIR_SERIALIZE_BASE_ONLY(RoiResizeLayer)

}  // namespace qxdk::qxir

QXIR_REGISTER_LAYER(ROIAlignLayer)
QXIR_REGISTER_LAYER(RoiResizeLayer)
QXIR_REGISTER_LAYER_FAMILY(roi)
