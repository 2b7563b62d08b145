// qxdk-sim's body: the command line turned into a checked run (run record, input-file records,
// core mask), and the run of the packed model with the optional comparison of its outputs.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/runtime_status.h"
#include "tools/sim/sim_run_record.h"

namespace qxdk {

/// Compares the outputs of a finished run with the reference model of `record`; returns the exit
/// status.
using OutputCompareCallback = int (*)(SimRunRecord* record);

/// Everything SimulatorMain hands to the run; the record's texts point into this object.
struct PreparedSimRun {
  SimRunRecord record;
  std::string output_dir;
  std::string reference_path;
  std::string model_path;
  std::string model_name;
  std::vector<ShapeNhwc> shapes;
  std::vector<std::string> files;
  std::vector<InputFileRecord> inputs;
  uint32_t core_mask = 1;
  /// The simulated device memory `--memory` set, in bytes; 0 without it.
  uint64_t memory_bytes = 0;
};

/// Parses and checks the command line, inspects the packed model's inputs and fills `run`.
/// Returns the exit status when the program ends here (help, version), nothing when the run is to
/// go on; refusals end the run with status 2.
std::optional<int> PrepareSimulatorRun(int argc, char** argv, PreparedSimRun& run);

/// The packed model that the command line names with -f (--qxm) as PrepareSimulatorRun reads it;
/// none when it names none or does not parse.
std::optional<std::string> CommandLineModelPath(int argc, char** argv);

/// The program's body: PrepareSimulatorRun, then RunFromQxm; returns the exit status.
int SimulatorMain(int argc, char** argv);

/// Runs one inference of the model `model_name` of the packed model at `qxm_path` on the simulator
/// with the input files of `inputs`, prints the report, writes the dumps and returns the status of
/// `compare` (0 without one).
int RunFromQxm(const char* qxm_path, const char* model_name, uint32_t core_mask, const InputFileRecord* inputs,
               uint32_t input_count, SimRunRecord* record, OutputCompareCallback compare);

/// The report after the run: latency (the CPU time apart unless `one_segment`), DDR traffic and
/// memory use, on standard output.
void PrintRunReport(const RunStatistics& statistics, bool one_segment, uint64_t cpu_us, uint32_t peak_memory,
                    uint32_t input_bytes, uint32_t output_bytes);

/// The compare callback: every output of the run against the reference model.
int CompareOutputsWithReference(SimRunRecord* record);

}  // namespace qxdk
