// The conversion of layer IR into instruction IR: the converter ConvertQXIR, the model entry
// ConvertQxirModel and the conversion of one layer-IR tensor into an instruction-level tensor.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "compiler/convert/converter.h"
#include "inst/inst.h"
#include "inst/tensor.h"
#include "qxir/layer.h"
#include "qxir/tensor.h"

namespace qxdk {

/// What a converted tensor is for the instruction being built; decides its kind, its dimension
/// mapper and its checks.
enum TensorRole : int32_t {
  FEATURE = 0,
  WEIGHT = 1,
  BIAS = 2,
  LITERAL = 3,
  CHANNEL_TABLE = 4,
  CHANNEL_VECTOR = 5,
  BOX = 6,
};

/// The layer-IR to instruction-IR converter of one model conversion: the search of Converter
/// over the layers, with one candidate conversion (or two, with a fused ReLU) per layer kind.
class ConvertQXIR : public Converter<qxir::Layer, qxir::Tensor, Inst, Tensor> {
 public:
  using Base = Converter<qxir::Layer, qxir::Tensor, Inst, Tensor>;
  explicit ConvertQXIR(const SrcList& layers) : Base(layers) {}

  using Base::BuildMaps;
  using Base::consumers;
  using Base::position_map;
  using Base::producers;
  using Base::source;

  /// Offers the candidates of the layer at `position` in the order of layer_candidates.def.
  void ConvertNode(uint64_t position, const NodePtr& parent, const PushFn& emit) override;

 protected:
  const std::string& GetNodeName(const qxir::Layer& layer) const override { return layer.name; }
  std::vector<qxir::Tensor*> GetNodeInputs(const qxir::Layer& layer) const override {
    return Views(layer.input_tensors);
  }
  std::vector<qxir::Tensor*> GetNodeOutputs(const qxir::Layer& layer) const override {
    return Views(layer.output_tensors);
  }

 private:
  static std::vector<qxir::Tensor*> Views(const std::vector<std::shared_ptr<qxir::Tensor>>& tensors) {
    std::vector<qxir::Tensor*> views;
    views.reserve(tensors.size());
    for (const auto& tensor : tensors) views.push_back(tensor.get());
    return views;
  }
};

/// The instructions of a whole layer-IR model, in the order they run, connected through shared
/// tensors. An unconvertible model ends the process (status 2); no partial list is returned.
std::vector<std::shared_ptr<Inst>> ConvertQxirModel(const std::vector<std::shared_ptr<qxir::Layer>>& layers);

/// Replaces the shifts of every tensor of `insts` that has shifts by their per-channel form (a
/// single shift repeated to the tensor's shift/scale size).
void BroadcastTensorShifts(const std::vector<std::shared_ptr<Inst>>& insts);

/// The instruction-IR element type of a layer-IR element type code; an unknown code or one with
/// no instruction-IR counterpart ends the process with status 2 naming `tensor_name`.
uint32_t ToInstElementType(int32_t qxir_type, const std::string& tensor_name);

/// Gives shift 0 to the integer output of a scale-quantised layer that the model gives no shift: the
/// layer's record alone defines its values, and every integer feature of the instructions has a
/// shift. An output with shifts keeps them.
void ShiftRecordDefinedOutput(Tensor& output);

/// The instruction-level tensor of `source` in `role` (the same tensor again once converted);
/// `dims` is the dimension mapper a FEATURE or WEIGHT takes instead of the default one. On a cache
/// hit a non-empty `dims` re-dimensions the cached tensor in place.
std::shared_ptr<Tensor> ConvertTensor(ConvertQXIR& converter, const std::shared_ptr<qxir::Tensor>& source,
                                      TensorRole role, const std::vector<uint32_t>& dims);

}  // namespace qxdk
