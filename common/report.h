// The compiler's reporting vocabulary: user errors, unsupported models, warnings and notes
// once per module, internal-error reports and instruction-field overflows.
#pragma once

#include <cstdint>
#include <iostream>
#include <mutex>
#include <sstream>
#include <string>
#include <unordered_set>

#include "common/source_id.h"

namespace qxdk {

/// Writes each value in order to the error stream, with default formatting and no separator.
template <typename... Ts>
void PrintToErrorStream(const Ts&... values) {
  ((std::cerr << values), ...);
}

namespace detail {
template <typename T>
void AppendFormatted(std::ostringstream& out, const T& value) {
  std::ostringstream piece;  // a fresh stream per value, so no formatting flag carries over
  piece << value;
  out << piece.str();
}
}  // namespace detail

/// Collects the text of each value, in order, into a string stream.
template <typename... Ts>
std::ostringstream FormatToStream(const Ts&... values) {
  std::ostringstream out;
  (detail::AppendFormatted(out, values), ...);
  return out;
}

/// The same builder as FormatToStream under its second name.
template <typename... Ts>
std::ostringstream ConcatToStream(const Ts&... values) {
  return FormatToStream(values...);
}

/// Text of all values joined, as a string.
template <typename... Ts>
std::string FormatToString(const Ts&... values) {
  return FormatToStream(values...).str();
}

/// The action that replaces printing a user error and ending the process: it is given the
/// line's prefix ("ERROR: ", "unsupported model: "), the message and the exit status. A library
/// entry point or a fuzz target installs one that throws; if it returns, the default follows.
using UserErrorHandler = void (*)(const char* prefix, const std::string& message, int status);

/// Installs `handler` (null restores the default) and returns the one it replaces.
UserErrorHandler SetUserErrorHandler(UserErrorHandler handler);

/// The one reporting function of user errors: the installed handler, else prefix and message on
/// the error stream and the end of the process with `status`.
[[noreturn]] void ExitWithErrorLine(const char* prefix, const std::string& message, int status);

/// Ends the process with `status` once a program's output is written (help, version text); an
/// installed handler is given an empty prefix and message first.
[[noreturn]] void ExitAfterOutput(int status);

/// "ERROR: " and the values on the error stream, then exit status 2.
template <typename... Ts>
[[noreturn]] void ReportErrorAndExit(const Ts&... values) {
  ExitWithErrorLine("ERROR: ", FormatToString(values...), 2);
}

/// "unsupported model: " and the values on the error stream, then exit status 1.
template <typename... Ts>
[[noreturn]] void ReportUnsupportedModel(const Ts&... values) {
  ExitWithErrorLine("unsupported model: ", FormatToString(values...), 1);
}

/// The common tail of every internal-error report: the contact line, then std::terminate.
[[noreturn]] void FinishInternalError();

/// Internal-error report: "<source id>:<line>, in <>, internal error: <values>" and the tail.
template <typename... Ts>
[[noreturn]] void ReportInternalError(const char* source_id, int line, const Ts&... values) {
  std::cerr << source_id << ':' << line << ", in <>, internal error: ";
  PrintToErrorStream(values...);
  FinishInternalError();
}

/// "Internal Error at line %d: %u Please contact QXDK Team" from a generated field setter; abort.
[[noreturn]] void AbortOnFieldOverflow(int line, uint32_t value);

/// The fatal reports of code that must not be reached or is not built yet.
[[noreturn]] void FatalUnreachable(const char* message, const char* source_id, int line);
[[noreturn]] void FatalNotImplemented(const char* message, const char* source_id, int line);

/// A failed assertion: the standard facility's report with the source identifier as file name.
[[noreturn]] void FailAssertion(const char* expression, const char* source_id, int line);

/// One module's set of warning hashes with its mutex.
class ModuleWarningSet {
 public:
  /// Writes `line` to the error stream unless a line with the same hash was written before.
  void WriteOnce(const std::string& line);

 private:
  std::mutex mutex_;
  std::unordered_set<uint64_t> hashes_;
};

/// The 32-bit FNV-1a constants in 64-bit arithmetic over sign-extended bytes.
uint64_t WarningHash(const std::string& line);

namespace {
// Each module (translation unit) that warns owns its own set: this function has internal linkage.
[[maybe_unused]] inline ModuleWarningSet& ThisModuleWarnings() {
  static ModuleWarningSet set;
  return set;
}
}  // namespace

/// Writes prefix, values and a newline once per text and module.
template <typename... Ts>
void WarnOnce(const char* prefix, const Ts&... values) {
  std::ostringstream line = FormatToStream(prefix, values...);
  line << '\n';
  ThisModuleWarnings().WriteOnce(line.str());
}

}  // namespace qxdk

#define QXDK_INTERNAL_ERROR(...) ::qxdk::ReportInternalError(QXDK_SOURCE_ID, __LINE__ __VA_OPT__(, ) __VA_ARGS__)
#define QXDK_CHECK(cond, ...)                                                                      \
  do {                                                                                             \
    if (!(cond)) ::qxdk::ReportInternalError(QXDK_SOURCE_ID, __LINE__ __VA_OPT__(, ) __VA_ARGS__); \
  } while (0)
#define QXDK_ASSERT(expr) ((expr) ? static_cast<void>(0) : ::qxdk::FailAssertion(#expr, QXDK_SOURCE_ID, __LINE__))
#define QXDK_UNREACHABLE(msg) ::qxdk::FatalUnreachable((msg), QXDK_SOURCE_ID, __LINE__)
#define QXDK_NOT_IMPLEMENTED(msg) ::qxdk::FatalNotImplemented((msg), QXDK_SOURCE_ID, __LINE__)
#define QXDK_WARN(...) ::qxdk::WarnOnce("WARNING: ", __VA_ARGS__)
#define QXDK_INFO(...) ::qxdk::WarnOnce("INFO: ", __VA_ARGS__)
