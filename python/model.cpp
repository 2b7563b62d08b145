// The Python Model's collection from output names, its save and load, and the layer view.
#include "python/model.h"

#include <memory>
#include <unordered_set>

#include "python/model_context.h"
#include "python/module_report.h"
#include "qxir/layer_archive.h"

namespace qxir_helper {

namespace {

using LayerPtr = std::shared_ptr<qxir::Layer>;
using TensorPtr = std::shared_ptr<qxir::Tensor>;

std::vector<TensorPtr> LookupAll(const std::vector<std::string>& names) {
  std::vector<TensorPtr> tensors;
  tensors.reserve(names.size());
  for (const auto& name : names) tensors.push_back(LookupTensorByName(name));
  return tensors;
}

std::vector<std::string> NamesOf(const std::vector<TensorPtr>& tensors) {
  std::vector<std::string> names;
  for (const auto& t : tensors) names.push_back(t ? t->name : "null");
  return names;
}

}  // namespace

Layer::Layer(const std::string& layer_name) {
  const LayerPtr layer = LookupLayerByName(layer_name);
  QXPY_CHECK(layer != nullptr, "invalid layer ", layer_name);
  name = layer->name;
  type = qxir::LayerTypeName(layer->GetLayerType());
  inputs = NamesOf(layer->input_tensors);
  outputs = NamesOf(layer->output_tensors);
}

void Layer::sync_to_qxir() {
  const LayerPtr layer = LookupLayerByName(name);
  QXPY_CHECK(layer != nullptr, "invalid layer ", name);
  const std::string current = qxir::LayerTypeName(layer->GetLayerType());
  QXPY_CHECK(current == type, "change element type from ", current, " to ", type, " is not allowed!");
  auto new_inputs = LookupAll(inputs);
  auto new_outputs = LookupAll(outputs);
  layer->input_tensors = std::move(new_inputs);
  layer->output_tensors = std::move(new_outputs);
}

Model::Model(const std::vector<std::string>& outputs) {
  ModelContext& context = Context();
  std::unordered_set<const qxir::Layer*> visited;
  // The depth-first walk, kept on an explicit stack so that a long chain cannot exhaust the
  // native stack: a frame resumes at its next input once the producer it entered is done.
  struct Frame {
    LayerPtr layer;
    std::size_t next_input;
  };
  std::vector<Frame> stack;
  auto enter = [&](const LayerPtr& layer) {
    if (visited.insert(layer.get()).second) stack.push_back({layer, 0});
  };
  for (const auto& name : outputs) {
    const TensorPtr tensor = LookupTensorByName(name);
    QXPY_CHECK(tensor != nullptr, "invalid tensor ", name);
    auto producer = context.producers.find(tensor);
    if (producer == context.producers.end()) continue;
    enter(producer->second);
    while (!stack.empty()) {
      Frame& frame = stack.back();
      const auto& ins = frame.layer->input_tensors;
      if (frame.next_input < ins.size()) {
        const TensorPtr& in = ins[frame.next_input++];
        if (!in) continue;
        auto in_producer = context.producers.find(in);
        if (in_producer != context.producers.end()) {
          enter(in_producer->second);
        } else {
          // Once per reading layer: a tensor that two layers read is listed twice.
          (in->data.empty() ? input_tensor_names : literal_tensor_names).push_back(in->name);
        }
        continue;
      }
      const LayerPtr layer = frame.layer;
      stack.pop_back();
      for (const auto& out : layer->output_tensors) {
        if (out && context.consumers.count(out) != 0) intermediate_tensor_names.push_back(out->name);
      }
      layer_names.push_back(layer->name);
    }
  }
  for (const auto& name : outputs) {
    const TensorPtr tensor = LookupTensorByName(name);
    tensor->is_model_output = true;
    output_tensor_names.push_back(tensor->name);
  }
  initialized_ = true;
}

void Model::SerializeToFile(const std::string& path, bool reset) {
  std::vector<LayerPtr> layers;
  layers.reserve(layer_names.size());
  std::unordered_set<std::string> taken;
  for (const auto& name : layer_names) {
    // With reset a layer leaves the context as it is taken, so a name listed twice is no longer
    // there the second time; that is told before anything leaves the context or reaches the file.
    if (reset && name != "null" && !taken.insert(name).second) {
      QXPY_ERROR("invalid layer name ", name, ": appear 0 times in the context");
    }
    layers.push_back(LookupLayerByName(name));
  }
  qxir::SaveQxirModelFile(path, layers);
  if (!reset) return;
  // Only a written model leaves the context: a failed write keeps it whole for another try.
  for (const auto& layer : layers) {
    if (!layer) continue;
    for (const auto& t : layer->output_tensors) UnregisterTensorFromContext(t);
    for (const auto& t : layer->input_tensors) UnregisterTensorFromContext(t);
    UnregisterLayerFromContext(layer);
  }
  layer_names.clear();
  input_tensor_names.clear();
  output_tensor_names.clear();
  literal_tensor_names.clear();
  intermediate_tensor_names.clear();
  initialized_ = false;
}

void Model::DeserializeFromFile(const std::string& path) {
  if (initialized_) {
    WarnOnce("WARNING: qxir_helper model has already initialized!\n");
    return;
  }
  std::vector<LayerPtr> layers;
  qxir::LoadQxirModelFile(path, layers);
  auto listed = [](const LayerPtr& layer) {
    if (!layer) return false;
    const auto type = layer->GetLayerType();
    return type != qxir::Layer::QuantiInput && type != qxir::Layer::SQuantiInput;
  };
  for (const auto& layer : layers) {
    if (!listed(layer)) continue;
    RegisterLayerInContext(layer);
    layer_names.push_back(layer->name);
  }
  ModelContext& context = Context();
  for (const auto& layer : layers) {
    if (!listed(layer)) continue;
    for (const auto& in : layer->input_tensors) {
      if (!in || context.producers.count(in) != 0) continue;
      RegisterTensorInContext(in);
      (in->data.empty() ? input_tensor_names : literal_tensor_names).push_back(in->name);
    }
    for (const auto& out : layer->output_tensors) {
      if (!out) continue;
      RegisterTensorInContext(out);
      if (context.consumers.count(out) != 0) intermediate_tensor_names.push_back(out->name);
      if (out->is_model_output) output_tensor_names.push_back(out->name);
    }
  }
  initialized_ = true;
}

}  // namespace qxir_helper
