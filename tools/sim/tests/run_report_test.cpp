// The report after a run: the latency lines of one-segment and other models, the traffic sums,
// the three forms of the peak memory use, and which models count as one-segment models.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "runtime/model/qxm_load.h"
#include "runtime/model/tests/qxm_fixture.h"
#include "tools/sim/simulator_main.h"

namespace qxdk {
namespace {

std::string Report(bool one_segment, uint32_t peak) {
  RunStatistics s;
  s.load_compressed_moved_bytes = 1;
  s.load_uncompressed_bytes = 2;
  s.store_compressed_moved_bytes = 40;
  s.store_uncompressed_bytes = 300;
  s.load_compressed_original_bytes = 5000;  // not traffic
  s.device_run_microseconds = 700;
  testing::internal::CaptureStdout();
  PrintRunReport(s, one_segment, 55, peak, 3072, 160);
  return testing::internal::GetCapturedStdout();
}

TEST(RunReportTest, Text) {
  EXPECT_EQ(Report(false, 1023),
            "[info] Simulation done.\n"
            "\n****************************************************\n"
            "                     Latency Info                   \n"
            "* Estimated model latency: 755 us\n"
            "* Estimated Tnx time     : 700 us\n"
            "* Estimated Cpu time (measured at host, inaccurate)    : 55 us\n"
            "\n                  DDR Bandwidth Info                \n"
            "* Total DDR bandwidth: 343 bytes\n"
            "* Tnx read           : 3 bytes\n"
            "* Tnx write          : 340 bytes\n"
            "\n                  Memory Usage Info                 \n"
            "* Tnx side memory usage peak value: 1023 Bytes\n"
            "* Input memory                    : 3072 Bytes\n"
            "* Output memory                   : 160 Bytes\n"
            "\n");
  // A one-segment model: the latency alone, without the CPU time.
  const std::string one = Report(true, 1024);
  EXPECT_NE(one.find("Latency Info                   \n* Estimated model latency: 700 us\n\n"), std::string::npos);
  EXPECT_EQ(one.find("Estimated Tnx time"), std::string::npos);
  EXPECT_NE(one.find("peak value: 1.000 KB\n"), std::string::npos);
  EXPECT_NE(Report(true, 1048575).find("peak value: 1023.999 KB\n"), std::string::npos);
  EXPECT_NE(Report(true, 1048576).find("peak value: 1.000 MB\n"), std::string::npos);
}

// The report leaves the CPU time out for a model of one segment, or of two whose first is the
// input operator of type 14; any other list of segments shows it.
TEST(RunReportTest, OneSegmentModels) {
  const struct {
    std::vector<uint32_t> types;  // 0 a device segment, else the CPU operator
    uint8_t one_segment;
  } cases[] = {
      {{0}, 1}, {{14, 0}, 1}, {{0, 14}, 0}, {{3, 0}, 0}, {{0, 0}, 0}, {{14, 0, 0}, 0}, {{14, 14}, 1},
  };
  for (const auto& c : cases) {
    testing_qxm::FixtureFile fixture;
    testing_qxm::FixtureModel m = testing_qxm::SimpleModel("net");
    const testing_qxm::FixtureSegment device = m.segments[0];
    m.segments.clear();
    for (const uint32_t type : c.types) {
      testing_qxm::FixtureSegment segment = device;
      segment.type = type;
      if (type != 0) segment.calls.clear();
      m.segments.push_back(segment);
    }
    fixture.models = {m};
    const std::vector<uint8_t> bytes = testing_qxm::BuildFixture(fixture);
    qxrt_qxm_handle_t qxm = 0;
    ASSERT_EQ(qxrtLoadQXMFromAddr(&qxm, bytes.data(), bytes.size()), 0) << c.types.size();
    qxrt_model_handle_t model = 0;
    ASSERT_EQ(qxrtGetModelHandle(&model, qxm, "net"), 0);
    uint8_t one_segment = 2;
    EXPECT_EQ(qxrtIsOneSegmentModel(&one_segment, model), 0);
    EXPECT_EQ(one_segment, c.one_segment) << testing::PrintToString(c.types);
    qxrtOffloadQXM(qxm);
  }
}

}  // namespace
}  // namespace qxdk
