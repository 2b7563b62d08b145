// The runtime-status check and the T4 extents built from a 64-bit count.
#include "common/runtime_status.h"

#include <gtest/gtest.h>

#include <string>

#include "common/report.h"
#include "common/t4.h"
#include "testsupport/child_process.h"

namespace qxdk {
namespace {

TEST(CheckRuntimeStatusTest, FailedCallEndsWithItsNameAndPlace) {
  CheckRuntimeStatus(0, "file=x", 1);  // success writes nothing and returns
  const ChildResult child = RunInChild([] { CheckRuntimeStatus(14, "file=0123", 77); });
  EXPECT_EQ(child.output, "qxrtErrorIllegalElementType\nfile=0123\n77\n");
  EXPECT_EQ(child.exit_code, 1);
  // Through the reporting function, so that an entry point can take it as an exception.
  const ScopedUserErrorsAsExceptions as_exceptions;
  try {
    CheckRuntimeStatus(14, "file=0123", 77);
    ADD_FAILURE() << "no error raised";
  } catch (const UserError& error) {
    EXPECT_EQ(error.text(), "qxrtErrorIllegalElementType\nfile=0123\n77");
    EXPECT_EQ(error.status(), 1);
  }
}

// A program's advice follows the status lines for the statuses it knows, and only for those; the
// advice installed before comes back when it is replaced.
TEST(CheckRuntimeStatusTest, TheProgramsAdviceFollowsTheStatusItKnows) {
  const RuntimeStatusAdvice advice = [](int32_t status) {
    return status == 14 ? std::string("give another element type") : std::string();
  };
  const RuntimeStatusAdvice before = SetRuntimeStatusAdvice(advice);
  EXPECT_EQ(RunInChild([] { CheckRuntimeStatus(14, "file=0123", 77); }).output,
            "qxrtErrorIllegalElementType\nfile=0123\n77\ngive another element type\n");
  EXPECT_EQ(RunInChild([] { CheckRuntimeStatus(13, "file=0123", 78); }).output.find("give"), std::string::npos);
  EXPECT_EQ(SetRuntimeStatusAdvice(before), advice);
  EXPECT_EQ(RunInChild([] { CheckRuntimeStatus(14, "file=0123", 77); }).output,
            "qxrtErrorIllegalElementType\nfile=0123\n77\n");
}

TEST(T4FromCountTest, CountMustFit32Bits) {
  const uint64_t boxes = 10;
  EXPECT_EQ(T4<uint32_t>(1, 2, boxes, 5), T4<uint32_t>(1, 2, 10, 5));
  const uint64_t too_many = 1ull << 32;
  EXPECT_DEATH((void)T4<uint32_t>(1, 1, too_many, 5),
               "internal error: 1x1x4294967296x5 causes overflow for data range 0~4294967295\n");
}

}  // namespace
}  // namespace qxdk
