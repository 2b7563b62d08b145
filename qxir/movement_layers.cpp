// Data-movement layer kinds: their archive bodies and their registration with the archives.
#include "qxir/movement_layers.h"

#include "qxir/archive_impl.h"

namespace qxdk::qxir {

QXIR_SERIALIZE_BASE_ONLY(TopKLayer)
QXIR_SERIALIZE_BASE_ONLY(TileLayer)
QXIR_SERIALIZE_BASE_ONLY(ViewLayer)
QXIR_SERIALIZE_BASE_ONLY(TransposeLayer)
QXIR_SERIALIZE_BASE_ONLY(CropLayer)
QXIR_SERIALIZE_BASE_ONLY(ScatterLayer)
QXIR_SERIALIZE_BASE_ONLY(RollLayer)
QXIR_SERIALIZE_BASE_ONLY(RleLayer)
QXIR_SERIALIZE_BASE_ONLY(SpaceToBatchLayer)
QXIR_SERIALIZE_BASE_ONLY(BatchToSpaceLayer)
QXIR_SERIALIZE_BASE_ONLY(GatherLayer)
QXIR_SERIALIZE_BASE_ONLY(OnnxGatherLayer)
QXIR_SERIALIZE_BASE_ONLY(GatherElementsLayer)
QXIR_SERIALIZE_BASE_ONLY(TopKElementsLayer)
QXIR_SERIALIZE_BASE_ONLY(InputOutputOrderLayer)

}  // namespace qxdk::qxir

QXIR_REGISTER_LAYER(TopKLayer)
QXIR_REGISTER_LAYER(TileLayer)
QXIR_REGISTER_LAYER(ViewLayer)
QXIR_REGISTER_LAYER(TransposeLayer)
QXIR_REGISTER_LAYER(CropLayer)
QXIR_REGISTER_LAYER(ScatterLayer)
QXIR_REGISTER_LAYER(RollLayer)
QXIR_REGISTER_LAYER(RleLayer)
QXIR_REGISTER_LAYER(SpaceToBatchLayer)
QXIR_REGISTER_LAYER(BatchToSpaceLayer)
QXIR_REGISTER_LAYER(GatherLayer)
QXIR_REGISTER_LAYER(OnnxGatherLayer)
QXIR_REGISTER_LAYER(GatherElementsLayer)
QXIR_REGISTER_LAYER(TopKElementsLayer)
QXIR_REGISTER_LAYER(InputOutputOrderLayer)
QXIR_REGISTER_LAYER_FAMILY(movement)
