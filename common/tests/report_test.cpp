// Message forms, exit statuses and the once-per-module warnings.
#include "common/report.h"

#include <gtest/gtest.h>

#include <csignal>
#include <exception>
#include <functional>
#include <regex>
#include <string_view>
#include <thread>

#include "common/startup.h"
#include "common/tests/warn_helper.h"
#include "testsupport/child_process.h"

namespace qxdk {
namespace {

TEST(ReportTest, FormatToStreamJoinsValuesWithoutSeparator) {
  EXPECT_EQ(FormatToStream("ab", 3u, "cd").str(), "ab3cd");
  EXPECT_EQ(ConcatToStream(std::string("x"), 'y', int64_t{-5}, 1.5).str(), "xy-51.5");
  EXPECT_EQ(FormatToStream().str(), "");
}

TEST(ReportTest, FormattingFlagsDoNotCarryBetweenValues) {
  std::ostringstream s = FormatToStream(std::hex, 255, 255);
  // std::hex is applied to the stream of its own value only.
  EXPECT_EQ(s.str(), "255255");
}

TEST(ReportTest, PrintToErrorStreamOfTwoStringsAndATextClosesTheFailedCheck) {
  const char* what = "check (";
  const char* where = "x > 0";
  ::testing::internal::CaptureStderr();
  PrintToErrorStream<const char*, const char*, std::string>(what, where, std::string(" in conv1"));
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "check (x > 0 in conv1) failed");
  // The same values deduced from variables take the same form; literals and other mixes do not.
  ::testing::internal::CaptureStderr();
  PrintToErrorStream(what, where, std::string("!"));
  PrintToErrorStream("a", "b", std::string("c"));
  PrintToErrorStream(what, where, "d");
  PrintToErrorStream(what, std::string("e"));
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "check (x > 0!) failedabccheck (x > 0dcheck (e");
}

TEST(ReportDeathTest, ErrorLineExitsWithStatus2) {
  EXPECT_EXIT(ReportErrorAndExit("bad option ", 42), ::testing::ExitedWithCode(2), "^ERROR: bad option 42\n$");
}

TEST(ReportDeathTest, UnsupportedModelExitsWithStatus1) {
  EXPECT_EXIT(ReportUnsupportedModel("layer ", "conv1"), ::testing::ExitedWithCode(1),
              "^unsupported model: layer conv1\n$");
}

// The user errors as a program and an entry point that must not exit see them.
struct UserErrorCase {
  const char* name;
  std::function<void()> raise;
  std::string text;
  int status;
};

using std::string_literals::operator""s;

const UserErrorCase kUserErrorCases[] = {
    {"error line", [] { ReportErrorAndExit("bad option ", 42); }, "ERROR: bad option 42", 2},
    {"unsupported model", [] { ReportUnsupportedModel("layer ", "conv1"); }, "unsupported model: layer conv1", 1},
    {"no prefix", [] { RaiseUserError("", "Option 'x' does not exist", 2); }, "Option 'x' does not exist", 2},
    {"message with a NUL byte", [] { ReportErrorAndExit(std::string("a\0b", 3)); }, "ERROR: a\0b"s, 2},
};

TEST(UserErrorTest, InstalledHandlerTurnsUserErrorsIntoExceptions) {
  const ScopedUserErrorsAsExceptions scope;
  for (const UserErrorCase& c : kUserErrorCases) {
    try {
      c.raise();
      ADD_FAILURE() << c.name << ": returned";
    } catch (const UserError& e) {
      EXPECT_EQ(e.text(), c.text) << c.name;
      EXPECT_EQ(e.status(), c.status) << c.name;
    }
  }
}

TEST(UserErrorDeathTest, DefaultPrintsTheLineAndExitsWithTheStatus) {
  for (const UserErrorCase& c : kUserErrorCases) {
    if (c.text.find('\0') != std::string::npos) continue;  // a pattern cannot hold the NUL byte
    EXPECT_EXIT(c.raise(), ::testing::ExitedWithCode(c.status), "^" + c.text + "\n$") << c.name;
  }
}

TEST(UserErrorDeathTest, EndOfScopePutsTheDefaultBack) {
  { const ScopedUserErrorsAsExceptions scope; }
  EXPECT_EXIT(ReportErrorAndExit("after scope"), ::testing::ExitedWithCode(2), "^ERROR: after scope\n$");
}

