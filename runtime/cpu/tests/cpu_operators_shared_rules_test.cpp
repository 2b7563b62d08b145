// The operators of the post-process, gather, scatter, top-k, voxel and detection segments that
// check their segment's type refuse a segment of another type, and write no output byte. (Their
// counts and versions are rows of the table of CPU operators.)
#include <gtest/gtest.h>

#include <vector>

#include "runtime/base/status.h"
#include "runtime/run/run_instance_loop.h"
#include "runtime/run/tests/cpu_segment_fixture.h"

namespace qxdk {
namespace {

using testing_qxm::FixtureModel;
using namespace testing_cpu;

class SharedRulesTest : public CpuSegmentTest {};

TEST_F(SharedRulesTest, OperatorsThatCheckTheirSegmentTypeRefuseAnother) {
  // Each operator run on a segment of the elementwise type.
  for (const uint32_t type : {1u, 15u, 16u, 17u, 18u, 19u, 20u}) {
    SCOPED_TRACE(type);
    if (!OperatorBuilt(g_qxrt_cpu_operators[type])) continue;
    const FixtureModel m =
        CpuSegmentModel({Feature("in", 1, {1, 1, 1, 16}, 1)}, {Feature("out", 1, {1, 1, 1, 16}, 2)}, 2, {0, 0, 0});
    const uint8_t* segment = StartAtCpuSegment(m, {std::vector<uint8_t>(16, 1)});
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(g_qxrt_cpu_operators[type](kRiId, segment), qxrtErrorIllegalCPUOperator);
    ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(Output(0)[0], 0xAB);
    Restart();
  }
}

}  // namespace
}  // namespace qxdk
