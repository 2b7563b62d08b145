// Runs a piece of test code in a forked child and collects what it wrote and how it ended.
#pragma once

#include <functional>
#include <string>
#include <vector>

namespace qxdk {

struct ChildResult {
  std::string output;      // standard output and standard error, interleaved as written
  int exit_code = -1;      // when the child exited, else -1
  int signal = 0;          // when a signal ended the child, else 0
  double cpu_seconds = 0;  // the processor time the child and its threads used, user and system
};

/// Forks, runs `body` in the child with descriptors 1 and 2 on one pipe, and ends the child with
/// status 0 when `body` returns; an exception that leaves `body` ends it through std::terminate. A child still running
/// after `timeout_seconds` is killed by SIGALRM, so a hang shows as that signal instead of a stuck test.
ChildResult RunInChild(const std::function<void()>& body, unsigned timeout_seconds = 10);

/// Runs `main(argc, argv)` over `arguments` (the program's name first) in a forked child, which
/// flushes standard output and exits with the status `main` returns.
ChildResult RunMainInChild(const std::function<int(int, char**)>& main, std::vector<std::string> arguments,
                           unsigned timeout_seconds = 120);

/// Where an internal-error report says it was raised.
struct ReportedPlace {
  std::string source_id;  // "file=" and 40 hexadecimal digits; empty when no report was found
  int line = 0;
  std::string line_text;  // that line of `source`, empty when the file has no such line
};

/// Runs `body` in a child that must end with an internal-error report, and reads the identifier
/// and line the report names; `line_text` is the text of that line in `source` (a path relative
/// to the source tree), the file the check is expected to be written in.
ReportedPlace InternalErrorPlace(const std::function<void()>& body, const std::string& source);

/// Number of non-overlapping occurrences of `needle` in `text`.
int CountOccurrences(const std::string& text, const std::string& needle);

}  // namespace qxdk
