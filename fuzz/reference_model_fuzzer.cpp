// Fuzz target: arbitrary bytes as the ONNX reference model of a simulator run. When they parse,
// every initializer is read as a reference tensor. A read must end in the empty tensor, a tensor
// named after its initializer, or the "Unknown ONNX data type" user error; a tensor read from the
// typed value lists must be usable. Anything else (a crash, a sanitizer report) is a finding.
#include <cstdint>
#include <cstdlib>

#include "common/report.h"
#include "sim/onnx_min.pb.h"
#include "sim/reference_model.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  bool parsed = false;
  const qxdk::ReferenceModel model = qxdk::ReferenceModel::Parse(data, size, &parsed);
  if (!parsed) return 0;
  qxdk::ScopedUserErrorsAsExceptions errors_as_exceptions;
  for (size_t i = 0; i < model.InitializerCount(); ++i) {
    const qxdk::onnx_min::TensorProto& initializer = model.Initializer(i);
    try {
      const qxdk::ReferenceTensor tensor = qxdk::ReadReferenceTensor(initializer);
      if (tensor.element_type == 0) {
        if (tensor.name != "anonymous" || !tensor.data.empty()) std::abort();
        continue;
      }
      if (tensor.name != initializer.name()) std::abort();
      if (initializer.raw_data().empty() && !tensor.HasData()) std::abort();
      // The lookup by name finds this tensor or an earlier one of the same name.
      (void)qxdk::FindReferenceTensor(&model, initializer.name());
    } catch (const qxdk::UserError& error) {
      if (error.text().rfind("ERROR: Unknown ONNX data type: ", 0) != 0 || error.status() != 2) std::abort();
    }
  }
  return 0;
}
