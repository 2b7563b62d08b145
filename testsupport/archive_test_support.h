// Shared helpers of the layer IR tests: hand-made archive bytes and JSON records, models saved and
// loaded in both archive forms, and the caller's side of a failed load for death tests.
#pragma once

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "qxir/layer.h"

namespace qxdk::qxir::testing_support {

using LayerList = std::vector<std::shared_ptr<Layer>>;

/// The flag of a type id or an object id on its first appearance in a binary archive, when the
/// class name (or the object's body) follows.
inline constexpr std::uint32_t kFirst = 0x80000000u;
/// The type id of a pointer stored in the direct form (tensors), which carries no class name.
inline constexpr std::uint32_t kPlainTensor = 0x40000000u;
/// The layer name of every hand-made record.
inline constexpr const char* kRecordLayerName = "l";

/// Archive bytes written by hand, little-endian, in the binary archive's encodings.
class Bytes {
 public:
  Bytes& U8(std::uint8_t v) { return Raw(&v, 1); }
  Bytes& I8(std::int8_t v) { return Raw(&v, 1); }
  Bytes& U16(std::uint16_t v) { return Raw(&v, 2); }
  Bytes& I16(std::int16_t v) { return Raw(&v, 2); }
  Bytes& U32(std::uint32_t v) { return Raw(&v, 4); }
  Bytes& I32(std::int32_t v) { return Raw(&v, 4); }
  Bytes& U64(std::uint64_t v) { return Raw(&v, 8); }
  Bytes& F32(float v) { return Raw(&v, 4); }
  Bytes& Bool(bool v) { return U8(v ? 1 : 0); }
  /// A pair: `first`, then `second`.
  Bytes& Pair(std::int32_t first, std::int32_t second) { return I32(first).I32(second); }
  /// A string: its length, then its characters.
  Bytes& Str(const std::string& s);
  /// Vectors: the element count, then the elements back to back.
  Bytes& I8s(const std::vector<std::int8_t>& v);
  Bytes& U16s(const std::vector<std::uint16_t>& v);
  Bytes& I32s(const std::vector<std::int32_t>& v);
  Bytes& U32s(const std::vector<std::uint32_t>& v);
  Bytes& F32s(const std::vector<float>& v);
  /// Bytes made elsewhere, as they are.
  Bytes& Append(const std::string& bytes);
  Bytes& Append(const Bytes& other) { return Append(other.bytes_); }
  std::string str() const { return bytes_; }

 private:
  Bytes& Raw(const void* p, std::size_t n);
  std::string bytes_;
};

/// The bytes of a one-layer binary model up to the end of the layer's base part: the layer count,
/// class `cls` ("qxdk::qxir::" is prepended) stored with `version`, the base part stored with
/// `layer_version`, the name kRecordLayerName, no tensors and an empty annotation. The class's own
/// fields follow.
std::string BinaryRecordHead(const std::string& cls, std::uint32_t version, std::uint32_t layer_version = 1);

/// A one-layer JSON model {"model": [record]} whose record is of class `cls` at `version`, with the
/// base part of BinaryRecordHead (carrying `annotation`) and then `members`: the JSON text of the
/// record's own members, without a leading comma (empty for none).
std::string JsonRecord(const std::string& cls, std::uint32_t version, const std::string& members,
                       const std::string& annotation = "");

/// A JSON document {"layer": record} holding one layer pointer, not a model; otherwise as JsonRecord.
std::string LayerJsonRecord(const std::string& cls, std::uint32_t version, const std::string& members);

/// A model in the binary form and back; the archive library's exceptions pass to the caller.
std::string WriteBinary(const LayerList& model);
LayerList ReadBinary(const std::string& bytes);

/// A model in the JSON form {"model": [...]} and back.
std::string WriteJson(const LayerList& model);
LayerList ReadJson(const std::string& text);

/// One layer in the JSON document {"layer": ...} and back.
std::string WriteLayerJson(const std::shared_ptr<Layer>& layer);
std::shared_ptr<Layer> ReadLayerJson(const std::string& text);

/// For tables of cases: the one layer of the binary model `bytes`, or of the JSON document
/// {"layer": ...} `text`; an exception becomes a test failure naming `context` and its text, and
/// the result is null (also when the binary model does not hold exactly one layer).
std::shared_ptr<Layer> TryReadLayerBinary(const std::string& bytes, const std::string& context);
std::shared_ptr<Layer> TryReadLayerJson(const std::string& text, const std::string& context);

/// The text of the exception with which reading the JSON model `text` (or the one-layer JSON
/// document `text`) fails; "loaded" when it loads.
std::string JsonReadFailure(const std::string& text);
std::string LayerJsonReadFailure(const std::string& text);

/// The bytes that the binary model of `layer` alone holds after the layer's base part. The layer
/// must carry kRecordLayerName as its name, no tensors and no annotation, so that the bytes before
/// its fields are BinaryRecordHead(`cls`, `version`); when they are not, the calling test fails.
std::string AttributeBytes(const std::shared_ptr<Layer>& layer, const std::string& cls, std::uint32_t version);

/// The member keys of the record object ("data") of the first layer of a JSON model, in order.
std::vector<std::string> JsonDataKeys(const std::string& text);

/// The bytes as two-digit hexadecimal numbers separated by spaces, so that a mismatch shows where it lies.
std::string Hex(const std::string& bytes);

/// The version report of class `cls` (registered with `registered`) for a stored `version`, as a
/// pattern of the whole error output of a death test.
std::string VersionReportPattern(const std::string& cls, std::uint32_t registered, std::uint32_t version);

/// Reads the binary model `bytes` as the compiler's caller does: an exception of the archive
/// library becomes the line "ERROR: Deserialize qxir file [<file_name> ]failed! <text>" and status
/// 2; a load ends with status 0. A version report (an abort) comes from inside the reader.
[[noreturn]] void ReadBinaryOrReport(const std::string& bytes, const std::string& file_name = "");

/// Reads the binary model `bytes` (or the JSON model `text`) and ends with status 0; for death
/// tests of version reports, which abort inside the reader.
[[noreturn]] void ReadBinaryAndExit(const std::string& bytes);
[[noreturn]] void ReadJsonAndExit(const std::string& text);

/// A fresh layer of class T named kRecordLayerName.
template <class T>
std::shared_ptr<T> Named() {
  auto layer = std::make_shared<T>();
  layer->name = kRecordLayerName;
  return layer;
}

/// The layer as class T; null when it is of another class.
template <class T>
std::shared_ptr<T> As(const std::shared_ptr<Layer>& layer) {
  return std::dynamic_pointer_cast<T>(layer);
}

/// The one layer of a model read back, as class T; fails the test if it is not.
template <class T>
const T& OnlyLayer(const LayerList& model) {
  static const T kMissing{};
  if (model.size() != 1 || dynamic_cast<const T*>(model[0].get()) == nullptr) {
    ADD_FAILURE() << "expected a single layer of the asked class";
    return kMissing;
  }
  return static_cast<const T&>(*model[0]);
}

}  // namespace qxdk::qxir::testing_support
