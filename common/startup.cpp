// Version text, whole-file reads, stream error texts and the /proc/self/stat sample.
#include "common/startup.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#include "common/build_info.h"
#include "common/report.h"
#include "runtime/base/global_config.h"
#include "runtime/base/log.h"

// The runtime's start-up steps (default hooks, stream redirection) run as constructors of its
// objects, which a static link only keeps when something refers to them. Every host program
// links this module, so it refers to both.
[[gnu::used]] static const void* const kRuntimeStartupObjects[] = {&qxdk::g_qxrt_global_config, &qxrt_stderr_detail};

namespace qxdk {

std::string GetSupportedMarchNames() { return "velna, velna2, doraq, doraq-e, doraq-k317-03"; }

std::string BuildVersionText() {
  std::string text;
  text += "version: 3.49.15\n";
  text += "runtime version: 3.15.55.0\n";
  text += std::string("build_type: ") + BuildTypeName() + "\n";
  text += "supported_march: " + GetSupportedMarchNames() + "\n";
  text += std::string("source_revision_short: ") + SourceRevisionShort() + "\n";
  text += std::string("source_revision: ") + SourceRevision() + "\n";
  text += std::string("release_type: ") + ReleaseType() + "\n";
  return text;
}

std::optional<bool> IsDevelopmentBuildText(const std::string& version_text) {
  const size_t release = version_text.find("release_type: ");
  if (release == std::string::npos) return std::nullopt;
  return version_text.find("dev", release) != std::string::npos;
}

namespace {
// strerror() may share one buffer between threads; the GNU strerror_r returns a stable text.
std::string SystemErrorText(int error_number) {
  char buffer[256] = {};
  return strerror_r(error_number, buffer, sizeof(buffer));
}
}  // namespace

std::string StreamErrorText(const std::ios& stream, int error_number) {
  if ((stream.rdstate() & (std::ios::badbit | std::ios::failbit)) != 0 && error_number != 0) {
    return SystemErrorText(error_number);
  }
  if (stream.eof()) return "Unexpected EOF";
  return "Unknown error";
}

std::string ReadFileToString(const std::string& path) {
  errno = 0;
  std::ifstream in(path, std::ios::in | std::ios::binary);
  if (!in.is_open()) {
    const int error_number = errno;
    ReportErrorAndExit("cannot open file (for reading): ", path, " ", StreamErrorText(in, error_number));
  }
  std::string content;
  char chunk[1 << 16];
  while (in.read(chunk, sizeof(chunk)) || in.gcount() > 0) {
    // Files read whole are small; a device or a pipe that never ends must not use up the memory.
    if (content.size() + static_cast<size_t>(in.gcount()) > kMaxWholeFileBytes) {
      ReportErrorAndExit("file too large (more than ", kMaxWholeFileBytes >> 20, " MiB): ", path);
    }
    content.append(chunk, static_cast<size_t>(in.gcount()));
  }
  // A path that opens but cannot be read (a directory, an I/O error) must not pass for an empty file.
  if (in.bad()) {
    const int error_number = errno;
    ReportErrorAndExit("cannot read file: ", path, " ", StreamErrorText(in, error_number));
  }
  return content;
}

namespace {
// Set at the first failure to read a stat file; later failures stay silent.
bool stat_failure_reported = false;
}  // namespace

ProcessStatSample ReadProcStatFile(const std::string& path) {
  errno = 0;
  std::ifstream in(path);
  if (!in.is_open()) {
    const int error_number = errno;
    if (!stat_failure_reported) {
      stat_failure_reported = true;
      QXDK_WARN("Fail to open ", path, " ", SystemErrorText(error_number));
    }
    return {};
  }
  std::string line;
  std::getline(in, line);

  // The command name is enclosed in parentheses and may itself hold blanks and ')', so the
  // numeric fields start after the last ')' of the line.
  int32_t pid = 0;
  bool parsed = false;
  int64_t threads = 0;
  uint64_t user_ticks = 0, system_ticks = 0, virtual_bytes = 0, resident_pages = 0;
  const size_t open = line.find('(');
  const size_t close = line.rfind(')');
  if (open != std::string::npos && close != std::string::npos && open < close) {
    std::istringstream head(line.substr(0, open));
    std::istringstream rest(line.substr(close + 1));
    head >> pid;
    char state = 0;
    int64_t ppid, pgrp, session, tty, tpgid, flags;
    uint64_t minflt, cminflt, majflt, cmajflt;
    int64_t cutime, cstime, priority, nice, itrealvalue;
    uint64_t start_time;
    rest >> state >> ppid >> pgrp >> session >> tty >> tpgid >> flags >> minflt >> cminflt >> majflt >> cmajflt >>
        user_ticks >> system_ticks >> cutime >> cstime >> priority >> nice >> threads >> itrealvalue >> start_time >>
        virtual_bytes >> resident_pages;
    parsed = !head.fail() && !rest.fail();
  }
  if (!parsed) {
    if (!stat_failure_reported) {
      stat_failure_reported = true;
      QXDK_WARN("Fail to parse the content in ", path);
    }
    return {};
  }

  const long page_size = sysconf(_SC_PAGESIZE);
  const long ticks_per_second = sysconf(_SC_CLK_TCK);
  ProcessStatSample sample;
  sample.pid = pid;
  sample.virtual_bytes = virtual_bytes;
  sample.resident_bytes = resident_pages * static_cast<uint64_t>(page_size > 0 ? page_size : 0);
  if (ticks_per_second > 0) {
    sample.user_seconds = static_cast<double>(user_ticks) / static_cast<double>(ticks_per_second);
    sample.system_seconds = static_cast<double>(system_ticks) / static_cast<double>(ticks_per_second);
  }
  sample.threads = threads;
  return sample;
}

ProcessStatSample ReadProcSelfStat() { return ReadProcStatFile("/proc/self/stat"); }

}  // namespace qxdk
