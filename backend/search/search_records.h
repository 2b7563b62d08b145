// The records the layer-group search shares between its boundary search, its trials, its cache
// and its worker threads: chains of groups, the task table of the parallel search, the cache in
// memory, the adviser connection, the advice for one group, the goals, the settings the search
// reads, and the results it makes itself (failed results, fresh run records).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "backend/layer_group/layer_group.h"
#include "backend/layer_group/layer_group_run_info.h"
#include "common/t4.h"
#include "march/interface/compiler_options.h"

namespace qxdk {

class Assembler;
class Inst;
class MarchConfig;

/// The performance goals of the search (`CompilerOptions::performance_goal_t`).
enum SearchGoal : uint32_t {
  kGoalCycle = 0,
  kGoalDdr = 1,
  kGoalBalance = 2,
  kGoalFirst = 3,  ///< forced when "optimal-layer-group" is off
};

/// "cycle", "ddr", "balance" or "first"; another value is an internal error.
const char* GoalName(uint32_t goal);

/// Consecutive groups from the start of a segment; the last group's end plus one is the position
/// the chain reaches.
using LayerGroupChain = std::vector<std::shared_ptr<LayerGroup>>;

/// States of the parallel search's tasks.
enum SearchTaskState : int32_t {
  TASK_WAITING = 0,       ///< the beginning is not final yet
  TASK_READY = 1,         ///< may be taken by a worker
  TASK_RUNNING = 2,       ///< taken by a worker
  TASK_DONE = 3,          ///< finished
  TASK_OUT_OF_RANGE = 4,  ///< the group would reach beyond the segment; never run
};

/// Per beginning b of a segment of n instructions, min(M, n) task states; entry i stands for the
/// group [b, b + i]. Row 0 starts ready, the others waiting.
struct SearchTaskTable {
  SearchTaskTable(uint32_t n, uint32_t max_group_size);
  uint32_t row_size = 0;
  std::vector<std::vector<int32_t>> rows;
};

/// The cache's two JSON values (defined where the JSON library is used).
struct CacheJson;
/// The answers of the first generation's candidates (search_cache.h).
class CandidateAnswers;

/// The search cache in memory, one per compilation. The counters and both JSON values are
/// touched only under `mutex`.
struct CacheInfo {
  CacheInfo();
  ~CacheInfo();
  CacheInfo(const CacheInfo&) = delete;
  CacheInfo& operator=(const CacheInfo&) = delete;

