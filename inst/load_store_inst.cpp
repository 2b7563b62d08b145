// The shared operations of loads and stores.
#include "inst/load_store_inst.h"

namespace qxdk {

std::array<int32_t, 4> LoadStoreInst::GetDirectionFlags() const { return {0, 0, 0, 0}; }

}  // namespace qxdk
