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

class Q7Q7APerfAnalyzer;
/// Makes the timing record of one operation instruction (a kind-1 TQFForPerf).
using Q7PerfHandler = std::unique_ptr<TQFBase> (*)(Q7Q7APerfAnalyzer& analyzer,
                                                   const std::shared_ptr<const BInst>& inst);

/// Analyses the instruction lists of one first-generation march ("Q7 " or "Q7A").
class Q7Q7APerfAnalyzer : public PerfAnalyzer {
 public:
  explicit Q7Q7APerfAnalyzer(std::shared_ptr<const MarchConfig> march_config);
  ~Q7Q7APerfAnalyzer() override;

  /// Times `binsts` with no hardware data: the first chip's variant, or the second revision's on
  /// "Q7A".
  void Run(const BInstList& binsts, const std::string& dump_name, bool flag) override;
  /// Times `binsts`, taking the measured cycles of `hw_data` (ReadHwPerfData) where it has them.
  void RunQ7(const BInstList& binsts, const std::vector<uint8_t>& hw_data);
  void RunQ7A(const BInstList& binsts, const std::vector<uint8_t>& hw_data);

  /// The record of a Check issued at `issue_cursor` / `completion_cursor` (kind 2): it waits on
  /// both timelines for the outstanding instructions it names and takes them out; at least 4
  /// cycles, the stage names of what it waited for in "to_check".
  std::unique_ptr<TQFBase> AnalyzeCheck(uint64_t issue_cursor, uint64_t completion_cursor,
                                        const std::shared_ptr<const BInst>& check);
  /// The next measured value of counter type `type`; 0xffffffff when no data was read, 0xfffffffd
  /// for type 12. The four largest values are never measurements.
  uint32_t NextHardwareValue(uint32_t type);
  /// Takes out the outstanding post-process instructions whose "block_last_flag" is `flag`, and
  /// returns their record indexes in handling order.
  std::vector<size_t> CollectPostProcess(uint32_t flag);

  /// Replaces the hardware values by those of `data`: little-endian 32-bit words, one per
  /// instruction of `instructions`, of which those of the instructions with a counter are read in
  /// groups of four from the highest word down (type in bits 28-31, value in bits 0-27). A type
  /// short of values is filled with 0xfffffffe. Every inconsistency is a user error (status 2).
  /// Returns 0.
  int ReadHwPerfData(const BInstList& instructions, const std::vector<uint8_t>& data);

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
  /// The operation instructions handled and not yet retired by a Check, in handling order, with
  /// the index of their record.
  std::vector<std::pair<const BInst*, size_t>> outstanding;

 private:
  void RunWith(const BInstList& binsts, const std::vector<uint8_t>& hw_data,
               const std::map<uint32_t, Q7PerfHandler>& handlers);
  void PairTransfers(const BInstList& binsts);
};

/// The DDR costs of the loads and stores of each chip (a kind-1 record with the transfer's cycles
/// and bytes), taking the group's one SetDdrAddr.
std::unique_ptr<TQFBase> Q7StoreDdrCost(Q7Q7APerfAnalyzer& analyzer, const std::shared_ptr<const BInst>& inst);
std::unique_ptr<TQFBase> Q7LoadDdrCost(Q7Q7APerfAnalyzer& analyzer, const std::shared_ptr<const BInst>& inst);
std::unique_ptr<TQFBase> Q7AStoreDdrCost(Q7Q7APerfAnalyzer& analyzer, const std::shared_ptr<const BInst>& inst);
std::unique_ptr<TQFBase> Q7ALoadDdrCost(Q7Q7APerfAnalyzer& analyzer, const std::shared_ptr<const BInst>& inst);

/// One load or store as its DDR cost sees it.
struct Q7DdrTransfer {
  uint64_t bytes = 0;         ///< the SetDdrAddr's transfer byte count
  uint64_t chunk_length = 0;  ///< bytes; 0: one chunk
  bool is_load = false;
  bool contended = false;   ///< outstanding together with another transfer
  bool half = false;        ///< moves half the bytes in as many chunks
  bool ram_access = false;  ///< reaches the on-chip RAM instead of DDR
  uint32_t ram_mode = 0;    ///< 0 to 3
};
/// The record of `transfer`: the march's DDR estimate of its bytes as one run (its chunks stream
/// back to back, as the hardware model times them; the chunk length must divide the bytes) plus
/// 400 (load) or 300 (store) cycles when contended; a RAM access takes bytes / (factor of its mode x bytes per SRAM
/// word) cycles instead and carries "accessing_ram".
std::unique_ptr<TQFBase> EstimateQ7DdrTransfer(const MarchConfig& config, std::shared_ptr<const BInst> inst,
                                               const Q7DdrTransfer& transfer);
/// How often `inst` is in `set` (0 or 1).
size_t CountInstructionMarks(const std::set<const BInst*>& set, const BInst* inst);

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
