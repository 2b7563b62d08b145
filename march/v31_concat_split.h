// The second generation's lowering of CONCAT_SPLIT in SRAM into slice fills, and the work mode
// those fills take from the output's layout block.
#pragma once

#include <cstdint>

#include "common/t4.h"

namespace qxdk {

class V31Config;

/// The work mode of the slice fills of a concatenation or split whose output layout has the
/// block `block`: 6 for the two-row blocks of the march's own width, 4 for whole-C blocks of 512,
/// 5 for whole-W blocks. A block the march has no mode for is an internal error; a block of no
/// known shape is the user error "unknown concat&split layout" (status 2).
int32_t GetConcatSplitWorkMode(const V31Config& config, const T4<uint32_t>& block);

}  // namespace qxdk
