// V31Simulator, the second-generation hardware model: its eleven unit models, the module table by
// unit id, the PMU state, and the run loop that executes a function call word by word.
#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <queue>
#include <string>
#include <vector>

#include "hwmodel/simulator.h"
#include "hwmodel/v31_modules.h"

namespace qxdk {

/// The pending PMU events of a run of performance-monitored calls.
struct PmuState {
  /// A 64-bit event word (code in bits 63-58, time in bits 57-0) and its arrival, which orders
  /// events of the same time.
  struct PendingEvent {
    uint64_t word = 0;
    uint64_t sequence = 0;
  };
  struct LaterEvent {
    bool operator()(const PendingEvent& a, const PendingEvent& b) const;
  };

  /// Event time to the matching time on the completion timeline.
  std::map<uint64_t, uint64_t> completion_times;
  /// Earliest time first.
  std::priority_queue<PendingEvent, std::vector<PendingEvent>, LaterEvent> pending;
  uint64_t next_sequence = 0;
  /// Record words staged for the next 16-byte record, oldest first.
  std::deque<uint32_t> fifo;
  /// Instructions run by earlier calls.
  uint32_t inst_index_base = 0;
};

/// The hardware model of one second-generation core.
class V31Simulator : public Simulator {
 public:
  /// Takes (or shares) the configuration its creator made for "V31", "V3E" or "V3S".
  explicit V31Simulator(std::shared_ptr<const MarchConfig> march_config, int32_t core_index = 0,
                        SramAllocation sram_allocation = SramAllocation::kAtOnce);
  ~V31Simulator() override;

  /// Runs one function call: its registers, the instruction block decoded from device memory,
  /// each word handed to the unit of its selector with both clocks advanced, the PMU records of
  /// a monitored call, and the end-of-call checks.
  void RunFunccall(const FunccallRunContext& context) override;
  /// Writes the log of the PMU records in `memory` (`size` bytes, a multiple of 4, at an address
  /// that is a multiple of 16) to the file `path`: "PMU record log:" and one line per event,
  /// naming the instruction that produced it. A file that cannot be opened gets nothing.
  void DumpPmuRecordLog(const std::string& path, const uint8_t* memory, uint32_t size) override;

  /// Records the call's start (no module, `start`), its end (no module, not `start`), or the
  /// start and end events of the instruction `module` just ran, with global instruction index
  /// `global_index`; staged words go to device memory four at a time.
  void RecordPmuEvent(V31Module* module, uint32_t global_index, bool start);

  /// The DDR byte address of a load, load-chroma or store word: its address field in 16-byte
  /// units, plus its base register unless the word is absolute. A relative address outside device
  /// memory, or any address off the unit, is "Instruction error detected".
  uint32_t ResolveDdrAddress(const isa::V31BInst& inst) const;
  /// The data units of the module table in id order 1 to 7, each with the reader of its wait flag
  /// in a check word.
  V31WaitedUnits GetWaitedUnits();
  /// Whether the run loop records SRAM contents around `word`: a go word of a unit other than the
  /// check unit, at or after the dump start, with a record or dump directory set.
  bool IsRecordingInstruction(const isa::V31BInst& word) const;
  /// Writes the SRAM record of `inst` (the range `offset`, `size` of device memory) under the
  /// record directory.
  void WriteSramRecord(uint32_t offset, uint32_t size, const BInst& inst);

  /// The unit of the DDR address fields, in bytes.
  static constexpr uint32_t kDdrAddressUnit = 16;

  bool pmu_reset_pending = true;
  std::unique_ptr<PmuState> pmu_state;

  V31CheckModule check_module;
  V31ConvModule conv_a_module{1};
  V31EltwiseModule eltwise_module;
  V31TransformModule transform_module;
  V31DsuModule dsu_module;
  V31LoadModule load_module;
  V31StoreModule store_module;
  V31ConvModule conv_b_module{7};
  V31ApbModule apb_module;
  V31BroadcastConvModule broadcast_conv_module;
  V31InterruptModule interrupt_module;

  /// The unit of each id (null for 10 to 14); the run loop hands each word to the entry of its
  /// selector.
  std::array<V31Module*, 16> modules_by_id{};
  /// Each recorded start or call event's record word, with the global index of its instruction.
  std::map<uint32_t, uint32_t> pmu_word_index;

 private:
  void StageRecordWord(uint32_t word);
  void WritePmuRecord(size_t used_words);
};

}  // namespace qxdk
