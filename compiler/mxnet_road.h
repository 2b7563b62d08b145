// The MXNet import road of the compile driver.
#pragma once

#include <memory>
#include <vector>

#include "march/interface/compiler_options.h"

namespace qxdk {

class Inst;
namespace qxir {
class Layer;
}

/// Reads the MXNet model of `options` into `insts` and derives `layers` from it for the model
/// check.
void ImportMxnetModel(CompilerCommandLine& options, std::vector<std::shared_ptr<Inst>>& insts,
                      std::vector<std::shared_ptr<qxir::Layer>>& layers);

}  // namespace qxdk
