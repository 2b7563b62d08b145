// ParseCommandLine: the arguments of qxdk-cc turned into a checked CompilerCommandLine.
#pragma once

#include "compiler/compiler_options.h"

namespace qxdk {

/// Parses and checks the arguments of qxdk-cc. Help, version, usage and every user error end
/// the process here (status 0 for help and version, 1 for unsupported models, 2 for errors),
/// so a returned record is always complete. Sets the `--time` request (GetTimeRecordRequest).
CompilerCommandLine ParseCommandLine(int argc, char** argv);

}  // namespace qxdk
