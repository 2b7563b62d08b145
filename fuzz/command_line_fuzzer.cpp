// Fuzz target: the qxdk-cc command line. The input is the argument list, arguments separated by
// NUL bytes; files named relative to the scratch directory exist there.
#include <string>
#include <vector>

#include "common/report.h"
#include "compiler/command_line.h"
#include "fuzz/fuzz_support.h"

namespace {

void MakeFixtureFiles() {
  for (const char* name : {"net.json", "net.params", "net.pb", "net.qxir", "desc.txt"}) {
    const std::string text = "x";
    qxdk::fuzz::WriteScratchFile(name, reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const bool prepared = (MakeFixtureFiles(), true);
  (void)prepared;
  qxdk::fuzz::FuzzArguments arguments("qxdk-cc", data, size);
  if (arguments.NamesCaffe()) return 0;
  try {
    qxdk::ParseCommandLine(arguments.argc(), arguments.argv());
  } catch (const qxdk::UserError&) {
    // An error line, or the end after help or version text.
  }
  return 0;
}
