// The options record of qxdk-cc: CompilerOptions, which the Compiler copies and every stage
// reads (the passes and the march configurations included, hence its place this low), and
// CompilerCommandLine, which adds the front-end inputs.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "march/interface/march_code.h"

namespace qxdk {

class Tensor;

/// The model's front end (`--framework`). 2 is never stored.
enum ModelFramework : uint32_t {
  kFrameworkMxnet = 0,
  kFrameworkTensorflow = 1,
  kFrameworkQxir = 3,  ///< layer IR file
};

/// A data layout keyword of `--input-layout` / `--output-layout`.
enum LayoutCode : uint32_t {
  kLayoutTnxRaw = 0,    ///< "tnx_raw"
  kLayoutNhwc = 1,      ///< "nhwc"
  kLayoutNchw = 2,      ///< "nchw"
  kLayoutRoialign = 3,  ///< "roialign"
};

/// The DDR layout a user asks for one model input or output (`--input-layout`, `--output-layout`).
enum input_output_native_mode_t : uint32_t {
  ANY = 0,       ///< "TNX_RAW": the compiler chooses
  NHWC = 1,      ///< native NHWC
  NCHW = 2,      ///< native NCHW
  ROIALIGN = 3,  ///< "roialign"
};

/// What the layer-group search optimises for.
enum BalanceMode : uint32_t {
  kBalanceMinCycles = 0,
  kBalanceMinDdrAccess = 1,
  kBalanceFactor = 2,  ///< balanced by `balance_factor`
};

/// One detailed optimisation switch (`--f<name>` / `--fno-<name>`).
struct DetailedOptimization {
  std::string name;  ///< the switch name without "f" / "fno-"
  std::string description;
  uint8_t enabled = 0;
  uint8_t level = 0;  ///< lowest opt_level at which the switch is on; 9: no level
};

/// Row numbers of `CompilerOptions::detailed_optimizations`.
enum DetailedOptimizationRow : std::size_t {
#define QXDK_DETAILED_OPT(enumerator, name, description, enabled, level) enumerator,
#include "march/interface/detailed_optimizations.def"
  kDetailedOptimizationCount
};

/// The 23 switches with their table values, in row order.
std::vector<DetailedOptimization> DefaultDetailedOptimizations();

/// The part of the command line that the Compiler copies. Flags are bytes holding 0 or 1.
/// Members marked "reserved" are set by no option; they keep their defaults for the stages
/// that will read them.
struct CompilerOptions {
  int32_t parsed = 0;  ///< 1 once the command line has been read
  uint32_t march = kMarchUnset;
  std::string output_file;
  std::string output_dir;  ///< directory of output_file with its last "/", or "./"
  uint32_t march_copy = kMarchUnset;
  uint8_t debug_info = 0;
  uint8_t output_big_endian = 0;
  /// One default entry once the march is known: nhwc on the first generation, nchw on the second.
  std::vector<LayoutCode> input_layouts;
  std::vector<LayoutCode> output_layouts;

  uint8_t dev_convert_qxir = 0;
  uint8_t channel_max_rle = 0;
  uint8_t skip_model_check = 0;
  uint8_t check_quanti_param = 1;
  uint8_t dev_dump_graph = 0;
  uint8_t remove_extra_output_cpu_op = 0;
  uint8_t remove_unsupported_output_op = 0;
  std::array<uint8_t, 9> reserved_flags_a{};

