// The model runners' fatal check of a runtime call: the status name, the runner source file's
// tag and the line, each on its own line of the runtime's error stream, then abort.
#pragma once

#include <cstdint>
#include <string>

#include "runtime/base/source_tag.h"

namespace qxdk {

/// Writes qxrtGetErrorName(status), `file_id` and `line` to the runtime's error stream
/// (qxrt_stderr_detail, else standard error), flushing after each, and aborts.
[[noreturn]] void runnerFatalStatus(uint32_t status, const char* file_id, int line);
/// The same three lines without the abort.
void runnerReportStatus(uint32_t status, const char* file_id, int line);
/// A broken rule of the runner's own state: `text` and a newline on standard error, then abort.
/// The runners' one end of the process outside the runtime's checks.
[[noreturn]] void runnerFatalText(const std::string& text);

/// The abort after a fatal check: the installed function (std::abort by default). A replacement
/// may throw, to end the run alone in a program that runs many; should it return, the process
/// aborts all the same.
using runnerAbortFunction = void (*)();
/// Installs `function` (null: std::abort) and returns the one it replaces.
runnerAbortFunction setRunnerAbortFunction(runnerAbortFunction function);

}  // namespace qxdk

/// Evaluates a runtime call once; a non-zero status is the runner's fatal check at this line.
#define QXDK_RUNNER_CHECK(call)                                                  \
  do {                                                                           \
    const uint32_t qxdk_runner_status_ = static_cast<uint32_t>(call);            \
    if (qxdk_runner_status_ != 0) {                                              \
      ::qxdk::runnerFatalStatus(qxdk_runner_status_, QXRT_SOURCE_TAG, __LINE__); \
    }                                                                            \
  } while (false)
