// Fuzz target: a binary .qxir archive loaded into a fresh model context of the Python module,
// and the restore script of the loaded model written to memory.
#include <sstream>
#include <string>

#include "fuzz/fuzz_support.h"
#include "python/model.h"
#include "python/model_context.h"
#include "python/restore_script.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  qxdk::fuzz::PrepareFuzzProcess();
  const std::string path = qxdk::fuzz::WriteScratchFile("model.qxir", data, size);
  qxir_helper::CleanUpContext();
  try {
    qxir_helper::Model model;
    model.DeserializeFromFile(path);
    std::ostringstream script;
    qxir_helper::WriteRestoreScript(model, script);
  } catch (const std::exception&) {
    // The archive library's exceptions, the version report and the module's raised reports:
    // the Python caller's exception.
  }
  qxir_helper::CleanUpContext();
  return 0;
}
