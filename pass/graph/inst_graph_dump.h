// The instruction graph written as a graphviz file, for the compiler's graph dumps.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "inst/inst.h"
#include "march/interface/march_config.h"

namespace qxdk {

/// Writes `insts` to `file_name` as a graphviz graph, one node per instruction.
void DumpInstGraphToDot(const std::vector<std::shared_ptr<Inst>>& insts, const std::string& file_name,
                        const MarchConfig& march);

}  // namespace qxdk
