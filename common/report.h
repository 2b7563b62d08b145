// The compiler's reporting vocabulary: user errors, unsupported models, warnings and notes
// once per module, internal-error reports and instruction-field overflows.
#pragma once

#include <cstdint>
#include <iostream>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unordered_set>

#include "runtime/base/source_tag.h"

namespace qxdk {

/// Writes each value in order to the error stream, with default formatting and no separator.
template <typename... Ts>
void PrintToErrorStream(const Ts&... values) {
  ((std::cerr << values), ...);
}

// The check-failure form: two character strings and a text, as a failed check's head (what was
// checked and where) and its detail, closed by ") failed" without a line end. Calls whose values
// deduce other types (string literals deduce character arrays) keep the plain form above.
template <>
void PrintToErrorStream<const char*, const char*, std::string>(const char* const& first, const char* const& second,
                                                               const std::string& text);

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

/// What a user error does: given the line's prefix ("ERROR: ", "unsupported model: "), its
/// message and the exit status the program ends with. A handler may throw; when it returns, the
/// default action runs after it.
using UserErrorHandler = void (*)(std::string_view prefix, const std::string& message, int status);

/// The default action: prefix, message and a newline on the error stream (flushed), then the
/// process exits with `status`, static objects destroyed as in a normal exit.
[[noreturn]] void ExitOnUserError(std::string_view prefix, const std::string& message, int status);

/// Installs `handler` for every thread of the process (null: the default action) and returns the
/// handler it replaces. Safe to call while other threads report.
UserErrorHandler SetUserErrorHandler(UserErrorHandler handler);

/// Installs `handler` for the calling thread alone (null: none), ahead of the process's handler,
/// and returns the one it replaces. For a worker thread whose user errors the thread that waits
/// for it reports: the worker throws, and the waiting thread raises the error again itself.
UserErrorHandler SetThreadUserErrorHandler(UserErrorHandler handler);

/// The one way library code ends a run for a user error: calls the calling thread's handler, then
/// the process's, then the default action should both return.
[[noreturn]] void RaiseUserError(std::string_view prefix, const std::string& message, int status);

/// A user error turned into an exception. `text()` holds the bytes the default action writes,
/// without the final newline: the prefix and the message.
class UserError : public std::runtime_error {
 public:
  UserError(std::string_view prefix, const std::string& message, int status);

  const std::string& text() const { return text_; }
  /// The exit status the default action would have ended the process with.
  int status() const { return status_; }

 private:
  std::string text_;
  int status_;
};

/// A handler that throws UserError with the prefix, message and status it is given.
[[noreturn]] void ThrowUserError(std::string_view prefix, const std::string& message, int status);

/// Installs ThrowUserError for its lifetime and then puts back the handler it found. For entry
/// points that must not end the host process (the front-end check library, the Python module, a
/// parallel search): install it once, on the thread that starts the work, around all of it; the
/// threads that may raise catch the exception and hand it back.
class ScopedUserErrorsAsExceptions {
 public:
  ScopedUserErrorsAsExceptions() : previous_(SetUserErrorHandler(&ThrowUserError)) {}
  ~ScopedUserErrorsAsExceptions() { SetUserErrorHandler(previous_); }
  ScopedUserErrorsAsExceptions(const ScopedUserErrorsAsExceptions&) = delete;
  ScopedUserErrorsAsExceptions& operator=(const ScopedUserErrorsAsExceptions&) = delete;

