// Choosing the best of the successful trials of a layer group.
#include "backend/search/trial_choice.h"

#include <algorithm>
#include <string>

#include "backend/layer_group/layer_group_trial.h"
#include "common/report.h"
#include "inst/layer_group_predicates.h"
#include "inst/tensor.h"
#include "march/interface/layer_group_march_facts.h"
#include "march/interface/lowering_march_facts.h"
#include "march/interface/march_config.h"

namespace qxdk {

namespace {

// Picks the one trial result a layer group is compiled with. The trial driver gathers successful
// trials and hands them to ChooseBestTrialResult, which makes a single pass, asks
// IsPreferredNoSplitResult about each one, and otherwise ranks by cycles and DDR bytes under the
// goal. The preference rests on the march and on the resizer inputs' rounded sizes.
// CompareTrialResults stands apart from that pass and compares just two results by the same goal
// and balance.
uint32_t RoundUp(uint32_t value, uint32_t unit) { return unit <= 1 ? value : (value + unit - 1) / unit * unit; }

}  // namespace

bool HasResizerInputWithinLimits(const LayerGroup& group) {
  const ResizerConfig& resizer = group.march_config_->resizer_config;
  for (const Tensor* input : group.input_tensors_) {
    if (input->attributes->input_source != kInputFromResizer) continue;
    if (input->GetRealDimVector().empty()) QXDK_INTERNAL_ERROR();
    const T4<uint32_t>& dims = input->GetRealDim();
    // Rounding comes before the minimum is applied, so a height of 5 counts as 6 and is then
    // raised if the minimum is larger. Both sides are held in 64 bits so that the area product
    // below cannot wrap.
    const uint64_t h = std::max(RoundUp(dims.h, 2), resizer.resizer_min_height);
    const uint64_t w = std::max(RoundUp(dims.w, ResizerWidthUnit(*group.march_config_)), resizer.resizer_min_width);
    if (h <= resizer.resizer_max_height && w <= resizer.resizer_max_width && h * w <= resizer.resizer_max_area) {
      return true;
    }
  }
  return false;
}

bool IsPreferredNoSplitResult(const LayerGroup& group, const LayerGroup::TryAllocationResult& result) {
  const T4<uint32_t>& sn = result.choices.sn;
  // N is not tested, so a result split only along N still counts as unsplit.
  if (sn.h != 1 || sn.w != 1 || sn.c != 1) return false;
  // The first generation prefers its resizer groups whole.
  if (!IsFirstGenerationMarch(group.march_config_->march)) return false;
  return HasResizerInputWithinLimits(group);
}

LayerGroup::TryAllocationResult ChooseBestTrialResult(const SearchSettings& settings,
                                                      std::vector<LayerGroup::TryAllocationResult>& candidates,
                                                      LayerGroup& group, bool same_choices) {
  // The starting value is a failure with both costs at kUnset, so the first candidate is measured
  // by the same calls as later ones. If nothing replaces it, the caller receives CANNOT_RUN.
  LayerGroup::TryAllocationResult best = MakeFailedResult(LayerGroup::CANNOT_RUN, {});
  best.run_info = MakeFreshRunInfo();
  best.run_info->end_cycle = LayerGroup::TryAllocationResult::kUnset;
  best.run_info->ddr_bytes = LayerGroup::TryAllocationResult::kUnset;
  const uint32_t goal = settings.goal;
  if (!candidates.empty()) {
    LogTrialText("choose best result from " + std::to_string(candidates.size()) +
                 " good results (goal=" + std::to_string(goal) + ", balance=" + std::to_string(settings.balance) +
                 ", same_prefree_and_keep_in_sram=" + (same_choices ? "1" : "0") + ")");
  }
  bool have_preferred = false;
  for (size_t i = 0; i < candidates.size(); ++i) {
    LayerGroup::TryAllocationResult& c = candidates[i];
    const bool preferred = IsPreferredNoSplitResult(group, c);
    // The first preferred result wins without a cost comparison, even under goal "first". With
    // candidates plain A, preferred B, plain C, preferred D, B displaces A, C is skipped, and D
    // must beat B by the goal.
    if (preferred && !have_preferred) {
      best = std::move(c);
      have_preferred = true;
      continue;
    }
    if (!preferred && have_preferred) continue;
    bool better = false;
    switch (goal) {
      case kGoalCycle:
      case kGoalDdr:
      case kGoalBalance: {
        const uint64_t cycles = ResultCycles(settings, c);
        const uint64_t bytes = ResultDdrBytes(settings, c);
        LogTrialText(" " + std::to_string(i) + ": " + c.choices.sn.ToShapeString() +
                     ", cycles=" + std::to_string(cycles) + " ddr_bytes=" + std::to_string(bytes));
        better = IsBetterByGoal(goal, settings.balance, cycles, ResultCycles(settings, best), bytes,
                                ResultDdrBytes(settings, best), 0, 0);
        break;
      }
      case kGoalFirst:
        better = best.status_code != LayerGroup::SUCCESS;
        break;
      default:
        QXDK_INTERNAL_ERROR();
    }
    if (better) {
      // The move leaves a hollow element behind but keeps the list's size, which the log below
      // still reads. After a success, callers should use only the returned result.
      best = std::move(c);
      have_preferred = preferred;
    }
  }
  if (best.status_code == LayerGroup::SUCCESS) {
    LogTrialText("got the best result from " + std::to_string(candidates.size()) + " candidates (" +
                 (same_choices ? "same" : "different") + " prefree and keep-in-sram-ram), " +
                 best.choices.sn.ToShapeString() + ", cycles=" + std::to_string(best.cycles));
  }
  return best;
}

bool CompareTrialResults(const SearchSettings& settings, LayerGroup& group, LayerGroup::TryAllocationResult& a,
                         LayerGroup::TryAllocationResult& b) {
  const LgSearchOptions options{settings.goal, settings.balance, settings.options->core_num,
                                settings.options->opt_level, settings.DetailedFlagValue(kInstSched)};
  return CompareCandidatesByGoal{options, group, settings.SecondGeneration()}(a, b);
}

}  // namespace qxdk
