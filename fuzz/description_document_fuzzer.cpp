// Fuzz target: the description document of qxdk-qxm-attach, normalised and attached to a packed
// model of two input features. The input is the document's text. A document that is not JSON, or
// whose members have other types, raises the JSON reader's exception; every other refusal must
// be a user error of status 2.
#include <cstdint>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "common/report.h"
#include "fuzz/fuzz_support.h"
#include "testsupport/qxm/packed_models.h"
#include "tools/attach/attach_tool.h"

namespace {

std::vector<std::uint8_t> MakeModelFile() {
  qxdk::packed_test::Model m;
  m.name = "net";
  m.inputs = {"a", "b"};
  m.params = qxdk::packed_test::Blob(32, 1);
  m.param_features = {{0, 32}};
  return qxdk::packed_test::MakeFile({m});
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  qxdk::fuzz::PrepareFuzzProcess();
  static const std::vector<std::uint8_t> file = MakeModelFile();
  try {
    const nlohmann::json document = nlohmann::json::parse(std::string(reinterpret_cast<const char*>(data), size));
    const std::vector<std::uint8_t> out = qxdk::AttachDescriptions(file, qxdk::NormaliseDescriptionDocument(document));
    qxdk::QxmBuilder loaded;
    loaded.Load(out.data() + qxdk::kQxmMagicBytes, out.size() - qxdk::kQxmMagicBytes);
  } catch (const qxdk::UserError& error) {
    if (error.status() != 2) std::abort();
  } catch (const nlohmann::json::exception&) {
  }
  return 0;
}
