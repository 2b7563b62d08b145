// perf_summary.json: the formatters' texts, and the whole file for a run without cycles and for
// one with layers, against their exact texts.
#include "sim/sim_perf_summary.h"

#include <gtest/gtest.h>

#include <string>

#include "march/interface/march_code.h"
#include "testsupport/scoped_temp_dir.h"

namespace qxdk {
namespace {

TEST(PerfSummaryTest, Formatters) {
  EXPECT_EQ(FormatPercent(1, 3), "33.3%");
  EXPECT_EQ(FormatPercent(0, 3), "0%");
  // One in 2000 is 0.05%, which prints the same as zero.
  EXPECT_EQ(FormatPercent(1, 2000), "0%");
  EXPECT_EQ(FormatThousands(1234567), "1,234,567");
  EXPECT_EQ(FormatThousands(999), "999");
  EXPECT_EQ(FormatThousands(0), "0");
  // The second argument is a minimum width filled with zeros, the third adds the 0x prefix; a
  // width of 0 pads nothing.
  EXPECT_EQ(FormatHex32(0xab, 8, false), "000000ab");
  EXPECT_EQ(FormatHex32(0xdeadbeef, 0, true), "0xdeadbeef");
  EXPECT_EQ(FormatShape4(1, 2, 3, 4), "[1,2,3,4]");
  EXPECT_EQ(FormatShape4(0, 0, 0, 0), "");
  EXPECT_EQ(FormatCycleCost(0, 10, 600), "0");
  // At 600 MHz, 299 cycles are just under half a microsecond and print as "<1 us", while 300 are
  // exactly half and round up to 1. The share is 300 of 600 cycles; a total of 0 drops it instead
  // of dividing.
  EXPECT_EQ(FormatCycleCost(299, 600, 600), "<1 us");
  EXPECT_EQ(FormatCycleCost(300, 600, 600), "1 us (50.0% of model)");
  EXPECT_EQ(FormatCycleCost(300, 0, 600), "1 us");
  EXPECT_EQ(RoundToDecimals(1, 12.46), 12.5);
  EXPECT_EQ(StringFromNullable(nullptr), "");
}

// With zero cycles there is no time to divide by, so rates become null and a warning is printed,
// while byte counts are still reported. The 15 bytes round to 0.0 megabytes.
TEST(PerfSummaryTest, NoCycles) {
  PerfSummaryRecord r;
  r.march = kMarchV31;
  r.loaded_bytes = 10;
  r.stored_bytes = 5;
  r.model_json_crc = "00000000";
  r.model_param_crc = "00000000";
  testing::internal::CaptureStderr();
  const std::string json = PerfSummaryJson(r, 600);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "WARNING: real cycles is zero, no tnx segment in model?\n");
  const char* const expected = R"json({
    "DDR bytes per frame": 15,
    "DDR bytes per run": 15,
    "DDR bytes per second": null,
    "DDR megabytes per frame": 0.0,
    "DDR megabytes per run": 0.0,
    "DDR megabytes per second": null,
    "FPS": null,
    "QXDK version": "3.49.15",
    "TNX march": "DORAQ",
    "frame per run": 1,
    "frame per second": null,
    "latency (ms)": 0.0,
    "latency (us)": 0.0,
    "loaded bytes per frame": 10,
    "loaded bytes per run": 10,
    "model json CRC": "00000000",
    "model param CRC": "00000000",
    "multicore sync time (ms)": 0.0,
    "run per second": null,
    "runtime version": "3.15.55.0",
    "stored bytes per frame": 5,
    "stored bytes per run": 5,
    "worst FPS": null
})json";
  EXPECT_EQ(json, expected);
}

// 600000 cycles at 600 MHz are 1000 us, so 3 frames per run give 3000 per second. Per-frame counts
// are divided separately and cut to whole numbers: 10 / 3 gives 3 and 2097152 / 3 gives 699050,
// while the total 2097162 / 3 is 699054, one more than their sum.
TEST(PerfSummaryTest, RunWithLayersAndModelFigures) {
  PerfSummaryRecord r;
  r.march = 0x585858;  // no march of the table
  r.core_number = 2;
  r.run_cycles = 600000;  // 1 ms at 600 MHz
  r.loaded_bytes = 10;
  r.stored_bytes = 2097152;
  r.frames_per_run = 3;
  r.model_name = "m";
  r.model_json_file = "m.json";
  r.model_json_crc = "0000abcd";
  r.effective_ops = 10;
  LayerPerfRecord layer;
  layer.name = "conv";
  layer.ops = 1234567;
  // Dimensions left at 0 are printed as 0 when another is set, giving [1,0,0,4]. The aligned shape
  // is not set at all and prints as empty text.
  layer.original_shape[0] = 1;
  layer.original_shape[3] = 4;
  layer.computing_cycles = 299;
  // 300 of 600000 cycles are 0.05%, hence "0% of model" beside a cost of 1 us.
  layer.load_store_cycles = 300;
  // Divided by 600 cycles per microsecond, the period runs from 120 to 245 us and lasts 125.
  layer.active_start = 72000;
  layer.active_end = 147000;
  r.layers = {layer};
  ScopedTempDir dir;
  WritePerfSummary(dir.path(), r, 600);
  // The file ends with a line break after the closing brace, which the text returned by
  // PerfSummaryJson does not have.
  const char* const expected = R"json({
    "DDR bytes per frame": 699054,
    "DDR bytes per run": 2097162,
    "DDR bytes per second": 2097162000,
    "DDR megabytes per frame": 0.667,
    "DDR megabytes per run": 2.0,
    "DDR megabytes per second": 2000.0,
    "FPS": 3000.0,
    "QXDK version": "3.49.15",
    "TNX OPs per frame (effective)": 3,
    "TNX OPs per run (effective)": 10,
    "TNX core number": 2,
    "TNX march": "unknown march",
    "frame per run": 3,
    "frame per second": 3000.0,
    "latency (ms)": 1.0,
    "latency (us)": 1000.0,
    "layer details": [
        [
            "layer",
            "ops",
            "original output shape",
            "aligned output shape",
            "computing cost (no DDR)",
            "load/store cost",
            "active period of time"
        ],
        [
            "conv",
            "1,234,567",
            "[1,0,0,4]",
            "",
            "<1 us",
            "1 us (0% of model)",
            "120 ~ 245 us (125)"
        ]
    ],
    "loaded bytes per frame": 3,
    "loaded bytes per run": 10,
    "model json CRC": "0000abcd",
    "model json file": "m.json",
    "model name": "m",
    "multicore sync time (ms)": 0.0,
    "run per second": 1000.0,
    "runtime version": "3.15.55.0",
    "stored bytes per frame": 699050,
    "stored bytes per run": 2097152,
    "worst FPS": null
}
)json";
  EXPECT_EQ(ReadTestFile(dir.File("perf_summary.json")), expected);
}

}  // namespace
}  // namespace qxdk
