// The model runners' log level, their log line and durations.
#include "tools/runner/runner_log.h"

#include <sys/syscall.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace qxdk {
namespace {

// Read during static initialisation, before main and before any thread starts.
const int g_runner_log_level = parseRunnerLogLevel(std::getenv("QXRT_LOG_LEVEL"));

}  // namespace

// The cast keeps the low 32 bits: "4294967297" reads as 1.
int parseRunnerLogLevel(const char* text) { return static_cast<int>(readLenientDecimal(text)); }

int runnerLogLevel() { return g_runner_log_level; }

std::string formatRunnerTimeStamp(int64_t seconds, int64_t microseconds) {
  // The runtime's time-stamp form: a fixed eight hours from UTC, no time-zone lookup.
  char buffer[32];
  // For example, 3661 s and 123456 us give "[09:01:01:123:456]". The modulo wraps late hours:
  // 57600 s is hour 16 in UTC, so 24 here, printed as 00.
  std::snprintf(buffer, sizeof(buffer), "[%02d:%02d:%02d:%03d:%03d]", static_cast<int>((seconds / 3600 + 8) % 24),
                static_cast<int>((seconds / 60) % 60), static_cast<int>(seconds % 60),
                static_cast<int>(microseconds / 1000), static_cast<int>(microseconds % 1000));
  return buffer;
}

void runnerLogLine(int line, const char* function, const char* file_id, const char* format, ...) {
  timeval now{};
  gettimeofday(&now, nullptr);
  const std::string stamp = formatRunnerTimeStamp(now.tv_sec, now.tv_usec);
  int failed_errno = 0;
  // errno is cleared before each print, so a value left by an earlier call is not reported as this
  // failure's reason.
  errno = 0;
  if (std::printf("%s %d %d [MODEL EXECUTE INFO] (LINE %d in %s from %s) ", stamp.c_str(), static_cast<int>(getpid()),
                  static_cast<int>(syscall(SYS_gettid)), line, function, file_id) < 0) {
    // Saved at once, because errno is reset before the message itself is printed.
    failed_errno = errno;
  }
  va_list args;
  va_start(args, format);
  errno = 0;
  // A failure here replaces the reason kept from the prefix, so one reason at most is reported.
  if (std::vprintf(format, args) < 0) failed_errno = errno;
  va_end(args);
  if (failed_errno != 0) std::fprintf(stderr, "Fail to print to the log file: %s", std::strerror(failed_errno));
}

double timeStampMs(const timeStamp& t) {
  // Both parts become double before scaling, which keeps fractions: 1 s and 500000 ns give 1000.5.
  return static_cast<double>(t.seconds) * 1000.0 + static_cast<double>(t.nanoseconds) / 1000000.0;
}

double durationMs(const timeStamp& t0, const timeStamp& t1) { return std::fabs(timeStampMs(t1) - timeStampMs(t0)); }

}  // namespace qxdk
