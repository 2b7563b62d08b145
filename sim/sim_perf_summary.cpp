// perf_summary.json: the formatters, the members and their rounding, and the file.
#include "sim/sim_perf_summary.h"

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <locale>
#include <nlohmann/json.hpp>
#include <sstream>

#include "common/report.h"
#include "common/startup.h"
#include "march/interface/march_code.h"
#include "runtime/base/version.h"

namespace qxdk {

namespace {

// A double member; infinite and NaN values are written as null.
nlohmann::json Number(double value) { return value; }

}  // namespace

std::string FormatFixed(int n, double x) {
  std::ostringstream out;
  // The classic locale gives "." as the decimal point and no digit grouping, the form from_chars
  // in RoundToDecimals can read back.
  out.imbue(std::locale::classic());
  out.setf(std::ios::fixed, std::ios::floatfield);
  out.precision(n);
  out << x;
  return out.str();
}

// Rounds through text: 3.14159 with n = 2 is written as "3.14" and returned as the double nearest
// to that.
double RoundToDecimals(int n, double x) {
  // Read back as written, whatever the process's locale; "inf" and "nan" read back as such.
  const std::string text = FormatFixed(n, x);
  double value = 0;
  std::from_chars(text.data(), text.data() + text.size(), value);
  return value;
}

std::string StringFromNullable(const char* text) { return text == nullptr ? std::string() : std::string(text); }

std::string FormatHex32(uint32_t value, uint32_t width, bool prefix) {
  std::ostringstream out;
  out << std::hex << value;
  std::string digits = out.str();
  // The width counts digits without the prefix and never cuts: 0x2a at width 4 gives "002a", while
  // 0x12345 keeps its five digits.
  if (width != 0 && digits.size() < width) digits.insert(0, width - digits.size(), '0');
  return prefix ? "0x" + digits : digits;
}

std::string FormatThousands(uint64_t value) {
  const std::string digits = std::to_string(value);
  std::string text;
  for (size_t i = 0; i < digits.size(); ++i) {
    // A comma goes in where the digits left are a multiple of three: 1234567 gets one at i = 1
    // (six left) and i = 4 (three left). The i != 0 test keeps "123" from starting with a comma.
    if (i != 0 && (digits.size() - i) % 3 == 0) text += ',';
    text += digits[i];
  }
  return text;
}

std::string FormatShape4(uint32_t d0, uint32_t d1, uint32_t d2, uint32_t d3) {
  if (d0 == 0 && d1 == 0 && d2 == 0 && d3 == 0) return "";
  return FormatToString("[", static_cast<int32_t>(d0), ",", static_cast<int32_t>(d1), ",", static_cast<int32_t>(d2),
                        ",", static_cast<int32_t>(d3), "]");
}

std::string FormatPercent(uint64_t a, uint64_t b) {
  if (a == 0 || b == 0) return "0%";
  // Integer division cuts the share instead of rounding it: 2 of 3 gives 666 per mille and so
  // "66.6%".
  const uint64_t per_mille = a * 1000 / b;
  if (per_mille == 0) return "0%";
  return FormatFixed(1, static_cast<double>(per_mille) / 10.0) + "%";
}

std::string FormatCycleCost(uint64_t cycles, uint64_t total, uint32_t clock_mhz) {
  if (cycles == 0) return "0";
  // Adding half the clock rounds to the nearest microsecond: at 1000 MHz, 1499 cycles give 1 and
  // 1500 give 2. The clock must not be 0.
  const uint64_t us = (cycles + clock_mhz / 2) / clock_mhz;
  // Reached by nonzero costs that round to 0, such as 499 cycles at 1000 MHz; 500 cycles already
  // give "1 us".
  if (us == 0) return "<1 us";
  std::string text = std::to_string(us) + " us";
  if (total != 0) text += " (" + FormatPercent(cycles, total) + " of model)";
  return text;
}

std::string PerfSummaryJson(const PerfSummaryRecord& r, uint32_t clock_mhz) {
  // The clock in cycles per second, from which the rates and latencies below follow.
  const double f = static_cast<double>(clock_mhz) * 1000000.0;
  if (r.run_cycles == 0) WarnOnce("WARNING: ", "real cycles is zero, no tnx segment in model?");
  // At 1000 MHz, 2,000,000 cycles give 500 runs per second, hence 2 ms and 2000 us. With 0 cycles
  // the floating-point division gives infinity, so the rate is written as null while both
  // latencies become 0.
  const double rps = f / static_cast<double>(r.run_cycles);
  const double latency_ms = 1000.0 / rps;
  const double latency_us = 1000000.0 / rps;
  const double worst_rps = f / static_cast<double>(r.worst_run_cycles);
  const double sync_ms = static_cast<double>(r.sync_cycles) * 1000.0 / f;
  // An unset frame count is taken as one frame per run, which also keeps the integer divisions by
  // frames from dividing by zero.
  const uint64_t frames = r.frames_per_run == 0 ? 1 : r.frames_per_run;
  const double fd = static_cast<double>(frames);
  const uint64_t ddr = r.loaded_bytes + r.stored_bytes;
  // The fraction of a byte is dropped here, and the megabytes per frame are computed from this cut
  // value.
  const uint64_t ddr_frame = ddr / frames;
  const double ddr_per_second = static_cast<double>(ddr) * rps;

  qxrt_version_t info{};
  qxrtInternalGetVersionInfo(&info);
  // The default json object keeps its keys sorted, so the order of the assignments below does not
  // affect the output.
  nlohmann::json j = nlohmann::json::object();
  j["QXDK version"] = std::string(qxrtInternalCompilerVersionRecord(info).text);
  j["runtime version"] = std::string(qxrtInternalVersionRecord(info).text);
  j["TNX march"] = MarchDisplayName(r.march);
  j["latency (ms)"] = Number(RoundToDecimals(2, latency_ms));
  j["latency (us)"] = Number(RoundToDecimals(1, latency_us));
  j["multicore sync time (ms)"] = Number(RoundToDecimals(1, sync_ms));
  j["run per second"] = Number(RoundToDecimals(2, rps));
  j["frame per run"] = frames;
  j["frame per second"] = Number(RoundToDecimals(2, fd * rps));
  j["FPS"] = Number(RoundToDecimals(2, fd * rps));
  j["worst FPS"] = Number(RoundToDecimals(2, fd * worst_rps));
  j["loaded bytes per run"] = r.loaded_bytes;
  j["stored bytes per run"] = r.stored_bytes;
  j["DDR bytes per run"] = ddr;
  j["DDR megabytes per run"] = Number(RoundToDecimals(3, static_cast<double>(ddr) / 1048576.0));
  j["loaded bytes per frame"] = r.loaded_bytes / frames;
  j["stored bytes per frame"] = r.stored_bytes / frames;
  j["DDR bytes per frame"] = ddr_frame;
  j["DDR megabytes per frame"] = Number(RoundToDecimals(3, static_cast<double>(ddr_frame) / 1048576.0));
  // An infinite or undefined rate (no run cycles) is null, as the other rates are.
  if (std::isfinite(ddr_per_second) && ddr_per_second >= 0 && ddr_per_second < 18446744073709551616.0) {
    // The test above bounds the value below 2^64 because converting a double outside the range of
    // uint64_t is undefined.
    j["DDR bytes per second"] = static_cast<uint64_t>(ddr_per_second);
  } else {
    j["DDR bytes per second"] = nullptr;
  }
  j["DDR megabytes per second"] = Number(RoundToDecimals(1, ddr_per_second / 1048576.0));

  // Either list being filled enters the block, so the size check also catches one given without
  // the other.
  if (!r.segment_start_cycles.empty() || !r.segment_end_cycles.empty()) {
    QXDK_ASSERT(r.segment_start_cycles.size() == r.segment_end_cycles.size());
    nlohmann::json segments = nlohmann::json::array();
    for (size_t i = 0; i < r.segment_start_cycles.size(); ++i) {
      // The cycles are unsigned, so an end before its start would wrap to a huge duration.
      QXDK_ASSERT(r.segment_end_cycles[i] >= r.segment_start_cycles[i]);
      const double cycles = static_cast<double>(r.segment_end_cycles[i] - r.segment_start_cycles[i]);
      // 1,500,000 cycles at 1000 MHz give 1.5 ms. A segment of no cycles divides to infinity first
      // and ends as 0, not null.
      segments.push_back(Number(RoundToDecimals(3, 1000.0 / (f / cycles))));
    }
    j["latency (ms) by segments"] = segments;
  }
  // An interval time of 0 leaves out all interval members and keeps the division for per_second
  // from failing.
  if (r.interval_us != 0) {
    QXDK_ASSERT(r.interval_loaded_bytes.size() >= r.interval_count &&
                r.interval_stored_bytes.size() >= r.interval_count &&
                r.interval_busy_cycles.size() >= r.interval_count);
    j["interval number"] = r.interval_count;
    j["interval time (ms)"] = Number(RoundToDecimals(3, static_cast<double>(r.interval_us) / 1000.0));
    // Whole intervals per second, fraction dropped: 1000 us gives 1000, 300 us gives 3333.
    const uint64_t per_second = 1000000 / r.interval_us;
    nlohmann::json load = nlohmann::json::array();
    nlohmann::json store = nlohmann::json::array();
    nlohmann::json util = nlohmann::json::array();
    for (uint64_t k = 0; k < r.interval_count; ++k) {
      // The shift divides by 2^20: 2,097,152 bytes per interval at 1000 intervals per second give
      // 2000.
      const uint64_t load_mb = (per_second * r.interval_loaded_bytes[k]) >> 20;
      const uint64_t store_mb = (per_second * r.interval_stored_bytes[k]) >> 20;
      QXDK_ASSERT(load_mb <= UINT32_MAX && store_mb <= UINT32_MAX);
      load.push_back(load_mb);
      store.push_back(store_mb);
      const uint64_t busy = r.interval_busy_cycles[k];
      // An idle interval is written as 0.0 without dividing, so it does not turn into null when
      // interval_cycles is 0.
      util.push_back(
          busy != 0 ? Number(RoundToDecimals(3, static_cast<double>(busy) / static_cast<double>(r.interval_cycles)))
                    : Number(0.0));
    }
    j["interval loading bandwidth (megabytes/s)"] = load;
    j["interval storing bandwidth (megabytes/s)"] = store;
    j[std::string("interval ") + "computing" + " unit utilization"] = util;
    j[std::string("interval ") + "computing" + " units utilization"] = util;
  }
  if (!r.layers.empty()) {
    nlohmann::json rows = nlohmann::json::array();
    // The table's first row holds the column titles; the layer rows below must keep the same seven
    // columns in the same order.
    rows.push_back({"layer", "ops", "original output shape", "aligned output shape", "computing cost (no DDR)",
                    "load/store cost", "active period of time"});
    for (const LayerPerfRecord& layer : r.layers) {
      // Start and end are rounded separately, and the length shown is the difference of the
      // rounded values: at 1000 MHz, 1400 to 2600 cycles reads "1 ~ 3 us (2)".
      const uint64_t s = (layer.active_start + clock_mhz / 2) / clock_mhz;
      const uint64_t e = (layer.active_end + clock_mhz / 2) / clock_mhz;
      std::string period = std::to_string(s) + " ~ " + std::to_string(e) + " us";
      // The length is left out when both ends round to the same microsecond; the test also keeps
      // the unsigned subtraction from wrapping.
      if (s < e) period += " (" + std::to_string(e - s) + ")";
      rows.push_back(
          {layer.name, FormatThousands(layer.ops),
           FormatShape4(layer.original_shape[0], layer.original_shape[1], layer.original_shape[2],
                        layer.original_shape[3]),
           FormatShape4(layer.aligned_shape[0], layer.aligned_shape[1], layer.aligned_shape[2], layer.aligned_shape[3]),
           FormatCycleCost(layer.computing_cycles, r.run_cycles, clock_mhz),
           FormatCycleCost(layer.load_store_cycles, r.run_cycles, clock_mhz), period});
    }
    j["layer details"] = rows;
  }
  // From here on, a zero or empty member leaves its key out entirely instead of writing a zero or
  // an empty string.
  if (r.core_number != 0) j["TNX core number"] = r.core_number;
  if (r.pe_number != 0) j["TNX PE number"] = r.pe_number;
  if (!r.compiling_options.empty()) j["compiling options"] = r.compiling_options;
  if (!r.model_name.empty()) j["model name"] = r.model_name;
  if (!r.input_features.empty()) {
    nlohmann::json rows = nlohmann::json::array();
    rows.push_back({"input name", "input size"});
    for (const std::vector<std::string>& row : r.input_features) rows.push_back(row);
    j["input features"] = rows;
  }
  if (!r.model_json_file.empty()) j["model json file"] = r.model_json_file;
  if (!r.model_json_crc.empty()) j["model json CRC"] = r.model_json_crc;
  if (!r.model_param_file.empty()) j["model param file"] = r.model_param_file;
  if (!r.model_param_crc.empty()) j["model param CRC"] = r.model_param_crc;
  if (r.effective_ops != 0) {
    j["TNX OPs per run (effective)"] = r.effective_ops;
    j["TNX OPs per frame (effective)"] = r.effective_ops / frames;
  }
  // Names and options may hold bytes that are not valid UTF-8; the replace handler substitutes
  // them, where the default handler would throw.
  return j.dump(4, ' ', false, nlohmann::json::error_handler_t::replace);
}

void WritePerfSummary(const std::string& output_dir, const PerfSummaryRecord& record, uint32_t clock_mhz) {
  // The text is built before the file is opened, so an existing summary is not truncated until its
  // replacement is complete.
  const std::string text = PerfSummaryJson(record, clock_mhz);
  const std::string path = output_dir + "/perf_summary.json";
  // Cleared so that the message below does not report an error left by an earlier call.
  errno = 0;
  std::ofstream out(path, std::ios::trunc);
  if (!out) ReportErrorAndExit("cannot open file (for writing): ", path, " ", StreamErrorText(out, errno));
  out << text << "\n";
  // Pushes the buffered text out now, so a failed write shows in the stream state tested next
  // instead of going unnoticed in the destructor.
  out.flush();
  if (!out) ReportErrorAndExit("Fail to write ", path, " ", StreamErrorText(out, errno));
}

}  // namespace qxdk
