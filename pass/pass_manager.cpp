// The pass runner: list reordering, the sweeps to a fixed point, the duplicate-run check, the
// error report, the graph check after each pass run and the performance re-estimates.
#include "pass/pass_manager.h"

#include <algorithm>
#include <chrono>
#include <iostream>
#include <random>
#include <unordered_set>

#include "common/startup.h"
#include "runtime/base/crc32.h"

namespace qxdk::pass {

// Runs a list of passes over one shared instruction list, sweep after sweep, until a sweep counts
// neither a change nor a postponed change. RunPasses first rearranges the pass list as the flags
// ask, then clears the counters and errors before each pass, runs it, and reads back what it left
// there. A pass and the runner share their state through the PassManager's fields. After a run
// come the optional graph check, the noting of model inputs, the optional performance estimate and
// the error report, in that order.
Pass::~Pass() = default;

PassManager::PassManager(const MarchConfig* march, CompilerOptions* options, std::vector<std::shared_ptr<Inst>>&& insts,
                         TensorMap* tensor_map)
    : march_(march),
      march_config_(march),
      compiler_options_(options),
      insts_(std::move(insts)),
      tensor_map_(tensor_map) {
  insts.clear();
  NoteModelInputs();
}

// Entries are added or replaced, never erased, so an index that is no longer read keeps its last
// root alive through the shared pointer. Where two roots with the same index are read, the one met
// last stays.
void PassManager::NoteModelInputs() {
  for (const auto& inst : insts_) {
    if (inst == nullptr) continue;  // the graph check names the pass that left it
    for (const std::shared_ptr<Tensor>& input : inst->inputs) {
      // A read through a view is noted as the root behind it.
      Tensor* root = input == nullptr ? nullptr : input->GetParentOrSelf();
      if (root == nullptr || !root->IsModelInput() || root->GetInputIndex() < 0) continue;
      std::shared_ptr<Tensor>& noted = model_inputs_[root->GetInputIndex()];
      if (noted.get() != root) noted = root->shared_from_this();
    }
  }
}

// The seed comes from the shape of the first instruction's first input, or of its first output if
// it has no input, plus the option's seed. The same model and seed thus repeat the same order.
// insts_ must not be empty, which RunPasses ensures.
void PassManager::ShufflePasses(PassList& passes) const {
  const Inst& first = *insts_.front();
  const Tensor* t = first.GetInputNumber() > 0 ? first.InputAt(0) : first.OutputAt(0);
  const std::string shape = t->GetRealDim().ToShapeString();
  const uint32_t seed = Crc32(shape.data(), shape.size()) + compiler_options_->pass_shuffle_seed;
  std::mt19937 engine(seed);
  const uint32_t n = static_cast<uint32_t>(passes.size());
  // Makes n - 1 swaps of two drawn positions, which may be equal. The plain modulo keeps the order
  // the same across standard libraries, which a library distribution would not promise. A single
  // pass is left alone.
  for (uint32_t i = 0; i + 1 < n; ++i) {
    const uint32_t a = engine() % n;
    const uint32_t b = engine() % n;
    std::swap(passes[a], passes[b]);
  }
}

// Needs two walks: the first collects every tensor that some instruction writes, the second
// follows the list order. Only with the full set known can a read that comes too early be told
// from a read of a tensor that no instruction writes, which is accepted.
void PassManager::CheckGraphAfter(const Pass& pass) const {
  std::unordered_set<const Inst*> seen;
  std::unordered_set<const Tensor*> written_anywhere;
  for (const auto& inst : insts_) {
    if (inst == nullptr) QXDK_INTERNAL_ERROR("pass ", pass.GetName(), " left a null inst in the list");
    if (!seen.insert(inst.get()).second) {
      QXDK_INTERNAL_ERROR("pass ", pass.GetName(), " left inst ", inst->name, " twice in the list");
    }
    for (const auto& out : inst->outputs) written_anywhere.insert(out.get());
  }
  std::unordered_set<const Tensor*> written_so_far;
  for (const auto& inst : insts_) {
    for (const auto& in : inst->inputs) {
      if (in == nullptr || in->GetTensorType() != kTensorFeature || in->IsModelInput()) continue;
      // Outputs are added after the inputs are looked at, so an instruction that reads a feature
      // it is itself the first to write is refused too.
      if (written_anywhere.count(in.get()) != 0 && written_so_far.count(in.get()) == 0) {
        QXDK_INTERNAL_ERROR("pass ", pass.GetName(), " left inst ", inst->name, " reading ", in->GetDescription(),
                            " ahead of the inst that writes it");
      }
    }
    for (const auto& out : inst->outputs) written_so_far.insert(out.get());
  }
}

void PassManager::ReportPassErrors(const Pass& pass) const {
  std::string text = FormatToString(pass.GetName(), " has ", errors_.size(), " error(s):\n");
  for (const std::string& e : errors_) text += e + "\n";
  // The default action adds the final newline: the report ends with one empty line.
  ReportErrorAndExit(text);
}

void PassManager::ReestimatePerf(const Pass& pass, PerfSummaryList& perf_summaries) const {
  if (perf_summaries.summaries.empty()) QXDK_INTERNAL_ERROR("original model perf should already exist at this time");
  // Each estimate is measured against the first summary, not the preceding one. The copy stays
  // valid when the list grows.
  const PerfSummary reference = perf_summaries.summaries.front();
  PerfSummary summary = SummarizeModelPerf(pass.GetName(), *march_config_, insts_, compiler_options_->core_num,
                                           compiler_options_->pe_num, perf_summaries, &reference);
  perf_summaries.summaries.push_back(std::move(summary));
}

namespace {

/// A signed change of the instruction count, as "(+3)", "(-1)" or "(0)".
std::string CountDelta(size_t before, size_t after) {
  // Both counts become signed before the subtraction; unsigned, going from 5 to 4 would wrap
  // instead of giving -1.
  const int64_t delta = static_cast<int64_t>(after) - static_cast<int64_t>(before);
  return FormatToString("(", delta > 0 ? "+" : "", delta, ")");
}

}  // namespace

// Rearranges `passes` in place, so the caller's list stays reversed, shuffled or doubled
// afterwards.
void PassManager::RunPasses(uint32_t flags, PassList& passes, const TensorMap* tensor_map,
                            PerfSummaryList* perf_summaries) {
  if (insts_.empty() || passes.empty()) return;
  if ((flags & kPassReverse) != 0) std::reverse(passes.begin(), passes.end());
  if ((flags & kPassShuffle) != 0) ShufflePasses(passes);
  // Doubling comes last so that the two copies stay neighbours, as the duplicate-run check needs:
  // A, B reversed and doubled is B, B, A, A.
  if ((flags & kPassRunTwice) != 0) {
    PassList doubled;
    doubled.reserve(passes.size() * 2);
    for (const auto& p : passes) {
      doubled.push_back(p);
      doubled.push_back(p);
    }
    passes = std::move(doubled);
  }
  if (compiler_options_->execute_flag == 0 || tensor_map == nullptr) flags &= ~static_cast<uint32_t>(kPassDumpBits);
  // Dropping the bit here lets the loop dereference perf_summaries without a null test.
  if (perf_summaries == nullptr) flags &= ~static_cast<uint32_t>(kPassReestimatePerf);

  for (uint32_t budget = kMaxSweeps;;) {
    const size_t sweep_start_count = insts_.size();
    uint64_t sweep_changes = 0;
    uint64_t sweep_postponed = 0;
    uint64_t previous_postponed = 0;
    for (size_t i = 0; i < passes.size(); ++i) {
      Pass& pass = *passes[i];
      errors_.clear();
      num_changes_ = 0;
      num_postponed_changes_ = 0;
      verbose_ = (flags & kPassVerbose) != 0;

      const size_t run_start_count = insts_.size();
      const auto wall_start = std::chrono::steady_clock::now();
      ProcessStatSample stat_start;
      if ((flags & kPassTime) != 0) stat_start = ReadProcSelfStat();
      pass.Run(*this);
      ++num_runs_;
      if ((flags & kPassTime) != 0 && (num_changes_ != 0 || num_postponed_changes_ != 0 || !errors_.empty())) {
        const ProcessStatSample stat_end = ReadProcSelfStat();
        const std::chrono::duration<double, std::milli> wall = std::chrono::steady_clock::now() - wall_start;
        std::cerr << "pass " << pass.GetName() << ": " << wall.count() << " ms, cpu "
                  << (stat_end.user_seconds + stat_end.system_seconds) -
                         (stat_start.user_seconds + stat_start.system_seconds)
                  << " s, resident " << stat_end.resident_bytes << " bytes, " << num_changes_ << " change(s), "
                  << num_postponed_changes_ << " postponed, insts " << CountDelta(run_start_count, insts_.size())
                  << '\n';
      }
      if (check_graph_after_each_pass_) CheckGraphAfter(pass);
      NoteModelInputs();

      // Neighbouring equal pointers mark a second run, whether doubled here or listed so by the
      // caller. The second run must find nothing left to change and postpone as much as the first,
      // so an estimate is made after the first run only.
      if (i > 0 && passes[i - 1] == passes[i]) {
        if (num_changes_ != 0) QXDK_INTERNAL_ERROR("the second run of same pass should change nothing");
        if (num_postponed_changes_ != previous_postponed) {
          QXDK_INTERNAL_ERROR("the second time of run should postpone same number of changes");
        }
      } else if (num_changes_ != 0 && (flags & kPassReestimatePerf) != 0) {
        ReestimatePerf(pass, *perf_summaries);
      }
      previous_postponed = num_postponed_changes_;
      sweep_changes += num_changes_;
      sweep_postponed += num_postponed_changes_;
      // Comes after the graph check, so a broken graph is reported ahead of the pass's own errors.
      if (!errors_.empty()) ReportPassErrors(pass);
    }
    // Postponed changes alone keep the sweeps going, since a later sweep may carry them out.
    if (sweep_changes == 0 && sweep_postponed == 0) return;
    if ((flags & kPassSweepLog) != 0) {
      std::cerr << "pass sweep " << (kMaxSweeps - budget + 1) << ": " << sweep_changes << " change(s), "
                << sweep_postponed << " postponed, insts " << CountDelta(sweep_start_count, insts_.size()) << '\n';
    }
    // Reaches 0 after the 1002nd sweep that still counted something; 1001 such sweeps followed by
    // a quiet one return normally.
    if (--budget == 0) ReportErrorAndExit("passes may have infinite loop, check pass logs");
  }
}

}  // namespace qxdk::pass
