// The runtime's own output and error streams with their redirection at start-up, its log lines,
// its time stamps and its error traces.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "runtime/base/source_tag.h"

extern "C" {

/// The runtime's output and error streams. Null means the process's standard output and standard
/// error; set once at start-up from QXRT_STDOUT and QXRT_STDERR, never closed or replaced later.
extern FILE* qxrt_stdout_detail;
extern FILE* qxrt_stderr_detail;

/// Sets the runtime log level from QXRT_LOG_LEVEL read as a decimal number (0 when unset) and
/// prints "[QXRT] set log level as <level>. version = 3.15.55.0" on the process's standard output.
/// Returns 0.
int qxrtSetLogLevel(void);

}  // extern "C"

namespace qxdk {

/// The runtime's version numbers, printed in every log line and error trace.
inline constexpr uint32_t kQxrtVersionMajor = 3;
inline constexpr uint32_t kQxrtVersionMinor = 15;
inline constexpr uint32_t kQxrtVersionPatch = 55;
inline constexpr uint32_t kQxrtVersionBuild = 0;
inline constexpr char kQxrtVersionText[] = "3.15.55.0";

/// Size of the buffer that qxrtInternalFormatTime fills.
inline constexpr size_t kQxrtTimeStampSize = 32;
/// Size of the error-header buffer that qxrtInternalFormatErrorHeader fills.
inline constexpr size_t kQxrtErrorHeaderSize = 256;

/// The runtime's error stream: qxrt_stderr_detail when set, else standard error.
FILE* GetStderrDetail();
/// The runtime's output stream: qxrt_stdout_detail when set, else standard output.
FILE* GetStdoutDetail();

/// Start-up step: when the environment variable `variable_name` is set, opens its value (every
/// "%p" replaced by the process id) for writing and stores the stream in `slot`. A path that cannot
/// be opened, or that does not fit in 4095 characters, ends the process with a "Fail to open" line.
void initQxrtLogFile(const char* variable_name, FILE** slot);

/// Redirects the runtime's error stream (QXRT_STDERR), then its output stream (QXRT_STDOUT). It runs
/// by itself while the program starts (constructor priority 110, so start-up steps that must come
/// first use a smaller priority); calls after the first do nothing.
void qxrtInternalRedirectStdStreams();

/// The current wall-clock time as "[hh:mm:ss:mmm:uuu]" in UTC+8 whatever the local time zone.
/// `buffer` holds kQxrtTimeStampSize bytes; returns a pointer to the terminating zero.
char* qxrtInternalFormatTime(char* buffer);
/// The same time stamp for `seconds` and `microseconds` since the epoch.
char* qxrtInternalFormatTimeAt(char* buffer, int64_t seconds, int64_t microseconds);

/// The error header "<time stamp> <pid> <tid> [QXRT ERROR] (LINE <line> in <function> from <file id>) "
/// into `buffer` of `size` bytes (at most kQxrtErrorHeaderSize are used).
void qxrtInternalFormatErrorHeader(char* buffer, size_t size, int line, const char* function, const char* file_id);

/// Writes one log line whatever the log level: with `with_prefix` non-zero the prefix
/// "<time stamp> pid=<pid> tid=<tid> [QXRT 3.15.55.0] (line <line> in <function> from <file id>) ",
/// then the formatted message (no newline is added). A failed write is noted on the same stream
/// with "fail to print to the log file: <reason>". A null `stream` is the runtime's error stream.
void qxrtInternalWriteLogLine(int with_prefix, FILE* stream, int line, const char* function, const char* file_id,
                              const char* format, ...) __attribute__((format(printf, 6, 7)));
void qxrtInternalVWriteLogLine(int with_prefix, FILE* stream, int line, const char* function, const char* file_id,
                               const char* format, va_list args) __attribute__((format(printf, 6, 0)));

/// The log line of qxrtInternalWriteLogLine, written only when the runtime log level is at least `level`.
void qxrtLogAtLevel(int level, int with_prefix, FILE* stream, int line, const char* function, const char* file_id,
                    const char* format, ...) __attribute__((format(printf, 7, 8)));

/// The runtime log level: 0 until qxrtSetLogLevel changes it (the compiler never does).
int32_t qxrtInternalGetLogLevel();

/// Writes `text` and a newline to the runtime's error stream and flushes it.
void StderrPrintLine(const char* text);
/// Writes `value` in decimal and a newline to the runtime's error stream and flushes it.
void StderrPrintInt(int32_t value);

/// The fatal form of the runtime's range tests: the status name, the file identifier and the line,
/// each on its own line of the runtime's error stream, then abort.
[[noreturn]] void RuntimeFatalCheck(uint32_t status, const char* file_id, int line);

/// The one-line error trace "<status name> 3.15.55 <file id> <line>" on the runtime's error stream,
/// flushed. It never ends the process; the caller returns the status itself.
void qxrtInternalReportError(uint32_t status, const char* file_id, int line);

/// The three-line error trace: the status name, the file identifier and the line, each on its own
/// line of the runtime's error stream and each flushed. It never ends the process.
void qxrtInternalReportErrorTrace(uint32_t status, const char* file_id, int line);

/// Gives `status` back, first writing its one-line error trace when it is not success.
inline int32_t qxrtInternalTraced(int32_t status, const char* file_id, int line) {
  if (status != 0) qxrtInternalReportError(static_cast<uint32_t>(status), file_id, line);
  return status;
}

}  // namespace qxdk

/// The one-line error trace of `status` at the calling line.
#define QXRT_REPORT_ERROR(status) ::qxdk::qxrtInternalReportError((status), QXRT_SOURCE_TAG, __LINE__)
/// `status` given back, with its one-line error trace at the calling line when it is an error.
#define QXRT_TRACED(status) ::qxdk::qxrtInternalTraced((status), QXRT_SOURCE_TAG, __LINE__)
/// The three-line error trace of `status` at the calling line.
#define QXRT_REPORT_ERROR_TRACE(status) ::qxdk::qxrtInternalReportErrorTrace((status), QXRT_SOURCE_TAG, __LINE__)
/// Ends the process with the fatal report of `status` unless `cond` holds.
#define QXRT_FATAL_CHECK(cond, status)                                           \
  do {                                                                           \
    if (!(cond)) ::qxdk::RuntimeFatalCheck((status), QXRT_SOURCE_TAG, __LINE__); \
  } while (0)
