// The compile driver of qxdk-cc.
#include "compiler/compile_driver.h"

#include <optional>

#include "common/report.h"
#include "compiler/command_line.h"

namespace qxdk {

bool RunCompileDriver(int argc, char** argv) {
  const std::optional<CompilerCommandLine> command_line = ParseCommandLine(argc, argv);
  if (!command_line) return false;
  QXDK_NOT_IMPLEMENTED("RunCompileDriver");
}

}  // namespace qxdk
