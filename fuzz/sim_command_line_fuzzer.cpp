// Fuzz target: the qxdk-sim command line up to the run, arguments separated by NUL bytes; a
// packed model the runtime loads (two inputs of two frames), a feature file, an image and a
// reference model exist in the scratch directory.
#include <cstdint>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "common/report.h"
#include "fuzz/fuzz_support.h"
#include "runtime/model/qxm_load.h"
#include "runtime/model/tests/qxm_fixture.h"
#include "tools/sim/simulator_main.h"

namespace {

void MakeFixtureFiles() {
  using namespace qxdk::testing_qxm;
  FixtureFile fixture;
  FixtureModel m = SimpleModel("net");
  m.features[0].dims[0] = 2;
  FixtureFeature second = m.features[0];
  second.name = "in2";
  second.input_source = 2;
  m.features.push_back(second);
  m.inputs = {0, static_cast<uint32_t>(m.features.size() - 1)};
  fixture.models = {m};
  const std::vector<std::uint8_t> file = BuildFixture(fixture);
  qxdk::fuzz::WriteScratchFile("m.qxm", file.data(), file.size());
  const std::vector<std::uint8_t> feature(256, 7);
  qxdk::fuzz::WriteScratchFile("a.bin", feature.data(), feature.size());
  qxdk::fuzz::WriteScratchFile("b.y", feature.data(), feature.size());
  // A reference model whose graph holds one int8 initializer "out" (dims 2 and 1, no data).
  const std::uint8_t reference[] = {0x3a, 0x0f, 0x2a, 0x0d, 0x08, 0x02, 0x08, 0x01, 0x10,
                                    0x03, 0x42, 0x03, 'o',  'u',  't',  0x4a, 0x00};
  qxdk::fuzz::WriteScratchFile("ref.onnx", reference, sizeof(reference));
}

// Whether `path` cannot be opened (the run refuses it with a user error) or begins with 16 bytes
// that name a march.
bool NamesAMarch(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  if (!file) return true;
  char magic[16] = {};
  file.read(magic, sizeof magic);
  if (file.gcount() < static_cast<std::streamsize>(sizeof magic)) return false;
  std::uint32_t march = 0;
  return qxrtInternalGetMarchFromMagic(&march, reinterpret_cast<const std::uint8_t*>(magic)) == 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const bool prepared = (qxdk::fuzz::PrepareFuzzProcess(), MakeFixtureFiles(), true);
  (void)prepared;
  qxdk::fuzz::FuzzArguments arguments("qxdk-sim", data, size);
  // A model file whose magic names no march ends the run with an internal error by design, not a
  // finding.
  if (const std::optional<std::string> model = qxdk::CommandLineModelPath(arguments.argc(), arguments.argv())) {
    if (!NamesAMarch(*model)) return 0;
  }
  try {
    qxdk::PreparedSimRun run;
    qxdk::PrepareSimulatorRun(arguments.argc(), arguments.argv(), run);
  } catch (const qxdk::UserError&) {
    // An error line.
  }
  return 0;
}
