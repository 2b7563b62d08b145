// Fuzz target: the MXNet symbol reader on a symbol file, with every operator's converter.
#include <cstddef>
#include <cstdint>
#include <string>

#include "common/report.h"
#include "frontend/mxnet/mxnet_reader.h"
#include "fuzz/fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string path = qxdk::fuzz::WriteScratchFile("model-symbol.json", data, size);
  try {
    qxdk::ReadMxnetSymbolJson(path);
  } catch (const qxdk::UserError&) {
    // A malformed or unsupported model: its error line.
  }
  return 0;
}
