// Fuzz target: one '@' response file, with nested files named relative to the working directory.
#include <string>
#include <vector>

#include "common/report.h"
#include "common/startup.h"
#include "fuzz/fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // A small file that the input can name ("@b.rsp") so that nesting is reached.
  static const std::string nested = [] {
    const std::string text = "-m \"model b\" @c.rsp\n";
    return qxdk::fuzz::WriteScratchFile("b.rsp", reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
  }();
  (void)nested;
  const std::string path = qxdk::fuzz::WriteScratchFile("a.rsp", data, size);
  std::vector<std::string> arguments;
  try {
    qxdk::ReadResponseFile(path, arguments);
  } catch (const qxdk::UserError&) {
    // A missing nested file, nesting too deep, a file too large.
  }
  return 0;
}
