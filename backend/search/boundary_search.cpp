// The boundary search of one segment, serial and on worker threads. Every candidate [b, e] runs
// outside the search's lock and yields an outcome; the outcomes ending at e are folded into the
// chain at e + 1 in ascending b, end after end, the order of the serial search, with its pruning
// and tie rules.
#include "backend/search/boundary_search.h"

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <iterator>
#include <limits>
#include <mutex>
#include <thread>
#include <vector>

#include "backend/search/search_cache.h"
#include "backend/search/tile_size_search.h"
#include "backend/search/trial_choice.h"
#include "backend/search/trial_driver.h"
#include "common/report.h"
#include "inst/inst.h"
#include "inst/layer_group_predicates.h"
#include "inst/tensor.h"
#include "inst/view_insts.h"
#include "march/interface/march_config.h"
#include "march/interface/support_rules.h"

namespace qxdk {

namespace {

using Result = LayerGroup::TryAllocationResult;

// The most instructions of a first-generation group that begins or ends inside the join of a
// transpose's exchange and the moves of its pieces (TransposeJoinInteriors): two joins of four
// pieces with their moves and a piece more. An exchange of H and W of an unfolded map reorders
// each column and joins them four at a time, and the longer candidates across that chain of
// joins held most of its search while none of them won: on velna the support matrix's 28 x 28 x
// 1000 transpose compiled at -O3 in 9.7 s instead of 17.7 s of processor time with the same
// bytes. With no group cutting a join (5.4 s) 23 of the transposes' 150 rows on velna and velna2
// ran at -O3 up to 3.9% slower; with groups of up to 9 instructions cutting one, 5 rows up to
// 0.4% slower. The joins along H of an exchange of a folded map are left free: held to the same
// rule, 224 x 224 x 17 compiled in 4.2 s instead of 8.4 s on velna but ran in 6.34 ms instead of
// 6.28 ms, and the 224 x 224 x 5 one in 2.90 ms instead of 2.72 ms.
constexpr uint32_t kLongestGroupCuttingAJoin = 11;

// The search of goal "first" (-O0), which takes the first group that runs, keeps each such join
// whole instead: it took the short groups that cut the joins, and with the joins whole 114 of
// the transposes' 150 rows on velna and velna2 ran at -O0 5-24% faster (the 28 x 28 x 1000 one in
// 14.91 ms instead of 17.36 ms on velna) and the others as fast, with the same values.
uint32_t LongestGroupCuttingAJoin(uint32_t goal) { return goal == kGoalFirst ? 0 : kLongestGroupCuttingAJoin; }

uint64_t SaturatingAdd(uint64_t a, uint64_t b) {
  return a > std::numeric_limits<uint64_t>::max() - b ? std::numeric_limits<uint64_t>::max() : a + b;
}

uint64_t Overhead(const SearchSettings& settings, uint64_t groups) {
  if (settings.options->core_num <= 1) return 0;
  return groups * settings.multi_core_overhead;
}

bool PruningMarch(const SearchSettings& settings) { return !settings.SecondGeneration(); }

// Why one instruction alone runs in no tiling, as the user reads it, and the rule that names the
// bound when the group's SRAM tells it.
struct SingleLayerFailure {
  std::string text;
  std::optional<SupportRuleId> rule;
};

uint64_t SaturatingMultiply(uint64_t a, uint64_t b) {
  if (a != 0 && b > std::numeric_limits<uint64_t>::max() / a) return std::numeric_limits<uint64_t>::max();
  return a * b;
}

// A bare status tells the user nothing about the bound crossed. On the second generation a group
// that does not fit whole is refused either because its finest tiling (the search's own bound: the
// bytes whole over the most tiles the group's layouts let it cut) is still too large, or, when that
// tiling would fit, because every tiling tried ended in a failure the text names. A group that fits
// whole never ends here for want of SRAM, but it may where no tiling runs at all, such as a pooling
// kept whole along H by its layouts whose rows outnumber those one instruction reads: the text then
// gives its SRAM within the march's and the failures, so that the refusal names its rule and its
// SRAM on every march, whichever of them the group fits.
SingleLayerFailure DescribeSingleLayerFailure(const SearchSettings& settings, LayerGroup* group,
                                              const LayerGroup::TryAllocationResult& result,
                                              const std::string& prefix) {
  SingleLayerFailure failure{prefix + ", reason: " + StatusName(result.status_code), std::nullopt};
  if (group == nullptr || !settings.SecondGeneration() || result.status_code != LayerGroup::CANNOT_RUN ||
      group->GetPrepareStatus() != LayerGroup::SUCCESS) {
    return failure;
  }
  const uint64_t need = GroupSramNeed(*group);
  const uint64_t sram = settings.march->GetSramByteSize();
  // The prescribed text stays whole in front; what follows it names the bound.
  const std::string whole = failure.text + ": it needs " + std::to_string(need) + " bytes of SRAM whole";
  // The statuses in a fixed order, whatever order the set keeps them in.
  std::vector<int> statuses(result.status_set.begin(), result.status_set.end());
  std::sort(statuses.begin(), statuses.end());
  std::string ended;
  for (const int status : statuses) {
    if (status == LayerGroup::CANNOT_RUN) continue;
    ended += (ended.empty() ? "" : ", ") + StatusName(static_cast<LayerGroup::status_t>(status));
  }
  const std::string none_runs = ", and none of its tilings runs (" +
                                (ended.empty() ? std::string("every cut is refused") : "each ended in " + ended) + ")";
  if (need <= sram) {
    failure.text = whole + ", within the " + std::to_string(sram) + " bytes of SRAM of the march" + none_runs;
    failure.rule = SupportRuleId::kSecondGenerationNoTilingRuns;
    return failure;
  }
  const T4<uint32_t> most = group->GetMaxTileDim(result.choices);
  uint64_t tiles = 1;
  for (uint32_t d = 0; d < 4; ++d) tiles = SaturatingMultiply(tiles, std::max<uint32_t>(most.dim(d), 1));
  const uint64_t per_tile = (need + tiles - 1) / tiles;
  if (per_tile > sram) {
    failure.text = whole + ", and its finest tiling (" + std::to_string(most.n) + " x " + std::to_string(most.h) +
                   " x " + std::to_string(most.w) + " x " + std::to_string(most.c) +
                   " tiles along N, H, W and C) still needs " + std::to_string(per_tile) +
                   " bytes a tile, more than the " + std::to_string(sram) + " bytes of SRAM of the march";
    failure.rule = SupportRuleId::kSecondGenerationFinestTileAboveSram;
    return failure;
  }
  failure.text = whole + ", more than the " + std::to_string(sram) + " bytes of SRAM of the march" + none_runs;
  failure.rule = SupportRuleId::kSecondGenerationNoTilingRuns;
  return failure;
}

// What one candidate produced, before it is folded.
struct CandidateOutcome {
  uint32_t b = 0;
  uint32_t e = 0;
  bool ran = false;  ///< a trial or a replay was made
  ChainTotals prefix;
  LayerGroupChain chain_b;
  std::shared_ptr<LayerGroup> group;
  Result result;
  std::optional<CacheLookupResult> lookup;
  std::optional<std::string> exception;  ///< the text of an LgException
};

// The shared state of one segment's search.
class SegmentSearch {
 public:
  SegmentSearch(const SearchSettings& settings, const std::vector<std::shared_ptr<Inst>>& insts, uint32_t start,
                uint32_t total, const std::vector<ipc::Socket>& sockets, CacheInfo& cache)
      : settings_(settings),
        insts_(insts),
        n_(static_cast<uint32_t>(insts.size())),
        m_(settings.max_layer_group_size),
        start_(start),
        total_(total),
        sockets_(sockets),
        cache_(cache),
        best_(insts.size() + 1) {
    QXDK_ASSERT(m_ != 0);
    if (!settings.SecondGeneration()) interiors_ = TransposeJoinInteriors(insts, m_);
  }

