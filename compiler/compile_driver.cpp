// The compile driver of qxdk-cc.
#include "compiler/compile_driver.h"

#include "common/report.h"
#include "compiler/command_line.h"

namespace qxdk {

void RunCompileDriver(int argc, char** argv) {
  const CompilerCommandLine command_line = ParseCommandLine(argc, argv);
  (void)command_line;
  QXDK_NOT_IMPLEMENTED("RunCompileDriver");
}

}  // namespace qxdk
