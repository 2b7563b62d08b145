// Tests of the performance summary: hand-filled records against the metrics, series, tables and
// cell formats they must give, the formats in any locale.
#include "tools/perf/perf_summary.h"

#include <gtest/gtest.h>

#include <cmath>
#include <locale>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "march/interface/march_code.h"
#include "march/interface/march_config.h"
#include "march/make_march_config.h"
#include "sim/sim_perf_summary.h"

namespace qxdk {
namespace {

// A velna2 record (1000 MHz) of one run of 1,000,000 cycles.
ModelPerfInfo Info() {
  // At 1000 MHz a microsecond is 1000 cycles, so the 1,000,000 total cycles read as 1000 us or 1
  // ms. The tests below depend on this round figure when they state latencies, shares and rates.
  ModelPerfInfo info;
  info.march = kMarchQ7A;
  info.total_cycles = 1000000;
  // Twice the total cycles, so that figures made from the completion can be told from those made
  // from the run: the latency stays 1 ms while the worst FPS is worked out over 2 ms.
  info.completion_cycles = 2000000;
  return info;
}

TEST(PerfSummary, WholeModelMetrics) {
  ModelPerfInfo info = Info();
  // An odd byte count over two frames shows the integer division: 5 / 2 gives 2 bytes per frame,
  // while the figures per run and per second keep all 5 bytes.
  info.loaded_bytes = 5;
  info.stored_bytes = 0;
  info.frames_per_run = 2;
  // 260,000 cycles are 0.26 ms, which the summary rounds to one decimal, 0.3.
  info.multicore_sync_cycles = 260000;
  const nlohmann::json s = BuildPerfSummary(info, kLayerOrderByKey);
  EXPECT_EQ(s["QXDK version"], "3.49.15");
  EXPECT_EQ(s["runtime version"], "3.15.55.0");
  EXPECT_EQ(s["TNX march"], "VELNA2");
  EXPECT_EQ(s["latency (ms)"], 1.0);
  EXPECT_EQ(s["latency (us)"], 1000.0);
  EXPECT_EQ(s["multicore sync time (ms)"], 0.3);
  EXPECT_EQ(s["run per second"], 1000.0);
  EXPECT_EQ(s["frame per run"], 2u);
  EXPECT_EQ(s["frame per second"], 2000.0);
  EXPECT_EQ(s["FPS"], s["frame per second"]);
  // Two frames over the 2,000,000 completion cycles (2 ms) give 1000 frames per second, half of
  // the plain FPS.
  EXPECT_EQ(s["worst FPS"], 1000.0);
  EXPECT_EQ(s["loaded bytes per frame"], 2u);
  EXPECT_EQ(s["stored bytes per frame"], 0u);
  EXPECT_EQ(s["DDR bytes per run"], 5u);
  EXPECT_EQ(s["DDR bytes per frame"], 2u);
  EXPECT_EQ(s["DDR megabytes per frame"], 0.0);
  // 5 bytes per run times 1000 runs per second. Going through the truncated 2 bytes per frame and
  // 2000 frames per second would give 4000 instead.
  EXPECT_EQ(s["DDR bytes per second"], 5000u);
  // No optional key without its fact.
  for (const char* key :
       {"TNX core number", "TNX PE number", "compiling options", "model name", "model json file", "model json CRC",
        "model param file", "model param CRC", "TNX OPs per run (effective)", "TNX OPs per frame (effective)",
        "latency (ms) by segments", "interval number", "layer details", "input features"}) {
    EXPECT_FALSE(s.contains(key)) << key;
  }
  // Keys come out in ascending byte order.
  const std::string text = s.dump();
  // Upper-case letters sort before lower-case ones in byte order, so "frame per run" comes after
  // "QXDK version". A comparison that ignores case would put it between the "FPS" and "QXDK
  // version" keys.
  EXPECT_LT(text.find("\"DDR bytes per frame\""), text.find("\"FPS\""));
  EXPECT_LT(text.find("\"FPS\""), text.find("\"QXDK version\""));
  EXPECT_LT(text.find("\"QXDK version\""), text.find("\"frame per run\""));
}

TEST(PerfSummary, FramesZeroReadAsOneAndMarchNames) {
  const struct {
    uint32_t march;
    const char* name;
  } cases[] = {{kMarchQ7, "VELNA"},
               {kMarchQ7A, "VELNA2"},
               {kMarchV31, "DORAQ"},
               {kMarchV3E, "V31E"},
               {kMarchV3S, "DORAQ-K317-03"}};
  for (const auto& c : cases) {
    ModelPerfInfo info = Info();
    info.march = c.march;
    // A record that states no frames is reported as one frame per run, so the per-frame figures
    // still have a divisor.
    info.frames_per_run = 0;
    const nlohmann::json s = BuildPerfSummary(info, 0);
    EXPECT_EQ(s["TNX march"], c.name);
    EXPECT_EQ(s["frame per run"], 1u);
  }
}

TEST(PerfSummary, RatesFromZeroCyclesAreNull) {
  ModelPerfInfo info = Info();
  // Both counts must be zero here: the run and frame rates divide by the total cycles, the worst
  // FPS by the completion cycles.
  info.total_cycles = 0;
  info.completion_cycles = 0;
  info.loaded_bytes = 10;
  // The capture has to start before the summary is built, since the warning is written during that
  // call. The comparison is with the whole text, so a second warning or a repeated one would fail
  // too.
  testing::internal::CaptureStderr();
  const nlohmann::json s = BuildPerfSummary(info, 0);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "WARNING: real cycles is zero, no tnx segment in model?\n");
  for (const char* key :
       {"run per second", "frame per second", "FPS", "worst FPS", "DDR bytes per second", "DDR megabytes per second"}) {
    // The keys stay in the summary with a null value, so a reader can tell a rate that has no
    // value from a rate of zero. The latency below is a plain 0.0, as no division by the cycles is
    // involved.
    EXPECT_TRUE(s[key].is_null()) << key;
  }
  EXPECT_EQ(s["latency (us)"], 0.0);
}

TEST(PerfSummary, ModelInformation) {
  ModelPerfInfo info = Info();
  info.core_number = 2;
  info.pe_number = 16;
  info.compiling_options = "-O2";
  info.model_name = "net";
  info.model_json_file = "net.json";
  info.model_json_crc = "0000abcd";
  info.model_param_file = "net.params";
  info.model_param_crc = "ffffffff";
  // With two frames per run, 7 operations give 3 per frame: the remainder is dropped, as it is for
  // the bytes.
  info.effective_ops_per_run = 7;
  info.frames_per_run = 2;
  info.input_feature_rows = {{"data", "2x224x224x3"}};
  const nlohmann::json s = BuildPerfSummary(info, 0);
  EXPECT_EQ(s["TNX core number"], 2u);
  EXPECT_EQ(s["TNX PE number"], 16u);
  EXPECT_EQ(s["compiling options"], "-O2");
  EXPECT_EQ(s["model name"], "net");
  EXPECT_EQ(s["model json CRC"], "0000abcd");
  EXPECT_EQ(s["model param file"], "net.params");
  EXPECT_EQ(s["TNX OPs per run (effective)"], 7u);
  EXPECT_EQ(s["TNX OPs per frame (effective)"], 3u);
  // The summary puts the header row in front, so the record holds data rows alone.
  EXPECT_EQ(s["input features"].dump(), R"([["input name","input size"],["data","2x224x224x3"]])");
}

// The CPU segments' time is assumed, never measured: the summary names the figure, and a model
// without CPU segments carries none of the keys.
TEST(PerfSummary, StatesTheAssumedCpuTime) {
  ModelPerfInfo info = Info();
  const nlohmann::json none = BuildPerfSummary(info, 0);
  for (const char* key : {"CPU segments per run", "assumed CPU time per run (us)", "latency assumption"}) {
    EXPECT_FALSE(none.contains(key)) << key;
  }
  info.cpu_segment_count = 2;
  const nlohmann::json s = BuildPerfSummary(info, 0);
  EXPECT_EQ(s["CPU segments per run"], 2u);
  EXPECT_EQ(s["assumed CPU time per run (us)"], 0.0);
  EXPECT_EQ(s["latency assumption"],
            "the latency counts the accelerator segments only: each of the 2 CPU segment(s) is assumed to take 0 us");
  // Stating the assumption must not change the latency: the record with two CPU segments gives the
  // same figure as the one without.
  EXPECT_EQ(s["latency (us)"], none["latency (us)"]);
}

// The bound beside the latency (1000 us on this record): both bounds, both ratios and the feature
// bytes, only when a bound was made.
TEST(PerfSummary, TheBoundBesideTheLatency) {
  struct Case {
    const char* name;
    double bound_us, bound_with_features_us;
    uint64_t feature_traffic, peak_live;
    const char* peak_after;
    // Held as JSON values so that a row can expect either a number or null. The first row has 1000
    // us / 400 us = 2.5 with the feature traffic and 1000 / 250 = 4.0 without it.
    nlohmann::json ratio, ratio_without;
    uint64_t read_bytes;  // of the 11 bytes of constants
    const char* constants;
    const char* text_end;
  };
  const Case kCases[] = {
      {"features beyond the SRAM", 250, 400, 3000000, 7500000, "conv7", 2.5, 4.0, 11, "11 bytes",
       ", and of the intermediate features that the SRAM (6000000 bytes) cannot hold between two layers of the "
       "model's order, stored and loaded again (3000000 bytes; the most live at once is 7500000 bytes, after layer "
       "conv7)"},
      {"no intermediate feature, constants compressed", 250, 250, 0, 0, "", 4.0, 4.0, 7,
       "11 bytes, read as 7 compressed", "; no intermediate feature is live between two layers"},
      // A model of nothing to compute or move: the ratio has no value.
      {"a bound of nothing", 0, 0, 0, 0, "", nullptr, nullptr, 11, "11 bytes",
       "; no intermediate feature is live between two layers"},
  };
  ModelPerfInfo info = Info();
  // Taken before a bound is set: it shows that the keys are absent by default and serves as the
  // reference latency for each case below.
  const nlohmann::json none = BuildPerfSummary(info, 0);
  for (const char* key :
       {"bound (us)", "bound without feature traffic (us)", "latency / bound",
        "latency / bound without feature traffic", "feature traffic bytes per run", "bound assumption"}) {
    EXPECT_FALSE(none.contains(key)) << key;
  }
  for (const Case& c : kCases) {
    NetworkBound b;
    b.macs = 123456;
    // Appears as 1.235 us in the assumption text, rounded to three decimals. The bounds of the
    // cases are not derived from it; the summary reports the figures as the record gives them.
    b.compute_us = 1.23456;
    b.parameter_bytes = 11;
    b.parameter_read_bytes = c.read_bytes;
    b.input_bytes = 22;
    b.output_bytes = 33;
    b.sram_bytes = 6000000;
    b.bound_us = c.bound_us;
    b.bound_with_features_us = c.bound_with_features_us;
    b.feature_traffic_bytes = c.feature_traffic;
    // Each spilled byte is moved twice, stored and loaded again, so the spilled bytes are half of
    // the traffic. In the first case 1,500,000 bytes spill, which is the 7,500,000 live bytes less
    // the 6,000,000 bytes of SRAM.
    b.spilled_feature_bytes = c.feature_traffic / 2;
    b.peak_live_feature_bytes = c.peak_live;
    b.peak_after_layer = c.peak_after;
    info.bound = b;
    const nlohmann::json s = BuildPerfSummary(info, 0);
    EXPECT_EQ(s["bound (us)"], c.bound_with_features_us) << c.name;
    EXPECT_EQ(s["bound without feature traffic (us)"], c.bound_us) << c.name;
    EXPECT_EQ(s["latency / bound"], c.ratio) << c.name;
    EXPECT_EQ(s["latency / bound without feature traffic"], c.ratio_without) << c.name;
    EXPECT_EQ(s["feature traffic bytes per run"], c.feature_traffic) << c.name;
    EXPECT_EQ(s["bound assumption"], std::string("the bound is the larger of the MAC time (123456 MACs, 1.235 us) and "
                                                 "the DDR time of the constants (") +
                                         c.constants + "), the inputs (22) and the outputs (33) moved once" +
                                         c.text_end)
        << c.name;
    EXPECT_EQ(s["latency (us)"], none["latency (us)"]) << c.name;
  }
}

// What compressed transfers of data made during the run and filtered transfers move is assumed;
// the summary names the shares. The compressed loads of constants read the bytes the packed model
// holds, priced from those: they are counted, and assume nothing.
TEST(PerfSummary, StatesTheAssumedTransferShares) {
  struct Case {
    const char* name;
    // The recorded transfers are part of the compressed ones, and the text counts the difference:
    // 5 compressed with 3 recorded leave 2 whose size is assumed. When the two are equal, no share
    // is assumed for compression.
    uint32_t compressed, recorded, tenth;
    const char* text;  // nullptr: no assumption keys
  };
  const Case kCases[] = {
      {"none", 0, 0, 0, nullptr},
      {"compressed", 3, 0, 0,
       "the DDR bytes and times assume that each of the 3 compressed load(s) and store(s) whose bytes the packed "
       "model does not hold moves 7/8 of its bytes (3/8 when marked sparse)"},
      {"filtered", 0, 0, 1,
       "the DDR bytes and times assume that each of the 1 run-length or filter store(s) keeps 1/10 "
       "of its data"},
      {"both", 2, 0, 1,
       "the DDR bytes and times assume that each of the 2 compressed load(s) and store(s) whose bytes the packed "
       "model does not hold moves 7/8 of its bytes (3/8 when marked sparse), and each of the 1 run-length or "
       "filter store(s) keeps 1/10 of its data"},
      {"constants only", 4, 4, 0, nullptr},
      {"constants and features", 5, 3, 0,
       "the DDR bytes and times assume that each of the 2 compressed load(s) and store(s) whose bytes the packed "
       "model does not hold moves 7/8 of its bytes (3/8 when marked sparse)"},
      {"constants and filtered", 2, 2, 1,
       "the DDR bytes and times assume that each of the 1 run-length or filter store(s) keeps 1/10 "
       "of its data"},
  };
  for (const Case& c : kCases) {
    ModelPerfInfo info = Info();
    info.compressed_transfer_count = c.compressed;
    info.recorded_compressed_transfer_count = c.recorded;
    info.tenth_store_count = c.tenth;
    const nlohmann::json s = BuildPerfSummary(info, 0);
    if (c.text == nullptr) {
      EXPECT_FALSE(s.contains("DDR assumption")) << c.name;
    } else {
      // The empty default turns a missing key into a failed comparison that names the case, where
      // indexing a constant JSON object needs the key to exist.
      EXPECT_EQ(s.value("DDR assumption", ""), c.text) << c.name;
    }
    EXPECT_EQ(s.contains("compressed transfers per run"), c.compressed != 0) << c.name;
    if (c.compressed != 0) {
      EXPECT_EQ(s["compressed transfers per run"], c.compressed) << c.name;
    }
    EXPECT_EQ(s.contains("assumed compressed share of bytes"), c.compressed > c.recorded) << c.name;
    if (c.compressed > c.recorded) {
      EXPECT_EQ(s["assumed compressed share of bytes"], 0.875) << c.name;
    }
    // The default of 0 lets this line accept both a missing key and a zero when nothing was
    // recorded, so it does not pin down which of the two the summary gives.
    EXPECT_EQ(s.value("compressed loads priced from their recorded bytes", 0u), c.recorded) << c.name;
    EXPECT_EQ(s.contains("run-length and filter stores per run"), c.tenth != 0) << c.name;
  }
}

TEST(PerfSummary, SegmentLatenciesAndIntervals) {
  ModelPerfInfo info = Info();
  // The last segment has the unset mark as both start and end, as a segment without accelerator
  // instructions has. It counts as 0.0 ms, as does the second segment, which starts and ends at
  // cycle 500. The list keeps an entry for each of the three, so positions still match the
  // segments.
  info.segment_starts = {0, 500, UINT64_MAX};
  info.segment_ends = {1000000, 500, UINT64_MAX};
  info.interval_us = 1;
  info.interval_cycles = 1000;
  info.interval_count = 3;
  // One interval is 1 us, so a second has 1,000,000 of them: 2000 bytes each make 2,000,000,000
  // bytes per second, and shifted right by 20 bits that is 1907. The 3000 stored bytes give 2861
  // in the same way.
  info.histograms[kHistogramLoad] = {2000, 0, 0};
  info.histograms[kHistogramStore] = {0, 3000, 0};
  // Divided by the 1000 cycles of an interval. The last value, 1500, comes out as 1.5: the
  // utilization is not capped at 1.
  info.histograms[kHistogramComputing] = {0, 1000, 1500};
  const nlohmann::json s = BuildPerfSummary(info, 0);
  EXPECT_EQ(s["latency (ms) by segments"].dump(), "[1.0,0.0,0.0]");
  EXPECT_EQ(s["interval number"], 3u);
  EXPECT_EQ(s["interval time (ms)"], 0.001);
  EXPECT_EQ(s["interval loading bandwidth (megabytes/s)"].dump(), "[1907,0,0]");
  EXPECT_EQ(s["interval storing bandwidth (megabytes/s)"].dump(), "[0,2861,0]");
  EXPECT_EQ(s["interval computing unit utilization"].dump(), "[0.0,1.0,1.5]");
  // The same series is given under two spellings of the key, and the two must stay equal.
  EXPECT_EQ(s["interval computing units utilization"], s["interval computing unit utilization"]);

  info.interval_us = 3;  // 333,333 whole intervals per second
  const nlohmann::json t = BuildPerfSummary(info, 0);
  // The intervals per second are truncated before the multiplication: 2000 * 333,333 =
  // 666,666,000, which shifts down to 635.
  EXPECT_EQ(t["interval loading bandwidth (megabytes/s)"][0], (2000ull * 333333) >> 20);
}

TEST(PerfSummary, LayerTable) {
  ModelPerfInfo info = Info();
  LayerPerfInfo a;
  a.name = "conv1";
  a.first_value = 1234567;
  a.original_output_shape = {1, 224, 224, 3};
  a.aligned_output_shape = {1, 224, 224, 16};
  // 35,000 cycles are 35 us and 3.5% of the 1,000,000 cycles of the run. The 400 cycles of load
  // and store are 0.4 us, which rounds to zero and is therefore shown as "<1 us", without a share.
  a.computing_cycles = 35000;
  a.load_store_cycles = 400;
  a.first_issue_start = 12000;
  a.last_issue_end = 34000;
  a.extra = 1;
  LayerPerfInfo b;
  b.name = "pool";
  // Start and end both round to 5 us, so the row reads "5 ~ 5 us" and leaves out the length in
  // brackets that conv1 has.
  b.first_issue_start = 5200;
  b.last_issue_end = 5400;
  b.extra = 0;
  LayerPerfInfo c;
  c.name = "unknown";
  // A negative key means the layer has no index; ordering by key puts such a layer after those
  // with one, not in front as a plain ascending sort would.
  c.extra = -1;
  // In this order sorting has to move every row: by key the table is pool, conv1, unknown.
  info.layers = {c, a, b};
  const nlohmann::json sorted = BuildPerfSummary(info, kLayerOrderByKey)["layer details"];
  ASSERT_EQ(sorted.size(), 4u);
  EXPECT_EQ(sorted[0].dump(),
            R"j(["layer","ops","original output shape","aligned output shape","computing cost (no DDR)",)j"
            R"j("load/store cost","active period of time"])j");
  EXPECT_EQ(sorted[1].dump(), R"j(["pool","0","","","0","0","5 ~ 5 us"])j");
  EXPECT_EQ(sorted[2].dump(),
            R"j(["conv1","1,234,567","[1,224,224,3]","[1,224,224,16]","35 us (3.5% of model)","<1 us",)j"
            R"j("12 ~ 34 us (22)"])j");
  EXPECT_EQ(sorted[3][0], "unknown");
  const nlohmann::json kept = BuildPerfSummary(info, 0)["layer details"];
  EXPECT_EQ(kept[1][0], "unknown");
  EXPECT_EQ(kept[2][0], "conv1");
  // Ordering the table must leave the caller's record as it was; otherwise the unsorted table
  // built just above would already have come out in key order.
  EXPECT_EQ(info.layers[0].name, "unknown");
}

// A number punctuation with a decimal comma and grouped digits, as some locales have it.
struct CommaPunctuation : std::numpunct<char> {
  char do_decimal_point() const override { return ','; }
  char do_thousands_sep() const override { return '.'; }
  // The character with value 3, not the digit: it makes groups of three digits, so a stream that
  // follows this locale would write 1234.5 as "1.234,500".
  std::string do_grouping() const override { return "\3"; }
};

TEST(PerfSummary, CellFormats) {
  const struct {
    uint64_t v;
    const char* text;
  } groups[] = {{0, "0"}, {999, "999"}, {1000, "1,000"}, {1234567, "1,234,567"}, {100000, "100,000"}};
  for (const auto& g : groups) EXPECT_EQ(FormatThousands(g.v), g.text);
  EXPECT_EQ(FormatPercent(0, 5), "0%");
  EXPECT_EQ(FormatPercent(1, 3), "33.3%");
  // 0.05% is shown as a bare "0%", the same text as for a true zero.
  EXPECT_EQ(FormatPercent(1, 2000), "0%");
  EXPECT_EQ(FormatPercent(5, 5), "100.0%");
  EXPECT_EQ(FormatShape4(0, 0, 0, 0), "");
  // Dimensions are printed as signed 32-bit numbers, so the value with all bits set reads as -1. A
  // shape of four zeros counts as not set and gives an empty cell.
  EXPECT_EQ(FormatShape4(1, 2, 3, 0xFFFFFFFFu), "[1,2,3,-1]");
  EXPECT_EQ(RoundToDecimals(3, 0.0005), 0.001);
  // 1.25 has an exact binary form and lies halfway between 1.2 and 1.3; the tie goes to the even
  // digit.
  EXPECT_EQ(FormatFixed(1, 1.25), "1.2");
  const std::unique_ptr<MarchConfig> velna = MakeMarchConfig(kMarchQ7);  // 800 MHz
  EXPECT_EQ(FormatCycleCost(0, 10, velna->frequency_mhz), "0");
  // At 800 MHz 399 cycles are just under half a microsecond and 400 are exactly half, so these two
  // lines fix the limit between "<1 us" and a rounded "1 us". With a total of 0 the share is left
  // out.
  EXPECT_EQ(FormatCycleCost(399, 10, velna->frequency_mhz), "<1 us");
  EXPECT_EQ(FormatCycleCost(400, 0, velna->frequency_mhz), "1 us");
  EXPECT_EQ(FormatCycleCost(1600, 16000, velna->frequency_mhz), "2 us (10.0% of model)");

  // The numbers of the summary do not follow the process's locale.
  const std::locale saved = std::locale::global(std::locale(std::locale::classic(), new CommaPunctuation));
  EXPECT_EQ(FormatFixed(3, 1234.5), "1234.500");
  EXPECT_EQ(RoundToDecimals(1, 12.46), 12.5);
  EXPECT_EQ(FormatPercent(1, 3), "33.3%");
  // The global locale belongs to the whole process, so it is put back before other tests run. The
  // locale object owns the facet made with new, so nothing here deletes it.
  std::locale::global(saved);
  // A rate that is not finite reads back as itself.
  EXPECT_TRUE(std::isinf(RoundToDecimals(2, HUGE_VAL)));
  EXPECT_TRUE(std::isnan(RoundToDecimals(2, NAN)));
}

TEST(PerfSummaryDeathTest, BrokenSegmentLists) {
  ModelPerfInfo info = Info();
  // Each death check runs its call in a child process, so the record can be changed and used again
  // for the next one. Here two starts stand against one end.
  info.segment_starts = {0, 10};
  info.segment_ends = {5};
  EXPECT_DEATH(BuildPerfSummary(info, 0), "same_length");
  // The lengths now agree and the first segment is valid (0 to 5); the second ends at 9, before
  // its start at 10.
  info.segment_ends = {5, 9};
  EXPECT_DEATH(BuildPerfSummary(info, 0), "end >= start");
  // With the segment lists empty, the checks above cannot end the call before it reaches the
  // intervals.
  info.segment_starts.clear();
  info.segment_ends.clear();
  info.interval_us = 1;
  info.interval_cycles = 1000;
  info.interval_count = 1;
  // 2^40 bytes in 1 us come to about 1.05 * 10^12 megabytes per second. The product before the
  // shift still fits 64 bits, but the result is far beyond 32 bits, and the summary stops instead
  // of reporting it.
  info.histograms[kHistogramLoad] = {uint64_t{1} << 40};
  info.histograms[kHistogramStore] = {0};
  info.histograms[kHistogramComputing] = {0};
  EXPECT_DEATH(BuildPerfSummary(info, 0), "Equal");
}

}  // namespace
}  // namespace qxdk