  // With the joins kept whole no chain reached the end (a join too large for one group): the
  // search again, every candidate allowed.
  bool RetryWithJoinsCut() {
    if (interiors_.empty() || !best_[n_].empty()) return false;
    interiors_.clear();
    best_.assign(n_ + 1, LayerGroupChain());
    return true;
  }

  // Whether [b, e] is a candidate too long to begin or end inside a transpose's join.
  bool CutsAJoin(uint32_t b, uint32_t e) const {
    return !interiors_.empty() && (interiors_[b] || interiors_[e + 1]) && e - b + 1 > longest_cutting_;
  }

  // The candidates end by end, each end's in ascending b: the order in which the parallel search
  // folds them, so that the first candidate to end the compile is the same one. The chain at b is
  // final once every candidate ending before b is folded, which is so for every b up to e.
  LayerGroupChain RunSerial() {
    const bool optimal = settings_.DetailedFlag(kOptimalLayerGroup);
    // Without "optimal-layer-group" a beginning stops at its first success.
    std::vector<bool> stopped(n_, false);
    for (uint32_t e = 0; e < n_; ++e) {
      if (settings_.options->progressbar != 0) PrintSearchProgress(Percent(e));
      for (uint32_t b = e + 1 > m_ ? e + 1 - m_ : 0; b <= e; ++b) {
        if (stopped[b] || (b > 0 && best_[b].empty()) || CutsAJoin(b, e)) continue;
        CandidateOutcome outcome = RunCandidate(b, e, best_[b], SocketFor(0), true);
        const bool ok = Fold(outcome);
        if (fatal_) ReportFatal();
        if (ok && !optimal) stopped[b] = true;
      }
    }
    if (RetryWithJoinsCut()) return RunSerial();
    return Finish();
  }

