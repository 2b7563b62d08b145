// LoadStoreInst, the abstract base of the transfers between DDR and SRAM (LoadInst, StoreInst).
#pragma once

#include "inst/inst.h"

namespace qxdk {

class LoadStoreInst : public Inst {
 public:
  using Inst::Inst;

  /// A transfer walks no direction specially: all four flags are 0.
  std::array<int32_t, 4> GetDirectionFlags() const override;

 protected:
  LoadStoreInst(const LoadStoreInst&) = default;
};

}  // namespace qxdk
