// ParseCommandLine: the arguments of qxdk-cc turned into a checked CompilerCommandLine.
#pragma once

#include <optional>

#include "march/interface/compiler_options.h"

namespace qxdk {

/// Parses and checks the arguments of qxdk-cc. Every user error is raised here (status 1 for
/// unsupported models, 2 for errors), so a returned record is always complete. No record: the
/// arguments asked for help, version or usage text, which has been written to standard output,
/// and the program ends with status 0. Sets the `--time` request (GetTimeRecordRequest).
std::optional<CompilerCommandLine> ParseCommandLine(int argc, char** argv);

}  // namespace qxdk