  LayerGroupChain RunParallel(uint32_t threads) {
    tasks_.emplace(n_, m_);
    pending_.resize(n_);
    for (uint32_t b = 0; b < n_; ++b) total_tasks_ += std::min(m_, n_ - b);
    open_tasks_ = total_tasks_;
    last_percent_ = start_ * 100 / std::max<uint32_t>(total_, 1);
    std::vector<std::thread> workers;
    workers.reserve(threads);
    for (uint32_t k = 0; k < threads; ++k) workers.emplace_back([this, k] { Worker(k); });
    for (std::thread& w : workers) w.join();
    if (fatal_) ReportFatal();
    if (RetryWithJoinsCut()) {
      tasks_.reset();
      pending_.clear();
      frontier_ = 0;
      folded_ = 0;
      total_tasks_ = 0;
      open_tasks_ = 0;
      done_tasks_ = 0;
      return RunParallel(threads);
    }
    return Finish();
  }

 private:
  uint32_t Percent(uint32_t b) const { return (b + start_) * 100 / std::max<uint32_t>(total_, 1); }

  const ipc::Socket* SocketFor(uint32_t k) const {
    if (settings_.options->ml_advised == 0 || k >= sockets_.size()) return nullptr;
    return &sockets_[k];
  }

  LgTensorSet CompressedSet(uint32_t b, uint32_t e, const SramAllocator* allocator) const {
    LgTensorSet set;
    const LgTensorSet& compressed = settings_.compressed_tensors;
    if (compressed.empty()) return set;
    for (uint32_t i = b; i <= e; ++i) {
      for (const auto& t : insts_[i]->inputs) {
        if (compressed.count(t.get()) != 0) set.insert(t.get());
      }
      for (const auto& t : insts_[i]->outputs) {
        if (compressed.count(t.get()) != 0) set.insert(t.get());
      }
    }
    if (allocator != nullptr) {
      for (const SramGroupPlacement& p : allocator->placements) {
        for (const Tensor* t : p.tensors) {
          if (compressed.count(t) != 0) set.insert(t);
        }
      }
    }
    return set;
  }

