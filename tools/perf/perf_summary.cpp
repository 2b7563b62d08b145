// The performance summary: whole-model metrics, segment latencies, interval series, the layer and
// input tables, their cells written with the simulator's number formats.
#include "tools/perf/perf_summary.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <memory>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>

#include "common/report.h"
#include "march/interface/march_code.h"
#include "march/interface/march_config.h"
#include "march/make_march_config.h"
#include "runtime/base/version.h"
#include "sim/sim_perf_summary.h"

namespace qxdk {

namespace {

// A rate rounded to `n` decimals; null when its cycle count was 0 (the rate is not finite).
nlohmann::json Rate(double value, int n) {
  // JSON has no infinity or NaN. A clock divided by 0 cycles gives infinity, and 0 bytes times
  // that rate gives NaN; both end here as null.
  return std::isfinite(value) ? nlohmann::json(RoundToDecimals(n, value)) : nlohmann::json();
}

// Start j pairs with end j, both in cycles. At 1 GHz a segment of 2500000 cycles runs 400 times a
// second, so 2.5 ms is written. An empty segment divides by zero in floating point and comes out
// as 0 ms. Without segments the key is left out.
void AddSegmentLatencies(const ModelPerfInfo& info, double hz, nlohmann::json& summary) {
  QXDK_CHECK(info.segment_starts.size() == info.segment_ends.size(), "same_length");
  if (info.segment_starts.empty()) return;
  nlohmann::json latencies = nlohmann::json::array();
  for (size_t j = 0; j < info.segment_starts.size(); ++j) {
    QXDK_CHECK(info.segment_ends[j] >= info.segment_starts[j], "end >= start");
    const double cycles = static_cast<double>(info.segment_ends[j] - info.segment_starts[j]);
    latencies.push_back(RoundToDecimals(3, 1000 / (hz / cycles)));
  }
  summary["latency (ms) by segments"] = std::move(latencies);
}

// Bytes of one interval times intervals per second, divided by 2^20 and truncated: 2097152 bytes
// at 1000 intervals a second give 2000.
uint32_t BandwidthMegabytes(uint64_t bytes, uint64_t rate) {
  // 128-bit product: a 64-bit one would wrap and let an oversized value pass the check.
  const unsigned __int128 value = (static_cast<unsigned __int128>(bytes) * rate) >> 20;
  // Checked before the cast, which would otherwise drop the high bits silently.
  QXDK_CHECK(value <= UINT32_MAX, "Equal(static_cast<from_int_type>(r), v)");
  return static_cast<uint32_t>(value);
}

void AddIntervalSeries(const ModelPerfInfo& info, nlohmann::json& summary) {
  // An interval of 0 means there is no series; returning here also protects the division by
  // interval_us below.
  if (info.interval_us == 0) return;
  const std::vector<uint64_t>& loaded = info.histograms[kHistogramLoad];
  const std::vector<uint64_t>& stored = info.histograms[kHistogramStore];
  const std::vector<uint64_t>& busy = info.histograms[kHistogramComputing];
  // Longer histograms are accepted and their tail is ignored; a shorter one would be read past its
  // end.
  QXDK_CHECK(loaded.size() >= info.interval_count && stored.size() >= info.interval_count &&
                 busy.size() >= info.interval_count,
             "interval lists shorter than the interval count");
  summary["interval number"] = info.interval_count;
  summary["interval time (ms)"] = RoundToDecimals(3, static_cast<double>(info.interval_us) / 1000);
  // Intervals per second, in whole numbers: 500 us gives 2000.
  const uint64_t rate = 1000000 / info.interval_us;
  nlohmann::json loading = nlohmann::json::array();
  nlohmann::json storing = nlohmann::json::array();
  nlohmann::json utilization = nlohmann::json::array();
  for (uint64_t i = 0; i < info.interval_count; ++i) {
    loading.push_back(BandwidthMegabytes(loaded[i], rate));
    storing.push_back(BandwidthMegabytes(stored[i], rate));
    // An idle interval is written as 0.0 without dividing by interval_cycles; 250 busy cycles of
    // 1000 give 0.25.
    utilization.push_back(
        busy[i] == 0 ? 0.0
                     : RoundToDecimals(3, static_cast<double>(busy[i]) / static_cast<double>(info.interval_cycles)));
  }
  summary["interval loading bandwidth (megabytes/s)"] = std::move(loading);
  summary["interval storing bandwidth (megabytes/s)"] = std::move(storing);
  const std::string unit = "computing";
  // The same series goes under both the "unit" and the "units" key. The copy has to come first,
  // because the next line moves the array away.
  summary["interval " + unit + " unit utilization"] = utilization;
  summary["interval " + unit + " units utilization"] = std::move(utilization);
}

void AddLayerTable(const ModelPerfInfo& info, const MarchConfig& config, int layer_order_mode,
                   nlohmann::json& summary) {
  if (info.layers.empty()) return;
  // Sorted as a copy, since info is const; in other order modes the rows keep the order of
  // info.layers.
  std::vector<LayerPerfInfo> layers = info.layers;
  if (layer_order_mode == kLayerOrderByKey) {
    // The keys are compared as unsigned, so a negative one would count as very large and sort
    // last. Layers with equal keys may come out in either order, as std::sort is not stable.
    std::sort(layers.begin(), layers.end(), [](const LayerPerfInfo& a, const LayerPerfInfo& b) {
      return static_cast<uint64_t>(a.extra) < static_cast<uint64_t>(b.extra);
    });
  }
  nlohmann::json rows = nlohmann::json::array();
  // The header is the first row of the array, and each layer row below must give its seven cells
  // in this same order.
  rows.push_back({"layer", "ops", "original output shape", "aligned output shape", "computing cost (no DDR)",
                  "load/store cost", "active period of time"});
  // Megahertz is also cycles per microsecond, which is why it serves as the divisor below.
  // BuildPerfSummary has already checked that it is not 0.
  const uint64_t mhz = config.frequency_mhz;
  for (const LayerPerfInfo& layer : layers) {
    // Adding half the divisor rounds to the nearest microsecond: at 1000 MHz, 1499 cycles give 1
    // and 1500 give 2.
    const uint64_t start = (layer.first_issue_start + mhz / 2) / mhz;
    const uint64_t end = (layer.last_issue_end + mhz / 2) / mhz;
    std::string period = std::to_string(start) + " ~ " + std::to_string(end) + " us";
    // The length is added only when the rounded times differ, so a layer shorter than the rounding
    // can show "5 ~ 5 us" alone.
    if (start < end) period += " (" + std::to_string(end - start) + ")";
    const std::array<uint32_t, 4>& original = layer.original_output_shape;
    const std::array<uint32_t, 4>& aligned = layer.aligned_output_shape;
    rows.push_back({layer.name, FormatThousands(layer.first_value),
                    FormatShape4(original[0], original[1], original[2], original[3]),
                    FormatShape4(aligned[0], aligned[1], aligned[2], aligned[3]),
                    FormatCycleCost(layer.computing_cycles, info.total_cycles, config.frequency_mhz),
                    FormatCycleCost(layer.load_store_cycles, info.total_cycles, config.frequency_mhz), period});
  }
  summary["layer details"] = std::move(rows);
}

// A figure of microseconds as a stream writes it (0, 12.5).
std::string FormatAssumedMicroseconds(double us) {
  std::ostringstream text;
  text << us;
  return text.str();
}

// Keeps trailing zeros, so 2.5 is written as "2.500". snprintf cuts a very long number to the
// buffer instead of overrunning it.
std::string ThreeDecimals(double value) {
  char text[48];
  std::snprintf(text, sizeof text, "%.3f", value);
  return text;
}

// latency / bound to two decimals; null without a bound.
nlohmann::json BoundRatio(double latency_us, double bound_us) {
  // A latency of 150 us against a bound of 120 us gives 1.25. A bound of 0 gives null instead of a
  // division by zero.
  return bound_us > 0 ? Rate(latency_us / bound_us, 2) : nlohmann::json();
}

// The bound beside the latency: both bounds, both ratios, the feature bytes counted and what the
// bound is made of.
void AddBound(const NetworkBound& b, double latency_us, nlohmann::json& summary) {
  summary["bound (us)"] = RoundToDecimals(1, b.bound_with_features_us);
  summary["bound without feature traffic (us)"] = RoundToDecimals(1, b.bound_us);
  summary["latency / bound"] = BoundRatio(latency_us, b.bound_with_features_us);
  summary["latency / bound without feature traffic"] = BoundRatio(latency_us, b.bound_us);
  summary["feature traffic bytes per run"] = b.feature_traffic_bytes;
  // The text is assembled from the same fields as the figures above, so it has to change along
  // with them. The compressed size is mentioned only when the bytes read differ from the bytes of
  // the constants.
  std::string text = "the bound is the larger of the MAC time (" + std::to_string(b.macs) + " MACs, " +
                     ThreeDecimals(b.compute_us) + " us) and the DDR time of the constants (" +
                     std::to_string(b.parameter_bytes) + " bytes" +
                     (b.parameter_read_bytes != b.parameter_bytes
                          ? ", read as " + std::to_string(b.parameter_read_bytes) + " compressed"
                          : std::string()) +
                     "), the inputs (" + std::to_string(b.input_bytes) + ") and the outputs (" +
                     std::to_string(b.output_bytes) + ") moved once";
  // An empty layer name stands for no feature live between layers; otherwise it names the layer
  // after which the most bytes are live.
  if (b.peak_after_layer.empty()) {
    text += "; no intermediate feature is live between two layers";
  } else {
    text += ", and of the intermediate features that the SRAM (" + std::to_string(b.sram_bytes) +
            " bytes) cannot hold between two layers of the model's order, stored and loaded again (" +
            std::to_string(b.feature_traffic_bytes) + " bytes; the most live at once is " +
            std::to_string(b.peak_live_feature_bytes) + " bytes, after layer " + b.peak_after_layer + ")";
  }
  summary["bound assumption"] = text;
}

}  // namespace

// Turns cycle counts into times and rates using the march's clock, then lets the Add functions put
// their own keys into the same object. Parts without data are left out, so a reader of the summary
// must expect missing keys as well as null rates.
nlohmann::json BuildPerfSummary(const ModelPerfInfo& info, int layer_order_mode) {
  const std::unique_ptr<MarchConfig> config = MakeMarchConfig(info.march);
  QXDK_CHECK(config != nullptr && config->frequency_mhz != 0, "a march configuration with a clock");
  // Only a warning: the run goes on with an infinite rate, which makes the latencies 0 and the
  // rates null.
  if (info.total_cycles == 0) QXDK_WARN("real cycles is zero, no tnx segment in model?");
  // Widened before multiplying, since a 32-bit product would wrap above 4294 MHz.
  const double hz = static_cast<double>(static_cast<uint64_t>(config->frequency_mhz) * 1000000);
  const double rps = hz / static_cast<double>(info.total_cycles);
  // Same clock, but divided by completion_cycles instead of total_cycles; it feeds "worst FPS"
  // alone.
  const double worst_rps = hz / static_cast<double>(info.completion_cycles);
  // A count of 0 is taken as one frame, which keeps the per-frame divisions below valid.
  const uint64_t frames = info.frames_per_run == 0 ? 1 : info.frames_per_run;
  const uint64_t bytes_per_run = info.loaded_bytes + info.stored_bytes;
  // Whole-number division of the sum. Loaded and stored bytes are divided separately further down,
  // so their per-frame figures can add up to less: 501 and 501 bytes over 2 frames give 250 each,
  // but 501 together.
  const uint64_t bytes_per_frame = bytes_per_run / frames;
  const bool finite = std::isfinite(rps);

  qxrt_version_t version{};
  qxrtInternalGetVersionInfo(&version);
  // A nlohmann::json object keeps its keys sorted, so the order of the assignments below does not
  // show in the output.
  nlohmann::json summary = nlohmann::json::object();
  summary["QXDK version"] = qxrtInternalCompilerVersionRecord(version).text;
  summary["runtime version"] = qxrtInternalVersionRecord(version).text;
  summary["TNX march"] = MarchDisplayName(info.march);
  // At 1 GHz, 2000000 cycles make 500 runs a second, hence 2 ms here and 2000 us on the next line;
  // with 4 frames per run the FPS is 2000.
  summary["latency (ms)"] = RoundToDecimals(2, 1000 / rps);
  summary["latency (us)"] = RoundToDecimals(1, 1000000 / rps);
  summary["multicore sync time (ms)"] = RoundToDecimals(1, static_cast<double>(info.multicore_sync_cycles) * 1000 / hz);
  summary["run per second"] = Rate(rps, 2);
  summary["frame per run"] = frames;
  summary["frame per second"] = Rate(static_cast<double>(frames) * rps, 2);
  summary["FPS"] = summary["frame per second"];
  summary["worst FPS"] = Rate(static_cast<double>(frames) * worst_rps, 2);
  summary["loaded bytes per run"] = info.loaded_bytes;
  summary["stored bytes per run"] = info.stored_bytes;
  summary["DDR bytes per run"] = bytes_per_run;
  summary["DDR megabytes per run"] = RoundToDecimals(3, static_cast<double>(bytes_per_run) / 1048576);
  summary["loaded bytes per frame"] = info.loaded_bytes / frames;
  summary["stored bytes per frame"] = info.stored_bytes / frames;
  summary["DDR bytes per frame"] = bytes_per_frame;
  summary["DDR megabytes per frame"] = RoundToDecimals(3, static_cast<double>(bytes_per_frame) / 1048576);
  // Infinite or NaN when the cycle count is 0. Converting such a value, or one of 2^64 and more,
  // to uint64_t is undefined in C++, so both are tested before the cast.
  const double ddr_rate = static_cast<double>(bytes_per_run) * rps;
  // Truncated towards zero; a rate beyond 64 bits stays null rather than wrapping.
  summary["DDR bytes per second"] =
      finite && ddr_rate < 18446744073709551616.0 ? nlohmann::json(static_cast<uint64_t>(ddr_rate)) : nlohmann::json();
  summary["DDR megabytes per second"] = Rate(ddr_rate / 1048576, 1);

  // Passes the unrounded latency, so the ratios do not inherit the rounding of "latency (us)".
  if (info.bound.has_value()) AddBound(*info.bound, 1000000 / rps, summary);

  AddSegmentLatencies(info, hz, summary);
  AddIntervalSeries(info, summary);
  AddLayerTable(info, *config, layer_order_mode, summary);

  if (info.cpu_segment_count != 0) {
    // The operators on the CPU are not run here; the latency is the accelerator's alone.
    summary["CPU segments per run"] = info.cpu_segment_count;
    // Reported beside the latency and not added to it.
    summary["assumed CPU time per run (us)"] = kAssumedCpuSegmentMicroseconds * info.cpu_segment_count;
    summary["latency assumption"] = "the latency counts the accelerator segments only: each of the " +
                                    std::to_string(info.cpu_segment_count) + " CPU segment(s) is assumed to take " +
                                    FormatAssumedMicroseconds(kAssumedCpuSegmentMicroseconds) + " us";
  }

  if (info.compressed_transfer_count != 0) {
    summary["compressed transfers per run"] = info.compressed_transfer_count;
    // The loads of constants compressed by the compiler read the bytes the packed model holds.
    if (info.recorded_compressed_transfer_count != 0) {
      summary["compressed loads priced from their recorded bytes"] = info.recorded_compressed_transfer_count;
    }
  }
  // The transfers without a recorded size: 10 transfers with 7 recorded leave 3. The comparison
  // keeps the unsigned difference from wrapping if more were recorded than counted.
  const uint32_t assumed_compressed = info.compressed_transfer_count > info.recorded_compressed_transfer_count
                                          ? info.compressed_transfer_count - info.recorded_compressed_transfer_count
                                          : 0;
  if (assumed_compressed != 0 || info.tenth_store_count != 0) {
    // What a compressed or filtered transfer of data made during the run moves depends on that
    // data, which is not run here.
    std::string text = "the DDR bytes and times assume that";
    // The sentence is built from two optional clauses, each starting with a space; ", and" joins
    // them only when both are present.
    if (assumed_compressed != 0) {
      summary["assumed compressed share of bytes"] = kAssumedCompressedShare;
      text += " each of the " + std::to_string(assumed_compressed) +
              " compressed load(s) and store(s) whose bytes the packed model does not hold moves 7/8 of its "
              "bytes (3/8 when marked sparse)";
    }
    if (info.tenth_store_count != 0) {
      summary["run-length and filter stores per run"] = info.tenth_store_count;
      if (assumed_compressed != 0) text += ", and";
      text += " each of the " + std::to_string(info.tenth_store_count) +
              " run-length or filter store(s) keeps 1/10 of its data";
    }
    summary["DDR assumption"] = text;
  }

  // From here on, a zero or empty field means its key is not written at all.
  if (info.core_number != 0) summary["TNX core number"] = info.core_number;
  if (info.pe_number != 0) summary["TNX PE number"] = info.pe_number;
  if (!info.compiling_options.empty()) summary["compiling options"] = info.compiling_options;
  // WritePerfReports titles the page with this key and falls back to "instruction sequence" when
  // it is absent, so it must remain a string.
  if (!info.model_name.empty()) summary["model name"] = info.model_name;

  if (!info.input_feature_rows.empty()) {
    nlohmann::json rows = nlohmann::json::array();
    // Because rows is already an array, the two strings in braces are appended as one nested row
    // and not taken as a key and its value.
    rows.push_back({"input name", "input size"});
    for (const std::vector<std::string>& row : info.input_feature_rows) rows.push_back(row);
    summary["input features"] = std::move(rows);
  }

  if (!info.model_json_file.empty()) summary["model json file"] = info.model_json_file;
  if (!info.model_json_crc.empty()) summary["model json CRC"] = info.model_json_crc;
  if (!info.model_param_file.empty()) summary["model param file"] = info.model_param_file;
  if (!info.model_param_crc.empty()) summary["model param CRC"] = info.model_param_crc;
  if (info.effective_ops_per_run != 0) {
    summary["TNX OPs per run (effective)"] = info.effective_ops_per_run;
    summary["TNX OPs per frame (effective)"] = info.effective_ops_per_run / frames;
  }
  return summary;
}

}  // namespace qxdk
