// The runtime's log lines, time stamps, error traces, log level and stream redirection.
#include "runtime/base/log.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <stdio.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "runtime/base/status.h"
#include "testsupport/scoped_temp_dir.h"

// Checks what the runtime writes by catching it: captures for stdout and stderr, a custom stream
// that can refuse writes, and separate processes for paths that abort. The start-up tests run this
// same program again with a marker variable set; a constructor in that child writes through the
// runtime's streams and exits before main, and the parent then reads the files left behind. Log
// level and environment are shared by the whole process, so tests that change them put them back
// before later tests run.
extern char** environ;

namespace qxdk {
namespace {

// When this test program is started by StartupTest below, it writes through the runtime's streams
// as soon as the runtime's own start-up steps have run, and ends before main.
__attribute__((constructor(200))) void ActAsStartupChild() {
  // Lower priority numbers run first and ordinary static objects are built later, so globals such
  // as kAbortTrailer do not exist yet here; the code below keeps to C strings and runtime calls.
  if (std::getenv("QXRT_TEST_STARTUP_CHILD") == nullptr) return;
  StderrPrintLine("runtime error line");
  qxrtInternalReportError(qxrtErrorIllegalLayout, "file=abc", 12);
  // At the default log level 0 this level-1 line must not be printed, so the parent expects only
  // the line after it in the output file.
  qxrtLogAtLevel(1, 0, GetStdoutDetail(), 1, "f", "file=abc", "level one line\n");
  std::fputs("runtime output line\n", GetStdoutDetail());
  // _exit does not flush stdio buffers, so without this the line could be lost.
  std::fflush(GetStdoutDetail());
  // Code 3 tells the parent that at least one of the two streams was not redirected.
  _exit(qxrt_stderr_detail != nullptr && qxrt_stdout_detail != nullptr ? 0 : 3);
}

// The last two groups are the milliseconds and the microseconds left over, so 4005 microseconds
// read as 004:005.
const char kStamp[] = "\\[[0-9]{2}:[0-9]{2}:[0-9]{2}:[0-9]{3}:[0-9]{3}\\]";

// A device test program runs under an emulator, which writes one line of its own to the error
// stream of a program that SIGABRT ends; a host program's stream ends with the runtime's text.
const std::string kAbortTrailer =
    std::string(QXDK_TEST_EMULATOR).empty() ? "" : "qemu: uncaught target signal 6 \\(Aborted\\) - core dumped\n";

std::string Pid() { return std::to_string(getpid()); }

// 3723 seconds are 01:02:03 UTC, which gives 09:02:03 once eight hours are added. At 16:00 the sum
// is 24, so the hour has to wrap to 00.
TEST(LogTimeTest, StampIsUtcPlusEight) {
  struct Case {
    const char* name;
    int64_t seconds;
    int64_t microseconds;
    const char* want;
  };
  const Case kCases[] = {
      {"01:02:03.004005 UTC", 3723, 4005, "[09:02:03:004:005]"},
      {"16:00 UTC is midnight of the next day", 16 * 3600, 0, "[00:00:00:000:000]"},
      {"last microsecond of a UTC day", 86399, 999999, "[07:59:59:999:999]"},
      {"2030-06-15 23:45:06.000789 UTC", 1907711106, 789, "[07:45:06:000:789]"},
  };
  for (const auto& c : kCases) {
    char buffer[kQxrtTimeStampSize];
    // With the buffer filled beforehand, the terminator can only come from the formatter and not
    // from a zero that was already there.
    std::memset(buffer, 'x', sizeof buffer);
    char* end = qxrtInternalFormatTimeAt(buffer, c.seconds, c.microseconds);
    EXPECT_STREQ(buffer, c.want) << c.name;
    // The returned pointer is at the terminator, where a caller can go on writing.
    EXPECT_EQ(end, buffer + std::strlen(c.want)) << c.name;
    EXPECT_EQ(*end, '\0') << c.name;
  }
}

TEST(LogTimeTest, LocalTimeZoneDoesNotMatter) {
  const char* old_tz = std::getenv("TZ");
  // The text is copied because the setenv below may invalidate the pointer that getenv returned.
  const std::string saved = old_tz != nullptr ? old_tz : "";
  setenv("TZ", "EST5EDT", 1);
  tzset();
  // The hour can turn while the stamp is being made, so the times before and after it are both
  // taken and either hour is accepted.
  const time_t before = time(nullptr);
  char buffer[kQxrtTimeStampSize];
  qxrtInternalFormatTime(buffer);
  const time_t after = time(nullptr);
  // An unset TZ and an empty one mean different things to the C library, so a variable that was
  // not there is removed, not set to an empty string.
  if (old_tz != nullptr)
    setenv("TZ", saved.c_str(), 1);
  else
    unsetenv("TZ");
  tzset();
  ASSERT_TRUE(std::regex_match(buffer, std::regex(kStamp))) << buffer;
  // atoi starts behind the opening bracket and stops at the first colon. The expected hour is the
  // count of hours since the epoch plus 8, modulo 24.
  const int hour = std::atoi(buffer + 1);
  EXPECT_TRUE(hour == (before / 3600 + 8) % 24 || hour == (after / 3600 + 8) % 24) << buffer;
}

TEST(LogLineTest, PrefixAndMessage) {
  const std::string tid = std::to_string(syscall(SYS_gettid));
  ::testing::internal::CaptureStderr();
  // The leading 1 asks for the prefix, and a null stream stands for standard error. With 0 below,
  // the message goes out exactly as formatted.
  qxrtInternalWriteLogLine(1, nullptr, 42, "qxrtSomeFunction", "file=abc", "value %d of %s\n", 7, "x");
  const std::string with_prefix = ::testing::internal::GetCapturedStderr();
  const std::string want =
      std::string("^") + kStamp + " pid=" + Pid() + " tid=" + tid +
      " \\[QXRT 3\\.15\\.55\\.0\\] \\(line 42 in qxrtSomeFunction from file=abc\\) value 7 of x\n$";
  EXPECT_TRUE(std::regex_match(with_prefix, std::regex(want))) << with_prefix;

  ::testing::internal::CaptureStderr();
  qxrtInternalWriteLogLine(0, nullptr, 42, "qxrtSomeFunction", "file=abc", "no newline is added");
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "no newline is added");
}

// A stream whose writes fail while they hold a chosen text, with a chosen error number.
struct FailingSink {
  // A text and the error number at the same index form one rule; a null text switches its rule
  // off.
  const char* fail_if_holds[2];
  int error_number[2];
  std::string written;
};

// The data has a length and no terminator, so it is copied before the search. The first rule that
// matches refuses the chunk and leaves it out of written.
ssize_t SinkWrite(void* cookie, const char* data, size_t size) {
  auto* sink = static_cast<FailingSink*>(cookie);
  const std::string chunk(data, size);
  for (int i = 0; i < 2; ++i) {
    if (sink->fail_if_holds[i] != nullptr && chunk.find(sink->fail_if_holds[i]) != std::string::npos) {
      errno = sink->error_number[i];
      return -1;
    }
  }
  sink->written += chunk;
  return static_cast<ssize_t>(size);
}

// The prefix and the message are written separately and either may fail. If the prefix fails with
// ENOSPC and the message with EIO, the note names the input/output error.
TEST(LogLineTest, FailedWriteIsNotedOnTheSameStream) {
  struct Case {
    const char* name;
    FailingSink sink;
    const char* want_note;  // null: no note
  };
  const Case kCases[] = {
      {"nothing fails", {{nullptr, nullptr}, {0, 0}, ""}, nullptr},
      {"message fails", {{"payload", nullptr}, {EIO, 0}, ""}, "fail to print to the log file: Input/output error"},
      {"prefix fails",
       {{"[QXRT ", nullptr}, {ENOSPC, 0}, ""},
       "fail to print to the log file: No space left on device"},
      {"both fail, the message's reason wins",
       {{"[QXRT ", "payload"}, {ENOSPC, EIO}, ""},
       "fail to print to the log file: Input/output error"},
  };
  for (const auto& c : kCases) {
    // The sink is copied because the stream changes it, and the copy has to live until fclose.
    FailingSink sink = c.sink;
    FILE* stream = fopencookie(&sink, "w", cookie_io_functions_t{nullptr, SinkWrite, nullptr, nullptr});
    ASSERT_NE(stream, nullptr);
    // Without a buffer each write reaches the sink at once. With one, prefix and message could
    // arrive together at fclose, too late for the logger to see the failure.
    setvbuf(stream, nullptr, _IONBF, 0);
    qxrtInternalWriteLogLine(1, stream, 1, "f", "file=abc", "payload\n");
    std::fclose(stream);
    const bool noted = sink.written.find("fail to print") != std::string::npos;
    if (c.want_note == nullptr) {
      EXPECT_FALSE(noted) << c.name << ": " << sink.written;
      EXPECT_NE(sink.written.find("[QXRT 3.15.55.0]"), std::string::npos) << c.name;
    } else {
      EXPECT_NE(sink.written.find(c.want_note), std::string::npos) << c.name << ": " << sink.written;
    }
  }
}

// A line is printed when its level is not above the log level: 2 passes at 2, 3 does not, and at
// -1 even level 0 is silent. qxrtInternalWriteLogLine ignores the level, so its line appears in
// every case.
TEST(LogLevelTest, LeveledLinesFollowTheLogLevel) {
  EXPECT_EQ(qxrtInternalGetLogLevel(), 0);
  struct Case {
    const char* name;
    const char* env;  // QXRT_LOG_LEVEL, null when unset
    int line_level;
    bool printed;
  };
  const Case kCases[] = {
      {"level 0 prints at the default level", nullptr, 0, true},
      {"level 1 stays silent at the default level", nullptr, 1, false},
      {"level 2 prints at level 2", "2", 2, true},
      {"level 3 stays silent at level 2", "2", 3, false},
      {"a negative level silences level 0", "-1", 0, false},
  };
  for (const auto& c : kCases) {
    if (c.env != nullptr)
      setenv("QXRT_LOG_LEVEL", c.env, 1);
    else
      unsetenv("QXRT_LOG_LEVEL");
    ::testing::internal::CaptureStdout();
    // Each call reads the variable again and prints its notice on standard output, even when the
    // level is negative.
    EXPECT_EQ(qxrtSetLogLevel(), 0) << c.name;
    const std::string note = ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(note,
              std::string("[QXRT] set log level as ") + (c.env != nullptr ? c.env : "0") + ". version = 3.15.55.0\n")
        << c.name;
    ::testing::internal::CaptureStderr();
    qxrtLogAtLevel(c.line_level, 0, nullptr, 1, "f", "file=abc", "leveled\n");
    qxrtInternalWriteLogLine(0, nullptr, 1, "f", "file=abc", "always\n");
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), c.printed ? "leveled\nalways\n" : "always\n") << c.name;
  }
  unsetenv("QXRT_LOG_LEVEL");
  ::testing::internal::CaptureStdout();
  // A call with the variable unset returns the level to 0, which the redirect tests below count
  // on.
  qxrtSetLogLevel();
  ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(qxrtInternalGetLogLevel(), 0);
}

