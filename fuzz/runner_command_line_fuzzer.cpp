// Fuzz target: the model runners' command line (parseCmdOptions). The input is the argument list,
// arguments separated by NUL bytes; a packed-model name, two input files and the scratch
// directory exist. Every exit of the parser becomes an exception through its exit function.
#include <cstdint>
#include <stdexcept>
#include <string>

#include "fuzz/fuzz_support.h"
#include "tools/runner/runner_options.h"

namespace {

struct ParserExit {
  int status;
};

[[noreturn]] void ThrowParserExit(int status) { throw ParserExit{status}; }

void Prepare() {
  qxdk::fuzz::PrepareFuzzProcess();
  const std::uint8_t byte = 1;
  for (const char* name : {"m.qxm", "a.bin", "b.bin"}) qxdk::fuzz::WriteScratchFile(name, &byte, 1);
  qxdk::setRunnerExitFunction(&ThrowParserExit);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const bool prepared = (Prepare(), true);
  (void)prepared;
  qxdk::fuzz::FuzzArguments arguments("qxdk-model-verifier", data, size);
  qxdk::cmdOptions options;
  try {
    qxdk::parseCmdOptions(options, arguments.argc(), arguments.argv());
  } catch (const ParserExit&) {
    // An error line or the usage text.
  } catch (const std::out_of_range&) {
    // A packed-model name shorter than ".qxm": main's general error path.
  }
  return 0;
}
