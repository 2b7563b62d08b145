// Test helpers for layer records: hand-built archive bytes and JSON records, one-layer models
// through both archive forms, and the record of a layer after its base part.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "qxir/layer.h"

namespace qxdk::qxir::roidet {

using LayerList = std::vector<std::shared_ptr<Layer>>;

/// Archive bytes built by hand, little-endian, in the binary archive's encodings.
class RecordBytes {
 public:
  RecordBytes& U8(std::uint8_t v) { return Raw(&v, 1); }
  RecordBytes& I8(std::int8_t v) { return Raw(&v, 1); }
  RecordBytes& U16(std::uint16_t v) { return Raw(&v, 2); }
  RecordBytes& U32(std::uint32_t v) { return Raw(&v, 4); }
  RecordBytes& I32(std::int32_t v) { return Raw(&v, 4); }
  RecordBytes& U64(std::uint64_t v) { return Raw(&v, 8); }
  RecordBytes& F32(float v) { return Raw(&v, 4); }
  RecordBytes& Bool(bool v) { return U8(v ? 1 : 0); }
  RecordBytes& Str(const std::string& s);
  /// A vector of int32 / float / uint16: its count, then the elements.
  RecordBytes& I32s(const std::vector<std::int32_t>& v);
  RecordBytes& F32s(const std::vector<float>& v);
  RecordBytes& U16s(const std::vector<std::uint16_t>& v);
  RecordBytes& Append(const std::string& bytes);
  const std::string& str() const { return bytes_; }

 private:
  RecordBytes& Raw(const void* p, std::size_t n);
  std::string bytes_;
};

/// The layer name and annotation of every hand-made record.
inline constexpr const char* kRecordLayerName = "l";

/// A one-layer binary model up to the end of its base part: the layer of class `cls` (without
/// "qxdk::qxir::") stored with class `version`, named kRecordLayerName, no tensors, no annotation.
/// The attribute bytes of the record follow.
std::string BinaryRecordPrefix(const std::string& cls, std::uint32_t version);

/// A one-layer JSON model {"model": [record]} whose record is of class `cls` at `version`, with
/// the base part of BinaryRecordPrefix and then `members` (JSON text of the attribute members,
/// without the leading comma; may be empty).
std::string JsonRecord(const std::string& cls, std::uint32_t version, const std::string& members);

/// Reads a binary model; the archive library's exceptions pass to the caller.
LayerList ReadBinary(const std::string& bytes);
std::string WriteBinary(const LayerList& model);
/// Reads and writes a JSON model {"model": [...]}.
LayerList ReadJson(const std::string& text);
std::string WriteJson(const LayerList& model);

/// The bytes that a binary model of `layer` alone holds after the layer's base part. The layer
/// must carry kRecordLayerName as its name, no tensors and no annotation; `cls` and `version`
/// name the class as BinaryRecordPrefix does, and the bytes before the attributes must match.
std::string AttributeBytes(const std::shared_ptr<Layer>& layer, const std::string& cls, std::uint32_t version);

/// The text of the exception with which reading the JSON model `text` fails; "loaded" when it loads.
std::string JsonReadFailure(const std::string& text);

/// The bytes as two-digit hexadecimal numbers separated by spaces, for readable comparisons.
std::string Hex(const std::string& bytes);

/// Reads `bytes` and ends the process with status 0 (for death tests of version reports, which abort).
[[noreturn]] void ReadBinaryAndExit(const std::string& bytes);
[[noreturn]] void ReadJsonAndExit(const std::string& text);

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

}  // namespace qxdk::qxir::roidet
