// The layer IR layer base: kind display names and the base part of every layer record.
#include "qxir/layer.h"

#include "qxir/archive_impl.h"

namespace qxdk::qxir {

const char* LayerTypeName(std::int32_t layer_type) {
  switch (layer_type) {
// The list that fills `layer_type_t` also makes these cases, so codes and names cannot drift
// apart; a code listed twice fails to compile.
#define QXIR_LAYER(code, type_name, cls, version, oldest, family) \
  case code:                                                      \
    return #type_name;
#define QXIR_LAYER_CODE(code, type_name) \
  case code:                             \
    return #type_name;
#include "qxir/layer_kinds.def"
    default:
      return "";
  }
}

template <class Archive>
void Layer::serialize(Archive& ar, std::uint32_t version) {
  CheckClassVersion<Layer>(version);
  NoteLoadedObject(ar, this);
  // Binary archives store no keys, so this order is the record layout: reordering the fields would
  // misread existing files.
  ar(CEREAL_NVP(name), CEREAL_NVP(input_tensors), CEREAL_NVP(output_tensors), CEREAL_NVP(annotation));
}

// The body is visible only in this source, so other modules link to these four instantiations; a
// further archive type needs its own.
template void Layer::serialize(cereal::BinaryOutputArchive&, std::uint32_t);
template void Layer::serialize(cereal::BinaryInputArchive&, std::uint32_t);
template void Layer::serialize(cereal::JSONOutputArchive&, std::uint32_t);
template void Layer::serialize(cereal::JSONInputArchive&, std::uint32_t);

}  // namespace qxdk::qxir
