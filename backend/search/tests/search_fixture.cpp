// The scripted layer group and the segment of the search tests.
#include "backend/search/tests/search_fixture.h"

#include <time.h>

#include <sstream>

#include "backend/lg_exception.h"
#include "backend/sram_allocator.h"
#include "common/layout_helpers.h"
#include "inst/movement_insts.h"
#include "inst/tensor.h"

namespace qxdk::testing {

namespace {

// Drives a search with scripted trial outcomes in place of real SRAM allocation and records what
// the search tried. A search using SearchFixture::Settings makes its groups through the factory
// set there, while Group makes one directly. Each TryCompile asks the script for an outcome, logs
// the attempt, then burns CPU time, throws, or returns a result filled by Scripted. Groups made
// from one fixture share its TrialLog, which is how a test reads the probe order afterwards.
uint64_t ThreadCpuNs() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1000000000ull + static_cast<uint64_t>(ts.tv_nsec);
}

}  // namespace

// Counts the calling thread's own CPU time, so time spent descheduled does not shorten the work.
// `us` is widened before the multiplication: 5,000,000 us is 5,000,000,000 ns, which would
// overflow 32 bits. The volatile sink keeps the additions from being optimized away.
void BusyWork(uint32_t us) {
  const uint64_t end = ThreadCpuNs() + uint64_t{us} * 1000;
  volatile uint64_t sink = 0;
  while (ThreadCpuNs() < end) {
    for (int i = 0; i < 100; ++i) sink = sink + static_cast<uint64_t>(i);
  }
}

ScriptedLayerGroup::ScriptedLayerGroup(const MarchConfig* march, std::shared_ptr<SramAllocator> allocator,
                                       std::shared_ptr<LayerGroupRunInfo> run_info,
                                       const std::vector<std::shared_ptr<Inst>>& insts, uint32_t first, uint32_t last,
                                       bool even, TrialScript script, std::shared_ptr<TrialLog> log,
                                       T4<uint32_t> max_tile)
    : LayerGroup(march, nullptr, std::move(allocator), std::move(run_info), nullptr, insts, first, last, "", even, 1,
                 {}),
      script_(std::move(script)),
      log_(std::move(log)),
      max_tile_(max_tile) {}

LayerGroup::TryAllocationResult ScriptedLayerGroup::TryCompile(const layer_group_choices_t& choices, bool) {
  // Runs outside the log's mutex, so a script used by several threads must tolerate concurrent
  // calls.
  const ScriptedOutcome outcome = script_(first_index_, last_index_, choices);
  ++log_->count;
  {
    // Held only for the append; holding it through BusyWork would serialize the trials.
    std::lock_guard<std::mutex> lock(log_->mutex);
    log_->entries.push_back({first_index_, last_index_, choices});
  }
  if (outcome.work_us != 0) BusyWork(outcome.work_us);
  // Comes after logging, so a throwing trial still counts as made, and a non-empty text wins over
  // any scripted status.
  if (!outcome.throws.empty()) throw LgException(outcome.throws);
  // Returns before the loads below are added, so `code_copies` has no effect on a remembered
  // outcome.
  if (outcome.remembered) return RepeatOrTry(choices, [&] { return Scripted(outcome, choices); });
  TryAllocationResult result = Scripted(outcome, choices);
  if (result.status_code == SUCCESS) {
    std::shared_ptr<Tensor> loaded = MakeFeature("loaded", {1, 8, 32, 32});
    loaded->attributes->is_sram_needed = false;
    loaded->attributes->layout = LAYOUT_NHCW_8W4C;
    loaded->attributes->min_loadstore_alignment = GetLayoutBlockShape(LAYOUT_NHCW_8W4C);
    loaded->attributes->min_sram_layout_alignment = GetLayoutBlockShape(LAYOUT_NHCW_8W4C);
    // All copies load the same tensor; 3 copies give load0, load1 and load2.
    for (uint32_t k = 0; k < outcome.code_copies; ++k) {
      auto load = MakeLoadInst("load" + std::to_string(k), loaded);
      load->core_id = 0;
      result.trial_code.push_back(std::move(load));
    }
  }
  return result;
}

// Counts into the shared log, which the group's own pointer keeps alive even if the fixture is
// gone.
ScriptedLayerGroup::~ScriptedLayerGroup() {
  if (trial_answers_ != nullptr) ++log_->dropped_with_answers;
}

