// The first generation's layout selection: candidate layouts narrowed until every Inst agrees,
// with the march's conversions where two Insts cannot.
#pragma once

#include <memory>
#include <vector>

#include "inst/inst.h"
#include "march/interface/compiler_options.h"
#include "march/interface/march_config.h"

namespace qxdk {

/// Gives every tensor of `insts` a layout (the smallest id its narrowed candidate set keeps) with
/// the layout-set flag on; the march's conversions may add Insts to the list.
void SelectFirstGenerationLayouts(const MarchConfig& march, const CompilerOptions& options,
                                  std::vector<std::shared_ptr<Inst>>& insts);

}  // namespace qxdk
