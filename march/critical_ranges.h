// The raw critical ranges of an instruction list: stretches that code generation must keep in
// one function call.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <vector>

#include "march/interface/march_config.h"

namespace qxdk {

class Inst;

using InstPosition = std::vector<std::shared_ptr<Inst>>::const_iterator;
/// From the position of each range's first Inst to the position of its last Inst.
using RawCriticalRanges = std::map<InstPosition, InstPosition>;

/// The raw critical ranges of [begin, end) that the march asks for in `mode`.
RawCriticalRanges FindCriticalRanges(const MarchConfig& march, InstPosition begin, InstPosition end, uint32_t mode);

}  // namespace qxdk
