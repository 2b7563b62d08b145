// The module's reports: internal errors raised as exceptions, INFO and WARNING lines printed once
// per process, and the march code of a march name.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>

#include "common/report.h"

namespace qxir_helper {

/// Raises the internal-error report as a std::runtime_error: "<source id>:<line>, in <>, internal
/// error: <message>\nPlease contact QXDK team \n". Nothing is written and the process goes on.
[[noreturn]] void RaiseInternalError(const char* source_id, int line, const std::string& message);

/// Writes `line` (a complete "INFO: "/"WARNING: " line with its line feed) to the error stream
/// unless a line with the same hash was written before in this process.
void WarnOnce(const std::string& line);

/// The march code of a march name (case ignored, at most 15 characters read); "???" for a null
/// pointer or a name outside the module's table.
std::uint32_t MarchCodeFromName(const char* name);

}  // namespace qxir_helper

/// An internal error of the module, raised to the caller with the report's text.
#define QXPY_ERROR(...) ::qxir_helper::RaiseInternalError(QXDK_SOURCE_ID, __LINE__, ::qxdk::FormatToString(__VA_ARGS__))
#define QXPY_CHECK(cond, ...)             \
  do {                                    \
    if (!(cond)) QXPY_ERROR(__VA_ARGS__); \
  } while (0)
