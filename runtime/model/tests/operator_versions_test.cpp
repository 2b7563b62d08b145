// CPU operator versions and the layout order permutation codes.
#include "runtime/model/operator_versions.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstring>
#include <string>

#include "runtime/base/log.h"
#include "runtime/base/status.h"

namespace {

using qxdk::GetLayoutOrderCode;

TEST(OperatorVersionTest, VersionsOfTheTable) {
  struct Case {
    uint32_t type;
    uint32_t major, minor, patch;
    const char* text;
    const char* name;
  };
  const Case kCases[] = {
      {1, 1, 2, 0, "1.2.0", "softmax_output"},
      {4, 1, 1, 0, "1.1.0", "roi_align"},
      {12, 1, 2, 0, "1.2.0", "softmax_argmax_div_sum"},
      {16, 3, 0, 0, "3.0.0", "detection_post_process"},
      {17, 1, 1, 0, "1.1.0", "gather"},
      {20, 1, 0, 0, "1.0.0", "top_k"},
  };
  for (const auto& c : kCases) {
    qxrt_version_t v;
    std::memset(&v, 0xCD, sizeof(v));
    ASSERT_EQ(qxrtInternalGetOperatorVersion(&v, c.type), qxrtSuccess) << c.type;
    EXPECT_EQ(v.major, c.major) << c.type;
    EXPECT_EQ(v.minor, c.minor) << c.type;
    EXPECT_EQ(v.patch, c.patch) << c.type;
    EXPECT_STREQ(v.text, c.text) << c.type;
    EXPECT_EQ(v.compiler_major, qxdk::kCpuOperatorVersionKind) << c.type;
    EXPECT_STREQ(qxdk::GetCpuOperatorName(c.type), c.name) << c.type;
    // Nothing but the numbers, the text and the kind.
    const auto* bytes = reinterpret_cast<const unsigned char*>(&v);
    for (size_t i = 12 + std::strlen(c.text); i < 76; ++i) EXPECT_EQ(bytes[i], 0) << c.type << " byte " << i;
    for (size_t i = 80; i < sizeof(v); ++i) EXPECT_EQ(bytes[i], 0) << c.type << " byte " << i;
  }
  EXPECT_STREQ(qxdk::GetCpuOperatorName(0), "tnx_compact_node");
  EXPECT_EQ(qxdk::GetCpuOperatorName(21), nullptr);
}

TEST(OperatorVersionTest, UnknownTypesAreRefusedWithARecordLeftClear) {
  setenv("QXRT_LOG_LEVEL", "1", 1);
  ::testing::internal::CaptureStdout();
  qxrtSetLogLevel();
  ::testing::internal::GetCapturedStdout();
  for (uint32_t type : {0u, 21u, 0xFFFFFFFFu}) {
    qxrt_version_t v;
    std::memset(&v, 0xCD, sizeof(v));
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(qxrtInternalGetOperatorVersion(&v, type), qxrtErrorIllegalCPUOperator) << type;
    const std::string log = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find("in qxrtInternalGetOperatorVersion from file="), std::string::npos) << log;
    const std::string tail = "Unsupported cpu operator " + std::to_string(type) + "\n";
    ASSERT_GE(log.size(), tail.size());
    EXPECT_EQ(log.substr(log.size() - tail.size()), tail);
    const auto* bytes = reinterpret_cast<const unsigned char*>(&v);
    for (size_t i = 0; i < sizeof(v); ++i) EXPECT_EQ(bytes[i], 0) << type << " byte " << i;
  }
  unsetenv("QXRT_LOG_LEVEL");
  ::testing::internal::CaptureStdout();
  qxrtSetLogLevel();
  ::testing::internal::GetCapturedStdout();
}

TEST(LayoutOrderCodeTest, CodesOfEveryOrderType) {
  const uint32_t kCodes[] = {27, 30, 54, 57, 120, 45, 198, 75, 147, 39, 78, 135, 141, 201, 99};
  for (uint32_t type = 0; type < 15; ++type) {
    uint32_t code = 0xDEAD;
    EXPECT_EQ(GetLayoutOrderCode(&code, type), qxrtSuccess) << type;
    EXPECT_EQ(code, kCodes[type]) << type;
  }
  uint32_t code = 0xDEAD;
  EXPECT_EQ(GetLayoutOrderCode(&code, 15), qxrtErrorIllegalLayout);
  EXPECT_EQ(code, 0xDEADu);
}

}  // namespace
