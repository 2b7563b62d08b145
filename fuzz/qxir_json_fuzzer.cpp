// Fuzz target: the JSON form of .qxir archives.
#include <sstream>
#include <string>

#include "fuzz/fuzz_support.h"
#include "qxir/layer_archive.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  qxdk::fuzz::PrepareFuzzProcess();
  std::istringstream in(std::string(reinterpret_cast<const char*>(data), size));
  std::vector<std::shared_ptr<qxdk::qxir::Layer>> model;
  try {
    qxdk::qxir::ReadLayerListJsonArchive(in, model);
  } catch (const std::exception&) {
    // The archive library's exceptions (parse and type errors included) and the version report.
  }
  return 0;
}
