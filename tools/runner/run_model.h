// The model runners' run loop: one model of a loaded packed model run as often as asked, its
// function calls submitted in batches, its outputs checked and dumped, its timings summarised.
#pragma once

#include <cstdint>
#include <string>

#include "runtime/base/global_config.h"
#include "runtime/model/qxm_load.h"
#include "tools/runner/runner_options.h"

namespace qxdk {

/// The runner's global configuration record: march "???", the five memory hooks main stores, the
/// memory pool on, 64 in its last word. main hands it to qxrtSetGlobalConfig; the runs allocate
/// through its hooks.
qxrt_global_config_t& runnerGlobalConfig();

/// Whether the runs take function-call times from the driver (device runners; set by main, cleared
/// by a run of a march the driver cannot time).
bool driverFcTime();
void setDriverFcTime(bool on);

/// "<model index>_<model name>_run<run>": the name of a checked run.
std::string runName(uint32_t model_index, const std::string& model_name, uint32_t run);

/// Runs model `model_index` of `qxm` (the `--model-name` entry, or the packed model's only model)
/// `--dev-times` times (doubled with the empty input runs; 0: endlessly) on the cores `core_mask`
/// allows (0: core 0 for even indices, core 1 for odd ones; 0xFFFFFFFF: any) and prints the
/// timing summary. Returns 0; 57 when a batch took longer than `--dev-fc-timeout-threshold`
/// (device runners), or the status of a failed qxrtRiContinue, in both cases after destroying the
/// run instance and freeing the device buffers. Every other failure ends the process.
int32_t runModel(cmdOptions options, qxrt_qxm_handle_t qxm, uint32_t core_mask, uint32_t model_index);
/// The same under run-instance id `ri_id` (below 256, of no run instance in use) in place of the
/// next id of the process-wide counter, which only grows: for a host program that runs models in
/// one process far more often than there are run instances.
int32_t runModelWithId(cmdOptions options, qxrt_qxm_handle_t qxm, uint32_t core_mask, uint32_t model_index,
                       uint32_t ri_id);

}  // namespace qxdk
