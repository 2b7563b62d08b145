// The model runners' fatal check of a runtime call.
#include "tools/runner/runner_check.h"

#include <cstdio>
#include <cstdlib>
#include <iostream>

#include "runtime/base/log.h"
#include "runtime/base/status.h"

namespace qxdk {
namespace {

// Ends the process after a failed check: the fatal functions write their text first, then share
// one abort step that tries the replaceable function kept here. The pointer is process-wide, so a
// replacement also serves checks that fail on other threads.
runnerAbortFunction g_abort_function = nullptr;

[[noreturn]] void runnerAbort() {
  if (g_abort_function != nullptr) g_abort_function();
  // Keeps the [[noreturn]] promise when the installed function returns.
  std::abort();
}

}  // namespace

runnerAbortFunction setRunnerAbortFunction(runnerAbortFunction function) {
  const runnerAbortFunction previous = g_abort_function;
  g_abort_function = function;
  return previous;
}

void runnerReportStatus(uint32_t status, const char* file_id, int line) {
  std::FILE* stream = qxrt_stderr_detail != nullptr ? qxrt_stderr_detail : stderr;
  std::fprintf(stream, "%s\n", qxrtGetErrorName(status));
  // Flushed at once because std::abort need not write out buffered stdio text.
  std::fflush(stream);
  std::fprintf(stream, "%s\n", file_id);
  std::fflush(stream);
  std::fprintf(stream, "%d\n", line);
  std::fflush(stream);
}

void runnerFatalText(const std::string& text) {
  std::cerr << text << std::endl;
  runnerAbort();
}

void runnerFatalStatus(uint32_t status, const char* file_id, int line) {
  runnerReportStatus(status, file_id, line);
  runnerAbort();
}

}  // namespace qxdk