TEST(ErrorTraceTest, LinesOnTheErrorStream) {
  ::testing::internal::CaptureStderr();
  StderrPrintLine("some text");
  StderrPrintInt(-5);
  qxrtInternalReportError(qxrtErrorIllegalLayout, "file=abc", 12);
  // 67 stands for a number without a known name, which is still reported, under a general name.
  qxrtInternalReportError(67, "file=abc", 13);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "some text\n-5\nqxrtErrorIllegalLayout 3.15.55 file=abc 12\nqxrtUnknownError 3.15.55 file=abc 13\n");
}

TEST(ErrorTraceDeathTest, FatalCheckPrintsThreeLinesAndAborts) {
  // The statement runs in a child process, so the abort does not end the test program. The pattern
  // is anchored at both ends, so nothing besides the three lines and the emulator's trailer may
  // appear.
  EXPECT_EXIT(RuntimeFatalCheck(qxrtErrorIllegalLayout, "file=abc", 1067), ::testing::KilledBySignal(SIGABRT),
              "^qxrtErrorIllegalLayout\nfile=abc\n1067\n" + kAbortTrailer + "$");
  EXPECT_EXIT(QXRT_FATAL_CHECK(1 + 1 == 3, qxrtErrorInvalidRoi), ::testing::KilledBySignal(SIGABRT),
              "^qxrtErrorInvalidRoi\nfile=[0-9a-f]{40}\n[0-9]+\n" + kAbortTrailer + "$");
}

