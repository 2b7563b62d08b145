// PerfStatistics: what the timing records of one function call add up to (total cycles, cycles
// per segment, DDR traffic, a time histogram of each unit category, per-layer figures).
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "common/tqf_base.h"

namespace qxdk {

class MarchConfig;

/// The figures of one layer: the records whose instruction carries its name.
struct LayerPerfEntry {
  std::string name;
  uint64_t first_value = 0;
  uint64_t second_value = 0;
  std::array<uint32_t, 4> original_output_shape{};
  std::array<uint32_t, 4> aligned_output_shape{};
  uint64_t operation_count = 0;
  uint64_t computing_cycles = 0;  ///< convolution cycles divided by the convolution units
  uint64_t load_store_cycles = 0;
  uint64_t first_issue_start = 0;
  uint64_t last_issue_end = 0;
  int64_t extra = -1;
};

/// The histogram categories, in the order of PerfStatistics::histograms.
enum PerfHistogram : uint32_t {
  kHistogramLoad,
  kHistogramStore,
  kHistogramComputing,
  kHistogramConv,
  kHistogramPooling,
  kHistogramRoiResize,
  kHistogramEltwise,
  kHistogramModule13,
  kHistogramModule14,
  kHistogramTransform,
  kHistogramDsu,
  kHistogramResizerAndPostProcess,
  kHistogramCount,
};

/// The statistics of one function call's timing records.
struct PerfStatistics {
  uint32_t march = 0;  ///< the march code the configuration was made for
  uint64_t conv_operation_count = 0;
  uint64_t total_cycles = 0;       ///< the largest issue end; 4 when that is 0
  uint64_t completion_cycles = 0;  ///< the largest completion end
  /// Per segment id, the issue start of its first record and its largest issue end; all ones for
  /// a segment without records.
  std::vector<uint64_t> segment_starts;
  std::vector<uint64_t> segment_ends;
  uint64_t conv_cycles = 0;  ///< divided by the convolution units
  uint64_t multicore_sync_cycles = 0;
  uint64_t loaded_bytes = 0;
  uint64_t stored_bytes = 0;
  uint64_t ram_access_bytes = 0;  ///< loads and stores that reach the RAM rather than DDR
  uint64_t interval_us = 0;
  uint64_t interval_cycles = 0;
  uint64_t interval_count = 0;
  /// Per category, DDR bytes (load, store) or busy cycles per interval; all but the computing one
  /// smoothed once.
  std::array<std::vector<uint64_t>, kHistogramCount> histograms;
  std::vector<LayerPerfEntry> layers;  ///< in order of first appearance
};

/// Folds `records` (an analyzer's, in issue order) into statistics with the clock, convolution
/// units and march of `config`.
PerfStatistics AnalyzeSegmentPerformance(const MarchConfig& config,
                                         const std::vector<std::unique_ptr<TQFBase>>& records);

}  // namespace qxdk
