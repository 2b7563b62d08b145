// The timing record that `--time` appends after a successful run.
#include "compiler/time_record.h"

#include <sys/resource.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "common/report.h"

namespace qxdk {

namespace {

// Builds the one-line timing record of a run and writes it out. WriteTimeRecord takes the program
// name from argv[0] and the CPU times from getrusage, then either prints a short form to the
// standard error stream or appends a longer form with the arguments to a file. Failures to read
// the times or to write the file do not end the process. The request itself lives in one
// process-wide object that the command line fills in and main reads later.
constexpr size_t kMaxPathText = 4096;

// The first argument's last path component without its last extension, at most 4096 bytes.
std::string ProgramName(const char* argv0) {
  std::string arg(argv0, strnlen(argv0, kMaxPathText));
  const size_t slash = arg.find_last_of("/\\");
  // "/opt/bin/tool.1.exe" becomes "tool.1.exe" here and "tool.1" below, since only the last
  // extension goes. A name whose only dot comes first, such as ".tool", ends up empty.
  std::string base = slash == std::string::npos ? arg : arg.substr(slash + 1);
  const size_t dot = base.rfind('.');
  if (dot != std::string::npos) base.resize(dot);
  return base;
}

// User and system time of the whole process, all threads included, in seconds; both are 0 when
// getrusage fails, so the record is still written.
void CpuSeconds(double* user, double* system) {
  struct rusage usage;
  if (getrusage(RUSAGE_SELF, &usage) != 0) {
    *user = 0;
    *system = 0;
    return;
  }
  *user = static_cast<double>(usage.ru_utime.tv_sec) + static_cast<double>(usage.ru_utime.tv_usec) / 1e6;
  *system = static_cast<double>(usage.ru_stime.tv_sec) + static_cast<double>(usage.ru_stime.tv_usec) / 1e6;
}

}  // namespace

// Returns the same object on each call, built on the first one, so what one caller sets another
// reads.
TimeRecordRequest& GetTimeRecordRequest() {
  static TimeRecordRequest request;
  return request;
}

void WriteTimeRecord(const std::string& path, int argc, char** argv, double consumed_seconds) {
  QXDK_ASSERT((argc > 0) && (strnlen(argv[0], 4096) > 0));
  const std::string name = ProgramName(argv[0]);
  double user = 0;
  double system = 0;
  CpuSeconds(&user, &system);

  const std::string file_path = path.substr(0, strnlen(path.c_str(), kMaxPathText));
  if (file_path.empty()) {
    // This form puts the name first and leaves out the arguments, unlike the line written to a
    // file.
    std::fprintf(stderr, "# %s %.3f %.3f %.3f\n", name.c_str(), consumed_seconds, user, system);
    return;
  }
  // Append mode creates a missing file and keeps the records of earlier runs.
  FILE* file = std::fopen(file_path.c_str(), "a+");
  if (file == nullptr) {
    std::fprintf(stderr, "Fail to open %s for writing: %s\n", file_path.c_str(), std::strerror(errno));
    return;
  }
  // Unbuffered, so that a failing piece is reported when it is written, not at close.
  std::setvbuf(file, nullptr, _IONBF, 0);
  // fprintf returns a negative count on failure. The failure is only reported, and the remaining
  // pieces are still tried.
  const auto report_failure = [&](int written) {
    if (written < 0) std::fprintf(stderr, "Fail to write to %s: %s\n", file_path.c_str(), std::strerror(errno));
  };
  report_failure(std::fprintf(file, "# %.3f %.3f %.3f %s", consumed_seconds, user, system, name.c_str()));
  for (int i = 1; i < argc; ++i) {
    QXDK_ASSERT(argv[i]);
    report_failure(std::fprintf(file, " %s", argv[i]));
  }
  report_failure(std::fprintf(file, "\n"));
  // The -1 stands in for a failed write, so a close error gets the same message.
  if (std::fclose(file) != 0) report_failure(-1);
}

}  // namespace qxdk
