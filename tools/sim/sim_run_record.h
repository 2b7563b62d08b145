// The records that carry one qxdk-sim run from its command line to its end: the run record with
// its run statistics, the reference model and one record per input file.
#pragma once

#include <cstdint>
#include <memory>

namespace qxdk {

/// The run statistics the emulated driver sums per core, kept as one block and copied whole.
struct RunStatistics {
  uint64_t load_compressed_original_bytes = 0;
  uint64_t load_compressed_moved_bytes = 0;
  uint64_t load_uncompressed_bytes = 0;
  uint64_t store_compressed_original_bytes = 0;
  uint64_t store_compressed_moved_bytes = 0;
  uint64_t store_uncompressed_bytes = 0;
  uint64_t operation_count = 0;
  uint64_t core_cycle_sum = 0;
  uint64_t conv_working_cycles = 0;
  uint64_t unread_10 = 0;
  uint64_t device_run_cycles = 0;
  uint64_t device_run_microseconds = 0;
  uint64_t unread_13 = 0;
  uint64_t unread_14 = 0;
  uint64_t power = 0;  ///< a double stored in the 64-bit field
};
static_assert(sizeof(RunStatistics) == 15 * 8);

/// The parsed reference model of `-r`; read by the output comparison.
struct ReferenceModel;

/// One input dimension set {N, H, W, C}.
struct ShapeNhwc {
  uint32_t n = 0;
  uint32_t h = 0;
  uint32_t w = 0;
  uint32_t c = 0;
  bool operator==(const ShapeNhwc&) const = default;
};

/// The run record: filled from the options by SimulatorMain, then by the run of the packed model.
struct SimRunRecord {
  const char* output_dir = nullptr;
  const char* reference_path = nullptr;
  std::shared_ptr<ReferenceModel> reference;
  uint8_t perf = 0;
  RunStatistics statistics;
  const char* compiling_options = nullptr;
  const char* model_name = nullptr;
  const char* model_json_name = nullptr;
  uint32_t model_json_crc = 0;
  const char* model_param_name = nullptr;
  uint32_t model_param_crc = 0;
  uint32_t core_number = 0;
  uint32_t pe_number = 0;
  uint64_t effective_ops = 0;
  uint64_t second_model_figure = 0;
  uint32_t frames_per_run = 0;
  uint32_t executed_funccalls = 0;
  uint32_t march = 0;
  const ShapeNhwc* user_shapes = nullptr;
  uint32_t user_shape_count = 0;
  uint32_t duplicate_fc_times = 0;
};

/// One input file of a run, in the order of the `-i` list.
struct InputFileRecord {
  const char* path = nullptr;
  uint32_t input_source = 0;  ///< 0 DDR, 1 resizer, 2 pyramid
  uint32_t input_index = 0;
  uint32_t batch_index = 0;  ///< 0 when one file holds the whole batch
  uint32_t image_height = 0;
  uint32_t image_width = 0;
  uint32_t stride = 0;
  int32_t roi_top = 0;
  int32_t roi_left = 0;
  uint32_t roi_height = 0;
  uint32_t roi_width = 0;
  uint8_t stride_given = 0;
};

}  // namespace qxdk
