// Byte sizes of the element types, and the refusals of the element-type queries.
#include "runtime/base/element_type.h"

#include <gtest/gtest.h>

#include <regex>
#include <string>

#include "runtime/base/status.h"
#include "runtime/base/tests/fake_device_driver.h"

namespace qxdk {
namespace {

// The two queries answer differently for the same narrow type. ELEMENT_TYPE_INT4 has 4 bits, so
// its byte size is 0 with status 0 while its underlying size is 1. ELEMENT_TYPE_INT2 also has byte
// size 0 with status 0, but its underlying size is refused with 14.
TEST(ElementTypeTest, ByteSizesOfEveryType) {
  struct Case {
    uint32_t type;
    int32_t size_status;
    uint32_t size;
    int32_t underlying_status;
    uint32_t underlying;
  };
  // The byte size rounds the bit width down, the underlying size rounds it up and refuses the
  // types of 2 bits or fewer.
  const Case kCases[] = {
      {ELEMENT_TYPE_UNKNOWN, 0, 0, 14, 0}, {ELEMENT_TYPE_INT8, 0, 1, 0, 1},
      {ELEMENT_TYPE_INT16, 0, 2, 0, 2},    {ELEMENT_TYPE_INT32, 0, 4, 0, 4},
      {ELEMENT_TYPE_INT64, 0, 8, 0, 8},    {ELEMENT_TYPE_FLOAT32, 0, 4, 0, 4},
      {ELEMENT_TYPE_FLOAT64, 0, 8, 0, 8},  {ELEMENT_TYPE_UINT8, 0, 1, 0, 1},
      {ELEMENT_TYPE_UINT16, 0, 2, 0, 2},   {ELEMENT_TYPE_UINT32, 0, 4, 0, 4},
      {ELEMENT_TYPE_UINT64, 0, 8, 0, 8},   {ELEMENT_TYPE_INT1, 0, 0, 14, 0},
      {ELEMENT_TYPE_INT2, 0, 0, 14, 0},    {ELEMENT_TYPE_INT4, 0, 0, 0, 1},
      {ELEMENT_TYPE_UINT1, 0, 0, 14, 0},   {ELEMENT_TYPE_UINT2, 0, 0, 14, 0},
      {ELEMENT_TYPE_UINT4, 0, 0, 0, 1},    {ELEMENT_TYPE_BOOL8, 0, 1, 0, 1},
      {ELEMENT_TYPE_NUM, 14, 0, 14, 0},    {19, 14, 0, 14, 0},
      {0xFFFFFFFFu, 14, 0, 14, 0},
  };
  for (const auto& c : kCases) {
    // 77 is not a size in the table, so it shows whether the slot was written. A refused query
    // must leave it at 77, while ELEMENT_TYPE_INT4 succeeds with size 0 and must therefore
    // overwrite it with 0.
    uint32_t size = 77;
    EXPECT_EQ(qxrtGetElementSize(&size, c.type), c.size_status) << c.type;
    EXPECT_EQ(size, c.size_status == 0 ? c.size : 77u) << c.type;

    uint32_t underlying = 77;
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(qxrtGetElementUnderlyingTypeSize(&underlying, c.type), c.underlying_status) << c.type;
    const std::string log = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(underlying, c.underlying_status == 0 ? c.underlying : 77u) << c.type;
    // Only a type of the table too narrow for a byte is logged.
    const bool narrow = c.underlying_status != 0 && c.type < ELEMENT_TYPE_NUM;
    // The status alone does not tell the two refusals apart. ELEMENT_TYPE_INT2 and 0xFFFFFFFF both
    // give 14, but the first must write a log line and the second must not.
    EXPECT_EQ(log.find("in qxrtGetElementUnderlyingTypeSize from file=") != std::string::npos, narrow) << c.type;
    if (narrow) {
      const std::string tail = "int1/int2/uint1/uint2 is not supported yet";
      // Comparing the last characters shows that the message ends the log, with no newline or
      // further text after it.
      EXPECT_EQ(log.substr(log.size() - tail.size()), tail) << c.type;
    }
  }
}

// The name query and the bit-size query have different upper bounds: ELEMENT_TYPE_NUM passes the
// first and is refused by the second. The value 19 is refused by the name query as well, and the
// slot must then still hold "num" from the call before.
TEST(ElementTypeTest, TheNumberOfTypesIsNamedButHasNoSize) {
  const char* name = nullptr;
  EXPECT_EQ(qxrtGetElementTypeName(&name, ELEMENT_TYPE_NUM), qxrtSuccess);
  EXPECT_STREQ(name, "num");
  EXPECT_EQ(qxrtGetElementTypeName(&name, 19), qxrtErrorIllegalElementType);
  EXPECT_STREQ(name, "num") << "a refused query leaves the slot";
  uint32_t bits = 0;
  EXPECT_EQ(qxrtGetElementBitSize(&bits, ELEMENT_TYPE_NUM), qxrtErrorIllegalElementType);
}

TEST(ElementTypeTest, ANullSlotGivesTheThreeLineTrace) {
  struct Case {
    const char* name;
    // The queries take slots of different types, so each is wrapped in a lambda without captures,
    // which converts to this plain function pointer.
    int32_t (*query)();
  };
  const Case kCases[] = {
      {"name", [] { return qxrtGetElementTypeName(nullptr, 1); }},
      {"bit size", [] { return qxrtGetElementBitSize(nullptr, 1); }},
      {"byte size", [] { return qxrtGetElementSize(nullptr, 1); }},
      {"underlying size", [] { return qxrtGetElementUnderlyingTypeSize(nullptr, 1); }},
  };
  for (const auto& c : kCases) {
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(c.query(), qxrtErrorMemoryOverflow) << c.name;
    const std::string text = ::testing::internal::GetCapturedStderr();
    // regex_match must cover the whole text, so a second trace or any extra output fails the case
    // too.
    EXPECT_TRUE(std::regex_match(text, std::regex(ThreeLineTracePattern("qxrtErrorMemoryOverflow")))) << c.name << text;
  }
}

}  // namespace
}  // namespace qxdk
