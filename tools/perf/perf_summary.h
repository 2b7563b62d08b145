// The performance summary of one analysed model: the record the estimator completes from the
// analysis and the packed model, and the builder of the JSON summary (whole-model metrics, segment
// latencies, interval series, layer and input tables). Its cells use the simulator's number formats
// (sim/sim_perf_summary.h).
#pragma once

#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <vector>

#include "hwmodel/network_bound.h"
#include "hwmodel/perf_statistics.h"

namespace qxdk {

class MarchConfig;

/// One layer's row: what the analysis measured, with the original operations (`first_value`),
/// the compiler's cycle estimate (`second_value`) and the order key (`extra`, -1 when unknown)
/// that the estimator sets from the debug records.
using LayerPerfInfo = LayerPerfEntry;

/// The analysis of one model (`PerfStatistics`: real cycles are `total_cycles`, worst cycles
/// `completion_cycles`) completed with the facts of the packed model.
struct ModelPerfInfo : PerfStatistics {
  uint32_t core_number = 0;  ///< 0 when unknown
  uint32_t pe_number = 0;    ///< 0 when unknown
  std::string compiling_options;
  std::string model_name;
  std::string model_json_file;
  std::string model_json_crc;
  std::string model_param_file;
  std::string model_param_crc;
  uint64_t effective_ops_per_run = 0;  ///< 0 when unknown
  uint64_t original_total_cycles = 0;
  std::vector<std::vector<std::string>> input_feature_rows;  ///< (name, "NxHxWxC") per input
  uint32_t frames_per_run = 1;                               ///< 0 is read as 1
  /// Segments of the model that run on the CPU. Their operators are not timed: the latency
  /// assumes they take no time, and the summary says so.
  uint32_t cpu_segment_count = 0;
  /// Compressed loads and stores of one run: their bytes are assumed, as they depend on the data,
  /// except for the loads of constants counted below.
  uint32_t compressed_transfer_count = 0;
  /// Compressed loads of one run whose bytes are the ones the packed model holds (constants
  /// compressed when the model was compiled): priced from those bytes, nothing assumed.
  uint32_t recorded_compressed_transfer_count = 0;
  /// Run-length and filter stores of one run: assumed to keep a tenth of their data.
  uint32_t tenth_store_count = 0;
  /// The bound of the layer-IR model the packed model was compiled from, when one was given.
  std::optional<NetworkBound> bound;
};

/// The share of its bytes a compressed transfer is assumed to move (3/8 when marked sparse).
constexpr double kAssumedCompressedShare = 0.875;

/// What the summary assumes each CPU segment costs, in microseconds per run.
constexpr double kAssumedCpuSegmentMicroseconds = 0.0;

/// The layer order mode that sorts the layer table by order key; any other keeps analysis order.
constexpr int kLayerOrderByKey = 4;

/// The summary object of `info`; its keys come out in ascending byte order. A rate made from 0
/// cycles (run, frame and DDR rates) is null.
nlohmann::json BuildPerfSummary(const ModelPerfInfo& info, int layer_order_mode);

}  // namespace qxdk
