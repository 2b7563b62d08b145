// The Python Model: name lists of a model in the context, its collection from output names, its
// .qxir file, the layer view, and parameter initialisation.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "python/tensor_data.h"

namespace qxir_helper {

/// A copy of a registered layer as Python sees it; sync_to_qxir writes its tensor lists back.
struct Layer {
  Layer() = default;
  explicit Layer(const std::string& name);

  void sync_to_qxir();

  std::string name;
  std::string type;
  std::vector<std::string> inputs;
  std::vector<std::string> outputs;
};

class Model {
 public:
  Model() = default;
  /// Collects every layer that `outputs` depend on, producers first, and marks the outputs.
  explicit Model(const std::vector<std::string>& outputs);

  /// Writes the layers of layer_names as a .qxir file; with reset, takes the model out of the
  /// context once the file is written.
  void SerializeToFile(const std::string& path, bool reset = true);
  /// Reads a .qxir file into the context and fills the name lists, once per Model.
  void DeserializeFromFile(const std::string& path);
  /// Fills the parameters of the model's layers: mode "zero" or "rand".
  void InitParam(const std::string& march, const std::string& mode);
  /// Writes a Python script that rebuilds the model (see restore_script.h) to `path`.
  void RestoreGraphToPython(const std::string& path) const;
  /// Prunes the int8 weights of the stride-1 convolutions: at most two non-zero values in each
  /// group of four input-channel values.
  void SparsifyConv();

  static qxir_helper::Tensor Tensor(const std::string& name) { return qxir_helper::Tensor(name); }
  static qxir_helper::Layer Layer(const std::string& name) { return qxir_helper::Layer(name); }

  std::vector<std::string> layer_names;
  std::vector<std::string> input_tensor_names;
  std::vector<std::string> output_tensor_names;
  std::vector<std::string> literal_tensor_names;
  std::vector<std::string> intermediate_tensor_names;

  bool initialized() const { return initialized_; }

 private:
  bool initialized_ = false;
};

}  // namespace qxir_helper
