// Bodies of the reporting vocabulary that need not be templates.
#include "common/report.h"

#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstdlib>

#include "runtime/base/internal_report.h"

namespace qxdk {

namespace {
// Carries out the ways a run ends or warns. User errors pass through replaceable handlers and may
// become exceptions, while fatal reports write their text and then leave through
// EndAfterFatalReport, which aborts or exits with the status set beforehand. The process-wide
// handler and that status are atomics, so threads may report while another installs them; the
// thread's own handler needs no synchronisation.
std::atomic<UserErrorHandler> user_error_handler{&ExitOnUserError};
thread_local UserErrorHandler thread_user_error_handler = nullptr;
std::atomic<int> fatal_report_exit_status{0};
}  // namespace

void ExitOnUserError(std::string_view prefix, const std::string& message, int status) {
  std::cerr << prefix << message << std::endl;
  std::exit(status);
}

// The exchange installs and fetches in one step, so of two threads installing at once each gets
// the handler it really displaced. Null is replaced before storing, so the stored pointer can be
// called without a test.
UserErrorHandler SetUserErrorHandler(UserErrorHandler handler) {
  return user_error_handler.exchange(handler != nullptr ? handler : &ExitOnUserError, std::memory_order_acq_rel);
}

// Null is stored as it is here and makes RaiseUserError skip this stage.
UserErrorHandler SetThreadUserErrorHandler(UserErrorHandler handler) {
  const UserErrorHandler previous = thread_user_error_handler;
  thread_user_error_handler = handler;
  return previous;
}

void RaiseUserError(std::string_view prefix, const std::string& message, int status) {
  // A handler that throws leaves this function here, and the later stages do not run.
  if (thread_user_error_handler != nullptr) thread_user_error_handler(prefix, message, status);
  user_error_handler.load(std::memory_order_acquire)(prefix, message, status);
  // Reached only when the handlers return; it keeps the promise of [[noreturn]].
  ExitOnUserError(prefix, message, status);
}

UserError::UserError(std::string_view prefix, const std::string& message, int status)
    : std::runtime_error(std::string(prefix) + message), text_(std::string(prefix) + message), status_(status) {}

void ThrowUserError(std::string_view prefix, const std::string& message, int status) {
  throw UserError(prefix, message, status);
}

void SetFatalReportExitStatus(int status) { fatal_report_exit_status.store(status, std::memory_order_release); }

// The flushes come first because neither _Exit nor abort can be relied on to write out buffered
// output.
void EndAfterFatalReport() {
  std::fflush(stdout);
  std::fflush(stderr);
  if (const int status = fatal_report_exit_status.load(std::memory_order_acquire); status != 0) std::_Exit(status);
  // The report said what went wrong: the crash handler's stack trace would only repeat it.
  std::signal(SIGABRT, SIG_DFL);
  std::abort();
}

void FinishInternalError() {
  std::cerr << "\nPlease contact QXDK team" << std::endl;
  EndAfterFatalReport();
}

// Aborts directly, so a status chose through SetFatalReportExitStatus has no effect on this
// report.
void AbortOnFieldOverflow(int line, uint32_t value) {
  std::fprintf(stderr, "Internal Error at line %d: %u Please contact QXDK Team\n", line, value);
  std::fflush(stderr);
  std::abort();
}

namespace {
void WriteFatalReport(const char* kind, const char* message, const char* source_id, int line) {
  std::fflush(stdout);
  if (message != nullptr) {
    std::fprintf(stderr, "%s: %s:%d: %s\n", kind, source_id, line, message);
  } else {
    std::fprintf(stderr, "%s: %s:%d\n", kind, source_id, line);
  }
  std::fflush(stderr);
}

[[noreturn]] void FatalReport(const char* kind, const char* message, const char* source_id, int line) {
  WriteFatalReport(kind, message, source_id, line);
  EndAfterFatalReport();
}
}  // namespace

void FatalUnreachable(const char* message, const char* source_id, int line) {
  FatalReport("unreachable code", message, source_id, line);
}

void ExitNotBuiltYet(const char* message, const char* source_id, int line) {
  // What the program printed so far comes before the line, as in the fatal reports.
  std::cout.flush();
  std::fflush(stdout);
  std::string text = std::string(source_id) + ':' + std::to_string(line);
  if (message != nullptr) text += std::string(": ") + message;
  RaiseUserError("not implemented: ", text, kNotBuiltYetStatus);
}

void FailAssertion(const char* expression, const char* source_id, int line) {
  qxrtInternalAssertFail(expression, source_id, line);
}

uint64_t WarningHash(const std::string& line) {
  uint64_t hash = 2166136261u;
  for (char c : line) {
    // Going through int8_t gives the same hash whether plain char is signed or not. Byte 0xC3
    // becomes 0xFFFFFFFFFFFFFFC3, so it also flips the upper bits of the hash.
    const auto byte = static_cast<uint64_t>(static_cast<int64_t>(static_cast<int8_t>(c)));
    hash = (hash ^ byte) * 16777619u;
  }
  return hash;
}

void ModuleWarningSet::WriteOnce(const std::string& line) {
  const uint64_t hash = WarningHash(line);
  std::lock_guard<std::mutex> lock(mutex_);
  // insert(...).second is true only for a hash not yet in the set. Writing under the lock keeps
  // lines of the same set from mixing.
  if (hashes_.insert(hash).second) {
    std::cerr.write(line.data(), static_cast<std::streamsize>(line.size()));
    std::cerr.flush();
  }
}

// ---- The check-failure form of PrintToErrorStream ----

template <>
void PrintToErrorStream<const char*, const char*, std::string>(const char* const& first, const char* const& second,
                                                               const std::string& text) {
  // The parenthesis closed here must be opened by the values passed in; the line end comes from
  // FinishInternalError.
  std::cerr << first << second << text << ") failed";
}

}  // namespace qxdk
