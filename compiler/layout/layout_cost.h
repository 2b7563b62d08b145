// The cost terms of the layout search: an Inst's cycles in a layout combination.
#pragma once

#include <cstdint>
#include <vector>

#include "inst/inst.h"
#include "march/interface/march_config.h"

namespace qxdk {

/// The Inst's estimated cycles with its tensors (inputs then outputs) in `combination`; the
/// tensors' layouts and layout-set flags are restored afterwards.
int64_t EstimateInstCyclesWithLayouts(const MarchConfig& march, const std::vector<uint32_t>& combination, Inst& inst);

}  // namespace qxdk
