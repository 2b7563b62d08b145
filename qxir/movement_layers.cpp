// Data-movement layer kinds: their archive bodies and their registration with the archives.
#include "qxir/movement_layers.h"

#include <cstdint>

#include "qxir/archive_impl.h"

namespace qxdk::qxir {

// Passes each data-movement layer through the archive, with one body serving both loading and
// saving. A body first checks the class version, then handles the shared Layer part, then the
// kind's own fields, so the order of arguments is the stored order.
QXIR_SERIALIZE_BASE_ONLY(TileLayer)

template <class Archive>
void ViewLayer::serialize(Archive& ar, std::uint32_t version) {
  CheckClassVersion<ViewLayer>(version);
  // CEREAL_NVP takes the key from the member's name, so renaming `shape` changes the key in
  // archives that store names.
  ar(cereal::base_class<Layer>(this), CEREAL_NVP(shape));
}

template <class Archive>
void TransposeLayer::serialize(Archive& ar, std::uint32_t version) {
  CheckClassVersion<TransposeLayer>(version);
  ar(cereal::base_class<Layer>(this), CEREAL_NVP(perm));
}

template <class Archive>
void CropLayer::serialize(Archive& ar, std::uint32_t version) {
  CheckClassVersion<CropLayer>(version);
  ar(cereal::base_class<Layer>(this), CEREAL_NVP(rect));
}

template <class Archive>
void RollLayer::serialize(Archive& ar, std::uint32_t version) {
  CheckClassVersion<RollLayer>(version);
  // A binary archive stores no keys, so `shifts` must stay ahead of `dims` for existing records to
  // load correctly.
  ar(cereal::base_class<Layer>(this), CEREAL_NVP(shifts), CEREAL_NVP(dims));
}

template <class Archive>
void SpaceToBatchLayer::serialize(Archive& ar, std::uint32_t version) {
  CheckClassVersion<SpaceToBatchLayer>(version);
  ar(cereal::base_class<Layer>(this), CEREAL_NVP(factor));
}

template <class Archive>
void BatchToSpaceLayer::serialize(Archive& ar, std::uint32_t version) {
  // The version is tracked per class, separately from SpaceToBatchLayer's, although both records
  // hold one `factor`.
  CheckClassVersion<BatchToSpaceLayer>(version);
  ar(cereal::base_class<Layer>(this), CEREAL_NVP(factor));
}

template <class Archive>
void InputOutputOrderLayer::serialize(Archive& ar, std::uint32_t version) {
  CheckClassVersion<InputOutputOrderLayer>(version);
  ar(cereal::base_class<Layer>(this), CEREAL_NVP(input_tensor_name_list_), CEREAL_NVP(output_tensor_name_list_));
}

}  // namespace qxdk::qxir

// The serialize templates are defined in this source file, so the registrations that need them
// stand here too.
QXIR_REGISTER_LAYER(TileLayer)
QXIR_REGISTER_LAYER(ViewLayer)
QXIR_REGISTER_LAYER(TransposeLayer)
QXIR_REGISTER_LAYER(CropLayer)
QXIR_REGISTER_LAYER(RollLayer)
QXIR_REGISTER_LAYER(SpaceToBatchLayer)
QXIR_REGISTER_LAYER(BatchToSpaceLayer)
QXIR_REGISTER_LAYER(InputOutputOrderLayer)
QXIR_REGISTER_LAYER_FAMILY(movement)
