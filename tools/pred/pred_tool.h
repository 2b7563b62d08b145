// qxdk-pred's command line and run: a model read as qxdk-cc reads it, its inputs from the files
// qxdk-sim takes, its layers evaluated, and the reference model of qxdk-sim -r written.
#pragma once

namespace qxdk {

/// The tool's body; returns 0 once the reference model is written. Help and version exit 0,
/// every refusal (options, files, a model the evaluation cannot take) exits 2.
int RunPredTool(int argc, char** argv);

}  // namespace qxdk