  std::shared_ptr<LayerGroup> MakeGroup(uint32_t b, uint32_t e, const LayerGroupChain& chain_b,
                                        const IncomingState& in) const {
    const CompilerOptions& options = *settings_.options;
    return settings_.factory(settings_.march, settings_.assembler, in.allocator, in.run_info, in.ram_input, insts_, b,
                             e, options.enable_logging != 0 ? options.output_dir : std::string(),
                             chain_b.size() % 2 == 0, static_cast<int32_t>(options.core_num),
                             CompressedSet(b, e, in.allocator.get()));
  }

  // Runs candidate [b, e] from the final chain `chain_b`. With `prune_now` (serial search) a
  // candidate whose prefix cannot beat the chain already at e + 1 makes no trial. The group's
  // trial answers go here, where its search ends, and not when it is folded: on worker threads an
  // outcome waits until every candidate ending before it is done, and a fine tiling's answers
  // (its tiles and their code) are many times its result.
  CandidateOutcome RunCandidate(uint32_t b, uint32_t e, const LayerGroupChain& chain_b, const ipc::Socket* socket,
                                bool prune_now) {
    CandidateOutcome outcome = SearchCandidate(b, e, chain_b, socket, prune_now);
    if (outcome.group != nullptr) outcome.group->ForgetTrialAnswers();
    return outcome;
  }

  CandidateOutcome SearchCandidate(uint32_t b, uint32_t e, const LayerGroupChain& chain_b, const ipc::Socket* socket,
                                   bool prune_now) {
    CandidateOutcome outcome;
    outcome.b = b;
    outcome.e = e;
    outcome.chain_b = chain_b;
    outcome.prefix = PrefixTotals(settings_, chain_b);
    if (CutsAJoin(b, e)) return outcome;
    if (settings_.goal == kGoalFirst && prune_now && !best_[e + 1].empty()) return outcome;
    if (prune_now && IsPruned(outcome)) return outcome;
    const IncomingState in = GetIncomingState(settings_, chain_b);
    const CompilerOptions& options = *settings_.options;
    try {
      outcome.group = MakeGroup(b, e, chain_b, in);
      outcome.ran = true;
      if (options.cache_enabled != 0) {
        outcome.lookup = LookUpCandidate(settings_, *outcome.group, insts_, socket, cache_);
        outcome.result = std::move(outcome.lookup->result);
      } else if (!settings_.SecondGeneration() && options.ml_advised == 0 && cache_.answers != nullptr) {
        // A first-generation model repeats its patterns: a candidate whose instructions, starting
        // SRAM and surroundings an earlier candidate had takes the earlier one's answer.
        const std::string key = FirstGenerationCandidateKey(settings_, *outcome.group, insts_);
        if (std::optional<CandidateAnswer> answer = cache_.answers->Find(key)) {
          bool replayed = false;
          try {
            replayed = ReplayCandidateAnswer(settings_, *answer, *outcome.group, outcome.result);
          } catch (const LgException&) {
            replayed = false;  // the search made no such trial: it searches afresh
          }
          if (replayed) return outcome;
          outcome.group = MakeGroup(b, e, chain_b, in);
        }
        outcome.result = MakeChoices1(settings_, *outcome.group, insts_, socket);
        if (std::optional<CandidateAnswer> answer = MakeCandidateAnswer(settings_, *outcome.group, outcome.result)) {
          cache_.answers->Remember(key, std::move(*answer));
        }
      } else {
        outcome.result = MakeChoices1(settings_, *outcome.group, insts_, socket);
      }
    } catch (const LgException& exception) {
      outcome.ran = true;
      outcome.exception = exception.message;
    }
    return outcome;
  }

