// The marks on the last Filter Inst of each run writing one output root, and on its Stores.
#pragma once

#include <vector>

#include "backend/codegen_state.h"

namespace qxdk {

/// Walks the segments in order and sets `FilterInst::ends_output_group` on the Filter Inst that
/// ends each run of Filter Insts writing into one root tensor (and on the last one of every
/// segment), then `StoreInst::stores_filter_group_output` on the Stores of the same segment that
/// read such an Inst's output. A root whose run ends a second time stops the compile.
void MarkFilterGroupEnds(std::vector<CodegenState>& segments);

}  // namespace qxdk
