// The model context's lookups, registration, renaming and unregistration.
#include "python/model_context.h"

#include "python/module_report.h"

namespace qxir_helper {

// Keeps one process-wide registry of tensors and layers by name, with links from a tensor to the
// layer that makes it and the layers that read it. Builders find objects through the lookups, then
// register what they make; the unregister calls take entries out again. Registration may rename
// the object itself, so that its name and its table key agree. The links are keyed by the tensor
// object instead, so they do not depend on its name.
ModelContext& Context() {
  static ModelContext* context = new ModelContext;  // lives to the end of the process
  return *context;
}

namespace {

// Stands outside ModelContext, which is why clearing the four tables leaves it as it was.
bool squanti_scope = false;

// Shared by both lookups. "null" is answered before the table is searched, so callers must be
// ready for an empty pointer; an empty or unknown name raises instead.
template <class T>
std::shared_ptr<T> Lookup(const std::unordered_map<std::string, std::shared_ptr<T>>& table, const std::string& name,
                          const char* what) {
  QXPY_CHECK(!name.empty(), "empty ", what, " name");
  if (name == "null") return nullptr;
  auto found = table.find(name);
  // The message arguments are evaluated only when the check fails. The count is then 0, so the
  // text reads "appear 0 times", as in Model::SerializeToFile.
  QXPY_CHECK(found != table.end(), "invalid ", what, " name ", name, ": appear ", table.count(name),
             " times in the context");
  return found->second;
}

// Makes the object's name free in `table`: name.1, name.2, ... until one is not taken; returns
// whether it changed.
template <class Object, class T>
bool RenameUntilFree(Object& object, const std::unordered_map<std::string, std::shared_ptr<T>>& table) {
  const std::string base = object.name;
  bool changed = false;
  // The suffix goes on the original name, not on the last attempt: with "x" and "x.1" taken, "x"
  // becomes "x.2", not "x.1.2".
  for (std::uint64_t k = 1; table.count(object.name) != 0; ++k) {
    object.name = base + "." + std::to_string(k);
    changed = true;
  }
  return changed;
}

}  // namespace

std::shared_ptr<qxir::Tensor> LookupTensorByName(const std::string& name) {
  return Lookup(Context().tensors, name, "tensor");
}

std::shared_ptr<qxir::Layer> LookupLayerByName(const std::string& name) {
  return Lookup(Context().layers, name, "layer");
}

void RegisterTensorInContext(const std::shared_ptr<qxir::Tensor>& tensor) {
  if (!tensor) return;
  // Lookup answers "null" with an empty pointer, so a tensor registered under that name could not
  // be found again.
  QXPY_CHECK(tensor->name != "null", "tensor being named \\\" null \\\" is not allowed");
  auto& tensors = Context().tensors;
  auto found = tensors.find(tensor->name);
  // Without this early return the tensor would clash with its own entry and be renamed, leaving
  // its old key pointing at an object of another name.
  if (found != tensors.end() && found->second == tensor) {
    WarnOnce("INFO: tensor \"" + tensor->name + "\" already registered\n");
    return;
  }
  const std::string base = tensor->name;
  if (RenameUntilFree(*tensor, tensors)) {
    WarnOnce("WARNING: found duplicate tensor names \"" + base + "\". rename to \"" + tensor->name + "\"\n");
  }
  tensors.emplace(tensor->name, tensor);
}

void RegisterLayerInContext(const std::shared_ptr<qxir::Layer>& layer) {
  QXPY_CHECK(layer != nullptr, "invalid layer");
  QXPY_CHECK(layer->name != "null", qxir::LayerTypeName(layer->GetLayerType()),
             " layer being named \\\" null \\\" is not allowed");
  ModelContext& context = Context();
  auto found = context.layers.find(layer->name);
  if (found != context.layers.end() && found->second == layer) {
    WarnOnce("INFO: layer \"" + layer->name + "\" already registered\n");
    return;
  }
  const std::string base = layer->name;
  if (RenameUntilFree(*layer, context.layers)) {
    WarnOnce("WARNING: found duplicate layer names \"" + base + "\". rename to \"" + layer->name + "\"\n");
  }
  // Must follow the renaming: this key and the consumer entries below use the final name, and
  // unregistration looks the layer up by it.
  context.layers.emplace(layer->name, layer);
  for (const auto& output : layer->output_tensors) {
    if (!output) continue;
    // A tensor has at most one producer, which lets the collection in Model follow a single layer
    // back from each tensor.
    QXPY_CHECK(context.producers.count(output) == 0, "output tensor \"", output->name, "\" of layer \"", layer->name,
               "\" already defined by other layers. ");
    context.producers.emplace(output, layer);
  }
  for (const auto& input : layer->input_tensors) {
    // The inner map is keyed by layer name, so a layer that reads the same tensor twice is entered
    // once.
    if (input) context.consumers[input].emplace(layer->name, layer);
  }
}

void UnregisterTensorFromContext(const std::shared_ptr<qxir::Tensor>& tensor) {
  if (!tensor) return;
  auto& tensors = Context().tensors;
  auto found = tensors.find(tensor->name);
  // A missing tensor is passed over quietly, because Model::SerializeToFile can offer the same
  // tensor several times, as the output of one layer and the input of others.
  if (found == tensors.end()) return;
  if (found->second == tensor) {
    tensors.erase(found);
  } else {
    WarnOnce("INFO: another tensor \"" + tensor->name + "\" in the context. skip unregistration\n");
  }
}

void UnregisterLayerFromContext(const std::shared_ptr<qxir::Layer>& layer) {
  if (!layer) return;
  ModelContext& context = Context();
  auto found = context.layers.find(layer->name);
  if (found == context.layers.end()) {
    WarnOnce("INFO: layer \"" + layer->name + "\" already unregisterd\n");
    return;
  }
  // The name alone is not enough: another layer may hold it by now, and its entry must stay.
  if (found->second != layer) {
    WarnOnce("INFO: another layer \"" + layer->name + "\" in the context. skip unregistration\n");
    return;
  }
  for (const auto& output : layer->output_tensors) {
    if (!output) continue;
    auto producer = context.producers.find(output);
    QXPY_CHECK(producer != context.producers.end(), "output tensor \"", output->name, "\" of layer \"", layer->name,
               "\" already unregistered by other layers. ");
    QXPY_CHECK(producer->second == layer, "output tensor \"", output->name, "\" is not defined by \"", layer->name,
               "\" but layer \"", producer->second->name, "\".");
    context.producers.erase(producer);
  }
  for (const auto& input : layer->input_tensors) {
    if (!input) continue;
    auto consumers = context.consumers.find(input);
    if (consumers != context.consumers.end()) consumers->second.erase(layer->name);
  }
  context.layers.erase(layer->name);
}

void CleanUpContext() {
  // Drops only the context's own references; an object still held through another shared_ptr lives
  // on, unregistered.
  ModelContext& context = Context();
  context.tensors.clear();
  context.layers.clear();
  context.producers.clear();
  context.consumers.clear();
}

// CreateGlobalAvgPoolingLayer and CreateSMeanLayer read the flag during their call, so a later
// change does not alter layers already made.
void SetSQuantiScope(bool on) { squanti_scope = on; }

bool SQuantiScope() { return squanti_scope; }

}  // namespace qxir_helper
