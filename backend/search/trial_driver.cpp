// The trial driver of a candidate layer group.
#include "backend/search/trial_driver.h"

#include <algorithm>
#include <optional>
#include <set>
#include <string>

#include "backend/layer_group/layer_group_trial.h"
#include "backend/search/adviser.h"
#include "backend/search/residency_candidates.h"
#include "backend/search/trial_choice.h"
#include "backend/search/trial_modes.h"
#include "common/report.h"
#include "inst/tensor.h"
#include "march/interface/march_config.h"

namespace qxdk {

namespace {

using Result = LayerGroup::TryAllocationResult;

void ApplyPrefree(LayerGroup& group, const std::vector<const Tensor*>& prefree) {
  group.prefree_tensors_.clear();
  group.SetPrefreeTensor(nullptr);
  for (const Tensor* t : prefree) group.SetPrefreeTensor(t);
}

void ApplyKept(LayerGroup& group, const std::vector<const Tensor*>& kept) {
  group.ResetKeepInSram();
  for (const Tensor* t : kept) group.SetKeepInSramTensor(t);
}

class TrialDriver {
 public:
  TrialDriver(const SearchSettings& settings, LayerGroup& group, const std::vector<std::shared_ptr<Inst>>& insts,
              const ipc::Socket* socket)
      : settings_(settings), group_(group), insts_(insts), socket_(socket) {}

  Result Run() {
    const CompilerOptions& options = *settings_.options;
    if (const LayerGroup::status_t s = group_.GetPrepareStatus(); s != LayerGroup::SUCCESS) {
      return MakeFailedResult(s, {s});
    }
    forced_ = CollectForcedPrefreeTensors(group_);
    // Only the second generation's -O3 search tries the fewer tensors (see RunPass).
    forced_apart_ =
        options.opt_level >= 3 && settings_.SecondGeneration() ? CollectForcedPrefreeTensors(group_, &insts_) : forced_;
    resident_ = ResidentTensors(group_);
    if (settings_.DetailedFlag(kKeepInSram) && options.core_num == 1) {
      keep_candidates_ = CollectKeepInSramCandidates(group_, insts_, false);
    } else if (!resident_.empty() || !forced_.empty()) {
      QXDK_INTERNAL_ERROR("no tensor should be in SRAM");
    }
    const size_t size = group_.insts_.size();
    if (options.ml_advised != 0) {
      advice_ = RequestTileAdvice(settings_, group_, insts_, socket_);
      if (!advice_.valid && size >= 2) return MakeFailedResult(LayerGroup::CANNOT_RUN, {LayerGroup::CANNOT_RUN});
    }
    for (int pass = 0; pass < 2; ++pass) {
      const bool use_advice = pass == 0 && options.ml_advised != 0;
      if (pass == 1) {
        const bool retry = candidates_.empty() && options.ml_advised != 0 &&
                           ((advice_.valid && size <= 5) || (!advice_.valid && size == 1));
        if (!retry) break;
        LogTrialText("ml advice fail, try again!\n\n");
      }
      if (std::optional<Result> fast = RunPass(use_advice)) return std::move(*fast);
    }
    Result best = ChooseBestTrialResult(settings_, candidates_, group_, false);
    if (best.status_code != LayerGroup::SUCCESS && MayStartWhereThePreviousGroupEnds()) {
      const std::set<int32_t> refused = statuses_;
      LogTrialText("no tiling fits beside the group before, so try to start where it ends");
      start_after_previous_ = true;
      if (std::optional<Result> fast = RunPass(false)) return std::move(*fast);
      best = ChooseBestTrialResult(settings_, candidates_, group_, false);
      if (best.status_code != LayerGroup::SUCCESS) statuses_ = refused;
    }
    if (best.status_code == LayerGroup::SUCCESS) {
      AddStatuses(best, statuses_);
      ApplyPrefree(group_, best.choices.pre_free);
      ApplyKept(group_, best.choices.keep_sram);
      return best;
    }
    return MakeFailedResult(LayerGroup::CANNOT_RUN, statuses_);
  }

