// The reverse conversion, instruction IR back to layer IR: the converter ConvertIR over the same
// search, the conversion of instruction tensors back into layer tensors, and the builders of the
// layers that replace an input or a convolution instruction.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "compiler/convert/convert_qxir.h"
#include "compiler/convert/converter.h"
#include "inst/conv_insts.h"
#include "inst/inst.h"
#include "inst/structure_insts.h"
#include "inst/tensor.h"
#include "qxir/layer.h"
#include "qxir/tensor.h"

namespace qxdk {

/// The instruction-IR to layer-IR converter. Its builders read only its maps and its tensor cache.
class ConvertIR : public Converter<Inst, Tensor, qxir::Layer, qxir::Tensor> {
 public:
  using Base = Converter<Inst, Tensor, qxir::Layer, qxir::Tensor>;
  explicit ConvertIR(const SrcList& insts) : Base(insts) {}

  using Base::BuildMaps;
  using Base::consumers;
  using Base::position_map;
  using Base::producers;
  using Base::source;

  /// The reverse candidates of the instruction at `position`; not built yet.
  void ConvertNode(uint64_t position, const NodePtr& parent, const PushFn& emit) override;

 protected:
  const std::string& GetNodeName(const Inst& inst) const override { return inst.name; }
  std::vector<Tensor*> GetNodeInputs(const Inst& inst) const override { return Views(inst.inputs); }
  std::vector<Tensor*> GetNodeOutputs(const Inst& inst) const override { return Views(inst.outputs); }

 private:
  static std::vector<Tensor*> Views(const std::vector<std::shared_ptr<Tensor>>& tensors) {
    std::vector<Tensor*> views;
    views.reserve(tensors.size());
    for (const auto& tensor : tensors) views.push_back(tensor.get());
    return views;
  }
};

/// The layer-IR element type of an instruction-IR element type; bool8 and codes outside the
/// table end the run with status 2.
int32_t ToQxirElementType(uint32_t element_type);

/// The layer tensor of `source` in `role` (the same layer tensor again once converted); null for
/// a null source.
std::shared_ptr<qxir::Tensor> ConvertTensorBack(ConvertIR& converter, const std::shared_ptr<Tensor>& source,
                                                TensorRole role);

/// One layer tensor per instruction tensor, in order, tensor i in roles[i] or the last role once
/// the roles run out. `roles` must be non-empty and no longer than `tensors` (internal error); a
/// null tensor ends the run with status 2 naming `name`.
std::vector<std::shared_ptr<qxir::Tensor>> ConvertTensorsBack(ConvertIR& converter,
                                                              const std::vector<std::shared_ptr<Tensor>>& tensors,
                                                              const std::vector<TensorRole>& roles,
                                                              const std::string& name);

/// The QuantiInput layer of an input instruction.
std::vector<std::shared_ptr<qxir::Layer>> ConvertQuantiInputBack(ConvertIR& converter, const QuantiInputInst& inst);

/// The convolution layer of a convolution instruction (SConvolution with quantisation
/// parameters), followed by the ReLU layer it had fused when it has one.
std::vector<std::shared_ptr<qxir::Layer>> ConvertConvBack(ConvertIR& converter, const ConvInst& inst);

}  // namespace qxdk
