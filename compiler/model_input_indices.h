// The numbers and sources of a model's inputs, given before it is compiled.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "compiler/compiler_options.h"

namespace qxdk {

class Inst;

/// Numbers every model input of `insts`: after the user's --input-name list, else after the
/// model's own input names, else in order of first appearance; then marks every input's source
/// as not yet decided. A list that does not name every input once ends the process.
void AssignModelInputIndices(const std::vector<std::shared_ptr<Inst>>& insts, const CompilerOptions& options,
                             const std::vector<std::string>& model_input_names);

}  // namespace qxdk