TEST(ErrorTraceTest, FatalCheckPassesWhenTheConditionHolds) {
  ::testing::internal::CaptureStderr();
  QXRT_FATAL_CHECK(1 + 1 == 2, qxrtErrorInvalidRoi);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
}

// initQxrtLogFile is told which variable to read, so these tests use one of their own and leave
// the real stream variables alone.
constexpr char kTestVariable[] = "QXRT_TEST_LOG_FILE";

// A doubled percent sign is not an escape: in "x%d%%p.log" the first of the two signs stays and
// the second forms a marker with the p.
TEST(RedirectTest, ProcessIdReplacesEveryMarker) {
  ScopedTempDir dir;
  struct Case {
    const char* name;
    std::string value;
    std::string want;
  };
  const std::string pid = Pid();
  const Case kCases[] = {
      {"one marker", "rt_%p.log", "rt_" + pid + ".log"},
      {"two markers", "a%p_b%p.log", "a" + pid + "_b" + pid + ".log"},
      {"adjacent markers", "%p%p", pid + pid},
      {"no marker", "plain.log", "plain.log"},
      {"other percent signs stay", "x%d%%p.log", "x%d%" + pid + ".log"},
  };
  for (const auto& c : kCases) {
    setenv(kTestVariable, dir.File(c.value).c_str(), 1);
    FILE* slot = nullptr;
    ::testing::internal::CaptureStdout();
    initQxrtLogFile(kTestVariable, &slot);
    // The notice naming the file is a level-1 line, so it is not printed at level 0.
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "") << c.name;
    ASSERT_NE(slot, nullptr) << c.name;
    std::fputs("written", slot);
    // The opened stream is left in the slot for the caller, so the test closes it, which also
    // flushes the text before the file is read.
    std::fclose(slot);
    EXPECT_EQ(ReadTestFile(dir.File(c.want)), "written") << c.name;
  }
  unsetenv(kTestVariable);
}

