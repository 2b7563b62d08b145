// The restore script of a model: a Python program that rebuilds the model's graph through the
// builder package, initialises its parameters and saves it.
#pragma once

#include <ostream>

#include "python/model.h"

namespace qxir_helper {

/// Writes the script of an initialised `model` to `out`. A layer that breaks the script's
/// assumptions raises the module's report; `out` then holds nothing of the script.
void WriteRestoreScript(const Model& model, std::ostream& out);

}  // namespace qxir_helper
