// Test helpers for single-layer records: hand-made binary and JSON records, saving and loading one
// layer in either archive form, and the caller's side of a failed load.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "qxir/layer.h"

namespace qxdk::qxir::matrix_lut_test {

/// Builds archive bytes by hand, little-endian, in the archive library's encodings.
class RecordBytes {
 public:
  RecordBytes& Bool(bool v) { return U8(v ? 1 : 0); }
  RecordBytes& U8(std::uint8_t v) { return Raw(&v, 1); }
  RecordBytes& I8(std::int8_t v) { return Raw(&v, 1); }
  RecordBytes& I16(std::int16_t v) { return Raw(&v, 2); }
  RecordBytes& I32(std::int32_t v) { return Raw(&v, 4); }
  RecordBytes& U32(std::uint32_t v) { return Raw(&v, 4); }
  RecordBytes& U64(std::uint64_t v) { return Raw(&v, 8); }
  RecordBytes& F32(float v) { return Raw(&v, 4); }
  RecordBytes& Str(const std::string& s);
  RecordBytes& I32s(const std::vector<std::int32_t>& v);
  RecordBytes& I8s(const std::vector<std::int8_t>& v);
  RecordBytes& Append(const std::string& bytes) { return Raw(bytes.data(), bytes.size()); }
  const std::string& str() const { return bytes_; }

 private:
  RecordBytes& Raw(const void* p, std::size_t n);
  std::string bytes_;
};

/// The bytes of a one-layer model archive up to the end of the layer's base part: the layer
/// count, class `cls` ("qxdk::qxir::" is prepended) stored with `version`, the base version 1,
/// the name "l", no tensors, an empty annotation. The class's own fields follow.
std::string BinaryRecordHead(const std::string& cls, std::uint32_t version);

/// A one-layer JSON archive of class `cls` stored with `version`: the layer under "layer", its
/// base part with the name "l", then `fields`, the record's own members as JSON text without the
/// surrounding braces (empty for none).
std::string JsonRecord(const std::string& cls, std::uint32_t version, const std::string& fields);

/// A one-layer model archive in the binary form, and the layer it holds.
std::string SaveBinary(const std::shared_ptr<Layer>& layer);
std::shared_ptr<Layer> LoadBinary(const std::string& bytes);

/// The same in the JSON form (the layer under the key "layer").
std::string SaveJson(const std::shared_ptr<Layer>& layer);
std::shared_ptr<Layer> LoadJson(const std::string& text);

/// LoadBinary and LoadJson for a table of cases: an exception becomes a test failure naming
/// `context` and its text, and the result is null.
std::shared_ptr<Layer> TryLoadBinary(const std::string& bytes, const std::string& context);
std::shared_ptr<Layer> TryLoadJson(const std::string& text, const std::string& context);

/// Loads `bytes` as a model archive; a failure of the archive library becomes an "ERROR: " line
/// and status 2, as for a model given on the command line; success ends with status 0.
[[noreturn]] void LoadBinaryOrExit(const std::string& bytes);

/// The message of the exception that loading the JSON `text` raises; empty when it loads.
std::string JsonLoadFailure(const std::string& text);

/// The layer as class L; null when it is of another class.
template <class L>
std::shared_ptr<L> As(const std::shared_ptr<Layer>& layer) {
  return std::dynamic_pointer_cast<L>(layer);
}

}  // namespace qxdk::qxir::matrix_lut_test
