// The process-wide compiler log.
#include "compiler/compiler_log.h"

#include <atomic>
#include <cerrno>
#include <memory>
#include <mutex>

#include "common/report.h"
#include "common/startup.h"

namespace qxdk {
namespace {

struct LogStream {
  std::ofstream stream;
  std::mutex mutex;
  std::atomic<bool> closed{false};
};

// At exit the owner marks the log closed before the stream is closed and freed.
struct LogOwner {
  std::mutex mutex;
  std::unique_ptr<LogStream> log;
  // Runs during static destruction. The mutex is taken so that an install in progress cannot swap
  // the log while it is being freed.
  ~LogOwner() {
    std::lock_guard<std::mutex> lock(mutex);
    if (log != nullptr) log->closed.store(true);
    log.reset();
  }
};

LogOwner& Owner() {
  // Built on first use, which C++ makes thread-safe, and destroyed at process exit.
  static LogOwner owner;
  return owner;
}

}  // namespace

void InstallCompilerLog(std::ofstream stream) {
  LogOwner& owner = Owner();
  std::lock_guard<std::mutex> lock(owner.mutex);
  // The first log wins; a later stream never replaces it.
  if (owner.log != nullptr) {
    stream.close();
    return;
  }
  owner.log = std::make_unique<LogStream>();
  owner.log->stream = std::move(stream);
}

void OpenCompilerLog(const CompilerOptions& options) {
  // The directory and name are joined as they are, so output_dir must end with its separator.
  std::ofstream stream(options.output_dir + "qxdk-cc.qxlog", std::ios::out | std::ios::trunc);
  if (!stream.good()) {
    // Saved at once, because building the message may change errno.
    const int error_number = errno;
    ReportErrorAndExit("cannot create file. Does ", options.output_dir, " exist? ",
                       StreamErrorText(stream, error_number));
  }
  InstallCompilerLog(std::move(stream));
}

}  // namespace qxdk