  // First generation: whether the prefix alone is not better than the chain at e + 1.
  bool IsPruned(const CandidateOutcome& outcome) const {
    if (!PruningMarch(settings_) || settings_.goal == kGoalFirst) return false;
    const LayerGroupChain& existing = best_[outcome.e + 1];
    if (existing.empty()) return false;
    if (settings_.goal > kGoalFirst) QXDK_UNREACHABLE("invalid goal");
    const ChainTotals o = ExistingTotals(settings_, existing);
    const ChainTotals& p = outcome.prefix;
    return !IsBetterByGoal(settings_.goal, settings_.balance, p.cycles, o.cycles, p.ddr_bytes, o.ddr_bytes, p.preferred,
                           o.preferred);
  }

  // Folds one outcome into the chain at e + 1, as the serial search does at that point; returns
  // what TryLayerGroupCandidate answers.
  bool Fold(CandidateOutcome& outcome) {
    const uint32_t b = outcome.b;
    const uint32_t e = outcome.e;
    if (!outcome.ran) return settings_.goal == kGoalFirst;  // skipped under goal "first", or pruned
    if (IsPruned(outcome)) return false;
    if (outcome.lookup) CommitCacheLookup(cache_, *outcome.lookup);
    if (outcome.exception) {
      RecordFatal(b, e, *outcome.exception);
      return false;
    }
    Result& result = outcome.result;
    if (result.status_code != LayerGroup::SUCCESS) {
      if (b == e) {
        // An instruction a pass made is named by the user's layer it was made from.
        const Inst& first = *insts_[b];
        const std::string prefix =
            "Unsupported model: failed to run layer #" + std::to_string(b) + " (" + first.GetLayerName() + ")";
        SingleLayerFailure failure = DescribeSingleLayerFailure(settings_, outcome.group.get(), result, prefix);
        if (settings_.options->cache_enabled != 0) failure.text += ". Please try again without --cache";
        RecordFatal(b, e, failure.text, failure.rule);
        return false;
      }
      outcome.group->owned_object_.reset();
      return false;
    }
    LayerGroup& group = *outcome.group;
    group.SetResult(std::move(result));
    const Result& stored = group.result_;
    LayerGroupChain& existing = best_[e + 1];
    if (existing.empty()) {
      group.owned_object_.reset();
      existing = outcome.chain_b;
      existing.push_back(outcome.group);
      return true;
    }
    if (settings_.goal >= kGoalFirst) QXDK_INTERNAL_ERROR();
    ChainTotals n;
    const uint64_t groups_b = outcome.chain_b.size();
    if (settings_.SecondGeneration()) {
      n.cycles = SaturatingAdd(ResultCycles(settings_, stored), Overhead(settings_, groups_b));
      n.ddr_bytes = ResultDdrBytes(settings_, stored);
    } else {
      n.cycles = SaturatingAdd(outcome.prefix.cycles, stored.cycles);
      n.ddr_bytes = SaturatingAdd(outcome.prefix.ddr_bytes, ResultDdrBytes(settings_, stored));
    }
    n.preferred = outcome.prefix.preferred + (IsPreferredNoSplitResult(group, stored) ? 1 : 0);
    const ChainTotals o = ExistingTotals(settings_, existing);
    const uint32_t goal = settings_.goal;
    const bool better =
        IsBetterByGoal(goal, settings_.balance, n.cycles, o.cycles, n.ddr_bytes, o.ddr_bytes, n.preferred, o.preferred);
    const bool worse_or_equal =
        IsBetterByGoal(goal, settings_.balance, o.cycles, n.cycles, o.ddr_bytes, n.ddr_bytes, o.preferred, n.preferred);
    if (better && (!worse_or_equal || b < existing.back()->first_index_)) {
      group.owned_object_.reset();
      existing = outcome.chain_b;
      existing.push_back(outcome.group);
    }
    return true;
  }

