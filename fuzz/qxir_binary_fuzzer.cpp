// Fuzz target: the binary .qxir reader over an in-memory archive.
#include <sstream>
#include <string>

#include "fuzz/fuzz_support.h"
#include "qxir/layer_archive.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  qxdk::fuzz::PrepareFuzzProcess();
  std::istringstream in(std::string(reinterpret_cast<const char*>(data), size));
  std::vector<std::shared_ptr<qxdk::qxir::Layer>> model;
  try {
    qxdk::qxir::ReadLayerListArchive(in, model);
  } catch (const std::exception&) {
    // The archive library's exceptions and the version report: the caller's error line.
  }
  return 0;
}
