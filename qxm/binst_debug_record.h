// The debug record of one hardware instruction in the packed model.
#pragma once

#include <cstdint>
#include <vector>

#include "isa/binst.h"

namespace qxdk {

/// Serialises the debug record of `binst` into `buffer`; returns its size in bytes.
uint32_t WriteBInstDebugRecord(const BInst& binst, std::vector<uint8_t>& buffer);

}  // namespace qxdk
