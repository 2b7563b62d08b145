// The compile driver of qxdk-cc.
#include "compiler/compile_driver.h"

#include <iostream>
#include <memory>
#include <optional>
#include <vector>

#include "common/report.h"
#include "compiler/command_line.h"
#include "compiler/command_line_summary.h"
#include "compiler/mxnet_front_end.h"
#include "inst/inst.h"
#include "qxir/layer.h"

namespace qxdk {

bool RunCompileDriver(int argc, char** argv) {
  const std::optional<CompilerCommandLine> command_line = ParseCommandLine(argc, argv);
  if (!command_line) return false;
  // Until the stages after the front ends are built, a run shows what it would compile, runs
  // the front end of its framework where there is one, and ends as a run that reached the
  // missing stages: one line and a status of its own, no crash report.
  std::cout << DescribeCommandLine(*command_line) << std::flush;
  if (command_line->framework == kFrameworkMxnet) {
    const std::vector<std::shared_ptr<Inst>> insts = ImportMxnetModel(*command_line);
    (void)ConvertMxnetGraphToLayers(insts);
  }
  QXDK_NOT_BUILT_YET("RunCompileDriver");
}

}  // namespace qxdk