LayerGroup::TryAllocationResult ScriptedLayerGroup::Scripted(const ScriptedOutcome& outcome,
                                                             const layer_group_choices_t& choices) const {
  TryAllocationResult result;
  result.choices = choices;
  result.choices.update_keep_sram = nullptr;
  result.status_code = outcome.status;
  result.status_set.insert(outcome.status);
  result.sram_waits = outcome.sram_waits;
  // A failed result carries only its choices, statuses and wait count; allocator and run record
  // stay unset, so check the status before using them.
  if (outcome.status != SUCCESS) return result;
  result.allocator = begin_allocation_->Clone();
  result.allocator_snapshot = begin_allocation_->Clone();
  // Adds to a copy, leaving the preceding record unchanged for other trials: an end cycle of 300
  // plus 100 scripted cycles gives 400. Without a preceding record, counting starts from a default
  // one.
  result.run_info = std::make_shared<LayerGroupRunInfo>(run_info_ ? *run_info_ : LayerGroupRunInfo{});
  if (outcome.start_cycle.has_value()) result.run_info->start_cycle = *outcome.start_cycle;
  result.run_info->end_cycle += outcome.cycles;
  result.run_info->ddr_bytes += outcome.ddr_bytes;
  result.cycles = outcome.cycles;
  // All scripted DDR bytes are booked as feature loads, so the three parts add up to `ddr_bytes`.
  result.load_feature_ddr_bytes = outcome.ddr_bytes;
  result.load_other_ddr_bytes = 0;
  result.store_ddr_bytes = 0;
  result.load_other_cycles = outcome.constant_load_cycles;
  result.conv_cycles = outcome.conv_cycles;
  result.other_cycles = outcome.other_cycles;
  return result;
}

void ScriptedLayerGroup::ScheduleInstructions(TryAllocationResult& result, bool, int32_t, bool, bool) {
  // The flag travels with the result, so scheduling it again leaves the counter alone.
  if (!result.scheduled) ++log_->schedules;
  result.scheduled = true;
  result.trial_code.clear();
}

std::vector<std::shared_ptr<Inst>> ScriptedLayerGroup::GenerateCode(const TryAllocationResult& result, uint32_t, bool) {
  std::vector<std::shared_ptr<Inst>> code;
  for (const auto& inst : insts_) {
    auto copy = inst->Clone();
    // The splitting numbers in the name show which trial the code came from; renaming a clone
    // leaves the segment's instruction intact.
    copy->name = inst->name + "_" + result.choices.sn.ToShapeString();
    copy->core_id = 0;
    code.push_back(copy);
  }
  return code;
}

SearchFixture::SearchFixture(uint32_t n, uint32_t march_code) : march(MakeTestMarch(march_code)) {
  // Each output feeds the next instruction: n = 2 gives f0 -> i0 -> f1 -> i1 -> f2.
  std::shared_ptr<Tensor> previous = MakeFeature("f0");
  for (uint32_t i = 0; i < n; ++i) {
    std::shared_ptr<Tensor> next = MakeFeature("f" + std::to_string(i + 1));
    insts.push_back(MakeTestInst(ELEMENTWISE, "i" + std::to_string(i), {previous}, {next}));
    previous = next;
  }
  options.opt_level = 3;
  options.jobs = 1;
  options.core_num = 1;
}

SearchSettings SearchFixture::Settings(uint32_t goal, bool optimal) {
  // Written to the fixture's own options before the settings are built from them, so it persists
  // after this call.
  options.detailed_optimizations[kOptimalLayerGroup].enabled = optimal ? 1 : 0;
  SearchSettings settings = MakeSearchSettings(options, march.get(), nullptr, goal);
  // Captures the fixture by address, so it must outlive the settings; script and max_tile are read
  // when a group is made, and later changes miss existing groups.
  settings.factory = [this](const MarchConfig* m, Assembler*, std::shared_ptr<SramAllocator> allocator,
                            std::shared_ptr<LayerGroupRunInfo> run_info, const Tensor*,
                            const std::vector<std::shared_ptr<Inst>>& list, uint32_t first, uint32_t last, std::string,
                            bool even, int32_t, LgTensorSet) -> std::shared_ptr<LayerGroup> {
    return std::make_shared<ScriptedLayerGroup>(m, std::move(allocator), std::move(run_info), list, first, last, even,
                                                script, log, max_tile);
  };
  return settings;
}

std::shared_ptr<ScriptedLayerGroup> SearchFixture::Group(uint32_t first, uint32_t last) {
  return std::make_shared<ScriptedLayerGroup>(march.get(), MakeSramAllocator(march.get()), MakeFreshRunInfo(), insts,
                                              first, last, true, script, log, max_tile);
}

std::string SearchFixture::Describe(const LayerGroupChain& chain) {
  std::ostringstream out;
  // Groups [0, 1] and [2, 2] give "0-1 2-2"; an empty chain gives an empty string.
  for (size_t i = 0; i < chain.size(); ++i) {
    if (i != 0) out << ' ';
    out << chain[i]->first_index_ << '-' << chain[i]->last_index_;
  }
  return out.str();
}

}  // namespace qxdk::testing
