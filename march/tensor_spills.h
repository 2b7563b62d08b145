// The store and the reload of a tensor that code generation spills around a split of a function
// call while the tensor is held in SRAM.
#pragma once

#include <memory>
#include <string>

namespace qxdk {

class Inst;
class LoadInst;
class MarchConfig;
class StoreInst;
class Tensor;

/// "store_" + tensor name + "_" + suffix: stores the part of `tensor` that `inst` touches.
std::shared_ptr<StoreInst> MakeTensorStore(const std::string& suffix, const Inst& inst,
                                           const std::shared_ptr<Tensor>& tensor, const MarchConfig& config);
/// "load_" + tensor name + "_" + suffix: reloads the same part.
std::shared_ptr<LoadInst> MakeTensorLoad(const std::string& suffix, const Inst& inst,
                                         const std::shared_ptr<Tensor>& tensor, const MarchConfig& config);

}  // namespace qxdk
