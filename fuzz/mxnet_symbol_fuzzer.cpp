// Fuzz target: the MXNet symbol reader on a symbol file, with the converters that are built.
#include <nlohmann/json.hpp>
#include <set>
#include <string>

#include "common/report.h"
#include "frontend/mxnet/mxnet_reader.h"
#include "fuzz/fuzz_support.h"

namespace {

// Operators whose converter is not built yet end in a not-implemented report by design; an
// input that names one is left out. Every other operator text is the reader's to accept or refuse.
bool NamesAPendingConverter(const std::string& text) {
  static const std::set<std::string> kBuilt = {"ConvertMxnetQuantiInput", "ConvertMxnetAlphaPlusConvolution",
                                               "ConvertMxnetSoftmaxOutput", "ConvertMxnetQuantiMean"};
  static const std::set<std::string> kPending = [] {
    std::set<std::string> ops;
#define QXDK_MXNET_OPERATOR(op, converter, extra, accepted) \
  if (kBuilt.count(#converter) == 0) ops.insert(op);
#include "frontend/mxnet/mxnet_operators.def"
#undef QXDK_MXNET_OPERATOR
    return ops;
  }();
  const nlohmann::json root = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (!root.is_object() || !root.contains("nodes") || !root["nodes"].is_array()) return false;
  for (const auto& node : root["nodes"]) {
    if (node.is_object() && node.contains("op") && node["op"].is_string() &&
        kPending.count(node["op"].get<std::string>()) != 0) {
      return true;
    }
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  if (NamesAPendingConverter(text)) return 0;
  const std::string path = qxdk::fuzz::WriteScratchFile("model-symbol.json", data, size);
  try {
    qxdk::ReadMxnetSymbolJson(path);
  } catch (const qxdk::UserError&) {
    // A malformed or unsupported model: its error line.
  }
  return 0;
}
