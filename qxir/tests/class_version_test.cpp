// Every layer kind refuses the class versions it cannot read, in every archive form, with the
// version report (and an abort) before any of its fields is read.
#include <gtest/gtest.h>

#include <csignal>
#include <cstdint>
#include <string>
#include <vector>

#include "testsupport/archive_test_support.h"

namespace qxdk::qxir {
namespace {

using namespace testing_support;

struct Kind {
  const char* cls;
  std::uint32_t version;  // what writers write
  std::uint32_t oldest;   // the oldest version readers accept
};

const Kind kKinds[] = {
#define QXIR_LAYER(code, type_name, cls, version, oldest, family) {#cls, version, oldest},
#include "qxir/layer_kinds.def"
};

// The stored versions a kind must refuse: 0, the one just below the oldest accepted, and the one
// just above the version written.
std::vector<std::uint32_t> RefusedVersions(const Kind& kind) {
  std::vector<std::uint32_t> versions = {0};
  if (kind.oldest > 1) versions.push_back(kind.oldest - 1);
  versions.push_back(kind.version + 1);
  return versions;
}

// The ways a refused record reaches the reader.
struct Form {
  const char* name;
  std::string (*input)(const std::string& cls, std::uint32_t version);
  bool json;
};

const Form kForms[] = {
    {"binary, nothing after the version",
     [](const std::string& cls, std::uint32_t version) {
       // A reader that took a field before checking the version would fail on the missing bytes.
       return Bytes().U64(1).U32(kFirst | 1).Str("qxdk::qxir::" + cls).U32(kFirst | 1).U32(version).str();
     },
     false},
    {"binary, zeroed fields",
     [](const std::string& cls, std::uint32_t version) {
       // Enough bytes for any field list, so that only the version can stop the load.
       return BinaryRecordHead(cls, version) + std::string(256, '\0');
     },
     false},
    {"binary, another layer follows",
     [](const std::string& cls, std::uint32_t version) {
       Bytes b;
       b.U64(2).U32(kFirst | 1).Str("qxdk::qxir::" + cls).U32(kFirst | 1).U32(version);
       b.U32(1).Str(kRecordLayerName).U64(0).U64(0).Str("");
       b.U32(kFirst | 2).Str("qxdk::qxir::ReluLayer").U32(kFirst | 2).U32(1).Str("tail").U64(0).U64(0).Str("");
       return b.str();
     },
     false},
    {"json", [](const std::string& cls, std::uint32_t version) { return JsonRecord(cls, version, ""); }, true},
};

class ClassVersionDeathTest : public ::testing::TestWithParam<Kind> {};

TEST_P(ClassVersionDeathTest, RefusedVersionsEndWithTheVersionReport) {
  const Kind& kind = GetParam();
  for (const std::uint32_t version : RefusedVersions(kind)) {
    const std::string report = VersionReportPattern(kind.cls, kind.version, version);
    for (const Form& form : kForms) {
      const std::string input = form.input(kind.cls, version);
      if (form.json) {
        EXPECT_EXIT(ReadJsonAndExit(input), ::testing::KilledBySignal(SIGABRT), report)
            << kind.cls << " version " << version << " (" << form.name << ")";
      } else {
        EXPECT_EXIT(ReadBinaryOrReport(input), ::testing::KilledBySignal(SIGABRT), report)
            << kind.cls << " version " << version << " (" << form.name << ")";
      }
    }
  }
}

INSTANTIATE_TEST_SUITE_P(EveryKind, ClassVersionDeathTest, ::testing::ValuesIn(kKinds),
                         [](const ::testing::TestParamInfo<Kind>& info) { return std::string(info.param.cls); });

}  // namespace
}  // namespace qxdk::qxir
