// Start-up of every host program: version text, crash report and handler, '@' response files,
// and the small process utilities that the compiler shares.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ios>
#include <optional>
#include <string>
#include <vector>

namespace qxdk {

/// The seven lines of the version text, each ended by a newline.
std::string BuildVersionText();

/// The release type a version text names (BuildVersionText, or its lines joined as a packed model
/// stores them): none without "release_type: ", else whether the build is a development one, that
/// is whether "dev" occurs at or after that key. The debug records of a packed model are written and
/// read in the form this gives.
std::optional<bool> IsDevelopmentBuildText(const std::string& version_text);

/// "velna, velna2, doraq, doraq-e, doraq-k317-03".
std::string GetSupportedMarchNames();

/// Records the working directory, the unexpanded arguments and the version text for crash reports.
/// `version_text` must stay alive for the whole process. A crash also runs the debugger when the
/// environment variable QXDK_CRASH_DEBUGGER_HOST is set, not empty, and contained in HOSTNAME.
void PrepareCrashReport(int argc, char** argv, const char* version_text);

/// Installs the crash handler for the seven fatal signals; 0, or the error number of the first failure.
int RegisterCrashHandlers();

/// The installed handler.
void CrashSignalHandler(int signal_number);

/// Arguments after '@' expansion; `argv` points into `args` and stays valid while `args` lives
/// (moving the record keeps it valid, copying does not). `argv` holds `argc` pointers and a
/// terminating null pointer, like the vector given to main.
struct ExpandedArguments {
  std::vector<std::string> args;
  std::vector<char*> argv;
  int argc = 0;
};

/// Replaces every '@file' argument by the arguments written in that file. Response files nest at
/// most kMaxResponseFileDepth deep; deeper nesting ends the process with an "ERROR: " line.
inline constexpr int kMaxResponseFileDepth = 32;
ExpandedArguments ExpandResponseFiles(int argc, char** argv);

/// Appends the arguments read from one response file to `out`, expanding nested '@' arguments.
void ReadResponseFile(const std::string& path, std::vector<std::string>& out);

/// The largest file that ReadFileToString reads: 64 MiB.
inline constexpr std::size_t kMaxWholeFileBytes = std::size_t{64} << 20;

/// The whole file; a file that cannot be opened or read, or that holds more than
/// kMaxWholeFileBytes (a device such as /dev/zero never ends), ends the process with an
/// "ERROR: " line naming the file, status 2.
std::string ReadFileToString(const std::string& path);

/// The reason text for a failed file stream.
std::string StreamErrorText(const std::ios& stream, int error_number);

/// A sample of the process's own memory and CPU use from /proc/self/stat.
struct ProcessStatSample {
  int32_t pid = 0;
  uint64_t virtual_bytes = 0;
  uint64_t resident_bytes = 0;
  double user_seconds = 0;
  double system_seconds = 0;
  int64_t threads = 0;
};

/// Reads /proc/self/stat. A failure gives a zero sample; only the first failure in the process
/// writes a warning. Meant for one thread at a time.
ProcessStatSample ReadProcSelfStat();

/// The same sample from any file in the /proc/<pid>/stat format, sharing the failure mark.
ProcessStatSample ReadProcStatFile(const std::string& path);

}  // namespace qxdk
