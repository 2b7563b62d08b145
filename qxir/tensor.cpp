// The layer IR tensor: element type names and sizes, typed-access warnings and the tensor's archive body.
#include "qxir/tensor.h"

#include <iostream>

#include "common/report.h"
#include "qxir/archive_impl.h"

namespace qxdk::qxir {

// The code is used directly as the index into the table, so the names must stay in the order of
// Tensor::element_type_t: 9 gives "f32" and 16, the last, gives "uint4". Code 0 has a name of its
// own, "UNKNOWN", and does not give the empty text.
const char* ElementTypeName(std::int32_t element_type) {
  static const char* const kNames[] = {"UNKNOWN", "int8",   "int16",  "int32", "int64", "uint8",
                                       "uint16",  "uint32", "uint64", "f32",   "f64",   "int1",
                                       "int2",    "int4",   "uint1",  "uint2", "uint4"};
  // Both ends are checked while the code is still signed: -1 and 17 give "" and never reach the
  // table.
  if (element_type < 0 || element_type >= static_cast<std::int32_t>(std::size(kNames))) return "";
  return kNames[element_type];
}

std::size_t ElementBytes(std::int32_t element_type) {
  switch (element_type) {
    case Tensor::INT8:
    case Tensor::UINT8:
    case Tensor::INT1:
    case Tensor::INT2:
    case Tensor::INT4:
    case Tensor::UINT1:
    case Tensor::UINT2:
    case Tensor::UINT4:
      return 1;
    case Tensor::INT16:
    case Tensor::UINT16:
      return 2;
    case Tensor::INT32:
    case Tensor::UINT32:
    case Tensor::F32:
      return 4;
    case Tensor::INT64:
    case Tensor::UINT64:
    case Tensor::F64:
      return 8;
    default:
      return 0;
  }
}

void Tensor::WarnTypedAccess(const char* what, const char* direction, element_type_t own) const {
  // The access still proceeds: callers reinterpret data on purpose (e.g. packed weights).
  PrintToErrorStream("cannot ", what, " with element type ", static_cast<int>(own), direction, name,
                     " with element type ", static_cast<int>(element_type), "\n");
}

template <class Archive>
void Tensor::serialize(Archive& ar, std::uint32_t version) {
  // The version check stands before the first field, because the field list below depends on the
  // version.
  CheckClassVersion<Tensor>(version);
  NoteLoadedObject(ar, this);
  ar(CEREAL_NVP(name), CEREAL_NVP(shape), CEREAL_NVP(element_type), CEREAL_NVP(shift));
  // A version 1 record goes from `shift` straight to `is_model_output`. Loading one leaves `scale`
  // as it was, which is empty in a default-constructed tensor.
  if (version >= 2) ar(CEREAL_NVP(scale));
  ar(CEREAL_NVP(is_model_output), CEREAL_NVP(data));
  if (version >= 3) ar(CEREAL_NVP(annotation));
}

// The template body is visible in this file alone, so other files link against these four
// instantiations. Another archive type needs its own line here.
template void Tensor::serialize(cereal::BinaryOutputArchive&, std::uint32_t);
template void Tensor::serialize(cereal::BinaryInputArchive&, std::uint32_t);
template void Tensor::serialize(cereal::JSONOutputArchive&, std::uint32_t);
template void Tensor::serialize(cereal::JSONInputArchive&, std::uint32_t);

}  // namespace qxdk::qxir

// This text is stored in archives to name the class behind a polymorphic pointer; changing it
// would keep existing files from loading.
CEREAL_REGISTER_TYPE_WITH_NAME(::qxdk::qxir::Tensor, "qxdk::qxir::Tensor")
CEREAL_REGISTER_DYNAMIC_INIT(qxir_tensor)
