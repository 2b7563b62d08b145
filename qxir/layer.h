// The layer IR layer base: name, input and output tensors, annotation and the kind code.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "qxir/tensor.h"

namespace qxdk::qxir {

/// Abstract base of every layer kind. A model is a vector of shared pointers to layers.
class Layer {
 public:
  /// Kind codes 0..98; the enumerator's text is the kind's display name.
  enum layer_type_t : std::int32_t {
#define QXIR_LAYER(code, type_name, cls, version, oldest, family) type_name = code,
#define QXIR_LAYER_CODE(code, type_name) type_name = code,
#include "qxir/layer_kinds.def"
  };

  Layer() = default;
  /// Takes over the three values; the tensors a kind needs are checked by the checkers.
  Layer(std::string name, std::vector<std::shared_ptr<Tensor>> input_tensors,
        std::vector<std::shared_ptr<Tensor>> output_tensors)
      : name(std::move(name)), input_tensors(std::move(input_tensors)), output_tensors(std::move(output_tensors)) {}
  virtual ~Layer() = default;

  /// The kind's code; constant for the life of the layer.
  virtual layer_type_t GetLayerType() const = 0;

  /// The base part of every layer record (defined with the archive rules).
  template <class Archive>
  void serialize(Archive& ar, std::uint32_t version);

  // Copies of the tensor lists, sharing every tensor with the layer (empty entries kept).
  std::vector<std::shared_ptr<Tensor>> GetInputTensors() const;
  std::vector<std::shared_ptr<Tensor>> GetOutputTensors() const;

  std::string name;
  std::vector<std::shared_ptr<Tensor>> input_tensors;
  std::vector<std::shared_ptr<Tensor>> output_tensors;
  std::string annotation;
};

/// The display name of a kind code ("Convolution" for 2); the empty text outside 0..98.
const char* LayerTypeName(std::int32_t layer_type);

}  // namespace qxdk::qxir
