// The numbers and sources of a model's inputs, given before it is compiled, and the order layer
// of a layer-IR model that names them.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "compiler/compiler_options.h"

namespace qxdk {

class Inst;
namespace qxir {
class Layer;
}  // namespace qxir

/// Numbers every model input of `insts`: after the user's --input-name list, else after the
/// model's own input names, else in order of first appearance; then marks every input's source
/// as not yet decided. A list that does not name every input once ends the process.
void AssignModelInputIndices(const std::vector<std::shared_ptr<Inst>>& insts, const CompilerOptions& options,
                             const std::vector<std::string>& model_input_names);

/// Takes the input/output order layer out of `layers`: its input names become `name_order`, its
/// output names `output_order` (both left as they are without one). An empty entry (a round-trip
/// file may hold one) is dropped as well. A second order layer is an internal error.
void TakeOrderLayer(std::vector<std::shared_ptr<qxir::Layer>>& layers, std::vector<std::string>& name_order,
                    std::vector<std::string>& output_order);

/// Ends the run with a user error naming `model_file` when the model read from it gave no
/// instructions (a file of no layers): it has no input to compile from, which the compile would
/// otherwise meet only as an internal error.
void RefuseModelWithoutLayers(const std::string& model_file, const std::vector<std::shared_ptr<Inst>>& insts);

}  // namespace qxdk
