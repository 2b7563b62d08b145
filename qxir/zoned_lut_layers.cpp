// Zoned, fast and stepwise lookup-table layer kinds: their archive bodies and their registration with the archives.
#include "qxir/zoned_lut_layers.h"

#include "qxir/archive_impl.h"

// A serialize body begins with CheckClassVersion<Class>(version), then archives the base part
// (cereal::base_class<Layer>(this)) and the fields of that version in record order, each under
// its key (CEREAL_NVP(field), or cereal::make_nvp("attr.field", attr.field)).

namespace qxdk::qxir {

QXIR_SERIALIZE_BASE_ONLY(StepwiseFit)
QXIR_SERIALIZE_BASE_ONLY(Lut2Layer)
QXIR_SERIALIZE_BASE_ONLY(LutFastLayer)

}  // namespace qxdk::qxir

QXIR_REGISTER_LAYER(StepwiseFit)
QXIR_REGISTER_LAYER(Lut2Layer)
QXIR_REGISTER_LAYER(LutFastLayer)
QXIR_REGISTER_LAYER_FAMILY(zoned_lut)
