// The current march: loads agree on one march, resizer calls impose theirs, and racing threads
// leave exactly one.
#include "runtime/base/current_march.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "runtime/base/global_config.h"
#include "runtime/base/status.h"

namespace qxdk {
namespace {

class CurrentMarchTest : public ::testing::Test {
 protected:
  void SetUp() override { g_qxrt_global_config.march = QXRT_MARCH_UNKNOWN; }
  void TearDown() override { g_qxrt_global_config.march = QXRT_MARCH_UNKNOWN; }
};

TEST_F(CurrentMarchTest, SequencesOfLoadsAndResizerCalls) {
  struct Call {
    uint32_t march;
    int32_t check;
    int32_t want_status;
    const char* want_message;  ///< the end of the error output, or "" for none
  };
  struct Case {
    const char* name;
    std::vector<Call> calls;
    uint32_t want_march;
  };
  const Case kCases[] = {
      {"a second model of the same march", {{QXRT_MARCH_Q7, 1, 0, ""}, {QXRT_MARCH_Q7, 1, 0, ""}}, QXRT_MARCH_Q7},
      {"a model of another march",
       {{QXRT_MARCH_Q7, 1, 0, ""},
        {QXRT_MARCH_V31, 1, qxrtErrorQXMCCForDifferentMARCH,
         "Conflict old march VELNA(2111313) vs new march DORAQ(3224406). Multiple QXMs with different march loaded, or "
         "resizer APIs with different march used?"}},
       QXRT_MARCH_Q7},
      {"a resizer call imposes its march, and a load then conflicts",
       {{QXRT_MARCH_V31, 1, 0, ""},
        {QXRT_MARCH_Q7A, 0, 0, ""},
        {QXRT_MARCH_V31, 1, qxrtErrorQXMCCForDifferentMARCH,
         "Conflict old march VELNA2(4274001) vs new march DORAQ(3224406). Multiple QXMs with different march loaded, "
         "or "
         "resizer APIs with different march used?"}},
       QXRT_MARCH_Q7A},
      {"the other names",
       {{QXRT_MARCH_V3E, 1, 0, ""},
        {QXRT_MARCH_V3S, 1, qxrtErrorQXMCCForDifferentMARCH,
         "Conflict old march V31E(4535126) vs new march "
         "DORAQ-K317-03(5452630). Multiple QXMs"},
        {0x414141, 1, qxrtErrorQXMCCForDifferentMARCH, "vs new march unknown march(4276545). Multiple QXMs"}},
       QXRT_MARCH_V3E},
      {"the unknown march is refused",
       {{QXRT_MARCH_UNKNOWN, 0, qxrtErrorIllegalMARCH, "Set current march to QXRT_MARCH_UNKNOWN. This is not allowed"}},
       QXRT_MARCH_UNKNOWN},
  };
  for (const auto& c : kCases) {
    g_qxrt_global_config.march = QXRT_MARCH_UNKNOWN;
    for (const Call& call : c.calls) {
      ::testing::internal::CaptureStderr();
      EXPECT_EQ(qxrtInternalSetMarchMayCheck(call.march, call.check), call.want_status) << c.name;
      const std::string text = ::testing::internal::GetCapturedStderr();
      const std::string want = call.want_message;
      if (want.empty()) {
        EXPECT_EQ(text, "") << c.name;
      } else {
        EXPECT_NE(text.find("in qxrtInternalSetMarchMayCheck from file="), std::string::npos) << c.name << text;
        EXPECT_NE(text.find(want), std::string::npos) << c.name << ": " << text;
      }
    }
    EXPECT_EQ(qxrtInternalGetCurrentMarch(), c.want_march) << c.name;
  }
}

TEST_F(CurrentMarchTest, RacingLoadsLeaveOneMarch) {
  const uint32_t kMarches[] = {QXRT_MARCH_Q7, QXRT_MARCH_Q7A, QXRT_MARCH_V31, QXRT_MARCH_V3E, QXRT_MARCH_V3S};
  for (int round = 0; round < 50; ++round) {
    g_qxrt_global_config.march = QXRT_MARCH_UNKNOWN;
    std::atomic<bool> go{false};
    std::atomic<int> winners{0};
    std::atomic<uint32_t> winner{0};
    std::vector<std::thread> threads;
    ::testing::internal::CaptureStderr();
    for (int t = 0; t < 10; ++t) {
      const uint32_t march = kMarches[t % 5];
      threads.emplace_back([&, march] {
        while (!go.load()) {
        }
        const int32_t status = qxrtInternalSetMarchMayCheck(march, 1);
        if (status == qxrtSuccess && winners.fetch_add(1) == 0) winner = march;
        if (status != qxrtSuccess) {
          EXPECT_EQ(status, qxrtErrorQXMCCForDifferentMARCH);
        }
      });
    }
    go = true;
    for (std::thread& thread : threads) thread.join();
    ::testing::internal::GetCapturedStderr();
    // Two threads load the same march, so the winner's twin succeeds as well; no other march does.
    EXPECT_EQ(winners.load(), 2) << "round " << round;
    EXPECT_EQ(qxrtInternalGetCurrentMarch(), winner.load()) << "round " << round;
  }
}

}  // namespace
}  // namespace qxdk
