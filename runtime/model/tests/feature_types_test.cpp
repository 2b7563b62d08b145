// Names of the input sources and the operator types.
#include "runtime/model/feature_types.h"

#include <gtest/gtest.h>

#include <string>

#include "runtime/base/status.h"

namespace {

// Checks the names given for input sources and operator types, including values that have none.
// Source names come through an output pointer with a status, operator names as a plain return
// value with a fallback text.
TEST(FeatureTypesTest, InputSourceNames) {
  struct Case {
    uint32_t source;
    int32_t status;
    const char* want;
  };
  const Case kCases[] = {
      {INPUT_SOURCE_DDR, 0, "DDR"},
      {INPUT_SOURCE_RESIZER, 0, "resizer"},
      {INPUT_SOURCE_PYRAMID, 0, "pyramid"},
      {3, qxrtErrorIllegalInputSourceType, "untouched"},
      {0xFFFFFFFFu, qxrtErrorIllegalInputSourceType, "untouched"},
  };
  for (const auto& c : kCases) {
    // Reset for each case, so a failing call is seen to leave the pointer alone.
    const char* name = "untouched";
    EXPECT_EQ(qxrtGetInputSourceName(&name, c.source), c.status) << c.source;
    EXPECT_STREQ(name, c.want) << c.source;
  }
}

TEST(FeatureTypesTest, EveryOperatorTypeOfTheTableIsNamedAfterItsEnumerator) {
  int count = 0;
// The included table expands this macro once per entry, checking code and name together.
#define QXRT_OPERATOR_TYPE(code, name)                                \
  EXPECT_EQ(static_cast<int32_t>(name), code) << #name;               \
  EXPECT_STREQ(qxrtInternalGetOperatorTypeName(code), #name) << code; \
  ++count;
#include "runtime/model/operator_types.def"
  // Without the count, an empty table would pass unnoticed.
  EXPECT_EQ(count, 16);
}

TEST(FeatureTypesTest, OperatorTypesOutsideTheTableAreUnknown) {
  for (int32_t type : {16, 100, -1, INT32_MIN}) {
    EXPECT_STREQ(qxrtInternalGetOperatorTypeName(type), "OUTPUT_BY_UNKNOWN") << type;
  }
}

}  // namespace
