// Bodies of the runtime's internal reports.
// These reports go through the C library's assertion report, which <assert.h> declares only
// while assertions are on: keep it declared in every build type.
#undef NDEBUG
#include "runtime/base/internal_report.h"

#include <assert.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <set>

void qxrtInternalFatalError(const char* source_tag, int line, const std::string& message) {
  std::fflush(stdout);
  std::fprintf(stderr, "%s:%d, in <>, internal error: %s\nPlease contact QXDK team\n", source_tag, line,
               message.c_str());
  std::fflush(stderr);
  // The report is the program's last word: neither the terminate handler's note nor a crash
  // handler's stack trace follows it.
  std::signal(SIGABRT, SIG_DFL);
  std::abort();
}

void qxrtInternalAssertFail(const char* expression, const char* source_tag, int line) {
  __assert_fail(expression, source_tag, static_cast<unsigned>(line), "");
}

void qxrtInternalWarnOnce(const std::string& text) {
  static std::mutex mutex;
  static std::set<std::string> seen;
  std::lock_guard<std::mutex> lock(mutex);
  if (!seen.insert(text).second) return;
  std::fprintf(stderr, "WARNING: %s\n", text.c_str());
  std::fflush(stderr);
}
