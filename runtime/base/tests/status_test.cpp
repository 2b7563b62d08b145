// Names of the runtime status codes.
#include "runtime/base/status.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// Checks the code-to-name lookup in two ways: a hand-written table covers both ends, a reserved
// slot and values past the table, and a second test expands the definition list itself, so each
// entry is held against its enumerator.
TEST(StatusTest, NamesOfChosenCodes) {
  struct Case {
    const char* name;
    uint32_t status;
    const char* want;
  };
  const Case kCases[] = {
      {"success", 0, "qxrtSuccess"},
      {"first failure", 1, "qxrtErrorCannotOpenFile"},
      {"null argument", 8, "qxrtErrorMemoryOverflow"},
      {"layout", 25, "qxrtErrorIllegalLayout"},
      {"roi", 42, "qxrtErrorInvalidRoi"},
      {"reserved slot keeps its name", 53, "qxrtErrorReserved53"},
      {"last code", 66, "qxrtErrorInvalidElementSize"},
      {"first value past the table", 67, "qxrtUnknownError"},
      {"minus one compared as unsigned", static_cast<uint32_t>(-1), "qxrtUnknownError"},
      {"large value", 0x80000000u, "qxrtUnknownError"},
  };
  for (const auto& c : kCases) EXPECT_STREQ(qxrtGetErrorName(c.status), c.want) << c.name;
}

TEST(StatusTest, EveryCodeOfTheTableNamesItsEnumerator) {
  int count = 0;
// Each list entry expands to these statements inside the test body, so the checks follow the list
// without a second copy of it.
#define QXRT_STATUS(code, name)                                   \
  EXPECT_EQ(static_cast<int>(name), code) << #name;               \
  EXPECT_STREQ(qxrtGetErrorName(code), #name) << "code " << code; \
  EXPECT_EQ(std::string(#name).rfind("qxrt", 0), 0u) << #name;    \
  ++count;
#include "runtime/base/status_codes.def"
  // Catches an entry dropped or added, which the per-entry checks alone would pass.
  EXPECT_EQ(count, 67);
}

}  // namespace
