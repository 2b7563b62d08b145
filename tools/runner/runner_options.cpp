// The model runners' command line: the option table, the usage text and parseCmdOptions.
#include "tools/runner/runner_options.h"

#include <cstdlib>

#include "common/report.h"

namespace qxdk {
namespace {

runnerExitFunction g_exit_function = nullptr;

}  // namespace

void runnerExit(int status) {
  if (g_exit_function != nullptr) g_exit_function(status);
  std::exit(status);
}

runnerExitFunction setRunnerExitFunction(runnerExitFunction function) {
  const runnerExitFunction previous = g_exit_function;
  g_exit_function = function;
  return previous;
}

size_t modelCount(const cmdOptions& options) { return options.modelNames.empty() ? 1 : options.modelNames.size(); }

std::string usageText() { QXDK_NOT_IMPLEMENTED("usageText"); }

void parseCmdOptions(cmdOptions& options, int argc, char** argv) {
  (void)options;
  (void)argc;
  (void)argv;
  QXDK_NOT_IMPLEMENTED("parseCmdOptions");
}

}  // namespace qxdk
