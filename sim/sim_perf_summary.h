// The performance summary of a run, perf_summary.json: its input record, the value formatters it
// shares with the performance tool, and the JSON text and file.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace qxdk {

/// One layer's figures in the summary's layer table.
struct LayerPerfRecord {
  std::string name;
  uint64_t ops = 0;
  uint32_t original_shape[4] = {};
  uint32_t aligned_shape[4] = {};
  uint64_t computing_cycles = 0;  ///< without DDR traffic
  uint64_t load_store_cycles = 0;
  uint64_t active_start = 0;
  uint64_t active_end = 0;
};

/// Everything the summary can show; members left empty or zero are not written.
struct PerfSummaryRecord {
  uint32_t march = 0;
  uint32_t core_number = 0;
  uint32_t pe_number = 0;
  uint64_t run_cycles = 0;
  uint64_t worst_run_cycles = 0;
  std::vector<uint64_t> segment_start_cycles;
  std::vector<uint64_t> segment_end_cycles;
  uint64_t sync_cycles = 0;
  uint64_t loaded_bytes = 0;
  uint64_t stored_bytes = 0;
  uint64_t interval_us = 0;
  uint64_t interval_cycles = 0;
  uint64_t interval_count = 0;
  std::vector<uint64_t> interval_loaded_bytes;
  std::vector<uint64_t> interval_stored_bytes;
  std::vector<uint64_t> interval_busy_cycles;
  std::vector<LayerPerfRecord> layers;
  std::string compiling_options;
  std::string model_name;
  std::string model_json_file;
  std::string model_json_crc;
  std::string model_param_file;
  std::string model_param_crc;
  uint64_t effective_ops = 0;
  std::vector<std::vector<std::string>> input_features;
  uint32_t frames_per_run = 0;
};

/// `x` in fixed notation with `n` decimals, as a fixed-format stream of the classic locale writes it.
std::string FormatFixed(int n, double x);
/// FormatFixed(n, x) read back as a double (in any locale): the rounding of every rounded number of
/// the summary and of the performance tool's.
double RoundToDecimals(int n, double x);
/// The text, "" for null.
std::string StringFromNullable(const char* text);
/// Lower-case hexadecimal, zero-filled to `width` when it is not 0, after "0x" with `prefix`.
std::string FormatHex32(uint32_t value, uint32_t width, bool prefix);
/// Decimal digits with "," between groups of three: 1234567 gives "1,234,567".
std::string FormatThousands(uint64_t value);
/// "[d0,d1,d2,d3]", or "" when all four are 0.
std::string FormatShape4(uint32_t d0, uint32_t d1, uint32_t d2, uint32_t d3);
/// a / b with one decimal and "%" (1 and 3 give "33.3%"); "0%" when either is 0 or the share rounds
/// down to 0 per mille.
std::string FormatPercent(uint64_t a, uint64_t b);
/// `cycles` in microseconds at `clock_mhz`: "0", "<1 us", or "<u> us" with " (<share> of model)"
/// when `total` is not 0.
std::string FormatCycleCost(uint64_t cycles, uint64_t total, uint32_t clock_mhz);

/// The summary's JSON text (members sorted by key, an indent of 4) without the final line end,
/// for a clock of `clock_mhz`. Zero run cycles warn once and give null rates.
std::string PerfSummaryJson(const PerfSummaryRecord& record, uint32_t clock_mhz);

/// Writes PerfSummaryJson and a line end to "<output_dir>/perf_summary.json"; a file that cannot
/// be written ends the run with status 2.
void WritePerfSummary(const std::string& output_dir, const PerfSummaryRecord& record, uint32_t clock_mhz);

}  // namespace qxdk
