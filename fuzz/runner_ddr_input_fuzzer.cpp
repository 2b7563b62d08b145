// Fuzz target: the model runners' reading of DDR inputs (setupModelInputs) on random files. The
// first bytes choose the input's element type, its valid and aligned shapes (small) and whether it
// is an ordinary tensor or a region list; a packed model with that input is built through the
// runtime tests' writer, and the rest of the input is the input file. The runner's exits (wrong
// size, region lists of part items, read failures) become exceptions through its exit function;
// any other end, and a read or write outside a buffer (AddressSanitizer), is a finding.
#include <cstdint>
#include <string>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "runtime/base/tnx_driver.h"
#include "runtime/model/qxm_load.h"
#include "runtime/model/tests/qxm_fixture.h"
#include "tools/runner/model_inputs.h"
#include "tools/runner/runner_options.h"

namespace {

struct RunnerExit {
  int status;
};

[[noreturn]] void ThrowRunnerExit(int status) { throw RunnerExit{status}; }

// Element types of whole bytes the DDR path converts: int8, int16, int32, float32, uint8.
constexpr uint32_t kElementTypes[] = {1, 2, 3, 5, 7};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const bool prepared = (qxdk::fuzz::PrepareFuzzProcess(), qxdk::setRunnerExitFunction(&ThrowRunnerExit), true);
  (void)prepared;
  qxdk::fuzz::ByteReader in{data, size};
  qxdk::testing_qxm::FixtureFeature input;
  input.name = "in";
  input.element_type = kElementTypes[in.Byte() % 5];
  for (int a = 0; a < 4; ++a) {
    input.dims[a] = 1 + in.Byte() % 6;
    input.aligned[a] = input.dims[a] + in.Byte() % 3;
  }
  input.definer = in.Byte() % 2 == 0 ? 0 : 2;
  input.values.assign(input.dims[3], 3);
  const std::size_t used = in.at < size ? in.at : size;

  qxdk::testing_qxm::FixtureModel model = qxdk::testing_qxm::SimpleModel("net");
  model.features[0] = input;
  qxdk::testing_qxm::FixtureFile file;
  file.models = {model};
  const std::vector<uint8_t> bytes = qxdk::testing_qxm::BuildFixture(file);
  qxrt_qxm_handle_t qxm = 0;
  if (qxrtLoadQXMFromAddr(&qxm, bytes.data(), bytes.size()) != 0) return 0;
  qxrt_model_handle_t handle = 0;
  const qxrt_feature_handle_t* inputs = nullptr;
  if (qxrtGetModelHandle(&handle, qxm, "net") == 0 && qxrtGetInputFeatureHandles(&inputs, handle) == 0) {
    qxdk::cmdOptions options;
    options.outputPath = ".";
    options.inputFiles = {{qxdk::fuzz::WriteScratchFile("input.bin", data + used, size - used)}};
    qxdk::modelInputTables tables;
    try {
      qxdk::setupModelInputs(tables, options, 0, "net", inputs, 1, {});
    } catch (const RunnerExit&) {
      // A refused input file.
    }
    for (uint64_t buffer : tables.buffersToFree) {
      if (buffer != 0) tnx_mem_free(buffer);
    }
  }
  qxrtOffloadQXM(qxm);
  return 0;
}
