// The segment kinds by march and segment type, at the ends of each generation's table.
#include "runtime/model/segment_kinds.h"

#include <gtest/gtest.h>

#include "runtime/base/current_march.h"

namespace qxdk {
namespace {

// The cases sit where the two tables differ or stop: type 20 is the last of the second generation
// and 21 is past it, while the first generation ends at 15 and 16 is past it. Types 11 and 14 run
// on one generation alone, and type 4 is generated at run time on both. March 0 belongs to neither
// and must give the not-runnable kind even for type 0.
TEST(SegmentKindsTest, EachGenerationHasItsOwnTableAndNothingPastIt) {
  struct Case {
    const char* name;
    uint32_t march;
    uint32_t type;
    uint32_t want;
  };
  const Case kCases[] = {
      {"second generation: the accelerator segment", QXRT_MARCH_V31, 0, kSegmentDevice},
      {"second generation: a CPU operator", QXRT_MARCH_V3E, 1, kSegmentCpu},
      {"second generation: a type it does not run", QXRT_MARCH_V31, 3, kSegmentNotRunnable},
      {"second generation: RoiAlign is generated at run time", QXRT_MARCH_V3S, 4, kSegmentJit},
      {"second generation: the DSP segment", QXRT_MARCH_V31, 11, kSegmentDsp},
      {"second generation: the resizer input is generated", QXRT_MARCH_V31, 14, kSegmentJit},
      {"second generation: the last type", QXRT_MARCH_V31, 20, kSegmentCpu},
      {"second generation: past its table", QXRT_MARCH_V31, 21, kSegmentNotRunnable},
      {"first generation: the accelerator segment", QXRT_MARCH_Q7, 0, kSegmentDevice},
      {"first generation: RoiAlign is generated at run time", QXRT_MARCH_Q7A, 4, kSegmentJit},
      {"first generation: no DSP", QXRT_MARCH_Q7, 11, kSegmentNotRunnable},
      {"first generation: no resizer segment", QXRT_MARCH_Q7, 14, kSegmentNotRunnable},
      {"first generation: the last type", QXRT_MARCH_Q7A, 15, kSegmentNotRunnable},
      {"first generation: a CPU operator the second generation also has", QXRT_MARCH_Q7, 13, kSegmentCpu},
      {"first generation: past its table", QXRT_MARCH_Q7, 16, kSegmentNotRunnable},
      {"no march", 0, 0, kSegmentNotRunnable},
  };
  // One line per case keeps the table the place to extend; the case name is printed on a mismatch,
  // since march and type are not.
  for (const Case& c : kCases) EXPECT_EQ(qxrtInternalGetSegmentKind(c.march, c.type), c.want) << c.name;
}

}  // namespace
}  // namespace qxdk
