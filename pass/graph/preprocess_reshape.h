// The second-generation lowerings of the consecutive reshapes between the spatial axes and the
// channels into chains of slice fills, and the first generation's reinterpreting reshape in DDR.
#pragma once

#include <memory>
#include <vector>

#include "inst/view_insts.h"
#include "pass/pass_manager.h"

namespace qxdk::pass {

/// Mode 2 (channels to a block of positions): one "FillH<h>W<w>_<name>" per block position, the
/// last writing the reshape's output; counts one change.
std::vector<std::shared_ptr<Inst>> LowerReshapeToFills(PassManager& pm, ReshapeInst& reshape);

/// Mode 0 (a block of positions to channels): one "SliceH<h>W<w>_<name>" per block position, the
/// last writing the reshape's output; counts one change.
std::vector<std::shared_ptr<Inst>> LowerReshapeToSlices(PassManager& pm, ReshapeInst& reshape);

/// The first generation's reinterpreting reshape `inst`, which runs in place in DDR, appended to
/// `insts`: a model input it reads is first moved into a copy, and a model output it writes is
/// written to a copy moved into place after it.
void AppendFirstGenerationReinterpret(const std::shared_ptr<Inst>& inst, std::vector<std::shared_ptr<Inst>>& insts);

}  // namespace qxdk::pass