  void RecordFatal(uint32_t b, uint32_t e, const std::string& text, std::optional<SupportRuleId> rule = std::nullopt) {
    if (!fatal_ || std::make_pair(b, e) < std::make_pair(fatal_b_, fatal_e_)) {
      fatal_ = text;
      fatal_rule_ = rule;
      fatal_b_ = b;
      fatal_e_ = e;
    }
  }

  [[noreturn]] void ReportFatal() {
    if (fatal_rule_) detail::RecordRefusalRule(*fatal_rule_);
    RaiseUserError("INFO: ", *fatal_, 1);
  }

  LayerGroupChain Finish() {
    const LayerGroupChain& chain = best_[n_];
    if (chain.empty()) QXDK_INTERNAL_ERROR();
    const auto& after = StoredResult(*chain.back()).allocator_snapshot;
    if (after != nullptr) {
      for (const SramGroupPlacement& p : after->placements) {
        if (!p.tensors.empty()) QXDK_INTERNAL_ERROR();
      }
    }
    return chain;
  }

  // ---- The parallel search ----

  // Whether every task that ends at `e` has finished.
  bool AllDoneEndingAt(uint32_t e) const {
    const uint32_t count = std::min(e + 1, tasks_->row_size);
    for (uint32_t i = 0; i < count; ++i) {
      const int32_t state = tasks_->rows[e - i][i];
      if (state != TASK_DONE && state != TASK_OUT_OF_RANGE) return false;
    }
    return true;
  }

  // Folds every end whose tasks have all finished and opens the rows that become final. The folded
  // outcomes move to `folded`, for the caller to release once it has let go of the lock: the groups
  // that lost are the largest objects of the search, and freeing them under the lock would hold up
  // every other worker.
  bool AdvanceFrontier(std::vector<CandidateOutcome>& folded) {
    bool moved = false;
    while (!fatal_ && folded_ < n_ && frontier_ == folded_ && AllDoneEndingAt(frontier_)) {
      std::vector<CandidateOutcome>& outcomes = pending_[frontier_];
      std::sort(outcomes.begin(), outcomes.end(),
                [](const CandidateOutcome& a, const CandidateOutcome& b) { return a.b < b.b; });
      for (CandidateOutcome& outcome : outcomes) Fold(outcome);
      std::move(outcomes.begin(), outcomes.end(), std::back_inserter(folded));
      outcomes.clear();
      ++folded_;
      if (frontier_ + 1 >= n_) break;
      ++frontier_;
      moved = true;
      std::vector<int32_t>& row = tasks_->rows[frontier_];
      // A beginning no chain reaches cannot start a group: its tasks end untried.
      const bool reachable = !best_[frontier_].empty();
      for (int32_t& state : row) {
        if (state != TASK_WAITING) continue;
        if (reachable) {
          state = TASK_READY;
        } else {
          state = TASK_DONE;
          --open_tasks_;
          ++done_tasks_;
        }
      }
    }
    return moved;
  }

  // Takes a ready task: the one that ends first, the longest group of an end first. The ends
  // are folded in order, so the tasks ending at the frontier hold up the search and those
  // ending just after it are the next to; a task ending later can wait. Every ready task ends
  // within a group's length of the frontier (its row is at or before it). On the first generation
  // the longest group of all goes first instead (the one that ends first of those as long): its
  // trials cost the most, and the one that holds the search is a long group that fits its SRAM
  // only in thousands of tiles (ResNet-50's layers 6 to 21 on velna2, some 1.8 s of the 2.3 s its
  // search takes on 8 threads), which otherwise waited behind the short tasks of the rows before
  // it; replayed from each candidate's measured time on 8 threads, ResNet-50's -O3 search took
  // 2.22 s instead of 2.32 s on velna2 and 1.88 s instead of 2.06 s on velna.
  bool TakeTask(uint32_t& b, uint32_t& i) {
    const uint32_t d = frontier_;
    if (!settings_.SecondGeneration()) {
      const uint32_t first_row = d + 1 > tasks_->row_size ? d + 1 - tasks_->row_size : 0;
      for (int64_t k = tasks_->row_size - 1; k >= 0; --k) {
        const auto off = static_cast<uint32_t>(k);
        for (uint32_t row = first_row; row <= d; ++row) {
          if (tasks_->rows[row][off] == TASK_READY) {
            b = row;
            i = off;
            return true;
          }
        }
      }
      return false;
    }
    const uint32_t last_end = std::min(n_ - 1, d + tasks_->row_size - 1);
    for (uint32_t e = d; e <= last_end; ++e) {
      for (int64_t k = std::min(e, tasks_->row_size - 1); k >= 0; --k) {
        const auto off = static_cast<uint32_t>(k);
        if (e - off > d) break;
        if (tasks_->rows[e - off][off] == TASK_READY) {
          b = e - off;
          i = off;
          return true;
        }
      }
    }
    return false;
  }

