// Q7Q7APerfAnalyzer, the performance analyzer of the first-generation chips: the setting
// instructions waiting for their operation, the hardware performance counter values it may take
// in place of estimates, and the handlers that turn each operation into its timing record.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "common/tqf_base.h"
#include "hwmodel/perf_analyzer.h"
#include "isa/binst.h"

namespace qxdk {

class MarchConfig;

/// The counter type of a first-generation opcode in the hardware performance data: 0 Conv, 1
/// Load, 2 LoadPyramid, 3 Reorder, 4 Store, 5 Pooling, 6 FetchResizedImage, 7 FetchRoi, 8
/// RoiResize, 11 Check; 12 for any other opcode (PostProcess's types 9 and 10 are the reader's).
uint32_t GetQ7HwCounterType(uint32_t opcode);

/// Analyses the instruction lists of one first-generation march ("Q7 " or "Q7A").
class Q7Q7APerfAnalyzer : public PerfAnalyzer {
 public:
  explicit Q7Q7APerfAnalyzer(std::shared_ptr<const MarchConfig> march_config);
  ~Q7Q7APerfAnalyzer() override;

  void Run(const BInstList& binsts, const std::string& dump_name, bool flag) override;

  /// Replaces the hardware values by those of `data`: little-endian 32-bit words, one per
  /// instruction of `instructions`, of which those of the instructions with a counter are read in
  /// groups of four from the highest word down (type in bits 28-31, value in bits 0-27). A type
  /// short of values is filled with 0xfffffffe. Every inconsistency is a user error (status 2).
  /// Returns 0.
  int ReadHwPerfData(const BInstList& instructions, const std::vector<uint8_t>& data);

  const MarchConfig& march_config() const { return *march_config_; }

  /// The setting instructions that arrived since an operation last took them, in arrival order.
  std::vector<std::shared_ptr<const BInst>> pending_sets;
  /// The DDR transfers that overlap another outstanding one; only searched.
  std::set<const BInst*> concurrent_transfers;
  /// Per instruction, named values its handler records ("block_last_flag"); the entry is made
  /// before the handler runs.
  std::map<const BInst*, std::map<std::string, uint32_t>> inst_values;
  /// Counter type to the values read for it, and to the next value to consume.
  std::map<uint32_t, std::vector<uint32_t>> hw_values;
  std::map<uint32_t, size_t> hw_read_positions;

 private:
  std::shared_ptr<const MarchConfig> march_config_;
};

/// Makes the timing record of one operation instruction (a kind-1 TQFForPerf).
using Q7PerfHandler = std::unique_ptr<TQFBase> (*)(Q7Q7APerfAnalyzer& analyzer,
                                                   const std::shared_ptr<const BInst>& inst);
/// The handlers of the ten operations by opcode, for the first chip's classes and for the second
/// revision's.
const std::map<uint32_t, Q7PerfHandler>& GetQ7PerfHandlers();
const std::map<uint32_t, Q7PerfHandler>& GetQ7APerfHandlers();

// Taking setting instructions out of the pending list: the one-instruction forms end with the
// internal error "expect 1 set_xx instruction, but got " and the count when there is not exactly
// one, after removing every one found.
/// Every pending SetDdrAddr, in arrival order.
std::vector<std::shared_ptr<const BInst>> TakeQ7SetDdrAddrs(std::vector<std::shared_ptr<const BInst>>* pending);
std::vector<std::shared_ptr<const BInst>> TakeQ7ASetDdrAddrs(std::vector<std::shared_ptr<const BInst>>* pending);
std::shared_ptr<const BInst> TakeQ7SetDdrAddr(std::vector<std::shared_ptr<const BInst>>* pending);
std::shared_ptr<const BInst> TakeQ7ASetDdrAddr(std::vector<std::shared_ptr<const BInst>>* pending);
std::shared_ptr<const BInst> TakeQ7SetFeatureAddr(std::vector<std::shared_ptr<const BInst>>* pending);
std::shared_ptr<const BInst> TakeQ7ASetFeatureAddr(std::vector<std::shared_ptr<const BInst>>* pending);
std::shared_ptr<const BInst> TakeQ7SetFeature(std::vector<std::shared_ptr<const BInst>>* pending);
std::shared_ptr<const BInst> TakeQ7ASetFeature(std::vector<std::shared_ptr<const BInst>>* pending);
std::shared_ptr<const BInst> TakeQ7SetOutput(std::vector<std::shared_ptr<const BInst>>* pending);
std::shared_ptr<const BInst> TakeQ7ASetOutput(std::vector<std::shared_ptr<const BInst>>* pending);

}  // namespace qxdk
