// Output files renamed into place on success and removed when the run ends before.
#include "tools/common/pending_output_file.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <mutex>
#include <set>

namespace qxdk {

namespace {

// The temporaries of the pending outputs, removed by the exit hook when the run ends before they
// are committed or discarded. A user error ends the run with std::exit, which runs the hook.
std::mutex& PendingMutex() {
  static auto* const mutex = new std::mutex();  // used by the exit hook: never destroyed
  return *mutex;
}

std::set<std::string>& PendingTemporaries() {
  static auto* const temporaries = new std::set<std::string>();  // as the mutex
  return *temporaries;
}

void RemovePendingTemporaries() {
  std::lock_guard<std::mutex> lock(PendingMutex());
  for (const std::string& temporary : PendingTemporaries()) std::remove(temporary.c_str());
  PendingTemporaries().clear();
}

void ForgetPendingTemporary(const std::string& temporary) {
  std::lock_guard<std::mutex> lock(PendingMutex());
  PendingTemporaries().erase(temporary);
}

}  // namespace

PendingOutputFile::PendingOutputFile(const std::string& path) : path_(path) {
  static const bool hooked = std::atexit(&RemovePendingTemporaries) == 0;
  (void)hooked;
  const size_t slash = path.rfind('/');
  const std::string folder = slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
  const std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
  std::string name = folder + "." + base + ".XXXXXX";
  std::lock_guard<std::mutex> lock(PendingMutex());
  const int descriptor = mkstemp(name.data());
  if (descriptor < 0) return;
  file_ = fdopen(descriptor, "w");
  if (file_ == nullptr) {
    close(descriptor);
    std::remove(name.c_str());
    return;
  }
  temporary_ = name;
  PendingTemporaries().insert(temporary_);
}

PendingOutputFile::~PendingOutputFile() { Discard(); }

bool PendingOutputFile::Commit() {
  if (file_ == nullptr) return false;
  const bool written = std::ferror(file_) == 0;
  const bool closed = std::fclose(file_) == 0;
  file_ = nullptr;
  // mkstemp makes the file readable by its owner alone; the output gets the mode a new file gets.
  const mode_t mask = umask(0);
  umask(mask);
  chmod(temporary_.c_str(), 0666 & ~mask);
  const bool renamed = written && closed && std::rename(temporary_.c_str(), path_.c_str()) == 0;
  if (!renamed) std::remove(temporary_.c_str());
  ForgetPendingTemporary(temporary_);
  temporary_.clear();
  return renamed;
}

void PendingOutputFile::Discard() {
  if (file_ != nullptr) std::fclose(file_);
  file_ = nullptr;
  if (temporary_.empty()) return;
  std::remove(temporary_.c_str());
  ForgetPendingTemporary(temporary_);
  temporary_.clear();
}

}  // namespace qxdk