  void Worker(uint32_t k) {
    std::vector<CandidateOutcome> folded;
    std::unique_lock<std::mutex> lock(mutex_);
    while (true) {
      uint32_t b = 0;
      uint32_t i = 0;
      if (fatal_ || !TakeTask(b, i)) {
        if (fatal_ || open_tasks_ == 0) {
          lock.unlock();
          ready_.notify_one();
          return;
        }
        ready_.wait(lock);
        continue;
      }
      tasks_->rows[b][i] = TASK_RUNNING;
      --open_tasks_;
      const LayerGroupChain chain_b = best_[b];
      lock.unlock();
      CandidateOutcome outcome = RunCandidate(b, b + i, chain_b, SocketFor(k), false);
      lock.lock();
      tasks_->rows[b][i] = TASK_DONE;
      ++done_tasks_;
      if (settings_.options->progressbar != 0) {
        const uint64_t x =
            (uint64_t{done_tasks_} * 100 / std::max<uint64_t>(total_tasks_, 1) * n_ + uint64_t{start_} * 100) /
            std::max<uint32_t>(total_, 1);
        if (x != last_percent_) {
          last_percent_ = static_cast<uint32_t>(x);
          PrintSearchProgress(last_percent_);
        }
      }
      pending_[b + i].push_back(std::move(outcome));
      const bool moved = AdvanceFrontier(folded);
      if (moved || fatal_ || open_tasks_ == 0) ready_.notify_all();
      if (!folded.empty()) {
        lock.unlock();
        folded.clear();
        lock.lock();
      }
    }
  }

  const SearchSettings& settings_;
  const std::vector<std::shared_ptr<Inst>>& insts_;
  uint32_t n_;
  uint32_t m_;
  uint32_t start_;
  uint32_t total_;
  const std::vector<ipc::Socket>& sockets_;
  CacheInfo& cache_;
  std::vector<LayerGroupChain> best_;

  std::mutex mutex_;
  std::condition_variable ready_;
  std::optional<SearchTaskTable> tasks_;
  std::vector<std::vector<CandidateOutcome>> pending_;
  uint32_t frontier_ = 0;
  uint32_t folded_ = 0;
  uint64_t total_tasks_ = 0;
  uint64_t open_tasks_ = 0;
  uint64_t done_tasks_ = 0;
  uint32_t last_percent_ = 0;

  std::vector<bool> interiors_;  ///< TransposeJoinInteriors, or empty
  uint32_t longest_cutting_ = LongestGroupCuttingAJoin(settings_.goal);