// An unset variable is no error: nothing is opened and the slot keeps its value.
TEST(RedirectTest, UnsetVariableLeavesTheSlotAlone) {
  unsetenv(kTestVariable);
  FILE* slot = nullptr;
  initQxrtLogFile(kTestVariable, &slot);
  EXPECT_EQ(slot, nullptr);
}

TEST(RedirectDeathTest, UnopenablePathAborts) {
  ScopedTempDir dir;
  // The time stamp can be left out because a death-test pattern may match anywhere in the output.
  const std::string head =
      std::string("pid=[0-9]+ tid=[0-9]+ \\[QXRT 3\\.15\\.55\\.0\\] \\(line [0-9]+ in initQxrtLogFile ") +
      "from file=[0-9a-f]{40}\\) Fail to open QXRT_TEST_LOG_FILE=";
  std::string long_value = dir.File("");
  // The 20 characters held back are the ten x and the five two-character markers. With a
  // five-digit process id the markers grow from 10 characters to 25, taking the path from 4095 to
  // 4110.
  long_value += std::string(4095 - long_value.size() - 20, 'a') + std::string(10, 'x');
  long_value += "%p%p%p%p%p";  // 4095 characters that grow past the limit when the markers expand
  struct Case {
    const char* name;
    std::string value;
    std::string want;
  };
  const Case kCases[] = {
      {"missing directory", dir.File("missing/rt_%p.log"),
       head + dir.path() + "/missing/rt_[0-9]+\\.log: No such file or directory" + kAbortTrailer + "$"},
      {"expansion too long", long_value, head + ".*xxxxxxxxxx[0-9]+: File name too long" + kAbortTrailer + "$"},
      {"value too long", std::string(5000, 'v'), head + "v+: File name too long" + kAbortTrailer + "$"},
  };
  for (const auto& c : kCases) {
    // The variable is set inside the child process, so the parent's environment needs no clean-up.
    EXPECT_EXIT(
        {
          setenv(kTestVariable, c.value.c_str(), 1);
          FILE* slot = nullptr;
          initQxrtLogFile(kTestVariable, &slot);
        },
        ::testing::KilledBySignal(SIGABRT), c.want)
        << c.name;
  }
}

