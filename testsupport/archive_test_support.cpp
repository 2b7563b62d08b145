// Shared helpers of the layer IR tests: hand-made archive bytes and JSON records, models saved and
// loaded in both archive forms, and the caller's side of a failed load for death tests.
#include "testsupport/archive_test_support.h"

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <sstream>

#include "common/report.h"
#include "qxir/archive_impl.h"
#include "qxir/layer_archive.h"

namespace qxdk::qxir::testing_support {

// Copies the value as it lies in memory, so the little-endian form holds on a little-endian host;
// returning the object lets calls chain.
Bytes& Bytes::Raw(const void* p, std::size_t n) {
  bytes_.append(static_cast<const char*>(p), n);
  return *this;
}

// The length takes eight bytes, so "l" becomes 01, seven zero bytes and 6c, and an empty string is
// eight zero bytes.
Bytes& Bytes::Str(const std::string& s) {
  U64(s.size());
  return Raw(s.data(), s.size());
}

// Each element goes through the scalar writer, which fixes its width: {1, -1} gives the count 2 in
// eight bytes, then 01 ff.
Bytes& Bytes::I8s(const std::vector<std::int8_t>& v) {
  U64(v.size());
  for (auto x : v) I8(x);
  return *this;
}

Bytes& Bytes::U16s(const std::vector<std::uint16_t>& v) {
  U64(v.size());
  for (auto x : v) U16(x);
  return *this;
}

Bytes& Bytes::I32s(const std::vector<std::int32_t>& v) {
  U64(v.size());
  for (auto x : v) I32(x);
  return *this;
}

Bytes& Bytes::U32s(const std::vector<std::uint32_t>& v) {
  U64(v.size());
  for (auto x : v) U32(x);
  return *this;
}

Bytes& Bytes::F32s(const std::vector<float>& v) {
  U64(v.size());
  for (auto x : v) F32(x);
  return *this;
}

Bytes& Bytes::Append(const std::string& bytes) {
  bytes_ += bytes;
  return *this;
}

// Must match byte for byte what the archive writes before a layer's own fields, because
// AttributeBytes compares against it and cuts by its length.
std::string BinaryRecordHead(const std::string& cls, std::uint32_t version, std::uint32_t layer_version) {
  Bytes b;
  // Layer count, type id 1 with its name, object id 1, class version, base version.
  b.U64(1).U32(kFirst | 1).Str("qxdk::qxir::" + cls).U32(kFirst | 1).U32(version).U32(layer_version);
  // The base part in order: the name (8 + 1 bytes), two empty tensor lists (8 each) and the empty
  // annotation (8), 33 bytes in all.
  b.Str(kRecordLayerName).U64(0).U64(0).Str("");
  return b.str();
}

namespace {

// The record object of a one-layer JSON archive: its polymorphic envelope, the base part and the
// record's own members.
std::string JsonLayerObject(const std::string& cls, std::uint32_t version, const std::string& members,
                            const std::string& annotation) {
  // Both ids below are 2147483649, which is 0x80000001 or kFirst | 1: a first appearance, so the
  // class name and the data follow. The arguments are pasted in unescaped, so they must already be
  // valid inside JSON.
  std::ostringstream out;
  out << R"({"polymorphic_id": 2147483649, "polymorphic_name": "qxdk::qxir::)" << cls
      << R"(", "ptr_wrapper": {"id": 2147483649, "data": {"cereal_class_version": )" << version
      << R"(, "value0": {"cereal_class_version": 1, "name": ")" << kRecordLayerName
      << R"(", "input_tensors": [], "output_tensors": [], "annotation": ")" << annotation << R"("})";
  // The comma is written only when members follow, since a trailing one would make the JSON
  // invalid.
  if (!members.empty()) out << ", " << members;
  // Closes "data", "ptr_wrapper" and the record, in that order.
  out << "}}}";
  return out.str();
}

}  // namespace

std::string JsonRecord(const std::string& cls, std::uint32_t version, const std::string& members,
                       const std::string& annotation) {
  return R"({"model": [)" + JsonLayerObject(cls, version, members, annotation) + "]}";
}

std::string LayerJsonRecord(const std::string& cls, std::uint32_t version, const std::string& members) {
  return R"({"layer": )" + JsonLayerObject(cls, version, members, "") + "}";
}

std::string WriteBinary(const LayerList& model) {
  std::ostringstream out;
  WriteLayerListArchive(out, model);
  return out.str();
}

LayerList ReadBinary(const std::string& bytes) {
  std::istringstream in(bytes);
  LayerList model;
  ReadLayerListArchive(in, model);
  return model;
}

std::string WriteJson(const LayerList& model) {
  std::ostringstream out;
  {
    // The archive writes its closing brace in its destructor, so the inner scope has to end before
    // the text is taken from the stream.
    cereal::JSONOutputArchive ar(out);
    ar(cereal::make_nvp("model", model));
  }
  return out.str();
}

LayerList ReadJson(const std::string& text) {
  std::istringstream in(text);
  LayerList model;
  ReadLayerListJsonArchive(in, model);
  return model;
}

