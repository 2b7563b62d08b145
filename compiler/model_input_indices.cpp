// The numbers and sources of a model's inputs, given before it is compiled, and the order layer
// of a layer-IR model.
#include "compiler/model_input_indices.h"

#include "common/report.h"
#include "frontend/model_input_order.h"
#include "inst/model_io_tensors.h"
#include "inst/tensor.h"
#include "qxir/movement_layers.h"

namespace qxdk {
namespace {
// The pass that sets indices and sources chooses DDR, resizer or pyramid for a source of 3.
constexpr int32_t kInputSourceUndecided = 3;
}  // namespace

// Exactly one source of numbering is used. A user list wins outright and is not merged with the
// model's own names; the last argument passed to the ordering call says which list it was.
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
    // The source is set on the root tensor, so an input that is a view stops the run here.
    QXDK_CHECK(input->IsRoot(), "input source should be set from root");
    input->SetInputSource(kInputSourceUndecided);
  }
}

// Rebuilds the list without null entries and the order layer, keeping the order of the rest. The
// two name lists are written only when an order layer is met.
void TakeOrderLayer(std::vector<std::shared_ptr<qxir::Layer>>& layers, std::vector<std::string>& name_order,
                    std::vector<std::string>& output_order) {
  std::vector<std::shared_ptr<qxir::Layer>> kept;
  kept.reserve(layers.size());
  bool found = false;
  for (auto& layer : layers) {
    if (layer == nullptr) continue;
    if (layer->GetLayerType() != qxir::Layer::InputOutputOrder) {
      // The pointer is moved, which leaves a null entry in the old list until the list is replaced
      // at the end.
      kept.push_back(std::move(layer));
      continue;
    }
    if (found) QXDK_INTERNAL_ERROR("The number of InputOutputOrderLayer in qxir layers cannot be greater than 1");
    found = true;
    // The cast is to a reference, so a layer whose type code does not match its class throws
    // instead of giving null. The names are copied because the list gives up its hold on this
    // layer below.
    const auto& order = dynamic_cast<const qxir::InputOutputOrderLayer&>(*layer);
    name_order = order.input_tensor_name_list_;
    output_order = order.output_tensor_name_list_;
  }
  layers = std::move(kept);
}

void RefuseModelWithoutLayers(const std::string& model_file, const std::vector<std::shared_ptr<Inst>>& insts) {
  if (!insts.empty()) return;
  ReportErrorAndExit("the model \"", model_file,
                     "\" holds no layers, so it has no model input to compile; build it with at least one layer "
                     "that reads a model input and writes a model output");
}

}  // namespace qxdk