  uint8_t reserved_byte_b = 0;
  uint32_t reserved_value_b = 0;
  uint8_t reserved_byte_c = 0;
  uint32_t dynamic_segment_threshold_us = 1000;
  std::array<uint8_t, 2> reserved_flags_d{};
  std::string lg_tile_dump;
  int32_t sram_size_mb = -1;  ///< -1: not given
  uint8_t ml_advised = 0;
  std::array<uint8_t, 3> reserved_flags_e{};
  std::vector<uint8_t> reserved_bytes_f;
  uint32_t reserved_value_f = 0;
  std::vector<uint8_t> magic_output;  ///< the 16 magic bytes with `--dev-magic-output`
  uint8_t single_conv = 0;
  uint8_t execute_flag = 0;
  uint8_t progressbar = 0;
  uint8_t keep_filter_order = 0;
  uint8_t enable_logging = 0;  ///< the driver opens its log only when set; no option sets it
  uint8_t enable_debug_json = 0;
  uint8_t cache_enabled = 0;
  /// `--vmin-workaround`: the second revision pads risky instruction sequences with dummy work.
  uint8_t vmin_workaround = 0;
  uint8_t reserved_byte_g = 0;
  std::string cache_file;
  uint64_t reserved_value_h = 0;
  std::string model_name = "anonymous_model";
  std::string reference_file;
  std::string layer_group_settings;
  std::string model_description;
  std::array<int32_t, 4> min_split{1, 1, 1, 1};  ///< N, H, W, C
  uint32_t core_num = 1;
  uint32_t pe_num = 0;
  uint32_t reserved_value_i = 0;
  uint64_t advice_us = 0;
  uint64_t max_time_per_fc_ns = 0;  ///< 0: not given; all ones: unlimited
  uint32_t jobs = 0;
  std::vector<std::string> dump_layer_outputs;
  std::array<uint8_t, 2> reserved_flags_j{1, 1};
  std::map<std::string, std::string> reserved_map_k;
  BalanceMode balance_mode = kBalanceMinCycles;
  uint32_t balance_factor = 2;
  uint8_t opt_level = 0;  ///< 0..3
  double stepwise_on_tnx_ratio = 0;
  std::vector<DetailedOptimization> detailed_optimizations = DefaultDetailedOptimizations();
  std::array<uint32_t, 3> reserved_values_l{16, 64, 3};
  std::string origin_model_file;
  std::string origin_param_file;
  uint32_t origin_model_crc = 0;
  uint32_t origin_param_crc = 0;
  std::string origin_cmd;
  std::string version_info;
  std::vector<std::string> input_binaries;
  std::vector<std::string> input_sources;          ///< "ddr", "resizer" or "pyramid" per input
  std::vector<std::vector<int32_t>> input_shapes;  ///< N, H, W, C per input
  std::vector<std::string> input_names;
  std::vector<uint32_t> pyramid_strides;                     ///< per input; 0: the aligned width
  std::vector<std::vector<std::vector<double>>> split_dims;  ///< [input][segment][dimension]

  // ---- Read and written by the passes ----
  /// One requested DDR layout per model input, in input-index order.
  std::vector<uint32_t> input_native_mode;
  /// One requested DDR layout per model output, in output-index order; the output passes resize it.
  std::vector<uint32_t> output_native_mode;
  /// The model inputs and outputs that a pass replaced by the tensor beside them, under the name
  /// of the tensor that took their place.
  std::map<std::string, std::shared_ptr<Tensor>> replaced_io_tensors;
  /// Set once a pass finds batches of different sources mixed in one feature.
  bool batch_mixing_found = false;
  /// Added to the model's shape checksum to seed the pass runner's shuffle; no option sets it.
  uint32_t pass_shuffle_seed = 0;

  // ---- Written by the passes, read by the end of Compile ----
  /// Set by PassInitializeDynamicNSourceFeatureId; the debug JSON reports it.
  bool sim_skip_nobatch_test = false;

  // ---- Read by the model-output passes ----
  /// Every feature output of every instruction becomes a model output; no option sets it (the
  /// embedding code may).
  uint8_t dump_all_layer_outputs = 0;
};

/// The whole command line: the options, then the front-end inputs.
struct CompilerCommandLine : CompilerOptions {
  ModelFramework framework = kFrameworkMxnet;
  std::string model_file;
  std::string param_file;
  std::vector<std::string> tf_output_nodes;
  /// The `--args_json_` value as JSON text (re-serialised after parsing); "null" when absent.
  std::string args_json = "null";
};

/// Ends the run (status 2) naming `--core-num` where a command line gives it `cores` other than 1
/// or 2.
void CheckCoreCount(uint32_t cores);

/// Ends the run as an unsupported model where `march` cannot run one model on `cores` cores: the
/// second generation runs a model on one.
void CheckCoresOfMarch(uint32_t cores, uint32_t march);

}  // namespace qxdk
