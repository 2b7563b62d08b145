// The native layout of model inputs and outputs in DDR: the software conversions that give a
// model tensor a compact copy, and the checks of every model tensor against its requested mode.
#pragma once

#include <map>
#include <memory>
#include <vector>

#include "pass/pass_manager.h"

namespace qxdk::pass {

/// From a former model tensor to the copy that became the model tensor in its place.
using NativePairMap = std::map<std::shared_ptr<Tensor>, std::shared_ptr<Tensor>, TensorIdLess>;

/// The conversion of the model tensor `tensor` of `inst` (a move from or to its compact copy), or
/// null when the tensor keeps its layout. A returned move makes the copy the model tensor and
/// records the pair in `pairs`.
std::shared_ptr<Inst> MakeNativeLayoutConversion(Inst& inst, const std::shared_ptr<Tensor>& tensor,
                                                 NativePairMap& pairs, PassManager& pm);

/// `insts` with a conversion before each accelerator Inst for its model inputs (`inputs`), or
/// after it for its model outputs; counts one change when the list differs.
std::vector<std::shared_ptr<Inst>> MakeNativeConversions(std::vector<std::shared_ptr<Inst>>&& insts, bool inputs,
                                                         NativePairMap& pairs, PassManager& pm);

/// Checks each model tensor of `tensors` against its requested mode in `modes`; every failure is
/// an internal error.
void CheckNativeLayouts(PassManager& pm, const std::vector<Tensor*>& tensors, const std::vector<uint32_t>& modes);

}  // namespace qxdk::pass
