// The crash report context and the handler of the fatal signals: version text, working
// directory, arguments and a stack trace on descriptor 2, then the previous disposition.
#include <execinfo.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "common/startup.h"

namespace qxdk {

namespace {

constexpr int kMaxSignalNumber = 64;
constexpr int kMaxFrames = 100;
constexpr size_t kPathBufferSize = 4096;

// Names the host-name fragment for which a crash also runs the debugger. Unset or empty: never.
constexpr const char* kDebuggerHostVariable = "QXDK_CRASH_DEBUGGER_HOST";

// Written on the initial thread during start-up only, read by the handler; all static so that
// the handler never allocates.
const char* published_version_text = nullptr;
char working_directory_buffer[kPathBufferSize];
const char* published_working_directory = nullptr;
int published_argc = 0;
char** published_argv = nullptr;
int debugger_enabled = 0;
sighandler_t previous_dispositions[kMaxSignalNumber + 1];
std::atomic<int> header_reported{0};
void* frame_buffer[kMaxFrames];
char executable_path[kPathBufferSize];

constexpr int kCrashSignals[] = {SIGILL, SIGABRT, SIGFPE, SIGSEGV, SIGPIPE, SIGBUS, SIGSYS};

// Only write(2) from here on: no stream, no allocation.
void WriteBytes(const char* data, size_t size) {
  while (size > 0) {
    const ssize_t written = write(STDERR_FILENO, data, size);
    if (written < 0) {
      if (errno == EINTR) continue;
      return;
    }
    data += written;
    size -= static_cast<size_t>(written);
  }
}

void WriteText(const char* text) { WriteBytes(text, strlen(text)); }

// "%d" into `buffer` (at least 12 bytes, already zeroed) without the printf family.
void FormatDecimal(int value, char* buffer) {
  char digits[12];
  int count = 0;
  unsigned magnitude = value < 0 ? 0u - static_cast<unsigned>(value) : static_cast<unsigned>(value);
  do {
    digits[count++] = static_cast<char>('0' + magnitude % 10);
    magnitude /= 10;
  } while (magnitude != 0);
  int pos = 0;
  if (value < 0) buffer[pos++] = '-';
  while (count > 0) buffer[pos++] = digits[--count];
}

void WriteReportHeader() {
  if (published_version_text != nullptr) {
    WriteText(published_version_text);
    WriteText("\n");
  }
  if (published_working_directory != nullptr) {
    WriteText("working directory: ");
    WriteText(published_working_directory);
    WriteText("\n");
  }
  if (published_argc > 0) {
    WriteText("executable: ");
    WriteText(published_argv[0]);
    WriteText("\n\n");
    for (int i = 0; i < published_argc; ++i) {
      WriteText(published_argv[i]);
      WriteText("\n");
    }
  }
}

void RunDebugger() {
  WriteText("\n\n----Demangled stack trace----\n");
  const ssize_t length = readlink("/proc/self/exe", executable_path, kPathBufferSize - 1);
  if (length >= 0) executable_path[length] = '\0';
  char pid_text[30] = {};
  FormatDecimal(static_cast<int>(getpid()), pid_text);
  const pid_t child = fork();
  if (child < 0) return;
  if (child == 0) {
    dup2(STDERR_FILENO, STDOUT_FILENO);
    // The auto-load safe path is left as the debugger has it: widening it would let the debugger
    // run any auto-load script found next to the crashed program's files.
    execlp("gdb", "gdb", "--batch", "-n", "-ex", "thread", "-ex", "bt", executable_path, pid_text,
           static_cast<char*>(nullptr));
    // No debugger: this copy of the crashed process must not go on running the program.
    _exit(127);
  }
  int status = 0;
  while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
}

}  // namespace

void PrepareCrashReport(int argc, char** argv, const char* version_text) {
  if (char* cwd = getcwd(nullptr, 0)) {
    strncpy(working_directory_buffer, cwd, kPathBufferSize - 1);
    working_directory_buffer[kPathBufferSize - 1] = '\0';
    free(cwd);
  }
  published_argc = argc;
  published_argv = argv;
  published_version_text = version_text;
  published_working_directory = working_directory_buffer;

  // The first call may load the unwinder; doing it now keeps that out of the handler.
  backtrace(frame_buffer, 1);

  const char* fragment = getenv(kDebuggerHostVariable);
  const char* host_name = getenv("HOSTNAME");
  if (fragment != nullptr && fragment[0] != '\0' && host_name != nullptr && strstr(host_name, fragment) != nullptr) {
    debugger_enabled = 1;
  }
}

int RegisterCrashHandlers() {
  for (int signal_number : kCrashSignals) {
    const sighandler_t previous = signal(signal_number, CrashSignalHandler);
    if (previous == SIG_ERR) {
      const int error_number = errno;
      fprintf(stderr, "Error: %s\n", strerror(error_number));
      return error_number;
    }
    // Installing twice must not record the handler as its own predecessor: a crash would
    // then re-enter it forever instead of reaching the disposition from before.
    if (previous != CrashSignalHandler) previous_dispositions[signal_number] = previous;
  }
  return 0;
}

void CrashSignalHandler(int signal_number) {
  if (header_reported.exchange(1) == 0) WriteReportHeader();

  const int frames = backtrace(frame_buffer, kMaxFrames);
  WriteText("----Stack Trace----\n");
  backtrace_symbols_fd(frame_buffer, frames, STDERR_FILENO);

  if (debugger_enabled != 0) RunDebugger();

  const bool in_table = signal_number >= 0 && signal_number <= kMaxSignalNumber;
  signal(signal_number, in_table ? previous_dispositions[signal_number] : SIG_DFL);
  raise(signal_number);
}

}  // namespace qxdk
