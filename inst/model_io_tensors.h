// The model's input and output tensors of an instruction list, in model index order.
#pragma once

#include <cstddef>
#include <memory>
#include <vector>

#include "inst/inst.h"

namespace qxdk {

/// The tensors that are model outputs, each once, in output-index order; with no index set, in
/// the order the instructions first name them. A view counts as its root: the root is listed.
std::vector<Tensor*> GetModelOutputTensors(const std::vector<std::shared_ptr<Inst>>& insts);
/// The same for the model inputs, in input-index order. The indices of inputs that no result
/// reads (and so no instruction names) are missing.
std::vector<Tensor*> GetModelInputTensors(const std::vector<std::shared_ptr<Inst>>& insts);

// The model's root tensors.
/// The distinct root tensors that are model outputs (a view counts as its root), in
/// output-index order.
std::vector<Tensor*> CollectModelOutputRoots(const std::vector<std::shared_ptr<Inst>>& insts);
/// The distinct root tensors that are model inputs, in input-index order.
std::vector<Tensor*> CollectModelInputRoots(const std::vector<std::shared_ptr<Inst>>& insts);
/// The same for a compiled model of `model_input_count` inputs, any of which no result may read:
/// the instructions then name none of them, and none is no error. A model of no input at all is
/// the internal error of CollectModelInputRoots.
std::vector<Tensor*> CollectReadModelInputRoots(const std::vector<std::shared_ptr<Inst>>& insts,
                                                size_t model_input_count);

}  // namespace qxdk