 private:
  UserErrorHandler previous_;
};

/// "ERROR: " and the values, status 2, through RaiseUserError.
template <typename... Ts>
[[noreturn]] void ReportErrorAndExit(const Ts&... values) {
  RaiseUserError("ERROR: ", FormatToString(values...), 2);
}

/// "unsupported model: " and the values, status 1, through RaiseUserError.
template <typename... Ts>
[[noreturn]] void ReportUnsupportedModel(const Ts&... values) {
  RaiseUserError("unsupported model: ", FormatToString(values...), 1);
}

/// The common tail of every internal-error report: the contact line, then EndAfterFatalReport.
[[noreturn]] void FinishInternalError();

/// How the process ends once an internal-error, unreachable-code or not-implemented report is
/// written: 0 (the default) aborts, any other value exits with that status at once. Either way
/// nothing follows the report: neither the standard terminate handler's note nor the crash report,
/// which belong to faults that nobody reported. A host program whose failures must end with a
/// status, not a signal (the simulator), installs its status once at start-up.
void SetFatalReportExitStatus(int status);

/// Ends the process after a fatal report has been written and flushed, as SetFatalReportExitStatus
/// chose; no exception handler, no static destructor runs.
[[noreturn]] void EndAfterFatalReport();

/// Internal-error report: "<source id>:<line>, in <>, internal error: <values>" and the tail.
template <typename... Ts>
[[noreturn]] void ReportInternalError(const char* source_id, int line, const Ts&... values) {
  std::cerr << source_id << ':' << line << ", in <>, internal error: ";
  PrintToErrorStream(values...);
  FinishInternalError();
}

/// The simulators' end on an impossible instruction stream or function call: what was printed so
/// far, `text` and a line end on the error stream, then abort. In a source of its own, so that a
/// program may link its own definition in place of this one (the run-road fuzz target ends the run
/// as a user error).
[[noreturn]] void AbortOnInstructionError(const char* text);

/// "Internal Error at line %d: %u Please contact QXDK Team" from a generated field setter; abort.
[[noreturn]] void AbortOnFieldOverflow(int line, uint32_t value);

/// The fatal reports of code that must not be reached or is not built yet.
[[noreturn]] void FatalUnreachable(const char* message, const char* source_id, int line);
[[noreturn]] void FatalNotImplemented(const char* message, const char* source_id, int line);

/// The status of a program that ran into a stage of the toolchain not built yet.
inline constexpr int kNotBuiltYetStatus = 3;
/// The end of a run that reaches a stage not built yet on the road an ordinary run takes (the
/// compile driver): the one-line report of FatalNotImplemented, then a clean end with
/// kNotBuiltYetStatus through RaiseUserError instead of the abnormal termination and its crash
/// report, so an installed handler can take it like any other stop.
[[noreturn]] void ExitNotBuiltYet(const char* message, const char* source_id, int line);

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

// Each module (translation unit) that warns owns its own set. Both functions have internal
// linkage: a WarnOnce with external linkage would be one function for every module that warns
// with the same argument types, and all of them would share the set of whichever copy the linker
// kept.
namespace {
[[maybe_unused]] inline ModuleWarningSet& ThisModuleWarnings() {
  static ModuleWarningSet set;
  return set;
}

/// Writes prefix, values and a newline once per text and module.
template <typename... Ts>
void WarnOnce(const char* prefix, const Ts&... values) {
  std::ostringstream line = FormatToStream(prefix, values...);
  line << '\n';
  ThisModuleWarnings().WriteOnce(line.str());
}
}  // namespace

}  // namespace qxdk

// The source identifier of the module being compiled is the runtime's source tag ("file=" and
// 40 hexadecimal digits), so that compiler and runtime reports name a module the same way.
#define QXDK_SOURCE_ID QXRT_SOURCE_TAG
/// On a header's inline function whose checks report QXDK_SOURCE_ID: always inlined, so that the
/// report names the module that calls it whichever copy of an out-of-line body the linker keeps.
#define QXDK_REPORTS_AT_CALLER [[gnu::always_inline]] inline
#define QXDK_INTERNAL_ERROR(...) ::qxdk::ReportInternalError(QXDK_SOURCE_ID, __LINE__ __VA_OPT__(, ) __VA_ARGS__)
#define QXDK_CHECK(cond, ...)                                                                      \
  do {                                                                                             \
    if (!(cond)) ::qxdk::ReportInternalError(QXDK_SOURCE_ID, __LINE__ __VA_OPT__(, ) __VA_ARGS__); \
  } while (0)
#define QXDK_ASSERT(expr) ((expr) ? static_cast<void>(0) : ::qxdk::FailAssertion(#expr, QXDK_SOURCE_ID, __LINE__))
#define QXDK_UNREACHABLE(msg) ::qxdk::FatalUnreachable((msg), QXDK_SOURCE_ID, __LINE__)
#define QXDK_NOT_IMPLEMENTED(msg) ::qxdk::FatalNotImplemented((msg), QXDK_SOURCE_ID, __LINE__)
#define QXDK_NOT_BUILT_YET(msg) ::qxdk::ExitNotBuiltYet((msg), QXDK_SOURCE_ID, __LINE__)
#define QXDK_WARN(...) ::qxdk::WarnOnce("WARNING: ", __VA_ARGS__)
#define QXDK_INFO(...) ::qxdk::WarnOnce("INFO: ", __VA_ARGS__)
