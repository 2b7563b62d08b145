// The layer IR tensor: element type names, typed-access warnings and the tensor's archive body.
#include "qxir/tensor.h"

#include <iostream>

#include "common/report.h"
#include "qxir/archive_impl.h"

namespace qxdk::qxir {

const char* ElementTypeName(std::int32_t element_type) {
  static const char* const kNames[] = {"UNKNOWN", "int8",   "int16",  "int32", "int64", "uint8",
                                       "uint16",  "uint32", "uint64", "f32",   "f64",   "int1",
                                       "int2",    "int4",   "uint1",  "uint2", "uint4"};
  if (element_type < 0 || element_type >= static_cast<std::int32_t>(std::size(kNames))) return "";
  return kNames[element_type];
}

void Tensor::WarnTypedAccess(const char* what, const char* direction, element_type_t own) const {
  // The access still proceeds: callers reinterpret data on purpose (e.g. packed weights).
  PrintToErrorStream("cannot ", what, " with element type ", static_cast<int>(own), direction, name,
                     " with element type ", static_cast<int>(element_type), "\n");
}

template <class Archive>
void Tensor::serialize(Archive& ar, std::uint32_t version) {
  CheckClassVersion<Tensor>(version);
  NoteLoadedObject(ar, this);
  ar(CEREAL_NVP(name), CEREAL_NVP(shape), CEREAL_NVP(element_type), CEREAL_NVP(shift));
  if (version >= 2) ar(CEREAL_NVP(scale));
  ar(CEREAL_NVP(is_model_output), CEREAL_NVP(data));
  if (version >= 3) ar(CEREAL_NVP(annotation));
}

template void Tensor::serialize(cereal::BinaryOutputArchive&, std::uint32_t);
template void Tensor::serialize(cereal::BinaryInputArchive&, std::uint32_t);
template void Tensor::serialize(cereal::JSONOutputArchive&, std::uint32_t);
template void Tensor::serialize(cereal::JSONInputArchive&, std::uint32_t);

}  // namespace qxdk::qxir

CEREAL_REGISTER_TYPE_WITH_NAME(::qxdk::qxir::Tensor, "qxdk::qxir::Tensor")
CEREAL_REGISTER_DYNAMIC_INIT(qxir_tensor)
