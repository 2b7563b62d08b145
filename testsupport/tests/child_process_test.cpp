// The child-process runner: what the child wrote on either stream, and how it ended.
#include "testsupport/child_process.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <csignal>
#include <functional>
#include <stdexcept>
#include <string>

namespace qxdk {
namespace {

void WriteRaw(int fd, const std::string& text) {
  if (write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size())) _exit(98);
}

TEST(ChildProcessTest, StatusAndStreamsOfTheChild) {
  // More than a pipe holds: the runner must read while the child still writes.
  const std::string large(300000, 'x');
  struct Case {
    const char* name;
    std::function<void()> body;
    std::string output;
    int exit_code;
    int signal;
  };
  const Case kCases[] = {
      {"returns",
       [] {
         WriteRaw(1, "out ");
         WriteRaw(2, "err ");
         WriteRaw(1, "out");
       },
       "out err out", 0, 0},
      {"exits with a status",
       [] {
         WriteRaw(2, "bye");
         _exit(3);
       },
       "bye", 3, 0},
      {"killed by a signal",
       [] {
         WriteRaw(1, "partial");
         raise(SIGTERM);
       },
       "partial", -1, SIGTERM},
      {"writes more than a pipe holds", [&large] { WriteRaw(1, large); }, large, 0, 0},
  };
  for (const auto& c : kCases) {
    const ChildResult r = RunInChild(c.body);
    EXPECT_EQ(r.output, c.output) << c.name;
    EXPECT_EQ(r.exit_code, c.exit_code) << c.name;
    EXPECT_EQ(r.signal, c.signal) << c.name;
  }
}

TEST(ChildProcessTest, AnExceptionLeavingTheBodyEndsTheChild) {
  // It must not unwind into the forked copy of this test and run the rest of it in the child.
  const ChildResult r = RunInChild([] {
    WriteRaw(1, "before ");
    throw std::out_of_range("map::at");
  });
  EXPECT_EQ(r.signal, SIGABRT) << r.output;
  EXPECT_EQ(r.output.rfind("before ", 0), 0u) << r.output;
  EXPECT_NE(r.output.find("map::at"), std::string::npos) << r.output;
  EXPECT_EQ(r.output.find("[ "), std::string::npos) << r.output;
}

TEST(ChildProcessTest, CountOccurrencesCountsWithoutOverlap) {
  EXPECT_EQ(CountOccurrences("aaaa", "aa"), 2);
  EXPECT_EQ(CountOccurrences("aaa", "aa"), 1);
  EXPECT_EQ(CountOccurrences("ERROR: a\nERROR: b\n", "ERROR: "), 2);
  EXPECT_EQ(CountOccurrences("", "x"), 0);
}

}  // namespace
}  // namespace qxdk
