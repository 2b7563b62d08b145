// The numbers and sources of a model's inputs, given before it is compiled.
#include "compiler/model_input_indices.h"

#include "common/report.h"
#include "frontend/model_input_order.h"
#include "inst/model_io_tensors.h"
#include "inst/tensor.h"

namespace qxdk {
namespace {
// The pass that sets indices and sources chooses DDR, resizer or pyramid for a source of 3.
constexpr int32_t kInputSourceUndecided = 3;
}  // namespace

void AssignModelInputIndices(const std::vector<std::shared_ptr<Inst>>& insts, const CompilerOptions& options,
                             const std::vector<std::string>& model_input_names) {
  const std::vector<Tensor*> inputs = GetModelInputTensors(insts);
  if (!options.input_names.empty()) {
    SetModelInputOrder(options.input_names, inputs, "user");
  } else if (!model_input_names.empty()) {
    SetModelInputOrder(model_input_names, inputs, "qxir");
  } else {
    for (size_t i = 0; i < inputs.size(); ++i) inputs[i]->SetInputIndex(static_cast<int32_t>(i));
  }
  for (Tensor* input : inputs) {
    QXDK_CHECK(input->IsRoot(), "input source should be set from root");
    input->SetInputSource(kInputSourceUndecided);
  }
}

}  // namespace qxdk
