// The process-wide compiler log: created empty by the driver and kept open until the process ends.
#pragma once

#include <fstream>

#include "march/interface/compiler_options.h"

namespace qxdk {

/// Installs `stream` as the process's log unless one is installed already, in which case
/// `stream` is closed again (its file has been created or emptied all the same).
void InstallCompilerLog(std::ofstream stream);

/// Creates (or empties) the output directory's "qxdk-cc.qxlog" and installs it; a file that
/// cannot be created ends the run.
void OpenCompilerLog(const CompilerOptions& options);

}  // namespace qxdk