std::string WriteLayerJson(const std::shared_ptr<Layer>& layer) {
  std::ostringstream out;
  {
    // Scoped as in WriteJson: the document is complete only once the archive is destroyed.
    cereal::JSONOutputArchive ar(out);
    ar(cereal::make_nvp("layer", layer));
  }
  return out.str();
}

std::shared_ptr<Layer> ReadLayerJson(const std::string& text) {
  std::istringstream in(text);
  std::shared_ptr<Layer> layer;
  cereal::JSONInputArchive ar(in);
  // The name must be the one WriteLayerJson and LayerJsonRecord use; cereal looks it up and throws
  // when it is absent.
  ar(cereal::make_nvp("layer", layer));
  return layer;
}

std::shared_ptr<Layer> TryReadLayerBinary(const std::string& bytes, const std::string& context) {
  try {
    const LayerList model = ReadBinary(bytes);
    // The returned pointer shares ownership, so the layer outlives the local list. A model of zero
    // or two layers gives null without recording a failure, which leaves the null check to the
    // caller.
    return model.size() == 1 ? model[0] : nullptr;
  } catch (const std::exception& e) {
    // This failure is not fatal, so a loop over a table of cases goes on to the next one.
    ADD_FAILURE() << context << ": " << e.what();
  }
  return nullptr;
}

std::shared_ptr<Layer> TryReadLayerJson(const std::string& text, const std::string& context) {
  try {
    return ReadLayerJson(text);
  } catch (const std::exception& e) {
    ADD_FAILURE() << context << ": " << e.what();
  }
  return nullptr;
}

std::string JsonReadFailure(const std::string& text) {
  try {
    // The loaded model is dropped, as only the exception matters. A version report aborts the
    // process and cannot be caught here.
    ReadJson(text);
  } catch (const std::exception& e) {
    return e.what();
  }
  return "loaded";
}

std::string LayerJsonReadFailure(const std::string& text) {
  try {
    ReadLayerJson(text);
  } catch (const std::exception& e) {
    return e.what();
  }
  return "loaded";
}

std::string AttributeBytes(const std::shared_ptr<Layer>& layer, const std::string& cls, std::uint32_t version) {
  const std::string saved = WriteBinary({layer});
  // Uses the default base version 1, so a layer saved with another base version ends in the
  // mismatch branch.
  const std::string head = BinaryRecordHead(cls, version);
  // compare stops at the end of a shorter string, so a truncated record counts as a mismatch; past
  // this check the record is at least as long as the head.
  if (saved.compare(0, head.size(), head) != 0) {
    ADD_FAILURE() << cls << ": the record does not begin with the expected envelope and base part: "
                  << Hex(saved.substr(0, head.size())) << " want " << Hex(head);
    return "<head differs>";
  }
  return saved.substr(head.size());
}

std::vector<std::string> JsonDataKeys(const std::string& text) {
  rapidjson::Document doc;
  doc.Parse(text.c_str());
  std::vector<std::string> keys;
  // Text that does not parse or has no "model" gives an empty list. Beyond this line the model
  // must hold at least one record, because RapidJSON guards the lookups below only by assertion.
  if (doc.HasParseError() || !doc.IsObject() || !doc.HasMember("model")) return keys;
  const auto& data = doc["model"][0]["ptr_wrapper"]["data"];
  for (auto it = data.MemberBegin(); it != data.MemberEnd(); ++it) keys.emplace_back(it->name.GetString());
  return keys;
}

std::string Hex(const std::string& bytes) {
  std::string text;
  char digits[4];
  // The unsigned type matters: a negative char would widen to an int such as ffffffff instead of
  // ff. The bytes 1 and 255 give "01 ff".
  for (unsigned char c : bytes) {
    std::snprintf(digits, sizeof digits, "%02x", c);
    if (!text.empty()) text += ' ';
    text += digits;
  }
  return text;
}

// The anchors make the pattern cover the whole output, so any extra line fails the match. The
// class name goes in unescaped and must hold no regex operators.
std::string VersionReportPattern(const std::string& cls, std::uint32_t registered, std::uint32_t version) {
  return "^The class qxdk::qxir::" + cls + " with version " + std::to_string(registered) +
         " cannot deserialize incompatible version " + std::to_string(version) + "\n$";
}

void ReadBinaryOrReport(const std::string& bytes, const std::string& file_name) {
  try {
    ReadBinary(bytes);
  } catch (const std::exception& e) {
    // The space travels with the file name, so both forms are spaced evenly: "file a.bin failed!"
    // and "file failed!".
    ReportErrorAndExit("Deserialize qxir file ", file_name.empty() ? "" : file_name + " ", "failed! ", e.what());
  }
  std::exit(0);
}

// Nothing is caught here, so an exception from the archive library does not pass for the exit with
// status 0.
void ReadBinaryAndExit(const std::string& bytes) {
  ReadBinary(bytes);
  std::exit(0);
}

void ReadJsonAndExit(const std::string& text) {
  ReadJson(text);
  std::exit(0);
}

}  // namespace qxdk::qxir::testing_support
