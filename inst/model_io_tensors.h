// The model's input and output tensors of an instruction list, in index order.
#pragma once

#include <memory>
#include <vector>

#include "inst/inst.h"

namespace qxdk {

/// The model-output tensors of `insts` (as used, views included), in output-index order; graph
/// order when no index is set.
std::vector<Tensor*> GetModelOutputTensors(const std::vector<std::shared_ptr<Inst>>& insts);
/// The model-input tensors of `insts`, in input-index order.
std::vector<Tensor*> GetModelInputTensors(const std::vector<std::shared_ptr<Inst>>& insts);
/// The distinct root tensors that are model outputs, in output-index order.
std::vector<Tensor*> CollectModelOutputRoots(const std::vector<std::shared_ptr<Inst>>& insts);
/// The distinct root tensors that are model inputs, in input-index order.
std::vector<Tensor*> CollectModelInputRoots(const std::vector<std::shared_ptr<Inst>>& insts);

}  // namespace qxdk