TEST(UserErrorTest, ScopesNestAndRestoreTheHandlerTheyFound) {
  const UserErrorHandler outer = SetUserErrorHandler(nullptr);
  EXPECT_EQ(outer, &ExitOnUserError);
  {
    const ScopedUserErrorsAsExceptions first;
    {
      const ScopedUserErrorsAsExceptions second;
      EXPECT_THROW(ReportErrorAndExit("inner"), UserError);
    }
    EXPECT_THROW(ReportErrorAndExit("outer"), UserError);
  }
  EXPECT_EQ(SetUserErrorHandler(outer), &ExitOnUserError);
}

TEST(UserErrorDeathTest, AHandlerThatReturnsStillEndsTheProcess) {
  EXPECT_EXIT(
      {
        SetUserErrorHandler([](std::string_view, const std::string&, int) { std::cerr << "noted\n"; });
        ReportUnsupportedModel("layer ", "conv1");
      },
      ::testing::ExitedWithCode(1), "^noted\nunsupported model: layer conv1\n$");
}

TEST(UserErrorTest, WorkerThreadErrorIsCaughtThereAndRethrownToTheCaller) {
  const ScopedUserErrorsAsExceptions scope;
  std::exception_ptr failure;
  std::thread worker([&failure] {
    try {
      ReportErrorAndExit("worker ", 3, " failed");
    } catch (...) {
      failure = std::current_exception();
    }
  });
  worker.join();
  ASSERT_TRUE(failure != nullptr);
  try {
    std::rethrow_exception(failure);
  } catch (const UserError& e) {
    EXPECT_EQ(e.text(), "ERROR: worker 3 failed");
    EXPECT_STREQ(e.what(), "ERROR: worker 3 failed");
    EXPECT_EQ(e.status(), 2);
  }
}

// A thread's own handler takes its errors first, while every other thread keeps the process's:
// the default action still ends the process for an error of the main thread afterwards.
TEST(UserErrorDeathTest, AThreadsOwnHandlerLeavesTheOthersToTheProcesssHandler) {
  EXPECT_EXIT(
      {
        std::string caught;
        std::thread worker([&caught] {
          SetThreadUserErrorHandler(&ThrowUserError);
          try {
            ReportErrorAndExit("in the worker");
          } catch (const UserError& e) {
            caught = e.text();
          }
          EXPECT_EQ(SetThreadUserErrorHandler(nullptr), &ThrowUserError);
        });
        worker.join();
        std::cerr << "caught: " << caught << "\n";
        ReportErrorAndExit("in the main thread");
      },
      ::testing::ExitedWithCode(2), "^caught: ERROR: in the worker\nERROR: in the main thread\n$");
}

TEST(ReportDeathTest, InternalErrorNamesModuleAndLine) {
  const std::string pattern =
      std::string("^") + QXDK_SOURCE_ID + ":[0-9]+, in <>, internal error: broken 7\n" + "Please contact QXDK team\n";
  EXPECT_DEATH(QXDK_INTERNAL_ERROR("broken ", 7), pattern);
}

TEST(ReportDeathTest, InternalErrorWithoutMessage) {
  EXPECT_DEATH(QXDK_INTERNAL_ERROR(), ">, internal error: \nPlease contact QXDK team\n");
}

TEST(ReportTest, SourceIdentifierHasFortyHexDigits) {
  EXPECT_TRUE(std::regex_match(QXDK_SOURCE_ID, std::regex("file=[0-9a-f]{40}")));
  EXPECT_STRNE(QXDK_SOURCE_ID, "file=0000000000000000000000000000000000000000");
  EXPECT_STRNE(QXDK_SOURCE_ID, WarnHelperSourceId());
}

TEST(ReportDeathTest, FieldOverflowPrintsUnsignedValue) {
  EXPECT_DEATH(AbortOnFieldOverflow(123, 4294967295u),
               "^Internal Error at line 123: 4294967295 Please contact QXDK Team\n");
}

TEST(ReportDeathTest, UnreachableAndNotImplemented) {
  EXPECT_DEATH(QXDK_UNREACHABLE("no such kind"), "unreachable code: file=[0-9a-f]{40}:[0-9]+: no such kind\n");
  EXPECT_DEATH(QXDK_UNREACHABLE(nullptr), "unreachable code: file=[0-9a-f]{40}:[0-9]+\n");
  EXPECT_DEATH(QXDK_NOT_IMPLEMENTED("driver"), "not implemented: file=[0-9a-f]{40}:[0-9]+: driver\n");
}