 private:
  // The three loops of one pass; in the fast mode the first success, returned at once.
  std::optional<Result> RunPass(bool use_advice) {
    const CompilerOptions& options = *settings_.options;
    const size_t size = group_.insts_.size();
    // The forced tensors freed, then (on the second generation, at -O3, where the candidates are
    // compared) the fewer of them that leave large maps of separable convolutions already apart in
    // SRAM where they lie, then every resident tensor. Freeing such a map stores and loads it again
    // around the group, as the sums of Xception's blocks did with the output of the pointwise
    // convolution before them; keeping it is a choice, not the rule, as the SRAM it holds may cost
    // the group more. The sums of the ResNets' bottlenecks keep the rule: kept apart there, the
    // estimate misjudged the groups after them (ResNet-50 on doraq-k317-03 and DeepLab-v3 on doraq
    // ran slower).
    for (const int mode : {kFreeForced, kFreeForcedApart, kFreeAll}) {
      if (mode == kFreeForcedApart && (use_advice || options.opt_level < 3 || forced_apart_ == forced_)) continue;
      const bool prefree = mode == kFreeAll;
      const TensorIdOrderedSet& forced = mode == kFreeForcedApart ? forced_apart_ : forced_;
      layer_group_choices_t choices;
      choices.core_number = 1;
      choices.start_from_end_cycle = start_after_previous_ ? 1 : 0;
      for (const Tensor* t : resident_) {
        if (prefree || forced.count(t) != 0) choices.pre_free.push_back(t);
      }
      if (use_advice) {
        if (advice_.prefree != prefree && size >= 6 && !advice_.prefree_unsure) continue;
      } else if (prefree && resident_.size() == forced_.size()) {
        LogTrialText("all tensors in SRAM must be pre-freed, so skip prefree=1");
        continue;
      } else if (prefree && settings_.SecondGeneration() &&
                 !FreeingEveryResidentTensorMayWin(candidates_, statuses_,
                                                   group_.run_info_ != nullptr ? group_.run_info_->end_cycle : 0)) {
        LogTrialText(
            "no trial wanted the kept tensors' SRAM nor waited for SRAM beside the group before, so skip prefree=1");
        continue;
      }
      LogTrialText("try to pre-free " + std::to_string(choices.pre_free.size()) + " features");
      for (const bool store : {true, false}) {
        if (store && !StoreInRamPossible()) continue;
        if (!store) LogTrialText("try to store none in RAM");
        choices.store_ram = store ? 1 : 0;
        for (const bool keep : {true, false}) {
          if (use_advice && advice_.keep != keep && !advice_.keep_unsure) continue;
          choices.keep_sram.clear();
          if (keep) {
            for (const Tensor* t : keep_candidates_) {
              if (!(store && t == group_.keep_candidate_)) choices.keep_sram.push_back(t);
            }
            if (choices.keep_sram.empty()) {
              LogTrialText("no feature can be kept in SRAM, so skip keep_in_sram=1");
              continue;
            }
          }
          LogTrialText("try to keep " + std::to_string(choices.keep_sram.size()) + " features in SRAM");
          ApplyPrefree(group_, choices.pre_free);
          ApplyKept(group_, choices.keep_sram);
          group_.PrepareConvInsts();
          for (const Tensor* t : CollectLargeKernelInputs(*settings_.march, UnstoredTensors(group_), insts_)) {
            group_.large_kernel_conv_inputs_.insert(t);
          }
          keep_state_.cached_flag = false;
          if (keep) {
            choices.update_keep_sram = [this, &choices, store](bool flag, layer_group_choices_t& c) {
              KeepSelector(group_, choices, insts_, store, keep_state_, flag, c);
            };
          } else {
            choices.update_keep_sram = nullptr;
          }
          if (prefree && CannotBeatTheFastest(choices)) continue;
          Result result = MakeChoices2(settings_, group_, choices, advice_, use_advice);
          statuses_.insert(result.status_set.begin(), result.status_set.end());
          if (result.status_code != LayerGroup::SUCCESS) continue;
          if (result.choices.pre_free != choices.pre_free) QXDK_INTERNAL_ERROR();
          if (result.choices.store_ram != choices.store_ram) QXDK_INTERNAL_ERROR();
          // The selector refers to this driver's state, which ends with the call.
          result.choices.update_keep_sram = nullptr;
          if (options.opt_level >= 3) {
            candidates_.push_back(std::move(result));
            continue;
          }
          AddStatuses(result, statuses_);
          ApplyKept(group_, result.choices.keep_sram);
          return result;
        }
      }
    }
    return std::nullopt;
  }

