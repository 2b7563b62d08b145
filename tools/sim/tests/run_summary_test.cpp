// The run's performance summary: the driver's summed statistics copied into the run record with
// and without --perf, and perf_summary.json from the record's figures against its exact text.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <string>

#include "march/interface/march_code.h"
#include "sim/emulated_cores.h"
#include "testsupport/scoped_temp_dir.h"
#include "tools/sim/sim_perf_summary.h"

namespace qxdk {
namespace {

// The driver totals sit in one process-wide control object, so the fixture saves them before each
// test and puts them back afterwards; otherwise the figures planted here would leak into later
// tests of the same process.
class RunSummaryTest : public testing::Test {
 protected:
  void SetUp() override { std::memcpy(saved_, Control().totals, sizeof(saved_)); }
  void TearDown() override { std::memcpy(Control().totals, saved_, sizeof(saved_)); }
  static SimulationControl& Control() { return ProcessSimulationControl(); }

  // The driver's totals as a run leaves them (positions counted from 1).
  static void SetTotals() {
    uint64_t* t = Control().totals;
    // Clearing every total first lets a test name only the figures it needs and drops what an
    // earlier loop pass wrote.
    std::fill(t, t + kStatisticCount, 0);
    t[0] = 4000;     // 1: loads sent compressed, before compression
    t[1] = 1000;     // 2: their moved bytes
    t[2] = 24;       // 3: loads sent uncompressed
    t[4] = 0;        // 5
    t[5] = 2097152;  // 6: stores sent uncompressed
    t[10] = 600000;  // 11: run cycles, 1 ms at 600 MHz
    t[11] = 1000;    // 12: run time in microseconds
  }

  ScopedTempDir dir_;
  uint64_t saved_[kStatisticCount] = {};
};

TEST_F(RunSummaryTest, StatisticsReachTheRecordWithoutPerf) {
  SetTotals();
  SimRunRecord record;
  record.output_dir = dir_.path().c_str();
  // With perf left at its default, the call must still copy the totals into the record; only the
  // JSON file depends on the flag.
  WritePerfSummary(&record);
  EXPECT_EQ(record.statistics.load_compressed_moved_bytes, 1000u);
  EXPECT_EQ(record.statistics.store_uncompressed_bytes, 2097152u);
  EXPECT_EQ(record.statistics.device_run_cycles, 600000u);
  EXPECT_EQ(record.statistics.device_run_microseconds, 1000u);
  EXPECT_FALSE(std::filesystem::exists(dir_.File("perf_summary.json")));
}

TEST_F(RunSummaryTest, PerfSummaryOfTheRecordsFigures) {
  SetTotals();
  SimRunRecord record;
  record.output_dir = dir_.path().c_str();
  record.perf = 1;
  record.march = kMarchV31;
  record.compiling_options = "qxdk-cc -O2";
  record.model_name = "demo_net";
  record.model_json_name = "";
  record.model_json_crc = 0;
  record.model_param_name = "demo_net.bin";
  record.model_param_crc = 0xabcdef;
  record.core_number = 1;
  record.pe_number = 0;
  record.effective_ops = 10;
  // Three frames do not divide every total, which pins the truncation: 10 operations give 3 per
  // frame, 1024 loaded bytes give 341 and 2097152 stored bytes give 699050. The total is divided
  // on its own, 2098176 / 3 = 699392, one more than those two parts add up to.
  record.frames_per_run = 3;
  WritePerfSummary(&record);
  // Loaded bytes are 1000 moved plus 24 uncompressed; the 4000 bytes before compression do not
  // count. One run takes 1000 us, so per-second figures are 1000 times the per-run ones. A
  // megabyte is 1048576 bytes: 2098176 bytes show as 2.001.
  const char* const expected = R"json({
    "DDR bytes per frame": 699392,
    "DDR bytes per run": 2098176,
    "DDR bytes per second": 2098176000,
    "DDR megabytes per frame": 0.667,
    "DDR megabytes per run": 2.001,
    "DDR megabytes per second": 2001.0,
    "FPS": 3000.0,
    "QXDK version": "3.49.15",
    "TNX OPs per frame (effective)": 3,
    "TNX OPs per run (effective)": 10,
    "TNX core number": 1,
    "TNX march": "DORAQ",
    "compiling options": "qxdk-cc -O2",
    "frame per run": 3,
    "frame per second": 3000.0,
    "latency (ms)": 1.0,
    "latency (us)": 1000.0,
    "loaded bytes per frame": 341,
    "loaded bytes per run": 1024,
    "model json CRC": "00000000",
    "model name": "demo_net",
    "model param CRC": "00abcdef",
    "model param file": "demo_net.bin",
    "multicore sync time (ms)": 0.0,
    "run per second": 1000.0,
    "runtime version": "3.15.55.0",
    "stored bytes per frame": 699050,
    "stored bytes per run": 2097152,
    "worst FPS": null
}
)json";
  EXPECT_EQ(ReadTestFile(dir_.File("perf_summary.json")), expected);
}

TEST_F(RunSummaryTest, CompressedTrafficWithoutMovedBytesIsAnInternalError) {
  // Each position starts a pair of original and moved bytes, loads at 0 and stores at 3. A pair of
  // two zeros is accepted, as the store pair in the tests above shows.
  for (const int position : {0, 3}) {
    SetTotals();
    Control().totals[position] = 64;
    Control().totals[position + 1] = 0;
    SimRunRecord record;
    record.output_dir = dir_.path().c_str();
    record.perf = 1;
    record.march = kMarchV31;
    // The death test runs the call in a child process, so the loop survives the abort and goes on
    // to the second pair.
    EXPECT_DEATH(WritePerfSummary(&record), "compressed actual size must be greater than 0") << position;
  }
}

}  // namespace
}  // namespace qxdk