// The same one line as the not-implemented report, and an ordinary end: no abort, so no crash report.
TEST(ReportDeathTest, AStageNotBuiltYetEndsCleanlyWithItsStatus) {
  EXPECT_EXIT(QXDK_NOT_BUILT_YET("driver"), ::testing::ExitedWithCode(kNotBuiltYetStatus),
              "^not implemented: file=[0-9a-f]{40}:[0-9]+: driver\n$");
  EXPECT_EXIT(QXDK_NOT_BUILT_YET(nullptr), ::testing::ExitedWithCode(kNotBuiltYetStatus),
              "^not implemented: file=[0-9a-f]{40}:[0-9]+\n$");
}

// With the crash handlers of a program installed, each fatal report is the last thing written: no
// terminate note and no crash report follow. It ends by abort, or with the status a program that
// must not end by a signal installs.
TEST(ReportDeathTest, AFatalReportIsTheLastThingWritten) {
  struct Case {
    const char* name;
    std::function<void()> report;
    const char* last_line;
  };
  const Case kCases[] = {
      {"internal error", [] { QXDK_INTERNAL_ERROR("broken ", 7); },
       ", in <>, internal error: broken 7\nPlease contact QXDK team\n$"},
      {"unreachable code", [] { QXDK_UNREACHABLE("no such kind"); },
       "^unreachable code: file=[0-9a-f]{40}:[0-9]+: no such kind\n$"},
      {"not implemented", [] { QXDK_NOT_IMPLEMENTED("driver"); },
       "^not implemented: file=[0-9a-f]{40}:[0-9]+: driver\n$"},
  };
  static const char kVersion[] = "version: test\n";
  for (const Case& c : kCases) {
    for (const int status : {0, 1}) {
      const ChildResult run = RunInChild([&] {
        char program[] = "report_test";
        char* argv[] = {program, nullptr};
        PrepareCrashReport(1, argv, kVersion);
        ASSERT_EQ(RegisterCrashHandlers(), 0);
        if (status != 0) SetFatalReportExitStatus(status);
        c.report();
      });
      EXPECT_TRUE(std::regex_search(run.output, std::regex(c.last_line))) << c.name << "\n" << run.output;
      EXPECT_EQ(run.output.find("Stack Trace"), std::string::npos) << c.name << "\n" << run.output;
      EXPECT_EQ(run.output.find("terminate"), std::string::npos) << c.name << "\n" << run.output;
      if (status == 0) {
        EXPECT_EQ(run.signal, SIGABRT) << c.name;
      } else {
        EXPECT_EQ(run.signal, 0) << c.name;
        EXPECT_EQ(run.exit_code, status) << c.name;
      }
    }
  }
}

TEST(ReportDeathTest, AssertionNamesSourceIdentifier) {
  EXPECT_DEATH(QXDK_ASSERT(1 + 1 == 3), "file=[0-9a-f]{40}:[0-9]+: .*Assertion `1 \\+ 1 == 3' failed");
}

TEST(ReportTest, WarningHashIsFnv1aOverSignExtendedBytes) {
  EXPECT_EQ(WarningHash(""), 2166136261u);
  // One byte 'a' (0x61): (2166136261 ^ 0x61) * 16777619 in 64 bits.
  EXPECT_EQ(WarningHash("a"), (uint64_t{2166136261u} ^ 0x61u) * 16777619u);
  // A byte above 0x7f is sign-extended before the XOR.
  EXPECT_EQ(WarningHash("\xff"), (uint64_t{2166136261u} ^ ~uint64_t{0}) * 16777619u);
}

TEST(ReportTest, WarnOncePerTextAndModule) {
  ::testing::internal::CaptureStderr();
  WarnOnce("WARNING: ", "same ", 1);
  WarnOnce("WARNING: ", "same ", 1);
  WarnOnce("INFO: ", "same ", 1);     // a note with the same text is another line
  WarnOnce("WARNING: ", "same ", 2);  // differs in its last character
  WarnHelperWarn("same 1");           // another module has its own set
  WarnHelperWarn("same 1");
  const std::string out = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(out, "WARNING: same 1\nINFO: same 1\nWARNING: same 2\nWARNING: same 1\n");
}

TEST(ReportTest, TwoModulesWarningWithTheSameArgumentTypesKeepTheirOwnSets) {
  // WarnHelperWarn passes one std::string too, so both modules instantiate the same WarnOnce.
  ::testing::internal::CaptureStderr();
  WarnOnce("WARNING: ", std::string("twin"));
  WarnHelperWarn("twin");
  WarnOnce("WARNING: ", std::string("twin"));
  WarnHelperWarn("twin");
  const std::string out = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(out, "WARNING: twin\nWARNING: twin\n");
}

}  // namespace
}  // namespace qxdk
