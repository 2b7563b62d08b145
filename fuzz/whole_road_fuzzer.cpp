// Fuzz target: the whole road. The input's bytes become a small quantised layer-IR model and a
// march (fuzz/compile_road_model.h); qxdk-cc's compile driver compiles it in the process, qxdk-sim's
// run executes it in the process on the runtime and the emulated driver, and every output is
// compared with the reference evaluation of the model's layers (testsupport/whole_road.h). A user
// error, an unsupported model, a stage not built yet and a kind the reference does not evaluate
// end a run; an internal error, a simulator error, a differing value, an uncaught exception or a
// sanitizer report is a finding.
//
// QXDK_WHOLE_ROAD_MARCHES, when set, is a comma-separated list of march names: an input whose
// march is not in it ends at once, so a run spends its time on those marches alone.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "fuzz/compile_road_model.h"
#include "fuzz/fuzz_support.h"
#include "sim/emulated_driver.h"
#include "testsupport/whole_road.h"

namespace {

// The simulated device memory of every run, smaller than the default gigabyte: the models are small.
constexpr unsigned kDeviceMemoryBytes = 256u << 20;

// Whether QXDK_WHOLE_ROAD_MARCHES lets inputs of `march` run (every march when it is not set).
bool MarchChosen(const std::string& march) {
  static const char* const chosen = std::getenv("QXDK_WHOLE_ROAD_MARCHES");
  if (chosen == nullptr) return true;
  const std::string list = std::string(",") + chosen + ",";
  return list.find("," + march + ",") != std::string::npos;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const std::string dir = [] {
    const std::string& scratch = qxdk::fuzz::PrepareFuzzProcess();
    qxrtSimMemoryInit(kDeviceMemoryBytes);
    return scratch;
  }();
  qxdk::fuzz::CompileRoadModel model = qxdk::fuzz::BuildCompileRoadModel(data, size);
  if (!MarchChosen(model.march)) return 0;
  qxdk::whole_road::Road road("model", std::move(model.layers), model.march);
  road.options = {"--skip-check", "-j", "1"};
  const qxdk::whole_road::Result result = qxdk::whole_road::RunRoadInProcess(road, dir);
  using qxdk::whole_road::Outcome;
  if (result.outcome == Outcome::kSimError || result.outcome == Outcome::kDiffers) {
    std::fprintf(stderr, "whole road on %s: %s\n%s\n", road.march.c_str(),
                 qxdk::whole_road::OutcomeName(result.outcome), result.report.c_str());
    __builtin_trap();
  }
  return 0;
}
