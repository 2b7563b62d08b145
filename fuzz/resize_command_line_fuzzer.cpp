// Fuzz target: the qxdk-resize command line. The input is the argument list, arguments separated
// by NUL bytes; a 64x64 gray image, a 64x64 NV12 image and an output path exist in the scratch
// directory.
#include <cstdint>
#include <string>
#include <vector>

#include "common/report.h"
#include "fuzz/fuzz_support.h"
#include "tools/resize/resize_tool.h"

namespace {

void MakeFixtureFiles() {
  std::vector<std::uint8_t> image(64 * 64 + 64 * 32);
  for (std::size_t i = 0; i < image.size(); ++i) image[i] = static_cast<std::uint8_t>(i * 7);
  qxdk::fuzz::WriteScratchFile("gray.bin", image.data(), 64 * 64);
  qxdk::fuzz::WriteScratchFile("nv12.bin", image.data(), image.size());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const bool prepared = (qxdk::fuzz::PrepareFuzzProcess(), MakeFixtureFiles(), true);
  (void)prepared;
  qxdk::fuzz::FuzzArguments arguments("qxdk-resize", data, size);
  try {
    qxdk::RunResizeTool(arguments.argc(), arguments.argv());
  } catch (const qxdk::UserError&) {
    // An error line.
  }
  return 0;
}
