// The MXNet road of the compile driver: the symbol and parameter files become the instruction
// graph, and the graph the layer list that the model check works on.
#pragma once

#include <memory>
#include <vector>

#include "march/interface/compiler_options.h"

namespace qxdk {

class Inst;
namespace qxir {
class Layer;
}  // namespace qxir

/// Reads the symbol file, marks and numbers the model inputs, applies the --shape values with
/// shape inference and binds the parameter file. Every failure ends the process.
std::vector<std::shared_ptr<Inst>> ImportMxnetModel(const CompilerCommandLine& command_line);

/// The layer list of an imported graph (the reverse conversion); an unconvertible graph ends the
/// process.
std::vector<std::shared_ptr<qxir::Layer>> ConvertMxnetGraphToLayers(const std::vector<std::shared_ptr<Inst>>& insts);

}  // namespace qxdk
