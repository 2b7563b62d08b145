// qxdk-sim's performance summary: the statistics under their lock, then the summary record.
#include "tools/sim/sim_perf_summary.h"

#include <cstring>
#include <mutex>

#include "common/report.h"
#include "march/make_march_config.h"
#include "sim/emulated_cores.h"
#include "sim/sim_perf_summary.h"

namespace qxdk {

// Takes one consistent copy of the driver's statistics into the run record and, if performance
// output was asked for, builds a summary from that copy and the model details already in the
// record. The model fields must therefore be filled before the call. The final call goes to the
// overload that takes the output directory, the summary and the clock.
void WritePerfSummary(SimRunRecord* record) {
  static std::mutex summary_lock;
  SimulationControl& control = ProcessSimulationControl();
  // Both locks are held until return, the writing included; stats_lock comes first, and code
  // taking both must keep that order.
  std::lock_guard<std::mutex> statistics(control.stats_lock);
  std::lock_guard<std::mutex> summary(summary_lock);
  static_assert(sizeof(control.totals) == sizeof(RunStatistics));
  std::memcpy(&record->statistics, control.totals, sizeof(RunStatistics));
  if (!record->perf) return;
  const RunStatistics& s = record->statistics;
  // Checked only with performance output on, after the copy.
  QXDK_CHECK(s.load_compressed_original_bytes == 0 || s.load_compressed_moved_bytes != 0,
             "compressed actual size must be greater than 0");
  QXDK_CHECK(s.store_compressed_original_bytes == 0 || s.store_compressed_moved_bytes != 0,
             "compressed actual size must be greater than 0");
  PerfSummaryRecord r;
  r.march = record->march;
  r.core_number = record->core_number;
  r.pe_number = record->pe_number;
  r.run_cycles = s.device_run_cycles;
  // Compressed transfers count at their moved size: 400 moved for 1000 original, plus 600
  // uncompressed, gives 1000.
  r.loaded_bytes = s.load_compressed_moved_bytes + s.load_uncompressed_bytes;
  r.stored_bytes = s.store_compressed_moved_bytes + s.store_uncompressed_bytes;
  r.compiling_options = StringFromNullable(record->compiling_options);
  r.model_name = StringFromNullable(record->model_name);
  r.model_json_file = StringFromNullable(record->model_json_name);
  r.model_json_crc = FormatHex32(record->model_json_crc, 8, false);
  r.model_param_file = StringFromNullable(record->model_param_name);
  r.model_param_crc = FormatHex32(record->model_param_crc, 8, false);
  r.effective_ops = record->effective_ops;
  r.frames_per_run = record->frames_per_run;
  const uint32_t clock_mhz = MakeMarchConfig(record->march)->frequency_mhz;
  WritePerfSummary(StringFromNullable(record->output_dir), r, clock_mhz);
}

}  // namespace qxdk
