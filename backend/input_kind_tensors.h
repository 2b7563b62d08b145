// The model-input tensors of an instruction list.
#pragma once

#include <memory>
#include <vector>

namespace qxdk {

class Inst;
class Tensor;

/// The distinct tensors of `insts` whose region is the model input, in order of first
/// appearance (inputs, then outputs, of each Inst in list order).
std::vector<Tensor*> CollectInputKindTensors(const std::vector<std::shared_ptr<Inst>>& insts);

}  // namespace qxdk