  std::optional<std::string> fatal_;
  std::optional<SupportRuleId> fatal_rule_;
  uint32_t fatal_b_ = 0;
  uint32_t fatal_e_ = 0;
};

}  // namespace

std::vector<bool> TransposeJoinInteriors(const std::vector<std::shared_ptr<Inst>>& insts, uint32_t longest) {
  std::vector<bool> inside(insts.size() + 1, false);
  bool any = false;
  for (size_t j = 0; j < insts.size(); ++j) {
    const auto* join = dynamic_cast<const ConcatSplitInst*>(insts[j].get());
    if (join == nullptr || join->GetViewMode() || join->direction != 2 || join->inputs.size() < 2 ||
        join->outputs.size() != 1) {
      continue;
    }
    const Inst* origin = join->original_inst.get();
    if (origin == nullptr || origin->GetType() != TRANSPOSE) continue;
    // The moves of the pieces just before the join, each writing one of them.
    const auto writes_piece = [join](const Inst& inst) {
      return inst.outputs.size() == 1 &&
             std::any_of(join->inputs.begin(), join->inputs.end(), [&](const auto& t) { return t == inst.outputs[0]; });
    };
    size_t first = j;
    while (first > 0 && writes_piece(*insts[first - 1])) --first;
    if (first == j || j - first + 1 > longest) continue;
    for (size_t p = first + 1; p <= j; ++p) inside[p] = true;
    any = true;
  }
  if (!any) inside.clear();
  return inside;
}

ChainTotals PrefixTotals(const SearchSettings& settings, const LayerGroupChain& chain) {
  ChainTotals totals;
  for (const auto& group : chain) {
    const Result& r = StoredResult(*group);
    totals.cycles = SaturatingAdd(totals.cycles, r.cycles);
    totals.ddr_bytes = SaturatingAdd(totals.ddr_bytes, ResultDdrBytes(settings, r));
    if (IsPreferredNoSplitResult(*group, r)) ++totals.preferred;
  }
  totals.cycles = SaturatingAdd(totals.cycles, Overhead(settings, chain.size()));
  return totals;
}

ChainTotals ExistingTotals(const SearchSettings& settings, const LayerGroupChain& chain) {
  ChainTotals totals;
  for (const auto& group : chain) {
    const Result& r = StoredResult(*group);
    totals.cycles = SaturatingAdd(totals.cycles, r.cycles);
    totals.ddr_bytes = SaturatingAdd(totals.ddr_bytes, ResultDdrBytes(settings, r));
    if (IsPreferredNoSplitResult(*group, r)) ++totals.preferred;
  }
  if (settings.SecondGeneration() && !chain.empty()) {
    const Result& last = StoredResult(*chain.back());
    totals.cycles = ResultCycles(settings, last);
    totals.ddr_bytes = ResultDdrBytes(settings, last);
  }
  totals.cycles = SaturatingAdd(totals.cycles, Overhead(settings, chain.empty() ? 0 : chain.size() - 1));
  return totals;
}

void PrintSearchProgress(uint32_t percent) {
  std::string bar(50, ' ');
  for (uint32_t i = 0; i < percent / 2 && i < 50; ++i) bar[i] = '=';
  if (percent % 2 == 1 && percent / 2 < 50) bar[percent / 2] = '-';
  std::printf("[%s]%4u%%\r", bar.c_str(), percent);
  std::fflush(stdout);
}

uint32_t SearchThreadCount(const SearchSettings& settings, uint32_t n) {
  const CompilerOptions& options = *settings.options;
  if (settings.goal == kGoalFirst || !settings.DetailedFlag(kOptimalLayerGroup)) return 0;
  uint32_t jobs = options.jobs;
  if (jobs == 0) jobs = std::max(1u, std::thread::hardware_concurrency());
  if (jobs == 1) return 0;
  return std::min(jobs, n);
}

LayerGroupChain _DetermineLayerGroups(const SearchSettings& settings, const std::vector<std::shared_ptr<Inst>>& insts,
                                      uint32_t, uint32_t start, uint32_t total, const std::vector<ipc::Socket>& sockets,
                                      CacheInfo& cache) {
  SegmentSearch search(settings, insts, start, total, sockets, cache);
  const uint32_t threads = SearchThreadCount(settings, static_cast<uint32_t>(insts.size()));
  if (threads == 0) return search.RunSerial();
  return search.RunParallel(threads);
}

}  // namespace qxdk
