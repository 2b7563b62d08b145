// The module's one model context: layers and tensors registered by name, the producer and
// consumer of every tensor, and the module-wide S-quantisation scope flag.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <unordered_map>

#include "qxir/layer.h"
#include "qxir/tensor.h"

namespace qxir_helper {

namespace qxir = qxdk::qxir;

/// The process-wide registry of the module. There is one instance (Context()); calls reach it
/// under the interpreter's lock, so it takes no lock of its own.
struct ModelContext {
  std::unordered_map<std::string, std::shared_ptr<qxir::Tensor>> tensors;
  std::unordered_map<std::string, std::shared_ptr<qxir::Layer>> layers;
  /// Keyed by the tensor object (held, so no address is reused while an entry names it): the layer that has it among
  /// its outputs.
  std::unordered_map<std::shared_ptr<qxir::Tensor>, std::shared_ptr<qxir::Layer>> producers;
  /// Keyed by the tensor object (held, so no address is reused while an entry names it): the layers, by name, that read
  /// it.
  std::unordered_map<std::shared_ptr<qxir::Tensor>, std::map<std::string, std::shared_ptr<qxir::Layer>>> consumers;
};

ModelContext& Context();

/// The registered tensor of `name`; empty for "null". An empty or unregistered name raises.
std::shared_ptr<qxir::Tensor> LookupTensorByName(const std::string& name);
/// The registered layer of `name`; empty for "null". An empty or unregistered name raises.
std::shared_ptr<qxir::Layer> LookupLayerByName(const std::string& name);

/// Registers the tensor under its name, renaming it name.k on a clash; an empty pointer is
/// ignored.
void RegisterTensorInContext(const std::shared_ptr<qxir::Tensor>& tensor);
/// Registers the layer (renamed on a clash), its outputs' producer and its inputs' consumers.
void RegisterLayerInContext(const std::shared_ptr<qxir::Layer>& layer);
void UnregisterTensorFromContext(const std::shared_ptr<qxir::Tensor>& tensor);
void UnregisterLayerFromContext(const std::shared_ptr<qxir::Layer>& layer);

/// Empties the four tables; the scope flag and the printed lines stay.
void CleanUpContext();

/// The S-quantisation scope: while set, several builders make the scale-quantised layer kinds.
void SetSQuantiScope(bool on = true);
bool SQuantiScope();

}  // namespace qxir_helper
