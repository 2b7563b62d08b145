// The no-operations put around the Insts of accelerator function calls.
#pragma once

#include <cstdint>
#include <set>
#include <vector>

#include "backend/codegen_state.h"

namespace qxdk {

/// The stage recorded by AddFunccallNops.
inline constexpr int kFunccallNopStage = 50;

/// With `count` above 0, puts `count` NopInsts ("added_nop_" + a counter running on over all
/// calls) before the first Inst and after every Inst of each non-empty function call of the
/// accelerator segments; records its stage either way.
void AddFunccallNops(std::vector<CodegenState>& segments, uint32_t count, std::set<int>& completed_steps);

}  // namespace qxdk
