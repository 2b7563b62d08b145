// Runs a piece of test code in a forked child and collects what it wrote and how it ended.
#include "testsupport/child_process.h"

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <regex>

namespace qxdk {

ChildResult RunInChild(const std::function<void()>& body, unsigned timeout_seconds) {
  ChildResult result;
  int fds[2];
  if (pipe(fds) != 0) {
    result.output = "pipe failed";
    return result;
  }
  // Text still buffered at the fork would be copied into the child, whose own flush would then
  // send it into the pipe as the child's output.
  std::cout.flush();
  std::cerr.flush();
  std::fflush(nullptr);
  const pid_t child = fork();
  if (child < 0) {
    close(fds[0]);
    close(fds[1]);
    result.output = "fork failed";
    return result;
  }
  if (child == 0) {
    close(fds[0]);
    dup2(fds[1], STDOUT_FILENO);
    dup2(fds[1], STDERR_FILENO);
    close(fds[1]);
    // A forked child inherits signal dispositions, so the default is restored to let the alarm
    // kill it. The alarm is set here because fork does not pass one on; 0 seconds sets no limit.
    signal(SIGALRM, SIG_DFL);
    alarm(timeout_seconds);
    // An exception that leaves the body ends the child as it ends a program (std::terminate),
    // instead of unwinding into the copy of the parent's code it was forked from.
    [&]() noexcept { body(); }();
    std::cout.flush();
    std::cerr.flush();
    std::fflush(nullptr);
    // Skips the exit handlers and static destructors copied from the parent, which is why the
    // streams are flushed by hand above.
    _exit(0);
  }
  // While the parent held its own write end, the read loop would never see the end of the pipe.
  close(fds[1]);
  char buffer[4096];
  // Drains the pipe before waiting: a child that fills it would block in its write and never exit.
  for (;;) {
    const ssize_t n = read(fds[0], buffer, sizeof(buffer));
    if (n > 0) {
      result.output.append(buffer, static_cast<size_t>(n));
    } else if (n == 0 || errno != EINTR) {
      break;
    }
  }
  close(fds[0]);
  int status = 0;
  struct rusage usage {};
  while (wait4(child, &status, 0, &usage) < 0 && errno == EINTR) {
  }
  // Seconds and microseconds are summed apart: 1 s 250000 us of user time and 500000 us of system
  // time give 1.75.
  result.cpu_seconds = static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
                       static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
  // At most one of these applies, and the other field keeps its default: a timeout leaves
  // exit_code at -1 and signal at SIGALRM.
  if (WIFEXITED(status)) result.exit_code = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) result.signal = WTERMSIG(status);
  return result;
}

ChildResult RunMainInChild(const std::function<int(int, char**)>& main, std::vector<std::string> arguments,
                           unsigned timeout_seconds) {
  return RunInChild(
      [&] {
        // The pointers refer into the by-value argument strings, so main may modify them. The
        // closing null is not counted in argc.
        std::vector<char*> argv;
        for (std::string& argument : arguments) argv.push_back(argument.data());
        argv.push_back(nullptr);
        const int status = main(static_cast<int>(argv.size() - 1), argv.data());
        std::fflush(stdout);
        // Ends the child here, so RunInChild's own flushes and its status 0 are not reached.
        std::_Exit(status);
      },
      timeout_seconds);
}

ReportedPlace InternalErrorPlace(const std::function<void()>& body, const std::string& source) {
  ReportedPlace place;
  const ChildResult child = RunInChild(body);
  std::smatch match;
  if (!std::regex_search(child.output, match, std::regex("(file=[0-9a-f]{40}):([0-9]+), in <>, internal error: "))) {
    return place;
  }
  place.source_id = match[1];
  place.line = std::stoi(match[2]);
  std::ifstream in(std::string(QXDK_SOURCE_DIR) + "/" + source);
  std::string text;
  for (int i = 0; i < place.line && std::getline(in, text); ++i) {
  }
  if (in) place.line_text = text;
  return place;
}

int CountOccurrences(const std::string& text, const std::string& needle) {
  int count = 0;
  // Resumes after the whole match, so "aa" occurs twice in "aaaa". The needle must not be empty,
  // or the position would never advance.
  for (size_t pos = text.find(needle); pos != std::string::npos; pos = text.find(needle, pos + needle.size())) {
    ++count;
  }
  return count;
}

}  // namespace qxdk