  uint64_t lookups = 0;  ///< look-ups made
  uint64_t used = 0;     ///< look-ups whose entry was accepted
  int64_t file_mtime = 0;
  std::unique_ptr<CacheJson> json;  ///< the file's content plus new entries, and the new entries alone
  /// What the search answered each first-generation candidate so far: a repeated candidate (the
  /// same instructions, starting SRAM and surroundings) takes the first one's answer; null: none
  /// is taken.
  std::unique_ptr<CandidateAnswers> answers;
  std::mutex mutex;
};

/// The statistic "% of the model used the cache.": used * 100 / lookups, 0 without look-ups.
uint64_t CacheUsePercent(const CacheInfo& cache);

namespace ipc {

/// One connection to the adviser program: both ends of one socket pair; -1 marks a closed end.
struct Socket {
  int fd = -1;       ///< the compiler's end
  int peer_fd = -1;  ///< the adviser's end
  /// Closes `fd` (set to -1 when that succeeds), then `peer_fd`.
  void Close();
};

}  // namespace ipc

/// The adviser's advice for one candidate group. Without the adviser: every flag false, class 0,
/// splitting numbers 1, 1, 1, 1.
struct MLTileAdvice {
  bool valid = false;
  bool keep = false;
  bool prefree = false;
  bool mode_pp_single = false;
  bool mode_share = false;
  bool aligned_split = false;
  bool keep_unsure = false;
  bool prefree_unsure = false;
  bool conv_fin_unsure = false;
  bool conv_fin = false;
  int32_t split_class = 0;
  T4<uint32_t> sn{1, 1, 1, 1};
};

/// Makes the group [first, last] of `insts`: the layer-group factory and its arguments.
using LayerGroupFactory = std::function<std::shared_ptr<LayerGroup>(
    const MarchConfig* march, Assembler* assembler, std::shared_ptr<SramAllocator> allocator,
    std::shared_ptr<LayerGroupRunInfo> run_info, const Tensor* ram_input,
    const std::vector<std::shared_ptr<Inst>>& insts, uint32_t first, uint32_t last, std::string name,
    bool even_position, int32_t core_count, LgTensorSet compressed)>;

/// The production factory: MakeLayerGroup with a scheduling context over `assembler` as the
/// search context (none when `assembler` is null).
LayerGroupFactory DefaultLayerGroupFactory(const Assembler* assembler);

/// What every part of the search reads of one compilation; shared read-only by the workers.
struct SearchSettings {
  const CompilerOptions* options = nullptr;
  const MarchConfig* march = nullptr;
  Assembler* assembler = nullptr;
  uint32_t goal = kGoalCycle;
  uint32_t balance = 2;
  /// Bytes of SRAM one group may use: `--sram-size` in MiB when given, else the march's SRAM.
  uint64_t sram_size = 0;
  /// The largest byte size of a transient output that may be stored in RAM.
  uint64_t ram_limit = 0;
  /// The most instructions of one group: 16 first generation, 20 second, 1 otherwise.
  uint32_t max_layer_group_size = 1;
  /// Cycles added per group of a chain when it runs on several cores.
  uint64_t multi_core_overhead = 1;
  LayerGroupFactory factory;
  /// The compiler's compressed tensors (membership only).
  LgTensorSet compressed_tensors;

  bool DetailedFlag(DetailedOptimizationRow row) const;
  uint8_t DetailedFlagValue(DetailedOptimizationRow row) const;
  bool SecondGeneration() const;
};

/// The settings of a compilation for `goal`, with the production factory.
SearchSettings MakeSearchSettings(const CompilerOptions& options, const MarchConfig* march, Assembler* assembler,
                                  uint32_t goal);

/// A fresh run record: every field 0 or empty, and every slot entry {2147483647, -1, -1}.
std::shared_ptr<LayerGroupRunInfo> MakeFreshRunInfo();

/// A failed result: `status` and `statuses`, the choices at their start values (core number 1),
/// every counter unset, no allocator and no run record.
LayerGroup::TryAllocationResult MakeFailedResult(LayerGroup::status_t status, std::set<int32_t> statuses);
/// The same, moving `choices` into the result.
LayerGroup::TryAllocationResult MakeFailedResult(LayerGroup::status_t status, std::set<int32_t> statuses,
                                                 layer_group_choices_t choices);

/// Adds `statuses` to the status set of `result`.
void AddStatuses(LayerGroup::TryAllocationResult& result, const std::set<int32_t>& statuses);
/// The status set of `result` as an ordered set.
std::set<int32_t> StatusesOf(const LayerGroup::TryAllocationResult& result);

/// Cycles and DDR bytes of a result as the search compares them: the first generation's own
/// counters, the second generation's run record after the group (unset when it has none).
uint64_t ResultCycles(const SearchSettings& settings, const LayerGroup::TryAllocationResult& result);
uint64_t ResultDdrBytes(const SearchSettings& settings, const LayerGroup::TryAllocationResult& result);

/// The group's stored result; a result that is not SUCCESS is an internal error.
const LayerGroup::TryAllocationResult& StoredResult(const LayerGroup& group);

/// What a new group after `chain` starts from: the last group's SRAM and run record, and the
/// tensor that reaches it in RAM.
struct IncomingState {
  std::shared_ptr<SramAllocator> allocator;
  std::shared_ptr<LayerGroupRunInfo> run_info;
  const Tensor* ram_input = nullptr;
};
/// For an empty chain: a new allocator of the march, a fresh run record and no RAM input.
IncomingState GetIncomingState(const SearchSettings& settings, const LayerGroupChain& chain);

}  // namespace qxdk
