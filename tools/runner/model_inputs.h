// The model runners' input preparation: every input of a model placed in device memory and
// described in run-instance input records, the empty set for --dev-empty-every-other-input, and
// the per-stage views of the inputs of multi-stage models.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "runtime/base/global_config.h"
#include "runtime/model/qxm_load.h"
#include "runtime/run/run_instance.h"
#include "tools/runner/image_prepare.h"
#include "tools/runner/runner_options.h"

namespace qxdk {

/// The input tables the run loop keeps for one model, in input order.
struct modelInputTables {
  /// The records of all inputs, each input's records (one per batch element) consecutive.
  std::vector<qxrt_ri_input_info_t> records;
  std::vector<uint32_t> firstRecordIndex;  ///< per input, the index of its first record
  std::vector<uint32_t> batchCounts;       ///< per input, its valid N (its number of records)
  /// Device buffers the run loop frees with the device free hook after the model's runs (a 0 UV
  /// address of a gray image included).
  std::vector<uint64_t> buffersToFree;
  /// The records with every data address on the one empty buffer; empty without
  /// --dev-empty-every-other-input (or with --dev-times 1).
  std::vector<qxrt_ri_input_info_t> emptyRecords;
  /// The pyramid results of the inputs that took the camera path (kCamioPyramidResultSize bytes
  /// each), in input order; the run loop releases them.
  std::vector<std::vector<uint8_t>> cameraResults;
};

/// Saved CPU copies of input buffers, by device address (multi-stage models, one run).
using savedInputMap = std::map<uint64_t, uint64_t>;

/// A region of an input: coordinate and size quadruples, NHWC.
struct stageRoi {
  int32_t coord[4] = {0, 0, 0, 0};
  int32_t size[4] = {0, 0, 0, 0};
};

/// Queries, prints and checks every input of model `model_index` (`model_name`) and places it in
/// device memory through `hooks` (device alloc, cached alloc, device free, cached free, memcpy),
/// filling `tables`. Command-line mismatches end the process with the status that names them; a
/// failed runtime call is the runner's fatal check.
void setupModelInputs(modelInputTables& tables, const cmdOptions& options, uint32_t model_index,
                      const std::string& model_name, const qxrt_feature_handle_t* inputs, uint32_t input_count,
                      const qxrt_global_config_t& hooks);

/// Saves a CPU copy of every input buffer that `records` use (the run instance's record pointers,
/// one per input, each at its input's first record), each address once, into `saved`: DDR inputs
/// converted to the plain layout, image planes as they are, a null plane as a null copy.
void saveStageInputs(savedInputMap& saved, const std::vector<const qxrt_ri_input_info_t*>& records);
/// Releases every saved copy and empties `saved`.
void releaseStageInputs(savedInputMap& saved);

/// Writes into the device buffer at `destination` the saved plain-layout data `saved_copy` of
/// feature `feature` (shape `shape`, NHWC) with every element outside `roi` set to zero, converted
/// back to the feature's layout (the plain layout for an image plane).
void fillStageInput(uint64_t destination, uint64_t saved_copy, qxrt_feature_handle_t feature, const int32_t shape[4],
                    const stageRoi& roi);

/// At the change to stage `stage` of `model`: writes the stage's view of every input buffer that
/// `records` use (the run instance's record pointers, one per input, each at its input's first
/// record). `batch_counts`, when not empty, holds one entry per record pointer and replaces the N
/// of each feature's aligned shape.
void restoreStageInputs(const savedInputMap& saved, qxrt_model_handle_t model, uint32_t stage,
                        const std::vector<const qxrt_ri_input_info_t*>& records,
                        const std::vector<uint32_t>& batch_counts);

}  // namespace qxdk
