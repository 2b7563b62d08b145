// Fuzz target: the qxdk-perf command line. The input is the argument list, arguments separated by
// NUL bytes; a packed model of two models, a text file and an output folder exist in the scratch
// directory.
#include <sys/stat.h>

#include <cstdint>
#include <string>
#include <vector>

#include "common/report.h"
#include "fuzz/fuzz_support.h"
#include "testsupport/qxm/packed_models.h"
#include "tools/perf/perf_tool.h"

namespace {

void MakeFixtureFiles() {
  using namespace qxdk::packed_test;
  Model a;
  a.name = "alpha/x";
  a.inst = FirstGenerationStream(2, {0, 64});
  a.calls = {{0, static_cast<std::uint32_t>(a.inst.size() / 8)}};
  Model b = a;
  b.name = "beta";
  const std::vector<std::uint8_t> file = MakeFile({a, b});
  qxdk::fuzz::WriteScratchFile("m.qxm", file.data(), file.size());
  const std::string text = "plain text";
  qxdk::fuzz::WriteScratchFile("t.txt", reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
  mkdir("out", 0755);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const bool prepared = (qxdk::fuzz::PrepareFuzzProcess(), MakeFixtureFiles(), true);
  (void)prepared;
  qxdk::fuzz::FuzzArguments arguments("qxdk-perf", data, size);
  try {
    qxdk::RunPerfTool(arguments.argc(), arguments.argv());
  } catch (const qxdk::UserError&) {
    // An error line.
  }
  return 0;
}
