// Test helpers for layer records: hand-built archive bytes and JSON records, one-layer models
// through both archive forms, and the record of a layer after its base part.
#include "qxir/tests/roidet_fixtures.h"

#include <cstdio>
#include <cstdlib>
#include <sstream>

#include "qxir/archive_impl.h"
#include "qxir/layer_archive.h"

namespace qxdk::qxir::roidet {

// Builds expected layer records by hand and moves models through the real binary and JSON
// archives, so tests can compare the two. The byte builder appends raw values in memory order, and
// the prefix functions use it or plain text to form a one-layer model up to its attributes.
// AttributeBytes joins both sides: it writes a real layer, checks the prefix and returns the rest.
RecordBytes& RecordBytes::Raw(const void* p, std::size_t n) {
  bytes_.append(static_cast<const char*>(p), n);
  return *this;
}

RecordBytes& RecordBytes::Str(const std::string& s) {
  // An 8-byte length and then the characters without a terminator, so an empty string is eight
  // zero bytes.
  U64(s.size());
  return Raw(s.data(), s.size());
}

RecordBytes& RecordBytes::I32s(const std::vector<std::int32_t>& v) {
  U64(v.size());
  for (auto x : v) I32(x);
  return *this;
}

RecordBytes& RecordBytes::F32s(const std::vector<float>& v) {
  U64(v.size());
  for (auto x : v) F32(x);
  return *this;
}

RecordBytes& RecordBytes::U16s(const std::vector<std::uint16_t>& v) {
  U64(v.size());
  for (auto x : v) U16(x);
  return *this;
}

RecordBytes& RecordBytes::Append(const std::string& bytes) {
  bytes_ += bytes;
  return *this;
}

std::string BinaryRecordPrefix(const std::string& cls, std::uint32_t version) {
  // The high bit marks an id that appears for the first time, which tells the reader that the type
  // name or the object data follows.
  constexpr std::uint32_t kFirst = 0x80000000u;
  RecordBytes b;
  // Layer count, type id 1 with its name, object id 1, class version, base version 1.
  b.U64(1).U32(kFirst | 1).Str("qxdk::qxir::" + cls).U32(kFirst | 1).U32(version).U32(1);
  // The two zeros are the counts of the input and output tensor lists.
  b.Str(kRecordLayerName).U64(0).U64(0).Str("");
  return b.str();
}

std::string JsonRecord(const std::string& cls, std::uint32_t version, const std::string& members) {
  std::ostringstream out;
  // 2147483649 is 0x80000000 + 1, the same first-use id 1 as in the binary prefix.
  out << R"({"model": [{"polymorphic_id": 2147483649, "polymorphic_name": "qxdk::qxir::)" << cls
      << R"(", "ptr_wrapper": {"id": 2147483649, "data": {"cereal_class_version": )" << version
      << R"(, "value0": {"cereal_class_version": 1, "name": ")" << kRecordLayerName
      << R"(", "input_tensors": [], "output_tensors": [], "annotation": ""})";
  if (!members.empty()) out << ", " << members;
  out << "}}}]}";
  return out.str();
}

LayerList ReadBinary(const std::string& bytes) {
  std::istringstream in(bytes);
  LayerList model;
  ReadLayerListArchive(in, model);
  return model;
}

std::string WriteBinary(const LayerList& model) {
  std::ostringstream out;
  WriteLayerListArchive(out, model);
  return out.str();
}

LayerList ReadJson(const std::string& text) {
  std::istringstream in(text);
  LayerList model;
  cereal::JSONInputArchive ar(in);
  ar(cereal::make_nvp("model", model));
  return model;
}

std::string WriteJson(const LayerList& model) {
  std::ostringstream out;
  {
    // The inner scope matters: the archive writes the closing brace in its destructor, so the text
    // is complete only after the block.
    cereal::JSONOutputArchive ar(out);
    ar(cereal::make_nvp("model", model));
  }
  return out.str();
}

std::string AttributeBytes(const std::shared_ptr<Layer>& layer, const std::string& cls, std::uint32_t version) {
  const std::string bytes = WriteBinary({layer});
  const std::string prefix = BinaryRecordPrefix(cls, version);
  if (bytes.compare(0, prefix.size(), prefix) != 0) {
    ADD_FAILURE() << "the record does not begin with the expected envelope and base part: " << Hex(bytes);
    // The failure above does not stop the test, so the caller goes on with an empty string.
    return "";
  }
  return bytes.substr(prefix.size());
}

std::string JsonReadFailure(const std::string& text) {
  try {
    ReadJson(text);
  } catch (const std::exception& e) {
    return e.what();
  }
  return "loaded";
}

std::string Hex(const std::string& bytes) {
  std::string text;
  char digits[4];
  // The unsigned type keeps a byte such as 0xff printing as ff and not sign-extended.
  for (unsigned char c : bytes) {
    std::snprintf(digits, sizeof digits, "%02x", c);
    if (!text.empty()) text += ' ';
    text += digits;
  }
  return text;
}

void ReadBinaryAndExit(const std::string& bytes) {
  ReadBinary(bytes);
  // Status 0 lets a death test tell a completed read from an abort.
  std::exit(0);
}

void ReadJsonAndExit(const std::string& text) {
  ReadJson(text);
  std::exit(0);
}

}  // namespace qxdk::qxir::roidet
