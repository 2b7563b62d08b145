// Start-up of every host program: version text, crash report and handler, '@' response files,
// and the small process utilities that the compiler shares.
#pragma once

#include <cstdint>
#include <ios>
#include <string>
#include <vector>

namespace qxdk {

/// The seven lines of the version text, each ended by a newline.
std::string BuildVersionText();

/// "velna, velna2, doraq, doraq-e, doraq-k317-03".
std::string GetSupportedMarchNames();

/// Records the working directory, the unexpanded arguments and the version text for crash reports.
/// `version_text` must stay alive for the whole process.
void PrepareCrashReport(int argc, char** argv, const char* version_text);

/// Installs the crash handler for the seven fatal signals; 0, or the error number of the first failure.
int RegisterCrashHandlers();

/// The installed handler.
void CrashSignalHandler(int signal_number);

/// Arguments after '@' expansion; `argv` points into `args` and stays valid while `args` lives.
struct ExpandedArguments {
  std::vector<std::string> args;
  std::vector<char*> argv;
  int argc = 0;
};

/// Replaces every '@file' argument by the arguments written in that file.
ExpandedArguments ExpandResponseFiles(int argc, char** argv);

/// Appends the arguments read from one response file to `out`, expanding nested '@' arguments.
void ReadResponseFile(const std::string& path, std::vector<std::string>& out);

/// The whole file; a file that cannot be opened ends the process with an "ERROR: " line, status 2.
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

ProcessStatSample ReadProcSelfStat();

}  // namespace qxdk
