// The TensorFlow GraphDef front end: reads a quantised GraphDef and builds the layer IR.
#pragma once

#include <memory>
#include <vector>

#include "march/interface/compiler_options.h"
#include "qxir/layer.h"

namespace qxdk {

/// Reads the GraphDef named by `--model`, validates it, gives the placeholders their shapes and
/// sources, converts every accepted node and marks the model outputs. Rewrites the input lists
/// of `options` into placeholder order and fills `tf_output_nodes` when it was empty. Every
/// model fault ends the process with an "ERROR: " line and status 2; an attribute that a node
/// lacks throws std::out_of_range (the compile driver reports it).
std::vector<std::shared_ptr<qxir::Layer>> ConvertTensorFlowGraph(CompilerCommandLine& options);

}  // namespace qxdk
