// The runtime's streams, their start-up redirection, log lines, time stamps and error traces.
#include "runtime/base/log.h"

#include <sys/syscall.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include "runtime/base/status.h"

extern "C" {
FILE* qxrt_stdout_detail = nullptr;
FILE* qxrt_stderr_detail = nullptr;
}

namespace qxdk {
namespace {

// Read by every log line without a lock, written only by qxrtSetLogLevel.
std::atomic<int32_t> g_log_level{0};

// Room of the redirection path: the value and its expansion must fit in 4095 characters.
constexpr size_t kRedirectPathLimit = 4095;

int ThreadId() { return static_cast<int>(syscall(SYS_gettid)); }

const char* OrEmpty(const char* text) { return text != nullptr ? text : ""; }

std::string ExpandProcessId(const char* value) {
  const std::string pid = std::to_string(getpid());
  std::string path = value;
  for (size_t at = path.find("%p"); at != std::string::npos; at = path.find("%p", at + pid.size())) {
    path.replace(at, 2, pid);
  }
  return path;
}

[[noreturn]] void FailToOpen(const char* variable_name, const char* path, int error_number) {
  qxrtInternalWriteLogLine(1, GetStderrDetail(), __LINE__, "initQxrtLogFile", QXRT_SOURCE_TAG, "Fail to open %s=%s: %s",
                           variable_name, path, std::strerror(error_number));
  std::fflush(GetStderrDetail());
  std::abort();
}

}  // namespace

FILE* GetStderrDetail() { return qxrt_stderr_detail != nullptr ? qxrt_stderr_detail : stderr; }

FILE* GetStdoutDetail() { return qxrt_stdout_detail != nullptr ? qxrt_stdout_detail : stdout; }

void initQxrtLogFile(const char* variable_name, FILE** slot) {
  const char* value = std::getenv(variable_name);
  if (value == nullptr) return;
  // A path that does not fit is refused rather than cut short: a shortened path would name
  // another file than the one the user asked for.
  if (std::strlen(value) > kRedirectPathLimit) FailToOpen(variable_name, value, ENAMETOOLONG);
  const std::string path = ExpandProcessId(value);
  if (path.size() > kRedirectPathLimit) FailToOpen(variable_name, path.c_str(), ENAMETOOLONG);
  qxrtLogAtLevel(1, 1, GetStdoutDetail(), __LINE__, __func__, QXRT_SOURCE_TAG, "%s=%s. Use that as the QXRT stdout",
                 variable_name, path.c_str());
  FILE* stream = std::fopen(path.c_str(), "wb");
  if (stream == nullptr) FailToOpen(variable_name, path.c_str(), errno);
  *slot = stream;
}

void qxrtInternalRedirectStdStreams() {
  // The error stream first, so that a failure to open the output file is reported in it.
  static const bool redirected = [] {
    initQxrtLogFile("QXRT_STDERR", &qxrt_stderr_detail);
    initQxrtLogFile("QXRT_STDOUT", &qxrt_stdout_detail);
    return true;
  }();
  (void)redirected;
}

namespace {
// Runs while the program (or the library holding the runtime) starts, before main.
__attribute__((constructor(110))) void RedirectStdStreamsAtStartup() { qxrtInternalRedirectStdStreams(); }
}  // namespace

char* qxrtInternalFormatTimeAt(char* buffer, int64_t seconds, int64_t microseconds) {
  const int hours = static_cast<int>((seconds / 3600 + 8) % 24);
  const int minutes = static_cast<int>((seconds / 60) % 60);
  const int secs = static_cast<int>(seconds % 60);
  const int millis = static_cast<int>(microseconds / 1000);
  const int micros = static_cast<int>(microseconds % 1000);
  int n = std::snprintf(buffer, kQxrtTimeStampSize, "[%02d:%02d:%02d:%03d:%03d]", hours, minutes, secs, millis, micros);
  if (n < 0) n = 0;
  if (static_cast<size_t>(n) >= kQxrtTimeStampSize) n = kQxrtTimeStampSize - 1;
  buffer[n] = '\0';
  return buffer + n;
}

char* qxrtInternalFormatTime(char* buffer) {
  timeval now{};
  gettimeofday(&now, nullptr);
  return qxrtInternalFormatTimeAt(buffer, now.tv_sec, now.tv_usec);
}

void qxrtInternalFormatErrorHeader(char* buffer, size_t size, int line, const char* function, const char* file_id) {
  if (buffer == nullptr || size == 0) return;
  char stamp[kQxrtTimeStampSize];
  qxrtInternalFormatTime(stamp);
  const size_t room = size < kQxrtErrorHeaderSize ? size : kQxrtErrorHeaderSize;
  std::snprintf(buffer, room, "%s %d %d [QXRT ERROR] (LINE %d in %s from %s) ", stamp, static_cast<int>(getpid()),
                ThreadId(), line, OrEmpty(function), OrEmpty(file_id));
}

void qxrtInternalVWriteLogLine(int with_prefix, FILE* stream, int line, const char* function, const char* file_id,
                               const char* format, va_list args) {
  if (stream == nullptr) stream = GetStderrDetail();
  char stamp[kQxrtTimeStampSize];
  qxrtInternalFormatTime(stamp);
  // The C library does not always pass a failed write of an unbuffered stream up as a negative
  // count, so a write also counts as failed when it left the stream's error flag and an error number.
  const auto write_failed = [stream](int count) { return count < 0 || (std::ferror(stream) != 0 && errno != 0); };
  int failed_errno = 0;
  if (with_prefix != 0) {
    errno = 0;
    const int count = std::fprintf(stream, "%s pid=%d tid=%d [QXRT %u.%u.%u.%u] (line %d in %s from %s) ", stamp,
                                   static_cast<int>(getpid()), ThreadId(), kQxrtVersionMajor, kQxrtVersionMinor,
                                   kQxrtVersionPatch, kQxrtVersionBuild, line, OrEmpty(function), OrEmpty(file_id));
    if (write_failed(count)) failed_errno = errno != 0 ? errno : EIO;
  }
  errno = 0;
  const int count = std::vfprintf(stream, OrEmpty(format), args);
  if (write_failed(count)) failed_errno = errno != 0 ? errno : EIO;
  if (failed_errno != 0) std::fprintf(stream, "fail to print to the log file: %s", std::strerror(failed_errno));
}

void qxrtInternalWriteLogLine(int with_prefix, FILE* stream, int line, const char* function, const char* file_id,
                              const char* format, ...) {
  va_list args;
  va_start(args, format);
  qxrtInternalVWriteLogLine(with_prefix, stream, line, function, file_id, format, args);
  va_end(args);
}

void qxrtLogAtLevel(int level, int with_prefix, FILE* stream, int line, const char* function, const char* file_id,
                    const char* format, ...) {
  if (g_log_level.load(std::memory_order_relaxed) < level) return;
  va_list args;
  va_start(args, format);
  qxrtInternalVWriteLogLine(with_prefix, stream, line, function, file_id, format, args);
  va_end(args);
}

int32_t qxrtInternalGetLogLevel() { return g_log_level.load(std::memory_order_relaxed); }

void StderrPrintLine(const char* text) {
  FILE* stream = GetStderrDetail();
  std::fprintf(stream, "%s\n", OrEmpty(text));
  std::fflush(stream);
}

void StderrPrintInt(int32_t value) {
  FILE* stream = GetStderrDetail();
  std::fprintf(stream, "%d\n", static_cast<int>(value));
  std::fflush(stream);
}

void qxrtInternalReportErrorTrace(uint32_t status, const char* file_id, int line) {
  StderrPrintLine(qxrtGetErrorName(status));
  StderrPrintLine(file_id);
  StderrPrintInt(line);
}

void RuntimeFatalCheck(uint32_t status, const char* file_id, int line) {
  qxrtInternalReportErrorTrace(status, file_id, line);
  std::abort();
}

void qxrtInternalReportError(uint32_t status, const char* file_id, int line) {
  FILE* stream = GetStderrDetail();
  std::fprintf(stream, "%s %u.%u.%u %s %d\n", qxrtGetErrorName(status), kQxrtVersionMajor, kQxrtVersionMinor,
               kQxrtVersionPatch, OrEmpty(file_id), line);
  std::fflush(stream);
}

}  // namespace qxdk

extern "C" int qxrtSetLogLevel(void) {
  const char* value = std::getenv("QXRT_LOG_LEVEL");
  long level = value != nullptr ? std::strtol(value, nullptr, 10) : 0;
  if (level > INT32_MAX) level = INT32_MAX;
  if (level < INT32_MIN) level = INT32_MIN;
  qxdk::g_log_level.store(static_cast<int32_t>(level), std::memory_order_relaxed);
  std::printf("[QXRT] set log level as %d. version = %s\n", static_cast<int>(level), qxdk::kQxrtVersionText);
  return 0;
}
