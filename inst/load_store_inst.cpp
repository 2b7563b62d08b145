// The shared construction and operations of loads and stores.
#include "inst/load_store_inst.h"

namespace qxdk {

LoadStoreInst::LoadStoreInst(bool is_load, std::string name, std::shared_ptr<Tensor> tensor)
    : Inst(std::move(name), {std::move(tensor)}, {}) {
  if (is_load) inputs.swap(outputs);
}

std::array<int32_t, 4> LoadStoreInst::GetDirectionFlags() const { return {0, 0, 0, 0}; }

}  // namespace qxdk