  // Under the cycle goal no second-generation result of a residency ends before the write-backs of
  // the tensors it frees, which its trials place on the record of the groups before ahead of their
  // own code (LayerGroup::WriteBacksEnd). Where they end after the fastest result already found, no
  // tiling of the residency can be chosen (one that ends with it may, moving fewer bytes), and its
  // trials are not made: SE-ResNet-50's -O3 compile on doraq makes 8,310 of its 77,153 scheduled
  // trials fewer, in 2,940 residencies. Only the mode that frees every resident tensor is left out
  // so: it comes last, so that its statuses steer no later choice of the driver, and the result it
  // would give would not be the first to end, whose waits the mode's own test reads. A trial log
  // reads every trial, and the debug group writes each one's texts.
  bool CannotBeatTheFastest(const layer_group_choices_t& choices) const {
    if (!settings_.SecondGeneration() || settings_.goal != kGoalCycle || candidates_.empty() ||
        ScopedTrialTextLog::Current() != nullptr || IsDebugLayerGroup(group_)) {
      return false;
    }
    uint64_t fastest = Result::kUnset;
    for (const Result& c : candidates_) fastest = std::min(fastest, ResultCycles(settings_, c));
    const std::optional<uint64_t> end = group_.WriteBacksEnd(choices);
    return end.has_value() && *end > fastest;
  }

  // A second-generation group overlaps the group before it: its weights and biases are loaded
  // while that group still runs, into the slices it leaves free then, and its maps once it ends.
  // Those early places may split the SRAM so that no run of slices holds a large map that would
  // fit alone (the 3328-channel input of a 1 x 1 convolution over 16 x 16 on doraq-e, the weights
  // of which landed between the slices of the group before). A group of one instruction that no
  // tiling runs ends the compilation, so it is tried again from the end of the group before, where
  // every slice that group held is free; a group that runs as it is is never tried so.
  bool MayStartWhereThePreviousGroupEnds() const {
    return settings_.SecondGeneration() && !start_after_previous_ && group_.insts_.size() == 1 &&
           statuses_.count(LayerGroup::OUT_OF_SRAM) != 0 && group_.run_info_ != nullptr && group_.run_info_->flag != 0;
  }

  bool StoreInRamPossible() {
    if (settings_.options->core_num >= 2) {
      LogTrialText("do not use RAM for multicore, so skip keep_in_ram=1");
      return false;
    }
    const Tensor* output = group_.keep_candidate_;
    if (output == nullptr) {
      LogTrialText("no transient output can be stored in RAM, so skip keep_in_ram=1");
      return false;
    }
    if (settings_.march->GetTensorSramByteSize(*output, true) > settings_.ram_limit) {
      LogTrialText("transient output " + output->GetKindAndId() +
                   " is too large to be stored in RAM, so skip keep_in_ram=1");
      return false;
    }
    LogTrialText("try to store " + output->GetKindAndId() + " in RAM");
    return true;
  }

  const SearchSettings& settings_;
  LayerGroup& group_;
  const std::vector<std::shared_ptr<Inst>>& insts_;
  const ipc::Socket* socket_;
  // The pre-free modes of RunPass.
  static constexpr int kFreeForced = 0;
  static constexpr int kFreeForcedApart = 1;
  static constexpr int kFreeAll = 2;

  TensorIdOrderedSet forced_;
  TensorIdOrderedSet forced_apart_;
  std::vector<const Tensor*> resident_;
  std::vector<const Tensor*> keep_candidates_;
  MLTileAdvice advice_;
  KeepSelectorState keep_state_;
  std::vector<Result> candidates_;
  std::set<int32_t> statuses_;
  bool start_after_previous_ = false;  ///< every trial starts at the end of the group before
};

}  // namespace

bool FreeingEveryResidentTensorMayWin(const std::vector<LayerGroup::TryAllocationResult>& kept,
                                      const std::set<int32_t>& statuses, uint64_t previous_end) {
  if (statuses.count(LayerGroup::OUT_OF_SRAM) != 0 || statuses.count(LayerGroup::DIFFERENT_USAGE) != 0) return true;
  const LayerGroup::TryAllocationResult* first = nullptr;
  for (const LayerGroup::TryAllocationResult& r : kept) {
    if (r.run_info == nullptr) QXDK_INTERNAL_ERROR("a second-generation trial without its run record");
    if (first == nullptr || r.run_info->end_cycle < first->run_info->end_cycle) first = &r;
  }
  return first == nullptr || (first->run_info->start_cycle < previous_end && first->sram_waits != 0);
}

void ApplyResidency(LayerGroup& group, const std::vector<const Tensor*>& prefree,
                    const std::vector<const Tensor*>& kept) {
  ApplyPrefree(group, prefree);
  ApplyKept(group, kept);
}

LayerGroup::TryAllocationResult MakeChoices1(const SearchSettings& settings, LayerGroup& group,
                                             const std::vector<std::shared_ptr<Inst>>& insts,
                                             const ipc::Socket* socket) {
  return TrialDriver(settings, group, insts, socket).Run();
}

}  // namespace qxdk
