// Helpers of the convolution and pooling record tests: hand-built binary and JSON archives of
// one-layer models, and saving and loading such models in both archive forms.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "common/report.h"
#include "qxir/archive_impl.h"
#include "qxir/layer_archive.h"

namespace qxdk::qxir::conv_pool_testing {

using LayerList = std::vector<std::shared_ptr<Layer>>;

/// Archive bytes written by hand, little-endian, in the archive library's encodings.
class Bytes {
 public:
  Bytes& U8(std::uint8_t v) { return Raw(&v, 1); }
  Bytes& I8(std::int8_t v) { return Raw(&v, 1); }
  Bytes& U32(std::uint32_t v) { return Raw(&v, 4); }
  Bytes& I32(std::int32_t v) { return Raw(&v, 4); }
  Bytes& U64(std::uint64_t v) { return Raw(&v, 8); }
  Bytes& Bool(bool v) { return U8(v ? 1 : 0); }
  /// A pair: `first`, then `second`.
  Bytes& Pair(std::int32_t first, std::int32_t second) { return I32(first).I32(second); }
  Bytes& Str(const std::string& s) {
    U64(s.size());
    return Raw(s.data(), s.size());
  }
  /// Vectors: the element count, then the elements back to back.
  Bytes& I8s(const std::vector<std::int8_t>& v) {
    U64(v.size());
    for (auto e : v) I8(e);
    return *this;
  }
  Bytes& I32s(const std::vector<std::int32_t>& v) {
    U64(v.size());
    for (auto e : v) I32(e);
    return *this;
  }
  Bytes& U32s(const std::vector<std::uint32_t>& v) {
    U64(v.size());
    for (auto e : v) U32(e);
    return *this;
  }
  const std::string& str() const { return bytes_; }

 private:
  Bytes& Raw(const void* p, std::size_t n) {
    bytes_.append(static_cast<const char*>(p), n);
    return *this;
  }
  std::string bytes_;
};

/// Bytes as space-separated hexadecimal pairs, so that a mismatch shows where it lies.
inline std::string Hex(const std::string& bytes) {
  std::string out;
  char buf[4];
  for (unsigned char c : bytes) {
    std::snprintf(buf, sizeof(buf), "%02x ", c);
    out += buf;
  }
  return out;
}

constexpr std::uint32_t kFirst = 0x80000000u;

/// The archive of one layer of class `cls` stored with `version`, named "l", without tensors and
/// annotation, up to the end of its base part: what precedes its attribute fields.
inline std::string RecordHead(const std::string& cls, std::uint32_t version) {
  Bytes b;
  b.U64(1).U32(kFirst | 1).Str("qxdk::qxir::" + cls).U32(kFirst | 1).U32(version);
  b.U32(1).Str("l").U64(0).U64(0).Str("");
  return b.str();
}

inline std::string SaveBinary(const LayerList& model) {
  std::ostringstream out;
  WriteLayerListArchive(out, model);
  return out.str();
}

inline LayerList LoadBinary(const std::string& bytes) {
  std::istringstream in(bytes);
  LayerList model;
  ReadLayerListArchive(in, model);
  return model;
}

/// The attribute bytes that the writer puts after the base part of `layer` (named "l", no
/// tensors); a head other than that of class `cls` at `version` fails the calling test.
inline std::string SavedAttributes(const std::shared_ptr<Layer>& layer, const std::string& cls,
                                   std::uint32_t version) {
  const std::string saved = SaveBinary({layer});
  const std::string head = RecordHead(cls, version);
  if (saved.compare(0, head.size(), head) != 0) {
    ADD_FAILURE() << cls << ": record head differs: " << Hex(saved.substr(0, head.size())) << " want "
                  << Hex(head);
    return "<head differs>";
  }
  return saved.substr(head.size());
}

inline std::string SaveJson(const LayerList& model) {
  std::ostringstream out;
  {
    cereal::JSONOutputArchive ar(out);
    ar(cereal::make_nvp("model", model));
  }
  return out.str();
}

inline LayerList LoadJson(const std::string& text) {
  std::istringstream in(text);
  LayerList model;
  cereal::JSONInputArchive ar(in);
  ar(cereal::make_nvp("model", model));
  return model;
}

/// A JSON model of one layer of class `cls` stored with `version`, named "l", without tensors;
/// `members` is the text of the attribute members after the base part, each led by a comma.
inline std::string JsonRecord(const std::string& cls, std::uint32_t version, const std::string& members) {
  return R"({"model": [{"polymorphic_id": 2147483649, "polymorphic_name": "qxdk::qxir::)" + cls +
         R"(", "ptr_wrapper": {"id": 2147483649, "data": {"cereal_class_version": )" + std::to_string(version) +
         R"(, "value0": {"cereal_class_version": 1, "name": "l", "input_tensors": [], "output_tensors": [],)"
         R"( "annotation": ""})" +
         members + "}}}]}";
}

/// The member keys of the record object ("data") of the first layer of a JSON model, in order.
inline std::vector<std::string> JsonDataKeys(const std::string& text) {
  rapidjson::Document doc;
  doc.Parse(text.c_str());
  std::vector<std::string> keys;
  if (doc.HasParseError() || !doc.IsObject() || !doc.HasMember("model")) return keys;
  const auto& data = doc["model"][0]["ptr_wrapper"]["data"];
  for (auto it = data.MemberBegin(); it != data.MemberEnd(); ++it) keys.emplace_back(it->name.GetString());
  return keys;
}

/// Loads a binary archive as the compiler's caller does: a failure becomes an error line and status 2.
[[noreturn]] inline void LoadOrExit(const std::string& bytes) {
  try {
    LoadBinary(bytes);
  } catch (const std::exception& e) {
    ReportErrorAndExit("Deserialize qxir file failed! ", e.what());
  }
  std::exit(0);
}

/// The version report of class `cls` (registered version `registered`) for a stored `version`, as
/// a whole-output pattern.
inline std::string VersionReport(const std::string& cls, std::uint32_t registered, std::uint32_t version) {
  return "^The class qxdk::qxir::" + cls + " with version " + std::to_string(registered) +
         " cannot deserialize incompatible version " + std::to_string(version) + "\n$";
}

}  // namespace qxdk::qxir::conv_pool_testing
