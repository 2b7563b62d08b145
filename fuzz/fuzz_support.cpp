// The shared part of the fuzz targets: the throwing report actions (user errors, the layer IR
// version report and the not-implemented reports) and the scratch directory.
#include "fuzz/fuzz_support.h"

#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <filesystem>
#include <fstream>

#include "common/report.h"
#include "qxir/layer_kinds.h"
#include "runtime/base/internal_report.h"

namespace qxdk {
namespace qxir {

// The fuzz targets' own version report: the library's one aborts, which would stop the fuzzer at
// every damaged version field. Linked in place of the library's definition.
void AbortIncompatibleVersion(const char* name, std::uint32_t registered, std::uint32_t version) {
  throw fuzz::VersionReport(FormatToString("The class ", name, " with version ", registered,
                                           " cannot deserialize incompatible version ", version));
}

}  // namespace qxir

// The fuzz targets' not-implemented reports, linked in place of the compiler's and the runtime's:
// a stage not built yet ends the run as a user error with the status of ExitNotBuiltYet, so the
// target's handler takes it like any other stop instead of the process aborting.
void FatalNotImplemented(const char* message, const char* source_id, int line) {
  ExitNotBuiltYet(message, source_id, line);
}

}  // namespace qxdk

void qxrtInternalNotImplemented(const char* what, const char* source_tag, int line) {
  qxdk::ExitNotBuiltYet(what, source_tag, line);
}

namespace qxdk {
namespace fuzz {
namespace {

// The scratch directory of one fuzz process. A process that ends normally removes it, so the
// corpus runs of every test leave nothing behind; one that stops on a finding (abort, _Exit) keeps
// it with the files the finding wrote. A forked child does not remove its parent's directory.
class ScratchDirectory {
 public:
  ScratchDirectory() : owner_(getpid()) {
    SetUserErrorHandler(&ThrowUserError);  // the handler that throws qxdk::UserError
    const char* tmp = getenv("TMPDIR");
    path_ = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/qxdk-fuzz-XXXXXX";
    if (mkdtemp(path_.data()) == nullptr || chdir(path_.c_str()) != 0) {
      std::perror("qxdk fuzz scratch directory");
      std::abort();
    }
  }
  ~ScratchDirectory() {
    if (getpid() != owner_) return;
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  ScratchDirectory(const ScratchDirectory&) = delete;
  ScratchDirectory& operator=(const ScratchDirectory&) = delete;

  const std::string& path() const { return path_; }

 private:
  pid_t owner_;
  std::string path_;
};

}  // namespace

const std::string& PrepareFuzzProcess() {
  static const ScratchDirectory directory;
  return directory.path();
}

std::string WriteScratchFile(const std::string& name, const std::uint8_t* data, std::size_t size) {
  const std::string path = PrepareFuzzProcess() + "/" + name;
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  return path;
}

FuzzArguments::FuzzArguments(const char* program, const std::uint8_t* data, std::size_t size) : words_{program} {
  std::string current;
  for (std::size_t i = 0; i < size; ++i) {
    if (data[i] == 0) {
      words_.push_back(current);
      current.clear();
    } else {
      current += static_cast<char>(data[i]);
    }
  }
  words_.push_back(current);
  for (std::string& word : words_) pointers_.push_back(word.data());
  pointers_.push_back(nullptr);
}

bool FuzzArguments::NamesCaffe() const {
  return std::any_of(words_.begin(), words_.end(), [](std::string word) {
    std::transform(word.begin(), word.end(), word.begin(), [](unsigned char c) { return std::tolower(c); });
    return word.find("caffe") != std::string::npos;
  });
}

}  // namespace fuzz
}  // namespace qxdk
