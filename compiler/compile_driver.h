// The compile driver of qxdk-cc: command line, front end, conversion, check, compile, outputs.
#pragma once

namespace qxdk {

/// Runs one whole compilation; returns only after success, every failure is raised as a user or
/// internal error. False: the arguments asked only for help or version text, which is written,
/// and the program ends at once with status 0.
[[nodiscard]] bool RunCompileDriver(int argc, char** argv);

}  // namespace qxdk
