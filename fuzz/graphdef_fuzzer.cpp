// Fuzz target: the TensorFlow front end on a GraphDef file, from reading to the marked outputs.
#include <stdexcept>

#include "common/report.h"
#include "frontend/tensorflow/tf_front_end.h"
#include "fuzz/fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  qxdk::CompilerCommandLine options;
  options.model_file = qxdk::fuzz::WriteScratchFile("model.pb", data, size);
  try {
    qxdk::ConvertTensorFlowGraph(options);
  } catch (const qxdk::UserError&) {
    // An "ERROR: " or "unsupported model: " line.
  } catch (const std::out_of_range&) {
    // A node without an attribute it needs: the compile driver's report.
  }
  return 0;
}
