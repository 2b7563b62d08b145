// V31PerfAnalyzer, the performance analyzer of the second-generation chips ("V31", "V3E", "V3S"):
// each instruction's cost record from the registers of the unit model that runs it, the cycle
// cursors of the cores, and the measured durations a device run's PMU words may put in place of
// the estimates.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "hwmodel/perf_analyzer.h"

namespace qxdk {

/// The PMU slots whose durations time the instructions of module selector `module_selector`: 0
/// (first convolution) to 6 (store) for the units 1 to 6 and 7, both convolution slots 0 and 1
/// for the broadcast convolution (9), none for the others.
std::vector<int32_t> GetPmuSlotsOfModule(uint32_t module_selector);

/// Times the instruction lists of one second-generation march on the unit models of a
/// V31Simulator made for each list (its SRAM never allocated).
class V31PerfAnalyzer : public PerfAnalyzer {
 public:
  explicit V31PerfAnalyzer(std::shared_ptr<const MarchConfig> march_config);
  ~V31PerfAnalyzer() override;

  /// Times `binsts` with no hardware data.
  void Run(const BInstList& binsts, const std::string& dump_name, bool flag) override;
  /// Times `binsts` in issue order: one record per instruction that starts a unit (two for a
  /// broadcast convolution), issue slots of 4 cycles in which only a check waits, the cores
  /// aligned at segment changes. With `hw_data` (little-endian 32-bit PMU words of a device run of
  /// the same list) every measured instruction takes the largest of its slots' durations.
  void RunWithHardwareData(const BInstList& binsts, const std::vector<uint8_t>& hw_data);

  /// Turns the PMU words of `hw_data` into `pmu_durations`, checked one to one against the
  /// instructions with go of `binsts`. A length that is no multiple of 4 is a user error (status 2),
  /// any other mismatch an internal error.
  void ReadPmuData(const BInstList& binsts, const std::vector<uint8_t>& hw_data);

  /// Per PMU slot, the measured durations in the order the unit finished them.
  std::map<int32_t, std::vector<int32_t>> pmu_durations;
  /// Per PMU slot, how many of its durations the run has taken.
  std::map<int32_t, uint32_t> pmu_consumed;
};

}  // namespace qxdk
