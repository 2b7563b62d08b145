// The compile driver of qxdk-cc: command line, front end, conversion, check, compile, outputs.
#pragma once

namespace qxdk {

/// Runs one whole compilation; returns only after success, every failure ends the process.
void RunCompileDriver(int argc, char** argv);

}  // namespace qxdk
