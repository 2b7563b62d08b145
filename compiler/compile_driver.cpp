// The compile driver of qxdk-cc.
#include "compiler/compile_driver.h"

#include <iostream>
#include <optional>

#include "common/report.h"
#include "compiler/command_line.h"
#include "compiler/command_line_summary.h"

namespace qxdk {

bool RunCompileDriver(int argc, char** argv) {
  const std::optional<CompilerCommandLine> command_line = ParseCommandLine(argc, argv);
  if (!command_line) return false;
  // Until the stages after the command line are built, a run shows what it would compile and
  // ends as a run that reached them: one line and a status of its own, no crash report.
  std::cout << DescribeCommandLine(*command_line) << std::flush;
  QXDK_NOT_BUILT_YET("RunCompileDriver");
}

}  // namespace qxdk
