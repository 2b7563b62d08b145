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

/// Writes the internal-error report to the error stream ("<source id>:<line>, in <>, internal
/// error: <message>\nPlease contact QXDK team\n"), then raises it as RaiseInternalError does, so
/// that the call ends with the report on the stream and an exception for the caller.
[[noreturn]] void WriteAndRaiseInternalError(const char* source_id, int line, const std::string& message);

/// Writes "not implemented: <source id>:<line>: <item>\n" to the error stream, then raises a
/// std::runtime_error with the same text.
[[noreturn]] void WriteAndRaiseNotImplemented(const char* source_id, int line, const std::string& item);

/// v / a where the division must be exact. A remainder by the low 32 bits of `a` writes and
/// raises "<v> cannot be divisible by <a>"; then a divisor beyond 32 bits writes and raises
/// "overflow detected". A divisor whose low 32 bits are 0 is reported before any division: 0 as
/// not dividing, a multiple of 2^32 as the overflow.
std::uint32_t DivExactly(const char* source_id, int line, std::uint32_t v, std::uint64_t a);

/// Writes `line` (a complete "INFO: "/"WARNING: " line with its line feed) to the error stream
/// unless a line with the same hash was written before in this process.
void WarnOnce(const std::string& line);

/// The march code of a march name (case ignored, at most 15 characters read); "???" for a null
/// pointer or a name outside the module's table.
std::uint32_t MarchCodeFromName(const char* name);

}  // namespace qxir_helper

/// An internal error of the module, raised to the caller with the report's text.
#define QXPY_ERROR(...) ::qxir_helper::RaiseInternalError(QXDK_SOURCE_ID, __LINE__, ::qxdk::FormatToString(__VA_ARGS__))
/// An internal error of the module, written to the error stream and then raised.
#define QXPY_WRITTEN_ERROR(...) \
  ::qxir_helper::WriteAndRaiseInternalError(QXDK_SOURCE_ID, __LINE__, ::qxdk::FormatToString(__VA_ARGS__))
#define QXPY_WRITTEN_CHECK(cond, ...)             \
  do {                                            \
    if (!(cond)) QXPY_WRITTEN_ERROR(__VA_ARGS__); \
  } while (0)
/// The not-implemented report of an unsupported item, written and then raised.
#define QXPY_NOT_IMPLEMENTED(item) ::qxir_helper::WriteAndRaiseNotImplemented(QXDK_SOURCE_ID, __LINE__, (item))
/// The module's exact division, reporting at the caller's line.
#define QXPY_DIV_EXACTLY(v, a) ::qxir_helper::DivExactly(QXDK_SOURCE_ID, __LINE__, (v), (a))
#define QXPY_CHECK(cond, ...)             \
  do {                                    \
    if (!(cond)) QXPY_ERROR(__VA_ARGS__); \
  } while (0)