// Starts this test program again with `extra` in its environment and its standard error in
// `stderr_path`; returns its wait status and its process id. A device test program runs under an
// emulator, which then starts the child as well (it keeps the process id of the program it runs).
int RunStartupChild(const std::vector<std::string>& extra, const std::string& stderr_path, pid_t* child) {
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string entry = *e;
    // Inherited runtime variables are dropped, so a log level or redirection set by whoever runs
    // the tests cannot change what the child writes.
    if (entry.rfind("QXRT_", 0) != 0) env.push_back(entry);
  }
  env.push_back("QXRT_TEST_STARTUP_CHILD=1");
  for (const auto& e : extra) env.push_back(e);
  std::vector<char*> envp;
  // These pointers refer to the strings in env, so env has to be complete first: a later push_back
  // could move the strings.
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::vector<std::string> words;
  std::istringstream emulator(QXDK_TEST_EMULATOR);
  for (std::string word; emulator >> word;) words.push_back(word);
  const bool emulated = !words.empty();
  // The emulator needs the program's real path, as /proc/self/exe in the child would name the
  // emulator. In a direct start this word is just the child's argv[0].
  words.push_back(emulated ? std::filesystem::read_symlink("/proc/self/exe").string() : "startup-child");
  std::vector<char*> argv;
  for (auto& w : words) argv.push_back(w.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // Descriptor 2 is opened on the file before the child's program begins, so even output from its
  // earliest start-up steps is caught.
  posix_spawn_file_actions_addopen(&actions, 2, stderr_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  const int rc = posix_spawn(child, emulated ? argv[0] : "/proc/self/exe", &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  // posix_spawn returns the error number itself. The -1 counts neither as an exit nor as a signal,
  // so the assertion in the calling test fails too.
  if (rc != 0) {
    ADD_FAILURE() << "posix_spawn: " << std::strerror(rc);
    return -1;
  }
  int status = 0;
  // Waiting for the child to end means its files are complete when the caller reads them.
  waitpid(*child, &status, 0);
  return status;
}

TEST(StartupTest, StreamsAreRedirectedBeforeMain) {
  ScopedTempDir dir;
  pid_t child = 0;
  const int status = RunStartupChild({"QXRT_STDERR=" + dir.File("rt_%p.log"), "QXRT_STDOUT=" + dir.File("out_%p.log")},
                                     dir.File("stderr.txt"), &child);
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 0);
  // The marker expands to the child's process id, not to that of this process.
  const std::string pid = std::to_string(child);
  EXPECT_EQ(ReadTestFile(dir.File("rt_" + pid + ".log")),
            "runtime error line\nqxrtErrorIllegalLayout 3.15.55 file=abc 12\n");
  EXPECT_EQ(ReadTestFile(dir.File("out_" + pid + ".log")), "runtime output line\n");
  EXPECT_EQ(ReadTestFile(dir.File("stderr.txt")), "");
}

TEST(StartupTest, ErrorStreamStaysStandardErrorWhenUnset) {
  ScopedTempDir dir;
  pid_t child = 0;
  const int status = RunStartupChild({}, dir.File("stderr.txt"), &child);
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 3);  // neither stream was redirected
  EXPECT_EQ(ReadTestFile(dir.File("stderr.txt")), "runtime error line\nqxrtErrorIllegalLayout 3.15.55 file=abc 12\n");
}

// The abort comes from a start-up step that runs before ActAsStartupChild, so standard error holds
// the failure line and none of the child's own lines.
TEST(StartupTest, UnopenableErrorFileAbortsBeforeMain) {
  ScopedTempDir dir;
  pid_t child = 0;
  const int status = RunStartupChild({"QXRT_STDERR=" + dir.File("missing/rt_%p.log")}, dir.File("stderr.txt"), &child);
  ASSERT_TRUE(WIFSIGNALED(status)) << status;
  EXPECT_EQ(WTERMSIG(status), SIGABRT);
  const std::string err = ReadTestFile(dir.File("stderr.txt"));
  const std::string want = std::string("^") + kStamp + " pid=" + std::to_string(child) +
                           " tid=[0-9]+ \\[QXRT 3\\.15\\.55\\.0\\] \\(line [0-9]+ in initQxrtLogFile from "
                           "file=[0-9a-f]{40}\\) Fail to open QXRT_STDERR=" +
                           dir.path() + "/missing/rt_" + std::to_string(child) + "\\.log: No such file or directory" +
                           kAbortTrailer + "$";
  EXPECT_TRUE(std::regex_match(err, std::regex(want))) << err;
}

}  // namespace
}  // namespace qxdk
