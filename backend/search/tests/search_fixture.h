// What the search tests share: a chain of instructions on a test march, a layer group whose
// trials answer from a script keyed by its range, splitting numbers and switches, and the
// settings of a search over them.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "backend/layer_group/layer_group.h"
#include "backend/layer_group/layer_group_run_info.h"
#include "backend/search/search_records.h"
#include "march/interface/compiler_options.h"
#include "march/interface/march_config.h"
#include "testsupport/pass/pass_test_support.h"

namespace qxdk::testing {

/// What one scripted trial gives.
struct ScriptedOutcome {
  LayerGroup::status_t status = LayerGroup::SUCCESS;
  uint64_t cycles = 100;
  uint64_t ddr_bytes = 10;
  /// The launch cycle of the group's first instruction the trial records (none: the start of the
  /// group before, as the record it copies holds it).
  std::optional<uint64_t> start_cycle;
  /// The times an instruction of the trial found no room in SRAM and waited.
  uint64_t sram_waits = 0;
  /// Cycles of the loads of constants and of the convolutions among `cycles` (0: none).
  uint64_t constant_load_cycles = 0;
  uint64_t conv_cycles = 0;
  /// Cycles of the instructions that neither load, store nor convolve (element-wise work).
  uint64_t other_cycles = 0;
  /// CPU work of the trial in microseconds (busy, so that threads overlap for real).
  uint32_t work_us = 0;
  /// The text of the LgException the trial ends in (empty: none).
  std::string throws;
  /// The group remembers the answer (RepeatOrTry), as the groups of the marches do.
  bool remembered = false;
  /// The trial leaves as its single-core code this many loads of a feature (0: no code), the list
  /// a first-generation trial hands to its scheduling and that CyclesLowerBound prices.
  uint32_t code_copies = 0;
};

/// The script of a trial: group [first, last] tried with `choices`.
using TrialScript = std::function<ScriptedOutcome(uint32_t first, uint32_t last, const layer_group_choices_t&)>;

/// Every trial made, in the order made (under a mutex: trials run on several threads).
struct TrialLog {
  struct Entry {
    uint32_t first;
    uint32_t last;
    layer_group_choices_t choices;
  };
  std::mutex mutex;
  std::vector<Entry> entries;
  std::atomic<uint64_t> count{0};
  /// The groups destroyed while they still held remembered trial answers.
  std::atomic<uint64_t> dropped_with_answers{0};
  /// The results scheduled (each once).
  std::atomic<uint64_t> schedules{0};
};

/// A layer group whose trial and schedule answer from the script.
class ScriptedLayerGroup : public LayerGroup {
 public:
  ScriptedLayerGroup(const MarchConfig* march, std::shared_ptr<SramAllocator> allocator,
                     std::shared_ptr<LayerGroupRunInfo> run_info, const std::vector<std::shared_ptr<Inst>>& insts,
                     uint32_t first, uint32_t last, bool even, TrialScript script, std::shared_ptr<TrialLog> log,
                     T4<uint32_t> max_tile);
  ~ScriptedLayerGroup() override;

  void MarkTensorFields() override {}
  T4<uint32_t> GetMaxTileDim(const layer_group_choices_t&) const override { return max_tile_; }
  TryAllocationResult TryCompile(const layer_group_choices_t& choices, bool verbose) override;
  void ScheduleInstructions(TryAllocationResult& result, bool, int32_t, bool, bool) override;
  std::vector<std::shared_ptr<Inst>> GenerateCode(const TryAllocationResult& result, uint32_t core_number,
                                                  bool debug_layer) override;
  /// The scripted end of the write-backs of the pre-freed tensors (none: unknown).
  std::optional<uint64_t> WriteBacksEnd(const layer_group_choices_t&) override { return write_backs_end; }
  std::optional<uint64_t> write_backs_end;
  std::shared_ptr<Tensor> PrepareSlidingWindow(const TryAllocationResult&, const Tensor*, const Roi&,
                                               const std::string&, TileTensorMap&, bool, const Tensor*) override {
    return nullptr;
  }
  std::shared_ptr<Tensor> NextSlidingWindowTile(const TryAllocationResult&, const Tensor*, const Roi&,
                                                const std::string&, TileTensorMap&, bool) override {
    return nullptr;
  }
  std::shared_ptr<Tensor> CloneForTile(const TryAllocationResult&, const Tensor*, const Roi&, const T4<uint32_t>&,
                                       const std::string&, const Tensor*, bool, bool, uint32_t, uint32_t) override {
    return nullptr;
  }

 private:
  TryAllocationResult Scripted(const ScriptedOutcome& outcome, const layer_group_choices_t& choices) const;

  TrialScript script_;
  std::shared_ptr<TrialLog> log_;
  T4<uint32_t> max_tile_;
};

/// A segment of `n` instructions "i0", "i1", ... chained over features on a test march, with the
/// options and settings of a search over scripted groups.
class SearchFixture {
 public:
  explicit SearchFixture(uint32_t n, uint32_t march_code = kMarchQ7);

  /// Settings for `goal` whose factory makes scripted groups; `optimal` sets
  /// "optimal-layer-group".
  SearchSettings Settings(uint32_t goal, bool optimal = true);

  /// The scripted group [first, last] of the segment, starting from an empty SRAM.
  std::shared_ptr<ScriptedLayerGroup> Group(uint32_t first, uint32_t last);

  /// Begin and end of every group of `chain`, as "b-e b-e ...".
  static std::string Describe(const LayerGroupChain& chain);

  std::unique_ptr<MarchConfig> march;
  CompilerOptions options;
  std::vector<std::shared_ptr<Inst>> insts;
  TrialScript script = [](uint32_t, uint32_t, const layer_group_choices_t&) { return ScriptedOutcome{}; };
  std::shared_ptr<TrialLog> log = std::make_shared<TrialLog>();
  T4<uint32_t> max_tile{1, 1, 1, 1};
};

/// Busy work of about `us` microseconds of CPU time.
void BusyWork(uint32_t us);

}  // namespace qxdk::testing
