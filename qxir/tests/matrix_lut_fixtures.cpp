// Test helpers for single-layer records: hand-made binary and JSON records, one-layer archives in
// both forms, and the caller's side of a failed load.
#include "qxir/tests/matrix_lut_fixtures.h"

#include <cstdlib>
#include <exception>
#include <sstream>

#include <gtest/gtest.h>

#include "common/report.h"
#include "qxir/archive_impl.h"
#include "qxir/layer_archive.h"

namespace qxdk::qxir::matrix_lut_test {

namespace {
// Set on an id the first time the archive stores it, to say that the class name or the object's
// contents follow. A later use of id 1 is written as plain 1.
constexpr std::uint32_t kFirst = 0x80000000u;
}  // namespace

RecordBytes& RecordBytes::Raw(const void* p, std::size_t n) {
  // Copies the bytes as they lie in memory, so numbers come out little-endian on a little-endian
  // host.
  bytes_.append(static_cast<const char*>(p), n);
  return *this;
}

RecordBytes& RecordBytes::Str(const std::string& s) {
  // The length goes first in 8 bytes, so "l" takes 9 bytes in all.
  U64(s.size());
  return Raw(s.data(), s.size());
}

RecordBytes& RecordBytes::I32s(const std::vector<std::int32_t>& v) {
  U64(v.size());
  for (auto x : v) I32(x);
  return *this;
}

RecordBytes& RecordBytes::I8s(const std::vector<std::int8_t>& v) {
  U64(v.size());
  for (auto x : v) I8(x);
  return *this;
}

std::string BinaryRecordHead(const std::string& cls, std::uint32_t version) {
  RecordBytes b;
  // The first kFirst | 1 is the class id, followed by its name; the second is the layer's object
  // id, followed by the class version and the base version.
  b.U64(1).U32(kFirst | 1).Str("qxdk::qxir::" + cls).U32(kFirst | 1).U32(version).U32(1).Str("l");
  b.U64(0).U64(0).Str("");
  return b.str();
}

std::string JsonRecord(const std::string& cls, std::uint32_t version, const std::string& fields) {
  std::ostringstream text;
  // 2147483649 is 0x80000001, the same first-use id 1 that the binary head writes.
  text << R"({"layer": {"polymorphic_id": 2147483649, "polymorphic_name": "qxdk::qxir::)" << cls
       << R"(", "ptr_wrapper": {"id": 2147483649, "data": {"cereal_class_version": )" << version
       << R"(, "value0": {"cereal_class_version": 1, "name": "l", "input_tensors": [], "output_tensors": [], )"
       << R"("annotation": ""})";
  // The comma comes with the fields, because a comma before a closing brace would not be valid
  // JSON.
  if (!fields.empty()) text << ", " << fields;
  text << "}}}}";
  return text.str();
}

std::string SaveBinary(const std::shared_ptr<Layer>& layer) {
  std::ostringstream out;
  WriteLayerListArchive(out, {layer});
  return out.str();
}

std::shared_ptr<Layer> LoadBinary(const std::string& bytes) {
  std::istringstream in(bytes);
  std::vector<std::shared_ptr<Layer>> model;
  ReadLayerListArchive(in, model);
  // An archive with no layer or with several gives null as well, so a wrong count does not pass
  // for a good load.
  return model.size() == 1 ? model[0] : nullptr;
}

std::string SaveJson(const std::shared_ptr<Layer>& layer) {
  std::ostringstream out;
  {
    // The JSON archive writes its closing brace in its destructor, so it must be gone before the
    // text is taken.
    cereal::JSONOutputArchive ar(out);
    ar(cereal::make_nvp("layer", layer));
  }
  return out.str();
}

std::shared_ptr<Layer> LoadJson(const std::string& text) {
  std::istringstream in(text);
  std::shared_ptr<Layer> layer;
  cereal::JSONInputArchive ar(in);
  ar(cereal::make_nvp("layer", layer));
  return layer;
}

std::shared_ptr<Layer> TryLoadBinary(const std::string& bytes, const std::string& context) {
  try {
    return LoadBinary(bytes);
  } catch (const std::exception& e) {
    ADD_FAILURE() << context << ": " << e.what();
  }
  return nullptr;
}

std::shared_ptr<Layer> TryLoadJson(const std::string& text, const std::string& context) {
  try {
    return LoadJson(text);
  } catch (const std::exception& e) {
    ADD_FAILURE() << context << ": " << e.what();
  }
  return nullptr;
}

void LoadBinaryOrExit(const std::string& bytes) {
  try {
    LoadBinary(bytes);
  } catch (const std::exception& e) {
    ReportErrorAndExit("Deserialize qxir file failed! ", e.what());
  }
  // Ends the process after a load without an exception, since a [[noreturn]] function must not
  // return.
  std::exit(0);
}

std::string JsonLoadFailure(const std::string& text) {
  try {
    LoadJson(text);
  } catch (const std::exception& e) {
    return e.what();
  }
  return "";
}

}  // namespace qxdk::qxir::matrix_lut_test
