// Fuzz target: the compile road. The input's bytes become a small quantised layer-IR model and a
// march (fuzz/compile_road_model.h), which qxdk-cc's own compile driver compiles in the process
// with the model check skipped. A user error, an unsupported model and a stage not built yet end
// a run; an internal error, an unreachable report, an uncaught exception or a sanitizer report
// is a finding.
#include <string>
#include <vector>

#include "common/report.h"
#include "compiler/compile_driver.h"
#include "fuzz/compile_road_model.h"
#include "fuzz/fuzz_support.h"
#include "qxir/layer_archive.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string& dir = qxdk::fuzz::PrepareFuzzProcess();
  const qxdk::fuzz::CompileRoadModel model = qxdk::fuzz::BuildCompileRoadModel(data, size);
  const std::string path = dir + "/model.qxir";
  qxdk::qxir::SaveQxirModelFile(path, model.layers);
  std::vector<std::string> words = {
      "qxdk-cc", "-f", "qxir", "-m", path, "--march", model.march, "-o", dir + "/model.qxm", "--skip-check", "-j", "1"};
  std::vector<char*> argv;
  for (std::string& word : words) argv.push_back(word.data());
  argv.push_back(nullptr);
  try {
    qxdk::RunCompileDriver(static_cast<int>(words.size()), argv.data());
  } catch (const qxdk::UserError&) {
    // An error line, an unsupported model or a stage not built yet.
  }
  return 0;
}
