// The shared records of the layer-group search: goal names, the task table, the adviser
// connection, the settings of a compilation, failed results and the state a new group starts from.
#include "backend/search/search_records.h"

#include <unistd.h>

#include <algorithm>

#include "backend/search/search_cache.h"
#include "backend/search/search_cache_json.h"
#include "backend/slot_tracker/schedule_result.h"
#include "common/report.h"
#include "inst/tensor.h"
#include "march/interface/lowering_march_facts.h"
#include "march/interface/march_config.h"

namespace qxdk {

// The returned pointer refers to a string literal, so callers may hold it without owning or
// freeing it.
const char* GoalName(uint32_t goal) {
  switch (goal) {
    case kGoalCycle:
      return "cycle";
    case kGoalDdr:
      return "ddr";
    case kGoalBalance:
      return "balance";
    case kGoalFirst:
      return "first";
    default:
      QXDK_INTERNAL_ERROR();
  }
}

// A row never needs more than n entries, hence the cap at n. With n = 3 and max_group_size = 2,
// rows 0 and 1 can hold groups of one and two instructions, while row 2 has room only for [2, 2],
// so its entry 1 is out of range.
SearchTaskTable::SearchTaskTable(uint32_t n, uint32_t max_group_size) : row_size(std::min(max_group_size, n)) {
  rows.resize(n);
  for (uint32_t b = 0; b < n; ++b) {
    rows[b].resize(row_size);
    for (uint32_t i = 0; i < row_size; ++i) {
      // b < n holds here, so the unsigned n - b is at least 1 and cannot wrap.
      if (i < n - b) {
        // Groups beginning at 0 depend on no earlier group, so the whole first row can start at
        // once.
        rows[b][i] = b == 0 ? TASK_READY : TASK_WAITING;
      } else {
        rows[b][i] = TASK_OUT_OF_RANGE;
      }
    }
  }
}

// CacheJson and CandidateAnswers are only forward-declared in the header. The constructor and
// destructor are defined here, where both types are complete, because unique_ptr needs that to
// delete them.
CacheInfo::CacheInfo() : json(std::make_unique<CacheJson>()), answers(std::make_unique<CandidateAnswers>()) {}
CacheInfo::~CacheInfo() = default;

// The division truncates: 2 accepted entries in 3 look-ups give 66.
uint64_t CacheUsePercent(const CacheInfo& cache) { return cache.lookups == 0 ? 0 : cache.used * 100 / cache.lookups; }

// An end already at -1 is skipped, so a repeated call cannot close a descriptor number that the
// process has since reused.
void ipc::Socket::Close() {
  if (fd != -1 && close(fd) == 0) fd = -1;
  if (peer_fd != -1 && close(peer_fd) == 0) peer_fd = -1;
}

LayerGroupFactory DefaultLayerGroupFactory(const Assembler* assembler) {
  // The groups' schedulers read their assembler through a scheduling context, which lives as long
  // as the factory (and so the search's settings) does.
  std::shared_ptr<SchedulingContext> context =
      assembler == nullptr ? nullptr : std::make_shared<SchedulingContext>(SchedulingContext{*assembler});
  // The context is captured by shared pointer, so every copy of the factory uses the same one and
  // keeps it alive.
  return [context](const MarchConfig* march, Assembler* group_assembler, std::shared_ptr<SramAllocator> allocator,
                   std::shared_ptr<LayerGroupRunInfo> run_info, const Tensor* ram_input,
                   const std::vector<std::shared_ptr<Inst>>& insts, uint32_t first, uint32_t last, std::string name,
                   bool even_position, int32_t core_count, LgTensorSet compressed) {
    // The group is built from the captured context and never from group_assembler, so a differing
    // argument would otherwise go unnoticed. Without a context there is nothing to compare.
    if (context != nullptr && group_assembler != &context->assembler) {
      QXDK_INTERNAL_ERROR("a layer group of the search must use the search's assembler");
    }
    return MakeLayerGroup(march, context.get(), std::move(allocator), std::move(run_info), ram_input, insts, first,
                          last, std::move(name), even_position, core_count, std::move(compressed));
  };
}

bool SearchSettings::DetailedFlag(DetailedOptimizationRow row) const { return DetailedFlagValue(row) != 0; }

uint8_t SearchSettings::DetailedFlagValue(DetailedOptimizationRow row) const {
  // A row beyond the end of the options' table reads as 0, that is, switched off.
  const auto& flags = options->detailed_optimizations;
  return row < flags.size() ? flags[row].enabled : 0;
}

bool SearchSettings::SecondGeneration() const { return march->IsV31Family(); }

SearchSettings MakeSearchSettings(const CompilerOptions& options, const MarchConfig* march, Assembler* assembler,
                                  uint32_t goal) {
  SearchSettings settings;
  // The settings keep plain pointers to the options, march and assembler, which must outlive them
  // and the factory.
  settings.options = &options;
  settings.march = march;
  settings.assembler = assembler;
  settings.goal = goal;
  settings.balance = options.balance_factor;
  settings.sram_size = march->GetSramByteSize();
  // A march in neither family keeps the default of 1, so each of its groups holds a single
  // instruction.
  if (IsFirstGenerationMarch(march->march)) {
    settings.max_layer_group_size = 16;
  } else if (march->IsV31Family()) {
    settings.max_layer_group_size = 20;
  }
  settings.factory = DefaultLayerGroupFactory(assembler);
  return settings;
}

std::shared_ptr<LayerGroupRunInfo> MakeFreshRunInfo() { return std::make_shared<LayerGroupRunInfo>(); }

LayerGroup::TryAllocationResult MakeFailedResult(LayerGroup::status_t status, std::set<int32_t> statuses) {
  return MakeFailedResult(status, std::move(statuses), layer_group_choices_t{});
}

LayerGroup::TryAllocationResult MakeFailedResult(LayerGroup::status_t status, std::set<int32_t> statuses,
                                                 layer_group_choices_t choices) {
  LayerGroup::TryAllocationResult result;
  result.status_code = status;
  // `status` itself is not added to the set; a caller that wants it there must include it in
  // `statuses`.
  result.status_set.insert(statuses.begin(), statuses.end());
  result.choices = std::move(choices);
  return result;
}

void AddStatuses(LayerGroup::TryAllocationResult& result, const std::set<int32_t>& statuses) {
  // The result's status_code stays as it was; only the set grows.
  result.status_set.insert(statuses.begin(), statuses.end());
}

std::set<int32_t> StatusesOf(const LayerGroup::TryAllocationResult& result) {
  return {result.status_set.begin(), result.status_set.end()};
}

uint64_t ResultCycles(const SearchSettings& settings, const LayerGroup::TryAllocationResult& result) {
  if (settings.SecondGeneration()) {
    // A result without a run record, such as one from MakeFailedResult, yields kUnset instead of
    // dereferencing null.
    return result.run_info == nullptr ? LayerGroup::TryAllocationResult::kUnset : result.run_info->end_cycle;
  }
  return result.cycles;
}

uint64_t ResultDdrBytes(const SearchSettings& settings, const LayerGroup::TryAllocationResult& result) {
  if (settings.SecondGeneration()) {
    return result.run_info == nullptr ? LayerGroup::TryAllocationResult::kUnset : result.run_info->ddr_bytes;
  }
  return result.load_feature_ddr_bytes + result.load_other_ddr_bytes + result.store_ddr_bytes;
}

// The reference points into `group` and is valid only while that group lives.
const LayerGroup::TryAllocationResult& StoredResult(const LayerGroup& group) {
  if (group.result_.status_code != LayerGroup::SUCCESS) QXDK_INTERNAL_ERROR();
  return group.result_;
}

IncomingState GetIncomingState(const SearchSettings& settings, const LayerGroupChain& chain) {
  IncomingState state;
  // This case must return early, since back() on an empty vector is undefined.
  if (chain.empty()) {
    state.allocator = MakeSramAllocator(settings.march);
    state.run_info = MakeFreshRunInfo();
    return state;
  }
  const LayerGroup& last = *chain.back();
  // Going through StoredResult ensures that a chain is only continued from a group that succeeded.
  const LayerGroup::TryAllocationResult& result = StoredResult(last);
  state.allocator = result.allocator_snapshot;
  state.run_info = result.run_info;
  // A kept input that is still read after the group takes precedence over the stored output. Only
  // one tensor can be handed on, so having a keep candidate as well is an internal error.
  if ((last.flags2_ & kLgFlag2KeptInputReadAfter) != 0 && last.kept_input_ != nullptr) {
    if (last.keep_candidate_ != nullptr) QXDK_INTERNAL_ERROR();
    state.ram_input = last.kept_input_;
  } else if (result.choices.store_ram != 0) {
    // Reached only when the chosen trial set store_ram; otherwise ram_input stays null and the
    // next group starts with no tensor in RAM.
    state.ram_input = last.keep_candidate_;
  }
  return state;
}

}  // namespace qxdk
