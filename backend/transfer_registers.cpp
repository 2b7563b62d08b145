// The base-address registers of second-generation transfers (not yet built).
#include "backend/transfer_registers.h"

#include "common/report.h"

namespace qxdk {

RegisterRequirement GetRegisterInfoOfTypes(const MarchConfig&, const Inst&, const std::vector<int32_t>&) {
  QXDK_NOT_IMPLEMENTED("GetRegisterInfoOfTypes");
}

RegisterRequirement FindRegisterInfoByType(const MarchConfig&, const Inst&, int32_t) {
  QXDK_NOT_IMPLEMENTED("FindRegisterInfoByType");
}

void SetStoreDdrOperand(const MarchConfig&, const Inst&, const RegisterIndexMap&, const Tensor&, isa::V31Store&, bool) {
  QXDK_NOT_IMPLEMENTED("SetStoreDdrOperand");
}

void SetLoadDdrOperand(const MarchConfig&, const Inst&, const RegisterIndexMap&, const Tensor&, isa::V31Load&, bool) {
  QXDK_NOT_IMPLEMENTED("SetLoadDdrOperand");
}

}  // namespace qxdk
