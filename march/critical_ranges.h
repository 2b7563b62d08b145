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

/// The raw critical ranges of [begin, end), each from an Inst to a later one on its core that must
/// stay in its function call: a detection post-process (on the first generation also a filter) to
/// the next of its kind, the
/// last to the next store that the march gives a register (`MarchConfig::GetUsedRegisters`);
/// with `mode` non-zero also the writer of a special region to the last reader of the region
/// before its next writer. Ranges that start at the same Inst are one, reaching the furthest.
RawCriticalRanges FindCriticalRanges(const MarchConfig& march, InstPosition begin, InstPosition end, uint32_t mode);

}  // namespace qxdk
