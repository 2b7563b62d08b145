// The crash report: header once per process, a stack trace per signal, the previous
// disposition afterwards and the debugger only on the configured hosts.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include "common/startup.h"
#include "testsupport/child_process.h"

namespace qxdk {
namespace {

// Each case runs in a forked child, so the process-wide crash context of this test program
// stays empty and every child starts from a fresh one.

volatile sig_atomic_t handled_signals = 0;
// Returning from here is what lets a child outlive its raise(). The counter is a volatile
// sig_atomic_t, a type a handler may write, and each forked child counts in its own copy.
void CountingHandler(int) { handled_signals = handled_signals + 1; }

// Gives an empty string when getcwd fails, for example on a path that does not fit the buffer with
// its terminator.
std::string CurrentDirectory() {
  char buffer[4096];
  return getcwd(buffer, sizeof(buffer)) != nullptr ? buffer : "";
}

// With no PrepareCrashReport call there is no header to write, so the output must start at the
// trace line.
TEST(CrashHandlerTest, CrashBeforePrepareWritesOnlyTheTrace) {
  const ChildResult r = RunInChild([] {
    RegisterCrashHandlers();
    raise(SIGSEGV);
  });
  EXPECT_EQ(r.signal, SIGSEGV);
  // rfind with start position 0 can match at the very beginning alone, which makes this a prefix
  // test.
  EXPECT_EQ(r.output.rfind("----Stack Trace----\n", 0), 0u) << r.output;
  EXPECT_EQ(r.output.find("working directory"), std::string::npos) << r.output;
  EXPECT_EQ(r.output.find("executable"), std::string::npos) << r.output;
  EXPECT_NE(r.output.find("[0x"), std::string::npos) << "no frame in:\n" << r.output;
}

TEST(CrashHandlerTest, EverySignalIsReportedAndThenEndsTheProcess) {
  for (int signal_number : {SIGILL, SIGABRT, SIGFPE, SIGSEGV, SIGPIPE, SIGBUS, SIGSYS}) {
    const ChildResult r = RunInChild([signal_number] {
      // A failed registration leaves through exit code 3, so it shows up as a missing signal below
      // and not as a crash without a report.
      if (RegisterCrashHandlers() != 0) _exit(3);
      raise(signal_number);
      _exit(4);  // not reached: the default disposition ends the process
    });
    EXPECT_EQ(r.signal, signal_number) << strsignal(signal_number) << "\n" << r.output;
    // Exactly one trace: when the signal is delivered again under the previous disposition, it
    // must not pass through the crash handler a second time.
    EXPECT_EQ(CountOccurrences(r.output, "----Stack Trace----\n"), 1) << strsignal(signal_number);
  }
}

TEST(CrashHandlerTest, HeaderOnceAndTraceForEverySignal) {
  const std::string cwd = CurrentDirectory();
  const ChildResult r = RunInChild([] {
    // Earlier handlers that return: the crash handler chains to them and the process lives on.
    signal(SIGSEGV, CountingHandler);
    // Both handlers are installed before RegisterCrashHandlers, since the crash handler chains to
    // the disposition it finds at registration.
    signal(SIGPIPE, CountingHandler);
    // argv holds char*, so the words are writable arrays and not literals; static storage keeps
    // them valid until the child ends.
    static char arg0[] = "prog", arg1[] = "--flag", arg2[] = "@args.rsp";
    static char* argv[] = {arg0, arg1, arg2, nullptr};
    PrepareCrashReport(3, argv, "version: line one\nsecond line\n");
    if (RegisterCrashHandlers() != 0) _exit(3);
    raise(SIGSEGV);
    raise(SIGPIPE);
    fprintf(stderr, "handled %d\n", static_cast<int>(handled_signals));
  });
  // The version text already ends in a newline, so the next "\n" makes the blank line. The
  // arguments follow one per line, and @args.rsp appears as it was passed, not expanded.
  const std::string header = "version: line one\nsecond line\n\nworking directory: " + cwd +
                             "\nexecutable: prog\n\nprog\n--flag\n@args.rsp\n----Stack Trace----\n";
  EXPECT_EQ(r.exit_code, 0) << r.output;
  // substr from 0 accepts an output shorter than the header, so a truncated report fails the
  // comparison instead of throwing.
  EXPECT_EQ(r.output.substr(0, header.size()), header);
  EXPECT_EQ(CountOccurrences(r.output, "----Stack Trace----\n"), 2) << r.output;
  EXPECT_EQ(CountOccurrences(r.output, "working directory: "), 1) << r.output;
  EXPECT_EQ(CountOccurrences(r.output, "version: line one"), 1) << r.output;
  const std::string tail = "handled 2\n";
  // Must be fatal: for a shorter output the subtraction below would wrap around and substr would
  // throw.
  ASSERT_GE(r.output.size(), tail.size());
  EXPECT_EQ(r.output.substr(r.output.size() - tail.size()), tail);
}

// The second registration finds the crash handler itself installed. If that were kept as the
// earlier disposition, the handler would chain to itself and never reach CountingHandler.
TEST(CrashHandlerTest, InstallingTwiceStillReachesTheEarlierHandler) {
  const ChildResult r = RunInChild(
      [] {
        signal(SIGSEGV, CountingHandler);
        RegisterCrashHandlers();
        RegisterCrashHandlers();
        raise(SIGSEGV);
        // Exit code 0 needs exactly one call of CountingHandler; no call or two calls give 5.
        _exit(handled_signals == 1 ? 0 : 5);
      },
      5);
  EXPECT_EQ(r.signal, 0) << "the handler did not end (signal " << r.signal << ")";
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(CountOccurrences(r.output, "----Stack Trace----\n"), 1);
}

// The debugger section needs both variables set and the fragment contained in the host name: "lab"
// occurs in build7.lab.example.com but not in build7.office.example.com.
TEST(CrashHandlerTest, DebuggerRunsOnlyOnConfiguredHosts) {
  struct Case {
    const char* name;
    const char* fragment;   // nullptr: unset
    const char* host_name;  // nullptr: unset
    bool want_debugger;
  };
  const Case kCases[] = {
      {"fragment unset", nullptr, "build7.lab.example.com", false},
      {"fragment empty", "", "build7.lab.example.com", false},
      {"host name unset", "lab", nullptr, false},
      {"fragment not in host name", "lab", "build7.office.example.com", false},
      {"fragment inside host name", "lab", "build7.lab.example.com", true},
      {"fragment is the host name", "build7", "build7", true},
  };
  const std::string marker = "\n\n----Demangled stack trace----\n";
  for (const Case& c : kCases) {
    const ChildResult r = RunInChild([&c] {
      // The environment is changed inside the child, so no case leaks into the next one or into
      // the test program.
      if (c.fragment != nullptr) {
        setenv("QXDK_CRASH_DEBUGGER_HOST", c.fragment, 1);
      } else {
        unsetenv("QXDK_CRASH_DEBUGGER_HOST");
      }
      if (c.host_name != nullptr) {
        setenv("HOSTNAME", c.host_name, 1);
      } else {
        unsetenv("HOSTNAME");
      }
      // No debugger can be found, so the case stays fast and shows only what the handler writes.
      setenv("PATH", "/nonexistent-qxdk-test-dir", 1);
      static char arg0[] = "prog";
      static char* argv[] = {arg0, nullptr};
      PrepareCrashReport(1, argv, nullptr);
      RegisterCrashHandlers();
      raise(SIGSEGV);
    });
    EXPECT_EQ(r.signal, SIGSEGV) << c.name << "\n" << r.output;
    EXPECT_EQ(r.output.rfind("working directory: ", 0), 0u) << c.name << ": no version text, no blank line";
    const size_t trace = r.output.find("----Stack Trace----\n");
    const size_t debugger = r.output.find(marker);
    // The section title is expected even though PATH leads to no debugger, so the outcome depends
    // on the host condition and not on an installed program.
    EXPECT_EQ(debugger != std::string::npos, c.want_debugger) << c.name << "\n" << r.output;
    if (c.want_debugger) {
      EXPECT_LT(trace, debugger) << c.name;
    }
  }
}

TEST(CrashHandlerTest, DebuggerGetsTheBatchArgumentsOnStandardError) {
  // A stand-in debugger that prints each argument it receives on its own line.
  std::string dir = ::testing::TempDir() + "qxdk_gdb_XXXXXX";
  // mkdtemp overwrites the six X characters in place, so dir holds the real directory name from
  // here on.
  ASSERT_NE(mkdtemp(dir.data()), nullptr);
  const std::string script = dir + "/gdb";
  {
    // The inner block closes the stream before the child starts. Otherwise text could still sit in
    // the buffer, and Linux refuses to execute a file that is open for writing.
    std::ofstream out(script);
    out << "#!/bin/sh\nfor a in \"$@\"; do printf 'arg:%s\\n' \"$a\"; done\n";
  }
  // Without the execute bits the script could not be run as a program.
  ASSERT_EQ(chmod(script.c_str(), 0755), 0);
  // readlink writes no terminator; the zeroed array and the byte held back supply it. The link is
  // read in the parent, but a forked child runs the same executable.
  char exe[4096] = {};
  ASSERT_GT(readlink("/proc/self/exe", exe, sizeof(exe) - 1), 0);

  const ChildResult r = RunInChild([&dir] {
    setenv("QXDK_CRASH_DEBUGGER_HOST", "lab", 1);
    setenv("HOSTNAME", "build7.lab.example.com", 1);
    setenv("PATH", dir.c_str(), 1);
    PrepareCrashReport(0, nullptr, nullptr);
    RegisterCrashHandlers();
    // The child reports its own process id, which the parent needs for the last expected debugger
    // argument.
    fprintf(stderr, "pid:%d\n", static_cast<int>(getpid()));
    raise(SIGSEGV);
  });
  // Cleanup comes before the assertions, because a failing ASSERT returns from the test at once.
  unlink(script.c_str());
  rmdir(dir.c_str());

  EXPECT_EQ(r.signal, SIGSEGV) << r.output;
  const size_t pid_at = r.output.find("pid:");
  ASSERT_NE(pid_at, std::string::npos) << r.output;
  // Skips the four characters of "pid:" and stops before the newline: for "pid:123\n" at position
  // 0 the length is 7 - 0 - 4 = 3.
  const std::string pid = r.output.substr(pid_at + 4, r.output.find('\n', pid_at) - pid_at - 4);
  // The script prints one line per argument, so this also shows that "thread" and "bt" each arrive
  // as a separate word after their own -ex.
  const std::string want = std::string("\n\n----Demangled stack trace----\n") +
                           "arg:--batch\narg:-n\narg:-ex\narg:thread\n"
                           "arg:-ex\narg:bt\narg:" +
                           exe + "\narg:" + pid + "\n";
  EXPECT_NE(r.output.find(want), std::string::npos) << r.output;
  EXPECT_EQ(r.output.find("auto-load"), std::string::npos) << "the auto-load safe path is never widened";
}

}  // namespace
}  // namespace qxdk
