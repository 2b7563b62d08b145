// The report after a run: the latency lines of one-segment and other models, the traffic sums and
// the three forms of the peak memory use.
#include <gtest/gtest.h>

#include <string>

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

}  // namespace
}  // namespace qxdk
