// The base-address registers of second-generation transfers: picking the one register record of
// an instruction that has a wanted type, and filling the register and DDR offset fields of the
// load and store words for a tensor.
#pragma once

#include <cstdint>
#include <vector>

#include "inst/tensor.h"
#include "inst/tensor_attributes.h"
#include "isa/assembler.h"
#include "isa/v31/v31_binst.h"
#include "march/interface/march_types.h"

namespace qxdk {

class Inst;
class MarchConfig;

/// Register types (RegisterRequirement::kind): the DDR region types of the packed model.
inline constexpr int32_t kRegisterEmpty = 0;
inline constexpr int32_t kRegisterInput = 1;
inline constexpr int32_t kRegisterOutput = 2;
inline constexpr int32_t kRegisterIntermediate = 3;
inline constexpr int32_t kRegisterHeap = 4;
inline constexpr int32_t kRegisterRam = 5;
inline constexpr int32_t kRegisterParam = 6;
inline constexpr int32_t kRegisterUnnamed = 7;
inline constexpr int32_t kRegisterPmu = 8;
inline constexpr int32_t kRegisterContext = 9;
inline constexpr int32_t kRegisterCheckDone = 10;
inline constexpr int32_t kRegisterFunccall = 11;
inline constexpr int32_t kRegisterInst = 12;

/// The one register record of `inst` (MarchConfig::GetRequiredRegisters) whose type is one of
/// `types`; the all-zero record when none is or the list is empty. A type 0 in the list is the
/// internal error "Invalid register type"; two matching records are the internal error
/// "multiple register info with given type".
RegisterRequirement GetRegisterInfoOfTypes(const MarchConfig& march, const Inst& inst,
                                           const std::vector<int32_t>& types);

/// The one register record of `inst` of type `type`, or the all-zero record; two of that type are
/// the internal error "multiple register info with given type".
RegisterRequirement FindRegisterInfoByType(const MarchConfig& march, const Inst& inst, int32_t type);

/// Fills the register field, the DDR offset field and the absolute-address bit of `record` for the
/// store (or FILTER) `inst` writing `tensor` to DDR. `flag` is set by the filter encoder.
void SetStoreDdrOperand(const MarchConfig& march, const Inst& inst, const RegisterIndexMap& registers,
                        const Tensor& tensor, isa::V31Store& record, bool flag);

/// The same for the load (or FILTER) `inst` reading `tensor`; `flag` is set by the encoders of
/// pyramid-input and native-layout loads.
void SetLoadDdrOperand(const MarchConfig& march, const Inst& inst, const RegisterIndexMap& registers,
                       const Tensor& tensor, isa::V31Load& record, bool flag);

}  // namespace qxdk
