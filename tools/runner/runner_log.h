// The model runners' log level, their own log line, the runtime-style log line of the image
// reader, and durations between two clock readings.
#pragma once

#include <cstdint>
#include <string>

#include "runtime/base/source_tag.h"
#include "tools/runner/runner_files.h"

namespace qxdk {

/// The runner log level: QXRT_LOG_LEVEL read once before main as a decimal number (optional sign
/// and leading digits, the rest ignored; no digits or no variable read as 0).
int runnerLogLevel();

/// The lenient decimal reading of the log level's text; null reads as 0.
int parseRunnerLogLevel(const char* text);

/// "[hh:mm:ss:mmm:uuu]" for a wall-clock time, the hour at eight hours from UTC.
std::string formatRunnerTimeStamp(int64_t seconds, int64_t microseconds);

/// The runner log line on standard output: "<time stamp> <pid> <tid> [MODEL EXECUTE INFO] (LINE
/// <line> in <function> from <file id>) " and the formatted message (which carries its own line
/// end). A failed write ends with "Fail to print to the log file: <reason>" on standard error.
void runnerLogLine(int line, const char* function, const char* file_id, const char* format, ...)
    __attribute__((format(printf, 4, 5)));

/// A time stamp in milliseconds: seconds x 1000 + nanoseconds / 1000000, in double precision.
double timeStampMs(const timeStamp& t);
/// |ms(t1) - ms(t0)|: never negative, whichever reading came first.
double durationMs(const timeStamp& t0, const timeStamp& t1);

}  // namespace qxdk

/// The runner log line at the calling line of the calling function.
#define QXDK_RUNNER_LOG(...) ::qxdk::runnerLogLine(__LINE__, __func__, QXRT_SOURCE_TAG, __VA_ARGS__)
